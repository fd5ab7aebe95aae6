#!/usr/bin/env bash
# Starts the standalone app, waits for its page to report through the bridge, then checks on a
# screenshot that the window shows something (the page on its backdrop), not a blank area.
#
# Usage: standalone-window.sh /path/to/Velko OUTPUT_DIR
set -euo pipefail

APP=$1
OUT=$2
source "$(dirname "${BASH_SOURCE[0]}")/standalone-common.sh" "$@"

mkdir -p "$OUT"
LOG="$OUT/standalone.log"
SHOT="$OUT/standalone.png"
rm -f "$LOG" "$SHOT"

use_private_home
start_app "$APP" "$LOG"
wait_for_log '\[web\] Orvane WebUI booted' "$LOG" 900 || true

if ! grep -q '\[web\] Orvane WebUI booted' "$LOG"; then
    echo "FAIL no '[web] Orvane WebUI booted' line within 90 s"
    cat "$LOG"
    exit 1
fi
echo "ok   the page's log line arrived"

# Give the page a moment to paint its status text after the bridge answered.
sleep 2
# ImageMagick by full path: a stand-in convert may sit earlier on PATH.
/usr/bin/import -window root "$SHOT"

# The window, as opposed to the root's empty (black) area: at least its minimum size in lit pixels.
lit=$(/usr/bin/convert "$SHOT" -fill white +opaque black -format '%[fx:int(w*h*mean)]' info:)
colours=$(/usr/bin/convert "$SHOT" -format '%k' info:)
echo "screenshot $SHOT: $lit lit pixels, $colours colours"

if [ "$lit" -lt 400000 ]; then
    echo "FAIL the window is not on screen"
    exit 1
fi
if [ "$colours" -lt 16 ]; then
    echo "FAIL the window looks blank ($colours colours)"
    exit 1
fi
echo "ok   the window shows the page"
