// Loads the Basic Pitch graph model from its folder into TensorFlow.js (CPU backend), in node.
import fs from 'node:fs';
import path from 'node:path';
import * as tf from '@tensorflow/tfjs';

export const GRAPH_MODEL_DIR = new URL('../../node_modules/@spotify/basic-pitch/model/', import.meta.url).pathname;

export async function loadGraphModel(dir = GRAPH_MODEL_DIR) {
  const json = JSON.parse(fs.readFileSync(path.join(dir, 'model.json'), 'utf8'));
  const manifest = json.weightsManifest;
  const weightSpecs = manifest.flatMap((group) => group.weights);
  const shards = manifest.flatMap((group) => group.paths.map((p) => fs.readFileSync(path.join(dir, p))));
  const all = Buffer.concat(shards);
  const weightData = all.buffer.slice(all.byteOffset, all.byteOffset + all.byteLength);
  await tf.setBackend('cpu');
  return tf.loadGraphModel(tf.io.fromMemory({ modelTopology: json.modelTopology, weightSpecs, weightData }));
}

export { tf };

const WINDOW = 43844;
const HOP = 36164;
const LEADING_ZEROS = 3840;

/** Runs the graph model over a 22,050 Hz signal exactly as the native engine frames it: 3,840
    zeros ahead, windows of 43,844 samples every 36,164, one window per run. */
export function runOverWindows(model, x) {
  const padded = new Float32Array(LEADING_ZEROS + x.length);
  padded.set(x, LEADING_ZEROS);
  const windows = Math.max(1, Math.ceil(padded.length / HOP));
  for (let k = 0; k < windows; k++) {
    const input = new Float32Array(WINDOW);
    input.set(padded.subarray(k * HOP, Math.min(padded.length, k * HOP + WINDOW)));
    tf.tidy(() => {
      const outputs = model.execute(tf.tensor3d(input, [1, WINDOW, 1]), ['Identity', 'Identity_1', 'Identity_2']);
      outputs.forEach((t) => t.dataSync());
    });
  }
}
