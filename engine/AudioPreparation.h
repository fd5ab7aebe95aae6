#pragma once

#include "NativeJob.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <vector>

namespace orvane
{
constexpr double analysisRate = 22050.0;
constexpr int readBlockFrames = 65536;
constexpr juce::int64 maxSourceFrames = 40000000;
constexpr juce::int64 minSourceFrames = 256;
constexpr double minSourceRate = 8000.0;
constexpr int resamplerPadding = 16;

/** A decoded file ready to read, or why it cannot be used. */
struct OpenedAudio
{
    std::unique_ptr<juce::AudioFormatReader> reader;
    juce::int64 length = 0; // frames to read: the file's, at most 40,000,000
    double sampleRate = 0.0;
    int numChannels = 0;
    juce::String failure;   // "unsupported audio format" or "audio too short"; empty when usable
};

/** Opens the job's bytes in place (no copy) with the decoder their leading bytes call for.
    `workCounter`, when given, counts up while a file is decoded as it is opened. */
OpenedAudio openAudio (const juce::MemoryBlock& bytes);
OpenedAudio openAudio (const void* data, size_t size, std::atomic<juce::uint32>* workCounter = nullptr);

/** The length and rate checks, on any reader. */
OpenedAudio checkAudio (std::unique_ptr<juce::AudioFormatReader> reader);

/** Reads `length` frames in blocks and mixes them to one channel (the plain mean of all channels),
    writing progress 0.05 x start / length after each block when given somewhere to write it. A
    reader that holds decoded audio (ReleasableAudioReader) frees each block once it is mixed, so
    the reader is good for this one pass only. */
std::vector<float> readMonoMix (juce::AudioFormatReader& reader, juce::int64 length, std::atomic<float>* progress = nullptr);

/** Reads `length` frames in blocks as interleaved stereo: (channel 0, channel 1), or (channel 0,
    channel 0) for a one-channel file; further channels are not heard. Writes progress
    0.01 x start / length after each block. The reader is left whole, to be read again. */
std::vector<float> readInterleavedStereo (juce::AudioFormatReader& reader, juce::int64 length, std::atomic<float>* progress = nullptr);

/** Fourth-order Lagrange resampling with fresh state: each output advances `speedRatio` inputs.
    The caller appends resamplerPadding zeros to `in` so the interpolator may read past its end. */
std::vector<float> resampleLagrange (const std::vector<float>& in, double speedRatio, int outLength);

struct TuningEstimate
{
    float cents = 0.0f;      // positive: sharp of the A440 grid
    float confidence = 0.0f; // 0..1, how well the strong peaks agree
};

/** A global tuning offset from the strong spectral peaks of up to 24 frames of 16,384 samples. */
TuningEstimate estimateTuningCents (const std::vector<float>& x, double rate);

/** Optional high-pass then low-pass biquads (Q 1/1.414) at 22,050 Hz, in place. */
void applyFocusFilters (std::vector<float>& x, float highPassHz, float lowPassHz);

/** Removes the mean and scales the peak to 0.95 (near-silent signals keep their level). */
void normalizeSignal (std::vector<float>& x);

/** Brings a signal whose peak is above full scale down to full scale. Answers false, changing
    nothing, when a sample is infinite or not a number. */
bool boundLevel (std::vector<float>& x);

/** Conditions a mono signal for analysis: to 22,050 Hz, tuning estimate and correction, pitch
    shift, focus filters, DC removal and normalisation. Sets the job's `tuning` and `timeScale`.
    Fails the job (answering no samples) when the signal holds samples that are not finite. */
std::vector<float> prepareSignal (std::vector<float> signal, double rate, NativeJob& job);
} // namespace orvane
