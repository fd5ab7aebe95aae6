// Loads the Basic Pitch graph model from its folder into TensorFlow.js (CPU backend), in node.
import fs from 'node:fs';
import path from 'node:path';
import * as tf from '@tensorflow/tfjs';

export const GRAPH_MODEL_DIR = new URL('../node_modules/@spotify/basic-pitch/model/', import.meta.url).pathname;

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
