// Pitch names, scales, key-signature and key-profile tables, and the chord templates: the
// music-theory facts the pipeline's stages read. Pure data at the bottom of the note pipeline.

import { deepFreeze } from "./common.js";

export const CH_NOTES = Object.freeze(["C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"]);

export const CH_SCALES = deepFreeze({
    major: [0, 2, 4, 5, 7, 9, 11],
    minor: [0, 2, 3, 5, 7, 8, 10],
    dorian: [0, 2, 3, 5, 7, 9, 10],
    mixolydian: [0, 2, 4, 5, 7, 9, 10],
    lydian: [0, 2, 4, 6, 7, 9, 11],
    phrygian: [0, 1, 3, 5, 7, 8, 10],
});

// Signed count of sharps (positive) or flats (negative) per key name, as MIDI key signatures
// carry it.
export const KEYSIG_MAJ = Object.freeze({
    C: 0, "C#": 7, D: 2, Eb: -3, E: 4, F: -1, "F#": 6, G: 1, Ab: -4, A: 3, Bb: -2, B: 5,
});
export const KEYSIG_MIN = Object.freeze({
    C: -3, "C#": 4, D: -1, Eb: -6, E: 1, F: -4, "F#": 3, G: -2, Ab: -7, A: 0, Bb: -5, B: 2,
});

// Krumhansl–Kessler key profiles, indexed by semitones above the tonic.
export const KS_MAJ = Object.freeze([6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88]);
export const KS_MIN = Object.freeze([6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17]);

// Order matters only for readability: a pitch-class set matches at most one template.
export const CHORD_TEMPLATES = deepFreeze([
    { suffix: "maj7", intervals: [0, 4, 7, 11] },
    { suffix: "7", intervals: [0, 4, 7, 10] },
    { suffix: "m7", intervals: [0, 3, 7, 10] },
    { suffix: "m7♭5", intervals: [0, 3, 6, 10] },
    { suffix: "°7", intervals: [0, 3, 6, 9] },
    { suffix: "6", intervals: [0, 4, 7, 9] },
    { suffix: "m6", intervals: [0, 3, 7, 9] },
    { suffix: "", intervals: [0, 4, 7] },
    { suffix: "m", intervals: [0, 3, 7] },
    { suffix: "°", intervals: [0, 3, 6] },
    { suffix: "+", intervals: [0, 4, 8] },
    { suffix: "sus4", intervals: [0, 5, 7] },
    { suffix: "sus2", intervals: [0, 2, 7] },
    { suffix: "5", intervals: [0, 7] },
]);
