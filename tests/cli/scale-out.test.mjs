// velko over many files: several engines at once, a list of files on standard input, and shards of
// a list run by GNU parallel, each giving what one plain run gives.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

import { render, wavBytes } from "../support/synth-notes.mjs";

const VELKO = fileURLToPath(new URL("../../cli/velko.mjs", import.meta.url));
const ENGINE = process.env.VELKO_ENGINE;

let dir, library;

function velko(args, { input, engine = ENGINE } = {}) {
    const run = spawnSync(process.execPath, [VELKO, "--engine", engine, ...args], { encoding: "utf8", input });
    return { status: run.status, stdout: run.stdout, stderr: run.stderr };
}

/** Each MIDI file of a folder by name, with its bytes. */
const midiFilesIn = (folder) =>
    Object.fromEntries(readdirSync(folder).filter((name) => name.endsWith(".mid")).sort().map((name) => [name, readFileSync(join(folder, name))]));

/** A run's report with its output folder named OUT, so that runs into different folders compare. */
const reportOf = (run, out) => ({ status: run.status, stdout: run.stdout.replaceAll(out, "OUT"), stderr: run.stderr.replaceAll(out, "OUT") });

before(() => {
    assert.ok(ENGINE && existsSync(ENGINE), "VELKO_ENGINE must name the built engine program");
    dir = mkdtempSync(join(tmpdir(), "velko-scale-"));
    // Twelve short takes, three of them named to clash ("a (2).wav", "a.flac", "a.wav" all want
    // "a (2).mid" or "a.mid"), and one that is not audio.
    library = join(dir, "library");
    mkdirSync(library);
    const names = ["a (2).wav", "a.flac", "a.wav", ...Array.from({ length: 9 }, (_, i) => `take ${i + 1}.wav`)];
    names.forEach((name, i) => {
        const pitch = 55 + i;
        const notes = [{ start: 0.1, dur: 0.3, pitch, vel: 96 }, { start: 0.5, dur: 0.3, pitch: pitch + 4, vel: 90 }];
        writeFileSync(join(library, name), wavBytes(render(notes, { seconds: 1 })));
    });
    writeFileSync(join(library, "notes.mp3"), "this is not audio\n");
});
after(() => rmSync(dir, { recursive: true, force: true }));

describe("several files at once", () => {
    test("--jobs 2 writes the files, names and report of --jobs 1, with two engines", () => {
        const starts = join(dir, "starts.txt");
        const counting = join(dir, "counting-engine.sh");
        writeFileSync(counting, `#!/bin/sh\necho started >> "${starts}"\nexec "${ENGINE}" "$@"\n`, { mode: 0o755 });

        const runs = [1, 2].map((jobs) => {
            rmSync(starts, { force: true });
            const out = join(dir, `jobs-${jobs}`);
            mkdirSync(out);
            const run = velko(["--jobs", String(jobs), "-o", out, library], { engine: counting });
            return { run: reportOf(run, out), files: midiFilesIn(out), engines: readFileSync(starts, "utf8").split("\n").filter(Boolean).length };
        });
        const [one, two] = runs;
        assert.equal(one.run.status, 1, one.run.stderr);
        assert.match(one.run.stdout, /^12 exported, 1 failed$/m);
        assert.deepEqual(Object.keys(one.files), ["a (2).mid", "a (3).mid", "a.mid", ...Array.from({ length: 9 }, (_, i) => `take ${i + 1}.mid`)]);
        assert.deepEqual(two.run, one.run);
        assert.deepEqual(two.files, one.files);
        assert.deepEqual([one.engines, two.engines], [1, 2]);
    });

    test("a list on standard input is read as the inputs", () => {
        const listed = readdirSync(library).sort().map((name) => join(library, name));
        const fromList = velko(["--jobs", "2", "--json", "-"], { input: `${listed.join("\n")}\n\n` });
        const fromFolder = velko(["--jobs", "2", "--json", library]);
        assert.equal(fromList.status, 1);
        assert.deepEqual(fromList, fromFolder);
        assert.equal(fromList.stdout.trim().split("\n").length, 12);
    });
});

describe("shards", () => {
    test("GNU parallel over two shards of a list writes every file of one unsharded run, byte for byte", () => {
        const list = join(dir, "list.txt");
        writeFileSync(list, `${readdirSync(library).sort().map((name) => join(library, name)).join("\n")}\n`);
        const whole = join(dir, "whole");
        const sharded = join(dir, "sharded");
        mkdirSync(whole);
        mkdirSync(sharded);
        assert.equal(velko(["-o", whole, "-"], { input: readFileSync(list, "utf8") }).status, 1);

        const command = `'${process.execPath}' '${VELKO}' --engine '${ENGINE}' --shard {}/2 -o '${sharded}' - < '${list}'`;
        const run = spawnSync("parallel", ["--will-cite", "--tag", command, ":::", "1", "2"], { encoding: "utf8" });
        // The text file fails in whichever shard it falls into.
        assert.equal(run.status, 1, run.stderr);
        const counts = [...run.stdout.matchAll(/^(\d)\t(\d+) exported, (\d+) failed$/gm)].map((m) => [m[1], Number(m[2]), Number(m[3])]);
        assert.equal(counts.length, 2, run.stdout);
        assert.ok(counts.every(([, exported]) => exported > 0), `both shards have work: ${run.stdout}`);
        assert.equal(counts.reduce((sum, [, exported, failed]) => sum + exported + failed, 0), 13);
        assert.deepEqual(midiFilesIn(sharded), midiFilesIn(whole));
    });

    test("a shard that is not K/N with 1 ≤ K ≤ N is a usage error", () => {
        for (const shard of ["0/2", "3/2", "1/0", "2", "a/b", "1/2/3"]) {
            const run = velko(["--shard", shard, library]);
            assert.equal(run.status, 2, shard);
            assert.match(run.stderr, /--shard must be K\/N with 1 ≤ K ≤ N/, shard);
        }
    });
});
