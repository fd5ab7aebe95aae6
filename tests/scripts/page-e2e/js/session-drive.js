// The session's life in a host. On a page that boots without a session: drops a WAV, which the
// native engine transcribes; saves the notes through the Save dialog (which the test's stand-in
// answers); shapes them (the Low knob); and reports "e2e session made" with a description of the
// notes. On a page that boots with a session: reports "e2e session restored" with the same
// description, which must then match.
import { log } from "./services/bridge.js";
import { booted, dropServed, hasNotes, sleep, until } from "./drive-helpers.js";
import { state } from "./services/state.js";

const describeNotes = () => {
  const pitches = state.midiNotes.reduce((sum, note) => sum + note.pitch, 0);
  const starts = state.midiNotes.reduce((sum, note) => sum + note.start, 0);
  return `notes=${state.midiNotes.length} pitches=${pitches} starts=${starts.toFixed(3)} `
       + `low=${document.getElementById("m-lo").value} name=${state.midiName}`;
};

async function drive() {
  await booted();
  // A saved session is restored while the page boots.
  await until(() => state.midiNotes.length > 0, 3000);
  if (state.midiNotes.length > 0) {
    await log(`e2e session restored ${describeNotes()}`);
    return;
  }

  await dropServed("e2e-clip.wav");
  if (!await until(hasNotes, 60000)) {
    await log("e2e session failed: no workspace");
    return;
  }
  await log(`e2e session transcribed ${describeNotes()}`);
  document.getElementById("midi-save").click();
  await sleep(1500);

  const low = document.getElementById("m-lo");
  low.value = "60";
  low.dispatchEvent(new Event("input", { bubbles: true }));
  await until(() => state.midiNotes.every((note) => note.pitch >= 60), 2000);
  await sleep(2500); // the session is saved a moment after the last change
  await log(`e2e session made ${describeNotes()}`);
}

drive().catch((error) => log(`e2e session failed: ${error?.message ?? error}`));
