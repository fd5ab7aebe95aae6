#pragma once

#include "NativeJob.h"

#include <cstdint>
#include <vector>

namespace orvane
{
/** The one-voice tracker's framing and states: frames of 256 samples at 22050 Hz like the note
    model's, a 2048-sample window centred on each frame, lags up to 900, and 73 semitone states
    (MIDI 24 to 96) plus one unvoiced state. */
namespace monoTracker
{
constexpr int hop = 256;
constexpr int windowLength = 2048;
constexpr int maxLag = 900;
constexpr int frameSpan = windowLength + maxLag; // samples a frame reads
constexpr int minLag = 12;
constexpr int lowestMidi = 24;
constexpr int voicedStates = 73;
constexpr int unvoiced = voicedStates;
constexpr int numStates = voicedStates + 1;
constexpr int minRunFrames = 5;
constexpr float frameValue = 0.9f;
constexpr float onsetValue = 0.95f;

/** The sample frame t is centred on. The page times every row of activations as it times the
    note model's, whose rows fall 227.69 samples (about 10.3 ms) further behind 256 × t with every
    172 rows; centring frame t on the sample that timing names keeps the notes of a long take
    where they were played instead of drifting early by 10 ms every 2 seconds. */
int64_t frameCentre (int t);

/** Frames for a signal of n samples: every frame whose hop, from its centre on, lies inside the
    signal (⌊n ÷ 256⌋ for the first 172 frames). */
int frameCount (size_t n);

/** The cumulative mean normalised difference of frame t, for lags 0 to 900 (901 values). Samples
    outside x, and samples that are not finite, count as 0. */
std::vector<double> normalisedDifference (const std::vector<float>& x, int t);

/** One frame's 74 observation probabilities from its 901 difference values: the threshold votes
    for the first low dip, turned into semitone states, and the votes that found none as the
    unvoiced state. */
void observeFrame (const double* dPrime, float* observation);

/** T rows of 74 observations. */
std::vector<float> observations (const std::vector<float>& x, int T);

/** The cheapest state path through rows of 74 observations: one state per row. */
std::vector<int> decodePath (const std::vector<float>& observations);

/** Marks every voiced run of at least 5 frames in frames and onsets, which hold a row of 88 per
    path entry. */
void writeRuns (const std::vector<int>& path, std::vector<float>& frames, std::vector<float>& onsets);
} // namespace monoTracker

/** Tracks the single voice of the 22050 Hz signal over T frames, resizing frames and onsets to
    T rows of 88 zeros and marking each steady pitch with 0.9 and an onset of 0.95 at its first
    frame. T < 1 leaves both empty. */
void trackMonophonic (const std::vector<float>& x, int T, std::vector<float>& frames, std::vector<float>& onsets);

/** The job's tracker stage: frameCount rows in frames and onsets, as many rows of zero contours,
    numFrames, and the job finished. */
void runMonoTracker (const std::vector<float>& x, NativeJob& job);
} // namespace orvane
