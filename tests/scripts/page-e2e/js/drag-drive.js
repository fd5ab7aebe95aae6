// Drives the real page in the real editor up to a drag of the MIDI file: drops a clip, waits for
// the native engine's notes, then reports where the Drag MIDI button is (in the page's CSS pixels)
// and how many notes the file will hold, so that the test script can drag it with the real
// pointer. Reports with "e2e" log lines.
import { log } from "./services/bridge.js";
import { booted, dropServed, hasNotes, sleep, until } from "./drive-helpers.js";
import { state } from "./services/state.js";

async function drive() {
  await booted();
  await dropServed("e2e-clip.flac");
  if (!await until(hasNotes, 60000)) {
    await log("e2e drag failed: no workspace");
    return;
  }
  await sleep(1500); // the workspace's entrance
  const button = document.getElementById("midi-drag");
  for (const type of ["dragstart", "dragend", "click"])
    button.addEventListener(type, () => log(`e2e drag event ${type}`));
  const box = button.getBoundingClientRect();
  await log(`e2e drag button x=${Math.round(box.left + box.width / 2)} y=${Math.round(box.top + box.height / 2)} `
            + `viewport=${innerWidth}x${innerHeight} notes=${state.midiNotes.length}`);
}

drive().catch((error) => log(`e2e drag failed: ${error?.message ?? error}`));
