// The session the page restores is outside input: hostile and damaged sessions load what is valid,
// say what was dropped and still save; a state the host sets while the page is open replaces the
// page's session, and the page never saves over a state it has not seen.

import assert from "node:assert/strict";
import path from "node:path";
import { after, describe, test } from "node:test";

import { FakeNative } from "./fake-native.mjs";
import { closeBrowser } from "./harness.mjs";
import { withUi } from "./ui.mjs";

after(closeBrowser);

const note = (i, fields = {}) => ({ start: i * 0.25, dur: 0.2, pitch: 48 + (i % 24), vel: 90, bends: null, ...fields });
const notes = (count) => Array.from({ length: count }, (_, i) => note(i));
const nested = (depth) => "[".repeat(depth) + "]".repeat(depth);

/** A saved session's text with `base` written in raw (so that it can hold what JSON.stringify cannot make). */
const sessionText = (baseText, name = "song") =>
    `{"v":1,"name":${JSON.stringify(name)},"source":"piano","controls":{"m-sens":"41"},"base":${baseText}}`;

const listOf = (items) => `[${items.map((item) => (typeof item === "string" ? item : JSON.stringify(item))).join(",")}]`;
const list = (...items) => listOf(items);

const HOSTILE_NAME = `<img src=x onerror="window.__injected=1">"quoted" & <b>bold</b>`;

const cases = [
    { name: "null notes", base: list(null, note(0), null, note(1)), kept: 2, dropped: 2, why: "2 not a note", shot: "restore-dropped.png" },
    {
        name: "nested arrays, as notes and as bends",
        base: list(note(0), nested(3000), note(1, { bends: [[[1]]] }), note(2, { bends: [0.5, -0.25] })),
        kept: 2, dropped: 2, why: "1 not a note, 1 with no valid bends",
    },
    {
        name: "strings for numbers",
        base: list(note(0), note(1, { start: "0.5" }), note(2, { dur: "1" }), note(3, { pitch: "60" }), note(4, { vel: "90" })),
        kept: 1, dropped: 4, why: "1 with no valid start, 1 with no valid duration, 1 with no valid pitch, 1 with no valid velocity",
    },
    {
        // NaN cannot be written in JSON: it arrives as null, as text, or as a number too large to hold.
        name: "NaN and infinities",
        base: list(note(0), '{"start":null,"dur":0.2,"pitch":60,"vel":90}', note(1, { dur: "NaN" }),
            '{"start":1e999,"dur":0.2,"pitch":60,"vel":90}', '{"start":0,"dur":-1e999,"pitch":60,"vel":90}'),
        kept: 1, dropped: 4, why: "2 with no valid start, 2 with no valid duration",
    },
    {
        name: "out-of-range and fractional values",
        base: list(note(0), note(1, { pitch: 128 }), note(2, { pitch: -1 }), note(3, { pitch: 60.5 }), note(4, { vel: 0 }),
            note(5, { vel: 128 }), note(6, { vel: 90.5 }), note(7, { dur: 0 }), note(8)),
        kept: 2, dropped: 7, why: "1 with no valid duration, 3 with no valid pitch, 3 with no valid velocity",
    },
    { name: "a hostile name stays text", base: list(note(0), null), kept: 1, dropped: 1, why: "1 not a note", sessionName: HOSTILE_NAME },
    { name: "200,000 notes and one null", base: listOf([...notes(200000), null]), kept: 200000, dropped: 1, why: "1 not a note" },
];

describe("hostile sessions", () => {
    for (const c of cases) {
        test(`${c.name}: the valid notes load, the dropped ones are said, Save works`, async () => {
            const fake = new FakeNative();
            const name = c.sessionName ?? "song";
            fake.state = sessionText(c.base, name);
            await withUi({ fake }, async (ui) => {
                await ui.workspace();
                const total = c.kept + c.dropped;
                await fake.waitForLog(`restore: dropped ${c.dropped} of ${total} notes (${c.why})`);
                assert.equal(await ui.text("midi-note"), `${c.dropped} of ${total} saved notes were damaged and left out`);
                if (c.shot)
                    await ui.page.screenshot({ path: path.join(process.env.VELKO_SHOTS ?? "/tmp", c.shot) });
                assert.equal(await ui.text("src-name"), name);
                assert.equal(await ui.value("m-sens"), "41");

                // The session saves again, with the valid notes only.
                await ui.set("m-lo", "30", "input");
                const saved = await ui.saved((s) => s.controls["m-lo"] === "30");
                assert.equal(saved.base.length, c.kept);

                await ui.page.click("#midi-save");
                await fake.waitFor((f) => f.callsOf("saveMidi").length === 1, "saveMidi");
                const [b64] = fake.callsOf("saveMidi")[0];
                assert.equal(Buffer.from(b64, "base64").subarray(0, 4).toString(), "MThd");
                await ui.page.waitForFunction(() => document.getElementById("midi-note").textContent.startsWith("Saved "));

                if (c.sessionName) {
                    assert.equal(await ui.page.evaluate(() => window.__injected), undefined);
                    assert.equal(await ui.page.$$eval("#src-name *, #midi-note *", (els) => els.length), 0);
                    await ui.page.screenshot({ path: path.join(process.env.VELKO_SHOTS ?? "/tmp", "restore-hostile.png") });
                }
                assert.deepEqual(ui.errors, []);
            });
        });
    }

    test("a session whose notes are all damaged stays on the landing and says so; the controls load", async () => {
        const fake = new FakeNative();
        fake.state = sessionText(list(null, note(0, { pitch: 200 })));
        await withUi({ fake }, async (ui) => {
            await fake.waitForLog("restore: dropped 2 of 2 notes (1 not a note, 1 with no valid pitch)");
            assert.equal(await ui.phase(), "landing");
            assert.equal(await ui.hero(), "hero-error");
            assert.match(await ui.text("midi-errmsg"), /2 notes were all damaged/);
            assert.equal(await ui.value("m-sens"), "41");
            assert.deepEqual(ui.errors, []);
        });
    });
});

describe("hand-over", () => {
    test("a session handed over in parts, split inside characters, comes back whole and its parts are freed", async () => {
        const fake = new FakeNative();
        fake.sessionPartBytes = 1001;
        fake.state = sessionText(list(...notes(40)), "café ♫ — ünïcödé ".repeat(40));
        await withUi({ fake }, async (ui) => {
            await ui.workspace();
            assert.equal(await ui.text("src-name"), "café ♫ — ünïcödé ".repeat(40));
            const [[how]] = fake.callsOf("getState");
            assert.equal(how, "url");
            assert.ok(fake.fetched.length > 2, `${fake.fetched.length} parts`);
            await fake.waitFor((f) => f.fetched.every((key) => f.freed.includes(key)), "every part freed");
            // Restored as it was: nothing to save until something changes, so the first save
            // the page sends is the one the change sets off.
            await ui.set("m-sens", 50);
            await ui.saved();
            assert.equal(JSON.parse(fake.savedStates[0]).controls["m-sens"], "50");
        });
    });
});

describe("Save answers", () => {
    const answers = [
        { name: "a written file", answer: { ok: true }, notice: "Saved song.mid", kind: "ok" },
        { name: "a dialog closed or a failed write", answer: { ok: false }, notice: "MIDI not saved", kind: "err" },
        { name: "no answer at all", answer: undefined, notice: "MIDI not saved", kind: "err" },
    ];
    for (const c of answers) {
        test(`Save shows ${c.name}`, async () => {
            const fake = new FakeNative();
            fake.state = sessionText(list(...notes(4)));
            fake.answers.saveMidi = () => c.answer;
            await withUi({ fake }, async (ui) => {
                await ui.workspace();
                await ui.page.click("#midi-save");
                await ui.page.waitForFunction((text) => document.getElementById("midi-note").textContent === text, c.notice);
                assert.equal(await ui.page.$eval("#midi-note", (el) => el.dataset.kind), c.kind);
                assert.equal(await ui.page.$eval("#midi-note", (el) => el.hidden), false);
            });
        });
    }
});

describe("a state set while the page is open", () => {
    const sessionOf = (name, count) => sessionText(list(...notes(count)), name);

    test("replaces the page's session, and the next change saves it with the change", async () => {
        const fake = new FakeNative();
        fake.state = sessionOf("A", 3);
        await withUi({ fake }, async (ui) => {
            await ui.workspace();
            assert.equal(await ui.text("src-name"), "A");
            await fake.hostSets(sessionOf("B", 5));
            await ui.page.waitForFunction(() => document.getElementById("src-name").textContent === "B");
            await ui.set("m-lo", "30", "input");
            const saved = await ui.saved((s) => s.controls["m-lo"] === "30");
            assert.equal(saved.name, "B");
            assert.equal(saved.base.length, 5);
            assert.equal(fake.savedStates.map((text) => JSON.parse(text)).filter((s) => s.name === "A").length, 0);
        });
    });

    test("an empty state set by the host takes the page back to the landing", async () => {
        const fake = new FakeNative();
        fake.state = sessionOf("A", 3);
        await withUi({ fake }, async (ui) => {
            await ui.workspace();
            await fake.hostSets("");
            await ui.page.waitForSelector(".app.phase-landing");
            assert.equal(await ui.text("src-name"), "—");
        });
    });

    test("a save based on a state the page has not seen is refused, and the page restores that state", async () => {
        const fake = new FakeNative();
        fake.state = sessionOf("A", 3);
        await withUi({ fake }, async (ui) => {
            await ui.workspace();
            // The host's new state, with its announcement lost (an editor hidden at that moment).
            fake.state = sessionOf("B", 6);
            fake.revision++;
            await ui.set("m-lo", "30", "input");
            await fake.waitFor((f) => f.refusedStates.length === 1, "the refused save");
            assert.equal(JSON.parse(fake.refusedStates[0]).name, "A");
            await ui.page.waitForFunction(() => document.getElementById("src-name").textContent === "B");
            await ui.set("m-lo", "36", "input");
            const saved = await ui.saved((s) => s.controls["m-lo"] === "36");
            assert.equal(saved.name, "B");
            assert.equal(saved.base.length, 6);
            assert.equal(fake.state, fake.savedStates.at(-1));
        });
    });
});
