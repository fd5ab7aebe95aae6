/*
 * Builds the editor window. The constructor sizes the window from the primary display, gives the
 * native functions a desktop with a file-drag callback, starts a timer, and then either creates
 * the web view or shows a notice. The web view gets a resource provider that forwards every path
 * to `resources`, plus one native function per registration. It refuses any page outside the
 * resource provider root. Each timer tick lets the native functions emit events through the
 * browser, but only while a browser exists. `resized` lays out whichever of the two faces is
 * present.
 */
#include "OrvaneWebEditor.h"

namespace
{
// Every page load passes through `isServedPageUrl`. Returning false from `pageAboutToLoad` stops
// the load, so links or scripts never lead the view away from the served page.
class OrvanePageBrowser final : public juce::WebBrowserComponent
{
public:
    using juce::WebBrowserComponent::WebBrowserComponent;

    bool pageAboutToLoad (const juce::String& url) override
    {
        return OrvaneWebEditor::isServedPageUrl (url);
    }
};

// Holds only a reference to the browser, which is why `timerCallback` builds one on the stack for
// each tick rather than keeping one.
class OrvaneBrowserEventSink final : public OrvaneEventSink
{
public:
    explicit OrvaneBrowserEventSink (juce::WebBrowserComponent& b) : browser (b) {}

    void emitEvent (const juce::Identifier& name, const juce::var& payload) override
    {
        browser.emitEventIfBrowserIsVisible (name, payload);
    }

private:
    juce::WebBrowserComponent& browser;
};

// Gives nothing when the desktop reports no primary display; `initialSize` then uses its fixed
// fallback.
std::optional<juce::Rectangle<int>> primaryDisplayUserArea()
{
    if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        return display->userArea;

    return std::nullopt;
}
} // namespace

OrvaneWebEditor::OrvaneWebEditor (OrvaneAudioProcessor& p)
    : juce::AudioProcessorEditor (p),
      processor (p),
      resources (blobs, OrvanePlatform::developerWebFolder())
{
    setResizable (true, true);
    setResizeLimits (minWidth, minHeight, maxWidth, maxHeight);

    const auto size = initialSize (primaryDisplayUserArea());
    setSize (size.x, size.y);

    auto desktop = OrvaneNativeFunctions::systemDesktop();
    // Because the callback holds a `SafePointer`, a drag requested after the editor is gone does
    // nothing.
    desktop.startDrag = [safe = juce::Component::SafePointer<OrvaneWebEditor> (this)] (const juce::File& file)
    {
        // Refused on X11 while another client holds the pointer (the web view, during a press on the
        // page): the page then drags the file itself.
        if (auto* editor = safe.getComponent())
            if (! juce::DragAndDropContainer::performExternalDragDropOfFiles ({ file.getFullPathName() }, false, editor))
                juce::Logger::writeToLog ("drag: the pointer could not be taken for " + file.getFileName());
    };
    // `natives` must exist before `createWebView`, whose `browserOptions` reads its registrations.
    natives = std::make_unique<OrvaneNativeFunctions> (processor, blobs, std::move (desktop));

    startTimer (timerIntervalMs);

    // The libraries are looked for by file before any web view is built, so a machine without them
    // still opens the editor, showing the notice.
    if (OrvanePlatform::webViewLibrariesPresent (OrvanePlatform::librarySearchDirectories()))
        createWebView();
    else
        showNotice (OrvanePlatform::missingWebViewNotice());
}

OrvaneWebEditor::~OrvaneWebEditor()
{
    // Stopping the timer first keeps a tick from reaching the native functions while the browser
    // is being torn down.
    stopTimer();

    // The web view goes first, before anything it could call back into.
    if (browser != nullptr)
    {
        removeChildComponent (browser.get());
        browser.reset();
    }
}

juce::WebBrowserComponent::Options OrvaneWebEditor::browserOptions()
{
    // The provider captures `this`, so the browser must not outlive the editor; the destructor
    // resets it first.
    auto options = juce::WebBrowserComponent::Options {}
        .withNativeIntegrationEnabled()
        .withResourceProvider ([this] (const juce::String& path) { return resources (path); });

    for (auto& registration : natives->registrations())
        options = options.withNativeFunction (registration.name, std::move (registration.function));

    return options;
}

void OrvaneWebEditor::createWebView()
{
    auto options = browserOptions();

    // If constructing or navigating the web view throws, `browser` is reset, so `resized` and
    // `timerCallback` take their no-browser paths and the failure notice shows instead.
    try
    {
        browser = std::make_unique<OrvanePageBrowser> (options);
        addAndMakeVisible (*browser);
        browser->setBounds (getLocalBounds());
        browser->goToURL (juce::WebBrowserComponent::getResourceProviderRoot());
    }
    catch (...)
    {
        browser.reset();
        showNotice (OrvanePlatform::failedWebViewNotice());
    }
}

void OrvaneWebEditor::showNotice (const OrvanePlatform::WebViewNotice& notice)
{
    noticeTitle = std::make_unique<juce::Label> (juce::String(), notice.title);
    noticeTitle->setJustificationType (juce::Justification::centred);
    noticeTitle->setFont (juce::FontOptions (22.0f, juce::Font::bold));

    noticeBody = std::make_unique<juce::Label> (juce::String(), notice.body);
    noticeBody->setJustificationType (juce::Justification::centred);

    noticeLink = std::make_unique<juce::HyperlinkButton> (notice.linkCaption, notice.link);

    addAndMakeVisible (*noticeTitle);
    addAndMakeVisible (*noticeBody);
    addAndMakeVisible (*noticeLink);
    // Lays the new labels out at once, because `resized` only reaches them while no browser
    // exists.
    resized();
}

// For example, a 1920 × 1040 area gives 845 × 666, which is clamped up to 880 × 720. A 2200 × 1300
// area gives 968 × 832. The area's position plays no part.
juce::Point<int> OrvaneWebEditor::initialSize (std::optional<juce::Rectangle<int>> primaryUserArea)
{
    if (! primaryUserArea.has_value())
        return { 1000, 820 };

    return { juce::jlimit (880, 1120, juce::roundToInt (primaryUserArea->getWidth() * 0.44)),
             juce::jlimit (720, 910, juce::roundToInt (primaryUserArea->getHeight() * 0.64)) };
}

// For example, 1000 × 820 gives a 620-wide column at x 190, starting at y 335. Below 660 pixels
// wide, the column keeps 20 pixels each side. Title, body and link take 40, 60 and 30 of a
// 150-pixel band centred vertically.
OrvaneWebEditor::NoticeLayout OrvaneWebEditor::layoutNotice (int width, int height)
{
    const auto w = juce::jmin (width - 40, 620);
    const auto left = (width - w) / 2;
    const auto y = (height - 150) / 2;
    return { { left, y, w, 40 }, { left, y + 40, w, 60 }, { left, y + 100, w, 30 } };
}

// This is a prefix test, so the root and any path or query under it pass; the empty string and
// every other scheme fail.
bool OrvaneWebEditor::isServedPageUrl (const juce::String& url)
{
    return url.startsWith (juce::WebBrowserComponent::getResourceProviderRoot());
}

void OrvaneWebEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (backgroundColour));
}

void OrvaneWebEditor::resized()
{
    if (browser != nullptr)
    {
        browser->setBounds (getLocalBounds());
        return;
    }

    if (noticeTitle == nullptr)
        return;

    const auto layout = layoutNotice (getWidth(), getHeight());
    noticeTitle->setBounds (layout.title);
    noticeBody->setBounds (layout.body);
    noticeLink->setBounds (layout.link);
}

// Runs every 50 ms (`timerIntervalMs`). Nothing is emitted before a browser exists or after it
// failed to start.
void OrvaneWebEditor::timerCallback()
{
    if (browser == nullptr)
        return;

    OrvaneBrowserEventSink sink (*browser);
    natives->tick (sink);
}
