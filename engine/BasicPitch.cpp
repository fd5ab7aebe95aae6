#include "BasicPitch.h"
#include "InferenceRuntime.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace orvane
{
namespace basicPitch
{
int windowCount (size_t numSamples)
{
    const auto padded = static_cast<size_t> (leadingZeros) + numSamples;
    return juce::jmax (1, static_cast<int> ((padded + windowHop - 1) / windowHop));
}

size_t rowsWithinSignal (size_t numSamples)
{
    constexpr size_t rowHop = 256;
    size_t rows = 0;

    for (size_t windowStart = 0; windowStart < numSamples; windowStart += windowHop)
        rows += std::min<size_t> (keptRowsPerWindow, (numSamples - windowStart + rowHop - 1) / rowHop);

    return rows;
}
} // namespace basicPitch

float levelGain (const float* samples, size_t count, float targetRms)
{
    double sumOfSquares = 0.0;

    for (size_t i = 0; i < count; ++i)
        sumOfSquares += static_cast<double> (samples[i]) * samples[i];

    const auto rms = std::sqrt (sumOfSquares / static_cast<double> (std::max<size_t> (count, 1)));
    // Below this there is nothing but rounding to bring up.
    return rms > 1.0e-9 ? static_cast<float> (targetRms / rms) : 1.0f;
}

void smoothOverTime (std::vector<float>& rows, int width)
{
    const auto count = width > 0 ? rows.size() / static_cast<size_t> (width) : 0;

    // Front to back: row t + 1 is still as the model gave it when row t takes it in.
    for (size_t t = 0; t + 1 < count; ++t)
    {
        auto* row = rows.data() + t * static_cast<size_t> (width);
        const auto* next = row + width;

        for (int k = 0; k < width; ++k)
            row[k] = 0.5f * (row[k] + next[k]);
    }
}

namespace
{
/** Which of the model's outputs holds what, told apart by their last dimension and order. */
struct OutputRoles
{
    int onsets = -1, frames = -1, contours = -1;

    bool complete() const { return onsets >= 0 && frames >= 0 && contours >= 0; }
};

OutputRoles recogniseOutputs (Ort::Session& session)
{
    OutputRoles roles;

    for (size_t i = 0; i < session.GetOutputCount(); ++i)
    {
        const auto shape = session.GetOutputTypeInfo (i).GetTensorTypeAndShapeInfo().GetShape();

        if (shape.empty())
            continue;

        const auto index = static_cast<int> (i);

        if (shape.back() == contourColumns)
            roles.contours = index;
        else if (shape.back() == noteColumns && roles.onsets < 0)
            roles.onsets = index;
        else if (shape.back() == noteColumns)
            roles.frames = index;
    }

    return roles;
}

/** Appends the window's kept rows of one output, when its shape holds the frames it declares. */
void appendKeptRows (const Ort::Value& output, int width, std::vector<float>& destination)
{
    const auto info = output.GetTensorTypeAndShapeInfo();
    const auto shape = info.GetShape();

    if (shape.size() < 2 || shape[1] <= 0)
        return;

    const auto rows = shape[1];

    if (info.GetElementCount() < static_cast<size_t> (rows * width))
        return;

    const auto lo = std::min<int64_t> (basicPitch::firstKeptRow, rows);
    const auto hi = std::max<int64_t> (lo, rows - basicPitch::firstKeptRow);
    const auto* values = output.GetTensorData<float>();
    destination.insert (destination.end(), values + lo * width, values + hi * width);
}

/** One window's kept rows of each output. */
struct WindowRows
{
    std::vector<float> frames, onsets, contours;
};

/** Windows that hold a row starting within the signal (at least one): the windows after them
    would be computed from the zero padding alone, and their rows dropped. */
int windowsWithRows (size_t numSamples)
{
    const auto hop = static_cast<size_t> (basicPitch::windowHop);
    return std::min (basicPitch::windowCount (numSamples), std::max (1, static_cast<int> ((numSamples + hop - 1) / hop)));
}

/** Runs the windows of one signal through one session on several threads, each thread taking the
    next window not yet taken, and appends their rows to the job in window order as they complete:
    a window that finishes early waits (with its rows alone) for those before it. */
class WindowRunner
{
public:
    WindowRunner (Ort::Session& sessionToRun, const std::vector<float>& signal, NativeJob& jobToFill,
                  const ModelRunOptions& runOptions, OutputRoles outputRoles)
        : session (sessionToRun), x (signal), job (jobToFill), options (runOptions), roles (outputRoles),
          windows (windowsWithRows (signal.size())), pending (static_cast<size_t> (windows))
    {
        Ort::AllocatorWithDefaultOptions allocator;
        inputName = session.GetInputNameAllocated (0, allocator).get();

        for (size_t i = 0; i < session.GetOutputCount(); ++i)
            outputNames.emplace_back (session.GetOutputNameAllocated (i, allocator).get());

        for (const auto& name : outputNames)
            outputNamePointers.push_back (name.c_str());

        if (options.level.rule == ModelLevel::Rule::signalRms)
            signalGain = levelGain (x.data(), x.size(), options.level.targetRms);
    }

    /** Runs every window on `threads` threads (this one among them). The first runtime error
        stops the windows not yet started and is thrown here once all threads have ended. */
    void run (int threads)
    {
        const auto reservedRows = static_cast<size_t> (windows) * basicPitch::keptRowsPerWindow;
        job.frames.reserve (reservedRows * noteColumns);
        job.onsets.reserve (reservedRows * noteColumns);
        job.contours.reserve (reservedRows * contourColumns);

        std::vector<std::thread> helpers;

        for (int i = 1; i < std::min (threads, windows); ++i)
            helpers.emplace_back ([this] { work(); });

        work();

        for (auto& helper : helpers)
            helper.join();

        if (failure != nullptr)
            std::rethrow_exception (failure);
    }

private:
    void work()
    {
        std::vector<float> input (basicPitch::windowLength);

        for (int k = nextWindow++; k < windows && ! stopped.load(); k = nextWindow++)
        {
            try
            {
                append (k, runWindow (k, input));
            }
            catch (...)
            {
                const std::lock_guard<std::mutex> lock (mutex);

                if (failure == nullptr)
                    failure = std::current_exception();

                stopped.store (true);
            }
        }
    }

    WindowRows runWindow (int k, std::vector<float>& input)
    {
        using namespace basicPitch;

        // The padded signal is 3,840 zeros followed by x; window k starts 36,164 k samples into it.
        std::fill (input.begin(), input.end(), 0.0f);
        const auto start = static_cast<int64_t> (k) * windowHop;
        const auto offset = std::max<int64_t> (leadingZeros - start, 0);
        const auto first = std::max<int64_t> (start - leadingZeros, 0);
        const auto count = std::clamp<int64_t> (static_cast<int64_t> (x.size()) - first, 0, windowLength - offset);

        if (count > 0)
            std::memcpy (input.data() + offset, x.data() + first, static_cast<size_t> (count) * sizeof (float));

        const auto gain = options.level.rule == ModelLevel::Rule::windowRms
                            ? levelGain (input.data() + offset, static_cast<size_t> (std::max<int64_t> (count, 0)), options.level.targetRms)
                            : signalGain;

        if (gain != 1.0f)
            for (auto& v : input)
                v *= gain;

        const auto memory = Ort::MemoryInfo::CreateCpu (OrtArenaAllocator, OrtMemTypeDefault);
        const int64_t inputShape[] = { 1, windowLength, 1 };
        const char* inputNames[] = { inputName.c_str() };
        auto tensor = Ort::Value::CreateTensor<float> (memory, input.data(), input.size(), inputShape, 3);
        auto outputs = session.Run (Ort::RunOptions { nullptr }, inputNames, &tensor, 1,
                                    outputNamePointers.data(), outputNamePointers.size());

        WindowRows rows;
        appendKeptRows (outputs[static_cast<size_t> (roles.frames)], noteColumns, rows.frames);
        appendKeptRows (outputs[static_cast<size_t> (roles.onsets)], noteColumns, rows.onsets);
        appendKeptRows (outputs[static_cast<size_t> (roles.contours)], contourColumns, rows.contours);
        return rows;
    }

    void append (int k, WindowRows rows)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        pending[static_cast<size_t> (k)] = std::move (rows);
        ++completed;

        for (; nextToAppend < windows && pending[static_cast<size_t> (nextToAppend)].has_value(); ++nextToAppend)
        {
            auto& ready = *pending[static_cast<size_t> (nextToAppend)];
            job.frames.insert (job.frames.end(), ready.frames.begin(), ready.frames.end());
            job.onsets.insert (job.onsets.end(), ready.onsets.begin(), ready.onsets.end());
            job.contours.insert (job.contours.end(), ready.contours.begin(), ready.contours.end());
            pending[static_cast<size_t> (nextToAppend)].reset();
        }

        job.progress.store (0.05f + 0.95f * static_cast<float> (completed) / static_cast<float> (windows));
    }

    Ort::Session& session;
    const std::vector<float>& x;
    NativeJob& job;
    const ModelRunOptions options;
    const OutputRoles roles;
    const int windows;
    std::string inputName;
    std::vector<std::string> outputNames;
    std::vector<const char*> outputNamePointers;
    float signalGain = 1.0f;

    std::atomic<int> nextWindow { 0 };
    std::atomic<bool> stopped { false };
    std::mutex mutex; // guards what follows
    std::vector<std::optional<WindowRows>> pending;
    int nextToAppend = 0, completed = 0;
    std::exception_ptr failure;
};
} // namespace

void runBasicPitch (const std::vector<float>& x, NativeJob& job)
{
    runBasicPitch (noteModelSession(), x, job, engineModelRun, modelThreads());
}

void runBasicPitch (Ort::Session& session, const std::vector<float>& x, NativeJob& job, ModelRunOptions options, int threads)
{
    using namespace basicPitch;
    const auto roles = recogniseOutputs (session);

    if (! roles.complete())
    {
        job.fail ("unexpected model outputs");
        return;
    }

    WindowRunner (session, x, job, options, roles).run (threads);

    // The model fires on the zero padding after the audio: those rows would give notes that start
    // after the audio has ended.
    const auto rows = std::min (job.frames.size() / noteColumns, rowsWithinSignal (x.size()));
    job.frames.resize (std::min (job.frames.size(), rows * noteColumns));
    job.onsets.resize (std::min (job.onsets.size(), rows * noteColumns));
    job.contours.resize (std::min (job.contours.size(), rows * contourColumns));
    job.numFrames = static_cast<int> (job.frames.size() / noteColumns);

    // A result holding values that are not numbers is a failure, never a "done" job.
    const auto finite = [] (const std::vector<float>& values)
    {
        return std::all_of (values.begin(), values.end(), [] (float v) { return std::isfinite (v); });
    };

    if (! finite (job.frames) || ! finite (job.onsets) || ! finite (job.contours))
    {
        job.fail ("the analysis gave values that are not numbers");
        return;
    }

    if (options.smoothOverTime)
    {
        smoothOverTime (job.frames, noteColumns);
        smoothOverTime (job.onsets, noteColumns);
    }

    job.finish();
}

} // namespace orvane
