/*
 * Places the plug-in's config and cache folders from the XDG variables, falling back to fixed
 * folders below the home directory. It rebuilds the dynamic linker's search list from
 * LD_LIBRARY_PATH, /etc/ld.so.conf with its includes, and fixed default folders, which
 * webViewLibrariesPresent then probes by file name. Cache folders pass through
 * ensurePrivateFolder, base before subfolder, so a subfolder is only made inside an accepted base.
 * spawnDetached runs a program without a shell and reaps it on a background thread;
 * openFolderInFileManager is built on it.
 */
#include "OrvanePlatform.h"

#include <glob.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// Passed to posix_spawnp so the child inherits this process's current environment.
extern char** environ;

namespace OrvanePlatform
{
namespace
{
// Uses the variable only when it holds an absolute path; unset, empty or relative values fall
// back, e.g. XDG_CONFIG_HOME="cfg" gives ~/.config.
juce::File xdgFolder (const char* variable, const char* fallbackBelowHome)
{
    const auto value = juce::SystemStats::getEnvironmentVariable (variable, {});

    // Relative values are invalid for the XDG variables and must be ignored.
    if (juce::File::isAbsolutePath (value))
        return juce::File (value);

    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (fallbackBelowHome);
}

// Text after '#' is dropped and the rest trimmed; plain lines are added once each in file order,
// and include lines expand a glob and recurse. The depth limit of 8 stops include files that
// include each other.
void addLdSoConf (const juce::File& file, juce::StringArray& dirs, int depth)
{
    if (depth > 8 || ! file.existsAsFile())
        return;

    for (auto line : juce::StringArray::fromLines (file.loadFileAsString()))
    {
        line = line.upToFirstOccurrenceOf ("#", false, false).trim();

        if (line.startsWith ("include"))
        {
            // Drops the seven letters of "include"; a relative pattern is resolved against the
            // including file's folder, not the working directory.
            auto pattern = line.substring (7).trim();

            if (! juce::File::isAbsolutePath (pattern))
                pattern = file.getParentDirectory().getChildFile (pattern).getFullPathName();

            glob_t matches {};

            // No match leaves nothing added; globfree is still called, which the zero-initialised
            // glob_t allows.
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
    // Split on ':' with empty pieces removed, so "a::b" yields a and b.
    dirs.addTokens (juce::SystemStats::getEnvironmentVariable ("LD_LIBRARY_PATH", {}), ":", {});
    dirs.removeEmptyStrings();
    addLdSoConf (juce::File ("/etc/ld.so.conf"), dirs, 0);

    // Folders already listed keep their earlier position, so the search order is kept.
    for (auto* dir : { "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib" })
        dirs.addIfNotAlreadyThere (dir);

    return dirs;
}

bool webViewLibrariesPresent (const juce::StringArray& searchDirectories)
{
    // Relative entries are skipped, so a folder only counts by its absolute path.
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

// Notice shown when the probe finds the libraries missing.
WebViewNotice missingWebViewNotice()
{
    return notice ("Velko needs WebKitGTK",
                   "WebKitGTK is a free system component (on Debian and Ubuntu: libwebkit2gtk-4.1-dev).\n"
                   "Install it, then reopen Velko.",
                   "Get WebKitGTK");
}

// Notice shown when the libraries were found but the web view still did not start.
WebViewNotice failedWebViewNotice()
{
    return notice ("Velko couldn't start its interface",
                   "The WebKitGTK web view failed to initialize.\n"
                   "Reinstalling WebKitGTK (libwebkit2gtk-4.1-dev) usually fixes this.",
                   "Get WebKitGTK");
}
} // namespace OrvanePlatform

namespace OrvanePlatform
{
// Only names the folder; ensurePrivateFolder creates and checks it.
juce::File privateCacheFolder()
{
    return xdgFolder ("XDG_CACHE_HOME", ".cache").getChildFile ("velko");
}

// An invalid File is refused outright. lstat judges a link itself, not its target.
bool ensurePrivateFolder (const juce::File& folder)
{
    if (folder == juce::File())
        return false;

    const auto path = folder.getFullPathName().toStdString();
    struct stat info {};

    if (lstat (path.c_str(), &info) != 0)
    {
        // Only a missing folder is created; any other lstat error refuses it.
        if (errno != ENOENT)
            return false;

        if (! folder.getParentDirectory().isDirectory() && ! folder.getParentDirectory().createDirectory())
            return false;

        // EEXIST means someone else was quicker; the check below decides whether that folder is usable.
        if (mkdir (path.c_str(), 0700) != 0 && errno != EEXIST)
            return false;

        // Re-read so the ownership and mode checks apply to what is now at the path, whoever
        // created it.
        if (lstat (path.c_str(), &info) != 0)
            return false;
    }

    // An existing folder with group or other bits set is refused, not tightened.
    return S_ISDIR (info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

juce::File privateCacheSubfolder (const juce::String& name)
{
    const auto base = privateCacheFolder();

    if (! ensurePrivateFolder (base))
        return {};

    const auto folder = base.getChildFile (name);
    return ensurePrivateFolder (folder) ? folder : juce::File();
}

// The strings vector owns the argument text and must outlive the spawn call; argv points into it
// and ends with nullptr. argv[0] is the program name looked up on PATH.
bool spawnDetached (const juce::String& program, const juce::StringArray& arguments)
{
    std::vector<std::string> strings { program.toStdString() };

    for (const auto& argument : arguments)
        strings.push_back (argument.toStdString());

    std::vector<char*> argv;

    for (auto& s : strings)
        argv.push_back (s.data());

    argv.push_back (nullptr);

    pid_t pid = -1;

    // posix_spawnp returns an error number instead of setting errno; any failure means nothing was
    // started.
    if (posix_spawnp (&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;

    // The message thread never waits for a file manager; this thread only collects its exit status.
    try
    {
        std::thread ([pid]
        {
            int status = 0;
            // Waits until the child ends, retrying when a signal interrupts the wait.
            while (waitpid (pid, &status, 0) < 0 && errno == EINTR) {}
        }).detach();
    }
    catch (const std::system_error&)
    {
        // Without a thread the child stays a zombie until the host exits; it was still started.
    }

    return true;
}

bool isRegularFile (const juce::File& file)
{
    struct stat info {};
    // stat follows links, so a link to a regular file passes; an invalid File fails.
    return file != juce::File() && stat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
}

bool openFolderInFileManager (const juce::File& folder)
{
    // The path is one argument, so spaces or quotes in it need no escaping.
    return spawnDetached ("xdg-open", { folder.getFullPathName() });
}
} // namespace OrvanePlatform
