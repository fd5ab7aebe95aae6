// Activations of the note model at several input levels, for bench/level-rules.mjs to score: each
// file is decoded and prepared once as the engine prepares it, then run through the model under
// every level rule below, and each run's activation blob is written as OUT/NAME.RULE.bin beside
// OUT/NAME.json ({ "timeScale": ... }).
//
// Usage: velko_bench_levels OUT FILE...
#include "ActivationBlob.h"
#include "AudioPreparation.h"
#include "BasicPitch.h"
#include "InferenceRuntime.h"

#include <iostream>

namespace
{
// One run per input file: name becomes the RULE part of OUT/NAME.RULE.bin, and level is the rule
// handed to runBasicPitch.
struct NamedLevel
{
    const char* name;
    orvane::ModelLevel level;
};

using Rule = orvane::ModelLevel::Rule;

// Each entry adds one model run and one output file per input; names must stay distinct, since a
// repeated name would overwrite the earlier file.
const NamedLevel levels[] = {
    { "prepared", { Rule::asPrepared, 0.0f } },
    { "signal-2e-4", { Rule::signalRms, 2.0e-4f } },
    { "signal-5e-5", { Rule::signalRms, 5.0e-5f } },
    { "signal-1.5e-5", { Rule::signalRms, 1.5e-5f } },
    { "window-2e-4", { Rule::windowRms, 2.0e-4f } },
    { "window-5e-5", { Rule::windowRms, 5.0e-5f } },
    { "window-1.5e-5", { Rule::windowRms, 1.5e-5f } },
};
} // namespace

int main (int argc, char* argv[])
{
    if (argc < 3)
    {
        std::cerr << "usage: velko_bench_levels OUT FILE..." << std::endl;
        return 2;
    }

    if (! orvane::loadInferenceRuntime())
    {
        std::cerr << "ONNX Runtime is not available" << std::endl;
        return 1;
    }

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const auto out = cwd.getChildFile (argv[1]);
    out.createDirectory();

    for (int i = 2; i < argc; ++i)
    {
        const auto file = cwd.getChildFile (argv[i]);
        juce::MemoryBlock bytes;
        orvane::NativeJob prepared;

        if (! file.loadFileAsData (bytes))
        {
            std::cerr << file.getFullPathName() << ": cannot read" << std::endl;
            return 1;
        }

        auto opened = orvane::openAudio (bytes);

        // Any file that cannot be read or opened ends the whole program with status 1, leaving the
        // outputs already written for earlier files in place.
        if (opened.failure.isNotEmpty())
        {
            std::cerr << file.getFileName() << ": " << opened.failure << std::endl;
            return 1;
        }

        auto mono = orvane::readMonoMix (*opened.reader, opened.length);
        // The reader is released before preparation, so the decoder is not held while the model
        // runs.
        opened.reader.reset();
        // Preparation runs once per file and also sets prepared.timeScale; every level rule below
        // then sees the same signal, so the rule is the only thing that differs between runs.
        const auto signal = orvane::prepareSignal (std::move (mono), opened.sampleRate, prepared);
        const auto name = file.getFileNameWithoutExtension();
        out.getChildFile (name + ".json").replaceWithText ("{ \"timeScale\": " + juce::String (prepared.timeScale, 9) + " }");

        for (const auto& [levelName, level] : levels)
        {
            orvane::NativeJob job;
            // Each level gets a fresh job on the shared note-model session.
            orvane::runBasicPitch (orvane::noteModelSession(), signal, job, { level, false });

            // A run that does not end Done stops everything and prints the job's reason.
            if (job.state.load() != orvane::Done)
            {
                std::cerr << file.getFileName() << " (" << levelName << "): " << job.reason << std::endl;
                return 1;
            }

            const auto blob = orvane::activationBlob (job);
            out.getChildFile (name + "." + levelName + ".bin").replaceWithData (blob.getData(), blob.getSize());
        }
    }

    return 0;
}
