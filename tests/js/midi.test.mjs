import { test, describe } from "node:test";
import assert from "node:assert/strict";

import { bytesToBase64, exportOpts, notesToMidiBytes, reshape, SHAPING_DEFAULTS, varLen } from "../../WebUI/js/transcribe.js";
import { note, readMidi } from "./fixtures.mjs";

const hex = (text) => text.trim().split(/\s+/).map((byte) => parseInt(byte, 16));

describe("notesToMidiBytes", () => {
    test("three notes at 120 BPM give the 62-byte file byte for byte", () => {
        const notes = [1.0, 1.5, 2.0].map((start) => note(start, 0.25, 60, 100));
        const bytes = notesToMidiBytes(notes, { bpm: 120, keySig: null });
        assert.ok(bytes instanceof Uint8Array);
        assert.deepEqual(Array.from(bytes), hex(`
            4D 54 68 64 00 00 00 06 00 00 00 01 01 E0
            4D 54 72 6B 00 00 00 28
            00 FF 51 03 07 A1 20
            00 90 3C 64  81 70 80 3C 00  81 70 90 3C 64  81 70 80 3C 00  81 70 90 3C 64  81 70 80 3C 00
            00 FF 2F 00`));
    });

    describe("variable-length quantities", () => {
        const cases = [[0, "00"], [127, "7F"], [128, "81 00"], [240, "81 70"], [480, "83 60"], [16383, "FF 7F"], [16384, "81 80 00"], [0x0fffffff, "FF FF FF 7F"]];
        for (const [value, bytes] of cases)
            test(`${value} → ${bytes}`, () => assert.deepEqual(varLen(value), hex(bytes)));
        test("values that do not fit are refused", () => {
            for (const bad of [-1, 0.5, 0x10000000])
                assert.throws(() => varLen(bad), RangeError);
        });
    });

    describe("tempo", () => {
        const cases = [[120, "07 A1 20"], [90, "0A 2C 2B"], [40, "16 E3 60"], [300, "03 0D 40"], [0, "07 A1 20"], [undefined, "07 A1 20"]];
        for (const [bpm, bytes] of cases) {
            test(`${bpm} BPM → ${bytes}`, () => {
                const file = notesToMidiBytes([note(0, 1)], { bpm });
                assert.deepEqual(Array.from(file.slice(22, 29)), [0x00, 0xff, 0x51, 0x03, ...hex(bytes)]);
            });
        }

        test("without options the tempo is 120", () => {
            assert.deepEqual(Array.from(notesToMidiBytes([note(0, 1)]).slice(26, 29)), hex("07 A1 20"));
        });

        test("ticks follow the tempo: half a second is 360 ticks at 90 BPM", () => {
            const { events } = readMidi(notesToMidiBytes([note(3, 0.5)], { bpm: 90 }));
            assert.deepEqual(events.filter((e) => e.status).map((e) => e.tick), [0, 360]);
        });
    });

    describe("key signatures", () => {
        const cases = [
            { name: "Key off with a detected A minor", controls: { key: "chromatic", scale: "major" }, detected: { key: "A", scale: "minor" }, event: "00 FF 59 02 00 01" },
            { name: "Key Eb major", controls: { key: "Eb", scale: "major" }, detected: null, event: "00 FF 59 02 FD 00" },
            { name: "Key Ab minor", controls: { key: "Ab", scale: "minor" }, detected: null, event: "00 FF 59 02 F9 01" },
            { name: "Key C# major", controls: { key: "C#", scale: "major" }, detected: null, event: "00 FF 59 02 07 00" },
            { name: "Key D dorian, even with a detected key", controls: { key: "D", scale: "dorian" }, detected: { key: "A", scale: "minor" }, event: null },
            { name: "Key off and nothing detected", controls: { key: "chromatic", scale: "major" }, detected: null, event: null },
        ];
        for (const { name, controls, detected, event } of cases) {
            test(`${name}: ${event ?? "no key signature"}`, () => {
                const file = Array.from(notesToMidiBytes([note(0, 1)], exportOpts({ ...SHAPING_DEFAULTS, ...controls }, detected)));
                const afterTempo = file.slice(29, 35);
                if (event)
                    assert.deepEqual(afterTempo, hex(event));
                else
                    assert.deepEqual(afterTempo.slice(0, 2), [0x00, 0x90]);
            });
        }
    });

    test("a note ending on the tick where the next same-pitch note starts is switched off first", () => {
        const { events } = readMidi(notesToMidiBytes([note(0.5, 0.5, 60, 90), note(0, 0.5, 60, 80)], { bpm: 120 }));
        assert.deepEqual(events.filter((e) => e.status).map((e) => [e.tick, e.status, e.velocity]),
            [[0, 0x90, 80], [480, 0x80, 0], [480, 0x90, 90], [960, 0x80, 0]]);
    });

    test("events at one tick keep the notes' order; the first note sits at tick 0 even when it starts late", () => {
        const { events } = readMidi(notesToMidiBytes([note(10, 1, 64), note(10, 1, 60), note(9.5, 0.25, 67)], { bpm: 120 }));
        assert.deepEqual(events.filter((e) => e.status).map((e) => [e.tick, e.status, e.pitch]),
            [[0, 0x90, 67], [240, 0x80, 67], [480, 0x90, 64], [480, 0x90, 60], [1440, 0x80, 64], [1440, 0x80, 60]]);
    });

    test("a note shorter than half a tick still ends after it starts", () => {
        const { events } = readMidi(notesToMidiBytes([note(0, 1e-5, 60)], { bpm: 120 }));
        assert.deepEqual(events.filter((e) => e.status).map((e) => [e.tick, e.status]), [[0, 0x90], [1, 0x80]]);
    });

    test("an empty list is still a valid file: tempo, key signature when given, end of track", () => {
        for (const [keySig, length] of [[null, 11], [{ sf: 0, minor: true }, 17]]) {
            const file = readMidi(notesToMidiBytes([], { bpm: 120, keySig }));
            assert.deepEqual([file.format, file.tracks, file.division], [0, 1, 480]);
            assert.equal(file.events.length, keySig ? 3 : 2);
            assert.equal(notesToMidiBytes([], { keySig }).length, 22 + length);
        }
    });

    test("a take quantized at full strength lies on multiples of the grid in ticks", () => {
        const base = Array.from({ length: 40 }, (_, i) => note(0.37 + i * 0.29 + (i % 3) * 0.013, 0.1 + (i % 5) * 0.07, 48 + (i % 12), 60 + i));
        for (const [quant, ticks] of [[0.0625, 120], [0.125, 240], [0.25, 480]]) {
            const shaped = reshape(base, { ...SHAPING_DEFAULTS, noteMode: "natural", quant, bpm: 120, force: 100 });
            const { events } = readMidi(notesToMidiBytes(shaped, { bpm: 120 }));
            const noteTicks = events.filter((e) => e.status).map((e) => e.tick);
            assert.ok(noteTicks.length >= 2);
            assert.deepEqual(noteTicks.filter((tick) => tick % ticks !== 0), [], `quantize ${quant}`);
        }
    });

    test("notes and options that would corrupt the file are refused", () => {
        const cases = [
            [[note(0, 1, 128)], {}, /pitch 128/],
            [[note(0, 1, 60.5)], {}, /pitch 60.5/],
            [[note(0, 1, 60, 0)], {}, /velocity 0/],
            [[note(0, 1, 60, 128)], {}, /velocity 128/],
            [[{ start: 0, pitch: 60, vel: 100 }], {}, /numeric start and dur/],
            [[note(0, 1)], { bpm: -120 }, /tempo -120/],
            [[note(0, 1)], { bpm: 2 }, /tempo 2/],
            [[note(0, 1)], { keySig: { sf: 8, minor: false } }, /key signature 8/],
            ["notes", {}, /expected a list/],
        ];
        for (const [notes, opts, message] of cases)
            assert.throws(() => notesToMidiBytes(notes, opts), message);
    });
});

describe("bytesToBase64", () => {
    const vectors = [["", ""], ["f", "Zg=="], ["fo", "Zm8="], ["foo", "Zm9v"], ["foob", "Zm9vYg=="], ["fooba", "Zm9vYmE="], ["foobar", "Zm9vYmFy"]];
    for (const [text, encoded] of vectors) {
        test(`"${text}" → "${encoded}"`, () => {
            assert.equal(bytesToBase64(new TextEncoder().encode(text)), encoded);
        });
    }

    test("agrees with node's encoder on every byte value and on a long buffer, without line breaks", () => {
        const bytes = new Uint8Array(70000).map((_, i) => (i * 7919 + (i >> 8)) & 0xff);
        const encoded = bytesToBase64(bytes);
        assert.equal(encoded, Buffer.from(bytes).toString("base64"));
        assert.ok(!/\s/.test(encoded));
        assert.equal(bytesToBase64(bytes.buffer), encoded);
        assert.equal(bytesToBase64(Array.from(bytes.slice(0, 300))), Buffer.from(bytes.slice(0, 300)).toString("base64"));
    });

    test("refuses what is not bytes", () => {
        assert.throws(() => bytesToBase64([1, 256]), /element 1/);
        assert.throws(() => bytesToBase64("abc"), TypeError);
    });
});
