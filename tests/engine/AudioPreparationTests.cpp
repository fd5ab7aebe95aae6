/*
 * Tests the audio preparation path. openAudio and checkAudio accept a reader based on its format,
 * length and rate. readMonoMix averages the reader's channels into one signal. prepareSignal
 * resamples to 22050 Hz, estimates the tuning and may correct it, shifts pitch, filters and
 * normalises, and records timeScale, tuning, state and reason on the NativeJob. The cases cover
 * lengths at and past the bounds, extreme and non-finite samples, and a decoding reader that frees
 * its decoded blocks once they are mixed.
 */
#include "AudioPreparation.h"
#include "FFmpegAudioFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
/** A WAV file in memory: channel c of frame i is sample (i, c). */
juce::MemoryBlock wavFile (double rate, int channels, int frames, std::function<float (int, int)> sample)
{
    // Fills the buffer channel by channel from the caller's function before it is written out.
    juce::AudioBuffer<float> buffer (channels, frames);

    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (c, i, sample (i, c));

    juce::MemoryBlock block;
    juce::WavAudioFormat wav;
    // Uses a raw new because a writer that is created successfully takes ownership of the stream
    // and deletes it.
    auto* stream = new juce::MemoryOutputStream (block, false);
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream, rate, static_cast<unsigned> (channels), 32, {}, 0));

    if (writer == nullptr)
    {
        // When creation fails, no writer took the stream, so it is deleted here.
        delete stream;
        ADD_FAILURE() << "no WAV writer";
        return {};
    }

    writer->writeFromAudioSampleBuffer (buffer, 0, frames);
    // Destroying the writer finishes the file, header included, so the block is complete only
    // after this line.
    writer.reset();
    return block;
}

/** A source of any length that costs nothing to hold: sample i of channel c is c + i / 1e9. */
class SyntheticReader final : public juce::AudioFormatReader
{
public:
    // Holds no samples, so sources tens of millions of frames long cost no memory; each value is
    // computed when it is read.
    SyntheticReader (juce::int64 frames, double rate, int channels) : juce::AudioFormatReader (nullptr, "synthetic")
    {
        lengthInSamples = frames;
        sampleRate = rate;
        numChannels = static_cast<unsigned> (channels);
        bitsPerSample = 32;
        usesFloatingPointData = true;
    }

    // With floating-point data the int buffers actually hold floats, so they are reinterpreted.
    // Channels whose destination is null are skipped, and startOffset places the samples within
    // each destination. For example, channel 2 at frame 500 reads about 2.0000005.
    bool readSamples (int* const* dest, int numDestChannels, int startOffset, juce::int64 start, int count) override
    {
        for (int c = 0; c < numDestChannels; ++c)
            if (auto* out = reinterpret_cast<float*> (dest[c]))
                for (int i = 0; i < count; ++i)
                    out[startOffset + i] = static_cast<float> (c) + static_cast<float> (start + i) * 1e-9f;

        return true;
    }
};

/** Piano-like tones tuned `cents` away from the A440 grid, two seconds at 22050 Hz. */
std::vector<float> detunedTones (double cents, int length = 44100)
{
    // Sums four notes, MIDI 57, 60, 64 and 69, each with three harmonics at amplitudes 0.1, 0.05
    // and about 0.033.
    std::vector<float> x (static_cast<size_t> (length));

    for (const int midi : { 57, 60, 64, 69 })
    {
        // Moves each note off the A440 grid by the given cents: at 6 cents, MIDI 69 becomes 440 *
        // 2^(6/1200), about 441.5 Hz.
        const auto hz = 440.0 * std::pow (2.0, (midi - 69 + cents / 100.0) / 12.0);

        for (int i = 0; i < length; ++i)
            for (int h = 1; h <= 3; ++h)
                x[static_cast<size_t> (i)] += static_cast<float> (0.1 / h * std::sin (2.0 * juce::MathConstants<double>::pi * hz * h * i / 22050.0));
    }

    return x;
}

// Builds a job with only the pitch settings set; every other field keeps NativeJob's defaults.
std::unique_ptr<orvane::NativeJob> requestWith (int semitones = 0, float fineCents = 0.0f, bool autoTune = true)
{
    auto job = std::make_unique<orvane::NativeJob>();
    job->semitones = semitones;
    job->fineCents = fineCents;
    job->autoTune = autoTune;
    return job;
}
} // namespace

// Short or slow files are opened but refused. 255 frames at 8000 Hz is too short while 256 is
// enough, and 7999 Hz is refused with the same message even when the file is long. Only
// unrecognised bytes, empty input included, leave no reader.
TEST (AudioPreparation, OpeningChecksFormatLengthAndRate)
{
    auto ramp = [] (int i, int) { return static_cast<float> (i % 100) / 200.0f; };

    struct Case { const char* what; juce::MemoryBlock bytes; juce::String failure; };
    const Case cases[] = {
        { "255 frames at 8000 Hz",   wavFile (8000.0, 1, 255, ramp),   "audio too short" },
        { "256 frames at 8000 Hz",   wavFile (8000.0, 1, 256, ramp),   "" },
        { "7999 Hz, long",           wavFile (7999.0, 2, 20000, ramp), "audio too short" },
        { "unknown bytes",           juce::MemoryBlock ("not audio at all, just text", 27), "unsupported audio format" },
        { "empty",                   juce::MemoryBlock(),              "unsupported audio format" },
    };

    for (const auto& c : cases)
    {
        const auto opened = orvane::openAudio (c.bytes); // c.bytes outlives the reader
        EXPECT_EQ (opened.failure, c.failure) << c.what;
        EXPECT_EQ (opened.reader != nullptr, c.failure != "unsupported audio format") << c.what;
    }
}

// A 50 million frame source is cut to 40 million frames rather than refused.
TEST (AudioPreparation, LengthIsCappedAtFortyMillionFrames)
{
    auto opened = orvane::checkAudio (std::make_unique<SyntheticReader> (50000000, 44100.0, 1));
    ASSERT_TRUE (opened.failure.isEmpty());
    EXPECT_EQ (opened.length, 40000000);

    // The test expects the mix to report progress no higher than 0.05; a value just over 0.049
    // means the last block began near the end.
    std::atomic<float> progress { 0.0f };
    const auto mono = orvane::readMonoMix (*opened.reader, opened.length, &progress);
    ASSERT_EQ (mono.size(), 40000000u);
    // The last frame index is 39999999, so its value is about 0.04.
    EXPECT_NEAR (mono.back(), 39999999 * 1e-9f, 1e-6);
    EXPECT_GT (progress.load(), 0.049f); // the last block started near the end
    EXPECT_LE (progress.load(), 0.05f);
}

TEST (AudioPreparation, HugeSamplesGiveAFiniteSignalAndNonFiniteOnesAClearFailure)
{
    // A float file at the largest finite values: mixed, resampled, filtered and normalised
    // without overflowing, to the same signal as the same shape at an ordinary level.
    const auto huge = wavFile (44100.0, 2, 6000, [] (int i, int) { return (i % 40 < 20 ? 1.0f : -1.0f) * 3.0e38f; });
    const auto quiet = wavFile (44100.0, 2, 6000, [] (int i, int) { return (i % 40 < 20 ? 1.0f : -1.0f) * 0.5f; });
    // Both files hold the same square wave; only its level differs.
    const auto hugeAudio = orvane::openAudio (huge), quietAudio = orvane::openAudio (quiet);
    ASSERT_TRUE (hugeAudio.failure.isEmpty() && quietAudio.failure.isEmpty());

    auto job = requestWith();
    job->highPassHz = 80.0f;
    job->lowPassHz = 4000.0f;
    // The 80 Hz high-pass and 4 kHz low-pass make the filter stages run on the huge input as well.
    const auto prepared = orvane::prepareSignal (orvane::readMonoMix (*hugeAudio.reader, hugeAudio.length), 44100.0, *job);
    // The state stays Running, not Failed, so no stage rejected the huge values.
    ASSERT_EQ (job->state.load(), orvane::Running);
    ASSERT_FALSE (prepared.empty());
    EXPECT_TRUE (std::all_of (prepared.begin(), prepared.end(), [] (float v) { return std::isfinite (v); }));

    auto reference = requestWith();
    reference->highPassHz = 80.0f;
    reference->lowPassHz = 4000.0f;
    const auto expected = orvane::prepareSignal (orvane::readMonoMix (*quietAudio.reader, quietAudio.length), 44100.0, *reference);
    ASSERT_EQ (prepared.size(), expected.size());

    // Every 97th sample is compared. Agreement within 1e-4 shows that both levels end up as the
    // same signal.
    for (size_t i = 0; i < prepared.size(); i += 97)
        EXPECT_NEAR (prepared[i], expected[i], 1e-4) << i;

    // A single infinity or NaN anywhere gives an empty result, marks the job Failed and sets this
    // exact reason.
    for (const auto bad : { std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN() })
    {
        std::vector<float> signal (4000, 0.25f);
        signal[1234] = bad;
        auto failing = requestWith();
        EXPECT_TRUE (orvane::prepareSignal (signal, 22050.0, *failing).empty());
        EXPECT_EQ (failing->state.load(), orvane::Failed);
        EXPECT_EQ (failing->reason, "the audio holds samples that are not numbers");
    }
}

// Equal channels average to themselves, so a stereo file with matching channels gives exactly the
// mono mix.
TEST (AudioPreparation, MixDownIsThePlainChannelMean)
{
    auto tone = [] (int i, int) { return 0.5f * std::sin (static_cast<float> (i) * 0.05f); };
    // Readers read the bytes in place, so the files must outlive them.
    const auto monoFile = wavFile (44100.0, 1, 3000, tone), stereoFile = wavFile (44100.0, 2, 3000, tone);
    const auto mono = orvane::openAudio (monoFile);
    const auto stereo = orvane::openAudio (stereoFile);
    ASSERT_TRUE (mono.failure.isEmpty() && stereo.failure.isEmpty());

    const auto fromMono = orvane::readMonoMix (*mono.reader, mono.length);
    const auto fromStereo = orvane::readMonoMix (*stereo.reader, stereo.length);
    EXPECT_EQ (fromMono, fromStereo);

    auto job1 = requestWith(), job2 = requestWith();
    EXPECT_EQ (orvane::prepareSignal (fromMono, 44100.0, *job1), orvane::prepareSignal (fromStereo, 44100.0, *job2));

    auto six = orvane::checkAudio (std::make_unique<SyntheticReader> (1000, 48000.0, 6));
    const auto mixed = orvane::readMonoMix (*six.reader, six.length);
    // Sample 500 of channel c is c + 500e-9, so the mean over six channels is 2.5 + 500e-9.
    EXPECT_NEAR (mixed[500], (0 + 1 + 2 + 3 + 4 + 5) / 6.0f + 500e-9f, 1e-6);
}

// Rates 0.9 Hz either side of 22050 keep the length. Other rates are converted: at 48000 Hz, 10000
// samples become 10000 * 22050 / 48000 = 4593.75, expected as 4594; at 8000 Hz, 27562.5 is
// expected as 27563.
TEST (AudioPreparation, RateConversionOnlyAwayFrom22050)
{
    const std::vector<float> x (10000, 0.25f);

    struct Case { double rate; size_t length; };
    const Case cases[] = { { 22050.0, 10000 }, { 22050.9, 10000 }, { 22049.1, 10000 },
                           { 44100.0, 5000 }, { 48000.0, 4594 }, { 8000.0, 27563 } };

    for (const auto& c : cases)
    {
        // No shift and no auto-tuning, so timeScale must stay exactly 1.
        auto job = requestWith (0, 0.0f, false);
        EXPECT_EQ (orvane::prepareSignal (x, c.rate, *job).size(), c.length) << c.rate;
        EXPECT_EQ (job->timeScale, 1.0f);
    }
}

// A flat signal or one of 16383 samples gives no estimate. Detuning is reported in tuning, but
// timeScale changes only when autoTune is on and the offset passes a threshold that lies between 6
// and 20 cents.
TEST (AudioPreparation, TuningIsReportedAndCorrectedByItsThresholds)
{
    EXPECT_EQ (orvane::estimateTuningCents (std::vector<float> (16383, 0.5f), 22050.0).confidence, 0.0f);

    const auto sixCents = orvane::estimateTuningCents (detunedTones (6.0), 22050.0);
    EXPECT_NEAR (sixCents.cents, 6.0f, 1.0f);
    EXPECT_GT (sixCents.confidence, 0.55f);

    struct Case { const char* what; std::vector<float> signal; bool autoTune; float tuning; float timeScale; };
    const Case cases[] = {
        { "too short to tell",   detunedTones (20.0, 16383), true,  0.0f,  1.0f },
        { "6 cents: told, kept", detunedTones (6.0),         true,  6.0f,  1.0f },
        { "20 cents: corrected", detunedTones (20.0),        true,  20.0f, static_cast<float> (std::pow (2.0, -20.0 / 1200.0)) },
        { "20 cents, no auto",   detunedTones (20.0),        false, 20.0f, 1.0f },
        { "in tune",             detunedTones (0.0),         true,  0.0f,  1.0f },
    };

    for (const auto& c : cases)
    {
        auto job = requestWith (0, 0.0f, c.autoTune);
        orvane::prepareSignal (c.signal, 22050.0, *job);
        EXPECT_NEAR (job->tuning, c.tuning, 1.0f) << c.what;

        // The 20 cent correction scales time by 2^(-20/1200), about 0.98851, which undoes the
        // offset.
        if (c.timeScale == 1.0f)
            EXPECT_EQ (job->timeScale, 1.0f) << c.what;
        else
            EXPECT_NEAR (job->timeScale, c.timeScale, 0.001f) << c.what; // within about 1 cent of -20
    }
}

// Random noise has no steady pitch, so the tuning estimate stays 0 and any change comes only from
// the requested shift.
TEST (AudioPreparation, PitchShiftChangesLengthAndTimeScale)
{
    const std::vector<float> noise = []
    {
        std::vector<float> x (30001);
        juce::Random random (3);
        for (auto& v : x) v = random.nextFloat() - 0.5f; // no steady peaks: tuning stays 0
        return x;
    }();

    struct Case { int semitones; float fineCents; size_t length; float timeScale; };
    // An octave up halves the length, from 30001 to 15000, with timeScale 2. An octave down
    // doubles it to 60002, with timeScale 0.5. Fine offsets under one cent change neither.
    const Case cases[] = { { 12, 0.0f, 15000, 2.0f }, { -12, 0.0f, 60002, 0.5f },
                           { 0, 0.4f, 30001, 1.0f }, { 0, -0.99f, 30001, 1.0f } };

    for (const auto& c : cases)
    {
        auto job = requestWith (c.semitones, c.fineCents, true);
        EXPECT_EQ (orvane::prepareSignal (noise, 22050.0, *job).size(), c.length) << c.semitones << " " << c.fineCents;
        EXPECT_FLOAT_EQ (job->timeScale, c.timeScale);
    }
}

// The test tone is a 0.3 offset plus a 5 kHz sine of amplitude 0.2, sampled at 22050 Hz.
TEST (AudioPreparation, FocusFiltersAndNormalisation)
{
    std::vector<float> tone (22050);

    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.3f + 0.2f * std::sin (static_cast<float> (i) * 2.0f * juce::MathConstants<float>::pi * 5000.0f / 22050.0f);

    auto unchanged = tone;
    // A high-pass of 0 with a low-pass at or above 11025 Hz, half of 22050, leaves the signal bit
    // for bit unchanged.
    orvane::applyFocusFilters (unchanged, 0.0f, 11025.0f);
    EXPECT_EQ (unchanged, tone);
    orvane::applyFocusFilters (unchanged, 0.0f, 20000.0f);
    EXPECT_EQ (unchanged, tone);

    auto lowPassed = tone;
    orvane::applyFocusFilters (lowPassed, 0.0f, 500.0f);
    float lateSwing = 0.0f;
    // Only samples from 20000 onward are checked, after the filter has settled; they should sit at
    // the 0.3 offset.
    for (size_t i = 20000; i < lowPassed.size(); ++i)
        lateSwing = std::max (lateSwing, std::abs (lowPassed[i] - 0.3f));
    EXPECT_LT (lateSwing, 0.01f) << "5 kHz is far above a 500 Hz low-pass";

    auto highPassed = tone;
    orvane::applyFocusFilters (highPassed, 1000.0f, 0.0f);
    double tailMean = 0.0, tailPower = 0.0;
    // The last 10000 samples, from 12050 onward, give the mean and the RMS; a sine of amplitude
    // 0.2 has an RMS of 0.2 / sqrt 2, about 0.141.
    for (size_t i = 12050; i < highPassed.size(); ++i) { tailMean += highPassed[i]; tailPower += highPassed[i] * highPassed[i]; }
    EXPECT_NEAR (tailMean / 10000.0, 0.0, 0.002) << "a 1 kHz high-pass removes the offset";
    EXPECT_NEAR (std::sqrt (tailPower / 10000.0), 0.2 / std::sqrt (2.0), 0.01) << "and keeps the 5 kHz tone";

    auto normalised = tone;
    // Normalising is expected to remove the mean and bring the peak to 0.95.
    orvane::normalizeSignal (normalised);
    float peak = 0.0f;
    double mean = 0.0;
    for (const auto v : normalised) { peak = std::max (peak, std::abs (v)); mean += v; }
    EXPECT_NEAR (peak, 0.95f, 1e-5f);
    EXPECT_NEAR (mean / static_cast<double> (normalised.size()), 0.0, 1e-4);

    std::vector<float> silence (5000, 0.0f);
    auto job = requestWith();
    // Silence at 44100 Hz halves to 2500 samples and stays exactly zero through every stage.
    const auto prepared = orvane::prepareSignal (silence, 44100.0, *job);
    EXPECT_EQ (prepared, std::vector<float> (2500, 0.0f));

    std::vector<float> whisper (5000, 0.00004f);
    orvane::normalizeSignal (whisper);
    EXPECT_EQ (whisper, std::vector<float> (5000, 0.0f)) << "near silence keeps its level: only the mean goes";
}

// The FFmpeg-backed reader must present itself as a ReleasableAudioReader and give the same mix as
// JUCE's own WAV reader.
TEST (AudioPreparation, DecodedAudioIsFreedAsItIsMixed)
{
    // Three blocks' worth, so whole blocks are let go of before the mix ends.
    auto wave = [] (int i, int c) { return 0.4f * std::sin (static_cast<float> (i) * (0.01f + 0.02f * static_cast<float> (c))); };
    // readBlockFrames is the size of each mixing block; three blocks plus 1000 frames leave whole
    // blocks that can be freed before the mix ends.
    const auto file = wavFile (44100.0, 2, 3 * orvane::readBlockFrames + 1000, wave);

    orvane::OrvaneFFmpegAudioFormat ffmpeg ({ "wav" });
    // Each MemoryInputStream reads the file in place, so the file must outlive both readers; the
    // true argument lets the format delete the stream if opening fails.
    std::unique_ptr<juce::AudioFormatReader> decoded (ffmpeg.createReaderFor (new juce::MemoryInputStream (file, false), true));
    ASSERT_NE (decoded, nullptr);
    ASSERT_NE (dynamic_cast<orvane::ReleasableAudioReader*> (decoded.get()), nullptr);

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> plain (wav.createReaderFor (new juce::MemoryInputStream (file, false), true));

    const auto fromDecoded = orvane::readMonoMix (*decoded, decoded->lengthInSamples);
    const auto fromPlain = orvane::readMonoMix (*plain, plain->lengthInSamples);
    ASSERT_EQ (fromDecoded.size(), fromPlain.size());

    for (size_t i = 0; i < fromPlain.size(); i += 997)
        ASSERT_NEAR (fromDecoded[i], fromPlain[i], 1e-6f) << i;

    // The mixed audio is gone: reading it again is refused.
    juce::AudioBuffer<float> again (2, 100);
    // Reading frames that have already been freed returns false.
    EXPECT_FALSE (decoded->read (&again, 0, 100, 0, true, true));
}
