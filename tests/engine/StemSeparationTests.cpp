// Stem separation with small models of a stem model's real input shape ([batch, 4, 3072, 256]).
#include "AudioPreparation.h"
#include "InferenceRuntime.h"
#include "StemSeparation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

namespace
{
// The small ONNX models for these tests live in the folder given by the VELKO_TEST_MODELS_DIR
// macro.
juce::File stemTestModel (const char* name)
{
    return juce::File (VELKO_TEST_MODELS_DIR).getChildFile (name);
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a function that returns
// a value. Callers ASSERT on the null result themselves.
std::unique_ptr<orvane::StemModel> openStemTestModel (const char* name)
{
    EXPECT_TRUE (orvane::loadInferenceRuntime());
    auto model = orvane::openStemModel (stemTestModel (name));
    EXPECT_NE (model, nullptr) << name;
    return model;
}

/** Interleaved stereo with different music in each channel: tones, a sweep, a little noise. The
    model never hears the top bin of its spectra, so the noise is kept off the Nyquist frequency
    (as a recording's is) by a [1 2 1] / 4 filter, whose response there is zero. */
std::vector<float> stereoMusic (double rate, double seconds)
{
    const auto frames = static_cast<size_t> (rate * seconds);
    std::vector<float> x (2 * frames);
    // A fixed seed makes the noise, and so every comparison, repeatable between runs.
    juce::Random random (7);
    const auto twoPi = 2.0 * juce::MathConstants<double>::pi;
    float older = 0.0f, old = 0.0f;

    for (size_t i = 0; i < frames; ++i)
    {
        const auto t = static_cast<double> (i) / rate;
        const auto white = 0.04f * (random.nextFloat() - 0.5f);
        // At Nyquist the white samples alternate in sign, so the taps give 0.25 − 0.5 + 0.25 = 0,
        // the zero response the comment above relies on.
        const auto noise = 0.25f * older + 0.5f * old + 0.25f * white;
        older = old;
        old = white;
        // The left channel carries a 220 Hz tone, a sweep whose phase (300 + 200t)·t gives 300 +
        // 400t Hz, and the noise. The right channel carries two other tones and no noise, so a
        // channel swap or mix-up would show.
        x[2 * i] = static_cast<float> (0.3 * std::sin (twoPi * 220.0 * t) + 0.1 * std::sin (twoPi * (300.0 + 200.0 * t) * t)
                                       + noise);
        x[2 * i + 1] = static_cast<float> (0.25 * std::sin (twoPi * 329.63 * t) + 0.15 * std::sin (twoPi * 1318.5 * t));
    }

    return x;
}

// scaleOfB compares a with a scaled copy of b, as when a model should return half its input. The
// loop stops at the shorter length, so a size mismatch is reported by the EXPECT without reading
// past either end.
float largestDifference (const std::vector<float>& a, const std::vector<float>& b, float scaleOfB = 1.0f)
{
    EXPECT_EQ (a.size(), b.size());
    float largest = 0.0f;

    for (size_t i = 0; i < std::min (a.size(), b.size()); ++i)
        largest = std::max (largest, std::abs (a[i] - scaleOfB * b[i]));

    return largest;
}

float largestMagnitude (const std::vector<float>& a)
{
    float largest = 0.0f;

    for (const auto v : a)
        largest = std::max (largest, std::abs (v));

    return largest;
}

/** The signal at 44,100 Hz, converted as the separation converts it, still interleaved. */
std::vector<float> atModelRate (const std::vector<float>& stereo, double rate)
{
    // Splits the interleaved input into left and right before resampling each.
    std::vector<float> channels[2];

    for (int c = 0; c < 2; ++c)
    {
        for (size_t i = c; i < stereo.size(); i += 2)
            channels[c].push_back (stereo[i]);

        // For example, 40 s at 48 kHz is 1,920,000 frames, and ceil(1,920,000 × 44100 / 48000)
        // gives the 1,764,000 frames the identity test expects.
        const auto outLength = static_cast<int> (std::ceil (static_cast<double> (channels[c].size()) * 44100.0 / rate));
        // The padding is added as the separation adds it, so this conversion matches it sample for
        // sample. The step passed is input samples per output sample, about 1.088 from 48 kHz.
        channels[c].resize (channels[c].size() + orvane::resamplerPadding, 0.0f);
        channels[c] = orvane::resampleLagrange (channels[c], rate / 44100.0, outLength);
    }

    std::vector<float> out (2 * channels[0].size());

    for (size_t i = 0; i < channels[0].size(); ++i)
    {
        out[2 * i] = channels[0][i];
        out[2 * i + 1] = channels[1][i];
    }

    return out;
}
} // namespace

TEST (StemSeparation, DimensionsFollowTheModelsInputShape)
{
    // A batch of −1 is accepted. The sizes follow from 3072: nFFT = 2 × 3072 = 6144, bins = 6144 /
    // 2 + 1 = 3073, and genSize = chunkSize − 2 × trim = 261120 − 6144 = 254976.
    const auto usual = orvane::StemDims::fromInputShape ({ -1, 4, 3072, 256 });
    EXPECT_TRUE (usual.usable());
    EXPECT_EQ (usual.nFFT, 6144);
    EXPECT_EQ (usual.bins, 3073);
    EXPECT_EQ (usual.trim, 3072);
    EXPECT_EQ (usual.chunkSize, 261120);
    EXPECT_EQ (usual.genSize, 254976);

    // Refused shapes: rank 3 and rank 5, a zero dimension, a dynamic last dimension, and a last
    // dimension of 7.
    const std::vector<int64_t> unusable[] = { { 1, 4, 3072 }, { 1, 4, 3072, 256, 1 }, { 1, 4, 0, 256 }, { 1, 4, 3072, -1 },
                                              { 1, 4, 3072, 7 } /* chunks shorter than their window */ };

    for (const auto& shape : unusable)
        EXPECT_FALSE (orvane::StemDims::fromInputShape (shape).usable()) << shape.size();

    EXPECT_EQ (orvane::openStemModel (stemTestModel ("no-such-model.onnx")), nullptr);
    // Opening fails both for a missing file and for a model that loads but has the wrong input
    // shape.
    EXPECT_EQ (orvane::openStemModel (stemTestModel ("row-marking.onnx")), nullptr) << "a note model's shape";
}

TEST (StemSeparation, AnIdentityModelGivesBackItsInput)
{
    auto model = openStemTestModel ("stem-identity.onnx");
    ASSERT_NE (model, nullptr);

    struct Case
    {
        const char* name;
        double rate, seconds;
        // frames is the expected output length at 44.1 kHz; segments is the number of beats the
        // sink should count.
        int frames, segments;
    };

    // Ten seconds: one segment with no margins. Forty seconds at 48 kHz: 1,764,000 frames at
    // 44.1 kHz in segments at 0, 661,500 and 1,323,000, each writing its own range.
    const Case cases[] = { { "10 s at 44.1 kHz", 44100.0, 10.0, 441000, 1 }, { "40 s at 48 kHz", 48000.0, 40.0, 1764000, 3 } };

    for (const auto& c : cases)
    {
        const auto input = stereoMusic (c.rate, c.seconds);
        // A default-constructed job serves only as a sink for the beat count and progress.
        orvane::NativeJob sink;
        const auto result = orvane::separateStems (input.data(), static_cast<int> (input.size() / 2), c.rate,
                                                   *model->session, model->dims, &sink);

        ASSERT_TRUE (result.ok) << c.name << ": " << result.error;
        EXPECT_EQ (result.frameCount, c.frames) << c.name;
        EXPECT_EQ (sink.beats.load(), static_cast<juce::uint32> (c.segments)) << c.name << ": one sign of work per segment";
        EXPECT_NEAR (sink.progress.load(), 0.055f, 1e-6f) << c.name;

        // Input already at 44.1 kHz must come back unchanged. Other rates are compared with the
        // same conversion done by atModelRate.
        const auto expected = c.rate == 44100.0 ? input : atModelRate (input, c.rate);
        EXPECT_LT (largestDifference (result.separated, expected), 1e-4f) << c.name;
        // An identity model separates everything, so the residual must be near zero.
        EXPECT_LT (largestMagnitude (result.residual), 1e-4f) << c.name;
    }
}

TEST (StemSeparation, AModelsAnswerIsWhatIsSeparated)
{
    // Half the input: half is separated and half is left over. The input plus one: the second,
    // negated run takes out what does not follow the input's sign, so the input comes back.
    struct Case { const char* model; float separated, residual; };
    const Case cases[] = { { "stem-half.onnx", 0.5f, 0.5f }, { "stem-biased.onnx", 1.0f, 0.0f } };
    const auto input = stereoMusic (44100.0, 6.0);

    for (const auto& c : cases)
    {
        auto model = openStemTestModel (c.model);
        ASSERT_NE (model, nullptr);
        // No sink is passed here; separation must also work without one.
        const auto result = orvane::separateStems (input.data(), static_cast<int> (input.size() / 2), 44100.0,
                                                   *model->session, model->dims);

        ASSERT_TRUE (result.ok) << c.model << ": " << result.error;
        EXPECT_LT (largestDifference (result.separated, input, c.separated), 1e-4f) << c.model;
        EXPECT_LT (largestDifference (result.residual, input, c.residual), 1e-4f) << c.model;
    }
}

TEST (StemSeparation, AOneChannelFileIsSeparatedAsTwoIdenticalChannels)
{
    juce::AudioBuffer<float> mono (1, 44100 * 3);

    for (int i = 0; i < mono.getNumSamples(); ++i)
        mono.setSample (0, i, 0.4f * std::sin (0.05f * static_cast<float> (i)));

    juce::MemoryBlock wav;
    {
        juce::WavAudioFormat format;
        // The false argument makes the stream overwrite the block rather than append. The writer
        // owns the stream, and the block scope destroys it so the WAV is complete before it is
        // opened.
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::MemoryOutputStream (wav, false), 44100.0, 1, 32, {}, 0));
        ASSERT_NE (writer, nullptr);
        writer->writeFromAudioSampleBuffer (mono, 0, mono.getNumSamples());
    }

    auto opened = orvane::openAudio (wav);
    ASSERT_TRUE (opened.failure.isEmpty()) << opened.failure;
    const auto stereo = orvane::readInterleavedStereo (*opened.reader, opened.length);
    // A one-channel file must read back as two samples per mono sample.
    ASSERT_EQ (stereo.size(), 2u * static_cast<size_t> (mono.getNumSamples()));

    auto model = openStemTestModel ("stem-identity.onnx");
    ASSERT_NE (model, nullptr);
    const auto result = orvane::separateStems (stereo.data(), static_cast<int> (stereo.size() / 2), 44100.0,
                                               *model->session, model->dims);
    ASSERT_TRUE (result.ok) << result.error;

    for (size_t i = 0; i < stereo.size(); i += 2)
    {
        ASSERT_EQ (stereo[i], stereo[i + 1]) << i;
        ASSERT_EQ (result.separated[i], result.separated[i + 1]) << i;
        // The separated left channel must also match the original mono samples within 1e-4.
        ASSERT_NEAR (result.separated[i], mono.getSample (0, static_cast<int> (i / 2)), 1e-4f) << i;
    }
}

TEST (StemSeparation, FaultsInsideSeparationEndItCleanly)
{
    const auto input = stereoMusic (44100.0, 10.0);
    const auto frames = static_cast<int> (input.size() / 2);

    // An answer smaller than the question.
    auto shrinking = openStemTestModel ("stem-shrinking.onnx");
    ASSERT_NE (shrinking, nullptr);
    const auto smaller = orvane::separateStems (input.data(), frames, 44100.0, *shrinking->session, shrinking->dims);
    EXPECT_FALSE (smaller.ok);
    EXPECT_EQ (smaller.error, "the stem model's output is not the shape of its input");
    // A failed separation returns no partial audio in either output.
    EXPECT_TRUE (smaller.separated.empty() && smaller.residual.empty());

    // Answers that are not numbers.
    auto dividing = openStemTestModel ("stem-dividing.onnx");
    ASSERT_NE (dividing, nullptr);
    const auto notNumbers = orvane::separateStems (input.data(), frames, 44100.0, *dividing->session, dividing->dims);
    EXPECT_FALSE (notNumbers.ok);
    EXPECT_EQ (notNumbers.error, "the stem model gave values that are not numbers");

    // A model the runtime refuses to run on two chunks at once throws the runtime's error.
    auto single = openStemTestModel ("stem-single.onnx");
    ASSERT_NE (single, nullptr);
    const auto thrown = orvane::separateStems (input.data(), frames, 44100.0, *single->session, single->dims);
    EXPECT_FALSE (thrown.ok);
    // The runtime's error text is passed through, so only its presence is checked.
    EXPECT_TRUE (thrown.error.isNotEmpty());

    // Empty dimensions are refused with their own message, even with a session that could
    // otherwise run.
    const auto noDims = orvane::separateStems (input.data(), frames, 44100.0, *single->session, orvane::StemDims {});
    EXPECT_FALSE (noDims.ok);
    EXPECT_EQ (noDims.error, "invalid UVR model dims");
}

TEST (StemSeparation, PercussionIsAttenuatedAndASustainedToneKept)
{
    constexpr double rate = 44100.0;
    const auto frames = static_cast<size_t> (rate * 4.0);
    std::vector<float> tone (frames), clicks (frames);

    for (size_t i = 0; i < frames; ++i)
        tone[i] = 0.3f * static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * static_cast<double> (i) / rate));

    // Four clicks a second: a few milliseconds of decaying noise each.
    juce::Random random (3);

    // Clicks start at frame 5000 and repeat every 11025 frames, four a second at 44.1 kHz. Each
    // lasts 400 samples and decays with a 60-sample time constant.
    for (size_t start = 5000; start + 400 < frames; start += 11025)
        for (size_t i = 0; i < 400; ++i)
            clicks[start + i] = 0.8f * std::exp (-static_cast<float> (i) / 60.0f) * (random.nextFloat() * 2.0f - 1.0f);

    std::vector<float> mix (frames);

    for (size_t i = 0; i < frames; ++i)
        mix[i] = tone[i] + clicks[i];

    auto attenuated = mix;
    orvane::NativeJob sink;
    orvane::attenuatePercussion (attenuated, &sink);
    ASSERT_EQ (attenuated.size(), frames);
    EXPECT_GT (sink.beats.load(), 0u);

    // The tone's level: its correlation with the clean tone, over the steady middle.
    double toneIn = 0.0, toneOut = 0.0, clickIn = 0.0, clickOut = 0.0;

    // Skips 8192 frames at each end so edge effects do not count.
    for (size_t i = 8192; i < frames - 8192; ++i)
    {
        toneIn += static_cast<double> (tone[i]) * tone[i];
        // Projecting the output onto the clean tone gives the tone's kept gain, toneOut / toneIn.
        toneOut += static_cast<double> (attenuated[i]) * tone[i];
        clickIn += static_cast<double> (clicks[i]) * clicks[i];
    }

    // What is left once the tone, at the level it kept, is taken out.
    for (size_t i = 8192; i < frames - 8192; ++i)
    {
        // Removes the tone at the gain it kept; what remains is counted as leftover click energy.
        const auto leftOver = static_cast<double> (attenuated[i]) - tone[i] * toneOut / toneIn;
        clickOut += leftOver * leftOver;
    }

    // The tone figure is an amplitude ratio, hence 20·log10; the click figure is an energy ratio,
    // hence 10·log10.
    const auto toneChangeDb = 20.0 * std::log10 (toneOut / toneIn);
    const auto clickChangeDb = 10.0 * std::log10 (clickOut / clickIn);
    std::cout << "percussion pass: clicks " << clickChangeDb << " dB, tone " << toneChangeDb << " dB" << std::endl;

    // Clicks must drop by more than 10 dB while the tone stays within 1 dB.
    EXPECT_LT (clickChangeDb, -10.0);
    EXPECT_NEAR (toneChangeDb, 0.0, 1.0);

    // Shorter than one window: left as it is.
    std::vector<float> shortSignal (mix.begin(), mix.begin() + 4095);
    const auto before = shortSignal;
    // Called without a sink. A signal under one window must come back untouched.
    orvane::attenuatePercussion (shortSignal);
    EXPECT_EQ (shortSignal, before);
}
