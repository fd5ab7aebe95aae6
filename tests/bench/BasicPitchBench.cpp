// Native note-model speed: session creation and a full windowed run over a 22,050 Hz signal, with
// the engine's own session options and, for comparison, with other intra-op thread counts.
//
// Usage: velko_bench_basic_pitch MODEL.onnx SIGNAL.f32 [THREADS...]
//   SIGNAL.f32 holds raw little-endian 32-bit floats at 22,050 Hz.
// Prints one line per thread count: key=value pairs that scripts can read.
#include "BasicPitch.h"
#include "InferenceRuntime.h"

#include <chrono>
#include <iostream>
#include <thread>

namespace
{
double secondsSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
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

    std::vector<int> threadCounts { orvane::intraOpThreadCount (std::thread::hardware_concurrency()) };

    for (int i = 3; i < argc; ++i)
        threadCounts.push_back (juce::jmax (1, juce::String (argv[i]).getIntValue()));

    const auto audioSeconds = static_cast<double> (x.size()) / 22050.0;

    try
    {
        for (size_t i = 0; i < threadCounts.size(); ++i)
        {
            auto options = orvane::createModelSessionOptions();
            options.SetIntraOpNumThreads (threadCounts[i]);

            const auto created = std::chrono::steady_clock::now();
            Ort::Session session (orvane::noteModelEnv(), model.getData(), model.getSize(), options);
            const auto creationSeconds = secondsSince (created);

            orvane::NativeJob job;
            const auto started = std::chrono::steady_clock::now();
            orvane::runBasicPitch (session, x, job);
            const auto runSeconds = secondsSince (started);

            std::cout << "threads=" << threadCounts[i]
                      << (i == 0 ? " (engine default)" : "")
                      << " audio_s=" << audioSeconds
                      << " session_s=" << creationSeconds
                      << " run_s=" << runSeconds
                      << " realtime_x=" << audioSeconds / runSeconds
                      << " windows=" << orvane::basicPitch::windowCount (x.size())
                      << " rows=" << job.numFrames << std::endl;
        }
    }
    catch (const Ort::Exception& e)
    {
        std::cerr << "runtime error: " << e.what() << std::endl;
        return 1;
    }

    return 0;
}
