// Reshaping: segmented notes → the notes the user sees, hears and exports (flicker, ghosts, note
// modes, chords, key, range, lines, quantisation). Pure but for `lastQuant`, the grid of the
// latest call.

import { CH_NOTES, CH_SCALES } from "./music.js";
import { SHAPING_DEFAULTS } from "./controls.js";
import {
    atMost, byStart, clamp, finiteOr, laterThan, noteEnd, pitchClass, requireList, roundHalfUp, withoutMarked,
} from "./common.js";

/**
 * Grid of the latest `reshape` call, for the roll's grid lines and the editor's snapping.
 * Every call replaces it.
 */
export let lastQuant = { on: false, phase: 0, grid: 0 };

const CHORD_WINDOW = 0.022;
const SUSTAIN_CHORD_WINDOW = 0.045;
const MIN_DUR = 0.02;

/** Shaping parameters with every missing or unreadable value taken from the defaults. */
export function shapingParams(p) {
    const d = SHAPING_DEFAULTS;
    const text = (value, fallback) => (value === undefined || value === null ? fallback : String(value));
    return {
        noteMode: text(p?.noteMode, d.noteMode),
        ghosts: text(p?.ghosts, d.ghosts),
        simplify: finiteOr(p?.simplify, d.simplify),
        velMode: text(p?.velMode, d.velMode),
        transpose: finiteOr(p?.transpose, d.transpose),
        velMul: finiteOr(p?.velMul, d.velMul),
        loNote: finiteOr(p?.loNote, d.loNote),
        hiNote: finiteOr(p?.hiNote, d.hiNote),
        key: text(p?.key, d.key),
        scale: text(p?.scale, d.scale),
        snap: text(p?.snap, d.snap),
        keep: text(p?.keep, d.keep),
        mono: p?.mono === undefined ? d.mono : p.mono === true || p.mono === "mono",
        quant: finiteOr(p?.quant, d.quant),
        bpm: finiteOr(p?.bpm, d.bpm),
        force: finiteOr(p?.force, d.force),
    };
}

/**
 * Cleans, joins, thins, transposes, re-scales, limits, snaps and quantizes a copy of `base`.
 * `base` and its notes are never modified. Sets `lastQuant`.
 * @param {Note[]} base
 * @returns {{start: number, dur: number, pitch: number, vel: number}[]} in start order
 */
export function reshape(base, p) {
    requireList("reshape", base);
    const params = shapingParams(p);

    let notes = copyPlayableNotes(base);
    if (params.ghosts !== "keep")
        notes = deGhost(dePercuss(deFlicker(notes)));
    notes = applyNoteMode(notes, params.noteMode);
    notes = tightenChords(notes, CHORD_WINDOW);
    notes = simplifyNotes(notes, params.simplify);
    transposeNotes(notes, params.transpose);
    scaleVelocities(notes, params.velMul);
    applyVelocityFeel(notes, params.velMode);
    notes = notes.filter((note) => note.pitch >= params.loNote && note.pitch <= params.hiNote);
    notes = snapToKey(notes, params.key, params.scale, params.snap);
    notes = keepOneLine(notes, params.keep);
    if (params.mono)
        notes = forceMono(notes);
    lastQuant = quantizeNotes(notes, params);
    return byStart(notes);
}

// A note restored from a damaged session may lack a field; it is left out rather than allowed
// to poison every comparison after it.
function copyPlayableNotes(base) {
    const copies = [];
    for (const note of base) {
        if (note && [note.start, note.dur, note.pitch, note.vel].every(Number.isFinite))
            copies.push({ start: note.start, dur: note.dur, pitch: note.pitch, vel: note.vel, ...(note.struck === true ? { struck: true } : {}) });
    }
    return copies;
}

/** Removes short, quiet pitch glitches that sit inside a longer, louder note of another pitch. */
export function deFlicker(notes) {
    if (notes.length < 3)
        return notes;
    const order = byStart(notes);
    const marked = new Set();
    for (let i = 0; i < order.length; i++) {
        const n = order[i];
        if (!(atMost(n.dur, 0.06) && n.vel <= 55))
            continue;
        for (let j = i - 1; j >= 0 && n.start - order[j].start < 4; j--) {
            if (coversFlicker(order[j], n)) {
                marked.add(n);
                break;
            }
        }
    }
    return withoutMarked(notes, marked);
}

function coversFlicker(m, n) {
    return m.pitch !== n.pitch && m.start <= n.start && noteEnd(m) >= noteEnd(n)
        && m.dur > 2.5 * n.dur && m.vel > 1.25 * n.vel;
}

/** Removes the short specks of a drum hit: a burst of seven or more notes over two octaves. */
export function dePercuss(notes) {
    if (notes.length < 7)
        return notes;
    const order = byStart(notes);
    const marked = new Set();
    for (let i = 0; i < order.length; i++) {
        let lowest = order[i].pitch;
        let highest = order[i].pitch;
        let end = i + 1;
        while (end < order.length && atMost(order[end].start - order[i].start, 0.035)) {
            lowest = Math.min(lowest, order[end].pitch);
            highest = Math.max(highest, order[end].pitch);
            end++;
        }
        if (end - i >= 7 && highest - lowest >= 24) {
            for (let k = i; k < end; k++) {
                if (order[k].dur < 0.08)
                    marked.add(order[k]);
            }
        }
    }
    return withoutMarked(notes, marked);
}

const GHOST_INTERVALS = new Set([12, 19, 24]);

/** Removes harmonic ghosts: overtones of a louder note that starts at almost the same time. */
export function deGhost(notes) {
    const order = byStart(notes);
    const marked = new Set();
    const isGhostOf = (n, m) => m !== n && !marked.has(m)
        && GHOST_INTERVALS.has(n.pitch - m.pitch)
        && m.vel * 100 >= n.vel * 135
        && Math.min(noteEnd(n), noteEnd(m)) - Math.max(n.start, m.start) > 0.6 * n.dur;

    for (let i = 0; i < order.length; i++) {
        const n = order[i];
        for (let j = i - 1; j >= 0 && atMost(n.start - order[j].start, 0.06); j--) {
            if (isGhostOf(n, order[j])) {
                marked.add(n);
                break;
            }
        }
        if (marked.has(n))
            continue;
        for (let j = i + 1; j < order.length && atMost(order[j].start - n.start, 0.06); j++) {
            if (isGhostOf(n, order[j])) {
                marked.add(n);
                break;
            }
        }
    }
    return withoutMarked(notes, marked);
}

function applyNoteMode(notes, noteMode) {
    if (noteMode === "smooth")
        return mergeNotes(notes, 0.12, false);
    if (noteMode === "sustain")
        return mergeNotes(notes, 0.30, true);
    return notes;
}

const MAX_RING = 6.0;
const NEXT_STRIKE_DELAY = 0.06;

/**
 * Joins same-pitch notes split by a gap of at most `gap` seconds, except a note marked `struck`
 * (segmentation saw its own attack: a repeated strike, not a split); with `extend`, also lets
 * every note ring up to the next strike (at most 6 s past its own end).
 * @returns {Note[]} new records: in start-then-pitch order, or in start order with `extend`
 */
export function mergeNotes(notes, gap, extend) {
    const ordered = notes.slice().sort((a, b) => a.start - b.start || a.pitch - b.pitch);
    const merged = [];
    const lastOfPitch = new Map();
    for (const n of ordered) {
        const previous = lastOfPitch.get(n.pitch);
        if (previous && !n.struck && atMost(n.start - noteEnd(previous), gap)) {
            previous.dur = Math.max(previous.dur, noteEnd(n) - previous.start);
            previous.vel = Math.max(previous.vel, n.vel);
        } else {
            const copy = { ...n };
            merged.push(copy);
            lastOfPitch.set(n.pitch, copy);
        }
    }
    if (!extend || merged.length === 0)
        return merged;

    // Chords are squared up first (to their later middle note), so that all their notes ring
    // to the same next strike.
    const rung = alignClusters(byStart(merged), SUSTAIN_CHORD_WINDOW, true);
    ringToNextStrike(rung);
    return rung;
}

function ringToNextStrike(notes) {
    const onsets = [...new Set(notes.map((note) => Math.round(note.start * 1000) / 1000))]
        .sort((a, b) => a - b);
    const maxEnd = notes.reduce((latest, note) => Math.max(latest, noteEnd(note)), -Infinity);
    for (const note of notes) {
        const next = firstIndexAbove(onsets, note.start + NEXT_STRIKE_DELAY);
        const target = next < onsets.length ? onsets[next] : maxEnd;
        const end = noteEnd(note);
        if (target > end)
            note.dur = Math.min(target, end + MAX_RING) - note.start;
    }
}

/** Index of the first sorted value later than `limit`, or values.length. */
function firstIndexAbove(values, limit) {
    let lo = 0;
    let hi = values.length;
    while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (laterThan(values[mid], limit))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

/** Removes the detection jitter of a chord's onsets: near-simultaneous notes share one start. */
export function tightenChords(notes, win) {
    if (notes.length < 2)
        return notes;
    return alignClusters(byStart(notes), win, false);
}

/**
 * Moves every cluster of notes starting within `win` of the cluster's first note to the start of
 * its middle member (of an even cluster the later or the earlier of the two middle ones), keeping
 * each end where it was. `sorted` is in start order; moved notes are replaced by copies.
 */
function alignClusters(sorted, win, laterMiddle) {
    let first = 0;
    while (first < sorted.length) {
        let pastLast = first + 1;
        while (pastLast < sorted.length && atMost(sorted[pastLast].start - sorted[first].start, win))
            pastLast++;
        if (pastLast - first >= 2) {
            const middle = laterMiddle ? Math.floor((first + pastLast) / 2) : Math.floor((first + pastLast - 1) / 2);
            const start = sorted[middle].start;
            for (let k = first; k < pastLast; k++) {
                const note = sorted[k];
                if (note.start !== start)
                    sorted[k] = { ...note, start, dur: Math.max(MIN_DUR, note.dur + (note.start - start)) };
            }
        }
        first = pastLast;
    }
    return sorted;
}

/** Drops the weakest notes (quiet and short) when the user asks for a sparser result. */
function simplifyNotes(notes, simplify) {
    if (!(simplify > 0) || notes.length <= 2)
        return notes;
    const cut = Math.floor((notes.length * Math.min(70, simplify)) / 100);
    if (cut <= 0)
        return notes;
    const score = (note) => (note.vel / 127) * Math.min(1, note.dur / 0.4);
    const weakest = notes
        .map((note, index) => ({ index, score: score(note) }))
        .sort((a, b) => a.score - b.score || a.index - b.index)
        .slice(0, cut);
    const dropped = new Set(weakest.map((entry) => entry.index));
    return notes.filter((_, index) => !dropped.has(index));
}

function transposeNotes(notes, semitones) {
    if (semitones === 0)
        return;
    for (const note of notes)
        note.pitch = clamp(note.pitch + semitones, 0, 127);
}

function scaleVelocities(notes, factor) {
    if (factor === 1)
        return;
    for (const note of notes)
        note.vel = clamp(roundHalfUp(note.vel * factor), 1, 127);
}

const VELOCITY_FEEL = { even: 0.4, punchy: 1.6 };

function applyVelocityFeel(notes, velMode) {
    if (!Object.hasOwn(VELOCITY_FEEL, velMode))
        return;
    const spread = VELOCITY_FEEL[velMode];
    for (const note of notes)
        note.vel = clamp(roundHalfUp(100 + (note.vel - 100) * spread), 1, 127);
}

/** Pitch classes of a key and scale, or null when either name is unknown (or Key is off). */
export function scalePitchClasses(key, scale) {
    const tonic = CH_NOTES.indexOf(key);
    if (tonic < 0 || !Object.hasOwn(CH_SCALES, scale))
        return null;
    return new Set(CH_SCALES[scale].map((step) => (tonic + step) % 12));
}

function snapToKey(notes, key, scale, snap) {
    const allowed = scalePitchClasses(key, scale);
    if (!allowed)
        return notes;
    if (snap === "remove")
        return notes.filter((note) => allowed.has(pitchClass(note.pitch)));
    for (const note of notes) {
        if (!allowed.has(pitchClass(note.pitch)))
            note.pitch = clamp(nearestAllowedPitch(note.pitch, allowed), 0, 127);
    }
    return notes;
}

/** Nearest pitch whose class is allowed; on a tie the lower one. */
function nearestAllowedPitch(pitch, allowed) {
    for (let distance = 1; distance <= 12; distance++) {
        if (allowed.has(pitchClass(pitch - distance)))
            return pitch - distance;
        if (allowed.has(pitchClass(pitch + distance)))
            return pitch + distance;
    }
    return pitch;
}

/** Reduces every cluster of overlapping notes to its highest ("high") or lowest ("low") note. */
function keepOneLine(notes, keep) {
    if (keep === "all" || notes.length === 0)
        return notes;
    const line = [];
    let clusterEnd = -Infinity;
    for (const note of byStart(notes)) {
        if (note.start >= clusterEnd) {
            line.push(note);
            clusterEnd = noteEnd(note);
            continue;
        }
        const representative = line[line.length - 1];
        if ((keep === "high" && note.pitch > representative.pitch) || (keep === "low" && note.pitch < representative.pitch))
            line[line.length - 1] = note;
        clusterEnd = Math.max(clusterEnd, noteEnd(note));
    }
    return line;
}

/** Cuts every note that still sounds when the next one starts; no note is removed. */
function forceMono(notes) {
    const sorted = byStart(notes);
    for (let i = 0; i + 1 < sorted.length; i++) {
        const next = sorted[i + 1];
        if (noteEnd(sorted[i]) > next.start)
            sorted[i].dur = Math.max(MIN_DUR, next.start - sorted[i].start);
    }
    return sorted;
}

const PHASE_STEPS = 64;

/** Quantizes in place to a grid whose phase best fits the notes; returns the grid used. */
function quantizeNotes(notes, params) {
    if (!(params.quant > 0) || notes.length === 0)
        return { on: false, phase: 0, grid: 0 };
    const grid = (60 / (params.bpm || 120)) * (params.quant * 4);
    const strength = params.force / 100;
    const phase = fittedPhase(notes, grid);
    const nearestPoint = (time) => phase + roundHalfUp((time - phase) / grid) * grid;
    for (const note of notes) {
        const gs = nearestPoint(note.start);
        const ge = nearestPoint(noteEnd(note));
        const qd = Math.max(grid, ge - gs);
        note.start += (gs - note.start) * strength;
        note.dur = Math.max(MIN_DUR, note.dur + (qd - note.dur) * strength);
    }
    return { on: true, phase, grid };
}

/** The grid phase (one of 64 steps) with the smallest velocity-weighted distance to the starts. */
function fittedPhase(notes, grid) {
    // Each start's position within a grid step is found once; the 64 trial phases then only
    // shift it, which keeps the fit at a few multiplications per note and phase.
    const positions = new Float64Array(notes.length);
    const weights = new Float64Array(notes.length);
    notes.forEach((note, i) => {
        positions[i] = ((note.start % grid) + grid) % grid;
        weights[i] = note.vel === 0 ? 64 : note.vel;
    });
    let bestPhase = 0;
    let bestError = Infinity;
    for (let step = 0; step < PHASE_STEPS; step++) {
        const phase = (step / PHASE_STEPS) * grid;
        let error = 0;
        for (let i = 0; i < positions.length; i++) {
            const offset = positions[i] >= phase ? positions[i] - phase : positions[i] - phase + grid;
            error += weights[i] * Math.min(offset, grid - offset);
        }
        if (error < bestError) {
            bestError = error;
            bestPhase = phase;
        }
    }
    return bestPhase;
}
