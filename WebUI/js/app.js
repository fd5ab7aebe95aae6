// The page's main module: wires the shell, the engine orchestration, input and session and the
// batch panel, then boots (knobs, backdrop, landing, restore).
import { installBatch } from "./batch.js";
import { log } from "./bridge.js";
import { installEngineEvents } from "./engine.js";
import { upgradeAllKnobs } from "./knob.js";
import { createOcean } from "./ocean.js";
import { installEditing } from "./edit.js";
import { balanceVols, installPlayer } from "./player.js";
import { installRoll } from "./roll.js";
import { installInput, restore } from "./session.js";
import { $, installControls, setHero, setPhase, syncTuneUI, updateActions } from "./shell.js";
import { state } from "./state.js";

installControls();
installEngineEvents();
installInput();
installBatch();
installRoll();
installEditing();
installPlayer();
syncTuneUI();

async function boot() {
    upgradeAllKnobs();
    balanceVols();
    try {
        state.ocean = createOcean($("ocean-canvas"));
    } catch (error) {
        state.ocean = null;
        log(`ocean init failed: ${error}`);
    }
    document.addEventListener("visibilitychange", () => {
        if (document.hidden)
            state.ocean?.pause();
        else if (document.querySelector(".app").classList.contains("phase-landing"))
            state.ocean?.resume();
    });
    setPhase(false);
    setHero("idle");
    updateActions();
    log("Orvane WebUI booted");
    performance.mark("booted");
    await restore();
}

boot();
