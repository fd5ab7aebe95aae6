// The accuracy material: clips of General MIDI instruments written as MIDI and rendered with
// FluidSynth, with the notes they were rendered from. Two seeded sets: one to tune on, one kept aside.

import { execFileSync } from "node:child_process";
import { join } from "node:path";

import { DEFAULT_SOUND_FONT, renderMidi } from "../tests/support/fluid-render.mjs";
import { seededRandom } from "../tests/support/seeded-random.mjs";

export { DEFAULT_SOUND_FONT };

export const SETS = Object.freeze([
    { name: "tuning", seed: 11, alt: false },
    { name: "held-out", seed: 29, alt: true },
]);

// ---------------------------------------------------------------------------------------------
// Material

const MAJOR = [0, 2, 4, 5, 7, 9, 11];
const note = (start, dur, pitch, vel) => ({ start, dur, pitch, vel });

function inKey(root, pitch) {
    return MAJOR.includes((((pitch - root) % 12) + 12) % 12);
}

/** Steps a melody within the key and range; answers the next pitch. */
function step(random, root, pitch, lo, hi, moves = [-4, -3, -2, -1, 1, 2, 3, 4, 5, -5]) {
    for (;;) {
        const next = pitch + moves[Math.floor(random() * moves.length)];
        if (next >= lo && next <= hi && inKey(root, next))
            return next;
    }
}

const TRIADS = [[0, 4, 7], [9, 12, 16], [5, 9, 12], [7, 11, 14], [2, 5, 9], [4, 7, 11]];

function chordTimes(random, root, count, beat, register) {
    return Array.from({ length: count }, (_, k) => {
        const shape = TRIADS[Math.floor(random() * TRIADS.length)];
        return { t: 0.3 + k * 2 * beat, pitches: shape.map((i) => register + root + i) };
    });
}

/**
 * The clips of one set: each { name, preset (velko options a user would pick), parts, detune
 * (cents, applied to the rendering) }. `alt` picks each family's second instrument.
 */
export function clips(seed, alt) {
    const random = seededRandom(seed);
    const root = Math.floor(random() * 12);
    const pick = (a, b) => (alt ? b : a);
    const beat = 60 / (90 + Math.floor(random() * 40));
    const piano = pick(0, 1), guitar = pick(24, 25), bass = pick(33, 34), flute = pick(73, 74);
    const choir = pick(52, 53), strings = pick(48, 49), lead = pick(65, 56);

    const blockChords = chordTimes(random, root, 8, beat, 48).flatMap(({ t, pitches }) =>
        pitches.map((p) => note(t, 2 * beat * 0.9, p, 70 + Math.floor(random() * 30))));

    const fast = [];
    let p = 72 + root % 12;
    while (!inKey(root, p)) p++;
    for (let k = 0; k < 48; k++) {
        fast.push(note(0.3 + k * beat / 4, beat / 4 * 0.85, p, 80 + Math.floor(random() * 30)));
        p = step(random, root, p, 60, 88, [-2, -1, 1, 2, 3, -3]);
    }

    const repeats = [];
    let t = 0.3;
    for (const r of [60, 67, 64, 72].map((x) => x + (root % 5))) {
        for (let k = 0; k < 10; k++)
            repeats.push(note(t + k * 0.125, 0.1, r, 85 + Math.floor(random() * 20)));
        t += 10 * 0.125 + 0.35;
    }

    const arpeggios = chordTimes(random, root, 6, beat, 48).flatMap(({ t: t0, pitches }) =>
        [...pitches, pitches[0] + 12, pitches[1] + 12].map((q, i) => note(t0 + i * beat / 3, 2 * beat - i * beat / 3, q, 75 + Math.floor(random() * 25))));

    const bassLine = [];
    for (const { t: t0, pitches } of chordTimes(random, root, 8, beat, 24)) {
        const low = pitches[0] < 28 ? pitches[0] + 12 : pitches[0];
        for (let k = 0; k < 4; k++)
            bassLine.push(note(t0 + k * beat / 2, beat / 2 * 0.8, k === 3 ? low + 7 : low, 90 + Math.floor(random() * 20)));
    }

    const melody = (count, lo, hi, vel) => {
        const out = [];
        let time = 0.3, q = lo + 7;
        while (!inKey(root, q)) q++;
        for (let k = 0; k < count; k++) {
            const dur = [0.5, 1, 1, 1.5, 2][Math.floor(random() * 5)] * beat;
            out.push(note(time, dur * 0.92, q, vel + Math.floor(random() * 20)));
            time += dur;
            q = step(random, root, q, lo, hi);
        }
        return out;
    };

    const pads = chordTimes(random, root, 5, beat * 1.5, 55).flatMap(({ t: t0, pitches }) =>
        [pitches[0] - 12, ...pitches].map((q) => note(t0, 3 * beat * 0.95, q, 70 + Math.floor(random() * 20))));

    const stringChords = chordTimes(random, root, 6, beat, 48).flatMap(({ t: t0, pitches }) =>
        pitches.map((q) => note(t0, 2 * beat * 0.95, q, 75)));
    const stringTop = melody(16, 72, 88, 85);

    const bandChords = chordTimes(random, root, 8, beat, 52);
    const bandKeys = bandChords.flatMap(({ t: t0, pitches }) => [0, 1].flatMap((k) =>
        pitches.map((q) => note(t0 + k * beat, beat * 0.8, q, 70))));
    const bandBass = bandChords.flatMap(({ t: t0, pitches }) =>
        [0, 1, 2, 3].map((k) => note(t0 + k * beat / 2, beat / 2 * 0.8, pitches[0] - 24, 100)));
    const drums = [];
    for (let k = 0; k < 32; k++) {
        const at = 0.3 + k * beat / 2;
        drums.push(note(at, 0.1, 42, 70));
        if (k % 4 === 0) drums.push(note(at, 0.1, 36, 110));
        if (k % 4 === 2) drums.push(note(at, 0.1, 38, 105));
    }
    const bandLead = melody(14, 67, 84, 95);

    const detunedMelody = melody(18, 64, 84, 90);
    const detunedChords = chordTimes(random, root, 6, beat, 48).flatMap(({ t: t0, pitches }) =>
        pitches.map((q) => note(t0, 2 * beat * 0.9, q, 60)));

    const part = (program, notes, channel = 0) => ({ channel, program, notes });
    return [
        { name: "piano chords", preset: ["--source", "chords"], parts: [part(piano, blockChords)] },
        { name: "fast piano line", preset: ["--source", "piano"], parts: [part(piano, fast)] },
        { name: "repeated notes", preset: ["--source", "piano"], parts: [part(piano, repeats)] },
        { name: "guitar", preset: ["--source", "guitar"], parts: [part(guitar, arpeggios)] },
        { name: "bass", preset: ["--source", "bass"], parts: [part(bass, bassLine)] },
        { name: "flute", preset: ["--source", "lead"], parts: [part(flute, melody(20, 72, 91, 85))] },
        { name: "choir", preset: ["--source", "chords"], parts: [part(choir, pads)] },
        { name: "strings", preset: ["--source", "chords"], parts: [part(strings, stringChords), part(strings, stringTop, 1)] },
        {
            name: "band with drums", preset: ["--source", "auto"],
            parts: [part(piano, bandKeys), part(bass, bandBass, 1), part(lead, bandLead, 2), part(0, drums, 9)],
        },
        { name: "detuned piano", preset: ["--source", "piano"], detune: 35, parts: [part(piano, [...detunedChords, ...detunedMelody])] },
    ];
}

/** The notes a clip should give: every part but the drums. */
export const referenceOf = (clip) => clip.parts.filter((p) => p.channel !== 9).flatMap((p) => p.notes);

/** Renders a clip to a 44.1 kHz stereo WAV file; a detune raises pitch and tempo together. */
export function renderClip(clip, folder, index, soundFont = DEFAULT_SOUND_FONT) {
    const raw = join(folder, `clip${index}-raw.wav`);
    const wav = join(folder, `clip${index}.wav`);
    renderMidi(clip.parts, join(folder, `clip${index}.mid`), raw, soundFont);
    const factor = 2 ** ((clip.detune ?? 0) / 1200);
    const filters = clip.detune ? ["-af", `asetrate=${44100 * factor},aresample=44100`] : [];
    execFileSync("ffmpeg", ["-nostdin", "-loglevel", "error", "-y", "-i", raw, ...filters, wav]);
    return { file: wav, reference: referenceOf(clip).map((n) => ({ start: n.start / factor, pitch: n.pitch })) };
}

