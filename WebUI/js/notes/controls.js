// The workspace's control defaults, the source presets and each source's focus band: the values
// the page, velko and the batch runner start from. Pure data of the note pipeline.

import { deepFreeze } from "./common.js";

// Source presets: values written into the named controls when a source chip is clicked.
export const PRESETS = deepFreeze({
    auto: preset(44, 55, 110, 24, 104, "poly", "all", "smooth"),
    vocal: preset(46, 62, 100, 45, 84, "mono", "high", "smooth"),
    piano: preset(33, 55, 70, 21, 108, "poly", "all", "smooth"),
    guitar: preset(38, 60, 80, 40, 88, "poly", "all", "smooth"),
    bass: preset(42, 48, 130, 28, 60, "mono", "low", "smooth"),
    lead: preset(40, 64, 65, 48, 96, "mono", "high", "smooth"),
    chords: preset(30, 45, 90, 24, 108, "poly", "all", "sustain"),
});

function preset(sens, split, minLen, lo, hi, mono, keep, noteMode) {
    return {
        "m-sens": sens, "m-split": split, "m-minlen": minLen, "m-bend": "off",
        "m-lo": lo, "m-hi": hi, "m-mono": mono, "m-keep": keep, "m-notemode": noteMode,
    };
}

// High-pass and low-pass corners in Hz handed to the analysis; 0 leaves that filter off.
export const FOCUS = deepFreeze({
    auto: { hp: 0, lp: 0 },
    vocal: { hp: 120, lp: 5200 },
    piano: { hp: 0, lp: 0 },
    guitar: { hp: 110, lp: 6000 },
    bass: { hp: 30, lp: 350 },
    lead: { hp: 180, lp: 6000 },
    chords: { hp: 0, lp: 0 },
});

// One-voice sources: the native engine uses its monophonic tracker for them.
export const MONO_SRC = Object.freeze(["vocal", "bass", "lead"]);

/** Focus band of a source; sources without a row of their own take the `auto` row. */
export function focusBandFor(source) {
    const band = Object.hasOwn(FOCUS, source) ? FOCUS[source] : FOCUS.auto;
    return { hp: band.hp, lp: band.lp };
}

export function isMonoSource(source) {
    return MONO_SRC.includes(source);
}

/** Segmentation settings of freshly loaded controls. */
export const SEGMENT_DEFAULTS = Object.freeze({ sensitivity: 34, split: 60, minMs: 110, pitchBend: false });

/** Shaping settings of freshly loaded controls. */
export const SHAPING_DEFAULTS = Object.freeze({
    noteMode: "smooth", ghosts: "remove", simplify: 0, velMode: "natural", transpose: 0, velMul: 1,
    loNote: 24, hiNote: 104, key: "chromatic", scale: "major", snap: "adjust", keep: "all",
    mono: false, quant: 0, bpm: 120, force: 100,
});
