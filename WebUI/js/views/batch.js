// Batch conversion: the panel's list of files and its run, one file after another through the
// native engine with the workspace's current settings, each result written beside its source or
// into the chosen folder.
import { quietly } from "../services/bridge.js";
import { state } from "../services/state.js";
import * as T from "../transcribe.js";
import { heavyParams, lightParams } from "../ui/control-values.js";
import { $ } from "../ui/dom.js";

const BATCH_TIMEOUT_MS = 180000;
const SIXTEENTH = 0.0625;

const batch = {
    files: [],               // { path, name, bpm, status, note, row }
    outDir: null,            // null = next to each source file
    running: false,
    lastOutDir: null,
};

export async function addBatchInputs(mode) {
    const picked = await quietly("batchPickInputs", mode);
    if (!Array.isArray(picked?.files))
        return;
    for (const file of picked.files) {
        if (typeof file?.path !== "string" || !file.path || batch.files.some((item) => item.path === file.path))
            continue;
        const name = typeof file.name === "string" && file.name ? file.name : T.baseName(file.path);
        batch.files.push({ path: file.path, name, bpm: T.parseBpm(name), status: "", note: "" });
    }
    $("batch-open-folder").hidden = true;
    $("batch-done-close").hidden = true;
    renderBatch();
}

export function renderBatch() {
    const empty = batch.files.length === 0;
    $("batch-out-label").textContent = batch.outDir ?? "next to each original file";
    $("batch-out-reset").hidden = batch.outDir === null;
    $("batch-clear").hidden = empty || batch.running;
    $("batch-start").disabled = empty || batch.running;
    const count = batch.files.length;
    $("batch-count").textContent = empty ? "No files yet" : `${count} file${count > 1 ? "s" : ""}`;

    const list = $("batch-list");
    list.replaceChildren();
    if (empty) {
        const line = document.createElement("div");
        line.className = "batch-empty";
        line.textContent = "Add files or a folder to begin.";
        list.append(line);
        return;
    }
    for (const item of batch.files)
        list.append(batchRow(item));
}

function batchRow(item) {
    const row = document.createElement("div");
    const name = document.createElement("span");
    name.className = "batch-name";
    name.textContent = item.name;
    row.append(name);
    if (item.bpm !== null) {
        const tempo = document.createElement("span");
        tempo.className = "batch-bpm";
        tempo.textContent = `${item.bpm} BPM`;
        row.append(tempo);
    }
    const status = document.createElement("span");
    status.className = "batch-note";
    row.append(status);
    item.row = row;
    showItem(item);
    return row;
}

function showItem(item) {
    if (!item.row)
        return;
    item.row.className = item.status ? `batch-item ${item.status}` : "batch-item";
    item.row.querySelector(".batch-note").textContent = item.note || item.status || "ready";
}

export function setBatchItem(item, status, note) {
    item.status = status;
    item.note = note;
    showItem(item);
}

/**
 * One file through the native engine: its activations, or nothing when the engine refuses, fails,
 * hands back nothing usable or takes longer than three minutes. While it waits, every native
 * result belongs to it; after that, none does.
 */
export function transcribeForBatch(blobKey, hp, lp, stem) {
    return new Promise((resolve) => {
        let timer = 0;
        const complete = (raw) => {
            if (state.batchTake !== complete)
                return;
            state.batchTake = null;
            clearTimeout(timer);
            resolve(raw ?? null);
        };
        state.batchTake = complete;
        timer = setTimeout(() => complete(null), BATCH_TIMEOUT_MS);
        quietly("transcribeNative", "", blobKey, hp, lp, stem).then((answer) => {
            if (answer?.ok !== true)
                complete(null);
        });
    });
}

/** Settings of one file: the workspace's, with the tempo (and a 1/16 grid) its name gives. */
function shapingFor(item, quantizeByName) {
    const params = { ...lightParams(), quant: 0 };
    const byName = quantizeByName && item.bpm !== null;
    if (byName) {
        params.bpm = item.bpm;
        params.quant = SIXTEENTH;
    }
    return { params, byName };
}

/** Marks the file failed with the reason shown in its row; answers false (not exported). */
function failed(item, reason) {
    setBatchItem(item, "fail", reason);
    return false;
}

/** One file from its path to its MIDI file; answers whether it was exported. */
async function convertOne(item, stem, quantizeByName, claimed) {
    setBatchItem(item, "busy", stem === 2 ? "separating…" : "transcribing…");
    const read = await quietly("batchReadFile", item.path);
    if (!read?.ok || !read.url)
        return failed(item, "read failed");

    const raw = await transcribeForBatch(read.url, 0, 0, stem);
    quietly("freeBlob", read.url);
    if (!raw)
        return failed(item, "transcribe failed");

    const { params, byName } = shapingFor(item, quantizeByName);
    const notes = T.reshape(T.segment(raw, heavyParams()), params);
    if (notes.length === 0)
        return failed(item, "no notes");

    const folder = batch.outDir ?? T.parentDir(item.path);
    const wanted = T.joinPath(folder, T.midiFileName(item.name));
    const target = T.claimOutputPath(wanted, claimed);
    const bytes = T.notesToMidiBytes(notes, { bpm: item.bpm ?? 120, keySig: null });
    const written = await quietly("batchWriteMidi", T.bytesToBase64(bytes), target);
    if (written?.ok !== true)
        return failed(item, "write failed");

    const renamed = target === wanted ? "" : ` → ${T.baseName(target)}`;
    setBatchItem(item, "done", `${notes.length} notes${byName ? " · quantized" : ""}${renamed}`);
    return true;
}

export async function runBatch() {
    if (batch.running || batch.files.length === 0)
        return;
    batch.running = true;
    renderBatch();
    $("batch-done-close").hidden = true;
    const stem = $("batch-inst").checked ? 2 : 0;
    const quantizeByName = $("batch-quant").checked;
    const claimed = new Set();
    let exported = 0;
    let failures = 0;

    // The list may grow during the run: its length is read again before each file.
    for (let i = 0; i < batch.files.length; i++) {
        const count = batch.files.length;
        $("batch-status").textContent = `Processing ${i + 1} / ${count}…`;
        $("batch-prog-bar").style.width = `${Math.round((i / count) * 100)}%`;
        if (await convertOne(batch.files[i], stem, quantizeByName, claimed))
            exported++;
        else
            failures++;
    }

    $("batch-prog-bar").style.width = "100%";
    $("batch-status").textContent = `Done — ${exported} exported${failures > 0 ? `, ${failures} failed` : ""}.`;
    batch.running = false;
    renderBatch();
    $("batch-start").disabled = true;
    $("batch-done-close").hidden = false;
    batch.lastOutDir = batch.outDir ?? (batch.files.length > 0 ? T.parentDir(batch.files[0].path) : null);
    $("batch-open-folder").hidden = !(batch.lastOutDir && exported > 0);
}

function closePanel() {
    if (!batch.running)
        $("batch-overlay").hidden = true;
}

export function installBatch() {
    $("btn-batch").addEventListener("click", () => {
        $("batch-overlay").hidden = false;
        renderBatch();
    });
    $("batch-close").addEventListener("click", closePanel);
    $("batch-done-close").addEventListener("click", closePanel);
    $("batch-add-files").addEventListener("click", () => addBatchInputs("files"));
    $("batch-add-folder").addEventListener("click", () => addBatchInputs("folder"));
    $("batch-clear").addEventListener("click", () => {
        if (batch.running)
            return;
        batch.files = [];
        renderBatch();
    });
    $("batch-out-choose").addEventListener("click", async () => {
        const chosen = await quietly("batchPickOutputDir");
        if (typeof chosen?.path === "string" && chosen.path) {
            batch.outDir = chosen.path;
            renderBatch();
        }
    });
    $("batch-out-reset").addEventListener("click", () => {
        batch.outDir = null;
        renderBatch();
    });
    $("batch-open-folder").addEventListener("click", () => {
        if (batch.lastOutDir)
            quietly("openFolder", batch.lastOutDir);
    });
    $("batch-start").addEventListener("click", runBatch);
}
