// Loads the built Velko.vst3 through JUCE's own VST3 hosting and checks what a DAW would see:
// the class information, audio through the plug-in, state through the VST3 interface, and the
// editor's page reaching the plug-in's `log` function through the real web view.
//
// Usage: VelkoTestHost /path/to/Velko.vst3 [--no-editor | --hold-editor | --fuzz-state | --editor-until TEXT]
//   --hold-editor: once the page has booted, prints "editor held open" and keeps the editor open
//   until the process is killed (what a DAW that crashes with the editor open leaves behind).
//   --editor-until TEXT: keeps the editor open until a log line holds TEXT (a page driver's report).
//   --fuzz-state: instead of the checks, hands the plug-in damaged copies of a real state through
//   IComponent::setState, each in a child process, and counts crashes and changed states.
//   --crafted-states: hands it states made to overflow or stall a reader without bounds (deep
//   nesting, entity expansion, deep private data), each in a child process, and prints how long
//   each took to answer. --write-crafted-settings DIR writes them as settings files of the
//   standalone app into DIR, with settings files that are crafted themselves. --read-settings FILE
//   prints the session a settings file of the app holds.
//   --state-while-open: a state set while the editor shows another, then the Low knob turned with
//   the real pointer (xdotool); needs the page driver shown-drive.js in the developer page folder.
//   --stall-bench 2000,20000: opens the editor on sessions of those sizes and prints how long the
//   page took to show each and the longest stall of the message thread (same page driver).
#include "CraftedStates.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <iostream>
#include <limits>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
int failures = 0;

void check (bool condition, const juce::String& what)
{
    std::cout << (condition ? "ok   " : "FAIL ") << what << std::endl;

    if (! condition)
        ++failures;
}

/** Tees this process's standard error (where the plug-in's logger writes) and watches for a line. */
class StderrWatcher
{
public:
    explicit StderrWatcher (juce::String marker) : wanted (std::move (marker))
    {
        original = dup (STDERR_FILENO);
        int fds[2];

        if (pipe (fds) != 0)
            return;

        dup2 (fds[1], STDERR_FILENO);
        close (fds[1]);
        readEnd = fds[0];
        reader = std::thread ([this] { run(); });
    }

    ~StderrWatcher()
    {
        dup2 (original, STDERR_FILENO); // closes the pipe's last write end, ending the reader
        if (reader.joinable())
            reader.join();
        close (original);
    }

    bool seen() const { return found.load(); }

    /** The rest of the last line holding `marker`, after it; empty when there is none. */
    juce::String lastAfter (const juce::String& marker) const
    {
        const std::lock_guard<std::mutex> lock (textLock);
        const auto at = all.rfind (marker.toStdString());

        if (at == std::string::npos)
            return {};

        const auto from = at + marker.toStdString().size();
        return juce::String (all.substr (from, all.find ('\n', from) - from));
    }

    /** How many times `marker` has appeared in the output so far. */
    int count (const juce::String& marker) const
    {
        const std::lock_guard<std::mutex> lock (textLock);
        const auto needle = marker.toStdString();
        int times = 0;

        for (auto at = all.find (needle); at != std::string::npos; at = all.find (needle, at + needle.size()))
            ++times;

        return times;
    }

private:
    void run()
    {
        std::string text;
        char chunk[4096];

        for (;;)
        {
            const auto n = read (readEnd, chunk, sizeof (chunk));

            if (n <= 0)
                break;

            [[maybe_unused]] auto written = write (original, chunk, static_cast<size_t> (n));
            text.append (chunk, static_cast<size_t> (n));

            {
                const std::lock_guard<std::mutex> lock (textLock);
                all.append (chunk, static_cast<size_t> (n));
            }

            if (text.find (wanted.toStdString()) != std::string::npos)
                found = true;
        }

        close (readEnd);
    }

    juce::String wanted;
    int original = -1, readEnd = -1;
    std::atomic<bool> found { false };
    mutable std::mutex textLock;
    std::string all;
    std::thread reader;
};

std::unique_ptr<juce::PluginDescription> describe (const juce::String& bundlePath)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, bundlePath);
    check (found.size() == 1, "the bundle holds one plug-in class");

    if (found.isEmpty())
        return nullptr;

    const auto binaryFolder = juce::File (bundlePath).getChildFile ("Contents/x86_64-linux");
    check (binaryFolder.getChildFile ("Velko.so").existsAsFile(), "Contents/x86_64-linux/Velko.so in the bundle");
    check (binaryFolder.getChildFile ("libonnxruntime.so.1").existsAsFile(), "the inference runtime beside the plug-in binary");

    auto description = std::make_unique<juce::PluginDescription> (*found[0]);
    check (description->name == "Velko", "name Velko (" + description->name + ")");
    check (description->manufacturerName == "Dravik Audio", "vendor Dravik Audio (" + description->manufacturerName + ")");
    check (description->version == "1.2.3", "class version 1.2.3 (" + description->version + ")");
    check (description->category == "Fx|Analyzer", "subcategory Fx|Analyzer (" + description->category + ")");
    check (! description->isInstrument, "an effect, not an instrument");
    return description;
}

void checkAudio (juce::AudioPluginInstance& plugin)
{
    constexpr int blockSize = 256;
    plugin.setPlayConfigDetails (2, 2, 44100.0, blockSize);
    plugin.prepareToPlay (44100.0, blockSize);

    juce::Random random (1234);
    bool equal = true, nanSilenced = true;

    for (int block = 0; block < 20; ++block)
    {
        juce::AudioBuffer<float> buffer (2, blockSize);

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < blockSize; ++i)
                buffer.setSample (c, i, random.nextFloat() * 2.0f - 1.0f);

        buffer.setSample (block % 2, 17, std::numeric_limits<float>::quiet_NaN());
        buffer.setSample (1 - block % 2, 99, std::numeric_limits<float>::infinity());
        const auto input = buffer;

        juce::MidiBuffer midi;
        plugin.processBlock (buffer, midi);

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < blockSize; ++i)
            {
                const auto in = input.getSample (c, i), out = buffer.getSample (c, i);

                if (std::isfinite (in))
                    equal = equal && out == in;
                else
                    nanSilenced = nanSilenced && out == 0.0f;
            }
    }

    check (equal, "output equals input for finite samples");
    check (nanSilenced, "NaN and infinite samples come out as 0");
    plugin.releaseResources();
}

// JUCE's VST3 host wraps the plug-in's component state as base64 inside a "VST3PluginState" tree.
juce::MemoryBlock wrapComponentState (const juce::MemoryBlock& componentState)
{
    juce::XmlElement state ("VST3PluginState");
    state.createNewChildElement ("IComponent")->addTextElement (componentState.toBase64Encoding());
    juce::MemoryBlock wrapped;
    juce::AudioProcessor::copyXmlToBinary (state, wrapped);
    return wrapped;
}

juce::MemoryBlock unwrapComponentState (const juce::MemoryBlock& hostState)
{
    juce::MemoryBlock component;

    if (auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), static_cast<int> (hostState.getSize())))
        if (auto* child = xml->getChildByName ("IComponent"))
            component.fromBase64Encoding (child->getAllSubText());

    return component;
}

void checkState (juce::AudioPluginInstance& plugin)
{
    const auto ui = juce::String (juce::CharPointer_UTF8 (
        "{\"v\":1,\"name\":\"\\\"quoted\\\" <tag> & caf\xc3\xa9 \xe2\x99\xab\"}"));

    juce::XmlElement xml ("ORVANE");
    xml.setAttribute ("version", 1);
    xml.setAttribute ("ui", ui);
    juce::MemoryBlock orvane;
    juce::AudioProcessor::copyXmlToBinary (xml, orvane);
    const auto in = wrapComponentState (orvane);
    plugin.setStateInformation (in.getData(), static_cast<int> (in.getSize()));

    juce::MemoryBlock out;
    plugin.getStateInformation (out);
    const auto component = unwrapComponentState (out);
    const auto back = juce::AudioProcessor::getXmlFromBinary (component.getData(), static_cast<int> (component.getSize()));
    check (back != nullptr && back->hasTagName ("ORVANE"), "state comes back as an ORVANE tree");
    check (back != nullptr && back->getIntAttribute ("version") == 1, "state version 1");
    check (back != nullptr && back->getStringAttribute ("ui") == ui, "session text survives the VST3 state round trip");

    // Rejected data leaves the state as it was.
    juce::MemoryBlock garbage ("not a state at all", 18);
    const auto wrappedGarbage = wrapComponentState (garbage);
    plugin.setStateInformation (wrappedGarbage.getData(), static_cast<int> (wrappedGarbage.getSize()));
    juce::MemoryBlock after;
    plugin.getStateInformation (after);
    check (unwrapComponentState (after) == component, "garbage state is ignored");
}

/** Plays a chord (A3, C#4, E4) into the plug-in's input in real time, block by block on a thread
    of its own, as a host's audio thread does while the transport runs. */
class InputFeeder
{
public:
    explicit InputFeeder (juce::AudioPluginInstance& pluginToFeed) : plugin (pluginToFeed)
    {
        plugin.prepareToPlay (rate, blockSize);
        thread = std::thread ([this] { run(); });
    }

    ~InputFeeder()
    {
        stopping = true;
        thread.join();
        plugin.releaseResources();
    }

private:
    void run()
    {
        const auto channels = juce::jmax (2, juce::jmax (plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels()));
        juce::AudioBuffer<float> block (channels, blockSize);
        juce::MidiBuffer midi;
        auto next = std::chrono::steady_clock::now();
        const auto period = std::chrono::microseconds (static_cast<int> (1.0e6 * blockSize / rate));

        for (juce::int64 sample = 0; ! stopping; sample += blockSize)
        {
            for (int i = 0; i < blockSize; ++i)
            {
                const auto t = static_cast<double> (sample + i) / rate;
                auto v = 0.0;

                for (const auto hz : { 220.0, 277.18, 329.63 })
                    v += 0.2 * std::sin (2.0 * juce::MathConstants<double>::pi * hz * t);

                for (int c = 0; c < channels; ++c)
                    block.setSample (c, i, static_cast<float> (v));
            }

            plugin.processBlock (block, midi);
            midi.clear();
            next += period;
            std::this_thread::sleep_until (next);
        }
    }

    static constexpr double rate = 44100.0;
    static constexpr int blockSize = 256;
    juce::AudioPluginInstance& plugin;
    std::atomic<bool> stopping { false };
    std::thread thread;
};

/** The plug-in's editor in a window of its own, as a DAW shows it; closed on destruction, with the
    message loop kept running a moment while the plug-in's view and its web view process wind down,
    as a DAW does after closing a window. */
class EditorWindow
{
public:
    explicit EditorWindow (juce::AudioPluginInstance& plugin) : editor (plugin.createEditorIfNeeded())
    {
        if (editor == nullptr)
            return;

        window.setContentNonOwned (editor.get(), true);
        window.setVisible (true);
    }

    ~EditorWindow()
    {
        if (editor == nullptr)
            return;

        window.clearContentComponent();
        editor.reset();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1000);
    }

    juce::AudioProcessorEditor* get() const { return editor.get(); }

    /** Runs the message loop until `done` answers true or `ms` milliseconds have passed. */
    template <typename Done>
    static bool runUntil (Done done, juce::uint32 ms)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + ms;

        while (! done() && juce::Time::getMillisecondCounter() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

        return done();
    }

private:
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    juce::DocumentWindow window { "Velko test host", juce::Colours::black, 0 };
};

/** Opens the plug-in's editor until `marker` has appeared `times` times in the output (at most
    120 s), then closes it. */
bool editorUntil (juce::AudioPluginInstance& plugin, StderrWatcher& watcher, const juce::String& marker, int times)
{
    const EditorWindow editor (plugin);
    return editor.get() != nullptr && EditorWindow::runUntil ([&] { return watcher.count (marker) >= times; }, 120000);
}

/** A session's life as a DAW gives it: made in the editor, back when the editor is opened again,
    and back in a second instance given the first one's saved state. The page's driver says which
    ("e2e session made", "e2e session restored"). */
int sessionCycle (juce::AudioPluginFormatManager& formats, const juce::PluginDescription& description, StderrWatcher& watcher)
{
    juce::String error;
    auto first = formats.createPluginInstance (description, 44100.0, 256, error);
    check (first != nullptr, "first instance created " + error);

    if (first == nullptr)
        return 1;

    check (editorUntil (*first, watcher, "[web] e2e session made", 1), "the page made a session");
    check (editorUntil (*first, watcher, "[web] e2e session restored", 1), "the editor opened again shows the session");

    juce::MemoryBlock saved;
    first->getStateInformation (saved);
    first.reset();

    auto second = formats.createPluginInstance (description, 44100.0, 256, error);
    check (second != nullptr, "second instance created " + error);

    if (second != nullptr)
    {
        second->setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
        check (editorUntil (*second, watcher, "[web] e2e session restored", 2), "a new instance given the saved state shows the session");
    }

    std::cout << (failures == 0 ? "session cycle passed" : juce::String (failures) + " session checks failed") << std::endl;
    return failures == 0 ? 0 : 1;
}

bool checkEditor (juce::AudioPluginInstance& plugin, StderrWatcher& watcher, bool holdOpen)
{
    const EditorWindow window (plugin);
    auto* editor = window.get();
    check (editor != nullptr, "the plug-in creates an editor");

    if (editor == nullptr)
        return false;

    check (editor->getWidth() >= 880 && editor->getHeight() >= 600,
           "editor opens at " + juce::String (editor->getWidth()) + " x " + juce::String (editor->getHeight()));
    check (EditorWindow::runUntil ([&] { return watcher.seen(); }, 90000),
           "the page's log line arrived through the web view and the bridge");

    if (holdOpen)
    {
        std::cout << "editor held open" << std::endl;

        for (;;)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1000);
    }

    return watcher.seen();
}

/** A session of `count` notes named `name`, with the Low control at `low`. */
juce::String sessionOf (const juce::String& name, int count, const juce::String& low)
{
    // A stream, not a String: appending to a String measures it first, every time.
    juce::MemoryOutputStream text;
    text << "{\"v\":1,\"name\":\"" << name << "\",\"source\":\"piano\",\"controls\":{\"m-lo\":\"" << low << "\"},\"base\":[";

    for (int i = 0; i < count; ++i)
        text << (i > 0 ? "," : "") << "{\"start\":" << juce::String (i * 0.125, 3) << ",\"dur\":0.25,\"pitch\":"
             << (48 + (i * 7) % 36) << ",\"vel\":" << (60 + i % 60) << ",\"bends\":null}";

    text << "]}";
    return text.toUTF8();
}

/** Hands the plug-in a state holding `session`, as a host restoring a project does. */
void setSession (juce::AudioPluginInstance& plugin, const juce::String& session)
{
    juce::XmlElement xml ("ORVANE");
    xml.setAttribute ("version", 1);
    xml.setAttribute ("ui", session);
    juce::MemoryBlock orvane;
    juce::AudioProcessor::copyXmlToBinary (xml, orvane);
    const auto wrapped = wrapComponentState (orvane);
    plugin.setStateInformation (wrapped.getData(), static_cast<int> (wrapped.getSize()));
}

/** The session the plug-in's saved state holds, as a host saving its project gets it. */
juce::var savedSession (juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock state;
    plugin.getStateInformation (state);
    const auto component = unwrapComponentState (state);

    if (auto xml = juce::AudioProcessor::getXmlFromBinary (component.getData(), static_cast<int> (component.getSize())))
        return juce::JSON::parse (xml->getStringAttribute ("ui"));

    return {};
}

/** The longest gap between the ticks of a 5 ms timer on the message thread: how long the message
    thread was held at a time. */
class TickGaps final : private juce::Timer
{
public:
    TickGaps()  { startTimer (5); }
    ~TickGaps() override { stopTimer(); }

    double longestMs() const { return longest; }

    /** When the longest stall began, in milliseconds after this was made. */
    double longestFromMs() const { return longestFrom - made; }

private:
    void timerCallback() override
    {
        const auto now = juce::Time::getMillisecondCounterHiRes();

        if (now - last > longest)
        {
            longest = now - last;
            longestFrom = last;
        }

        last = now;
    }

    const double made = juce::Time::getMillisecondCounterHiRes();
    double last = made, longest = 0.0, longestFrom = made;
};

/** Sessions of each size given in the editor: how long the page took to show each, and the longest
    stall of the message thread from the editor's opening until a second after. */
int stallBench (juce::AudioPluginFormatManager& formats, const juce::PluginDescription& description, StderrWatcher& watcher,
                const juce::StringArray& counts)
{
    for (const auto& countText : counts)
    {
        const auto count = countText.getIntValue();
        juce::String error;
        auto plugin = formats.createPluginInstance (description, 44100.0, 256, error);

        if (plugin == nullptr)
        {
            check (false, "instance created " + error);
            continue;
        }

        const auto session = sessionOf ("bench", count, "24");
        const auto setAt = juce::Time::getMillisecondCounterHiRes();
        setSession (*plugin, session);
        std::cout << "stall bench " << count << " notes: the host's setState took "
                  << juce::String (juce::Time::getMillisecondCounterHiRes() - setAt, 0) << " ms" << std::endl;
        const auto marker = "[web] e2e shown name=bench notes=" + juce::String (count) + " ";
        const auto before = watcher.count (marker);
        const auto opened = juce::Time::getMillisecondCounterHiRes();
        double madeMs = 0.0, shownMs = 0.0, longestMs = 0.0, longestFromMs = 0.0;

        {
            const EditorWindow editor (*plugin);
            // The editor's constructor waits for the web view's process to start, whatever the
            // session; the gaps after it are the session's hand-over and the page's work.
            madeMs = juce::Time::getMillisecondCounterHiRes() - opened;
            TickGaps gaps;
            const auto shown = EditorWindow::runUntil ([&] { return watcher.count (marker) > before; }, 180000);
            shownMs = juce::Time::getMillisecondCounterHiRes() - opened;
            check (shown, juce::String (count) + " notes: the editor opens and the page shows them");
            // The page may save the session a moment after restoring it: part of opening the editor.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1500);
            longestMs = gaps.longestMs();
            longestFromMs = gaps.longestFromMs() + madeMs;
        }

        std::cout << "stall bench " << count << " notes: editor made in " << juce::String (madeMs, 0) << " ms, shown after "
                  << juce::String (shownMs, 0) << " ms; longest message-thread stall after the editor was made "
                  << juce::String (longestMs, 1) << " ms (from " << juce::String (longestFromMs, 0) << " ms)" << std::endl;
    }

    return failures == 0 ? 0 : 1;
}

/** A host that restores another state while the editor is open, then the user turns the Low knob
    with the real pointer: the plug-in must then hold the new state with the knob's change, and the
    page must never have saved its first state over the new one. */
int stateWhileOpen (juce::AudioPluginInstance& plugin, StderrWatcher& watcher)
{
    setSession (plugin, sessionOf ("A", 3, "24"));
    const EditorWindow editor (plugin);

    if (editor.get() == nullptr)
    {
        check (false, "the plug-in creates an editor");
        return 1;
    }

    check (EditorWindow::runUntil ([&] { return watcher.count ("[web] e2e shown name=A notes=3 low=24") > 0; }, 90000),
           "state A is shown in the editor");

    setSession (plugin, sessionOf ("B", 5, "36"));
    check (EditorWindow::runUntil ([&] { return watcher.count ("[web] e2e shown name=B notes=5 low=36") > 0; }, 30000),
           "state B, set while the editor is open, is shown");

    // Down on the knob's centre and up by 60 pixels, as a user's drag; the page's pixels are the
    // screen's under Xvfb (device pixel ratio 1).
    const auto at = juce::StringArray::fromTokens (watcher.lastAfter ("[web] e2e knob m-lo at "), ",", "");
    const auto knob = editor.get()->getScreenPosition() + juce::Point<int> (at[0].getIntValue(), at[1].getIntValue());
    juce::ChildProcess pointer;
    const auto x = juce::String (knob.x);
    const auto y = [&] (int dy) { return juce::String (knob.y - dy); };
    check (at.size() == 2 && pointer.start (juce::StringArray { "xdotool", "mousemove", x, y (0), "sleep", "0.2", "mousedown", "1",
                                                                 "mousemove", x, y (10), "sleep", "0.05", "mousemove", x, y (30),
                                                                 "sleep", "0.05", "mousemove", x, y (60), "sleep", "0.1", "mouseup", "1" }),
           "the pointer turns the Low knob at " + knob.toString());

    // Every state the plug-in holds from here on is watched: none may be A.
    bool sawA = false;
    juce::var last;
    const auto knobSaved = EditorWindow::runUntil ([&]
    {
        last = savedSession (plugin);
        sawA = sawA || last["name"].toString() == "A";
        return last["name"].toString() == "B" && last["controls"]["m-lo"].toString() != "36";
    }, 30000);

    check (knobSaved, "the saved state is B with the knob's change (Low " + last["controls"]["m-lo"].toString() + ")");
    check (last["base"].size() == 5, "with B's 5 notes (" + juce::String (last["base"].size()) + ")");
    check (! sawA, "state A was never saved over B");
    std::cout << (failures == 0 ? "state while open passed" : juce::String (failures) + " state checks failed") << std::endl;
    return failures == 0 ? 0 : 1;
}

/** Outcome of one damaged state, found in a child process so that a crash ends only the child. */
enum class Outcome { unchanged, changed, crashed };

Outcome setStateInChild (juce::AudioPluginInstance& plugin, const juce::MemoryBlock& component, const juce::MemoryBlock& before)
{
    const auto pid = fork();

    if (pid == 0)
    {
        const auto wrapped = wrapComponentState (component);
        plugin.setStateInformation (wrapped.getData(), static_cast<int> (wrapped.getSize()));
        juce::MemoryBlock after;
        plugin.getStateInformation (after);
        _exit (unwrapComponentState (after) == before ? 0 : 3);
    }

    int status = 0;

    if (pid < 0 || waitpid (pid, &status, 0) != pid)
        return Outcome::crashed;

    if (WIFEXITED (status) && WEXITSTATUS (status) == 0)
        return Outcome::unchanged;

    return WIFEXITED (status) && WEXITSTATUS (status) == 3 ? Outcome::changed : Outcome::crashed;
}

/** One crafted state through IComponent::setState in a child process. The answer's time is
    printed; a child still busy after 10 s counts as hung and is killed. */
struct CraftedOutcome
{
    Outcome outcome = Outcome::crashed;
    bool hung = false;
    double ms = 0;
};

CraftedOutcome setCraftedStateInChild (juce::AudioPluginInstance& plugin, const juce::MemoryBlock& component,
                                       const juce::MemoryBlock& before)
{
    // Wrapped before the fork, so the child's time is the plug-in's alone.
    const auto wrapped = wrapComponentState (component);
    const auto started = juce::Time::getMillisecondCounterHiRes();
    const auto pid = fork();

    if (pid == 0)
    {
        plugin.setStateInformation (wrapped.getData(), static_cast<int> (wrapped.getSize()));
        juce::MemoryBlock after;
        plugin.getStateInformation (after);
        _exit (unwrapComponentState (after) == before ? 0 : 3);
    }

    CraftedOutcome result;
    int status = 0;

    for (;;)
    {
        const auto done = pid > 0 ? waitpid (pid, &status, WNOHANG) : -1;
        result.ms = juce::Time::getMillisecondCounterHiRes() - started;

        if (done == pid || done < 0)
            break;

        if (result.ms > 10000.0)
        {
            result.hung = true;
            kill (pid, SIGKILL);
            waitpid (pid, &status, 0);
            return result;
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }

    if (WIFEXITED (status) && WEXITSTATUS (status) == 0)
        result.outcome = Outcome::unchanged;
    else if (WIFEXITED (status) && WEXITSTATUS (status) == 3)
        result.outcome = Outcome::changed;

    return result;
}

int craftedStates (juce::AudioPluginInstance& plugin, StderrWatcher& watcher)
{
    // A session that no crafted state holds, so that a state taken shows as a change.
    juce::XmlElement xml ("ORVANE");
    xml.setAttribute ("version", 1);
    xml.setAttribute ("ui", "{\"v\":1,\"name\":\"before\"}");
    juce::MemoryBlock orvane;
    juce::AudioProcessor::copyXmlToBinary (xml, orvane);
    const auto in = wrapComponentState (orvane);
    plugin.setStateInformation (in.getData(), static_cast<int> (in.getSize()));
    juce::MemoryBlock hostState;
    plugin.getStateInformation (hostState);
    const auto before = unwrapComponentState (hostState);

    for (const auto& crafted : craftedstates::table())
    {
        const auto state = craftedstates::make (crafted.shape);
        const auto refusalsBefore = watcher.count ("state refused");
        const auto result = setCraftedStateInChild (plugin, state, before);
        // The child's log line passes through this process's reader of standard error.
        const auto loggedAt = juce::Time::getMillisecondCounter();

        while (! crafted.accepted && watcher.count ("state refused") == refusalsBefore
               && juce::Time::getMillisecondCounter() - loggedAt < 2000)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));

        const auto refused = watcher.count ("state refused") > refusalsBefore;
        const auto kb = juce::String ((int) state.getSize()) + " bytes";

        std::cout << "crafted state \"" << crafted.name << "\" (" << kb << "): answered in "
                  << juce::String (result.ms, 1) << " ms" << std::endl;
        check (! result.hung, crafted.name + ": answered (within the 10 s hang limit)");
        check (result.hung || result.outcome != Outcome::crashed, crafted.name + ": no crash");

        if (crafted.accepted)
            check (result.outcome == Outcome::changed && ! refused, crafted.name + ": taken");
        else
            check (result.outcome == Outcome::unchanged && refused, crafted.name + ": refused with a log line, the state kept");
    }

    return failures == 0 ? 0 : 1;
}

/** The standalone app's settings file holding `state`, written as JUCE's PropertiesFile does. */
juce::String settingsFileText (const juce::MemoryBlock& state)
{
    juce::XmlElement properties ("PROPERTIES");
    auto* value = properties.createNewChildElement ("VALUE");
    value->setAttribute ("name", "filterState");
    value->setAttribute ("val", state.toBase64Encoding());
    return properties.toString();
}

juce::String sessionInSettings (const juce::File& file)
{
    if (auto xml = juce::parseXML (file))
        if (auto* value = xml->getChildByAttribute ("name", "filterState"))
        {
            juce::MemoryBlock state;

            if (state.fromBase64Encoding (value->getStringAttribute ("val")))
                if (auto orvane = juce::AudioProcessor::getXmlFromBinary (state.getData(), static_cast<int> (state.getSize())))
                    return orvane->getStringAttribute ("ui");
        }

    return {};
}

/** Writes each crafted state as a settings file of the standalone app, beside two settings files
    that are themselves crafted: deeply nested, and declaring an entity. Names start with
    "accepted-" or "refused-". */
bool writeCraftedSettings (const juce::File& folder)
{
    bool ok = folder.createDirectory().wasOk();
    const auto write = [&] (const juce::String& name, const juce::String& text)
    {
        ok = folder.getChildFile (name + ".settings").replaceWithText (text) && ok;
    };

    for (const auto& crafted : craftedstates::table())
    {
        // The app keeps no VST3 private data, so those shapes are no different from a plain state.
        if (crafted.shape.privateDepth > 0)
            continue;

        const auto name = crafted.name.toLowerCase().retainCharacters ("0123456789abcdefghijklmnopqrstuvwxyz -").replaceCharacter (' ', '-');
        write ((crafted.accepted ? "accepted-state-" : "refused-state-") + name,
               settingsFileText (craftedstates::makeWithoutTrailer (crafted.shape)));
    }

    const auto plain = settingsFileText (craftedstates::makeWithoutTrailer ({}));
    write ("refused-file-30000-nested-elements",
           plain.replace ("</PROPERTIES>", juce::String::repeatedString ("<a>", 30000) + juce::String::repeatedString ("</a>", 30000) + "</PROPERTIES>"));
    write ("refused-file-10000-entity-references",
           plain.replace ("<PROPERTIES>", "<!DOCTYPE PROPERTIES [<!ENTITY a \"" + juce::String::repeatedString ("x", 1000) + "\">]>\n<PROPERTIES>")
                .replace ("</PROPERTIES>", "<VALUE name=\"x\" val=\"" + juce::String::repeatedString ("&a;", 10000) + "\"/></PROPERTIES>"));
    return ok;
}

/** The blob with its trailing private-data length (the 8 bytes before "JUCEPrivateData") replaced. */
juce::MemoryBlock withTrailerLength (const juce::MemoryBlock& blob, juce::uint64 length)
{
    auto copy = blob;
    const auto at = blob.getSize() - std::strlen ("JUCEPrivateData") - sizeof (juce::uint64);
    copy.copyFrom (&length, at, sizeof (length));
    return copy;
}

int fuzzState (juce::AudioPluginInstance& plugin)
{
    juce::XmlElement xml ("ORVANE");
    xml.setAttribute ("version", 1);
    xml.setAttribute ("ui", "{\"v\":1,\"name\":\"fuzz\",\"base\":[{\"start\":0.5,\"dur\":1,\"pitch\":60,\"vel\":90}]}");
    juce::MemoryBlock orvane;
    juce::AudioProcessor::copyXmlToBinary (xml, orvane);
    const auto in = wrapComponentState (orvane);
    plugin.setStateInformation (in.getData(), static_cast<int> (in.getSize()));
    juce::MemoryBlock hostState;
    plugin.getStateInformation (hostState);
    const auto real = unwrapComponentState (hostState);
    const auto* bytes = static_cast<const char*> (real.getData());
    const juce::String tail (bytes + real.getSize() - 15, 15);
    check (real.getSize() > 40 && tail == "JUCEPrivateData", "a real state with its private-data trailer: " + juce::String ((int) real.getSize()) + " bytes");

    struct Tally { int cases = 0, crashed = 0, changed = 0; };
    const auto run = [&] (const juce::String& kind, const std::vector<juce::MemoryBlock>& blobs, bool mustStayUnchanged)
    {
        Tally tally;

        for (const auto& blob : blobs)
        {
            const auto outcome = setStateInChild (plugin, blob, real);
            ++tally.cases;
            tally.crashed += outcome == Outcome::crashed ? 1 : 0;
            tally.changed += outcome == Outcome::changed ? 1 : 0;
        }

        std::cout << kind << ": " << tally.cases << " cases, " << tally.crashed << " crashed, " << tally.changed << " changed the state" << std::endl;
        check (tally.crashed == 0, kind + ": no crash");

        if (mustStayUnchanged)
            check (tally.changed == 0, kind + ": the state stays as it was");
    };

    std::vector<juce::MemoryBlock> flips;

    for (size_t bit = 0; bit < real.getSize() * 8; ++bit)
    {
        auto copy = real;
        static_cast<juce::uint8*> (copy.getData())[bit / 8] ^= static_cast<juce::uint8> (1u << (bit % 8));
        flips.push_back (copy);
    }

    // A flipped bit in the session text can leave a valid, different session: only crashes count.
    run ("single-bit flips", flips, false);

    std::vector<juce::MemoryBlock> cuts;

    for (size_t length = 1; length < real.getSize(); ++length)
        cuts.emplace_back (real.getData(), length);

    run ("truncations", cuts, false);

    std::vector<juce::MemoryBlock> lengths;

    for (const juce::uint64 length : { juce::uint64 (real.getSize()), juce::uint64 (real.getSize() - 20), juce::uint64 (real.getSize() + 1),
                                       juce::uint64 (0x7fffffff), juce::uint64 (0x80000000), juce::uint64 (0xffffffff),
                                       ~juce::uint64 (0), ~juce::uint64 (0) - 7, juce::uint64 (1) << 63 })
        lengths.push_back (withTrailerLength (real, length));

    run ("crafted trailer lengths", lengths, true);

    juce::Random random (20261213);
    std::vector<juce::MemoryBlock> noise;

    for (int i = 0; i < 200; ++i)
    {
        juce::MemoryBlock blob (static_cast<size_t> (random.nextInt (400)));

        for (size_t b = 0; b < blob.getSize(); ++b)
            static_cast<juce::uint8*> (blob.getData())[b] = static_cast<juce::uint8> (random.nextInt (256));

        // Half of them end as a real trailer does, so the length field is read.
        if (i % 2 == 0 && blob.getSize() >= 24)
            blob.copyFrom ("JUCEPrivateData", blob.getSize() - 15, 15);

        noise.push_back (blob);
    }

    run ("random blobs", noise, true);
    return failures == 0 ? 0 : 1;
}

int runChecks (const juce::StringArray& args)
{
    if (args.isEmpty())
    {
        std::cerr << "usage: VelkoTestHost /path/to/Velko.vst3 [--no-editor | --hold-editor | --fuzz-state | --crafted-states | --state-while-open | --stall-bench COUNTS | --session-cycle"
                     " | --editor-until TEXT [--feed-input]]" << std::endl;
        return 2;
    }

    if (args.contains ("--read-settings"))
    {
        // The session a settings file of the standalone app holds, as the app would read it.
        std::cout << "session: " << sessionInSettings (juce::File (args[args.indexOf ("--read-settings") + 1])) << std::endl;
        return 0;
    }

    if (args.contains ("--write-crafted-settings"))
        return writeCraftedSettings (juce::File (args[args.indexOf ("--write-crafted-settings") + 1])) ? 0 : 1;

    const auto bundle = args[0];
    const bool withEditor = ! args.contains ("--no-editor");
    const auto until = args.indexOf ("--editor-until");
    StderrWatcher watcher (until >= 0 ? args[until + 1] : juce::String ("[web] Orvane WebUI booted"));

    if (auto description = describe (bundle))
    {
        juce::AudioPluginFormatManager formats;
        formats.addFormat (new juce::VST3PluginFormat());
        juce::String error;
        auto plugin = formats.createPluginInstance (*description, 44100.0, 256, error);
        check (plugin != nullptr, "instance created " + error);

        if (plugin != nullptr && args.contains ("--fuzz-state"))
            return fuzzState (*plugin);

        if (plugin != nullptr && args.contains ("--crafted-states"))
            return craftedStates (*plugin, watcher);

        if (plugin != nullptr && args.contains ("--state-while-open"))
            return stateWhileOpen (*plugin, watcher);

        if (plugin != nullptr && args.contains ("--stall-bench"))
        {
            plugin.reset();
            return stallBench (formats, *description, watcher,
                               juce::StringArray::fromTokens (args[args.indexOf ("--stall-bench") + 1], ",", ""));
        }

        if (plugin != nullptr && args.contains ("--session-cycle"))
        {
            plugin.reset();
            return sessionCycle (formats, *description, watcher);
        }

        if (plugin != nullptr && args.contains ("--feed-input"))
        {
            InputFeeder feeder (*plugin);
            const auto ok = editorUntil (*plugin, watcher, until >= 0 ? args[until + 1] : juce::String ("[web] Orvane WebUI booted"), 1);
            check (ok, "the page said what was awaited while the input played");
            return failures == 0 ? 0 : 1;
        }

        if (plugin != nullptr)
        {
            // JUCE's VST3 wrapper adds a bypass parameter of its own; the plug-in declares none.
            juce::StringArray parameterNames;

            for (auto* parameter : plugin->getParameters())
                parameterNames.add (parameter->getName (64));

            check (parameterNames.size() <= 1 && (parameterNames.isEmpty() || parameterNames[0].containsIgnoreCase ("bypass")),
                   "no parameters but the wrapper's bypass [" + parameterNames.joinIntoString (", ") + "]");
            check (plugin->producesMidi() && ! plugin->acceptsMidi(), "MIDI out, no MIDI in");
            checkAudio (*plugin);
            checkState (*plugin);

            if (withEditor)
                checkEditor (*plugin, watcher, args.contains ("--hold-editor"));
        }
    }

    std::cout << (failures == 0 ? "all host checks passed" : juce::String (failures) + " host checks failed") << std::endl;
    return failures == 0 ? 0 : 1;
}

/** A real application, as a DAW is one: JUCE then sets up Xlib for threads and installs its X error
    handlers, which a plug-in (not being the application) never does. */
class TestHostApplication final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override    { return "VelkoTestHost"; }
    const juce::String getApplicationVersion() override { return "1.0"; }
    bool moreThanOneInstanceAllowed() override          { return true; }

    void initialise (const juce::String&) override
    {
        juce::MessageManager::callAsync ([this]
        {
            const auto result = runChecks (getCommandLineParameterArray());
            setApplicationReturnValue (result);
            quit();
        });
    }

    void shutdown() override {}
};
} // namespace

START_JUCE_APPLICATION (TestHostApplication)
