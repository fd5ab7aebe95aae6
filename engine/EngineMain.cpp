// velko-engine: runs native transcription jobs for the plug-in, outside the host's process.
//
// Requests arrive on standard input, progress and results leave on standard output (one socket
// serves as both; see EngineProtocol.h). Jobs run one after another until the input ends: the
// plug-in sends one request and closes its side, velko sends a whole run's files over one engine,
// which then loads the runtime and its sessions once. `velko-engine --probe` answers through its
// exit status whether the inference runtime loads here; `--threads N` sets the note model's threads
// (by default half the machine's, the share a plug-in keeps).
#include "EngineProtocol.h"
#include "InferenceRuntime.h"
#include "NativeTranscriber.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace
{
constexpr int exitOk = 0, exitNoRequest = 2, exitNoRuntime = 3;

/** Reports the job's progress and signs of work every 50 ms while it runs. */
class ProgressReporter
{
public:
    ProgressReporter (const orvane::NativeJob& jobToWatch, int fdToWrite)
        : job (jobToWatch), fd (fdToWrite), thread ([this] { run(); })
    {
    }

    ~ProgressReporter()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            stopping = true;
        }

        wake.notify_all();
        thread.join();
    }

private:
    void run()
    {
        float sent = -1.0f;
        juce::uint32 beatsSent = 0;
        std::unique_lock<std::mutex> lock (mutex);

        // A record for every change of progress or count of beats: the plug-in hears from the
        // engine while it works, and not once it stops.
        while (! wake.wait_for (lock, std::chrono::milliseconds (50), [this] { return stopping; }))
        {
            const auto progress = job.progress.load();
            const auto beats = job.beats.load();

            if ((progress != sent || beats != beatsSent) && ! orvane::engineProtocol::sendProgress (fd, progress))
                return;

            sent = progress;
            beatsSent = beats;
        }
    }

    const orvane::NativeJob& job;
    int fd;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};
/** Creates the note model's session on a thread of its own, once per process, so that it is ready
    when the audio has arrived and been decoded instead of starting only then. A creation that
    fails is tried again, and reported, by the job itself. */
class ModelWarmUp
{
public:
    ~ModelWarmUp()
    {
        if (thread.joinable())
            thread.join();
    }

    void startFor (const orvane::NativeJob& job)
    {
        if (job.mono || thread.joinable())
            return;

        thread = std::thread ([]
        {
            try
            {
                if (orvane::loadInferenceRuntime())
                    orvane::noteModelSession();
            }
            catch (...)
            {
            }
        });
    }

private:
    std::thread thread;
};

/** Runs one request and sends its outcome; false when the outcome could not be sent. */
bool runJob (orvane::engineProtocol::ReceivedRequest& request)
{
    auto& job = *request.job;

    if (! job.mono && ! orvane::loadInferenceRuntime())
    {
        job.fail ("ONNX Runtime is not available");
    }
    else
    {
        ProgressReporter reporter (job, STDOUT_FILENO);

        try
        {
            orvane::runNativeJob (job, request.audio->getData(), request.audio->getSize());
        }
        catch (...)
        {
            job.fail ("native engine fault");
        }
    }

    // The last progress the stages wrote, which the reporter may not have sent yet.
    return orvane::engineProtocol::sendProgress (STDOUT_FILENO, job.progress.load())
        && orvane::engineProtocol::sendResult (STDOUT_FILENO, job);
}
} // namespace

int main (int argc, char* argv[])
{
    // The engine never outlives the plug-in that started it.
    prctl (PR_SET_PDEATHSIG, SIGKILL);

    if (getppid() == 1)
        return exitNoRequest;

    if (argc > 1 && juce::String (argv[1]) == "--probe")
        return orvane::loadInferenceRuntime() ? exitOk : exitNoRuntime;

    if (argc > 2 && juce::String (argv[1]) == "--threads")
        orvane::setModelThreads (juce::String (argv[2]).getIntValue());

    ModelWarmUp warmUp;

    for (int served = 0;; ++served)
    {
        bool endedBefore = false;
        auto request = orvane::engineProtocol::receiveRequest (STDIN_FILENO, &endedBefore,
                                                               [&warmUp] (const orvane::NativeJob& job) { warmUp.startFor (job); });

        // The input's end after a job is the normal end; a request cut short or not one is not.
        if (! request.has_value())
            return endedBefore && served > 0 ? exitOk : exitNoRequest;

        if (! runJob (*request))
            return exitNoRequest;
    }
}
