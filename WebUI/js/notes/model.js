// The in-page engine's second half: the prepared signal → activations through the Basic Pitch
// graph model on TensorFlow.js, loaded by the first warm-up only (never by importing this module),
// with the same row count and smoothing as the native engine.

import { CONTOUR_BINS, PITCH_COLUMNS } from "./common.js";
import { ANALYSIS_RATE } from "./preparation.js";

// Resolved against the page's address, not this module's.
const MODEL_URL = "vendor/model/model.json";
const WASM_FOLDER = "vendor/tfjs/";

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
        import("../../vendor/basic-pitch.js"),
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
        const { setWasmPaths } = await import("../../vendor/tfjs/tf-backend-wasm.js");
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
