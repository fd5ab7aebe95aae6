/*
 * Answers the page's resource requests. operator() turns the request path into a name, picks a
 * content type from its extension, then asks the blob store, the developer folder and the
 * compiled-in files in that order, and the first hit wins. Developer files are read by walking the
 * path one component at a time from the folder's handle with links refused. Compiled-in files are
 * found through a fixed table from served names to resource identifiers.
 */
#include "OrvaneResourceProvider.h"

#include "BinaryData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Pairs a compiled-in resource identifier with the file name requests use for it.
struct EmbeddedFile
{
    const char* resourceName;
    const char* originalName;
};

// Looked up in this order; an entry whose data is not compiled in is skipped.
constexpr EmbeddedFile embeddedFiles[] = {
    { "index_html",              "index.html" },
    { "style_css",               "style.css" },
    { "app_js",                  "app.js" },
    { "state_js",                "state.js" },
    { "bridge_js",               "bridge.js" },
    { "audio_js",                "audio.js" },
    { "settings_js",             "settings.js" },
    { "sessionstore_js",         "session-store.js" },
    { "engine_js",               "engine.js" },
    { "dom_js",                  "dom.js" },
    { "controlvalues_js",        "control-values.js" },
    { "rollgeometry_js",         "roll-geometry.js" },
    { "shell_js",                "shell.js" },
    { "session_js",              "session.js" },
    { "sessionnotes_js",         "session-notes.js" },
    { "batch_js",                "batch.js" },
    { "roll_js",                 "roll.js" },
    { "player_js",               "player.js" },
    { "edit_js",                 "edit.js" },
    { "knob_js",                 "knob.js" },
    { "ocean_js",                "ocean.js" },
    { "transcribe_js",           "transcribe.js" },
    { "music_js",                "music.js" },
    { "controls_js",             "controls.js" },
    { "common_js",               "common.js" },
    { "preparation_js",          "preparation.js" },
    { "model_js",                "model.js" },
    { "segmentation_js",         "segmentation.js" },
    { "reshaping_js",            "reshaping.js" },
    { "midifile_js",             "midi-file.js" },
    { "harmony_js",              "harmony.js" },
    { "naming_js",               "naming.js" },
    { "index_js",                "index.js" },
    { "check_native_interop_js", "check_native_interop.js" },
    { "tf_fesm_js",              "tf.fesm.js" },
    { "tfbackendwasm_js",        "tf-backend-wasm.js" },
    { "tfjsbackendwasm_wasm",    "tfjs-backend-wasm.wasm" },
    { "tfjsbackendwasmsimd_wasm", "tfjs-backend-wasm-simd.wasm" },
    { "basicpitch_js",           "basic-pitch.js" },
    { "basicpitchnotes_js",      "basic-pitch-notes.js" },
    { "model_json",              "model.json" },
    { "group1shard1of1_bin",     "group1-shard1of1.bin" },
    { "nmp_onnx",                "nmp.onnx" },
};

struct ContentType
{
    const char* extension;
    const char* type;
};

// Extensions are compared exactly, so ".JS" falls through to the octet-stream default.
constexpr ContentType contentTypes[] = {
    { ".html",  "text/html" },
    { ".js",    "text/javascript" },
    { ".mjs",   "text/javascript" },
    { ".css",   "text/css" },
    { ".json",  "application/json" },
    { ".wasm",  "application/wasm" },
    { ".svg",   "image/svg+xml" },
    { ".png",   "image/png" },
    { ".jpg",   "image/jpeg" },
    { ".jpeg",  "image/jpeg" },
    { ".wav",   "audio/wav" },
    { ".woff2", "font/woff2" },
    { ".woff",  "font/woff" },
    { ".ttf",   "font/ttf" },
};

// Copies the bytes, so the result never points into the source.
std::vector<std::byte> toBytes (const void* data, size_t size)
{
    const auto* begin = static_cast<const std::byte*> (data);
    return { begin, begin + size };
}

/** A file descriptor closed when it goes out of scope. */
struct Descriptor
{
    // A negative value means no descriptor; with copying deleted, one object closes each
    // descriptor. readBelow reassigns fd to walk down the tree.
    explicit Descriptor (int f) : fd (f) {}
    ~Descriptor() { if (fd >= 0) close (fd); }
    Descriptor (const Descriptor&) = delete;
    Descriptor& operator= (const Descriptor&) = delete;
    int fd;
};

// 512 MiB; a larger developer file is refused whole rather than cut.
constexpr off_t largestDeveloperFile = 512 * 1024 * 1024;

/**
 * The bytes of a regular file below `folder`, reached one component at a time from the folder's
 * own handle, never following a link and never by name twice: a file swapped for a link between
 * a check and the read cannot be served from elsewhere. Pipes and devices are refused without
 * blocking (opened non-blocking, their type checked on the open handle).
 */
std::optional<std::vector<std::byte>> readBelow (const juce::File& folder, const juce::StringArray& components)
{
    // A folder that cannot be opened as a directory, or an empty path, yields nothing.
    Descriptor directory (open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

    if (directory.fd < 0 || components.isEmpty())
        return std::nullopt;

    for (int i = 0; i < components.size(); ++i)
    {
        const auto& component = components[i];

        // Empty, "." and ".." components are refused, so the walk can never leave the folder or
        // skip a level.
        if (component.isEmpty() || component == "." || component == "..")
            return std::nullopt;

        const bool last = i == components.size() - 1;
        // Intermediate components must be directories; the last opens non-blocking so a pipe's
        // open returns at once and fstat can refuse it.
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
        const int next = openat (directory.fd, component.toRawUTF8(), flags);

        if (next < 0)
            return std::nullopt;

        if (! last)
        {
            // The parent handle is closed before the Descriptor takes the child, so one handle is
            // held at a time.
            close (directory.fd);
            directory.fd = next;
            continue;
        }

        Descriptor file (next);
        struct stat info {};

        if (fstat (file.fd, &info) != 0 || ! S_ISREG (info.st_mode) || info.st_size > largestDeveloperFile)
            return std::nullopt;

        std::vector<std::byte> bytes (static_cast<size_t> (info.st_size));
        size_t done = 0;

        // Reads until the stated size or end of file, retrying after EINTR. The vector is resized
        // to what arrived, so a file that shrank yields fewer bytes.
        while (done < bytes.size())
        {
            const auto got = read (file.fd, bytes.data() + done, bytes.size() - done);

            if (got < 0 && errno == EINTR)
                continue;

            if (got <= 0)
                break;

            done += static_cast<size_t> (got);
        }

        bytes.resize (done);
        return bytes;
    }

    return std::nullopt;
}
} // namespace

OrvaneResourceProvider::OrvaneResourceProvider (const OrvaneBlobStore& blobStore, juce::File folder)
    : blobs (blobStore), developerFolder (std::move (folder))
{
}

// "/" becomes "index.html"; otherwise everything up to the first '/' is dropped, e.g.
// "/sub/app.js?v=2" gives "sub/app.js". A path without '/' gives an empty name.
juce::String OrvaneResourceProvider::nameForPath (const juce::String& path)
{
    auto name = path == "/" ? juce::String ("index.html")
                            : (path.containsChar ('/') ? path.fromFirstOccurrenceOf ("/", false, false)
                                                       : juce::String());

    if (name.containsChar ('?'))
        name = name.upToFirstOccurrenceOf ("?", false, false);

    return name.replace ("..", "");
}

// The dot must follow the last separator, e.g. "tf.fesm.js" gives ".js" but "v1.2/file" has no
// extension.
juce::String OrvaneResourceProvider::contentTypeFor (const juce::String& name)
{
    const auto dot = name.lastIndexOfChar ('.');
    const auto separator = juce::jmax (name.lastIndexOfChar ('/'), name.lastIndexOfChar ('\\'));

    if (dot >= 0 && dot > separator)
    {
        const auto extension = name.substring (dot);

        for (const auto& entry : contentTypes)
            if (extension == entry.extension)
                return entry.type;
    }

    return "application/octet-stream";
}

// Folders in the name are ignored, so "sub/app.js" finds app.js. An entry whose resource is absent
// is passed over and the scan continues.
std::optional<std::vector<std::byte>> OrvaneResourceProvider::findEmbedded (const juce::String& name)
{
    const auto lastComponent = name.fromLastOccurrenceOf ("/", false, false)
                                   .fromLastOccurrenceOf ("\\", false, false);

    for (const auto& file : embeddedFiles)
    {
        if (lastComponent != file.originalName)
            continue;

        int size = 0;

        if (const auto* data = BinaryData::getNamedResource (file.resourceName, size))
            return toBytes (data, static_cast<size_t> (size));
    }

    return std::nullopt;
}

// Backslashes become separators before the name is split into components for readBelow.
std::optional<std::vector<std::byte>> OrvaneResourceProvider::findInDeveloperFolder (const juce::String& name) const
{
    if (name.isEmpty() || developerFolder == juce::File())
        return std::nullopt;

    return readBelow (developerFolder, juce::StringArray::fromTokens (name.replaceCharacter ('\\', '/'), "/", ""));
}

// The type comes from the name, even when the blob store answers. An empty name matches nothing in
// the folder or the table.
std::optional<OrvaneResourceProvider::Resource> OrvaneResourceProvider::operator() (const juce::String& path) const
{
    const auto name = nameForPath (path);
    const auto type = contentTypeFor (name);

    if (auto blob = blobs.copy<std::byte> (name))
        return Resource { std::move (*blob), type };

    if (auto file = findInDeveloperFolder (name))
        return Resource { std::move (*file), type };

    if (auto embedded = findEmbedded (name))
        return Resource { std::move (*embedded), type };

    return std::nullopt;
}
