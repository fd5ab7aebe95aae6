// The preview player in Chromium with the audio graph instrumented: what is queued on the audio
// clock and when, the loop, late notes, the balance, seeking, re-queuing on a reshape, and the
// audio context resumed inside the Play click.

import assert from "node:assert/strict";
import { after, describe, test } from "node:test";

import { closeBrowser } from "./harness.mjs";
import { withNotes } from "./ui.mjs";

after(closeBrowser);

const note = (start, dur, pitch, vel = 100) => ({ start, dur, pitch, vel });
const freqOf = (pitch) => 440 * 2 ** ((pitch - 69) / 12);

/**
 * Records every oscillator and buffer source started, the gain nodes wired to the output, and each
 * `resume` with whether it ran inside a click's dispatch and on the click's own stack. Contexts made
 * while `__startSuspended` is set stay suspended until resumed, as WebKitGTK's do outside a gesture.
 */
function instrumentAudio() {
    const log = (window.__audio = { osc: [], src: [], resumes: [], toOutput: [] });
    const oscStart = OscillatorNode.prototype.start;
    const oscStop = OscillatorNode.prototype.stop;
    OscillatorNode.prototype.start = function (t = 0) {
        this.__rec = { f: this.frequency.value, type: this.type, t };
        log.osc.push(this.__rec);
        return oscStart.call(this, t);
    };
    OscillatorNode.prototype.stop = function (t = 0) {
        if (this.__rec)
            this.__rec.stop = t;
        return oscStop.call(this, t);
    };
    const srcStart = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function (when = 0, offset = 0) {
        log.src.push({ when, offset });
        return srcStart.call(this, when, offset);
    };
    const connect = AudioNode.prototype.connect;
    AudioNode.prototype.connect = function (target, ...rest) {
        if (target instanceof AudioDestinationNode && this instanceof GainNode)
            log.toOutput.push(this);
        if (target instanceof GainNode && this instanceof AudioBufferSourceNode)
            target.__fromSource = true;
        return connect.call(this, target, ...rest);
    };
    let clickDepth = 0;
    window.addEventListener("click", () => { clickDepth++; }, true);
    window.addEventListener("click", () => { clickDepth--; }, false);
    const Real = window.AudioContext;
    window.AudioContext = class extends Real {
        constructor(...args) {
            super(...args);
            this.__held = Boolean(window.__startSuspended);
            if (this.__held)
                super.suspend();
        }

        get state() {
            return this.__held ? "suspended" : super.state;
        }

        resume() {
            log.resumes.push({ inClick: clickDepth > 0, onClickStack: !/\bat async\b/.test(new Error().stack) });
            // Outside a user's gesture the request is ignored.
            if (clickDepth === 0)
                return Promise.resolve();
            this.__held = false;
            return super.resume();
        }
    };
}

async function withPlayer(base, body, { audioSeconds = 0 } = {}) {
    await withNotes(base, { beforeLoad: (page) => page.addInitScript(instrumentAudio) }, async (ui) => {
        await ui.page.evaluate(async (seconds) => {
            const { state } = await import("/js/services/state.js");
            const { reshapeNow } = await import("/js/services/engine.js");
            window.__state = state;
            if (seconds > 0) {
                const buffer = new AudioBuffer({ numberOfChannels: 1, length: Math.round(seconds * 44100), sampleRate: 44100 });
                buffer.getChannelData(0).fill(0.1);
                state.srcBuffer = buffer;
                reshapeNow();
            }
        }, audioSeconds);
        const audio = () => ui.page.evaluate(() => ({
            osc: window.__audio.osc, src: window.__audio.src, resumes: window.__audio.resumes,
            gains: window.__audio.toOutput.map((g) => ({ source: Boolean(g.__fromSource), value: g.gain.value })),
        }));
        const starts = (log, pitch) => log.osc.filter((o) => Math.abs(o.f - freqOf(pitch)) < 0.01).map((o) => o.t);
        await body(ui, { audio, starts, play: () => ui.page.click("#midi-play") });
    });
}

describe("queuing notes", () => {
    test("notes are queued on the audio clock at their times, at least 0.12 s long, and again on every pass of the loop", async () => {
        const base = [note(0, 0.3, 60), note(0.4, 0.05, 64), note(0.8, 0.4, 67)];
        await withPlayer(base, async (ui, p) => {
            await p.play();
            assert.equal(await ui.text("midi-play"), "⏸");
            await ui.page.waitForTimeout(2000);
            await p.play();
            assert.equal(await ui.text("midi-play"), "▶");
            const log = await p.audio();
            const [c, e, g] = [60, 64, 67].map((pitch) => p.starts(log, pitch));
            assert.ok(c.length >= 2, `C4 sounded ${c.length} times in two passes of a 1.2 s loop`);
            for (const [name, times, offset] of [["E4", e, 0.4], ["G4", g, 0.8]])
                assert.ok(Math.abs(times[0] - c[0] - offset) < 0.001, `${name} at +${times[0] - c[0]}`);
            assert.ok(Math.abs(c[1] - c[0] - 1.2) < 0.001, `second pass after ${c[1] - c[0]} s`);
            const fundamental = (pitch) => log.osc.find((o) => Math.abs(o.f - freqOf(pitch)) < 0.01);
            assert.ok(Math.abs(fundamental(64).stop - fundamental(64).t - 0.17) < 1e-6, "a 0.05 s note sounds 0.12 s (+0.05 release)");
            assert.ok(Math.abs(fundamental(60).stop - fundamental(60).t - 0.35) < 1e-6);
            const partials = log.osc.filter((o) => o.t === c[0]).map((o) => Math.round(o.f / freqOf(60) * 100) / 100);
            assert.deepEqual(partials.sort(), [1, 2, 3], "the piano's three partials");
        });
    });

    test("a note due more than 0.02 s ago when the queue is filled is skipped; later ones play", async () => {
        const base = [note(0, 0.1, 60), note(0.2, 0.1, 62), note(0.3, 0.1, 64), note(0.7, 0.2, 67), note(2, 0.5, 69)];
        await withPlayer(base, async (ui, p) => {
            await ui.page.evaluate(() => {
                document.getElementById("midi-play").click();
                const until = performance.now() + 450;
                while (performance.now() < until) { /* the page is busy: no timer runs */ }
            });
            await ui.page.waitForTimeout(700);
            const log = await p.audio();
            assert.equal(p.starts(log, 60).length, 1, "the first note is queued at the press");
            assert.deepEqual([p.starts(log, 62).length, p.starts(log, 64).length], [0, 0], "the notes that fell due while the page was busy");
            assert.equal(p.starts(log, 67).length, 1);
        });
    });

    test("a reshape while playing re-queues the notes after the playhead without restarting the audio", async () => {
        const base = [note(0.3, 0.3, 60), note(1.5, 0.3, 62)];
        await withPlayer(base, async (ui, p) => {
            await p.play();
            await ui.page.waitForTimeout(700);
            await ui.set("m-trans", 12, "input");
            await ui.page.waitForTimeout(1100);
            await p.play();
            const log = await p.audio();
            assert.equal(p.starts(log, 60).length, 1, "the note before the change played as it was");
            assert.equal(p.starts(log, 62).length, 0);
            assert.equal(p.starts(log, 74).length, 1, "the note after the change follows the transposition");
            assert.equal(log.src.length, 1, "the source audio was not restarted");
        }, { audioSeconds: 2 });
    });
});

describe("balance and seeking", () => {
    test("balance 0 is the audio alone, 100 the synth alone, and a change while playing glides there", async () => {
        await withPlayer([note(0.2, 1, 60)], async (ui, p) => {
            const levels = async () => {
                const { gains } = await p.audio();
                return { audio: gains.filter((g) => g.source).at(-1).value, synth: gains.filter((g) => !g.source).at(-1).value };
            };
            await ui.set("mix-bal", 0, "input");
            await p.play();
            const atZero = await levels();
            assert.ok(Math.abs(atZero.audio - 0.6) < 1e-6 && atZero.synth < 1e-6, JSON.stringify(atZero));
            await ui.set("mix-bal", 100, "input");
            await ui.page.waitForTimeout(400);
            const glided = await levels();
            assert.ok(glided.audio < 0.01 && Math.abs(glided.synth - 2.1) < 0.02, JSON.stringify(glided));
            await p.play();
            await p.play();
            const atHundred = await levels();
            assert.ok(atHundred.audio < 1e-6 && Math.abs(atHundred.synth - 2.1) < 1e-6, JSON.stringify(atHundred));
        }, { audioSeconds: 2 });
    });

    test("a seek while playing restarts the source at the new point; Play at the end starts from 0", async () => {
        await withPlayer([note(0.5, 0.5, 60), note(3.5, 0.5, 64)], async (ui, p) => {
            await p.play();
            await ui.page.waitForTimeout(300);
            await ui.set("midi-seek", 500, "input");
            const afterSeek = await p.audio();
            assert.equal(afterSeek.src.length, 2);
            assert.ok(Math.abs(afterSeek.src[1].offset - 2) < 1e-6, `restarted at ${afterSeek.src[1].offset}`);
            await ui.page.waitForTimeout(300);
            const playhead = await ui.page.evaluate(() => window.__state.playhead);
            assert.ok(playhead > 2.1 && playhead < 2.8, `playing on from the seek: ${playhead}`);
            assert.match(await ui.text("midi-time"), /^0:02 \/ 0:04$/);
            await p.play();

            await ui.set("midi-seek", 995, "input");
            await p.play();
            const atEnd = await p.audio();
            assert.equal(atEnd.src.at(-1).offset, 0, "Play within 0.05 s of the end starts over");
            await p.play();
        }, { audioSeconds: 4 });
    });

    test("a click on the waveform seeks there", async () => {
        await withPlayer([note(0.5, 0.5, 60)], async (ui) => {
            const box = await ui.page.$eval("#wave-strip", (el) => { const r = el.getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width }; });
            await ui.page.mouse.click(box.x + box.w * 0.75, box.y + 10);
            const playhead = await ui.page.evaluate(() => window.__state.playhead);
            assert.ok(Math.abs(playhead - 3) < 0.02, `playhead ${playhead}`);
        }, { audioSeconds: 4 });
    });
});

describe("the audio context", () => {
    test("Play resumes a context made suspended outside a gesture, on the click's own stack", async () => {
        await withPlayer([note(0.2, 0.3, 60)], async (ui, p) => {
            // A dropped file makes the context for decoding, outside any user gesture.
            const before = await ui.page.evaluate(async () => {
                window.__startSuspended = true;
                const { getAC } = await import("/js/views/player.js");
                window.__ac = getAC();
                window.__startSuspended = false;
                return window.__ac.state;
            });
            assert.equal(before, "suspended");
            const resumesBefore = (await p.audio()).resumes.length;
            await p.play();
            await ui.page.waitForTimeout(300);
            const log = await p.audio();
            const inPlay = log.resumes.slice(resumesBefore);
            assert.ok(inPlay.length >= 1, "Play resumed the context");
            assert.deepEqual(inPlay[0], { inClick: true, onClickStack: true });
            const running = await ui.page.evaluate(() => ({ state: window.__ac.state, time: window.__ac.currentTime }));
            assert.equal(running.state, "running");
            assert.ok(running.time > 0.1, `the clock runs: ${running.time}`);
            assert.equal(p.starts(log, 60).length, 1);
        });
    });
});
