/*
 * Exercises the platform helpers against the real file system: creating private folders and
 * refusing unsuitable ones, placing cache subfolders under XDG_CACHE_HOME, and spawning detached
 * programs. TempFolder gives each test a fresh, uniquely named directory under the system temp
 * folder and deletes it recursively on destruction. ScopedCacheHome points XDG_CACHE_HOME at such
 * a folder for one test, then restores the earlier value or unsets the variable. modeOf reads
 * permission bits with lstat, so a symbolic link reports its own mode rather than its target's.
 */
#include "OrvanePlatform.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
struct TempFolder
{
    TempFolder()
        : root (juce::File::getSpecialLocation (juce::File::tempDirectory)
                    .getNonexistentChildFile ("velko-platform", "", false))
    {
        root.createDirectory();
    }

    ~TempFolder() { root.deleteRecursively(); }

    juce::File root;
};

// Masking to the low twelve bits drops the file-type bits, so results compare directly with octal
// modes such as 0700; if lstat fails, the zero-initialised struct yields 0.
mode_t modeOf (const juce::File& f)
{
    struct stat info {};
    lstat (f.getFullPathName().toRawUTF8(), &info);
    return info.st_mode & 07777;
}

struct ScopedCacheHome
{
    explicit ScopedCacheHome (const juce::File& folder)
    {
        // The old value is copied into a std::string because a later setenv may overwrite the
        // string that getenv returned.
        if (auto* old = std::getenv ("XDG_CACHE_HOME"))
            previous = old;

        setenv ("XDG_CACHE_HOME", folder.getFullPathName().toRawUTF8(), 1);
    }

    ~ScopedCacheHome()
    {
        if (previous.has_value())
            setenv ("XDG_CACHE_HOME", previous->c_str(), 1);
        else
            unsetenv ("XDG_CACHE_HOME");
    }

    std::optional<std::string> previous;
};
} // namespace

TEST (Platform, PrivateFoldersAreOnlyThisUsers)
{
    TempFolder temp;
    const auto path = [&] (const char* name) { return temp.root.getChildFile (name); };

    // chmod runs after creation because the process umask may have cleared bits of the wanted
    // mode, and chmod is not subject to the umask.
    const auto made = [&] (const char* name, mode_t mode)
    {
        const auto f = path (name);
        f.createDirectory();
        chmod (f.getFullPathName().toRawUTF8(), mode);
        return f;
    };

    made ("private", 0700);
    made ("readable", 0755);
    made ("group", 0770);
    made ("world", 0777);
    made ("target", 0700);
    // "link" points at a 0700 folder, yet the table expects it refused, so a link is not accepted
    // even when its target would be.
    symlink (path ("target").getFullPathName().toRawUTF8(), path ("link").getFullPathName().toRawUTF8());
    path ("file").replaceWithText ("x");

    struct Case { const char* name; bool accepted; };
    // "missing" and "missing-parent/child" do not exist yet and are accepted, so the helper
    // creates them, absent parent included, with mode 0700 as checked below.
    const Case cases[] = {
        { "private", true }, { "readable", false }, { "group", false }, { "world", false },
        { "link", false }, { "file", false }, { "missing", true }, { "missing-parent/child", true },
    };

    for (const auto& c : cases)
        EXPECT_EQ (OrvanePlatform::ensurePrivateFolder (path (c.name)), c.accepted) << c.name;

    EXPECT_EQ (modeOf (path ("missing")), 0700u);
    EXPECT_EQ (modeOf (path ("missing-parent/child")), 0700u);
    EXPECT_EQ (modeOf (path ("readable")), 0755u); // refused, not repaired
    // A default-constructed juce::File names no path and is refused.
    EXPECT_FALSE (OrvanePlatform::ensurePrivateFolder (juce::File()));
}

TEST (Platform, FolderOfAnotherUserIsRefused)
{
    // Giving a folder to another user id with chown needs root, so without root the test is
    // skipped rather than failed.
    if (geteuid() != 0)
        GTEST_SKIP() << "handing a folder to another user needs root";

    TempFolder temp;
    const auto theirs = temp.root.getChildFile ("theirs");
    theirs.createDirectory();
    chmod (theirs.getFullPathName().toRawUTF8(), 0700);
    ASSERT_EQ (chown (theirs.getFullPathName().toRawUTF8(), 65534, 65534), 0);
    EXPECT_FALSE (OrvanePlatform::ensurePrivateFolder (theirs));
    // The refused folder is left untouched, with nothing written into it.
    EXPECT_FALSE (theirs.getChildFile ("x.mid").exists());
}

TEST (Platform, CacheSubfoldersLiveInTheUsersCacheFolder)
{
    TempFolder temp;
    const ScopedCacheHome cacheHome (temp.root);

    // With XDG_CACHE_HOME at the temp root, the subfolder is made two levels down, and both it and
    // the intermediate folder get mode 0700.
    const auto drags = OrvanePlatform::privateCacheSubfolder ("OrvaneDrags");
    EXPECT_EQ (drags, temp.root.getChildFile ("velko/OrvaneDrags"));
    EXPECT_TRUE (drags.isDirectory());
    EXPECT_EQ (modeOf (drags), 0700u);
    EXPECT_EQ (modeOf (temp.root.getChildFile ("velko")), 0700u);

    // Either level opened to others makes the folder unusable.
    chmod (temp.root.getChildFile ("velko").getFullPathName().toRawUTF8(), 0777);
    // Failure is reported as a default juce::File rather than by repairing the modes.
    EXPECT_EQ (OrvanePlatform::privateCacheSubfolder ("OrvaneDrags"), juce::File());
    chmod (temp.root.getChildFile ("velko").getFullPathName().toRawUTF8(), 0700);
    chmod (drags.getFullPathName().toRawUTF8(), 0757);
    EXPECT_EQ (OrvanePlatform::privateCacheSubfolder ("OrvaneDrags"), juce::File());
    // A new sibling works once the intermediate folder is back at 0700, so only the opened
    // subfolder is refused.
    EXPECT_EQ (OrvanePlatform::privateCacheSubfolder ("VelkoExports"), temp.root.getChildFile ("velko/VelkoExports"));
}

TEST (Platform, SpawnedProgramsGetTheirArgumentsWithoutAShell)
{
    TempFolder temp;
    const auto marker = temp.root.getChildFile ("pwned");
    // Command substitution, backticks, both quote kinds and a semicolon would each make a shell
    // create the marker file.
    const juce::String name ("$(touch pwned) `touch pwned` \"q\" 'q'; touch pwned");
    const auto target = temp.root.getChildFile (name);

    // A shell, had one been used, would run its commands here, where the marker is looked for.
    const auto previousDirectory = juce::File::getCurrentWorkingDirectory();
    temp.root.setAsCurrentWorkingDirectory();
    ASSERT_TRUE (OrvanePlatform::spawnDetached ("mkdir", { target.getFullPathName() }));

    // The child runs on its own; wait for its folder to appear (bounded, never a timing assertion).
    for (int i = 0; i < 500 && ! target.isDirectory(); ++i)
        juce::Thread::sleep (10);

    // The old directory is restored before temp is destroyed, so the process does not keep a
    // deleted folder as its working directory.
    previousDirectory.setAsCurrentWorkingDirectory();
    EXPECT_TRUE (target.isDirectory());
    EXPECT_FALSE (marker.exists());
    // An unknown program name makes spawnDetached report failure.
    EXPECT_FALSE (OrvanePlatform::spawnDetached ("velko-no-such-program", {}));
}
