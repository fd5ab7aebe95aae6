// The page's way to the plug-in: one function per native call, in the module's registration order,
// the event listener, and a log that never fails.
import { getNativeFunction } from "../juce/index.js";

const NATIVE_FUNCTIONS = [
    "log", "getState", "saveState", "chooseAudioFile", "startRecord", "stopRecord", "saveMidi", "dragMidi",
    "prepareDragMidi", "transcribeNative", "freeBlob", "batchPickInputs", "batchPickOutputDir", "batchReadFile", "batchWriteMidi",
    "openFolder",
];

export const N = Object.fromEntries(NATIVE_FUNCTIONS.map((name) => [name, getNativeFunction(name)]));

/** Writes a line to the plug-in's log; a failure to log is never anyone's problem. */
export function log(message) {
    try {
        Promise.resolve(N.log(String(message))).catch(() => {});
    } catch {
        // no bridge
    }
}

/** Calls a native function whose failure does not matter; answers its result or undefined. */
export async function quietly(name, ...args) {
    try {
        return await N[name](...args);
    } catch {
        return undefined;
    }
}

export function onNativeEvent(name, handler) {
    return window.__JUCE__.backend.addEventListener(name, handler);
}

/** The bytes behind a URL the native side handed over (a blob or a dialog's file). */
export async function fetchBytes(url) {
    const response = await fetch(url);
    if (!response.ok)
        throw new Error(`could not fetch ${url} (${response.status})`);
    return response.arrayBuffer();
}
