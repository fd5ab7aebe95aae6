// Note-model speed, native against TensorFlow.js, on the same 60-second 22,050 Hz signal.
//
// usage: node bench/bench-note-model.mjs BUILD_DIR
// Prints the native run (engine's session options, and two intra-op threads for comparison);
// beside it the same conversion without the converter's rewrites of 2-D convolutions, all of them
// and each on its own (fastest of five alternating runs each, and the largest difference between
// their activations); the TensorFlow.js run (node, CPU backend) with the same windows, their ratio
// and real-time factors.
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

// The engine's model beside the same conversion without its rewrites of 2-D convolutions, all of
// them and each on its own.
const VARIANTS = [
  { name: 'without its rewrites of 2-D convolutions', flags: ['--no-phases', '--no-concat-split'] },
  { name: 'without the split of a convolution over a concatenation', flags: ['--no-concat-split'] },
  { name: 'without the phases', flags: ['--no-phases'] },
];

function runNative(signalFile, folder) {
  const bench = findFile(buildDir, 'velko_bench_basic_pitch');
  const model = path.join(buildDir, 'model', 'nmp.onnx');
  const againstArgs = VARIANTS.flatMap((variant, i) => {
    const file = path.join(folder, `variant-${i}.onnx`);
    const converted = spawnSync('/usr/bin/python3', [CONVERTER, '--quiet', ...variant.flags, GRAPH_MODEL, file], { encoding: 'utf8' });
    if (converted.status !== 0) throw new Error(`conversion failed: ${converted.stderr}`);
    return ['--against', file];
  });
  const run = spawnSync(bench, [model, signalFile, '2', ...againstArgs], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`native benchmark failed: ${run.stderr}`);
  const lines = run.stdout.trim().split('\n').map((line) =>
    Object.fromEntries(line.split(' ').filter((f) => f.includes('=')).map((f) => f.split('='))));
  const against = lines.splice(-VARIANTS.length);
  return {
    runs: lines.map((fields) => ({ threads: Number(fields.threads), sessionSeconds: Number(fields.session_s), runSeconds: Number(fields.run_s) })),
    against: against.map((fields, i) => ({
      name: VARIANTS[i].name, seconds: Number(fields.fastest_run_s), otherSeconds: Number(fields.other_fastest_run_s),
      difference: Number(fields.max_difference),
    })),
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
  for (const a of against) {
    console.log(`  engine setting, fastest of five: ${fmt(a.seconds)} s, ${fmt(SECONDS / a.seconds, 1)}x real time; `
      + `${a.name} ${fmt(a.otherSeconds)} s, ${fmt(SECONDS / a.otherSeconds, 1)}x `
      + `(${fmt(a.otherSeconds / a.seconds)}x faster with it; largest activation difference ${a.difference.toExponential(2)})`);
  }
  native.forEach((n, i) => {
    console.log(`  native, ${n.threads} intra-op thread(s)${i === 0 ? ' [engine setting]' : ''}: ` +
      `${fmt(n.runSeconds)} s, ${fmt(SECONDS / n.runSeconds, 1)}x real time, session creation ${fmt(n.sessionSeconds * 1000, 0)} ms`);
  });
  console.log(`  TensorFlow.js (node, CPU backend): ${fmt(tfSeconds)} s, ${fmt(SECONDS / tfSeconds, 2)}x real time`);
  console.log(`  native is ${fmt(tfSeconds / native[0].runSeconds, 1)}x faster than TensorFlow.js with the engine setting`);
} finally {
  fs.rmSync(folder, { recursive: true, force: true });
}
