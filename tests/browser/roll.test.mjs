// The piano roll's drawing in Chromium: the rows shown, where notes, names, the grid, the heat map,
// the playhead and the waveform land on the canvases, the caches, zoom and the view that follows
// the playhead. Note lists are drawn as given (straight into the displayed list), so what is
// checked is the drawing, not the shaping.

import assert from "node:assert/strict";
import { after, describe, test } from "node:test";

import { closeBrowser } from "./harness.mjs";
import { withNotes } from "./ui.mjs";

after(closeBrowser);

const note = (start, dur, pitch, vel = 127) => ({ start, dur, pitch, vel });
const SESSION = [note(1, 1, 60, 100), note(2.5, 1, 64, 100)];

/** Installs page helpers: `__draw(notes, total)` draws a note list; `__px(canvas, x, y)` reads a pixel in CSS coordinates. */
async function installHelpers(ui) {
    await ui.page.evaluate(async () => {
        const roll = await import("/js/views/roll.js");
        const { state } = await import("/js/services/state.js");
        window.__roll = roll;
        window.__state = state;
        window.__draw = (notes, total = Math.max(...notes.map((n) => n.start + n.dur), 0.001)) => {
            state.midiNotes = notes;
            state.midiTotalDur = total;
            state.playhead = -100;   // parked off the canvas, out of the pixels read
            roll.drawNotes();
            return { ...roll.view.geom };
        };
        window.__px = (id, x, y) => {
            const canvas = document.getElementById(id);
            const r = window.devicePixelRatio;
            return [...canvas.getContext("2d").getImageData(Math.floor(x * r), Math.floor(y * r), 1, 1).data];
        };
        // The first and last x (CSS pixels, whole steps) in [from, to) where `test` holds for the pixel.
        window.__run = (id, y, from, to, test) => {
            let first = null, last = null;
            for (let x = from; x < to; x++) {
                if (test(window.__px(id, x, y))) {
                    first ??= x;
                    last = x;
                }
            }
            return { first, last };
        };
    });
}

async function withRoll(options, body) {
    await withNotes(SESSION, options, async (ui) => {
        await installHelpers(ui);
        await body(ui);
    });
}

describe("layout", () => {
    test("the rows shown follow the notes: widened by 6, at least two octaves, within 21..108", async () => {
        await withRoll({}, async (ui) => {
            const cases = [
                { pitches: [], rows: [51, 87] },
                { pitches: [60], rows: [48, 72] },
                { pitches: [21], rows: [21, 36] },
                { pitches: [108], rows: [93, 108] },
                { pitches: [40, 90], rows: [34, 96] },
                { pitches: [20, 110], rows: [21, 108] },
            ];
            for (const { pitches, rows } of cases) {
                const geom = await ui.page.evaluate((ps) => window.__draw(ps.map((p, i) => ({ start: i, dur: 0.5, pitch: p, vel: 100 }))), pitches);
                assert.deepEqual([geom.minP, geom.maxP], rows, `pitches ${pitches}`);
                assert.equal(geom.H, (rows[1] - rows[0] + 1) * 15);
                assert.equal(await ui.page.$eval("#midi-keys", (el) => el.offsetHeight), geom.H);
            }
        });
    });

    test("at zoom 1 the take fits the visible width; a take under 0.1 s is laid out as 0.1 s", async () => {
        await withRoll({}, async (ui) => {
            const { geom, visible, scrollWidth } = await ui.page.evaluate(() => {
                const geom = window.__draw([{ start: 0.01, dur: 0.02, pitch: 60, vel: 100 }], 0.05);
                const box = document.getElementById("midi-roll-scroll");
                return { geom, visible: box.clientWidth, scrollWidth: box.scrollWidth };
            });
            assert.equal(geom.visW, visible - 54 - 2);
            assert.ok(Math.abs(geom.pps - geom.visW / 0.1) < 1e-9);
            assert.ok(scrollWidth <= visible, "no horizontal scrolling at zoom 1");
        });
    });
});

describe("note bodies", () => {
    const bright = (p) => p[0] > 150;   // a body's red channel; the glow's is under 90

    test("a note's body spans its time on its row; a short note is 5 pixels wide", async () => {
        await withRoll({}, async (ui) => {
            const found = await ui.page.evaluate((isBright) => {
                const test = new Function(`return ${isBright}`)();
                const geom = window.__draw([
                    { start: 1, dur: 10, pitch: 60, vel: 127 },
                    { start: 30, dur: 0.05, pitch: 64, vel: 127 },
                    { start: 59.5, dur: 0.5, pitch: 67, vel: 127 },
                ], 60);
                const rowMid = (p) => geom.H - (p - geom.minP + 1) * 15 + 7.5;
                return {
                    geom,
                    long: window.__run("midi-roll", rowMid(60), 0, 400, test),
                    short: window.__run("midi-roll", rowMid(64), Math.floor(30 * geom.pps) - 10, Math.floor(30 * geom.pps) + 20, test),
                    above: window.__run("midi-roll", rowMid(61), 0, 400, test),
                };
            }, bright.toString());
            const { pps } = found.geom;
            assert.ok(Math.abs(found.long.first - (pps + 0.9)) <= 2, `starts at ${found.long.first}, pps ${pps}`);
            assert.ok(Math.abs(found.long.last - (11 * pps - 0.9)) <= 2, `ends at ${found.long.last}`);
            assert.ok(found.short.first !== null && Math.abs(found.short.first - (30 * pps + 0.9)) <= 1.5);
            const shortWidth = found.short.last - found.short.first + 1;
            assert.ok(shortWidth >= 3 && shortWidth <= 5, `short note drawn ${shortWidth} px wide`);
            assert.equal(found.above.first, null, "nothing bright on the row above");
        });
    });

    test("bodies glow below 1,100 notes and not from 1,100 up", async () => {
        await withRoll({}, async (ui) => {
            const halo = await ui.page.evaluate(() => {
                // Green added 2 px above a body by the body's presence: its glow.
                const haloWith = (others) => {
                    const lit = [{ start: 1, dur: 4, pitch: 60, vel: 127 }, ...others];
                    const geom = window.__draw(lit, 10);
                    const y = geom.H - (60 - geom.minP + 1) * 15 + 3 - 2;
                    const x = 3 * geom.pps;
                    const withNote = window.__px("midi-roll", x, y)[1];
                    window.__draw(others, 10);
                    return withNote - window.__px("midi-roll", x, y)[1];
                };
                // Two notes pin the shown rows, so both drawings share their geometry.
                const filler = (count) => [
                    { start: 8, dur: 0.5, pitch: 40, vel: 100 }, { start: 8, dur: 0.5, pitch: 100, vel: 100 },
                    ...Array.from({ length: count }, (_, i) => ({ start: 6 + (i % 30) * 0.1, dur: 0.05, pitch: 80, vel: 50 })),
                ];
                return { few: haloWith(filler(0)), many: haloWith(filler(1097)) };
            });
            assert.ok(halo.few > 15, `glow adds ${halo.few} green with 3 notes`);
            assert.ok(Math.abs(halo.many) <= 2, `glow adds ${halo.many} green with 1,100 notes`);
        });
    });

    test("names show on notes 17 pixels wide or more, and chord names above the chord", async () => {
        await withRoll({}, async (ui) => {
            await ui.page.click("#btn-names");
            assert.equal(await ui.page.$eval("#btn-names", (el) => el.getAttribute("aria-pressed")), "true");
            assert.equal(await ui.page.$eval("#btn-names", (el) => el.classList.contains("active")), true);
            const changed = await ui.page.evaluate(() => {
                const notes = [
                    { start: 0.5, dur: 0.6, pitch: 72, vel: 127 },   // wide
                    { start: 2, dur: 0.05, pitch: 74, vel: 127 },    // narrow
                    { start: 5, dur: 1, pitch: 60, vel: 127 }, { start: 5, dur: 1, pitch: 64, vel: 127 },
                    { start: 5, dur: 1, pitch: 67, vel: 127 },
                ];
                // Pixels of a box, with names on and then off: how many differ.
                const region = (geom, x, y, w, h) => {
                    const r = window.devicePixelRatio;
                    return [...document.getElementById("midi-roll").getContext("2d")
                        .getImageData(Math.floor(x * r), Math.floor(y * r), Math.ceil(w * r), Math.ceil(h * r)).data];
                };
                const boxes = (geom) => {
                    const yOf = (p) => geom.H - (p - geom.minP + 1) * 15;
                    return {
                        wide: [0.5 * geom.pps, yOf(72), 0.6 * geom.pps, 15],
                        narrow: [2 * geom.pps - 2, yOf(74), 10, 15],
                        chord: [5 * geom.pps, yOf(67) - 12, 20, 12],
                    };
                };
                window.__roll.view.showNames = true;
                const geom = window.__draw(notes, 10);
                const on = Object.fromEntries(Object.entries(boxes(geom)).map(([k, b]) => [k, region(geom, ...b)]));
                window.__roll.view.showNames = false;
                window.__draw(notes, 10);
                const result = { pps: geom.pps };
                for (const [k, b] of Object.entries(boxes(geom))) {
                    const off = region(geom, ...b);
                    result[k] = on[k].filter((v, i) => v !== off[i]).length;
                }
                return result;
            });
            assert.ok(0.6 * changed.pps >= 17 && 0.05 * changed.pps < 17, "the fixture's widths straddle 17 px");
            assert.ok(changed.wide > 20, `name pixels on the wide note: ${changed.wide}`);
            assert.equal(changed.narrow, 0, "no name on the narrow note");
            assert.ok(changed.chord > 20, `chord name pixels above the chord: ${changed.chord}`);
        });
    });
});

describe("grid", () => {
    test("the quantize grid passes through its phase; too fine a grid falls back to beats; too fine beats draw none", async () => {
        await withRoll({}, async (ui) => {
            const cases = [
                { pps: 100, quant: { on: true, grid: 0.125, phase: 0.03 }, first: [3, true], strongEvery: 4, count: 81 },
                { pps: 30, quant: { on: true, grid: 0.125, phase: 0.03 }, first: [0, true], strongEvery: 4, count: 22 },
                { pps: 30, quant: { on: false, grid: 0, phase: 0 }, first: [0, true], strongEvery: 4, count: 22 },
                { pps: 8, quant: { on: true, grid: 0.125, phase: 0.03 }, count: 0 },
            ];
            for (const { pps, quant, first, strongEvery, count } of cases) {
                const lines = await ui.page.evaluate(([p, q]) => window.__roll.gridLines({ pps: p }, 10, q), [pps, quant]);
                const label = JSON.stringify({ pps, quant });
                assert.equal(lines.length, count, label);
                if (count === 0)
                    continue;
                assert.ok(Math.abs(lines[0].x - first[0]) < 1e-6, `${label}: first line at ${lines[0].x}`);
                const strong = lines.map((line, i) => (line.strong ? i : -1)).filter((i) => i >= 0);
                const lead = lines.findIndex((line) => line.strong);
                assert.deepEqual(strong, lines.map((_, i) => i).filter((i) => i >= lead && (i - lead) % strongEvery === 0), label);
            }
        });
    });
});

describe("X-Ray", () => {
    /** Activations of nF frames, with one note's frames lit or one contour bin lit over a frame range. */
    const litActivations = `(nF, { framePitch, contourPitch, from, to }) => {
        const rows = (bins) => Array.from({ length: nF }, () => new Float32Array(bins));
        const raw = { frames: rows(88), onsets: rows(88), contours: rows(264), timeScale: 1 };
        for (let f = from; f < to; f++) {
            if (framePitch) raw.frames[f][framePitch - 21] = 0.9;
            if (contourPitch) raw.contours[f][3 * (contourPitch - 21)] = 0.9;
            raw.contours[f][0] = Math.max(raw.contours[f][0], 0.01);
        }
        return raw;
    }`;

    test("the map comes from the contours unless none reaches 0.02, and its brightest cell sits on the lit pitch and time", async () => {
        await withRoll({}, async (ui) => {
            await ui.page.click("#btn-heat");
            assert.equal(await ui.page.$eval("#btn-heat", (el) => el.getAttribute("aria-pressed")), "true");
            const cases = [
                { lit: { framePitch: 64, from: 100, to: 150 }, kind: "f", pitch: 64 },
                { lit: { contourPitch: 67, framePitch: 60, from: 200, to: 260 }, kind: "c", pitch: 67 },
            ];
            for (const { lit, kind, pitch } of cases) {
                const found = await ui.page.evaluate(([make, l]) => {
                    const raw = new Function(`return ${make}`)()(400, l);
                    window.__state.raw = raw;
                    window.__roll.invalidateHeat();
                    const source = window.__roll.heatSource(raw).kind;
                    const geom = window.__draw([{ start: 0.2, dur: 0.1, pitch: 40, vel: 30 }, { start: 0.2, dur: 0.1, pitch: 90, vel: 30 }], 400 * 256 / 22050);
                    // The brightest pixel by red + green + blue over the whole roll (notes are far from it).
                    const canvas = document.getElementById("midi-roll");
                    const r = window.devicePixelRatio;
                    const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
                    let best = -1, at = 0;
                    for (let i = 0; i < data.length; i += 4) {
                        const sum = data[i] + data[i + 1] + data[i + 2];
                        if (sum > best) { best = sum; at = i / 4; }
                    }
                    const x = (at % canvas.width) / r, y = Math.floor(at / canvas.width) / r;
                    const fromX = window.__roll.bpFrameToTime(l.from) * geom.pps;
                    const toX = window.__roll.bpFrameToTime(l.to) * geom.pps;
                    return { source, x, y, fromX, toX, rowTop: geom.H - ((l.contourPitch ?? l.framePitch) - geom.minP + 1) * 15 };
                }, [litActivations, lit]);
                assert.equal(found.source, kind);
                assert.ok(found.x >= found.fromX - 2 && found.x <= found.toX + 2, `${kind}: brightest at x ${found.x}, lit ${found.fromX}..${found.toX}`);
                assert.ok(found.y >= found.rowTop - 1 && found.y <= found.rowTop + 16, `${kind}: brightest at y ${found.y}, row of ${pitch} from ${found.rowTop}`);
            }
        });
    });

    test("the map is built once per set of activations; without activations X-Ray draws nothing", async () => {
        await withRoll({}, async (ui) => {
            const result = await ui.page.evaluate((make) => {
                const roll = window.__roll;
                window.__state.raw = null;
                const none = roll.heatCanvasFor();
                const notes = [{ start: 1, dur: 1, pitch: 60, vel: 100 }];
                const snapshot = () => document.getElementById("midi-roll").toDataURL();
                roll.view.showHeat = false;
                window.__draw(notes, 5);
                const off = snapshot();
                roll.view.showHeat = true;
                window.__draw(notes, 5);
                const onWithout = snapshot();
                window.__state.raw = new Function(`return ${make}`)()(300, { framePitch: 60, from: 10, to: 100 });
                const first = roll.heatCanvasFor();
                roll.zoomBy(1.6);
                const afterZoom = roll.heatCanvasFor();
                roll.invalidateHeat();
                const rebuilt = roll.heatCanvasFor();
                return { none, same: first === afterZoom, rebuilt: rebuilt !== first && rebuilt.key === first.key, key: first.key, blank: off === onWithout };
            }, litActivations);
            assert.equal(result.none, null);
            assert.equal(result.blank, true, "X-Ray on without activations draws what X-Ray off draws");
            assert.equal(result.key, "f300");
            assert.equal(result.same, true, "zooming reuses the map");
            assert.equal(result.rebuilt, true, "new activations rebuild it");
        });
    });
});

describe("playhead and view", () => {
    test("the playhead is a bright column at its time, and the view jumps to keep it in sight", async () => {
        await withRoll({}, async (ui) => {
            const found = await ui.page.evaluate(() => {
                const roll = window.__roll;
                const geom = window.__draw([{ start: 0, dur: 20, pitch: 48, vel: 100 }], 20);
                window.__state.playhead = 7.25;
                roll.paintRoll();
                const y = geom.H - (56 - geom.minP + 1) * 15 + 7;
                const column = window.__run("midi-roll", y, 0, geom.visW, (p) => p[0] > 200 && p[1] > 200 && p[2] > 200);
                roll.zoomBy(1.6 ** 3);
                const box = document.getElementById("midi-roll-scroll");
                window.__state.playhead = 15;
                roll.autoScroll();
                const after = roll.view.geom;
                return { pps: geom.pps, column, scrollLeft: box.scrollLeft, expected: Math.max(0, 15 * after.pps - 0.5 * after.visW), x0: after.x0 };
            });
            assert.ok(found.column.first !== null && Math.abs(found.column.first - 7.25 * found.pps) <= 1.5, `playhead at ${found.column.first}`);
            assert.ok(found.column.last - found.column.first <= 2);
            assert.ok(Math.abs(found.scrollLeft - found.expected) <= 1, `scrolled to ${found.scrollLeft}, expected ${found.expected}`);
            assert.equal(found.x0, found.scrollLeft, "the window drawn is the window shown");
        });
    });

    test("the view recentres on the notes' mean pitch only when the shown range changes", async () => {
        await withRoll({ viewport: { width: 1120, height: 700 } }, async (ui) => {
            const tops = await ui.page.evaluate(() => {
                const box = document.getElementById("midi-roll-scroll");
                const wide = (p) => [{ start: 0, dur: 1, pitch: 30, vel: 100 }, { start: 1, dur: 1, pitch: p, vel: 100 }, { start: 2, dur: 1, pitch: 100, vel: 100 }];
                const geom = window.__draw(wide(90), 3);
                const first = box.scrollTop;
                const expected = Math.max(0, Math.min(geom.H - box.clientHeight, geom.H - (73 - geom.minP + 1) * 15 - box.clientHeight / 2));
                box.scrollTop = 0;
                window.__draw(wide(40), 3);   // same range: stays where the user put it
                const kept = box.scrollTop;
                return { first, expected, kept };
            });
            assert.ok(tops.first > 0 && Math.abs(tops.first - tops.expected) <= 1, `scrollTop ${tops.first}, expected ${tops.expected}`);
            assert.equal(tops.kept, 0);
        });
    });
});

describe("zoom", () => {
    test("the buttons zoom time by 1.6 and stop at 1 and 48", async () => {
        await withRoll({}, async (ui) => {
            const zoom = () => ui.page.evaluate(() => window.__roll.view.midiZoom);
            await ui.page.click("#midi-zoom-in");
            assert.ok(Math.abs(await zoom() - 1.6) < 1e-9);
            for (let i = 0; i < 10; i++)
                await ui.page.click("#midi-zoom-in");
            assert.equal(await zoom(), 48);
            for (let i = 0; i < 12; i++)
                await ui.page.click("#midi-zoom-out");
            assert.equal(await zoom(), 1);
        });
    });

    test("Ctrl+wheel zooms time about the pointer, Ctrl+Shift+wheel the rows; a plain wheel scrolls", async () => {
        await withRoll({ viewport: { width: 1120, height: 700 } }, async (ui) => {
            const { page } = ui;
            await page.evaluate(() => window.__draw([{ start: 0, dur: 1, pitch: 40, vel: 100 }, { start: 9, dur: 1, pitch: 90, vel: 100 }], 10));
            const box = await page.$eval("#midi-roll-scroll", (el) => { const r = el.getBoundingClientRect(); return { left: r.left, top: r.top }; });
            const at = { x: box.left + 600, y: box.top + 150 };
            const under = () => page.evaluate(([px, py]) => {
                const el = document.getElementById("midi-roll-scroll");
                const { pps, H } = window.__roll.view.geom;
                return { t: (px + el.scrollLeft - 54) / pps, frac: (py + el.scrollTop) / H, zoom: window.__roll.view.midiZoom, row: window.__roll.view.ROW_H };
            }, [600, 150]);
            await page.mouse.move(at.x, at.y);
            const before = await under();
            await page.keyboard.down("Control");
            for (let i = 0; i < 4; i++)
                await page.mouse.wheel(0, -100);
            const zoomed = await under();
            assert.ok(Math.abs(zoomed.zoom - 1.2 ** 4) < 1e-9, `zoom ${zoomed.zoom}`);
            assert.ok(Math.abs(zoomed.t - before.t) < 0.02, `time under the pointer ${before.t} → ${zoomed.t}`);

            await page.keyboard.down("Shift");
            for (let i = 0; i < 3; i++)
                await page.mouse.wheel(0, -100);
            const taller = await under();
            assert.ok(Math.abs(taller.row - 15 * 1.15 ** 3) < 1e-9, `row height ${taller.row}`);
            assert.ok(Math.abs(taller.frac - zoomed.frac) < 0.01, `pitch under the pointer ${zoomed.frac} → ${taller.frac}`);
            for (let i = 0; i < 20; i++)
                await page.mouse.wheel(0, -100);
            assert.equal((await under()).row, 46);
            for (let i = 0; i < 30; i++)
                await page.mouse.wheel(0, 100);
            assert.equal((await under()).row, 9);
            await page.keyboard.up("Shift");
            await page.keyboard.up("Control");

            const plain = await under();
            await page.mouse.wheel(0, 100);
            await page.waitForTimeout(100);
            assert.equal((await under()).zoom, plain.zoom, "a plain wheel does not zoom");
        });
    });
});

describe("waveform strip", () => {
    /** A 2 s buffer: a low sine, then a high one. */
    const twoTones = `() => {
        const buffer = new AudioBuffer({ numberOfChannels: 1, length: 88200, sampleRate: 44100 });
        const data = buffer.getChannelData(0);
        for (let i = 0; i < data.length; i++)
            data[i] = 0.8 * Math.sin(2 * Math.PI * (i < 44100 ? 100 : 4000) * i / 44100);
        return buffer;
    }`;

    test("bars follow the level and brighten with the content's frequency; built once per length, width and ratio", async () => {
        await withRoll({}, async (ui) => {
            const found = await ui.page.evaluate(async (make) => {
                const { reshapeNow } = await import("/js/services/engine.js");
                const buffer = new Function(`return ${make}`)()();
                let scans = 0;
                const read = buffer.getChannelData.bind(buffer);
                buffer.getChannelData = (c) => { scans++; return read(c); };
                window.__state.srcBuffer = buffer;
                window.__roll.invalidateWave();
                window.__roll.drawWaveStrip();
                const strip = document.getElementById("wave-strip");
                const w = strip.clientWidth;
                const low = window.__px("wave-strip", w * 0.25, 22);
                const high = window.__px("wave-strip", w * 0.75, 22);
                const peakRow = window.__px("wave-strip", w * 0.25, 22 - 0.9 * 0.8 * 22 + 1.5);
                const quietRow = window.__px("wave-strip", w * 0.25, 2);
                const built = scans;
                reshapeNow();
                window.__roll.drawRoll();
                return { low, high, peakRow, quietRow, built, afterReshape: scans, width: strip.width, cssWidth: w };
            }, twoTones);
            assert.ok(found.high[0] - found.low[0] > 50, `red: low ${found.low[0]}, high ${found.high[0]}`);
            assert.ok(found.peakRow[3] > 0 && found.peakRow[2] > found.quietRow[2] + 20, "the bar reaches the peak, not the top");
            assert.equal(found.built, 1);
            assert.equal(found.afterReshape, 1, "a reshape reuses the waveform");
            assert.equal(found.width, found.cssWidth);

            await ui.page.setViewportSize({ width: 900, height: 860 });
            await ui.page.waitForFunction(() => document.getElementById("wave-strip").width === document.getElementById("wave-strip").clientWidth);
        });
    });
});

describe("pixel ratio 2", () => {
    test("every canvas has twice the backing pixels, and a note lands at twice its coordinates", async () => {
        await withRoll({ deviceScaleFactor: 2 }, async (ui) => {
            const found = await ui.page.evaluate(() => {
                const buffer = new AudioBuffer({ numberOfChannels: 1, length: 44100, sampleRate: 44100 });
                window.__state.srcBuffer = buffer;
                const geom = window.__draw([{ start: 1, dur: 2, pitch: 60, vel: 127 }], 4);
                window.__roll.drawWaveStrip();
                const size = (id) => {
                    const el = document.getElementById(id);
                    const r = el.getBoundingClientRect();
                    return [el.width, el.height, r.width, r.height];
                };
                const y = geom.H - (60 - geom.minP + 1) * 15 + 7.5;
                const run = window.__run("midi-roll", y, 0, geom.visW, (p) => p[0] > 150);
                return { ratio: window.devicePixelRatio, roll: size("midi-roll"), keys: size("midi-keys"), strip: size("wave-strip"), run, pps: geom.pps };
            });
            assert.equal(found.ratio, 2);
            for (const id of ["roll", "keys", "strip"]) {
                const [w, h, cssW, cssH] = found[id];
                assert.equal(w, Math.round(cssW * 2), `${id} width`);
                assert.equal(h, Math.round(cssH * 2), `${id} height`);
            }
            assert.equal(found.strip[3], 44);
            assert.ok(Math.abs(found.run.first - (found.pps + 0.9)) <= 1, `note starts at ${found.run.first}`);
            assert.ok(Math.abs(found.run.last - (3 * found.pps - 0.9)) <= 1, `note ends at ${found.run.last}`);
        });
    });
});
