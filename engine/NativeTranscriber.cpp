#include "NativeTranscriber.h"
#include "AudioPreparation.h"
#include "BasicPitch.h"
#include "MonoTracker.h"

namespace orvane
{
void runNativeJob (NativeJob& job, const void* audio, size_t audioBytes)
{
    auto opened = openAudio (audio, audioBytes, &job.beats);

    if (opened.failure.isNotEmpty())
    {
        job.fail (opened.failure);
        return;
    }

    // Stem separation is not built into this engine yet: every request analyses the full mix,
    // exactly as when the stem model is unavailable, and reports no stem audio.
    auto mono = readMonoMix (*opened.reader, opened.length, &job.progress);
    opened.reader.reset();

    const auto signal = prepareSignal (std::move (mono), opened.sampleRate, job);

    if (job.state.load() == Failed)
        return;

    if (job.mono)
    {
        runMonoTracker (signal, job);
        return;
    }

    try
    {
        runBasicPitch (signal, job);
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
