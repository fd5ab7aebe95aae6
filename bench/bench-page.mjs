// Times the editor page in Debian's Chromium: `reshapeNow` (reshape, statistics, key, roll, actions)
// on 2,000 restored notes while the Low knob moves, one call per step as a drag gives per frame;
// then a playing frame and a full roll redraw with 5,000 notes, and the X-Ray's build for a
// three-minute song.
//
//   node bench/bench-page.mjs

import path from "node:path";

import { FakeNative } from "../tests/browser/fake-native.mjs";
import { closeBrowser, openPage, ROOT } from "../tests/browser/harness.mjs";
import { seededRandom } from "../tests/support/seeded-random.mjs";

const random = seededRandom(7);
const notes = Array.from({ length: 2000 }, (_, i) => ({
    start: i * 0.09 + random() * 0.02, dur: 0.1 + random() * 0.6, pitch: 36 + Math.floor(random() * 48),
    vel: 40 + Math.floor(random() * 80), bends: null,
}));
const fake = new FakeNative();
fake.state = JSON.stringify({ v: 1, name: "bench", source: "auto", controls: {}, base: notes });

const timing = (name) => path.join(ROOT, "tests/scripts/page-e2e/js", name);
const session = await openPage({ "/js/reshape-timing.js": timing("reshape-timing.js"), "/js/roll-timing.js": timing("roll-timing.js") },
                               { beforeLoad: (page) => fake.attach(page), viewport: { width: 1280, height: 860 } });
await session.page.waitForSelector(".app.phase-work");
const t = await session.page.evaluate(async () => (await import("./js/reshape-timing.js")).timeReshapes());
const roll = await session.page.evaluate(async () => {
    const { formatTimes, timeHeatBuild, timePlayingFrames } = await import("./js/roll-timing.js");
    const playing = timePlayingFrames();
    const heat = timeHeatBuild();
    return [
        `playing frame with ${playing.notes} notes: ${formatTimes(playing.frame)}`,
        `full roll redraw with ${playing.notes} notes: ${formatTimes(playing.redraw)}`,
        `X-Ray build, ${heat.frames} frames (3 minutes): ${formatTimes(heat.build)}`,
    ];
});
await session.close();
await closeBrowser();

console.log(`reshapeNow on 2,000 notes in Chromium: mean ${t.mean.toFixed(2)} ms, median ${t.median.toFixed(2)} ms, ` +
            `95th percentile ${t.p95.toFixed(2)} ms, worst ${t.worst.toFixed(2)} ms (200 knob steps)`);
for (const line of roll)
    console.log(`Chromium, ${line}`);
