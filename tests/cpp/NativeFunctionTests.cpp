/*
 * Tests the named functions a web page calls on the plug-in, built over a real processor and blob
 * store and a fake desktop that records dialogs, clipboard text, drags and started jobs instead of
 * touching the system. Each test creates the functions in SetUp and calls them by page name
 * through call or now. Dialog results are delivered later by running the callbacks the fake kept,
 * and events are collected by driving tick by hand into a RecordingSink. Answers are compared as
 * text built by describe, so the order of properties is checked as well. EngineJobs swaps the fake
 * job starter for the shipped engine executable to run real transcriptions.
 */
#include "OrvaneNativeFunctions.h"
#include "OrvanePlatform.h"

#include <NativeJobClient.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <system_error>

#include <sys/stat.h>

// JUCE's own step of its message loop: the tests run posted tasks with it, as the host's loop would.
namespace juce::detail
{
// With true the call returns instead of blocking when nothing is queued, and its result tells
// whether a message was dispatched.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
using Args = juce::Array<juce::var>;

// Drains the message queue completely, so any task posted by the functions, such as a drag start,
// has run when this returns.
void runPostedTasks()
{
    // Each iteration dispatches one message; the loop ends on the first call that finds the queue
    // empty.
    while (juce::detail::dispatchNextMessageOnSystemQueue (true)) {}
}

/** Compact text of a result, property order included, so a whole answer is checked at once. */
juce::String describe (const juce::var& v)
{
    // A void var is what a function answers when it has nothing to say, so it gets its own marker
    // to tell it apart from an empty string, which prints as two quote marks.
    if (v.isVoid())
        return "void";

    // Objects are checked before arrays and scalars; properties print in their stored order, so
    // {a:1,b:2} and {b:2,a:1} compare as different.
    if (auto* object = v.getDynamicObject())
    {
        juce::StringArray parts;

        for (const auto& property : object->getProperties())
            parts.add (property.name.toString() + ":" + describe (property.value));

        return "{" + parts.joinIntoString (",") + "}";
    }

    // Elements recurse through describe, so nested objects inside arrays print the same way, as in
    // {files:[{path:"...",name:"..."}]}.
    if (auto* array = v.getArray())
    {
        juce::StringArray parts;

        for (const auto& element : *array)
            parts.add (describe (element));

        return "[" + parts.joinIntoString (",") + "]";
    }

    // Bools print as true or false rather than 1 or 0, so a boolean answer cannot pass as a
    // number.
    if (v.isBool())
        return (bool) v ? "true" : "false";

    // Only strings get quote marks; inner quotes are not escaped, so a session text holding quotes
    // prints with them as they are.
    if (v.isString())
        return "\"" + v.toString() + "\"";

    // Numbers fall through to var's own text, which gives doubles a decimal part, so 0.0 and 1.0
    // appear in expected answers, while ints print bare, as in 180.
    return v.toString();
}

// Shared between a test and the answer callback, so an answer that arrives after call returns, for
// example from a dialog, still lands somewhere the test can read.
struct Answer
{
    // Counts completions; a test expects 0 before a dialog closes and exactly 1 afterwards, so a
    // second completion would show up.
    int calls = 0;
    // Holds the most recent answer only; earlier ones are overwritten.
    juce::var value;
};

// Stands in for the system services the functions use; every service records its input so the
// tests can check what would have happened on the desktop.
struct FakeDesktop
{
    // A copy of each argument transcribeNative passed to startJob, after its conversion and
    // clamping, so tests can compare them with the page's raw arguments.
    struct StartedJob
    {
        juce::MemoryBlock audio;
        float highPass, lowPass;
        int stem, semitones;
        bool autoTune;
        float cents;
        bool mono;
    };

    // Dialog requests and their callbacks are kept at matching positions; chooseInLastDialog
    // always answers the newest one.
    std::vector<OrvaneNativeFunctions::Dialog> dialogs;
    std::vector<OrvaneNativeFunctions::DialogCallback> dialogCallbacks;
    juce::StringArray copiedTexts;
    juce::Array<juce::File> openedFolders;
    juce::Array<juce::File> drags;
    std::vector<StartedJob> started;
    // Every job handed out stays referenced here, which the use_count check in
    // OnlyTheNewestJobIsReportedAndClosingDropsIt counts as one owner.
    std::vector<std::shared_ptr<orvane::NativeJob>> jobs;
    // Switches that let a test make the runtime look absent, thread creation fail, or the private
    // folder be refused.
    bool runtime = true;
    bool threadFails = false;
    bool refusePrivateFolders = false;
    // A fresh temporary folder per test; the music folder and the cache folder are both placed
    // under it.
    juce::File root;

    // The lambdas capture this and read the switches and root only when called, so a test can
    // change them after make and the functions see the new values.
    OrvaneNativeFunctions::Desktop make()
    {
        OrvaneNativeFunctions::Desktop d;
        // The dialog is not answered here; the callback is stored so that the test decides when
        // and with what files it completes, or never.
        d.showDialog = [this] (const OrvaneNativeFunctions::Dialog& dialog, OrvaneNativeFunctions::DialogCallback cb)
        {
            dialogs.push_back (dialog);
            dialogCallbacks.push_back (std::move (cb));
        };
        d.copyText = [this] (const juce::String& text) { copiedTexts.add (text); };
        d.startDrag = [this] (const juce::File& f) { drags.add (f); };
        // Always reports success, so any openFolder failure a test sees comes from the functions'
        // own checks.
        d.openFolder = [this] (const juce::File& f) { openedFolders.add (f); return true; };
        d.musicFolder = [this] { return root.getChildFile ("Music"); };
        // Creates the per-name folder below cache/ and hands it to
        // OrvanePlatform::ensurePrivateFolder; an empty File is returned when that check fails or
        // refusals are switched on.
        d.privateFolder = [this] (const juce::String& name)
        {
            // An empty File is how a refused private folder is signalled; the export functions
            // must answer {ok:false} then.
            if (refusePrivateFolders)
                return juce::File();

            const auto base = root.getChildFile ("cache");
            base.createDirectory();
            const auto folder = base.getChildFile (name);
            // Returning an empty File whenever the platform check fails is what lets
            // ExportsRefuseBadBytesAndUnsafeFolders show that a drag folder open to everyone, mode
            // 0777, is not written into.
            return OrvanePlatform::ensurePrivateFolder (folder) ? folder : juce::File();
        };
        d.runtimeAvailable = [this] { return runtime; };
        // Mirrors the real starter's signature; the fixture for real engine jobs replaces this
        // member with one that runs the engine executable.
        d.startJob = [this] (juce::MemoryBlock&& audio, float hp, float lp, int stem, int semis, bool autoTune,
                             float cents, bool mono) -> std::shared_ptr<orvane::NativeJob>
        {
            // Throws the error a failed thread creation raises, so the tests can show
            // transcribeNative answers {ok:false} and keeps no current job instead of letting the
            // exception escape.
            if (threadFails)
                throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again));

            // Recorded only after the failure check, so a refused start leaves started empty.
            started.push_back ({ audio, hp, lp, stem, semis, autoTune, cents, mono });
            jobs.push_back (std::make_shared<orvane::NativeJob>());
            return jobs.back();
        };
        return d;
    }
};

// Collects every event the functions emit from tick, in order, as name and payload.
struct RecordingSink final : OrvaneEventSink
{
    void emitEvent (const juce::Identifier& name, const juce::var& payload) override
    {
        events.push_back ({ name.toString(), payload });
    }

    // Just the event names, in order, which most tests compare as a whole list such as tick,
    // session, tick.
    juce::StringArray names() const
    {
        juce::StringArray result;

        for (const auto& e : events)
            result.add (e.first);

        return result;
    }

    std::vector<std::pair<juce::String, juce::var>> events;
};

// Encodes bytes the way the page sends audio and MIDI, as standard Base64 text.
juce::String base64Of (const juce::MemoryBlock& bytes)
{
    return juce::Base64::toBase64 (bytes.getData(), bytes.getSize());
}

// Builds a block from a C string up to its first zero byte, so bytes after an embedded zero are
// left out.
juce::MemoryBlock bytesOf (const char* text)
{
    return juce::MemoryBlock (text, std::strlen (text));
}

// Base fixture: each test gets a new processor, blob store, fake desktop and functions object,
// plus helpers to call functions and answer dialogs.
class NativeFunctions : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // getNonexistentChildFile picks a name not yet taken, so tests never share or reuse a
        // folder.
        fake.root = juce::File::getSpecialLocation (juce::File::tempDirectory)
                        .getNonexistentChildFile ("velko-native-functions", "", false);
        ASSERT_TRUE (fake.root.createDirectory());
        // The functions are created only after root exists, since exports and reads made during a
        // test land under it.
        natives = std::make_unique<OrvaneNativeFunctions> (processor, blobs, fake.make());
    }

    void TearDown() override
    {
        // The functions go first so that nothing they hold can act on the folder while it is
        // deleted.
        natives.reset();
        fake.root.deleteRecursively();
    }

    /** Calls a function by its page name; the answer is counted so a second completion shows. */
    std::shared_ptr<Answer> call (const juce::String& name, const Args& args = {})
    {
        // Made before the lookup so even an unknown name returns a valid answer with zero calls
        // instead of a null pointer.
        auto answer = std::make_shared<Answer>();

        // Looks the function up by its exact page name; the first registration with that name
        // wins.
        for (auto& r : natives->registrations())
        {
            if (r.name == name)
            {
                // The callback captures the shared answer by value, so it stays alive for dialogs
                // answered after this helper returns.
                r.function (args, [answer] (juce::var v)
                            {
                                ++answer->calls;
                                answer->value = v;
                            });
                return answer;
            }
        }

        // A name typo shows as a test failure rather than as a confusing empty answer.
        ADD_FAILURE() << "no function " << name;
        return answer;
    }

    /** The answer of a function that answers at once, checked to come exactly once. */
    juce::String now (const juce::String& name, const Args& args = {})
    {
        // Used only for functions that answer synchronously, before returning; a dialog-driven
        // call would fail the count check.
        const auto answer = call (name, args);
        // Exactly one: zero means the function waits on something, two means it answered twice.
        EXPECT_EQ (answer->calls, 1) << name;
        return describe (answer->value);
    }

    // Simulates the user closing the newest dialog; an empty array is how a cancelled dialog is
    // delivered.
    void chooseInLastDialog (const juce::Array<juce::File>& files)
    {
        // Asserting first keeps a test from calling back() on an empty vector when no dialog was
        // opened.
        ASSERT_FALSE (fake.dialogCallbacks.empty());
        fake.dialogCallbacks.back() (files);
    }

    // Writes a file under the test folder, creating any missing parent folders, and returns it for
    // use as a chosen file.
    juce::File file (const juce::String& relative, const char* content)
    {
        auto f = fake.root.getChildFile (relative);
        // Parents such as in/ or x/ are created on demand, so tests can name nested paths
        // directly.
        f.getParentDirectory().createDirectory();
        EXPECT_TRUE (f.replaceWithData (content, std::strlen (content)));
        return f;
    }

    // natives is declared last, so it is also destroyed before the processor, blob store and fake
    // it was built from.
    OrvaneAudioProcessor processor;
    OrvaneBlobStore blobs;
    FakeDesktop fake;
    std::unique_ptr<OrvaneNativeFunctions> natives;
};
} // namespace

//==============================================================================
TEST_F (NativeFunctions, RegisteredUnderThePageNamesInOrder)
{
    // Registration order is part of what the page relies on, so the list is compared whole rather
    // than as a set.
    juce::StringArray names;

    for (const auto& r : natives->registrations())
        names.add (r.name);

    // Eighteen names; adding or renaming a function means updating this list in the same order as
    // registrations returns them.
    EXPECT_EQ (names, juce::StringArray ({ "getState", "saveState", "chooseAudioFile", "startRecord", "stopRecord",
                                           "recordStatus", "saveMidi", "dragMidi", "prepareDragMidi", "copyMidi", "batchPickInputs",
                                           "batchPickOutputDir", "batchReadFile", "batchWriteMidi", "openFolder",
                                           "transcribeNative", "freeBlob", "log" }));
}

// Plain test without the fixture, since decodeBase64Argument is a static helper that reads only
// the first argument.
TEST (NativeFunctionsBase64, DecodesOnlyNonEmptyStandardBase64)
{
    // ok is the expected result and bytes the expected decoding, checked only when ok is true.
    struct Case { Args args; bool ok; const char* bytes; };
    // Refused: no argument, a void, empty text, characters outside the alphabet, a length that is
    // not a multiple of four and padding alone. Accepted: full groups with or without padding, and
    // extra arguments after the first are ignored.
    const Case cases[] = {
        { {}, false, "" },
        { { juce::var() }, false, "" },
        { { "" }, false, "" },
        { { "!!!!" }, false, "" },
        { { "QUJ" }, false, "" },       // cut short
        { { "====" }, false, "" },
        { { "QUJD" }, true, "ABC" },
        { { "QUI=" }, true, "AB" },
        { { "QQ==", "name" }, true, "A" },
    };

    // Each case gets a fresh block, so leftovers from an earlier decode cannot make a refusal look
    // right.
    for (const auto& c : cases)
    {
        juce::MemoryBlock bytes;
        const auto label = c.args.isEmpty() ? juce::String ("none") : c.args[0].toString();
        // The label is the first argument's text, or none, so a failure names the case that broke.
        EXPECT_EQ (OrvaneNativeFunctions::decodeBase64Argument (c.args, bytes), c.ok) << label;

        if (c.ok)
            EXPECT_EQ (bytes, bytesOf (c.bytes)) << label;
    }
}

// Runs on one fixture in sequence, so each expectation depends on the state left by the lines
// before it.
TEST_F (NativeFunctions, StateLogAndBlobFunctions)
{
    // Before any save the state is the empty string, which describe prints as two quote marks.
    EXPECT_EQ (now ("getState"), "\"\"");
    EXPECT_EQ (now ("saveState", { "{\"v\":1}" }), "void");
    // A save without an argument, or with void, answers void and leaves the earlier save in place,
    // as the next getState shows.
    EXPECT_EQ (now ("saveState"), "void");
    EXPECT_EQ (now ("saveState", { juce::var() }), "void");
    EXPECT_EQ (now ("getState"), "\"{\"v\":1}\"");

    // Freeing an unknown key answers void and removes nothing, while freeing a stored key removes
    // it.
    blobs.store ("a.bin", "xy", 2);
    EXPECT_EQ (now ("freeBlob", { "nothing" }), "void");
    EXPECT_TRUE (blobs.contains ("a.bin"));
    EXPECT_EQ (now ("freeBlob", { "a.bin" }), "void");
    EXPECT_FALSE (blobs.contains ("a.bin"));

    // Captures log lines in memory so the exact text written for each call can be compared.
    struct CapturingLogger final : juce::Logger
    {
        void logMessage (const juce::String& message) override { lines.add (message); }
        juce::StringArray lines;
    } logger;

    // The local logger must be unset before it goes out of scope, since the global still points at
    // it otherwise.
    juce::Logger::setCurrentLogger (&logger);
    EXPECT_EQ (now ("log"), "void");
    EXPECT_EQ (now ("log", { "x" }), "void");
    // Only the first argument is logged, converted to text, so 42 logs as 42 and ignored never
    // appears.
    EXPECT_EQ (now ("log", { 42, "ignored" }), "void");
    juce::Logger::setCurrentLogger (nullptr);
    // The call with no argument adds no line, so two lines remain, each prefixed with [web].
    EXPECT_EQ (logger.lines, juce::StringArray ({ "[web] x", "[web] 42" }));
}

/** A state as a host hands it over: the session text in JUCE's binary XML wrapper. */
static void hostSets (OrvaneAudioProcessor& processor, const juce::String& session)
{
    // Wraps the session text as the ui attribute of an ORVANE element with version 1, then
    // binary-encodes it, the form the processor's restore path accepts.
    juce::XmlElement xml ("ORVANE");
    xml.setAttribute ("version", 1);
    xml.setAttribute ("ui", session);
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (xml, block);
    // Each accepted state counts as a new host revision; the tests read the counter back through
    // getState and tick.
    processor.setStateInformation (block.getData(), static_cast<int> (block.getSize()));
}

// With the url argument, getState stores the session as blobs and answers their keys, the host's
// revision and the total UTF-8 byte count.
TEST_F (NativeFunctions, SessionHandedOverAsBlobsWithTheHostsRevision)
{
    // Before the host has set anything there are no blobs and revision 0.
    EXPECT_EQ (now ("getState", { "url" }), "{urls:[],revision:0,bytes:0}");

    // Contains non-ASCII text, quotes and angle brackets, so the check below shows the blob holds
    // the raw UTF-8 bytes, not an escaped form.
    const auto session = juce::String (juce::CharPointer_UTF8 ("{\"v\":1,\"name\":\"caf\xc3\xa9 \\\"q\\\" <b>\"}"));
    hostSets (processor, session);
    // bytes counts UTF-8 bytes, not characters, so the two-byte character makes it larger than the
    // string's length.
    EXPECT_EQ (now ("getState", { "url" }), "{urls:[\"session-0.json\"],revision:1,bytes:" + juce::String ((int) session.getNumBytesAsUTF8()) + "}");
    const auto blob = blobs.copy ("session-0.json");
    ASSERT_TRUE (blob.has_value());
    EXPECT_EQ (juce::String::fromUTF8 (reinterpret_cast<const char*> (blob->data()), (int) blob->size()), session);

    // Without "url", the text itself, as before.
    EXPECT_EQ (now ("getState"), describe (session));
}

// Sessions larger than sessionPartBytes are split into numbered blobs that concatenate back to the
// whole text.
TEST_F (NativeFunctions, ALargeSessionIsHandedOverInPartsThatJoinToIt)
{
    // Two-byte characters throughout, so that parts end inside them.
    const auto large = juce::String::repeatedString (juce::String (juce::CharPointer_UTF8 ("\xc3\xa9")),
                                                     (int) OrvaneNativeFunctions::sessionPartBytes + 1000);
    // The text is 2 × (sessionPartBytes + 1000) bytes, more than two parts but within three, so
    // exactly three keys are expected.
    hostSets (processor, large);
    // Keys are numbered from 0 in order; joining them in that order must give the session back.
    EXPECT_EQ (now ("getState", { "url" }), "{urls:[\"session-0.json\",\"session-1.json\",\"session-2.json\"],revision:1,bytes:"
                                                + juce::String ((int) large.getNumBytesAsUTF8()) + "}");
    juce::MemoryBlock joined;

    // Parts are raw byte ranges, so a split may fall inside a two-byte character; only the joined
    // bytes have to decode.
    for (const auto* key : { "session-0.json", "session-1.json", "session-2.json" })
    {
        const auto part = blobs.copy (key);
        ASSERT_TRUE (part.has_value()) << key;
        // Every part, including the last, stays within the limit.
        EXPECT_LE (part->size(), OrvaneNativeFunctions::sessionPartBytes);
        joined.append (part->data(), part->size());
    }

    // The join compares as text, which only matches when no byte was lost or duplicated at a
    // split.
    EXPECT_EQ (joined.toString(), large);

    // A smaller session after it leaves none of the larger one's parts behind.
    hostSets (processor, "small");
    // Revision 2 now; the five-byte text fits in one part, and the stale session-1 and session-2
    // keys must be gone.
    EXPECT_EQ (now ("getState", { "url" }), "{urls:[\"session-0.json\"],revision:2,bytes:5}");
    EXPECT_FALSE (blobs.contains ("session-1.json"));
    EXPECT_FALSE (blobs.contains ("session-2.json"));
}

// A save that names a revision is accepted only if that is the revision currently in force;
// otherwise it is refused as stale and the current revision is returned.
TEST_F (NativeFunctions, SavesNamingAStateTheHostHasReplacedAreRefused)
{
    // kept is the session text expected after the case, so each row also checks what earlier rows
    // left.
    struct Case { const char* what; Args args; const char* answer; const char* kept; };
    // After this the host revision is 1.
    hostSets (processor, "A");
    // Revision 1 matches and is saved; 0 is older and 2 has not happened yet, so both are refused
    // and A+knob remains. A save naming no revision answers void and is applied without any check.
    const Case cases[] = {
        { "a save naming the state in force", { juce::var ("A+knob"), 1 }, "{ok:true}", "A+knob" },
        { "a save naming an older state", { juce::var ("old+knob"), 0 }, "{ok:false,stale:true,revision:1}", "A+knob" },
        { "a save naming a state not yet set", { juce::var ("future"), 2 }, "{ok:false,stale:true,revision:1}", "A+knob" },
        { "a save naming none (a page without revisions)", { "plain" }, "void", "plain" },
    };

    // Cases run in order against one processor, so a refusal is shown by the previous row's text
    // still being kept.
    for (const auto& c : cases)
    {
        EXPECT_EQ (now ("saveState", c.args), c.answer) << c.what;
        EXPECT_EQ (processor.getSessionState(), c.kept) << c.what;
    }

    // The host moves to revision 2, so a save still naming 1 is refused and B survives; naming 2
    // succeeds.
    hostSets (processor, "B");
    EXPECT_EQ (now ("saveState", { juce::var ("A+knob again"), 1 }), "{ok:false,stale:true,revision:2}");
    EXPECT_EQ (processor.getSessionState(), "B");
    EXPECT_EQ (now ("saveState", { juce::var ("B+knob"), 2 }), "{ok:true}");
    EXPECT_EQ (processor.getSessionState(), "B+knob");
}

// Checks that tick emits a session event only once per host-set state, and before that tick's own
// event.
TEST_F (NativeFunctions, ATickAfterTheHostSetAStateTellsThePageOnce)
{
    // The first tick has nothing new, so only tick is recorded.
    RecordingSink sink;
    natives->tick (sink);
    hostSets (processor, "B");
    natives->tick (sink);
    natives->tick (sink);
    // The page's own saves are not announced back to it.
    now ("saveState", { juce::var ("B+knob"), 1 });
    natives->tick (sink);
    // session comes once, right before the tick that noticed it; later ticks and the page's own
    // save add only tick.
    ASSERT_EQ (sink.names(), juce::StringArray ({ "tick", "session", "tick", "tick", "tick" }));
    // The session payload carries just the revision, here 1, for the page to fetch the state
    // itself.
    EXPECT_EQ (describe (sink.events[1].second), "{revision:1}");

    // A refused state is no new state.
    const char junk[] = "VC2!\x05\0\0\0<a><b";
    // The processor refuses these bytes, so the revision does not move.
    processor.setStateInformation (junk, sizeof (junk));
    natives->tick (sink);
    // Six means exactly one more tick and no second session event.
    EXPECT_EQ (sink.names().size(), 6);
}

// Checks the recording functions from idle through one captured second to the stored take.
TEST_F (NativeFunctions, RecordingAnswersAndStoresTheTake)
{
    // Idle status: not capturing, zero seconds, not full, and a 180-second limit.
    EXPECT_EQ (now ("recordStatus"), "{capturing:false,seconds:0.0,full:false,maxSeconds:180}");
    // Stopping without a take answers an empty object and stores nothing.
    EXPECT_EQ (now ("stopRecord"), "{}");
    EXPECT_FALSE (blobs.contains ("capture.wav"));

    // Capture needs a prepared processor; 48000 Hz with 480-sample blocks.
    processor.prepareToPlay (48000.0, 480);
    EXPECT_EQ (now ("startRecord"), "void");
    EXPECT_TRUE ((bool) processor.captureStatus()["capturing"]);

    juce::AudioBuffer<float> buffer (2, 480);
    juce::MidiBuffer midi;

    // 100 blocks of 480 samples are 48000 samples, exactly one second at 48000 Hz, which is why
    // seconds is 1.0 after stopping.
    for (int block = 0; block < 100; ++block)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 480; ++i)
                buffer.setSample (c, i, 0.25f * std::sin (0.05f * (float) (block * 480 + i)));

        processor.processBlock (buffer, midi);
    }

    // The take is stored under capture.wav and reported with its length.
    EXPECT_EQ (now ("stopRecord"), "{url:\"capture.wav\",seconds:1.0}");
    const auto wav = blobs.copy ("capture.wav");
    ASSERT_TRUE (wav.has_value());
    // A WAV file begins with the four bytes RIFF, so this shows a WAV container was written.
    EXPECT_EQ (juce::String (reinterpret_cast<const char*> (wav->data()), 4), "RIFF");
}

//==============================================================================
TEST_F (NativeFunctions, TranscribeConvertsAndClampsItsArguments)
{
    // Each case shares the same audio text; only the later arguments vary.
    const auto audio = base64Of (bytesOf ("audio bytes"));

    // Expected values as startJob should receive them: high-pass, low-pass, stem, semitones,
    // auto-tune, cents and mono.
    struct Case { Args args; float hp, lp; int stem, semis; bool autoTune; float cents; bool mono; };
    // Argument 1 is the blob key and is left empty so the Base64 is used. Clamping shown:
    // frequencies to 0 through 20000, stem to 0 through 2, semitones to −24 through 24, cents to
    // −50 through 50. Text is parsed as a number, abc reads as 0, 2.9 truncates to stem 2, and
    // auto-tune defaults to true when void.
    const Case cases[] = {
        { { audio }, 0, 0, 0, 0, true, 0, false },                                   // only Base64: defaults
        { { audio, "", 30000, 100, 5, -40, 0, 80, 1 }, 20000, 100, 2, -24, false, 50, true },
        { { audio, "", -5, 25000, -1, 40, 1, -80, 0 }, 0, 20000, 0, 24, true, -50, false },
        { { audio, "", "120.5", "abc", "1", "-3", "0", "12.5", "7" }, 120.5f, 0, 1, -3, false, 12.5f, true },
        { { audio, juce::var(), 440.0, juce::var(), 2.9, juce::var(), juce::var(), juce::var(), true }, 440, 0, 2, 0, true, 0, true },
    };

    // Indexes are used so each started entry can be matched to its case, and as the failure label.
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& c = cases[i];
        // Every case is accepted; started must grow by exactly one each time.
        EXPECT_EQ (now ("transcribeNative", c.args), "{ok:true}") << i;
        ASSERT_EQ (fake.started.size(), i + 1);
        const auto& s = fake.started.back();
        EXPECT_EQ (s.audio, bytesOf ("audio bytes")) << i;
        EXPECT_FLOAT_EQ (s.highPass, c.hp) << i;
        EXPECT_FLOAT_EQ (s.lowPass, c.lp) << i;
        EXPECT_EQ (s.stem, c.stem) << i;
        EXPECT_EQ (s.semitones, c.semis) << i;
        EXPECT_EQ (s.autoTune, c.autoTune) << i;
        EXPECT_FLOAT_EQ (s.cents, c.cents) << i;
        EXPECT_EQ (s.mono, c.mono) << i;
    }
}

// The second argument names a stored blob; the job gets that blob's bytes, and the blob stays
// stored.
TEST_F (NativeFunctions, TranscribeTakesABlobByKeyAndLeavesItStored)
{
    blobs.store ("input.wav", "RIFFdata", 8);

    // Empty Base64 plus a key: the audio comes from the blob.
    EXPECT_EQ (now ("transcribeNative", { "", "input.wav" }), "{ok:true}");
    ASSERT_EQ (fake.started.size(), 1u);
    EXPECT_EQ (fake.started[0].audio, bytesOf ("RIFFdata"));
    EXPECT_TRUE (blobs.contains ("input.wav"));
    // A started job becomes the current job that tick will report on.
    EXPECT_TRUE (natives->hasCurrentJob());

    // A key wins over Base64, even when it names nothing.
    EXPECT_EQ (now ("transcribeNative", { base64Of (bytesOf ("x")), "missing.wav" }), "{ok:false}");
    EXPECT_EQ (fake.started.size(), 1u);
}

// Each case must answer {ok:false}, start nothing and leave no current job.
TEST_F (NativeFunctions, TranscribeRefusesWithoutBytesRuntimeOrThread)
{
    // Valid audio, used where the refusal must come from the runtime or thread switch instead.
    const auto audio = base64Of (bytesOf ("audio"));

    struct Case { const char* label; Args args; bool runtime, threadFails; };
    // The first five lack usable bytes; no runtime is refused before starting; no thread is the
    // start throwing.
    const Case cases[] = {
        { "no arguments", {}, true, false },
        { "empty text", { "" }, true, false },
        { "empty text and key", { "", "" }, true, false },
        { "not Base64", { "%%%%" }, true, false },
        { "unknown key", { "", "nothing.wav" }, true, false },
        { "no runtime", { audio }, false, false },
        { "no thread", { audio }, true, true },
    };

    for (const auto& c : cases)
    {
        // Switches are set per case, so the no-thread case runs with the runtime back on.
        fake.runtime = c.runtime;
        fake.threadFails = c.threadFails;
        EXPECT_EQ (now ("transcribeNative", c.args), "{ok:false}") << c.label;
        EXPECT_TRUE (fake.started.empty()) << c.label;
        EXPECT_FALSE (natives->hasCurrentJob()) << c.label;
    }
}

//==============================================================================
TEST_F (NativeFunctions, TickReportsAFinishedJobOnceBeforeItsTick)
{
    // Prepared so the tick payload carries the processor's fields, here all at rest.
    processor.prepareToPlay (44100.0, 256);
    ASSERT_EQ (now ("transcribeNative", { base64Of (bytesOf ("a")) }), "{ok:true}");
    auto job = fake.jobs.back();

    RecordingSink sink;
    // While running, each tick carries the job's progress as nat, read at the time of that tick.
    job->progress = 0.25f;
    natives->tick (sink);
    job->progress = 0.5f;
    natives->tick (sink);
    ASSERT_EQ (sink.names(), juce::StringArray ({ "tick", "tick" }));
    // The tick payload combines meter level, the record status, host tempo and job progress, in
    // this order.
    EXPECT_EQ (describe (sink.events[0].second),
               "{meter:0.0,rec:{capturing:false,seconds:0.0,full:false,maxSeconds:180},hostBpm:0.0,nat:0.25}");
    EXPECT_EQ (describe (sink.events[1].second["nat"]), "0.5");

    // Two frames of output: per frame, noteColumns floats for frames and for onsets and
    // contourColumns for contours.
    job->numFrames = 2;
    for (int i = 0; i < 2 * orvane::noteColumns; ++i)
    {
        job->frames.push_back ((float) i);
        job->onsets.push_back ((float) -i);
    }
    // Contour values differ from the other arrays, so a mix-up in the blob's layout would show in
    // the memcmp.
    for (int i = 0; i < 2 * orvane::contourColumns; ++i)
        job->contours.push_back (0.5f * (float) i);
    job->timeScale = 0.75f;
    job->tuning = -12.5f;
    // finish publishes the results; the next tick must report them once.
    job->finish();

    sink.events.clear();
    natives->tick (sink);
    natives->tick (sink);
    // native-done comes before the tick of the same call, and the second tick reports nothing
    // more.
    ASSERT_EQ (sink.names(), juce::StringArray ({ "native-done", "tick", "tick" }));
    // url names the output blob, n the frame count, plus the job's time scale and tuning.
    EXPECT_EQ (describe (sink.events[0].second), "{url:\"bp-out.bin\",n:2,timeScale:0.75,tuning:-12.5}");
    // After the report the job is dropped, so ticks no longer carry progress.
    EXPECT_FALSE (sink.events[1].second.hasProperty ("nat"));
    EXPECT_FALSE (natives->hasCurrentJob());

    const auto blob = blobs.copy ("bp-out.bin");
    ASSERT_TRUE (blob.has_value());
    // 2 frames × 440 floats × 4 bytes; the test relies on 2 × noteColumns + contourColumns being
    // 440.
    ASSERT_EQ (blob->size(), 2u * 440u * 4u);
    std::vector<float> expected (job->frames);
    expected.insert (expected.end(), job->onsets.begin(), job->onsets.end());
    expected.insert (expected.end(), job->contours.begin(), job->contours.end());
    EXPECT_EQ (std::memcmp (blob->data(), expected.data(), blob->size()), 0);
    // A job with no stem audio stores no stem blob.
    EXPECT_FALSE (blobs.contains ("stem.pcm"));
}

TEST_F (NativeFunctions, TickHandsOnAStemAndReportsFailures)
{
    // The fifth argument, stem 2, asks for a separated stem; the job gets it and the report
    // carries its fields.
    ASSERT_EQ (now ("transcribeNative", { base64Of (bytesOf ("a")), "", 0, 0, 2 }), "{ok:true}");
    auto job = fake.jobs.back();
    job->numFrames = 0;
    // Three samples at 4 bytes each give the 12-byte stem blob checked below.
    job->stemAudio = { 0.5f, -0.25f, 1.0f };
    job->stemRate = 44100.0;
    job->finish();

    RecordingSink sink;
    natives->tick (sink);
    ASSERT_EQ (sink.names(), juce::StringArray ({ "native-done", "tick" }));
    // A job with zero frames still reports done; stem fields add the key, the sample rate and the
    // length in samples.
    EXPECT_EQ (describe (sink.events[0].second),
               "{url:\"bp-out.bin\",n:0,timeScale:1.0,tuning:0.0,stemUrl:\"stem.pcm\",stemRate:44100.0,stemLen:3}");
    const auto stem = blobs.copy ("stem.pcm");
    ASSERT_TRUE (stem.has_value());
    // Samples are stored as raw floats, byte for byte as the job holds them.
    ASSERT_EQ (stem->size(), 12u);
    EXPECT_EQ (std::memcmp (stem->data(), job->stemAudio.data(), 12), 0);

    ASSERT_EQ (now ("transcribeNative", { base64Of (bytesOf ("b")) }), "{ok:true}");
    // A failed job reports native-fail with the job's reason, once, before the tick of that call.
    fake.jobs.back()->fail ("audio too short");
    sink.events.clear();
    natives->tick (sink);
    natives->tick (sink);
    ASSERT_EQ (sink.names(), juce::StringArray ({ "native-fail", "tick", "tick" }));
    EXPECT_EQ (describe (sink.events[0].second), "{reason:\"audio too short\"}");
}

// Starting a second job replaces the first as the one that gets reported.
TEST_F (NativeFunctions, OnlyTheNewestJobIsReportedAndClosingDropsIt)
{
    ASSERT_EQ (now ("transcribeNative", { base64Of (bytesOf ("first")) }), "{ok:true}");
    ASSERT_EQ (now ("transcribeNative", { base64Of (bytesOf ("second")) }), "{ok:true}");
    auto first = fake.jobs[0];
    auto second = fake.jobs[1];

    // The first job's failure is never reported, since only the newest job is watched.
    first->fail ("never seen");
    RecordingSink sink;
    natives->tick (sink);
    // Only tick, and its nat comes from the still-running second job.
    ASSERT_EQ (sink.names(), juce::StringArray ({ "tick" }));
    EXPECT_TRUE (sink.events[0].second.hasProperty ("nat"));

    // Closing lets go of the running job without a word.
    EXPECT_EQ (second.use_count(), 3); // this test, the fake, the functions
    natives.reset();
    EXPECT_EQ (second.use_count(), 2);
    EXPECT_EQ (sink.events.size(), 1u);
}

//==============================================================================
TEST_F (NativeFunctions, ChooseAudioFileStoresTheFileUnderItsExtension)
{
    // The dialog's settings are checked on the first request; its answer is never delivered, so
    // that answer stays open.
    call ("chooseAudioFile");
    ASSERT_EQ (fake.dialogs.size(), 1u);
    EXPECT_EQ (fake.dialogs[0].title, "Choose audio to transcribe");
    EXPECT_EQ (fake.dialogs[0].initial, juce::File());
    // Each audio extension in both lower and upper case.
    EXPECT_EQ (fake.dialogs[0].filters,
               "*.wav;*.WAV;*.aif;*.AIF;*.aiff;*.AIFF;*.flac;*.FLAC;*.mp3;*.MP3;*.ogg;*.OGG;*.m4a;*.M4A");
    // Open mode for single files only.
    EXPECT_EQ (fake.dialogs[0].flags, juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles);

    struct Case { juce::String chosen; const char* content; juce::String answer; const char* key; };
    // The key is input plus the lower-cased extension, or just input without one; name is the
    // original file name. An empty file, a cancel, a missing file and a folder all answer {} and
    // store nothing.
    const Case cases[] = {
        { "Song.MP3", "ID3 bytes", "{url:\"input.mp3\",name:\"Song.MP3\"}", "input.mp3" },
        { "noext", "bytes", "{url:\"input\",name:\"noext\"}", "input" },
        { "empty.wav", "", "{}", nullptr },
        { "", nullptr, "{}", nullptr },              // cancelled
        { "missing.wav", nullptr, "{}", nullptr },
        { "sub", nullptr, "{}", nullptr },           // a folder
    };
    // The folder case needs a real folder, so it must not be answered as missing.
    fake.root.getChildFile ("sub").createDirectory();

    for (const auto& c : cases)
    {
        // Clears every key a previous case could have stored, so blobs.size counts only this
        // case's result.
        blobs.free ("input.mp3");
        blobs.free ("input");
        blobs.free ("input.wav");
        // A cancel gets no file; cases with content are written first; the rest are named but
        // never created.
        const auto chosen = c.chosen.isEmpty() ? juce::File()
                          : c.content != nullptr ? file (c.chosen, c.content)
                                                 : fake.root.getChildFile (c.chosen);
        auto answer = call ("chooseAudioFile");
        EXPECT_EQ (answer->calls, 0) << c.chosen;
        // The answer only arrives when the dialog is closed, which the call count before and after
        // shows.
        chooseInLastDialog (c.chosen.isEmpty() ? juce::Array<juce::File>() : juce::Array<juce::File> { chosen });
        EXPECT_EQ (answer->calls, 1) << c.chosen;
        EXPECT_EQ (describe (answer->value), c.answer) << c.chosen;
        EXPECT_EQ (blobs.size(), c.key != nullptr ? 1u : 0u) << c.chosen;

        if (c.key != nullptr)
        {
            const auto stored = blobs.copy (c.key);
            ASSERT_TRUE (stored.has_value());
            EXPECT_EQ (juce::String (reinterpret_cast<const char*> (stored->data()), stored->size()), c.content);
        }
    }
}

// Covers chooseAudioFile, batchPickInputs in file and folder mode, and batchReadFile.
TEST_F (NativeFunctions, PipesAndDevicesAreNeverRead)
{
    // Reading either would hang the host: a pipe waits for a writer, a device never ends.
    const auto pipe = fake.root.getChildFile ("pipe.wav");
    // Creates a named pipe; this and /dev/zero make the test depend on a POSIX system.
    ASSERT_EQ (mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);
    // A character device that yields bytes without end.
    const juce::File zero ("/dev/zero");

    for (const auto& chosen : { pipe, zero })
    {
        auto answer = call ("chooseAudioFile");
        chooseInLastDialog ({ chosen });
        EXPECT_EQ (describe (answer->value), "{}") << chosen.getFullPathName();

        answer = call ("batchPickInputs");
        chooseInLastDialog ({ chosen });
        EXPECT_EQ (describe (answer->value), "{files:[]}") << chosen.getFullPathName();
        EXPECT_EQ (now ("batchReadFile", { chosen.getFullPathName() }), "{ok:false}");
    }

    // The test folder now holds only the pipe, and a folder listing must skip it too.
    auto answer = call ("batchPickInputs", { "folder" });
    chooseInLastDialog ({ fake.root });
    EXPECT_EQ (describe (answer->value), "{files:[]}");
    EXPECT_EQ (blobs.size(), 0u);
}

// Four dialogs are opened and the functions are then destroyed; answering the dialogs afterwards
// must neither answer the page nor act on files.
TEST_F (NativeFunctions, DialogAnswersAfterClosingGoNowhere)
{
    const auto audio = file ("a.wav", "RIFF");
    const auto midi = base64Of (bytesOf ("MThd"));
    // Each of these functions opens a dialog, and none has answered yet.
    std::vector<std::shared_ptr<Answer>> answers {
        call ("chooseAudioFile"), call ("saveMidi", { midi }), call ("batchPickInputs"), call ("batchPickOutputDir")
    };
    ASSERT_EQ (fake.dialogCallbacks.size(), 4u);

    // The fake still holds every callback, so they can be invoked after the functions are gone.
    natives.reset();

    // Each callback receives the same WAV file, which every dialog would otherwise have acted on.
    for (auto& callback : fake.dialogCallbacks)
        callback ({ audio });

    for (const auto& answer : answers)
        EXPECT_EQ (answer->calls, 0);

    EXPECT_EQ (blobs.size(), 0u);
    // saveMidi would have written a.mid next to the chosen file, so its absence shows the callback
    // did nothing.
    EXPECT_FALSE (audio.withFileExtension ("mid").exists());
}

//==============================================================================
TEST_F (NativeFunctions, SaveMidiProposesALegalNameInTheMusicFolder)
{
    // Only the dialog is checked here; it is never answered.
    const auto midi = base64Of (bytesOf ("MThd"));
    struct Case { Args args; const char* proposed; };
    // Surrounding spaces are trimmed and characters unsafe in file names removed, a/b:c becomes
    // abc; a name left empty falls back to transcription.mid.
    const Case cases[] = {
        { { midi, "  my take  " }, "my take.mid" },
        { { midi, "a/b:c" }, "abc.mid" },
        { { midi }, "transcription.mid" },
        { { midi, "" }, "transcription.mid" },
        { { midi, "   " }, "transcription.mid" },
        { { midi, "???" }, "transcription.mid" },
        { { midi, "\"#@,;:<>*^|?\\/" }, "transcription.mid" },
    };

    for (const auto& c : cases)
    {
        const auto answer = call ("saveMidi", c.args);
        EXPECT_EQ (answer->calls, 0);
        ASSERT_FALSE (fake.dialogs.empty());
        const auto& dialog = fake.dialogs.back();
        EXPECT_EQ (dialog.initial, fake.root.getChildFile ("Music").getChildFile (c.proposed)) << c.proposed;
        EXPECT_EQ (dialog.title, juce::String::fromUTF8 ("Save MIDI as\xe2\x80\xa6"));
        EXPECT_EQ (dialog.filters, "*.mid;*.MID");
        EXPECT_EQ (dialog.flags, juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                                     | juce::FileBrowserComponent::warnAboutOverwriting);
    }
}

// Checks what saveMidi writes for each dialog answer, and that bad bytes are refused before a
// dialog opens.
TEST_F (NativeFunctions, SaveMidiWritesWithAMidExtensionOrNothing)
{
    // The decoded bytes are compared later, so four leading bytes of the header are enough.
    const auto bytes = bytesOf ("MThd\0\0\0\6");
    const auto midi = base64Of (bytes);

    auto answer = call ("saveMidi", { midi, "x" });
    // The chosen extension is replaced by .mid, so song.mid is written and song.txt is never
    // created.
    chooseInLastDialog ({ fake.root.getChildFile ("song.txt") });
    EXPECT_EQ (describe (answer->value), "{ok:true}");
    EXPECT_FALSE (fake.root.getChildFile ("song.txt").exists());
    juce::MemoryBlock written;
    ASSERT_TRUE (fake.root.getChildFile ("song.mid").loadFileAsData (written));
    EXPECT_EQ (written, bytes);

    // Saving again over the same name replaces the file.
    answer = call ("saveMidi", { base64Of (bytesOf ("MThd2")) });
    chooseInLastDialog ({ fake.root.getChildFile ("song.mid") });
    EXPECT_EQ (describe (answer->value), "{ok:true}");
    EXPECT_EQ (fake.root.getChildFile ("song.mid").loadFileAsString(), "MThd2");

    // Closing the dialog without a file answers {ok:false}.
    answer = call ("saveMidi", { midi });
    chooseInLastDialog ({});
    EXPECT_EQ (describe (answer->value), "{ok:false}");

    // The .mid target is a folder, so the write cannot happen and the answer is {ok:false}.
    fake.root.getChildFile ("dir.mid").createDirectory();
    answer = call ("saveMidi", { midi });
    chooseInLastDialog ({ fake.root.getChildFile ("dir") });
    EXPECT_EQ (describe (answer->value), "{ok:false}");

    const auto dialogsBefore = fake.dialogs.size();

    // Missing, empty, invalid or void bytes answer at once, without opening a dialog, as the
    // unchanged dialog count shows.
    for (const auto& args : { Args {}, Args { "" }, Args { "not base64!" }, Args { juce::var(), "name" } })
        EXPECT_EQ (now ("saveMidi", args), "{ok:false}");

    EXPECT_EQ (fake.dialogs.size(), dialogsBefore);
}

// Drag exports go to the private OrvaneDrags folder; a taken name gets (2), (3) and so on before
// the extension.
TEST_F (NativeFunctions, DragMidiNumbersItsFilesInThePrivateFolder)
{
    const auto bytes = bytesOf ("MThd");
    const auto midi = base64Of (bytes);
    // The private folder the fake gives for OrvaneDrags lies under root/cache.
    const auto drags = fake.root.getChildFile ("cache/OrvaneDrags");

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (now ("dragMidi", { midi, "bass" }), "{ok:true}");

    // A name that cleans to nothing falls back to orvane, and so does a missing name, so the
    // second of these becomes orvane(2).mid.
    EXPECT_EQ (now ("dragMidi", { midi, "???" }), "{ok:true}");
    EXPECT_EQ (now ("dragMidi", { midi }), "{ok:true}");
    EXPECT_EQ (now ("dragMidi", { midi, " a/b " }), "{ok:true}");

    juce::StringArray names;
    for (const auto& f : drags.findChildFiles (juce::File::findFiles, false))
        names.add (f.getFileName());
    // Case-sensitive sort puts ab before bass and bass(2) before bass.mid, since an opening
    // parenthesis sorts before a dot.
    names.sort (false);
    EXPECT_EQ (names, juce::StringArray ({ "ab.mid", "bass(2).mid", "bass(3).mid", "bass.mid", "orvane(2).mid", "orvane.mid" }));

    juce::MemoryBlock written;
    ASSERT_TRUE (drags.getChildFile ("bass(3).mid").loadFileAsData (written));
    EXPECT_EQ (written, bytes);

    EXPECT_TRUE (fake.copiedTexts.isEmpty());
}

// The drag runs as a posted task, after the answer; if the functions are destroyed first, it never
// starts, though its file is already written.
TEST_F (NativeFunctions, DragStartsAfterTheAnswerAndOnlyWhileTheEditorLives)
{
    const auto midi = base64Of (bytesOf ("MThd"));
    const auto drags = fake.root.getChildFile ("cache/OrvaneDrags");
    // Clears anything already queued, so the later checks see only tasks posted by this test.
    runPostedTasks();

    // Nothing is dragged until posted tasks run.
    EXPECT_EQ (now ("dragMidi", { midi, "lead" }), "{ok:true}");
    EXPECT_TRUE (fake.drags.isEmpty());
    runPostedTasks();
    EXPECT_EQ (fake.drags, juce::Array<juce::File> { drags.getChildFile ("lead.mid") });

    EXPECT_EQ (now ("dragMidi", { midi, "lead" }), "{ok:true}");
    auto* desktopDrags = &fake.drags;
    // The second drag is still queued when the functions go, so running the queue must not add it.
    natives.reset();
    runPostedTasks();
    EXPECT_EQ (desktopDrags->size(), 1);
    // The second export was written before the answer, with its numbered name.
    EXPECT_TRUE (drags.getChildFile ("lead(2).mid").existsAsFile());
}

TEST_F (NativeFunctions, PrepareDragMidiWritesEachExportOnceAndAnswersItsAddress)
{
    const auto midi = base64Of (bytesOf ("MThd"));
    const auto other = base64Of (bytesOf ("MThd2"));
    const auto drags = fake.root.getChildFile ("cache/OrvaneDrags");
    // The address is the drag folder's path followed by the name, where a space appears as %20.
    const auto uriOf = [&drags] (const char* name) { return "{ok:true,uri:\"file://" + drags.getFullPathName() + "/" + name + "\"}"; };

    EXPECT_EQ (now ("prepareDragMidi", { midi, "my take" }), uriOf ("my%20take.mid"));
    // Identical bytes and name give the same file rather than a numbered copy.
    EXPECT_EQ (now ("prepareDragMidi", { midi, "my take" }), uriOf ("my%20take.mid")) << "the same export: the same file";
    EXPECT_EQ (now ("prepareDragMidi", { other, "my take" }), uriOf ("my%20take(2).mid")) << "new bytes: a new file";
    EXPECT_EQ (now ("prepareDragMidi", { other, "lead" }), uriOf ("lead.mid")) << "a new name: a new file";
    EXPECT_EQ (drags.getChildFile ("my take(2).mid").loadFileAsString(), "MThd2");
    // Three files: my take.mid, my take(2).mid and lead.mid.
    EXPECT_EQ (drags.getNumberOfChildFiles (juce::File::findFiles), 3);

    // A prepared file that has gone is written again.
    ASSERT_TRUE (drags.getChildFile ("lead.mid").deleteFile());
    EXPECT_EQ (now ("prepareDragMidi", { other, "lead" }), uriOf ("lead.mid"));
    EXPECT_TRUE (drags.getChildFile ("lead.mid").existsAsFile());

    runPostedTasks();
    EXPECT_TRUE (fake.drags.isEmpty()) << "preparing starts no drag";
}

// Each export function must refuse missing or invalid bytes and a private folder the desktop
// cannot provide.
TEST_F (NativeFunctions, ExportsRefuseBadBytesAndUnsafeFolders)
{
    const auto midi = base64Of (bytesOf ("MThd"));

    for (const auto* name : { "dragMidi", "prepareDragMidi", "copyMidi" })
    {
        // Missing, empty, non-Base64 and malformed Base64 arguments.
        for (const auto& args : { Args {}, Args { "" }, Args { "@@@@" }, Args { "QQ=" } })
            EXPECT_EQ (now (name, args), "{ok:false}") << name;

        // The switch is reset right after, so the next function starts with folders allowed again.
        fake.refusePrivateFolders = true;
        EXPECT_EQ (now (name, { midi, "x" }), "{ok:false}") << name;
        fake.refusePrivateFolders = false;
    }

    // Either no cache folder was made or it is empty, so no refused call left a file behind.
    EXPECT_FALSE (fake.root.getChildFile ("cache").exists()
                  && fake.root.getChildFile ("cache").getNumberOfChildFiles (juce::File::findFilesAndDirectories) > 0);
    EXPECT_TRUE (fake.copiedTexts.isEmpty());

    // A drag folder that is open to others is not written into.
    const auto drags = fake.root.getChildFile ("cache/OrvaneDrags");
    ASSERT_TRUE (drags.createDirectory());
    // Makes the drag folder writable by everyone; the private-folder check must then reject it.
    ASSERT_EQ (chmod (drags.getFullPathName().toRawUTF8(), 0777), 0);
    EXPECT_EQ (now ("dragMidi", { midi, "x" }), "{ok:false}");
    EXPECT_EQ (drags.getNumberOfChildFiles (juce::File::findFiles), 0);
}

TEST_F (NativeFunctions, CopyMidiWritesTheFileAndPutsItsAddressOnTheClipboard)
{
    const auto midi = base64Of (bytesOf ("MThd"));
    const auto exports = fake.root.getChildFile ("cache/VelkoExports");

    // Without a name the file is velko.mid; with one, the name is used.
    const auto first = now ("copyMidi", { midi });
    const auto second = now ("copyMidi", { midi, "my song" });
    EXPECT_EQ (first, "{ok:false,path:\"" + exports.getChildFile ("velko.mid").getFullPathName() + "\"}");
    EXPECT_EQ (second, "{ok:false,path:\"" + exports.getChildFile ("my song.mid").getFullPathName() + "\"}");
    EXPECT_EQ (exports.getChildFile ("my song.mid").loadFileAsString(), "MThd");
    juce::StringArray expectedTexts;
    expectedTexts.add ("file://" + exports.getChildFile ("velko.mid").getFullPathName());
    // The clipboard address escapes the space as %20, while velko.mid needs no escaping.
    expectedTexts.add ("file://" + exports.getFullPathName() + "/my%20song.mid");
    EXPECT_EQ (fake.copiedTexts, expectedTexts);
}

// openFolder accepts only an absolute path to an existing folder and passes that folder to the
// desktop unchanged.
TEST_F (NativeFunctions, OpenFolderOnlyOpensAnExistingFolderByItsName)
{
    // A folder name full of shell and quoting characters must still open as the folder it names.
    const auto odd = fake.root.getChildFile ("$(touch pwned) `id` \"q\" 'q'");
    ASSERT_TRUE (odd.createDirectory());
    const auto plain = file ("program.sh", "#!/bin/sh\n");

    struct Case { Args args; const char* answer; };
    // Missing, empty, a file, a missing folder, a relative path and an option-like text are
    // refused; the test folder and the odd folder are accepted.
    const Case cases[] = {
        { {}, "{ok:false}" },
        { { "" }, "{ok:false}" },
        { { plain.getFullPathName() }, "{ok:false}" },
        { { fake.root.getChildFile ("missing").getFullPathName() }, "{ok:false}" },
        { { "relative/folder" }, "{ok:false}" },
        { { "-h" }, "{ok:false}" },
        { { fake.root.getFullPathName() }, "{ok:true}" },
        { { odd.getFullPathName() }, "{ok:true}" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (now ("openFolder", c.args), c.answer) << (c.args.isEmpty() ? "none" : c.args[0].toString());

    // Only the two accepted folders reached the desktop, in call order.
    EXPECT_EQ (fake.openedFolders, juce::Array<juce::File> ({ fake.root, odd }));
}

//==============================================================================
TEST_F (NativeFunctions, PickInputsChoosesTheDialogByExactMode)
{
    // The mode must equal folder exactly; a different case, another word or a leading space falls
    // back to file mode.
    struct Case { Args args; bool folder; };
    const Case cases[] = {
        { {}, false }, { { "folder" }, true }, { { "Folder" }, false }, { { "files" }, false }, { { " folder" }, false },
    };

    for (const auto& c : cases)
    {
        call ("batchPickInputs", c.args);
        const auto expected = OrvaneNativeFunctions::inputsDialog (c.folder);
        EXPECT_EQ (fake.dialogs.back().title, c.folder ? "Choose a folder of audio" : "Choose audio files");
        EXPECT_EQ (fake.dialogs.back().filters, expected.filters);
        EXPECT_EQ (fake.dialogs.back().flags, expected.flags);
    }

    // Folder mode selects directories without filters; file mode allows several files.
    EXPECT_EQ (OrvaneNativeFunctions::inputsDialog (true).flags,
               juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories);
    EXPECT_EQ (OrvaneNativeFunctions::inputsDialog (false).flags,
               juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles
                   | juce::FileBrowserComponent::canSelectMultipleItems);
    EXPECT_TRUE (OrvaneNativeFunctions::inputsDialog (true).filters.isEmpty());
}

// A chosen folder is listed one level deep, keeping audio files only, hidden ones included, sorted
// by name.
TEST_F (NativeFunctions, PickInputsListsAFolderWithoutDescendingInNameOrder)
{
    file ("in/zz.wav", "z");
    const auto a = file ("in/a.WAV", "a");
    file ("in/B.ogg", "B");
    const auto b = file ("in/b.mp3", "b");
    file ("in/notes.txt", "n");
    file ("in/sub/c.wav", "c");
    // Hidden files are kept, so .d.flac appears first.
    const auto hidden = file ("in/.d.flac", "d");

    auto answer = call ("batchPickInputs", { "folder" });
    chooseInLastDialog ({ fake.root.getChildFile ("in") });
    ASSERT_EQ (answer->calls, 1);
    const auto* files = answer->value["files"].getArray();
    ASSERT_NE (files, nullptr);

    juce::StringArray found;
    for (const auto& entry : *files)
    {
        // path is the first property of each entry, and name is the file name of that path.
        EXPECT_EQ (entry.getDynamicObject()->getProperties().getName (0).toString(), "path");
        EXPECT_EQ (juce::File (entry["path"].toString()).getFileName(), entry["name"].toString());
        found.add (entry["name"].toString());
    }
    // Name order, as velko takes a folder's files, whatever order the directory keeps them in.
    EXPECT_EQ (found, juce::StringArray ({ ".d.flac", "B.ogg", "a.WAV", "b.mp3", "zz.wav" }));

    // Cancelling, choosing a file in folder mode, or choosing a folder that does not exist all
    // answer an empty list.
    for (const auto& chosen : { juce::Array<juce::File>(), juce::Array<juce::File> { a },
                                juce::Array<juce::File> { fake.root.getChildFile ("nothing") } })
    {
        answer = call ("batchPickInputs", { "folder" });
        chooseInLastDialog (chosen);
        EXPECT_EQ (describe (answer->value), "{files:[]}");
    }
    (void) b;
    (void) hidden;
}

// In file mode the chosen files keep the order they were picked in; missing entries and folders
// are dropped.
TEST_F (NativeFunctions, PickInputsKeepsChosenFilesInOrder)
{
    const auto a = file ("x/zeta.wav", "1");
    const auto b = file ("x/alpha.ogg", "2");
    const auto c = file ("x/mid.m4a", "3");

    auto answer = call ("batchPickInputs");
    // Five picks: a missing file and a folder are skipped, leaving zeta, alpha and mid in pick
    // order.
    chooseInLastDialog ({ a, fake.root.getChildFile ("x/missing.wav"), b, fake.root.getChildFile ("x"), c });
    EXPECT_EQ (describe (answer->value),
               "{files:[{path:\"" + a.getFullPathName() + "\",name:\"zeta.wav\"},{path:\"" + b.getFullPathName()
                   + "\",name:\"alpha.ogg\"},{path:\"" + c.getFullPathName() + "\",name:\"mid.m4a\"}]}");

    answer = call ("batchPickInputs");
    chooseInLastDialog ({});
    EXPECT_EQ (describe (answer->value), "{files:[]}");
}

// Only an existing folder is answered as the path; anything else gives an empty path.
TEST_F (NativeFunctions, PickOutputFolderAnswersOnlyAFolder)
{
    const auto f = file ("plain.txt", "x");
    auto answer = call ("batchPickOutputDir");
    EXPECT_EQ (fake.dialogs.back().title, "Choose an output folder for the MIDI files");
    EXPECT_EQ (fake.dialogs.back().flags, juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories);
    chooseInLastDialog ({ fake.root });
    EXPECT_EQ (describe (answer->value), "{path:\"" + fake.root.getFullPathName() + "\"}");

    // Cancel, a plain file and a missing folder each answer path as the empty string.
    for (const auto& chosen : { juce::Array<juce::File>(), juce::Array<juce::File> { f },
                                juce::Array<juce::File> { fake.root.getChildFile ("gone") } })
    {
        answer = call ("batchPickOutputDir");
        chooseInLastDialog (chosen);
        EXPECT_EQ (describe (answer->value), "{path:\"\"}");
    }
}

// batchReadFile stores a picked file as batchinput plus its lower-case extension and answers the
// key.
TEST_F (NativeFunctions, BatchReadFileStoresUnderTheLowerCaseExtension)
{
    const auto flac = file ("in/Song.FLAC", "fLaC");
    const auto bare = file ("in/README", "raw");
    const auto empty = file ("in/empty.wav", "");
    // Outside every pick, so reading it must be refused even though it exists.
    const auto notChosen = file ("elsewhere/secret.wav", "RIFF");

    // Only files the user picked can be read.
    EXPECT_EQ (now ("batchReadFile", { flac.getFullPathName() }), "{ok:false}");

    auto answer = call ("batchPickInputs");
    chooseInLastDialog ({ flac, bare, empty });

    // Song.FLAC is stored as batchinput.flac; README has no extension, so its key is plain
    // batchinput.
    EXPECT_EQ (now ("batchReadFile", { flac.getFullPathName() }), "{url:\"batchinput.flac\",ok:true}");
    EXPECT_EQ (now ("batchReadFile", { bare.getFullPathName() }), "{url:\"batchinput\",ok:true}");
    EXPECT_EQ (juce::String (reinterpret_cast<const char*> (blobs.copy ("batchinput.flac")->data()), 4), "fLaC");

    // Refused: no path, an empty path, a folder, a missing file, an empty picked file, an unpicked
    // file, and a relative path.
    for (const auto& args : { Args {}, Args { "" }, Args { fake.root.getChildFile ("in").getFullPathName() },
                              Args { fake.root.getChildFile ("in/none.wav").getFullPathName() },
                              Args { empty.getFullPathName() }, Args { notChosen.getFullPathName() },
                              Args { "in/Song.FLAC" } })
        EXPECT_EQ (now ("batchReadFile", args), "{ok:false}");

    // Only the two successful reads left blobs.
    EXPECT_EQ (blobs.size(), 2u);
}

TEST_F (NativeFunctions, BatchWriteMidiWritesOnlyWhereNamed)
{
    const auto midi = base64Of (bytesOf ("MThd"));
    const auto out = fake.root.getChildFile ("out");
    // Two folders deeper than the chosen one, so a successful write must create them.
    const auto target = out.getChildFile ("new/deeper/song.mid");
    ASSERT_TRUE (out.createDirectory());

    // Nothing is written before the user chose a folder.
    EXPECT_EQ (now ("batchWriteMidi", { midi, target.getFullPathName() }), "{ok:false}");
    // Choosing out makes writes below it allowed.
    call ("batchPickOutputDir");
    chooseInLastDialog ({ out });

    const auto outPath = out.getFullPathName();
    struct Case { Args args; const char* label; };
    // Each row must be refused, whatever the reason: missing path, bad or empty bytes, a relative
    // path, the folder itself, another extension, a path climbing out with .., or an unchosen
    // folder.
    const Case cases[] = {
        { { midi }, "one argument" },
        { { juce::var ("!!"), juce::var (target.getFullPathName()) }, "not Base64" },
        { { juce::var (""), juce::var (target.getFullPathName()) }, "no bytes" },
        { { midi, "" }, "no path" },
        { { midi, "relative/song.mid" }, "relative path" },
        { { midi, outPath }, "the folder itself" },
        { { midi, juce::var (outPath + "/song.txt") }, "not a MIDI file" },
        { { midi, juce::var (outPath + "/../escaped.mid") }, "leaves the folder" },
        { { midi, juce::var (fake.root.getChildFile ("other/song.mid").getFullPathName()) }, "folder not chosen" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (now ("batchWriteMidi", c.args), "{ok:false}") << c.label;

    // None of the refusals created a file or a folder inside the chosen one.
    EXPECT_EQ (out.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    EXPECT_FALSE (fake.root.getChildFile ("escaped.mid").exists());
    EXPECT_FALSE (fake.root.getChildFile ("other").exists());
    EXPECT_FALSE (juce::File::getCurrentWorkingDirectory().getChildFile ("relative").exists());

    // Writing below the chosen folder creates new/deeper and the file, and writing again replaces
    // it.
    EXPECT_EQ (now ("batchWriteMidi", { midi, target.getFullPathName() }), "{ok:true}");
    EXPECT_EQ (target.loadFileAsString(), "MThd");
    EXPECT_EQ (now ("batchWriteMidi", { base64Of (bytesOf ("MThd again")), target.getFullPathName() }), "{ok:true}");
    EXPECT_EQ (target.loadFileAsString(), "MThd again");
    // Only one visible file remains, so the second write replaced the first instead of adding a
    // numbered copy.
    EXPECT_EQ (target.getParentDirectory().getNumberOfChildFiles (juce::File::findFiles | juce::File::ignoreHiddenFiles), 1);

    // Next to a chosen input is allowed too: that is where results go when no folder is chosen.
    const auto input = file ("music/loop.wav", "RIFF");
    call ("batchPickInputs");
    chooseInLastDialog ({ input });
    // loop.mid next to the picked loop.wav is accepted without an output folder covering it.
    EXPECT_EQ (now ("batchWriteMidi", { midi, juce::var (input.withFileExtension ("mid").getFullPathName()) }), "{ok:true}");
    EXPECT_TRUE (input.withFileExtension ("mid").existsAsFile());
}

//==============================================================================
// Real jobs through the engine the plug-in ships.
namespace
{
// Builds a mono 16-bit WAV of a sine at the given frequency and half amplitude, sampled at 22050
// Hz.
juce::MemoryBlock sineWav (double seconds, double hz)
{
    juce::MemoryBlock bytes;
    juce::WavAudioFormat wav;
    const double rate = 22050.0;
    // The sample count truncates; 1.5 seconds give 33075 samples.
    const auto samples = (int) (seconds * rate);
    juce::AudioBuffer<float> buffer (1, samples);

    for (int i = 0; i < samples; ++i)
        buffer.setSample (0, i, 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * hz * i / rate));

    {
        // The writer takes the stream; the inner scope destroys the writer before the bytes are
        // returned, so the file's header is complete.
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (new juce::MemoryOutputStream (bytes, false), rate, 1, 16, {}, 0));
        EXPECT_NE (writer, nullptr);

        // A writer that could not be created leaves the block empty, and the expectation above
        // already reports it.
        if (writer != nullptr)
            writer->writeFromAudioSampleBuffer (buffer, 0, samples);
    }

    return bytes;
}

// Same fixture, but the runtime check and job start go through the engine executable the build
// points to.
class EngineJobs : public NativeFunctions
{
protected:
    void SetUp() override
    {
        NativeFunctions::SetUp();
        // VELKO_ENGINE_EXECUTABLE is supplied by the build as the engine's path.
        engine = juce::File (VELKO_ENGINE_EXECUTABLE);
        ASSERT_TRUE (engine.existsAsFile());

        auto desktop = fake.make();
        // Availability comes from probing the engine, not from the fake's switch.
        desktop.runtimeAvailable = [this] { return orvane::probeInferenceRuntime (engine); };
        // Real jobs are still added to fake.jobs, so tests can read their results and states.
        desktop.startJob = [this] (juce::MemoryBlock&& audio, float hp, float lp, int stem, int semis, bool autoTune,
                                   float cents, bool mono)
        {
            auto job = orvane::startNativeJobWith (engine, std::move (audio), hp, lp, stem, semis, autoTune, cents, mono);
            fake.jobs.push_back (job);
            return job;
        };
        // Replaces the functions built by the base SetUp with ones using the engine-backed
        // desktop.
        natives = std::make_unique<OrvaneNativeFunctions> (processor, blobs, std::move (desktop));
    }

    /** Ticks as the editor's timer does until a job's outcome is reported (or a generous cap). */
    void tickUntilReported (RecordingSink& sink)
    {
        // 6000 ticks at 50 ms allow about five minutes before the test gives up.
        for (int i = 0; i < 6000; ++i)
        {
            natives->tick (sink);

            if (sink.names().contains ("native-done") || sink.names().contains ("native-fail"))
                return;

            // Waits as the editor's timer would between ticks.
            juce::Thread::sleep (OrvaneWebEditor_timerMs);
        }

        ADD_FAILURE() << "no job outcome reported";
    }

    // Fixed at 50 ms for these tests.
    static constexpr int OrvaneWebEditor_timerMs = 50;
    juce::File engine;
};

// Reads a blob as floats; a missing key gives an empty vector, and trailing bytes short of a whole
// float are ignored.
std::vector<float> blobFloats (const OrvaneBlobStore& blobs, const juce::String& key)
{
    const auto bytes = blobs.copy (key);
    std::vector<float> result;

    if (bytes.has_value())
    {
        result.resize (bytes->size() / sizeof (float));
        std::memcpy (result.data(), bytes->data(), result.size() * sizeof (float));
    }

    return result;
}

// Joins a job's arrays in the same order as the output blob: frames, onsets, contours.
std::vector<float> jobFloats (const orvane::NativeJob& job)
{
    std::vector<float> all (job.frames);
    all.insert (all.end(), job.onsets.begin(), job.onsets.end());
    all.insert (all.end(), job.contours.begin(), job.contours.end());
    return all;
}
} // namespace

// One and a half seconds of 440 Hz sine: progress stays between 0 and 1, then one native-done and
// a final tick.
TEST_F (EngineJobs, ARealJobReportsProgressThenItsActivations)
{
    // The audio goes over as Base64 text, as the page would send it.
    ASSERT_EQ (now ("transcribeNative", { base64Of (sineWav (1.5, 440.0)) }), "{ok:true}");
    RecordingSink sink;
    tickUntilReported (sink);

    const auto names = sink.names();
    ASSERT_GE (names.size(), 2);
    EXPECT_EQ (names[names.size() - 2], "native-done");
    EXPECT_EQ (names[names.size() - 1], "tick");

    // Every event before the last two is a tick carrying progress.
    for (size_t i = 0; i + 2 < sink.events.size(); ++i)
    {
        EXPECT_EQ (sink.events[i].first, "tick");
        const auto nat = (double) sink.events[i].second["nat"];
        EXPECT_TRUE (sink.events[i].second.hasProperty ("nat")) << i;
        EXPECT_GE (nat, 0.0);
        EXPECT_LE (nat, 1.0);
    }

    EXPECT_FALSE (sink.events.back().second.hasProperty ("nat"));

    const auto& done = sink.events[sink.events.size() - 2].second;
    const auto& job = *fake.jobs.back();
    // Over 100 frames for 1.5 s of audio, and n equals the job's frame count.
    EXPECT_EQ ((int) done["n"], job.numFrames);
    EXPECT_GT (job.numFrames, 100);
    // Four properties: url, n, timeScale and tuning; no stem was asked for, so no stem fields.
    EXPECT_EQ (done.getDynamicObject()->getProperties().size(), 4);
    EXPECT_EQ (blobFloats (blobs, "bp-out.bin"), jobFloats (job));
    // 440 floats per frame, matching the layout checked in the fake job tests.
    EXPECT_EQ (blobFloats (blobs, "bp-out.bin").size(), (size_t) job.numFrames * 440u);
}

// Two real jobs of different lengths run together; only the second, newer one is reported.
TEST_F (EngineJobs, OfTwoRequestsOnlyTheSecondIsReported)
{
    ASSERT_EQ (now ("transcribeNative", { base64Of (sineWav (1.0, 220.0)) }), "{ok:true}");
    // Three seconds instead of one gives a different frame count, so the report can be told apart
    // from the first job's.
    ASSERT_EQ (now ("transcribeNative", { base64Of (sineWav (3.0, 330.0)) }), "{ok:true}");
    auto first = fake.jobs[0];
    auto second = fake.jobs[1];

    RecordingSink sink;
    tickUntilReported (sink);

    // Let the first job end too, then tick again: it must stay silent.
    while (first->state.load() == orvane::Running)
        juce::Thread::sleep (20);

    // Extra ticks after the first job has ended show its outcome is never reported.
    natives->tick (sink);
    natives->tick (sink);

    int reports = 0;
    for (const auto& name : sink.names())
        reports += name == "native-done" ? 1 : 0;
    EXPECT_EQ (reports, 1);
    EXPECT_FALSE (sink.names().contains ("native-fail"));
    ASSERT_EQ (second->state.load(), orvane::Done);
    // If the counts were equal, the blob comparison below could not tell the jobs apart.
    EXPECT_NE (first->numFrames, second->numFrames);
    const auto done = sink.events[(size_t) sink.names().indexOf ("native-done")].second;
    EXPECT_EQ ((int) done["n"], second->numFrames);
    EXPECT_EQ (blobFloats (blobs, "bp-out.bin"), jobFloats (*second));
}

// Text bytes given as audio make the engine job fail, reported once with the engine's reason.
TEST_F (EngineJobs, BytesThatAreNoAudioEndInNativeFail)
{
    ASSERT_EQ (now ("transcribeNative", { base64Of (bytesOf ("certainly not audio, just some text bytes")) }), "{ok:true}");
    RecordingSink sink;
    tickUntilReported (sink);

    const auto names = sink.names();
    ASSERT_GE (names.size(), 2);
    EXPECT_EQ (names[names.size() - 2], "native-fail");
    EXPECT_EQ (names[names.size() - 1], "tick");
    // The reason is the engine's own text, passed on unchanged.
    EXPECT_EQ (describe (sink.events[sink.events.size() - 2].second), "{reason:\"unsupported audio format\"}");
    // A failed job stores no output blob.
    EXPECT_FALSE (blobs.contains ("bp-out.bin"));
}
