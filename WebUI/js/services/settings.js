// The workspace's settings as the services see them. The values live in the controls' elements,
// which only views may read: app.js connects the views' reader here at boot, so a service asks for
// the settings without touching the document.

let reader = null;

/** `source` answers { heavy(), light(), values() }: segmentation and shaping settings, and every control's value by id. */
export function connectSettings(source) {
    reader = source;
}

/** Segmentation settings (sensitivity, split, minimum length, pitch bends). */
export const heavySettings = () => reader.heavy();

/** Shaping settings (note mode, ghosts, key, range, quantize and the rest). */
export const lightSettings = () => reader.light();

/** The value of every control a session keeps, by element id. */
export const controlValues = () => reader.values();
