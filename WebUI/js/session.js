// Audio in and the session kept: choosing and dropping files, recording the plug-in's input, the
// "tick" listener, and saving the session state after every change and restoring it at boot.
import { fetchBytes, log, N, onNativeEvent, quietly } from "./bridge.js";
import { onNativeProgress, reshapeNow, transcribeArrayBuffer } from "./engine.js";
import { refreshKnobs } from "./knob.js";
import { $, markChip, setHero, setPhase, setSource, showError, syncNoteChips } from "./shell.js";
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

let persistTimer = 0;

/** Saves the session 250 ms after the last change, as the elements and notes are then. */
export function persist() {
    clearTimeout(persistTimer);
    persistTimer = setTimeout(() => quietly("saveState", sessionText()), PERSIST_MS);
}

export function sessionText() {
    const controls = {};
    for (const id of CTRL_IDS)
        controls[id] = String($(id).value);
    return JSON.stringify({ v: 1, name: state.midiName, source: state.curSource, controls, base: state.base });
}

/** Brings back the last saved session: controls, source chip and, with notes, the workspace. */
export async function restore() {
    try {
        const text = await N.getState();
        if (!text)
            return;
        const saved = JSON.parse(text);
        if (!saved || typeof saved !== "object" || saved.v !== 1)
            return;
        // Only the settings a session holds are written back: a damaged state cannot reach
        // other elements of the page.
        for (const [id, value] of Object.entries(saved.controls ?? {})) {
            if (CTRL_IDS.includes(id))
                $(id).value = String(value);
        }
        if (typeof saved.source === "string" && saved.source) {
            state.curSource = saved.source;
            markChip(saved.source);
        }
        refreshKnobs();
        syncNoteChips();
        if (Array.isArray(saved.base) && saved.base.length > 0) {
            state.base = saved.base;
            state.midiName = typeof saved.name === "string" && saved.name ? saved.name : "session";
            setSource(state.midiName);
            reshapeNow();
            setPhase(true);
        }
    } catch (error) {
        log(`restore error: ${error}`);
    }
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
}
