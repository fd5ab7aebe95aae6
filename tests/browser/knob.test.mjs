// The dock's rotary knobs in Chromium: drawing at the ends of the range, steps, drag, wheel and
// double-click, and the events each gesture leaves on the input.

import assert from "node:assert/strict";
import { after, describe, test } from "node:test";

import { FakeNative } from "./fake-native.mjs";
import { closeBrowser } from "./harness.mjs";
import { withUi } from "./ui.mjs";

after(closeBrowser);

/** A page showing the workspace (a restored session), so the dock's knobs take the pointer. */
function withWorkspace(body) {
    const fake = new FakeNative();
    const notes = Array.from({ length: 8 }, (_, i) => ({ start: i * 0.3, dur: 0.25, pitch: 60 + i, vel: 90, bends: null }));
    fake.state = JSON.stringify({ v: 1, name: "knobs", source: "auto", controls: {}, base: notes });
    return withUi({ fake }, async (ui) => {
        await ui.workspace();
        await ui.page.evaluate(() => {
            window.knobEvents = [];
            for (const input of document.querySelectorAll("input.k"))
                for (const type of ["input", "change"])
                    input.addEventListener(type, () => window.knobEvents.push(`${input.id}:${type}`));
        });
        await body(ui);
    });
}

/** Centre of a knob on screen. */
async function knobCentre(ui, id) {
    const box = await ui.page.locator(`#${id} + .knob`).boundingBox();
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

async function drag(ui, id, dy, { shift = false } = {}) {
    const { x, y } = await knobCentre(ui, id);
    await ui.page.mouse.move(x, y);
    await ui.page.mouse.down();
    if (shift)
        await ui.page.keyboard.down("Shift");
    for (let i = 1; i <= 4; i++)
        await ui.page.mouse.move(x, y - (dy * i) / 4);
    if (shift)
        await ui.page.keyboard.up("Shift");
    await ui.page.mouse.up();
}

const events = (ui) => ui.page.evaluate(() => window.knobEvents.splice(0));
const drawing = (ui, id) => ui.page.$eval(`#${id} + .knob`, (knob) => ({
    arc: knob.querySelector(".val").getAttribute("d"),
    track: knob.querySelector(".trk").getAttribute("d"),
    tip: [knob.querySelector(".ptr").getAttribute("x2"), knob.querySelector(".ptr").getAttribute("y2")],
    text: knob.nextElementSibling.textContent,
}));

describe("rotary knobs", () => {
    test("the ends of the range: an empty arc at the lower left, a full one at the lower right", async () => {
        await withWorkspace(async (ui) => {
            await ui.page.$eval("#m-sens", (el) => { el.value = "10"; });
            await ui.page.evaluate(async () => (await import("./js/views/knob.js")).refreshKnobs());
            const low = await drawing(ui, "m-sens");
            assert.equal(low.arc, null);
            assert.deepEqual(low.tip, ["10.69", "33.31"]);
            assert.equal(low.text, "10%");
            assert.equal(low.track, "M 10.69 33.31 A 16 16 0 1 1 33.31 33.31");

            await ui.page.$eval("#m-sens", (el) => { el.value = "70"; });
            await ui.page.evaluate(async () => (await import("./js/views/knob.js")).refreshKnobs());
            const high = await drawing(ui, "m-sens");
            assert.equal(high.arc, high.track);
            assert.deepEqual(high.tip, ["33.31", "33.31"]);

            const note = await drawing(ui, "m-lo");
            assert.equal(note.text, "C1");
        });
    });

    test("drags land on the control's steps and inside its range, and end in one change", async () => {
        await withWorkspace(async (ui) => {
            const controls = [
                { id: "m-minlen", min: 30, max: 400, step: 10 }, { id: "m-sens", min: 10, max: 70, step: 1 },
                { id: "m-bpm", min: 40, max: 300, step: 1 }, { id: "m-vel", min: 40, max: 160, step: 1 },
            ];
            for (const { id, min, max, step } of controls) {
                for (const dy of [13, 37, -51, 400, -900]) {
                    await drag(ui, id, dy, { shift: dy === 37 });
                    const value = Number(await ui.value(id));
                    assert.ok(value >= min && value <= max, `${id} after ${dy}px: ${value}`);
                    assert.equal((value - min) % step, 0, `${id} after ${dy}px: ${value}`);
                    const fired = await events(ui);
                    assert.equal(fired.filter((e) => e === `${id}:change`).length, 1, `${id} ${dy}px: ${fired}`);
                    assert.ok(fired.filter((e) => e === `${id}:input`).length >= 1);
                }
            }
            assert.equal(await ui.value("m-minlen"), "30", "dragged far down: the minimum");
        });
    });

    test("160 pixels span the range, 640 with Shift", async () => {
        await withWorkspace(async (ui) => {
            await ui.page.$eval("#m-sens", (el) => { el.value = "10"; });
            await drag(ui, "m-sens", 80);
            assert.equal(await ui.value("m-sens"), "40");
            await drag(ui, "m-sens", 80, { shift: true });
            assert.equal(await ui.value("m-sens"), "48", "a quarter as far with Shift");
        });
    });

    test("a press without movement still ends in a change", async () => {
        await withWorkspace(async (ui) => {
            await drag(ui, "m-split", 0);
            assert.deepEqual((await events(ui)).filter((e) => e.endsWith("change")), ["m-split:change"]);
            assert.equal(await ui.value("m-split"), "60");
        });
    });

    test("wheel steps, and at the end of the range still fires input and change", async () => {
        await withWorkspace(async (ui) => {
            const { x, y } = await knobCentre(ui, "m-minlen");
            await ui.page.mouse.move(x, y);
            await ui.page.mouse.wheel(0, -100);
            await ui.page.waitForFunction(() => document.getElementById("m-minlen").value === "120");
            await ui.page.mouse.wheel(0, 100);
            await ui.page.waitForFunction(() => document.getElementById("m-minlen").value === "110");
            await events(ui);

            await ui.page.$eval("#m-minlen", (el) => { el.value = "400"; });
            await ui.page.mouse.wheel(0, -100);
            await ui.page.waitForFunction(() => window.knobEvents.length >= 2);
            assert.equal(await ui.value("m-minlen"), "400");
            assert.deepEqual(await events(ui), ["m-minlen:input", "m-minlen:change"]);
        });
    });

    test("double-click returns to the markup's default, not a preset's", async () => {
        await withWorkspace(async (ui) => {
            await ui.page.click('#src-chips [data-src="auto"]');
            assert.equal(await ui.value("m-sens"), "44");
            await ui.page.locator("#m-sens + .knob").dblclick();
            assert.equal(await ui.value("m-sens"), "34");
            assert.equal((await drawing(ui, "m-sens")).text, "34%");
        });
    });

    test("a range whose ends meet is drawn at the start and never moves", async () => {
        await withWorkspace(async (ui) => {
            await ui.page.evaluate(async () => {
                const cell = document.createElement("div");
                cell.className = "knob-cell";
                cell.innerHTML = '<input type="range" class="k" id="flat" min="5" max="5" value="5" data-label="Flat">';
                document.querySelector(".ctrl-panel .group").append(cell);
                (await import("./js/views/knob.js")).upgradeAllKnobs();
            });
            await drag(ui, "flat", 120);
            const { x, y } = await knobCentre(ui, "flat");
            await ui.page.mouse.move(x, y);
            await ui.page.mouse.wheel(0, -100);
            await ui.page.locator("#flat + .knob").dblclick();
            assert.equal(await ui.value("flat"), "5");
            const flat = await drawing(ui, "flat");
            assert.equal(flat.arc, null);
            assert.deepEqual(flat.tip, ["10.69", "33.31"]);
        });
    });
});
