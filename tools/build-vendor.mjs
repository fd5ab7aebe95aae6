// Produces the page's third-party files under WebUI/vendor/ from the installed npm packages.
// They are build outputs, never committed; the folder layout mirrors the URLs the page uses
// (vendor/basic-pitch-notes.js, vendor/basic-pitch.js, vendor/tfjs/..., vendor/model/...), so a
// copy of WebUI/ works as a developer folder too.
//
// The Basic Pitch library is bundled twice: its note creation alone (basic-pitch-notes.js), which
// the note pipeline imports and which needs no TensorFlow.js, and its model wrapper
// (basic-pitch.js), which imports TensorFlow.js and is loaded only when the in-page engine warms up.
// TensorFlow.js's WebAssembly backend (vendor/tfjs/tf-backend-wasm.js with its two binaries) is
// bundled for the browser against the page's one TensorFlow.js.
//
//   node tools/build-vendor.mjs [output folder]

import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const modules = path.join(root, "node_modules");
const outDir = path.resolve(process.argv[2] ?? path.join(root, "WebUI", "vendor"));

const basicPitchDir = path.join(modules, "@spotify", "basic-pitch");
const tfjsFile = path.join(modules, "@tensorflow", "tfjs", "dist", "tf.fesm.js");
const wasmBackendDir = path.join(modules, "@tensorflow", "tfjs-backend-wasm");
// The threaded binary is left out: it needs a cross-origin isolated page, which the editor never is.
const WASM_BINARIES = ["tfjs-backend-wasm.wasm", "tfjs-backend-wasm-simd.wasm"];

function fail(message) {
    console.error(`build-vendor: ${message}`);
    process.exit(1);
}

function requireFile(file) {
    if (!existsSync(file))
        fail(`${path.relative(root, file)} is missing; run scripts/setup.sh first`);
    return file;
}

// Every bundle must share the one TensorFlow.js the page loads through its import map, so imports
// of it (or of its core, which it re-exports whole) stay the bare import "@tensorflow/tfjs". Basic
// Pitch depends on its own TensorFlow.js 3.x, installed beside it: anything reaching into that
// nested copy stops the build.
const shareThePagesTensorflow = {
    name: "share-the-pages-tensorflow",
    setup(build) {
        build.onResolve({ filter: /^@tensorflow\/tfjs(-core)?$/ }, () => ({ path: "@tensorflow/tfjs", external: true }));
    },
};

// The note-creation module imports the library's MIDI file writer at its top, but the three
// functions the pipeline takes never use it (the page writes its own MIDI files): a stand-in that
// refuses to be used keeps 80 KB of unused code out of every import of the note pipeline.
const leaveOutMidiWriter = {
    name: "leave-out-midi-writer",
    setup(build) {
        build.onResolve({ filter: /^@tonejs\/midi$/ }, () => ({ path: "midi-writer", namespace: "stand-in" }));
        build.onLoad({ filter: /.*/, namespace: "stand-in" }, () => ({
            contents: 'export class Midi { constructor() { throw new Error("the MIDI writer is not bundled"); } }',
        }));
    },
};

// What each bundle exports, and the only package it may leave for the page to import.
const BUNDLES = [
    {
        file: "basic-pitch-notes.js",
        from: basicPitchDir,
        source: 'export { addPitchBendsToNoteEvents, noteFramesToTime, outputToNotesPoly } from "./esm/toMidi.js";',
        external: [],
        plugins: [leaveOutMidiWriter],
    },
    {
        file: "basic-pitch.js",
        from: basicPitchDir,
        source: 'export { BasicPitch } from "./esm/inference.js";',
        external: ["@tensorflow/tfjs"],
        plugins: [],
    },
    {
        file: path.join("tfjs", "tf-backend-wasm.js"),
        from: wasmBackendDir,
        source: 'export { setWasmPaths } from "@tensorflow/tfjs-backend-wasm";',
        external: ["@tensorflow/tfjs"],
        plugins: [],
    },
];

async function bundleForThePage(bundle, target) {
    const esbuild = await import("esbuild").catch(() => fail("esbuild is not installed; run scripts/setup.sh first"));
    requireFile(path.join(bundle.from, "package.json"));
    const result = await esbuild.build({
        stdin: { contents: bundle.source, resolveDir: bundle.from, sourcefile: `${path.basename(bundle.file)} entry` },
        bundle: true,
        format: "esm",
        platform: "browser",
        target: "es2020",
        outfile: target,
        // Module paths, which esbuild writes into the bundle as comments, stay relative to the
        // checkout, so the bundle is the same whatever folder the build runs in.
        absWorkingDir: root,
        preserveSymlinks: true,
        metafile: true,
        logLevel: "warning",
        legalComments: "inline",
        banner: { js: `// Bundled from ${path.relative(modules, bundle.from)} by tools/build-vendor.mjs. Do not edit.` },
        plugins: [shareThePagesTensorflow, ...bundle.plugins],
    });

    const nested = path.join("@spotify", "basic-pitch", "node_modules");
    const pulled = Object.keys(result.metafile.inputs).filter((input) => input.includes(nested));
    if (pulled.length > 0)
        fail(`${bundle.file} pulls Basic Pitch's nested packages: ${pulled.join(", ")}`);

    const imports = Object.values(result.metafile.outputs).flatMap((output) => output.imports);
    const external = imports.filter((entry) => entry.external).map((entry) => entry.path);
    if (external.some((name) => !bundle.external.includes(name)))
        fail(`unexpected external imports in ${bundle.file}: ${external.join(", ")}`);
}

// Copies only when the content differs, so an unchanged file keeps its time stamp and the
// resources embedded from it are not rebuilt.
async function copyIfChanged(from, to) {
    const data = await readFile(requireFile(from));
    const old = existsSync(to) ? await readFile(to) : null;
    if (old === null || !old.equals(data))
        await writeFile(to, data);
}

async function main() {
    await mkdir(path.join(outDir, "tfjs"), { recursive: true });
    await mkdir(path.join(outDir, "model"), { recursive: true });

    await copyIfChanged(tfjsFile, path.join(outDir, "tfjs", "tf.fesm.js"));
    for (const name of ["model.json", "group1-shard1of1.bin"])
        await copyIfChanged(path.join(basicPitchDir, "model", name), path.join(outDir, "model", name));
    for (const name of WASM_BINARIES)
        await copyIfChanged(path.join(wasmBackendDir, "dist", name), path.join(outDir, "tfjs", name));

    // esbuild writes its output unconditionally; bundle to a scratch file and keep the time
    // stamp of an identical bundle.
    for (const bundle of BUNDLES) {
        const target = path.join(outDir, bundle.file);
        const scratch = `${target}.tmp`;
        await bundleForThePage(bundle, scratch);
        await copyIfChanged(scratch, target);
        await rm(scratch, { force: true });
    }

    console.log(`build-vendor: wrote ${path.relative(root, outDir) || outDir}`);
}

main().catch((error) => fail(error?.stack ?? String(error)));
