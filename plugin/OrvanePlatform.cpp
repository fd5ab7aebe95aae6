#include "OrvanePlatform.h"

#include <glob.h>

namespace OrvanePlatform
{
namespace
{
juce::File xdgFolder (const char* variable, const char* fallbackBelowHome)
{
    const auto value = juce::SystemStats::getEnvironmentVariable (variable, {});

    // Relative values are invalid for the XDG variables and must be ignored.
    if (juce::File::isAbsolutePath (value))
        return juce::File (value);

    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (fallbackBelowHome);
}

void addLdSoConf (const juce::File& file, juce::StringArray& dirs, int depth)
{
    if (depth > 8 || ! file.existsAsFile())
        return;

    for (auto line : juce::StringArray::fromLines (file.loadFileAsString()))
    {
        line = line.upToFirstOccurrenceOf ("#", false, false).trim();

        if (line.startsWith ("include"))
        {
            auto pattern = line.substring (7).trim();

            if (! juce::File::isAbsolutePath (pattern))
                pattern = file.getParentDirectory().getChildFile (pattern).getFullPathName();

            glob_t matches {};

            if (glob (pattern.toRawUTF8(), 0, nullptr, &matches) == 0)
                for (size_t i = 0; i < matches.gl_pathc; ++i)
                    addLdSoConf (juce::File (matches.gl_pathv[i]), dirs, depth + 1);

            globfree (&matches);
        }
        else if (line.isNotEmpty())
        {
            dirs.addIfNotAlreadyThere (line);
        }
    }
}

WebViewNotice notice (juce::String title, juce::String body, juce::String caption)
{
    return { std::move (title), std::move (body), std::move (caption), juce::URL ("https://webkitgtk.org/") };
}
} // namespace

juce::File developerWebFolder()
{
    return xdgFolder ("XDG_CONFIG_HOME", ".config").getChildFile ("orvane").getChildFile ("WebUI");
}

juce::StringArray librarySearchDirectories()
{
    juce::StringArray dirs;
    dirs.addTokens (juce::SystemStats::getEnvironmentVariable ("LD_LIBRARY_PATH", {}), ":", {});
    dirs.removeEmptyStrings();
    addLdSoConf (juce::File ("/etc/ld.so.conf"), dirs, 0);

    for (auto* dir : { "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib" })
        dirs.addIfNotAlreadyThere (dir);

    return dirs;
}

bool webViewLibrariesPresent (const juce::StringArray& searchDirectories)
{
    auto findable = [&searchDirectories] (const char* library)
    {
        for (const auto& dir : searchDirectories)
            if (juce::File::isAbsolutePath (dir) && juce::File (dir).getChildFile (library).existsAsFile())
                return true;

        return false;
    };

    auto allFindable = [&findable] (std::initializer_list<const char*> libraries)
    {
        return std::all_of (libraries.begin(), libraries.end(), findable);
    };

    // The names the web view's helper process opens: GTK and GLib, then WebKitGTK 4.1 with its
    // JavaScript engine and libsoup 3, or the older 4.0 set with libsoup 2.4.
    return allFindable ({ "libgtk-3.so", "libglib-2.0.so" })
        && (allFindable ({ "libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so", "libsoup-3.0.so" })
            || allFindable ({ "libwebkit2gtk-4.0.so", "libjavascriptcoregtk-4.0.so", "libsoup-2.4.so" }));
}

WebViewNotice missingWebViewNotice()
{
    return notice ("Velko needs WebKitGTK",
                   "WebKitGTK is a free system component (on Debian and Ubuntu: libwebkit2gtk-4.1-dev).\n"
                   "Install it, then reopen Velko.",
                   "Get WebKitGTK");
}

WebViewNotice failedWebViewNotice()
{
    return notice ("Velko couldn't start its interface",
                   "The WebKitGTK web view failed to initialize.\n"
                   "Reinstalling WebKitGTK (libwebkit2gtk-4.1-dev) usually fixes this.",
                   "Get WebKitGTK");
}
} // namespace OrvanePlatform
