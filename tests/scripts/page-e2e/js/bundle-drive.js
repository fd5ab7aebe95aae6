// Drops a short clip on the page as soon as it has booted and reports the outcome of the native
// transcription: which engine ran and how many notes came back. For hosts that load the bundle.
import { log } from "./services/bridge.js";
import { dropServed, inWorkspace, until } from "./drive-helpers.js";
import { state } from "./services/state.js";

await dropServed("e2e-clip.flac");
await until(inWorkspace, 60000);
await log(`e2e bundle done notes=${state.midiNotes.length} workspace=${inWorkspace()}`);
