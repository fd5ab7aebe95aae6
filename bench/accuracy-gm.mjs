// Note accuracy on realistic audio: clips of General MIDI instruments (piano chords, a fast piano
// line, repeated notes, guitar, bass, flute, choir, strings, a band with drums, a detuned piano),
// written as MIDI here and rendered with FluidSynth and Debian's GM sound font, scored against the
// notes they were rendered from (onset within 50 ms, same pitch, one to one). For each clip:
//   library  the Basic Pitch library's note creation with its defaults, on the engine's activations
//   oracle   the same with the thresholds that suit that clip best (what the activations allow)
//   velko    the command's defaults: the workspace as it opens
//   preset   the source preset a user would pick for the clip
// Two sets of different notes: the first is the one the pipeline was tuned on, the second is kept
// aside to check that what was tuned holds.
//
// With --investigate, also: what the recovery of onset-less notes adds (notes it finds, notes it
// invents, and the F1 without it), and each preset's precision and recall beside the defaults'.
//
// usage: node bench/accuracy-gm.mjs ENGINE [--sound-font PATH] [--set tuning|held-out] [--investigate]

import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { reshape, segment } from "../WebUI/js/transcribe.js";
import { activationsOf, runEngine } from "../cli/engine-protocol.mjs";
import { clips, DEFAULT_SOUND_FONT, renderClip, SETS } from "./gm-material.mjs";
import { libraryNotes, score } from "./note-score.mjs";
import { parseArgs, settingsFor } from "../cli/velko-options.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const engine = args.find((a, i) => !a.startsWith("--") && !args[i - 1]?.startsWith("--")) ?? process.env.VELKO_ENGINE;
if (!engine) {
    console.error("usage: node bench/accuracy-gm.mjs ENGINE [--sound-font PATH] [--set tuning|held-out]");
    process.exit(2);
}
const soundFont = option("--sound-font", DEFAULT_SOUND_FONT);
const onlySet = option("--set", null);
const investigate = args.includes("--investigate");

// ---------------------------------------------------------------------------------------------
// Transcribing and scoring

const activationCache = new Map();

/** The engine's activations for a file under a request, computed once. */
async function activations(file, request) {
    const key = `${file}|${JSON.stringify(request)}`;
    if (!activationCache.has(key)) {
        const result = await runEngine(engine, request, readFileSync(file));
        if (result.state !== "done")
            throw new Error(`${file}: the engine failed (${result.reason ?? result.state})`);
        activationCache.set(key, activationsOf(result));
    }
    return activationCache.get(key);
}

/** Notes as velko gives them with these command-line options. */
async function velkoNotes(file, options) {
    const { request, heavy, light } = settingsFor(parseArgs([...options, file]), file);
    return reshape(segment(await activations(file, request), heavy), light);
}

const ORACLE_GRID = [0.3, 0.4, 0.5, 0.6, 0.7].flatMap((onset) => [0.2, 0.3, 0.4].flatMap((frame) =>
    [5, 8, 11].map((minFrames) => ({ onset, frame, minFrames }))));

async function scoreClip(clip, rendered) {
    const { request } = settingsFor(parseArgs([rendered.file]), rendered.file);
    const raw = await activations(rendered.file, request);
    const library = score(rendered.reference, libraryNotes(raw));
    const oracle = Math.max(...ORACLE_GRID.map((t) => score(rendered.reference, libraryNotes(raw, t)).f1));
    const velko = score(rendered.reference, await velkoNotes(rendered.file, []));
    const preset = score(rendered.reference, await velkoNotes(rendered.file, clip.preset));
    const result = {
        library: library.f1, oracle, velko: velko.f1, preset: preset.f1, velkoP: velko.precision, velkoR: velko.recall,
        presetP: preset.precision, presetR: preset.recall,
    };
    if (investigate)
        Object.assign(result, await recoveryEffect(rendered, request));
    return result;
}

/** What recovering onset-less notes does to a clip: the notes it adds, matched or not, and the F1 without it. */
async function recoveryEffect(rendered, request) {
    const { heavy, light } = settingsFor(parseArgs([rendered.file]), rendered.file);
    const raw = await activations(rendered.file, request);
    const key = (n) => `${n.pitch}@${n.start.toFixed(4)}`;
    const withRecovery = segment(raw, heavy);
    globalThis.__RECOVER = false;
    let without;
    try {
        without = segment(raw, heavy);
    } finally {
        delete globalThis.__RECOVER;
    }
    const kept = new Set(without.map(key));
    const added = withRecovery.filter((n) => !kept.has(key(n)));
    const found = added.filter((n) => rendered.reference.some((r) => r.pitch === n.pitch && Math.abs(r.start - n.start) <= 0.05));
    return { recovered: added.length, recoveredFound: found.length, velkoNoRecovery: score(rendered.reference, reshape(without, light)).f1 };
}

const folder = mkdtempSync(join(tmpdir(), "velko-gm-"));
try {
    const f = (x) => x.toFixed(3);
    console.log(`note F1 on FluidSynth renders (${soundFont}); onset within 50 ms, same pitch`);
    for (const set of SETS.filter((s) => !onlySet || s.name === onlySet)) {
        const rows = [];
        console.log(`\n${set.name} set`);
        console.log(`  ${"clip".padEnd(17)} notes  library  oracle  velko (P / R)          preset`);
        for (const [index, clip] of clips(set.seed, set.alt).entries()) {
            const rendered = renderClip(clip, folder, `${set.name}-${index}`, soundFont);
            const s = await scoreClip(clip, rendered);
            rows.push(s);
            const flag = s.velko < s.library - 0.05 ? (s.oracle <= s.library + 0.01 ? "  (below; the model is the limit)" : "  (more than 0.05 below the library)") : "";
            console.log(`  ${clip.name.padEnd(17)} ${String(rendered.reference.length).padStart(5)}  ${f(s.library)}    ${f(s.oracle)}   ${f(s.velko)} (${f(s.velkoP)} / ${f(s.velkoR)})  ${f(s.preset)} ${clip.preset.at(-1)}${flag}`);
        }
        const mean = (key) => rows.reduce((sum, r) => sum + r[key], 0) / rows.length;
        console.log(`  ${"macro F1".padEnd(17)}        ${f(mean("library"))}    ${f(mean("oracle"))}   ${f(mean("velko"))}                  ${f(mean("preset"))}`);
        console.log(`  velko defaults − library defaults: ${(mean("velko") - mean("library")).toFixed(3)}`);
        if (investigate) {
            const sum = (key) => rows.reduce((total, r) => total + r[key], 0);
            console.log(`  recovery of onset-less notes: ${sum("recovered")} notes added, ${sum("recoveredFound")} of them played; ` +
                        `macro F1 without it ${f(mean("velkoNoRecovery"))} (with it ${f(mean("velko"))})`);
            for (const [i, r] of rows.entries()) {
                if (r.preset < r.velko - 0.005)
                    console.log(`  preset below the defaults on clip ${i + 1}: P/R ${f(r.presetP)} / ${f(r.presetR)} against ${f(r.velkoP)} / ${f(r.velkoR)}`);
            }
        }
    }
} finally {
    rmSync(folder, { recursive: true, force: true });
}
