// General MIDI parts rendered with FluidSynth: realistic instruments whose notes are known, for the
// tests and the accuracy reports.

import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";

import { seededRandom } from "./seeded-random.mjs";

export const DEFAULT_SOUND_FONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

// ---------------------------------------------------------------------------------------------
// A small Standard MIDI File writer: one track per part, each on its channel with its program.

const TICKS_PER_SECOND = 960;   // 480 per quarter at the default 120 BPM

function varLen(value) {
    const bytes = [value & 0x7f];
    while ((value >>= 7) > 0)
        bytes.unshift((value & 0x7f) | 0x80);
    return bytes;
}

function trackChunk(events) {
    const body = [];
    let last = 0;
    for (const { tick, bytes } of events.sort((a, b) => a.tick - b.tick || a.order - b.order)) {
        body.push(...varLen(tick - last), ...bytes);
        last = tick;
    }
    body.push(0, 0xff, 0x2f, 0);
    return [0x4d, 0x54, 0x72, 0x6b, ...u32(body.length), ...body];
}

const u32 = (n) => [(n >>> 24) & 0xff, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff];

/** Parts as { channel, program, notes }; a part on channel 9 is drums. */
export function midiFile(parts) {
    const header = [0x4d, 0x54, 0x68, 0x64, ...u32(6), 0, 1, 0, parts.length, 0x01, 0xe0];
    const chunks = parts.map(({ channel, program, notes }) => {
        const events = [{ tick: 0, order: 0, bytes: [0xc0 | channel, program] }];
        for (const n of notes) {
            const on = Math.round(n.start * TICKS_PER_SECOND);
            const off = Math.max(on + 1, Math.round((n.start + n.dur) * TICKS_PER_SECOND));
            events.push({ tick: on, order: 2, bytes: [0x90 | channel, n.pitch, n.vel] });
            events.push({ tick: off, order: 1, bytes: [0x80 | channel, n.pitch, 0] });
        }
        return trackChunk(events);
    });
    return Uint8Array.from([...header, ...chunks.flat()]);
}

/**
 * Writes the parts ({ channel, program, notes }) as a MIDI file at `midiPath` and renders it with
 * FluidSynth to a 44.1 kHz stereo WAV file at `wavPath`.
 */
export function renderMidi(parts, midiPath, wavPath, soundFont = DEFAULT_SOUND_FONT) {
    writeFileSync(midiPath, midiFile(parts));
    execFileSync("fluidsynth", ["-ni", "-q", "-g", "0.6", "-r", "44100", "-F", wavPath, soundFont, midiPath], { stdio: "ignore" });
}

const STRIKE_RATE = 22050;
const STRIKE_AT = 0.5;
const STRIKE_HELD = 1.5;

/**
 * A grand piano's strike of each pitch (velocity 96, held 1.5 s) as 22050 Hz mono samples that
 * start at the note-on: a map from pitch to samples. Renders once into `folder`.
 */
export function pianoStrikes(folder, pitches) {
    const notes = pitches.map((pitch, i) => ({ start: STRIKE_AT + i * 2 * STRIKE_HELD, dur: STRIKE_HELD, pitch, vel: 96 }));
    const wav = join(folder, "strikes.wav");
    renderMidi([{ channel: 0, program: 0, notes }], join(folder, "strikes.mid"), wav);
    const raw = execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-i", wav, "-ac", "1", "-ar", String(STRIKE_RATE), "-f", "f32le", "-"],
                             { maxBuffer: 256 << 20 });
    const mono = new Float32Array(raw.buffer, raw.byteOffset, raw.byteLength / 4);
    return new Map(notes.map((n) => {
        const first = Math.round(n.start * STRIKE_RATE);
        return [n.pitch, mono.slice(first, first + Math.round(2 * STRIKE_HELD * STRIKE_RATE))];
    }));
}

/**
 * `seconds` of 22050 Hz audio, a faint hiss but for the strikes placed in it ({ at, pitch }, from
 * `pianoStrikes`); a strike near the end is cut off there, as a take that stops mid-note.
 */
export function withStrikes(seconds, placed, strikes) {
    const length = Math.round(seconds * STRIKE_RATE);
    const samples = new Float32Array(length);
    const random = seededRandom(1);
    for (let i = 0; i < length; i++)
        samples[i] = 1e-4 * (random() - 0.5);
    for (const { at, pitch } of placed) {
        const strike = strikes.get(pitch);
        const first = Math.round(at * STRIKE_RATE);
        for (let i = 0; i < strike.length && first + i < length; i++)
            samples[first + i] += strike[i];
    }
    return samples;
}
