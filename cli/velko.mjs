#!/usr/bin/env node
// velko: transcribes audio files to MIDI without a host. Each file goes through the plug-in's own
// engine program and then through the workspace's note pipeline (segment, reshape, MIDI writer)
// with the controls the command line sets, so a file gives what the workspace would have saved.

import { constants, existsSync, realpathSync } from "node:fs";
import { access, lstat, readdir, rename, stat, unlink, writeFile } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";

import {
    CH_NOTES, claimOutputPath, detectKey, exportOpts, notesToMidiBytes, reshape, segment,
} from "../WebUI/js/transcribe.js";
import { activationsOf, EngineSession, STEM_MODEL_FILE } from "./engine-protocol.mjs";
import { baseName, isAudioName, outputPathFor, parseArgs, settingsFor, UsageError, USAGE } from "./velko-options.mjs";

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

/** A bar redrawn in place on a terminal; on anything else, one line per file. */
function progressDisplay(stream) {
    if (!stream.isTTY)
        return { start: () => {}, update: () => {}, clear: () => {} };
    let label = "";
    const draw = (fraction) => {
        const width = 24;
        const filled = Math.round(Math.min(1, Math.max(0, fraction)) * width);
        stream.write(`\r\x1b[K[${"#".repeat(filled)}${".".repeat(width - filled)}] ${String(Math.round(fraction * 100)).padStart(3)}% ${label}`);
    };
    return {
        start(text) { label = text; draw(0); },
        update: draw,
        clear() { stream.write("\r\x1b[K"); },
    };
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
    const bar = progressDisplay(process.stderr);
    const files = await expandInputs(options.inputs);
    // One engine for the whole run; a file that ends it fails alone and the next starts another.
    const engine = new EngineSession(options.engine, { silenceMs: (options.engineTimeout ?? 60) * 1000 });
    let exported = 0;
    let failed = 0;
    // Output files this run has claimed: two inputs that map to one name get distinct names.
    const claimed = new Set();

    for (const [index, file] of files.entries()) {
        const label = `${file.path} (${index + 1}/${files.length})`;
        try {
            if (file.problem)
                throw new FileFailure(file.problem);
            const natural = outputPathFor(file.path, options.out);
            const target = options.json ? null : claimOutputPath(natural, claimed, resolve);
            if (target !== null && resolve(target) === resolve(file.path))
                throw new FileFailure("the output would replace the input");
            bar.start(label);
            if (!process.stderr.isTTY && !options.json)
                status.write(`transcribing ${label}\n`);
            const { notes, key, exportOptions } = await transcribe(file, options, engine, bar.update);
            bar.clear();
            if (options.json) {
                const plain = notes.map(({ start, dur, pitch, vel }) => ({ start, dur, pitch, vel }));
                process.stdout.write(`${JSON.stringify({ file: file.path, notes: plain })}\n`);
            } else {
                const replaced = await writeAtomically(target, notesToMidiBytes(notes, exportOptions));
                const remarks = [
                    ...(target !== natural ? [`${baseName(natural)} is another file's result in this run`] : []),
                    ...(replaced ? ["replaced the file that was there"] : []),
                ];
                status.write(`${file.path}: ${noteSummary(notes, key)} → ${target}${remarks.length ? ` (${remarks.join("; ")})` : ""}\n`);
            }
            exported++;
        } catch (error) {
            bar.clear();
            const reason = error instanceof FileFailure ? error.message : `error: ${error.message}`;
            process.stderr.write(`velko: ${file.path}: ${reason}\n`);
            failed++;
        }
    }
    engine.close();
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
