// The Standard MIDI File writer and the tempo and key signature a saved or dragged file carries.
// Pure: notes and options in, bytes out.

import { KEYSIG_MAJ, KEYSIG_MIN } from "./music.js";
import { finiteOr, requireList, roundHalfUp } from "./common.js";

const TICKS_PER_QUARTER = 480;

/** MIDI variable-length quantity: 7 bits a byte, most significant first, bit 7 on all but the last. */
export function varLen(value) {
    if (!Number.isInteger(value) || value < 0 || value > 0x0fffffff)
        throw new RangeError(`varLen: ${value} is not an integer in 0…268435455`);
    const bytes = [value & 0x7f];
    for (let rest = value >>> 7; rest > 0; rest >>>= 7)
        bytes.unshift((rest & 0x7f) | 0x80);
    return bytes;
}

function fileTempo(opts) {
    const bpm = opts?.bpm;
    if (bpm === undefined || bpm === null || bpm === 0)
        return 120;
    const microseconds = typeof bpm === "number" && bpm > 0 ? roundHalfUp(60000000 / bpm) : NaN;
    if (!(microseconds >= 1 && microseconds <= 0xffffff))
        throw new RangeError(`notesToMidiBytes: tempo ${bpm} BPM cannot be written`);
    return bpm;
}

function checkKeySig(keySig) {
    if (keySig === undefined || keySig === null)
        return null;
    if (!Number.isInteger(keySig.sf) || keySig.sf < -7 || keySig.sf > 7)
        throw new RangeError(`notesToMidiBytes: key signature ${keySig.sf} is not −7…7 sharps`);
    return keySig;
}

function checkNote(note, index) {
    if (!note || !Number.isFinite(note.start) || !Number.isFinite(note.dur))
        throw new TypeError(`notesToMidiBytes: note ${index} needs a numeric start and dur`);
    if (!Number.isInteger(note.pitch) || note.pitch < 0 || note.pitch > 127)
        throw new RangeError(`notesToMidiBytes: note ${index} has pitch ${note.pitch}; expected an integer 0…127`);
    if (!Number.isInteger(note.vel) || note.vel < 1 || note.vel > 127)
        throw new RangeError(`notesToMidiBytes: note ${index} has velocity ${note.vel}; expected an integer 1…127`);
}

/**
 * A Standard MIDI File (format 0, one track, 480 ticks per quarter) with the tempo, an optional
 * key signature and the notes, shifted so that the first note starts at tick 0.
 * @param {{start: number, dur: number, pitch: number, vel: number}[]} notes
 * @param {{ bpm?: number, keySig?: { sf: number, minor: boolean } | null }} [opts]
 * @returns {Uint8Array}
 */
export function notesToMidiBytes(notes, opts) {
    requireList("notesToMidiBytes", notes);
    notes.forEach(checkNote);
    const bpm = fileTempo(opts);
    const keySig = checkKeySig(opts?.keySig);

    const track = [0x00, 0xff, 0x51, 0x03, ...uint(roundHalfUp(60000000 / bpm), 3)];
    if (keySig)
        track.push(0x00, 0xff, 0x59, 0x02, keySig.sf & 0xff, keySig.minor ? 0x01 : 0x00);
    let previousTick = 0;
    for (const event of noteEvents(notes, bpm)) {
        track.push(...varLen(event.tick - previousTick), event.status, event.pitch, event.velocity);
        previousTick = event.tick;
    }
    track.push(0x00, 0xff, 0x2f, 0x00);

    const header = [0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 0, 0, 1, ...uint(TICKS_PER_QUARTER, 2)];
    const trackHeader = [0x4d, 0x54, 0x72, 0x6b, ...uint(track.length, 4)];
    return Uint8Array.from([...header, ...trackHeader, ...track]);
}

/** Note on and off events in file order: by tick, offs before ons on the same tick. */
function noteEvents(notes, bpm) {
    const t0 = notes.length > 0 ? notes.reduce((first, note) => Math.min(first, note.start), Infinity) : 0;
    const tick = (seconds) => roundHalfUp((seconds - t0) * (bpm / 60) * TICKS_PER_QUARTER);
    const events = [];
    for (const note of notes) {
        const on = tick(note.start);
        // A note shorter than half a tick would otherwise have its off sorted before its own on
        // and hang until the end of the file.
        const off = Math.max(on + 1, tick(note.start + note.dur));
        events.push({ tick: on, status: 0x90, pitch: note.pitch, velocity: note.vel });
        events.push({ tick: off, status: 0x80, pitch: note.pitch, velocity: 0 });
    }
    return events.sort((a, b) => a.tick - b.tick || a.status - b.status);
}

function uint(value, byteCount) {
    const bytes = [];
    for (let i = byteCount - 1; i >= 0; i--)
        bytes.push(Math.floor(value / 2 ** (8 * i)) & 0xff);
    return bytes;
}

// Bytes go into a binary string a slice at a time: a function's argument list has limits.
const BASE64_SLICE = 32768;

/**
 * Standard base64 (RFC 4648) without line breaks. Accepts a byte array or an ArrayBuffer; fast
 * enough for a dropped file of hundreds of megabytes.
 */
export function bytesToBase64(bytes) {
    const data = toByteArray(bytes);
    const parts = [];
    for (let i = 0; i < data.length; i += BASE64_SLICE)
        parts.push(String.fromCharCode.apply(null, data.slice(i, i + BASE64_SLICE)));
    return btoa(parts.join(""));
}

function toByteArray(bytes) {
    if (bytes instanceof Uint8Array)
        return bytes;
    if (bytes instanceof ArrayBuffer)
        return new Uint8Array(bytes);
    if (ArrayBuffer.isView(bytes))
        return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    if (Array.isArray(bytes)) {
        const bad = bytes.findIndex((value) => !Number.isInteger(value) || value < 0 || value > 255);
        if (bad >= 0)
            throw new RangeError(`bytesToBase64: element ${bad} (${bytes[bad]}) is not a byte`);
        return bytes;
    }
    throw new TypeError("bytesToBase64: expected bytes");
}

// ---------------------------------------------------------------------------------------------
// Export options

/**
 * Tempo and key signature for a saved or dragged file, from the shaping control values and the
 * detected key: the Key control wins when it is set, else the detected key; only major and minor
 * have a key signature.
 * @param {object} controls the shaping parameters as read from the controls
 * @param {{ key: string, scale: string } | null} detectedKey
 */
export function exportOpts(controls, detectedKey) {
    const bpm = finiteOr(controls?.bpm, 0) || 120;
    const chosen = controls?.key && controls.key !== "chromatic"
        ? { key: controls.key, scale: controls.scale }
        : detectedKey ?? null;
    return { ...controls, bpm, keySig: keySignature(chosen) };
}

/** {sf, minor} for a major or minor key listed in the tables, else null. */
export function keySignature(chosen) {
    if (!chosen)
        return null;
    const table = chosen.scale === "major" ? KEYSIG_MAJ : chosen.scale === "minor" ? KEYSIG_MIN : null;
    if (!table || !Object.hasOwn(table, chosen.key))
        return null;
    return { sf: table[chosen.key], minor: chosen.scale === "minor" };
}
