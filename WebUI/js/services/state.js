// The page's one state object and its change channel. Settings live in their elements (the views
// read them, see ui/control-values.js); this holds what no element holds: the current file, its analysis,
// the notes, and the flags of the running flow. Services change it and announce what changed;
// views listen and draw. Nothing here touches the document.
//
// What is announced (topic: arguments — who listens):
//   phase: work (a boolean)  — the landing or the workspace is shown
//   hero: which              — the landing's state: "idle", "rec", "busy" or "error"
//   progress: value, message — the busy screen's bar and words
//   error: message           — a failure the user must read
//   source: name             — the file the workspace holds
//   tuning                   — pitch shift, tuning and auto-tune changed
//   controls                 — control values were written from outside their own events
//   new-take                 — a new file or take replaces the notes (edits are forgotten)
//   start-over               — the workspace is cleared back to the landing
//   activations              — `raw` changed
//   audio                    — `srcBuffer` changed
//   detection                — `detKey` changed
//   notes                    — `midiNotes` were derived again
//   actions                  — what the workspace's buttons may do changed
//   notice: message, kind    — a short line for the workspace's bar (a save, a restore)
//   host-session             — the host holds a session the page has not seen: restore it
//   fresh-result             — new activations are about to be segmented
//   redraw                   — the roll must be drawn again (an edit under way)
//   playhead                 — the playhead moved: following (a boolean) while playing

export const state = {
    // Analysis of the current file
    raw: null,               // Activations, or null (before a result, after "Start over", in a restored session)
    base: [],                // segmented notes plus hand edits: what the session saves
    midiNotes: [],           // base reshaped with the controls: drawn, played, exported
    midiName: "",            // name of the current source
    midiTotalDur: 0.001,     // seconds of timeline: the later of the last note end and the audio's end
    playhead: 0,             // the preview's position in the take, seconds
    srcBuffer: null,         // decoded source audio (or the separated stem) for the strip and playback
    curAb: null,             // the current file's bytes, kept for re-analysis
    lastAb: null,            // bytes held for a fallback while a transcription is unsettled

    // Analysis settings that live outside the elements
    curSource: "auto",
    curStem: 0,              // 2 = instrumental only
    pitchSemis: 0,
    autoTune: true,
    tuneCents: 0,
    detectedTuning: 0,
    lastAnalyzeSig: "",      // analysis signature `raw` was produced with

    // Native engine supervision
    nativeToken: 0,
    nativeSettled: true,
    lastNatAt: 0,
    natWatch: 0,
    retuneBusy: false,
    // While the batch runner has a file in flight, native results go to this callback instead.
    batchTake: null,

    // Tempo, key, input
    hostBpm: 0,
    bpmManual: false,
    quantUserSet: false,
    detKey: null,
    recording: false,

    // Session persistence: the revision of the host's state the page restored last (saves name
    // it); null until the boot restore has answered, undefined for a native side without revisions.
    seenRevision: null,

    // The backdrop, or null when it could not start
    ocean: null,
};

const listeners = new Map();

/** Calls `handler` with a topic's arguments each time it is announced; answers how to stop. */
export function on(topic, handler) {
    if (!listeners.has(topic))
        listeners.set(topic, []);
    listeners.get(topic).push(handler);
    return () => listeners.set(topic, listeners.get(topic).filter((h) => h !== handler));
}

/** Tells every listener of `topic`, in the order they began listening, before returning. */
export function announce(topic, ...args) {
    for (const handler of listeners.get(topic) ?? [])
        handler(...args);
}
