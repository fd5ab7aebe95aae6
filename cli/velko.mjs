#!/usr/bin/env node
// velko: transcribes audio files to MIDI without a host. Each file goes through the plug-in's own
// engine program and then through the workspace's note pipeline (segment, reshape, MIDI writer)
// with the controls the command line sets, so a file gives what the workspace would have saved.

import { constants, existsSync, realpathSync } from "node:fs";
import { availableParallelism } from "node:os";
import { access, lstat, readdir, rename, stat, unlink, writeFile } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";

import {
    CH_NOTES, claimOutputPath, detectKey, exportOpts, notesToMidiBytes, reshape, segment,
} from "../WebUI/js/transcribe.js";
import { activationsOf, EngineSession, STEM_MODEL_FILE } from "./engine-protocol.mjs";
import { baseName, inShard, isAudioName, outputPathFor, parseArgs, settingsFor, UsageError, USAGE } from "./velko-options.mjs";

class FileFailure extends Error {}

/** The files to transcribe, in the order given; a folder adds its audio files in name order. */
async function expandInputs(inputs) {
    const files = [];
    for (const input of inputs) {
        let info;
        try {
            info = await stat(input);
        } catch (error) {
            files.push({ path: input, problem: fileProblem(error) });
            continue;
        }
        if (info.isDirectory())
            files.push(...(await audioFilesIn(input)));
        else
            files.push({ path: input });
    }
    return files;
}

async function audioFilesIn(folder) {
    const names = (await readdir(folder)).filter(isAudioName).sort();
    const separator = folder.endsWith("/") ? "" : "/";
    const files = [];
    for (const name of names) {
        const path = folder + separator + name;
        // A folder or a pipe that happens to carry an audio name is not a file to read.
        if ((await stat(path).catch(() => null))?.isFile())
            files.push({ path });
    }
    return files;
}

/** What a failed file-system call means for the user, in a few words. */
const fileProblem = (error) => (error.code === "ENOENT" ? "no such file" : `cannot read (${error.code ?? error.message})`);

/** The file to stream to the engine, as { path, size }: never read whole, so no size is too large. */
async function audioFile(path) {
    // The file may have gone since the folder was listed.
    const info = await stat(path).catch((error) => {
        throw new FileFailure(fileProblem(error));
    });
    if (!info.isFile())
        throw new FileFailure("not a regular file");
    if (info.size === 0)
        throw new FileFailure("empty file");
    await access(path, constants.R_OK).catch((error) => {
        throw new FileFailure(fileProblem(error));
    });
    return { path, size: info.size };
}

/** Where the engine looks for the stem model, when nothing is there; else null. */
function missingStemModel(engine) {
    let folder;
    try {
        folder = dirname(realpathSync(engine));
    } catch {
        return null; // no engine there: the first file says so
    }
    const model = join(folder, STEM_MODEL_FILE);
    return existsSync(model) ? null : model;
}

/** Engine, then segment → reshape, then the export's key signature: the workspace's path. */
async function transcribe(file, options, engine, onProgress) {
    const settings = settingsFor(options, baseName(file.path));
    const audio = await audioFile(file.path);
    const result = await engine.run(settings.request, audio, onProgress);
    if (result.state !== "done")
        throw new FileFailure(result.reason || "the engine failed");
    const base = segment(activationsOf(result), settings.heavy);
    const notes = reshape(base, settings.light);
    if (notes.length === 0)
        throw new FileFailure("no notes");
    const key = detectKey(base);
    return { notes, key, exportOptions: exportOpts(settings.light, key) };
}

/**
 * Writes beside the target first and renames, so a failed write never leaves half a file.
 * Answers whether a file was there before (and is now replaced).
 */
async function writeAtomically(target, bytes) {
    const resolved = resolve(target);
    const existing = await lstat(resolved).catch(() => null);
    if (existing && !existing.isFile())
        throw new FileFailure(`write failed: ${target} is not a regular file`);
    const temporary = `${resolved}.velko-${process.pid}.tmp`;
    try {
        await writeFile(temporary, bytes, { flag: "wx" });
        await rename(temporary, resolved);
    } catch (error) {
        await unlink(temporary).catch(() => {});
        throw new FileFailure(`write failed: ${error.code ?? error.message}`);
    }
    return existing !== null;
}

const noteName = (pitch) => `${CH_NOTES[pitch % 12]}${Math.floor(pitch / 12) - 1}`;

function noteSummary(notes, key) {
    const pitches = notes.map((note) => note.pitch);
    const end = Math.max(...notes.map((note) => note.start + note.dur));
    const keyText = key ? `, key ${key.key} ${key.scale}` : "";
    return `${notes.length} notes, ${noteName(Math.min(...pitches))}–${noteName(Math.max(...pitches))}${keyText}, ${end.toFixed(2)} s`;
}

/**
 * A bar redrawn in place on a terminal; on anything else, nothing (the report has one line per
 * file). One file at a time shows that file; several at once show the run as a whole.
 */
function progressDisplay(stream, total, atOnce) {
    if (!stream.isTTY)
        return { start: () => {}, update: () => {}, done: () => {}, clear: () => {} };
    const running = new Map();
    let finished = 0;
    const draw = (fraction, label) => {
        const width = 24;
        const filled = Math.round(Math.min(1, Math.max(0, fraction)) * width);
        stream.write(`\r\x1b[K[${"#".repeat(filled)}${".".repeat(width - filled)}] ${String(Math.round(fraction * 100)).padStart(3)}% ${label}`);
    };
    const redraw = () => {
        if (atOnce === 1) {
            const [only] = running.values();
            if (only)
                draw(only.fraction, only.label);
            return;
        }
        const inFlight = [...running.values()].reduce((sum, file) => sum + file.fraction, 0);
        draw((finished + inFlight) / Math.max(total, 1), `${finished} of ${total} files done, ${running.size} running`);
    };
    return {
        start(index, label) { running.set(index, { label, fraction: 0 }); redraw(); },
        update(index, fraction) {
            const file = running.get(index);
            if (file) {
                file.fraction = fraction;
                redraw();
            }
        },
        done(index) {
            if (running.delete(index))
                finished++;
            if (atOnce === 1)
                stream.write("\r\x1b[K");
        },
        clear() { stream.write("\r\x1b[K"); },
    };
}

/** The inputs with each "-" replaced by the lines of standard input (empty lines skipped). */
async function withListedInputs(inputs) {
    if (!inputs.includes("-"))
        return inputs;
    let text = "";
    process.stdin.setEncoding("utf8");
    for await (const chunk of process.stdin)
        text += chunk;
    const listed = text.split(/\r?\n/).filter((line) => line.length > 0);
    return inputs.flatMap((input) => (input === "-" ? listed : [input]));
}

/**
 * Lines written in the order of the files they belong to, whatever order the files finish in: a
 * file's lines wait until every earlier file has finished, so the report reads as if the files
 * had been done one after another.
 */
class OrderedReport {
    constructor(count) {
        this.parts = Array.from({ length: count }, () => ({ lines: [], finished: false }));
        this.next = 0;
    }

    /** Queues a line of file `index` for `stream`; files are written up to the first unfinished one. */
    write(index, stream, text) {
        this.parts[index].lines.push([stream, text]);
        this.flush();
    }

    finish(index) {
        this.parts[index].finished = true;
        this.flush();
    }

    flush() {
        while (this.next < this.parts.length) {
            const part = this.parts[this.next];
            for (const [stream, text] of part.lines.splice(0))
                stream.write(text);
            if (!part.finished)
                return;
            this.next++;
        }
    }
}

async function run(argv) {
    const options = parseArgs(argv);
    if (options.help) {
        process.stdout.write(USAGE);
        return 0;
    }
    options.engine = options.engine ?? process.env.VELKO_ENGINE;
    if (!options.engine)
        throw new UsageError("no engine: pass --engine PATH or set VELKO_ENGINE (the scripts/velko launcher does)");

    // With --json, standard output carries only the notes.
    const status = options.json ? process.stderr : process.stdout;
    const missingModel = options.instrumental ? missingStemModel(options.engine) : null;
    if (missingModel)
        process.stderr.write(`velko: no stem model at ${missingModel}: --instrumental analyses the full mix\n`);
    let files = await expandInputs(await withListedInputs(options.inputs));
    if (options.shard)
        files = files.filter((file) => inShard(file.path, options.out, options.shard));

    // Output files this run has claimed, in the order of the inputs: two inputs that map to one
    // name get distinct names, the same ones whichever finishes first.
    const claimed = new Set();
    const plans = files.map((file, index) => {
        if (file.problem)
            return { file, index, problem: file.problem };
        const natural = outputPathFor(file.path, options.out);
        const target = options.json ? null : claimOutputPath(natural, claimed, resolve);
        const problem = target !== null && resolve(target) === resolve(file.path) ? "the output would replace the input" : null;
        return { file, index, natural, target, problem };
    });

    // Several files at once, each engine on its share of the cores; one file alone gets them all.
    const engineCount = Math.max(1, Math.min(options.jobs ?? availableParallelism(), files.length));
    const threads = options.threads ?? Math.max(1, Math.floor(availableParallelism() / engineCount));
    const engineOptions = { silenceMs: (options.engineTimeout ?? 60) * 1000, threads };
    const report = new OrderedReport(files.length);
    const bar = progressDisplay(process.stderr, files.length, engineCount);
    let exported = 0;
    let failed = 0;

    const transcribeInto = async (plan, engine) => {
        const { file, index } = plan;
        const label = `${file.path} (${index + 1}/${files.length})`;
        try {
            if (plan.problem)
                throw new FileFailure(plan.problem);
            bar.start(index, label);
            if (!process.stderr.isTTY && !options.json)
                report.write(index, status, `transcribing ${label}\n`);
            const { notes, key, exportOptions } = await transcribe(file, options, engine, (fraction) => bar.update(index, fraction));
            bar.done(index);
            if (options.json) {
                const plain = notes.map(({ start, dur, pitch, vel }) => ({ start, dur, pitch, vel }));
                report.write(index, process.stdout, `${JSON.stringify({ file: file.path, notes: plain })}\n`);
            } else {
                const replaced = await writeAtomically(plan.target, notesToMidiBytes(notes, exportOptions));
                const remarks = [
                    ...(plan.target !== plan.natural ? [`${baseName(plan.natural)} is another file's result in this run`] : []),
                    ...(replaced ? ["replaced the file that was there"] : []),
                ];
                report.write(index, status, `${file.path}: ${noteSummary(notes, key)} → ${plan.target}${remarks.length ? ` (${remarks.join("; ")})` : ""}\n`);
            }
            exported++;
        } catch (error) {
            bar.done(index);
            const reason = error instanceof FileFailure ? error.message : `error: ${error.message}`;
            report.write(index, process.stderr, `velko: ${file.path}: ${reason}\n`);
            failed++;
        }
        report.finish(index);
    };

    // Each engine serves its files one after another; a file that ends one fails alone and the
    // engine's next file starts another.
    let nextPlan = 0;
    await Promise.all(Array.from({ length: engineCount }, async () => {
        const engine = new EngineSession(options.engine, engineOptions);
        try {
            while (nextPlan < plans.length)
                await transcribeInto(plans[nextPlan++], engine);
        } finally {
            engine.close();
        }
    }));
    bar.clear();
    if (files.length === 0)
        process.stderr.write("velko: no audio files found\n");
    status.write(`${exported} exported, ${failed} failed\n`);
    return failed > 0 || files.length === 0 ? 1 : 0;
}

try {
    process.exitCode = await run(process.argv.slice(2));
} catch (error) {
    if (error instanceof UsageError) {
        process.stderr.write(`velko: ${error.message}\n${USAGE}`);
        process.exitCode = 2;
    } else {
        process.stderr.write(`velko: ${error.stack ?? error}\n`);
        process.exitCode = 1;
    }
}
