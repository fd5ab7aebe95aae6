// The batch panel in Chromium with a scripted native side: each listed file read, transcribed,
// shaped and written, with the row and summary texts a user reads.

import assert from "node:assert/strict";
import { after, describe, test } from "node:test";

import { readMidi } from "../js/fixtures.mjs";
import { activationBlob, silentBlob } from "./fixtures.mjs";
import { closeBrowser } from "./harness.mjs";
import { withUi } from "./ui.mjs";

after(closeBrowser);

/**
 * Scripts the native side of a batch: `plan` maps a path to what happens to it ("notes", "silent",
 * "fail", "refuse", "unreadable", "unwritable", "timeout"); `hold(path)` makes its read wait until
 * the returned release is called. Written files are collected in `written` (path → MIDI bytes).
 */
function scriptBatch(fake, plan) {
    const written = new Map();
    const held = new Map();
    let current = null;
    fake.answers.batchReadFile = async ([path]) => {
        await held.get(path)?.promise;
        if (plan[path] === "unreadable")
            return { ok: false };
        current = path;
        fake.blobs.set("batchinput.wav", new Uint8Array(8));
        return { ok: true, url: "batchinput.wav" };
    };
    fake.answers.batchWriteMidi = ([b64, path]) => {
        if (plan[current] === "unwritable")
            return { ok: false };
        written.set(path, Buffer.from(b64, "base64"));
        return { ok: true };
    };
    fake.transcribe = () => {
        const path = current;
        const what = plan[path] ?? "notes";
        if (what === "refuse")
            return { ok: false };
        setTimeout(() => {
            if (what === "fail")
                fake.emit("native-fail", { reason: "cannot decode" });
            else if (what !== "timeout")
                answerWith(fake, what === "silent" ? silentBlob() : activationBlob());
        }, 20);
        return { ok: true };
    };
    return {
        written,
        hold(path) {
            let release;
            const promise = new Promise((resolve) => { release = resolve; });
            held.set(path, { promise });
            return () => { held.delete(path); release(); };
        },
    };
}

function answerWith(fake, blob, url = "bp-out.bin") {
    fake.blobs.set(url, blob.bytes);
    return fake.emit("native-done", { url, n: blob.n, timeScale: 1, tuning: 0 });
}

const picked = (...paths) => ({ files: paths.map((path) => ({ path, name: path.slice(path.lastIndexOf("/") + 1) })) });

/** Opens the panel (unless open) and adds `files` through the picker. */
async function openPanel(ui, files) {
    ui.fake.answers.batchPickInputs = () => files;
    if (await ui.page.$eval("#batch-overlay", (el) => el.hidden))
        await ui.page.click("#btn-batch");
    await ui.page.click("#batch-add-files");
    await ui.page.waitForFunction((n) => document.querySelectorAll("#batch-list .batch-item").length === n, files.files.length);
}

const rows = (ui) => ui.page.$$eval("#batch-list .batch-item", (items) => items.map((row) => ({
    name: row.querySelector(".batch-name").textContent,
    bpm: row.querySelector(".batch-bpm")?.textContent ?? null,
    status: row.className.replace("batch-item", "").trim(),
    note: row.querySelector(".batch-note").textContent,
})));

async function runToEnd(ui, timeout = 30000) {
    await ui.page.click("#batch-start");
    await ui.page.waitForFunction(() => document.getElementById("batch-status").textContent.startsWith("Done"), null, { timeout });
}

/** Tempo in BPM, key signature present, and whether every note starts on a 1/16 step. */
function describeMidi(bytes) {
    const midi = readMidi(bytes);
    const tempo = midi.events.find((e) => e.meta === 0x51).data;
    const ons = midi.events.filter((e) => e.status === 0x90);
    return {
        bpm: Math.round(60e6 / ((tempo[0] << 16) | (tempo[1] << 8) | tempo[2])),
        keySignature: midi.events.some((e) => e.meta === 0x59),
        onGrid: ons.every((e) => e.tick % 120 === 0),
        notes: ons.length,
    };
}

describe("batch conversion", () => {
    test("a mixed run: each row says what happened, the summary counts, tempo names quantize", async () => {
        await withUi({}, async (ui) => {
            const plan = {
                "/music/drums_128bpm.wav": "notes", "/music/pad.wav": "notes", "/music/quiet.wav": "silent",
                "/music/broken.wav": "fail", "/music/refused.wav": "refuse", "/music/locked.wav": "unreadable",
                "/music/readonly.wav": "unwritable",
            };
            const batch = scriptBatch(ui.fake, plan);
            await ui.set("m-key", "C");
            await ui.set("m-quant", "0.125");
            await openPanel(ui, picked(...Object.keys(plan)));
            assert.equal(await ui.text("batch-count"), "7 files");
            await runToEnd(ui);

            assert.deepEqual(await rows(ui), [
                { name: "drums_128bpm.wav", bpm: "128 BPM", status: "done", note: "3 notes · quantized" },
                { name: "pad.wav", bpm: null, status: "done", note: "3 notes" },
                { name: "quiet.wav", bpm: null, status: "fail", note: "no notes" },
                { name: "broken.wav", bpm: null, status: "fail", note: "transcribe failed" },
                { name: "refused.wav", bpm: null, status: "fail", note: "transcribe failed" },
                { name: "locked.wav", bpm: null, status: "fail", note: "read failed" },
                { name: "readonly.wav", bpm: null, status: "fail", note: "write failed" },
            ]);
            assert.equal(await ui.text("batch-status"), "Done — 2 exported, 5 failed.");
            assert.equal(await ui.page.$eval("#batch-prog-bar", (el) => el.style.width), "100%");
            assert.equal(await ui.page.$eval("#batch-open-folder", (el) => el.hidden), false);
            assert.equal(await ui.page.$eval("#batch-done-close", (el) => el.hidden), false);
            assert.equal(await ui.page.$eval("#batch-start", (el) => el.disabled), true);

            assert.deepEqual([...batch.written.keys()], ["/music/drums_128bpm.mid", "/music/pad.mid"]);
            const drums = describeMidi(batch.written.get("/music/drums_128bpm.mid"));
            const pad = describeMidi(batch.written.get("/music/pad.mid"));
            assert.deepEqual(drums, { bpm: 128, keySignature: false, onGrid: true, notes: 3 });
            assert.equal(pad.bpm, 120);
            assert.equal(pad.keySignature, false, "no key signature, even with the Key control set");

            // Every batch job asks for the full mix without focus band, with the native defaults.
            for (const args of ui.fake.callsOf("transcribeNative"))
                assert.deepEqual(args, ["", "batchinput.wav", 0, 0, 0]);
            assert.ok(ui.fake.freed.filter((key) => key === "batchinput.wav").length >= 5, "input blobs freed");
            await ui.page.click("#batch-open-folder");
            assert.deepEqual(ui.fake.callsOf("openFolder"), [["/music"]]);
        });
    });

    test("without quantize-by-name a tempo name sets the tempo only; a chosen folder takes every file", async () => {
        await withUi({}, async (ui) => {
            const batch = scriptBatch(ui.fake, {});
            await ui.page.click("#btn-batch");
            await ui.page.click("#batch-quant");
            ui.fake.answers.batchPickOutputDir = () => ({ path: "/out/" });
            await ui.page.click("#batch-out-choose");
            await ui.page.waitForFunction(() => document.getElementById("batch-out-label").textContent === "/out/");
            assert.equal(await ui.page.$eval("#batch-out-reset", (el) => el.hidden), false);
            await openPanel(ui, picked("/a/drums_128bpm.wav", "/b/odd\\dir/x.wav"));
            await runToEnd(ui);
            assert.deepEqual([...batch.written.keys()], ["/out/drums_128bpm.mid", "/out/x.mid"]);
            const drums = describeMidi(batch.written.get("/out/drums_128bpm.mid"));
            assert.equal(drums.bpm, 128);
            assert.equal((await rows(ui))[0].note, "3 notes");
        });
    });

    test("names: a.wav and a.flac both keep their MIDI; a backslash is part of a name", async () => {
        await withUi({}, async (ui) => {
            const batch = scriptBatch(ui.fake, {});
            await ui.page.click("#btn-batch");
            await openPanel(ui, picked("/music/a.wav", "/music/a.flac", "/music/odd\\dir/x.wav", "/music/back\\slash.wav"));
            await runToEnd(ui);
            assert.deepEqual([...batch.written.keys()],
                             ["/music/a.mid", "/music/a (2).mid", "/music/odd\\dir/x.mid", "/music/back\\slash.mid"]);
            assert.equal((await rows(ui))[1].note, "3 notes → a (2).mid");
            assert.equal(await ui.text("batch-status"), "Done — 4 exported.");
        });
    });

    test("a file picked twice is listed once; Clear all and Start wait for the run", async () => {
        await withUi({}, async (ui) => {
            const batch = scriptBatch(ui.fake, {});
            await ui.page.click("#btn-batch");
            await openPanel(ui, picked("/m/one.wav", "/m/two.wav"));
            await ui.page.click("#batch-add-files");
            await ui.page.click("#batch-add-folder");
            assert.equal(await ui.text("batch-count"), "2 files");
            assert.deepEqual(ui.fake.callsOf("batchPickInputs"), [["files"], ["files"], ["folder"]]);

            const release = batch.hold("/m/one.wav");
            await ui.page.click("#batch-start");
            await ui.page.waitForFunction(() => document.getElementById("batch-status").textContent === "Processing 1 / 2…");
            assert.equal(await ui.page.$eval("#batch-clear", (el) => el.hidden), true);
            assert.equal(await ui.page.$eval("#batch-start", (el) => el.disabled), true);
            await ui.page.click("#batch-close");
            assert.equal(await ui.page.$eval("#batch-overlay", (el) => el.hidden), false, "no closing during a run");

            // Added during the run: processed by the same run.
            ui.fake.answers.batchPickInputs = () => picked("/m/two.wav", "/m/three.wav");
            await ui.page.click("#batch-add-files");
            release();
            await ui.page.waitForFunction(() => document.getElementById("batch-status").textContent.startsWith("Done"));
            assert.equal(await ui.text("batch-status"), "Done — 3 exported.");
            assert.equal(batch.written.size, 3);
            await ui.page.click("#batch-done-close");
            assert.equal(await ui.page.$eval("#batch-overlay", (el) => el.hidden), true);
        });
    });

    test("a file that takes over three minutes fails, and its late result is not the next file's", async () => {
        await withUi({ beforeLoad: (page) => page.clock.install() }, async (ui) => {
            const batch = scriptBatch(ui.fake, { "/m/slow.wav": "timeout" });
            await ui.page.click("#btn-batch");
            await openPanel(ui, picked("/m/slow.wav", "/m/next.wav"));
            const releaseNext = batch.hold("/m/next.wav");
            await ui.page.click("#batch-start");
            await ui.fake.waitFor((f) => f.callsOf("transcribeNative").length === 1, "the slow file's job");
            await ui.page.clock.fastForward(181000);
            await ui.page.waitForFunction(() => document.querySelector("#batch-list .batch-item.fail") !== null);

            // The slow job's result arrives while the next file is still being read.
            ui.fake.blobs.set("late.bin", activationBlob().bytes);
            await ui.fake.emit("native-done", { url: "late.bin", n: 200, timeScale: 1, tuning: 0 });
            assert.ok(!ui.fake.fetched.includes("late.bin"), "nobody takes the late result");
            releaseNext();
            await ui.page.waitForFunction(() => document.getElementById("batch-status").textContent.startsWith("Done"));

            assert.deepEqual((await rows(ui)).map((r) => [r.status, r.note]), [["fail", "transcribe failed"], ["done", "3 notes"]]);
            assert.equal(await ui.text("batch-status"), "Done — 1 exported, 1 failed.");
            assert.ok(ui.fake.freed.includes("batchinput.wav"));
        });
    });

    test("one failed file: the summary says so and there is no folder to open", async () => {
        await withUi({}, async (ui) => {
            scriptBatch(ui.fake, { "/m/bad.wav": "fail" });
            await ui.page.click("#btn-batch");
            assert.equal(await ui.text("batch-count"), "No files yet");
            assert.equal(await ui.page.$eval("#batch-start", (el) => el.disabled), true);
            await openPanel(ui, picked("/m/bad.wav"));
            assert.equal(await ui.text("batch-count"), "1 file");
            await runToEnd(ui);
            assert.equal(await ui.text("batch-status"), "Done — 0 exported, 1 failed.");
            assert.equal(await ui.page.$eval("#batch-open-folder", (el) => el.hidden), true);
        });
    });
});
