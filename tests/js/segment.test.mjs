import { test, describe, afterEach } from "node:test";
import assert from "node:assert/strict";

import {
    defragByEnergy, recoverMissed, rowsWithinSignal, segment, segmentThresholds, smoothOverTime,
} from "../../WebUI/js/transcribe.js";
import { frameNote, frameTime, hold, silence, strike } from "./fixtures.mjs";

const DEFAULTS = { sensitivity: 34, split: 60, minMs: 110, pitchBend: false };
const close = (actual, expected, tolerance = 1e-9) =>
    assert.ok(Math.abs(actual - expected) <= tolerance, `${actual} is not ${expected}`);

afterEach(() => {
    delete globalThis.__RECOVER;
});

describe("segmentation thresholds", () => {
    const cases = [
        { heavy: DEFAULTS, onset: 0.46, frame: 0.35, minLen: 9 },
        { heavy: { sensitivity: 10, split: 10, minMs: 30 }, onset: 0.70, frame: 0.85, minLen: 3 },
        { heavy: { sensitivity: 70, split: 90, minMs: 400 }, onset: 0.10, frame: 0.05, minLen: 34 },
        { heavy: { sensitivity: 0, split: 0, minMs: 0 }, onset: 0.80, frame: 0.90, minLen: 1 },
        { heavy: { sensitivity: 100, split: 100, minMs: 5 }, onset: 0.05, frame: 0.05, minLen: 1 },
        { heavy: { sensitivity: -50, split: -50, minMs: 30 }, onset: 0.95, frame: 0.90, minLen: 3 },
    ];
    for (const { heavy, onset, frame, minLen } of cases) {
        test(`${JSON.stringify(heavy)} → ${onset} / ${frame} / ${minLen} frames`, () => {
            const thresholds = segmentThresholds(heavy);
            close(thresholds.onsetThresh, onset);
            close(thresholds.frameThresh, frame);
            assert.equal(thresholds.minLenFrames, minLen);
        });
    }
});

describe("smoothOverTime", () => {
    test("each row takes in the next, in place; the last row and the row count stay", () => {
        const cases = [
            [[], []],
            [[[1, 2]], [[1, 2]]],
            [[[0, 4], [2, 8], [6, 6]], [[1, 6], [4, 7], [6, 6]]],
        ];
        for (const [rows, expected] of cases) {
            const typed = rows.map((row) => Float32Array.from(row));
            const kept = typed.slice();
            assert.equal(smoothOverTime(typed), typed);
            assert.deepEqual(typed.map((row) => Array.from(row)), expected);
            assert.ok(typed.every((row, i) => row === kept[i]), "rows are changed where they lie");
        }
    });
});

describe("segment", () => {
    test("activations with no rows give no notes", () => {
        assert.deepEqual(segment(silence(0), DEFAULTS), []);
    });

    test("rows within the signal: every stitched row that starts before the end, none after", () => {
        // Window k's kept row r starts at sample 36,164 k + 256 r; the counts are worked by hand.
        const cases = [
            [0, 0], [1, 1], [255, 1], [256, 1], [257, 2],
            [22050, 87], [32325, 127], [36163, 142], [36164, 142], [36165, 143],
            [72328, 284], [72329, 285], [100000, 393],
        ];
        for (const [samples, rows] of cases)
            assert.equal(rowsWithinSignal(samples), rows, `${samples} samples`);
        // Three minutes: 109 whole windows and 106 rows of the next, 104 rows (1.2 s) more than
        // floor(n × 86 / 22050).
        assert.equal(rowsWithinSignal(180 * 22050), 109 * 142 + 106);
    });

    test("with the rows within the signal, a note struck at the very end starts before the end", () => {
        // Lengths around a window's reach and the window hop, each with the rows both engines keep.
        for (const samples of [32324, 32325, 36163, 36164, 36165, 72328, 72329, 108492, 220500, 180 * 22050]) {
            const rows = rowsWithinSignal(samples);
            const notes = segment(strike(silence(rows), 64, rows - 14, rows), DEFAULTS);
            assert.ok(notes.length > 0, `${samples} samples: the note is found`);
            for (const n of notes)
                assert.ok(n.start < samples / 22050, `${samples} samples: a note starts at ${n.start} s`);
        }
    });

    test("a struck note becomes one note with the library's frame times and its velocity", () => {
        const [n, ...rest] = segment(strike(silence(200), 60, 30, 60, 0.9), DEFAULTS);
        assert.equal(rest.length, 0);
        assert.equal(n.pitch, 60);
        close(n.start, frameTime(30));
        close(n.dur, frameTime(60) - frameTime(30));
        assert.equal(n.vel, Math.round(Math.fround(0.9) * 127));
        assert.equal(n.bends, null);
    });

    test("notes longer than the minimum length survive, notes of exactly that length do not", () => {
        globalThis.__RECOVER = false;
        const raw = silence(200);
        strike(raw, 60, 20, 30); // 10 frames
        strike(raw, 64, 60, 69); // 9 frames
        assert.deepEqual(segment(raw, DEFAULTS).map((n) => n.pitch), [60]);
    });

    test("pitch bends are attached per frame only when asked for", () => {
        const raw = strike(silence(200), 60, 30, 60);
        assert.equal(segment(raw, DEFAULTS)[0].bends, null);
        assert.equal(segment(raw, { ...DEFAULTS, pitchBend: true })[0].bends.length, 30);
    });

    test("a note that swells back after a brief dip is joined, after a deep one it is a new note", () => {
        for (const [gapLevel, expected] of [[0.25, [[30, 96]]], [0.15, [[66, 96], [30, 60]]]]) {
            const raw = silence(200);
            strike(raw, 60, 30, 60);
            hold(raw, 60, 60, 66, gapLevel);
            hold(raw, 60, 66, 96, 0.9); // the library infers an onset from the rise alone
            const spans = segment(raw, DEFAULTS).map((n) => [n.start, n.start + n.dur]);
            assert.equal(spans.length, expected.length, `gap level ${gapLevel}`);
            expected.forEach(([from, to], i) => {
                close(spans[i][0], frameTime(from));
                close(spans[i][1], frameTime(to));
            });
        }
    });

    test("repeated strikes of one key stay separate notes while the activation stays high", () => {
        const raw = silence(200);
        hold(raw, 60, 20, 140, 0.75);
        for (const start of [20, 50, 80, 110])
            raw.onsets[start][39] = 0.9;
        const starts = segment(raw, DEFAULTS).map((n) => n.start).sort((x, y) => x - y);
        assert.equal(starts.length, 4);
        [20, 50, 80, 110].forEach((frame, i) => close(starts[i], frameTime(frame)));
    });

    test("a note whose own onset peaks at 0.7 or more is marked struck; a weaker onset, or none, is not", () => {
        const raw = silence(300);
        // Three notes of one key: a firm strike, a piece whose onset is weak, a firm re-strike.
        for (const [from, to, onset] of [[20, 60, 0.9], [63, 100, 0.45], [103, 140, 0.72]]) {
            hold(raw, 64, from, to, 0.6);
            raw.onsets[from][64 - 21] = onset;
        }
        const marks = segment(raw, DEFAULTS).filter((n) => n.pitch === 64).sort((x, y) => x.start - y.start)
            .map((n) => n.struck === true);
        assert.deepEqual(marks, [true, false, true]);
    });

    test("timeScale multiplies every start and duration", () => {
        const raw = silence(400);
        strike(raw, 60, 30, 60);
        strike(raw, 67, 200, 260); // in the second model window, where the window offset applies
        hold(raw, 72, 300, 340, 0.5); // recovered
        const plain = segment(raw, DEFAULTS);
        const factor = 2 ** (1 / 12);
        const shifted = segment({ ...raw, timeScale: factor }, DEFAULTS);
        assert.equal(plain.length, 3);
        assert.equal(shifted.length, plain.length);
        shifted.forEach((n, i) => {
            close(n.start, plain[i].start * factor);
            close(n.dur, plain[i].dur * factor);
        });
        for (const timeScale of [0, -1, undefined, "2"])
            assert.deepEqual(segment({ ...raw, timeScale }, DEFAULTS), plain, `timeScale ${timeScale}`);
    });

    test("never yields MIDI 107 or 108, because the library clears those columns in the cached activations", () => {
        const raw = silence(200);
        for (const pitch of [106, 107, 108])
            strike(raw, pitch, 30, 60);
        hold(raw, 107, 100, 140, 0.6);
        const first = segment(raw, DEFAULTS);
        assert.deepEqual(first.map((n) => n.pitch), [106]);
        assert.ok(raw.frames.every((row) => row[86] === 0 && row[87] === 0));
        assert.ok(raw.onsets.every((row) => row[86] === 0 && row[87] === 0));
        assert.deepEqual(segment(raw, DEFAULTS), first);
    });

    test("the same activations and parameters give the same notes twice", () => {
        const raw = silence(300);
        strike(raw, 48, 20, 80);
        strike(raw, 52, 22, 70, 0.7);
        hold(raw, 55, 100, 160, 0.45);
        strike(raw, 60, 150, 200, 0.6);
        const first = segment(raw, DEFAULTS);
        assert.ok(first.length >= 3);
        assert.deepEqual(segment(raw, DEFAULTS), first);
    });

    test("a note found only by recovery comes after the library's notes, at most velocity 102, without bends", () => {
        const raw = silence(200);
        strike(raw, 60, 100, 140);
        hold(raw, 64, 40, 49, 0.95); // nine frames: too short for the library, long enough to recover
        const notes = segment(raw, { ...DEFAULTS, pitchBend: true });
        assert.deepEqual(notes.map((n) => n.pitch), [60, 64]);
        assert.equal(notes[1].vel, 102);
        assert.equal(notes[1].bends, null);
        close(notes[1].start, frameTime(40));
    });

    test("the page-global __RECOVER switch turns recovery off", () => {
        const raw = hold(silence(200), 64, 40, 80, 0.34); // below the frame threshold: invisible to the library
        assert.equal(segment(raw, DEFAULTS).length, 1);
        globalThis.__RECOVER = false;
        assert.equal(segment(raw, DEFAULTS).length, 0);
    });

    test("malformed activations are refused with a clear error", () => {
        const raw = silence(10);
        const cases = [
            [null, /activations must be an object/],
            [{ frames: raw.frames }, /frames and onsets/],
            [{ ...raw, onsets: raw.onsets.slice(1) }, /10 frame rows but 9 onset rows/],
            [{ ...raw, frames: [...raw.frames.slice(1), new Float32Array(40)] }, /frames row 9 must hold 88/],
        ];
        for (const [bad, message] of cases)
            assert.throws(() => segment(bad, DEFAULTS), message);
        assert.throws(() => segment({ ...raw, contours: [] }, { ...DEFAULTS, pitchBend: true }), /contour rows/);
    });
});

describe("defragByEnergy", () => {
    // Two 20-frame pieces of MIDI 60; the column holds 0.5 from the first piece's start to the
    // second piece's end, except where `dips` puts 0.19 (below need = 0.2 at the default split).
    function pieces(gap, dips = [], frameCount = 120) {
        const raw = silence(frameCount);
        const a = frameNote(60, 10, 20, 0.4);
        const b = frameNote(60, 30 + gap, 20, 0.7);
        hold(raw, 60, 10, Math.min(frameCount, 50 + gap), 0.5);
        for (const f of dips)
            raw.frames[f][39] = 0.19;
        return { frames: raw.frames, notes: [a, b] };
    }

    const cases = [
        { name: "6 frames apart with energy across the gap", gap: 6, joined: true },
        { name: "7 frames apart whatever the energy", gap: 7, joined: false },
        { name: "a dip on the first piece's last frame", gap: 6, dips: [29], joined: false },
        { name: "a dip inside the gap", gap: 3, dips: [31], joined: false },
        { name: "a dip on the second piece's second frame", gap: 6, dips: [37], joined: false },
        { name: "a dip on the second piece's third frame (outside the window)", gap: 6, dips: [38], joined: true },
        { name: "a dip two frames before the first piece's end (outside the window)", gap: 6, dips: [28], joined: true },
        { name: "touching pieces", gap: 0, joined: true },
    ];
    for (const { name, gap, dips, joined } of cases) {
        test(`${name}: ${joined ? "one note" : "two notes"}`, () => {
            const { frames, notes } = pieces(gap, dips);
            const result = defragByEnergy(notes, frames, 0.35);
            if (joined) {
                assert.deepEqual(result, [frameNote(60, 10, 40 + gap, 0.7)]);
            } else {
                assert.deepEqual(result, notes);
            }
            assert.equal(notes[0].durationFrames, 20, "the incoming notes are not modified");
        });
    }

    test("frames past the end of the activations count as silent", () => {
        const raw = hold(silence(40), 60, 0, 40, 0.9);
        const notes = [frameNote(60, 10, 25), frameNote(60, 39, 1)]; // window reaches frame 40
        assert.equal(defragByEnergy(notes, raw.frames, 0.35).length, 2);
    });

    test("need is half the frame threshold, but at least 0.2", () => {
        for (const [frameThresh, level, joined] of [[0.6, 0.29, false], [0.6, 0.3, true], [0.2, 0.19, false], [0.2, 0.2, true]]) {
            const raw = hold(silence(80), 60, 0, 80, level);
            const result = defragByEnergy([frameNote(60, 10, 10), frameNote(60, 23, 10)], raw.frames, frameThresh);
            assert.equal(result.length, joined ? 1 : 2, `frameThresh ${frameThresh}, level ${level}`);
        }
    });

    test("after a re-attack, later pieces join the re-attacked note, not the one before it", () => {
        const raw = hold(silence(120), 60, 0, 120, 0.5);
        raw.frames[33][39] = 0.1; // between a and b
        const a = frameNote(60, 10, 22, 0.3);
        const b = frameNote(60, 34, 10, 0.6);
        const c = frameNote(60, 46, 10, 0.9);
        assert.deepEqual(defragByEnergy([c, a, b], raw.frames, 0.35), [a, frameNote(60, 34, 22, 0.9)]);
    });

    test("only same-pitch notes join, in input order, and pitches outside the 88 columns are left alone", () => {
        const raw = silence(80);
        for (const row of raw.frames)
            row.fill(0.9);
        const notes = [frameNote(62, 25, 5), frameNote(60, 10, 10), frameNote(20, 0, 5), frameNote(62, 10, 10), frameNote(20, 6, 5)];
        assert.deepEqual(defragByEnergy(notes, raw.frames, 0.35),
            [frameNote(60, 10, 10), frameNote(20, 0, 5), frameNote(62, 10, 20), frameNote(20, 6, 5)]);
    });

    test("a piece that starts with its own strike stays a re-attack however high the energy", () => {
        // The onset of piece b (frame 30) placed around its first frame, at the given level.
        const cases = [
            { name: "strike on its first frame", frame: 30, level: 0.9, joined: false },
            { name: "strike a frame early", frame: 29, level: 0.9, joined: false },
            { name: "strike a frame late", frame: 31, level: 0.9, joined: false },
            { name: "strike two frames late", frame: 32, level: 0.9, joined: true },
            { name: "onset at the threshold, not above it", frame: 30, level: 0.5, joined: true },
            { name: "onset just above the threshold", frame: 30, level: 0.51, joined: false },
        ];
        for (const { name, frame, level, joined } of cases) {
            const raw = hold(silence(80), 60, 10, 50, 0.8);
            raw.onsets[frame][39] = level;
            const notes = [frameNote(60, 10, 20), frameNote(60, 30, 20)];
            assert.equal(defragByEnergy(notes, raw.frames, 0.35, raw.onsets, 0.5).length, joined ? 1 : 2, name);
            assert.equal(defragByEnergy(notes, raw.frames, 0.35).length, 1, `${name}, energy alone`);
        }
    });

    test("fewer than two notes or no frames: unchanged", () => {
        const one = [frameNote(60, 0, 5)];
        assert.equal(defragByEnergy(one, silence(10).frames, 0.35), one);
        const two = [frameNote(60, 0, 5), frameNote(60, 6, 5)];
        assert.equal(defragByEnergy(two, [], 0.35), two);
    });
});

describe("recoverMissed", () => {
    // A detected note of MIDI 48 over frames 20..49 and one run of activation per case.
    const detected = frameNote(48, 20, 30, 0.9);
    function recover({ pitch, from, to, level = 0.5, frameThresh = 0.35, minLenFrames = 3 }) {
        const raw = hold(silence(120), 48, 20, 50, 0.9);
        hold(raw, pitch, from, to, level);
        const result = recoverMissed([detected], raw.frames, frameThresh, minLenFrames);
        assert.equal(result[0], detected, "the incoming notes come first");
        return result.slice(1);
    }

    const cases = [
        { name: "a 6-frame run is recovered", run: { pitch: 70, from: 60, to: 66 }, added: [frameNote(70, 60, 6, 0.5)] },
        { name: "a 5-frame run is not, even when the minimum length asks for 3", run: { pitch: 70, from: 60, to: 65 }, added: [] },
        { name: "a longer minimum length raises the bar", run: { pitch: 70, from: 60, to: 68, minLenFrames: 9 }, added: [] },
        { name: "an octave above a sounding note is an overtone", run: { pitch: 60, from: 25, to: 45 }, added: [] },
        { name: "a twelfth above is an overtone", run: { pitch: 67, from: 25, to: 45 }, added: [] },
        { name: "two octaves above is an overtone", run: { pitch: 72, from: 25, to: 45 }, added: [] },
        { name: "a fifth above is a note", run: { pitch: 55, from: 25, to: 45 }, added: [frameNote(55, 25, 20, 0.5)] },
        { name: "an octave above touching the note's last covered frame is an overtone", run: { pitch: 60, from: 50, to: 70 }, added: [] },
        { name: "an octave above after the note has ended is a note", run: { pitch: 60, from: 51, to: 70 }, added: [frameNote(60, 51, 19, 0.5)] },
        { name: "a run of the detected pitch starts past the frame after the note", run: { pitch: 48, from: 45, to: 70 }, added: [frameNote(48, 51, 19, 0.5)] },
        { name: "a loud run keeps at most amplitude 0.8", run: { pitch: 70, from: 60, to: 80, level: 0.97 }, added: [frameNote(70, 60, 20, 0.8)] },
        { name: "below rec (0.33 at the default split) nothing starts", run: { pitch: 70, from: 60, to: 80, level: 0.32 }, added: [] },
        { name: "rec follows the frame threshold when higher", run: { pitch: 70, from: 60, to: 80, level: 0.39, frameThresh: 0.5 }, added: [] },
    ];
    for (const { name, run, added } of cases) {
        test(name, () => {
            const result = recover(run);
            assert.equal(result.length, added.length);
            result.forEach((n, i) => {
                assert.deepEqual({ ...n, amplitude: 0 }, { ...added[i], amplitude: 0 });
                close(n.amplitude, added[i].amplitude, 1e-6);
            });
        });
    }

    test("a run holds on down to 0.7 × rec and its amplitude is the run's peak", () => {
        const raw = silence(100);
        const column = 70 - 21;
        [0.34, 0.24, 0.24, 0.6, 0.24, 0.24, 0.24, 0.22, 0.5].forEach((level, i) => { raw.frames[10 + i][column] = level; });
        const [n] = recoverMissed([], raw.frames, 0.35, 3);
        assert.deepEqual([n.startFrame, n.durationFrames], [10, 7]);
        close(n.amplitude, 0.6, 1e-6);
    });

    test("notes added by recovery do not hide later runs, and recovered notes come in column order", () => {
        const raw = silence(100);
        hold(raw, 50, 10, 30, 0.5);
        hold(raw, 62, 12, 30, 0.5); // an octave above a note that was itself recovered
        hold(raw, 40, 50, 70, 0.5);
        const result = recoverMissed([], raw.frames, 0.35, 3);
        assert.deepEqual(result.map((n) => n.pitchMidi), [40, 50, 62]);
    });

    test("__RECOVER = false or no frames leaves the notes as they are", () => {
        const raw = hold(silence(50), 70, 10, 30, 0.6);
        const notes = [frameNote(60, 0, 5)];
        assert.equal(recoverMissed(notes, [], 0.35, 3), notes);
        globalThis.__RECOVER = false;
        assert.equal(recoverMissed(notes, raw.frames, 0.35, 3), notes);
        globalThis.__RECOVER = true;
        assert.equal(recoverMissed(notes, raw.frames, 0.35, 3).length, 2);
    });
});
