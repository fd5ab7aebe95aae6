// The editor page in Chromium with a scripted native side: boot, native-first transcription with
// the in-page engine behind it, the controls and what they set off, recording, and the session.

import assert from "node:assert/strict";
import { after, describe, test } from "node:test";

import { FakeNative, SILENT } from "./fake-native.mjs";
import { activationBlob, pianoClip } from "./fixtures.mjs";
import { closeBrowser, openPage } from "./harness.mjs";
import { start, withUi } from "./ui.mjs";

after(closeBrowser);

const CLIP = pianoClip(2);

/** Drops the clip, has the native side take it and hand back the activation blob. */
async function transcribeNatively(ui, name = "loop.wav", done = {}) {
    ui.fake.transcribe = { ok: true };
    const since = ui.fake.logs.length;
    await ui.drop(CLIP, name);
    await ui.fake.waitForLog("engine: native (ONNX)", { since });
    const blob = activationBlob();
    ui.fake.blobs.set("bp-out.bin", blob.bytes);
    await ui.fake.emit("native-done", { url: "bp-out.bin", n: blob.n, timeScale: 1, tuning: 0, ...done });
    await ui.workspace();
}

describe("boot", () => {
    test("the page boots to the idle landing with every control at its default", async () => {
        await withUi({}, async (ui) => {
            assert.deepEqual(ui.errors, []);
            assert.equal(await ui.phase(), "landing");
            assert.equal(await ui.hero(), "hero-idle");
            const defaults = {
                "m-sens": "34", "m-minlen": "110", "m-split": "60", "m-lo": "24", "m-hi": "104", "m-bpm": "120",
                "m-simplify": "0", "m-vel": "100", "m-key": "chromatic", "m-scale": "major", "m-ghosts": "remove",
                "m-quant": "0", "m-velmode": "natural", "m-keep": "all", "m-mono": "poly", "m-force": "100",
                "m-snap": "adjust", "m-inst": "piano", "m-trans": "0", "m-bend": "off", "m-notemode": "smooth",
                "mix-bal": "66", "midi-seek": "0", "fine-cents": "0",
            };
            for (const [id, value] of Object.entries(defaults))
                assert.equal(await ui.value(id), value, id);
            assert.equal(await ui.text("src-name"), "—");
            assert.equal(await ui.text("btn-autotune"), "♪ Auto-tune");
            for (const id of ["midi-save", "midi-drag", "midi-play"])
                assert.equal(await ui.page.$eval(`#${id}`, (el) => el.disabled), true, id);
            assert.deepEqual(ui.fake.callsOf("getState"), [["url"]]);
        });
    });

    test("in a plain browser (no native side) a dropped file is transcribed by the page's engine", async () => {
        const session = await openPage({});
        try {
            await session.page.evaluate((data) => {
                const transfer = new DataTransfer();
                transfer.items.add(new File([new Uint8Array(data)], "plain.wav"));
                document.body.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
            }, Array.from(CLIP));
            await session.page.waitForSelector(".app.phase-work", { timeout: 30000 });
            assert.equal(await session.page.$eval("#src-name", (el) => el.textContent), "plain.wav");
            assert.equal(await session.page.$eval("#midi-save", (el) => el.disabled), false);
        } finally {
            await session.close();
        }
    });
});

describe("transcription", () => {
    test("a separated stem replaces the source in the preview; a stem that cannot be fetched keeps the source", async () => {
        await withUi({}, async (ui) => {
            const stem = Float32Array.from({ length: 3 * 44100 }, (_, i) => 0.25 * Math.sin(i / 20));
            const preview = () => ui.page.evaluate(async () => {
                const { state } = await import("/js/services/state.js");
                const buffer = state.srcBuffer;
                return { channels: buffer.numberOfChannels, rate: buffer.sampleRate, length: buffer.length, at: buffer.getChannelData(0)[1000] };
            });

            ui.fake.blobs.set("stem.pcm", Buffer.from(stem.buffer));
            await transcribeNatively(ui, "song.wav", { stemUrl: "stem.pcm", stemRate: 44100, stemLen: stem.length });
            assert.deepEqual(await preview(), { channels: 1, rate: 44100, length: stem.length, at: stem[1000] });
            assert.ok(ui.fake.freed.includes("stem.pcm"));

            await transcribeNatively(ui, "other.wav", { stemUrl: "gone.pcm", stemRate: 44100, stemLen: 10 });
            const source = await preview();
            assert.ok(source.length !== 10 && source.length !== stem.length, `${source.length} samples`);
            // The browser reports the missing blob's 404 itself; the page reports nothing.
            assert.deepEqual(ui.errors.filter((error) => !/404/.test(error)), []);
        });
    });

    test("native path: base64 of the dropped file, progress ticks, the blob fetched once and freed", async () => {
        await withUi({}, async (ui) => {
            ui.fake.transcribe = { ok: true };
            await ui.drop(CLIP, "loop.final.wav");
            await ui.fake.waitForLog("engine: native (ONNX)");
            assert.deepEqual(ui.fake.callsOf("transcribeNative"), [[CLIP.toString("base64"), "", 0, 0, 0, 0, 1, 0, 0]]);
            assert.equal(await ui.text("midi-msg"), "Transcribing…");

            await ui.fake.emit("tick", { meter: 0, rec: { capturing: false }, hostBpm: 0, nat: 0.4 });
            assert.equal(await ui.text("midi-msg"), "Transcribing… 40%");
            assert.equal(await ui.page.$eval("#midi-prog", (el) => el.style.width), "44%");

            const blob = activationBlob();
            ui.fake.blobs.set("bp-out.bin", blob.bytes);
            await ui.fake.emit("native-done", { url: "bp-out.bin", n: blob.n, timeScale: 1, tuning: -12.4 });
            await ui.workspace();
            assert.deepEqual(ui.fake.fetched, ["bp-out.bin"]);
            assert.ok(ui.fake.freed.includes("bp-out.bin"));
            assert.equal(await ui.text("src-name"), "loop.final.wav");
            assert.equal(await ui.text("btn-autotune"), "♪ tuned -12¢");
            assert.equal(await ui.page.$eval("#midi-save", (el) => el.disabled), false);

            const saved = await ui.saved((state) => state.name === "loop.final.wav");
            assert.equal(saved.v, 1);
            assert.deepEqual(saved.base.map((n) => n.pitch).sort(), [60, 64, 67]);

            await ui.page.click("#midi-save");
            await ui.fake.waitFor((f) => f.callsOf("saveMidi").length === 1, "saveMidi");
            const [b64, name] = ui.fake.callsOf("saveMidi")[0];
            assert.equal(name, "loop.final");
            assert.equal(Buffer.from(b64, "base64").subarray(0, 4).toString(), "MThd");
            assert.deepEqual(ui.errors, []);
        });
    });

    const fallbacks = [
        { name: "a refusal", arrange: (fake) => { fake.transcribe = { ok: false }; } },
        { name: "no answer within 1500 ms", arrange: (fake) => { fake.transcribe = SILENT; } },
        {
            name: "a native-fail event",
            arrange: (fake) => { fake.transcribe = { ok: true }; },
            after: async (ui) => {
                await ui.fake.waitForLog("engine: native (ONNX)");
                await ui.fake.emit("native-fail", { reason: "model refused" });
                await ui.fake.waitForLog("native engine failed (model refused) — falling back to tf.js");
            },
        },
        {
            name: "a blob that does not hold the frames it claims",
            arrange: (fake) => { fake.transcribe = { ok: true }; },
            after: async (ui) => {
                await ui.fake.waitForLog("engine: native (ONNX)");
                ui.fake.blobs.set("bp-out.bin", new Uint8Array(400));
                await ui.fake.emit("native-done", { url: "bp-out.bin", n: 5000, timeScale: 1, tuning: 0 });
            },
        },
    ];
    for (const { name, arrange, after } of fallbacks) {
        test(`${name} falls back to the page's engine`, async () => {
            await withUi({}, async (ui) => {
                arrange(ui.fake);
                await ui.drop(CLIP, "piano.wav");
                await after?.(ui);
                await ui.fake.waitForLog("engine: tf.js fallback");
                await ui.fake.waitForLog("backend=wasm");
                await ui.workspace();
                const saved = await ui.saved((state) => state.name === "piano.wav");
                assert.ok(saved.base.length > 0, "the page's engine found notes in the piano clip");
                assert.deepEqual(ui.errors, []);
            });
        });
    }

    test("a large dropped file gives the native side time to take its base64 text", async () => {
        // The page's clock stands still while the call crosses; then two seconds pass, then the
        // native side answers: a small file has been given up by then, a large one has not.
        const cases = [
            { name: "a 2 s clip", megabytes: 0, engine: "engine: tf.js fallback" },
            { name: "a 30 MB file", megabytes: 30, engine: "engine: native (ONNX)" },
        ];
        for (const { name, megabytes, engine } of cases) {
            await withUi({ beforeLoad: (page) => page.clock.install() }, async (ui) => {
                let answer;
                ui.fake.transcribe = () => new Promise((resolve) => { answer = resolve; });
                await ui.page.clock.pauseAt(Date.now() + 1000);
                if (megabytes === 0) {
                    await ui.drop(CLIP, "clip.wav");
                } else {
                    await ui.page.evaluate((size) => {
                        const bytes = new Uint8Array(size << 20);
                        bytes.set(new TextEncoder().encode("RIFF"));
                        const transfer = new DataTransfer();
                        transfer.items.add(new File([bytes], "big.wav"));
                        document.body.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
                    }, megabytes);
                }
                await ui.fake.waitFor((f) => f.callsOf("transcribeNative").length === 1, "the native call", 30000);
                await ui.page.clock.runFor(2000);
                answer({ ok: true });
                await ui.page.clock.resume();
                await ui.fake.waitForLog(/^engine: /, { timeout: 30000 });
                assert.equal(ui.fake.logs.find((line) => line.startsWith("engine: ")), engine, name);
            });
        }
    });

    test("a native job silent for a minute falls back; one that reports progress does not", async () => {
        await withUi({ beforeLoad: (page) => page.clock.install() }, async (ui) => {
            ui.fake.transcribe = { ok: true };
            await ui.drop(CLIP, "slow.wav");
            await ui.fake.waitForLog("engine: native (ONNX)");
            for (let i = 0; i < 4; i++) {
                await ui.page.clock.fastForward(20000);
                await ui.fake.emit("tick", { meter: 0, rec: {}, hostBpm: 0, nat: 0.1 * (i + 1) });
            }
            assert.ok(!ui.fake.logs.some((line) => line.includes("stalled")), "80 s with progress is not a stall");

            await ui.page.clock.fastForward(62000);
            await ui.fake.waitForLog("native engine stalled — falling back to tf.js");
            await ui.fake.waitForLog("engine: tf.js fallback");
            await ui.workspace();
        });
    });

    test("a native result after the fallback has started is ignored and its blob never fetched", async () => {
        await withUi({}, async (ui) => {
            ui.fake.transcribe = { ok: false };
            await ui.drop(CLIP, "race.wav");
            await ui.fake.waitForLog("engine: tf.js fallback");
            ui.fake.blobs.set("late.bin", activationBlob().bytes);
            await ui.fake.emit("native-done", { url: "late.bin", n: 200, timeScale: 1, tuning: 0 });
            await ui.fake.emit("native-fail", { reason: "late" });
            await ui.workspace();
            assert.ok(!ui.fake.fetched.includes("late.bin"));
            assert.ok(!ui.fake.logs.some((line) => line.includes("(late)")));
        });
    });

    test("a chosen file's blob is freed after a timed-out race; the page's copy is analysed", async () => {
        await withUi({}, async (ui) => {
            ui.fake.answers.chooseAudioFile = () => ({ url: "input.wav", name: "take.wav" });
            ui.fake.blobs.set("input.wav", CLIP);
            ui.fake.transcribe = SILENT;
            await ui.page.click("#lk-load");
            await ui.fake.waitForLog("engine: tf.js fallback");
            assert.deepEqual(ui.fake.callsOf("transcribeNative")[0].slice(0, 2), ["", "input.wav"]);
            assert.ok(ui.fake.freed.includes("input.wav"));
            await ui.workspace();
            assert.equal(await ui.text("src-name"), "take.wav");
        });
    });

    test("a failing page engine ends on the error screen with the error's own message; try again", async () => {
        await withUi({}, async (ui) => {
            ui.fake.transcribe = { ok: false };
            await ui.drop(new TextEncoder().encode("not audio"), "notes.txt");
            await ui.page.waitForSelector("#hero-error:not([hidden])");
            assert.equal(await ui.phase(), "landing");
            assert.notEqual(await ui.text("midi-errmsg"), "");
            await ui.fake.waitForLog(/^transcribe error: /);
            await ui.page.click("#midi-retry");
            assert.equal(await ui.hero(), "hero-idle");
        });
    });
});

describe("controls", () => {
    test("presets write their rows and re-analyse only when the analysis signature changes", async () => {
        await withUi({}, async (ui) => {
            await transcribeNatively(ui);
            await ui.page.click('#src-chips [data-src="piano"]');
            const piano = { "m-sens": "33", "m-split": "55", "m-minlen": "70", "m-lo": "21", "m-hi": "108",
                            "m-mono": "poly", "m-keep": "all", "m-notemode": "smooth", "m-bend": "off" };
            for (const [id, value] of Object.entries(piano))
                assert.equal(await ui.value(id), value, id);
            assert.equal(await ui.page.$eval('#src-chips [data-src="piano"]', (el) => el.classList.contains("active")), true);
            assert.equal(ui.fake.callsOf("transcribeNative").length, 1, "same focus band and voices: no new analysis");

            await ui.page.click('#src-chips [data-src="chords"]');
            assert.equal(await ui.page.$eval('#nm-chips [data-nm="sustain"]', (el) => el.classList.contains("active")), true);
            assert.equal(ui.fake.callsOf("transcribeNative").length, 1);

            await ui.page.click('#src-chips [data-src="vocal"]');
            await ui.fake.waitFor((f) => f.callsOf("transcribeNative").length === 2, "a re-analysis");
            const [, key, hp, lp, stem, semis, autoTune, cents, mono] = ui.fake.callsOf("transcribeNative")[1];
            assert.deepEqual([key, hp, lp, stem, semis, autoTune, cents, mono], ["", 120, 5200, 0, 0, 1, 0, 1]);
            assert.equal(await ui.value("m-keep"), "high");
            assert.equal(await ui.phase(), "work", "the workspace stays in view during a re-analysis");
        });
    });

    test("the BPM box rounds and limits what is typed, and marks the tempo as the user's", async () => {
        await withUi({}, async (ui) => {
            const cases = [["", "120"], ["0", "120"], ["abc", "120"], ["20", "40"], ["500", "300"], ["99.6", "100"], ["128", "128"]];
            for (const [typed, tempo] of cases) {
                await ui.page.$eval("#bpm-input", (el, v) => {
                    el.type = "text"; // a number box refuses letters before the page sees them
                    el.value = v;
                    el.dispatchEvent(new Event("change", { bubbles: true }));
                    el.type = "number";
                }, typed);
                assert.equal(await ui.value("m-bpm"), tempo, `typed "${typed}"`);
                assert.equal(await ui.value("bpm-input"), tempo, `box after "${typed}"`);
            }
        });
    });

    test("Low and High keep an octave apart when one is pushed past the other", async () => {
        await withUi({}, async (ui) => {
            const cases = [
                { set: ["m-hi", "72"], move: ["m-lo", "80"], other: ["m-hi", "92"] },
                { set: ["m-lo", "60"], move: ["m-hi", "48"], other: ["m-lo", "36"] },
                { set: ["m-lo", "40"], move: ["m-hi", "70"], other: ["m-lo", "40"] },
            ];
            for (const { set, move, other } of cases) {
                await ui.set(...set, "input");
                await ui.set(...move, "input");
                assert.equal(await ui.value(other[0]), other[1], `${move.join(" → ")}`);
            }
        });
    });

    test("the quantize button toggles off from any grid and on to 1/16", async () => {
        await withUi({}, async (ui) => {
            await transcribeNatively(ui);
            const active = () => ui.page.$eval("#btn-quantize", (el) => el.classList.contains("active"));
            await ui.set("m-quant", "0.125");
            assert.equal(await active(), true);
            await ui.page.click("#btn-quantize");
            assert.equal(await ui.value("m-quant"), "0");
            assert.equal(await active(), false);
            await ui.page.click("#btn-quantize");
            assert.equal(await ui.value("m-quant"), "0.0625");
            assert.equal(await active(), true);
        });
    });

    test("a host tempo applies to a fresh result with a 1/16 grid, until the user chooses", async () => {
        await withUi({}, async (ui) => {
            await ui.fake.emit("tick", { meter: 0, rec: {}, hostBpm: 128.4 });
            await transcribeNatively(ui, "first.wav");
            assert.equal(await ui.value("m-bpm"), "128");
            assert.equal(await ui.value("m-quant"), "0.0625");

            await ui.page.click("#btn-quantize");
            await ui.page.click("#btn-new");
            await transcribeNatively(ui, "second.wav");
            assert.equal(await ui.value("m-quant"), "0", "the user's quantize choice stays");
        });
    });

    test("the tune cluster steps the pitch within an octave and asks for a re-analysis each time", async () => {
        await withUi({}, async (ui) => {
            await transcribeNatively(ui);
            ui.fake.transcribe = { ok: true };
            for (let i = 0; i < 13; i++) {
                await ui.page.click("#pitch-dn");
                await ui.fake.emit("native-fail", { reason: "done with this one" });
            }
            assert.equal(await ui.text("pitch-val"), "-12");
            const semis = ui.fake.callsOf("transcribeNative").slice(1).map((args) => args[5]);
            assert.equal(semis.at(-1), -12);
            assert.ok(semis.length >= 2);

            await ui.page.click("#btn-autotune");
            assert.equal(await ui.page.$eval("#btn-autotune", (el) => el.getAttribute("aria-pressed")), "false");
            assert.equal(await ui.page.$eval("#fine-field", (el) => el.hidden), false);
        });
    });

    test("Start over drops the project and returns to the idle landing", async () => {
        await withUi({}, async (ui) => {
            await transcribeNatively(ui);
            await ui.page.click("#btn-new");
            assert.equal(await ui.phase(), "landing");
            assert.equal(await ui.hero(), "hero-idle");
            assert.equal(await ui.text("src-name"), "—");
            assert.equal(await ui.page.$eval("#midi-save", (el) => el.disabled), true);
            const calls = ui.fake.callsOf("transcribeNative").length;
            await ui.page.$eval("#btn-autotune", (el) => el.click());
            assert.equal(ui.fake.callsOf("transcribeNative").length, calls, "no bytes held, no re-analysis");
        });
    });
});

describe("recording", () => {
    test("record, tick texts, stop: the take is transcribed from its blob", async () => {
        await withUi({}, async (ui) => {
            await ui.page.click("#btn-record");
            assert.equal(await ui.hero(), "hero-rec");
            assert.equal(ui.fake.callsOf("startRecord").length, 1);
            await ui.fake.emit("tick", { meter: 0.2, rec: { capturing: true, seconds: 3.26, full: false }, hostBpm: 0 });
            assert.equal(await ui.text("rec-time"), "3.3s");

            ui.fake.answers.stopRecord = () => ({ url: "capture.wav", seconds: 2 });
            ui.fake.blobs.set("capture.wav", CLIP);
            ui.fake.transcribe = { ok: true };
            await ui.page.click("#rec-stop");
            await ui.fake.waitForLog("engine: native (ONNX)");
            assert.deepEqual(ui.fake.callsOf("transcribeNative")[0].slice(0, 2), ["", "capture.wav"]);
            assert.ok(ui.fake.freed.includes("capture.wav"));
            assert.equal(await ui.text("src-name"), "DAW capture");
        });
    });

    test("a full capture stops by itself; a stop with nothing captured says so", async () => {
        await withUi({}, async (ui) => {
            await ui.page.click("#btn-record");
            await ui.fake.emit("tick", { meter: 0, rec: { capturing: false, seconds: 180, full: true }, hostBpm: 0 });
            await ui.page.waitForSelector("#hero-error:not([hidden])");
            assert.equal(await ui.text("midi-errmsg"), "Nothing was captured — play audio through Velko while recording.");
            assert.equal(ui.fake.callsOf("stopRecord").length, 1);
            await ui.fake.emit("tick", { meter: 0, rec: { capturing: false, seconds: 180, full: true }, hostBpm: 0 });
            assert.equal(ui.fake.callsOf("stopRecord").length, 1, "a full capture after the stop does nothing");
        });
    });
});

describe("session", () => {
    const notes = (count) => Array.from({ length: count }, (_, i) => ({
        start: i * 0.05, dur: 0.1, pitch: 48 + (i % 24), vel: 90, bends: null,
    }));
    const state = (fields) => JSON.stringify({ v: 1, name: "song", source: "piano", controls: {}, ...fields });

    const cases = [
        {
            name: "a state of another version changes nothing",
            saved: JSON.stringify({ v: 2, source: "bass", controls: { "m-sens": "20" }, base: notes(3) }),
            phase: "landing", sens: "34", source: "auto",
        },
        { name: "text that is not JSON changes nothing and is logged", saved: "{oops", phase: "landing", sens: "34", source: "auto", log: /^restore error: SyntaxError/ },
        { name: "an empty base restores controls and source, on the landing", saved: state({ controls: { "m-sens": "20" }, base: [] }), phase: "landing", sens: "20", source: "piano" },
        {
            name: "unknown ids are skipped, the others applied",
            saved: state({ controls: { "m-nope": "1", "m-sens": "41", "btn-new": "x", "m-key": "D" }, base: notes(4) }),
            phase: "work", sens: "41", source: "piano", key: "D",
        },
        { name: "a 50,000-note state opens the workspace", saved: state({ base: notes(50000) }), phase: "work", sens: "34", source: "piano", count: 50000 },
    ];
    for (const c of cases) {
        test(`restore: ${c.name}`, async () => {
            const fake = new FakeNative();
            fake.state = c.saved;
            await withUi({ fake }, async (ui) => {
                if (c.phase === "work")
                    await ui.workspace();
                if (c.log)
                    await fake.waitForLog(c.log);
                assert.equal(await ui.phase(), c.phase);
                assert.equal(await ui.value("m-sens"), c.sens);
                assert.equal(await ui.page.$eval("#src-chips .chip.active", (el) => el.dataset.src), c.source);
                if (c.key)
                    assert.equal(await ui.value("m-key"), c.key);
                if (c.phase === "work") {
                    assert.equal(await ui.text("src-name"), "song");
                    // A session restored unchanged is not sent back: the page's own notes are read.
                    const restored = await ui.page.evaluate(async () => (await import("/js/services/state.js")).state.base.length);
                    assert.equal(restored, c.count ?? JSON.parse(c.saved).base.length);
                }
                assert.deepEqual(ui.errors, []);
            });
        });
    }

    test("a restored session keeps its notes when segmentation controls change", async () => {
        const fake = new FakeNative();
        fake.state = state({ base: notes(6) });
        await withUi({ fake }, async (ui) => {
            await ui.workspace();
            await ui.set("m-sens", "60");
            await ui.set("m-lo", "50", "input");
            const saved = await ui.saved((state) => state.controls["m-lo"] === "50");
            assert.equal(saved.base.length, 6);
            assert.equal(saved.controls["m-sens"], "60");
            assert.equal(saved.controls["m-lo"], "50");
        });
    });

    test("changes are saved once, 250 ms after the last of them", async () => {
        await withUi({}, async (ui) => {
            await transcribeNatively(ui);
            await ui.saved();
            await new Promise((resolve) => setTimeout(resolve, 400));
            const before = ui.fake.savedStates.length;
            // All four in one task, so that a busy machine cannot space them past the delay.
            await ui.page.evaluate((modes) => {
                for (const mode of modes)
                    document.querySelector(`#nm-chips [data-nm="${mode}"]`).click();
            }, ["natural", "sustain", "smooth", "natural"]);
            const saved = await ui.saved((state) => state.controls["m-notemode"] === "natural");
            await new Promise((resolve) => setTimeout(resolve, 400));
            assert.equal(ui.fake.savedStates.length, before + 1);
            assert.equal(saved.controls["m-notemode"], "natural");
        });
    });
});

describe("drag", () => {
    test("the page's own drag carries the file prepared as the pointer came over the button", async () => {
        await withUi({}, async (ui) => {
            await transcribeNatively(ui, "take.wav");
            const dragStart = () => ui.page.evaluate(() => {
                const transfer = new DataTransfer();
                const event = new DragEvent("dragstart", { dataTransfer: transfer, bubbles: true, cancelable: true });
                document.getElementById("midi-drag").dispatchEvent(event);
                return { uri: transfer.getData("text/uri-list"), text: transfer.getData("text/plain"), cancelled: event.defaultPrevented };
            });

            await ui.page.hover("#midi-drag");
            await ui.fake.waitFor((f) => f.callsOf("prepareDragMidi").length === 1, "prepareDragMidi");
            const [b64, name] = ui.fake.callsOf("prepareDragMidi")[0];
            assert.equal(name, "take");
            assert.equal(Buffer.from(b64, "base64").subarray(0, 4).toString(), "MThd");
            assert.deepEqual(await dragStart(), { uri: "file:///drags/take.mid", text: "file:///drags/take.mid", cancelled: false });
            assert.equal(ui.fake.callsOf("dragMidi").length, 0, "no native drag beside the page's");

            // Over the button again with the same notes: nothing to write.
            await ui.page.mouse.move(0, 0);
            await ui.page.hover("#midi-drag");
            await ui.page.waitForTimeout(200);
            assert.equal(ui.fake.callsOf("prepareDragMidi").length, 1);

            // Notes changed since: the file no longer matches, and the native side starts the drag.
            const low = await ui.page.$("#m-lo");
            await low.evaluate((el) => { el.value = "62"; el.dispatchEvent(new Event("input", { bubbles: true })); });
            await ui.page.waitForTimeout(300);
            assert.deepEqual(await dragStart(), { uri: "", text: "", cancelled: true });
            await ui.fake.waitFor((f) => f.callsOf("dragMidi").length === 1, "dragMidi");

            // A click asks the native side for its drag.
            await ui.page.click("#midi-drag");
            await ui.fake.waitFor((f) => f.callsOf("dragMidi").length === 2, "dragMidi on click");
            assert.deepEqual(ui.errors, []);
        });
    });
});

describe("bridge helpers", () => {
    test("bufToB64 is standard base64 across its 32768-byte chunks; splitRaw makes views", async () => {
        await withUi({}, async (ui) => {
            for (const size of [0, 1, 2, 3, 32767, 32768, 32769, 100000]) {
                const bytes = Buffer.from(Array.from({ length: size }, (_, i) => (i * 7919) % 256));
                const b64 = await ui.page.evaluate(async (data) => {
                    const { bufToB64 } = await import("./js/services/engine.js");
                    return bufToB64(new Uint8Array(data).buffer);
                }, Array.from(bytes));
                assert.equal(b64, bytes.toString("base64"), `${size} bytes`);
            }
            const views = await ui.page.evaluate(async () => {
                const { splitRaw } = await import("./js/services/engine.js");
                const f32 = new Float32Array(440 * 3).map((_, i) => i);
                const raw = splitRaw(f32, 3);
                return {
                    shared: [raw.frames[2], raw.onsets[0], raw.contours[1]].every((row) => row.buffer === f32.buffer),
                    firsts: [raw.frames[2][0], raw.onsets[0][0], raw.contours[1][0]],
                    widths: [raw.frames[0].length, raw.onsets[2].length, raw.contours[2].length],
                };
            });
            assert.deepEqual(views, { shared: true, firsts: [176, 264, 792], widths: [88, 88, 264] });
        });
    });
});
