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
// usage: node tools/accuracy-gm.mjs ENGINE [--sound-font PATH] [--set tuning|held-out] [--investigate]

import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { reshape, segment } from "../WebUI/js/transcribe.js";
import { activationsOf, runEngine } from "./engine-protocol.mjs";
import { libraryNotes, score } from "./note-score.mjs";
import { seededRandom } from "./seeded-random.mjs";
import { parseArgs, settingsFor } from "./velko-options.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const engine = args.find((a, i) => !a.startsWith("--") && !args[i - 1]?.startsWith("--")) ?? process.env.VELKO_ENGINE;
if (!engine) {
    console.error("usage: node tools/accuracy-gm.mjs ENGINE [--sound-font PATH] [--set tuning|held-out]");
    process.exit(2);
}
const soundFont = option("--sound-font", "/usr/share/sounds/sf2/FluidR3_GM.sf2");
const onlySet = option("--set", null);
const investigate = args.includes("--investigate");

// ---------------------------------------------------------------------------------------------
// A small Standard MIDI File writer: one track per part, each on its channel with its program.

const TICKS_PER_SECOND = 960;   // 480 per quarter at the default 120 BPM

function varLen(value) {
    const bytes = [value & 0x7f];
    while ((value >>= 7) > 0)
        bytes.unshift((value & 0x7f) | 0x80);
    return bytes;
}

function trackChunk(events) {
    const body = [];
    let last = 0;
    for (const { tick, bytes } of events.sort((a, b) => a.tick - b.tick || a.order - b.order)) {
        body.push(...varLen(tick - last), ...bytes);
        last = tick;
    }
    body.push(0, 0xff, 0x2f, 0);
    return [0x4d, 0x54, 0x72, 0x6b, ...u32(body.length), ...body];
}

const u32 = (n) => [(n >>> 24) & 0xff, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff];

/** Parts as { channel, program, notes }; a part on channel 9 is drums. */
function midiFile(parts) {
    const header = [0x4d, 0x54, 0x68, 0x64, ...u32(6), 0, 1, 0, parts.length, 0x01, 0xe0];
    const chunks = parts.map(({ channel, program, notes }) => {
        const events = [{ tick: 0, order: 0, bytes: [0xc0 | channel, program] }];
        for (const n of notes) {
            const on = Math.round(n.start * TICKS_PER_SECOND);
            const off = Math.max(on + 1, Math.round((n.start + n.dur) * TICKS_PER_SECOND));
            events.push({ tick: on, order: 2, bytes: [0x90 | channel, n.pitch, n.vel] });
            events.push({ tick: off, order: 1, bytes: [0x80 | channel, n.pitch, 0] });
        }
        return trackChunk(events);
    });
    return Uint8Array.from([...header, ...chunks.flat()]);
}

// ---------------------------------------------------------------------------------------------
// Material

const MAJOR = [0, 2, 4, 5, 7, 9, 11];
const note = (start, dur, pitch, vel) => ({ start, dur, pitch, vel });

function inKey(root, pitch) {
    return MAJOR.includes((((pitch - root) % 12) + 12) % 12);
}

/** Steps a melody within the key and range; answers the next pitch. */
function step(random, root, pitch, lo, hi, moves = [-4, -3, -2, -1, 1, 2, 3, 4, 5, -5]) {
    for (;;) {
        const next = pitch + moves[Math.floor(random() * moves.length)];
        if (next >= lo && next <= hi && inKey(root, next))
            return next;
    }
}

const TRIADS = [[0, 4, 7], [9, 12, 16], [5, 9, 12], [7, 11, 14], [2, 5, 9], [4, 7, 11]];

function chordTimes(random, root, count, beat, register) {
    return Array.from({ length: count }, (_, k) => {
        const shape = TRIADS[Math.floor(random() * TRIADS.length)];
        return { t: 0.3 + k * 2 * beat, pitches: shape.map((i) => register + root + i) };
    });
}

/**
 * The clips of one set: each { name, preset (velko options a user would pick), parts, detune
 * (cents, applied to the rendering) }. `alt` picks each family's second instrument.
 */
function clips(seed, alt) {
    const random = seededRandom(seed);
    const root = Math.floor(random() * 12);
    const pick = (a, b) => (alt ? b : a);
    const beat = 60 / (90 + Math.floor(random() * 40));
    const piano = pick(0, 1), guitar = pick(24, 25), bass = pick(33, 34), flute = pick(73, 74);
    const choir = pick(52, 53), strings = pick(48, 49), lead = pick(65, 56);

    const blockChords = chordTimes(random, root, 8, beat, 48).flatMap(({ t, pitches }) =>
        pitches.map((p) => note(t, 2 * beat * 0.9, p, 70 + Math.floor(random() * 30))));

    const fast = [];
    let p = 72 + root % 12;
    while (!inKey(root, p)) p++;
    for (let k = 0; k < 48; k++) {
        fast.push(note(0.3 + k * beat / 4, beat / 4 * 0.85, p, 80 + Math.floor(random() * 30)));
        p = step(random, root, p, 60, 88, [-2, -1, 1, 2, 3, -3]);
    }

    const repeats = [];
    let t = 0.3;
    for (const r of [60, 67, 64, 72].map((x) => x + (root % 5))) {
        for (let k = 0; k < 10; k++)
            repeats.push(note(t + k * 0.125, 0.1, r, 85 + Math.floor(random() * 20)));
        t += 10 * 0.125 + 0.35;
    }

    const arpeggios = chordTimes(random, root, 6, beat, 48).flatMap(({ t: t0, pitches }) =>
        [...pitches, pitches[0] + 12, pitches[1] + 12].map((q, i) => note(t0 + i * beat / 3, 2 * beat - i * beat / 3, q, 75 + Math.floor(random() * 25))));

    const bassLine = [];
    for (const { t: t0, pitches } of chordTimes(random, root, 8, beat, 24)) {
        const low = pitches[0] < 28 ? pitches[0] + 12 : pitches[0];
        for (let k = 0; k < 4; k++)
            bassLine.push(note(t0 + k * beat / 2, beat / 2 * 0.8, k === 3 ? low + 7 : low, 90 + Math.floor(random() * 20)));
    }

    const melody = (count, lo, hi, vel) => {
        const out = [];
        let time = 0.3, q = lo + 7;
        while (!inKey(root, q)) q++;
        for (let k = 0; k < count; k++) {
            const dur = [0.5, 1, 1, 1.5, 2][Math.floor(random() * 5)] * beat;
            out.push(note(time, dur * 0.92, q, vel + Math.floor(random() * 20)));
            time += dur;
            q = step(random, root, q, lo, hi);
        }
        return out;
    };

    const pads = chordTimes(random, root, 5, beat * 1.5, 55).flatMap(({ t: t0, pitches }) =>
        [pitches[0] - 12, ...pitches].map((q) => note(t0, 3 * beat * 0.95, q, 70 + Math.floor(random() * 20))));

    const stringChords = chordTimes(random, root, 6, beat, 48).flatMap(({ t: t0, pitches }) =>
        pitches.map((q) => note(t0, 2 * beat * 0.95, q, 75)));
    const stringTop = melody(16, 72, 88, 85);

    const bandChords = chordTimes(random, root, 8, beat, 52);
    const bandKeys = bandChords.flatMap(({ t: t0, pitches }) => [0, 1].flatMap((k) =>
        pitches.map((q) => note(t0 + k * beat, beat * 0.8, q, 70))));
    const bandBass = bandChords.flatMap(({ t: t0, pitches }) =>
        [0, 1, 2, 3].map((k) => note(t0 + k * beat / 2, beat / 2 * 0.8, pitches[0] - 24, 100)));
    const drums = [];
    for (let k = 0; k < 32; k++) {
        const at = 0.3 + k * beat / 2;
        drums.push(note(at, 0.1, 42, 70));
        if (k % 4 === 0) drums.push(note(at, 0.1, 36, 110));
        if (k % 4 === 2) drums.push(note(at, 0.1, 38, 105));
    }
    const bandLead = melody(14, 67, 84, 95);

    const detunedMelody = melody(18, 64, 84, 90);
    const detunedChords = chordTimes(random, root, 6, beat, 48).flatMap(({ t: t0, pitches }) =>
        pitches.map((q) => note(t0, 2 * beat * 0.9, q, 60)));

    const part = (program, notes, channel = 0) => ({ channel, program, notes });
    return [
        { name: "piano chords", preset: ["--source", "chords"], parts: [part(piano, blockChords)] },
        { name: "fast piano line", preset: ["--source", "piano"], parts: [part(piano, fast)] },
        { name: "repeated notes", preset: ["--source", "piano"], parts: [part(piano, repeats)] },
        { name: "guitar", preset: ["--source", "guitar"], parts: [part(guitar, arpeggios)] },
        { name: "bass", preset: ["--source", "bass"], parts: [part(bass, bassLine)] },
        { name: "flute", preset: ["--source", "lead"], parts: [part(flute, melody(20, 72, 91, 85))] },
        { name: "choir", preset: ["--source", "chords"], parts: [part(choir, pads)] },
        { name: "strings", preset: ["--source", "chords"], parts: [part(strings, stringChords), part(strings, stringTop, 1)] },
        {
            name: "band with drums", preset: ["--source", "auto"],
            parts: [part(piano, bandKeys), part(bass, bandBass, 1), part(lead, bandLead, 2), part(0, drums, 9)],
        },
        { name: "detuned piano", preset: ["--source", "piano"], detune: 35, parts: [part(piano, [...detunedChords, ...detunedMelody])] },
    ];
}

/** The notes a clip should give: every part but the drums. */
const referenceOf = (clip) => clip.parts.filter((p) => p.channel !== 9).flatMap((p) => p.notes);

/** Renders a clip to a 44.1 kHz stereo WAV file; a detune raises pitch and tempo together. */
function renderClip(clip, folder, index) {
    const mid = join(folder, `clip${index}.mid`);
    const raw = join(folder, `clip${index}-raw.wav`);
    const wav = join(folder, `clip${index}.wav`);
    writeFileSync(mid, midiFile(clip.parts));
    execFileSync("fluidsynth", ["-ni", "-q", "-g", "0.6", "-r", "44100", "-F", raw, soundFont, mid], { stdio: "ignore" });
    const factor = 2 ** ((clip.detune ?? 0) / 1200);
    const filters = clip.detune ? ["-af", `asetrate=${44100 * factor},aresample=44100`] : [];
    execFileSync("ffmpeg", ["-nostdin", "-loglevel", "error", "-y", "-i", raw, ...filters, wav]);
    return { file: wav, reference: referenceOf(clip).map((n) => ({ start: n.start / factor, pitch: n.pitch })) };
}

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

const SETS = [
    { name: "tuning", seed: 11, alt: false },
    { name: "held-out", seed: 29, alt: true },
];

const folder = mkdtempSync(join(tmpdir(), "velko-gm-"));
try {
    const f = (x) => x.toFixed(3);
    console.log(`note F1 on FluidSynth renders (${soundFont}); onset within 50 ms, same pitch`);
    for (const set of SETS.filter((s) => !onlySet || s.name === onlySet)) {
        const rows = [];
        console.log(`\n${set.name} set`);
        console.log(`  ${"clip".padEnd(17)} notes  library  oracle  velko (P / R)          preset`);
        for (const [index, clip] of clips(set.seed, set.alt).entries()) {
            const rendered = renderClip(clip, folder, `${set.name}-${index}`);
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
