// Memory of the velko command and of its engine on one very long file: a WAV of the demo clip
// played over and over to the size asked (2.5 GB by default, past what one read can take), of
// which the engine reads its first 40,000,000 frames.
//
// usage: node bench/bench-long-file.mjs ENGINE [--gigabytes N] [--velko PATH]
// Prints the wall time and, per process, the peak resident memory sampled every 50 ms, split into
// the process's own memory (anonymous) and file pages it maps (the page cache's, which the kernel
// may drop at any time).

import { execFileSync, spawn } from "node:child_process";
import { closeSync, mkdtempSync, openSync, readFileSync, rmSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const DEMO = fileURLToPath(new URL("../demo/demo.flac", import.meta.url));
const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const engine = args[0];
const gigabytes = Number(option("--gigabytes", "2.5"));
const velko = option("--velko", fileURLToPath(new URL("../cli/velko.mjs", import.meta.url)));

if (!engine || !(gigabytes > 0 && gigabytes < 4)) {
    console.error("usage: node bench/bench-long-file.mjs ENGINE [--gigabytes N (under 4)] [--velko PATH]");
    process.exit(2);
}

/** A 16-bit stereo 44.1 kHz WAV of `bytes` audio bytes: the demo clip, repeated. */
function writeLongWav(path, bytes) {
    const pcm = execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-i", DEMO, "-f", "s16le", "-ac", "2", "-ar", "44100", "-"],
        { maxBuffer: 1 << 30 });
    const header = Buffer.alloc(44);
    header.write("RIFF", 0);
    header.writeUInt32LE(36 + bytes, 4);
    header.write("WAVEfmt ", 8);
    header.writeUInt32LE(16, 16);
    header.writeUInt16LE(1, 20);
    header.writeUInt16LE(2, 22);
    header.writeUInt32LE(44100, 24);
    header.writeUInt32LE(44100 * 4, 28);
    header.writeUInt16LE(4, 32);
    header.writeUInt16LE(16, 34);
    header.write("data", 36);
    header.writeUInt32LE(bytes, 40);
    const fd = openSync(path, "w");
    writeSync(fd, header);
    for (let left = bytes; left > 0; left -= Math.min(left, pcm.length))
        writeSync(fd, pcm, 0, Math.min(left, pcm.length));
    closeSync(fd);
}

/** Resident memory of a process now, in kB: { anon, file }; null once it has gone. */
function residentOf(pid) {
    try {
        const status = readFileSync(`/proc/${pid}/status`, "utf8");
        const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, "m"))?.[1] ?? 0);
        return { anon: field("RssAnon"), file: field("RssFile") + field("RssShmem") };
    } catch {
        return null;
    }
}

function childrenOf(pid) {
    try {
        return readFileSync(`/proc/${pid}/task/${pid}/children`, "utf8").trim().split(/\s+/).filter(Boolean).map(Number);
    } catch {
        return [];
    }
}

const folder = mkdtempSync(join(tmpdir(), "velko-long-"));
try {
    const file = join(folder, "long.wav");
    const bytes = Math.floor((gigabytes * 1e9) / 4) * 4;
    writeLongWav(file, bytes);

    const peaks = { velko: { anon: 0, file: 0, total: 0 }, engine: { anon: 0, file: 0, total: 0 } };
    const note = (peak, now) => {
        peak.anon = Math.max(peak.anon, now.anon);
        peak.file = Math.max(peak.file, now.file);
        peak.total = Math.max(peak.total, now.anon + now.file);
    };
    const started = performance.now();
    const child = spawn(process.execPath, [velko, "--json", file], {
        env: { ...process.env, VELKO_ENGINE: engine }, stdio: ["ignore", "pipe", "pipe"],
    });
    let output = "";
    let errors = "";
    child.stdout.on("data", (chunk) => { output += chunk; });
    child.stderr.on("data", (chunk) => { errors += chunk; });
    const sampler = setInterval(() => {
        const own = residentOf(child.pid);
        if (own)
            note(peaks.velko, own);
        for (const pid of childrenOf(child.pid)) {
            const engineNow = residentOf(pid);
            if (engineNow)
                note(peaks.engine, engineNow);
        }
    }, 50);
    const status = await new Promise((resolve) => child.on("close", resolve));
    clearInterval(sampler);
    const wall = (performance.now() - started) / 1000;
    if (status !== 0)
        throw new Error(`velko failed: ${errors.trim()}`);
    const notes = JSON.parse(output).notes.length;

    const mb = (kb) => `${(kb / 1024).toFixed(0)} MB`;
    const line = (name, peak) =>
        `  ${name.padEnd(7)} peak ${mb(peak.total)} resident: own ${mb(peak.anon)}, mapped file pages ${mb(peak.file)}`;
    console.log(`long file: ${(bytes / 1e9).toFixed(2)} GB WAV (${(bytes / 4 / 44100 / 3600).toFixed(2)} h), `
        + `${notes} notes from its first 40,000,000 frames in ${wall.toFixed(1)} s`);
    console.log(line("velko", peaks.velko));
    console.log(line("engine", peaks.engine));
} finally {
    rmSync(folder, { recursive: true, force: true });
}
