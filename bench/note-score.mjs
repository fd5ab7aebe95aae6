// Shared by the accuracy reports: note-level scoring, and the Basic Pitch library's own note
// creation on a set of activations.

import { noteFramesToTime, outputToNotesPoly } from "../WebUI/vendor/basic-pitch-notes.js";
import { melodiaNotes } from "../WebUI/js/transcribe.js";

export const ONSET_TOLERANCE = 0.05;

/**
 * Precision, recall and F1 of `found` against `reference`: a match is the same pitch with onsets
 * within 50 ms, one to one, closest onsets matched first.
 */
export function score(reference, found) {
    const pairs = [];
    for (const [i, ref] of reference.entries()) {
        for (const [j, got] of found.entries()) {
            const distance = Math.abs(ref.start - got.start);
            if (ref.pitch === got.pitch && distance <= ONSET_TOLERANCE)
                pairs.push({ i, j, distance });
        }
    }
    pairs.sort((a, b) => a.distance - b.distance);
    const usedRef = new Set();
    const usedFound = new Set();
    for (const { i, j } of pairs) {
        if (!usedRef.has(i) && !usedFound.has(j)) {
            usedRef.add(i);
            usedFound.add(j);
        }
    }
    const matched = usedRef.size;
    const precision = found.length ? matched / found.length : 0;
    const recall = reference.length ? matched / reference.length : 0;
    const f1 = precision + recall ? (2 * precision * recall) / (precision + recall) : 0;
    return { precision, recall, f1 };
}

export const LIBRARY_DEFAULTS = Object.freeze({ onset: 0.5, frame: 0.3, minFrames: 11 });

/**
 * The library's note creation on `raw` (its defaults unless told otherwise), with its melodia
 * pass computed the fast, identical way; notes as { start, pitch } in seconds.
 */
export function libraryNotes(raw, { onset, frame, minFrames } = LIBRARY_DEFAULTS) {
    const onsetNotes = outputToNotesPoly(raw.frames, raw.onsets, onset, frame, minFrames, true, null, null, false);
    const frameNotes = onsetNotes.concat(melodiaNotes(raw.frames, onsetNotes, frame, minFrames));
    const timeScale = raw.timeScale > 0 ? raw.timeScale : 1;
    return noteFramesToTime(frameNotes).map((timed) => ({ start: timed.startTimeSeconds * timeScale, pitch: timed.pitchMidi }));
}
