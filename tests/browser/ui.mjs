// The page opened in Chromium with a scripted native side, and the small reads and writes the
// page tests make on it.
import { FakeNative } from "./fake-native.mjs";
import { openPage } from "./harness.mjs";

/** Opens the page with a scripted native side; waits for the boot line. */
export async function start({ fake = new FakeNative(), beforeLoad, viewport, deviceScaleFactor } = {}) {
    const session = await openPage({}, {
        viewport, deviceScaleFactor,
        beforeLoad: async (page) => {
            await fake.attach(page);
            await beforeLoad?.(page);
        },
    });
    await fake.waitForLog("Orvane WebUI booted");
    const { page } = session;
    return {
        ...session, fake,
        value: (id) => page.$eval(`#${id}`, (el) => el.value),
        text: (id) => page.$eval(`#${id}`, (el) => el.textContent),
        phase: () => page.$eval(".app", (el) => (el.classList.contains("phase-work") ? "work" : "landing")),
        hero: () => page.$eval(".hero", (el) => [...el.querySelectorAll(".hero-center")].find((b) => !b.hidden)?.id),
        workspace: () => page.waitForSelector(".app.phase-work", { timeout: 30000 }),
        /** Sets an input's value and fires the event a user's change would. */
        set: (id, value, type = "change") => page.$eval(`#${id}`, (el, [v, t]) => {
            el.value = v;
            el.dispatchEvent(new Event(t, { bubbles: true }));
        }, [String(value), type]),
        drop: (bytes, name) => page.evaluate(([data, fileName]) => {
            const transfer = new DataTransfer();
            transfer.items.add(new File([new Uint8Array(data)], fileName));
            document.body.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
        }, [Array.from(bytes), name]),
        /** The session state the page saved last, once it satisfies `holds` (saves are debounced). */
        saved: async (holds = () => true) => {
            const last = () => (fake.savedStates.length > 0 ? JSON.parse(fake.savedStates.at(-1)) : null);
            await fake.waitFor(() => last() !== null && holds(last()), "a saved session");
            return last();
        },
    };
}

/** Runs `body` on a freshly started page and closes it, whatever happens. */
export async function withUi(options, body) {
    const ui = await start(options);
    try {
        await body(ui);
    } finally {
        await ui.close();
    }
}


/** A saved session holding `base` as its notes, with control values from `controls`. */
export function sessionWith(base, controls = {}, name = "take.wav") {
    return JSON.stringify({ v: 1, name, source: "auto", controls, base });
}

/**
 * Runs `body` on a page restored from a session holding `base` (or from the session text
 * `options.state`), once its roll is drawn.
 */
export async function withNotes(base, options, body) {
    const fake = new FakeNative();
    fake.state = options.state ?? sessionWith(base, options.controls);
    await withUi({ ...options, fake }, async (ui) => {
        await ui.workspace();
        await ui.page.waitForFunction(async () => (await import("/js/views/roll.js")).view.geom !== null);
        // The workspace's entrance transition scales it for a moment: measure after it.
        await ui.page.waitForFunction(() => document.getAnimations()
            .every((a) => a.playState !== "running" || a.effect.getComputedTiming().endTime === Infinity));
        await body(ui);
    });
}
