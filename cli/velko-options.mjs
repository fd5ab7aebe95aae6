// What the `velko` command's options mean: the workspace's controls, with the presets, focus bands
// and one-voice tracker of transcribe.js, turned into an engine request, segmentation settings and
// shaping settings for one file.

import { normalize } from "node:path";

import {
    baseName, CH_NOTES, CH_SCALES, focusBandFor, isMonoSource, joinPath, midiFileName, parentDir, parseBpm,
    PRESETS, SEGMENT_DEFAULTS, SHAPING_DEFAULTS,
} from "../WebUI/js/transcribe.js";

/** The dialogs' pattern list: what counts as audio inside a folder. */
export const AUDIO_EXTENSIONS = Object.freeze([".wav", ".aif", ".aiff", ".flac", ".mp3", ".ogg", ".m4a"]);

const QUANTIZE = Object.freeze({ off: 0, "0": 0, "1/4": 0.25, "1/8": 0.125, "1/16": 0.0625 });
const NOTE_MODES = Object.freeze(["natural", "smooth", "sustain"]);
const KEEP = Object.freeze({ all: "all", high: "high", lead: "high", low: "low", bass: "low" });
const VOICES = Object.freeze(["poly", "mono"]);

export const USAGE = `usage: velko FILE_OR_FOLDER... [options]

Transcribes each audio file (or every audio file directly inside a folder: ${AUDIO_EXTENSIONS.join(" ")})
to a MIDI file beside it, or into the folder given with -o. An input "-" reads a list of files and
folders from standard input, one per line.

  -o, --out DIR          write the .mid files into DIR
  --json                 print each file's notes as one JSON line instead of writing files
  --source NAME          apply a source preset: auto|vocal|piano|guitar|bass|lead|chords (none: the
                         controls as the workspace opens, sensitivity ${SEGMENT_DEFAULTS.sensitivity}, split ${SEGMENT_DEFAULTS.split}, min length ${SEGMENT_DEFAULTS.minMs})
  --instrumental         analyse the instrumental stem (the full mix while no stem model is present)
  --semitones N          pitch the audio by N semitones before analysis (0)
  --cents N              fine pitch in cents, -50…50 (0)
  --no-autotune          keep the audio's own tuning
  --sensitivity N        10…70, from the source preset if one is given
  --split N              10…90, from the source preset if one is given
  --min-length MS        30…400, from the source preset if one is given
  --note-mode MODE       ${NOTE_MODES.join("|")}, from the source preset if one is given
  --quantize GRID        off|1/4|1/8|1/16 (1/16 when the file name carries a tempo, else off)
  --bpm N                tempo of the grid and the file, 40…300 (from the file name, else 120)
  --key KEY              chromatic|${CH_NOTES.join("|")} (chromatic)
  --scale SCALE          ${Object.keys(CH_SCALES).join("|")} (major)
  --keep LINE            all|high|low, from the source preset if one is given
  --voices V             poly|mono, from the source preset if one is given
  --jobs N               transcribe N files at once, each in an engine of its own, 1…64 (the number
                         of cores); the report keeps the order of the inputs
  --threads N            the note model's threads in each engine, 1…64 (the cores shared among the
                         engines)
  --shard K/N            transcribe only the K-th of N parts of the inputs: a stable split by output
                         name, so N runs (on other machines, say) together write what one run writes
  --engine PATH          the velko-engine program (default: $VELKO_ENGINE)
  --engine-timeout S     end the engine when it shows no sign of work for S seconds, 1…3600 (60)
  -h, --help             this text
`;

export class UsageError extends Error {}

const VALUE_OPTIONS = Object.freeze({
    "-o": "out", "--out": "out", "--source": "source", "--semitones": "semitones", "--cents": "cents",
    "--sensitivity": "sensitivity", "--split": "split", "--min-length": "minLength", "--note-mode": "noteMode",
    "--quantize": "quantize", "--bpm": "bpm", "--key": "key", "--scale": "scale", "--keep": "keep",
    "--voices": "voices", "--engine": "engine", "--engine-timeout": "engineTimeout",
    "--jobs": "jobs", "--threads": "threads", "--shard": "shard",
});
const FLAG_OPTIONS = Object.freeze({
    "--json": "json", "--instrumental": "instrumental", "--no-autotune": "noAutotune", "-h": "help", "--help": "help",
});

/** Splits the command line into inputs and checked option values; throws UsageError. */
export function parseArgs(argv) {
    const options = { inputs: [] };
    for (let i = 0; i < argv.length; i++) {
        const arg = argv[i];
        const [name, inline] = arg.startsWith("--") && arg.includes("=") ? [arg.slice(0, arg.indexOf("=")), arg.slice(arg.indexOf("=") + 1)] : [arg, undefined];
        if (arg === "--") {
            options.inputs.push(...argv.slice(i + 1));
            break;
        }
        if (Object.hasOwn(FLAG_OPTIONS, name) && inline === undefined)
            options[FLAG_OPTIONS[name]] = true;
        else if (Object.hasOwn(VALUE_OPTIONS, name)) {
            const value = inline ?? argv[++i];
            if (value === undefined)
                throw new UsageError(`${name} needs a value`);
            options[VALUE_OPTIONS[name]] = value;
        } else if (arg.startsWith("-") && arg !== "-")
            throw new UsageError(`unknown option ${arg}`);
        else
            options.inputs.push(arg);
    }
    return checkOptions(options);
}

function checkOptions(options) {
    if (options.help)
        return options;
    if (options.inputs.length === 0)
        throw new UsageError("no input files");
    if (options.json && options.out !== undefined)
        throw new UsageError("--json writes no files; leave out -o");
    if (options.source !== undefined && !Object.hasOwn(PRESETS, options.source))
        throw new UsageError(`--source must be one of ${Object.keys(PRESETS).join(", ")}`);
    for (const [key, flag, lo, hi] of [
        ["semitones", "--semitones", -24, 24], ["cents", "--cents", -50, 50], ["sensitivity", "--sensitivity", 10, 70],
        ["split", "--split", 10, 90], ["minLength", "--min-length", 30, 400], ["bpm", "--bpm", 40, 300],
        ["engineTimeout", "--engine-timeout", 1, 3600], ["jobs", "--jobs", 1, 64], ["threads", "--threads", 1, 64],
    ])
        options[key] = numberIn(options[key], flag, lo, hi);
    for (const [key, flag] of [["semitones", "--semitones"], ["jobs", "--jobs"], ["threads", "--threads"]]) {
        if (options[key] !== undefined && !Number.isInteger(options[key]))
            throw new UsageError(`${flag} must be a whole number`);
    }
    if (options.shard !== undefined)
        options.shard = parseShard(options.shard);
    options.noteMode = oneOf(options.noteMode, "--note-mode", NOTE_MODES);
    options.voices = oneOf(options.voices, "--voices", VOICES);
    options.scale = oneOf(options.scale, "--scale", Object.keys(CH_SCALES));
    options.key = oneOf(options.key, "--key", ["chromatic", ...CH_NOTES]);
    if (options.keep !== undefined) {
        if (!Object.hasOwn(KEEP, options.keep))
            throw new UsageError(`--keep must be one of all, high, low`);
        options.keep = KEEP[options.keep];
    }
    if (options.quantize !== undefined) {
        if (!Object.hasOwn(QUANTIZE, options.quantize))
            throw new UsageError(`--quantize must be one of off, 1/4, 1/8, 1/16`);
        options.quantize = QUANTIZE[options.quantize];
    }
    return options;
}

/** "K/N" as { index: K, count: N }, 1 ≤ K ≤ N. */
function parseShard(text) {
    const match = /^(\d{1,6})\/(\d{1,6})$/.exec(text);
    const [index, count] = match ? [Number(match[1]), Number(match[2])] : [0, 0];
    if (!match || index < 1 || index > count)
        throw new UsageError("--shard must be K/N with 1 ≤ K ≤ N");
    return { index, count };
}

function numberIn(text, flag, lo, hi) {
    if (text === undefined)
        return undefined;
    const value = Number(text);
    if (String(text).trim() === "" || !Number.isFinite(value) || value < lo || value > hi)
        throw new UsageError(`${flag} must be a number from ${lo} to ${hi}`);
    return value;
}

function oneOf(value, flag, allowed) {
    if (value !== undefined && !allowed.includes(value))
        throw new UsageError(`${flag} must be one of ${allowed.join(", ")}`);
    return value;
}

/** Where a file's MIDI goes: into `outDir` when given, else beside the input; last extension → ".mid". */
export function outputPathFor(input, outDir) {
    const name = midiFileName(baseName(input));
    if (outDir !== undefined)
        return joinPath(outDir, name);
    return baseName(input) === input ? name : joinPath(parentDir(input), name);
}

export { baseName };

/**
 * Whether an input belongs to the shard: its output path (as given, not resolved, so that every
 * machine of a shared run agrees) with any " (n)" before ".mid" removed, hashed (FNV-1a) into one
 * of `count` parts. Inputs whose outputs could be renamed apart in one run (a.wav and a.flac, or
 * a.wav and "a (2).wav") always share a part, and get the names one run gives them.
 */
export function inShard(input, outDir, { index, count }) {
    const key = normalize(outputPathFor(input, outDir)).replace(/ \(\d+\)\.mid$/, ".mid");
    let hash = 0x811c9dc5;
    for (const byte of Buffer.from(key, "utf8")) {
        hash ^= byte;
        hash = Math.imul(hash, 0x01000193) >>> 0;
    }
    return hash % count === index - 1;
}

export function isAudioName(name) {
    const lower = name.toLowerCase();
    return AUDIO_EXTENSIONS.some((extension) => lower.endsWith(extension) && lower.length > extension.length);
}

/**
 * Everything one file's transcription needs, as the workspace would hold it: freshly opened (its
 * controls as loaded, the "auto" source marked but its preset row not applied), or after choosing
 * the source preset named, and then the controls the command line sets.
 */
export function settingsFor(options, fileName) {
    const source = options.source ?? "auto";
    const preset = options.source === undefined ? {} : PRESETS[options.source];
    const band = focusBandFor(source);
    const nameBpm = parseBpm(fileName);
    const bpm = options.bpm ?? nameBpm ?? SHAPING_DEFAULTS.bpm;
    const quant = options.quantize ?? (options.bpm === undefined && nameBpm !== null ? 0.0625 : SHAPING_DEFAULTS.quant);
    return {
        request: {
            highPassHz: band.hp, lowPassHz: band.lp, stem: options.instrumental ? 2 : 0,
            semitones: options.semitones ?? 0, autoTune: !options.noAutotune, fineCents: options.cents ?? 0,
            mono: isMonoSource(source),
        },
        heavy: {
            sensitivity: options.sensitivity ?? preset["m-sens"] ?? SEGMENT_DEFAULTS.sensitivity,
            split: options.split ?? preset["m-split"] ?? SEGMENT_DEFAULTS.split,
            minMs: options.minLength ?? preset["m-minlen"] ?? SEGMENT_DEFAULTS.minMs,
            pitchBend: preset["m-bend"] === "on",
        },
        light: {
            ...SHAPING_DEFAULTS,
            noteMode: options.noteMode ?? preset["m-notemode"] ?? SHAPING_DEFAULTS.noteMode,
            loNote: preset["m-lo"] ?? SHAPING_DEFAULTS.loNote, hiNote: preset["m-hi"] ?? SHAPING_DEFAULTS.hiNote,
            keep: options.keep ?? preset["m-keep"] ?? SHAPING_DEFAULTS.keep,
            mono: (options.voices ?? preset["m-mono"] ?? "poly") === "mono",
            key: options.key ?? SHAPING_DEFAULTS.key,
            scale: options.scale ?? SHAPING_DEFAULTS.scale,
            quant, bpm,
        },
    };
}
