// Hand editing on the roll: draw, move, stretch and delete notes, and undo. Edits change `base`,
// the segmented notes the session saves, never the displayed notes: every control keeps applying
// to edited notes because the displayed list is derived from `base` again after each edit. What
// the user points at is found among the displayed notes.
import { reshapeNow } from "../services/engine.js";
import { announce, on, state } from "../services/state.js";
import * as T from "../transcribe.js";
import { clamp } from "../transcribe.js";
import { lightParams } from "../ui/control-values.js";
import { beatSeconds, noteBox, rollPoint, view, yOf } from "../ui/roll-geometry.js";

const EDGE = 9;
const UNDO_DEPTH = 60;
const SHORTEST_NOTE = 0.03;
const NEW_NOTE_VEL = 100;

let editUndo = [];
let gesture = null;      // { kind: "add" | "resize", note } | { kind: "move", x, y, held }

// ---------------------------------------------------------------------------------------------
// Geometry and lookups

export function pitchAt(y) {
    const { minP, H } = view.geom;
    return clamp(minP + Math.floor((H - y) / view.ROW_H), 21, 108);
}

/** The displayed note under a point (the one drawn last wins) and whether the point is on its right end. */
export function hitTest(x, y) {
    const notes = state.midiNotes;
    for (let i = notes.length - 1; i >= 0; i--) {
        const box = noteBox(notes[i]);
        const top = yOf(notes[i].pitch);
        if (x >= box.x - 3 && x <= box.x + box.w + 4 && y >= top && y <= top + view.ROW_H)
            return { note: notes[i], edge: box.w > 14 && x >= box.x + box.w - EDGE };
    }
    return null;
}

/** The base notes a displayed note stands for: near its pitch and overlapping it in time. */
export function baseFor(d) {
    return state.base.filter((b) => Math.abs(b.pitch - d.pitch) <= 2
        && b.start < d.start + d.dur - 0.01 && b.start + b.dur > d.start + 0.01);
}

/** A time on the quantize grid of the last reshape when it quantized, else the time itself (not below 0). */
export function snapT(t) {
    const { on, grid, phase } = T.lastQuant;
    if (!on || !(grid > 0))
        return Math.max(0, t);
    let s = Math.round((t - phase) / grid) * grid + phase;
    while (s < 0)
        s += grid;
    return s;
}

/** The length of a new note: a beat at the tempo, or a grid step if longer; at least 0.25 s unquantized. */
export function gridDur() {
    const beat = beatSeconds();
    const { on, grid } = T.lastQuant;
    return on && grid > 0 ? Math.max(grid, beat) : Math.max(0.25, beat);
}

// ---------------------------------------------------------------------------------------------
// Undo

function snapshot() {
    editUndo.push(state.base.map((note) => ({ ...note })));
    if (editUndo.length > UNDO_DEPTH)
        editUndo.shift();
}

export function clearUndo() {
    editUndo = [];
}

function undo(event) {
    if (!(event.ctrlKey || event.metaKey) || event.key.toLowerCase() !== "z" || editUndo.length === 0)
        return;
    event.preventDefault();
    state.base = editUndo.pop();
    reshapeNow();
}

// ---------------------------------------------------------------------------------------------
// Gestures

/** The cheap preview while dragging: reshaped and drawn, nothing saved or re-queued. */
function live() {
    state.midiNotes = T.reshape(state.base, lightParams());
    announce("redraw");
}

const sortBase = () => state.base.sort((a, b) => a.start - b.start);

function onPointerDown(event) {
    const at = view.geom && rollPoint(event);
    if (!at)
        return;
    if (event.button === 2) {
        const hit = hitTest(at.x, at.y);
        const behind = hit ? baseFor(hit.note) : [];
        if (behind.length > 0) {
            snapshot();
            state.base = state.base.filter((note) => !behind.includes(note));
            reshapeNow();
        }
        return;
    }
    if (event.button !== 0)
        return;
    try {
        event.currentTarget.setPointerCapture(event.pointerId);
    } catch {
        // the gesture works without capture
    }
    snapshot();
    view.heldRange = { minP: view.geom.minP, maxP: view.geom.maxP };
    const hit = hitTest(at.x, at.y);
    if (hit?.edge) {
        // The base note that ends last is the one stretched, chosen once: shortening it below
        // another's end must not hand the drag to that other note.
        const behind = baseFor(hit.note);
        const note = behind.reduce((a, b) => (b.start + b.dur > a.start + a.dur ? b : a), behind[0]);
        gesture = { kind: "resize", note };
    } else if (hit) {
        const held = baseFor(hit.note).map((note) => ({ note, start: note.start, pitch: note.pitch }));
        gesture = { kind: "move", x: at.x, y: at.y, held };
    } else {
        const transpose = lightParams().transpose || 0;
        const note = {
            start: snapT(at.x / view.geom.pps),
            dur: gridDur(),
            pitch: clamp(pitchAt(at.y) - transpose, 0, 127),
            vel: NEW_NOTE_VEL,
            bends: null,
        };
        state.base.push(note);
        sortBase();
        gesture = { kind: "add", note };
        live();
    }
}

function onPointerMove(event) {
    const at = view.geom && rollPoint(event);
    if (!at)
        return;
    if (!gesture) {
        const hit = hitTest(at.x, at.y);
        event.currentTarget.style.cursor = hit ? (hit.edge ? "ew-resize" : "move") : "crosshair";
        return;
    }
    const t = snapT(at.x / view.geom.pps);
    if (gesture.kind === "add") {
        gesture.note.dur = Math.max(gridDur(), t - gesture.note.start);
    } else if (gesture.kind === "resize") {
        if (gesture.note)
            gesture.note.dur = Math.max(SHORTEST_NOTE, t - gesture.note.start);
    } else {
        const dt = (at.x - gesture.x) / view.geom.pps;
        const dp = pitchAt(at.y) - pitchAt(gesture.y);
        for (const { note, start, pitch } of gesture.held) {
            note.start = snapT(start + dt);
            note.pitch = clamp(pitch + dp, 0, 127);
        }
    }
    live();
}

function endGesture(event) {
    if (!gesture)
        return;
    gesture = null;
    view.heldRange = null;
    try {
        event.currentTarget.releasePointerCapture(event.pointerId);
    } catch {
        // not captured
    }
    sortBase();
    reshapeNow();
}

export function installEditing() {
    on("new-take", clearUndo);
    on("start-over", clearUndo);
    const roll = document.getElementById("midi-roll");
    roll.addEventListener("contextmenu", (event) => event.preventDefault());
    roll.addEventListener("pointerdown", onPointerDown);
    roll.addEventListener("pointermove", onPointerMove);
    roll.addEventListener("pointerup", endGesture);
    roll.addEventListener("pointercancel", endGesture);
    roll.addEventListener("lostpointercapture", endGesture);
    window.addEventListener("keydown", undo);
}
