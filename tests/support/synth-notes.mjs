// Audio whose notes are known, for the transcriber's tests and accuracy report: plucked, decaying
// harmonic tones written as 16-bit mono WAV.

export const SAMPLE_RATE = 22050;

const midiToHz = (pitch) => 440 * 2 ** ((pitch - 69) / 12);

/** Harmonic amplitudes of the timbres the generator knows. */
export const TIMBRES = Object.freeze({
    soft: [1, 0.3, 0.1],
    bright: [1, 0.6, 0.45, 0.3, 0.2, 0.12],
    hollow: [1, 0, 0.35, 0, 0.15],
});

/**
 * Renders notes ({start, dur, pitch, vel}) to floats: each note an attack of 5 ms, an exponential
 * decay while held and a 30 ms release, so that onsets are clear and ends are clean.
 */
export function render(notes, { seconds, timbre = "soft", sampleRate = SAMPLE_RATE } = {}) {
    const length = Math.ceil((seconds ?? Math.max(...notes.map((n) => n.start + n.dur)) + 0.5) * sampleRate);
    const out = new Float32Array(length);
    const harmonics = TIMBRES[timbre];
    for (const note of notes) {
        const hz = midiToHz(note.pitch);
        const gain = 0.25 * (note.vel / 127);
        const first = Math.floor(note.start * sampleRate);
        const held = Math.floor(note.dur * sampleRate);
        const release = Math.floor(0.03 * sampleRate);
        for (let i = 0; i < held + release && first + i < length; i++) {
            const t = i / sampleRate;
            const attack = Math.min(1, t / 0.005);
            const decay = Math.exp(-1.5 * t);
            const tail = i < held ? 1 : 1 - (i - held) / release;
            let value = 0;
            for (let h = 0; h < harmonics.length; h++) {
                if (harmonics[h] > 0 && hz * (h + 1) < sampleRate / 2)
                    value += harmonics[h] * Math.sin(2 * Math.PI * hz * (h + 1) * t);
            }
            out[first + i] += gain * attack * decay * tail * value;
        }
    }
    return out;
}

/**
 * A WAV file of the samples: one array for a mono file or a list of arrays (one per channel, of
 * equal length), written as 16-bit PCM or, with `float`, as 32-bit IEEE floats.
 */
export function wavBytes(samples, sampleRate = SAMPLE_RATE, { float = false } = {}) {
    const channels = Array.isArray(samples) ? samples : [samples];
    const width = float ? 4 : 2;
    const frames = channels[0].length;
    const data = Buffer.alloc(frames * channels.length * width);
    for (let i = 0, at = 0; i < frames; i++) {
        for (const channel of channels) {
            if (float)
                data.writeFloatLE(channel[i], at);
            else
                data.writeInt16LE(Math.round(Math.max(-1, Math.min(1, channel[i])) * 32767), at);
            at += width;
        }
    }
    const header = Buffer.alloc(44);
    header.write("RIFF", 0, "ascii");
    header.writeUInt32LE(36 + data.length, 4);
    header.write("WAVEfmt ", 8, "ascii");
    header.writeUInt32LE(16, 16);
    header.writeUInt16LE(float ? 3 : 1, 20);
    header.writeUInt16LE(channels.length, 22);
    header.writeUInt32LE(sampleRate, 24);
    header.writeUInt32LE(sampleRate * channels.length * width, 28);
    header.writeUInt16LE(channels.length * width, 32);
    header.writeUInt16LE(8 * width, 34);
    header.write("data", 36, "ascii");
    header.writeUInt32LE(data.length, 40);
    return Buffer.concat([header, data]);
}
