// Whether two engine programs give the same notes: the demo clip and every clip of the accuracy
// material (both sets of accuracy-gm.mjs), through velko's own path with its defaults, once per
// engine. Prints each file that differs and how; exits 1 when any does.
//
// usage: node bench/compare-engines.mjs ENGINE_A ENGINE_B [--sound-font PATH]

import { mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

import { reshape, segment } from "../WebUI/js/transcribe.js";
import { activationsOf, EngineSession } from "../cli/engine-protocol.mjs";
import { clips, DEFAULT_SOUND_FONT, renderClip, SETS } from "./gm-material.mjs";
import { parseArgs, settingsFor } from "../cli/velko-options.mjs";

const args = process.argv.slice(2);
const [first, second] = args;
const soundFont = args.includes("--sound-font") ? args[args.indexOf("--sound-font") + 1] : DEFAULT_SOUND_FONT;
if (!first || !second) {
    console.error("usage: node bench/compare-engines.mjs ENGINE_A ENGINE_B [--sound-font PATH]");
    process.exit(2);
}

const DEMO = fileURLToPath(new URL("../demo/demo.flac", import.meta.url));

async function notesOf(engine, file) {
    const { request, heavy, light } = settingsFor(parseArgs([file]), file);
    const result = await engine.run(request, { path: file, size: statSync(file).size });
    if (result.state !== "done")
        throw new Error(`${file}: ${result.reason}`);
    return reshape(segment(activationsOf(result), heavy), light);
}

const folder = mkdtempSync(join(tmpdir(), "velko-compare-"));
const engines = [new EngineSession(first), new EngineSession(second)];
try {
    const files = [DEMO];
    for (const set of SETS)
        clips(set.seed, set.alt).forEach((clip, index) => files.push(renderClip(clip, folder, `-${set.name}-${index}`, soundFont).file));

    let differing = 0, notes = 0;
    for (const file of files) {
        const [a, b] = [await notesOf(engines[0], file), await notesOf(engines[1], file)];
        notes += a.length;
        const key = (n) => `${n.pitch}@${n.start.toFixed(6)}+${n.dur.toFixed(6)}v${n.vel}`;
        const left = a.map(key), right = b.map(key);
        const onlyA = left.filter((k) => !right.includes(k));
        const onlyB = right.filter((k) => !left.includes(k));
        if (onlyA.length || onlyB.length) {
            differing++;
            console.log(`DIFFERS ${file}: only the first: ${onlyA.join(" ") || "-"}; only the second: ${onlyB.join(" ") || "-"}`);
        }
    }
    console.log(`${files.length} files, ${notes} notes: ${differing === 0 ? "the same notes from both engines" : `${differing} files differ`}`);
    process.exitCode = differing === 0 ? 0 : 1;
} finally {
    engines.forEach((engine) => engine.close());
    rmSync(folder, { recursive: true, force: true });
}
