// The preview player, for now only what the rest of the page needs from it: the page's audio
// context, the time readout and the calls made when notes change or the project is dropped.
import { state } from "./state.js";

let context = null;

/** The page's one audio context (made on first use; it decodes even while suspended). */
export function audioContext() {
    context ??= new AudioContext();
    return context;
}

export function isPlaying() {
    return false;
}

export function stopPlayback() {}
export function repointPlayer() {}
export function balanceVols() {}

const clock = (seconds) => {
    const whole = Math.max(0, Math.floor(seconds));
    return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
};

export function updateTimeDisplay() {
    document.getElementById("midi-time").textContent = `${clock(0)} / ${clock(state.midiTotalDur)}`;
}
