#pragma once

#include "OrvaneAudioProcessor.h"
#include "OrvaneBlobStore.h"
#include "OrvaneNativeFunctions.h"
#include "OrvanePlatform.h"
#include "OrvaneResourceProvider.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <optional>

/** The plug-in's editor window: one web view showing the page served by the resource provider, or a
    short notice when the platform's web view is missing or fails to start. */
class OrvaneWebEditor final : public juce::AudioProcessorEditor,
                              private juce::Timer
{
public:
    static constexpr int minWidth = 880, minHeight = 600, maxWidth = 2600, maxHeight = 1900;
    static constexpr int timerIntervalMs = 50;
    static constexpr juce::uint32 backgroundColour = 0xff04101b;

    explicit OrvaneWebEditor (OrvaneAudioProcessor& processor);
    ~OrvaneWebEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    bool hasWebView() const noexcept                 { return browser != nullptr; }
    OrvaneBlobStore& getBlobStore() noexcept         { return blobs; }
    OrvaneNativeFunctions& getNativeFunctions() noexcept { return *natives; }

    /** Opening size for a primary display's usable area, or for no primary display. */
    static juce::Point<int> initialSize (std::optional<juce::Rectangle<int>> primaryUserArea);

    struct NoticeLayout
    {
        juce::Rectangle<int> title, body, link;
    };

    /** The notice as a centred column of at most 620 pixels. */
    static NoticeLayout layoutNotice (int width, int height);

    /** Whether the web view may load a URL: only the page the module serves, so that no other page
        ever reaches the native functions, which write files. */
    static bool isServedPageUrl (const juce::String& url);

private:
    void timerCallback() override;
    void createWebView();
    void showNotice (const OrvanePlatform::WebViewNotice& notice);
    juce::WebBrowserComponent::Options browserOptions();

    OrvaneAudioProcessor& processor;
    OrvaneBlobStore blobs;
    OrvaneResourceProvider resources;
    std::unique_ptr<OrvaneNativeFunctions> natives;
    std::unique_ptr<juce::WebBrowserComponent> browser;
    std::unique_ptr<juce::Label> noticeTitle;
    std::unique_ptr<juce::Label> noticeBody;
    std::unique_ptr<juce::HyperlinkButton> noticeLink;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OrvaneWebEditor)
};
