// Which level the note model should hear, and whether to smooth its activations over time.
//
// The General MIDI clips of accuracy-gm.mjs (both sets) in three kinds of material:
//   clean    as FluidSynth renders them
//   room     with a room's reverberation, a noise floor 30 dB under the music and an 18 dB swell
//   dynamic  alternate four-second passages 36 dB quieter (soft playing beside loud)
// Each clip goes through the engine's own decoding and preparation and then through the model at
// every level rule `velko_bench_levels` knows; every result is then smoothed in each way below and
// scored (note F1, onset within 50 ms) with the library's note creation at its defaults and with
// velko's defaults. Prints the macro F1 per kind of material and set, one row per combination.
//
// usage: node bench/level-rules.mjs BENCH_LEVELS [--sound-font PATH] [--keep DIR]

import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { reshape, segment, smoothOverTime } from "../WebUI/js/transcribe.js";
import { clips, DEFAULT_SOUND_FONT, renderClip, SETS } from "./gm-material.mjs";
import { libraryNotes, score } from "./note-score.mjs";
import { seededRandom } from "../tests/support/seeded-random.mjs";
import { parseArgs, settingsFor } from "../cli/velko-options.mjs";
import { wavBytes } from "../tests/support/synth-notes.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const benchLevels = args[0];
if (!benchLevels) {
    console.error("usage: node bench/level-rules.mjs BENCH_LEVELS [--sound-font PATH] [--keep DIR]");
    process.exit(2);
}
const soundFont = option("--sound-font", DEFAULT_SOUND_FONT);
const RATE = 44100;

// ---------------------------------------------------------------------------------------------
// Material

function readWav(file) {
    const raw = execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-i", file, "-f", "f32le", "-ac", "2", "-ar", String(RATE), "-"],
        { maxBuffer: 1 << 30 });
    const all = new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4);
    const left = new Float32Array(all.length / 2);
    const right = new Float32Array(all.length / 2);
    for (let i = 0; i < left.length; i++) {
        left[i] = all[2 * i];
        right[i] = all[2 * i + 1];
    }
    return [left, right];
}

const rmsOf = (channels) => Math.sqrt(channels.reduce((sum, c) => sum + c.reduce((s, v) => s + v * v, 0), 0)
    / channels.reduce((n, c) => n + c.length, 0));

/** A small Schroeder room: four feedback combs in parallel, then two all-passes, mixed under the dry sound. */
function room(x) {
    const combs = [0.0297, 0.0371, 0.0411, 0.0437].map((s) => ({ delay: Math.round(s * RATE), gain: 0.78 }));
    const wet = new Float32Array(x.length);
    for (const { delay, gain } of combs) {
        const y = new Float32Array(x.length);
        for (let i = 0; i < x.length; i++)
            y[i] = x[i] + (i >= delay ? gain * y[i - delay] : 0);
        for (let i = 0; i < x.length; i++)
            wet[i] += y[i] / combs.length;
    }
    for (const seconds of [0.005, 0.0017]) {
        const delay = Math.round(seconds * RATE);
        const g = 0.7;
        const input = Float32Array.from(wet);
        for (let i = 0; i < wet.length; i++)
            wet[i] = -g * input[i] + (i >= delay ? input[i - delay] + g * wet[i - delay] : 0);
    }
    return x.map((v, i) => v + 0.5 * wet[i]);
}

function roomWithNoiseAndSwell(channels, seed) {
    const wet = channels.map(room);
    const random = seededRandom(seed);
    const noiseRms = rmsOf(wet) * 10 ** (-30 / 20);
    const length = wet[0].length;
    return wet.map((c) => c.map((v, i) => {
        const swell = 10 ** ((-18 + 18 * i / length) / 20);
        // Uniform noise in [-a, a] has an RMS of a / sqrt(3).
        return v * swell + (2 * random() - 1) * noiseRms * Math.sqrt(3) * swell;
    }));
}

function softPassages(channels) {
    const passage = 4 * RATE;
    const ramp = 0.05 * RATE;
    const levelOf = (p) => (p % 2 === 1 ? 10 ** (-36 / 20) : 1);
    const gainAt = (i) => {
        const p = Math.floor(i / passage);
        const into = i - p * passage;
        if (p === 0 || into >= ramp)
            return levelOf(p);
        return levelOf(p - 1) + (levelOf(p) - levelOf(p - 1)) * (into / ramp);
    };
    return channels.map((c) => c.map((v, i) => v * gainAt(i)));
}

const KINDS = {
    clean: (channels) => channels,
    room: (channels, seed) => roomWithNoiseAndSwell(channels, seed),
    dynamic: (channels) => softPassages(channels),
};

// ---------------------------------------------------------------------------------------------
// Smoothing the activations over time

const SMOOTHINGS = {
    none: (rows) => rows,
    "next-row": (rows) => smoothOverTime(rows.map((row) => Float32Array.from(row))),
    centred: (rows) => rows.map((row, t) => {
        const before = rows[Math.max(t - 1, 0)];
        const after = rows[Math.min(t + 1, rows.length - 1)];
        return row.map((v, k) => 0.25 * before[k] + 0.5 * v + 0.25 * after[k]);
    }),
};

function readBlob(file, timeScale) {
    const bytes = readFileSync(file);
    const values = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
    const numFrames = values.length / 440;
    const rows = (offset, width) => Array.from({ length: numFrames }, (_, f) =>
        Float32Array.from(values.subarray(offset + f * width, offset + (f + 1) * width)));
    return {
        frames: rows(0, 88), onsets: rows(numFrames * 88, 88), contours: rows(numFrames * 176, 264), timeScale,
    };
}

// ---------------------------------------------------------------------------------------------

const keep = option("--keep", null);
const folder = keep ?? mkdtempSync(join(tmpdir(), "velko-levels-"));
mkdirSync(folder, { recursive: true });
try {
    const material = [];
    for (const set of SETS) {
        clips(set.seed, set.alt).forEach((clip, index) => {
            const rendered = renderClip(clip, folder, `-${set.name}-${index}`, soundFont);
            const channels = readWav(rendered.file);
            for (const [kind, make] of Object.entries(KINDS)) {
                const file = join(folder, `${set.name}-${index}-${kind}.wav`);
                writeFileSync(file, wavBytes(make(channels, set.seed * 100 + index), RATE, { float: true }));
                material.push({ set: set.name, kind, file, name: `${set.name}-${index}-${kind}`, reference: rendered.reference });
            }
        });
    }

    const blobs = join(folder, "blobs");
    execFileSync(benchLevels, [blobs, ...material.map((m) => m.file)], { stdio: ["ignore", "ignore", "inherit"] });
    const rules = [...new Set(readdirSync(blobs).filter((f) => f.endsWith(".bin")).map((f) => f.split(".").slice(1, -1).join(".")))];

    const { heavy, light } = settingsFor(parseArgs(["clip.wav"]), "clip.wav");
    const table = new Map();
    for (const m of material) {
        const { timeScale } = JSON.parse(readFileSync(join(blobs, `${m.name}.json`), "utf8"));
        for (const rule of rules) {
            const raw = readBlob(join(blobs, `${m.name}.${rule}.bin`), timeScale);
            for (const [smoothing, smooth] of Object.entries(SMOOTHINGS)) {
                const shaped = { ...raw, frames: smooth(raw.frames), onsets: smooth(raw.onsets) };
                const library = score(m.reference, libraryNotes(shaped)).f1;
                const velko = score(m.reference, reshape(segment(shaped, heavy), light)).f1;
                const key = `${rule}|${smoothing}`;
                if (!table.has(key))
                    table.set(key, {});
                const row = table.get(key);
                const cell = (row[`${m.kind}|${m.set}`] ??= { library: [], velko: [] });
                cell.library.push(library);
                cell.velko.push(velko);
            }
        }
    }

    const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;
    const columns = Object.keys(KINDS).flatMap((kind) => SETS.map((set) => `${kind}|${set.name}`));
    console.log("macro note F1 per material (tuning set / held-out set), library defaults | velko defaults");
    console.log(`  ${"level rule + smoothing".padEnd(30)}${columns.map((c) => c.replace("|", " ").padEnd(22)).join("")}`);
    for (const [key, row] of table) {
        const cells = columns.map((c) => `${mean(row[c].library).toFixed(3)} | ${mean(row[c].velko).toFixed(3)}`.padEnd(22));
        console.log(`  ${key.replace("|", " + ").padEnd(30)}${cells.join("")}`);
    }
} finally {
    if (!keep)
        rmSync(folder, { recursive: true, force: true });
}
