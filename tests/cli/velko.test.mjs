// The `velko` command end to end, through the real engine program named by VELKO_ENGINE.

import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import {
    closeSync, copyFileSync, existsSync, ftruncateSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, realpathSync, rmSync,
    symlinkSync, writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { readMidi } from "../js/fixtures.mjs";
import { outputPathFor, parseArgs, settingsFor } from "../../cli/velko-options.mjs";
import { render, wavBytes } from "../support/synth-notes.mjs";

const VELKO = fileURLToPath(new URL("../../cli/velko.mjs", import.meta.url));
const MAKE_STEM_MODEL = fileURLToPath(new URL("../../bench/make-stem-bench-model.py", import.meta.url));
const ENGINE = process.env.VELKO_ENGINE;

function velko(args, cwd) {
    const run = spawnSync(process.execPath, [VELKO, ...args], {
        cwd, env: { ...process.env, VELKO_ENGINE: ENGINE }, encoding: "utf8",
    });
    return { status: run.status, stdout: run.stdout, stderr: run.stderr };
}

const MELODY = [60, 64, 67, 72, 69, 65].map((pitch, i) => ({ start: 0.25 + i * 0.45, dur: 0.35, pitch, vel: 100 }));
const CHORDS = [[60, 64, 67], [65, 69, 72], [67, 71, 74]].flatMap((chord, i) =>
    chord.map((pitch) => ({ start: 0.2 + i * 0.8, dur: 0.6, pitch, vel: 90 })));

// Eight strikes a second of one key, then of another.
const REPEATS = [67, 72].flatMap((pitch, k) => Array.from({ length: 12 }, (_, i) => ({ start: 0.25 + k * 1.8 + i * 0.125, dur: 0.1, pitch, vel: 100 })));

const sha = (path) => createHash("sha256").update(readFileSync(path)).digest("hex");
const jsonNotes = (stdout) => stdout.trim().split("\n").map((line) => JSON.parse(line));

let dir;
before(() => {
    assert.ok(ENGINE && existsSync(ENGINE), "VELKO_ENGINE must name the built engine program");
    dir = mkdtempSync(join(tmpdir(), "velko-cli-"));
});
after(() => rmSync(dir, { recursive: true, force: true }));

describe("transcription", () => {
    const cases = [
        ["melody", MELODY, "soft", []],
        ["chords", CHORDS, "soft", ["--source", "piano"]],
        ["melody as lead", MELODY, "hollow", ["--source", "lead"]],
        ["eight repeated strikes a second", REPEATS, "soft", []],
    ];
    for (const [name, notes, timbre, options] of cases) {
        test(`${name} gives the pitches that were played, at their times`, () => {
            const path = join(dir, `${name.replaceAll(" ", "-")}.wav`);
            writeFileSync(path, wavBytes(render(notes, { timbre })));
            const run = velko(["--json", ...options, path]);
            assert.equal(run.status, 0, run.stderr);
            const [{ file, notes: found }] = jsonNotes(run.stdout);
            assert.equal(file, path);
            const key = (note) => `${note.pitch}@${Math.round(note.start * 10)}`;
            assert.deepEqual(found.map((note) => note.pitch).sort(), notes.map((note) => note.pitch).sort());
            for (const played of notes) {
                const match = found.find((note) => note.pitch === played.pitch && Math.abs(note.start - played.start) < 0.05);
                assert.ok(match, `no note for ${key(played)} in ${found.map(key)}`);
            }
        });
    }
});

describe("a folder of good, broken and foreign files", () => {
    let folder;
    let run;
    let hashes;
    before(() => {
        folder = join(dir, "mixed");
        mkdirSync(folder);
        const good = wavBytes(render(MELODY));
        writeFileSync(join(folder, "good.wav"), good);
        writeFileSync(join(folder, "Second Take.FLAC.wav"), good);
        writeFileSync(join(folder, "text.mp3"), "this is not audio\n");
        writeFileSync(join(folder, "cut.wav"), good.subarray(0, 300));
        writeFileSync(join(folder, "empty.ogg"), "");
        writeFileSync(join(folder, "readme.txt"), "skipped: not an audio name\n");
        mkdirSync(join(folder, "folder.wav"));
        hashes = Object.fromEntries(readdirSync(folder).filter((n) => n !== "folder.wav").map((n) => [n, sha(join(folder, n))]));
        run = velko([folder]);
    });

    test("exits non-zero and counts both outcomes", () => {
        assert.equal(run.status, 1);
        assert.match(run.stdout, /^2 exported, 3 failed$/m);
    });

    test("writes a MIDI file for each good file and nothing for the others", () => {
        const mids = readdirSync(folder).filter((name) => name.endsWith(".mid")).sort();
        assert.deepEqual(mids, ["Second Take.FLAC.mid", "good.mid"]);
        assert.equal(readMidi(readFileSync(join(folder, "good.mid"))).format, 0);
    });

    test("names each bad file once, with its reason", () => {
        const lines = run.stderr.trim().split("\n");
        assert.deepEqual(lines.sort(), [
            `velko: ${join(folder, "cut.wav")}: audio too short`,
            `velko: ${join(folder, "empty.ogg")}: empty file`,
            `velko: ${join(folder, "text.mp3")}: unsupported audio format`,
        ]);
    });

    test("leaves every input as it was", () => {
        for (const [name, hash] of Object.entries(hashes))
            assert.equal(sha(join(folder, name)), hash, name);
    });
});

describe("output files", () => {
    test("-o writes into the folder given, and a missing folder is a write failure", () => {
        const input = join(dir, "tune_100bpm.wav");
        writeFileSync(input, wavBytes(render(MELODY)));
        const out = join(dir, "out");
        mkdirSync(out);
        assert.equal(velko([input, "-o", out]).status, 0);
        assert.deepEqual(readdirSync(out), ["tune_100bpm.mid"]);

        const missing = velko([input, "-o", join(dir, "nowhere")]);
        assert.equal(missing.status, 1);
        assert.match(missing.stderr, /tune_100bpm\.wav: write failed: ENOENT/);
    });

    test("a file named like its own output is refused and kept", () => {
        const input = join(dir, "song.mid");
        writeFileSync(input, wavBytes(render(MELODY)));
        const before = sha(input);
        const run = velko([input]);
        assert.equal(run.status, 1);
        assert.match(run.stderr, /song\.mid: the output would replace the input/);
        assert.equal(sha(input), before);
    });

    test("two inputs named alike both keep their result, the second under a name of its own", () => {
        const folder = join(dir, "alike");
        mkdirSync(folder);
        writeFileSync(join(folder, "a.wav"), wavBytes(render(MELODY)));
        writeFileSync(join(folder, "a.flac"), wavBytes(render(MELODY)));
        writeFileSync(join(folder, "back\\slash.wav"), wavBytes(render(MELODY)));
        const run = velko([folder]);
        assert.equal(run.status, 0, run.stderr);
        assert.deepEqual(readdirSync(folder).filter((n) => n.endsWith(".mid")).sort(), ["a (2).mid", "a.mid", "back\\slash.mid"]);
        assert.match(run.stdout, /a\.wav: .* → .*\/a \(2\)\.mid \(a\.mid is another file's result in this run\)$/m);
        const again = velko([join(folder, "a.flac")]);
        assert.match(again.stdout, /a\.flac: .* → .*\/a\.mid \(replaced the file that was there\)$/m);
    });

    test("a file that vanishes while the run is under way is one clear line", async () => {
        const folder = join(dir, "vanishing");
        mkdirSync(folder);
        writeFileSync(join(folder, "a first.wav"), wavBytes(render(MELODY)));
        writeFileSync(join(folder, "b gone.wav"), wavBytes(render(MELODY)));
        // One file at a time, so that the second has not been opened when the first is under way.
        const child = spawn(process.execPath, [VELKO, "--jobs", "1", folder], { env: { ...process.env, VELKO_ENGINE: ENGINE } });
        let stdout = "", stderr = "";
        child.stderr.on("data", (chunk) => { stderr += chunk; });
        child.stdout.on("data", (chunk) => {
            stdout += chunk;
            // The folder has been listed and the first file is being transcribed: the second goes.
            if (stdout.includes("(1/2)"))
                rmSync(join(folder, "b gone.wav"), { force: true });
        });
        const status = await new Promise((done) => child.on("close", done));
        assert.equal(status, 1);
        assert.match(stderr, /^velko: .*b gone\.wav: no such file$/m);
        assert.equal(stderr.trim().split("\n").length, 1, stderr);
        assert.match(stdout, /^1 exported, 1 failed$/m);
    });

    test("an engine that stops is ended after the time it may stay silent, with a clear line, and the next file converts", () => {
        const folder = join(dir, "stopping");
        mkdirSync(folder);
        writeFileSync(join(folder, "a stops.wav"), wavBytes(render(MELODY)));
        writeFileSync(join(folder, "b converts.wav"), wavBytes(render(MELODY)));
        // The first engine started stops itself (SIGSTOP), as a wedged one goes silent; the next is the real one.
        const stand = join(folder, "engine.sh");
        writeFileSync(stand, `#!/bin/sh\nif mkdir "${join(folder, "stopped-once")}" 2>/dev/null; then kill -STOP $$; fi\nexec "${ENGINE}" "$@"\n`, { mode: 0o755 });
        const started = Date.now();
        const run = spawnSync(process.execPath, [VELKO, "--engine", stand, "--engine-timeout", "5", join(folder, "a stops.wav"), join(folder, "b converts.wav")],
            { env: { ...process.env, VELKO_ENGINE: "" }, encoding: "utf8", timeout: 60000 });
        assert.equal(run.status, 1, run.stderr);
        assert.match(run.stderr, /^velko: .*a stops\.wav: error: the engine stopped working: nothing heard from it for 5\.0 s$/m);
        assert.match(run.stdout, /^1 exported, 1 failed$/m);
        assert.ok(existsSync(join(folder, "b converts.mid")));
        assert.ok(Date.now() - started < 40000, "the run did not wait for the stopped engine");
    });

    test("with --jobs 1, one engine serves the whole run; a file that ends it fails alone and the next file starts another", () => {
        const folder = join(dir, "shared");
        mkdirSync(folder);
        for (const name of ["a.wav", "c.wav", "d.wav"])
            writeFileSync(join(folder, name), wavBytes(render(MELODY)));
        // Larger than any request the engine takes (64 GiB; sparse, so it costs no disk): the
        // engine refuses it at its header and ends.
        const refused = openSync(join(folder, "b refused.wav"), "w");
        ftruncateSync(refused, 2 ** 36 + 1);
        closeSync(refused);
        // Every engine started is counted.
        const starts = join(folder, "starts.txt");
        const stand = join(folder, "engine.sh");
        writeFileSync(stand, `#!/bin/sh\necho started >> "${starts}"\nexec "${ENGINE}" "$@"\n`, { mode: 0o755 });

        const run = spawnSync(process.execPath, [VELKO, "--jobs", "1", "--engine", stand, "-o", folder, join(folder, "a.wav"), join(folder, "c.wav")],
            { env: { ...process.env, VELKO_ENGINE: "" }, encoding: "utf8" });
        assert.equal(run.status, 0, run.stderr);
        assert.equal(readFileSync(starts, "utf8"), "started\n", "two files, one engine");

        rmSync(starts);
        const files = ["a.wav", "b refused.wav", "c.wav", "d.wav"].map((name) => join(folder, name));
        const second = spawnSync(process.execPath, [VELKO, "--jobs", "1", "--engine", stand, "-o", folder, ...files],
            { env: { ...process.env, VELKO_ENGINE: "" }, encoding: "utf8" });
        assert.equal(second.status, 1);
        assert.match(second.stderr, /^velko: .*b refused\.wav: error: the engine exited with status 2 \(the engine gave no result\)$/m);
        assert.match(second.stdout, /^3 exported, 1 failed$/m);
        assert.equal(readFileSync(starts, "utf8"), "started\nstarted\n", "a fresh engine after the one that ended");
        rmSync(join(folder, "b refused.wav"));
    });

    test("a file over 2 GiB is streamed to the engine, which judges it (here: no audio in it)", () => {
        const big = join(dir, "big.wav");
        // Sparse: no disk space, zeros when read.
        const handle = openSync(big, "w");
        ftruncateSync(handle, 2 ** 31 + (1 << 20));
        closeSync(handle);
        try {
            const run = velko(["--json", big]);
            assert.equal(run.status, 1);
            assert.match(run.stderr, /^velko: .*big\.wav: unsupported audio format$/m);
        } finally {
            rmSync(big, { force: true });
        }
    });

    test("--instrumental without a stem model says where it would be and converts the full mix", () => {
        const input = join(dir, "instrumental.wav");
        writeFileSync(input, wavBytes(render(MELODY)));
        const plain = velko(["--json", input]);
        const instrumental = velko(["--json", "--instrumental", input]);
        assert.equal(instrumental.status, 0, instrumental.stderr);
        const expectedModel = join(dirname(realpathSync(ENGINE)), "UVR-MDX-NET-Inst_HQ_3.onnx");
        assert.equal(instrumental.stderr.split(expectedModel).length - 1, 1, instrumental.stderr);
        assert.deepEqual(jsonNotes(instrumental.stdout), jsonNotes(plain.stdout));
        assert.doesNotMatch(plain.stderr, /stem model/);

        // With a model beside the engine (one that gives back its input), the notes come from the
        // stem: the melody, with no remark.
        const beside = mkdtempSync(join(tmpdir(), "velko-stem-"));
        try {
            const engineCopy = join(beside, "velko-engine");
            copyFileSync(ENGINE, engineCopy);
            symlinkSync(join(dirname(realpathSync(ENGINE)), "libonnxruntime.so.1"), join(beside, "libonnxruntime.so.1"));
            const made = spawnSync("/usr/bin/python3", [MAKE_STEM_MODEL, join(beside, "UVR-MDX-NET-Inst_HQ_3.onnx"), "--identity"]);
            assert.equal(made.status, 0, String(made.stderr));
            const run = spawnSync(process.execPath, [VELKO, "--json", "--instrumental", input], {
                env: { ...process.env, VELKO_ENGINE: engineCopy }, encoding: "utf8",
            });
            assert.equal(run.status, 0, run.stderr);
            assert.doesNotMatch(run.stderr, /stem model/);
            const [{ notes }] = jsonNotes(run.stdout);
            assert.deepEqual([...new Set(notes.map((note) => note.pitch))].sort(), [...new Set(MELODY.map((note) => note.pitch))].sort());
        } finally {
            rmSync(beside, { recursive: true, force: true });
        }
    });

    test("a missing input is one error line, and the others still run", () => {
        const good = join(dir, "alone.wav");
        writeFileSync(good, wavBytes(render(MELODY)));
        const run = velko([join(dir, "absent.wav"), good]);
        assert.equal(run.status, 1);
        assert.match(run.stderr, /absent\.wav: no such file/);
        assert.match(run.stdout, /^1 exported, 1 failed$/m);
        assert.ok(existsSync(join(dir, "alone.mid")));
    });

    // Linux paths: a backslash is part of a name, never a separator.
    const naming = [
        ["C:\\Audio\\loop.wav", undefined, "C:\\Audio\\loop.mid"],
        ["C:\\Audio\\loop.wav", "/out/", "/out/C:\\Audio\\loop.mid"],
        ["/home/me/a b/take.2.flac", undefined, "/home/me/a b/take.2.mid"],
        ["/home/me/Take.WAV", "/tmp/out//", "/tmp/out/Take.mid"],
        ["loop.aiff", undefined, "loop.mid"],
        ["dir/no-extension", undefined, "dir/no-extension.mid"],
        ["/srv/odd\\dir/x.m4a", undefined, "/srv/odd\\dir/x.mid"],
        ["/srv/odd\\dir/x.m4a", "/out", "/out/x.mid"],
    ];
    for (const [input, outDir, expected] of naming) {
        test(`${input} with ${outDir ?? "no folder"} → ${expected}`, () =>
            assert.equal(outputPathFor(input, outDir), expected));
    }
});

describe("--json and the written file agree", () => {
    const cases = [
        ["plain.wav", []],
        ["groove_96bpm.wav", []],
        ["keyed.wav", ["--key", "A", "--scale", "minor", "--quantize", "1/8", "--bpm", "140"]],
    ];
    for (const [name, options] of cases) {
        test(`${name} ${options.join(" ")}`, () => {
            const input = join(dir, name);
            writeFileSync(input, wavBytes(render([...MELODY, ...CHORDS.map((n) => ({ ...n, start: n.start + 3 }))])));
            const json = velko(["--json", ...options, input]);
            assert.equal(json.status, 0, json.stderr);
            assert.equal(velko([...options, input]).status, 0);

            const midi = readMidi(readFileSync(input.replace(/\.wav$/, ".mid")));
            const tempo = midi.events.find((event) => event.meta === 0x51).data;
            const bpm = 60e6 / ((tempo[0] << 16) | (tempo[1] << 8) | tempo[2]);
            const written = pairNotes(midi.events);
            const [{ notes }] = jsonNotes(json.stdout);
            const t0 = Math.min(...notes.map((note) => note.start));
            const tick = (seconds) => ((seconds - t0) * bpm / 60) * midi.division;

            assert.equal(written.length, notes.length);
            const sorted = (list) => list.slice().sort((a, b) => a.on - b.on || a.pitch - b.pitch);
            const expected = sorted(notes.map((note) => ({ pitch: note.pitch, vel: note.vel, on: tick(note.start), off: tick(note.start + note.dur) })));
            for (const [i, got] of sorted(written).entries()) {
                assert.equal(got.pitch, expected[i].pitch);
                assert.equal(got.vel, expected[i].vel);
                assert.ok(Math.abs(got.on - expected[i].on) <= 1, `note ${i} on ${got.on} vs ${expected[i].on}`);
                assert.ok(Math.abs(got.off - expected[i].off) <= 1, `note ${i} off ${got.off} vs ${expected[i].off}`);
            }
        });
    }
});

function pairNotes(events) {
    const open = new Map();
    const notes = [];
    for (const event of events) {
        if (event.status === 0x90 && event.velocity > 0)
            open.set(event.pitch, [...(open.get(event.pitch) ?? []), { pitch: event.pitch, vel: event.velocity, on: event.tick }]);
        else if (event.status === 0x80 || event.status === 0x90) {
            const note = open.get(event.pitch).shift();
            notes.push({ ...note, off: event.tick });
        }
    }
    return notes;
}

describe("options", () => {
    const settings = [
        ["defaults: the workspace as it opens", [], "pad.wav", { mono: false, hp: 0, lp: 0, sens: 34, quant: 0, bpm: 120, stem: 0 }],
        ["the auto preset applied", ["--source", "auto"], "pad.wav", { mono: false, hp: 0, lp: 0, sens: 44, quant: 0, bpm: 120, stem: 0 }],
        ["bass preset", ["--source", "bass"], "pad.wav", { mono: true, hp: 30, lp: 350, sens: 42, quant: 0, bpm: 120, stem: 0 }],
        ["tempo from the name", [], "loop_140bpm.wav", { mono: false, hp: 0, lp: 0, sens: 34, quant: 0.0625, bpm: 140, stem: 0 }],
        ["quantize off wins", ["--quantize", "off"], "loop_140bpm.wav", { mono: false, hp: 0, lp: 0, sens: 34, quant: 0, bpm: 140, stem: 0 }],
        ["typed tempo wins", ["--bpm", "90", "--sensitivity", "60", "--instrumental"], "loop_140bpm.wav",
            { mono: false, hp: 0, lp: 0, sens: 60, quant: 0, bpm: 90, stem: 2 }],
    ];
    for (const [name, args, file, expected] of settings) {
        test(name, () => {
            const { request, heavy, light } = settingsFor(parseArgs([...args, file]), file);
            assert.deepEqual({
                mono: request.mono, hp: request.highPassHz, lp: request.lowPassHz, sens: heavy.sensitivity,
                quant: light.quant, bpm: light.bpm, stem: request.stem,
            }, expected);
        });
    }

    const refused = [
        ["--source", "drums", "a.wav"], ["--sensitivity", "5", "a.wav"], ["--quantize", "1/3", "a.wav"],
        ["--bpm", "fast", "a.wav"], ["--frobnicate", "a.wav"], [], ["--json", "-o", "x", "a.wav"], ["--semitones", "1.5", "a.wav"],
    ];
    for (const args of refused) {
        test(`refuses ${JSON.stringify(args)} with a usage error`, () => {
            const run = velko(args);
            assert.equal(run.status, 2);
            assert.match(run.stderr, /^velko: .+\nusage: velko/);
        });
    }
});
