// Compares two folders of MIDI files note for note: the tempo and every note on and off must
// agree; a key signature may be present in one and not the other (the batch writes none).
//
//   node tests/scripts/compare-midi.mjs FOLDER_A FOLDER_B
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";

import { readMidi } from "../js/fixtures.mjs";

const [a, b] = process.argv.slice(2);
const midiIn = (folder) => readdirSync(folder).filter((name) => name.endsWith(".mid")).sort();
const content = (file) => readMidi(readFileSync(file)).events
    .filter((event) => event.meta !== 0x59)
    .map((event) => JSON.stringify({ ...event, data: event.data ? Array.from(event.data) : undefined }));

const names = midiIn(a);
const others = midiIn(b);
let differing = 0;
if (names.join("|") !== others.join("|")) {
    console.log(`FAIL the folders hold different MIDI files: ${names.join(", ")} / ${others.join(", ")}`);
    process.exit(1);
}
for (const name of names) {
    const left = content(path.join(a, name));
    const right = content(path.join(b, name));
    const first = left.findIndex((event, i) => event !== right[i]);
    if (first >= 0 || left.length !== right.length) {
        differing++;
        const at = first >= 0 ? first : Math.min(left.length, right.length);
        console.log(`FAIL ${name}: ${left.length} events against ${right.length}; event ${at}: ${left[at]} / ${right[at]}`);
    }
}
console.log(`${names.length} MIDI files compared, ${differing} differ`);
process.exit(differing === 0 ? 0 : 1);
