// The notes of a restored session, checked as any outside input: the session comes from a host
// project, which may be damaged, edited by hand or made by someone else. Pure: no DOM, no bridge.

// Why a note is dropped, in the order the checks run.
export const DROP_REASONS = Object.freeze(["not a note", "start", "duration", "pitch", "velocity", "bends"]);

// A saved note's pitch bends are one offset per analysis frame: far fewer than this.
const MAX_BENDS = 100000;

const isNumber = (value) => typeof value === "number" && Number.isFinite(value);
const isIntegerIn = (value, low, high) => Number.isInteger(value) && value >= low && value <= high;

/**
 * Why `note` cannot be restored, or "" when it can: a plain object with a finite `start`, a
 * finite `dur` above 0, an integer `pitch` 0–127, an integer `vel` 1–127, and `bends` absent,
 * null or a list of finite numbers. Numbers written as text are refused, not converted: the
 * page never writes them so.
 */
export function noteFault(note) {
    if (note === null || typeof note !== "object" || Array.isArray(note))
        return "not a note";
    if (!isNumber(note.start))
        return "start";
    if (!isNumber(note.dur) || note.dur <= 0)
        return "duration";
    if (!isIntegerIn(note.pitch, 0, 127))
        return "pitch";
    if (!isIntegerIn(note.vel, 1, 127))
        return "velocity";
    const bends = note.bends;
    if (bends !== undefined && bends !== null
        && !(Array.isArray(bends) && bends.length <= MAX_BENDS && bends.every(isNumber)))
        return "bends";
    return "";
}

// A flag the pipeline sets on a note (as `struck`) is a boolean, a number or a short text.
const isFlag = (value) => typeof value === "boolean" || isNumber(value) || (typeof value === "string" && value.length <= 64);

/** A fresh copy of a valid note: its fields, its bends copied, and of anything else only flags. */
function copyNote(note) {
    const copy = {};
    for (const [key, value] of Object.entries(note)) {
        if (key !== "bends" && isFlag(value))
            copy[key] = value;
    }
    copy.bends = note.bends ? [...note.bends] : null;
    return copy;
}

/**
 * The restorable notes of a saved list, each a fresh copy (lists and objects a note does not
 * have are left out, so nothing deep is kept or saved again), with how many were dropped and
 * why. Anything but a list gives no notes and counts as nothing dropped.
 */
export function checkSavedNotes(list) {
    const notes = [];
    const reasons = {};
    let dropped = 0;
    if (!Array.isArray(list))
        return { notes, dropped, reasons };
    for (const note of list) {
        const fault = noteFault(note);
        if (fault) {
            dropped++;
            reasons[fault] = (reasons[fault] ?? 0) + 1;
            continue;
        }
        notes.push(copyNote(note));
    }
    return { notes, dropped, reasons };
}

/** "2 with no valid pitch, 1 not a note": the reasons of `checkSavedNotes` for a log line. */
export function describeDrops(reasons) {
    return DROP_REASONS.filter((reason) => reasons[reason])
        .map((reason) => (reason === "not a note" ? `${reasons[reason]} not a note` : `${reasons[reason]} with no valid ${reason}`))
        .join(", ");
}
