// Produces the page's third-party files under WebUI/vendor/ from the installed npm packages.
// They are build outputs, never committed; the folder layout mirrors the URLs the page uses
// (vendor/basic-pitch.js, vendor/tfjs/tf.fesm.js, vendor/model/...), so a copy of WebUI/
// works as a developer folder too.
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

function fail(message) {
    console.error(`build-vendor: ${message}`);
    process.exit(1);
}

function requireFile(file) {
    if (!existsSync(file))
        fail(`${path.relative(root, file)} is missing; run scripts/setup.sh first`);
    return file;
}

// Basic Pitch depends on its own TensorFlow.js 3.x, installed beside it. The page must share
// the one TensorFlow.js it loads through its import map, so every @tensorflow import stays a
// bare import and anything reaching into the nested copy stops the build.
const keepTensorflowExternal = {
    name: "keep-tensorflow-external",
    setup(build) {
        build.onResolve({ filter: /^@tensorflow\// }, (args) => ({ path: args.path, external: true }));
    },
};

async function bundleBasicPitch(target) {
    const esbuild = await import("esbuild").catch(() => fail("esbuild is not installed; run scripts/setup.sh first"));
    const result = await esbuild.build({
        entryPoints: [requireFile(path.join(basicPitchDir, "esm", "index.js"))],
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
        banner: { js: "// Bundled from @spotify/basic-pitch by tools/build-vendor.mjs. Do not edit." },
        plugins: [keepTensorflowExternal],
    });

    const nested = path.join("@spotify", "basic-pitch", "node_modules");
    const pulled = Object.keys(result.metafile.inputs).filter((input) => input.includes(nested));
    if (pulled.length > 0)
        fail(`the bundle pulls Basic Pitch's nested packages: ${pulled.join(", ")}`);

    const imports = Object.values(result.metafile.outputs).flatMap((output) => output.imports);
    const external = imports.filter((entry) => entry.external).map((entry) => entry.path);
    if (external.some((name) => name !== "@tensorflow/tfjs"))
        fail(`unexpected external imports in the bundle: ${external.join(", ")}`);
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

    // esbuild writes its output unconditionally; bundle to a scratch file and keep the time
    // stamp of an identical bundle.
    const bundle = path.join(outDir, "basic-pitch.js");
    const scratch = `${bundle}.tmp`;
    await bundleBasicPitch(scratch);
    await copyIfChanged(scratch, bundle);
    await rm(scratch, { force: true });

    console.log(`build-vendor: wrote ${path.relative(root, outDir) || outDir}`);
}

main().catch((error) => fail(error?.stack ?? String(error)));
