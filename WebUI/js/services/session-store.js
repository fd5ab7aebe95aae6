// The session the plug-in keeps for the page: saved a moment after every change, fetched back at
// boot and whenever the host sets another. What it holds is the controls' values, the source and
// the notes with their hand edits.
//
// The native side counts the states the host sets ("revision"). The page names the revision of
// the session it restored with every save, so a save based on a session the host has since
// replaced is refused; the host's new state then reaches the page by the "session" event, or by
// the refusal itself when the event could not be delivered ("host-session" is announced).
import { fetchBytes, log, quietly } from "./bridge.js";
import { controlValues } from "./settings.js";
import { announce, state } from "./state.js";

const PERSIST_MS = 250;

let persistTimer = 0;
let lastSentText = "";

/** Saves the session 250 ms after the last change, as the controls and notes are then. */
export function persist() {
    clearTimeout(persistTimer);
    // Until the page has seen the session the native side holds, a save could only overwrite it.
    if (state.seenRevision === null)
        return;
    persistTimer = setTimeout(saveSession, PERSIST_MS);
}

/** Drops a save not yet sent: the session it would have saved is being replaced. */
export function cancelPendingSave() {
    clearTimeout(persistTimer);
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
        announce("host-session");
}

export function sessionText() {
    return JSON.stringify({ v: 1, name: state.midiName, source: state.curSource, controls: controlValues(), base: state.base });
}

/** After a restore: the session now shown counts as sent, so it is not saved straight back. */
export function rememberRestored(text) {
    lastSentText = text ? sessionText() : "";
}

/**
 * The session text and its revision from getState's answer: blobs to fetch and join (the native
 * side hands a session over that way, in parts when it is large), or the text itself from a
 * native side without blobs, whose saves then name no revision.
 */
export async function fetchSession(answer) {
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
