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

/** Frames that describe a signal of this many samples: floor(n × 86 / 22050), 86 being the whole
    frames per second. The rows after them are computed from the zero padding past the end. */
size_t describedFrames (size_t numSamples);
} // namespace basicPitch

/** Runs the embedded note model over the 22050 Hz signal window by window, appending each window's
    kept rows to the job's frames, onsets and contours, with progress after every window, and keeps
    only the rows that describe the signal (`describedFrames`). Sets numFrames and finishes the job, or fails it with "unexpected model outputs" when the model's
    outputs cannot be told apart. Runtime errors are thrown as Ort::Exception. */
void runBasicPitch (const std::vector<float>& x, NativeJob& job);

/** The same over a given session (tests use small models of the same shape). */
void runBasicPitch (Ort::Session& session, const std::vector<float>& x, NativeJob& job);
} // namespace orvane
