// Native note-model speed: session creation and a full windowed run over a 22,050 Hz signal, with
// the engine's own session options and, for comparison, with other intra-op thread counts.
//
// Usage: velko_bench_basic_pitch MODEL.onnx SIGNAL.f32 [THREADS...] [--against OTHER.onnx]... [--profile PREFIX]
//   SIGNAL.f32 holds raw little-endian 32-bit floats at 22,050 Hz.
//   --profile writes the runtime's per-node timings of the first run to PREFIX*.json.
// Prints one line per thread count: key=value pairs that scripts can read. For each --against, one
// more line: both models run in turn five times with the engine's setting (the fastest run of each
// counts, so that a busy moment does not decide), and the largest difference between their
// activations.
#include "BasicPitch.h"
#include "InferenceRuntime.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <iostream>
#include <thread>

namespace
{
double secondsSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}
/** Runs `a` and `b` in turn, prints the fastest run of each and the largest activation difference. */
int compareModels (const juce::MemoryBlock& a, const juce::MemoryBlock& b, const std::vector<float>& x)
{
    try
    {
        auto options = orvane::createModelSessionOptions();
        Ort::Session first (orvane::noteModelEnv(), a.getData(), a.getSize(), options);
        Ort::Session second (orvane::noteModelEnv(), b.getData(), b.getSize(), options);
        double fastestFirst = 1.0e9, fastestSecond = 1.0e9;
        auto fromFirst = std::make_unique<orvane::NativeJob>();
        auto fromSecond = std::make_unique<orvane::NativeJob>();

        for (int round = 0; round < 5; ++round)
        {
            fromFirst = std::make_unique<orvane::NativeJob>();
            fromSecond = std::make_unique<orvane::NativeJob>();
            auto started = std::chrono::steady_clock::now();
            orvane::runBasicPitch (first, x, *fromFirst);
            fastestFirst = std::min (fastestFirst, secondsSince (started));
            started = std::chrono::steady_clock::now();
            orvane::runBasicPitch (second, x, *fromSecond);
            fastestSecond = std::min (fastestSecond, secondsSince (started));
        }

        float largest = 0.0f;
        const std::pair<const std::vector<float>*, const std::vector<float>*> pairs[] = {
            { &fromFirst->frames, &fromSecond->frames }, { &fromFirst->onsets, &fromSecond->onsets },
            { &fromFirst->contours, &fromSecond->contours }
        };

        for (const auto& [p, q] : pairs)
        {
            if (p->size() != q->size())
            {
                std::cerr << "the models give different numbers of values" << std::endl;
                return 1;
            }

            for (size_t i = 0; i < p->size(); ++i)
                largest = std::max (largest, std::abs ((*p)[i] - (*q)[i]));
        }

        const auto audioSeconds = static_cast<double> (x.size()) / 22050.0;
        std::cout << "against fastest_run_s=" << fastestFirst << " realtime_x=" << audioSeconds / fastestFirst
                  << " other_fastest_run_s=" << fastestSecond << " other_realtime_x=" << audioSeconds / fastestSecond
                  << " max_difference=" << largest << std::endl;
        return 0;
    }
    catch (const Ort::Exception& e)
    {
        std::cerr << "runtime error: " << e.what() << std::endl;
        return 1;
    }
}
} // namespace

int main (int argc, char* argv[])
{
    if (argc < 3)
    {
        std::cerr << "usage: velko_bench_basic_pitch MODEL.onnx SIGNAL.f32 [THREADS...]" << std::endl;
        return 2;
    }

    if (! orvane::loadInferenceRuntime())
    {
        std::cerr << "ONNX Runtime could not be loaded" << std::endl;
        return 1;
    }

    juce::MemoryBlock model, signalBytes;
    juce::File (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1])).loadFileAsData (model);
    juce::File (juce::File::getCurrentWorkingDirectory().getChildFile (argv[2])).loadFileAsData (signalBytes);

    std::vector<float> x (signalBytes.getSize() / sizeof (float));
    std::memcpy (x.data(), signalBytes.getData(), x.size() * sizeof (float));

    std::vector<int> threadCounts { orvane::modelThreads() };
    std::vector<juce::MemoryBlock> others;
    juce::String profilePrefix;

    for (int i = 3; i < argc; ++i)
    {
        if (juce::String (argv[i]) == "--against" && i + 1 < argc)
            juce::File (juce::File::getCurrentWorkingDirectory().getChildFile (argv[++i])).loadFileAsData (others.emplace_back());
        else if (juce::String (argv[i]) == "--profile" && i + 1 < argc)
            profilePrefix = argv[++i];
        else
            threadCounts.push_back (juce::jmax (1, juce::String (argv[i]).getIntValue()));
    }

    const auto audioSeconds = static_cast<double> (x.size()) / 22050.0;

    try
    {
        // Each thread count twice: as the runtime's threads within one window at a time, and as
        // that many windows at once with one runtime thread each (the engine's way).
        for (size_t i = 0; i < threadCounts.size(); ++i)
        {
            for (const bool windowsAtOnce : { false, true })
            {
                if (windowsAtOnce && threadCounts[i] == 1)
                    continue;

                auto options = orvane::createModelSessionOptions();
                options.SetIntraOpNumThreads (windowsAtOnce ? 1 : threadCounts[i]);

                if (i == 0 && ! windowsAtOnce && profilePrefix.isNotEmpty())
                    options.EnableProfiling (profilePrefix.toRawUTF8());

                const auto created = std::chrono::steady_clock::now();
                Ort::Session session (orvane::noteModelEnv(), model.getData(), model.getSize(), options);
                const auto creationSeconds = secondsSince (created);

                orvane::NativeJob job;
                const auto started = std::chrono::steady_clock::now();
                orvane::runBasicPitch (session, x, job, {}, windowsAtOnce ? threadCounts[i] : 1);
                const auto runSeconds = secondsSince (started);

                std::cout << "threads=" << threadCounts[i]
                          << (windowsAtOnce ? " (windows at once)" : " (within a window)")
                          << (i == 0 ? " (engine default)" : "")
                          << " audio_s=" << audioSeconds
                          << " session_s=" << creationSeconds
                          << " run_s=" << runSeconds
                          << " realtime_x=" << audioSeconds / runSeconds
                          << " windows=" << orvane::basicPitch::windowCount (x.size())
                          << " rows=" << job.numFrames << std::endl;
            }
        }
    }
    catch (const Ort::Exception& e)
    {
        std::cerr << "runtime error: " << e.what() << std::endl;
        return 1;
    }

    for (const auto& other : others)
        if (const auto failed = compareModels (model, other, x))
            return failed;

    return 0;
}
