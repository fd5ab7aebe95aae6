// Audio in and the session brought back: choosing and dropping files, recording the plug-in's
// input, the "tick" listener, and restoring the saved session's controls and notes, at boot and
// whenever the host sets another.
import { fetchBytes, log, N, onNativeEvent, quietly } from "../services/bridge.js";
import { onNativeProgress, reshapeNow, showError, startOver, transcribeArrayBuffer } from "../services/engine.js";
import { cancelPendingSave, fetchSession, rememberRestored } from "../services/session-store.js";
import { announce, on, state } from "../services/state.js";
import { checkSavedNotes, describeDrops } from "../notes/session-notes.js";
import { CTRL_IDS } from "../ui/control-values.js";
import { $ } from "../ui/dom.js";

const NOTHING_CAPTURED = "Nothing was captured — play audio through Velko while recording.";

// ---------------------------------------------------------------------------------------------
// The saved session

let restoreToken = 0;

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
        cancelPendingSave();
        startOver();
    }
    state.seenRevision = session.revision;
    try {
        applySession(session.text);
        rememberRestored(session.text);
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
    if (typeof saved.source === "string" && saved.source)
        state.curSource = saved.source;
    announce("controls");
    const { notes, dropped, reasons } = checkSavedNotes(saved.base);
    const total = Array.isArray(saved.base) ? saved.base.length : 0;
    if (dropped > 0)
        log(`restore: dropped ${dropped} of ${total} notes (${describeDrops(reasons)})`);
    if (notes.length > 0) {
        state.base = notes;
        state.midiName = typeof saved.name === "string" && saved.name ? saved.name : "session";
        announce("source", state.midiName);
        reshapeNow();
        announce("phase", true);
        if (dropped > 0)
            announce("notice", `${dropped} of ${total} saved notes were damaged and left out`, "warn");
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
    announce("phase", false);
    announce("hero", "rec");
    $("rec-time").textContent = "0.0s";
}

export async function stopRec() {
    if (!state.recording)
        return;
    state.recording = false;
    announce("hero", "busy");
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
    on("host-session", () => restore({ replace: true }));
}
