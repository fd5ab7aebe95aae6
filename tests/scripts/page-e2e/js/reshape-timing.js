// Times `reshapeNow` as a knob drag drives it: one call per step of the Low knob over the notes the
// page holds. Shared by the Chromium benchmark and the real-editor run.
import { reshapeNow } from "./services/engine.js";

/** Milliseconds of each of `steps` reshapes, sorted; summarised as { mean, median, p95, worst }. */
export function timeReshapes(steps = 200) {
  const low = document.getElementById("m-lo");
  const spent = [];
  for (let step = 0; step < steps; step++) {
    low.value = String(24 + (step % 30));
    const started = performance.now();
    reshapeNow();
    spent.push(performance.now() - started);
  }
  return summarise(spent);
}

/** Milliseconds spent, summarised as { mean, median, p95, worst }. */
export function summarise(spent) {
  spent.sort((a, b) => a - b);
  const at = (q) => spent[Math.min(spent.length - 1, Math.floor(q * spent.length))];
  return { mean: spent.reduce((sum, t) => sum + t, 0) / spent.length, median: at(0.5), p95: at(0.95), worst: spent.at(-1) };
}
