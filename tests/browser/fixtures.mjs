// Inputs the browser tests share: the piano clip and an activation blob as the native side sends it.
import { execFileSync } from "node:child_process";
import path from "node:path";

import { silence, strike } from "../js/fixtures.mjs";
import { ROOT } from "./harness.mjs";

/** The first `seconds` of the bundled piano demo as a 44.1 kHz stereo WAV file. */
export function pianoClip(seconds = 2) {
    return execFileSync("ffmpeg", ["-v", "error", "-i", path.join(ROOT, "demo/demo.flac"), "-t", String(seconds),
                                   "-ac", "2", "-f", "wav", "-"], { maxBuffer: 64 << 20 });
}

/** An activation blob with three struck notes (C4, E4, G4), as the native engine hands it over. */
export function activationBlob(frameCount = 200) {
    const raw = silence(frameCount);
    strike(raw, 60, 20, 80);
    strike(raw, 64, 40, 100);
    strike(raw, 67, 60, 120);
    return { bytes: new Uint8Array(raw.frames[0].buffer), n: frameCount };
}

/** A blob of the same length with no notes in it. */
export function silentBlob(frameCount = 200) {
    return { bytes: new Uint8Array(silence(frameCount).frames[0].buffer), n: frameCount };
}
