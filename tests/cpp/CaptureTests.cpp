/*
 * Tests the processor's capture of its input. While capturing, each processed block is averaged
 * over its channels into one mono take. `prepareToPlay` sets the take's capacity to 180 seconds at
 * the prepared rate. `statusOf` reads `captureStatus` and also checks that its object holds
 * exactly four properties in a fixed order. `readTake` decodes the bytes from `writeCaptureWav`.
 * `runBlocks` feeds ramp blocks whose offset cycles through seven values. The tests cover
 * averaging, non-finite input, a full buffer that stops itself, discarding on re-prepare, empty
 * takes, and the take's sample rate.
 */
#include "OrvaneAudioProcessor.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <limits>

namespace
{
struct Status
{
    bool capturing, full;
    double seconds, maxSeconds;
};

Status statusOf (const OrvaneAudioProcessor& p)
{
    const auto v = p.captureStatus();
    auto* object = v.getDynamicObject();
    EXPECT_NE (object, nullptr);
    const auto& props = object->getProperties();
    // The names are checked by position, so a change in the order of `captureStatus`'s keys fails
    // here even when every value is right.
    EXPECT_EQ (props.size(), 4);
    EXPECT_EQ (props.getName (0).toString(), "capturing");
    EXPECT_EQ (props.getName (1).toString(), "seconds");
    EXPECT_EQ (props.getName (2).toString(), "full");
    EXPECT_EQ (props.getName (3).toString(), "maxSeconds");
    return { v["capturing"], v["full"], v["seconds"], v["maxSeconds"] };
}

/** Reads a WAV take back as (sample rate, channels, bits, samples). */
struct Take
{
    double sampleRate = 0;
    int channels = 0, bits = 0;
    juce::AudioBuffer<float> samples;
};

Take readTake (const juce::MemoryBlock& wavBytes)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (
        wav.createReaderFor (new juce::MemoryInputStream (wavBytes, false), true));
    // When decoding fails, the expectation fails and an empty `Take` with rate 0 comes back.
    EXPECT_NE (reader, nullptr);

    Take take;

    if (reader == nullptr)
        return take;

    take.sampleRate = reader->sampleRate;
    take.channels = static_cast<int> (reader->numChannels);
    take.bits = static_cast<int> (reader->bitsPerSample);
    take.samples.setSize (take.channels, static_cast<int> (reader->lengthInSamples));
    reader->read (&take.samples, 0, static_cast<int> (reader->lengthInSamples), 0, true, true);
    return take;
}

void runBlocks (OrvaneAudioProcessor& p, int channels, int blockSize, int numBlocks, int startIndex = 0)
{
    juce::MidiBuffer midi;

    for (int b = 0; b < numBlocks; ++b)
    {
        // Adding `startIndex` lets successive calls continue the same cycle of offsets, from 0 up
        // to 0.0006.
        auto block = velkotest::rampBuffer (channels, blockSize, 0.0001f * static_cast<float> ((startIndex + b) % 7));
        p.processBlock (block, midi);
    }
}
} // namespace

TEST (Capture, CapacityFollowsTheSampleRate)
{
    // Each capacity is rate × 180 seconds: 48000 × 180 = 8,640,000. A non-integer rate such as
    // 22050.5 gives 3,969,090.
    const std::pair<double, int> cases[] = { { 48000.0, 8640000 }, { 44100.0, 7938000 }, { 22050.5, 3969090 } };

    for (const auto& [rate, capacity] : cases)
    {
        OrvaneAudioProcessor p;
        p.prepareToPlay (rate, 512);
        EXPECT_EQ (p.getCaptureCapacity(), capacity) << rate;
    }
}

TEST (Capture, TenSecondStereoTakeIsTheChannelAverage)
{
    OrvaneAudioProcessor p;
    // With 441-sample blocks at 44,100 Hz, the 1000 blocks below make 441,000 samples, exactly 10
    // seconds.
    p.prepareToPlay (44100.0, 441);
    p.startCapture();
    EXPECT_TRUE (statusOf (p).capturing);

    juce::AudioBuffer<float> expected (1, 441000);
    juce::MidiBuffer midi;

    for (int b = 0; b < 1000; ++b)
    {
        auto block = velkotest::rampBuffer (2, 441, 0.0001f * static_cast<float> (b % 7));

        for (int i = 0; i < 441; ++i)
            expected.setSample (0, b * 441 + i, 0.5f * (block.getSample (0, i) + block.getSample (1, i)));

        p.processBlock (block, midi);
    }

    p.stopCapture();

    const auto status = statusOf (p);
    EXPECT_FALSE (status.capturing);
    EXPECT_FALSE (status.full);
    EXPECT_DOUBLE_EQ (status.seconds, 10.0);
    EXPECT_EQ (status.maxSeconds, 180.0);
    EXPECT_DOUBLE_EQ (p.capturedSeconds(), 10.0);

    juce::MemoryBlock wavBytes;
    ASSERT_TRUE (p.writeCaptureWav (wavBytes));
    const auto take = readTake (wavBytes);
    EXPECT_EQ (take.sampleRate, 44100.0);
    EXPECT_EQ (take.channels, 1);
    EXPECT_EQ (take.bits, 16);
    ASSERT_EQ (take.samples.getNumSamples(), 441000);

    // Every 997th sample is checked, with a tolerance of one 16-bit step plus a little slack for
    // rounding.
    for (int i = 0; i < 441000; i += 997)
        ASSERT_NEAR (take.samples.getSample (0, i), expected.getSample (0, i), 1.0 / 32768.0 + 1e-6) << i;

    // Stopping twice writes the same take again.
    p.stopCapture();
    juce::MemoryBlock again;
    ASSERT_TRUE (p.writeCaptureWav (again));
    // The bytes must match exactly, so a second stop neither changes nor extends the take.
    EXPECT_EQ (again, wavBytes);
    EXPECT_DOUBLE_EQ (p.capturedSeconds(), 10.0);
}

TEST (Capture, SixChannelsAreAveragedAndNonFiniteSamplesReachTheTake)
{
    OrvaneAudioProcessor p;
    p.prepareToPlay (8000.0, 16);
    p.startCapture();

    juce::AudioBuffer<float> block (6, 16);

    for (int c = 0; c < 6; ++c)
        for (int i = 0; i < 16; ++i)
            block.setSample (c, i, 0.01f * static_cast<float> (c + 1));

    // Only channel 2 at sample 3 is made infinite. The mean there becomes infinite, while the
    // other samples average 0.01 to 0.06, which is 0.035.
    block.setSample (2, 3, std::numeric_limits<float>::infinity());
    juce::MidiBuffer midi;
    p.processBlock (block, midi);

    // The output is sanitised, the take is not.
    EXPECT_EQ (block.getSample (2, 3), 0.0f);
    EXPECT_DOUBLE_EQ (p.capturedSeconds(), 16.0 / 8000.0);

    juce::MemoryBlock wavBytes;
    ASSERT_TRUE (p.writeCaptureWav (wavBytes));
    const auto take = readTake (wavBytes);
    ASSERT_EQ (take.samples.getNumSamples(), 16);
    EXPECT_NEAR (take.samples.getSample (0, 0), 0.035f, 1.0 / 32768.0);
    EXPECT_NEAR (take.samples.getSample (0, 3), 1.0f, 1.0 / 32768.0); // +inf clips to full scale
}

TEST (Capture, FullBufferStopsByItself)
{
    OrvaneAudioProcessor p;
    p.prepareToPlay (48000.0, 4096);
    p.startCapture();

    // 8,640,000 / 4096 is 2109 whole blocks, and 2110 × 4096 = 8,642,560 overshoots the capacity.
    // The three blocks after that arrive once capture has stopped, yet the take still reads
    // exactly 180 seconds.
    const int blocks = 8640000 / 4096 + 1; // the last block overflows the buffer
    runBlocks (p, 2, 4096, blocks + 3);

    const auto status = statusOf (p);
    EXPECT_FALSE (status.capturing);
    EXPECT_TRUE (status.full);
    EXPECT_DOUBLE_EQ (status.seconds, 180.0);

    // A new capture after a full one starts over.
    p.startCapture();
    runBlocks (p, 2, 480, 1);
    const auto restarted = statusOf (p);
    EXPECT_TRUE (restarted.capturing);
    EXPECT_FALSE (restarted.full);
    // 480 samples at 48,000 Hz is 0.01 seconds, so the new take counts from zero rather than from
    // the full one.
    EXPECT_DOUBLE_EQ (restarted.seconds, 0.01);
}

TEST (Capture, PrepareToPlayDuringACaptureDiscardsIt)
{
    OrvaneAudioProcessor p;
    p.prepareToPlay (44100.0, 512);
    p.startCapture();
    runBlocks (p, 2, 512, 10);
    ASSERT_GT (p.capturedSeconds(), 0.0);

    // Preparing again, here at another rate, drops the take and ends the capture. Nothing is left
    // to write.
    p.prepareToPlay (48000.0, 512);
    const auto status = statusOf (p);
    EXPECT_FALSE (status.capturing);
    EXPECT_EQ (status.seconds, 0.0);

    juce::MemoryBlock wavBytes;
    EXPECT_FALSE (p.writeCaptureWav (wavBytes));

    // Blocks after the reset are not captured.
    runBlocks (p, 2, 512, 3);
    EXPECT_EQ (p.capturedSeconds(), 0.0);
}

TEST (Capture, NothingCapturedWritesNothing)
{
    OrvaneAudioProcessor beforePrepare;
    beforePrepare.startCapture();
    runBlocks (beforePrepare, 2, 64, 4); // capacity 0: nothing is appended
    beforePrepare.stopCapture();
    juce::MemoryBlock out;
    EXPECT_FALSE (beforePrepare.writeCaptureWav (out));
    EXPECT_EQ (beforePrepare.capturedSeconds(), 0.0);

    // Blocks processed without `startCapture` are not kept, even after preparing.
    OrvaneAudioProcessor neverStarted;
    neverStarted.prepareToPlay (44100.0, 64);
    runBlocks (neverStarted, 2, 64, 4);
    EXPECT_FALSE (neverStarted.writeCaptureWav (out));
}

TEST (Capture, TakeKeepsTheRateItStartedWith)
{
    OrvaneAudioProcessor p;
    p.prepareToPlay (96000.0, 256);
    p.startCapture();
    // Ten 960-sample mono blocks at 96,000 Hz make 9,600 samples, or 0.1 seconds. That is larger
    // than the prepared block size of 256, which capture accepts.
    runBlocks (p, 1, 960, 10);
    p.stopCapture();

    juce::MemoryBlock wavBytes;
    ASSERT_TRUE (p.writeCaptureWav (wavBytes));
    const auto take = readTake (wavBytes);
    EXPECT_EQ (take.sampleRate, 96000.0);
    EXPECT_EQ (take.samples.getNumSamples(), 9600);
    EXPECT_DOUBLE_EQ (p.capturedSeconds(), 0.1);
}
