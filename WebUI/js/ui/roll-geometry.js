// The piano roll's geometry, shared by the roll's drawing and hand editing: what the roll shows
// (zoom, rows, toggles, the last drawing's layout) and where a note or a pointer lies on it.
import { $ } from "./dom.js";

/** What the roll shows and how; `geom` is the geometry of the last drawing (null before one). */
export const view = {
    ROW_H: 15,
    midiZoom: 1,
    geom: null,        // { minP, maxP, H, pps, x0, visW }: x0 is the roll time 0's offset of the canvas's left edge
    showHeat: false,
    showNames: false,
    // The rows shown while a note is dragged: were they to follow the notes, a note dragged toward
    // the top or bottom row would widen the range under the pointer and run away from it.
    heldRange: null,
};

export const yOfIn = (geom, p) => geom.H - (p - geom.minP + 1) * view.ROW_H;
export const yOf = (p) => yOfIn(view.geom, p);

/** Tempo from the Tempo control, 120 when it is empty or 0. */
export function beatSeconds() {
    const bpm = Number($("m-bpm")?.value);
    return 60 / (bpm > 0 ? bpm : 120);
}

/** The drawn rectangle of a note in roll pixels (bodies are at least 5 pixels wide). */
export function noteBox(note, geom = view.geom) {
    const noteH = Math.max(4, view.ROW_H - 6);
    return {
        x: note.start * geom.pps,
        w: Math.max(5, note.dur * geom.pps),
        y: yOfIn(geom, note.pitch) + (view.ROW_H - noteH) / 2,
        h: noteH,
    };
}

/** A pointer event's position on the roll in roll pixels (time 0 at x 0), or null before a drawing. */
export function rollPoint(event) {
    const geom = view.geom;
    if (!geom)
        return null;
    const rect = $("midi-roll").getBoundingClientRect();
    return { x: event.clientX - rect.left + geom.x0, y: event.clientY - rect.top };
}
