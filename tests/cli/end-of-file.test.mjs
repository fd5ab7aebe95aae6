// Notes to the last sample: piano strikes (FluidSynth) placed in the last quarter second of files
// from one second to ten minutes long, through `velko` and the real engine program.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

import { pianoStrikes, withStrikes } from "../support/fluid-render.mjs";
import { SAMPLE_RATE, wavBytes } from "../support/synth-notes.mjs";

const VELKO = fileURLToPath(new URL("../../cli/velko.mjs", import.meta.url));
const ENGINE = process.env.VELKO_ENGINE;
// The pipeline finds these piano strikes 16 to 26 ms early wherever they lie in a file (the
// model's onsets lead the attack, and the smoothing pulls them a row earlier); the end of the file
// must keep them there.
const TOLERANCE = 3 * 256 / SAMPLE_RATE;
const PITCHES = [60, 64, 67, 72, 76, 79];

let dir;
let strikes;

function velkoNotes(name, samples) {
    const path = join(dir, `${name}.wav`);
    writeFileSync(path, wavBytes(samples));
    const run = spawnSync(process.execPath, [VELKO, "--json", path], {
        env: { ...process.env, VELKO_ENGINE: ENGINE }, encoding: "utf8", maxBuffer: 64 << 20,
    });
    assert.equal(run.status, 0, run.stderr);
    return JSON.parse(run.stdout.trim()).notes;
}

const found = (notes, { at, pitch }, tolerance) =>
    notes.find((note) => note.pitch === pitch && Math.abs(note.start - at) <= tolerance);
const listed = (notes) => JSON.stringify(notes.map((n) => [n.pitch, +n.start.toFixed(3)]));

before(() => {
    assert.ok(ENGINE && existsSync(ENGINE), "VELKO_ENGINE must name the built engine program");
    dir = mkdtempSync(join(tmpdir(), "velko-end-"));
    strikes = pianoStrikes(dir, PITCHES);
});
after(() => rmSync(dir, { recursive: true, force: true }));

describe("the end of a file", () => {
    // Lengths at and around the first windows' reach, and long enough for a count of 86 rows a
    // second to have lost several seconds.
    for (const seconds of [1, 1.64, 2.5, 10, 60, 600]) {
        test(`${seconds} s: a strike 0.2 s before the end is found at its time, and nothing starts after the end`, () => {
            const last = { at: seconds - 0.2, pitch: 72 };
            const notes = velkoNotes(`last-${seconds}`, withStrikes(seconds, [last], strikes));
            assert.ok(found(notes, last, TOLERANCE), `no C5 at ${last.at.toFixed(3)} s in ${listed(notes)}`);
            for (const n of notes)
                assert.ok(n.start < seconds, `a note starts at ${n.start} s, after the end (${seconds} s)`);
        });
    }

    test("three minutes with six strikes, the last three in its last two seconds: all six, at their times", () => {
        const placed = [10, 170, 175, 178.0, 178.8, 179.4].map((at, i) => ({ at, pitch: PITCHES[i] }));
        const notes = velkoNotes("six", withStrikes(180, placed, strikes));
        for (const strike of placed)
            assert.ok(found(notes, strike, 0.05), `no ${strike.pitch} at ${strike.at} s in ${listed(notes)}`);
        for (const n of notes)
            assert.ok(n.start < 180, `a note starts at ${n.start} s, after the end`);
    });
});
