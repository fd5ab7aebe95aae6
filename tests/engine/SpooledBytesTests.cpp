// How the engine holds a request's audio bytes: in memory, or in a mapped file with no name.
#include "SpooledBytes.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace
{
std::vector<char> patterned (size_t size)
{
    std::vector<char> bytes (size);

    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char> ((i * 2654435761u) >> 13);

    return bytes;
}

/** Feeds `bytes` through a pipe (then closes it) while `spooled` reads `expected` of them. */
bool readThroughPipe (orvane::SpooledBytes& spooled, const std::vector<char>& bytes, size_t expected,
                      size_t spoolAbove, const juce::String& folder = {})
{
    int ends[2];

    if (pipe (ends) != 0)
        return false;

    std::thread writer ([&] {
        for (size_t at = 0; at < bytes.size();)
        {
            const auto put = write (ends[1], bytes.data() + at, bytes.size() - at);

            if (put <= 0)
                break;

            at += static_cast<size_t> (put);
        }

        close (ends[1]);
    });

    const bool ok = spooled.readFrom (ends[0], expected, spoolAbove, folder);
    close (ends[0]); // a reader that stopped early leaves the writer nothing to block on
    writer.join();
    return ok;
}

bool holds (const orvane::SpooledBytes& spooled, const std::vector<char>& bytes)
{
    return spooled.getSize() == bytes.size() && std::memcmp (spooled.getData(), bytes.data(), bytes.size()) == 0;
}

int countOpenFiles()
{
    return juce::File ("/proc/self/fd").getNumberOfChildFiles (juce::File::findFilesAndDirectories);
}
} // namespace

TEST (SpooledBytes, HoldsTheBytesWhereTheirSizeCallsFor)
{
    struct Case
    {
        const char* name;
        size_t size, spoolAbove;
        juce::String folder;
        bool spooled;
    };

    const auto tempFolder = juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName();
    const Case cases[] = {
        { "small: memory", 1000, 4096, {}, false },
        { "at the limit: memory", 4096, 4096, {}, false },
        { "above: a mapped file", 3'000'001, 4096, {}, true },
        { "above, in a given folder", 3'000'001, 4096, tempFolder, true },
        { "no such folder: memory after all", 3'000'001, 4096, "/nonexistent/velko", false },
        { "nothing at all", 0, 0, {}, false },
    };

    const auto filesBefore = countOpenFiles();

    for (const auto& c : cases)
    {
        const auto bytes = patterned (c.size);
        orvane::SpooledBytes spooled;
        ASSERT_TRUE (readThroughPipe (spooled, bytes, c.size, c.spoolAbove, c.folder)) << c.name;
        EXPECT_TRUE (holds (spooled, bytes)) << c.name;
        EXPECT_EQ (spooled.isSpooled(), c.spooled) << c.name;
    }

    EXPECT_EQ (countOpenFiles(), filesBefore) << "a spool file is held by its mapping alone";
}

TEST (SpooledBytes, AStreamEndingEarlyHoldsNothing)
{
    for (const size_t spoolAbove : { size_t { 1 } << 30, size_t { 0 } })
    {
        orvane::SpooledBytes spooled;
        EXPECT_FALSE (readThroughPipe (spooled, patterned (100'000), 100'001, spoolAbove)) << spoolAbove;
        EXPECT_EQ (spooled.getSize(), 0u) << spoolAbove;
        EXPECT_FALSE (spooled.isSpooled()) << spoolAbove;
    }
}

/** In a child process: spools with writes past 1 MiB failing, as on a full disk; exits 0 when
    what was spooled came back in order and the rest went to memory. */
[[noreturn]] void spoolOntoAFullDisk()
{
    std::signal (SIGXFSZ, SIG_IGN);
    const rlimit limit { 1 << 20, 1 << 20 };
    setrlimit (RLIMIT_FSIZE, &limit);

    const auto bytes = patterned (5'000'000);
    orvane::SpooledBytes spooled;
    const bool ok = readThroughPipe (spooled, bytes, bytes.size(), 0);
    std::_Exit (ok && holds (spooled, bytes) && ! spooled.isSpooled() ? 0 : 1);
}

TEST (SpooledBytes, AFullDiskSendsTheRestToMemory)
{
    // A file size limit, set in a child alone, stands in for a full disk.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT (spoolOntoAFullDisk(), testing::ExitedWithCode (0), "");
}
