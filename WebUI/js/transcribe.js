// The page's note pipeline: audio → activations (the in-page engine) → notes → shaped notes →
// MIDI bytes, plus key and chord analysis and the small helpers the batch runner needs. Apart from
// the in-page engine, which keeps its loaded model, everything here is a pure function of its
// arguments (save `lastQuant`, the in-place clearing done by the Basic Pitch library and the
// page-global `__RECOVER` switch), so the page, the command-line tool and node's test runner import
// this module unchanged. No DOM, no bridge. TensorFlow.js and the model are loaded by the first
// `warmup()` only, never by importing this module.

import {
    addPitchBendsToNoteEvents,
    noteFramesToTime,
} from "../vendor/basic-pitch-notes.js";

/**
 * @typedef {{ start: number, dur: number, pitch: number, vel: number, bends?: number[] | null,
 *             struck?: boolean }} Note   struck: segmentation saw the note's own attack (kept apart by the note modes)
 * @typedef {{ frames: ArrayLike<number>[], onsets: ArrayLike<number>[], contours: ArrayLike<number>[],
 *             timeScale?: number }} Activations
 * @typedef {{ startFrame: number, durationFrames: number, pitchMidi: number, amplitude: number,
 *             pitchBends?: number[] }} FrameNote
 */

// ---------------------------------------------------------------------------------------------
// Shared tables

export const CH_NOTES = Object.freeze(["C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"]);

export const CH_SCALES = deepFreeze({
    major: [0, 2, 4, 5, 7, 9, 11],
    minor: [0, 2, 3, 5, 7, 8, 10],
    dorian: [0, 2, 3, 5, 7, 9, 10],
    mixolydian: [0, 2, 4, 5, 7, 9, 10],
    lydian: [0, 2, 4, 6, 7, 9, 11],
    phrygian: [0, 1, 3, 5, 7, 8, 10],
});

// Signed count of sharps (positive) or flats (negative) per key name, as MIDI key signatures
// carry it.
export const KEYSIG_MAJ = Object.freeze({
    C: 0, "C#": 7, D: 2, Eb: -3, E: 4, F: -1, "F#": 6, G: 1, Ab: -4, A: 3, Bb: -2, B: 5,
});
export const KEYSIG_MIN = Object.freeze({
    C: -3, "C#": 4, D: -1, Eb: -6, E: 1, F: -4, "F#": 3, G: -2, Ab: -7, A: 0, Bb: -5, B: 2,
});

// Krumhansl–Kessler key profiles, indexed by semitones above the tonic.
export const KS_MAJ = Object.freeze([6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88]);
export const KS_MIN = Object.freeze([6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17]);

// Order matters only for readability: a pitch-class set matches at most one template.
export const CHORD_TEMPLATES = deepFreeze([
    { suffix: "maj7", intervals: [0, 4, 7, 11] },
    { suffix: "7", intervals: [0, 4, 7, 10] },
    { suffix: "m7", intervals: [0, 3, 7, 10] },
    { suffix: "m7♭5", intervals: [0, 3, 6, 10] },
    { suffix: "°7", intervals: [0, 3, 6, 9] },
    { suffix: "6", intervals: [0, 4, 7, 9] },
    { suffix: "m6", intervals: [0, 3, 7, 9] },
    { suffix: "", intervals: [0, 4, 7] },
    { suffix: "m", intervals: [0, 3, 7] },
    { suffix: "°", intervals: [0, 3, 6] },
    { suffix: "+", intervals: [0, 4, 8] },
    { suffix: "sus4", intervals: [0, 5, 7] },
    { suffix: "sus2", intervals: [0, 2, 7] },
    { suffix: "5", intervals: [0, 7] },
]);

// Chord names spell with sharps only, unlike key names.
const CHORD_ROOTS = Object.freeze(["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]);

// Source presets: values written into the named controls when a source chip is clicked.
export const PRESETS = deepFreeze({
    auto: preset(44, 55, 110, 24, 104, "poly", "all", "smooth"),
    vocal: preset(46, 62, 100, 45, 84, "mono", "high", "smooth"),
    piano: preset(33, 55, 70, 21, 108, "poly", "all", "smooth"),
    guitar: preset(38, 60, 80, 40, 88, "poly", "all", "smooth"),
    bass: preset(42, 48, 130, 28, 60, "mono", "low", "smooth"),
    lead: preset(40, 64, 65, 48, 96, "mono", "high", "smooth"),
    chords: preset(30, 45, 90, 24, 108, "poly", "all", "sustain"),
});

function preset(sens, split, minLen, lo, hi, mono, keep, noteMode) {
    return {
        "m-sens": sens, "m-split": split, "m-minlen": minLen, "m-bend": "off",
        "m-lo": lo, "m-hi": hi, "m-mono": mono, "m-keep": keep, "m-notemode": noteMode,
    };
}

// High-pass and low-pass corners in Hz handed to the analysis; 0 leaves that filter off.
export const FOCUS = deepFreeze({
    auto: { hp: 0, lp: 0 },
    vocal: { hp: 120, lp: 5200 },
    piano: { hp: 0, lp: 0 },
    guitar: { hp: 110, lp: 6000 },
    bass: { hp: 30, lp: 350 },
    lead: { hp: 180, lp: 6000 },
    chords: { hp: 0, lp: 0 },
});

// One-voice sources: the native engine uses its monophonic tracker for them.
export const MONO_SRC = Object.freeze(["vocal", "bass", "lead"]);

/** Focus band of a source; sources without a row of their own take the `auto` row. */
export function focusBandFor(source) {
    const band = Object.hasOwn(FOCUS, source) ? FOCUS[source] : FOCUS.auto;
    return { hp: band.hp, lp: band.lp };
}

export function isMonoSource(source) {
    return MONO_SRC.includes(source);
}

/** Segmentation settings of freshly loaded controls. */
export const SEGMENT_DEFAULTS = Object.freeze({ sensitivity: 34, split: 60, minMs: 110, pitchBend: false });

/** Shaping settings of freshly loaded controls. */
export const SHAPING_DEFAULTS = Object.freeze({
    noteMode: "smooth", ghosts: "remove", simplify: 0, velMode: "natural", transpose: 0, velMul: 1,
    loNote: 24, hiNote: 104, key: "chromatic", scale: "major", snap: "adjust", keep: "all",
    mono: false, quant: 0, bpm: 120, force: 100,
});

// ---------------------------------------------------------------------------------------------
// Small numeric helpers

const FRAME_RATE = 22050 / 256;
const LOWEST_MIDI = 21;
const PITCH_COLUMNS = 88;
const CONTOUR_BINS = 264;

// Time windows are given in decimal seconds; without a little slack, a gap of exactly 0.035 s
// computed as 0.135 − 0.1 would count as wider than 0.035 s.
const TIME_EPS = 1e-9;
const atMost = (value, limit) => value <= limit + TIME_EPS;
const laterThan = (value, limit) => value > limit + TIME_EPS;

export const clamp = (value, lo, hi) => Math.min(hi, Math.max(lo, value));
// Math.round rounds halves towards +∞, which is the "halves upward" rule used throughout.
const roundHalfUp = Math.round;
const pitchClass = (pitch) => ((pitch % 12) + 12) % 12;
const noteEnd = (note) => note.start + note.dur;

/** The value as a number; missing, empty or non-numeric values give the fallback. */
function finiteOr(value, fallback) {
    if (value === undefined || value === null || (typeof value === "string" && value.trim() === ""))
        return fallback;
    const number = Number(value);
    return Number.isFinite(number) ? number : fallback;
}

function requireList(caller, value) {
    if (!Array.isArray(value))
        throw new TypeError(`${caller}: expected a list, got ${typeof value}`);
}

function requireText(caller, value) {
    if (typeof value !== "string")
        throw new TypeError(`${caller}: expected a text, got ${typeof value}`);
}

function deepFreeze(value) {
    if (value && typeof value === "object") {
        for (const inner of Object.values(value))
            deepFreeze(inner);
        Object.freeze(value);
    }
    return value;
}

/** Stable sort by start; a list that is already in order is copied, not sorted. */
function byStart(notes) {
    for (let i = 1; i < notes.length; i++) {
        if (notes[i].start < notes[i - 1].start)
            return notes.slice().sort((a, b) => a.start - b.start);
    }
    return notes.slice();
}

function withoutMarked(notes, marked) {
    return marked.size === 0 ? notes : notes.filter((note) => !marked.has(note));
}

// ---------------------------------------------------------------------------------------------
// In-page engine: audio bytes → 22050 Hz analysis audio → activations
//
// Used when the native engine is missing, refuses or stalls. Its preparation is the page's own:
// focus filter and normalisation come before the tuning estimate, which looks at no more than 16
// frames, and the pitch shift interpolates linearly.

export const ANALYSIS_RATE = 22050;
const MODEL_URL = "vendor/model/model.json";
// Resolved against the page's address, like the model.
const WASM_FOLDER = "vendor/tfjs/";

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

// The model side stays unloaded until the first warm-up: TensorFlow.js is megabytes of script.
let tfjs = null;
let modelPromise = null;
// Evaluations run one after another: each owns the TensorFlow.js scope that frees its tensors.
let evaluationQueue = Promise.resolve();

/**
 * The ready model wrapper, loaded once per page (TensorFlow.js on its backend, then the graph
 * model and its weights). A failure stays in the kept promise: it is not retried while the page
 * lives.
 */
export function warmup() {
    modelPromise ??= loadModel();
    return modelPromise;
}

async function loadModel() {
    const [tf, { BasicPitch }] = await Promise.all([
        import("@tensorflow/tfjs"),
        import("../vendor/basic-pitch.js"),
    ]);
    await useBackend(tf);
    tfjs = tf;
    const wrapper = new BasicPitch(MODEL_URL);
    // The weights must be in place before an evaluation opens its scope, or the scope would
    // free them with the evaluation's own tensors.
    await wrapper.model;
    return wrapper;
}

/**
 * Chooses TensorFlow.js's backend: WebAssembly (with SIMD where the view has it), else the plain
 * CPU backend. WebGL, TensorFlow.js's own first choice, is never taken: on the software renderer
 * a view gets without a GPU it ran no faster than the CPU backend, while WebAssembly ran four to
 * fifteen times faster than either. All three agree with the native engine within 2e-5.
 */
async function useBackend(tf) {
    try {
        const { setWasmPaths } = await import("../vendor/tfjs/tf-backend-wasm.js");
        setWasmPaths(WASM_FOLDER);
        // Threads need a cross-origin isolated page, which the editor's page never is.
        tf.env().set("WASM_HAS_MULTITHREAD_SUPPORT", false);
        if (await tf.setBackend("wasm"))
            return;
    } catch {
        // A view without WebAssembly, or binaries that cannot be loaded: the CPU backend works anywhere.
    }
    if (!await tf.setBackend("cpu"))
        throw new Error("TensorFlow.js has no usable backend");
}

/** Name of the TensorFlow.js backend in use; "none" before the first warm-up has loaded it. */
export function backendName() {
    return tfjs?.getBackend() ?? "none";
}

/**
 * Runs the model over a prepared one-channel 22050 Hz buffer window by window. Answers
 * { frames, onsets, contours }: rows of 88, 88 and 264 values per frame in time order, each row a
 * view into one Float32Array per window. `onProgress(p)` sees p rise from 0 to 1.
 */
export async function evaluate(audioBuffer, onProgress = () => {}) {
    const wrapper = await warmup();
    const run = evaluationQueue.then(() => evaluateInScope(wrapper, audioBuffer, onProgress));
    evaluationQueue = run.catch(() => {});
    return run;
}

async function evaluateInScope(wrapper, audioBuffer, onProgress) {
    const samples = modelInput(audioBuffer);
    const frames = [], onsets = [], contours = [];
    // The library never frees the tensors it makes (the framed input, every window's outputs);
    // without the scope each run would leave them behind in the backend's memory.
    tfjs.engine().startScope();
    try {
        // The library's own loop trims its rows to floor(n × 86 / 22050), which ends before the
        // audio does (the stitched rows run at about 86.58 a second): the windows are run here,
        // through its framing and unwrapping, and trimmed by the stitching's own timing.
        const [windows] = await wrapper.prepareData(samples);
        const wanted = rowsWithinSignal(samples.length);
        const count = windows.shape[0];
        for (let i = 0; i < count && frames.length < wanted; i++) {
            onProgress(i / count);
            const outputs = await wrapper.evaluateSingleFrame(windows, i);
            const [f, o, c] = await Promise.all(outputs.map((output) => wrapper.unwrapOutput(output).array()));
            const keep = wanted - frames.length;
            frames.push(...packRows(f.slice(0, keep), PITCH_COLUMNS));
            onsets.push(...packRows(o.slice(0, keep), PITCH_COLUMNS));
            contours.push(...packRows(c.slice(0, keep), CONTOUR_BINS));
        }
        onProgress(1);
    } finally {
        tfjs.engine().endScope();
    }
    // As the native engine does: the notes must not depend on which engine ran.
    smoothOverTime(frames);
    smoothOverTime(onsets);
    return { frames, onsets, contours };
}

/** The samples of a 22050 Hz one-channel buffer (or the array itself); any other buffer is refused. */
function modelInput(audioBuffer) {
    if (audioBuffer instanceof Float32Array)
        return audioBuffer;
    if (audioBuffer.sampleRate !== ANALYSIS_RATE)
        throw new Error(`Input audio buffer is not at correct sample rate! Is ${audioBuffer.sampleRate}. Should be ${ANALYSIS_RATE}`);
    if (audioBuffer.numberOfChannels !== 1)
        throw new Error(`Input audio buffer is not mono! Number of channels is ${audioBuffer.numberOfChannels}. Should be 1`);
    return audioBuffer.getChannelData(0);
}

// The model's framing: windows 36,164 samples apart, each giving 142 rows of 256 samples after its
// overlap is cut away.
const WINDOW_HOP = 36164;
const KEPT_ROWS_PER_WINDOW = 142;
const ROW_HOP = 256;

/**
 * Stitched rows that lie within a signal of `numSamples` samples. Window k's kept row r starts at
 * sample 36,164 k + 256 r, so the rows run slightly faster than 256 samples apart; every row that
 * starts before the signal's end describes it, and the rows after it come from the zero padding
 * alone (they would give notes past the end of the audio). The native engine keeps the same rows.
 */
export function rowsWithinSignal(numSamples) {
    let rows = 0;
    for (let windowStart = 0; windowStart < numSamples; windowStart += WINDOW_HOP)
        rows += Math.min(KEPT_ROWS_PER_WINDOW, Math.ceil((numSamples - windowStart) / ROW_HOP));
    return rows;
}

/**
 * Averages each activation row with the next, in place; the last row stays as it is. A value that
 * flickers for a single frame then no longer starts or ends a note on its own.
 * @param {ArrayLike<number>[]} rows
 */
export function smoothOverTime(rows) {
    // Front to back: row t + 1 is still as the model gave it when row t takes it in.
    for (let t = 0; t + 1 < rows.length; t++) {
        const row = rows[t];
        const next = rows[t + 1];
        for (let k = 0; k < row.length; k++)
            row[k] = 0.5 * (row[k] + next[k]);
    }
    return rows;
}

/** One window's rows copied into one Float32Array, answered as row views (as the native blob's). */
function packRows(rows, width) {
    const block = new Float32Array(rows.length * width);
    rows.forEach((row, r) => block.set(row, r * width));
    return rows.map((_, r) => block.subarray(r * width, (r + 1) * width));
}

// ---------------------------------------------------------------------------------------------
// Segmentation: activations → notes

/** Thresholds and minimum length (in frames) that the segmentation controls ask for. */
export function segmentThresholds(heavy) {
    const sensitivity = finiteOr(heavy?.sensitivity, SEGMENT_DEFAULTS.sensitivity);
    const split = finiteOr(heavy?.split, SEGMENT_DEFAULTS.split);
    const minMs = finiteOr(heavy?.minMs, SEGMENT_DEFAULTS.minMs);
    return {
        onsetThresh: clamp(0.8 - sensitivity / 100, 0.05, 0.95),
        frameThresh: clamp(0.95 - split / 100, 0.05, 0.9),
        minLenFrames: Math.max(1, roundHalfUp((minMs * FRAME_RATE) / 1000)),
    };
}

function checkActivations(raw, needContours) {
    if (!raw || typeof raw !== "object")
        throw new TypeError("segment: activations must be an object with frames, onsets and contours");
    const { frames, onsets, contours } = raw;
    if (!Array.isArray(frames) || !Array.isArray(onsets))
        throw new TypeError("segment: activations need frames and onsets as lists of rows");
    if (onsets.length !== frames.length)
        throw new RangeError(`segment: ${frames.length} frame rows but ${onsets.length} onset rows`);
    checkRows("frames", frames, PITCH_COLUMNS);
    checkRows("onsets", onsets, PITCH_COLUMNS);
    if (needContours) {
        if (!Array.isArray(contours) || contours.length !== frames.length)
            throw new RangeError(`segment: pitch bends need ${frames.length} contour rows`);
        checkRows("contours", contours, CONTOUR_BINS);
    }
}

function checkRows(name, rows, width) {
    for (let i = 0; i < rows.length; i++) {
        if (!rows[i] || rows[i].length !== width)
            throw new RangeError(`segment: ${name} row ${i} must hold ${width} values`);
    }
}

/**
 * Turns the model's activations into notes. The Basic Pitch library clears, in place, the
 * frame and onset columns above 4186 Hz (MIDI 107 and 108) of `raw`; every later call sees
 * them cleared, which is what keeps those two pitches out of every result.
 * @param {Activations} raw
 * @returns {Note[]} library order with absorbed fragments removed, then recovered notes
 */
export function segment(raw, heavy) {
    const pitchBend = heavy?.pitchBend === true || heavy?.pitchBend === "on";
    checkActivations(raw, pitchBend);
    const { frames, onsets, contours } = raw;
    if (frames.length === 0)
        return [];

    const { onsetThresh, frameThresh, minLenFrames } = segmentThresholds(heavy);
    let frameNotes = createFrameNotes(frames, onsets, onsetThresh, frameThresh, minLenFrames);
    if (pitchBend)
        frameNotes = addPitchBendsToNoteEvents(contours, frameNotes);
    frameNotes = defragByEnergy(frameNotes, frames, frameThresh, onsets, onsetThresh);
    frameNotes = recoverMissed(frameNotes, frames, frameThresh, minLenFrames);
    const struck = frameNotes.map((n) => onsetPeak(onsets, n.pitchMidi - LOWEST_MIDI, n.startFrame) >= STRUCK_ONSET);

    const timeScale = typeof raw.timeScale === "number" && raw.timeScale > 0 ? raw.timeScale : 1;
    return noteFramesToTime(frameNotes)
        .map((timed, i) => ({
            start: timed.startTimeSeconds * timeScale,
            dur: timed.durationSeconds * timeScale,
            pitch: timed.pitchMidi,
            vel: amplitudeToVelocity(timed.amplitude),
            bends: timed.pitchBends ?? null,
            ...(struck[i] ? { struck: true } : {}),
        }))
        .filter((note) => note.pitch > 0 && note.dur > 0);
}

// A note whose own onset activation peaks at least this high was struck again, not split from a
// held note. Measured on twenty General MIDI renders, over notes that follow one of the same pitch
// within 0.12 s: 89% of real re-strikes peak at 0.7 or more, 83% of the other pieces below it;
// 0.7 and 0.8 both lift the note F1 by about 0.15, 0.7 more on the clips kept aside.
const STRUCK_ONSET = 0.7;

/** The highest onset activation of one column within a frame of `frame`. */
function onsetPeak(onsets, column, frame) {
    let peak = 0;
    for (let f = Math.max(0, frame - 1); f <= Math.min(onsets.length - 1, frame + 1); f++)
        peak = Math.max(peak, onsets[f][column] ?? 0);
    return peak;
}

function amplitudeToVelocity(amplitude) {
    const level = Number.isFinite(amplitude) && amplitude !== 0 ? amplitude : 0.6;
    return clamp(roundHalfUp(level * 127), 20, 127);
}

// Column from which the library clears frames and onsets under a 4186 Hz ceiling (MIDI
// 107.99996, truncated): MIDI 107 and 108 never sound.
const FIRST_CLEARED_COLUMN = 86;

/**
 * The Basic Pitch library's note creation, `outputToNotesPoly(frames, onsets, onsetThresh,
 * frameThresh, minLenFrames, true, 4186, 27.5, true)`: the same notes in the same order, and the
 * same in-place clearing of columns 86 and 87 of `frames` and `onsets`. The library builds a
 * fresh array for every row at every step, which on a three-minute song costs more than all the
 * rest of the note pipeline; here each step works on one flat array.
 * @returns {FrameNote[]}
 */
export function createFrameNotes(frames, onsets, onsetThresh, frameThresh, minLenFrames) {
    for (const rows of [frames, onsets]) {
        for (const row of rows)
            row.fill(0, FIRST_CLEARED_COLUMN);
    }
    if (frames.length === 0)
        return [];
    const inferred = inferredOnsets(onsets, frames);
    const onsetNotes = onsetPassNotes(frames, inferred, onsetThresh, frameThresh, minLenFrames);
    return onsetNotes.concat(melodiaNotes(frames, onsetNotes, frameThresh, minLenFrames));
}

/**
 * The library's inferred onsets, as one flat array of rows: the onset activations, or where
 * larger the rise of the frame activation over the previous two frames, scaled so the largest
 * rise matches the largest onset; columns from 86 on cleared. Computed as the library computes
 * them, down to storing each step in the type of the frame rows (float32 on the native path), so
 * the onset pass sees identical numbers when the onset rows are of that type too.
 */
function inferredOnsets(onsets, frames) {
    const rowCount = frames.length;
    const storeLikeFrames = frames[0] instanceof Float32Array ? Math.fround : (value) => value;
    // Float64 holds float32 and plain numbers alike without rounding either.
    const inferred = new Float64Array(rowCount * PITCH_COLUMNS);
    let riseMax = 0;
    for (let r = 2; r < rowCount; r++) {
        const row = frames[r];
        const before = frames[r - 1];
        const twoBefore = frames[r - 2];
        for (let c = 0; c < PITCH_COLUMNS; c++) {
            const sinceOne = storeLikeFrames(row[c] - before[c]);
            const sinceTwo = storeLikeFrames(row[c] - twoBefore[c]);
            const value = Math.max(Math.min(sinceOne, sinceTwo), 0);
            inferred[r * PITCH_COLUMNS + c] = value;
            riseMax = Math.max(riseMax, value);
        }
    }
    let onsetMax = 0;
    for (const row of onsets) {
        for (let c = 0; c < PITCH_COLUMNS; c++)
            onsetMax = Math.max(onsetMax, row[c]);
    }
    // With no rise anywhere this is 0 / 0, as in the library: every inferred onset is NaN and
    // the onset pass finds no peaks.
    for (let r = 0; r < rowCount; r++) {
        const onsetRow = onsets[r];
        for (let c = 0; c < PITCH_COLUMNS; c++) {
            const at = r * PITCH_COLUMNS + c;
            const rise = storeLikeFrames((onsetMax * inferred[at]) / riseMax);
            inferred[at] = c < FIRST_CLEARED_COLUMN ? Math.max(onsetRow[c], rise) : 0;
        }
    }
    return inferred;
}

/**
 * The library's onset pass: from each onset peak above `onsetThresh` (a value above both its
 * neighbours in time), latest row and highest column first, a note runs while its column's
 * activation is not weak for ENERGY_TOLERANCE frames in a row, and clears its column and both
 * neighbours for the notes after it.
 * @param {ArrayLike<number>[]} frames rows of 88 activations, columns 86 and 87 already cleared
 * @param {Float64Array} inferred the inferred onsets, flat (see inferredOnsets)
 */
function onsetPassNotes(frames, inferred, onsetThresh, frameThresh, minLenFrames) {
    const rowCount = frames.length;
    const starts = [];
    for (let r = 0; r < rowCount; r++) {
        for (let c = 0; c < PITCH_COLUMNS; c++) {
            const at = r * PITCH_COLUMNS + c;
            const value = inferred[at];
            const isPeak = (r === 0 || value > inferred[at - PITCH_COLUMNS])
                && (r === rowCount - 1 || value > inferred[at + PITCH_COLUMNS]);
            // The library thresholds a matrix that holds the peaks and zeros elsewhere.
            if ((isPeak ? value : 0) > onsetThresh)
                starts.push(at);
        }
    }

    const energy = flatCopy(frames);
    const notes = [];
    for (let s = starts.length - 1; s >= 0; s--) {
        const startRow = Math.floor(starts[s] / PITCH_COLUMNS);
        const column = starts[s] % PITCH_COLUMNS;
        if (startRow >= rowCount - 1)
            continue;
        let row = startRow + 1;
        let weak = 0;
        for (; row < rowCount - 1 && weak < ENERGY_TOLERANCE; row++)
            weak = energy[row * PITCH_COLUMNS + column] < frameThresh ? weak + 1 : 0;
        const endRow = row - weak;
        if (endRow - startRow <= minLenFrames)
            continue;
        clearAround(energy, column, startRow, endRow);
        notes.push(tracedNote(frames, column, startRow, endRow));
    }
    return notes;
}

/** 88-column rows copied into one flat array (Float64 holds float32 and plain numbers alike). */
function flatCopy(rows) {
    const flat = new Float64Array(rows.length * PITCH_COLUMNS);
    rows.forEach((row, r) => flat.set(row, r * PITCH_COLUMNS));
    return flat;
}

/** Clears a column and both its neighbours in flat `energy` over rows [startRow, endRow). */
function clearAround(energy, column, startRow, endRow) {
    const first = Math.max(0, column - 1);
    const last = Math.min(PITCH_COLUMNS - 1, column + 1);
    for (let r = startRow; r < endRow; r++)
        energy.fill(0, r * PITCH_COLUMNS + first, r * PITCH_COLUMNS + last + 1);
}

/** The note traced over rows [startRow, endRow), its amplitude the mean of its column's activations. */
function tracedNote(frames, column, startRow, endRow) {
    let sum = 0;
    for (let r = startRow; r < endRow; r++)
        sum += frames[r][column];
    return {
        startFrame: startRow,
        durationFrames: endRow - startRow,
        pitchMidi: column + LOWEST_MIDI,
        amplitude: sum / (endRow - startRow),
    };
}

// The library's melodia pass repeatedly takes the strongest activation left anywhere, traces a
// note through it forwards and backwards and clears what it traced, finding that strongest cell
// by scanning every cell again for every note. Activations only ever fall to zero there, so
// visiting the cells once, in the order the library would pick them, and skipping those already
// cleared yields the same notes in the same order in n log n time.

// The library's default for how many weak frames in a row end a traced note.
const ENERGY_TOLERANCE = 11;

/**
 * Notes the library's melodia pass adds after its onset pass found `onsetNotes`.
 * Equals, note for note and in order, what `outputToNotesPoly(..., melodiaTrick = true)`
 * appends to the notes it returns with `melodiaTrick = false`.
 * @param {ArrayLike<number>[]} frames rows of 88 activations, columns 86 and 87 already cleared
 * @param {{startFrame:number, durationFrames:number, pitchMidi:number}[]} onsetNotes the onset pass's notes
 * @param {number} frameThresh activation below which a frame counts as weak
 * @param {number} minLenFrames notes must be longer than this
 */
export function melodiaNotes(frames, onsetNotes, frameThresh, minLenFrames) {
    const rowCount = frames.length;
    const energy = remainingEnergy(frames, onsetNotes);
    // A NaN anywhere makes the library's global maximum NaN, which ends its pass at once.
    if (energy.some(Number.isNaN))
        return [];

    const clear = (row, column) => {
        const at = row * PITCH_COLUMNS + column;
        energy[at] = 0;
        if (column < PITCH_COLUMNS - 1)
            energy[at + 1] = 0;
        if (column > 0)
            energy[at - 1] = 0;
    };
    const isWeak = (row, column) => energy[row * PITCH_COLUMNS + column] < frameThresh;

    const notes = [];
    for (const cell of cellsInPickOrder(energy, frameThresh)) {
        if (energy[cell] === 0)
            continue; // traced through by an earlier note
        const peakRow = Math.floor(cell / PITCH_COLUMNS);
        const column = cell % PITCH_COLUMNS;
        energy[cell] = 0;

        let row = peakRow + 1;
        let weak = 0;
        for (; row < rowCount - 1 && weak < ENERGY_TOLERANCE; row++) {
            weak = isWeak(row, column) ? weak + 1 : 0;
            clear(row, column);
        }
        const endRow = row - 1 - weak;

        row = peakRow - 1;
        weak = 0;
        for (; row > 0 && weak < ENERGY_TOLERANCE; row--) {
            weak = isWeak(row, column) ? weak + 1 : 0;
            clear(row, column);
        }
        const startRow = row + 1 + weak;

        if (endRow - startRow <= minLenFrames)
            continue;
        notes.push(tracedNote(frames, column, startRow, endRow));
    }
    return notes;
}

/** The activations with every onset note's column and both neighbours cleared over its length. */
function remainingEnergy(frames, onsetNotes) {
    const energy = flatCopy(frames);
    for (const note of onsetNotes)
        clearAround(energy, note.pitchMidi - LOWEST_MIDI, note.startFrame, note.startFrame + note.durationFrames);
    return energy;
}

/**
 * Cells above the threshold, strongest first, ties broken as the library's scan breaks them:
 * the earliest row wins; within a row the last column wins, except that the scan starts from
 * the very first cell, which therefore wins every tie in row 0.
 */
function cellsInPickOrder(energy, frameThresh) {
    let count = 0;
    for (const value of energy) {
        if (value > frameThresh)
            count++;
    }
    const cells = new Uint32Array(count);
    let next = 0;
    for (let cell = 0; cell < energy.length; cell++) {
        if (energy[cell] > frameThresh)
            cells[next++] = cell;
    }
    return cells.sort((a, b) => {
        if (energy[a] !== energy[b])
            return energy[b] - energy[a];
        const rowA = Math.floor(a / PITCH_COLUMNS);
        const rowB = Math.floor(b / PITCH_COLUMNS);
        if (rowA !== rowB)
            return rowA - rowB;
        if (rowA === 0 && (a === 0 || b === 0))
            return a === 0 ? -1 : 1;
        return b - a;
    });
}

const MAX_JOIN_GAP_FRAMES = 6;

/**
 * Rejoins one held note that the library split where its activation dipped briefly; a real
 * re-attack stays apart. A re-attack shows as the activation falling below `need` somewhere
 * around the gap, or, when `onsets` are given, as the later piece's own onset: the model's note
 * activation often stays high straight through repeated strikes of one key, so energy alone
 * would join every repeated note into one.
 * @param {FrameNote[]} notes
 * @param {ArrayLike<number>[]} [onsets] onset activations; without them only energy decides
 * @param {number} [onsetThresh] onset activation above which a piece starts with its own strike
 * @returns {FrameNote[]} input order, absorbed fragments removed; joined notes are copies
 */
export function defragByEnergy(notes, frames, frameThresh, onsets, onsetThresh) {
    if (!frames || frames.length === 0 || notes.length < 2)
        return notes;
    const need = Math.max(0.2, 0.5 * frameThresh);
    const result = notes.slice();
    const absorbed = new Set();

    for (const group of samePitchGroups(notes)) {
        const column = group[0].note.pitchMidi - LOWEST_MIDI;
        if (column < 0 || column >= PITCH_COLUMNS)
            continue;
        for (let i = 0; i < group.length; i++) {
            if (absorbed.has(group[i].index))
                continue;
            const a = { ...group[i].note };
            let joined = false;
            for (let j = i + 1; j < group.length; j++) {
                if (absorbed.has(group[j].index))
                    continue;
                const b = group[j].note;
                const endA = a.startFrame + a.durationFrames;
                if (b.startFrame - endA > MAX_JOIN_GAP_FRAMES)
                    break;
                if (lowestActivation(frames, column, endA - 1, b.startFrame + 1) < need)
                    break;
                if (onsets && isStruck(onsets, column, b.startFrame, onsetThresh))
                    break;
                a.durationFrames = Math.max(a.durationFrames, b.startFrame + b.durationFrames - a.startFrame);
                if (b.amplitude > a.amplitude)
                    a.amplitude = b.amplitude;
                absorbed.add(group[j].index);
                joined = true;
            }
            if (joined)
                result[group[i].index] = a;
        }
    }
    return result.filter((_, index) => !absorbed.has(index));
}

/** Notes grouped by pitch, each group in start order (equal starts keep input order). */
function samePitchGroups(notes) {
    const groups = new Map();
    notes.forEach((note, index) => {
        const group = groups.get(note.pitchMidi);
        if (group)
            group.push({ note, index });
        else
            groups.set(note.pitchMidi, [{ note, index }]);
    });
    for (const group of groups.values())
        group.sort((x, y) => x.note.startFrame - y.note.startFrame);
    return groups.values();
}

/** Whether the onset activation of one column exceeds the threshold within a frame of `frame`. */
function isStruck(onsets, column, frame, onsetThresh) {
    for (let f = Math.max(0, frame - 1); f <= Math.min(onsets.length - 1, frame + 1); f++) {
        if (onsets[f][column] > onsetThresh)
            return true;
    }
    return false;
}

/** Smallest activation of one column over frames from..to inclusive; missing frames read 0. */
function lowestActivation(frames, column, from, to) {
    let lowest = 1;
    for (let f = from; f <= to; f++) {
        const value = f >= 0 && f < frames.length ? frames[f][column] : 0;
        if (value < lowest)
            lowest = value;
    }
    return lowest;
}

const OVERTONE_INTERVALS = [12, 19, 24];
const MIN_RECOVERED_FRAMES = 6;
const MAX_RECOVERED_AMPLITUDE = 0.8;

/**
 * Adds the sustained notes whose soft attack never produced an onset (swells, legato, pads),
 * but not the overtones of notes already found. `globalThis.__RECOVER = false` turns it off.
 * @param {FrameNote[]} notes
 * @returns {FrameNote[]} the incoming notes followed by the recovered ones
 */
export function recoverMissed(notes, frames, frameThresh, minLenFrames) {
    if (globalThis.__RECOVER === false || !frames || frames.length === 0)
        return notes;
    const frameCount = frames.length;
    const covered = coverageMap(notes, frameCount);
    const rec = Math.max(0.33, 0.8 * frameThresh);
    const hold = 0.7 * rec;
    const minLen = Math.max(minLenFrames, MIN_RECOVERED_FRAMES);
    const added = [];

    for (let column = 0; column < PITCH_COLUMNS; column++) {
        const isFree = (f) => covered[f * PITCH_COLUMNS + column] === 0;
        let f = 0;
        while (f < frameCount) {
            if (!(frames[f][column] >= rec && isFree(f))) {
                f++;
                continue;
            }
            let g = f;
            let peak = 0;
            while (g < frameCount && frames[g][column] >= hold && isFree(g)) {
                peak = Math.max(peak, frames[g][column]);
                g++;
            }
            if (g - f >= minLen && !isOvertone(covered, column, f, g)) {
                added.push({
                    startFrame: f,
                    durationFrames: g - f,
                    pitchMidi: column + LOWEST_MIDI,
                    amplitude: Math.min(MAX_RECOVERED_AMPLITUDE, peak),
                });
            }
            f = g + 1;
        }
    }
    return added.length === 0 ? notes : notes.concat(added);
}

/** One byte per frame and column: 1 where a note (or the frame either side of it) sounds. */
function coverageMap(notes, frameCount) {
    const covered = new Uint8Array(frameCount * PITCH_COLUMNS);
    for (const note of notes) {
        const column = note.pitchMidi - LOWEST_MIDI;
        if (column < 0 || column >= PITCH_COLUMNS)
            continue;
        const from = Math.max(0, note.startFrame - 1);
        const to = Math.min(frameCount, note.startFrame + note.durationFrames + 1);
        for (let f = from; f < to; f++)
            covered[f * PITCH_COLUMNS + column] = 1;
    }
    return covered;
}

function isOvertone(covered, column, from, to) {
    for (const interval of OVERTONE_INTERVALS) {
        const fundamental = column - interval;
        if (fundamental < 0)
            continue;
        for (let f = from; f < to; f++) {
            if (covered[f * PITCH_COLUMNS + fundamental] === 1)
                return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Reshaping: segmented notes → the notes the user sees, hears and exports

/**
 * Grid of the latest `reshape` call, for the roll's grid lines and the editor's snapping.
 * Every call replaces it.
 */
export let lastQuant = { on: false, phase: 0, grid: 0 };

const CHORD_WINDOW = 0.022;
const SUSTAIN_CHORD_WINDOW = 0.045;
const MIN_DUR = 0.02;

/** Shaping parameters with every missing or unreadable value taken from the defaults. */
export function shapingParams(p) {
    const d = SHAPING_DEFAULTS;
    const text = (value, fallback) => (value === undefined || value === null ? fallback : String(value));
    return {
        noteMode: text(p?.noteMode, d.noteMode),
        ghosts: text(p?.ghosts, d.ghosts),
        simplify: finiteOr(p?.simplify, d.simplify),
        velMode: text(p?.velMode, d.velMode),
        transpose: finiteOr(p?.transpose, d.transpose),
        velMul: finiteOr(p?.velMul, d.velMul),
        loNote: finiteOr(p?.loNote, d.loNote),
        hiNote: finiteOr(p?.hiNote, d.hiNote),
        key: text(p?.key, d.key),
        scale: text(p?.scale, d.scale),
        snap: text(p?.snap, d.snap),
        keep: text(p?.keep, d.keep),
        mono: p?.mono === undefined ? d.mono : p.mono === true || p.mono === "mono",
        quant: finiteOr(p?.quant, d.quant),
        bpm: finiteOr(p?.bpm, d.bpm),
        force: finiteOr(p?.force, d.force),
    };
}

/**
 * Cleans, joins, thins, transposes, re-scales, limits, snaps and quantizes a copy of `base`.
 * `base` and its notes are never modified. Sets `lastQuant`.
 * @param {Note[]} base
 * @returns {{start: number, dur: number, pitch: number, vel: number}[]} in start order
 */
export function reshape(base, p) {
    requireList("reshape", base);
    const params = shapingParams(p);

    let notes = copyPlayableNotes(base);
    if (params.ghosts !== "keep")
        notes = deGhost(dePercuss(deFlicker(notes)));
    notes = applyNoteMode(notes, params.noteMode);
    notes = tightenChords(notes, CHORD_WINDOW);
    notes = simplifyNotes(notes, params.simplify);
    transposeNotes(notes, params.transpose);
    scaleVelocities(notes, params.velMul);
    applyVelocityFeel(notes, params.velMode);
    notes = notes.filter((note) => note.pitch >= params.loNote && note.pitch <= params.hiNote);
    notes = snapToKey(notes, params.key, params.scale, params.snap);
    notes = keepOneLine(notes, params.keep);
    if (params.mono)
        notes = forceMono(notes);
    lastQuant = quantizeNotes(notes, params);
    return byStart(notes);
}

// A note restored from a damaged session may lack a field; it is left out rather than allowed
// to poison every comparison after it.
function copyPlayableNotes(base) {
    const copies = [];
    for (const note of base) {
        if (note && [note.start, note.dur, note.pitch, note.vel].every(Number.isFinite))
            copies.push({ start: note.start, dur: note.dur, pitch: note.pitch, vel: note.vel, ...(note.struck === true ? { struck: true } : {}) });
    }
    return copies;
}

/** Removes short, quiet pitch glitches that sit inside a longer, louder note of another pitch. */
export function deFlicker(notes) {
    if (notes.length < 3)
        return notes;
    const order = byStart(notes);
    const marked = new Set();
    for (let i = 0; i < order.length; i++) {
        const n = order[i];
        if (!(atMost(n.dur, 0.06) && n.vel <= 55))
            continue;
        for (let j = i - 1; j >= 0 && n.start - order[j].start < 4; j--) {
            if (coversFlicker(order[j], n)) {
                marked.add(n);
                break;
            }
        }
    }
    return withoutMarked(notes, marked);
}

function coversFlicker(m, n) {
    return m.pitch !== n.pitch && m.start <= n.start && noteEnd(m) >= noteEnd(n)
        && m.dur > 2.5 * n.dur && m.vel > 1.25 * n.vel;
}

/** Removes the short specks of a drum hit: a burst of seven or more notes over two octaves. */
export function dePercuss(notes) {
    if (notes.length < 7)
        return notes;
    const order = byStart(notes);
    const marked = new Set();
    for (let i = 0; i < order.length; i++) {
        let lowest = order[i].pitch;
        let highest = order[i].pitch;
        let end = i + 1;
        while (end < order.length && atMost(order[end].start - order[i].start, 0.035)) {
            lowest = Math.min(lowest, order[end].pitch);
            highest = Math.max(highest, order[end].pitch);
            end++;
        }
        if (end - i >= 7 && highest - lowest >= 24) {
            for (let k = i; k < end; k++) {
                if (order[k].dur < 0.08)
                    marked.add(order[k]);
            }
        }
    }
    return withoutMarked(notes, marked);
}

const GHOST_INTERVALS = new Set([12, 19, 24]);

/** Removes harmonic ghosts: overtones of a louder note that starts at almost the same time. */
export function deGhost(notes) {
    const order = byStart(notes);
    const marked = new Set();
    const isGhostOf = (n, m) => m !== n && !marked.has(m)
        && GHOST_INTERVALS.has(n.pitch - m.pitch)
        && m.vel * 100 >= n.vel * 135
        && Math.min(noteEnd(n), noteEnd(m)) - Math.max(n.start, m.start) > 0.6 * n.dur;

    for (let i = 0; i < order.length; i++) {
        const n = order[i];
        for (let j = i - 1; j >= 0 && atMost(n.start - order[j].start, 0.06); j--) {
            if (isGhostOf(n, order[j])) {
                marked.add(n);
                break;
            }
        }
        if (marked.has(n))
            continue;
        for (let j = i + 1; j < order.length && atMost(order[j].start - n.start, 0.06); j++) {
            if (isGhostOf(n, order[j])) {
                marked.add(n);
                break;
            }
        }
    }
    return withoutMarked(notes, marked);
}

function applyNoteMode(notes, noteMode) {
    if (noteMode === "smooth")
        return mergeNotes(notes, 0.12, false);
    if (noteMode === "sustain")
        return mergeNotes(notes, 0.30, true);
    return notes;
}

const MAX_RING = 6.0;
const NEXT_STRIKE_DELAY = 0.06;

/**
 * Joins same-pitch notes split by a gap of at most `gap` seconds, except a note marked `struck`
 * (segmentation saw its own attack: a repeated strike, not a split); with `extend`, also lets
 * every note ring up to the next strike (at most 6 s past its own end).
 * @returns {Note[]} new records: in start-then-pitch order, or in start order with `extend`
 */
export function mergeNotes(notes, gap, extend) {
    const ordered = notes.slice().sort((a, b) => a.start - b.start || a.pitch - b.pitch);
    const merged = [];
    const lastOfPitch = new Map();
    for (const n of ordered) {
        const previous = lastOfPitch.get(n.pitch);
        if (previous && !n.struck && atMost(n.start - noteEnd(previous), gap)) {
            previous.dur = Math.max(previous.dur, noteEnd(n) - previous.start);
            previous.vel = Math.max(previous.vel, n.vel);
        } else {
            const copy = { ...n };
            merged.push(copy);
            lastOfPitch.set(n.pitch, copy);
        }
    }
    if (!extend || merged.length === 0)
        return merged;

    // Chords are squared up first (to their later middle note), so that all their notes ring
    // to the same next strike.
    const rung = alignClusters(byStart(merged), SUSTAIN_CHORD_WINDOW, true);
    ringToNextStrike(rung);
    return rung;
}

function ringToNextStrike(notes) {
    const onsets = [...new Set(notes.map((note) => Math.round(note.start * 1000) / 1000))]
        .sort((a, b) => a - b);
    const maxEnd = notes.reduce((latest, note) => Math.max(latest, noteEnd(note)), -Infinity);
    for (const note of notes) {
        const next = firstIndexAbove(onsets, note.start + NEXT_STRIKE_DELAY);
        const target = next < onsets.length ? onsets[next] : maxEnd;
        const end = noteEnd(note);
        if (target > end)
            note.dur = Math.min(target, end + MAX_RING) - note.start;
    }
}

/** Index of the first sorted value later than `limit`, or values.length. */
function firstIndexAbove(values, limit) {
    let lo = 0;
    let hi = values.length;
    while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (laterThan(values[mid], limit))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

/** Removes the detection jitter of a chord's onsets: near-simultaneous notes share one start. */
export function tightenChords(notes, win) {
    if (notes.length < 2)
        return notes;
    return alignClusters(byStart(notes), win, false);
}

/**
 * Moves every cluster of notes starting within `win` of the cluster's first note to the start of
 * its middle member (of an even cluster the later or the earlier of the two middle ones), keeping
 * each end where it was. `sorted` is in start order; moved notes are replaced by copies.
 */
function alignClusters(sorted, win, laterMiddle) {
    let first = 0;
    while (first < sorted.length) {
        let pastLast = first + 1;
        while (pastLast < sorted.length && atMost(sorted[pastLast].start - sorted[first].start, win))
            pastLast++;
        if (pastLast - first >= 2) {
            const middle = laterMiddle ? Math.floor((first + pastLast) / 2) : Math.floor((first + pastLast - 1) / 2);
            const start = sorted[middle].start;
            for (let k = first; k < pastLast; k++) {
                const note = sorted[k];
                if (note.start !== start)
                    sorted[k] = { ...note, start, dur: Math.max(MIN_DUR, note.dur + (note.start - start)) };
            }
        }
        first = pastLast;
    }
    return sorted;
}

/** Drops the weakest notes (quiet and short) when the user asks for a sparser result. */
function simplifyNotes(notes, simplify) {
    if (!(simplify > 0) || notes.length <= 2)
        return notes;
    const cut = Math.floor((notes.length * Math.min(70, simplify)) / 100);
    if (cut <= 0)
        return notes;
    const score = (note) => (note.vel / 127) * Math.min(1, note.dur / 0.4);
    const weakest = notes
        .map((note, index) => ({ index, score: score(note) }))
        .sort((a, b) => a.score - b.score || a.index - b.index)
        .slice(0, cut);
    const dropped = new Set(weakest.map((entry) => entry.index));
    return notes.filter((_, index) => !dropped.has(index));
}

function transposeNotes(notes, semitones) {
    if (semitones === 0)
        return;
    for (const note of notes)
        note.pitch = clamp(note.pitch + semitones, 0, 127);
}

function scaleVelocities(notes, factor) {
    if (factor === 1)
        return;
    for (const note of notes)
        note.vel = clamp(roundHalfUp(note.vel * factor), 1, 127);
}

const VELOCITY_FEEL = { even: 0.4, punchy: 1.6 };

function applyVelocityFeel(notes, velMode) {
    if (!Object.hasOwn(VELOCITY_FEEL, velMode))
        return;
    const spread = VELOCITY_FEEL[velMode];
    for (const note of notes)
        note.vel = clamp(roundHalfUp(100 + (note.vel - 100) * spread), 1, 127);
}

/** Pitch classes of a key and scale, or null when either name is unknown (or Key is off). */
export function scalePitchClasses(key, scale) {
    const tonic = CH_NOTES.indexOf(key);
    if (tonic < 0 || !Object.hasOwn(CH_SCALES, scale))
        return null;
    return new Set(CH_SCALES[scale].map((step) => (tonic + step) % 12));
}

function snapToKey(notes, key, scale, snap) {
    const allowed = scalePitchClasses(key, scale);
    if (!allowed)
        return notes;
    if (snap === "remove")
        return notes.filter((note) => allowed.has(pitchClass(note.pitch)));
    for (const note of notes) {
        if (!allowed.has(pitchClass(note.pitch)))
            note.pitch = clamp(nearestAllowedPitch(note.pitch, allowed), 0, 127);
    }
    return notes;
}

/** Nearest pitch whose class is allowed; on a tie the lower one. */
function nearestAllowedPitch(pitch, allowed) {
    for (let distance = 1; distance <= 12; distance++) {
        if (allowed.has(pitchClass(pitch - distance)))
            return pitch - distance;
        if (allowed.has(pitchClass(pitch + distance)))
            return pitch + distance;
    }
    return pitch;
}

/** Reduces every cluster of overlapping notes to its highest ("high") or lowest ("low") note. */
function keepOneLine(notes, keep) {
    if (keep === "all" || notes.length === 0)
        return notes;
    const line = [];
    let clusterEnd = -Infinity;
    for (const note of byStart(notes)) {
        if (note.start >= clusterEnd) {
            line.push(note);
            clusterEnd = noteEnd(note);
            continue;
        }
        const representative = line[line.length - 1];
        if ((keep === "high" && note.pitch > representative.pitch) || (keep === "low" && note.pitch < representative.pitch))
            line[line.length - 1] = note;
        clusterEnd = Math.max(clusterEnd, noteEnd(note));
    }
    return line;
}

/** Cuts every note that still sounds when the next one starts; no note is removed. */
function forceMono(notes) {
    const sorted = byStart(notes);
    for (let i = 0; i + 1 < sorted.length; i++) {
        const next = sorted[i + 1];
        if (noteEnd(sorted[i]) > next.start)
            sorted[i].dur = Math.max(MIN_DUR, next.start - sorted[i].start);
    }
    return sorted;
}

const PHASE_STEPS = 64;

/** Quantizes in place to a grid whose phase best fits the notes; returns the grid used. */
function quantizeNotes(notes, params) {
    if (!(params.quant > 0) || notes.length === 0)
        return { on: false, phase: 0, grid: 0 };
    const grid = (60 / (params.bpm || 120)) * (params.quant * 4);
    const strength = params.force / 100;
    const phase = fittedPhase(notes, grid);
    const nearestPoint = (time) => phase + roundHalfUp((time - phase) / grid) * grid;
    for (const note of notes) {
        const gs = nearestPoint(note.start);
        const ge = nearestPoint(noteEnd(note));
        const qd = Math.max(grid, ge - gs);
        note.start += (gs - note.start) * strength;
        note.dur = Math.max(MIN_DUR, note.dur + (qd - note.dur) * strength);
    }
    return { on: true, phase, grid };
}

/** The grid phase (one of 64 steps) with the smallest velocity-weighted distance to the starts. */
function fittedPhase(notes, grid) {
    // Each start's position within a grid step is found once; the 64 trial phases then only
    // shift it, which keeps the fit at a few multiplications per note and phase.
    const positions = new Float64Array(notes.length);
    const weights = new Float64Array(notes.length);
    notes.forEach((note, i) => {
        positions[i] = ((note.start % grid) + grid) % grid;
        weights[i] = note.vel === 0 ? 64 : note.vel;
    });
    let bestPhase = 0;
    let bestError = Infinity;
    for (let step = 0; step < PHASE_STEPS; step++) {
        const phase = (step / PHASE_STEPS) * grid;
        let error = 0;
        for (let i = 0; i < positions.length; i++) {
            const offset = positions[i] >= phase ? positions[i] - phase : positions[i] - phase + grid;
            error += weights[i] * Math.min(offset, grid - offset);
        }
        if (error < bestError) {
            bestError = error;
            bestPhase = phase;
        }
    }
    return bestPhase;
}

// ---------------------------------------------------------------------------------------------
// MIDI file writer

const TICKS_PER_QUARTER = 480;

/** MIDI variable-length quantity: 7 bits a byte, most significant first, bit 7 on all but the last. */
export function varLen(value) {
    if (!Number.isInteger(value) || value < 0 || value > 0x0fffffff)
        throw new RangeError(`varLen: ${value} is not an integer in 0…268435455`);
    const bytes = [value & 0x7f];
    for (let rest = value >>> 7; rest > 0; rest >>>= 7)
        bytes.unshift((rest & 0x7f) | 0x80);
    return bytes;
}

function fileTempo(opts) {
    const bpm = opts?.bpm;
    if (bpm === undefined || bpm === null || bpm === 0)
        return 120;
    const microseconds = typeof bpm === "number" && bpm > 0 ? roundHalfUp(60000000 / bpm) : NaN;
    if (!(microseconds >= 1 && microseconds <= 0xffffff))
        throw new RangeError(`notesToMidiBytes: tempo ${bpm} BPM cannot be written`);
    return bpm;
}

function checkKeySig(keySig) {
    if (keySig === undefined || keySig === null)
        return null;
    if (!Number.isInteger(keySig.sf) || keySig.sf < -7 || keySig.sf > 7)
        throw new RangeError(`notesToMidiBytes: key signature ${keySig.sf} is not −7…7 sharps`);
    return keySig;
}

function checkNote(note, index) {
    if (!note || !Number.isFinite(note.start) || !Number.isFinite(note.dur))
        throw new TypeError(`notesToMidiBytes: note ${index} needs a numeric start and dur`);
    if (!Number.isInteger(note.pitch) || note.pitch < 0 || note.pitch > 127)
        throw new RangeError(`notesToMidiBytes: note ${index} has pitch ${note.pitch}; expected an integer 0…127`);
    if (!Number.isInteger(note.vel) || note.vel < 1 || note.vel > 127)
        throw new RangeError(`notesToMidiBytes: note ${index} has velocity ${note.vel}; expected an integer 1…127`);
}

/**
 * A Standard MIDI File (format 0, one track, 480 ticks per quarter) with the tempo, an optional
 * key signature and the notes, shifted so that the first note starts at tick 0.
 * @param {{start: number, dur: number, pitch: number, vel: number}[]} notes
 * @param {{ bpm?: number, keySig?: { sf: number, minor: boolean } | null }} [opts]
 * @returns {Uint8Array}
 */
export function notesToMidiBytes(notes, opts) {
    requireList("notesToMidiBytes", notes);
    notes.forEach(checkNote);
    const bpm = fileTempo(opts);
    const keySig = checkKeySig(opts?.keySig);

    const track = [0x00, 0xff, 0x51, 0x03, ...uint(roundHalfUp(60000000 / bpm), 3)];
    if (keySig)
        track.push(0x00, 0xff, 0x59, 0x02, keySig.sf & 0xff, keySig.minor ? 0x01 : 0x00);
    let previousTick = 0;
    for (const event of noteEvents(notes, bpm)) {
        track.push(...varLen(event.tick - previousTick), event.status, event.pitch, event.velocity);
        previousTick = event.tick;
    }
    track.push(0x00, 0xff, 0x2f, 0x00);

    const header = [0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 0, 0, 1, ...uint(TICKS_PER_QUARTER, 2)];
    const trackHeader = [0x4d, 0x54, 0x72, 0x6b, ...uint(track.length, 4)];
    return Uint8Array.from([...header, ...trackHeader, ...track]);
}

/** Note on and off events in file order: by tick, offs before ons on the same tick. */
function noteEvents(notes, bpm) {
    const t0 = notes.length > 0 ? notes.reduce((first, note) => Math.min(first, note.start), Infinity) : 0;
    const tick = (seconds) => roundHalfUp((seconds - t0) * (bpm / 60) * TICKS_PER_QUARTER);
    const events = [];
    for (const note of notes) {
        const on = tick(note.start);
        // A note shorter than half a tick would otherwise have its off sorted before its own on
        // and hang until the end of the file.
        const off = Math.max(on + 1, tick(note.start + note.dur));
        events.push({ tick: on, status: 0x90, pitch: note.pitch, velocity: note.vel });
        events.push({ tick: off, status: 0x80, pitch: note.pitch, velocity: 0 });
    }
    return events.sort((a, b) => a.tick - b.tick || a.status - b.status);
}

function uint(value, byteCount) {
    const bytes = [];
    for (let i = byteCount - 1; i >= 0; i--)
        bytes.push(Math.floor(value / 2 ** (8 * i)) & 0xff);
    return bytes;
}

// Bytes go into a binary string a slice at a time: a function's argument list has limits.
const BASE64_SLICE = 32768;

/**
 * Standard base64 (RFC 4648) without line breaks. Accepts a byte array or an ArrayBuffer; fast
 * enough for a dropped file of hundreds of megabytes.
 */
export function bytesToBase64(bytes) {
    const data = toByteArray(bytes);
    const parts = [];
    for (let i = 0; i < data.length; i += BASE64_SLICE)
        parts.push(String.fromCharCode.apply(null, data.slice(i, i + BASE64_SLICE)));
    return btoa(parts.join(""));
}

function toByteArray(bytes) {
    if (bytes instanceof Uint8Array)
        return bytes;
    if (bytes instanceof ArrayBuffer)
        return new Uint8Array(bytes);
    if (ArrayBuffer.isView(bytes))
        return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    if (Array.isArray(bytes)) {
        const bad = bytes.findIndex((value) => !Number.isInteger(value) || value < 0 || value > 255);
        if (bad >= 0)
            throw new RangeError(`bytesToBase64: element ${bad} (${bytes[bad]}) is not a byte`);
        return bytes;
    }
    throw new TypeError("bytesToBase64: expected bytes");
}

// ---------------------------------------------------------------------------------------------
// Export options

/**
 * Tempo and key signature for a saved or dragged file, from the shaping control values and the
 * detected key: the Key control wins when it is set, else the detected key; only major and minor
 * have a key signature.
 * @param {object} controls the shaping parameters as read from the controls
 * @param {{ key: string, scale: string } | null} detectedKey
 */
export function exportOpts(controls, detectedKey) {
    const bpm = finiteOr(controls?.bpm, 0) || 120;
    const chosen = controls?.key && controls.key !== "chromatic"
        ? { key: controls.key, scale: controls.scale }
        : detectedKey ?? null;
    return { ...controls, bpm, keySig: keySignature(chosen) };
}

/** {sf, minor} for a major or minor key listed in the tables, else null. */
export function keySignature(chosen) {
    if (!chosen)
        return null;
    const table = chosen.scale === "major" ? KEYSIG_MAJ : chosen.scale === "minor" ? KEYSIG_MIN : null;
    if (!table || !Object.hasOwn(table, chosen.key))
        return null;
    return { sf: table[chosen.key], minor: chosen.scale === "minor" };
}

// ---------------------------------------------------------------------------------------------
// Key and chords

/**
 * Key with the best Krumhansl–Kessler correlation of the duration-weighted pitch-class
 * histogram; null for fewer than four notes.
 * @returns {{ key: string, scale: "major" | "minor", confidence: number } | null}
 */
export function detectKey(notes) {
    if (!Array.isArray(notes) || notes.length < 4)
        return null;
    const histogram = new Array(12).fill(0);
    for (const note of notes)
        histogram[pitchClass(note.pitch)] += Math.max(0.05, note.dur);

    let best = null;
    for (let tonic = 0; tonic < 12; tonic++) {
        for (const [scale, profile] of [["major", KS_MAJ], ["minor", KS_MIN]]) {
            const rotated = histogram.map((_, pc) => profile[(pc - tonic + 12) % 12]);
            const confidence = pearson(histogram, rotated);
            if (best === null || confidence > best.confidence)
                best = { key: CH_NOTES[tonic], scale, confidence };
        }
    }
    return best;
}

function pearson(xs, ys) {
    const meanX = xs.reduce((sum, x) => sum + x, 0) / xs.length;
    const meanY = ys.reduce((sum, y) => sum + y, 0) / ys.length;
    let products = 0;
    let squaresX = 0;
    let squaresY = 0;
    for (let i = 0; i < xs.length; i++) {
        products += (xs[i] - meanX) * (ys[i] - meanY);
        squaresX += (xs[i] - meanX) ** 2;
        squaresY += (ys[i] - meanY) ** 2;
    }
    return products / (Math.sqrt(squaresX * squaresY) || 1);
}

/** Name of the chord the pitches form ("Cmaj7", "C/E", "C5"), or null when none fits. */
export function chordName(pitches) {
    requireList("chordName", pitches);
    const classes = [...new Set(pitches.map(pitchClass))].sort((a, b) => a - b);
    if (classes.length < 2)
        return null;
    const bass = pitchClass(Math.min(...pitches));

    let best = null;
    for (const root of classes) {
        const intervals = [...new Set(classes.map((pc) => (pc - root + 12) % 12))].sort((a, b) => a - b);
        const template = CHORD_TEMPLATES.find((candidate) => sameList(candidate.intervals, intervals));
        if (!template)
            continue;
        const score = 10 * intervals.length + (root === bass ? 3 : 0);
        if (best === null || score > best.score)
            best = { root, suffix: template.suffix, score };
    }
    if (best === null)
        return null;
    const slash = best.root !== bass && pitches.length >= 3 ? `/${CHORD_ROOTS[bass]}` : "";
    return CHORD_ROOTS[best.root] + best.suffix + slash;
}

function sameList(a, b) {
    return a.length === b.length && a.every((value, i) => value === b[i]);
}

const CHORD_BUCKET = 0.07;

/**
 * Chord labels for the roll: notes grouped into 70 ms buckets centred on multiples of 0.07 s.
 * @returns {{ t0: number, top: number, name: string }[]} in time order
 */
export function chordLabels(notes) {
    requireList("chordLabels", notes);
    const buckets = new Map();
    for (const note of notes) {
        const k = roundHalfUp(note.start / CHORD_BUCKET);
        const bucket = buckets.get(k);
        if (bucket)
            bucket.push(note);
        else
            buckets.set(k, [note]);
    }
    const labels = [];
    for (const k of [...buckets.keys()].sort((a, b) => a - b)) {
        const group = buckets.get(k);
        if (group.length < 2)
            continue;
        const name = chordName(group.map((note) => note.pitch));
        if (name !== null) {
            labels.push({
                t0: Math.min(...group.map((note) => note.start)),
                top: Math.max(...group.map((note) => note.pitch)),
                name,
            });
        }
    }
    return labels;
}

// ---------------------------------------------------------------------------------------------
// Batch helpers

/**
 * Tempo written in a file name ("loop_140bpm.wav" → 140). Only the first "NN bpm" or "NNN bpm"
 * counts; outside 40…300 there is none.
 */
export function parseBpm(name) {
    const match = /(\d{2,3})\s*bpm/i.exec(String(name ?? ""));
    if (!match)
        return null;
    const bpm = Number(match[1]);
    return bpm >= 40 && bpm <= 300 ? bpm : null;
}

// Paths come from the native side of a Linux system: only "/" separates folders (a backslash is
// an ordinary character of a file name there).

/** The path up to its last "/"; a bare name is returned whole. */
export function parentDir(path) {
    requireText("parentDir", path);
    const cut = path.lastIndexOf("/");
    return cut < 0 ? path : path.slice(0, cut);
}

/** The last component of a path (the text after its last "/"). */
export function baseName(path) {
    requireText("baseName", path);
    return path.slice(path.lastIndexOf("/") + 1);
}

/** Joins a folder and a name with "/", the folder's trailing slashes removed. */
export function joinPath(dir, name) {
    requireText("joinPath", dir);
    requireText("joinPath", name);
    return `${dir.replace(/\/+$/, "")}/${name}`;
}

/**
 * Claims a MIDI file's path for one run: a path an earlier file of the run already claimed gets
 * " (2)", " (3)"… before its ".mid", so no result of the run overwrites another (a.wav and a.flac
 * side by side). `claimed` is the run's set of paths, compared after `normalise`.
 */
export function claimOutputPath(path, claimed, normalise = (p) => p) {
    requireText("claimOutputPath", path);
    const stem = path.endsWith(".mid") ? path.slice(0, -4) : path;
    const extension = path.endsWith(".mid") ? ".mid" : "";
    for (let n = 1; ; n++) {
        const candidate = n === 1 ? path : `${stem} (${n})${extension}`;
        if (!claimed.has(normalise(candidate))) {
            claimed.add(normalise(candidate));
            return candidate;
        }
    }
}

/** A name without its last extension (the last dot onward); a name without a dot whole. */
export function stripExtension(name) {
    requireText("stripExtension", name);
    const dot = name.lastIndexOf(".");
    return dot < 0 ? name : name.slice(0, dot);
}

/** File name of the MIDI file written for an audio file: its last extension becomes ".mid". */
export function midiFileName(name) {
    return `${stripExtension(name)}.mid`;
}
