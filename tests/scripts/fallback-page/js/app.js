// Stand-in page script for the in-page engine inside the real editor: it analyses a clip with the
// embedded model and TensorFlow.js, has the native engine analyse the same clip through the real
// bridge, and logs how far the two disagree. With a "fallback-bench.json" beside it (a list of
// backends), it also times the in-page engine on each backend against the same native result.
import { getNativeFunction } from "./juce/index.js";
import { backendName, bytesToBase64, decodeTo22050, evaluate, warmup } from "./transcribe.js";

const native = (name) => getNativeFunction(name);
const log = (text) => native("log")(text);

/** A 32-bit float mono WAV at 22050 Hz, so the native engine analyses exactly these samples. */
function floatWav(samples) {
  const buffer = new ArrayBuffer(44 + 4 * samples.length);
  const view = new DataView(buffer);
  const text = (at, s) => [...s].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF"); view.setUint32(4, 36 + 4 * samples.length, true); text(8, "WAVEfmt ");
  view.setUint32(16, 16, true); view.setUint16(20, 3, true); view.setUint16(22, 1, true);
  view.setUint32(24, 22050, true); view.setUint32(28, 4 * 22050, true); view.setUint16(32, 4, true);
  view.setUint16(34, 32, true); text(36, "data"); view.setUint32(40, 4 * samples.length, true);
  new Float32Array(buffer, 44).set(samples);
  return new Uint8Array(buffer);
}

/** Runs one native job on the bytes; answers its frame rows. */
function nativeFrames(bytes, autoTune) {
  return new Promise((resolve, reject) => {
    const backend = window.__JUCE__.backend;
    const cleanUp = () => { backend.removeEventListener(done); backend.removeEventListener(failed); };
    const done = backend.addEventListener("native-done", async (e) => {
      cleanUp();
      const data = new Float32Array(await (await fetch(e.url)).arrayBuffer());
      await native("freeBlob")(e.url);
      resolve(Array.from({ length: e.n }, (_, f) => data.subarray(f * 88, (f + 1) * 88)));
    });
    const failed = backend.addEventListener("native-fail", (e) => { cleanUp(); reject(new Error(e.reason)); });
    native("transcribeNative")(bytesToBase64(bytes), "", 0, 0, 0, 0, autoTune ? 1 : 0, 0, 0).then((answer) => {
      if (!answer?.ok) { cleanUp(); reject(new Error("transcribeNative refused")); }
    });
  });
}

function largestDifference(a, b) {
  let largest = 0;
  for (let f = 0; f < Math.min(a.length, b.length); f++)
    for (let c = 0; c < 88; c++)
      largest = Math.max(largest, Math.abs(a[f][c] - b[f][c]));
  return largest;
}

async function timedEvaluate(audio) {
  const started = performance.now();
  const raw = await evaluate(audio);
  return { raw, realTime: audio.duration / ((performance.now() - started) / 1000) };
}

async function run() {
  const clip = new Uint8Array(await (await fetch("fallback-clip.flac")).arrayBuffer());
  const audio = await decodeTo22050(clip.buffer.slice(0), 0, 0, 0, true, 0);
  await warmup();
  const first = await timedEvaluate(audio);
  const { raw, realTime } = await timedEvaluate(audio);
  await log(`fallback backend=${backendName()} frames=${raw.frames.length} seconds=${audio.duration.toFixed(2)} ` +
            `realtime=${realTime.toFixed(2)} first=${first.realTime.toFixed(2)}`);

  const sameClip = largestDifference(raw.frames, await nativeFrames(clip, true));
  await log(`fallback same clip largest=${sameClip.toFixed(5)}`);

  if (audio.timeScale !== 1)
    throw new Error(`the clip was shifted (time scale ${audio.timeScale})`);
  const reference = await nativeFrames(floatWav(audio.getChannelData(0)), false);
  const sameAudio = largestDifference(raw.frames, reference);
  await log(`fallback same audio largest=${sameAudio.toExponential(2)}`);

  const bench = await fetch("fallback-bench.json").then((r) => (r.ok ? r.json() : []), () => []);
  if (bench.length > 0) {
    const tf = await import("@tensorflow/tfjs");
    for (const backend of bench) {
      if (!await tf.setBackend(backend).catch(() => false)) {
        await log(`fallback bench ${backend} unavailable`);
        continue;
      }
      await evaluate(audio);
      const timed = await timedEvaluate(audio);
      await log(`fallback bench ${backend} realtime=${timed.realTime.toFixed(2)} ` +
                `largest=${largestDifference(timed.raw.frames, reference).toExponential(2)}`);
    }
  }
  await log("fallback ok");
}

run().catch((error) => log(`fallback fail ${error?.stack ?? error}`));
