// The session the plug-in keeps for the page: saved a moment after every change, read back at boot.
// What it holds is the controls' values, the source and the notes with their hand edits.
import { N, quietly } from "./bridge.js";
import { controlValues } from "./settings.js";
import { state } from "./state.js";

const PERSIST_MS = 250;

let persistTimer = 0;

/** Saves the session 250 ms after the last change, as the controls and notes are then. */
export function persist() {
    clearTimeout(persistTimer);
    persistTimer = setTimeout(() => quietly("saveState", sessionText()), PERSIST_MS);
}

export function sessionText() {
    return JSON.stringify({ v: 1, name: state.midiName, source: state.curSource, controls: controlValues(), base: state.base });
}

/** The last saved session as the plug-in holds it, or null when there is none or it is not one. */
export async function savedSession() {
    const text = await N.getState();
    if (!text)
        return null;
    const saved = JSON.parse(text);
    return saved && typeof saved === "object" && saved.v === 1 ? saved : null;
}
