// Keeps the native engine busy: drops a long clip as soon as the page has booted, so that a test
// can end the host while a job is running.
import { log } from "./services/bridge.js";
import { dropServed } from "./drive-helpers.js";

await dropServed("long-clip.flac");
await log("e2e dropped");
