// The engine's stdin/stdout protocol, as the plug-in speaks it (engine/EngineProtocol.h): one
// request in, progress records and one result record out. Everything is little-endian; float
// vectors are a 64-bit count followed by 32-bit floats.

import { spawn } from "node:child_process";
import { createReadStream } from "node:fs";

const REQUEST_MAGIC = 0x514b4c56; // "VLKQ"
const VERSION = 1;
const PROGRESS = "P".charCodeAt(0);
const RESULT = "R".charCodeAt(0);
const STATE_DONE = 1;
const STATE_FAILED = 2;
const NOTE_COLUMNS = 88;
const CONTOUR_COLUMNS = 264;
const REQUEST_HEADER_BYTES = 4 + 4 + 4 + 4 + 4 + 4 + 1 + 4 + 1 + 8;

/**
 * The request bytes for one job.
 * @param {{ highPassHz?: number, lowPassHz?: number, stem?: number, semitones?: number,
 *           autoTune?: boolean, fineCents?: number, mono?: boolean }} job
 * @param {Uint8Array | { path: string, size: number }} audio the file's bytes, decoded by the engine,
 *        or a file to stream to it (only its size goes into the header; the bytes follow it)
 */
export function encodeRequest(job, audio) {
    const header = Buffer.alloc(REQUEST_HEADER_BYTES);
    let at = 0;
    at = header.writeUInt32LE(REQUEST_MAGIC, at);
    at = header.writeUInt32LE(VERSION, at);
    at = header.writeFloatLE(job.highPassHz ?? 0, at);
    at = header.writeFloatLE(job.lowPassHz ?? 0, at);
    at = header.writeInt32LE(job.stem ?? 0, at);
    at = header.writeInt32LE(job.semitones ?? 0, at);
    at = header.writeUInt8(job.autoTune === false ? 0 : 1, at);
    at = header.writeFloatLE(job.fineCents ?? 0, at);
    at = header.writeUInt8(job.mono ? 1 : 0, at);
    header.writeBigUInt64LE(BigInt(audio.length ?? audio.size), at);
    return audio.path === undefined ? [header, audio] : [header];
}

/** Reads the engine's answer as it arrives: progress as reported, then the result bytes. */
export class ResponseReader {
    constructor(onProgress) {
        this.onProgress = onProgress;
        this.pending = Buffer.alloc(0);
        this.resultChunks = null;
    }

    push(chunk) {
        if (this.resultChunks) {
            this.resultChunks.push(chunk);
            return;
        }
        this.pending = this.pending.length ? Buffer.concat([this.pending, chunk]) : chunk;
        while (this.pending.length > 0 && this.pending[0] === PROGRESS && this.pending.length >= 5) {
            this.onProgress?.(this.pending.readFloatLE(1));
            this.pending = this.pending.subarray(5);
        }
        if (this.pending.length > 0 && this.pending[0] !== PROGRESS)
            this.resultChunks = [this.pending];
    }

    /** The decoded result at end of stream; throws when the stream is not a complete answer. */
    finish() {
        if (!this.resultChunks)
            throw new Error("the engine gave no result");
        const chunks = this.resultChunks;
        this.resultChunks = null;
        return decodeResult(alignedConcat(chunks));
    }
}

// Bytes of a result record before its first float array's values: type, state, reason length,
// (the reason), frame count, tuning, time scale, stem rate, the first array's count.
const BYTES_BEFORE_FLOATS = 1 + 4 + 4 + 4 + 4 + 4 + 8 + 8;

/**
 * The result's bytes in one buffer placed so that its float arrays start on 4-byte boundaries:
 * `decodeResult` can then view them where they lie instead of copying each (an hour of audio
 * gives hundreds of megabytes of them).
 */
function alignedConcat(chunks) {
    const total = chunks.reduce((sum, chunk) => sum + chunk.length, 0);
    const head = Buffer.concat(chunks.slice(0, 2)).subarray(0, 9);
    const reasonBytes = head.length >= 9 ? head.readUInt32LE(5) : 0;
    const pad = (4 - ((BYTES_BEFORE_FLOATS + reasonBytes) % 4)) % 4;
    const bytes = Buffer.from(new ArrayBuffer(total + pad), pad, total);
    let at = 0;
    for (const chunk of chunks) {
        chunk.copy(bytes, at);
        at += chunk.length;
    }
    return bytes;
}

/**
 * One result record: { state: "done" | "failed", reason, numFrames, tuning, timeScale, stemRate,
 * frames, onsets, contours, stemAudio } with the four arrays as Float32Array.
 */
export function decodeResult(bytes) {
    const cursor = { at: 0 };
    const need = (count) => {
        if (cursor.at + count > bytes.length)
            throw new Error("the engine's answer ended early");
        const start = cursor.at;
        cursor.at += count;
        return start;
    };
    if (bytes[need(1)] !== RESULT)
        throw new Error("the engine answered something that is not a result");
    const state = bytes.readInt32LE(need(4));
    const reasonBytes = bytes.readUInt32LE(need(4));
    const reason = bytes.toString("utf8", need(reasonBytes), cursor.at);
    const numFrames = bytes.readInt32LE(need(4));
    const tuning = bytes.readFloatLE(need(4));
    const timeScale = bytes.readFloatLE(need(4));
    const stemRate = bytes.readDoubleLE(need(8));
    const floats = () => {
        const count = Number(bytes.readBigUInt64LE(need(8)));
        const start = bytes.byteOffset + need(count * 4);
        // A view where the values lie when they are aligned (as `alignedConcat` places them), else a copy.
        return start % 4 === 0
            ? new Float32Array(bytes.buffer, start, count)
            : new Float32Array(bytes.buffer.slice(start, start + count * 4));
    };
    const frames = floats();
    const onsets = floats();
    const contours = floats();
    const stemAudio = floats();

    if (state !== STATE_DONE && state !== STATE_FAILED)
        throw new Error(`the engine reported an unknown state ${state}`);
    if (state === STATE_DONE) {
        const rows = Math.max(numFrames, 0);
        if (frames.length !== rows * NOTE_COLUMNS || onsets.length !== rows * NOTE_COLUMNS
            || contours.length !== rows * CONTOUR_COLUMNS)
            throw new Error("the engine's arrays do not match its frame count");
    }
    return {
        state: state === STATE_DONE ? "done" : "failed",
        reason, numFrames, tuning, timeScale, stemRate, frames, onsets, contours, stemAudio,
    };
}

/**
 * The page's activations from a result: rows are views into the result's arrays, as the page's
 * blob unpacking makes them, and a time scale of 1 when the engine reported none.
 */
export function activationsOf(result) {
    const rows = (values, width) =>
        Array.from({ length: result.numFrames }, (_, f) => values.subarray(f * width, (f + 1) * width));
    return {
        frames: rows(result.frames, NOTE_COLUMNS),
        onsets: rows(result.onsets, NOTE_COLUMNS),
        contours: rows(result.contours, CONTOUR_COLUMNS),
        timeScale: result.timeScale > 0 ? result.timeScale : 1,
    };
}

/** How long an engine may go without a sign of work before it is ended, as the plug-in allows. */
export const ENGINE_SILENCE_MS = 60000;

/**
 * Runs one job in a fresh engine process on `audio` (bytes, or a file as { path, size }).
 * Resolves to the decoded result (which may report a
 * failure); rejects when the engine cannot be started, dies without a complete answer, or says
 * nothing for `silenceMs` (stopped or wedged: it is then ended).
 */
export function runEngine(enginePath, job, audio, onProgress, { silenceMs = ENGINE_SILENCE_MS } = {}) {
    return new Promise((resolve, reject) => {
        const child = spawn(enginePath, [], { stdio: ["pipe", "pipe", "pipe"], shell: false });
        const reader = new ResponseReader(onProgress);
        const errors = [];
        let startError = null;
        let silent = false;
        let watch = null;
        const listen = () => {
            clearTimeout(watch);
            watch = setTimeout(() => {
                silent = true;
                child.kill("SIGKILL");
            }, silenceMs);
        };
        listen();
        child.on("error", (error) => { startError = error; });
        child.stdout.on("data", (chunk) => {
            listen();
            reader.push(chunk);
        });
        child.stderr.on("data", (chunk) => errors.push(chunk));
        // The engine may stop reading early (a request it refuses); its answer still counts.
        child.stdin.on("error", () => {});
        child.on("close", (code, signal) => {
            clearTimeout(watch);
            if (silent) {
                reject(new Error(`the engine stopped working: nothing heard from it for ${(silenceMs / 1000).toFixed(1)} s`));
                return;
            }
            if (startError) {
                reject(new Error(`cannot start the engine ${enginePath}: ${startError.message}`));
                return;
            }
            try {
                resolve(reader.finish());
            } catch (error) {
                const how = signal ? `was killed by ${signal}` : `exited with status ${code}`;
                reject(new Error(`the engine ${how} (${error.message})`));
            }
        });
        for (const part of encodeRequest(job, audio))
            child.stdin.write(part);
        if (audio.path === undefined) {
            child.stdin.end();
            return;
        }
        // A file is streamed, never held whole: files of any size, at the memory of a buffer.
        const file = createReadStream(audio.path);
        file.on("error", () => child.stdin.destroy());
        file.pipe(child.stdin);
    });
}
