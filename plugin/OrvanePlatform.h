#pragma once

#include <juce_core/juce_core.h>

/** The few places where the plug-in depends on the desktop it runs on. */
namespace OrvanePlatform
{
/** Folder whose files replace the embedded page files when present, so the page can be edited
    without rebuilding: $XDG_CONFIG_HOME/orvane/WebUI, by default ~/.config/orvane/WebUI. */
juce::File developerWebFolder();

/** Directories the dynamic linker searches, in its order: LD_LIBRARY_PATH, the folders listed in
    /etc/ld.so.conf (and the files it includes), then the system's default folders. */
juce::StringArray librarySearchDirectories();

/** True when the libraries the web view needs are present in one of the directories. Looking for the
    files keeps WebKit (and its networking library) out of the host's process. */
bool webViewLibrariesPresent (const juce::StringArray& searchDirectories);

/** The web view component the editor runs its page in, as shown to users in notices. */
struct WebViewNotice
{
    juce::String title, body, linkCaption;
    juce::URL link;
};

WebViewNotice missingWebViewNotice();
WebViewNotice failedWebViewNotice();
} // namespace OrvanePlatform
