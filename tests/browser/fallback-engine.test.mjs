// The in-page engine in Chromium: decoding and preparation through the browser's own audio engine,
// TensorFlow.js loaded only by the warm-up, and activations compared with the native engine's on
// the same piano clip.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, describe, test } from "node:test";
import path from "node:path";

import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";

import { runEngine } from "../../cli/engine-protocol.mjs";
import { rowsWithinSignal } from "../../WebUI/js/transcribe.js";
import { pianoStrikes, withStrikes } from "../support/fluid-render.mjs";
import { wavBytes } from "../support/synth-notes.mjs";
import { closeBrowser, openPage, ROOT } from "./harness.mjs";

const ENGINE = process.env.VELKO_ENGINE;
const STAND_IN = path.join(ROOT, "tests/browser/pages/transcribe-app.js");

/** The first `seconds` of the bundled piano demo, re-encoded as FLAC (44.1 kHz stereo). */
function demoClip(seconds) {
    return execFileSync("ffmpeg", ["-v", "error", "-i", path.join(ROOT, "demo/demo.flac"), "-t", String(seconds),
                                   "-ac", "2", "-f", "flac", "-"], { maxBuffer: 64 << 20 });
}

const sine = (hz, seconds, rate, level = 0.5) =>
    Float32Array.from({ length: Math.round(seconds * rate) }, (_, i) => level * Math.sin(2 * Math.PI * hz * i / rate));

/** Largest and mean absolute difference between two lists of rows, over the frames both hold. */
function compareRows(a, b) {
    let largest = 0, sum = 0, count = 0;
    for (let f = 0; f < Math.min(a.length, b.length); f++) {
        for (let c = 0; c < a[f].length; c++) {
            const d = Math.abs(a[f][c] - b[f][c]);
            largest = Math.max(largest, d);
            sum += d;
            count++;
        }
    }
    return { largest, mean: sum / count };
}

/** Rows of a native result's flat array. */
const rowsOf = (array, width) =>
    Array.from({ length: array.length / width }, (_, f) => array.subarray(f * width, (f + 1) * width));

/** Runs decodeTo22050 + evaluate in the page; answers the activations as plain arrays. */
async function evaluateInPage(page, bytes, settings) {
    return page.evaluate(async ({ bytes, settings }) => {
        const t = window.transcribe;
        const audio = await t.decodeTo22050(new Uint8Array(bytes).buffer, settings.hp, settings.lp,
                                            settings.semis, settings.autoTune, settings.cents);
        const started = performance.now();
        const raw = await t.evaluate(audio);
        const seconds = (performance.now() - started) / 1000;
        const rows = (list) => list.map((row) => Array.from(row));
        return {
            frames: rows(raw.frames), onsets: rows(raw.onsets), contours: rows(raw.contours),
            prepared: Array.from(audio.getChannelData(0)), timeScale: audio.timeScale,
            realTime: audio.duration / seconds, backend: t.backendName(),
        };
    }, { bytes: Array.from(bytes), settings });
}

describe("in-page engine in Chromium", () => {
    let session;
    before(async () => {
        session = await openPage({ "/js/app.js": STAND_IN });
        await session.page.waitForFunction(() => window.pageReady === true);
    });
    after(async () => {
        await session?.close();
        await closeBrowser();
    });

    test("importing the pipeline loads no TensorFlow.js; the first warm-up loads it and the model", async () => {
        const { page, server } = session;
        assert.equal(await page.evaluate(() => window.transcribe.backendName()), "none");
        assert.ok(!server.requests.some((p) => p.includes("tfjs") || p.endsWith("/basic-pitch.js")),
                  `requested before warm-up: ${server.requests.join(", ")}`);
        assert.ok(server.requests.includes("/vendor/basic-pitch-notes.js"));

        const same = await page.evaluate(async () => {
            const t = window.transcribe;
            const [first, second] = await Promise.all([t.warmup(), t.warmup()]);
            return first === second && first === await t.warmup();
        });
        assert.ok(same, "every warm-up answers the one model wrapper");
        for (const file of ["/vendor/tfjs/tf.fesm.js", "/vendor/tfjs/tf-backend-wasm.js", "/vendor/basic-pitch.js",
                            "/vendor/model/model.json", "/vendor/model/group1-shard1of1.bin"])
            assert.equal(server.requests.filter((p) => p === file).length, 1, `${file} loaded once`);
        assert.equal(await page.evaluate(() => window.transcribe.backendName()), "wasm");
        assert.ok(server.requests.includes("/vendor/tfjs/tfjs-backend-wasm-simd.wasm"));
    });

    test("decoding gives one 22050 Hz channel with the time scale of the shift", async () => {
        const stereo = wavBytes([sine(440, 2, 44100), sine(440, 2, 44100)], 44100);
        const cases = [
            { semis: 0, timeScale: 1, length: 44100 },
            { semis: 12, timeScale: 2, length: 22050 },
            { semis: -12, timeScale: 0.5, length: 88200 },
        ];
        for (const { semis, timeScale, length } of cases) {
            const result = await session.page.evaluate(async ({ bytes, semis }) => {
                const audio = await window.transcribe.decodeTo22050(new Uint8Array(bytes).buffer, 0, 0, semis, true, 0);
                return { rate: audio.sampleRate, channels: audio.numberOfChannels, length: audio.length,
                         timeScale: audio.timeScale, tuning: audio.tuningCents };
            }, { bytes: Array.from(stereo), semis });
            assert.deepEqual({ rate: result.rate, channels: result.channels }, { rate: 22050, channels: 1 });
            assert.ok(Math.abs(result.timeScale - timeScale) < 1e-9, `semis ${semis}: ${result.timeScale}`);
            assert.ok(Math.abs(result.length - length) <= 1, `semis ${semis}: ${result.length} samples`);
            assert.ok(Math.abs(result.tuning) < 3, `a 440 Hz tone is in tune, not ${result.tuning}`);
        }
    });

    test("only the first two channels are heard", async () => {
        const rate = 22050;
        const quiet = new Float32Array(rate);
        const file = wavBytes([quiet, quiet, sine(300, 1, rate, 0.9), sine(500, 1, rate, 0.9)], rate);
        const peak = await session.page.evaluate(async (bytes) => {
            const audio = await window.transcribe.decodeTo22050(new Uint8Array(bytes).buffer);
            return audio.getChannelData(0).reduce((m, v) => Math.max(m, Math.abs(v)), 0);
        }, Array.from(file));
        assert.ok(peak < 1e-4, `channels 3 and 4 leaked in: peak ${peak}`);
    });

    test("an undecodable file rejects with the browser's decoding error", async () => {
        const outcome = await session.page.evaluate(async () => {
            const junk = new TextEncoder().encode("this is not audio at all, just text").buffer;
            try {
                await window.transcribe.decodeTo22050(junk);
                return "decoded";
            } catch (error) {
                return `${error.name}: ${error.message}`;
            }
        });
        assert.match(outcome, /EncodingError/);
    });

    test("activations match the native engine's on the same clip", { skip: !ENGINE && "VELKO_ENGINE is not set" }, async () => {
        const clip = demoClip(4);
        const settings = { hp: 0, lp: 0, semis: 0, autoTune: true, cents: 0 };
        const page = await evaluateInPage(session.page, clip, settings);
        const native = await runEngine(ENGINE, { autoTune: true }, clip);
        assert.equal(native.state, "done", native.reason);

        // Both engines keep the rows that start within the signal, and the rows must agree.
        assert.equal(page.frames.length, rowsWithinSignal(page.prepared.length));
        assert.equal(native.numFrames, page.frames.length);
        const frames = compareRows(page.frames, rowsOf(native.frames, 88));
        const onsets = compareRows(page.onsets, rowsOf(native.onsets, 88));
        const contours = compareRows(page.contours, rowsOf(native.contours, 264));
        console.log(`same clip (${page.backend}, ${page.realTime.toFixed(2)}x real time): largest difference ` +
                    `frames ${frames.largest.toFixed(4)}, onsets ${onsets.largest.toFixed(4)}, ` +
                    `contours ${contours.largest.toFixed(4)}; mean ${frames.mean.toExponential(2)}`);
        // The two preparations resample differently, so single values may differ; the picture may not.
        for (const [name, d] of Object.entries({ frames, onsets, contours }))
            assert.ok(d.mean < 0.01, `${name}: mean difference ${d.mean}`);

        // Fed the audio the page prepared (and analysed unshifted), the native model must give
        // the page's numbers: what differs above is the preparation, not the model.
        assert.equal(page.timeScale, 1);
        const prepared = wavBytes(Float32Array.from(page.prepared), 22050, { float: true });
        const same = await runEngine(ENGINE, { autoTune: false }, prepared);
        assert.equal(same.state, "done", same.reason);
        assert.equal(same.numFrames, page.frames.length);
        const model = compareRows(page.frames, rowsOf(same.frames, 88));
        console.log(`same prepared audio: largest frame difference ${model.largest.toExponential(2)}`);
        assert.ok(model.largest < 1e-3, `model difference ${model.largest}`);
    });

    test("evaluations leave no tensors behind", async () => {
        const counts = await session.page.evaluate(async () => {
            const t = window.transcribe;
            const tf = await window.loadTensorflow();
            const rate = 22050;
            const tone = new AudioBuffer({ numberOfChannels: 1, length: 3 * rate, sampleRate: rate });
            tone.copyToChannel(Float32Array.from({ length: 3 * rate }, (_, i) => 0.5 * Math.sin(i * 0.1)), 0);
            await t.warmup();
            const before = tf.memory().numTensors;
            const runs = await Promise.all([t.evaluate(tone), t.evaluate(tone)]);
            return { before, after: tf.memory().numTensors, frames: runs.map((r) => r.frames.length) };
        });
        assert.equal(counts.after, counts.before);
        assert.deepEqual(counts.frames, [260, 260]); // 142 rows of the first window, 118 of the second
    });

    test("a buffer that is not 22050 Hz mono is refused by the model", async () => {
        const message = await session.page.evaluate(async () => {
            const wrong = new AudioBuffer({ numberOfChannels: 1, length: 44100, sampleRate: 44100 });
            return window.transcribe.evaluate(wrong).then(() => "evaluated", (error) => error.message);
        });
        assert.match(message, /sample rate/);
    });
});

describe("the end of a file through the in-page engine", () => {
    // Lengths at and around the first windows' reach, and long enough for a count of 86 rows a
    // second to have lost seconds (ten minutes, run through velko's test, costs over a minute here).
    const LENGTHS = [1, 1.64, 2.5, 10, 60, 180];
    // The pipeline finds these piano strikes 16 to 26 ms early wherever they lie in a file (the
    // model's onsets lead the attack, and the smoothing pulls them a row earlier); the end of the
    // file must keep them there.
    const TOLERANCE = 3 * 256 / 22050;
    const LAST = 72;
    let session;
    let folder;
    const files = {};

    before(async () => {
        folder = mkdtempSync(path.join(tmpdir(), "velko-page-end-"));
        const strikes = pianoStrikes(folder, [LAST]);
        for (const seconds of LENGTHS)
            files[`/tail/${seconds}.wav`] = Buffer.from(wavBytes(withStrikes(seconds, [{ at: seconds - 0.2, pitch: LAST }], strikes)));
        session = await openPage({ "/js/app.js": STAND_IN, ...files });
        await session.page.waitForFunction(() => window.pageReady === true);
    });
    after(async () => {
        await session?.close();
        await closeBrowser();
        rmSync(folder, { recursive: true, force: true });
    });

    for (const seconds of LENGTHS) {
        test(`${seconds} s: a strike 0.2 s before the end is found at its time, nothing starts after the end, and the native engine keeps as many rows`, async () => {
            const page = await session.page.evaluate(async (url) => {
                const t = window.transcribe;
                const bytes = await (await fetch(url)).arrayBuffer();
                const audio = await t.decodeTo22050(bytes, 0, 0, 0, false, 0);
                const raw = await t.evaluate(audio);
                const notes = t.segment(raw, t.SEGMENT_DEFAULTS).map((n) => ({ pitch: n.pitch, start: n.start }));
                return { notes, rows: raw.frames.length, length: audio.length };
            }, `/tail/${seconds}.wav`);
            const listed = JSON.stringify(page.notes.map((n) => [n.pitch, +n.start.toFixed(3)]));

            assert.equal(page.length, Math.round(seconds * 22050), "the prepared signal keeps the file's length");
            assert.equal(page.rows, rowsWithinSignal(page.length));
            const at = seconds - 0.2;
            assert.ok(page.notes.some((n) => n.pitch === LAST && Math.abs(n.start - at) <= TOLERANCE), `no C5 at ${at.toFixed(3)} s in ${listed}`);
            for (const n of page.notes)
                assert.ok(n.start < seconds, `a note starts at ${n.start} s, after the end (${seconds} s)`);

            if (ENGINE) {
                const native = await runEngine(ENGINE, { autoTune: false }, files[`/tail/${seconds}.wav`]);
                assert.equal(native.state, "done", native.reason);
                assert.equal(native.numFrames, page.rows, "the native engine's rows");
            }
        });
    }
});
