// Drops a short clip on the page as soon as it has booted and reports the outcome of the native
// transcription: which engine ran and how many notes came back. For hosts that load the bundle.
import { log } from "./bridge.js";
import { state } from "./state.js";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const clip = new Uint8Array(await (await fetch("e2e-clip.flac")).arrayBuffer());
const transfer = new DataTransfer();
transfer.items.add(new File([clip], "e2e-clip.flac"));
document.body.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
for (let waited = 0; waited < 60000 && !document.querySelector(".app").classList.contains("phase-work"); waited += 100)
  await sleep(100);
await log(`e2e bundle done notes=${state.midiNotes.length} workspace=${document.querySelector(".app").classList.contains("phase-work")}`);
