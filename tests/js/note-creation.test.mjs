import { test, describe } from "node:test";
import assert from "node:assert/strict";

import { createFrameNotes, melodiaNotes } from "../../WebUI/js/transcribe.js";
import { outputToNotesPoly } from "../../WebUI/vendor/basic-pitch-notes.js";
import { seededRandom } from "../support/seeded-random.mjs";
import { hold, silence, strike } from "./fixtures.mjs";

// The library's own note creation and ours, each on its own copy of the activations, and what
// each left of them (both clear the top two columns in place).
function bothWays(make, onsetThresh, frameThresh, minLen) {
    const library = make();
    const expected = outputToNotesPoly(library.frames, library.onsets, onsetThresh, frameThresh, minLen,
        true, 4186, 27.5, true);
    const ours = make();
    const actual = createFrameNotes(ours.frames, ours.onsets, onsetThresh, frameThresh, minLen);
    return { expected, actual, library, ours };
}

/**
 * A busy passage: struck and swelling notes, decays, flat plateaus that tie (in frames and in
 * onsets), and noise; in float32 rows as the native engine's, or in plain arrays.
 */
function busyActivations(seed, frameCount, { plainRows = false } = {}) {
    const random = seededRandom(seed);
    const raw = silence(frameCount);
    for (const row of raw.frames) {
        for (let c = 0; c < 88; c++)
            row[c] = random() * random() * 0.5;
    }
    for (let start = 0; start < frameCount - 10; start += 4 + Math.floor(random() * 30)) {
        const pitch = 21 + Math.floor(random() * 88);
        const length = 5 + Math.floor(random() * 120);
        const end = Math.min(frameCount, start + length);
        const kind = random();
        if (kind < 0.3)
            strike(raw, pitch, start, end, 0.5 + random() * 0.5);
        else if (kind < 0.4) { // an onset held over two frames: a tie in time, no peak
            strike(raw, pitch, start, end, 0.5 + random() * 0.5);
            raw.onsets[start + 1][pitch - 21] = raw.onsets[start][pitch - 21];
        } else if (kind < 0.7) // no onset: only the melodia pass can find these
            for (let f = start; f < end; f++)
                raw.frames[f][pitch - 21] = 0.3 + 0.6 * Math.sin(((f - start) / length) * Math.PI);
        else // equal values over rows and neighbouring columns: ties the pick order must break
            for (const p of [pitch, Math.min(108, pitch + 2)])
                hold(raw, p, start, end, 0.75);
    }
    // The two keys the library clears, struck.
    strike(raw, 107, 100, 140, 0.9);
    strike(raw, 108, 200, 240, 0.9);
    // Ties in the first row, with the very first cell among them.
    raw.frames[0].fill(0.99, 0, 4);
    raw.frames[0][40] = 0.99;
    if (!plainRows)
        return raw;
    return { frames: raw.frames.map((row) => Array.from(row)), onsets: raw.onsets.map((row) => Array.from(row)) };
}

describe("createFrameNotes", () => {
    test("equals the library's note creation note for note, in order, at every threshold", () => {
        const settings = [[0.46, 0.35, 9], [0.5, 0.3, 11], [0.7, 0.85, 3], [0.1, 0.05, 34], [0.3, 0.45, 5]];
        for (const [seed, plainRows] of [[1, false], [2, true]]) {
            for (const [onsetThresh, frameThresh, minLen] of settings) {
                const { expected, actual, library, ours } = bothWays(() => busyActivations(seed, 400, { plainRows }),
                    onsetThresh, frameThresh, minLen);
                const label = `seed ${seed}, thresholds ${onsetThresh}/${frameThresh}/${minLen}`;
                assert.ok(expected.length > 5, `${label}: ${expected.length} notes`);
                assert.deepEqual(actual, expected, label);
                assert.deepEqual(ours, library, `${label}: activations left as the library leaves them`);
            }
        }
    });

    test("finds a held note without an onset, from its strongest frame outwards", () => {
        const make = () => {
            const raw = silence(300);
            strike(raw, 60, 20, 80);
            // A swell too slow for the onset pass to infer an attack from it.
            for (let f = 100; f < 160; f++)
                raw.frames[f][67 - 21] = 0.36 + 0.5 * Math.sin(((f - 100) / 60) * Math.PI);
            return raw;
        };
        const { expected, actual } = bothWays(make, 0.46, 0.35, 9);
        assert.deepEqual(actual, expected);
        assert.deepEqual(actual.map((n) => [n.pitchMidi, n.startFrame, n.durationFrames]), [[60, 20, 60], [67, 100, 59]]); // a traced note ends before its last strong frame, as the library's do
    });

    test("notes touching the first and the last frame are traced as the library traces them", () => {
        const make = () => {
            const raw = silence(60);
            hold(raw, 50, 0, 25, 0.6);
            hold(raw, 70, 30, 60, 0.6);
            return raw;
        };
        const { expected, actual } = bothWays(make, 0.46, 0.35, 9);
        assert.equal(expected.length, 2);
        assert.deepEqual(actual, expected);
    });

    test("silence, activations that never rise, or a NaN anywhere give no notes, as in the library", () => {
        assert.deepEqual(melodiaNotes(silence(0).frames, [], 0.35, 9), []);
        for (const make of [() => silence(50), () => hold(silence(50), 60, 0, 50, 0.8)]) {
            const { expected, actual } = bothWays(make, 0.46, 0.35, 9);
            assert.deepEqual(actual, expected);
        }
        const make = () => {
            const raw = hold(silence(100), 60, 10, 60, 0.8);
            raw.frames[90][3] = NaN;
            return raw;
        };
        const { expected, actual } = bothWays(make, 0.46, 0.35, 9);
        assert.deepEqual(actual, expected);
        assert.deepEqual(actual, []);
    });
});
