/*
 * Connects the page shown in the editor's web view to the plugin's processor, a blob store and the
 * desktop. Each page function gets an argument array and a completion, and registrations() wraps
 * every member under its page name. Bulky data does not travel in answers: recorded or chosen
 * audio, session parts and a finished job's results are stored as blobs under fixed keys that the
 * page fetches. Dialogs, drags, the clipboard, folders and job starts all go through the injected
 * Desktop, and dialog answers check a weak reference, so an answer that arrives after this object
 * is gone does nothing. tick(), driven by a timer, polls the current job, announces new host
 * revisions and reports meter and capture status.
 */
#include "OrvaneNativeFunctions.h"
#include "OrvanePlatform.h"

#include <ActivationBlob.h>
#include <NativeJobClient.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>

namespace
{
// These patterns are matched ignoring case when a folder is scanned, and are offered in both cases
// in dialog filters by audioDialogFilters.
const char* const audioPatterns[] = { "*.wav", "*.aif", "*.aiff", "*.flac", "*.mp3", "*.ogg", "*.m4a" };

// Builds a page-visible object from name/value pairs, and the var holds the DynamicObject by
// reference count. An empty list gives an empty object, which several functions answer to mean
// that nothing was chosen or written.
juce::var resultObject (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto object = new juce::DynamicObject();

    for (const auto& [name, value] : properties)
        object->setProperty (name, value);

    return juce::var (object);
}

// Answers an object whose only field is "ok".
juce::var okResult (bool ok) { return resultObject ({ { "ok", ok } }); }

/** Void arguments count as missing: the page's `undefined` arrives as one. */
bool hasArgument (const juce::Array<juce::var>& args, int index)
{
    // An index past the end also counts as missing, so callers may test any position without
    // checking the size first.
    return index < args.size() && ! args.getReference (index).isVoid();
}

// Fills bytes only on success and leaves them untouched otherwise, so a caller that ignores the
// result keeps its empty block.
bool decodeBase64Text (const juce::String& text, juce::MemoryBlock& bytes)
{
    juce::MemoryOutputStream out;

    // Empty text, text the decoder rejects and text that decodes to zero bytes all fail alike.
    if (text.isEmpty() || ! juce::Base64::convertFromBase64 (out, text) || out.getDataSize() == 0)
        return false;

    bytes = out.getMemoryBlock();
    return true;
}

/** Paths the page names must be absolute: a relative one would land wherever the host happens to
    run, and a leading '-' could be taken for an option by a program it is handed to. */
std::optional<juce::File> absoluteFile (const juce::String& path)
{
    // Only the first character is checked. "." and ".." parts are left to callers such as
    // mayWriteBatchOutput.
    if (path.isEmpty() || ! path.startsWithChar ('/'))
        return std::nullopt;

    return juce::File (path);
}

// A missing argument and a NaN or infinite one both become 0, not the low end of the range. With
// -50..50, an argument of 80 gives 50, and an undefined one gives 0.
float clampedFloat (const juce::Array<juce::var>& args, int index, float low, float high)
{
    if (! hasArgument (args, index))
        return 0.0f;

    const auto value = (double) args.getReference (index);
    return std::isfinite (value) ? (float) juce::jlimit ((double) low, (double) high, value) : 0.0f;
}

// The var's integer value is clamped, and a missing argument gives 0. For example, with -24..24,
// an argument of 30 gives 24.
int clampedInt (const juce::Array<juce::var>& args, int index, int low, int high)
{
    return hasArgument (args, index) ? juce::jlimit (low, high, (int) args.getReference (index)) : 0;
}

// A missing argument gives the fallback; any other argument is true when its integer value is
// non-zero.
bool flag (const juce::Array<juce::var>& args, int index, bool fallback)
{
    return hasArgument (args, index) ? (int) args.getReference (index) != 0 : fallback;
}
} // namespace

//==============================================================================
OrvaneNativeFunctions::Desktop OrvaneNativeFunctions::systemDesktop()
{
    // Fills every hook except startDrag, which stays empty until the editor sets it; dragMidi
    // checks for that.
    Desktop d;

    d.showDialog = [] (const Dialog& dialog, DialogCallback callback)
    {
        // The chooser lives in its own callback until that has run.
        auto chooser = std::make_shared<juce::FileChooser> (dialog.title, dialog.initial, dialog.filters);
        // The callback captures the shared_ptr, which keeps the chooser alive after launchAsync
        // returns and until the answer comes.
        chooser->launchAsync (dialog.flags, [chooser, callback] (const juce::FileChooser& fc)
                              {
                                  // A cancelled dialog yields no results, which the callers turn
                                  // into an invalid File.
                                  callback (fc.getResults());
                              });
    };

    d.copyText = [] (const juce::String& text) { juce::SystemClipboard::copyTextToClipboard (text); };
    d.openFolder = [] (const juce::File& folder) { return OrvanePlatform::openFolderInFileManager (folder); };
    d.musicFolder = []
    {
        // Not every desktop has a music folder; the save dialog then starts at home.
        const auto music = juce::File::getSpecialLocation (juce::File::userMusicDirectory);
        return music.isDirectory() ? music : juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    };
    d.privateFolder = [] (const juce::String& name) { return OrvanePlatform::privateCacheSubfolder (name); };
    // Checked before each native transcription; false makes transcribeNative answer ok:false
    // without starting a job.
    d.runtimeAvailable = [] { return orvane::ensureInferenceRuntime(); };
    // Gets the values that transcribeNative has already clamped.
    d.startJob = [] (juce::MemoryBlock&& audio, float hp, float lp, int stem, int semis, bool autoTune,
                     float cents, bool mono)
    {
        return orvane::startNativeJob (std::move (audio), hp, lp, stem, semis, autoTune, cents, mono);
    };
    return d;
}

// announcedRevision starts at the host's current revision, so tick announces only revisions set
// after construction.
OrvaneNativeFunctions::OrvaneNativeFunctions (OrvaneAudioProcessor& p, OrvaneBlobStore& b, Desktop d)
    : processor (p), blobs (b), desktop (std::move (d)), announcedRevision (p.getHostRevision())
{
}

OrvaneNativeFunctions::~OrvaneNativeFunctions()
{
    // Only a job still held is cancelled; one that tick has already collected is not.
    if (currentJob != nullptr)
        currentJob->cancel();
}

std::vector<OrvaneNativeFunctions::Registration> OrvaneNativeFunctions::registrations()
{
    using Member = void (OrvaneNativeFunctions::*) (const Arguments&, Completion);
    // Each entry pairs a page name with a member, and the result keeps this order.
    const std::pair<const char*, Member> table[] = {
        { "getState", &OrvaneNativeFunctions::getState },
        { "saveState", &OrvaneNativeFunctions::saveState },
        { "chooseAudioFile", &OrvaneNativeFunctions::chooseAudioFile },
        { "startRecord", &OrvaneNativeFunctions::startRecord },
        { "stopRecord", &OrvaneNativeFunctions::stopRecord },
        { "recordStatus", &OrvaneNativeFunctions::recordStatus },
        { "saveMidi", &OrvaneNativeFunctions::saveMidi },
        { "dragMidi", &OrvaneNativeFunctions::dragMidi },
        { "prepareDragMidi", &OrvaneNativeFunctions::prepareDragMidi },
        { "copyMidi", &OrvaneNativeFunctions::copyMidi },
        { "batchPickInputs", &OrvaneNativeFunctions::batchPickInputs },
        { "batchPickOutputDir", &OrvaneNativeFunctions::batchPickOutputDir },
        { "batchReadFile", &OrvaneNativeFunctions::batchReadFile },
        { "batchWriteMidi", &OrvaneNativeFunctions::batchWriteMidi },
        { "openFolder", &OrvaneNativeFunctions::openFolder },
        { "transcribeNative", &OrvaneNativeFunctions::transcribeNative },
        { "freeBlob", &OrvaneNativeFunctions::freeBlob },
        { "log", &OrvaneNativeFunctions::log },
    };

    std::vector<Registration> result;

    // Each wrapper captures this as a raw pointer, so the registrations must not be called once
    // this object is destroyed.
    for (const auto& [name, member] : table)
        result.push_back ({ name, [this, member] (const Arguments& args, Completion done)
                            {
                                (this->*member) (args, std::move (done));
                            } });

    return result;
}

//==============================================================================
void OrvaneNativeFunctions::getState (const Arguments& args, Completion done)
{
    // Without "url" as the first argument, the whole session state is answered directly.
    if (! (hasArgument (args, 0) && args[0].toString() == "url"))
    {
        done (processor.getSessionState());
        return;
    }

    // Handed over as blobs the page fetches: as an answer, the text would be escaped on the message
    // thread in time that grows with the square of its size. Each blob is served in one go on the
    // message thread, so a large session comes in parts that each hold it briefly.
    const auto session = processor.getSession();
    // Parts are cut at byte offsets of the UTF-8 text, so a character of several bytes may
    // straddle two parts and only reads correctly once they are joined.
    const auto numBytes = session.text.getNumBytesAsUTF8();
    const auto* bytes = session.text.toRawUTF8();
    juce::Array<juce::var> urls;

    // For 1,200,000 bytes, the parts are session-0 and session-1 at 524,288 bytes each and
    // session-2 at 151,424 bytes. An empty session gives no parts and an empty urls array.
    for (size_t from = 0; from < numBytes; from += sessionPartBytes)
    {
        const auto key = "session-" + juce::String (urls.size()) + ".json";
        blobs.store (key, bytes + from, juce::jmin (sessionPartBytes, numBytes - from));
        urls.add (key);
    }

    // Parts of a larger session handed over before are not the page's to fetch any more.
    for (auto part = urls.size(); part < sessionPartsStored; ++part)
        blobs.free ("session-" + juce::String (part) + ".json");

    // Remembered so that the next call frees the parts beyond its own count. For example, three
    // parts followed by one part frees session-1 and session-2.
    sessionPartsStored = urls.size();
    // The revision is what the page passes back to saveState as the state it has seen.
    done (resultObject ({ { "urls", urls }, { "revision", (int) session.revision }, { "bytes", (juce::int64) numBytes } }));
}

void OrvaneNativeFunctions::saveState (const Arguments& args, Completion done)
{
    // An undefined argument is no state: it must not wipe the one the host will save.
    if (! hasArgument (args, 0))
    {
        done (juce::var());
        return;
    }

    // Without a seen revision, the state is set unconditionally and the answer is void rather than
    // an ok object.
    if (! hasArgument (args, 1))
    {
        processor.setSessionState (args[0].toString());
        done (juce::var());
        return;
    }

    // A page names the state it restored: a save based on a state the host has since replaced
    // would overwrite a session nobody has seen.
    const auto seen = (juce::uint32) (juce::int64) args[1];

    // When the host refuses the save, the answer carries the current revision, so the page can
    // restore that state before saving again.
    if (processor.saveSessionSeenAt (args[0].toString(), seen))
        done (okResult (true));
    else
        done (resultObject ({ { "ok", false }, { "stale", true }, { "revision", (int) processor.getHostRevision() } }));
}

void OrvaneNativeFunctions::startRecord (const Arguments&, Completion done)
{
    processor.startCapture();
    done (juce::var());
}

void OrvaneNativeFunctions::stopRecord (const Arguments&, Completion done)
{
    processor.stopCapture();
    juce::MemoryBlock wav;

    // If no WAV can be written, the answer is an empty object without a url.
    if (! processor.writeCaptureWav (wav))
    {
        done (resultObject ({}));
        return;
    }

    // Each recording is stored under the same key, which the answer names.
    storeBlob ("capture.wav", wav);
    done (resultObject ({ { "url", "capture.wav" }, { "seconds", processor.capturedSeconds() } }));
}

void OrvaneNativeFunctions::recordStatus (const Arguments&, Completion done)
{
    done (processor.captureStatus());
}

void OrvaneNativeFunctions::freeBlob (const Arguments& args, Completion done)
{
    // Only the first argument is used; with none, the call just completes.
    if (! args.isEmpty())
        blobs.free (args[0].toString());

    done (juce::var());
}

void OrvaneNativeFunctions::log (const Arguments& args, Completion done)
{
    // The prefix marks lines from the page in the log.
    if (! args.isEmpty())
        juce::Logger::writeToLog ("[web] " + args[0].toString());

    done (juce::var());
}

//==============================================================================
juce::String OrvaneNativeFunctions::audioDialogFilters()
{
    // Seven patterns give fourteen, e.g. "*.wav;*.WAV;*.aif;*.AIF;...". Mixed case such as "*.Wav"
    // is not listed.
    juce::StringArray patterns;

    for (const auto* pattern : audioPatterns)
    {
        patterns.add (pattern);
        patterns.add (juce::String (pattern).toUpperCase());
    }

    return patterns.joinIntoString (";");
}

OrvaneNativeFunctions::Dialog OrvaneNativeFunctions::chooseAudioDialog()
{
    // An empty initial File leaves the starting location to the chooser.
    return { "Choose audio to transcribe", {}, audioDialogFilters(),
             juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles };
}

OrvaneNativeFunctions::Dialog OrvaneNativeFunctions::saveMidiDialog (const juce::File& initial)
{
    // fromUTF8 reads the title's non-ASCII character as UTF-8 rather than as separate bytes.
    // warnAboutOverwriting makes the chooser ask before an existing file is replaced.
    return { juce::String::fromUTF8 ("Save MIDI as\xe2\x80\xa6"), initial, "*.mid;*.MID",
             juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                 | juce::FileBrowserComponent::warnAboutOverwriting };
}

OrvaneNativeFunctions::Dialog OrvaneNativeFunctions::inputsDialog (bool folderMode)
{
    // Folder mode picks one directory with no filter; pickedInputs then finds the audio inside it.
    if (folderMode)
        return { "Choose a folder of audio", {}, {},
                 juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories };

    return { "Choose audio files", {}, audioDialogFilters(),
             juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles
                 | juce::FileBrowserComponent::canSelectMultipleItems };
}

OrvaneNativeFunctions::Dialog OrvaneNativeFunctions::outputFolderDialog()
{
    return { "Choose an output folder for the MIDI files", {}, {},
             juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories };
}

//==============================================================================
void OrvaneNativeFunctions::chooseAudioFile (const Arguments&, Completion done)
{
    // A dialog may outlive the editor: its answer then goes nowhere and touches nothing.
    desktop.showDialog (chooseAudioDialog(),
                        [self = juce::WeakReference<OrvaneNativeFunctions> (this), done] (const juce::Array<juce::File>& files)
                        {
                            // A late answer does nothing, and done is then never called.
                            if (self != nullptr)
                                done (self->chosenAudioFile (files.isEmpty() ? juce::File() : files.getFirst()));
                        });
}

juce::var OrvaneNativeFunctions::chosenAudioFile (const juce::File& chosen)
{
    // A cancelled dialog's invalid File, and anything else isRegularFile rejects, give an empty
    // object.
    if (! OrvanePlatform::isRegularFile (chosen))
        return resultObject ({});

    // An exception while loading becomes an error field instead of leaving this function.
    try
    {
        juce::MemoryBlock bytes;

        if (! chosen.loadFileAsData (bytes) || bytes.isEmpty())
            return resultObject ({});

        // The key keeps the extension in lower case: "Take.WAV" gives "input.wav", and a file
        // without an extension gives "input".
        const auto key = "input" + chosen.getFileExtension().toLowerCase();
        storeBlob (key, bytes);
        return resultObject ({ { "url", key }, { "name", chosen.getFileName() } });
    }
    catch (...)
    {
        return resultObject ({ { "error", "could not read that file" } });
    }
}

juce::String OrvaneNativeFunctions::proposedSaveName (const Arguments& args)
{
    // "  My:Song? " trims to "My:Song?", and createLegalFileName drops ':' and '?', so the result
    // is "MySong.mid". A missing or blank name gives "transcription.mid".
    auto name = (hasArgument (args, 1) ? args[1].toString() : juce::String ("transcription")).trim();

    if (name.isEmpty())
        name = "transcription";

    name = juce::File::createLegalFileName (name);

    // A name made only of removed characters would propose the hidden file ".mid".
    if (name.isEmpty())
        name = "transcription";

    return name + ".mid";
}

void OrvaneNativeFunctions::saveMidi (const Arguments& args, Completion done)
{
    juce::MemoryBlock bytes;

    // The bytes are decoded before the dialog opens, so bad Base64 fails without showing one.
    if (! decodeBase64Argument (args, bytes))
    {
        done (okResult (false));
        return;
    }

    const auto initial = desktop.musicFolder().getChildFile (proposedSaveName (args));
    // The bytes are captured by value, so they survive until the dialog answers.
    desktop.showDialog (saveMidiDialog (initial),
                        [self = juce::WeakReference<OrvaneNativeFunctions> (this), done, bytes] (const juce::Array<juce::File>& files)
                        {
                            // savedMidi is static; self is checked only so that a late answer does
                            // nothing.
                            if (self != nullptr)
                                done (savedMidi (files.isEmpty() ? juce::File() : files.getFirst(), bytes));
                        });
}

juce::var OrvaneNativeFunctions::savedMidi (const juce::File& chosen, const juce::MemoryBlock& bytes)
{
    // A cancelled dialog gives an invalid File, which answers ok:false.
    if (chosen == juce::File())
        return okResult (false);

    // "song" and "song.txt" both become "song.mid".
    const auto target = chosen.withFileExtension ("mid");
    // A directory at the target path is refused rather than replaced.
    return okResult (! target.isDirectory() && target.replaceWithData (bytes.getData(), bytes.getSize()));
}

// Answers var(true) once the file is written and an ok:false object otherwise; callers tell the
// two apart with isBool and then use written.
juce::var OrvaneNativeFunctions::writeExport (const Arguments& args, const juce::String& defaultName,
                                              const juce::String& folderName, juce::File& written)
{
    juce::MemoryBlock bytes;

    if (! decodeBase64Argument (args, bytes))
        return okResult (false);

    // A name that is missing, or empty once made legal, falls back to defaultName.
    auto name = hasArgument (args, 1) ? juce::File::createLegalFileName (args[1].toString().trim()) : juce::String();

    if (name.isEmpty())
        name = defaultName;

    const auto folder = desktop.privateFolder (folderName);

    // privateFolder answers an invalid File when the folder cannot be used; that and a
    // non-directory both fail.
    if (folder == juce::File() || ! folder.isDirectory())
        return okResult (false);

    // No existing file is overwritten: if "orvane.mid" exists, the next file is "orvane (2).mid",
    // and so on.
    written = folder.getNonexistentChildFile (name, ".mid", true);

    if (! written.replaceWithData (bytes.getData(), bytes.getSize()))
        return okResult (false);

    return juce::var (true);
}

void OrvaneNativeFunctions::dragMidi (const Arguments& args, Completion done)
{
    juce::File file;
    const auto outcome = writeExport (args, "orvane", "OrvaneDrags", file);

    // A failed export answers its ok:false object as it stands.
    if (! outcome.isBool())
    {
        done (outcome);
        return;
    }

    // The drag needs the page's call to have returned first; by the time it runs the editor may be gone.
    juce::MessageManager::callAsync ([self = juce::WeakReference<OrvaneNativeFunctions> (this), file]
                                     {
                                         // startDrag may be unset, and the drag is then skipped;
                                         // the page has already been told ok.
                                         if (self != nullptr && self->desktop.startDrag)
                                             self->desktop.startDrag (file);
                                     });
    done (okResult (true));
}

void OrvaneNativeFunctions::prepareDragMidi (const Arguments& args, Completion done)
{
    // The page's own drag carries the file's address, and a drag that has begun cannot wait for an
    // answer: the file is written beforehand, once for each export (asking again for the same
    // bytes and name answers the same file).
    const auto key = args.size() > 0 ? args[0].toString() + "\n" + (args.size() > 1 ? args[1].toString() : juce::String()) : juce::String();

    // The earlier file must still exist; if it was deleted, it is written again.
    if (key.isNotEmpty() && key == preparedDragKey && preparedDrag.existsAsFile())
    {
        done (resultObject ({ { "ok", true }, { "uri", juce::URL (preparedDrag).toString (false) } }));
        return;
    }

    juce::File file;
    const auto outcome = writeExport (args, "orvane", "OrvaneDrags", file);

    if (! outcome.isBool())
    {
        done (outcome);
        return;
    }

    // The key is remembered only after a successful write, so a failure keeps the previous
    // prepared file.
    preparedDragKey = key;
    preparedDrag = file;
    done (resultObject ({ { "ok", true }, { "uri", juce::URL (file).toString (false) } }));
}

void OrvaneNativeFunctions::copyMidi (const Arguments& args, Completion done)
{
    juce::File file;
    // Copies use their own default name and folder, apart from drags.
    const auto outcome = writeExport (args, "velko", "VelkoExports", file);

    if (! outcome.isBool())
    {
        done (outcome);
        return;
    }

    // The clipboard here holds text only, so it gets the file's address and the page hears that it
    // does not hold the file itself.
    desktop.copyText (juce::URL (file).toString (false));
    // ok stays false on purpose, and the path lets the page show where the file went.
    done (resultObject ({ { "ok", false }, { "path", file.getFullPathName() } }));
}

void OrvaneNativeFunctions::openFolder (const Arguments& args, Completion done)
{
    // Any existing absolute directory is accepted, whether or not it was chosen in a dialog.
    const auto folder = hasArgument (args, 0) ? absoluteFile (args[0].toString()) : std::nullopt;

    if (! folder.has_value() || ! folder->isDirectory())
    {
        done (okResult (false));
        return;
    }

    done (okResult (desktop.openFolder (*folder)));
}

//==============================================================================
void OrvaneNativeFunctions::batchPickInputs (const Arguments& args, Completion done)
{
    // Any first argument other than "folder" picks files.
    const auto folderMode = hasArgument (args, 0) && args[0].toString() == "folder";
    desktop.showDialog (inputsDialog (folderMode),
                        [self = juce::WeakReference<OrvaneNativeFunctions> (this), done, folderMode] (const juce::Array<juce::File>& files)
                        {
                            if (self != nullptr)
                                done (self->pickedInputs (folderMode, files));
                        });
}

juce::var OrvaneNativeFunctions::pickedInputs (bool folderMode, const juce::Array<juce::File>& chosen)
{
    juce::Array<juce::var> entries;
    const auto addEntry = [this, &entries] (const juce::File& f)
    {
        // Repeated picks add nothing twice. Each input's parent folder becomes a place where
        // batchWriteMidi may write.
        chosenInputs.addIfNotAlreadyThere (f);
        chosenFolders.addIfNotAlreadyThere (f.getParentDirectory());
        entries.add (resultObject ({ { "path", f.getFullPathName() }, { "name", f.getFileName() } }));
    };

    if (folderMode)
    {
        const auto folder = chosen.isEmpty() ? juce::File() : chosen.getFirst();

        if (folder != juce::File() && folder.isDirectory())
        {
            juce::Array<juce::File> audioFiles;

            // Only the folder's own files are listed, without recursion.
            for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
            {
                const auto name = entry.getFile().getFileName();

                if (! OrvanePlatform::isRegularFile (entry.getFile()))
                    continue;

                for (const auto* pattern : audioPatterns)
                {
                    // The final argument makes the match ignore case, so "TAKE.WAV" counts.
                    if (name.matchesWildcard (pattern, true))
                    {
                        audioFiles.add (entry.getFile());
                        break;
                    }
                }
            }

            // A folder's files in name order (the directory's own order is arbitrary), as velko takes them.
            std::sort (audioFiles.begin(), audioFiles.end(),
                       [] (const juce::File& a, const juce::File& b) { return a.getFileName().compare (b.getFileName()) < 0; });

            for (const auto& f : audioFiles)
                addEntry (f);
        }
    }
    else
    {
        // Entries with an empty path and anything that is not a regular file are dropped.
        for (const auto& f : chosen)
            if (f.getFullPathName().isNotEmpty() && OrvanePlatform::isRegularFile (f))
                addEntry (f);
    }

    return resultObject ({ { "files", entries } });
}

void OrvaneNativeFunctions::batchPickOutputDir (const Arguments&, Completion done)
{
    desktop.showDialog (outputFolderDialog(),
                        [self = juce::WeakReference<OrvaneNativeFunctions> (this), done] (const juce::Array<juce::File>& files)
                        {
                            if (self != nullptr)
                                done (self->pickedOutputFolder (files.isEmpty() ? juce::File() : files.getFirst()));
                        });
}

juce::var OrvaneNativeFunctions::pickedOutputFolder (const juce::File& chosen)
{
    // A cancelled dialog answers an empty path and remembers nothing.
    const auto ok = chosen != juce::File() && chosen.isDirectory();

    if (ok)
        chosenFolders.addIfNotAlreadyThere (chosen);

    return resultObject ({ { "path", ok ? chosen.getFullPathName() : juce::String() } });
}

void OrvaneNativeFunctions::batchReadFile (const Arguments& args, Completion done)
{
    const auto file = hasArgument (args, 0) ? absoluteFile (args[0].toString()) : std::nullopt;

    // contains compares whole paths, so only a path equal to a picked input may be read, and the
    // file must still be a regular file.
    if (! file.has_value() || ! chosenInputs.contains (*file) || ! OrvanePlatform::isRegularFile (*file))
    {
        done (okResult (false));
        return;
    }

    try
    {
        juce::MemoryBlock bytes;

        if (! file->loadFileAsData (bytes) || bytes.isEmpty())
        {
            done (okResult (false));
            return;
        }

        // Every batch read with the same extension uses the same key.
        const auto key = "batchinput" + file->getFileExtension().toLowerCase();
        storeBlob (key, bytes);
        done (resultObject ({ { "url", key }, { "ok", true } }));
    }
    catch (...)
    {
        done (okResult (false));
    }
}

void OrvaneNativeFunctions::batchWriteMidi (const Arguments& args, Completion done)
{
    juce::MemoryBlock bytes;
    // The target path is the second argument; the Base64 bytes are the first.
    const auto target = hasArgument (args, 1) ? absoluteFile (args[1].toString()) : std::nullopt;

    // The path checks come before the bytes are decoded.
    if (! target.has_value() || ! mayWriteBatchOutput (*target) || target->isDirectory()
        || ! decodeBase64Argument (args, bytes))
    {
        done (okResult (false));
        return;
    }

    // A target may lie in a subfolder of a chosen folder, so the parent is created first. A
    // failure there shows as replaceWithData failing.
    target->getParentDirectory().createDirectory();
    done (okResult (target->replaceWithData (bytes.getData(), bytes.getSize())));
}

bool OrvaneNativeFunctions::mayWriteBatchOutput (const juce::File& target) const
{
    // "." and ".." are not resolved in a path's text, so a path holding them could leave the folder
    // it seems to lie in.
    for (const auto& part : juce::StringArray::fromTokens (target.getFullPathName(), "/", {}))
        if (part == "." || part == "..")
            return false;

    // hasFileExtension ignores case, so "a.MID" passes and "a.midi" does not.
    if (! target.hasFileExtension ("mid"))
        return false;

    // isAChildOf holds at any depth: with /music chosen, /music/out/a.mid may be written.
    for (const auto& folder : chosenFolders)
        if (target.isAChildOf (folder))
            return true;

    return false;
}

bool OrvaneNativeFunctions::decodeBase64Argument (const Arguments& args, juce::MemoryBlock& bytes)
{
    return hasArgument (args, 0) && decodeBase64Text (args[0].toString(), bytes);
}

//==============================================================================
void OrvaneNativeFunctions::transcribeNative (const Arguments& args, Completion done)
{
    juce::MemoryBlock audio;

    // A blob key in the second argument takes precedence over Base64 in the first. A key the store
    // does not hold leaves the audio empty, which then answers ok:false.
    if (hasArgument (args, 1) && args[1].toString().isNotEmpty())
    {
        if (auto bytes = blobs.copy (args[1].toString()))
            audio.append (bytes->data(), bytes->size());
    }
    else if (hasArgument (args, 0))
    {
        // The result is ignored; a failed decode leaves audio empty, which is caught just below.
        decodeBase64Text (args[0].toString(), audio);
    }

    if (audio.isEmpty() || ! desktop.runtimeAvailable())
    {
        done (okResult (false));
        return;
    }

    // The arguments from the third on are high pass, low pass, stem (0..2), semitones (-24..24),
    // auto-tune (on unless given), cents (-50..50) and mono (off unless given).
    const auto highPass = clampedFloat (args, 2, 0.0f, 20000.0f);
    const auto lowPass = clampedFloat (args, 3, 0.0f, 20000.0f);
    const auto stem = clampedInt (args, 4, 0, 2);
    const auto semitones = clampedInt (args, 5, -24, 24);
    const auto autoTune = flag (args, 6, true);
    const auto cents = clampedFloat (args, 7, -50.0f, 50.0f);
    const auto mono = flag (args, 8, false);

    try
    {
        // The audio is moved into the job. A null job answers ok:false and leaves any running job
        // alone.
        auto job = desktop.startJob (std::move (audio), highPass, lowPass, stem, semitones, autoTune, cents, mono);

        if (job == nullptr)
        {
            done (okResult (false));
            return;
        }

        // Only the newest job is reported: one still running is cancelled, which ends its engine.
        if (currentJob != nullptr)
            currentJob->cancel();

        currentJob = std::move (job);
    }
    catch (const std::exception&)
    {
        // No worker thread: the page falls back to its own engine.
        done (okResult (false));
        return;
    }

    // ok:true only says that the job started; its result comes from tick as a "native-done" or
    // "native-fail" event.
    done (okResult (true));
}

//==============================================================================
void OrvaneNativeFunctions::storeBlob (const juce::String& key, const juce::MemoryBlock& bytes)
{
    blobs.store (key, bytes.getData(), bytes.getSize());
}

juce::var OrvaneNativeFunctions::finishedJobPayload (const orvane::NativeJob& job)
{
    // The job's results always go under the same key, which the payload names.
    storeBlob ("bp-out.bin", orvane::activationBlob (job));

    auto payload = new juce::DynamicObject();
    payload->setProperty ("url", "bp-out.bin");
    payload->setProperty ("n", job.numFrames);
    payload->setProperty ("timeScale", (double) job.timeScale);
    payload->setProperty ("tuning", (double) job.tuning);

    if (! job.stemAudio.empty())
    {
        // Samples are stored as raw float bytes, while stemLen counts samples: 48,000 samples take
        // 192,000 bytes with 4-byte floats.
        blobs.store ("stem.pcm", job.stemAudio.data(), job.stemAudio.size() * sizeof (float));
        payload->setProperty ("stemUrl", "stem.pcm");
        payload->setProperty ("stemRate", job.stemRate);
        payload->setProperty ("stemLen", (int) job.stemAudio.size());
    }

    return juce::var (payload);
}

void OrvaneNativeFunctions::tick (OrvaneEventSink& sink)
{
    auto payload = new juce::DynamicObject();
    // The var holds the object from the start, so the properties set below show in the event.
    juce::var tickEvent (payload);
    payload->setProperty ("meter", (double) processor.getMeterLevel());
    payload->setProperty ("rec", processor.captureStatus());
    payload->setProperty ("hostBpm", processor.getHostBpm());

    if (currentJob != nullptr)
    {
        // The result fields are read only after a non-zero state has been seen.
        const auto state = currentJob->state.load();

        if (state == orvane::Running)
        {
            payload->setProperty ("nat", (double) currentJob->progress.load());
        }
        else
        {
            // The job leaves currentJob before its event is sent, so hasCurrentJob is false by
            // then and the destructor will not cancel it.
            const auto job = std::move (currentJob);
            currentJob.reset();

            // Any state other than Running and Done counts as a failure, and the job's reason is
            // passed on.
            if (state == orvane::Done)
                sink.emitEvent ("native-done", finishedJobPayload (*job));
            else
                sink.emitEvent ("native-fail", resultObject ({ { "reason", job->reason } }));
        }
    }

    // A state the host set while the page is open: the page restores it before it saves again.
    if (const auto revision = processor.getHostRevision(); revision != announcedRevision)
    {
        announcedRevision = revision;
        sink.emitEvent ("session", resultObject ({ { "revision", (int) revision } }));
    }

    // "tick" goes last, after any job or session event of this tick.
    sink.emitEvent ("tick", tickEvent);
}
