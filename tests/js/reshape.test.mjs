import { test, describe } from "node:test";
import assert from "node:assert/strict";

import * as pipeline from "../../WebUI/js/transcribe.js";
import { SHAPING_DEFAULTS, deFlicker, deGhost, dePercuss, mergeNotes, reshape, tightenChords } from "../../WebUI/js/transcribe.js";
import { note } from "./fixtures.mjs";

// Shaping with every step off unless a case turns it on.
const plain = (overrides = {}) => ({ ...SHAPING_DEFAULTS, noteMode: "natural", loNote: 0, hiNote: 127, ...overrides });
const close = (actual, expected, tolerance = 1e-9) =>
    assert.ok(Math.abs(actual - expected) <= tolerance, `${actual} is not ${expected}`);
const pitches = (notes) => notes.map((n) => n.pitch);

describe("reshape as a whole", () => {
    test("an empty list gives an empty list and turns the grid off", () => {
        reshape([note(0.1, 0.2)], plain({ quant: 0.0625 }));
        assert.equal(pipeline.lastQuant.on, true);
        assert.deepEqual(reshape([], plain({ quant: 0.0625 })), []);
        assert.deepEqual(pipeline.lastQuant, { on: false, phase: 0, grid: 0 });
    });

    test("works on copies: base is untouched and the output holds only start, dur, pitch and vel", () => {
        const base = [
            { start: 1.0, dur: 0.5, pitch: 61, vel: 90, bends: [0, 1] },
            { start: 0.5, dur: 0.3, pitch: 64, vel: 30, bends: null },
            { start: 0.52, dur: 0.3, pitch: 67, vel: 100, bends: null },
        ];
        const before = structuredClone(base);
        const out = reshape(base, plain({ transpose: 1, velMul: 1.2, key: "C", quant: 0.125, mono: true, keep: "high" }));
        assert.deepEqual(base, before);
        assert.ok(out.length > 0);
        for (const n of out)
            assert.deepEqual(Object.keys(n).sort(), ["dur", "pitch", "start", "vel"]);
    });

    test("the result is in start order, equal starts keeping their order", () => {
        const out = reshape([note(2, 0.5, 60), note(1, 0.5, 64), note(1, 0.5, 62), note(0, 0.5, 67)], plain({ ghosts: "keep" }));
        assert.deepEqual(out.map((n) => [n.start, n.pitch]), [[0, 67], [1, 64], [1, 62], [2, 60]]);
    });

    test("missing or unreadable settings take the defaults of fresh controls", () => {
        const base = [note(0, 0.5, 60), note(0.55, 0.5, 60), note(1.2, 0.4, 110), note(2, 0.3, 20)];
        const expected = reshape(base, SHAPING_DEFAULTS);
        assert.deepEqual(reshape(base, {}), expected);
        assert.deepEqual(reshape(base, undefined), expected);
        assert.deepEqual(reshape(base, { bpm: "abc", velMul: null, loNote: "", keep: undefined }), expected);
        assert.equal(expected.length, 1, "defaults join the pair and drop the two notes outside 24…104");
    });

    test("notes with missing fields are left out; a non-list is refused", () => {
        const out = reshape([note(0, 0.5), { start: 1, dur: 0.5, pitch: 62 }, null, note(2, 0.5, 64)], plain());
        assert.deepEqual(pitches(out), [60, 64]);
        assert.throws(() => reshape("notes", plain()), /reshape: expected a list/);
    });
});

describe("cleaning", () => {
    // A 1 s note of velocity 60 with a 50 ms flicker three semitones away inside it, plus a third note.
    const flickerCase = (flickerVel) => [note(0, 1, 60, 60), note(0.5, 0.05, 63, flickerVel), note(3, 0.5, 72, 90)];

    test("ghosts \"remove\" applies flicker, percussion and ghost removal; \"keep\" applies none", () => {
        const burst = [40, 44, 48, 52, 56, 60, 64].map((p, i) => note(5 + i * 0.005, 0.05, p, 90));
        const base = [...flickerCase(40), ...burst, note(8, 1, 48, 100), note(8, 1, 60, 60)];
        assert.equal(reshape(base, plain({ ghosts: "keep" })).length, base.length);
        assert.deepEqual(reshape(base, plain({ ghosts: "remove" })).map((n) => [n.start, n.pitch]),
            [[0, 60], [3, 72], [8, 48]]);
    });

    describe("deFlicker", () => {
        const cases = [
            { name: "velocity 40 under velocity 60 is removed", notes: flickerCase(40), removed: [63] },
            { name: "velocity 50 stays (60 is not above 1.25 × 50)", notes: flickerCase(50), removed: [] },
            { name: "velocity 48 stays (60 is exactly 1.25 × 48)", notes: flickerCase(48), removed: [] },
            { name: "a list of two notes is left alone", notes: flickerCase(40).slice(0, 2), removed: [] },
            { name: "longer than 60 ms stays", notes: [note(0, 1, 60, 60), note(0.5, 0.07, 63, 40), note(3, 0.5)], removed: [] },
            { name: "louder than 55 stays", notes: [note(0, 1, 60, 100), note(0.5, 0.05, 63, 56), note(3, 0.5)], removed: [] },
            { name: "a cover of the same pitch does not count", notes: [note(0, 1, 63, 60), note(0.5, 0.05, 63, 40), note(3, 0.5)], removed: [] },
            { name: "a cover ending before the flicker ends does not count", notes: [note(0, 0.52, 60, 60), note(0.5, 0.05, 63, 40), note(3, 0.5)], removed: [] },
            { name: "a cover not 2.5 times longer does not count", notes: [note(0.49, 0.125, 60, 60), note(0.5, 0.05, 63, 40), note(3, 0.5)], removed: [] },
            { name: "a cover started 4 s or more before is not looked at", notes: [note(0, 5, 60, 60), note(4, 0.05, 63, 40), note(6, 0.5)], removed: [] },
            { name: "a flicker can cover another", notes: [note(0, 1, 60, 100), note(0.5, 0.05, 63, 40), note(0.51, 0.01, 66, 20)], removed: [63, 66] },
        ];
        for (const { name, notes, removed } of cases) {
            test(name, () => {
                const kept = deFlicker(notes);
                assert.deepEqual(kept, notes.filter((n) => !removed.includes(n.pitch)));
            });
        }
    });

    describe("dePercuss", () => {
        // Seven notes starting within 35 ms; the lowest one is a long bass note.
        const burst = (span, count = 7) => Array.from({ length: count }, (_, i) =>
            note(1 + (i * 0.035) / (count - 1), i === 0 ? 0.5 : 0.07, 40 + Math.round((i * span) / (count - 1)), 90));
        const cases = [
            { name: "spanning two octaves, the short members go and the long one stays", notes: burst(24), kept: [40] },
            { name: "spanning 23 semitones, all stay", notes: burst(23), kept: burst(23).map((n) => n.pitch) },
            { name: "six notes are no burst", notes: burst(24, 6), kept: burst(24, 6).map((n) => n.pitch) },
        ];
        for (const { name, notes, kept } of cases) {
            test(name, () => assert.deepEqual(pitches(dePercuss(notes)), kept));
        }

        test("a member 80 ms long stays", () => {
            const notes = burst(24);
            notes[3] = { ...notes[3], dur: 0.08 };
            assert.deepEqual(pitches(dePercuss(notes)), [40, 52]);
        });

        test("seven notes spread over 36 ms are no burst", () => {
            const notes = burst(24);
            notes[6] = { ...notes[6], start: 1.036 };
            assert.equal(dePercuss(notes).length, 7);
        });
    });

    describe("deGhost", () => {
        const cases = [
            { name: "an octave above velocity 81 at velocity 60 is a ghost", notes: [note(0, 1, 48, 81), note(0, 1, 60, 60)], kept: [48] },
            { name: "at velocity 61 it is not", notes: [note(0, 1, 48, 81), note(0, 1, 60, 61)], kept: [48, 60] },
            { name: "a twelfth above is a ghost", notes: [note(0, 1, 48, 100), note(0, 1, 67, 60)], kept: [48] },
            { name: "two octaves above is a ghost", notes: [note(0, 1, 48, 100), note(0, 1, 72, 60)], kept: [48] },
            { name: "a fifth above is not", notes: [note(0, 1, 48, 100), note(0, 1, 55, 60)], kept: [48, 55] },
            { name: "an octave below is not", notes: [note(0, 1, 60, 100), note(0, 1, 48, 60)], kept: [60, 48] },
            { name: "starting 60 ms later is a ghost", notes: [note(0, 1, 48, 100), note(0.06, 0.9, 60, 60)], kept: [48] },
            { name: "starting 70 ms later is not", notes: [note(0, 1, 48, 100), note(0.07, 0.9, 60, 60)], kept: [48, 60] },
            { name: "starting 50 ms before its fundamental is a ghost", notes: [note(0, 1, 60, 60), note(0.05, 1, 48, 100)], kept: [48] },
            { name: "overlapping 60 % of its length or less is not", notes: [note(0, 0.6, 48, 100), note(0, 1, 60, 60)], kept: [48, 60] },
            { name: "a note already marked a ghost makes no ghosts", notes: [note(0, 1, 48, 100), note(0, 1, 67, 70), note(0, 1, 79, 50)], kept: [48, 79] },
        ];
        for (const { name, notes, kept } of cases) {
            test(name, () => assert.deepEqual(pitches(deGhost(notes)), kept));
        }
    });
});

describe("note modes", () => {
    const pair = (gap) => [note(0, 0.5, 60, 70), note(0.5 + gap, 0.5, 60, 90)];
    const cases = [
        { noteMode: "smooth", gap: 0.1, count: 1 },
        { noteMode: "smooth", gap: 0.2, count: 2 },
        { noteMode: "sustain", gap: 0.2, count: 1 },
        { noteMode: "sustain", gap: 0.4, count: 2 },
        { noteMode: "natural", gap: 0.01, count: 2 },
        { noteMode: "", gap: 0.01, count: 2 },
    ];
    for (const { noteMode, gap, count } of cases) {
        test(`"${noteMode}" with a gap of ${gap} s gives ${count} note(s)`, () => {
            assert.equal(reshape(pair(gap), plain({ noteMode })).length, count);
        });
    }

    test("the joining modes never join a struck note to the one before it; unmarked pieces join as before", () => {
        const struck = (n) => ({ ...n, struck: true });
        for (const noteMode of ["smooth", "sustain"]) {
            const repeats = [0, 0.125, 0.25, 0.375].map((t, i) => (i === 0 ? note(t, 0.1, 60) : struck(note(t, 0.1, 60))));
            assert.equal(reshape(repeats, plain({ noteMode })).length, 4, `${noteMode}: repeated strikes`);
            assert.equal(reshape([note(0, 0.5, 60), note(0.52, 0.5, 60)], plain({ noteMode })).length, 1, `${noteMode}: a split note`);
        }
        // A struck note still absorbs an unmarked piece after it.
        const joined = reshape([struck(note(0, 0.5, 60)), note(0.55, 0.3, 60)], plain({ noteMode: "smooth" }));
        assert.equal(joined.length, 1);
    });

    test("a join keeps the louder velocity and reaches the later end; overlapping notes always join", () => {
        assert.deepEqual(mergeNotes([note(0.6, 0.2, 60, 90), note(0, 0.5, 60, 70)], 0.12, false), [note(0, 0.8, 60, 90)]);
        assert.deepEqual(mergeNotes([note(0, 1, 60, 70), note(0.2, 0.3, 60, 50)], 0, false), [note(0, 1, 60, 70)]);
    });

    test("without extend the notes come in start, then pitch order", () => {
        const out = mergeNotes([note(1, 0.2, 64), note(1, 0.2, 60), note(0, 0.2, 67)], 0.12, false);
        assert.deepEqual(out.map((n) => [n.start, n.pitch]), [[0, 67], [1, 60], [1, 64]]);
    });

    test("sustain lets each note ring to the next strike later than 60 ms, at most 6 s past its end", () => {
        const out = mergeNotes([note(0, 0.2, 60), note(0.05, 0.2, 72), note(1, 0.2, 64), note(20, 0.5, 67)], 0.3, true);
        const ends = Object.fromEntries(out.map((n) => [n.pitch, n.start + n.dur]));
        close(ends[60], 1);    // the note at 0.05 s joined the chord at 0 s; the next strike is at 1 s
        close(ends[72], 1);
        close(ends[64], 7.2);  // capped 6 s past its own end
        close(ends[67], 20.5); // the last strike ends where it ended
    });

    test("in natural and smooth mode chord notes 20 ms apart move to the earlier start; in sustain to the later", () => {
        const chord = [note(1, 0.5, 60), note(1.02, 0.5, 64)];
        for (const noteMode of ["natural", "smooth"]) {
            const out = reshape(chord, plain({ noteMode }));
            assert.deepEqual(out.map((n) => n.start), [1, 1], noteMode);
            close(out[1].start + out[1].dur, 1.52);
            close(out[0].start + out[0].dur, 1.5);
        }
        assert.deepEqual(reshape(chord, plain({ noteMode: "sustain" })).map((n) => n.start), [1.02, 1.02]);
    });

    describe("chord median: which member's start a cluster takes", () => {
        const table = [
            { size: 2, tighten: 1, sustain: 2 },
            { size: 3, tighten: 2, sustain: 2 },
            { size: 4, tighten: 2, sustain: 3 },
            { size: 5, tighten: 3, sustain: 3 },
        ];
        for (const { size, tighten, sustain } of table) {
            test(`${size} members: member ${tighten} (tightenChords), member ${sustain} (sustain)`, () => {
                const cluster = Array.from({ length: size }, (_, i) => note(1 + i * 0.005, 0.5, 60 + i));
                const starts = cluster.map((n) => n.start);
                assert.deepEqual(tightenChords(cluster, 0.022).map((n) => n.start), Array(size).fill(starts[tighten - 1]));
                const sustained = mergeNotes(cluster, 0.3, true);
                assert.deepEqual(sustained.map((n) => n.start), Array(size).fill(starts[sustain - 1]));
            });
        }
    });

    test("tightening keeps every end, but no note gets shorter than 0.02 s", () => {
        const out = tightenChords([note(0, 0.5, 60), note(0.01, 0.3, 64), note(0.02, 0.01, 67)], 0.022);
        assert.deepEqual(out.map((n) => n.start), [0.01, 0.01, 0.01]);
        close(out[0].dur, 0.49);
        close(out[1].dur, 0.3);
        close(out[2].dur, 0.02);
    });

    test("clusters are measured from their first note, and the input is not modified", () => {
        const input = [note(0, 0.5, 60), note(0.02, 0.5, 64), note(0.04, 0.5, 67), note(0.06, 0.5, 71)];
        const out = tightenChords(input, 0.022);
        assert.deepEqual(out.map((n) => n.start), [0, 0, 0.04, 0.04]);
        assert.deepEqual(input.map((n) => n.start), [0, 0.02, 0.04, 0.06]);
    });
});

describe("simplify, transpose, velocity and range", () => {
    test("simplify 50 on 5 notes removes the 2 lowest-scoring; on 2 notes nothing", () => {
        const five = [note(0, 0.4, 60, 100), note(1, 0.1, 62, 100), note(2, 0.4, 64, 30), note(3, 0.8, 65, 120), note(4, 0.2, 67, 100)];
        assert.deepEqual(pitches(reshape(five, plain({ simplify: 50 }))), [60, 65, 67]);
        assert.equal(reshape(five.slice(0, 2), plain({ simplify: 50 })).length, 2);
    });

    test("simplify removes at most 70 %, and equal scores go earliest first", () => {
        const ten = Array.from({ length: 10 }, (_, i) => note(i, 0.4, 60 + i, 80));
        assert.deepEqual(pitches(reshape(ten, plain({ simplify: 100 }))), [67, 68, 69]);
    });

    const velocityCases = [
        { settings: { transpose: 5 }, in: { pitch: 125, vel: 50 }, out: { pitch: 127, vel: 50 } },
        { settings: { transpose: -7 }, in: { pitch: 3, vel: 50 }, out: { pitch: 0, vel: 50 } },
        { settings: { velMul: 1.5 }, in: { pitch: 60, vel: 51 }, out: { pitch: 60, vel: 77 } },
        { settings: { velMul: 1.6 }, in: { pitch: 60, vel: 100 }, out: { pitch: 60, vel: 127 } },
        { settings: { velMul: 0.4 }, in: { pitch: 60, vel: 1 }, out: { pitch: 60, vel: 1 } },
        { settings: { velMode: "even" }, in: { pitch: 60, vel: 50 }, out: { pitch: 60, vel: 80 } },
        { settings: { velMode: "even" }, in: { pitch: 60, vel: 127 }, out: { pitch: 60, vel: 111 } },
        { settings: { velMode: "punchy" }, in: { pitch: 60, vel: 50 }, out: { pitch: 60, vel: 20 } },
        { settings: { velMode: "punchy" }, in: { pitch: 60, vel: 10 }, out: { pitch: 60, vel: 1 } },
        { settings: { velMode: "punchy" }, in: { pitch: 60, vel: 120 }, out: { pitch: 60, vel: 127 } },
        { settings: { velMul: 0.5, velMode: "punchy" }, in: { pitch: 60, vel: 120 }, out: { pitch: 60, vel: 36 } },
    ];
    for (const { settings, in: given, out } of velocityCases) {
        test(`${JSON.stringify(settings)}: pitch ${given.pitch} vel ${given.vel} → pitch ${out.pitch} vel ${out.vel}`, () => {
            const [n] = reshape([note(0, 0.5, given.pitch, given.vel)], plain(settings));
            assert.deepEqual([n.pitch, n.vel], [out.pitch, out.vel]);
        });
    }

    test("the range keeps Low and High themselves and drops what lies outside, after transposing", () => {
        const base = [23, 24, 60, 104, 105].map((p, i) => note(i, 0.5, p));
        assert.deepEqual(pitches(reshape(base, plain({ loNote: 24, hiNote: 104 }))), [24, 60, 104]);
        assert.deepEqual(pitches(reshape(base, plain({ loNote: 24, hiNote: 104, transpose: 1 }))), [24, 25, 61]);
    });
});

describe("key snapping", () => {
    const base = [60, 61, 62, 66, 71].map((p, i) => note(i, 0.5, p));
    const cases = [
        { settings: { key: "C", scale: "major", snap: "adjust" }, out: [60, 60, 62, 65, 71] },
        { settings: { key: "C", scale: "major", snap: "remove" }, out: [60, 62, 71] },
        { settings: { key: "A", scale: "minor", snap: "adjust" }, out: [60, 60, 62, 65, 71] },
        { settings: { key: "D", scale: "major", snap: "adjust" }, out: [59, 61, 62, 66, 71] },
        { settings: { key: "Eb", scale: "phrygian", snap: "remove" }, out: [61, 66, 71] },
        { settings: { key: "chromatic", scale: "major", snap: "remove" }, out: [60, 61, 62, 66, 71] },
        { settings: { key: "H", scale: "major", snap: "remove" }, out: [60, 61, 62, 66, 71] },
        { settings: { key: "C", scale: "blues", snap: "remove" }, out: [60, 61, 62, 66, 71] },
    ];
    for (const { settings, out } of cases) {
        test(`${settings.key} ${settings.scale} ${settings.snap}: ${out.join(" ")}`, () => {
            assert.deepEqual(pitches(reshape(base, plain(settings))), out);
        });
    }

    test("a snapped pitch stays within 0…127", () => {
        assert.deepEqual(pitches(reshape([note(0, 0.5, 0)], plain({ key: "D", scale: "major" }))), [0]);
    });
});

describe("keep one line and mono", () => {
    const chord = [note(0, 1, 60), note(0.1, 0.5, 67), note(0.2, 0.3, 64), note(2, 0.5, 55), note(2, 0.5, 50)];

    test("\"high\" keeps each cluster's top note with that note's own length", () => {
        assert.deepEqual(reshape(chord, plain({ keep: "high" })).map((n) => [n.pitch, n.start, n.dur]),
            [[67, 0.1, 0.5], [55, 2, 0.5]]);
    });

    test("\"low\" keeps each cluster's lowest note", () => {
        assert.deepEqual(pitches(reshape(chord, plain({ keep: "low" }))), [60, 50]);
    });

    test("a note starting exactly at the cluster's end opens a new cluster; a joining note extends it", () => {
        const line = [note(0, 1, 60), note(0.9, 1, 62), note(1.5, 0.2, 70), note(1.9, 0.5, 50)];
        assert.deepEqual(pitches(reshape(line, plain({ keep: "high" }))), [70, 50]);
        assert.deepEqual(pitches(reshape([note(0, 1, 60), note(1, 1, 50)], plain({ keep: "high" }))), [60, 50]);
    });

    test("mono leaves the first of two notes starting together 0.02 s long", () => {
        const out = reshape([note(1, 0.5, 60), note(1, 0.5, 64)], plain({ mono: true }));
        assert.deepEqual(out.map((n) => [n.pitch, n.dur]), [[60, 0.02], [64, 0.5]]);
    });

    test("mono cuts each note at the next start and removes none", () => {
        const out = reshape([note(0, 1, 60), note(0.4, 1, 64), note(2, 0.5, 67)], plain({ mono: true }));
        assert.deepEqual(out.map((n) => [n.pitch, n.start, n.dur]), [[60, 0, 0.4], [64, 0.4, 1], [67, 2, 0.5]]);
    });
});

describe("quantize", () => {
    // Loud notes on the 1/16 grid at 120 BPM pin the fitted phase to 0.
    const anchors = [note(0, 0.25, 48, 127), note(0.5, 0.25, 48, 127), note(1, 0.25, 48, 127)];
    const quantized = (extra, settings) =>
        reshape([...anchors, extra], plain({ quant: 0.0625, bpm: 120, ...settings })).find((n) => n.pitch === extra.pitch);

    const cases = [
        { name: "force 100 moves 0.26 s to 0.25 s", extra: note(0.26, 0.25, 60, 40), force: 100, start: 0.25, dur: 0.25 },
        { name: "force 50 moves it halfway, to 0.255 s", extra: note(0.26, 0.25, 60, 40), force: 50, start: 0.255, dur: 0.25 },
        { name: "force 0 keeps the start and the length", extra: note(0.26, 0.2, 60, 40), force: 0, start: 0.26, dur: 0.2 },
        { name: "force 0 still stretches a length under 0.02 s", extra: note(0.26, 0.01, 60, 40), force: 0, start: 0.26, dur: 0.02 },
        { name: "a short note becomes one grid step", extra: note(0.75, 0.05, 60, 40), force: 100, start: 0.75, dur: 0.125 },
        { name: "a point exactly halfway rounds to the later grid point", extra: note(0.0625, 0.25, 60, 1), force: 100, start: 0.125, dur: 0.25 },
        { name: "the length is the distance between the quantized start and end", extra: note(0.3, 0.44, 60, 40), force: 100, start: 0.25, dur: 0.5 },
    ];
    for (const { name, extra, force, start, dur } of cases) {
        test(name, () => {
            const n = quantized(extra, { force });
            close(n.start, start);
            close(n.dur, dur);
            assert.deepEqual(pipeline.lastQuant, { on: true, phase: 0, grid: 0.125 });
        });
    }

    test("the grid follows tempo and division; tempo 0 counts as 120", () => {
        for (const [quant, bpm, grid] of [[0.0625, 120, 0.125], [0.25, 120, 0.5], [0.125, 90, 1 / 3], [0.0625, 0, 0.125]]) {
            reshape([note(0, 0.5)], plain({ quant, bpm }));
            close(pipeline.lastQuant.grid, grid);
        }
    });

    test("the phase is fitted to the loud notes, and a note far before it moves to a negative start", () => {
        const phase = (52 / 64) * 0.125;
        const onGrid = [0, 1, 2, 3].map((k) => note(phase + 0.25 + k * 0.125, 0.1, 60 + k, 120));
        const early = note(0.03, 0.1, 50, 10);
        const out = reshape([early, ...onGrid], plain({ quant: 0.0625, bpm: 120 }));
        assert.deepEqual(pipeline.lastQuant, { on: true, phase, grid: 0.125 });
        close(out[0].start, phase - 0.125);
        for (const n of out.slice(1))
            close(((n.start - phase) / 0.125) % 1, 0);
    });

    test("among equally good phases the smallest wins", () => {
        reshape([note(0, 0.1, 60, 90), note(0.0625, 0.1, 64, 90)], plain({ quant: 0.0625, bpm: 120 }));
        assert.deepEqual(pipeline.lastQuant, { on: true, phase: 0, grid: 0.125 });
    });

    test("with quantize off the grid is off", () => {
        reshape([note(0.1, 0.5)], plain({ quant: 0 }));
        assert.deepEqual(pipeline.lastQuant, { on: false, phase: 0, grid: 0 });
    });
});
