#!/usr/bin/env bash
# The real page in the real standalone app: a driver script beside app.js (from the developer page
# folder of a private home) drops a piano clip on the window, which the native engine transcribes
# into the workspace, whose notes are then shaped and saved through the Save dialog (answered by a
# stand-in zenity); the landing, busy, error and workspace states are photographed.
#
# Usage: standalone-page.sh /path/to/Velko OUTPUT_DIR [--acceptance]
#   --acceptance also times reshapeNow on 2,000 notes and how long the native side takes to take
#   dropped files of 10, 50 and 200 MB.
set -euo pipefail

APP=$1
OUT=$2
ACCEPTANCE=${3:-}
source "$(dirname "${BASH_SOURCE[0]}")/standalone-common.sh" "$@"

mkdir -p "$OUT"
LOG="$OUT/standalone-page.log"
rm -f "$LOG" "$OUT"/page-*.png "$OUT/page-cpu.txt"

use_private_home
install_page_driver e2e-drive.js
ffmpeg -v error -i "$ROOT/demo/demo.flac" -t 4 -ac 2 "$PAGE/e2e-clip.flac"
[ "$ACCEPTANCE" = --acceptance ] && echo '{"acceptance": true}' > "$PAGE/e2e-options.json"

# JUCE's file dialogs on Linux are zenity processes: this one answers the Save dialog.
SAVED="$HOME/saved take.mid"
mkdir -p "$HOME/bin"
printf '#!/bin/sh\ncase "$*" in *--version*) echo 3.44.0 ;; *) printf "%%s\\n" "%s" ;; esac\n' "$SAVED" > "$HOME/bin/zenity"
chmod +x "$HOME/bin/zenity"
export PATH="$HOME/bin:$PATH"
if [ "$ACCEPTANCE" = --acceptance ] && [ "${VELKO_NO_WEBGL:-}" = 1 ]; then
    # The backdrop's cost without WebGL: the page finds no context, as on a machine without one.
    sed -i 's#<script type="importmap">#<script>HTMLCanvasElement.prototype.getContext = ((get) => function (t, ...r) { return t === "webgl" ? null : get.call(this, t, ...r); })(HTMLCanvasElement.prototype.getContext);</script>\n&#' "$PAGE/index.html"
fi
start_app "$APP" "$LOG"
started=$(date +%s%N)
shots=0
marks=0
# CPU seconds the web view's processes have used so far (user + system).
web_cpu() {
    local total=0 pid
    for pid in $(pgrep -f 'WebKitWebProcess|gtkwebkitfork' || true); do
        total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
    done
    echo "$total"
}
resized=
for _ in $(seq 1 3000); do
    # VELKO_EDITOR_SIZE="W H": the editor resized to W × H once the page has booted (the window adds
    # the standalone wrapper's bars around it).
    if [ -n "${VELKO_EDITOR_SIZE:-}" ] && [ -z "$resized" ] && grep -q '\[web\] Orvane WebUI booted' "$LOG"; then
        read -r want_w want_h <<< "$VELKO_EDITOR_SIZE"
        window=$(xdotool search --name '^Velko$' | head -n 1)
        read -r win_w win_h <<< "$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p')"
        # The wrapper's bars: the window's height beyond the editor's initial 720.
        xdotool windowsize "$window" "$want_w" $((want_h + win_h - 720))
        resized=1
    fi
    while read -r mark; do
        echo "cpu $mark $(web_cpu)" >> "$OUT/page-cpu.txt"
        marks=$((marks + 1))
    done < <(grep -o '\[web\] e2e cpu mark [a-z]* [a-z]*' "$LOG" | sed 's/.*mark //' | tail -n +$((marks + 1)))
    while read -r pose; do
        /usr/bin/import -window root "$OUT/page-$pose.png"
        echo "shot $OUT/page-$pose.png"
        shots=$((shots + 1))
    done < <(grep -o '\[web\] e2e pose [a-z]*' "$LOG" | sed 's/.* //' | tail -n +$((shots + 1)))
    grep -q '\[web\] e2e \(ok\|fail\)' "$LOG" && break
    kill -0 "$PID" 2>/dev/null || { echo "FAIL the app exited"; cat "$LOG"; exit 1; }
    sleep 0.1
done

grep '\[web\]' "$LOG" | grep -v 'e2e pose' || true

for line in 'Orvane WebUI booted' 'engine: native (ONNX)' 'e2e ok'; do
    grep -qF "[web] $line" "$LOG" || { echo "FAIL no '[web] $line' line"; cat "$LOG"; exit 1; }
done
# The markup's own characters, as the page's <meta charset> declares them.
grep -qF '[web] e2e charset=UTF-8 play=▶' "$LOG" || { echo "FAIL the page is not decoded as UTF-8"; exit 1; }
grep -q '\[web\] e2e workspace notes=[1-9][0-9]* name=e2e-clip.flac save=true' "$LOG" \
    || { echo "FAIL the dropped clip gave no notes"; exit 1; }
grep -q '\[web\] e2e shaped notes=[0-9]*->[0-9]*' "$LOG" || { echo "FAIL the notes were not shaped"; exit 1; }
[ "$(head -c 4 "$SAVED" 2>/dev/null)" = MThd ] || { echo "FAIL Save wrote no MIDI file"; exit 1; }
echo "ok   shaped and saved: $(grep -o 'e2e shaped notes=[0-9]*->[0-9]*' "$LOG"), $(stat -c %s "$SAVED") bytes of MIDI"
if grep -q 'tf.js fallback' "$LOG"; then
    echo "FAIL the dropped clip went to the page's engine, not the native one"
    exit 1
fi
[ "$shots" -eq 5 ] || { echo "FAIL $shots screenshots, not 5"; exit 1; }
if [ -s "$OUT/page-cpu.txt" ]; then
    ticks=$(getconf CLK_TCK)
    for phase in landing workspace; do
        frames=$(sed -n "s/.*e2e cpu mark $phase end frames=\([0-9]*\).*/\1/p" "$LOG")
        awk -v p="$phase" -v f="$frames" -v t="$ticks" '$2 == p && $3 == "start" { s = $4 } $2 == p && $3 == "end" { e = $4 }
            END { cpu = (e - s) / t; printf "backdrop, %s: %d frames in 3 s, web view CPU %.2f s%s\n", p, f, cpu, (f > 0 ? sprintf(", %.1f ms per frame", cpu * 1000 / f) : "") }' "$OUT/page-cpu.txt"
    done
fi
echo "ok   a dropped file was transcribed natively into the workspace ($(( ($(date +%s%N) - started) / 1000000 )) ms in all)"
