// The in-page engine's audio preparation on plain arrays: focus filters, DC and level, the tuning
// estimate (on synthesized tones and on a detuned piano render) and the pitch shift.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import {
    biquad,
    estimateTuningCents,
    fftRadix2,
    hpCoeffs,
    lpCoeffs,
    prepareAnalysisSignal,
} from "../../WebUI/js/transcribe.js";

const RATE = 22050;
const DEMO = fileURLToPath(new URL("../../demo/demo.flac", import.meta.url));

/** Harmonic tone (1/k partial levels) at `hz`, optionally with DC. */
function tone(hz, seconds, { amplitude = 0.3, partials = 4, dc = 0 } = {}) {
    const x = new Float32Array(Math.round(seconds * RATE));
    for (let i = 0; i < x.length; i++) {
        let v = 0;
        for (let k = 1; k <= partials; k++)
            v += Math.sin(2 * Math.PI * hz * k * i / RATE) / k;
        x[i] = dc + amplitude * v;
    }
    return x;
}

const centsAbove = (hz, cents) => hz * 2 ** (cents / 1200);
const peakOf = (x) => x.reduce((m, v) => Math.max(m, Math.abs(v)), 0);
const meanOf = (x) => x.reduce((s, v) => s + v, 0) / x.length;

/** Level of the second half (after the filter has settled) relative to a unit sine. */
function gainAt(coeffs, hz) {
    const x = tone(hz, 1, { amplitude: 1, partials: 1 });
    biquad(x, coeffs);
    const tail = x.subarray(x.length / 2);
    return Math.sqrt(tail.reduce((s, v) => s + v * v, 0) / tail.length) / Math.SQRT1_2;
}

/** demo.flac as mono 22050 Hz floats, replayed `cents` off pitch (FFmpeg changes its rate). */
function demoRender(cents) {
    const rate = Math.round(44100 * 2 ** (cents / 1200));
    const pcm = execFileSync("ffmpeg", ["-v", "error", "-i", DEMO, "-af", `asetrate=${rate},aresample=${RATE}`,
                                        "-ac", "1", "-f", "f32le", "-"], { maxBuffer: 64 << 20 });
    return new Float32Array(pcm.buffer, pcm.byteOffset, pcm.byteLength / 4).slice();
}

describe("focus filters", () => {
    test("second-order sections pass their band and are 3 dB down at the corner", () => {
        const cases = [
            { name: "high-pass 120 Hz", coeffs: hpCoeffs(120, RATE), hz: 30, lo: 0, hi: 0.08 },
            { name: "high-pass 120 Hz", coeffs: hpCoeffs(120, RATE), hz: 120, lo: 0.68, hi: 0.74 },
            { name: "high-pass 120 Hz", coeffs: hpCoeffs(120, RATE), hz: 2000, lo: 0.98, hi: 1.02 },
            { name: "low-pass 350 Hz", coeffs: lpCoeffs(350, RATE), hz: 100, lo: 0.98, hi: 1.02 },
            { name: "low-pass 350 Hz", coeffs: lpCoeffs(350, RATE), hz: 350, lo: 0.68, hi: 0.74 },
            { name: "low-pass 350 Hz", coeffs: lpCoeffs(350, RATE), hz: 3500, lo: 0, hi: 0.02 },
        ];
        for (const { name, coeffs, hz, lo, hi } of cases) {
            const gain = gainAt(coeffs, hz);
            assert.ok(gain >= lo && gain <= hi, `${name} at ${hz} Hz: gain ${gain.toFixed(3)}`);
        }
    });

    test("a section starts from rest: its first output is b0 times the first input", () => {
        const c = lpCoeffs(1000, RATE);
        const x = biquad(Float32Array.of(1, 0, 0), c);
        assert.ok(Math.abs(x[0] - c.b0) < 1e-7);
        assert.ok(Math.abs(x[1] - (c.b1 - c.a1 * c.b0)) < 1e-7);
    });

    test("a corner of 0, or a low-pass at or above half the rate, leaves the signal alone", () => {
        const cases = [{ hp: 0, lp: 0 }, { hp: 0, lp: 11025 }, { hp: 0, lp: 20000 }, { hp: -5, lp: -1 }];
        const source = tone(3000, 0.5, { amplitude: 0.5, partials: 1 });
        const expected = Float32Array.from(source, (v) => v * 0.95 / peakOf(source) - 0);
        for (const band of cases) {
            const { samples } = prepareAnalysisSignal(source.slice(), { ...band, autoTune: false });
            const worst = samples.reduce((m, v, i) => Math.max(m, Math.abs(v - expected[i])), 0);
            assert.ok(worst < 1e-4, `${JSON.stringify(band)} changed the signal by ${worst}`);
        }
    });
});

describe("DC and level", () => {
    test("the mean is removed and the peak becomes 0.95", () => {
        const { samples } = prepareAnalysisSignal(tone(440, 0.5, { amplitude: 0.1, dc: 0.3 }), { autoTune: false });
        assert.ok(Math.abs(meanOf(samples)) < 1e-4);
        assert.ok(Math.abs(peakOf(samples) - 0.95) < 1e-6);
    });

    test("near-silence is only DC-corrected, never amplified", () => {
        const quiet = tone(440, 0.5, { amplitude: 0.00004, partials: 1, dc: 0.01 });
        const { samples } = prepareAnalysisSignal(quiet, { autoTune: false });
        assert.ok(Math.abs(meanOf(samples)) < 1e-6);
        assert.ok(peakOf(samples) < 0.0001, `peak ${peakOf(samples)}`);
    });
});

describe("tuning estimate", () => {
    test("synthesized tones are found within a few cents of their offset", () => {
        for (const offset of [-30, -12, 0, 5, 22, 45]) {
            const x = new Float32Array(3 * RATE);
            for (const hz of [220, 277.18, 329.63])
                tone(centsAbove(hz, offset), 3, { amplitude: 0.1 }).forEach((v, i) => { x[i] += v; });
            const { cents, confidence } = estimateTuningCents(x, RATE);
            assert.ok(Math.abs(cents - offset) < 3, `offset ${offset}: estimated ${cents.toFixed(1)}`);
            assert.ok(confidence > 0.8, `offset ${offset}: confidence ${confidence.toFixed(2)}`);
        }
    });

    test("a piano recording replayed 30 cents flat is found 30 cents flat", () => {
        const inTune = estimateTuningCents(demoRender(0), RATE);
        const flat = estimateTuningCents(demoRender(-30), RATE);
        assert.ok(Math.abs(inTune.cents) < 4, `in tune: ${inTune.cents.toFixed(1)}`);
        assert.ok(Math.abs(flat.cents + 30) < 4, `30 cents flat: ${flat.cents.toFixed(1)}`);
        assert.ok(flat.confidence > 0.55, `confidence ${flat.confidence.toFixed(2)}`);
    });

    test("input shorter than one 16384-sample frame has no estimate", () => {
        const short = tone(centsAbove(440, -30), 16383 / RATE);
        assert.equal(short.length, 16383);
        assert.deepEqual(estimateTuningCents(short, RATE), { cents: 0, confidence: 0 });
        assert.deepEqual(estimateTuningCents(new Float32Array(0), RATE), { cents: 0, confidence: 0 });
    });

    test("silence has no estimate", () => {
        assert.deepEqual(estimateTuningCents(new Float32Array(20000), RATE), { cents: 0, confidence: 0 });
    });

    test("the transform agrees with a direct DFT", () => {
        const n = 64;
        const re = Float64Array.from({ length: n }, (_, i) => Math.sin(i * 1.7) + (i % 5) * 0.1);
        const im = new Float64Array(n);
        const source = re.slice();
        fftRadix2(re, im);
        for (let k = 0; k < n; k++) {
            let sr = 0, si = 0;
            for (let t = 0; t < n; t++) {
                sr += source[t] * Math.cos(-2 * Math.PI * k * t / n);
                si += source[t] * Math.sin(-2 * Math.PI * k * t / n);
            }
            assert.ok(Math.abs(re[k] - sr) < 1e-9 && Math.abs(im[k] - si) < 1e-9, `bin ${k}`);
        }
    });
});

describe("pitch shift and re-tuning", () => {
    const flat30 = () => tone(centsAbove(220, -30), 2);
    const sharp5 = () => tone(centsAbove(220, 5), 2);

    test("the shift follows semitones, fine cents and the detected offset", () => {
        const cases = [
            { name: "30 cents flat, auto-tune on", make: flat30, opts: {}, shift: 30, tuning: -30 },
            { name: "30 cents flat, auto-tune off", make: flat30, opts: { autoTune: false }, shift: 0, tuning: -30 },
            { name: "5 cents sharp is reported, not shifted", make: sharp5, opts: {}, shift: 0, tuning: 5 },
            { name: "manual cents without auto-tune", make: sharp5, opts: { autoTune: false, manualCents: 20 }, shift: 20, tuning: 5 },
            { name: "manual cents add to re-tuning", make: flat30, opts: { manualCents: -10 }, shift: 20, tuning: -30 },
            { name: "an octave up", make: sharp5, opts: { pitchSemis: 12 }, shift: 1200, tuning: 5 },
            { name: "two semitones down", make: sharp5, opts: { pitchSemis: -2 }, shift: -200, tuning: 5 },
        ];
        for (const { name, make, opts, shift, tuning } of cases) {
            const input = make();
            const { samples, timeScale, tuningCents } = prepareAnalysisSignal(input, opts);
            assert.ok(Math.abs(tuningCents - tuning) < 3, `${name}: tuning ${tuningCents.toFixed(1)}`);
            const appliedCents = 1200 * Math.log2(timeScale);
            assert.ok(Math.abs(appliedCents - shift) < 3, `${name}: shifted ${appliedCents.toFixed(1)} cents`);
            assert.equal(samples.length, Math.max(1, Math.floor(input.length / timeScale)), name);
            if (shift === 0)
                assert.equal(timeScale, 1, name);
        }
    });

    test("re-tuning a flat recording puts it on the grid", () => {
        const { samples } = prepareAnalysisSignal(flat30());
        const after = estimateTuningCents(samples, RATE);
        assert.ok(Math.abs(after.cents) < 3, `after re-tuning: ${after.cents.toFixed(1)}`);
    });

    test("an octave up halves the length and doubles every frequency", () => {
        const input = tone(220, 1, { partials: 1 });
        const { samples, timeScale } = prepareAnalysisSignal(input, { pitchSemis: 12, autoTune: false });
        assert.equal(timeScale, 2);
        assert.equal(samples.length, Math.floor(input.length / 2));
        let crossings = 0;
        for (let i = 1; i < samples.length; i++)
            if (samples[i - 1] < 0 && samples[i] >= 0)
                crossings++;
        assert.ok(Math.abs(crossings - 220) <= 1, `${crossings} rising crossings in 0.5 s`);
    });

    test("a one-sample signal shifted up keeps one sample", () => {
        const { samples } = prepareAnalysisSignal(Float32Array.of(0.5), { pitchSemis: 12 });
        assert.equal(samples.length, 1);
    });
});
