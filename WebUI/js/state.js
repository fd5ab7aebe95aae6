// The page's one state object. Settings live in their elements (read when used); this holds what
// no element holds: the current file, its analysis, the notes, and the flags of the running flow.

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
