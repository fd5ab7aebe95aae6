// Small helpers every stage of the note pipeline shares: the model's frame facts, number and
// list checks, and the rounding rule. The bottom of the pipeline; imports nothing.

/**
 * @typedef {{ start: number, dur: number, pitch: number, vel: number, bends?: number[] | null,
 *             struck?: boolean }} Note   struck: segmentation saw the note's own attack (kept apart by the note modes)
 * @typedef {{ frames: ArrayLike<number>[], onsets: ArrayLike<number>[], contours: ArrayLike<number>[],
 *             timeScale?: number }} Activations
 * @typedef {{ startFrame: number, durationFrames: number, pitchMidi: number, amplitude: number,
 *             pitchBends?: number[] }} FrameNote
 */

export const FRAME_RATE = 22050 / 256;
export const LOWEST_MIDI = 21;
export const PITCH_COLUMNS = 88;
export const CONTOUR_BINS = 264;

// Time windows are given in decimal seconds; without a little slack, a gap of exactly 0.035 s
// computed as 0.135 − 0.1 would count as wider than 0.035 s.
const TIME_EPS = 1e-9;
export const atMost = (value, limit) => value <= limit + TIME_EPS;
export const laterThan = (value, limit) => value > limit + TIME_EPS;

export const clamp = (value, lo, hi) => Math.min(hi, Math.max(lo, value));
// Math.round rounds halves towards +∞, which is the "halves upward" rule used throughout.
export const roundHalfUp = Math.round;
export const pitchClass = (pitch) => ((pitch % 12) + 12) % 12;
export const noteEnd = (note) => note.start + note.dur;

/** The value as a number; missing, empty or non-numeric values give the fallback. */
export function finiteOr(value, fallback) {
    if (value === undefined || value === null || (typeof value === "string" && value.trim() === ""))
        return fallback;
    const number = Number(value);
    return Number.isFinite(number) ? number : fallback;
}

export function requireList(caller, value) {
    if (!Array.isArray(value))
        throw new TypeError(`${caller}: expected a list, got ${typeof value}`);
}

export function requireText(caller, value) {
    if (typeof value !== "string")
        throw new TypeError(`${caller}: expected a text, got ${typeof value}`);
}

export function deepFreeze(value) {
    if (value && typeof value === "object") {
        for (const inner of Object.values(value))
            deepFreeze(inner);
        Object.freeze(value);
    }
    return value;
}

/** Stable sort by start; a list that is already in order is copied, not sorted. */
export function byStart(notes) {
    for (let i = 1; i < notes.length; i++) {
        if (notes[i].start < notes[i - 1].start)
            return notes.slice().sort((a, b) => a.start - b.start);
    }
    return notes.slice();
}

export function withoutMarked(notes, marked) {
    return marked.size === 0 ? notes : notes.filter((note) => !marked.has(note));
}
