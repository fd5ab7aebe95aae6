import { test, describe } from "node:test";
import assert from "node:assert/strict";

import {
    baseName, claimOutputPath, exportOpts, FOCUS, focusBandFor, isMonoSource, joinPath, midiFileName, parentDir,
    parseBpm, PRESETS, SHAPING_DEFAULTS, stripExtension,
} from "../../WebUI/js/transcribe.js";

describe("parseBpm", () => {
    const cases = [
        ["loop_140bpm.wav", 140], ["Beat 90 BPM.wav", 90], ["take_1400bpm.wav", null], ["bpm120.wav", null],
        ["drums_128bpm.wav", 128], ["pad.wav", null], ["slow 39bpm.wav", null], ["fast 300 bpm.wav", 300],
        ["a_99bpm_then_120bpm.wav", 99], ["x_9bpm.wav", null], ["Tab\t75Bpm.flac", 75],
    ];
    for (const [name, bpm] of cases)
        test(`${name} → ${bpm}`, () => assert.equal(parseBpm(name), bpm));
});

describe("paths", () => {
    // Linux paths: only "/" separates; a backslash belongs to the name it is in.
    const parents = [
        ["/home/me/a b/x.wav", "/home/me/a b"], ["/srv/odd\\dir/x.wav", "/srv/odd\\dir"], ["C:\\Audio\\loop.wav", "C:\\Audio\\loop.wav"],
        ["loop.wav", "loop.wav"], ["/x.wav", ""],
    ];
    for (const [path, parent] of parents)
        test(`parentDir(${JSON.stringify(path)}) → ${JSON.stringify(parent)}`, () => assert.equal(parentDir(path), parent));

    const bases = [["/home/me/a b/x.wav", "x.wav"], ["/srv/back\\slash.wav", "back\\slash.wav"], ["loop.wav", "loop.wav"], ["/dir/", ""]];
    for (const [path, base] of bases)
        test(`baseName(${JSON.stringify(path)}) → ${JSON.stringify(base)}`, () => assert.equal(baseName(path), base));

    const joins = [
        ["/home/me", "loop.mid", "/home/me/loop.mid"], ["/out/", "loop.mid", "/out/loop.mid"],
        ["/home/me//", "x.mid", "/home/me/x.mid"], ["/odd\\", "x.mid", "/odd\\/x.mid"], ["/", "x.mid", "/x.mid"], ["", "x.mid", "/x.mid"],
    ];
    for (const [dir, name, joined] of joins)
        test(`joinPath(${JSON.stringify(dir)}, ${name}) → ${JSON.stringify(joined)}`, () => assert.equal(joinPath(dir, name), joined));

    test("no output of a run takes another's name", () => {
        const claimed = new Set();
        const paths = ["/a/x.mid", "/a/x.mid", "/b/x.mid", "/a/x.mid", "/a/x (2).mid"];
        assert.deepEqual(paths.map((p) => claimOutputPath(p, claimed)),
                         ["/a/x.mid", "/a/x (2).mid", "/b/x.mid", "/a/x (3).mid", "/a/x (2) (2).mid"]);
        const folded = new Set();
        assert.deepEqual(["/A.mid", "/a.mid"].map((p) => claimOutputPath(p, folded, (q) => q.toLowerCase())), ["/A.mid", "/a (2).mid"]);
    });

    const names = [["loop.wav", "loop.mid", "loop"], ["loop.final.wav", "loop.final.mid", "loop.final"], ["DAW capture", "DAW capture.mid", "DAW capture"]];
    for (const [name, output, stem] of names) {
        test(`${name} → ${output}, offered as ${stem}`, () => {
            assert.equal(midiFileName(name), output);
            assert.equal(stripExtension(name), stem);
        });
    }

    test("a source file's MIDI goes beside it or into the chosen folder", () => {
        const out = (path, folder) => joinPath(folder ?? parentDir(path), midiFileName(baseName(path)));
        assert.equal(out("/music/loop.wav", null), "/music/loop.mid");
        assert.equal(out("/music/loop.wav", "/out/"), "/out/loop.mid");
        assert.equal(out("/music/back\\slash.wav", null), "/music/back\\slash.mid");
    });

    test("non-text paths are refused", () => {
        assert.throws(() => parentDir(undefined), /parentDir: expected a text/);
        assert.throws(() => joinPath("dir", 3), /joinPath: expected a text/);
        assert.throws(() => baseName(null), /baseName: expected a text/);
    });
});

describe("exportOpts", () => {
    const controls = (overrides) => ({ ...SHAPING_DEFAULTS, ...overrides });
    const cases = [
        { name: "Key off with a detected A minor", controls: {}, detected: { key: "A", scale: "minor", confidence: 0.8 }, keySig: { sf: 0, minor: true } },
        { name: "Key D dorian", controls: { key: "D", scale: "dorian" }, detected: { key: "C", scale: "major" }, keySig: null },
        { name: "Key G major wins over the detected key", controls: { key: "G", scale: "major" }, detected: { key: "A", scale: "minor" }, keySig: { sf: 1, minor: false } },
        { name: "Key F minor", controls: { key: "F", scale: "minor" }, detected: null, keySig: { sf: -4, minor: true } },
        { name: "Key off and nothing detected", controls: {}, detected: null, keySig: null },
        { name: "an unknown key name", controls: { key: "H", scale: "major" }, detected: null, keySig: null },
    ];
    for (const { name, controls: given, detected, keySig } of cases)
        test(`${name} → ${JSON.stringify(keySig)}`, () => assert.deepEqual(exportOpts(controls(given), detected).keySig, keySig));

    test("tempo: the control's value, 120 when it reads 0; the shaping settings travel along", () => {
        assert.equal(exportOpts(controls({ bpm: 0 }), null).bpm, 120);
        assert.equal(exportOpts(controls({ bpm: 97 }), null).bpm, 97);
        assert.equal(exportOpts(controls({ bpm: "128" }), null).bpm, 128);
        const opts = exportOpts(controls({ quant: 0.125, keep: "high" }), null);
        assert.deepEqual([opts.quant, opts.keep], [0.125, "high"]);
    });
});

describe("source presets and focus bands", () => {
    const knobRanges = { "m-sens": [10, 70], "m-split": [10, 90], "m-minlen": [30, 400], "m-lo": [21, 80], "m-hi": [48, 108] };

    test("every preset sets the same controls, within their ranges, with Low below High", () => {
        for (const [name, values] of Object.entries(PRESETS)) {
            assert.deepEqual(Object.keys(values).sort(), Object.keys(PRESETS.auto).sort(), name);
            for (const [id, [min, max]] of Object.entries(knobRanges))
                assert.ok(values[id] >= min && values[id] <= max, `${name} ${id} = ${values[id]}`);
            assert.ok(values["m-lo"] < values["m-hi"], name);
            assert.equal(values["m-bend"], "off");
        }
    });

    test("one-voice presets keep one line; the others keep all notes", () => {
        for (const [name, values] of Object.entries(PRESETS)) {
            assert.equal(values["m-mono"] === "mono", isMonoSource(name), name);
            assert.equal(values["m-keep"] !== "all", isMonoSource(name), name);
        }
    });

    test("every preset has a focus band; unknown sources take the auto band", () => {
        assert.deepEqual(Object.keys(FOCUS).sort(), Object.keys(PRESETS).sort());
        assert.deepEqual(focusBandFor("bass"), { hp: 30, lp: 350 });
        assert.deepEqual(focusBandFor("kazoo"), { hp: 0, lp: 0 });
        assert.deepEqual(focusBandFor("__proto__"), { hp: 0, lp: 0 });
    });

    test("the shared tables cannot be changed by accident", () => {
        assert.throws(() => { PRESETS.auto["m-sens"] = 1; }, TypeError);
        assert.throws(() => { FOCUS.vocal.hp = 1; }, TypeError);
    });
});
