// Whole jobs through the real engine process, as the plug-in runs them.
#include "NativeJobClient.h"
#include "SpooledBytes.h"
#include "InferenceRuntime.h"
#include "StemSeparation.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace
{
// Path of the built engine program, fixed at build time; each job runs it unless a test passes
// another copy, and `engineWithStemModel` copies it.
const juce::File engine (VELKO_ENGINE_EXECUTABLE);

// Encodes `samples` as a 16-bit WAV held in memory, writing the same samples to every channel.
juce::MemoryBlock wavOf (double rate, int channels, const std::vector<float>& samples)
{
    juce::AudioBuffer<float> buffer (channels, static_cast<int> (samples.size()));

    for (int c = 0; c < channels; ++c)
        buffer.copyFrom (c, 0, samples.data(), static_cast<int> (samples.size()));

    juce::MemoryBlock block;
    juce::WavAudioFormat wav;
    // The stream writes into `block` from its start rather than appending, and the writer takes
    // ownership of it.
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::MemoryOutputStream (block, false), rate, static_cast<unsigned> (channels), 16, {}, 0));
    writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    // Destroying the writer here lets it finish writing into `block` before the block is returned.
    writer.reset();
    return block;
}

// Sums one 0.25-amplitude sine per frequency, so three tones peak below 0.75 and never clip at 16
// bits. Length is `rate * seconds` truncated, e.g. 44100 × 2 = 88200 samples.
std::vector<float> tone (double rate, double seconds, std::initializer_list<double> hz)
{
    std::vector<float> x (static_cast<size_t> (rate * seconds));

    for (size_t i = 0; i < x.size(); ++i)
        for (const auto f : hz)
            x[i] += static_cast<float> (0.25 * std::sin (2.0 * juce::MathConstants<double>::pi * f * static_cast<double> (i) / rate));

    return x;
}

// Starts a job and polls every 20 ms until it leaves Running or two minutes pass. On timeout the
// job comes back still Running, so a test's Done check fails rather than hanging. Only `mono` and
// `stem` vary between tests; the other arguments stay fixed.
std::shared_ptr<orvane::NativeJob> runJob (juce::MemoryBlock audio, bool mono = false, int stem = 2,
                                           const juce::File& engineToRun = engine)
{
    auto job = orvane::startNativeJobWith (engineToRun, std::move (audio), 0.0f, 0.0f, stem, 0, true, 0.0f, mono);
    const auto deadline = juce::Time::getMillisecondCounter() + 120000;

    while (job->state.load (std::memory_order_acquire) == orvane::Running && juce::Time::getMillisecondCounter() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (20));

    return job;
}
} // namespace

TEST (EngineProcess, TranscribesAChordThroughTheNoteModel)
{
    const auto job = runJob (wavOf (44100.0, 2, tone (44100.0, 2.0, { 220.0, 277.18, 329.63 })));

    ASSERT_EQ (job->state.load(), orvane::Done) << job->reason;
    EXPECT_EQ (job->numFrames, 173); // two seconds: 142 rows of the first window, 31 of the second
    // 88 key values per frame and 264 contour values per frame, three per key.
    EXPECT_EQ (job->frames.size(), 173u * 88);
    EXPECT_EQ (job->contours.size(), 173u * 264);
    EXPECT_FLOAT_EQ (job->progress.load(), 1.0f);
    EXPECT_TRUE (job->stemAudio.empty()) << "no stem model: the full mix, and no stem audio";
    EXPECT_EQ (job->stemRate, 0.0);

    float strongest = 0.0f;
    int strongestKey = -1;

    // Rows 20 to 119 keep the search away from the first and last frames of the two seconds.
    for (int row = 20; row < 120; ++row)
        for (int k = 0; k < 88; ++k)
            if (job->frames[static_cast<size_t> (row * 88 + k)] > strongest)
            {
                strongest = job->frames[static_cast<size_t> (row * 88 + k)];
                strongestKey = k;
            }

    // Key index is MIDI note minus 21. 220, 277.18 and 329.63 Hz are MIDI 57, 61 and 64, so any
    // note of the chord counts.
    EXPECT_TRUE (strongestKey == 57 - 21 || strongestKey == 61 - 21 || strongestKey == 64 - 21) << strongestKey;
}

TEST (EngineProcess, ARequestLargerThanMemoryHoldsIsReadFromItsSpoolFile)
{
    // 70 MB of metadata before the samples (as broadcast WAV files carry) takes the request past
    // the size the engine keeps in memory; the notes must be those of the plain file.
    const auto plain = wavOf (44100.0, 1, tone (44100.0, 1.5, { 440.0 }));
    const auto* bytes = static_cast<const char*> (plain.getData());
    const std::string_view view (bytes, plain.getSize());
    // The first "data" marks the sample chunk; the padding is spliced in just before it.
    const auto dataAt = view.find ("data");
    ASSERT_NE (dataAt, std::string_view::npos);

    // 70 << 20 is 73,400,320 bytes of zeros.
    constexpr juce::uint32 junkBytes = 70u << 20;
    juce::MemoryOutputStream padded;
    padded.write (bytes, dataAt);
    padded.write ("JUNK", 4);
    // A RIFF chunk header is the id followed by the body size; readers skip a chunk they don't
    // know by that size.
    padded.writeInt (static_cast<int> (junkBytes));
    padded.writeRepeatedByte (0, junkBytes);
    padded.write (bytes + dataAt, plain.getSize() - dataAt);
    auto large = padded.getMemoryBlock();
    // The RIFF size at byte 4 counts everything after the "RIFF" id and the size field itself,
    // hence minus 8. It is rewritten here to cover the inserted chunk.
    const auto riffSize = static_cast<juce::uint32> (large.getSize() - 8);
    std::memcpy (static_cast<char*> (large.getData()) + 4, &riffSize, 4);
    // Guards the premise: below the threshold this test would not reach the spool file at all.
    ASSERT_GT (large.getSize(), orvane::SpooledBytes::defaultSpoolAbove);

    const auto expected = runJob (plain);
    const auto job = runJob (std::move (large));

    ASSERT_EQ (expected->state.load(), orvane::Done) << expected->reason;
    ASSERT_EQ (job->state.load(), orvane::Done) << job->reason;
    EXPECT_EQ (job->numFrames, expected->numFrames);
    // Exact equality: spooling must not change a single value.
    EXPECT_EQ (job->frames, expected->frames);
    EXPECT_EQ (job->onsets, expected->onsets);
}

namespace
{
/** A copy of the engine program in a folder of its own, with `model` beside it as the stem model
    (and the runtime library the engine loads from beside itself). */
juce::File engineWithStemModel (const juce::TemporaryFile& folder, const char* model)
{
    const auto dir = folder.getFile();
    dir.createDirectory();
    const auto copy = dir.getChildFile (engine.getFileName());
    // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
    // void.
    EXPECT_TRUE (engine.copyFileTo (copy));
    copy.setExecutePermission (true);
    const auto runtime = engine.getSiblingFile (orvane::runtimeLibraryName);
    // The copy must find the runtime library beside itself, so a link to the built one is placed
    // in the folder.
    EXPECT_TRUE (runtime.createSymbolicLink (dir.getChildFile (orvane::runtimeLibraryName), true));
    const auto models = juce::File (VELKO_TEST_MODELS_DIR);
    EXPECT_TRUE (models.getChildFile (model).copyFileTo (dir.getChildFile (orvane::stemModelFileName)));
    return copy;
}

float rmsOf (const std::vector<float>& x)
{
    double sum = 0.0;

    for (const auto v : x)
        sum += static_cast<double> (v) * v;

    // Dividing by at least 1 makes an empty vector give 0 instead of NaN.
    return static_cast<float> (std::sqrt (sum / static_cast<double> (std::max<size_t> (x.size(), 1))));
}
} // namespace

TEST (EngineProcess, StemRequestsUseTheModelBesideTheEngineOrTheFullMix)
{
    const auto wav = wavOf (44100.0, 2, tone (44100.0, 3.0, { 220.0, 277.18, 329.63 }));
    // Stem 0 gives the full mix, the baseline the other requests are compared with.
    const auto fullMix = runJob (wav, false, 0);
    ASSERT_EQ (fullMix->state.load(), orvane::Done) << fullMix->reason;

    // No model beside the engine: the full mix, exactly, and no stem audio.
    const auto noModel = runJob (wav, false, 2);
    ASSERT_EQ (noModel->state.load(), orvane::Done) << noModel->reason;
    EXPECT_EQ (noModel->frames, fullMix->frames);
    EXPECT_TRUE (noModel->stemAudio.empty());
    EXPECT_EQ (noModel->stemRate, 0.0);

    // A model that gives back its input: the instrumental is the mix (a chord has no percussion to
    // take out) and the residual, the mix minus it, is silence.
    const juce::TemporaryFile identityFolder;
    const auto withIdentity = engineWithStemModel (identityFolder, "stem-identity.onnx");
    // Three 0.25 sines each have RMS about 0.177; at different frequencies they add in power to
    // about 0.306.
    const auto mixLevel = rmsOf (tone (44100.0, 3.0, { 220.0, 277.18, 329.63 }));

    const auto instrumental = runJob (wav, false, 2, withIdentity);
    ASSERT_EQ (instrumental->state.load(), orvane::Done) << instrumental->reason;
    EXPECT_EQ (instrumental->stemRate, 44100.0);
    // 3 × 44100 = 132300 values, one per frame of the three-second input.
    EXPECT_EQ (instrumental->stemAudio.size(), size_t { 3 * 44100 });
    // Within 5% of the mix level.
    EXPECT_NEAR (rmsOf (instrumental->stemAudio), mixLevel, 0.05f * mixLevel);
    EXPECT_EQ (instrumental->numFrames, fullMix->numFrames);

    // The tracker takes the separated signal too (the runtime is loaded for the stem model).
    const auto tracked = runJob (wav, true, 2, withIdentity);
    ASSERT_EQ (tracked->state.load(), orvane::Done) << tracked->reason;
    EXPECT_EQ (tracked->stemAudio.size(), size_t { 3 * 44100 });

    const auto residual = runJob (wav, false, 1, withIdentity);
    ASSERT_EQ (residual->state.load(), orvane::Done) << residual->reason;
    EXPECT_EQ (residual->stemAudio.size(), size_t { 3 * 44100 });
    // Stem 1 is the mix minus the model output, near zero with an identity model.
    EXPECT_LT (rmsOf (residual->stemAudio), 1e-4f);

    // A model whose answer is smaller than its question: the stage fails, the job goes on with
    // the full mix.
    const juce::TemporaryFile shrinkingFolder;
    const auto withShrinking = engineWithStemModel (shrinkingFolder, "stem-shrinking.onnx");
    const auto fallenBack = runJob (wav, false, 2, withShrinking);
    ASSERT_EQ (fallenBack->state.load(), orvane::Done) << fallenBack->reason;
    // The failed stage leaves the notes identical to the full-mix run.
    EXPECT_EQ (fallenBack->frames, fullMix->frames);
    EXPECT_TRUE (fallenBack->stemAudio.empty());
}

TEST (EngineProcess, MonoRequestUsesTheTracker)
{
    // A one-second 440 Hz sine at 22050 Hz, sent with the mono flag.
    const auto job = runJob (wavOf (22050.0, 1, tone (22050.0, 1.0, { 440.0 })), true);

    ASSERT_EQ (job->state.load(), orvane::Done) << job->reason;
    // One frame per 256 samples: 22050 / 256 truncates to 86.
    EXPECT_EQ (job->numFrames, 22050 / 256);
    // This path leaves every contour value at zero.
    EXPECT_TRUE (std::all_of (job->contours.begin(), job->contours.end(), [] (float v) { return v == 0.0f; }));
    // Key 48 is MIDI 69, 440 Hz; row 40 lies well inside the tone, and the value is checked
    // exactly as 0.9.
    EXPECT_FLOAT_EQ (job->frames[static_cast<size_t> (40 * 88 + 48)], 0.9f);
}

TEST (EngineProcess, BadAudioFailsWithItsReason)
{
    struct Case { const char* what; juce::MemoryBlock audio; const char* reason; };
    // Each case names itself in the failure message so a failing row can be identified.
    const Case cases[] = {
        { "text",       juce::MemoryBlock ("hello, this is not audio", 24), "unsupported audio format" },
        { "empty",      juce::MemoryBlock(),                                "unsupported audio format" },
        { "255 frames", wavOf (8000.0, 1, std::vector<float> (255, 0.1f)),  "audio too short" },
    };

    for (const auto& c : cases)
    {
        // `runJob` takes its audio by value, so each case's block is copied and the array stays
        // const.
        const auto job = runJob (c.audio);
        EXPECT_EQ (job->state.load(), orvane::Failed) << c.what;
        EXPECT_EQ (job->reason, c.reason) << c.what;
    }
}

TEST (EngineProcess, ProbeFindsTheRuntimeBesideTheEngine)
{
    // Checks that the runtime library beside the built engine can be found by the probe.
    EXPECT_TRUE (orvane::probeInferenceRuntime (engine));
}
