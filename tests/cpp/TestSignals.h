#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

namespace velkotest
{
/** A play head that reports a fixed tempo, or none. */
class FixedTempoPlayHead final : public juce::AudioPlayHead
{
public:
    explicit FixedTempoPlayHead (std::optional<double> bpmToReport) : bpm (bpmToReport) {}

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;

        if (bpm.has_value())
            info.setBpm (*bpm);

        return info;
    }

    std::optional<double> bpm;
};

/** A buffer whose sample i of channel c is a distinct, reproducible value. */
inline juce::AudioBuffer<float> rampBuffer (int channels, int samples, float offset = 0.0f)
{
    juce::AudioBuffer<float> buffer (channels, samples);

    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            buffer.setSample (c, i, offset + 0.001f * static_cast<float> (i % 500) - 0.2f * static_cast<float> (c));

    return buffer;
}
} // namespace velkotest
