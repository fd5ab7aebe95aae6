// Note-level accuracy of velko on audio whose notes are known: chords, melodies and fast repeated
// notes, each in several timbres. Prints precision, recall and F1 (onset within 50 ms, same pitch)
// for velko's defaults (the workspace as it opens) and for the preset that fits the material, beside the same
// activations segmented with the Basic Pitch library's own defaults (onset 0.5, frame 0.3,
// 11 frames, none of the page's refinements).
//
// usage: node bench/accuracy-velko.mjs ENGINE [TIMBRE...]

import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

import { activationsOf, runEngine } from "../cli/engine-protocol.mjs";
import { libraryNotes, score } from "./note-score.mjs";
import { seededRandom } from "../tests/support/seeded-random.mjs";
import { render, TIMBRES, wavBytes } from "../tests/support/synth-notes.mjs";
import { parseArgs, settingsFor } from "../cli/velko-options.mjs";

const VELKO = fileURLToPath(new URL("../cli/velko.mjs", import.meta.url));
const C_MAJOR = [0, 2, 4, 5, 7, 9, 11];

const engine = process.argv[2] ?? process.env.VELKO_ENGINE;
if (!engine) {
    console.error("usage: node bench/accuracy-velko.mjs ENGINE   (or set VELKO_ENGINE)");
    process.exit(2);
}

const chosenTimbres = process.argv.slice(3);
const timbres = chosenTimbres.length ? chosenTimbres : Object.keys(TIMBRES);
if (timbres.some((timbre) => !Object.hasOwn(TIMBRES, timbre))) {
    console.error(`timbres: ${Object.keys(TIMBRES).join(", ")}`);
    process.exit(2);
}

const note = (start, dur, pitch, vel = 96) => ({ start, dur, pitch, vel });

/** Materials: the notes, and the settings a user would pick for them. */
function materials() {
    const random = seededRandom(2026);
    const pick = (list) => list[Math.floor(random() * list.length)];
    const chords = [];
    for (let k = 0; k < 10; k++) {
        const root = 48 + pick(C_MAJOR);
        const shape = pick([[0, 4, 7], [0, 3, 7], [0, 4, 7, 12], [0, 7, 16]]);
        for (const interval of shape)
            chords.push(note(0.3 + k * 0.9, 0.75, root + interval, 80));
    }
    const melody = [];
    let pitch = 67;
    let time = 0.3;
    for (let k = 0; k < 24; k++) {
        const dur = pick([0.2, 0.3, 0.45, 0.6]);
        melody.push(note(time, dur * 0.9, pitch));
        time += dur;
        // Steps are drawn from the current pitch until one lands in the key and the range.
        let next;
        do
            next = pitch + pick([-4, -3, -2, -1, 1, 2, 3, 5]);
        while (!C_MAJOR.includes(next % 12) || next < 60 || next > 84);
        pitch = next;
    }
    const repeated = [];
    time = 0.3;
    for (const repeatedPitch of [60, 67, 72, 64]) {
        for (let k = 0; k < 12; k++)
            repeated.push(note(time + k * 0.125, 0.1, repeatedPitch, 90));
        time += 12 * 0.125 + 0.4;
    }
    return [
        { name: "chords", notes: chords, fitting: ["--source", "chords"] },
        { name: "melody", notes: melody, fitting: ["--source", "lead"] },
        // Every preset joins same-pitch notes less than 120 ms apart ("smooth"); repeats that
        // fast need the note mode that keeps notes as detected.
        { name: "fast repeats", notes: repeated, fitting: ["--source", "piano", "--note-mode", "natural"] },
    ];
}

/** "piano preset, natural" for ["--source", "piano", "--note-mode", "natural"]. */
function settingsLabel(settings) {
    const value = (option) => settings[settings.indexOf(option) + 1];
    return [`${value("--source")} preset`, ...(settings.includes("--note-mode") ? [value("--note-mode")] : [])].join(", ");
}

/** The velko command's notes for each file, by file path. */
function velkoNotes(files, settings) {
    const run = spawnSync(process.execPath, [VELKO, "--json", ...settings, ...files],
        { env: { ...process.env, VELKO_ENGINE: engine }, encoding: "utf8", maxBuffer: 1 << 28 });
    const byFile = new Map(files.map((file) => [file, []]));
    for (const line of run.stdout.split("\n").filter(Boolean)) {
        const { file, notes } = JSON.parse(line);
        byFile.set(file, notes);
    }
    return byFile;
}

/** The library's own note creation with its defaults, on the default request's activations. */
async function libraryDefaultNotes(file) {
    const { request } = settingsFor(parseArgs([file]), file);
    const result = await runEngine(engine, request, readFileSync(file));
    return result.state === "done" ? libraryNotes(activationsOf(result)) : [];
}

const folder = mkdtempSync(join(tmpdir(), "velko-accuracy-"));
try {
    const cases = [];
    for (const material of materials()) {
        for (const timbre of timbres) {
            const file = join(folder, `${material.name.replace(" ", "-")}-${timbre}.wav`);
            writeFileSync(file, wavBytes(render(material.notes, { timbre })));
            cases.push({ material, timbre, file });
        }
    }
    const files = cases.map((c) => c.file);
    const byDefault = velkoNotes(files, []);
    const byFitting = new Map();
    for (const fitting of new Set(cases.map((c) => c.material.fitting))) {
        const chosen = cases.filter((c) => c.material.fitting === fitting).map((c) => c.file);
        for (const [file, notes] of velkoNotes(chosen, fitting))
            byFitting.set(file, notes);
    }

    const f = (value) => value.toFixed(3);
    const row = (label, s) => `${label} P ${f(s.precision)} R ${f(s.recall)} F1 ${f(s.f1)}`;
    console.log("note accuracy: onset within 50 ms, same pitch; P precision, R recall");
    const totals = new Map();
    for (const c of cases) {
        const reference = await libraryDefaultNotes(c.file);
        const scores = {
            library: score(c.material.notes, reference),
            auto: score(c.material.notes, byDefault.get(c.file)),
            fitting: score(c.material.notes, byFitting.get(c.file)),
        };
        const key = c.material.name;
        totals.set(key, [...(totals.get(key) ?? []), scores]);
        console.log(`\n${c.material.name}, ${c.timbre} timbre (${c.material.notes.length} notes)`);
        console.log(`  ${row("library defaults      ", scores.library)}`);
        console.log(`  ${row("velko defaults        ", scores.auto)}`);
        console.log(`  ${row(`velko, ${settingsLabel(c.material.fitting)}`.padEnd(22), scores.fitting)}`);
    }
    console.log("\nmean F1 per material: library defaults / velko defaults / fitting settings");
    let defaultBelow = 0;
    for (const [name, list] of totals) {
        const mean = (pick) => list.reduce((sum, s) => sum + s[pick].f1, 0) / list.length;
        const [library, auto, fitting] = [mean("library"), mean("auto"), mean("fitting")];
        if (auto < library)
            defaultBelow++;
        console.log(`  ${name.padEnd(13)} ${f(library)} / ${f(auto)} / ${f(fitting)}${auto < library ? "  (velko defaults below the library)" : ""}`);
    }
    process.exitCode = defaultBelow > 0 ? 1 : 0;
} finally {
    rmSync(folder, { recursive: true, force: true });
}
