// Keeps the native engine busy: drops a long clip as soon as the page has booted, so that a test
// can end the host while a job is running.
import { log } from "./bridge.js";

const clip = new Uint8Array(await (await fetch("long-clip.flac")).arrayBuffer());
const transfer = new DataTransfer();
transfer.items.add(new File([clip], "long-clip.flac"));
document.body.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
await log("e2e dropped");
