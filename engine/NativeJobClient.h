#pragma once

#include "NativeJob.h"

#include <chrono>
#include <memory>

/** The plug-in's side of native jobs. Decoding and inference run in the engine executable beside
    the plug-in binary, never in the host's process: whatever faults there ends that job as
    "native engine fault" and the host lives on. */
namespace orvane
{
constexpr const char* engineExecutableName = "velko-engine";

/** The engine executable beside this binary (the plug-in's .so or the standalone app). */
juce::File defaultEngineExecutable();

/** How long an engine may go without a sign of work (a progress record) before it is ended. */
constexpr std::chrono::milliseconds engineSilenceLimit { 60000 };

/** Starts a job on a detached thread that runs it in an engine process and copies its progress and
    result back. An engine silent for `engineSilenceLimit` is ended and the job fails saying so;
    a cancelled job ends its engine at once. Throws std::system_error when the thread cannot be
    created. */
std::shared_ptr<NativeJob> startNativeJob (juce::MemoryBlock&& audio, float highPassHz, float lowPassHz, int stem,
                                           int semitones, bool autoTune, float fineCents, bool mono);

/** The same with a given engine executable and silence limit. */
std::shared_ptr<NativeJob> startNativeJobWith (const juce::File& engine, juce::MemoryBlock&& audio, float highPassHz,
                                               float lowPassHz, int stem, int semitones, bool autoTune,
                                               float fineCents, bool mono,
                                               std::chrono::milliseconds silenceLimit = engineSilenceLimit);

/** Whether the engine beside this binary can load the inference runtime, asked once per process. */
bool ensureInferenceRuntime();

/** Asks a given engine, every time. */
bool probeInferenceRuntime (const juce::File& engine);
} // namespace orvane
