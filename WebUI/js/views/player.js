// The preview player: the shaped notes on a small synthesizer beside the source audio, both
// looping over the take, blended by the balance slider. Notes are queued a little ahead on the
// audio clock, so their timing does not depend on when the timer or the frame runs; the frame
// only moves the playhead, which it announces for the roll to paint.
import { getAC } from "../services/audio.js";
import { announce, on, state } from "../services/state.js";
import { $ } from "../ui/dom.js";

export { getAC };

const LOOKAHEAD = 0.12;
const SCHEDULE_EVERY_MS = 25;
const MIDI_BOOST = 2.1;
const AUDIO_TRIM = 0.6;
const LATE_TOLERANCE = 0.02;
const SHORTEST_VOICE = 0.12;
const END_MARGIN = 0.05;
const AUDIO_START_GUARD = 0.02;
const BALANCE_GLIDE = 0.03;
const STOP_FADE = 0.02;
const STOP_DISCONNECT_MS = 120;

let AC = null;           // the context the preview last started on
let playing = false;
let audioStart = 0;      // audio-clock time at which take time 0 of the current pass sounds
let schedStart = 0;      // the same for the pass being queued: one pass ahead near the loop's end
let schedIdx = 0;
let schedTimer = 0;
let raf = 0;
let bus = null;
let audioSrc = null, audioGainNode = null;
let audioVol = 0, midiVol = 0;

export const isPlaying = () => playing;

export function balanceVols() {
    const t = Number($("mix-bal").value) / 100;
    audioVol = Math.cos((t * Math.PI) / 2);
    midiVol = Math.sin((t * Math.PI) / 2);
    if (playing) {
        const now = AC.currentTime;
        bus?.gain.setTargetAtTime(midiVol * MIDI_BOOST, now, BALANCE_GLIDE);
        audioGainNode?.gain.setTargetAtTime(audioVol * AUDIO_TRIM, now, BALANCE_GLIDE);
    }
}

export function playPreview() {
    if (state.midiNotes.length === 0 && !state.srcBuffer)
        return;
    if (state.playhead >= state.midiTotalDur - END_MARGIN)
        state.playhead = 0;
    const ac = getAC();
    AC = ac;
    balanceVols();
    bus = ac.createGain();
    bus.gain.value = midiVol * MIDI_BOOST;
    bus.connect(ac.destination);
    if (state.srcBuffer)
        startSourceAudio(ac);
    audioStart = ac.currentTime - state.playhead;
    resyncSched();
    playing = true;
    $("midi-play").textContent = "⏸";
    schedTimer = setInterval(scheduler, SCHEDULE_EVERY_MS);
    // The notes due at once are queued now, against the clock reading the start was placed by:
    // the timer's first run would find them late, and a context that has just started may have
    // moved its clock on by a whole device buffer since.
    scheduler(audioStart + state.playhead);
    tick();
}

function startSourceAudio(ac) {
    try {
        audioSrc = ac.createBufferSource();
        audioSrc.buffer = state.srcBuffer;
        audioSrc.loop = true;
        audioGainNode = ac.createGain();
        audioGainNode.gain.value = audioVol * AUDIO_TRIM;
        audioSrc.connect(audioGainNode).connect(ac.destination);
        const offset = Math.min(state.playhead, Math.max(0, state.srcBuffer.duration - AUDIO_START_GUARD));
        audioSrc.start(ac.currentTime, offset);
    } catch {
        // the notes play without the source
    }
}

export function pausePreview() {
    playing = false;
    clearInterval(schedTimer);
    cancelAnimationFrame(raf);
    schedTimer = raf = 0;
    try {
        audioSrc?.stop();
        audioSrc?.disconnect();
        audioGainNode?.disconnect();
    } catch {
        // already stopped
    }
    audioSrc = audioGainNode = null;
    const fading = bus;
    bus = null;
    if (fading) {
        try {
            fading.gain.setTargetAtTime(0, AC.currentTime, STOP_FADE);
            setTimeout(() => fading.disconnect(), STOP_DISCONNECT_MS);
        } catch {
            // the context is gone
        }
    }
    $("midi-play").textContent = "▶";
}

export function stopPreview() {
    pausePreview();
    state.playhead = 0;
}

export function seekTo(t) {
    state.playhead = Math.min(state.midiTotalDur, Math.max(0, Number.isFinite(t) ? t : 0));
    if (playing) {
        pausePreview();
        repaint();
        playPreview();
    } else {
        repaint();
    }
}

function repaint() {
    updateTime();
    announce("playhead", false);
}

/** From now on the queue follows the new note list from the playhead. */
export function resyncSched() {
    schedStart = audioStart;
    schedIdx = firstNoteFrom(state.midiNotes, state.playhead);
}

function firstNoteFrom(notes, t) {
    let lo = 0, hi = notes.length;
    while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (notes[mid].start < t)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

/** Queues every note due before the horizon, going on into the next pass of the loop. */
function scheduler(now = AC.currentTime) {
    if (!playing)
        return;
    const notes = state.midiNotes;
    const loop = state.midiTotalDur;
    const horizon = now + LOOKAHEAD;
    const inst = $("m-inst").value;
    for (;;) {
        if (schedIdx >= notes.length) {
            if (notes.length === 0 || !(loop > 0) || schedStart + loop > horizon)
                return;
            // Passes missed while the page could not run are skipped whole.
            schedStart += loop * Math.max(1, Math.floor((now - schedStart) / loop));
            schedIdx = 0;
            continue;
        }
        const note = notes[schedIdx];
        const when = schedStart + note.start;
        if (when > horizon)
            return;
        if (when >= now - LATE_TOLERANCE) {
            const freq = 440 * 2 ** ((note.pitch - 69) / 12);
            voice(AC, freq, Math.max(now, when), Math.max(SHORTEST_VOICE, note.dur), inst, note.vel / 127, bus);
        }
        schedIdx++;
    }
}

function tick() {
    if (!playing)
        return;
    const loop = state.midiTotalDur;
    let ph = AC.currentTime - audioStart;
    if (ph >= loop && loop > 0) {
        const passes = Math.floor(ph / loop);
        audioStart += passes * loop;
        ph -= passes * loop;
    }
    state.playhead = ph;
    updateTime();
    announce("playhead", true);
    raf = requestAnimationFrame(tick);
}

const clock = (seconds) => {
    const whole = Math.max(0, Math.floor(seconds));
    return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
};

export function updateTime() {
    $("midi-time").textContent = `${clock(state.playhead)} / ${clock(state.midiTotalDur)}`;
    const seek = $("midi-seek");
    if (document.activeElement !== seek)
        seek.value = String(Math.round((state.playhead / (state.midiTotalDur || 1)) * 1000));
}

// ---------------------------------------------------------------------------------------------
// The synthesizer

// Partials per instrument: wave, frequency factor, detune (cents), peak level, attack (s), and
// the envelope's end: `decay` (exponential to silence at that fraction of the length) or `hold`
// (held to 0.7 of the length, then linear to 0). `filter` is a fixed low-pass, `sweep` a gliding one.
const VOICES = {
    piano: [
        { wave: "triangle", ratio: 1, peak: 0.25, attack: 0.004, decay: 1 },
        { wave: "triangle", ratio: 2, peak: 0.08, attack: 0.004, decay: 0.8 },
        { wave: "triangle", ratio: 3, peak: 0.04, attack: 0.004, decay: 0.6 },
    ],
    epiano: [
        { wave: "sine", ratio: 1, peak: 0.22, attack: 0.005, decay: 1 },
        { wave: "sine", ratio: 2.01, peak: 0.06, attack: 0.005, decay: 0.6 },
    ],
    strings: [
        { wave: "sawtooth", ratio: 1, peak: 0.13, attack: 0.12, hold: true, filter: 2400 },
        { wave: "sawtooth", ratio: 2, detune: 7, peak: 0.05, attack: 0.12, hold: true, filter: 2400 },
    ],
    other: [
        { wave: "sawtooth", ratio: 1, peak: 0.2, attack: 0.02, hold: true, sweep: [900, 2600, 0.2] },
    ],
};

/** One note: every partial an oscillator (optionally low-passed) into its own envelope into `out`. */
export function voice(c, freq, t, dur, inst, g, out) {
    if (!out)
        return;
    for (const partial of VOICES[inst] ?? VOICES.other) {
        const osc = c.createOscillator();
        osc.type = partial.wave;
        osc.frequency.value = freq * partial.ratio;
        if (partial.detune)
            osc.detune.value = partial.detune;
        const env = c.createGain();
        const peak = partial.peak * g;
        env.gain.setValueAtTime(0, t);
        env.gain.linearRampToValueAtTime(peak, t + partial.attack);
        if (partial.hold) {
            env.gain.setValueAtTime(peak, t + 0.7 * dur);
            env.gain.linearRampToValueAtTime(0, t + dur);
        } else {
            env.gain.exponentialRampToValueAtTime(0.0001, t + partial.decay * dur);
        }
        let head = osc;
        if (partial.filter || partial.sweep) {
            const filter = c.createBiquadFilter();
            filter.type = "lowpass";
            if (partial.sweep) {
                const [from, to, over] = partial.sweep;
                filter.frequency.setValueAtTime(from, t);
                filter.frequency.linearRampToValueAtTime(to, t + over);
            } else {
                filter.frequency.value = partial.filter;
            }
            head = osc.connect(filter);
        }
        head.connect(env).connect(out);
        osc.start(t);
        osc.stop(t + dur + 0.05);
    }
}

export function installPlayer() {
    on("notes", () => {
        updateTime();
        if (playing)
            resyncSched();
    });
    on("start-over", stopPreview);
    $("midi-play").addEventListener("click", () => (playing ? pausePreview() : playPreview()));
    $("mix-bal").addEventListener("input", balanceVols);
    $("midi-seek").addEventListener("input", (event) => seekTo((Number(event.target.value) / 1000) * state.midiTotalDur));
    $("wave-strip").addEventListener("pointerdown", (event) => {
        if (!state.srcBuffer)
            return;
        const rect = event.currentTarget.getBoundingClientRect();
        seekTo(((event.clientX - rect.left) / rect.width) * state.midiTotalDur);
    });
}
