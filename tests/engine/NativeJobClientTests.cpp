/*
 * Starts native jobs against small fake engine executables kept beside the test binary, then
 * checks how each job ends: its state, reason, frame count, and whether its engine process is
 * gone. Jobs start through startWith and are polled by waitUntilFinished until their atomic state
 * leaves Running. childProcessCount scans /proc for processes whose parent is this test process,
 * which is how the tests see a leftover or unreaped engine. The probe tests call
 * probeInferenceRuntime directly. The last test installs a capturing juce::Logger around
 * startNativeJob calls.
 */
#include "NativeJobClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace
{
// Resolves a helper by name in the folder of the running test executable. The file need not exist,
// which the "no-such-engine" cases rely on.
juce::File besideTests (const char* name)
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile (name);
}

/** Polls until the job leaves Running, as the editor's timer does. */
bool waitUntilFinished (const orvane::NativeJob& job, int timeoutMs = 60000)
{
    // Returns false on timeout rather than failing itself, so each caller can ASSERT on it and
    // attach its own message.
    const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);

    // The job's state is read atomically because another thread moves it out of Running.
    while (job.state.load (std::memory_order_acquire) == orvane::Running)
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;

        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }

    return true;
}

/** Processes whose parent is this test process. */
int childProcessCount()
{
    int count = 0;

    // Only the top level of /proc is walked. Entries that are not processes have no stat file,
    // give an empty string and so no fields, and are never counted.
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        const auto stat = entry.getFile().getChildFile ("stat").loadFileAsString();
        // pid (comm) state ppid ...: the command may hold spaces, so read after the last ')'.
        const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false), true);

        // After the last ')', token 0 is the state letter and token 1 the parent pid. For example,
        // "4321 (fake engine) S 987 ..." gives "S", "987", so this counts the entry when 987 is
        // our pid.
        if (fields.size() > 1 && fields[1].getIntValue() == getpid())
            ++count;
    }

    return count;
}

// Only the engine, the request size and the silence limit vary between tests; every other start
// argument stays at one fixed value.
std::shared_ptr<orvane::NativeJob> startWith (const juce::File& engine, size_t audioBytes = 1000,
                                              std::chrono::milliseconds silenceLimit = orvane::engineSilenceLimit)
{
    // The true argument zero-fills the block, so the request is audioBytes zero bytes.
    juce::MemoryBlock audio (audioBytes, true);
    return orvane::startNativeJobWith (engine, std::move (audio), 0.0f, 0.0f, 0, 0, true, 0.0f, false, silenceLimit);
}
} // namespace

// Five ways to fail are listed: crashing, exiting silently, answering garbage, a missing
// executable, and an 8 MiB request to a crasher. Each must end as Failed with the same reason and
// no frames.
TEST (NativeJobClient, EnginesThatFailEndAsNativeEngineFault)
{
    struct Case { const char* what; juce::File engine; size_t audioBytes; };
    const Case cases[] = {
        { "engine dies of SIGSEGV",            besideTests ("fake_engine_crash"),   1000 },
        { "engine exits without a result",     besideTests ("fake_engine_silent"),  1000 },
        { "engine answers garbage",            besideTests ("fake_engine_garbage"), 1000 },
        { "engine missing",                    besideTests ("no-such-engine"),      1000 },
        { "large request to a crashing engine", besideTests ("fake_engine_crash"),  8 * 1024 * 1024 },
    };

    for (const auto& c : cases)
    {
        auto job = startWith (c.engine, c.audioBytes);
        ASSERT_TRUE (waitUntilFinished (*job)) << c.what;
        EXPECT_EQ (job->state.load(), orvane::Failed) << c.what;
        EXPECT_EQ (job->reason, "native engine fault") << c.what;
        EXPECT_EQ (job->numFrames, 0) << c.what;
    }
}

TEST (NativeJobClient, DroppedJobStillEndsAndLeavesNoProcess)
{
    std::weak_ptr<orvane::NativeJob> watcher;

    {
        // This is the only strong reference, and it ends at the closing brace. From then on the
        // job can live only as long as whatever else holds it.
        auto job = startWith (besideTests ("fake_engine_silent"));
        watcher = job;
    }

    const auto deadline = juce::Time::getMillisecondCounter() + 30000;

    // Waits up to 30 s for the last owner to let the job go.
    while (! watcher.expired() && juce::Time::getMillisecondCounter() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));

    EXPECT_TRUE (watcher.expired()) << "the worker frees the job when it ends";
    EXPECT_EQ (childProcessCount(), 0) << "the engine process was reaped";
}

TEST (NativeJobClient, AnEngineSilentPastTheLimitIsEndedWithAClearReason)
{
    // Counted before the job starts, so only this job's engine affects the comparison at the end.
    const auto before = childProcessCount();
    const auto started = juce::Time::getMillisecondCounter();
    auto job = startWith (besideTests ("fake_engine_stopped"), 1000, std::chrono::milliseconds (800));

    ASSERT_TRUE (waitUntilFinished (*job, 10000));
    EXPECT_EQ (job->state.load(), orvane::Failed);
    // The reason states the 800 ms limit in seconds.
    EXPECT_EQ (job->reason, "the engine stopped working: nothing heard from it for 0.8 s");
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 5000u);
    EXPECT_EQ (childProcessCount(), before) << "the stopped engine was ended and reaped";
}

TEST (NativeJobClient, ACancelledJobEndsItsEngineAtOnce)
{
    const auto before = childProcessCount();
    auto job = startWith (besideTests ("fake_engine_stopped"));
    // Gives the engine time to start, so the cancel has a live process to end.
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    job->cancel();

    // The 3 s bound is the test: the job must end on the cancel itself, not once the silence limit
    // runs out.
    ASSERT_TRUE (waitUntilFinished (*job, 3000)) << "a cancelled job must not wait for the silence limit";
    EXPECT_EQ (job->reason, "cancelled");
    EXPECT_EQ (childProcessCount(), before);
}

// The second job's end is awaited first, so its failure cannot depend on the first job finishing.
TEST (NativeJobClient, SecondJobRunsBesideTheFirst)
{
    auto first = startWith (besideTests ("fake_engine_silent"));
    auto second = startWith (besideTests ("fake_engine_crash"));

    ASSERT_TRUE (waitUntilFinished (*second));
    ASSERT_TRUE (waitUntilFinished (*first));
    EXPECT_EQ (first->reason, "native engine fault");
    EXPECT_EQ (second->reason, "native engine fault");
}

TEST (NativeJobClient, ProbeUnderAnIgnoredSigchldIsNotTakenForSuccess)
{
    // A host that ignores SIGCHLD has its children reaped unseen: the wait fails, and a crashing
    // engine must not pass for a working one.
    const auto previous = signal (SIGCHLD, SIG_IGN);
    // With SIGCHLD set to SIG_IGN, POSIX has the kernel reap children itself, so waiting for the
    // engine fails. The probe must count that as failure, not as a clean exit.
    const bool crashed = orvane::probeInferenceRuntime (besideTests ("fake_engine_crash"));
    // Restores the earlier disposition so later tests get normal child reaping.
    signal (SIGCHLD, previous);

    EXPECT_FALSE (crashed);
}

TEST (NativeJobClient, ProbeRefusesAMissingEngine)
{
    EXPECT_FALSE (orvane::probeInferenceRuntime (besideTests ("no-such-engine")));
    // "/" exists but is a directory, so it is refused like the absent file.
    EXPECT_FALSE (orvane::probeInferenceRuntime (juce::File ("/")));
}

TEST (NativeJobClient, TheLogSaysOnceWhereTheStemModelWasLookedFor)
{
    struct Capture final : juce::Logger
    {
        void logMessage (const juce::String& message) override { lines.add (message); }
        juce::StringArray lines;
    } capture;

    // Cleared again before the jobs are cancelled and the lines read, so only messages from the
    // four starts are captured.
    juce::Logger::setCurrentLogger (&capture);
    std::vector<std::shared_ptr<orvane::NativeJob>> jobs;

    // Full-mix requests say nothing; the first stem request says where it looked, and no other.
    for (const int stem : { 0, 2, 1, 2 })
        jobs.push_back (orvane::startNativeJob (juce::MemoryBlock ("RIFF", 4), 0.0f, 0.0f, stem, 0, true, 0.0f, false));

    juce::Logger::setCurrentLogger (nullptr);

    for (auto& job : jobs)
        job->cancel();

    // The message must name this exact path: the stem model file name beside the default engine
    // executable.
    const auto expected = orvane::defaultEngineExecutable().getSiblingFile (orvane::stemModelFileName);
    ASSERT_EQ (capture.lines.size(), 1) << capture.lines.joinIntoString ("\n");
    EXPECT_EQ (capture.lines[0], "stem model: none at " + expected.getFullPathName() + " (stem requests analyse the full mix)");
}
