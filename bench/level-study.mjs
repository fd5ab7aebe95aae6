// What the analysis's peak normalisation does to the activations and to the notes: every clip of
// the accuracy material runs through the page's own engine (TensorFlow.js in Chromium) twice, once
// prepared as the page and the engine prepare it (peak at 0.95) and once at the level it was
// rendered at, and the two are compared: the activations (mean and largest difference) and the note
// F1 of the library's defaults and of velko's defaults.
//
// usage: node bench/level-study.mjs [--set tuning|held-out]

import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { closeBrowser, openPage } from "../tests/browser/harness.mjs";
import { clips, renderClip, SETS } from "./gm-material.mjs";
import { score } from "./note-score.mjs";

const args = process.argv.slice(2);
const onlySet = args.includes("--set") ? args[args.indexOf("--set") + 1] : null;

/** In the page: both preparations of one clip, their activations compared, and the notes of each. */
async function studyInPage(url) {
    const T = await import("/js/transcribe.js");
    // The library's defaults (this function runs in the page, so it carries its own copy).
    const LIBRARY_DEFAULTS = { onset: 0.5, frame: 0.3, minFrames: 11 };
    const { noteFramesToTime, outputToNotesPoly } = await import("/vendor/basic-pitch-notes.js");
    const bytes = await (await fetch(url)).arrayBuffer();
    const prepared = await T.decodeTo22050(bytes.slice(0));
    // The same signal at its rendered level: the decoded mono mix's own peak.
    const plain = await new OfflineAudioContext(1, 1, 22050).decodeAudioData(bytes.slice(0));
    const mono = new Float32Array(plain.length);
    for (let c = 0; c < plain.numberOfChannels; c++) {
        const data = plain.getChannelData(c);
        for (let i = 0; i < mono.length; i++)
            mono[i] += data[i] / plain.numberOfChannels;
    }
    const ownPeak = mono.reduce((peak, v) => Math.max(peak, Math.abs(v)), 0);
    const own = new AudioBuffer({ numberOfChannels: 1, length: prepared.length, sampleRate: 22050 });
    const scaled = Float32Array.from(prepared.getChannelData(0), (v) => (v * ownPeak) / 0.95);
    own.copyToChannel(scaled, 0);
    own.timeScale = prepared.timeScale;

    const results = {};
    const raws = {};
    for (const [name, buffer] of [["normalised", prepared], ["own", own]]) {
        const raw = await T.evaluate(buffer);
        raw.timeScale = buffer.timeScale || 1;
        raws[name] = raw;
        const onsetNotes = outputToNotesPoly(raw.frames, raw.onsets, LIBRARY_DEFAULTS.onset, LIBRARY_DEFAULTS.frame, LIBRARY_DEFAULTS.minFrames, true, null, null, false);
        const frameNotes = onsetNotes.concat(T.melodiaNotes(raw.frames, onsetNotes, LIBRARY_DEFAULTS.frame, LIBRARY_DEFAULTS.minFrames));
        const library = noteFramesToTime(frameNotes).map((n) => ({ start: n.startTimeSeconds * raw.timeScale, pitch: n.pitchMidi }));
        const velko = T.reshape(T.segment(raw, T.SEGMENT_DEFAULTS), T.SHAPING_DEFAULTS).map((n) => ({ start: n.start, pitch: n.pitch }));
        results[name] = { library, velko };
    }
    let sum = 0, count = 0, largest = 0;
    for (const key of ["frames", "onsets"]) {
        raws.normalised[key].forEach((row, f) => row.forEach((v, b) => {
            const d = Math.abs(v - raws.own[key][f][b]);
            sum += d;
            count++;
            largest = Math.max(largest, d);
        }));
    }
    return { ownPeak, meanDifference: sum / count, largestDifference: largest, ...results };
}

const folder = mkdtempSync(join(tmpdir(), "velko-level-"));
const overrides = {};
const work = [];
for (const set of SETS.filter((s) => !onlySet || s.name === onlySet)) {
    for (const [index, clip] of clips(set.seed, set.alt).entries()) {
        const rendered = renderClip(clip, folder, `${set.name}-${index}`);
        const url = `/clips/${set.name}-${index}.wav`;
        overrides[url] = readFileSync(rendered.file);
        work.push({ set: set.name, clip, url, reference: rendered.reference });
    }
}
const session = await openPage(overrides);
try {
    const f = (x) => x.toFixed(3);
    console.log("peak normalisation (0.95) against the rendered level, page engine in Chromium; note F1");
    console.log(`  ${"clip".padEnd(26)} peak   mean |Δ|  max |Δ|   library: norm / own   velko: norm / own`);
    const totals = new Map();
    for (const item of work) {
        const r = await session.page.evaluate(studyInPage, item.url);
        const s = {
            libNorm: score(item.reference, r.normalised.library).f1, libOwn: score(item.reference, r.own.library).f1,
            velNorm: score(item.reference, r.normalised.velko).f1, velOwn: score(item.reference, r.own.velko).f1,
        };
        totals.set(item.set, [...(totals.get(item.set) ?? []), s]);
        console.log(`  ${`${item.set}: ${item.clip.name}`.padEnd(26)} ${f(r.ownPeak)}  ${r.meanDifference.toExponential(1)}  ${f(r.largestDifference)}     ${f(s.libNorm)} / ${f(s.libOwn)}         ${f(s.velNorm)} / ${f(s.velOwn)}`);
    }
    for (const [set, rows] of totals) {
        const mean = (key) => rows.reduce((sum, s) => sum + s[key], 0) / rows.length;
        console.log(`  ${set} macro F1: library ${f(mean("libNorm"))} normalised / ${f(mean("libOwn"))} own level; velko ${f(mean("velNorm"))} / ${f(mean("velOwn"))}`);
    }
} finally {
    await session.close();
    await closeBrowser();
    rmSync(folder, { recursive: true, force: true });
}
