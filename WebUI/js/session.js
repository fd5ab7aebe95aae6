// Audio in and the session kept: choosing and dropping files, recording the plug-in's input, the
// "tick" listener, and saving the session state after every change and restoring it at boot.
import { fetchBytes, log, N, onNativeEvent, quietly } from "./bridge.js";
import { onNativeProgress, reshapeNow, transcribeArrayBuffer } from "./engine.js";
import { refreshKnobs } from "./knob.js";
import { checkSavedNotes, describeDrops } from "./session-notes.js";
import { $, markChip, setHero, setPhase, setSource, showError, showNotice, startOver, syncNoteChips } from "./shell.js";
import { state } from "./state.js";

// The element values a session keeps, in the order they are written.
export const CTRL_IDS = Object.freeze([
    "m-sens", "m-split", "m-minlen", "m-bend", "m-lo", "m-hi", "m-key", "m-scale", "m-snap", "m-quant", "m-bpm",
    "m-force", "m-trans", "m-vel", "m-keep", "m-mono", "m-inst", "m-notemode", "m-simplify", "m-velmode", "m-ghosts",
]);

const PERSIST_MS = 250;
const NOTHING_CAPTURED = "Nothing was captured — play audio through Velko while recording.";

// ---------------------------------------------------------------------------------------------
// Persistence
//
// The native side counts the states the host sets ("revision"). The page names the revision of
// the session it restored with every save, so a save based on a session the host has since
// replaced is refused; the host's new state then reaches the page by the "session" event, or by
// the refusal itself when the event could not be delivered.

let persistTimer = 0;
let restoreToken = 0;
let lastSentText = "";

/** Saves the session 250 ms after the last change, as the elements and notes are then. */
export function persist() {
    clearTimeout(persistTimer);
    // Until the page has seen the session the native side holds, a save could only overwrite it.
    if (state.seenRevision === null)
        return;
    persistTimer = setTimeout(saveSession, PERSIST_MS);
}

async function saveSession() {
    let text;
    try {
        text = sessionText();
    } catch (error) {
        log(`save error: ${error}`);
        return;
    }
    // The session as it was restored, or as last saved, is not sent again: a large one costs the
    // native side its parsing.
    if (text === lastSentText)
        return;
    lastSentText = text;
    const seen = state.seenRevision;
    const answer = await quietly("saveState", ...(seen === undefined ? [text] : [text, seen]));
    if (answer?.stale === true)
        restore({ replace: true });
}

export function sessionText() {
    const controls = {};
    for (const id of CTRL_IDS)
        controls[id] = String($(id).value);
    return JSON.stringify({ v: 1, name: state.midiName, source: state.curSource, controls, base: state.base });
}

/**
 * The session text and its revision from getState's answer: blobs to fetch and join (the native
 * side hands a session over that way, in parts when it is large), or the text itself from a
 * native side without blobs, whose saves then name no revision.
 */
async function fetchSession(answer) {
    if (typeof answer === "string")
        return { text: answer, revision: undefined };
    const urls = Array.isArray(answer?.urls) ? answer.urls.map(String) : [];
    const revision = Number.isInteger(answer?.revision) ? answer.revision : undefined;
    try {
        const parts = [];
        for (const url of urls)
            parts.push(new Uint8Array(await fetchBytes(url)));
        // Joined before decoding: a part may end inside a character.
        const bytes = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
        let at = 0;
        for (const part of parts) {
            bytes.set(part, at);
            at += part.length;
        }
        return { text: new TextDecoder().decode(bytes), revision };
    } finally {
        for (const url of urls)
            quietly("freeBlob", url);
    }
}

/**
 * Brings back the session the native side holds: controls, source chip and, with notes, the
 * workspace. At boot it adds to the page as it is; with `replace` (the host set a state while the
 * page is open) the page starts over first, so nothing of the session it replaces stays.
 */
export async function restore({ replace = false } = {}) {
    const token = ++restoreToken;
    let session;
    try {
        session = await fetchSession(await N.getState("url"));
    } catch (error) {
        log(`restore error: ${error}`);
        if (state.seenRevision === null)
            state.seenRevision = undefined;
        return;
    }
    // A newer restore has started meanwhile: it brings the newer session.
    if (token !== restoreToken)
        return;
    if (replace) {
        clearTimeout(persistTimer);
        startOver();
    }
    state.seenRevision = session.revision;
    try {
        applySession(session.text);
        lastSentText = session.text ? sessionText() : "";
    } catch (error) {
        log(`restore error: ${error}`);
    }
}

function applySession(text) {
    if (!text)
        return;
    const saved = JSON.parse(text);
    if (!saved || typeof saved !== "object" || saved.v !== 1)
        return;
    // Only the settings a session holds are written back: a damaged state cannot reach
    // other elements of the page.
    const controls = saved.controls && typeof saved.controls === "object" ? saved.controls : {};
    for (const [id, value] of Object.entries(controls)) {
        if (CTRL_IDS.includes(id) && ["string", "number", "boolean"].includes(typeof value))
            $(id).value = String(value);
    }
    if (typeof saved.source === "string" && saved.source) {
        state.curSource = saved.source;
        markChip(saved.source);
    }
    refreshKnobs();
    syncNoteChips();
    const { notes, dropped, reasons } = checkSavedNotes(saved.base);
    const total = Array.isArray(saved.base) ? saved.base.length : 0;
    if (dropped > 0)
        log(`restore: dropped ${dropped} of ${total} notes (${describeDrops(reasons)})`);
    if (notes.length > 0) {
        state.base = notes;
        state.midiName = typeof saved.name === "string" && saved.name ? saved.name : "session";
        setSource(state.midiName);
        reshapeNow();
        setPhase(true);
        if (dropped > 0)
            showNotice(`${dropped} of ${total} saved notes were damaged and left out`, "warn");
    } else if (dropped > 0) {
        showError(`The saved session's ${dropped} notes were all damaged; none could be restored.`);
    }
}

function onHostSession(event) {
    if (event?.revision !== state.seenRevision)
        restore({ replace: true });
}

// ---------------------------------------------------------------------------------------------
// Files in

/** The native file dialog; a chosen file is transcribed from the blob the native side made. */
export async function chooseFile() {
    const chosen = await quietly("chooseAudioFile");
    if (chosen?.url) {
        try {
            await transcribeArrayBuffer(await fetchBytes(chosen.url), chosen.name, chosen.url);
        } catch (error) {
            showError(error?.message || String(error));
        }
    } else if (chosen?.error) {
        showError(chosen.error);
    }
}

const carriesFiles = (event) => Array.from(event.dataTransfer?.types ?? []).includes("Files");

function installDrop() {
    document.addEventListener("dragover", (event) => {
        // Other drags (the MIDI leaving through "Drag MIDI", text) are none of the page's business.
        if (!carriesFiles(event))
            return;
        event.preventDefault();
        document.body.classList.add("file-drag");
        state.ocean?.react(true);
    });
    document.addEventListener("dragleave", (event) => {
        if (event.relatedTarget)
            return;
        document.body.classList.remove("file-drag");
        state.ocean?.react(false);
    });
    document.addEventListener("drop", async (event) => {
        const file = event.dataTransfer?.files?.[0];
        if (!file)
            return;
        event.preventDefault();
        document.body.classList.remove("file-drag");
        state.ocean?.react(false);
        try {
            await transcribeArrayBuffer(await file.arrayBuffer(), file.name);
        } catch (error) {
            showError(error?.message || String(error));
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Recording

export function startRec() {
    quietly("startRecord");
    state.recording = true;
    setPhase(false);
    setHero("rec");
    $("rec-time").textContent = "0.0s";
}

export async function stopRec() {
    if (!state.recording)
        return;
    state.recording = false;
    setHero("busy");
    const take = await quietly("stopRecord");
    if (!take?.url) {
        showError(NOTHING_CAPTURED);
        return;
    }
    try {
        await transcribeArrayBuffer(await fetchBytes(take.url), "DAW capture", take.url);
    } catch (error) {
        showError(error?.message || String(error));
    }
}

function onTick(tick) {
    if (tick?.hostBpm > 0)
        state.hostBpm = tick.hostBpm;
    if (tick?.rec && state.recording) {
        $("rec-time").textContent = `${(Number(tick.rec.seconds) || 0).toFixed(1)}s`;
        if (tick.rec.full === true)
            stopRec();
    }
    onNativeProgress(tick?.nat);
}

export function installInput() {
    $("btn-choose").addEventListener("click", chooseFile);
    $("lk-load").addEventListener("click", (event) => {
        event.stopPropagation();
        chooseFile();
    });
    $("ocean-canvas").addEventListener("click", chooseFile);
    installDrop();
    $("inst-only").addEventListener("change", () => { state.curStem = $("inst-only").checked ? 2 : 0; });
    $("btn-record").addEventListener("click", startRec);
    $("rec-stop").addEventListener("click", stopRec);
    onNativeEvent("tick", onTick);
    onNativeEvent("session", onHostSession);
}
