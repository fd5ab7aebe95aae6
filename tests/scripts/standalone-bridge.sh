#!/usr/bin/env bash
# Starts the standalone app with a stand-in page script (served from the developer page folder of a
# private home) that saves and reads the session state, starts a native transcription through the
# real bridge, and fetches the activation blob named by "native-done". Passes on its "bridge ok" line.
#
# Usage: standalone-bridge.sh /path/to/Velko OUTPUT_DIR
set -euo pipefail

APP=$1
OUT=$2
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ -z "${VELKO_IN_DISPLAY:-}" ]; then
    VELKO_IN_DISPLAY=1 exec "$HERE/with-display.sh" "$0" "$@"
fi

mkdir -p "$OUT"
LOG="$OUT/standalone-bridge.log"
rm -f "$LOG"

export HOME=$(mktemp -d)
export XDG_CONFIG_HOME=$HOME/.config
export XDG_CACHE_HOME=$HOME/.cache
mkdir -p "$XDG_CONFIG_HOME/orvane/WebUI"
cp -r "$HERE/bridge-page/." "$XDG_CONFIG_HOME/orvane/WebUI/"
trap 'kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; rm -rf "$HOME"' EXIT

"$APP" >"$LOG" 2>&1 &
PID=$!

for _ in $(seq 1 1800); do
    grep -q '\[web\] bridge \(ok\|fail\)' "$LOG" && break
    kill -0 "$PID" 2>/dev/null || { echo "FAIL the app exited"; cat "$LOG"; exit 1; }
    sleep 0.1
done

grep '\[web\]' "$LOG" || true

for line in 'state ok' 'tick ok' 'transcribe answered {"ok":true}' 'bridge ok'; do
    if ! grep -qF "[web] $line" "$LOG"; then
        echo "FAIL no '[web] $line' line"
        cat "$LOG"
        exit 1
    fi
    echo "ok   $line"
done
