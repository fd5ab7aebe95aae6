// Stand-in page script for the bridge test: it reaches the plug-in only through the real bridge and
// reports each step with `log`, which the test reads from the app's output.
import { getNativeFunction } from "./juce/index.js";

const native = (name) => getNativeFunction(name);
const log = native("log");

function sineWavBase64(seconds, hz) {
  const rate = 22050, count = Math.floor(seconds * rate);
  const buffer = new ArrayBuffer(44 + 2 * count);
  const view = new DataView(buffer);
  const text = (offset, s) => { for (let i = 0; i < s.length; ++i) view.setUint8(offset + i, s.charCodeAt(i)); };
  text(0, "RIFF"); view.setUint32(4, 36 + 2 * count, true); text(8, "WAVE");
  text(12, "fmt "); view.setUint32(16, 16, true); view.setUint16(20, 1, true); view.setUint16(22, 1, true);
  view.setUint32(24, rate, true); view.setUint32(28, 2 * rate, true); view.setUint16(32, 2, true); view.setUint16(34, 16, true);
  text(36, "data"); view.setUint32(40, 2 * count, true);
  for (let i = 0; i < count; ++i)
    view.setInt16(44 + 2 * i, Math.round(12000 * Math.sin(2 * Math.PI * hz * i / rate)), true);
  let binary = "";
  const bytes = new Uint8Array(buffer);
  for (let i = 0; i < bytes.length; ++i) binary += String.fromCharCode(bytes[i]);
  return btoa(binary);
}

async function run() {
  // Text that is not ASCII must cross both ways unharmed (a file named "Café — ▶.wav").
  const state = JSON.stringify({ v: 1, name: "bridge test Café — ▶", probe: 42 });
  await native("saveState")(state);
  const restored = await native("getState")();
  await log(restored === state ? "state ok" : `state mismatch: ${restored}`);

  let ticks = 0, natTicks = 0;
  window.__JUCE__.backend.addEventListener("tick", (e) => {
    ++ticks;
    if (e.nat !== undefined) ++natTicks;
    if (ticks === 1)
      log(typeof e.meter === "number" && typeof e.rec === "object" && typeof e.hostBpm === "number"
            ? "tick ok" : `tick malformed: ${JSON.stringify(e)}`);
  });

  window.__JUCE__.backend.addEventListener("native-fail", (e) => log(`bridge fail ${e.reason}`));
  window.__JUCE__.backend.addEventListener("native-done", async (e) => {
    try {
      const response = await fetch(e.url);
      const bytes = (await response.arrayBuffer()).byteLength;
      await native("freeBlob")(e.url);
      await log(bytes === e.n * 440 * 4 && e.n > 0
                  ? `bridge ok n=${e.n} bytes=${bytes} ticks-with-progress=${natTicks}`
                  : `bridge fail blob of ${bytes} bytes for n=${e.n}`);
    } catch (error) {
      await log(`bridge fail ${error}`);
    }
  });

  const answer = await native("transcribeNative")(sineWavBase64(1.5, 440));
  await log(`transcribe answered ${JSON.stringify(answer)}`);
  if (!answer || answer.ok !== true) await log("bridge fail transcribeNative refused");
}

run().catch((error) => log(`bridge fail ${error}`));
