// Small builders shared by the pipeline tests: synthetic model activations and a MIDI reader.

export const FRAME_SECONDS = 256 / 22050;

/** Frame time as the Basic Pitch library places it: each 2 s window is shifted back a little. */
export function frameTime(frame) {
    const windowOffset = FRAME_SECONDS * (172 - 43844 / 256) + 0.0018;
    return frame * FRAME_SECONDS - windowOffset * Math.floor(frame / 172);
}

/** Silent activations of `frameCount` frames, rows as Float32Array views like the native path. */
export function silence(frameCount) {
    const buffer = new Float32Array(frameCount * 440);
    const rows = (offset, width) =>
        Array.from({ length: frameCount }, (_, f) => buffer.subarray(offset + f * width, offset + (f + 1) * width));
    return {
        frames: rows(0, 88),
        onsets: rows(frameCount * 88, 88),
        contours: rows(frameCount * 176, 264),
        timeScale: 1,
    };
}

/** Sets one pitch's frame activation to `level` over frames from..to-1 (MIDI pitch, not column). */
export function hold(raw, pitch, from, to, level) {
    for (let f = from; f < to; f++)
        raw.frames[f][pitch - 21] = level;
    return raw;
}

/** A struck note: a held activation with an onset peak on its first frame. */
export function strike(raw, pitch, from, to, level = 0.9) {
    hold(raw, pitch, from, to, level);
    raw.onsets[from][pitch - 21] = level;
    return raw;
}

/** Frame-note record as the library hands it to the page's own steps. */
export function frameNote(pitchMidi, startFrame, durationFrames, amplitude = 0.5) {
    return { pitchMidi, startFrame, durationFrames, amplitude };
}

export function note(start, dur, pitch = 60, vel = 100) {
    return { start, dur, pitch, vel };
}

/** Reads a format-0 file back into its header fields and absolute-tick track events. */
export function readMidi(bytes) {
    const data = Array.from(bytes);
    const text = (at) => String.fromCharCode(...data.slice(at, at + 4));
    const u32 = (at) => ((data[at] << 24) | (data[at + 1] << 16) | (data[at + 2] << 8) | data[at + 3]) >>> 0;
    if (text(0) !== "MThd" || text(14) !== "MTrk")
        throw new Error("not a MIDI file");
    const length = u32(18);
    if (22 + length !== data.length)
        throw new Error(`track length ${length} does not match the file`);
    const events = [];
    let at = 22;
    let tick = 0;
    while (at < data.length) {
        let delta = 0;
        for (;;) {
            const byte = data[at++];
            delta = (delta << 7) | (byte & 0x7f);
            if (!(byte & 0x80))
                break;
        }
        tick += delta;
        const status = data[at++];
        if (status === 0xff) {
            const type = data[at++];
            const size = data[at++];
            events.push({ tick, meta: type, data: data.slice(at, at + size) });
            at += size;
        } else {
            events.push({ tick, status, pitch: data[at], velocity: data[at + 1] });
            at += 2;
        }
    }
    return { format: (data[8] << 8) | data[9], tracks: (data[10] << 8) | data[11], division: (data[12] << 8) | data[13], events };
}
