// The interface shell: phases and hero states, the controls and what each change sets off, the
// source presets, the tune cluster, the tempo box and quantize button, and the workspace actions.
// It draws what the orchestration announces and calls the orchestration when a control changes.
import { log, quietly } from "../services/bridge.js";
import {
    analyzeSig, reshapeNow, resegment, retune, scheduleReshape, scheduleResegment, startOver,
} from "../services/engine.js";
import { announce, on as onChange, state } from "../services/state.js";
import * as T from "../transcribe.js";
import { clamp } from "../transcribe.js";
import { lightParams, num } from "../ui/control-values.js";
import { $ } from "../ui/dom.js";

const HERO_STATES = ["idle", "rec", "busy", "error"];
const RESEGMENT_IDS = ["m-sens", "m-split", "m-minlen", "m-bend"];
const RESHAPE_ON_INPUT = ["m-lo", "m-hi", "m-bpm", "m-force", "m-trans", "m-vel", "m-simplify"];
const RESHAPE_ON_CHANGE = ["m-keep", "m-mono", "m-quant", "m-key", "m-scale", "m-snap", "m-velmode", "m-ghosts"];
const DETUNED_CENTS = 8;
const FINE_CENTS_SETTLE_MS = 350;
const DEFAULT_BPM = 120;
const SIXTEENTH = "0.0625";

// ---------------------------------------------------------------------------------------------
// Phases and the landing

export function setPhase(work) {
    const app = document.querySelector(".app");
    app.classList.toggle("phase-work", work);
    app.classList.toggle("phase-landing", !work);
    if (work) {
        state.ocean?.pause();
    } else if (!document.hidden) {
        state.ocean?.resume();
    }
}

export function setHero(which) {
    for (const name of HERO_STATES)
        $(`hero-${name}`).hidden = name !== which;
    $("btn-record").hidden = which !== "idle";
    state.ocean?.setMood(which === "rec" || which === "busy" ? which : "idle");
}

export function setProg(p, message) {
    $("midi-prog").style.width = `${Math.round(p * 100)}%`;
    if (message !== undefined)
        $("midi-msg").textContent = message;
}

export function setSource(name) {
    $("src-name").textContent = name || "—";
}

export function updateActions() {
    const hasNotes = state.midiNotes.length > 0;
    $("midi-save").disabled = !hasNotes;
    $("midi-drag").disabled = !hasNotes;
    $("midi-play").disabled = !hasNotes && !state.srcBuffer;
}

/** A short line in the workspace's bar that says what just happened (a save, a restore). */
export function showNotice(message, kind = "ok") {
    const note = $("midi-note");
    note.textContent = message;
    note.dataset.kind = kind;
    note.hidden = false;
}

export function showError(message) {
    setPhase(false);
    setHero("error");
    $("midi-errmsg").textContent = message;
}

// ---------------------------------------------------------------------------------------------
// Presets and chips

export function applyPreset(name) {
    if (!Object.hasOwn(T.PRESETS, name))
        return;
    state.curSource = name;
    markChip(name);
    for (const [id, value] of Object.entries(T.PRESETS[name]))
        $(id).value = String(value);
    announce("controls");
    if (state.curAb && analyzeSig() !== state.lastAnalyzeSig)
        retune();
    else
        resegment();
}

export function markChip(name) {
    for (const chip of document.querySelectorAll("#src-chips .chip"))
        chip.classList.toggle("active", chip.dataset.src === name);
}

export function syncNoteChips() {
    const mode = $("m-notemode").value;
    for (const chip of document.querySelectorAll("#nm-chips .chip"))
        chip.classList.toggle("active", chip.dataset.nm === mode);
}

/** The detected-key chip. */
export function updateDetection() {
    const row = $("det-row");
    if (!state.detKey) {
        row.hidden = true;
        return;
    }
    const { key, scale } = state.detKey;
    const applied = $("m-key").value === key && $("m-scale").value === scale;
    const chip = $("det-key");
    chip.textContent = `${applied ? "✓ " : ""}${key} ${scale === "minor" ? "minor" : "major"}`;
    chip.classList.toggle("applied", applied);
    row.hidden = false;
}

// ---------------------------------------------------------------------------------------------
// Tune cluster

const signed = (value) => (value > 0 ? `+${value}` : String(value));

export function syncTuneUI() {
    const detuned = Math.abs(state.detectedTuning) >= DETUNED_CENTS;
    const cents = `${signed(Math.round(state.detectedTuning))}¢`;
    const button = $("btn-autotune");
    button.textContent = !detuned ? "♪ Auto-tune" : state.autoTune ? `♪ tuned ${cents}` : `detuned ${cents}`;
    button.classList.toggle("on", state.autoTune);
    button.classList.toggle("warn", detuned && !state.autoTune);
    button.setAttribute("aria-pressed", String(state.autoTune));
    $("pitch-val").textContent = signed(state.pitchSemis);
    $("fine-field").hidden = state.autoTune;
    $("fine-cents").value = String(state.tuneCents);
    $("fine-val").textContent = `${signed(state.tuneCents)}¢`;
}

function stepPitch(by) {
    state.pitchSemis = clamp(state.pitchSemis + by, -12, 12);
    syncTuneUI();
    retune();
}

// ---------------------------------------------------------------------------------------------
// Tempo box and quantize

export function syncBpmInput() {
    const box = $("bpm-input");
    if (document.activeElement !== box)
        box.value = String(Math.round(num("m-bpm")) || DEFAULT_BPM);
}

export function setBpm(value, manual) {
    const bpm = clamp(Math.round(Number(value)) || DEFAULT_BPM, 40, 300);
    $("m-bpm").value = String(bpm);
    if (manual)
        state.bpmManual = true;
    announce("controls");
    reshapeNow();
}

export function syncQuantBtn() {
    $("btn-quantize").classList.toggle("active", num("m-quant") > 0);
}

/**
 * Before a fresh result is segmented: the host's tempo, unless the user typed one, and a 1/16
 * grid the first time a host reports a tempo, unless the user has chosen a quantize setting.
 */
export function applyTempoDefaults() {
    if (state.hostBpm > 0 && !state.bpmManual)
        $("m-bpm").value = String(clamp(Math.round(state.hostBpm), 40, 300));
    if (state.hostBpm > 0 && !state.quantUserSet && !(num("m-quant") > 0))
        $("m-quant").value = SIXTEENTH;
    announce("controls");
    syncBpmInput();
    syncQuantBtn();
}

// ---------------------------------------------------------------------------------------------
// Workspace actions

function exportedMidi() {
    const bytes = T.notesToMidiBytes(state.midiNotes, T.exportOpts(lightParams(), state.detKey));
    return [T.bytesToBase64(bytes), T.stripExtension(state.midiName)];
}

async function saveMidi() {
    if (state.midiNotes.length === 0)
        return;
    let midi;
    try {
        midi = exportedMidi();
    } catch (error) {
        log(`save midi error: ${error}`);
        showNotice(`MIDI not saved: ${error?.message || error}`, "err");
        return;
    }
    const answer = await quietly("saveMidi", ...midi);
    // The native side answers false for a dialog closed without a choice as for a failed write.
    if (answer?.ok === true)
        showNotice(`Saved ${midi[1]}.mid`);
    else
        showNotice("MIDI not saved", "err");
}

function dragMidi(event) {
    // The browser's own drag would carry the button, not the file: the native side starts one.
    event?.preventDefault?.();
    if (state.midiNotes.length === 0)
        return;
    quietly("dragMidi", ...exportedMidi());
}

// The drag out of the page. Where the web view is a window of another program (Linux), the
// pointer belongs to it while the button is held, and a drag the native side starts then cannot
// take it: the page's own drag carries the file's address instead. A drag that has begun cannot
// wait for the native side, so the file is written when the pointer comes over the button.
let preparedDrag = null;

async function prepareDrag() {
    if (state.midiNotes.length === 0)
        return;
    const [b64, name] = exportedMidi();
    if (preparedDrag?.b64 === b64 && preparedDrag.name === name)
        return;
    const answer = await quietly("prepareDragMidi", b64, name);
    if (answer?.ok && typeof answer.uri === "string")
        preparedDrag = { b64, name, uri: answer.uri };
}

function startDrag(event) {
    const [b64, name] = state.midiNotes.length > 0 ? exportedMidi() : [];
    if (!event.dataTransfer || preparedDrag?.b64 !== b64 || preparedDrag.name !== name) {
        dragMidi(event);
        return;
    }
    event.dataTransfer.setData("text/uri-list", preparedDrag.uri);
    event.dataTransfer.setData("text/plain", preparedDrag.uri);
    event.dataTransfer.effectAllowed = "copy";
}

// ---------------------------------------------------------------------------------------------
// Wiring

const on = (id, type, handler) => $(id).addEventListener(type, handler);

export function installControls() {
    for (const id of RESEGMENT_IDS)
        on(id, "change", scheduleResegment);
    for (const id of RESHAPE_ON_INPUT)
        on(id, "input", scheduleReshape);
    for (const id of RESHAPE_ON_CHANGE)
        on(id, "change", scheduleReshape);

    on("m-lo", "input", () => {
        if (num("m-hi") <= num("m-lo")) {
            $("m-hi").value = String(num("m-lo") + 12);
            announce("controls");
        }
    });
    on("m-hi", "input", () => {
        if (num("m-lo") >= num("m-hi")) {
            $("m-lo").value = String(num("m-hi") - 12);
            announce("controls");
        }
    });
    on("m-bpm", "input", () => {
        state.bpmManual = true;
        syncBpmInput();
    });
    on("m-quant", "change", () => {
        state.quantUserSet = true;
        syncQuantBtn();
    });

    on("src-chips", "click", (event) => {
        const chip = event.target.closest(".chip");
        if (chip)
            applyPreset(chip.dataset.src);
    });
    on("nm-chips", "click", (event) => {
        const chip = event.target.closest(".chip");
        if (!chip)
            return;
        $("m-notemode").value = chip.dataset.nm;
        syncNoteChips();
        reshapeNow();
    });
    on("det-key", "click", () => {
        if (!state.detKey)
            return;
        $("m-key").value = state.detKey.key;
        $("m-scale").value = state.detKey.scale;
        reshapeNow();
    });

    on("btn-autotune", "click", () => {
        state.autoTune = !state.autoTune;
        syncTuneUI();
        retune();
    });
    on("pitch-dn", "click", () => stepPitch(-1));
    on("pitch-up", "click", () => stepPitch(1));
    let fineTimer = 0;
    on("fine-cents", "input", () => {
        state.tuneCents = num("fine-cents");
        $("fine-val").textContent = `${signed(state.tuneCents)}¢`;
        clearTimeout(fineTimer);
        fineTimer = setTimeout(retune, FINE_CENTS_SETTLE_MS);
    });

    on("bpm-input", "change", () => setBpm($("bpm-input").value, true));
    on("bpm-input", "keydown", (event) => {
        if (event.key !== "Enter")
            return;
        setBpm($("bpm-input").value, true);
        $("bpm-input").blur();
    });
    on("btn-quantize", "click", () => {
        $("m-quant").value = num("m-quant") > 0 ? "0" : SIXTEENTH;
        state.quantUserSet = true;
        syncQuantBtn();
        reshapeNow();
    });

    on("midi-save", "click", saveMidi);
    on("midi-drag", "click", dragMidi);
    on("midi-drag", "pointerenter", prepareDrag);
    on("midi-drag", "pointerdown", prepareDrag);
    on("midi-drag", "dragstart", startDrag);
    on("btn-new", "click", startOver);
    on("midi-retry", "click", () => setHero("idle"));

    onChange("phase", setPhase);
    onChange("hero", setHero);
    onChange("progress", setProg);
    onChange("error", showError);
    onChange("source", setSource);
    onChange("tuning", syncTuneUI);
    onChange("controls", () => {
        markChip(state.curSource);
        syncNoteChips();
    });
    onChange("detection", updateDetection);
    onChange("actions", updateActions);
    onChange("notice", showNotice);
    onChange("start-over", () => {
        $("midi-note").hidden = true;
    });
    onChange("fresh-result", applyTempoDefaults);
    onChange("notes", () => {
        updateActions();
        syncQuantBtn();
        syncBpmInput();
    });
}
