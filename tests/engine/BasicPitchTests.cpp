#include "BasicPitch.h"
#include "InferenceRuntime.h"

#include <gtest/gtest.h>

TEST (BasicPitchFraming, WindowCounts)
{
    const std::pair<size_t, int> cases[] = { { 0, 1 }, { 1, 1 }, { 32324, 1 }, { 32325, 2 },
                                             { 32324 + 36164, 2 }, { 32325 + 36164, 3 } };

    for (const auto& [samples, windows] : cases)
        EXPECT_EQ (orvane::basicPitch::windowCount (samples), windows) << samples;
}

TEST (ActivationBlob, LayoutIsFramesOnsetsContours)
{
    orvane::NativeJob job;
    job.numFrames = 3;

    for (int i = 0; i < 3 * 88; ++i)
    {
        job.frames.push_back (static_cast<float> (i));
        job.onsets.push_back (1000.0f + static_cast<float> (i));
    }

    for (int i = 0; i < 3 * 264; ++i)
        job.contours.push_back (-static_cast<float> (i));

    const auto blob = orvane::activationBlob (job);
    ASSERT_EQ (blob.getSize(), 1760u * 3);

    auto floatAt = [&blob] (size_t byteOffset)
    {
        const auto bits = juce::ByteOrder::littleEndianInt (static_cast<const char*> (blob.getData()) + byteOffset);
        float value;
        std::memcpy (&value, &bits, sizeof (value));
        return value;
    };

    EXPECT_EQ (floatAt (0), 0.0f);
    EXPECT_EQ (floatAt (4 * 88), 88.0f); // row 1 of frames
    EXPECT_EQ (floatAt (352 * 3), 1000.0f);
    EXPECT_EQ (floatAt (352 * 3 + 4 * 263), 1263.0f);
    EXPECT_EQ (floatAt (704 * 3), 0.0f);
    EXPECT_EQ (floatAt (704 * 3 + 4), -1.0f);
    EXPECT_EQ (floatAt (1760 * 3 - 4), -791.0f);

    orvane::NativeJob empty;
    EXPECT_EQ (orvane::activationBlob (empty).getSize(), 0u);
}
