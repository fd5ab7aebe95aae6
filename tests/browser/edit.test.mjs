// Hand editing on the roll through real pointer and keyboard events in Chromium: drawing, stretching,
// shrinking, moving merged notes, deleting, undo, and an edit kept across closing the editor.

import assert from "node:assert/strict";
import { after, describe, test } from "node:test";

import { closeBrowser } from "./harness.mjs";
import { withNotes } from "./ui.mjs";

after(closeBrowser);

const note = (start, dur, pitch, vel = 100) => ({ start, dur, pitch, vel });
const BASE = [note(1, 1, 60), note(2.5, 1, 64)];

/** Page helpers: `__at(t, pitch)` is the client point of a time on a pitch's row; `__base()` the base notes. */
async function installHelpers(ui) {
    await ui.page.evaluate(async () => {
        const { view } = await import("/js/views/roll.js");
        const { state } = await import("/js/services/state.js");
        const T = await import("/js/transcribe.js");
        window.__at = (t, pitch) => {
            const g = view.geom;
            const r = document.getElementById("midi-roll").getBoundingClientRect();
            return { x: r.left + t * g.pps - g.x0, y: r.top + g.H - (pitch - g.minP + 1) * view.ROW_H + view.ROW_H / 2 };
        };
        window.__pps = () => view.geom.pps;
        window.__base = () => JSON.parse(JSON.stringify(state.base));
        window.__shown = () => state.midiNotes.map(({ start, dur, pitch }) => ({ start, dur, pitch }));
        window.__quant = () => ({ ...T.lastQuant });
    });
}

async function withEditor(base, options, body) {
    await withNotes(base, options, async (ui) => {
        await installHelpers(ui);
        const { page } = ui;
        const at = (t, pitch) => page.evaluate(([a, b]) => window.__at(a, b), [t, pitch]);
        const tools = {
            at,
            pps: () => page.evaluate(() => window.__pps()),
            base: () => page.evaluate(() => window.__base()),
            shown: () => page.evaluate(() => window.__shown()),
            /** Presses at `from`, moves through `to`, releases; points are { t, pitch } or client { x, y }. */
            drag: async (from, to, { button = "left", dx = 0 } = {}) => {
                const a = from.x !== undefined ? from : await at(from.t, from.pitch);
                await page.mouse.move(a.x + dx, a.y);
                await page.mouse.down({ button });
                if (to) {
                    const b = to.x !== undefined ? to : await at(to.t, to.pitch);
                    await page.mouse.move((a.x + b.x) / 2 + dx, (a.y + b.y) / 2, { steps: 2 });
                    await page.mouse.move(b.x + dx, b.y, { steps: 2 });
                }
                await page.mouse.up({ button });
            },
            undo: () => page.keyboard.press("Control+z"),
        };
        await body(ui, tools);
    });
}

const near = (actual, expected, tolerance, what) =>
    assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual}, expected ${expected} ± ${tolerance}`);

describe("drawing notes", () => {
    test("a click draws a note one beat long at the tempo on the clicked row; dragging right extends it, never below a beat", async () => {
        await withEditor(BASE, {}, async (ui, e) => {
            const pps = await e.pps();
            await e.drag({ t: 0.2, pitch: 67 });
            const added = (await e.base()).find((n) => n.pitch === 67);
            assert.ok(added, "a note on the clicked row");
            near(added.start, 0.2, 1.5 / pps, "start");
            assert.equal(added.dur, 0.5, "one beat at 120 BPM");
            assert.equal(added.vel, 100);
            assert.equal(added.bends, null);

            await ui.set("m-bpm", 300, "input");
            await e.drag({ t: 3.0, pitch: 70 });
            assert.equal((await e.base()).find((n) => n.pitch === 70).dur, 0.25, "a beat at 300 BPM is shorter than 0.25 s");

            await e.drag({ t: 0.5, pitch: 72 }, { t: 2.0, pitch: 72 });
            near((await e.base()).find((n) => n.pitch === 72).dur, 1.5, 2 / pps, "dragged length");
            await e.drag({ t: 1.5, pitch: 55 }, { t: 1.0, pitch: 55 });
            assert.equal((await e.base()).find((n) => n.pitch === 55).dur, 0.25, "dragging left keeps a beat");
            const base = await e.base();
            assert.deepEqual(base.map((n) => n.start), [...base.map((n) => n.start)].sort((a, b) => a - b), "base stays in time order");
        });
    });

    test("with transposition the note is stored untransposed and shows on the clicked row", async () => {
        await withEditor(BASE, { controls: { "m-trans": "2" } }, async (ui, e) => {
            await e.drag({ t: 0.2, pitch: 67 });
            assert.ok((await e.base()).some((n) => n.pitch === 65));
            assert.ok((await e.shown()).some((n) => n.pitch === 67));
        });
    });

    test("with quantize on a new note starts on the grid line nearest the click", async () => {
        await withEditor(BASE, {}, async (ui, e) => {
            await ui.page.click("#btn-quantize");
            const quant = await ui.page.evaluate(() => window.__quant());
            assert.equal(quant.on, true);
            await e.drag({ t: 0.33, pitch: 67 });
            const added = (await e.base()).find((n) => n.pitch === 67);
            const steps = (added.start - quant.phase) / quant.grid;
            near(steps, Math.round(steps), 1e-9, "grid steps from the phase");
            near(added.start, 0.33, quant.grid / 2 + 1e-9, "nearest line");
            assert.equal(added.dur, Math.max(quant.grid, 0.5));
        });
    });
});

describe("stretching and moving", () => {
    test("a note's right end stretches it and shrinks it to 0.03 s; the cursor shows what a press will do", async () => {
        await withEditor(BASE, {}, async (ui, e) => {
            const end = await e.at(2, 60);
            const cursorAt = async (point) => {
                await ui.page.mouse.move(point.x, point.y);
                return ui.page.$eval("#midi-roll", (el) => el.style.cursor);
            };
            assert.equal(await cursorAt({ x: end.x - 3, y: end.y }), "ew-resize");
            assert.equal(await cursorAt(await e.at(1.3, 60)), "move");
            assert.equal(await cursorAt(await e.at(0.3, 70)), "crosshair");

            await e.drag({ x: end.x - 3, y: end.y }, { t: 3.0, pitch: 60 });
            near((await e.base()).find((n) => n.pitch === 60).dur, 2, 4 / (await e.pps()), "stretched");
            const stretchedEnd = await e.at(3, 60);
            await e.drag({ x: stretchedEnd.x - 3, y: stretchedEnd.y }, { t: 0.2, pitch: 60 });
            assert.equal((await e.base()).find((n) => n.pitch === 60).dur, 0.03);
        });
    });

    test("moving a note that stands for merged base notes moves all of them; pitch stops at the top row", async () => {
        const merged = [note(1, 0.5, 60), note(1.52, 0.48, 60), note(3, 0.5, 64)];
        await withEditor(merged, {}, async (ui, e) => {
            assert.equal((await e.shown()).filter((n) => n.pitch === 60).length, 1, "the pair shows as one note");
            const pps = await e.pps();
            await e.drag({ t: 1.25, pitch: 60 }, { t: 1.75, pitch: 62 });
            const moved = (await e.base()).filter((n) => n.pitch === 62);
            assert.equal(moved.length, 2);
            near(moved[0].start, 1.5, 1.5 / pps, "first start");
            near(moved[1].start, 2.02, 1.5 / pps, "second start");
            near(moved[1].start - moved[0].start, 0.52, 1e-9, "spacing kept");

            // Onto the top row shown: the rows stay put during the drag, so the note lands where it is dropped.
            const top = await ui.page.evaluate(async () => (await import("/js/views/roll.js")).view.geom.maxP);
            await e.drag({ t: 3.25, pitch: 64 }, { t: 3.25, pitch: top });
            assert.deepEqual((await e.base()).map((n) => n.pitch), [62, 62, top]);

            const far = await e.at(3.25, top);
            await e.drag({ t: 3.25, pitch: top }, { x: far.x, y: far.y - 5000 });
            assert.deepEqual((await e.base()).map((n) => n.pitch), [62, 62, 108], "dragged far above, the note stops at 108");
        });
    });
});

describe("deleting and undo", () => {
    test("right-click deletes; Ctrl+Z restores identical lists, from the BPM box too; a right click on nothing is not an edit", async () => {
        await withEditor(BASE, {}, async (ui, e) => {
            const original = await e.base();
            await e.drag({ t: 3, pitch: 64 }, null, { button: "right" });
            assert.deepEqual((await e.base()).map((n) => n.pitch), [60]);
            await e.drag({ t: 0.3, pitch: 70 }, null, { button: "right" });
            await e.undo();
            assert.deepEqual(await e.base(), original, "one undo restores the deleted note");

            await e.drag({ t: 1.5, pitch: 60 });   // a click on a note without moving
            await e.undo();
            assert.deepEqual(await e.base(), original);

            await e.drag({ t: 0.3, pitch: 70 });
            assert.equal((await e.base()).length, 3);
            await ui.page.focus("#bpm-input");
            await e.undo();
            assert.deepEqual(await e.base(), original, "Ctrl+Z in the BPM box undoes the roll edit");
            await e.undo();
            assert.deepEqual(await e.base(), original, "nothing left to undo");
        });
    });

    test("undo goes back 60 edits", async () => {
        await withEditor(BASE, {}, async (ui, e) => {
            // 63 clicks on free places within the rows shown (which therefore stay put).
            const pitches = [56, 57, 58, 59, 61, 62, 63, 65, 66, 67, 68];
            for (let i = 0; i < 63; i++)
                await e.drag({ t: 0.05 + (i % 6) * 0.6, pitch: pitches[Math.floor(i / 6)] });
            assert.equal((await e.base()).length, 2 + 63);
            for (let i = 0; i < 70; i++)
                await e.undo();
            assert.equal((await e.base()).length, 2 + 3, "the three oldest edits are past the history");
        });
    });
});

describe("session", () => {
    test("an edit survives closing and reopening the editor", async () => {
        let saved = null;
        let edited = null;
        await withEditor(BASE, {}, async (ui, e) => {
            await e.drag({ t: 0.3, pitch: 70 });
            edited = await e.base();
            saved = await ui.saved((s) => s.base.length === 3);
        });
        assert.deepEqual(saved.base, edited);
        await withEditor([], { state: JSON.stringify(saved) }, async (ui, e) => {
            assert.deepEqual(await e.base(), edited);
            assert.ok((await e.shown()).some((n) => n.pitch === 70));
        });
    });
});
