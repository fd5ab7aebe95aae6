// Prints how long the page's note pipeline takes on song-sized inputs:
//   reshape on 2,000 notes (default controls, and with quantize, key snapping and sustain on),
//   segment on 15,500 frames of activations (about three minutes of audio).
// Figures only; nothing here passes or fails. Run `node tools/build-vendor.mjs` once first.
//
//   node bench/bench-pipeline.mjs [--runs N]

import { performance } from "node:perf_hooks";

import {
    createFrameNotes, defragByEnergy, recoverMissed, reshape, segment, segmentThresholds, SEGMENT_DEFAULTS, SHAPING_DEFAULTS,
} from "../WebUI/js/transcribe.js";
import { outputToNotesPoly } from "../WebUI/vendor/basic-pitch-notes.js";
import { seededRandom as randomSource } from "../tests/support/seeded-random.mjs";

const runsArg = process.argv.indexOf("--runs");
const RUNS = runsArg > 0 ? Math.max(1, Number(process.argv[runsArg + 1]) || 1) : 200;


/** A busy song's worth of segmented notes: chords, a melody, split notes, ghosts, flickers, drum specks. */
function songNotes(count) {
    const random = randomSource(7);
    const notes = [];
    let time = 0;
    while (notes.length < count) {
        const root = 40 + Math.floor(random() * 12);
        for (const interval of [0, 7, 12, 16]) {
            notes.push({ start: time + random() * 0.02, dur: 0.3 + random() * 1.2, pitch: root + interval, vel: 50 + Math.floor(random() * 60) });
        }
        notes.push({ start: time + 0.01, dur: 0.4, pitch: root + 24, vel: 30 + Math.floor(random() * 20) }); // ghost
        const melody = 60 + Math.floor(random() * 20);
        notes.push({ start: time + 0.25, dur: 0.12, pitch: melody, vel: 90 });
        notes.push({ start: time + 0.25 + 0.12 + random() * 0.1, dur: 0.15, pitch: melody, vel: 80 }); // split piece
        if (random() < 0.3)
            notes.push({ start: time + 0.3, dur: 0.04, pitch: melody + 3, vel: 35 }); // flicker
        if (random() < 0.1) {
            for (let k = 0; k < 8; k++)
                notes.push({ start: time + 0.4 + k * 0.004, dur: 0.05, pitch: 36 + k * 5, vel: 70 }); // drum specks
        }
        time += 0.5;
    }
    return notes.slice(0, count);
}

/** Activations of a song: struck and held notes, decays, soft swells and a floor of low noise. */
function songActivations(frameCount) {
    const random = randomSource(11);
    const buffer = new Float32Array(frameCount * 440);
    const rows = (offset, width) =>
        Array.from({ length: frameCount }, (_, f) => buffer.subarray(offset + f * width, offset + (f + 1) * width));
    const frames = rows(0, 88);
    const onsets = rows(frameCount * 88, 88);
    const contours = rows(frameCount * 176, 264);
    for (const row of frames) {
        for (let c = 0; c < 88; c++)
            row[c] = random() * random() * 0.2;
    }
    for (let start = 5; start < frameCount - 200; start += 22 + Math.floor(random() * 22)) {
        const chord = [0, 4, 7].map((interval) => 20 + Math.floor(random() * 30) + interval);
        chord.push(chord[0] + 12);
        for (const column of chord) {
            const length = 20 + Math.floor(random() * 80);
            const peak = 0.6 + random() * 0.4;
            onsets[start][column] = peak;
            for (let f = 0; f < length && start + f < frameCount; f++)
                frames[start + f][column] = Math.max(frames[start + f][column], peak * Math.exp(-f / 60));
        }
        if (random() < 0.2) {
            const column = 30 + Math.floor(random() * 40);
            for (let f = 0; f < 40; f++)
                frames[start + f][column] = Math.max(frames[start + f][column], 0.34 + 0.3 * Math.sin((f / 40) * Math.PI));
        }
    }
    return { frames, onsets, contours, timeScale: 1 };
}

function time(runs, work) {
    const times = [];
    for (let i = 0; i < runs; i++) {
        const begin = performance.now();
        work();
        times.push(performance.now() - begin);
    }
    times.sort((a, b) => a - b);
    const mean = times.reduce((sum, t) => sum + t, 0) / times.length;
    return { runs, mean, median: times[Math.floor(times.length / 2)], p95: times[Math.min(times.length - 1, Math.floor(times.length * 0.95))], max: times[times.length - 1] };
}

function report(name, stats, extra = "") {
    const ms = (value) => `${value.toFixed(3)} ms`;
    console.log(`${name.padEnd(52)} median ${ms(stats.median).padStart(12)}  mean ${ms(stats.mean).padStart(12)}  p95 ${ms(stats.p95).padStart(12)}  max ${ms(stats.max).padStart(12)}  (${stats.runs} runs)${extra}`);
}

const base = songNotes(2000);
const shapingCases = [
    ["reshape, 2,000 notes, default controls", SHAPING_DEFAULTS],
    ["reshape, 2,000 notes, quantize 1/16 + C major + sustain", { ...SHAPING_DEFAULTS, quant: 0.0625, key: "C", scale: "major", noteMode: "sustain" }],
];
for (const [name, params] of shapingCases) {
    for (let i = 0; i < 50; i++)
        reshape(base, params);
    const out = reshape(base, params).length;
    report(name, time(RUNS, () => reshape(base, params)), `  → ${out} notes`);
}

const FRAME_COUNT = 15500;
const raw = songActivations(FRAME_COUNT);
const segmentRuns = Math.max(1, Math.min(20, Math.round(RUNS / 10)));
segment(raw, SEGMENT_DEFAULTS); // the first call clears the top two columns in place, as in the page
const notes = segment(raw, SEGMENT_DEFAULTS).length;
report(`segment, ${FRAME_COUNT.toLocaleString("en")} frames`, time(segmentRuns, () => segment(raw, SEGMENT_DEFAULTS)), `  → ${notes} notes`);

// Where segment's time goes: the note creation equal to the library's, the page's own steps,
// and, once, the library's own note creation that createFrameNotes stands in for.
const { onsetThresh, frameThresh, minLenFrames } = segmentThresholds(SEGMENT_DEFAULTS);
let frameNotes = [];
report("  of which createFrameNotes", time(segmentRuns, () => {
    frameNotes = createFrameNotes(raw.frames, raw.onsets, onsetThresh, frameThresh, minLenFrames);
}));
report("  of which defragByEnergy + recoverMissed", time(50, () => {
    recoverMissed(defragByEnergy(frameNotes, raw.frames, frameThresh, raw.onsets, onsetThresh), raw.frames, frameThresh, minLenFrames);
}));
report("  instead: Basic Pitch's own outputToNotesPoly", time(1, () => {
    outputToNotesPoly(raw.frames, raw.onsets, onsetThresh, frameThresh, minLenFrames, true, 4186, 27.5, true);
}));
