// Decode and preparation cost per file: seconds, real-time factor, and the peak resident-memory
// increase while a job's preparation runs, against the size of the file's mono signal.
//
// Usage: velko_bench_prepare FILE...
#include "AudioPreparation.h"

#include <chrono>
#include <fstream>
#include <iostream>

namespace
{
/** A line of /proc/self/status in kB, e.g. VmRSS or VmHWM. */
long statusKilobytes (const std::string& key)
{
    // Linux only: without /proc/self/status or without the key, the loop finds nothing and -1
    // comes back.
    std::ifstream status ("/proc/self/status");
    std::string line;

    // Matches a line that begins with the key and a colon; for "VmHWM:   20480 kB", substr leaves
    // "   20480 kB", and stol skips the spaces and stops at " kB", giving 20480.
    while (std::getline (status, line))
        if (line.rfind (key + ":", 0) == 0)
            return std::stol (line.substr (key.size() + 1));

    return -1;
}

/** Starts a new peak: the kernel resets VmHWM to the current RSS. */
void resetPeakMemory()
{
    // Writing 5 to clear_refs resets the process's peak resident size, so VmHWM read afterwards
    // reflects only what came after this call.
    std::ofstream ("/proc/self/clear_refs") << "5";
}
} // namespace

int main (int argc, char* argv[])
{
    if (argc < 2)
    {
        std::cerr << "usage: velko_bench_prepare FILE..." << std::endl;
        return 2;
    }

    for (int i = 1; i < argc; ++i)
    {
        const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (argv[i]));
        orvane::NativeJob job;

        if (! file.loadFileAsData (job.audio))
        {
            std::cerr << file.getFullPathName() << ": cannot read" << std::endl;
            return 1;
        }

        // The file is loaded before the peak is reset and the clock starts, so reading it counts
        // in neither the time nor the memory.
        resetPeakMemory();
        const auto baseline = statusKilobytes ("VmRSS");
        const auto started = std::chrono::steady_clock::now();

        auto opened = orvane::openAudio (job.audio);

        if (opened.failure.isNotEmpty())
        {
            std::cerr << file.getFileName() << ": " << opened.failure << std::endl;
            return 1;
        }

        const auto rate = opened.sampleRate;
        const auto frames = opened.length;
        const auto peakAfterOpen = statusKilobytes ("VmHWM");
        auto mono = orvane::readMonoMix (*opened.reader, opened.length, &job.progress);
        // The reader is dropped before preparation, so its buffers are not held while preparation
        // runs.
        opened.reader.reset();
        const auto peakAfterMix = statusKilobytes ("VmHWM");
        const auto prepared = orvane::prepareSignal (std::move (mono), rate, job);

        const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
        // The baseline is VmRSS taken just after the reset, when the peak equals it, so this is
        // the peak growth across opening, mixing and preparation.
        const auto peakIncreaseMb = (statusKilobytes ("VmHWM") - baseline) / 1024.0;
        // Four bytes per frame: 60 s at 44,100 Hz is 2,646,000 frames, about 10.09 MB.
        const auto monoMb = static_cast<double> (frames) * sizeof (float) / (1024.0 * 1024.0);
        const auto audioSeconds = static_cast<double> (frames) / rate;

        std::cout << file.getFileName() << ": " << audioSeconds << " s of audio, decode + preparation "
                  << seconds << " s (" << audioSeconds / seconds << "x real time), peak memory +"
                  << peakIncreaseMb << " MB = " << peakIncreaseMb / monoMb << "x the mono signal ("
                  << monoMb << " MB), " << prepared.size() << " samples prepared; peak after opening +"
                  << (peakAfterOpen - baseline) / 1024.0 << " MB, after mixing +" << (peakAfterMix - baseline) / 1024.0
                  << " MB" << std::endl;
    }

    return 0;
}
