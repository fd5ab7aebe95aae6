#pragma once

#include "OrvaneAudioProcessor.h"
#include "OrvaneBlobStore.h"

#include <NativeJob.h>

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <memory>
#include <vector>

/** Where the timer's events go: the web view in the editor, a recorder in tests. */
class OrvaneEventSink
{
public:
    virtual ~OrvaneEventSink() = default;
    virtual void emitEvent (const juce::Identifier& name, const juce::var& payload) = 0;
};

/** The functions the page calls and the events it receives. The editor hands each function to the
    web view; tests call them directly. Everything here runs on the message thread.

    Whatever reaches the desktop (dialogs, drags, the clipboard, the file manager, folders, the
    engine) goes through a Desktop, so the same code runs against the real desktop and in tests. */
class OrvaneNativeFunctions
{
public:
    using Arguments = juce::Array<juce::var>;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;
    using Function = std::function<void (const Arguments&, Completion)>;

    struct Registration
    {
        juce::String name;
        Function function;
    };

    struct Dialog
    {
        juce::String title;
        juce::File initial;
        juce::String filters;
        int flags = 0;
    };

    using DialogCallback = std::function<void (const juce::Array<juce::File>&)>;
    using JobStarter = std::function<std::shared_ptr<orvane::NativeJob> (juce::MemoryBlock&&, float, float, int,
                                                                         int, bool, float, bool)>;

    struct Desktop
    {
        std::function<void (const Dialog&, DialogCallback)> showDialog;
        std::function<void (const juce::File&)> startDrag;
        std::function<void (const juce::String&)> copyText;
        std::function<bool (const juce::File&)> openFolder;
        std::function<juce::File()> musicFolder;
        /** The named private folder, or an invalid File when it cannot be used safely. */
        std::function<juce::File (const juce::String&)> privateFolder;
        std::function<bool()> runtimeAvailable;
        JobStarter startJob;
    };

    /** Native dialogs, the clipboard, xdg-open, the private cache folder and the engine beside the
        module. The drag needs the editor and is left for it to set. */
    static Desktop systemDesktop();

    OrvaneNativeFunctions (OrvaneAudioProcessor& processor, OrvaneBlobStore& blobs, Desktop desktop);

    /** Cancels the job still running, whose engine process then ends: the editor is closing. */
    ~OrvaneNativeFunctions();

    /** Every function under its page name, in the order the page's bridge expects them. */
    std::vector<Registration> registrations();

    void getState (const Arguments&, Completion);
    void saveState (const Arguments&, Completion);
    void chooseAudioFile (const Arguments&, Completion);
    void startRecord (const Arguments&, Completion);
    void stopRecord (const Arguments&, Completion);
    void recordStatus (const Arguments&, Completion);
    void saveMidi (const Arguments&, Completion);
    void dragMidi (const Arguments&, Completion);
    void prepareDragMidi (const Arguments&, Completion);
    void copyMidi (const Arguments&, Completion);
    void batchPickInputs (const Arguments&, Completion);
    void batchPickOutputDir (const Arguments&, Completion);
    void batchReadFile (const Arguments&, Completion);
    void batchWriteMidi (const Arguments&, Completion);
    void openFolder (const Arguments&, Completion);
    void transcribeNative (const Arguments&, Completion);
    void freeBlob (const Arguments&, Completion);
    void log (const Arguments&, Completion);

    //==============================================================================
    // The dialogs, and what happens with their choice.
    static Dialog chooseAudioDialog();
    static Dialog saveMidiDialog (const juce::File& initial);
    static Dialog inputsDialog (bool folderMode);
    static Dialog outputFolderDialog();

    juce::var chosenAudioFile (const juce::File& chosen);
    static juce::var savedMidi (const juce::File& chosen, const juce::MemoryBlock& bytes);
    /** These also remember what the user chose: batch reads are limited to chosen input files and
        batch writes to MIDI files inside chosen folders or the folders of chosen inputs. */
    juce::var pickedInputs (bool folderMode, const juce::Array<juce::File>& chosen);
    juce::var pickedOutputFolder (const juce::File& chosen);

    //==============================================================================
    /** Audio file patterns, each in lower and upper case: the desktop's dialogs match case. */
    static juce::String audioDialogFilters();

    /** The first argument as standard Base64; false without one, for text that is not Base64, or
        for text that decodes to nothing. */
    static bool decodeBase64Argument (const Arguments& args, juce::MemoryBlock& bytes);

    /** The file name saveMidi proposes in the folder, ".mid" included. */
    static juce::String proposedSaveName (const Arguments& args);

    //==============================================================================
    /** getState with "url" hands the session over as blobs of this many bytes at most
        ("session-0.json", "session-1.json", ...), which the page fetches and joins. */
    static constexpr size_t sessionPartBytes = 512 * 1024;

    /** One timer tick: collects a finished job ("native-done" or "native-fail"), tells the page
        of a state the host has set since the last tick ("session"), and then sends "tick". */
    void tick (OrvaneEventSink& sink);

    bool hasCurrentJob() const noexcept { return currentJob != nullptr; }

private:
    juce::var writeExport (const Arguments& args, const juce::String& defaultName, const juce::String& folderName,
                           juce::File& written);
    void storeBlob (const juce::String& key, const juce::MemoryBlock& bytes);
    juce::var finishedJobPayload (const orvane::NativeJob& job);
    bool mayWriteBatchOutput (const juce::File& target) const;

    OrvaneAudioProcessor& processor;
    OrvaneBlobStore& blobs;
    Desktop desktop;
    std::shared_ptr<orvane::NativeJob> currentJob;
    juce::Array<juce::File> chosenInputs, chosenFolders;
    juce::uint32 announcedRevision = 0; // the last state set by the host that the page was told of
    int sessionPartsStored = 0;
    juce::String preparedDragKey; // the bytes and name of the last export written for the page's drag
    juce::File preparedDrag;

    JUCE_DECLARE_WEAK_REFERENCEABLE (OrvaneNativeFunctions)
    JUCE_DECLARE_NON_COPYABLE (OrvaneNativeFunctions)
};
