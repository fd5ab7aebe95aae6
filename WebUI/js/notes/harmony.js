// Key and chord analysis of a note list: the key the export names and the chord labels the roll
// shows. Pure.

import { CH_NOTES, CHORD_TEMPLATES, KS_MAJ, KS_MIN } from "./music.js";
import { pitchClass, requireList, roundHalfUp } from "./common.js";

// Chord names spell with sharps only, unlike key names.
const CHORD_ROOTS = Object.freeze(["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]);

/**
 * Key with the best Krumhansl–Kessler correlation of the duration-weighted pitch-class
 * histogram; null for fewer than four notes.
 * @returns {{ key: string, scale: "major" | "minor", confidence: number } | null}
 */
export function detectKey(notes) {
    if (!Array.isArray(notes) || notes.length < 4)
        return null;
    const histogram = new Array(12).fill(0);
    for (const note of notes)
        histogram[pitchClass(note.pitch)] += Math.max(0.05, note.dur);

    let best = null;
    for (let tonic = 0; tonic < 12; tonic++) {
        for (const [scale, profile] of [["major", KS_MAJ], ["minor", KS_MIN]]) {
            const rotated = histogram.map((_, pc) => profile[(pc - tonic + 12) % 12]);
            const confidence = pearson(histogram, rotated);
            if (best === null || confidence > best.confidence)
                best = { key: CH_NOTES[tonic], scale, confidence };
        }
    }
    return best;
}

function pearson(xs, ys) {
    const meanX = xs.reduce((sum, x) => sum + x, 0) / xs.length;
    const meanY = ys.reduce((sum, y) => sum + y, 0) / ys.length;
    let products = 0;
    let squaresX = 0;
    let squaresY = 0;
    for (let i = 0; i < xs.length; i++) {
        products += (xs[i] - meanX) * (ys[i] - meanY);
        squaresX += (xs[i] - meanX) ** 2;
        squaresY += (ys[i] - meanY) ** 2;
    }
    return products / (Math.sqrt(squaresX * squaresY) || 1);
}

/** Name of the chord the pitches form ("Cmaj7", "C/E", "C5"), or null when none fits. */
export function chordName(pitches) {
    requireList("chordName", pitches);
    const classes = [...new Set(pitches.map(pitchClass))].sort((a, b) => a - b);
    if (classes.length < 2)
        return null;
    const bass = pitchClass(Math.min(...pitches));

    let best = null;
    for (const root of classes) {
        const intervals = [...new Set(classes.map((pc) => (pc - root + 12) % 12))].sort((a, b) => a - b);
        const template = CHORD_TEMPLATES.find((candidate) => sameList(candidate.intervals, intervals));
        if (!template)
            continue;
        const score = 10 * intervals.length + (root === bass ? 3 : 0);
        if (best === null || score > best.score)
            best = { root, suffix: template.suffix, score };
    }
    if (best === null)
        return null;
    const slash = best.root !== bass && pitches.length >= 3 ? `/${CHORD_ROOTS[bass]}` : "";
    return CHORD_ROOTS[best.root] + best.suffix + slash;
}

function sameList(a, b) {
    return a.length === b.length && a.every((value, i) => value === b[i]);
}

const CHORD_BUCKET = 0.07;

/**
 * Chord labels for the roll: notes grouped into 70 ms buckets centred on multiples of 0.07 s.
 * @returns {{ t0: number, top: number, name: string }[]} in time order
 */
export function chordLabels(notes) {
    requireList("chordLabels", notes);
    const buckets = new Map();
    for (const note of notes) {
        const k = roundHalfUp(note.start / CHORD_BUCKET);
        const bucket = buckets.get(k);
        if (bucket)
            bucket.push(note);
        else
            buckets.set(k, [note]);
    }
    const labels = [];
    for (const k of [...buckets.keys()].sort((a, b) => a - b)) {
        const group = buckets.get(k);
        if (group.length < 2)
            continue;
        const name = chordName(group.map((note) => note.pitch));
        if (name !== null) {
            labels.push({
                t0: Math.min(...group.map((note) => note.start)),
                top: Math.max(...group.map((note) => note.pitch)),
                name,
            });
        }
    }
    return labels;
}
