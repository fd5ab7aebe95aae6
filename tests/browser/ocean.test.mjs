// The landing's backdrop in Chromium: it draws only while the landing is shown and the document
// visible, and without WebGL (or with a shader that does not build) the page works on its gradient.

import assert from "node:assert/strict";
import { after, describe, test } from "node:test";

import { closeBrowser } from "./harness.mjs";
import { withUi } from "./ui.mjs";

after(closeBrowser);

const frames = (ui) => ui.page.evaluate(async () => (await import("./js/services/state.js")).state.ocean?.frames ?? null);
const settle = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function drawsFor(ui, ms = 400) {
    const before = await frames(ui);
    await settle(ms);
    return (await frames(ui)) - before;
}

/** Makes the document report itself hidden or shown, as a closed or minimised editor would. */
const setHidden = (ui, hidden) => ui.page.evaluate((value) => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => value });
    document.dispatchEvent(new Event("visibilitychange"));
}, hidden);

describe("backdrop", () => {
    test("draws on the landing only, never while paused or hidden, and picks up again", async () => {
        await withUi({}, async (ui) => {
            assert.ok(await drawsFor(ui) > 0, "the landing animates");

            await ui.page.evaluate(async () => (await import("./js/views/shell.js")).setPhase(true));
            await settle(100);
            assert.equal(await drawsFor(ui), 0, "paused in the workspace");

            await ui.page.evaluate(async () => (await import("./js/views/shell.js")).setPhase(false));
            assert.ok(await drawsFor(ui) > 0, "resumed on the landing");

            await setHidden(ui, true);
            await settle(100);
            assert.equal(await drawsFor(ui), 0, "paused while the document is hidden");
            await setHidden(ui, false);
            assert.ok(await drawsFor(ui) > 0, "resumed when shown on the landing");

            await ui.page.evaluate(async () => (await import("./js/views/shell.js")).setPhase(true));
            await setHidden(ui, true);
            await setHidden(ui, false);
            await settle(100);
            assert.equal(await drawsFor(ui), 0, "shown again in the workspace: still paused");
            assert.deepEqual(ui.errors, []);
        });
    });

    test("after a pause the animation goes on from where it stopped", async () => {
        await withUi({}, async (ui) => {
            const elapsed = () => ui.page.evaluate(async () => (await import("./js/services/state.js")).state.ocean.elapsed());
            await ui.page.evaluate(async () => (await import("./js/views/shell.js")).setPhase(true));
            const atPause = await elapsed();
            await settle(1500);
            assert.ok(Math.abs(await elapsed() - atPause) < 0.01, "no time passes while paused");
            await ui.page.evaluate(async () => (await import("./js/views/shell.js")).setPhase(false));
            const resumed = await elapsed();
            assert.ok(resumed - atPause < 0.3, `resumed at ${resumed.toFixed(2)} s after pausing at ${atPause.toFixed(2)} s`);
            await settle(300);
            assert.ok(await elapsed() > resumed, "and keeps going");
        });
    });

    const broken = [
        { name: "no WebGL", script: () => {
            const original = HTMLCanvasElement.prototype.getContext;
            HTMLCanvasElement.prototype.getContext = function (type, ...rest) {
                return type === "webgl" ? null : original.call(this, type, ...rest);
            };
        } },
        { name: "a shader that does not compile", script: () => {
            WebGLRenderingContext.prototype.getShaderParameter = () => false;
        } },
    ];
    for (const { name, script } of broken) {
        test(`${name}: the landing keeps its gradient and the page works`, async () => {
            await withUi({ beforeLoad: (page) => page.addInitScript(script) }, async (ui) => {
                assert.equal(await frames(ui), null);
                assert.equal(await ui.hero(), "hero-idle");
                const background = await ui.page.$eval(".hero", (el) => getComputedStyle(el).backgroundImage);
                assert.match(background, /linear-gradient/);
                await ui.page.click("#btn-record");
                assert.equal(await ui.hero(), "hero-rec");
                assert.deepEqual(ui.errors, []);
            });
        });
    }
});
