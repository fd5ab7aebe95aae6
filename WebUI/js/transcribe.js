// The front of the page's note pipeline: audio → activations (the in-page engine) → notes →
// shaped notes → MIDI bytes, plus key and chord analysis and the names a batch writes. Each subject
// lives in a module of its own under notes/; this file is the one place the page, the command-line
// tool, the benchmarks and node's test runner import them from. Everything here is pure (no DOM, no
// bridge), save the in-page engine's loaded model, `lastQuant`, the in-place clearing done by the
// Basic Pitch library and the page-global `__RECOVER` switch. TensorFlow.js and the model are
// loaded by the first `warmup()` only, never by importing this module.
//
// Bottom to top: music and controls (tables) and common (helpers); preparation and model (the
// in-page engine); segmentation; reshaping; midi-file; harmony; naming.

export * from "./notes/music.js";
export * from "./notes/controls.js";
export { clamp } from "./notes/common.js";
export * from "./notes/preparation.js";
export * from "./notes/model.js";
export * from "./notes/segmentation.js";
export * from "./notes/reshaping.js";
export * from "./notes/midi-file.js";
export * from "./notes/harmony.js";
export * from "./notes/naming.js";
