// Times the roll as playback drives it, and the X-Ray's build: what a playing frame costs with
// 5,000 notes (the cached roll copied, the playhead drawn, the strip, the readout, the view that
// follows), what a full redraw of the visible roll costs (a zoom, an edit, the view jumping), and
// building the heat map for three minutes of activations. Shared by the Chromium benchmark and the
// real-editor run.
import { reshapeNow } from "./services/engine.js";
import { summarise as summary } from "./reshape-timing.js";
import { updateTime } from "./views/player.js";
import { autoScroll, drawNotes, heatCanvasFor, invalidateHeat, invalidateWave, paintRoll, stripPaint, view } from "./views/roll.js";
import { state } from "./services/state.js";

export const formatTimes = (t) => `mean ${t.mean.toFixed(2)} ms, median ${t.median.toFixed(2)} ms, 95th percentile ${t.p95.toFixed(2)} ms, worst ${t.worst.toFixed(2)} ms`;

/** Loads `count` notes over `seconds` of take with as much source audio, drawn at zoom 4. */
function loadTake(count, seconds) {
  let seed = 11;
  const random = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
  state.base = Array.from({ length: count }, (_, i) => ({
    start: (i / count) * seconds, dur: 0.08 + random() * 0.5, pitch: 36 + Math.floor(random() * 48), vel: 40 + Math.floor(random() * 87), bends: null,
  }));
  const audio = new AudioBuffer({ numberOfChannels: 1, length: seconds * 44100, sampleRate: 44100 });
  const samples = audio.getChannelData(0);
  for (let i = 0; i < samples.length; i++)
    samples[i] = 0.4 * Math.sin(i * 0.0627) * (0.5 + 0.5 * Math.sin(i * 0.00007));
  state.srcBuffer = audio;
  invalidateWave();
  view.midiZoom = 4;
  reshapeNow();
  // Shown as they are: the shaping would thin them, and the figure is for this many on the roll.
  state.midiNotes = state.base.map(({ start, dur, pitch, vel }) => ({ start, dur, pitch, vel }));
  drawNotes();
}

/** Frame costs while the playhead crosses the take at 60 frames per second, and full redraws. */
export function timePlayingFrames(count = 5000, seconds = 180, frames = 600) {
  loadTake(count, seconds);
  const frameCost = [];
  for (let f = 0; f < frames; f++) {
    state.playhead = (f / 60) * 6;   // six seconds of take per displayed second: a few view jumps
    const started = performance.now();
    updateTime();
    paintRoll();
    stripPaint();
    autoScroll();
    frameCost.push(performance.now() - started);
  }
  const redraws = [];
  for (let i = 0; i < 30; i++) {
    const started = performance.now();
    drawNotes();
    redraws.push(performance.now() - started);
  }
  return { notes: state.midiNotes.length, frame: summary(frameCost), redraw: summary(redraws) };
}

/** Builds the X-Ray for `seconds` of activations (contours with energy everywhere), `runs` times. */
export function timeHeatBuild(seconds = 180, runs = 3) {
  const nF = Math.round((seconds * 22050) / 256);
  let seed = 5;
  const random = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
  const rows = (bins) => Array.from({ length: nF }, () => Float32Array.from({ length: bins }, random));
  state.raw = { frames: rows(88), onsets: rows(88), contours: rows(264), timeScale: 1 };
  const spent = [];
  for (let i = 0; i < runs; i++) {
    invalidateHeat();
    const started = performance.now();
    heatCanvasFor();
    spent.push(performance.now() - started);
  }
  return { frames: nF, build: summary(spent) };
}
