/*
 * Tests the editor's static helpers and the platform helpers it relies on: the opening size for
 * several display areas, the notice layout, the navigation filter, the file-only search for the
 * web view's libraries, how the developer folder uses `XDG_CONFIG_HOME`, and the wording of the
 * two notices. `ScopedEnv` sets or clears one environment variable for a scope, then restores the
 * earlier value, or its absence, when the scope ends.
 */
#include "OrvanePlatform.h"
#include "OrvaneWebEditor.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
struct ScopedEnv
{
    ScopedEnv (const char* nameIn, const char* value) : name (nameIn)
    {
        // The earlier value is copied into a string at once, because the text `getenv` points to
        // may change with the `setenv` that follows.
        if (auto* old = std::getenv (name))
            previous = old;

        // A null value means the variable is cleared for the scope instead of set.
        if (value != nullptr)
            setenv (name, value, 1);
        else
            unsetenv (name);
    }

    ~ScopedEnv()
    {
        if (previous.has_value())
            setenv (name, previous->c_str(), 1);
        else
            unsetenv (name);
    }

    const char* name;
    std::optional<std::string> previous;
};
} // namespace

TEST (Editor, InitialSizeFromThePrimaryDisplay)
{
    struct Case { std::optional<juce::Rectangle<int>> area; int w, h; };
    // For example, 2560 × 1400 scales to 1126 × 896, and the width is clamped to 1120. 3840 × 2100
    // is clamped to both maxima. The 100, 50 origin of the fourth case changes nothing.
    const Case cases[] = {
        { juce::Rectangle<int> (0, 0, 1920, 1040), 880, 720 },
        { juce::Rectangle<int> (0, 0, 2560, 1400), 1120, 896 },
        { juce::Rectangle<int> (0, 0, 3840, 2100), 1120, 910 },
        { juce::Rectangle<int> (100, 50, 2200, 1300), 968, 832 },
        { std::nullopt, 1000, 820 },
    };

    for (const auto& c : cases)
    {
        const auto size = OrvaneWebEditor::initialSize (c.area);
        EXPECT_EQ (size, juce::Point<int> (c.w, c.h)) << (c.area ? c.area->toString() : juce::String ("no display"));
    }
}

TEST (Editor, NoticeIsACentredColumn)
{
    const auto wide = OrvaneWebEditor::layoutNotice (1000, 820);
    EXPECT_EQ (wide.title, juce::Rectangle<int> (190, 335, 620, 40));
    EXPECT_EQ (wide.body, juce::Rectangle<int> (190, 375, 620, 60));
    EXPECT_EQ (wide.link, juce::Rectangle<int> (190, 435, 620, 30));

    // Narrower than 660: the column keeps 20 pixels each side. Odd sizes truncate.
    const auto narrow = OrvaneWebEditor::layoutNotice (601, 601);
    EXPECT_EQ (narrow.title, juce::Rectangle<int> (20, 225, 561, 40));
    EXPECT_EQ (narrow.link.getBottom(), 225 + 130);
}

TEST (Editor, NavigationStaysOnTheServedPage)
{
    const auto root = juce::WebBrowserComponent::getResourceProviderRoot();
    EXPECT_TRUE (OrvaneWebEditor::isServedPageUrl (root));
    EXPECT_TRUE (OrvaneWebEditor::isServedPageUrl (root + "index.html?v=2"));

    // Covers other schemes, a local file, a blank page, a lookalike of the root, script URLs and
    // the empty string.
    for (const auto* url : { "https://example.com/", "file:///etc/passwd", "about:blank", "juce://juce.backendx/",
                             "javascript:alert(1)", "" })
        EXPECT_FALSE (OrvaneWebEditor::isServedPageUrl (url)) << url;
}

TEST (Platform, WebViewLibrariesAreFoundByFileOnly)
{
    // A fresh, nonexistent folder, so files left from an earlier run cannot make the search
    // succeed.
    const auto root = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("velko-libs", {});
    const auto a = root.getChildFile ("a"), b = root.getChildFile ("b");
    a.createDirectory();
    b.createDirectory();

    const juce::StringArray dirs { a.getFullPathName(), b.getFullPathName() };
    // Existing but empty directories hold none of the libraries.
    EXPECT_FALSE (OrvanePlatform::webViewLibrariesPresent (dirs));

    for (auto* name : { "libgtk-3.so", "libglib-2.0.so", "libwebkit2gtk-4.1.so" })
        a.getChildFile (name).create();

    EXPECT_FALSE (OrvanePlatform::webViewLibrariesPresent (dirs)); // WebKit without its companions

    for (auto* name : { "libjavascriptcoregtk-4.1.so", "libsoup-3.0.so" })
        b.getChildFile (name).create();

    // The five libraries may be split across directories, as long as each is found in one of them.
    EXPECT_TRUE (OrvanePlatform::webViewLibrariesPresent (dirs));
    EXPECT_FALSE (OrvanePlatform::webViewLibrariesPresent ({ a.getFullPathName() }));
    // Relative and empty entries do not count as places to search.
    EXPECT_FALSE (OrvanePlatform::webViewLibrariesPresent ({ "relative/dir", "" }));

    root.deleteRecursively();

    // This machine runs the web view tests, so the real search must find the libraries.
    EXPECT_TRUE (OrvanePlatform::webViewLibrariesPresent (OrvanePlatform::librarySearchDirectories()));
}

TEST (Platform, DeveloperFolderFollowsXdgConfigHome)
{
    {
        // An absolute `XDG_CONFIG_HOME` is used as the base of the developer folder.
        ScopedEnv env ("XDG_CONFIG_HOME", "/srv/config");
        EXPECT_EQ (OrvanePlatform::developerWebFolder().getFullPathName(), "/srv/config/orvane/WebUI");
    }
    {
        // A relative value is ignored and the folder falls back to `.config` in the home
        // directory.
        ScopedEnv env ("XDG_CONFIG_HOME", "relative/config");
        const auto expected = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                                  .getChildFile (".config/orvane/WebUI");
        EXPECT_EQ (OrvanePlatform::developerWebFolder(), expected);
    }
}

TEST (Platform, NoticesNameTheWebView)
{
    // Both notices must name WebKitGTK, run over more than one line, and link to an https address.
    for (const auto& notice : { OrvanePlatform::missingWebViewNotice(), OrvanePlatform::failedWebViewNotice() })
    {
        EXPECT_TRUE (notice.body.contains ("WebKitGTK")) << notice.body;
        EXPECT_TRUE (notice.body.contains ("\n"));
        EXPECT_TRUE (notice.link.toString (false).startsWith ("https://"));
    }
}
