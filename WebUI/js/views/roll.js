// The piano roll's drawing: key column, lanes, grid, note bodies, names, the X-Ray heat map behind
// the notes, the waveform strip above them, zoom, and the view that follows the playhead.
//
// The roll canvas is only as wide as the visible part of the roll: it sticks to the left of the
// scroll box while a spacer gives the box the roll's full width to scroll over. A canvas as wide
// as the whole take would pass the browsers' size limit at high zoom (and cost hundreds of
// megabytes at a pixel ratio of 2). Everything except the playhead is drawn into `rollCache`, for
// the visible window, once per change or scroll; a playing frame copies it and draws one line.
// It redraws when the orchestration announces new notes, activations or audio, and paints the
// playhead when the player announces it moved.
import { on, state } from "../services/state.js";
import * as T from "../transcribe.js";
import { clamp } from "../transcribe.js";
import { $ } from "../ui/dom.js";
import { beatSeconds, noteBox, view, yOf, yOfIn } from "../ui/roll-geometry.js";

// Hand editing finds notes with the roll's own geometry.
export { beatSeconds, noteBox, rollPoint, view, yOf } from "../ui/roll-geometry.js";

export const KEYW = 54;
export const STRIP_H = 44;
const MIN_ROW_H = 9, MAX_ROW_H = 46;
const MAX_ZOOM = 48;
const NM = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"];
const BLACK_CLASSES = new Set([1, 3, 6, 8, 10]);
const GLOW_LIMIT = 1100;

// Basic Pitch frame timing, so that the heat map lines up with notes placed by the same timing.
export const BP_HOP = 256;
export const BP_SR = 22050;
export const BP_WINLEN = 2;
export const BP_FD = BP_HOP / BP_SR;
export const BP_ANNOT_N = Math.floor(BP_SR / BP_HOP) * BP_WINLEN;
export const BP_WIN_OFFSET = BP_FD * (BP_ANNOT_N - (BP_SR * BP_WINLEN - BP_HOP) / BP_HOP) + 0.0018;
const HEAT_BINS = 264;
const HEAT_STOPS = [
    [0, 48, 80, 200], [0.2, 140, 60, 210], [0.42, 225, 60, 130], [0.68, 250, 150, 55], [1, 255, 250, 215],
];
const HEAT_FLOOR = 0.17;
// The heat map is kept as tiles of whole model windows, this many to a tile row, so that no
// off-screen canvas passes the size limit however long the take.
const HEAT_WINDOWS_PER_ROW = 32;

let rollCache = null;
let rollRangeKey = "";
let heatCache = null;
let stripCache = null, stripW = 0, stripKey = "";

export const isBlack = (pitch) => BLACK_CLASSES.has(((pitch % 12) + 12) % 12);
export const noteName = (m) => `${NM[((m % 12) + 12) % 12]}${Math.floor(m / 12) - 1}`;
export const bpFrameToTime = (f) => f * BP_FD - BP_WIN_OFFSET * Math.floor(f / BP_ANNOT_N);
const pixelRatio = () => window.devicePixelRatio || 1;

// ---------------------------------------------------------------------------------------------
// Geometry

/** The pitches shown: the notes' range widened by 6, at least two octaves, within 21..108. */
export function pitchRange(notes) {
    let minP = 57, maxP = 81;
    if (notes.length > 0) {
        minP = Infinity;
        maxP = -Infinity;
        for (const note of notes) {
            minP = Math.min(minP, note.pitch);
            maxP = Math.max(maxP, note.pitch);
        }
    }
    minP = Math.max(21, minP - 6);
    maxP = Math.min(108, maxP + 6);
    if (maxP - minP < 24) {
        const mid = Math.floor((minP + maxP) / 2);
        minP = Math.max(21, mid - 12);
        maxP = Math.min(108, mid + 12);
    }
    return { minP, maxP };
}

/**
 * Sizes a canvas's backing store for the pixel ratio (only when it changed: that reallocates)
 * and answers its context with coordinates in CSS pixels.
 */
function fitCanvas(canvas, width, height) {
    const ratio = pixelRatio();
    const pixelWidth = Math.max(1, Math.round(width * ratio));
    const pixelHeight = Math.max(1, Math.round(height * ratio));
    if (canvas.width !== pixelWidth || canvas.height !== pixelHeight) {
        canvas.width = pixelWidth;
        canvas.height = pixelHeight;
    }
    canvas.style.width = `${width}px`;
    canvas.style.height = `${height}px`;
    const context = canvas.getContext("2d");
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    return context;
}

/** An off-screen canvas for a cache, reused while it exists. */
function cacheCanvas(existing, width, height) {
    const canvas = existing ?? document.createElement("canvas");
    const context = fitCanvas(canvas, width, height);
    context.clearRect(0, 0, width, height);
    return canvas;
}

/**
 * Fills rounded rectangles [x, y, w, h, r] in one path (a width under 1 drawn as 1, the radius
 * kept within the box). One path of `roundRect`s fills thousands in a few milliseconds; a path of
 * `arcTo` corners with overlapping boxes takes hundreds, so that is only a fallback for engines
 * without `roundRect`, one fill per box.
 */
function fillRoundedRects(ctx, rects) {
    if (ctx.roundRect) {
        ctx.beginPath();
        for (const [x, y, w, h, r] of rects)
            ctx.roundRect(x, y, Math.max(1, w), Math.max(0, h), Math.max(0, Math.min(r, Math.max(1, w) / 2, Math.max(0, h) / 2)));
        ctx.fill();
        return;
    }
    for (let [x, y, w, h, r] of rects) {
        w = Math.max(1, w);
        h = Math.max(0, h);
        r = Math.max(0, Math.min(r, w / 2, h / 2));
        ctx.beginPath();
        ctx.moveTo(x + r, y);
        ctx.arcTo(x + w, y, x + w, y + h, r);
        ctx.arcTo(x + w, y + h, x, y + h, r);
        ctx.arcTo(x, y + h, x, y, r);
        ctx.arcTo(x, y, x + w, y, r);
        ctx.closePath();
        ctx.fill();
    }
}

// ---------------------------------------------------------------------------------------------
// Drawing the roll

export function drawRoll() {
    $("midi-keys").hidden = false;
    drawNotes();
    drawWaveStrip();
}

/** Lays the roll out, redraws the key column and the visible window of the roll, then paints. */
export function drawNotes() {
    const box = $("midi-roll-scroll");
    const roll = $("midi-roll");
    const keys = $("midi-keys");
    if (!box || !roll || !keys || box.clientWidth === 0)
        return;
    // Sizing the canvases can bring a scroll bar in or out, which changes the visible width:
    // lay out again once when it did.
    let width = box.clientWidth;
    layOut(box, roll, keys);
    if (box.clientWidth !== width) {
        width = box.clientWidth;
        layOut(box, roll, keys);
    }
    recentre(box);
}

function layOut(box, roll, keys) {
    const visW = Math.max(320, box.clientWidth - KEYW - 2);
    const { minP, maxP } = view.heldRange ?? pitchRange(state.midiNotes);
    const H = (maxP - minP + 1) * view.ROW_H;
    const tRange = Math.max(0.1, state.midiTotalDur);
    const pps = (visW / tRange) * view.midiZoom;
    const contentW = Math.max(visW, Math.ceil(tRange * pps));
    $("midi-roll-extent").style.width = `${contentW - visW}px`;
    $("midi-roll-extent").style.height = `${H}px`;
    view.geom = { minP, maxP, H, pps, visW, contentW, x0: 0 };
    drawKeys(fitCanvas(keys, KEYW, H), view.geom);
    fitCanvas(roll, visW, H);
    redrawWindow(box);
}

/** Draws the part of the roll the scroll box shows into `rollCache`, then paints it. */
function redrawWindow(box = $("midi-roll-scroll")) {
    const geom = view.geom;
    geom.x0 = clamp(box.scrollLeft, 0, geom.contentW - geom.visW);
    rollCache = cacheCanvas(rollCache, geom.visW, geom.H);
    const ctx = rollCache.getContext("2d");
    ctx.translate(-geom.x0, 0);
    const span = { from: geom.x0, to: geom.x0 + geom.visW };
    drawLanes(ctx, geom);
    drawGrid(ctx, geom, span);
    if (view.showHeat)
        drawHeat(ctx, geom, span);
    drawBodies(ctx, geom, span);
    if (view.showNames)
        drawNames(ctx, geom, span);
    paintRoll();
}

function drawKeys(ctx, geom) {
    const { minP, maxP, H } = geom;
    const rowH = view.ROW_H;
    ctx.clearRect(0, 0, KEYW, H);
    ctx.fillStyle = "#0a141c";
    ctx.fillRect(0, 0, KEYW, H);
    const white = ctx.createLinearGradient(0, 0, KEYW, 0);
    white.addColorStop(0, "#c6d4dc");
    white.addColorStop(1, "#f7fcfe");
    for (let p = minP; p <= maxP; p++) {
        if (isBlack(p))
            continue;
        const y = yOfIn(geom, p);
        ctx.fillStyle = white;
        ctx.fillRect(0, y + 0.5, KEYW - 1, rowH - 1);
        ctx.fillStyle = "rgba(8,22,32,0.16)";
        ctx.fillRect(0, y + rowH - 1, KEYW - 1, 1);
    }
    const bw = Math.round(KEYW * 0.62);
    const bh = Math.max(2, rowH - 2);
    const black = ctx.createLinearGradient(0, 0, bw, 0);
    black.addColorStop(0, "#0b141c");
    black.addColorStop(1, "#28353f");
    for (let p = minP; p <= maxP; p++) {
        if (!isBlack(p))
            continue;
        const y = yOfIn(geom, p) + 1;
        ctx.fillStyle = black;
        ctx.fillRect(0, y, bw, bh);
        ctx.fillStyle = "rgba(255,255,255,0.08)";
        ctx.fillRect(0, y, bw, 1);
        ctx.fillStyle = "rgba(0,0,0,0.45)";
        ctx.fillRect(bw - 1, y, 1, bh);
    }
    ctx.fillStyle = "#33475a";
    ctx.font = "800 9px ui-sans-serif,sans-serif";
    ctx.textAlign = "right";
    ctx.textBaseline = "middle";
    for (let p = minP; p <= maxP; p++) {
        if (p % 12 === 0)
            ctx.fillText(`C${Math.floor(p / 12) - 1}`, KEYW - 5, yOfIn(geom, p) + rowH / 2);
    }
    ctx.fillStyle = "rgba(64,224,255,.22)";
    ctx.fillRect(KEYW - 1.5, 0, 1.5, H);
}

function drawLanes(ctx, geom) {
    const { minP, maxP, H, contentW } = geom;
    const background = ctx.createLinearGradient(0, 0, 0, H);
    background.addColorStop(0, "#081b28");
    background.addColorStop(1, "#030c14");
    ctx.fillStyle = background;
    ctx.fillRect(0, 0, contentW, H);
    for (let p = minP; p <= maxP; p++) {
        const y = yOfIn(geom, p);
        const isC = p % 12 === 0;
        if (isC || isBlack(p)) {
            ctx.fillStyle = isC ? "rgba(64,224,255,0.07)" : "rgba(255,255,255,0.015)";
            ctx.fillRect(0, y, contentW, view.ROW_H);
        }
        ctx.fillStyle = isC ? "rgba(64,224,255,0.2)" : "rgba(255,255,255,0.04)";
        ctx.fillRect(0, y, contentW, 1);
    }
}

/**
 * The grid's vertical lines as { x, strong } in roll pixels: the quantize grid through the points
 * the notes were snapped to, else the beat grid with every fourth beat strong, else none.
 */
export function gridLines(geom, tRange = Math.max(0.1, state.midiTotalDur), quant = T.lastQuant) {
    const { pps } = geom;
    const beat = beatSeconds();
    const lines = [];
    if (quant.on && quant.grid > 0 && quant.grid * pps > 4) {
        const { grid, phase } = quant;
        let t = phase;
        while (t > 0)
            t -= grid;
        for (; t <= tRange + grid; t += grid) {
            const x = t * pps;
            if (x < -1)
                continue;
            const beats = (t - phase) / beat;
            lines.push({ x, strong: Math.abs(beats - Math.round(beats)) <= 0.001 });
        }
    } else if (beat * pps > 5) {
        for (let i = 0; i * beat <= tRange + beat; i++)
            lines.push({ x: i * beat * pps, strong: i % 4 === 0 });
    }
    return lines;
}

function drawGrid(ctx, geom, span) {
    for (const line of gridLines(geom)) {
        if (line.x < span.from - 1 || line.x > span.to + 1)
            continue;
        ctx.fillStyle = line.strong ? "rgba(255,255,255,0.10)" : "rgba(255,255,255,0.035)";
        ctx.fillRect(Math.floor(line.x), 0, 1, geom.H);
    }
}

const visibleIn = (span, x, w) => x + w >= span.from - 12 && x <= span.to + 12;

/**
 * Note bodies, then their highlights. A note's colours depend only on its velocity, so the visible
 * notes are filled one path per velocity: a few dozen fills instead of two per note, which is
 * what a software canvas spends its time on.
 */
function drawBodies(ctx, geom, span) {
    const notes = state.midiNotes;
    const byVelocity = new Map();
    for (const note of notes) {
        const box = noteBox(note, geom);
        if (!visibleIn(span, box.x, box.w))
            continue;
        const group = byVelocity.get(note.vel);
        if (group)
            group.push(box);
        else
            byVelocity.set(note.vel, [box]);
    }
    const glow = notes.length < GLOW_LIMIT;
    for (const [vel, boxes] of byVelocity) {
        const v = vel / 127;
        if (glow) {
            ctx.shadowColor = `rgba(90,235,255,${0.12 + 0.5 * v})`;
            ctx.shadowBlur = 3 + 9 * v;
        }
        ctx.fillStyle = `rgba(${Math.round(30 + 195 * v)},${Math.round(140 + 105 * v)},${Math.round(235 + 20 * v)},${(0.20 + 0.72 * v).toFixed(2)})`;
        fillRoundedRects(ctx, boxes.map((b) => [b.x + 0.9, b.y, b.w - 1.8, b.h, Math.min(2, b.w / 2)]));
    }
    ctx.shadowBlur = 0;
    ctx.shadowColor = "transparent";
    for (const [vel, boxes] of byVelocity) {
        const v = vel / 127;
        ctx.fillStyle = `rgba(255,255,255,${(0.10 + 0.38 * v).toFixed(2)})`;
        const hh = Math.max(1.4, 0.34 * boxes[0].h);
        fillRoundedRects(ctx, boxes.map((b) => [b.x + 2.4, b.y + 1.2, Math.max(1.6, b.w - 4.8), hh, Math.min(1.5, hh / 2)]));
    }
}

function drawNames(ctx, geom, span) {
    const rowH = view.ROW_H;
    ctx.font = "700 8px ui-sans-serif,sans-serif";
    ctx.fillStyle = "rgba(255,255,255,0.92)";
    ctx.textAlign = "left";
    ctx.textBaseline = "middle";
    for (const note of state.midiNotes) {
        const box = noteBox(note, geom);
        if (box.w >= 17 && visibleIn(span, box.x, box.w))
            ctx.fillText(noteName(note.pitch), note.start * geom.pps + 4, yOfIn(geom, note.pitch) + rowH / 2);
    }
    ctx.font = "800 10px ui-sans-serif,sans-serif";
    ctx.fillStyle = "rgba(120,236,255,0.96)";
    ctx.textBaseline = "alphabetic";
    for (const chord of T.chordLabels(state.midiNotes)) {
        const x = chord.t0 * geom.pps + 2;
        if (visibleIn(span, x, 80))
            ctx.fillText(chord.name, x, Math.max(9, yOfIn(geom, chord.top) - 3));
    }
}

/** Copies the cached roll onto the canvas and draws the playhead. */
export function paintRoll() {
    const roll = $("midi-roll");
    const geom = view.geom;
    if (!roll || !geom || !rollCache)
        return;
    const ctx = roll.getContext("2d");
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, roll.width, roll.height);
    ctx.drawImage(rollCache, 0, 0);
    if (state.midiTotalDur > 0) {
        const ratio = pixelRatio();
        ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
        ctx.fillStyle = "rgba(255,255,255,0.9)";
        ctx.fillRect(state.playhead * geom.pps - geom.x0 - 1, 0, 2, geom.H);
    }
}

/** Recentres vertically on the notes' mean pitch, only when the shown pitch range changed. */
function recentre(box) {
    const { minP, maxP, H } = view.geom;
    const key = `${minP}_${maxP}`;
    if (key === rollRangeKey)
        return;
    rollRangeKey = key;
    const notes = state.midiNotes;
    if (notes.length === 0)
        return;
    const mean = Math.round(notes.reduce((sum, note) => sum + note.pitch, 0) / notes.length);
    const visH = box.clientHeight;
    box.scrollTop = Math.max(0, Math.min(H - visH, yOf(mean) - visH / 2));
}

/** Keeps the playhead in view while playing: it jumps to the middle when it nears an edge. */
export function autoScroll() {
    const geom = view.geom;
    const box = $("midi-roll-scroll");
    if (!geom || !box)
        return;
    const px = state.playhead * geom.pps;
    const vis = geom.visW;
    const sl = box.scrollLeft;
    if (px < sl + 0.08 * vis || px > sl + 0.92 * vis) {
        box.scrollLeft = Math.max(0, px - 0.5 * vis);
        followScroll();
    }
}

/** The window drawn follows the box's horizontal scroll (the roll canvas itself stays put). */
function followScroll() {
    const geom = view.geom;
    const box = $("midi-roll-scroll");
    if (geom && clamp(box.scrollLeft, 0, geom.contentW - geom.visW) !== geom.x0)
        redrawWindow(box);
}

// ---------------------------------------------------------------------------------------------
// X-Ray heat map

/** `heatColor(a)` as [r, g, b, alpha]; null below the floor (transparent). */
export function heatColor(a) {
    if (!(a >= HEAT_FLOOR))
        return null;
    a = Math.min(1, (a - HEAT_FLOOR) / (1 - HEAT_FLOOR)) ** 0.58;
    let i = 0;
    while (i < HEAT_STOPS.length - 2 && a > HEAT_STOPS[i + 1][0])
        i++;
    const [p0, ...c0] = HEAT_STOPS[i];
    const [p1, ...c1] = HEAT_STOPS[i + 1];
    const t = clamp((a - p0) / (p1 - p0), 0, 1);
    const rgb = c0.map((c, k) => Math.trunc(c + (c1[k] - c) * t));
    return [...rgb, Math.min(255, Math.trunc(40 + 215 * a))];
}

// The ramp looked up in steps of 1/4096 of the normalised value: a song's map is millions of cells.
const HEAT_STEPS = 4096;
let heatTable = null;

function heatLookup() {
    if (heatTable)
        return heatTable;
    heatTable = new Uint32Array(HEAT_STEPS + 1);
    const bytes = new Uint8Array(heatTable.buffer);
    for (let i = 0; i <= HEAT_STEPS; i++) {
        const colour = heatColor(i / HEAT_STEPS);
        if (colour)
            bytes.set(colour, i * 4);
    }
    return heatTable;
}

/** Which activations the map is built from: the contours when any reaches 0.02, else the frames. */
export function heatSource(raw) {
    if (!raw)
        return null;
    const contours = raw.contours ?? [];
    if (contours.some((row) => row.some((value) => value >= 0.02)))
        return { kind: "c", rows: contours, binsPerRow: HEAT_BINS };
    if (raw.frames?.length > 0)
        return { kind: "f", rows: raw.frames, binsPerRow: 88 };
    return null;
}

/** The heat map of the current activations, built once per set; null without activations. */
export function heatCanvasFor() {
    const source = heatSource(state.raw);
    if (!source)
        return null;
    const nF = source.rows.length;
    const key = `${source.kind}${nF}`;
    if (heatCache?.key === key)
        return heatCache;
    heatCache = { key, nF, canvas: buildHeat(source) };
    return heatCache;
}

function buildHeat({ kind, rows }) {
    const nF = rows.length;
    let maxV = 0;
    for (const row of rows) {
        for (let b = 0; b < row.length; b++)
            maxV = Math.max(maxV, row[b]);
    }
    const scale = maxV > 0.001 ? 1 / maxV : 1;
    const windows = Math.ceil(nF / BP_ANNOT_N);
    const tileRows = Math.ceil(windows / HEAT_WINDOWS_PER_ROW);
    const width = Math.min(windows, HEAT_WINDOWS_PER_ROW) * BP_ANNOT_N;
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = tileRows * HEAT_BINS;
    const image = new ImageData(width, canvas.height);
    const pixels = new Uint32Array(image.data.buffer);
    const table = heatLookup();
    for (let f = 0; f < nF; f++) {
        const row = rows[f];
        const { col, top } = heatTile(f);
        for (let b = 0; b < HEAT_BINS; b++) {
            const value = kind === "c" ? row[b] : row[Math.floor(b / 3)];
            const level = Math.min(1, Math.max(0, value * scale));
            pixels[(top + HEAT_BINS - 1 - b) * width + col] = table[Math.round(level * HEAT_STEPS)];
        }
    }
    canvas.getContext("2d").putImageData(image, 0, 0);
    return canvas;
}

/** Where frame f sits in the tiled map: its column and the top row of its tile row. */
function heatTile(f) {
    const window = Math.floor(f / BP_ANNOT_N);
    return {
        col: (window % HEAT_WINDOWS_PER_ROW) * BP_ANNOT_N + (f % BP_ANNOT_N),
        top: Math.floor(window / HEAT_WINDOWS_PER_ROW) * HEAT_BINS,
    };
}

/** Draws the map behind the notes, one scaled copy per model window, each at its own start. */
function drawHeat(ctx, geom, span) {
    const heat = heatCanvasFor();
    if (!heat)
        return;
    const ts = state.raw.timeScale > 0 ? state.raw.timeScale : 1;
    const { minP, maxP, H, pps } = geom;
    let srcY = HEAT_BINS - 1 - (3 * (maxP - 21) + 1.5);
    let srcH = 3 * (maxP - minP + 1);
    if (srcY < 0) {
        srcH -= -srcY;
        srcY = 0;
    }
    if (srcY + srcH > HEAT_BINS)
        srcH = HEAT_BINS - srcY;
    const smoothing = ctx.imageSmoothingEnabled;
    ctx.imageSmoothingEnabled = true;
    for (let f0 = 0; f0 < heat.nF; f0 += BP_ANNOT_N) {
        const f1 = Math.min(heat.nF, f0 + BP_ANNOT_N);
        const x = bpFrameToTime(f0) * ts * pps;
        const w = (f1 - f0) * BP_FD * ts * pps;
        if (!visibleIn(span, x, w))
            continue;
        const { col, top } = heatTile(f0);
        ctx.drawImage(heat.canvas, col, top + srcY, f1 - f0, srcH, x, 0, w, H);
    }
    ctx.imageSmoothingEnabled = smoothing;
}

export function invalidateHeat() {
    heatCache = null;
}

// ---------------------------------------------------------------------------------------------
// Waveform strip

/** Shows the source audio as one bar per column, coloured by how bright its content is. */
export function drawWaveStrip() {
    const strip = $("wave-strip");
    if (!strip)
        return;
    const audio = state.srcBuffer;
    strip.hidden = !audio;
    if (!audio)
        return;
    let W = strip.clientWidth || (strip.parentElement ? strip.parentElement.clientWidth - 34 : 700);
    W = Math.max(100, W);
    const key = `${audio.length}_${W}_${pixelRatio()}`;
    if (key !== stripKey || !stripCache) {
        stripKey = key;
        stripW = W;
        stripCache = cacheCanvas(stripCache, W, STRIP_H);
        drawWaveform(stripCache.getContext("2d"), audio, W);
    }
    fitCanvas(strip, W, STRIP_H);
    strip.style.width = "";
    stripPaint();
}

function drawWaveform(ctx, audio, W) {
    const background = ctx.createLinearGradient(0, 0, 0, STRIP_H);
    background.addColorStop(0, "rgba(10,30,45,.55)");
    background.addColorStop(1, "rgba(4,14,22,.55)");
    ctx.fillStyle = background;
    ctx.fillRect(0, 0, W, STRIP_H);
    const samples = audio.getChannelData(0);
    const n = samples.length;
    const fs = audio.sampleRate || 44100;
    const spp = n / W;
    const mid = STRIP_H / 2;
    const span = Math.log2(6000) - Math.log2(80);
    for (let px = 0; px < W; px++) {
        const from = Math.floor(px * spp);
        const to = Math.min(n, Math.floor((px + 1) * spp));
        let mn = 0, mx = 0, S = 0, D = 0;
        if (to > from) {
            mn = mx = samples[from];
            for (let i = from; i < to; i++) {
                const s = samples[i];
                if (s < mn) mn = s;
                if (s > mx) mx = s;
                S += Math.abs(s);
                if (i > from)
                    D += Math.abs(s - samples[i - 1]);
            }
        }
        const freq = S > 0.000001 ? (D / S) * fs / (2 * Math.PI) : 0;
        const t = clamp((Math.log2(Math.max(freq, 40)) - Math.log2(80)) / span, 0, 1);
        const alpha = 0.35 + 0.6 * Math.min(1, 1.4 * (mx - mn));
        ctx.fillStyle = `rgba(${Math.round(8 + 165 * t)},${Math.round(45 + 195 * t)},${Math.round(75 + 180 * t)},${alpha.toFixed(2)})`;
        const top = mid - 0.9 * mx * mid;
        ctx.fillRect(px, top, 1, Math.max(1, mid - 0.9 * mn * mid - top));
    }
}

export function stripPaint() {
    const strip = $("wave-strip");
    if (!strip || !stripCache || strip.hidden)
        return;
    const ctx = strip.getContext("2d");
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, strip.width, strip.height);
    ctx.drawImage(stripCache, 0, 0);
    const ratio = pixelRatio();
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.fillStyle = "rgba(255,255,255,0.9)";
    ctx.fillRect((state.playhead / (state.midiTotalDur || 1)) * stripW - 0.75, 0, 1.5, STRIP_H);
}

export function invalidateWave() {
    stripCache = null;
    stripKey = "";
}

// ---------------------------------------------------------------------------------------------
// Toggles and zoom

function toggle(button, flag) {
    view[flag] = !view[flag];
    button.classList.toggle("active", view[flag]);
    button.setAttribute("aria-pressed", String(view[flag]));
    drawNotes();
}

export function zoomBy(factor) {
    view.midiZoom = clamp(view.midiZoom * factor, 1, MAX_ZOOM);
    drawRoll();
}

/**
 * Ctrl+wheel zooms time about the pointer, Ctrl+Shift+wheel the rows; the time or pitch under
 * the pointer stays under it. A plain wheel scrolls.
 */
function onWheel(event) {
    const geom = view.geom;
    if (!event.ctrlKey || !geom)
        return;
    event.preventDefault();
    const box = event.currentTarget;
    const r = box.getBoundingClientRect();
    const closer = event.deltaY < 0;
    if (event.shiftKey) {
        const py = event.clientY - r.top;
        const pitchFrac = (py + box.scrollTop) / geom.H;
        view.ROW_H = clamp(closer ? view.ROW_H * 1.15 : view.ROW_H / 1.15, MIN_ROW_H, MAX_ROW_H);
        drawRoll();
        box.scrollTop = Math.max(0, pitchFrac * view.geom.H - py);
    } else {
        // Time under the pointer, from the roll's left edge (right of the key column).
        const px = event.clientX - r.left;
        const tAt = (px + box.scrollLeft - KEYW) / geom.pps;
        view.midiZoom = clamp(closer ? view.midiZoom * 1.2 : view.midiZoom / 1.2, 1, MAX_ZOOM);
        drawRoll();
        box.scrollLeft = Math.max(0, tAt * view.geom.pps + KEYW - px);
    }
    followScroll();
}

export function resetRollView() {
    rollRangeKey = "";
}

export function installRoll() {
    on("notes", drawRoll);
    on("redraw", drawRoll);
    on("phase", (work) => {
        if (work)
            requestAnimationFrame(() => drawRoll());
    });
    on("activations", invalidateHeat);
    on("audio", invalidateWave);
    on("start-over", () => {
        invalidateWave();
        invalidateHeat();
    });
    on("playhead", (following) => {
        paintRoll();
        stripPaint();
        if (following)
            autoScroll();
    });

    let resizeFrame = 0;
    window.addEventListener("resize", () => {
        if (resizeFrame || (state.midiNotes.length === 0 && !state.srcBuffer))
            return;
        resizeFrame = requestAnimationFrame(() => {
            resizeFrame = 0;
            drawRoll();
        });
    });

    $("btn-heat").addEventListener("click", (event) => toggle(event.currentTarget, "showHeat"));
    $("btn-names").addEventListener("click", (event) => toggle(event.currentTarget, "showNames"));
    $("midi-zoom-in").addEventListener("click", () => zoomBy(1.6));
    $("midi-zoom-out").addEventListener("click", () => zoomBy(1 / 1.6));
    const box = $("midi-roll-scroll");
    box.addEventListener("wheel", onWheel, { passive: false });
    box.addEventListener("scroll", followScroll, { passive: true });
}
