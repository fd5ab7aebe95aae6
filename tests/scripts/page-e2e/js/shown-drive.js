// Reports what the page shows, for tests whose actions come from outside the page (the host sets a
// state, the real pointer turns a knob): "e2e shown name=NAME notes=N low=V" each time the
// workspace shows another session, with where the Low knob is ("e2e knob m-lo at X,Y", in the
// page's pixels). It acts on nothing itself.
import { log } from "./services/bridge.js";
import { booted, inWorkspace, sleep } from "./drive-helpers.js";
import { state } from "./services/state.js";

function knobCentre(id) {
  const knob = document.getElementById(id).nextElementSibling;
  const box = knob.getBoundingClientRect();
  return `${Math.round(box.left + box.width / 2)},${Math.round(box.top + box.height / 2)}`;
}

async function drive() {
  await booted();
  let last = "";
  for (;;) {
    const shown = inWorkspace() && state.midiNotes.length > 0
      ? `name=${state.midiName} notes=${state.base.length} low=${document.getElementById("m-lo").value}` : "";
    if (shown && shown !== last) {
      await log(`e2e knob m-lo at ${knobCentre("m-lo")}`);
      await log(`e2e shown ${shown}`);
    }
    last = shown;
    await sleep(50);
  }
}

drive();
