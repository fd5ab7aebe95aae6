// Chooses a file through the page's Load button, whose native dialog the test's stand-in answers,
// and reports the transcription: "e2e choose done" with the notes and the file's name.
import { log } from "./bridge.js";
import { state } from "./state.js";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

for (let waited = 0; waited < 20000 && performance.getEntriesByName("booted").length === 0; waited += 100)
  await sleep(100);
document.getElementById("btn-choose").click();
for (let waited = 0; waited < 60000 && !(document.querySelector(".app").classList.contains("phase-work") && state.midiNotes.length > 0); waited += 100)
  await sleep(100);
await log(`e2e choose done notes=${state.midiNotes.length} name=${state.midiName}`);
