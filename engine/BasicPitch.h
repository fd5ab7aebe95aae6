#pragma once

#include "NativeJob.h"

#include <onnxruntime_cxx_api.h>

#include <vector>

namespace orvane
{
/** The model's framing: windows of 43,844 samples at 22050 Hz, 172 frames of 256 samples each,
    30 frames of overlap between windows, and 15 frames of zeros ahead of the signal. */
namespace basicPitch
{
constexpr int windowLength = 43844;
constexpr int windowHop = 36164;
constexpr int leadingZeros = 3840;
constexpr int firstKeptRow = 15;
constexpr int keptRowsPerWindow = 142;

/** Windows needed for a signal of this many samples (always at least one). */
int windowCount (size_t numSamples);

/** Stitched rows that lie within a signal of this many samples. Window k's kept row r starts at
    sample 36,164 k + 256 r of the signal, so the rows run slightly faster than 256 samples apart;
    every row that starts before the signal's end describes it, and the rows after it are computed
    from the zero padding alone (they would give notes past the end of the audio). */
size_t rowsWithinSignal (size_t numSamples);
} // namespace basicPitch

/** The level at which the note model hears the signal.

    The model takes the logarithm of its spectrum against a fixed floor, so the quieter its input,
    the more of the weakest sound (reverberant tails, faint partials, noise) falls under that floor:
    the level places a gate. `signalRms` brings the whole signal to `targetRms`; `windowRms` brings
    each model window to it, so the gate follows the music's dynamics; `asPrepared` leaves the
    prepared signal as it is. Digital silence is never scaled. */
struct ModelLevel
{
    enum class Rule
    {
        asPrepared,
        signalRms,
        windowRms,
    };

    Rule rule = Rule::asPrepared;
    float targetRms = 0.0f;
};

/** The gain that brings `count` samples at `samples` to an RMS of `targetRms` (1 for digital
    silence, which has no level to bring anywhere). */
float levelGain (const float* samples, size_t count, float targetRms);

/** Averages each row of `width` values with the next, in place; the last row stays as it is. A
    value that flickers for a single frame then no longer starts or ends a note on its own. */
void smoothOverTime (std::vector<float>& rows, int width);

/** How a run conditions what the model hears and what it says. */
struct ModelRunOptions
{
    ModelLevel level;
    bool smoothOverTime = false; // frames and onsets; the contours stay as the model gives them
};

/** What the engine runs with: the prepared signal's level, and frames and onsets smoothed (chosen
    on General MIDI renders, clean, in a room with noise, and with soft passages beside loud ones). */
constexpr ModelRunOptions engineModelRun { {}, true };

/** Runs the embedded note model over the 22050 Hz signal window by window with `engineModelRun`
    on `modelThreads()` threads, appending each window's kept rows to the job's frames, onsets and
    contours in window order, with progress as windows complete, and keeps only the rows that lie
    within the signal (`rowsWithinSignal`). Sets numFrames and finishes the job, or fails it with
    "unexpected model outputs" when the model's outputs cannot be told apart. Runtime errors are
    thrown as Ort::Exception. The rows do not depend on the number of threads. */
void runBasicPitch (const std::vector<float>& x, NativeJob& job);

/** The same over a given session (tests use small models of the same shape) with given options,
    on `threads` threads that each run windows of their own (the session's Run is called from all
    of them at once). */
void runBasicPitch (Ort::Session& session, const std::vector<float>& x, NativeJob& job, ModelRunOptions options = {}, int threads = 1);
} // namespace orvane
