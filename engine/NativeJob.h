#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <vector>

namespace orvane
{
enum JobState : int
{
    Running = 0,
    Done = 1,
    Failed = 2,
};

/** One native transcription: the request, its progress, and its result or failure reason.

    Owned through std::shared_ptr by the editor and by the worker that computes it. The worker is
    the only writer; `state` is published last, by one store, so a reader that sees it non-zero may
    read `reason` and every result field. */
struct NativeJob
{
    std::atomic<float> progress { 0.0f };
    std::atomic<int> state { Running };
    juce::String reason;

    // Signs of work. In the engine, the stages count `beats` as they go (besides moving
    // `progress`), and every change is reported, so a job at work is heard from however long a
    // stage takes. In the plug-in, `lastHeardMs` is when the engine was last heard from.
    std::atomic<juce::uint32> beats { 0 };
    std::atomic<juce::uint32> lastHeardMs { 0 };
    // Set when nobody waits for the result any more: the engine process is then ended.
    std::atomic<bool> cancelled { false };

    void beat() { beats.fetch_add (1, std::memory_order_relaxed); }
    void heard() { lastHeardMs.store (juce::Time::getMillisecondCounter()); }
    void cancel() { cancelled.store (true); }

    std::vector<float> frames;   // numFrames rows of 88
    std::vector<float> onsets;   // numFrames rows of 88
    std::vector<float> contours; // numFrames rows of 264
    int numFrames = 0;

    float highPassHz = 0.0f;
    float lowPassHz = 0.0f;
    int stem = 0;
    int semitones = 0;
    bool autoTune = true;
    float fineCents = 0.0f;
    bool mono = false;

    std::vector<float> stemAudio;
    double stemRate = 0.0;
    float tuning = 0.0f;
    float timeScale = 1.0f;

    juce::MemoryBlock audio;

    /** Ends the job with a failure the page is told about. The state changes once, by one
        sequentially consistent exchange, after everything it publishes has been written. */
    void fail (const juce::String& why)
    {
        reason = why;
        state.exchange (Failed);
    }

    void finish() { state.exchange (Done); }
};

/** The optional stem model's file name; the engine looks for it beside its own program. */
constexpr const char* stemModelFileName = "UVR-MDX-NET-Inst_HQ_3.onnx";

constexpr int noteColumns = 88;
constexpr int contourColumns = 264;
} // namespace orvane
