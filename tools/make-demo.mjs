// Writes the bundled demo: a short piano phrase (demo/demo.mid), rendered with FluidSynth and the
// General MIDI sound font and encoded as mono FLAC (demo/demo.flac).
//   node tools/make-demo.mjs [--sound-font PATH]

import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

import { notesToMidiBytes } from "../WebUI/js/transcribe.js";

const BPM = 100;
const BEAT = 60 / BPM;

// Melody over a I–vi–IV–V progression in C major, two bars of 4/4 per chord pair.
const MELODY = [
    [0, 1, 76], [1, 0.5, 74], [1.5, 0.5, 72], [2, 1, 74], [3, 1, 76],
    [4, 1, 76], [5, 1, 72], [6, 2, 69],
    [8, 1, 72], [9, 0.5, 74], [9.5, 0.5, 76], [10, 1, 77], [11, 1, 76],
    [12, 1, 74], [13, 1, 71], [14, 2, 72],
];
const CHORDS = [
    [0, [48, 60, 64, 67]], [4, [45, 57, 60, 64]], [8, [41, 57, 60, 65]], [12, [43, 55, 59, 62]],
];

/** The phrase as notes in seconds: melody louder than the held chords. */
export function demoNotes() {
    const melody = MELODY.map(([beat, beats, pitch]) => ({ start: beat * BEAT, dur: beats * BEAT * 0.95, pitch, vel: 96 }));
    const chords = CHORDS.flatMap(([beat, pitches]) =>
        pitches.map((pitch) => ({ start: beat * BEAT, dur: 4 * BEAT * 0.97, pitch, vel: 64 })));
    return [...melody, ...chords].sort((a, b) => a.start - b.start || a.pitch - b.pitch);
}

function main() {
    const args = process.argv.slice(2);
    const fontAt = args.indexOf("--sound-font");
    const soundFont = fontAt >= 0 ? args[fontAt + 1] : "/usr/share/sounds/sf2/FluidR3_GM.sf2";
    const demoDir = fileURLToPath(new URL("../demo/", import.meta.url));
    const midiPath = join(demoDir, "demo.mid");
    const flacPath = join(demoDir, "demo.flac");

    writeFileSync(midiPath, notesToMidiBytes(demoNotes(), { bpm: BPM, keySig: { sf: 0, minor: false } }));
    const work = mkdtempSync(join(tmpdir(), "velko-demo-"));
    try {
        const wav = join(work, "demo.wav");
        execFileSync("fluidsynth", ["-ni", "-q", "-g", "0.8", "-r", "44100", "-F", wav, soundFont, midiPath], { stdio: "inherit" });
        execFileSync("ffmpeg", ["-nostdin", "-loglevel", "error", "-y", "-i", wav, "-ac", "1", "-ar", "22050",
            "-af", "silenceremove=stop_periods=1:stop_silence=0.5:stop_threshold=-60dB",
            "-sample_fmt", "s16", "-compression_level", "12", flacPath], { stdio: "inherit" });
    } finally {
        rmSync(work, { recursive: true, force: true });
    }
    console.log(`${flacPath}: ${statSync(flacPath).size} bytes`);
}

if (process.argv[1] === fileURLToPath(import.meta.url))
    main();
