#pragma once

#include <juce_core/juce_core.h>

#include <onnxruntime_cxx_api.h>

namespace orvane
{
/** The runtime API version the engine is written against. */
constexpr uint32_t requiredOrtApiVersion = 27;

/** The runtime library's file name, beside the engine's binary or on the search path. */
constexpr const char* runtimeLibraryName = "libonnxruntime.so.1";

/** Where a runtime library came from, and its API table when it provides the required version. */
struct RuntimeLibrary
{
    enum class Source { none, besideBinary, searchOrder };

    Source source = Source::none;
    const OrtApi* api = nullptr;
    juce::String problem; // why nothing usable was loaded; empty on success
};

/** Loads the runtime: `besideBinary` by full path when it is an existing file, otherwise `bareName`
    through the dynamic linker's search order. Loaded libraries stay loaded for the process's life
    (the runtime's objects must outlive every job). Never throws. */
RuntimeLibrary loadRuntimeLibrary (const juce::File& besideBinary, const char* bareName = runtimeLibraryName);

/** Loads the runtime for this process once, beside the running binary first, and installs its API
    table for the C++ wrappers. Later calls answer the first call's result without touching the disk. */
bool loadInferenceRuntime();

/** Intra-op threads for a session: half the hardware threads, at least one. Inside a host the
    engine keeps to this share, so the DAW keeps the rest of the machine. */
int intraOpThreadCount (unsigned hardwareThreads);

/** Threads the note model runs on: those given to `setModelThreads`, else `intraOpThreadCount`
    of this machine. */
int modelThreads();

/** Sets the note model's threads (clamped to 1…64) for the rest of the process; the engine
    program takes it from its command line before any job runs. */
void setModelThreads (int count);

/** Settings shared by the engine's model sessions. */
Ort::SessionOptions createModelSessionOptions();

/** The note model's session settings: one intra-op thread, as each of the model's threads runs
    windows of its own (see runBasicPitch), which the runtime scales better than threads within one
    window. */
Ort::SessionOptions createNoteModelSessionOptions();

/** The note model's environment (log identifier "orvane", errors only), created once per process. */
Ort::Env& noteModelEnv();

/** The stem model's environment (log identifier "uvr", errors only), created once per process. */
Ort::Env& stemModelEnv();

/** The note model's session over the embedded model, created by the first caller. A failed creation
    throws the runtime's exception and is tried again by the next caller. */
Ort::Session& noteModelSession();

/** Bytes of the embedded note model; null when the build carries none. */
const void* noteModelData (size_t& size);
} // namespace orvane
