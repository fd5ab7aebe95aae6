/*
 * Exercises OrvaneResourceProvider, which turns a request path into a resource name and answers
 * with bytes and a MIME type. The tests show the lookup order: a name is looked for first in the
 * OrvaneBlobStore, then in the developer folder by its full relative path, and last among the
 * embedded files by its last path component. The developer folder is read without following
 * symbolic links or opening pipes, and the provider must not serve anything outside that folder.
 * Each answer owns its bytes, so it stays valid after the blob it came from is replaced or freed.
 */
#include "OrvaneResourceProvider.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace
{
// Reads served bytes as UTF-8 so tests can search them with contains or compare them as text.
juce::String text (const std::vector<std::byte>& bytes)
{
    return juce::String::fromUTF8 (reinterpret_cast<const char*> (bytes.data()), static_cast<int> (bytes.size()));
}

// Copies a loaded file into the byte vector type the provider answers with, so the two can be
// compared with EXPECT_EQ.
std::vector<std::byte> toBytes (const juce::MemoryBlock& block)
{
    const auto* begin = static_cast<const std::byte*> (block.getData());
    return { begin, begin + block.getSize() };
}

// Fetches an embedded resource directly and records a failure naming it when it is absent; the
// empty fallback makes the comparison that follows fail as well, rather than crash.
std::vector<std::byte> embedded (const char* name)
{
    auto bytes = OrvaneResourceProvider::findEmbedded (name);
    EXPECT_TRUE (bytes.has_value()) << name;
    return bytes.value_or (std::vector<std::byte> {});
}

/** A private developer folder inside a temporary directory, with a sibling that must stay out of reach. */
struct Folders
{
    // Creating js also creates the WebUI folder above it, because JUCE creates missing parent
    // directories.
    Folders()
    {
        root.createDirectory();
        developer.getChildFile ("js").createDirectory();
    }

    // Removes the whole temporary tree, including the links and the pipe that tests place in it.
    ~Folders() { root.deleteRecursively(); }

    // getNonexistentChildFile gives a name not yet in use, so separate runs do not share a folder.
    juce::File root { juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getNonexistentChildFile ("velko-provider-test", {}) };
    // This is the folder handed to the provider; secret.txt sits beside it and is the file that
    // escapes must not reach.
    juce::File developer = root.getChildFile ("WebUI");
    juce::File outside = root.getChildFile ("secret.txt");
};
} // namespace

// Worked cases of nameForPath. Only the exact path "/" becomes index.html. One leading slash is
// dropped and the rest is cut at the first '?'. Each ".." is removed, so "/....//x" loses two
// pairs and gives "//x", and "/..." keeps a single ".". A path that does not start with '/' gives
// the empty name, and nothing is served for it.
TEST (ResourceProvider, NamesForPaths)
{
    const std::pair<const char*, const char*> cases[] = {
        { "/", "index.html" },
        { "/?v=2", "" },
        { "/index.html?v=2", "index.html" },
        { "/js/app.js", "js/app.js" },
        { "/a?b?c", "a" },
        { "/../../etc/passwd", "//etc/passwd" },
        { "/....//x", "//x" },
        { "/a..b", "ab" },
        { "/...", "." },
        { "no-slash", "" },
        { "", "" },
        { "//double", "/double" },
    };

    for (const auto& [path, name] : cases)
        EXPECT_EQ (OrvaneResourceProvider::nameForPath (path), name) << path;
}

// Types come from an exact lower-case extension in a fixed list; anything else, upper case
// included, is application/octet-stream. The two dir.v2 cases show the extension is taken only
// from the last component, with either a slash or a backslash ending the folder part.
TEST (ResourceProvider, ContentTypes)
{
    const std::pair<const char*, const char*> cases[] = {
        { "index.html", "text/html" },   { "a.js", "text/javascript" },     { "a.mjs", "text/javascript" },
        { "a.css", "text/css" },         { "m.json", "application/json" },  { "x.wasm", "application/wasm" },
        { "i.svg", "image/svg+xml" },    { "i.png", "image/png" },          { "i.jpg", "image/jpeg" },
        { "i.jpeg", "image/jpeg" },      { "input.wav", "audio/wav" },      { "f.woff2", "font/woff2" },
        { "f.woff", "font/woff" },       { "f.ttf", "font/ttf" },
        { "input.mp3", "application/octet-stream" },
        { "bp-out.bin", "application/octet-stream" },
        { "INDEX.HTML", "application/octet-stream" },
        { "input.WAV", "application/octet-stream" },
        { "dir.v2/file", "application/octet-stream" },
        { "dir.v2\\file", "application/octet-stream" },
        { "noextension", "application/octet-stream" },
        { "", "application/octet-stream" },
    };

    for (const auto& [name, type] : cases)
        EXPECT_EQ (OrvaneResourceProvider::contentTypeFor (name), type) << name;
}

// The developer folder does not exist, so every answer here comes from the embedded files, matched
// by last component alone and compared with case.
TEST (ResourceProvider, ServesEmbeddedFilesByLastComponent)
{
    OrvaneBlobStore blobs;
    OrvaneResourceProvider provider (blobs, juce::File ("/nonexistent/velko/WebUI"));

    // The root maps to index.html, whose text is expected to mention js/app.js.
    const auto root = provider ("/");
    ASSERT_TRUE (root.has_value());
    EXPECT_EQ (root->mimeType, "text/html");
    EXPECT_EQ (root->data, embedded ("index.html"));
    EXPECT_TRUE (text (root->data).contains ("js/app.js"));

    // A query on the bare root leaves an empty name, which is not served; with a file name before
    // it, the query is simply dropped.
    EXPECT_FALSE (provider ("/?v=2").has_value());
    EXPECT_TRUE (provider ("/index.html?v=2").has_value());

    const auto bridge = provider ("/js/juce/index.js");
    ASSERT_TRUE (bridge.has_value());
    EXPECT_EQ (bridge->mimeType, "text/javascript");
    EXPECT_TRUE (text (bridge->data).contains ("getNativeFunction"));
    EXPECT_TRUE (provider ("/js/juce/check_native_interop.js").has_value());

    // Folders in front of a known last component make no difference, but a different letter case,
    // an unknown name or an empty last component finds nothing.
    EXPECT_TRUE (provider ("/x/y/app.js").has_value());
    EXPECT_FALSE (provider ("/App.js").has_value());
    EXPECT_FALSE (provider ("/missing.js").has_value());
    EXPECT_FALSE (provider ("/js/").has_value());
    EXPECT_TRUE (provider ("/..\\..\\app.js").has_value()); // backslashes separate components too
}

// Checks each file the page loads, at the path the page uses for it. VELKO_WEBUI_DIR is the source
// folder that each served copy is compared against byte for byte.
TEST (ResourceProvider, ServesThePagesFilesAtTheirPagePaths)
{
    OrvaneBlobStore blobs;
    OrvaneResourceProvider provider (blobs, juce::File ("/nonexistent/velko/WebUI"));

    const std::pair<const char*, const char*> cases[] = {
        { "/css/style.css", "text/css" },
        { "/js/app.js", "text/javascript" },
        { "/js/services/state.js", "text/javascript" },
        { "/js/services/bridge.js", "text/javascript" },
        { "/js/services/audio.js", "text/javascript" },
        { "/js/services/settings.js", "text/javascript" },
        { "/js/services/session-store.js", "text/javascript" },
        { "/js/services/engine.js", "text/javascript" },
        { "/js/ui/dom.js", "text/javascript" },
        { "/js/ui/control-values.js", "text/javascript" },
        { "/js/ui/roll-geometry.js", "text/javascript" },
        { "/js/views/shell.js", "text/javascript" },
        { "/js/views/session.js", "text/javascript" },
        { "/js/views/batch.js", "text/javascript" },
        { "/js/views/roll.js", "text/javascript" },
        { "/js/views/player.js", "text/javascript" },
        { "/js/views/edit.js", "text/javascript" },
        { "/js/views/knob.js", "text/javascript" },
        { "/js/views/ocean.js", "text/javascript" },
        { "/js/transcribe.js", "text/javascript" },
        { "/js/notes/music.js", "text/javascript" },
        { "/js/notes/controls.js", "text/javascript" },
        { "/js/notes/common.js", "text/javascript" },
        { "/js/notes/preparation.js", "text/javascript" },
        { "/js/notes/model.js", "text/javascript" },
        { "/js/notes/segmentation.js", "text/javascript" },
        { "/js/notes/reshaping.js", "text/javascript" },
        { "/js/notes/midi-file.js", "text/javascript" },
        { "/js/notes/harmony.js", "text/javascript" },
        { "/js/notes/naming.js", "text/javascript" },
        { "/js/notes/session-notes.js", "text/javascript" },
        { "/vendor/basic-pitch-notes.js", "text/javascript" },
        { "/vendor/basic-pitch.js", "text/javascript" },
        { "/vendor/tfjs/tf.fesm.js", "text/javascript" },
        { "/vendor/tfjs/tf-backend-wasm.js", "text/javascript" },
        { "/vendor/tfjs/tfjs-backend-wasm.wasm", "application/wasm" },
        { "/vendor/tfjs/tfjs-backend-wasm-simd.wasm", "application/wasm" },
        { "/vendor/model/model.json", "application/json" },
        { "/vendor/model/group1-shard1of1.bin", "application/octet-stream" },
    };

    // The page's own files are found by their last component alone: each must be served as
    // itself, never a namesake from another folder. The generated vendor files are checked for
    // substance.
    for (const auto& [path, type] : cases)
    {
        const auto served = provider (path);
        ASSERT_TRUE (served.has_value()) << path;
        EXPECT_EQ (served->mimeType, type) << path;

        // Vendor files are not in that source folder, so for them the test only requires a
        // plausible size.
        if (juce::String (path).startsWith ("/vendor/"))
        {
            EXPECT_GT (served->data.size(), 200u) << path;
            continue;
        }

        juce::MemoryBlock own;
        // substring (1) drops the leading slash so the path resolves below the source folder.
        ASSERT_TRUE (juce::File (VELKO_WEBUI_DIR).getChildFile (juce::String (path).substring (1)).loadFileAsData (own)) << path;
        EXPECT_EQ (served->data, toBytes (own)) << path;
    }

    // The note pipeline loads without TensorFlow.js; only the model wrapper imports it.
    EXPECT_FALSE (text (provider ("/vendor/basic-pitch-notes.js")->data).contains ("@tensorflow"));
    // The model description must name its weight shard, which is served as octet-stream at the
    // path checked above.
    EXPECT_TRUE (text (provider ("/vendor/basic-pitch.js")->data).contains ("from \"@tensorflow/tfjs\""));
    EXPECT_TRUE (text (provider ("/vendor/model/model.json")->data).contains ("group1-shard1of1.bin"));
}

// Blob rules: a blob's name decides its type, storing under a name again replaces its bytes,
// answers are copies, a blob hides an embedded file whose name it matches, and an empty blob is
// still an answer.
TEST (ResourceProvider, BlobsComeFirstAndAreCopies)
{
    OrvaneBlobStore blobs;
    OrvaneResourceProvider provider (blobs, juce::File ("/nonexistent/velko/WebUI"));

    const uint8_t wav[] = { 'R', 'I', 'F', 'F' };
    blobs.store ("input.wav", wav, sizeof (wav));
    // Only the first two bytes are stored here. mp3 has no entry in the type list, so this blob is
    // served as octet-stream.
    blobs.store ("input.mp3", wav, 2);

    const auto served = provider ("/input.wav");
    ASSERT_TRUE (served.has_value());
    EXPECT_EQ (served->mimeType, "audio/wav");
    EXPECT_EQ (served->data.size(), 4u);
    EXPECT_EQ (provider ("/input.mp3")->mimeType, "application/octet-stream");

    const uint8_t first[] = { 1, 2, 3 }, second[] = { 9, 8 };
    blobs.store ("bp-out.bin", first, sizeof (first));
    blobs.store ("bp-out.bin", second, sizeof (second));
    // The second store replaced the first, so both lookups see the bytes 9 and 8.
    const auto once = provider ("/bp-out.bin");
    const auto twice = provider ("/bp-out.bin");
    ASSERT_TRUE (once && twice);
    EXPECT_EQ (once->data, (std::vector<std::byte> { std::byte { 9 }, std::byte { 8 } }));
    EXPECT_EQ (once->data, twice->data);

    // An answer stays valid after the blob changes or goes.
    blobs.free ("bp-out.bin");
    // The earlier answer still holds its two bytes after the blob is freed, while a new lookup
    // finds nothing.
    EXPECT_EQ (once->data.size(), 2u);
    EXPECT_FALSE (provider ("/bp-out.bin").has_value());
    // Freeing a name that was never stored is expected to do nothing.
    blobs.free ("never-stored");

    // A blob shadows an embedded file of the same name; the store compares keys exactly.
    blobs.store ("app.js", first, sizeof (first));
    // The blob key app.js matches the name of /app.js but not the name js/app.js, so the longer
    // path still falls through to the embedded file.
    EXPECT_EQ (provider ("/app.js")->data.size(), 3u);
    EXPECT_NE (provider ("/js/app.js")->data.size(), 3u);
    EXPECT_FALSE (blobs.contains ("App.js"));

    // A null pointer with zero length stores an empty blob, which is still served, with no bytes.
    blobs.store ("empty.bin", nullptr, 0);
    ASSERT_TRUE (provider ("/empty.bin").has_value());
    EXPECT_TRUE (provider ("/empty.bin")->data.empty());
}

// A developer file overrides the embedded one only at its full relative path, and a backslash also
// works as a separator there; a blob overrides both.
TEST (ResourceProvider, DeveloperFolderTakesPrecedenceButNeverLeaks)
{
    Folders folders;
    folders.developer.getChildFile ("js/app.js").replaceWithText ("// developer copy");
    folders.developer.getChildFile ("index.html").replaceWithText ("<p>dev</p>");
    folders.outside.replaceWithText ("top secret");
    folders.developer.getChildFile ("js/sub").createDirectory();
    // A link inside the folder that points at the outside file; reading through it would expose
    // that file's text.
    folders.developer.getChildFile ("link.txt").createSymbolicLink (folders.outside, true);

    OrvaneBlobStore blobs;
    OrvaneResourceProvider provider (blobs, folders.developer);

    EXPECT_EQ (text (provider ("/js/app.js")->data), "// developer copy");
    EXPECT_EQ (text (provider ("/js\\app.js")->data), "// developer copy");
    // The folder has no app.js at its top level, so the embedded copy answers /app.js.
    EXPECT_EQ (provider ("/app.js")->data, embedded ("app.js"));
    EXPECT_EQ (text (provider ("/")->data), "<p>dev</p>");

    const uint8_t blob[] = { 7 };
    blobs.store ("index.html", blob, 1);
    // The blob now answers for the root ahead of the developer's index.html.
    EXPECT_EQ (provider ("/")->data.size(), 1u);

    // Each path tries a different way out: parent steps, an encoded slash, a link, an empty name,
    // a folder, and parent steps after a real folder. Any of them may be refused or answered from
    // elsewhere, but no answer may carry the outside file's text.
    const char* escapes[] = { "/../secret.txt", "/..%2Fsecret.txt", "/link.txt",
                              "//" , "/js/sub", "/js/../../secret.txt" };

    for (auto* path : escapes)
    {
        const auto answer = provider (path);
        EXPECT_TRUE (! answer.has_value() || ! text (answer->data).contains ("top secret")) << path;
    }

    // Putting a slash in front of the absolute path leaves an absolute name once the provider
    // drops one leading slash; that name must not be served.
    const auto absolute = "/" + folders.outside.getFullPathName();
    EXPECT_FALSE (provider (absolute).has_value()) << absolute;
}

// Each developer file is opened once and read through that handle. Links to files, lookups through
// linked folders, and named pipes are refused.
TEST (ResourceProvider, DeveloperFilesAreReadThroughOneHandleWithoutLinksOrPipes)
{
    Folders folders;
    folders.developer.getChildFile ("js/app.js").replaceWithText ("// developer copy");
    folders.developer.getChildFile ("js/page.js").replaceWithText ("// page");
    // Links are never followed, even to files inside the folder (a link swapped in after a check
    // could point anywhere), nor through a linked folder.
    folders.developer.getChildFile ("alias.js").createSymbolicLink (folders.developer.getChildFile ("js/page.js"), true);
    folders.developer.getChildFile ("jslink").createSymbolicLink (folders.developer.getChildFile ("js"), true);
    // A pipe would block the message thread on open; it is refused at once.
    ASSERT_EQ (mkfifo (folders.developer.getChildFile ("pipe.js").getFullPathName().toRawUTF8(), 0600), 0);

    OrvaneBlobStore blobs;
    OrvaneResourceProvider provider (blobs, folders.developer);

    // A plain file inside the folder is still served from there.
    EXPECT_EQ (text (provider ("/js/page.js")->data), "// page");
    EXPECT_FALSE (provider ("/alias.js").has_value());
    EXPECT_FALSE (provider ("/jslink/page.js").has_value());
    // The developer lookup through jslink is refused, so the last component app.js falls back to
    // the embedded file.
    EXPECT_EQ (provider ("/jslink/app.js")->data, embedded ("app.js")) << "the embedded copy, not the developer's";
    EXPECT_FALSE (provider ("/pipe.js").has_value());
}
