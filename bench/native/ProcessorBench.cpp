// Cost of the audio path: nanoseconds per sample (per channel frame) for 512-sample stereo blocks.
#include "OrvaneAudioProcessor.h"

#include <benchmark/benchmark.h>

namespace
{
void processBlocks (benchmark::State& state, bool capturing)
{
    OrvaneAudioProcessor processor;
    processor.prepareToPlay (48000.0, 512);

    juce::AudioBuffer<float> block (2, 512);
    juce::Random random (7);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 512; ++i)
            block.setSample (c, i, random.nextFloat() * 2.0f - 1.0f);

    juce::MidiBuffer midi;
    int blocksSinceStart = 0;

    if (capturing)
        processor.startCapture();

    for (auto _ : state)
    {
        processor.processBlock (block, midi);
        benchmark::DoNotOptimize (block.getReadPointer (0));

        // Restart well before the 180 s buffer fills, so every block is really captured.
        if (capturing && ++blocksSinceStart == 16000)
        {
            processor.startCapture();
            blocksSinceStart = 0;
        }
    }

    const auto samples = static_cast<double> (state.iterations()) * 512.0;
    // An inverted rate: time per sample, printed with its SI prefix (for example 1.2ns).
    state.counters["time_per_sample"] = benchmark::Counter (samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
} // namespace

BENCHMARK_CAPTURE (processBlocks, stereo512_passThrough, false);
BENCHMARK_CAPTURE (processBlocks, stereo512_capturing, true);

BENCHMARK_MAIN();
