#pragma once

#include "NativeJob.h"

#include <onnxruntime_cxx_api.h>

#include <memory>
#include <vector>

/** Separating the instrumental from a mix with an optional MDX-Net model the user puts beside the
    engine program, and taking the percussion out of what is left.

    The model hears chunks of a stereo signal at 44,100 Hz as short-time spectra: an input of
    [chunks, 4, dimF, dimT] holding, per chunk, the real and imaginary parts of the left and then
    the right channel's bins below the top one, frame by frame; it answers spectra of the same
    shape. Any model of that shape and convention may be used. */
namespace orvane
{
constexpr double stemModelRate = 44100.0;

/** What a stem model's input shape makes of the transforms around it. */
struct StemDims
{
    int dimF = 0;      // bins fed to the model (the input's third dimension)
    int dimT = 0;      // frames per chunk (the input's fourth dimension)
    int nFFT = 0;      // 2 dimF
    int hop = 1024;
    int bins = 0;      // dimF + 1
    int trim = 0;      // dimF: samples at each end of a chunk that are computed but not kept
    int chunkSize = 0; // (dimT - 1) hop
    int genSize = 0;   // chunkSize - nFFT: the part of each chunk that is kept

    /** The dimensions for a model input of `shape`; all zero unless it has exactly four
        dimensions with the last two positive. `usable()` tells whether they can be worked with. */
    static StemDims fromInputShape (const std::vector<int64_t>& shape);

    bool usable() const { return dimF >= 1 && dimT >= 1 && genSize > 0; }
};

/** A loaded stem model: its session (shared by concurrent jobs) and dimensions. */
struct StemModel
{
    std::shared_ptr<Ort::Session> session;
    StemDims dims;
};

/** The stem model beside the engine program, looked for once per process (under a mutex; later
    calls answer the first one's outcome without touching the disk). Null when there is no such
    file, or it does not load, or its dimensions are unusable. */
const StemModel* loadStemModel();

/** Where loadStemModel() looks: the folder holding the running program. */
juce::File stemModelFile();

/** Opens a stem model from `file` each time it is called; null as for loadStemModel(). */
std::unique_ptr<StemModel> openStemModel (const juce::File& file);

struct StemResult
{
    std::vector<float> separated; // interleaved stereo at 44,100 Hz: the model's output
    std::vector<float> residual;  // interleaved stereo: the input minus the model's output
    int frameCount = 0;
    bool ok = false;
    juce::String error;
};

/** Separates `frames` frames of interleaved stereo at `rate` (converted to 44,100 Hz first) in
    segments of 15 s, each heard with up to 1 s of context on either side and written over its own
    15 s only. Each segment is one batch of chunks, run twice (as it is and negated, which cancels
    any part of the answer that does not follow the input's sign). Never throws: a failure, among
    them a model whose output is not the shape of its input, gives `ok` false with the reason.
    Progress goes from 0.01 to 0.055 on `progressSink` when given. */
StemResult separateStems (const float* interleavedStereo, int frames, double rate, Ort::Session& session,
                          const StemDims& dims, NativeJob* progressSink = nullptr);

/** Attenuates percussion in place with a harmonic/percussive median-filter mask (17 frames across
    time, 17 bins across frequency, on 4,096-point spectra every 1,024 samples). Signals shorter
    than 4,096 samples are left as they are. Progress goes from 0.048 to 0.05 on `progressSink`. */
void attenuatePercussion (std::vector<float>& mono, NativeJob* progressSink = nullptr);
} // namespace orvane
