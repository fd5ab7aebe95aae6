// The page's main module: connects the views' settings to the services, installs the views (each
// listens to the state's changes it draws), then boots (knobs, backdrop, landing, restore).
//
// Layers, bottom to top, each importing only below it: the note pipeline (transcribe.js and
// notes/), services that change the state and never touch the document (services/), the views'
// DOM helpers (ui/), and the views (views/), which never import each other.
import { log } from "./services/bridge.js";
import { installEngineEvents } from "./services/engine.js";
import { connectSettings } from "./services/settings.js";
import { on, state } from "./services/state.js";
import { controlValues, heavyParams, lightParams } from "./ui/control-values.js";
import { $ } from "./ui/dom.js";
import { installBatch } from "./views/batch.js";
import { installEditing } from "./views/edit.js";
import { refreshKnobs, upgradeAllKnobs } from "./views/knob.js";
import { createOcean } from "./views/ocean.js";
import { balanceVols, installPlayer } from "./views/player.js";
import { installRoll } from "./views/roll.js";
import { installInput, restore } from "./views/session.js";
import { installControls, setHero, setPhase, syncTuneUI, updateActions } from "./views/shell.js";

connectSettings({ heavy: heavyParams, light: lightParams, values: controlValues });
installControls();
on("controls", refreshKnobs);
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
