/*
 * Finds the ONNX Runtime shared library with dlopen, checks that it offers requiredOrtApiVersion,
 * and installs its API table once for the whole process. It then hands out session settings, two
 * environments that live for the whole process, and the note model's session over the embedded
 * model bytes. loadInferenceRuntime keeps its first answer in a function-local static.
 * requireRuntime gates both environments on that answer, so the C++ wrappers get their table
 * before any environment or session is built. The note model's thread count is shared through an
 * atomic that setModelThreads writes and modelThreads reads.
 */
#include "InferenceRuntime.h"

#include <atomic>
#include <dlfcn.h>
#include <mutex>
#include <thread>

#if VELKO_HAS_NOTE_MODEL
 #include "OrvaneModels.h"
#endif

namespace orvane
{
namespace
{
using GetApiBaseFunction = const OrtApiBase* (*) ();

// Looks up the runtime's entry point in an opened library and asks it for the required API
// version. On either failure it returns a null api with a reason, and the source stays none.
RuntimeLibrary apiFrom (void* handle, RuntimeLibrary::Source source)
{
    RuntimeLibrary result;
    auto getApiBase = reinterpret_cast<GetApiBaseFunction> (dlsym (handle, "OrtGetApiBase"));

    if (getApiBase == nullptr)
    {
        result.problem = "the library is not ONNX Runtime (no OrtGetApiBase)";
        return result;
    }

    const auto* base = getApiBase();
    // A null base is reported the same way as a missing version.
    const auto* api = base != nullptr ? base->GetApi (requiredOrtApiVersion) : nullptr;

    if (api == nullptr)
    {
        result.problem = "the runtime does not provide API version " + juce::String (requiredOrtApiVersion);
        return result;
    }

    result.source = source;
    result.api = api;
    return result;
}

// dlerror gives the message of the latest loader failure, or null when nothing has failed since it
// was last called.
juce::String lastLoaderError()
{
    const auto* text = dlerror();
    return text != nullptr ? juce::String (text) : juce::String ("unknown loader error");
}
} // namespace

RuntimeLibrary loadRuntimeLibrary (const juce::File& besideBinary, const char* bareName)
{
    RuntimeLibrary result;

    // RTLD_LOCAL keeps the runtime's symbols out of everything else loaded into the process.
    if (besideBinary != juce::File() && besideBinary.existsAsFile())
    {
        if (auto* handle = dlopen (besideBinary.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL))
        {
            result = apiFrom (handle, RuntimeLibrary::Source::besideBinary);

            if (result.api != nullptr)
                return result;
        }
        else
        {
            result.problem = lastLoaderError();
        }
    }

    if (auto* handle = dlopen (bareName, RTLD_NOW | RTLD_LOCAL))
    {
        auto fromSearch = apiFrom (handle, RuntimeLibrary::Source::searchOrder);

        // The search result replaces the bundled attempt only when it works, or when the bundled
        // attempt left no reason. Example: the bundled file lacks OrtGetApiBase and the bare name
        // loads the wrong version; the bundled reason is the one returned.
        if (fromSearch.api != nullptr || result.problem.isEmpty())
            return fromSearch;
    }
    else if (result.problem.isEmpty())
    {
        // This keeps an earlier reason from the bundled file rather than overwriting it with the
        // search failure.
        result.problem = lastLoaderError();
    }

    return result;
}

bool loadInferenceRuntime()
{
    // The lambda runs once, even with concurrent callers. A failure is cached too, so a missing
    // runtime is never looked for again.
    static const bool available = []
    {
        const auto beside = juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                                .getSiblingFile (runtimeLibraryName);
        const auto library = loadRuntimeLibrary (beside);

        if (library.api == nullptr)
            return false;

        // Must come before any Ort object is made; requireRuntime makes sure this has happened
        // before the environments are created.
        Ort::InitApi (library.api);
        return true;
    }();

    return available;
}

int intraOpThreadCount (unsigned hardwareThreads)
{
    // Example: 8 threads give 4, and 1 thread gives 0, which is raised to 1; hardware_concurrency
    // returning 0 (unknown) also gives 1.
    return juce::jmax (1, static_cast<int> (hardwareThreads / 2));
}

namespace
{
// Zero means no count has been set yet.
std::atomic<int> chosenModelThreads { 0 };
} // namespace

int modelThreads()
{
    const auto chosen = chosenModelThreads.load();
    return chosen > 0 ? chosen : intraOpThreadCount (std::thread::hardware_concurrency());
}

void setModelThreads (int count)
{
    // Example: 0 becomes 1 and 100 becomes 64, so once this is called modelThreads never falls
    // back to the hardware share.
    chosenModelThreads.store (juce::jlimit (1, 64, count));
}

Ort::SessionOptions createModelSessionOptions()
{
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads (intraOpThreadCount (std::thread::hardware_concurrency()));
    options.SetGraphOptimizationLevel (GraphOptimizationLevel::ORT_ENABLE_ALL);
    return options;
}

Ort::SessionOptions createNoteModelSessionOptions()
{
    auto options = createModelSessionOptions();
    options.SetIntraOpNumThreads (1);
    return options;
}

namespace
{
void requireRuntime()
{
    // Throwing the runtime's own exception type lets callers handle a missing runtime like any
    // other runtime error.
    if (! loadInferenceRuntime())
        throw Ort::Exception ("ONNX Runtime is not available", ORT_FAIL);
}
} // namespace

Ort::Env& noteModelEnv()
{
    requireRuntime();

    // Created once and never destroyed: static destruction at exit must not race a running job.
    static auto* env = new Ort::Env (ORT_LOGGING_LEVEL_ERROR, "orvane");
    return *env;
}

Ort::Env& stemModelEnv()
{
    requireRuntime();
    static auto* env = new Ort::Env (ORT_LOGGING_LEVEL_ERROR, "uvr");
    return *env;
}

const void* noteModelData (size_t& size)
{
   #if VELKO_HAS_NOTE_MODEL
    int bytes = 0;

    if (const auto* data = OrvaneModels::getNamedResource ("nmp_onnx", bytes))
    {
        size = static_cast<size_t> (bytes);
        return data;
    }
   #endif

    size = 0;
    return nullptr;
}

Ort::Session& noteModelSession()
{
    static std::once_flag created;
    // Heap-allocated and never deleted, like the environments, so the session outlives static
    // destruction.
    static auto* slot = new std::unique_ptr<Ort::Session>();

    // call_once lets the next caller try again when the creation throws.
    std::call_once (created, []
    {
        auto& env = noteModelEnv();
        size_t size = 0;
        const auto* data = noteModelData (size);

        if (data == nullptr)
            throw Ort::Exception ("the note model is not part of this build", ORT_NO_MODEL);

        auto options = createNoteModelSessionOptions();
        *slot = std::make_unique<Ort::Session> (env, data, size, options);
    });

    // If creation threw, the exception has already left this call, so this is only reached once
    // the slot is filled.
    return **slot;
}
} // namespace orvane
