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

/** The user's own cache folder for the plug-in: $XDG_CACHE_HOME/velko, by default ~/.cache/velko. */
juce::File privateCacheFolder();

/** Makes sure the folder is one that only this user can reach: created with mode 0700 when missing
    (its parent too, when that is missing), then accepted only when it is a real directory (not a
    link), owned by this user and closed to group and others. Files handed to other programs from
    here cannot have been planted or swapped by someone else. */
bool ensurePrivateFolder (const juce::File& folder);

/** The named subfolder of the private cache folder, both checked as above; an invalid File when
    either is refused. */
juce::File privateCacheSubfolder (const juce::String& name);

/** Starts a program found on PATH with exactly these arguments, without a shell, and reaps it in the
    background. True when the program was started. */
bool spawnDetached (const juce::String& program, const juce::StringArray& arguments);

/** True for a regular file (after links): pipes and devices pass existsAsFile but reading one
    would block or never end. */
bool isRegularFile (const juce::File& file);

/** Shows a folder in the desktop's file manager. */
bool openFolderInFileManager (const juce::File& folder);
} // namespace OrvanePlatform
