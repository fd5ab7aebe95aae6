// Mutation fuzzing of the engine program: small valid files of every format it reads (made here
// with ffmpeg from one short tone) are damaged at random, seeded, and each is handed to a fresh
// engine process. Every answer must be a well-formed result: "done" with finite activations, or
// "failed" with a reason. A crash, a hang or a malformed answer fails the run, names the case and
// keeps its file (in $TMPDIR/velko-fuzz-problems) to replay.
//
// usage: node tests/fuzz/engine-fuzz.mjs ENGINE [--seconds N] [--seed N]   (60 s, seed 1 by default)

import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { encodeRequest, ResponseReader } from "../../cli/engine-protocol.mjs";
import { seededRandom } from "../support/seeded-random.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? Number(args[args.indexOf(name) + 1]) : fallback);
const engine = args.find((a, i) => !a.startsWith("--") && !args[i - 1]?.startsWith("--")) ?? process.env.VELKO_ENGINE;
if (!engine) {
    console.error("usage: node tests/fuzz/engine-fuzz.mjs ENGINE [--seconds N] [--seed N]");
    process.exit(2);
}
const seconds = option("--seconds", 60);
const seed = option("--seed", 1);
const HANG_MS = 30000;

const FORMATS = [
    ["wav", ["-c:a", "pcm_s16le"]], ["float.wav", ["-c:a", "pcm_f32le"]], ["aiff", ["-c:a", "pcm_s16be"]],
    ["flac", ["-c:a", "flac"]], ["mp3", ["-c:a", "libmp3lame", "-b:a", "64k"]], ["ogg", ["-c:a", "libvorbis"]],
    ["m4a", ["-c:a", "aac", "-b:a", "64k"]],
];

/** The seed corpus: a third of a second of a two-note chord in every format, stereo at 22,050 Hz. */
function corpus(folder) {
    return FORMATS.map(([extension, codec]) => {
        const file = join(folder, `seed.${extension}`);
        execFileSync("ffmpeg", ["-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
            "-i", "aevalsrc=0.4*sin(2*PI*440*t)+0.3*sin(2*PI*659*t)|0.4*sin(2*PI*440*t):s=22050:d=0.35",
            ...codec, file]);
        return { name: extension, bytes: readFileSync(file) };
    });
}

const EXTREMES = [0x00000000, 0xffffffff, 0x7fffffff, 0x80000000, 0x00010000, 0xfffffffe];

/** One seeded damage to a copy of `bytes`, and its description. */
function mutate(bytes, random) {
    const at = () => Math.floor(random() * bytes.length);
    const copy = Buffer.from(bytes);
    switch (Math.floor(random() * 6)) {
        case 0: {
            const flips = 1 + Math.floor(random() * 8);
            for (let i = 0; i < flips; i++)
                copy[at()] ^= 1 << Math.floor(random() * 8);
            return { bytes: copy, how: `${flips} bit flips` };
        }
        case 1: {
            const start = at(), fill = [0, 0xff, Math.floor(random() * 256)][Math.floor(random() * 3)];
            copy.fill(fill, start, Math.min(copy.length, start + 1 + Math.floor(random() * 8)));
            return { bytes: copy, how: `bytes set to ${fill} at ${start}` };
        }
        case 2: {
            const start = Math.min(at(), Math.max(0, copy.length - 4));
            const value = EXTREMES[Math.floor(random() * EXTREMES.length)];
            copy.writeUInt32LE(value, start);
            return { bytes: copy, how: `0x${value.toString(16)} written at ${start}` };
        }
        case 3: {
            const length = at();
            return { bytes: copy.subarray(0, length), how: `cut at ${length}` };
        }
        case 4: {
            const start = at(), length = 1 + Math.floor(random() * 512);
            return { bytes: Buffer.concat([copy.subarray(0, start), copy.subarray(start, start + length), copy.subarray(start)]), how: `${length} bytes repeated at ${start}` };
        }
        default: {
            const start = at(), junk = Buffer.from(Array.from({ length: 1 + Math.floor(random() * 64) }, () => Math.floor(random() * 256)));
            return { bytes: Buffer.concat([copy.subarray(0, start), junk, copy.subarray(start)]), how: `${junk.length} random bytes inserted at ${start}` };
        }
    }
}

/** One engine run: "done", "failed", or what went wrong ("crashed by SIG…", "hung", "malformed: …"). */
function runOnce(bytes, request) {
    return new Promise((resolve) => {
        const child = spawn(engine, [], { stdio: ["pipe", "pipe", "ignore"] });
        const reader = new ResponseReader();
        const timer = setTimeout(() => child.kill("SIGKILL"), HANG_MS);
        let hung = false;
        timer.unref?.();
        child.stdout.on("data", (chunk) => reader.push(chunk));
        child.stdin.on("error", () => {});
        child.on("close", (code, signal) => {
            clearTimeout(timer);
            hung = signal === "SIGKILL";
            if (hung)
                return resolve({ outcome: "hung" });
            if (signal)
                return resolve({ outcome: `crashed by ${signal}` });
            try {
                const result = reader.finish();
                if (result.state === "failed")
                    return resolve({ outcome: result.reason ? "failed" : "malformed: a failure without a reason" });
                const finite = [result.frames, result.onsets, result.contours].every((values) => values.every(Number.isFinite));
                resolve({ outcome: finite ? "done" : "malformed: non-finite activations" });
            } catch (error) {
                resolve({ outcome: `malformed: ${error.message} (exit ${code})` });
            }
        });
        for (const part of encodeRequest(request, bytes))
            child.stdin.write(part);
        child.stdin.end();
    });
}

const folder = mkdtempSync(join(tmpdir(), "velko-fuzz-"));
try {
    const seeds = corpus(folder);
    const random = seededRandom(seed);
    const requests = [{}, { mono: true }, { highPassHz: 80, lowPassHz: 4000, semitones: 3 }];
    const tally = new Map();
    const problems = [];
    let cases = 0;
    const started = Date.now();

    // The unharmed seeds first: each must transcribe.
    for (const s of seeds) {
        const { outcome } = await runOnce(s.bytes, {});
        if (outcome !== "done")
            problems.push(`the unharmed ${s.name} file: ${outcome}`);
    }
    while (Date.now() - started < seconds * 1000) {
        const s = seeds[Math.floor(random() * seeds.length)];
        const request = requests[Math.floor(random() * requests.length)];
        const mutant = mutate(s.bytes, random);
        const { outcome } = await runOnce(mutant.bytes, request);
        cases++;
        const kind = outcome === "done" || outcome === "failed" ? outcome : "problem";
        tally.set(kind, (tally.get(kind) ?? 0) + 1);
        if (kind === "problem") {
            const keep = join(tmpdir(), "velko-fuzz-problems");
            mkdirSync(keep, { recursive: true });
            const kept = join(keep, `seed${seed}-case${cases}.${s.name}`);
            writeFileSync(kept, mutant.bytes);
            problems.push(`case ${cases} (${s.name}, ${mutant.how}, request ${JSON.stringify(request)}): ${outcome}; kept as ${kept}`);
        }
    }
    const minutes = (Date.now() - started) / 60000;
    console.log(`engine fuzz, seed ${seed}: ${cases} damaged files in ${(minutes * 60).toFixed(0)} s (${(cases / minutes).toFixed(0)} per minute); ` +
                `${tally.get("done") ?? 0} transcribed, ${tally.get("failed") ?? 0} refused with a reason, ${problems.length} problems`);
    for (const problem of problems)
        console.log(`FAIL ${problem}`);
    process.exitCode = problems.length === 0 && cases > 0 ? 0 : 1;
} finally {
    rmSync(folder, { recursive: true, force: true });
}
