#!/usr/bin/env bash
# Starts the standalone app, waits for its page to report through the bridge, then checks on a
# screenshot that the window shows something (the page's text on its background), not a blank area.
#
# Usage: standalone-window.sh /path/to/Velko OUTPUT_DIR
set -euo pipefail

APP=$1
OUT=$2
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ -z "${VELKO_IN_DISPLAY:-}" ]; then
    VELKO_IN_DISPLAY=1 exec "$HERE/with-display.sh" "$0" "$@"
fi

mkdir -p "$OUT"
LOG="$OUT/standalone.log"
SHOT="$OUT/standalone.png"
rm -f "$LOG" "$SHOT"

# A private home keeps the app's settings (and any developer page folder) out of the test.
export HOME=$(mktemp -d)
export XDG_CONFIG_HOME=$HOME/.config
trap 'kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; rm -rf "$HOME"' EXIT

"$APP" >"$LOG" 2>&1 &
PID=$!

for _ in $(seq 1 900); do
    grep -q '\[web\] page ready' "$LOG" && break
    kill -0 "$PID" 2>/dev/null || { echo "FAIL the app exited"; cat "$LOG"; exit 1; }
    sleep 0.1
done

if ! grep -q '\[web\] page ready' "$LOG"; then
    echo "FAIL no '[web] page ready' line within 90 s"
    cat "$LOG"
    exit 1
fi
echo "ok   the page's log line arrived"

# Give the page a moment to paint its status text after the bridge answered.
sleep 2
# ImageMagick by full path: a stand-in convert may sit earlier on PATH.
/usr/bin/import -window root "$SHOT"

# The window, as opposed to the root's empty area: pixels of the page's background colour.
background=$(/usr/bin/convert "$SHOT" -fill white +opaque '#04101b' -fill black -opaque '#04101b' -format '%[fx:int(w*h*(1-mean))]' info:)
colours=$(/usr/bin/convert "$SHOT" -format '%k' info:)
echo "screenshot $SHOT: $background background pixels, $colours colours"

if [ "$background" -lt 100000 ]; then
    echo "FAIL the window's dark background is not on screen"
    exit 1
fi
if [ "$colours" -lt 16 ]; then
    echo "FAIL the window looks blank ($colours colours)"
    exit 1
fi
echo "ok   the window shows the page"
