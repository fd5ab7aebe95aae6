#!/usr/bin/env bash
# Starts the standalone app with a stand-in page script (served from the developer page folder of a
# private home) that saves and reads the session state, starts a native transcription through the
# real bridge, and fetches the activation blob named by "native-done". Passes on its "bridge ok" line.
#
# Usage: standalone-bridge.sh /path/to/Velko OUTPUT_DIR
set -euo pipefail

APP=$1
OUT=$2
source "$(dirname "${BASH_SOURCE[0]}")/standalone-common.sh" "$@"

mkdir -p "$OUT"
LOG="$OUT/standalone-bridge.log"
rm -f "$LOG"

use_private_home
mkdir -p "$XDG_CONFIG_HOME/orvane/WebUI"
cp -r "$HERE/bridge-page/." "$XDG_CONFIG_HOME/orvane/WebUI/"
start_app "$APP" "$LOG"
wait_for_log '\[web\] bridge \(ok\|fail\)' "$LOG" 1800 || true

grep '\[web\]' "$LOG" || true

for line in 'state ok' 'tick ok' 'transcribe answered {"ok":true}' 'bridge ok'; do
    if ! grep -qF "[web] $line" "$LOG"; then
        echo "FAIL no '[web] $line' line"
        cat "$LOG"
        exit 1
    fi
    echo "ok   $line"
done
