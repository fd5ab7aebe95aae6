#include "NativeJobClient.h"
#include "EngineProtocol.h"

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace orvane
{
namespace
{
/** An engine process talking over one socket that serves as its standard input and output. */
struct EngineProcess
{
    pid_t pid = -1;
    int socket = -1;

    static EngineProcess spawn (const juce::File& engine, const char* argument)
    {
        EngineProcess process;
        int ends[2];

        if (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return process;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, ends[1], STDIN_FILENO);
        posix_spawn_file_actions_adddup2 (&actions, ends[1], STDOUT_FILENO);

        const auto path = engine.getFullPathName().toStdString();
        char* argv[] = { const_cast<char*> (path.c_str()), const_cast<char*> (argument), nullptr };

        // No shell: the path and argument reach the program exactly as given.
        if (posix_spawn (&process.pid, path.c_str(), &actions, nullptr, argv, environ) != 0)
            process.pid = -1;

        posix_spawn_file_actions_destroy (&actions);
        close (ends[1]);
        process.socket = ends[0];
        return process;
    }

    /** Waits for the process and answers whether it exited normally with status 0. A wait that
        fails (a host that ignores SIGCHLD has the child reaped unseen) tells nothing: not clean. */
    bool waitForCleanExit()
    {
        if (socket >= 0)
            close (socket);

        socket = -1;
        int status = 0;

        if (pid <= 0)
            return false;

        pid_t waited = -1;

        do
            waited = waitpid (pid, &status, 0);
        while (waited < 0 && errno == EINTR);

        pid = -1;
        return waited > 0 && WIFEXITED (status) && WEXITSTATUS (status) == 0;
    }
};

/** Ends the engine process when it goes silent for longer than `limit` (stopped, wedged) or when
    its job is cancelled; the blocked reads and writes of the worker then end too. */
class EngineWatchdog
{
public:
    EngineWatchdog (NativeJob& jobToWatch, pid_t pidToEnd, std::chrono::milliseconds limitToAllow)
        : job (jobToWatch), pid (pidToEnd), limit (limitToAllow), thread ([this] { run(); })
    {
    }

    ~EngineWatchdog()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            stopping = true;
        }

        wake.notify_all();
        thread.join();
    }

    bool endedASilentEngine() const { return silent.load(); }

private:
    void run()
    {
        job.heard();
        std::unique_lock<std::mutex> lock (mutex);

        while (! wake.wait_for (lock, std::chrono::milliseconds (100), [this] { return stopping; }))
        {
            const auto quietMs = juce::Time::getMillisecondCounter() - job.lastHeardMs.load();
            const bool tooQuiet = quietMs > static_cast<juce::uint32> (limit.count());

            if (tooQuiet || job.cancelled.load())
            {
                silent = tooQuiet;
                kill (pid, SIGKILL);
                return;
            }
        }
    }

    NativeJob& job;
    const pid_t pid;
    const std::chrono::milliseconds limit;
    std::atomic<bool> silent { false };
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};

/** The worker: one engine process per job. The job is failed as "native engine fault" when the
    engine cannot start, dies, or ends without a complete result, and with its own reason when it
    went silent or the job was cancelled. */
void runInEngine (const juce::File& engine, NativeJob& job, std::chrono::milliseconds silenceLimit)
{
    auto process = EngineProcess::spawn (engine, nullptr);
    std::optional<int> state;
    bool silent = false;

    if (process.pid > 0)
    {
        EngineWatchdog watchdog (job, process.pid, silenceLimit);

        if (engineProtocol::sendRequest (process.socket, job))
        {
            // The engine reads until the request ends, so the sending side closes here.
            shutdown (process.socket, SHUT_WR);
            job.audio.reset();
            state = engineProtocol::receiveResponses (process.socket, job);
        }

        silent = watchdog.endedASilentEngine();
    }

    const auto cleanExit = process.waitForCleanExit();

    if (silent)
    {
        job.fail ("the engine stopped working: nothing heard from it for "
                  + juce::String (silenceLimit.count() / 1000.0, 1) + " s");
        return;
    }

    if (job.cancelled.load())
    {
        job.fail ("cancelled");
        return;
    }

    if (state.has_value() && cleanExit)
    {
        if (*state == Done)
            job.finish();
        else
            job.fail (job.reason);
        return;
    }

    job.fail ("native engine fault");
}
} // namespace

juce::File defaultEngineExecutable()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile (engineExecutableName);
}

std::shared_ptr<NativeJob> startNativeJob (juce::MemoryBlock&& audio, float highPassHz, float lowPassHz, int stem,
                                           int semitones, bool autoTune, float fineCents, bool mono)
{
    if (stem != 0)
    {
        // Once per process: where a user puts the model is the one thing the log can tell them.
        static std::once_flag told;
        std::call_once (told, []
        {
            const auto model = defaultEngineExecutable().getSiblingFile (stemModelFileName);
            juce::Logger::writeToLog (model.existsAsFile() ? "stem model: found at " + model.getFullPathName()
                                                           : "stem model: none at " + model.getFullPathName()
                                                                 + " (stem requests analyse the full mix)");
        });
    }

    return startNativeJobWith (defaultEngineExecutable(), std::move (audio), highPassHz, lowPassHz, stem,
                               semitones, autoTune, fineCents, mono);
}

std::shared_ptr<NativeJob> startNativeJobWith (const juce::File& engine, juce::MemoryBlock&& audio, float highPassHz,
                                               float lowPassHz, int stem, int semitones, bool autoTune,
                                               float fineCents, bool mono, std::chrono::milliseconds silenceLimit)
{
    auto job = std::make_shared<NativeJob>();
    job->audio = std::move (audio);
    job->highPassHz = highPassHz;
    job->lowPassHz = lowPassHz;
    job->stem = stem;
    job->semitones = semitones;
    job->autoTune = autoTune;
    job->fineCents = fineCents;
    job->mono = mono;

    // The thread keeps the job alive: a job the editor dropped still ends, reaps its engine, and is freed.
    std::thread ([job, engine, silenceLimit]
    {
        try
        {
            runInEngine (engine, *job, silenceLimit);
        }
        catch (...)
        {
            job->fail ("native engine fault");
        }
    }).detach();

    return job;
}

bool probeInferenceRuntime (const juce::File& engine)
{
    if (! engine.existsAsFile())
        return false;

    auto process = EngineProcess::spawn (engine, "--probe");
    return process.waitForCleanExit();
}

bool ensureInferenceRuntime()
{
    static const bool available = probeInferenceRuntime (defaultEngineExecutable());
    return available;
}
} // namespace orvane
