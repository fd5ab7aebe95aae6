// The piano roll, for now a plain view: every shaped note as a rectangle over the timeline, lanes
// for the range the notes use. The cache, editing and undo hooks are what the rest of the page
// calls; they hold nothing yet.
import { state } from "./state.js";

const LANE_HEIGHT = 8;
const MIN_PITCH_SPAN = 24;

export function invalidateWave() {}
export function invalidateHeat() {}
export function clearUndo() {}

/**
 * Fits the canvas to its box in device pixels (only when the size changed: resizing reallocates
 * it); answers its context scaled to CSS pixels.
 */
function fitCanvas(canvas, width, height) {
    const ratio = window.devicePixelRatio || 1;
    const pixelWidth = Math.max(1, Math.round(width * ratio));
    const pixelHeight = Math.max(1, Math.round(height * ratio));
    if (canvas.width !== pixelWidth || canvas.height !== pixelHeight) {
        canvas.style.width = `${width}px`;
        canvas.style.height = `${height}px`;
        canvas.width = pixelWidth;
        canvas.height = pixelHeight;
    }
    const context = canvas.getContext("2d");
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    return context;
}

function pitchRange(notes) {
    let lo = 127, hi = 0;
    for (const note of notes) {
        lo = Math.min(lo, note.pitch);
        hi = Math.max(hi, note.pitch);
    }
    if (lo > hi)
        [lo, hi] = [48, 72];
    const missing = Math.max(0, MIN_PITCH_SPAN - (hi - lo + 1));
    return { lo: lo - Math.floor(missing / 2) - 1, hi: hi + Math.ceil(missing / 2) + 1 };
}

export function drawRoll() {
    const scroll = document.getElementById("midi-roll-scroll");
    const roll = document.getElementById("midi-roll");
    const keys = document.getElementById("midi-keys");
    if (!scroll || scroll.clientWidth === 0)
        return;
    const notes = state.midiNotes;
    const { lo, hi } = pitchRange(notes);
    const keyWidth = 44;
    const width = scroll.clientWidth - keyWidth;
    const height = Math.max(scroll.clientHeight, (hi - lo + 1) * LANE_HEIGHT);
    const lane = height / (hi - lo + 1);
    const perSecond = width / Math.max(state.midiTotalDur, 0.001);
    const y = (pitch) => (hi - pitch) * lane;

    const k = fitCanvas(keys, keyWidth, height);
    k.fillStyle = "#0b1b2a";
    k.fillRect(0, 0, keyWidth, height);
    k.fillStyle = "#7d9bb3";
    k.font = "10px system-ui, sans-serif";
    for (let pitch = lo; pitch <= hi; pitch++) {
        if (pitch % 12 === 0)
            k.fillText(`C${pitch / 12 - 1}`, 6, y(pitch) + lane - 1);
    }

    const r = fitCanvas(roll, width, height);
    r.fillStyle = "#071522";
    r.fillRect(0, 0, width, height);
    r.fillStyle = "rgba(255,255,255,0.04)";
    for (let pitch = lo; pitch <= hi; pitch++) {
        if ([1, 3, 6, 8, 10].includes(((pitch % 12) + 12) % 12))
            r.fillRect(0, y(pitch), width, lane);
    }
    for (const note of notes) {
        r.fillStyle = `rgba(94, 214, 255, ${0.45 + 0.55 * (note.vel / 127)})`;
        r.fillRect(note.start * perSecond, y(note.pitch) + 1, Math.max(2, note.dur * perSecond), Math.max(2, lane - 2));
    }
}
