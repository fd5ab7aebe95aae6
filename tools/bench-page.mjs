// Times the editor page in Debian's Chromium: `reshapeNow` (reshape, statistics, key, roll, actions)
// on 2,000 restored notes while the Low knob moves, one call per step as a drag gives per frame.
//
//   node tools/bench-page.mjs

import path from "node:path";

import { FakeNative } from "../tests/browser/fake-native.mjs";
import { closeBrowser, openPage, ROOT } from "../tests/browser/harness.mjs";
import { seededRandom } from "./seeded-random.mjs";

const random = seededRandom(7);
const notes = Array.from({ length: 2000 }, (_, i) => ({
    start: i * 0.09 + random() * 0.02, dur: 0.1 + random() * 0.6, pitch: 36 + Math.floor(random() * 48),
    vel: 40 + Math.floor(random() * 80), bends: null,
}));
const fake = new FakeNative();
fake.state = JSON.stringify({ v: 1, name: "bench", source: "auto", controls: {}, base: notes });

const timing = path.join(ROOT, "tests/scripts/page-e2e/js/reshape-timing.js");
const session = await openPage({ "/js/reshape-timing.js": timing }, { beforeLoad: (page) => fake.attach(page) });
await session.page.waitForSelector(".app.phase-work");
const t = await session.page.evaluate(async () => (await import("./js/reshape-timing.js")).timeReshapes());
await session.close();
await closeBrowser();

console.log(`reshapeNow on 2,000 notes in Chromium: mean ${t.mean.toFixed(2)} ms, median ${t.median.toFixed(2)} ms, ` +
            `95th percentile ${t.p95.toFixed(2)} ms, worst ${t.worst.toFixed(2)} ms (200 knob steps)`);
