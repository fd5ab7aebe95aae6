// What the page drivers share: waiting, and dropping a file on the page as a user's drop would.
import { state } from "./services/state.js";

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls `test` until it answers true or `ms` milliseconds have passed; answers the last result. */
export async function until(test, ms) {
  for (const end = performance.now() + ms; performance.now() < end; await sleep(50))
    if (test()) return true;
  return test();
}

export const booted = () => until(() => performance.getEntriesByName("booted").length > 0, 20000);

export const inWorkspace = () => document.querySelector(".app").classList.contains("phase-work");

/** Whether the workspace shows notes. */
export const hasNotes = () => inWorkspace() && state.midiNotes.length > 0;

/** Drops `bytes` on the page under `name`. */
export function dropFile(bytes, name) {
  const transfer = new DataTransfer();
  transfer.items.add(new File([bytes], name));
  document.body.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
}

/** Drops the file the page folder serves at `url`. */
export async function dropServed(url) {
  dropFile(new Uint8Array(await (await fetch(url)).arrayBuffer()), url);
}
