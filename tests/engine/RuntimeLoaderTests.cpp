/*
 * Tests loadRuntimeLibrary, which first tries a given file beside the binary and then a name
 * resolved by the dynamic linker's search order. It reports which source was used, the API table,
 * or a problem text. Fixtures are the real runtime copied beside the tests and two fake libraries:
 * one without API version 27 and one without OrtGetApiBase. TempFolder gives each test a fresh
 * path, because a path once loaded must not be reused for another file. Last come the process-wide
 * loadInferenceRuntime, the two environment singletons, and the intra-op thread count rule.
 */
#include "InferenceRuntime.h"

#include <gtest/gtest.h>

using orvane::RuntimeLibrary;

namespace
{
juce::File testBinaryFolder()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();
}

juce::File realRuntime()       { return testBinaryFolder().getChildFile (orvane::runtimeLibraryName); }
juce::File fakeWithoutApi27()  { return testBinaryFolder().getChildFile ("libfake_ort_no_api27.so"); }
juce::File fakeNotTheRuntime() { return testBinaryFolder().getChildFile ("libfake_not_ort.so"); }

/** A folder of its own per test: the dynamic linker remembers libraries by path, so a path must
    never be reused for a different file within one test process. */
struct TempFolder
{
    TempFolder()  { folder.createDirectory(); }
    ~TempFolder() { folder.deleteRecursively(); }

    // A new Uuid per folder gives a path this process has never loaded from, as the comment above
    // requires.
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("velko-runtime-test-" + juce::Uuid().toString());
};
} // namespace

TEST (RuntimeLoader, PrefersTheLibraryBesideTheBinary)
{
    ASSERT_TRUE (realRuntime().existsAsFile()) << "the build copies the runtime beside the tests";

    TempFolder temp;
    const auto beside = temp.folder.getChildFile (orvane::runtimeLibraryName);
    ASSERT_TRUE (realRuntime().copyFileTo (beside));

    // The bare name matches no library, so a usable result can only have come from the copy beside
    // the binary.
    const auto library = orvane::loadRuntimeLibrary (beside, "libvelko-no-such-runtime.so.1");
    EXPECT_EQ (library.source, RuntimeLibrary::Source::besideBinary);
    ASSERT_NE (library.api, nullptr);
    EXPECT_TRUE (library.problem.isEmpty());
}

TEST (RuntimeLoader, FallsThroughToTheSearchOrder)
{
    TempFolder temp;

    // A folder of the library's name, and a file that is no library at all, are both passed over.
    const auto folderNamedLikeIt = temp.folder.getChildFile ("a").getChildFile (orvane::runtimeLibraryName);
    ASSERT_TRUE (folderNamedLikeIt.createDirectory());
    const auto notALibrary = temp.folder.getChildFile ("b").getChildFile (orvane::runtimeLibraryName);
    ASSERT_TRUE (notALibrary.create());
    ASSERT_TRUE (notALibrary.replaceWithText ("definitely not an ELF file"));

    // A path stands in for the bare name: whatever the search order finds is what gets used.
    const auto searched = realRuntime().getFullPathName();

    // All three beside candidates fail to load: a directory, a text file and an absent path. Each
    // must fall through to the search result.
    for (const auto& beside : { folderNamedLikeIt, notALibrary, temp.folder.getChildFile ("missing.so.1") })
    {
        const auto library = orvane::loadRuntimeLibrary (beside, searched.toRawUTF8());
        EXPECT_EQ (library.source, RuntimeLibrary::Source::searchOrder) << beside.getFullPathName();
        EXPECT_NE (library.api, nullptr);
    }
}

TEST (RuntimeLoader, RefusesWhatIsNotAUsableRuntime)
{
    TempFolder temp;
    const auto garbage = temp.folder.getChildFile (orvane::runtimeLibraryName);
    ASSERT_TRUE (garbage.replaceWithText ("garbage"));

    // An empty problemMentions matches any text, so in those cases only the isNotEmpty check below
    // constrains the problem.
    struct Case { const char* what; juce::File beside; juce::String bareName; const char* problemMentions; };
    const Case cases[] = {
        { "nothing anywhere",  temp.folder.getChildFile ("absent.so.1"), "libvelko-no-such-runtime.so.1", "" },
        { "not a library",     garbage,                                   "libvelko-no-such-runtime.so.1", "" },
        { "no API version 27", fakeWithoutApi27(),                        "libvelko-no-such-runtime.so.1", "API version 27" },
        { "not the runtime",   fakeNotTheRuntime(),                       "libvelko-no-such-runtime.so.1", "OrtGetApiBase" },
        { "bad search result", temp.folder.getChildFile ("absent.so.1"),  fakeWithoutApi27().getFullPathName(), "API version 27" },
    };

    for (const auto& c : cases)
    {
        // Asked twice: a refusal is stable and never half-loads anything.
        for (int attempt = 0; attempt < 2; ++attempt)
        {
            const auto library = orvane::loadRuntimeLibrary (c.beside, c.bareName.toRawUTF8());
            EXPECT_EQ (library.source, RuntimeLibrary::Source::none) << c.what;
            EXPECT_EQ (library.api, nullptr) << c.what;
            EXPECT_TRUE (library.problem.contains (c.problemMentions)) << c.what << ": " << library.problem;
            EXPECT_TRUE (library.problem.isNotEmpty()) << c.what;
        }
    }
}

TEST (RuntimeLoader, ThisProcessLoadsItsRuntimeOnce)
{
    // A second call must also succeed, and the environments must come back as the same object on
    // each call, with one distinct object for each model kind.
    EXPECT_TRUE (orvane::loadInferenceRuntime());
    EXPECT_TRUE (orvane::loadInferenceRuntime());
    EXPECT_NO_THROW (orvane::noteModelEnv());
    EXPECT_EQ (&orvane::noteModelEnv(), &orvane::noteModelEnv());
    EXPECT_EQ (&orvane::stemModelEnv(), &orvane::stemModelEnv());
    EXPECT_NE (static_cast<void*> (&orvane::stemModelEnv()), static_cast<void*> (&orvane::noteModelEnv()));
}

TEST (RuntimeLoader, IntraOpThreads)
{
    // The cases fit half the hardware threads with a floor of one: 0 to 3 give 1, 4 gives 2 and 16
    // gives 8.
    const std::pair<unsigned, int> cases[] = { { 0, 1 }, { 1, 1 }, { 2, 1 }, { 3, 1 }, { 4, 2 }, { 16, 8 } };

    for (const auto& [hardware, threads] : cases)
        EXPECT_EQ (orvane::intraOpThreadCount (hardware), threads) << hardware;
}
