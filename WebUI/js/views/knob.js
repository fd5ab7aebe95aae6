// Rotary knobs over the dock's range inputs. Each input stays in the document, hidden, as the only
// holder of its value (reads, events, persistence all keep working on it); the knob beside it draws
// that value and writes into it. Gestures: vertical drag (Shift for fine), wheel steps,
// double-click to the default; every gesture ends with one "change".

const SVG = "http://www.w3.org/2000/svg";
const CENTRE = 22;
const RADIUS = 16;
const START = 135;
const SWEEP = 270;
const DRAG_SPAN_PX = 160;
const FINE = 0.25;
const NOTE_NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"];

const toRadians = (degrees) => degrees * Math.PI / 180;
const fixed = (value) => value.toFixed(2);

/** Point on the knob's circle at `angle` degrees (clockwise on screen from the positive x axis). */
function pt(angle, radius = RADIUS) {
    return [CENTRE + radius * Math.cos(toRadians(angle)), CENTRE + radius * Math.sin(toRadians(angle))];
}

/** SVG path of the clockwise arc from `a0` to `a1` degrees. */
export function arc(a0, a1) {
    const [x0, y0] = pt(a0);
    const [x1, y1] = pt(a1);
    const large = a1 - a0 > 180 ? 1 : 0;
    return `M ${fixed(x0)} ${fixed(y0)} A ${RADIUS} ${RADIUS} 0 ${large} 1 ${fixed(x1)} ${fixed(y1)}`;
}

export function valueText(value, format) {
    switch (format) {
    case "pct": return `${value}%`;
    case "note": return `${NOTE_NAMES[((value % 12) + 12) % 12]}${Math.floor(value / 12) - 1}`;
    default: return String(value);
    }
}

function element(namespace, tag, className) {
    const node = namespace ? document.createElementNS(namespace, tag) : document.createElement(tag);
    node.setAttribute("class", className);
    return node;
}

function upgrade(input) {
    const min = Number(input.min);
    const max = Number(input.max);
    const step = Number(input.step) || 1;
    const initial = Number(input.value);
    const fallback = input.dataset.def ?? "";
    const defaultValue = fallback.trim() !== "" && Number.isFinite(Number(fallback)) ? Number(fallback) : initial;
    const format = input.dataset.fmt || "int";

    const knob = element(null, "div", "knob");
    if (input.dataset.tip)
        knob.title = input.dataset.tip;
    const svg = element(SVG, "svg", "knob-svg");
    svg.setAttribute("viewBox", "0 0 44 44");
    const track = element(SVG, "path", "trk");
    const arcPath = element(SVG, "path", "val");
    const pointer = element(SVG, "line", "ptr");
    svg.append(track, arcPath, pointer);
    knob.append(svg);
    const readout = element(null, "div", "knob-val");
    const label = element(null, "div", "knob-lab");
    label.textContent = input.dataset.label ?? "";
    input.after(knob, readout, label);

    const render = () => {
        const value = Number(input.value);
        const norm = max > min ? (value - min) / (max - min) : 0;
        const angle = START + SWEEP * norm;
        track.setAttribute("d", arc(START, START + SWEEP));
        if (norm <= 0.0001)
            arcPath.removeAttribute("d");
        else
            arcPath.setAttribute("d", arc(START, angle));
        const [x1, y1] = pt(angle, 6);
        const [x2, y2] = pt(angle);
        pointer.setAttribute("x1", fixed(x1));
        pointer.setAttribute("y1", fixed(y1));
        pointer.setAttribute("x2", fixed(x2));
        pointer.setAttribute("y2", fixed(y2));
        readout.textContent = valueText(value, format);
    };

    const fire = (type) => input.dispatchEvent(new Event(type, { bubbles: true }));
    const setVal = (wanted, notify) => {
        const stepped = Math.round(wanted / step) * step;
        // A range whose ends meet keeps its one value; rounding may not carry it outside.
        const next = max > min ? Math.min(max, Math.max(min, stepped)) : Number(input.value);
        if (next !== Number(input.value)) {
            input.value = String(next);
            render();
        }
        if (notify)
            fire("input");
    };

    let drag = null;
    knob.addEventListener("pointerdown", (event) => {
        drag = { y: event.clientY, value: Number(input.value) };
        knob.classList.add("active");
        try {
            knob.setPointerCapture(event.pointerId);
        } catch {
            // a pointer the browser no longer tracks: the drag still follows its moves over the knob
        }
        event.preventDefault();
    });
    knob.addEventListener("pointermove", (event) => {
        if (!drag)
            return;
        const share = (drag.y - event.clientY) / DRAG_SPAN_PX * (event.shiftKey ? FINE : 1);
        setVal(drag.value + share * (max - min), true);
    });
    const endDrag = () => {
        if (!drag)
            return;
        drag = null;
        knob.classList.remove("active");
        fire("change");
    };
    knob.addEventListener("pointerup", endDrag);
    knob.addEventListener("pointercancel", endDrag);
    knob.addEventListener("wheel", (event) => {
        event.preventDefault();
        setVal(Number(input.value) + (event.deltaY < 0 ? step : -step), true);
        fire("change");
    }, { passive: false });
    knob.addEventListener("dblclick", () => {
        setVal(defaultValue, true);
        fire("change");
    });

    input._knob = { render };
    render();
}

/** Turns every range input of class `k` into a knob; inputs already upgraded are left alone. */
export function upgradeAllKnobs() {
    for (const input of document.querySelectorAll("input.k")) {
        if (!input._knob)
            upgrade(input);
    }
}

/** Redraws every knob from its input, after code has written values into the inputs. */
export function refreshKnobs() {
    for (const input of document.querySelectorAll("input.k"))
        input._knob?.render();
}
