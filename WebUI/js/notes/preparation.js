// The in-page engine's first half: audio bytes → the 22050 Hz analysis signal (decoding through
// the web view's own audio engine, focus filters, normalisation, tuning estimate and pitch shift).
// Used when the native engine is missing, refuses or stalls. Its preparation is the page's own:
// focus filter and normalisation come before the tuning estimate, which looks at no more than 16
// frames, and the pitch shift interpolates linearly.

import { roundHalfUp } from "./common.js";

export const ANALYSIS_RATE = 22050;

const TUNING_FFT_SIZE = 16384;
const TUNING_MAX_FRAMES = 16;
const RETUNE_CONFIDENCE = 0.55;
const RETUNE_MIN_CENTS = 8;
const BUTTERWORTH_Q = 0.707;

/**
 * Decodes audio bytes with the web view's own decoders and prepares them for the model: mono,
 * 22050 Hz, focus band, DC removed, peak normalised, pitch shifted by `pitchSemis` semitones plus
 * `manualCents`, and re-tuned onto the semitone grid when `autoTune` is on. Returns a one-channel
 * AudioBuffer carrying `timeScale` (the shift's resampling factor, 1 without one) and `tuningCents`
 * (the detected offset, 0 when not confident). A decoding error propagates.
 */
export async function decodeTo22050(arrayBuffer, hp = 0, lp = 0, pitchSemis = 0, autoTune = true, manualCents = 0) {
    const decoded = await decodeAudioBytes(arrayBuffer);
    const rendered = await renderMonoAt22050(decoded);
    const channel = rendered.getChannelData(0);
    const prepared = prepareAnalysisSignal(channel, { hp, lp, pitchSemis, autoTune, manualCents });
    let buffer = rendered;
    if (prepared.samples !== channel) {
        buffer = new AudioBuffer({ numberOfChannels: 1, length: prepared.samples.length, sampleRate: ANALYSIS_RATE });
        buffer.copyToChannel(prepared.samples, 0);
    }
    buffer.timeScale = prepared.timeScale;
    buffer.tuningCents = prepared.tuningCents;
    return buffer;
}

async function decodeAudioBytes(arrayBuffer) {
    const context = new AudioContext();
    try {
        // decodeAudioData detaches the buffer it is given; the caller keeps its bytes.
        return await context.decodeAudioData(arrayBuffer.slice(0));
    } finally {
        Promise.resolve().then(() => context.close()).catch(() => {});
    }
}

/** The first two channels averaged (a single channel stands alone), resampled by the audio engine. */
async function renderMonoAt22050(decoded) {
    const mono = new Float32Array(decoded.length);
    const left = decoded.getChannelData(0);
    const right = decoded.numberOfChannels > 1 ? decoded.getChannelData(1) : left;
    for (let i = 0; i < mono.length; i++)
        mono[i] = (left[i] + right[i]) / 2;

    const length = Math.max(1, Math.ceil(decoded.duration * ANALYSIS_RATE));
    const offline = new OfflineAudioContext(1, length, ANALYSIS_RATE);
    const source = offline.createBufferSource();
    source.buffer = offline.createBuffer(1, mono.length, decoded.sampleRate);
    source.buffer.copyToChannel(mono, 0);
    source.connect(offline.destination);
    source.start(0);
    return offline.startRendering();
}

/**
 * Steps of the preparation that follow resampling, on a 22050 Hz signal (filtered and normalised
 * in place). Answers { samples, timeScale, tuningCents }; `samples` is the input array itself
 * unless a pitch shift made a new one.
 */
export function prepareAnalysisSignal(samples, { hp = 0, lp = 0, pitchSemis = 0, autoTune = true, manualCents = 0 } = {}) {
    if (hp > 0)
        biquad(samples, hpCoeffs(hp, ANALYSIS_RATE));
    if (lp > 0 && lp < ANALYSIS_RATE / 2)
        biquad(samples, lpCoeffs(lp, ANALYSIS_RATE));
    removeDcAndNormalise(samples);

    const estimate = estimateTuningCents(samples, ANALYSIS_RATE);
    const confident = estimate.confidence > RETUNE_CONFIDENCE && Math.abs(estimate.cents) <= 50;
    const tuningCents = confident ? estimate.cents : 0;
    const retune = autoTune && confident && Math.abs(estimate.cents) >= RETUNE_MIN_CENTS;
    const shiftCents = 100 * pitchSemis + manualCents - (retune ? estimate.cents : 0);

    if (Math.abs(shiftCents) < 1)
        return { samples, timeScale: 1, tuningCents };
    const factor = 2 ** (shiftCents / 1200);
    return { samples: resampleLinear(samples, factor), timeScale: factor, tuningCents };
}

/** Second-order section in direct form I from a zero state, in place. */
export function biquad(x, c) {
    let x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (let i = 0; i < x.length; i++) {
        const x0 = x[i];
        const y0 = c.b0 * x0 + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        x2 = x1; x1 = x0;
        y2 = y1; y1 = y0;
        x[i] = y0;
    }
    return x;
}

/** RBJ cookbook high-pass at `fc` Hz, Q 0.707, normalised by a0. */
export function hpCoeffs(fc, sr) {
    const { cosW, a0, a1, a2 } = cookbookPoles(fc, sr);
    const b0 = (1 + cosW) / 2 / a0;
    return { b0, b1: -(1 + cosW) / a0, b2: b0, a1, a2 };
}

/** RBJ cookbook low-pass at `fc` Hz, Q 0.707, normalised by a0. */
export function lpCoeffs(fc, sr) {
    const { cosW, a0, a1, a2 } = cookbookPoles(fc, sr);
    const b0 = (1 - cosW) / 2 / a0;
    return { b0, b1: (1 - cosW) / a0, b2: b0, a1, a2 };
}

function cookbookPoles(fc, sr) {
    const w = 2 * Math.PI * fc / sr;
    const cosW = Math.cos(w);
    const alpha = Math.sin(w) / (2 * BUTTERWORTH_Q);
    const a0 = 1 + alpha;
    return { cosW, a0, a1: -2 * cosW / a0, a2: (1 - alpha) / a0 };
}

/** Subtracts the mean and scales the peak to 0.95; near-silence (peak ≤ 0.0001) keeps its level. */
export function removeDcAndNormalise(x) {
    let sum = 0;
    for (let i = 0; i < x.length; i++)
        sum += x[i];
    const mean = x.length > 0 ? sum / x.length : 0;
    let peak = 0;
    for (let i = 0; i < x.length; i++)
        peak = Math.max(peak, Math.abs(x[i] - mean));
    const gain = peak > 0.0001 ? 0.95 / peak : 1;
    for (let i = 0; i < x.length; i++)
        x[i] = (x[i] - mean) * gain;
    return x;
}

/**
 * Reads `factor` input samples per output sample with linear interpolation: every pitch rises by
 * `factor` and the signal shortens by the same factor (at least one sample remains).
 */
export function resampleLinear(x, factor) {
    const n = x.length;
    const out = new Float32Array(Math.max(1, Math.floor(n / factor)));
    for (let i = 0; i < out.length; i++) {
        const position = i * factor;
        const at = Math.floor(position);
        if (at + 1 < n) {
            const frac = position - at;
            out[i] = x[at] * (1 - frac) + x[at + 1] * frac;
        } else {
            out[i] = x[Math.min(at, n - 1)] ?? 0;
        }
    }
    return out;
}

/**
 * Offset of the recording from the equal-tempered grid at A = 440 Hz: the magnitude-weighted
 * circular mean of the strong partials' deviations over at most 16 Hann-windowed frames of 16384
 * samples spread evenly over the signal. Answers { cents (−50…50, negative = flat), confidence
 * (0…1) }; a signal shorter than one frame answers { 0, 0 }.
 */
export function estimateTuningCents(d, rate) {
    const size = TUNING_FFT_SIZE;
    if (d.length < size)
        return { cents: 0, confidence: 0 };

    const window = hannWindow(size);
    const lowBin = Math.max(1, Math.floor(55 * size / rate));
    const highBin = Math.min(size / 2 - 1, Math.ceil(1500 * size / rate));
    const frameCount = Math.max(1, Math.min(TUNING_MAX_FRAMES, 1 + Math.floor((d.length - size) / (size / 2))));
    const re = new Float64Array(size);
    const im = new Float64Array(size);
    const magnitude = new Float64Array(highBin + 1);
    let sumCos = 0, sumSin = 0, weight = 0;

    for (let k = 0; k < frameCount; k++) {
        const start = frameCount === 1 ? 0 : Math.floor(k * (d.length - size) / (frameCount - 1));
        for (let i = 0; i < size; i++) {
            re[i] = d[start + i] * window[i];
            im[i] = 0;
        }
        fftRadix2(re, im);

        let largest = 1e-12;
        for (let b = lowBin; b <= highBin; b++) {
            magnitude[b] = Math.hypot(re[b], im[b]);
            largest = Math.max(largest, magnitude[b]);
        }
        const threshold = 0.15 * largest;

        for (let b = lowBin + 1; b < highBin; b++) {
            const m = magnitude[b];
            if (m < threshold || m <= magnitude[b - 1] || m < magnitude[b + 1])
                continue;
            const frequency = (b + parabolicOffset(magnitude[b - 1], m, magnitude[b + 1])) * rate / size;
            if (frequency <= 0)
                continue;
            const cents = 1200 * Math.log2(frequency / 440);
            const angle = (cents - 100 * roundHalfUp(cents / 100)) / 50 * Math.PI;
            sumCos += m * Math.cos(angle);
            sumSin += m * Math.sin(angle);
            weight += m;
        }
    }

    if (weight < 1e-9)
        return { cents: 0, confidence: 0 };
    return {
        cents: Math.atan2(sumSin, sumCos) / Math.PI * 50,
        confidence: Math.hypot(sumCos, sumSin) / weight,
    };
}

/** Where the true peak lies between bins, from the magnitudes of a peak bin and its neighbours. */
function parabolicOffset(a, m, c) {
    const curvature = a - 2 * m + c;
    return Math.abs(curvature) <= 1e-12 ? 0 : 0.5 * (a - c) / curvature;
}

let hannCache = null;
function hannWindow(size) {
    if (hannCache?.length !== size) {
        hannCache = new Float64Array(size);
        for (let i = 0; i < size; i++)
            hannCache[i] = 0.5 - 0.5 * Math.cos(2 * Math.PI * i / (size - 1));
    }
    return hannCache;
}

/** In-place iterative radix-2 FFT (forward, unnormalised); the length must be a power of two. */
export function fftRadix2(re, im) {
    const n = re.length;
    for (let i = 1, j = 0; i < n; i++) {
        let bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j) {
            [re[i], re[j]] = [re[j], re[i]];
            [im[i], im[j]] = [im[j], im[i]];
        }
    }
    for (let len = 2; len <= n; len <<= 1) {
        const half = len >> 1;
        const stepRe = Math.cos(-2 * Math.PI / len);
        const stepIm = Math.sin(-2 * Math.PI / len);
        for (let first = 0; first < n; first += len) {
            let wRe = 1, wIm = 0;
            for (let k = 0; k < half; k++) {
                const a = first + k, b = a + half;
                const tRe = re[b] * wRe - im[b] * wIm;
                const tIm = re[b] * wIm + im[b] * wRe;
                re[b] = re[a] - tRe;
                im[b] = im[a] - tIm;
                re[a] += tRe;
                im[a] += tIm;
                const nextRe = wRe * stepRe - wIm * stepIm;
                wIm = wRe * stepIm + wIm * stepRe;
                wRe = nextRe;
            }
        }
    }
}
