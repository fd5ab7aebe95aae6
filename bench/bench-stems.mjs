// The cost of "Instrumental only": the engine program, with a stand-in stem model of the real
// dimensions and random weights beside it (bench/make-stem-bench-model.py), on a 5-minute 44.1 kHz
// stereo file, once on the full mix and once asking for the instrumental stem. Prints each run's
// wall time and peak memory (GNU time's maximum resident set), and the separation's cost per
// minute of audio (the difference between the two runs). A third run, with a model of the same shape
// that answers its input at no cost, shows what the job itself holds beside the model's working memory.
//
// usage: node bench/bench-stems.mjs ENGINE [--minutes N]

import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, mkdtempSync, readFileSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { encodeRequest, ResponseReader, STEM_MODEL_FILE } from "../cli/engine-protocol.mjs";

const args = process.argv.slice(2);
const engine = args[0];
const minutes = Number(args.includes("--minutes") ? args[args.indexOf("--minutes") + 1] : 5);
if (!engine || !(minutes > 0)) {
    console.error("usage: node bench/bench-stems.mjs ENGINE [--minutes N]");
    process.exit(2);
}

const MAKE_MODEL = fileURLToPath(new URL("./make-stem-bench-model.py", import.meta.url));

/** A job in `enginePath` under GNU time: the decoded result, wall seconds and peak memory in kB. */
function runTimed(enginePath, request, audio, report) {
    return new Promise((resolve, reject) => {
        const started = performance.now();
        const reader = new ResponseReader();
        const child = spawn("/usr/bin/time", ["-f", "%M", "-o", report, enginePath], { stdio: ["pipe", "pipe", "inherit"] });
        child.stdout.on("data", (chunk) => reader.push(chunk));
        child.on("error", reject);
        child.on("close", () => {
            try {
                const result = reader.finish();
                resolve({ result, wall: (performance.now() - started) / 1000, peakKb: Number(readFileSync(report, "utf8").trim().split("\n").pop()) });
            } catch (error) {
                reject(error);
            }
        });
        for (const part of encodeRequest(request, audio))
            child.stdin.write(part);
        child.stdin.end();
    });
}

const folder = mkdtempSync(join(tmpdir(), "velko-stems-"));
try {
    // The engine looks for the stem model beside itself: a copy of it in a folder with the model.
    const withModel = join(folder, "velko-engine");
    copyFileSync(engine, withModel);
    symlinkSync(join(dirname(engine), "libonnxruntime.so.1"), join(folder, "libonnxruntime.so.1"));
    console.log(execFileSync("/usr/bin/python3", [MAKE_MODEL, join(folder, STEM_MODEL_FILE)], { encoding: "utf8" }).trim());

    const file = join(folder, "song.flac");
    // Two chords and a tick twice a second (commas inside a filter's arguments are escaped).
    const signal = "0.2*sin(2*PI*220*t)+0.1*sin(2*PI*330*t)+0.1*lt(mod(t\\,0.5)\\,0.02)*sin(2*PI*3000*t)"
        + "|0.2*sin(2*PI*277.18*t)+0.1*sin(2*PI*440*t)+0.1*lt(mod(t\\,0.5)\\,0.02)*sin(2*PI*2500*t)";
    execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-f", "lavfi", "-i", `aevalsrc=${signal}:s=44100:d=${minutes * 60}`, "-ac", "2", file]);
    const audio = readFileSync(file);

    const report = join(folder, "time.txt");
    const fullMix = await runTimed(withModel, { stem: 0 }, audio, report);
    const instrumental = await runTimed(withModel, { stem: 2 }, audio, report);
    execFileSync("/usr/bin/python3", [MAKE_MODEL, join(folder, STEM_MODEL_FILE), "--identity"]);
    const jobOnly = await runTimed(withModel, { stem: 2 }, audio, report);
    for (const run of [instrumental, jobOnly])
        if (run.result.state !== "done" || run.result.stemAudio.length === 0)
            throw new Error(`no stem came back: ${run.result.reason || "the engine gave no stem audio"}`);

    const mb = (kb) => `${(kb / 1024).toFixed(0)} MB`;
    console.log(`${minutes}-minute stereo file: full mix ${fullMix.wall.toFixed(1)} s (peak ${mb(fullMix.peakKb)}), `
        + `instrumental ${instrumental.wall.toFixed(1)} s (peak ${mb(instrumental.peakKb)}), `
        + `${(instrumental.result.stemAudio.length / 44100).toFixed(1)} s of stem audio`);
    console.log(`  with a model that costs nothing: ${jobOnly.wall.toFixed(1)} s, peak ${mb(jobOnly.peakKb)} (the job's own buffers)`);
    console.log(`separation and percussion pass: ${((instrumental.wall - fullMix.wall) / minutes).toFixed(1)} s per minute of audio`);
} finally {
    rmSync(folder, { recursive: true, force: true });
}
