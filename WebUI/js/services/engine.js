// Engine orchestration: which engine turns a file into activations (the native one first, the
// in-page one behind it), the watchdog over a native job, re-deriving the notes when a control
// changes, and starting over. "What happens when a file is dropped" starts at
// `transcribeArrayBuffer`. It changes the state and announces what changed (services/state.js);
// the views draw from that. It never touches the document.
import { getAC } from "./audio.js";
import { fetchBytes, log, N, onNativeEvent, quietly } from "./bridge.js";
import { persist } from "./session-store.js";
import { heavySettings, lightSettings } from "./settings.js";
import { announce, state } from "./state.js";
import * as T from "../transcribe.js";

const ACCEPT_MS = 1500;          // the native side must take a job within this, or the page's engine runs
// A dropped file crosses to the native side as base64 text, which the web view passes on at about
// 60 ms per megabyte of text (WebKitGTK, measured): a 50 MB file takes 3.6 s to be accepted. Each
// megabyte of text earns the native side this much more time before it counts as absent.
const ACCEPT_MS_PER_MB = 100;
const WATCH_EVERY_MS = 2000;
const STALL_MS = 60000;          // a native job that reports no progress for this long has stalled
const RESEGMENT_MS = 120;
const STATS_AFTER_MS = 1600;
const STALLED_WITHOUT_BYTES = "Transcription stalled — please try loading the file again.";

export function focusBand() {
    return T.focusBandFor(state.curSource);
}

export function isMono() {
    return T.isMonoSource(state.curSource);
}

/** What the cached activations depend on: while it is unchanged, a setting change only re-segments. */
export function analyzeSig() {
    return JSON.stringify([focusBand(), isMono(), state.curStem, state.pitchSemis, state.autoTune, state.tuneCents]);
}

// ---------------------------------------------------------------------------------------------
// Starting an analysis

/** A fresh file: resets the file's state, shows the busy landing and hands the bytes to an engine. */
export async function transcribeArrayBuffer(ab, name, blobKey = "") {
    state.midiName = name || "audio";
    announce("source", state.midiName);
    announce("new-take");
    state.bpmManual = false;
    Object.assign(state, { pitchSemis: 0, autoTune: true, tuneCents: 0, detectedTuning: 0 });
    announce("tuning");

    state.curAb = ab;
    announce("phase", false);
    announce("hero", "busy");
    setProgress(0.05, state.curStem !== 0 ? "Separating stems…" : "Decoding…");
    state.lastAb = ab;

    state.srcBuffer = await decodePreview(ab);
    announce("audio");

    const accepted = await offerToNative(blobKey ? "" : bufToB64(ab), blobKey);
    // The native side copied the bytes if it took them; either way the page has its own copy.
    if (blobKey)
        quietly("freeBlob", blobKey);
    if (accepted) {
        log("engine: native (ONNX)");
        setProgress(0.10, "Transcribing…");
        armWatchdog();
        return;
    }
    await jsTranscribe(ab);
}

/** Analyses the current file again with the current settings; the workspace stays in view. */
export async function retune() {
    if (!state.curAb || state.retuneBusy)
        return;
    state.retuneBusy = true;
    state.nativeSettled = false;
    announce("hero", "busy");
    setProgress(0.06, "Re-analyzing…");
    try {
        if (await offerToNative(bufToB64(state.curAb), "")) {
            armWatchdog();
            return;
        }
        state.lastAb = state.curAb;
        await jsTranscribe(state.curAb);
    } finally {
        state.retuneBusy = false;
    }
}

/** The page's own engine on the bytes, then the notes. Failures end on the error screen. */
export async function jsTranscribe(ab) {
    settleNative();
    log("engine: tf.js fallback");
    try {
        const band = focusBand();
        const audio = await T.decodeTo22050(ab, band.hp, band.lp, state.pitchSemis, state.autoTune, state.tuneCents);
        setProgress(0.15, "Loading model…");
        await T.warmup();
        log(`backend=${T.backendName()}`);
        setProgress(0.25, "Transcribing…");
        const raw = await T.evaluate(audio, (p) => setProgress(0.25 + 0.70 * p, `Transcribing… ${Math.round(p * 100)}%`));
        raw.timeScale = audio.timeScale || 1;
        state.raw = raw;
        announce("activations");
        state.detectedTuning = audio.tuningCents || 0;
        announce("tuning");
        finishTranscription();
    } catch (error) {
        log(`transcribe error: ${error?.stack ?? error}`);
        showError(error?.message || String(error));
    }
}

/** Fresh activations become notes, shaped with the tempo defaults, and the workspace opens. */
export function finishTranscription() {
    setProgress(0.98, "Extracting notes…");
    announce("fresh-result");
    resegment();
    state.lastAnalyzeSig = analyzeSig();
    announce("phase", true);
    persist();
    state.lastAb = null;
}

function setProgress(value, message) {
    announce("progress", value, message);
}

/** The landing's error state with the message. */
export function showError(message) {
    announce("error", message);
}

async function decodePreview(ab) {
    try {
        return await getAC().decodeAudioData(ab.slice(0));
    } catch {
        return null;
    }
}

/**
 * Offers the bytes (base64, or a blob key) to the native engine with the current analysis
 * settings. Answers true when it took the job within the acceptance time (1.5 s, longer for a
 * large base64 payload).
 */
async function offerToNative(b64, blobKey) {
    const band = focusBand();
    let timer = 0;
    const patience = ACCEPT_MS + ACCEPT_MS_PER_MB * b64.length / (1 << 20);
    const timeout = new Promise((resolve) => { timer = setTimeout(resolve, patience, null); });
    try {
        const answer = await Promise.race([
            N.transcribeNative(b64, blobKey, band.hp, band.lp, state.curStem, state.pitchSemis,
                               state.autoTune ? 1 : 0, state.tuneCents, isMono() ? 1 : 0),
            timeout,
        ]);
        return answer?.ok === true;
    } catch {
        return false;
    } finally {
        clearTimeout(timer);
    }
}

// ---------------------------------------------------------------------------------------------
// Supervising a native job

function armWatchdog() {
    const token = ++state.nativeToken;
    state.nativeSettled = false;
    state.lastNatAt = performance.now();
    clearInterval(state.natWatch);
    const watch = setInterval(() => {
        if (state.nativeSettled || state.nativeToken !== token) {
            clearInterval(watch);
            return;
        }
        if (performance.now() - state.lastNatAt > STALL_MS) {
            settleNative();
            log("native engine stalled — falling back to tf.js");
            fallBackOrLeave(STALLED_WITHOUT_BYTES);
        }
    }, WATCH_EVERY_MS);
    state.natWatch = watch;
}

/** From here on no native result is awaited: a late event is dropped. */
export function settleNative() {
    state.nativeSettled = true;
    clearInterval(state.natWatch);
    state.natWatch = 0;
}

/**
 * A native run that failed falls back with the bytes it holds. A re-analysis the native side took
 * holds none: a stall then says so, any other failure leaves the previous notes in place.
 */
function fallBackOrLeave(messageWithoutBytes) {
    if (state.lastAb)
        jsTranscribe(state.lastAb);
    else if (messageWithoutBytes)
        showError(messageWithoutBytes);
}

/** Native progress from a "tick": resets the stall clock and moves the bar. */
export function onNativeProgress(nat) {
    if (typeof nat !== "number" || state.nativeSettled)
        return;
    state.lastNatAt = performance.now();
    setProgress(0.10 + 0.85 * nat, `Transcribing… ${Math.round(nat * 100)}%`);
}

async function onNativeDone(event) {
    if (state.batchTake) {
        state.batchTake(await batchActivations(event));
        return;
    }
    if (state.nativeSettled)
        return;
    settleNative();
    try {
        state.raw = splitRaw(new Float32Array(await takeBlob(event.url)), event.n);
        announce("activations");
        state.raw.timeScale = event.timeScale || 1;
        state.detectedTuning = event.tuning || 0;
        announce("tuning");
        if (event.stemUrl)
            await takeStem(event);
        finishTranscription();
    } catch (error) {
        log(`native result unusable: ${error?.message ?? error}`);
        fallBackOrLeave(null);
    }
}

function onNativeFail(event) {
    if (state.batchTake) {
        state.batchTake(null);
        return;
    }
    if (state.nativeSettled)
        return;
    settleNative();
    log(`native engine failed (${event?.reason}) — falling back to tf.js`);
    fallBackOrLeave(null);
}

/** Fetches a native blob and frees it at once: an activation blob for a song is tens of megabytes. */
async function takeBlob(url) {
    try {
        return await fetchBytes(url);
    } finally {
        quietly("freeBlob", url);
    }
}

async function batchActivations(event) {
    try {
        const raw = splitRaw(new Float32Array(await takeBlob(event.url)), event.n);
        raw.timeScale = event.timeScale || 1;
        return raw;
    } catch {
        return null;
    }
}

/** The separated stem replaces the source audio in the preview; any failure keeps the source. */
async function takeStem(event) {
    try {
        const samples = new Float32Array(await takeBlob(event.stemUrl));
        if (samples.length < 1)
            return;
        const stem = new AudioBuffer({ numberOfChannels: 1, length: samples.length, sampleRate: event.stemRate || 44100 });
        stem.copyToChannel(samples, 0);
        state.srcBuffer = stem;
        announce("audio");
    } catch {
        // the source audio stays
    }
}

/**
 * The activation blob as `Activations` whose rows are views into `f32`: n rows of 88 frame
 * values, then n of 88 onset values, then n of 264 contour values.
 */
export function splitRaw(f32, n) {
    const frames = Math.max(0, Math.floor(Number(n) || 0));
    if (f32.length < frames * 440)
        throw new Error(`activation blob of ${f32.length} values is too short for ${frames} frames`);
    const rows = (offset, width) =>
        Array.from({ length: frames }, (_, f) => f32.subarray(offset + f * width, offset + (f + 1) * width));
    return { frames: rows(0, 88), onsets: rows(frames * 88, 88), contours: rows(frames * 176, 264) };
}

/** The file's bytes as base64 for the native side. */
export function bufToB64(ab) {
    return T.bytesToBase64(ab);
}

export function installEngineEvents() {
    onNativeEvent("native-done", onNativeDone);
    onNativeEvent("native-fail", onNativeFail);
}

// ---------------------------------------------------------------------------------------------
// Re-deriving the notes

let reshapeFrame = 0;
let resegmentTimer = 0;
let statsTimer = 0;

export function resegment() {
    if (state.raw)
        state.base = T.segment(state.raw, heavySettings());
    reshapeNow();
}

export function reshapeNow() {
    state.midiNotes = T.reshape(state.base, lightSettings());
    updateStats();
    announce("notes");
    persist();
}

/** At most one reshape per display frame, however fast a knob moves. */
export function scheduleReshape() {
    if (reshapeFrame)
        return;
    reshapeFrame = requestAnimationFrame(() => {
        reshapeFrame = 0;
        reshapeNow();
    });
}

/** One re-segmentation 120 ms after the last request; without activations only the statistics. */
export function scheduleResegment() {
    if (!state.raw) {
        clearTimeout(statsTimer);
        statsTimer = setTimeout(updateStats, STATS_AFTER_MS);
        return;
    }
    clearTimeout(resegmentTimer);
    resegmentTimer = setTimeout(resegment, RESEGMENT_MS);
}

export function updateStats() {
    const lastEnd = state.midiNotes.reduce((end, note) => Math.max(end, note.start + note.dur), 0);
    state.midiTotalDur = Math.max(lastEnd, state.srcBuffer?.duration ?? 0) || 0.001;
    state.detKey = T.detectKey(state.base);
    announce("detection");
}

// ---------------------------------------------------------------------------------------------
// Starting over

/** Clears the workspace back to an idle landing: no file, no notes, no edits, default tuning. */
export function startOver() {
    announce("start-over");
    Object.assign(state, { raw: null, base: [], midiNotes: [], srcBuffer: null, curAb: null, lastAb: null });
    Object.assign(state, { pitchSemis: 0, autoTune: true, tuneCents: 0, detectedTuning: 0 });
    announce("tuning");
    announce("source", "");
    announce("actions");
    announce("phase", false);
    announce("hero", "idle");
}
