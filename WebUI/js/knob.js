// Rotary knobs over the dock's range inputs. For now the inputs show as they are; the page calls
// these wherever a knob must catch up with its input.
export function upgradeAllKnobs() {}
export function refreshKnobs() {}
