// Times the editor page in Debian's Chromium: `reshapeNow` (reshape, statistics, key, roll, actions)
// on 2,000 restored notes while the Low knob moves, one call per step as a drag gives per frame.
//
//   node tools/bench-page.mjs

import { FakeNative } from "../tests/browser/fake-native.mjs";
import { closeBrowser, openPage } from "../tests/browser/harness.mjs";
import { seededRandom } from "./seeded-random.mjs";

const random = seededRandom(7);
const notes = Array.from({ length: 2000 }, (_, i) => ({
    start: i * 0.09 + random() * 0.02, dur: 0.1 + random() * 0.6, pitch: 36 + Math.floor(random() * 48),
    vel: 40 + Math.floor(random() * 80), bends: null,
}));
const fake = new FakeNative();
fake.state = JSON.stringify({ v: 1, name: "bench", source: "auto", controls: {}, base: notes });

const session = await openPage({}, { beforeLoad: (page) => fake.attach(page) });
await session.page.waitForSelector(".app.phase-work");
const times = await session.page.evaluate(async () => {
    const { reshapeNow } = await import("./js/engine.js");
    const low = document.getElementById("m-lo");
    const spent = [];
    for (let step = 0; step < 200; step++) {
        low.value = String(24 + (step % 30));
        const started = performance.now();
        reshapeNow();
        spent.push(performance.now() - started);
    }
    return spent;
});
await session.close();
await closeBrowser();

times.sort((a, b) => a - b);
const mean = times.reduce((s, t) => s + t, 0) / times.length;
console.log(`reshapeNow on 2,000 notes in Chromium: mean ${mean.toFixed(2)} ms, median ${times[100].toFixed(2)} ms, ` +
            `95th percentile ${times[190].toFixed(2)} ms, worst ${times.at(-1).toFixed(2)} ms (200 knob steps)`);
