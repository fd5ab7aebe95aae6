// Drives the real page inside the real editor, beside app.js (the same modules, the real bridge):
// drops a piano clip on the window and waits for the native engine's notes; holds each landing
// state for a screenshot ("pose" lines, which the test script answers); measures boot and how long
// the native side takes to accept dropped files of growing size. Reports with "e2e" log lines.
import { log, N } from "./services/bridge.js";
import { booted, dropServed, inWorkspace, sleep, until } from "./drive-helpers.js";
import { bufToB64 } from "./services/engine.js";
import { timeReshapes } from "./reshape-timing.js";
import { formatTimes, timeHeatBuild, timePlayingFrames } from "./roll-timing.js";
import { setHero, setPhase, setProg, showError } from "./views/shell.js";
import { state } from "./services/state.js";

/** Lets the page settle (phases fade), asks the test script for a screenshot, gives it time. */
async function pose(name) {
  await sleep(800);
  await log(`e2e pose ${name}`);
  await sleep(1200);
}

async function measureBoot() {
  await booted();
  const paint = performance.getEntriesByType("paint").find((e) => e.name === "first-contentful-paint")
             ?? performance.getEntriesByType("paint")[0];
  const bootMark = performance.getEntriesByName("booted")[0];
  await log(`e2e charset=${document.characterSet} play=${document.getElementById("midi-play").textContent}`);
  await log(`e2e boot first-paint=${paint ? paint.startTime.toFixed(0) : "n/a"}ms booted=${bootMark ? bootMark.startTime.toFixed(0) : "n/a"}ms`);
}

async function dropAndTranscribe() {
  await dropServed("e2e-clip.flac");
  if (!await until(inWorkspace, 60000))
    throw new Error(`no workspace after the drop (hero: ${document.querySelector(".hero-center:not([hidden])")?.id})`);
  await log(`e2e workspace notes=${state.midiNotes.length} name=${state.midiName} save=${!document.getElementById("midi-save").disabled}`);
}

/** As a musician would next: shape the notes (a note mode, the Low knob), then Save. */
async function shapeAndSave() {
  const before = state.midiNotes.length;
  document.querySelector('#nm-chips [data-nm="natural"]').click();
  const low = document.getElementById("m-lo");
  low.value = "60";
  low.dispatchEvent(new Event("input", { bubbles: true }));
  await until(() => state.midiNotes.every((note) => note.pitch >= 60), 2000);
  await log(`e2e shaped notes=${before}->${state.midiNotes.length}`);
  document.getElementById("midi-save").click();
}

async function acceptanceTimes() {
  for (const megabytes of [10, 50, 200]) {
    // Bytes the engine cannot decode: the job is taken, then fails at once without loading the CPU.
    const bytes = new Uint8Array(megabytes << 20).fill(7);
    const t0 = performance.now();
    const b64 = bufToB64(bytes.buffer);
    const t1 = performance.now();
    const answer = await N.transcribeNative(b64, "", 0, 0, 0, 0, 1, 0, 0);
    const t2 = performance.now();
    await log(`e2e accept ${megabytes}MB base64=${(t1 - t0).toFixed(0)}ms answer=${(t2 - t1).toFixed(0)}ms ok=${answer?.ok}`);
    await sleep(500);
  }
}

/** reshapeNow on 2,000 notes while the Low knob moves, one call per step as a drag gives per frame. */
async function reshapeTimes() {
  state.base = Array.from({ length: 2000 }, (_, i) => ({
    start: i * 0.09, dur: 0.1 + (i % 7) * 0.08, pitch: 36 + ((i * 7) % 48), vel: 40 + (i % 80), bends: null,
  }));
  const t = timeReshapes();
  await log(`e2e reshape 2000 notes mean=${t.mean.toFixed(2)}ms median=${t.median.toFixed(2)}ms p95=${t.p95.toFixed(2)}ms`);
}

/** The roll's costs in this web view: a playing frame and a full redraw with 5,000 notes, the X-Ray's build. */
async function rollTimes() {
  const playing = timePlayingFrames();
  await log(`e2e roll playing frame ${playing.notes} notes: ${formatTimes(playing.frame)}`);
  await log(`e2e roll full redraw ${playing.notes} notes: ${formatTimes(playing.redraw)}`);
  const heat = timeHeatBuild();
  await log(`e2e roll x-ray build ${heat.frames} frames: ${formatTimes(heat.build)}`);
}

/** The roll with X-Ray and Names on, for a look at the drawing in this web view. */
async function poseRoll() {
  document.getElementById("btn-heat").click();
  document.getElementById("btn-names").click();
  await pose("roll");
  document.getElementById("btn-heat").click();
  document.getElementById("btn-names").click();
}

/**
 * Holds the landing (backdrop running), then the workspace (backdrop paused), three seconds each,
 * between marker lines: the test script reads the web process's CPU time at each marker.
 */
async function backdropCost() {
  const frames = () => state.ocean?.frames ?? 0;
  for (const [phase, work] of [["landing", false], ["workspace", true]]) {
    setPhase(work);
    await sleep(500);
    const before = frames();
    await log(`e2e cpu mark ${phase} start`);
    await sleep(3000);
    await log(`e2e cpu mark ${phase} end frames=${frames() - before} webgl=${state.ocean !== null} software=${state.ocean?.software}`);
  }
  setPhase(false);
}

async function run(options) {
  await measureBoot();
  await pose("landing");
  await dropAndTranscribe();
  await pose("workspace");
  await poseRoll();
  await shapeAndSave();
  setPhase(false);
  setHero("busy");
  setProg(0.44, "Transcribing… 40%");
  await pose("busy");
  showError("The file could not be decoded.");
  await pose("error");
  if (options.acceptance === true) {
    setHero("idle");
    await backdropCost();
    await reshapeTimes();
    await rollTimes();
    await acceptanceTimes();
  }
  await log("e2e ok");
}

fetch("e2e-options.json").then((r) => (r.ok ? r.json() : {}), () => ({}))
  .then(run)
  .catch((error) => log(`e2e fail ${error?.stack ?? error}`));
