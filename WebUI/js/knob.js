// The dock's range inputs, for now shown as plain sliders with their value and label beneath
// (the rotary knobs take their place later). `refreshKnobs` brings every readout up to date after
// the page has written an input's value.
const NOTE_NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"];

function valueText(input) {
    const value = Number(input.value);
    switch (input.dataset.fmt) {
    case "pct": return `${value}%`;
    case "note": return `${NOTE_NAMES[((value % 12) + 12) % 12]}${Math.floor(value / 12) - 1}`;
    default: return String(value);
    }
}

export function upgradeAllKnobs() {
    for (const input of document.querySelectorAll("input.k")) {
        if (input._knob)
            continue;
        const cell = document.createElement("span");
        cell.className = "knob-cell";
        cell.title = input.dataset.tip ?? "";
        input.before(cell);
        const readout = document.createElement("div");
        readout.className = "knob-val";
        const label = document.createElement("div");
        label.className = "knob-lab";
        label.textContent = input.dataset.label ?? "";
        cell.append(input, readout, label);
        const render = () => { readout.textContent = valueText(input); };
        input._knob = { render };
        input.addEventListener("input", render);
        render();
    }
}

export function refreshKnobs() {
    for (const input of document.querySelectorAll("input.k"))
        input._knob?.render();
}
