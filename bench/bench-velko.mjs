// The whole velko path timed end to end, on the demo clip and on a 3-minute piano render, beside
// the Basic Pitch graph model through TensorFlow.js (node, CPU backend) on the same 22,050 Hz signal.
//
// usage: node bench/bench-velko.mjs ENGINE [--against OTHER_ENGINE] [--no-tensorflow]
//   (the TensorFlow.js runs take minutes)
// Prints one report: wall time and real-time factor of `velko --json` (the fastest of three runs)
// with velko's own threads and with one (a plug-in's share of this machine), peak memory, the time
// by stage (node's start and velko's imports, the engine's start with decoding and preparation,
// the model, the note pipeline, writing the MIDI file) and the TensorFlow.js model time. The start
// is timed on `velko --help`; the other stages come from a further, in-process run. Last, one
// velko run over a folder of 200 one-second files, in files per second. With --against, every
// figure of velko's is measured for the other engine too, run for run beside the first.

import { execFileSync, spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { availableParallelism, tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

import { detectKey, exportOpts, notesToMidiBytes, reshape, segment } from "../WebUI/js/transcribe.js";
import { activationsOf, encodeRequest, ResponseReader } from "../cli/engine-protocol.mjs";
import { loadGraphModel, runOverWindows } from "../tests/support/graph-model.mjs";
import { render, wavBytes } from "../tests/support/synth-notes.mjs";
import { demoNotes } from "../tools/make-demo.mjs";
import { parseArgs, settingsFor } from "../cli/velko-options.mjs";

const RATE = 22050;
const MODEL_START_PROGRESS = 0.05;
const VELKO = fileURLToPath(new URL("../cli/velko.mjs", import.meta.url));
const DEMO = fileURLToPath(new URL("../demo/demo.flac", import.meta.url));
const SOUND_FONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

const argv = process.argv.slice(2);
const against = argv.includes("--against") ? argv[argv.indexOf("--against") + 1] : null;
const engine = argv.find((arg, i) => !arg.startsWith("--") && argv[i - 1] !== "--against") ?? process.env.VELKO_ENGINE;
const withTensorFlow = !argv.includes("--no-tensorflow");
const engines = [["this engine", engine], ...(against ? [["the other engine", against]] : [])];
if (!engine) {
    console.error("usage: node bench/bench-velko.mjs ENGINE   (or set VELKO_ENGINE)");
    process.exit(2);
}

const seconds = (from) => (performance.now() - from) / 1000;

function durationOf(file) {
    const text = execFileSync("ffprobe", ["-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file], { encoding: "utf8" });
    return Number(text.trim());
}

/** Three minutes of the demo phrase, played over and over, as a 44.1 kHz stereo FLAC. */
function renderLongClip(folder) {
    const phrase = demoNotes();
    const phraseSeconds = 16 * 0.6;
    const notes = Array.from({ length: Math.ceil(180 / phraseSeconds) }, (_, k) =>
        phrase.map((note) => ({ ...note, start: note.start + k * phraseSeconds }))).flat()
        .filter((note) => note.start + note.dur <= 180);
    const midi = join(folder, "long.mid");
    const wav = join(folder, "long.wav");
    const flac = join(folder, "three-minutes.flac");
    writeFileSync(midi, notesToMidiBytes(notes, { bpm: 100 }));
    execFileSync("fluidsynth", ["-ni", "-q", "-g", "0.8", "-r", "44100", "-F", wav, SOUND_FONT, midi]);
    execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", "-i", wav, "-t", "180", flac]);
    return flac;
}

const SHORT_TAKES = 200;
const COMMAND_RUNS = 3;

/** A folder of one-second takes of two notes each, for one velko run over many short files. */
function writeShortTakes(folder) {
    const takes = join(folder, "takes");
    mkdirSync(takes);
    for (let i = 0; i < SHORT_TAKES; i++) {
        const pitch = 55 + (i % 17);
        const notes = [{ start: 0.1, dur: 0.35, pitch, vel: 96 }, { start: 0.55, dur: 0.35, pitch: pitch + 4, vel: 90 }];
        writeFileSync(join(takes, `take${String(i + 1).padStart(3, "0")}.wav`), wavBytes(render(notes, { seconds: 1 })));
    }
    return takes;
}

/**
 * The velko command as a user runs it, on a file with --json or on a folder into `outDir`: wall
 * time, and peak memory of its largest process. The fastest of `runs`, so that a moment when the
 * machine is busy does not decide.
 */
function timeCommand(enginePath, input, outDir, { json = false, runs = 1, extra = [] } = {}) {
    const report = join(outDir, "time.txt");
    const output = json ? ["--json"] : ["-o", outDir];
    let fastest = null;
    for (let i = 0; i < runs; i++) {
        const started = performance.now();
        const run = spawnSync("/usr/bin/time", ["-f", "%M", "-o", report, process.execPath, VELKO, "--source", "piano", ...extra, ...output, input],
            { env: { ...process.env, VELKO_ENGINE: enginePath }, encoding: "utf8", maxBuffer: 1 << 28 });
        const wall = seconds(started);
        if (run.status !== 0)
            throw new Error(`velko failed on ${input}: ${run.stderr}`);
        if (!fastest || wall < fastest.wall)
            fastest = { wall, peakKb: Number(readFileSync(report, "utf8").trim().split("\n").pop()) };
    }
    return fastest;
}

/** node's start and velko's imports: the fastest of five `velko --help`. */
function startupSeconds() {
    let fastest = Infinity;
    for (let i = 0; i < 5; i++) {
        const started = performance.now();
        spawnSync(process.execPath, [VELKO, "--help"], { stdio: "ignore" });
        fastest = Math.min(fastest, seconds(started));
    }
    return fastest;
}

/** One engine job with every progress report timestamped; the engine's own peak memory too. */
function runEngineTimed(enginePath, request, audio, outDir) {
    return new Promise((resolve, reject) => {
        const report = join(outDir, "engine-time.txt");
        const marks = [];
        const started = performance.now();
        const reader = new ResponseReader((progress) => marks.push({ t: seconds(started), progress }));
        const child = spawn("/usr/bin/time", ["-f", "%M", "-o", report, enginePath, "--threads", String(availableParallelism())],
                            { stdio: ["pipe", "pipe", "inherit"] });
        child.stdout.on("data", (chunk) => reader.push(chunk));
        child.on("error", reject);
        child.on("close", () => {
            try {
                const total = seconds(started);
                resolve({ result: reader.finish(), marks, total, peakKb: Number(readFileSync(report, "utf8").trim().split("\n").pop()) });
            } catch (error) {
                reject(error);
            }
        });
        for (const part of encodeRequest(request, audio))
            child.stdin.write(part);
        child.stdin.end();
    });
}

/**
 * When the model began: the engine reports progress after each model window, evenly from 5 % to
 * 100 %, so a straight line through the (time, progress) reports meets 5 % at the model's start.
 */
function modelStart(marks, total) {
    const points = marks.filter((mark) => mark.progress > MODEL_START_PROGRESS && mark.progress < 1);
    if (points.length < 2)
        return points.length === 1 ? points[0].t : total;
    const meanT = points.reduce((sum, p) => sum + p.t, 0) / points.length;
    const meanP = points.reduce((sum, p) => sum + p.progress, 0) / points.length;
    const slope = points.reduce((sum, p) => sum + (p.t - meanT) * (p.progress - meanP), 0)
        / points.reduce((sum, p) => sum + (p.progress - meanP) ** 2, 0);
    return Math.max(0, Math.min(total, meanT + slope * (MODEL_START_PROGRESS - meanP)));
}

async function stageSplit(enginePath, file, outDir) {
    const { request, heavy, light } = settingsFor(parseArgs(["--source", "piano", file]), file);
    const audio = readFileSync(file);
    const engineRun = await runEngineTimed(enginePath, request, audio, outDir);
    if (engineRun.result.state !== "done")
        throw new Error(`engine failed: ${engineRun.result.reason}`);
    const started = performance.now();
    const base = segment(activationsOf(engineRun.result), heavy);
    const notes = reshape(base, light);
    const key = detectKey(base);
    const pipeline = seconds(started);
    const writeStarted = performance.now();
    writeFileSync(join(outDir, "split.mid"), notesToMidiBytes(notes, exportOpts(light, key)));
    const writing = seconds(writeStarted);
    const start = modelStart(engineRun.marks, engineRun.total);
    return {
        prepare: start, model: engineRun.total - start, engineTotal: engineRun.total, pipeline, writing,
        notes: notes.length, engineKb: engineRun.peakKb,
    };
}

function signalAt22050(file) {
    const bytes = execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-i", file, "-ac", "1", "-ar", String(RATE), "-f", "f32le", "-"],
        { maxBuffer: 1 << 30 });
    return new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
}

async function tensorFlowSeconds(model, x) {
    const started = performance.now();
    runOverWindows(model, x);
    return seconds(started);
}

const folder = mkdtempSync(join(tmpdir(), "velko-bench-"));
try {
    const clips = [["demo clip", DEMO], ["3-minute piano", renderLongClip(folder)]];
    const loadStarted = performance.now();
    const model = withTensorFlow ? await loadGraphModel() : null;
    // The first run builds the graph's kernels; that is loading, not transcribing.
    if (model)
        await tensorFlowSeconds(model, new Float32Array(RATE));
    const loadSeconds = seconds(loadStarted);
    const f = (value, digits = 2) => value.toFixed(digits);

    const startup = startupSeconds();
    console.log(`velko end to end (--source piano; velko's threads: ${availableParallelism()}, a plug-in's: ${Math.max(1, Math.floor(availableParallelism() / 2))})`);
    for (const [name, file] of clips) {
        const length = durationOf(file);
        console.log(`\n${name}: ${f(length, 1)} s of audio`);
        // Engine by engine for each measurement, so that both meet the same moments of the machine.
        const commands = engines.map(() => ({}));
        for (const [key, extra] of [["own", []], ["plugIn", ["--threads", String(Math.max(1, Math.floor(availableParallelism() / 2)))]]])
            engines.forEach(([, enginePath], e) => { commands[e][key] = timeCommand(enginePath, file, folder, { json: true, runs: COMMAND_RUNS, extra }); });
        for (const [e, [label, enginePath]] of engines.entries()) {
            const { own, plugIn } = commands[e];
            const split = await stageSplit(enginePath, file, folder);
            console.log(`  ${label}: ${split.notes} notes`);
            console.log(`    velko --json, fastest of ${COMMAND_RUNS}: ${f(own.wall)} s wall, ${f(length / own.wall, 1)}x real time, peak memory ${f(own.peakKb / 1024, 0)} MB (largest process)`);
            console.log(`    velko --json with a plug-in's threads, fastest of ${COMMAND_RUNS}: ${f(plugIn.wall)} s wall, ${f(length / plugIn.wall, 1)}x real time`);
            console.log(`    stages: node start + imports ${f(startup)} s, engine start + decode + preparation ${f(split.prepare)} s, `
                + `model ${f(split.model)} s (engine ${f(split.engineTotal)} s, peak ${f(split.engineKb / 1024, 0)} MB), `
                + `note pipeline ${f(split.pipeline, 3)} s, MIDI + write ${f(split.writing, 3)} s`);
            if (!model || e > 0)
                continue;
            const tfSeconds = await tensorFlowSeconds(model, signalAt22050(file));
            console.log(`    TensorFlow.js graph model (node, CPU backend) on the same 22,050 Hz signal: ${f(tfSeconds)} s, ${f(length / tfSeconds, 2)}x real time `
                + `(${f(tfSeconds / split.model, 1)}x the native model time; model loading and first run ${f(loadSeconds)} s not counted)`);
        }
    }

    const takes = writeShortTakes(folder);
    console.log("");
    for (const [label, enginePath] of engines) {
        const written = join(folder, `takes-out-${label.replaceAll(" ", "-")}`);
        mkdirSync(written);
        const batch = timeCommand(enginePath, takes, written);
        const midiFiles = readdirSync(written).filter((name) => name.endsWith(".mid")).length;
        console.log(`${SHORT_TAKES} one-second files in one velko run, ${label}: ${f(batch.wall)} s wall, ${f(SHORT_TAKES / batch.wall, 1)} files per second, `
            + `${midiFiles} MIDI files written, peak memory ${f(batch.peakKb / 1024, 0)} MB (largest process)`);
    }
} finally {
    rmSync(folder, { recursive: true, force: true });
}
