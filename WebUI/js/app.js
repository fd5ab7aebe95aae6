// Placeholder page: proves that the document, JUCE's bridge library and the native `log`
// function reach the plug-in. The real interface replaces this file.
import { getNativeFunction } from "./juce/index.js";

const log = getNativeFunction("log");
const status = document.getElementById("status");

log("page ready")
  .then(() => { status.textContent = "Bridge connected. The interface is not part of this build yet."; })
  .catch((error) => { status.textContent = `Bridge failed: ${error}`; });
