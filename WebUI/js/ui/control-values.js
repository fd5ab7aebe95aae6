// The workspace's settings read from the controls' elements at each call: what segmentation and
// shaping are run with, and the values a session keeps. Views read them here; services are handed
// the same readers at boot (services/settings.js).
import { $ } from "./dom.js";

// The element values a session keeps, in the order they are written.
export const CTRL_IDS = Object.freeze([
    "m-sens", "m-split", "m-minlen", "m-bend", "m-lo", "m-hi", "m-key", "m-scale", "m-snap", "m-quant", "m-bpm",
    "m-force", "m-trans", "m-vel", "m-keep", "m-mono", "m-inst", "m-notemode", "m-simplify", "m-velmode", "m-ghosts",
]);

export const num = (id) => Number($(id).value);

export function heavyParams() {
    return {
        sensitivity: num("m-sens"),
        split: num("m-split"),
        minMs: num("m-minlen"),
        pitchBend: $("m-bend").value === "on",
    };
}

export function lightParams() {
    return {
        noteMode: $("m-notemode").value,
        ghosts: $("m-ghosts").value,
        simplify: num("m-simplify"),
        velMode: $("m-velmode").value,
        transpose: num("m-trans"),
        velMul: num("m-vel") / 100,
        loNote: num("m-lo"),
        hiNote: num("m-hi"),
        key: $("m-key").value,
        scale: $("m-scale").value,
        snap: $("m-snap").value,
        keep: $("m-keep").value,
        mono: $("m-mono").value === "mono",
        quant: num("m-quant"),
        bpm: num("m-bpm"),
        force: num("m-force"),
    };
}

/** Every kept control's value, as text, by id. */
export function controlValues() {
    const values = {};
    for (const id of CTRL_IDS)
        values[id] = String($(id).value);
    return values;
}
