// Parity of the converted note model with the graph model it was made from.
//
// usage: node tests/model/parity.mjs MODEL.onnx [--graph-model DIR] [--tolerance 1e-3] [--dump DIR]
//
// Runs the ONNX model with ONNX Runtime (one intra-op thread) and the TensorFlow.js graph model
// (CPU backend) on the same 43,844-sample windows and prints, per window and output, the largest
// absolute difference. Exits 1 if any difference exceeds the tolerance, if any value is not
// finite, or if the ONNX model's input/outputs are not the expected ones; exits 2 on bad usage.
// Also prints the ONNX Runtime time per window (figures only, never checked).
//
// --dump DIR writes each window and both engines' outputs as raw float32 files plus windows.json,
// for reference64.py, which measures both engines against a float64 evaluation.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import ort from 'onnxruntime-node';
import { loadGraphModel, tf } from '../support/graph-model.mjs';
import { seededRandom as rng } from '../support/seeded-random.mjs';

const WINDOW = 43844;
const RATE = 22050;
const INPUT = 'serving_default_input_2:0';
// ONNX output name, graph node, last dimension: in the ONNX model's order.
const OUTPUTS = [
  ['StatefulPartitionedCall:2', 'Identity_2', 88, 'onsets'],
  ['StatefulPartitionedCall:1', 'Identity_1', 88, 'frames'],
  ['StatefulPartitionedCall:0', 'Identity', 264, 'contours'],
];
const FRAMES = 172;

function usage(message) {
  console.error(`parity: ${message}`);
  console.error('usage: node tests/model/parity.mjs MODEL.onnx [--graph-model DIR] [--tolerance 1e-3] [--dump DIR]');
  process.exit(2);
}

const here = path.dirname(fileURLToPath(import.meta.url));
let onnxPath = null;
let graphDir = path.resolve(here, '../../node_modules/@spotify/basic-pitch/model');
let tolerance = 1e-3;
let dumpDir = null;
const args = process.argv.slice(2);
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--graph-model') graphDir = args[++i];
  else if (args[i] === '--tolerance') tolerance = Number(args[++i]);
  else if (args[i] === '--dump') dumpDir = args[++i];
  else if (args[i].startsWith('--')) usage(`unknown option ${args[i]}`);
  else if (onnxPath === null) onnxPath = args[i];
  else usage(`unexpected argument ${args[i]}`);
}
if (!onnxPath) usage('no ONNX model given');
if (!fs.existsSync(onnxPath)) usage(`ONNX model ${onnxPath} does not exist`);
if (!(tolerance > 0)) usage('tolerance must be a positive number');

// ---- test windows (deterministic)


function silence() {
  return new Float32Array(WINDOW);
}

function sineChord() {
  // C major triad, C4 E4 G4, over a noise floor at -80 dBFS. Without any floor the model's
  // normalisation (it subtracts the spectrogram's global minimum in dB) is anchored on bins that
  // hold nothing but float32 rounding noise, and then TensorFlow.js itself lies more than 1e-3
  // from exact arithmetic: such a window cannot tell a good conversion from a bad one.
  const r = rng(777);
  const x = new Float32Array(WINDOW);
  for (const f of [261.63, 329.63, 392.0]) {
    for (let i = 0; i < WINDOW; i++) x[i] += 0.2 * Math.sin(2 * Math.PI * f * i / RATE);
  }
  for (let i = 0; i < WINDOW; i++) x[i] += 1e-4 * (2 * r() - 1);
  return x;
}

function whiteNoise() {
  const r = rng(12345);
  const x = new Float32Array(WINDOW);
  for (let i = 0; i < WINDOW; i++) x[i] = 0.5 * (2 * r() - 1);
  return x;
}

function pianoTone() {
  // Two struck notes (A3, then E4 on top) with decaying, slightly inharmonic partials,
  // a short raised-cosine attack and a Hann fade at the window's end.
  const x = new Float32Array(WINDOW);
  const notes = [[220.0, 0.25, 0.5], [329.63, 1.0, 0.35]]; // f0, start (s), level
  for (const [f0, start, level] of notes) {
    const s0 = Math.round(start * RATE);
    for (let k = 1; k <= 10; k++) {
      const f = f0 * k * Math.sqrt(1 + 0.0004 * k * k);
      if (f >= RATE / 2) break;
      const amp = level / k;
      const decay = 1.5 + 0.6 * k; // higher partials die sooner
      for (let i = s0; i < WINDOW; i++) {
        const t = (i - s0) / RATE;
        const attack = t < 0.005 ? 0.5 - 0.5 * Math.cos(Math.PI * t / 0.005) : 1;
        x[i] += amp * attack * Math.exp(-decay * t) * Math.sin(2 * Math.PI * f * t);
      }
    }
  }
  const fade = 2048;
  for (let i = 0; i < fade; i++) x[WINDOW - 1 - i] *= 0.5 - 0.5 * Math.cos(Math.PI * i / fade);
  return x;
}

const windows = [
  ['silence', silence()],
  ['sine chord', sineChord()],
  ['white noise', whiteNoise()],
  ['piano-like tone', pianoTone()],
];

// ---- models

function runGraph(model, x, batch) {
  return tf.tidy(() => {
    const outs = model.execute(tf.tensor3d(x, [batch, WINDOW, 1]), OUTPUTS.map((o) => o[1]));
    return outs.map((t) => ({ dims: t.shape, data: t.dataSync() }));
  });
}

async function runOnnx(session, x, batch) {
  const result = await session.run({ [INPUT]: new ort.Tensor('float32', x, [batch, WINDOW, 1]) });
  return OUTPUTS.map(([name]) => ({ dims: result[name].dims, data: result[name].data }));
}

function maxAbsDiff(a, b, offset = 0) {
  // offset: where b's values start inside a (for one row of a batch)
  let m = 0;
  for (let i = 0; i < b.length; i++) {
    const d = Math.abs(a[offset + i] - b[i]);
    if (!(d <= m)) m = Number.isNaN(d) ? NaN : d;
    if (Number.isNaN(m)) return NaN;
  }
  return m;
}

const dumped = [];
function dump(label, x, onnxOut, tfOut) {
  if (!dumpDir) return;
  fs.mkdirSync(dumpDir, { recursive: true });
  const slug = label.replace(/[^a-z0-9]+/gi, '-');
  const write = (name, data) => fs.writeFileSync(path.join(dumpDir, name),
    Buffer.from(data.buffer, data.byteOffset, data.byteLength));
  write(`${slug}.input.f32`, x);
  OUTPUTS.forEach(([, , , what], k) => {
    write(`${slug}.onnx.${what}.f32`, onnxOut[k].data);
    write(`${slug}.tfjs.${what}.f32`, tfOut[k].data);
  });
  dumped.push({ label, slug, outputs: OUTPUTS.map(([name, , width, what]) => ({ name, what, shape: [1, FRAMES, width] })) });
  fs.writeFileSync(path.join(dumpDir, 'windows.json'), JSON.stringify({ window: WINDOW, input: INPUT, windows: dumped }, null, 1));
}

const failures = [];
function check(label, diff) {
  if (!(diff <= tolerance)) failures.push(`${label}: ${diff}`);
}

// ---- run

const session = await ort.InferenceSession.create(onnxPath, { intraOpNumThreads: 1, interOpNumThreads: 1 });
const outNames = OUTPUTS.map((o) => o[0]);
if (session.inputNames.length !== 1 || session.inputNames[0] !== INPUT) {
  failures.push(`inputs are ${JSON.stringify(session.inputNames)}, expected ["${INPUT}"]`);
}
if (JSON.stringify(session.outputNames) !== JSON.stringify(outNames)) {
  failures.push(`outputs are ${JSON.stringify(session.outputNames)}, expected ${JSON.stringify(outNames)}`);
}
if (failures.length) {
  for (const f of failures) console.error(`FAIL ${f}`);
  process.exit(1);
}

const graph = await loadGraphModel(graphDir);
console.log(`ONNX model ${onnxPath} (${fs.statSync(onnxPath).size} bytes); graph model ${graphDir}`);
console.log(`tolerance ${tolerance}; ONNX Runtime on 1 intra-op thread; TensorFlow.js ${tf.version.tfjs} (${tf.getBackend()})`);
console.log('');
console.log('window             output     max abs diff   ONNX Runtime ms/window (median of 5)   TF.js ms');

const reference = new Map();
for (const [label, x] of windows) {
  await runOnnx(session, x, 1); // warm-up
  const times = [];
  let onnxOut;
  for (let r = 0; r < 5; r++) {
    const t0 = performance.now();
    onnxOut = await runOnnx(session, x, 1);
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  const t0 = performance.now();
  const tfOut = runGraph(graph, x, 1);
  const tfMs = performance.now() - t0;
  reference.set(label, tfOut);
  dump(label, x, onnxOut, tfOut);
  OUTPUTS.forEach(([name, node, width, what], k) => {
    const expectDims = [1, FRAMES, width];
    let diff;
    if (JSON.stringify(onnxOut[k].dims) !== JSON.stringify(expectDims) ||
        JSON.stringify(tfOut[k].dims) !== JSON.stringify(expectDims)) {
      diff = NaN;
      failures.push(`${label} ${what}: shapes ${JSON.stringify(onnxOut[k].dims)} / ${JSON.stringify(tfOut[k].dims)}, expected ${JSON.stringify(expectDims)}`);
    } else {
      diff = maxAbsDiff(onnxOut[k].data, tfOut[k].data);
      check(`${label} ${what}`, diff);
    }
    const timing = k === 0 ? `${times[2].toFixed(1).padStart(8)}   (${(2000 / times[2]).toFixed(1)}x real time)` : '';
    const tfTiming = k === 0 ? `${tfMs.toFixed(0).padStart(6)}` : '';
    console.log(`${label.padEnd(18)} ${what.padEnd(10)} ${diff.toExponential(3).padStart(12)}   ${timing.padEnd(38)} ${tfTiming}`);
  });
}

// A batch of two windows in one run: each row must match the graph model's result for that window.
{
  const pair = ['sine chord', 'piano-like tone'];
  const x = new Float32Array(2 * WINDOW);
  x.set(windows.find((w) => w[0] === pair[0])[1], 0);
  x.set(windows.find((w) => w[0] === pair[1])[1], WINDOW);
  const t0 = performance.now();
  const out = await runOnnx(session, x, 2);
  const ms = performance.now() - t0;
  OUTPUTS.forEach(([name, node, width, what], k) => {
    const expectDims = [2, FRAMES, width];
    if (JSON.stringify(out[k].dims) !== JSON.stringify(expectDims)) {
      failures.push(`batch of 2 ${what}: shape ${JSON.stringify(out[k].dims)}, expected ${JSON.stringify(expectDims)}`);
      return;
    }
    pair.forEach((label, row) => {
      const diff = maxAbsDiff(out[k].data, reference.get(label)[k].data, row * FRAMES * width);
      check(`batch of 2, row ${row} (${label}) ${what}`, diff);
      const timing = k === 0 && row === 0 ? `${ms.toFixed(1).padStart(8)}   (2 windows, one run)` : '';
      console.log(`${`batch[${row}] ${label}`.padEnd(18).slice(0, 18)} ${what.padEnd(10)} ${diff.toExponential(3).padStart(12)}   ${timing}`);
    });
  });
}

console.log('');
if (failures.length) {
  for (const f of failures) console.error(`FAIL ${f}`);
  console.error(`parity: ${failures.length} check(s) above tolerance ${tolerance} or malformed`);
  process.exit(1);
}
console.log(`parity: all outputs within ${tolerance}`);
