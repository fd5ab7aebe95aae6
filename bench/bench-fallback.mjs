// Times the page's in-page engine per TensorFlow.js backend in Debian's Chromium: real-time factor
// of a second run on the demo clip (the first one compiles shaders or kernels), and the largest
// difference of its activations from the native engine's on the same prepared audio.
//
//   node bench/bench-fallback.mjs [ENGINE]

import { execFileSync } from "node:child_process";
import path from "node:path";

import { openPage, ROOT } from "../tests/browser/harness.mjs";
import { runEngine } from "../cli/engine-protocol.mjs";
import { wavBytes } from "../tests/support/synth-notes.mjs";

const engine = process.argv[2];
const BACKENDS = ["wasm", "cpu", "webgl"];
const clip = execFileSync("ffmpeg", ["-v", "error", "-i", path.join(ROOT, "demo/demo.flac"), "-ac", "2", "-f", "flac", "-"],
                          { maxBuffer: 64 << 20 });

async function measure(backend) {
    const session = await openPage({ "/js/app.js": path.join(ROOT, "tests/browser/pages/transcribe-app.js") }, { gpu: true });
    try {
        await session.page.waitForFunction(() => window.pageReady === true);
        return await session.page.evaluate(async ({ bytes, backend }) => {
            const t = window.transcribe;
            const tf = await window.loadTensorflow();
            const audio = await t.decodeTo22050(new Uint8Array(bytes).buffer, 0, 0, 0, false, 0);
            await t.warmup();
            if (!await tf.setBackend(backend).catch(() => false))
                return { backend, unavailable: true };
            await t.evaluate(audio);
            const started = performance.now();
            const raw = await t.evaluate(audio);
            const seconds = (performance.now() - started) / 1000;
            return {
                backend: t.backendName(), seconds, realTime: audio.duration / seconds,
                frames: raw.frames.map((row) => Array.from(row)), prepared: Array.from(audio.getChannelData(0)),
            };
        }, { bytes: Array.from(clip), backend });
    } finally {
        await session.close();
    }
}

let reference = null;
console.log("in-page engine in Chromium, demo clip (9.7 s):");
for (const backend of BACKENDS) {
    const result = await measure(backend);
    if (result.unavailable) {
        console.log(`  ${backend.padEnd(6)} unavailable`);
        continue;
    }
    let difference = "";
    if (engine) {
        reference ??= await runEngine(engine, { autoTune: false }, wavBytes(Float32Array.from(result.prepared), 22050, { float: true }));
        let largest = 0;
        result.frames.forEach((row, f) => row.forEach((v, c) => {
            largest = Math.max(largest, Math.abs(v - reference.frames[f * 88 + c]));
        }));
        difference = `, largest difference from native ${largest.toExponential(2)}`;
    }
    console.log(`  ${result.backend.padEnd(6)} ${result.realTime.toFixed(2)}x real time (${result.seconds.toFixed(2)} s)${difference}`);
}
