// Records a take from the plug-in's input (which the test host plays into it) through the page's
// record button, stops after three seconds and reports the transcription: "e2e record done" with
// the notes' pitches.
import { log } from "./services/bridge.js";
import { booted, hasNotes, sleep, until } from "./drive-helpers.js";
import { state } from "./services/state.js";

await booted();
document.getElementById("btn-record").click();
await sleep(3000);
await log(`e2e record seconds=${document.getElementById("rec-time").textContent}`);
document.getElementById("rec-stop").click();
await until(hasNotes, 60000);
const pitches = [...new Set(state.midiNotes.map((note) => note.pitch))].sort((a, b) => a - b);
await log(`e2e record done notes=${state.midiNotes.length} pitches=${pitches.join(",")} name=${state.midiName}`);
