// Writes a folder of audio files for the batch runs: melodies and chords rendered with known
// notes, one named with its tempo, one FLAC, a corrupt file, an empty one and a text file. With
// --throughput: twenty ten-second files instead.
//
//   node tests/scripts/make-batch-folder.mjs FOLDER [--throughput]
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";

import { render, wavBytes } from "../support/synth-notes.mjs";

const [folder, mode] = process.argv.slice(2);
mkdirSync(folder, { recursive: true });

const melody = (offset, count = 8) => Array.from({ length: count }, (_, i) => ({
    start: 0.2 + i * 0.45, dur: 0.35, pitch: 60 + offset + [0, 4, 7, 12, 9, 5, 2, 7][i % 8], vel: 96,
}));
const chords = [[48, 52, 55], [53, 57, 60], [55, 59, 62]].flatMap((chord, i) =>
    chord.map((pitch) => ({ start: 0.2 + i * 1.2, dur: 1.0, pitch, vel: 90 })));

if (mode === "--throughput") {
    for (let i = 0; i < 20; i++)
        writeFileSync(path.join(folder, `take${String(i + 1).padStart(2, "0")}.wav`),
                      wavBytes(render(melody(i % 5, 22), { seconds: 10, timbre: i % 2 ? "bright" : "soft" })));
} else {
    writeFileSync(path.join(folder, "tune_100bpm.wav"), wavBytes(render(melody(0))));
    writeFileSync(path.join(folder, "chords.wav"), wavBytes(render(chords, { timbre: "bright" })));
    const wav = path.join(folder, "lead.wav");
    writeFileSync(wav, wavBytes(render(melody(5), { timbre: "hollow" })));
    execFileSync("ffmpeg", ["-v", "error", "-y", "-i", wav, path.join(folder, "lead.flac")]);
    writeFileSync(path.join(folder, "junk.wav"), Buffer.from("RIFF\u0000\u0001garbage that is not audio at all".repeat(40)));
    writeFileSync(path.join(folder, "empty.wav"), Buffer.alloc(0));
    writeFileSync(path.join(folder, "notes.txt"), "not audio\n");
}
