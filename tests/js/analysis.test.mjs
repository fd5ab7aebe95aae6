import { test, describe } from "node:test";
import assert from "node:assert/strict";

import { chordLabels, chordName, detectKey } from "../../WebUI/js/transcribe.js";
import { note } from "./fixtures.mjs";

const equalNotes = (...pitches) => pitches.map((pitch) => note(0, 1, pitch));

describe("detectKey", () => {
    const cases = [
        { name: "C4 E4 G4 C5", notes: equalNotes(60, 64, 67, 72), key: "C", scale: "major" },
        { name: "A3 C4 E4 A4", notes: equalNotes(57, 60, 64, 69), key: "A", scale: "minor" },
        { name: "four C notes", notes: equalNotes(48, 60, 72, 84), key: "C", scale: "major" },
        { name: "an Eb major scale", notes: equalNotes(63, 65, 67, 68, 70, 72, 74, 75), key: "Eb", scale: "major" },
        { name: "one note of every pitch class (a tie: lowest tonic, major)", notes: equalNotes(...Array.from({ length: 12 }, (_, i) => 60 + i)), key: "C", scale: "major" },
    ];
    for (const { name, notes, key, scale } of cases) {
        test(`${name} → ${key} ${scale}`, () => {
            const found = detectKey(notes);
            assert.deepEqual([found.key, found.scale], [key, scale]);
            assert.ok(found.confidence >= -1 && found.confidence <= 1);
        });
    }

    test("fewer than four notes give no key", () => {
        assert.equal(detectKey(equalNotes(60, 64, 67)), null);
        assert.equal(detectKey([]), null);
    });

    test("durations weight the histogram, with every note counting at least 0.05 s", () => {
        // A long A under short C-major notes tips the result to A minor; made very short, it does not.
        const withA = (dur) => [note(0, dur, 57), note(0, 0.3, 60), note(0, 0.3, 64), note(0, 0.3, 67), note(0, 0.3, 72)];
        assert.deepEqual([detectKey(withA(4)).key, detectKey(withA(4)).scale], ["A", "minor"]);
        assert.deepEqual(detectKey(withA(1e-6)), detectKey(withA(0.05)));
    });
});

describe("chordName", () => {
    const cases = [
        { name: "C E G B with C lowest", pitches: [60, 64, 67, 71], chord: "Cmaj7" },
        { name: "E G C with E lowest", pitches: [64, 67, 72], chord: "C/E" },
        { name: "G2 C3", pitches: [43, 48], chord: "C5" },
        { name: "G2 C3 G3", pitches: [43, 48, 55], chord: "C5/G" },
        { name: "C D F#", pitches: [60, 62, 66], chord: null },
        { name: "C E G A with C lowest", pitches: [60, 64, 67, 69], chord: "C6" },
        { name: "C E G A with A lowest", pitches: [57, 60, 64, 67], chord: "Am7" },
        { name: "A C E", pitches: [57, 60, 64], chord: "Am" },
        { name: "C# F G# with F lowest (sharps in names)", pitches: [65, 68, 73], chord: "C#/F" },
        { name: "B D F A", pitches: [59, 62, 65, 69], chord: "Bm7♭5" },
        { name: "C E G#", pitches: [60, 64, 68], chord: "C+" },
        { name: "one pitch class", pitches: [60, 72], chord: null },
        { name: "no pitches", pitches: [], chord: null },
    ];
    for (const { name, pitches, chord } of cases)
        test(`${name} → ${chord}`, () => assert.equal(chordName(pitches), chord));
});

describe("chordLabels", () => {
    test("notes at 0.034 s and 0.036 s fall into different 70 ms buckets", () => {
        assert.deepEqual(chordLabels([note(0.034, 1, 60), note(0.036, 1, 67)]), []);
    });

    test("notes at 0.036 s and 0.10 s share a bucket and are labelled", () => {
        assert.deepEqual(chordLabels([note(0.10, 1, 67), note(0.036, 1, 60)]), [{ t0: 0.036, top: 67, name: "C5" }]);
    });

    test("one label per bucket that names a chord, in time order", () => {
        const notes = [
            note(2.0, 1, 57), note(2.01, 1, 60), note(2.02, 1, 64),
            note(1.0, 1, 60), note(1.0, 1, 62), note(1.0, 1, 66),
            note(0.0, 1, 60), note(0.0, 1, 64), note(0.01, 1, 67), note(0.0, 1, 71),
            note(3.0, 1, 60),
        ];
        assert.deepEqual(chordLabels(notes), [{ t0: 0, top: 71, name: "Cmaj7" }, { t0: 2.0, top: 64, name: "Am" }]);
    });
});
