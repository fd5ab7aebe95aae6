// Chooses a file through the page's Load button, whose native dialog the test's stand-in answers,
// and reports the transcription: "e2e choose done" with the notes and the file's name.
import { log } from "./services/bridge.js";
import { booted, hasNotes, until } from "./drive-helpers.js";
import { state } from "./services/state.js";

await booted();
document.getElementById("btn-choose").click();
await until(hasNotes, 60000);
await log(`e2e choose done notes=${state.midiNotes.length} name=${state.midiName}`);
