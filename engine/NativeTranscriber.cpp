/*
 * Decodes the request's audio and turns it into note rows on the job. When stem 1 or 2 is asked
 * for and a stem model loads, the signal is the model's stem at 44,100 Hz; otherwise it is the
 * decoded mono mix at the file's rate. The signal is then conditioned, and either the monophonic
 * tracker or the note model writes the result.
 */
#include "NativeTranscriber.h"
#include "AudioPreparation.h"
#include "BasicPitch.h"
#include "MonoTracker.h"
#include "StemSeparation.h"

namespace orvane
{
namespace
{
/** The stem the request asks for as one channel at 44,100 Hz, or nothing when there is no stem
    model or the separation fails: the job then goes on with the full mix, as if none was asked. */
std::optional<std::vector<float>> separatedSignal (OpenedAudio& opened, NativeJob& job)
{
    // Only stems 1 and 2 consult the model; any other value goes straight to the full mix.
    const auto* model = job.stem == 1 || job.stem == 2 ? loadStemModel() : nullptr;

    if (model == nullptr)
        return std::nullopt;

    StemResult separated;

    {
        // Scoped so the interleaved stereo copy is freed before the stems are mixed down.
        const auto stereo = readInterleavedStereo (*opened.reader, opened.length, &job.progress);
        separated = separateStems (stereo.data(), static_cast<int> (opened.length), opened.sampleRate,
                                   *model->session, model->dims, &job);
    }

    if (! separated.ok)
        return std::nullopt;

    // Stem 2 takes the model's separated output; stem 1 takes the residual, the input minus that
    // output.
    const auto& stem = job.stem == 2 ? separated.separated : separated.residual;
    std::vector<float> mono (static_cast<size_t> (separated.frameCount));

    for (size_t i = 0; i < mono.size(); ++i)
        mono[i] = (stem[2 * i] + stem[2 * i + 1]) * 0.5f;

    // Frees both stereo stem buffers before the percussion pass.
    separated = {};

    if (job.stem == 2)
        attenuatePercussion (mono, &job);

    return mono;
}
} // namespace

void runNativeJob (NativeJob& job, const void* audio, size_t audioBytes)
{
    auto opened = openAudio (audio, audioBytes, &job.beats);

    if (opened.failure.isNotEmpty())
    {
        job.fail (opened.failure);
        return;
    }

    std::vector<float> signal;
    auto rate = opened.sampleRate;

    if (auto stem = separatedSignal (opened, job))
    {
        // Copied, not moved: the job keeps the stem while the signal goes on to preparation.
        job.stemAudio = *stem;
        job.stemRate = stemModelRate;
        signal = std::move (*stem);
        rate = stemModelRate;
    }
    else
    {
        signal = readMonoMix (*opened.reader, opened.length, &job.progress);
    }

    opened.reader.reset();

    const auto prepared = prepareSignal (std::move (signal), rate, job);

    // prepareSignal reports failure only through the job's state.
    if (job.state.load() == Failed)
        return;

    if (job.mono)
    {
        runMonoTracker (prepared, job);
        return;
    }

    try
    {
        runBasicPitch (prepared, job);
    }
    catch (const Ort::Exception& e)
    {
        job.fail (e.what());
    }
    catch (...)
    {
        job.fail ("native engine error");
    }
}
} // namespace orvane
