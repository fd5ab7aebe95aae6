#!/usr/bin/env bash
# The MIDI file dragged out of the real editor into another program, as into a DAW's timeline: a
# drop target (velko_xdnd_target) stands beside the editor's window; the real pointer (xdotool)
# drags the page's Drag MIDI button onto it, and the file whose address arrives must be a MIDI file
# holding the workspace's notes. Then the same after a click on the button (the native side's drag,
# which then follows the next press, drag and release).
#
# Usage: standalone-drag.sh /path/to/Velko /path/to/velko_xdnd_target OUTPUT_DIR
#        standalone-drag.sh /path/to/VelkoTestHost /path/to/velko_xdnd_target OUTPUT_DIR /path/to/Velko.vst3
#   (the second form: the plug-in's editor in the VST3 test host)
set -euo pipefail

APP=$1
TARGET=$2
OUT=$3
BUNDLE=${4:-}
source "$(dirname "${BASH_SOURCE[0]}")/standalone-common.sh" "$@"

mkdir -p "$OUT"
NAME=$([ -n "$BUNDLE" ] && echo host || echo standalone)
LOG="$OUT/drag-$NAME.log"
rm -f "$LOG" "$OUT"/drag-$NAME-*.png "$OUT"/drag-$NAME-target-*.log

use_private_home
install_page_driver drag-drive.js
ffmpeg -v error -i "$ROOT/demo/demo.flac" -t 4 -ac 2 "$PAGE/e2e-clip.flac"
if [ -n "$BUNDLE" ]; then
    start_app "$APP" "$LOG" "$BUNDLE" --hold-editor
else
    start_app "$APP" "$LOG"
fi
wait_for_log 'e2e drag button\|e2e drag failed' "$LOG" 900 || { echo "FAIL the page never reported its drag button"; cat "$LOG"; exit 1; }
grep -q 'e2e drag failed' "$LOG" && { echo "FAIL $(grep 'e2e drag failed' "$LOG")"; exit 1; }

line=$(grep 'e2e drag button' "$LOG")
button_x=$(sed -n 's/.* x=\([0-9]*\) .*/\1/p' <<< "$line")
button_y=$(sed -n 's/.* y=\([0-9]*\) .*/\1/p' <<< "$line")
viewport=$(sed -n 's/.*viewport=\([0-9]*x[0-9]*\).*/\1/p' <<< "$line")
notes=$(sed -n 's/.*notes=\([0-9]*\).*/\1/p' <<< "$line")

# The web view is a window of its own inside the app's, the size of the page's viewport.
view=$(xwininfo -root -tree | grep " ${viewport}+" | head -n 1 | awk '{print $1}')
[ -n "$view" ] || { echo "FAIL no window of the page's size ($viewport)"; xwininfo -root -tree; exit 1; }
read -r view_x view_y < <(xwininfo -id "$view" | awk '/Absolute upper-left X/ {x = $4} /Absolute upper-left Y/ {y = $4} END {print x, y}')
press_x=$((view_x + button_x))
press_y=$((view_y + button_y))
drop_x=1500
drop_y=250

# check_drop NAME: the target's log holds one dropped file, a MIDI file with the workspace's notes.
check_drop() {
    local target_log=$1 name=$2 uri file
    uri=$(sed -n 's/^uri-list //p' "$target_log" | head -n 1)
    if [ -z "$uri" ]; then
        echo "FAIL $name: no file arrived at the drop target"
        cat "$target_log"
        grep -e 'drag' "$LOG" || true
        exit 1
    fi
    file=$(node -e 'console.log(decodeURIComponent(new URL(process.argv[1]).pathname))' "$uri")
    node --input-type=module -e '
        import { readFileSync } from "node:fs";
        import { readMidi } from "'"$ROOT"'/tests/js/fixtures.mjs";
        const midi = readMidi(readFileSync(process.argv[1]));
        const ons = midi.events.filter((e) => e.status === 0x90 && e.velocity > 0).length;
        if (ons !== Number(process.argv[2])) {
            console.log(`FAIL '"$name"': the dropped file holds ${ons} notes, the workspace ${process.argv[2]}`);
            process.exit(1);
        }
        console.log(`drag '"$name"': ${process.argv[1]} arrived, a MIDI file of ${ons} notes`);
    ' "$file" "$notes"
}

# start_target NAME: a fresh drop target beside the app, logging to drag-target-NAME.log.
start_target() {
    "$TARGET" "$drop_x" "$((drop_y - 100))" 300 200 > "$OUT/drag-$NAME-target-$1.log" 2>&1 &
    target_pid=$!
    sleep 1
    xdotool mousemove "$press_x" "$press_y"
}

# finish_target NAME DESCRIPTION: waits for the target to take its drop, then checks what came.
finish_target() {
    for _ in $(seq 1 50); do kill -0 "$target_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$target_pid" 2>/dev/null || true
    check_drop "$OUT/drag-$NAME-target-$1.log" "$2"
}

# The page's drag: over the button (the file is written then), press, drag across, release.
start_target page
sleep 0.8
xdotool mousedown 1
for step in $(seq 1 10); do xdotool mousemove $((press_x + step * 4)) "$press_y"; sleep 0.03; done
for step in $(seq 1 20); do
    xdotool mousemove $((press_x + (drop_x + 100 - press_x) * step / 20)) $((press_y + (drop_y - press_y) * step / 20))
    sleep 0.05
done
sleep 0.5
/usr/bin/import -window root "$OUT/drag-$NAME-page.png"
xdotool mouseup 1
finish_target page "from the page"

# The native drag after a click: it follows the next press, drag and release.
start_target click
sleep 0.3
xdotool click 1
sleep 1
xdotool mousemove $((drop_x + 100)) "$drop_y"
sleep 0.3
xdotool mousedown 1
xdotool mousemove $((drop_x + 110)) $((drop_y + 5))
sleep 0.2
xdotool mousemove $((drop_x + 120)) $((drop_y + 10))
sleep 0.2
xdotool mouseup 1
finish_target click "after a click"
echo "PASS ($NAME) the MIDI file was dragged out of the editor, by the page's drag and by the native one"
