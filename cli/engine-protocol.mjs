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

/** Bytes as they arrive, taken from the front in pieces of any size. */
class ByteQueue {
    constructor() {
        this.chunks = [];
        this.length = 0;
    }

    push(chunk) {
        if (chunk.length > 0) {
            this.chunks.push(chunk);
            this.length += chunk.length;
        }
    }

    /** The first `count` bytes (a copy only when they span chunks), or null while fewer have come. */
    take(count) {
        if (this.length < count)
            return null;
        const first = this.chunks[0];
        const taken = first && first.length >= count ? first.subarray(0, count) : Buffer.concat(this.chunks).subarray(0, count);
        this.drop(count);
        return taken;
    }

    /** Moves as many bytes as there are (at most what `into` still has room for) to `into` at `at`. */
    moveInto(into, at) {
        let moved = 0;
        while (this.chunks.length > 0 && at + moved < into.length) {
            const piece = this.chunks[0].subarray(0, into.length - at - moved);
            into.set(piece, at + moved);
            moved += piece.length;
            this.drop(piece.length);
        }
        return moved;
    }

    drop(count) {
        this.length -= count;
        while (count > 0) {
            const first = this.chunks[0];
            if (first.length > count) {
                this.chunks[0] = first.subarray(count);
                return;
            }
            count -= first.length;
            this.chunks.shift();
        }
    }
}

// More floats than any real result holds: a larger count means a corrupt stream.
const MAX_RESULT_FLOATS = 2 ** 34;

/**
 * Reads the engine's answer as it arrives: progress as reported, then the result record, whose
 * float arrays are made once at the size the record states and filled in place as their bytes
 * come (an hour of audio gives hundreds of megabytes of them; they are never held twice).
 */
export class ResponseReader {
    constructor(onProgress) {
        this.onProgress = onProgress;
        this.queue = new ByteQueue();
        this.step = "record";
        this.result = null;
        this.arrays = [];
        this.filling = null;
        this.error = null;
    }

    push(chunk) {
        if (this.error || this.step === "end")
            return;
        this.queue.push(chunk);
        try {
            this.advance();
        } catch (error) {
            this.error = error;
        }
    }

    advance() {
        for (;;) {
            if (this.filling) {
                const bytes = new Uint8Array(this.filling.buffer, this.filling.byteOffset, this.filling.byteLength);
                this.filled += this.queue.moveInto(bytes, this.filled);
                if (this.filled < bytes.length)
                    return;
                this.arrays.push(this.filling);
                this.filling = null;
                this.step = this.arrays.length === 4 ? "end" : "count";
                if (this.step === "end")
                    return;
                continue;
            }
            const taken = this.queue.take(this.bytesFor(this.step));
            if (!taken)
                return;
            this.step = this.read(this.step, taken);
        }
    }

    bytesFor(step) {
        return { record: 1, progress: 4, head: 8, reason: this.result?.reasonBytes ?? 0, fields: 20, count: 8 }[step];
    }

    /** Reads one piece of the answer; answers the step that comes next. */
    read(step, bytes) {
        switch (step) {
        case "record":
            if (bytes[0] === PROGRESS)
                return "progress";
            if (bytes[0] !== RESULT)
                throw new Error("the engine answered something that is not a result");
            return "head";
        case "progress":
            this.onProgress?.(bytes.readFloatLE(0));
            return "record";
        case "head":
            this.result = { state: bytes.readInt32LE(0), reasonBytes: bytes.readUInt32LE(4) };
            return "reason";
        case "reason":
            this.result.reason = bytes.toString("utf8");
            return "fields";
        case "fields":
            Object.assign(this.result, {
                numFrames: bytes.readInt32LE(0),
                tuning: bytes.readFloatLE(4),
                timeScale: bytes.readFloatLE(8),
                stemRate: bytes.readDoubleLE(12),
            });
            return "count";
        case "count": {
            const count = Number(bytes.readBigUInt64LE(0));
            if (count > MAX_RESULT_FLOATS)
                throw new Error("the engine's answer states an impossible size");
            this.filling = new Float32Array(count);
            this.filled = 0;
            return "fill";
        }
        default:
            throw new Error(`unknown step ${step}`);
        }
    }

    /** Whether a whole answer has arrived. */
    get complete() {
        return this.step === "end" && !this.error;
    }

    /** The decoded result; throws when what arrived is not a complete answer. */
    finish() {
        if (this.error)
            throw this.error;
        if (this.step !== "end")
            throw new Error(this.result ? "the engine's answer ended early" : "the engine gave no result");
        const [frames, onsets, contours, stemAudio] = this.arrays;
        const { state, reason, numFrames, tuning, timeScale, stemRate } = this.result;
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

/** The optional stem model's file name; the engine looks for it beside its own program. */
export const STEM_MODEL_FILE = "UVR-MDX-NET-Inst_HQ_3.onnx";

/** How long an engine may go without a sign of work before it is ended, as the plug-in allows. */
export const ENGINE_SILENCE_MS = 60000;

/**
 * One engine process serving jobs one after another: the runtime and the model's session are made
 * once for all of them. A job that ends the process (a crash, or silence past the limit, which
 * ends it here) fails alone; the next job starts a fresh engine.
 */
export class EngineSession {
    /** `threads`: the note model's threads in the engine; by default its own choice (half the machine's). */
    constructor(enginePath, { silenceMs = ENGINE_SILENCE_MS, threads } = {}) {
        this.enginePath = enginePath;
        this.silenceMs = silenceMs;
        this.args = threads === undefined ? [] : ["--threads", String(threads)];
        this.engine = null;
    }

    /**
     * Runs one job on `audio` (bytes, or a file as { path, size }, streamed). Resolves to the
     * decoded result (which may report a failure); rejects when the engine cannot be started, dies
     * without a complete answer, or says nothing for `silenceMs`.
     */
    run(job, audio, onProgress) {
        const engine = this.engine ?? this.start();
        return new Promise((resolve, reject) => {
            engine.job = { reader: new ResponseReader(onProgress), resolve, reject };
            engine.listen();
            for (const part of encodeRequest(job, audio))
                engine.child.stdin.write(part);
            if (audio.path !== undefined) {
                // A file is streamed, never held whole: files of any size, at the memory of a buffer.
                const file = createReadStream(audio.path);
                file.on("error", () => engine.child.kill("SIGKILL"));
                file.pipe(engine.child.stdin, { end: false });
                engine.job.file = file;
            }
        });
    }

    /** Lets the engine finish: it ends when its input does. */
    close() {
        this.engine?.child.stdin.end();
        this.engine = null;
    }

    start() {
        const child = spawn(this.enginePath, this.args, { stdio: ["pipe", "pipe", "pipe"], shell: false });
        const engine = { child, job: null, watch: null, silent: false, startError: null, errors: [] };
        engine.listen = () => {
            clearTimeout(engine.watch);
            engine.watch = setTimeout(() => {
                engine.silent = true;
                child.kill("SIGKILL");
            }, this.silenceMs);
        };
        child.on("error", (error) => { engine.startError = error; });
        child.stderr.on("data", (chunk) => engine.errors.push(chunk));
        // The engine may stop reading early (a request it refuses); its answer still counts.
        child.stdin.on("error", () => {});
        child.stdout.on("data", (chunk) => {
            const job = engine.job;
            if (!job)
                return;
            engine.listen();
            job.reader.push(chunk);
            if (job.reader.error) {
                child.kill("SIGKILL"); // an engine that answers nonsense is not asked again
                return;
            }
            if (!job.reader.complete)
                return;
            clearTimeout(engine.watch);
            engine.job = null;
            try {
                job.resolve(job.reader.finish());
            } catch (error) {
                job.reject(error);
            }
        });
        child.on("close", (code, signal) => {
            clearTimeout(engine.watch);
            if (this.engine === engine)
                this.engine = null;
            const job = engine.job;
            engine.job = null;
            if (!job)
                return;
            job.file?.destroy(); // what the engine did not read of it
            if (engine.silent)
                job.reject(new Error(`the engine stopped working: nothing heard from it for ${(this.silenceMs / 1000).toFixed(1)} s`));
            else if (engine.startError)
                job.reject(new Error(`cannot start the engine ${this.enginePath}: ${engine.startError.message}`));
            else {
                const how = signal ? `was killed by ${signal}` : `exited with status ${code}`;
                let why = "";
                try {
                    job.reader.finish();
                } catch (error) {
                    why = ` (${error.message})`;
                }
                job.reject(new Error(`the engine ${how}${why}`));
            }
        });
        this.engine = engine;
        return engine;
    }
}

/** Runs one job in an engine process of its own (see EngineSession.run). */
export async function runEngine(enginePath, job, audio, onProgress, options = {}) {
    const session = new EngineSession(enginePath, options);
    try {
        return await session.run(job, audio, onProgress);
    } finally {
        session.close();
    }
}
