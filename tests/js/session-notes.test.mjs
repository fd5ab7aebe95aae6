import { describe, test } from "node:test";
import assert from "node:assert/strict";

import { checkSavedNotes, describeDrops, noteFault } from "../../WebUI/js/notes/session-notes.js";

const good = { start: 0.5, dur: 0.25, pitch: 60, vel: 90, bends: null };

describe("noteFault: a saved note is checked as outside input", () => {
    const cases = [
        ["a note the page writes", good, ""],
        ["no bends at all", { start: 0, dur: 1, pitch: 0, vel: 1 }, ""],
        ["bends as numbers", { ...good, bends: [0, -0.5, 1.25] }, ""],
        ["the range's ends", { ...good, pitch: 127, vel: 127 }, ""],
        ["a negative start (a hand edit before the audio)", { ...good, start: -0.25 }, ""],
        ["null", null, "not a note"],
        ["a list", [0.5, 0.25, 60, 90], "not a note"],
        ["a number", 60, "not a note"],
        ["a start as text", { ...good, start: "0.5" }, "start"],
        ["an infinite start", { ...good, start: Infinity }, "start"],
        ["NaN as the duration", { ...good, dur: NaN }, "duration"],
        ["a zero duration", { ...good, dur: 0 }, "duration"],
        ["a pitch of 128", { ...good, pitch: 128 }, "pitch"],
        ["a fractional pitch", { ...good, pitch: 60.5 }, "pitch"],
        ["a pitch as text", { ...good, pitch: "60" }, "pitch"],
        ["a velocity of 0", { ...good, vel: 0 }, "velocity"],
        ["a fractional velocity", { ...good, vel: 64.5 }, "velocity"],
        ["nested bends", { ...good, bends: [[0.5]] }, "bends"],
        ["bends as text", { ...good, bends: "0,1" }, "bends"],
    ];
    for (const [name, note, fault] of cases)
        test(name, () => assert.equal(noteFault(note), fault));
});

describe("checkSavedNotes", () => {
    test("keeps the valid notes as fresh copies with their flags and without deep fields, and counts the others", () => {
        const saved = [{ ...good, struck: true, extra: [[[1]]], other: { a: 1 }, bends: [0.5] }, null, { ...good, pitch: 300 }, { ...good, vel: "x" }];
        const { notes, dropped, reasons } = checkSavedNotes(saved);
        assert.deepEqual(notes, [{ start: 0.5, dur: 0.25, pitch: 60, vel: 90, struck: true, bends: [0.5] }]);
        assert.notEqual(notes[0].bends, saved[0].bends);
        assert.equal(dropped, 3);
        assert.equal(describeDrops(reasons), "1 not a note, 1 with no valid pitch, 1 with no valid velocity");
    });

    test("anything but a list gives no notes and drops nothing", () => {
        for (const base of [undefined, null, "notes", { 0: good }])
            assert.deepEqual(checkSavedNotes(base), { notes: [], dropped: 0, reasons: {} });
    });
});
