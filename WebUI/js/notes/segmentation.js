// Segmentation: activations → notes. The Basic Pitch library's note creation computed on flat
// arrays, then the repairs the workspace adds (onsets split by energy, notes the onset pass
// missed). Pure but for the library's in-place clearing and the page-global `__RECOVER` switch.

import { addPitchBendsToNoteEvents, noteFramesToTime } from "../../vendor/basic-pitch-notes.js";
import { SEGMENT_DEFAULTS } from "./controls.js";
import {
    clamp, CONTOUR_BINS, finiteOr, FRAME_RATE, LOWEST_MIDI, PITCH_COLUMNS, roundHalfUp,
} from "./common.js";

/** Thresholds and minimum length (in frames) that the segmentation controls ask for. */
export function segmentThresholds(heavy) {
    const sensitivity = finiteOr(heavy?.sensitivity, SEGMENT_DEFAULTS.sensitivity);
    const split = finiteOr(heavy?.split, SEGMENT_DEFAULTS.split);
    const minMs = finiteOr(heavy?.minMs, SEGMENT_DEFAULTS.minMs);
    return {
        onsetThresh: clamp(0.8 - sensitivity / 100, 0.05, 0.95),
        frameThresh: clamp(0.95 - split / 100, 0.05, 0.9),
        minLenFrames: Math.max(1, roundHalfUp((minMs * FRAME_RATE) / 1000)),
    };
}

function checkActivations(raw, needContours) {
    if (!raw || typeof raw !== "object")
        throw new TypeError("segment: activations must be an object with frames, onsets and contours");
    const { frames, onsets, contours } = raw;
    if (!Array.isArray(frames) || !Array.isArray(onsets))
        throw new TypeError("segment: activations need frames and onsets as lists of rows");
    if (onsets.length !== frames.length)
        throw new RangeError(`segment: ${frames.length} frame rows but ${onsets.length} onset rows`);
    checkRows("frames", frames, PITCH_COLUMNS);
    checkRows("onsets", onsets, PITCH_COLUMNS);
    if (needContours) {
        if (!Array.isArray(contours) || contours.length !== frames.length)
            throw new RangeError(`segment: pitch bends need ${frames.length} contour rows`);
        checkRows("contours", contours, CONTOUR_BINS);
    }
}

function checkRows(name, rows, width) {
    for (let i = 0; i < rows.length; i++) {
        if (!rows[i] || rows[i].length !== width)
            throw new RangeError(`segment: ${name} row ${i} must hold ${width} values`);
    }
}

/**
 * Turns the model's activations into notes. The Basic Pitch library clears, in place, the
 * frame and onset columns above 4186 Hz (MIDI 107 and 108) of `raw`; every later call sees
 * them cleared, which is what keeps those two pitches out of every result.
 * @param {Activations} raw
 * @returns {Note[]} library order with absorbed fragments removed, then recovered notes
 */
export function segment(raw, heavy) {
    const pitchBend = heavy?.pitchBend === true || heavy?.pitchBend === "on";
    checkActivations(raw, pitchBend);
    const { frames, onsets, contours } = raw;
    if (frames.length === 0)
        return [];

    const { onsetThresh, frameThresh, minLenFrames } = segmentThresholds(heavy);
    let frameNotes = createFrameNotes(frames, onsets, onsetThresh, frameThresh, minLenFrames);
    if (pitchBend)
        frameNotes = addPitchBendsToNoteEvents(contours, frameNotes);
    frameNotes = defragByEnergy(frameNotes, frames, frameThresh, onsets, onsetThresh);
    frameNotes = recoverMissed(frameNotes, frames, frameThresh, minLenFrames);
    const struck = frameNotes.map((n) => onsetPeak(onsets, n.pitchMidi - LOWEST_MIDI, n.startFrame) >= STRUCK_ONSET);

    const timeScale = typeof raw.timeScale === "number" && raw.timeScale > 0 ? raw.timeScale : 1;
    return noteFramesToTime(frameNotes)
        .map((timed, i) => ({
            start: timed.startTimeSeconds * timeScale,
            dur: timed.durationSeconds * timeScale,
            pitch: timed.pitchMidi,
            vel: amplitudeToVelocity(timed.amplitude),
            bends: timed.pitchBends ?? null,
            ...(struck[i] ? { struck: true } : {}),
        }))
        .filter((note) => note.pitch > 0 && note.dur > 0);
}

// A note whose own onset activation peaks at least this high was struck again, not split from a
// held note. Measured on twenty General MIDI renders, over notes that follow one of the same pitch
// within 0.12 s: 89% of real re-strikes peak at 0.7 or more, 83% of the other pieces below it;
// 0.7 and 0.8 both lift the note F1 by about 0.15, 0.7 more on the clips kept aside.
const STRUCK_ONSET = 0.7;

/** The highest onset activation of one column within a frame of `frame`. */
function onsetPeak(onsets, column, frame) {
    let peak = 0;
    for (let f = Math.max(0, frame - 1); f <= Math.min(onsets.length - 1, frame + 1); f++)
        peak = Math.max(peak, onsets[f][column] ?? 0);
    return peak;
}

function amplitudeToVelocity(amplitude) {
    const level = Number.isFinite(amplitude) && amplitude !== 0 ? amplitude : 0.6;
    return clamp(roundHalfUp(level * 127), 20, 127);
}

// Column from which the library clears frames and onsets under a 4186 Hz ceiling (MIDI
// 107.99996, truncated): MIDI 107 and 108 never sound.
const FIRST_CLEARED_COLUMN = 86;

/**
 * The Basic Pitch library's note creation, `outputToNotesPoly(frames, onsets, onsetThresh,
 * frameThresh, minLenFrames, true, 4186, 27.5, true)`: the same notes in the same order, and the
 * same in-place clearing of columns 86 and 87 of `frames` and `onsets`. The library builds a
 * fresh array for every row at every step, which on a three-minute song costs more than all the
 * rest of the note pipeline; here each step works on one flat array.
 * @returns {FrameNote[]}
 */
export function createFrameNotes(frames, onsets, onsetThresh, frameThresh, minLenFrames) {
    for (const rows of [frames, onsets]) {
        for (const row of rows)
            row.fill(0, FIRST_CLEARED_COLUMN);
    }
    if (frames.length === 0)
        return [];
    const inferred = inferredOnsets(onsets, frames);
    const onsetNotes = onsetPassNotes(frames, inferred, onsetThresh, frameThresh, minLenFrames);
    return onsetNotes.concat(melodiaNotes(frames, onsetNotes, frameThresh, minLenFrames));
}

/**
 * The library's inferred onsets, as one flat array of rows: the onset activations, or where
 * larger the rise of the frame activation over the previous two frames, scaled so the largest
 * rise matches the largest onset; columns from 86 on cleared. Computed as the library computes
 * them, down to storing each step in the type of the frame rows (float32 on the native path), so
 * the onset pass sees identical numbers when the onset rows are of that type too.
 */
function inferredOnsets(onsets, frames) {
    const rowCount = frames.length;
    const storeLikeFrames = frames[0] instanceof Float32Array ? Math.fround : (value) => value;
    // Float64 holds float32 and plain numbers alike without rounding either.
    const inferred = new Float64Array(rowCount * PITCH_COLUMNS);
    let riseMax = 0;
    for (let r = 2; r < rowCount; r++) {
        const row = frames[r];
        const before = frames[r - 1];
        const twoBefore = frames[r - 2];
        for (let c = 0; c < PITCH_COLUMNS; c++) {
            const sinceOne = storeLikeFrames(row[c] - before[c]);
            const sinceTwo = storeLikeFrames(row[c] - twoBefore[c]);
            const value = Math.max(Math.min(sinceOne, sinceTwo), 0);
            inferred[r * PITCH_COLUMNS + c] = value;
            riseMax = Math.max(riseMax, value);
        }
    }
    let onsetMax = 0;
    for (const row of onsets) {
        for (let c = 0; c < PITCH_COLUMNS; c++)
            onsetMax = Math.max(onsetMax, row[c]);
    }
    // With no rise anywhere this is 0 / 0, as in the library: every inferred onset is NaN and
    // the onset pass finds no peaks.
    for (let r = 0; r < rowCount; r++) {
        const onsetRow = onsets[r];
        for (let c = 0; c < PITCH_COLUMNS; c++) {
            const at = r * PITCH_COLUMNS + c;
            const rise = storeLikeFrames((onsetMax * inferred[at]) / riseMax);
            inferred[at] = c < FIRST_CLEARED_COLUMN ? Math.max(onsetRow[c], rise) : 0;
        }
    }
    return inferred;
}

/**
 * The library's onset pass: from each onset peak above `onsetThresh` (a value above both its
 * neighbours in time), latest row and highest column first, a note runs while its column's
 * activation is not weak for ENERGY_TOLERANCE frames in a row, and clears its column and both
 * neighbours for the notes after it.
 * @param {ArrayLike<number>[]} frames rows of 88 activations, columns 86 and 87 already cleared
 * @param {Float64Array} inferred the inferred onsets, flat (see inferredOnsets)
 */
function onsetPassNotes(frames, inferred, onsetThresh, frameThresh, minLenFrames) {
    const rowCount = frames.length;
    const starts = [];
    for (let r = 0; r < rowCount; r++) {
        for (let c = 0; c < PITCH_COLUMNS; c++) {
            const at = r * PITCH_COLUMNS + c;
            const value = inferred[at];
            const isPeak = (r === 0 || value > inferred[at - PITCH_COLUMNS])
                && (r === rowCount - 1 || value > inferred[at + PITCH_COLUMNS]);
            // The library thresholds a matrix that holds the peaks and zeros elsewhere.
            if ((isPeak ? value : 0) > onsetThresh)
                starts.push(at);
        }
    }

    const energy = flatCopy(frames);
    const notes = [];
    for (let s = starts.length - 1; s >= 0; s--) {
        const startRow = Math.floor(starts[s] / PITCH_COLUMNS);
        const column = starts[s] % PITCH_COLUMNS;
        if (startRow >= rowCount - 1)
            continue;
        let row = startRow + 1;
        let weak = 0;
        for (; row < rowCount - 1 && weak < ENERGY_TOLERANCE; row++)
            weak = energy[row * PITCH_COLUMNS + column] < frameThresh ? weak + 1 : 0;
        const endRow = row - weak;
        if (endRow - startRow <= minLenFrames)
            continue;
        clearAround(energy, column, startRow, endRow);
        notes.push(tracedNote(frames, column, startRow, endRow));
    }
    return notes;
}

/** 88-column rows copied into one flat array (Float64 holds float32 and plain numbers alike). */
function flatCopy(rows) {
    const flat = new Float64Array(rows.length * PITCH_COLUMNS);
    rows.forEach((row, r) => flat.set(row, r * PITCH_COLUMNS));
    return flat;
}

/** Clears a column and both its neighbours in flat `energy` over rows [startRow, endRow). */
function clearAround(energy, column, startRow, endRow) {
    const first = Math.max(0, column - 1);
    const last = Math.min(PITCH_COLUMNS - 1, column + 1);
    for (let r = startRow; r < endRow; r++)
        energy.fill(0, r * PITCH_COLUMNS + first, r * PITCH_COLUMNS + last + 1);
}

/** The note traced over rows [startRow, endRow), its amplitude the mean of its column's activations. */
function tracedNote(frames, column, startRow, endRow) {
    let sum = 0;
    for (let r = startRow; r < endRow; r++)
        sum += frames[r][column];
    return {
        startFrame: startRow,
        durationFrames: endRow - startRow,
        pitchMidi: column + LOWEST_MIDI,
        amplitude: sum / (endRow - startRow),
    };
}

// The library's melodia pass repeatedly takes the strongest activation left anywhere, traces a
// note through it forwards and backwards and clears what it traced, finding that strongest cell
// by scanning every cell again for every note. Activations only ever fall to zero there, so
// visiting the cells once, in the order the library would pick them, and skipping those already
// cleared yields the same notes in the same order in n log n time.

// The library's default for how many weak frames in a row end a traced note.
const ENERGY_TOLERANCE = 11;

/**
 * Notes the library's melodia pass adds after its onset pass found `onsetNotes`.
 * Equals, note for note and in order, what `outputToNotesPoly(..., melodiaTrick = true)`
 * appends to the notes it returns with `melodiaTrick = false`.
 * @param {ArrayLike<number>[]} frames rows of 88 activations, columns 86 and 87 already cleared
 * @param {{startFrame:number, durationFrames:number, pitchMidi:number}[]} onsetNotes the onset pass's notes
 * @param {number} frameThresh activation below which a frame counts as weak
 * @param {number} minLenFrames notes must be longer than this
 */
export function melodiaNotes(frames, onsetNotes, frameThresh, minLenFrames) {
    const rowCount = frames.length;
    const energy = remainingEnergy(frames, onsetNotes);
    // A NaN anywhere makes the library's global maximum NaN, which ends its pass at once.
    if (energy.some(Number.isNaN))
        return [];

    const clear = (row, column) => {
        const at = row * PITCH_COLUMNS + column;
        energy[at] = 0;
        if (column < PITCH_COLUMNS - 1)
            energy[at + 1] = 0;
        if (column > 0)
            energy[at - 1] = 0;
    };
    const isWeak = (row, column) => energy[row * PITCH_COLUMNS + column] < frameThresh;

    const notes = [];
    for (const cell of cellsInPickOrder(energy, frameThresh)) {
        if (energy[cell] === 0)
            continue; // traced through by an earlier note
        const peakRow = Math.floor(cell / PITCH_COLUMNS);
        const column = cell % PITCH_COLUMNS;
        energy[cell] = 0;

        let row = peakRow + 1;
        let weak = 0;
        for (; row < rowCount - 1 && weak < ENERGY_TOLERANCE; row++) {
            weak = isWeak(row, column) ? weak + 1 : 0;
            clear(row, column);
        }
        const endRow = row - 1 - weak;

        row = peakRow - 1;
        weak = 0;
        for (; row > 0 && weak < ENERGY_TOLERANCE; row--) {
            weak = isWeak(row, column) ? weak + 1 : 0;
            clear(row, column);
        }
        const startRow = row + 1 + weak;

        if (endRow - startRow <= minLenFrames)
            continue;
        notes.push(tracedNote(frames, column, startRow, endRow));
    }
    return notes;
}

/** The activations with every onset note's column and both neighbours cleared over its length. */
function remainingEnergy(frames, onsetNotes) {
    const energy = flatCopy(frames);
    for (const note of onsetNotes)
        clearAround(energy, note.pitchMidi - LOWEST_MIDI, note.startFrame, note.startFrame + note.durationFrames);
    return energy;
}

/**
 * Cells above the threshold, strongest first, ties broken as the library's scan breaks them:
 * the earliest row wins; within a row the last column wins, except that the scan starts from
 * the very first cell, which therefore wins every tie in row 0.
 */
function cellsInPickOrder(energy, frameThresh) {
    let count = 0;
    for (const value of energy) {
        if (value > frameThresh)
            count++;
    }
    const cells = new Uint32Array(count);
    let next = 0;
    for (let cell = 0; cell < energy.length; cell++) {
        if (energy[cell] > frameThresh)
            cells[next++] = cell;
    }
    return cells.sort((a, b) => {
        if (energy[a] !== energy[b])
            return energy[b] - energy[a];
        const rowA = Math.floor(a / PITCH_COLUMNS);
        const rowB = Math.floor(b / PITCH_COLUMNS);
        if (rowA !== rowB)
            return rowA - rowB;
        if (rowA === 0 && (a === 0 || b === 0))
            return a === 0 ? -1 : 1;
        return b - a;
    });
}

const MAX_JOIN_GAP_FRAMES = 6;

/**
 * Rejoins one held note that the library split where its activation dipped briefly; a real
 * re-attack stays apart. A re-attack shows as the activation falling below `need` somewhere
 * around the gap, or, when `onsets` are given, as the later piece's own onset: the model's note
 * activation often stays high straight through repeated strikes of one key, so energy alone
 * would join every repeated note into one.
 * @param {FrameNote[]} notes
 * @param {ArrayLike<number>[]} [onsets] onset activations; without them only energy decides
 * @param {number} [onsetThresh] onset activation above which a piece starts with its own strike
 * @returns {FrameNote[]} input order, absorbed fragments removed; joined notes are copies
 */
export function defragByEnergy(notes, frames, frameThresh, onsets, onsetThresh) {
    if (!frames || frames.length === 0 || notes.length < 2)
        return notes;
    const need = Math.max(0.2, 0.5 * frameThresh);
    const result = notes.slice();
    const absorbed = new Set();

    for (const group of samePitchGroups(notes)) {
        const column = group[0].note.pitchMidi - LOWEST_MIDI;
        if (column < 0 || column >= PITCH_COLUMNS)
            continue;
        for (let i = 0; i < group.length; i++) {
            if (absorbed.has(group[i].index))
                continue;
            const a = { ...group[i].note };
            let joined = false;
            for (let j = i + 1; j < group.length; j++) {
                if (absorbed.has(group[j].index))
                    continue;
                const b = group[j].note;
                const endA = a.startFrame + a.durationFrames;
                if (b.startFrame - endA > MAX_JOIN_GAP_FRAMES)
                    break;
                if (lowestActivation(frames, column, endA - 1, b.startFrame + 1) < need)
                    break;
                if (onsets && isStruck(onsets, column, b.startFrame, onsetThresh))
                    break;
                a.durationFrames = Math.max(a.durationFrames, b.startFrame + b.durationFrames - a.startFrame);
                if (b.amplitude > a.amplitude)
                    a.amplitude = b.amplitude;
                absorbed.add(group[j].index);
                joined = true;
            }
            if (joined)
                result[group[i].index] = a;
        }
    }
    return result.filter((_, index) => !absorbed.has(index));
}

/** Notes grouped by pitch, each group in start order (equal starts keep input order). */
function samePitchGroups(notes) {
    const groups = new Map();
    notes.forEach((note, index) => {
        const group = groups.get(note.pitchMidi);
        if (group)
            group.push({ note, index });
        else
            groups.set(note.pitchMidi, [{ note, index }]);
    });
    for (const group of groups.values())
        group.sort((x, y) => x.note.startFrame - y.note.startFrame);
    return groups.values();
}

/** Whether the onset activation of one column exceeds the threshold within a frame of `frame`. */
function isStruck(onsets, column, frame, onsetThresh) {
    for (let f = Math.max(0, frame - 1); f <= Math.min(onsets.length - 1, frame + 1); f++) {
        if (onsets[f][column] > onsetThresh)
            return true;
    }
    return false;
}

/** Smallest activation of one column over frames from..to inclusive; missing frames read 0. */
function lowestActivation(frames, column, from, to) {
    let lowest = 1;
    for (let f = from; f <= to; f++) {
        const value = f >= 0 && f < frames.length ? frames[f][column] : 0;
        if (value < lowest)
            lowest = value;
    }
    return lowest;
}

const OVERTONE_INTERVALS = [12, 19, 24];
const MIN_RECOVERED_FRAMES = 6;
const MAX_RECOVERED_AMPLITUDE = 0.8;

/**
 * Adds the sustained notes whose soft attack never produced an onset (swells, legato, pads),
 * but not the overtones of notes already found. `globalThis.__RECOVER = false` turns it off.
 * @param {FrameNote[]} notes
 * @returns {FrameNote[]} the incoming notes followed by the recovered ones
 */
export function recoverMissed(notes, frames, frameThresh, minLenFrames) {
    if (globalThis.__RECOVER === false || !frames || frames.length === 0)
        return notes;
    const frameCount = frames.length;
    const covered = coverageMap(notes, frameCount);
    const rec = Math.max(0.33, 0.8 * frameThresh);
    const hold = 0.7 * rec;
    const minLen = Math.max(minLenFrames, MIN_RECOVERED_FRAMES);
    const added = [];

    for (let column = 0; column < PITCH_COLUMNS; column++) {
        const isFree = (f) => covered[f * PITCH_COLUMNS + column] === 0;
        let f = 0;
        while (f < frameCount) {
            if (!(frames[f][column] >= rec && isFree(f))) {
                f++;
                continue;
            }
            let g = f;
            let peak = 0;
            while (g < frameCount && frames[g][column] >= hold && isFree(g)) {
                peak = Math.max(peak, frames[g][column]);
                g++;
            }
            if (g - f >= minLen && !isOvertone(covered, column, f, g)) {
                added.push({
                    startFrame: f,
                    durationFrames: g - f,
                    pitchMidi: column + LOWEST_MIDI,
                    amplitude: Math.min(MAX_RECOVERED_AMPLITUDE, peak),
                });
            }
            f = g + 1;
        }
    }
    return added.length === 0 ? notes : notes.concat(added);
}

/** One byte per frame and column: 1 where a note (or the frame either side of it) sounds. */
function coverageMap(notes, frameCount) {
    const covered = new Uint8Array(frameCount * PITCH_COLUMNS);
    for (const note of notes) {
        const column = note.pitchMidi - LOWEST_MIDI;
        if (column < 0 || column >= PITCH_COLUMNS)
            continue;
        const from = Math.max(0, note.startFrame - 1);
        const to = Math.min(frameCount, note.startFrame + note.durationFrames + 1);
        for (let f = from; f < to; f++)
            covered[f * PITCH_COLUMNS + column] = 1;
    }
    return covered;
}

function isOvertone(covered, column, from, to) {
    for (const interval of OVERTONE_INTERVALS) {
        const fundamental = column - interval;
        if (fundamental < 0)
            continue;
        for (let f = from; f < to; f++) {
            if (covered[f * PITCH_COLUMNS + fundamental] === 1)
                return true;
        }
    }
    return false;
}
