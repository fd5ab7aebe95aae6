// Names and paths for the files a run writes: the tempo a file name carries, the output names of
// a batch, and the claim that keeps one run's results apart. Pure text functions.

import { requireText } from "./common.js";

/**
 * Tempo written in a file name ("loop_140bpm.wav" → 140). Only the first "NN bpm" or "NNN bpm"
 * counts; outside 40…300 there is none.
 */
export function parseBpm(name) {
    const match = /(\d{2,3})\s*bpm/i.exec(String(name ?? ""));
    if (!match)
        return null;
    const bpm = Number(match[1]);
    return bpm >= 40 && bpm <= 300 ? bpm : null;
}

// Paths come from the native side of a Linux system: only "/" separates folders (a backslash is
// an ordinary character of a file name there).

/** The path up to its last "/"; a bare name is returned whole. */
export function parentDir(path) {
    requireText("parentDir", path);
    const cut = path.lastIndexOf("/");
    return cut < 0 ? path : path.slice(0, cut);
}

/** The last component of a path (the text after its last "/"). */
export function baseName(path) {
    requireText("baseName", path);
    return path.slice(path.lastIndexOf("/") + 1);
}

/** Joins a folder and a name with "/", the folder's trailing slashes removed. */
export function joinPath(dir, name) {
    requireText("joinPath", dir);
    requireText("joinPath", name);
    return `${dir.replace(/\/+$/, "")}/${name}`;
}

/**
 * Claims a MIDI file's path for one run: a path an earlier file of the run already claimed gets
 * " (2)", " (3)"… before its ".mid", so no result of the run overwrites another (a.wav and a.flac
 * side by side). `claimed` is the run's set of paths, compared after `normalise`.
 */
export function claimOutputPath(path, claimed, normalise = (p) => p) {
    requireText("claimOutputPath", path);
    const stem = path.endsWith(".mid") ? path.slice(0, -4) : path;
    const extension = path.endsWith(".mid") ? ".mid" : "";
    for (let n = 1; ; n++) {
        const candidate = n === 1 ? path : `${stem} (${n})${extension}`;
        if (!claimed.has(normalise(candidate))) {
            claimed.add(normalise(candidate));
            return candidate;
        }
    }
}

/** A name without its last extension (the last dot onward); a name without a dot whole. */
export function stripExtension(name) {
    requireText("stripExtension", name);
    const dot = name.lastIndexOf(".");
    return dot < 0 ? name : name.slice(0, dot);
}

/** File name of the MIDI file written for an audio file: its last extension becomes ".mid". */
export function midiFileName(name) {
    return `${stripExtension(name)}.mid`;
}
