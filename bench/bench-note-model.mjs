// Note-model speed, native against TensorFlow.js, on the same 60-second 22,050 Hz signal.
//
// usage: node bench/bench-note-model.mjs BUILD_DIR
// Prints the native run (engine's session options, and two intra-op threads for comparison),
// the model without the converter's rewrites of its 2-D convolutions beside it (concatenated inputs
// split, phases; fastest of five alternating runs each,
// and the largest difference between their activations), the TensorFlow.js run (node, CPU
// backend) with the same windows, their ratio and real-time factors.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { loadGraphModel, runOverWindows } from '../tests/support/graph-model.mjs';

const RATE = 22050;
const SECONDS = 60;

const buildDir = process.argv[2];
if (!buildDir) {
  console.error('usage: node bench/bench-note-model.mjs BUILD_DIR');
  process.exit(2);
}

// Two plucked notes a second with decaying partials: busy enough to be a fair load.
function pianoLikeSignal() {
  const x = new Float32Array(RATE * SECONDS);
  let seed = 12345;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  for (let note = 0; note < SECONDS * 2; note++) {
    const start = Math.round(note * 0.5 * RATE);
    const hz = 440 * 2 ** (Math.floor(random() * 36 - 24) / 12);
    for (let i = start; i < Math.min(x.length, start + 3 * RATE); i++) {
      const t = (i - start) / RATE;
      let v = 0;
      for (let h = 1; h <= 4; h++) v += Math.sin(2 * Math.PI * hz * h * t) / (h * h);
      x[i] += 0.2 * Math.exp(-2 * t) * v;
    }
  }
  const peak = x.reduce((m, v) => Math.max(m, Math.abs(v)), 0);
  return x.map((v) => (0.9 * v) / peak);
}

function findFile(root, name) {
  for (const entry of fs.readdirSync(root, { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && entry.name === name) return path.join(entry.parentPath ?? entry.path, entry.name);
  }
  throw new Error(`${name} not found under ${root}: build it first`);
}

const CONVERTER = new URL('../tools/convert-model.py', import.meta.url).pathname;
const GRAPH_MODEL = new URL('../node_modules/@spotify/basic-pitch/model/model.json', import.meta.url).pathname;

function runNative(signalFile, folder) {
  const bench = findFile(buildDir, 'velko_bench_basic_pitch');
  const model = path.join(buildDir, 'model', 'nmp.onnx');
  const unsplit = path.join(folder, 'nmp-no-phases.onnx');
  const converted = spawnSync('/usr/bin/python3', [CONVERTER, '--quiet', '--no-phases', GRAPH_MODEL, unsplit], { encoding: 'utf8' });
  if (converted.status !== 0) throw new Error(`conversion failed: ${converted.stderr}`);
  const run = spawnSync(bench, [model, signalFile, '2', '--against', unsplit], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`native benchmark failed: ${run.stderr}`);
  const lines = run.stdout.trim().split('\n').map((line) =>
    Object.fromEntries(line.split(' ').filter((f) => f.includes('=')).map((f) => f.split('='))));
  const against = lines.pop();
  return {
    runs: lines.map((fields) => ({ threads: Number(fields.threads), sessionSeconds: Number(fields.session_s), runSeconds: Number(fields.run_s) })),
    against: { seconds: Number(against.fastest_run_s), otherSeconds: Number(against.other_fastest_run_s), difference: Number(against.max_difference) },
  };
}

async function runTensorFlow(x) {
  const model = await loadGraphModel();
  const started = performance.now();
  runOverWindows(model, x);
  return (performance.now() - started) / 1000;
}

const x = pianoLikeSignal();
const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'velko-bench-'));
const signalFile = path.join(folder, 'signal.f32');
fs.writeFileSync(signalFile, Buffer.from(x.buffer));

try {
  const { runs: native, against } = runNative(signalFile, folder);
  const tfSeconds = await runTensorFlow(x);
  const fmt = (v, d = 2) => v.toFixed(d);
  console.log(`note model on ${SECONDS} s of audio (${os.cpus().length} hardware threads)`);
  console.log(`  engine setting, fastest of five: ${fmt(against.seconds)} s, ${fmt(SECONDS / against.seconds, 1)}x real time; `
    + `without the rewrites of its 2-D convolutions ${fmt(against.otherSeconds)} s, ${fmt(SECONDS / against.otherSeconds, 1)}x `
    + `(${fmt(against.otherSeconds / against.seconds)}x faster with them; largest activation difference ${against.difference.toExponential(2)})`);
  native.forEach((n, i) => {
    console.log(`  native, ${n.threads} intra-op thread(s)${i === 0 ? ' [engine setting]' : ''}: ` +
      `${fmt(n.runSeconds)} s, ${fmt(SECONDS / n.runSeconds, 1)}x real time, session creation ${fmt(n.sessionSeconds * 1000, 0)} ms`);
  });
  console.log(`  TensorFlow.js (node, CPU backend): ${fmt(tfSeconds)} s, ${fmt(SECONDS / tfSeconds, 2)}x real time`);
  console.log(`  native is ${fmt(tfSeconds / native[0].runSeconds, 1)}x faster than TensorFlow.js with the engine setting`);
} finally {
  fs.rmSync(folder, { recursive: true, force: true });
}
