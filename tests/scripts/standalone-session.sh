#!/usr/bin/env bash
# The standalone app keeps its session in its settings file as it changes, not only when its window
# is closed: a change is written a moment after it is made, and SIGTERM and SIGINT end the app
# cleanly (exit status 0) with the latest change written, which the next start restores.
#
# Usage: standalone-session.sh /path/to/Velko /path/to/VelkoTestHost OUTPUT_DIR
set -euo pipefail

APP=$1
HOST=$2
OUT=$3
source "$(dirname "${BASH_SOURCE[0]}")/standalone-common.sh" "$@"
mkdir -p "$OUT"

use_private_home
install_page_driver save-drive.js
SETTINGS="$HOME/.config/Velko.settings"
trap 'kill "${PID:-0}" 2>/dev/null || true; rm -rf "$HOME"' EXIT

session_in_settings() { "$HOST" --read-settings "$SETTINGS" | sed -n 's/^session: //p'; }

# wait_for_session NAME TENTHS: until the settings file holds the session named NAME.
wait_for_session() {
    for _ in $(seq 1 "$2"); do
        session_in_settings 2>/dev/null | grep -qF "\"name\":\"$1\"" && return 0
        sleep 0.1
    done
    return 1
}

for run in term int; do
    LOG="$OUT/standalone-session-$run.log"
    echo "$run" > "$PAGE/run.txt"
    "$APP" > "$LOG" 2>&1 &
    PID=$!
    wait_for_log "\[web\] e2e saved $run-1" "$LOG" 900 || { echo "FAIL $run: the page did not save"; cat "$LOG"; exit 1; }
    wait_for_session "$run-1" 100 || { echo "FAIL $run: the change was not written while the app ran"; exit 1; }
    kill -0 "$PID" || { echo "FAIL $run: the app is gone"; exit 1; }
    echo "ok   $run: a change is written to the settings file while the app runs"

    touch "$PAGE/go-$run.txt"
    wait_for_log "\[web\] e2e saved $run-2" "$LOG" 300 || { echo "FAIL $run: the second change was not made"; exit 1; }
    signal=$(echo "$run" | tr a-z A-Z)
    kill -"$signal" "$PID"
    status=0
    wait "$PID" || status=$?
    [ "$status" = 0 ] || { echo "FAIL $run: SIG$signal ended the app with status $status"; cat "$LOG"; exit 1; }
    session=$(session_in_settings)
    case "$session" in
        *"\"name\":\"$run-2\""*) echo "ok   $run: SIG$signal ended the app cleanly with the latest change written" ;;
        *) echo "FAIL $run: after SIG$signal the settings file holds [$session]"; exit 1 ;;
    esac
done
