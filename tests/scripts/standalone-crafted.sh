#!/usr/bin/env bash
# The standalone app starts whatever its settings file holds: each crafted state of the VST3 test
# (nested elements, entity references, wide trees) as the saved session, and settings files that
# are themselves deeply nested or declare entities. A refused one leaves a log line, a refused file
# is kept beside as ".refused", and the page boots every time.
#
# Usage: standalone-crafted.sh /path/to/Velko /path/to/VelkoTestHost OUTPUT_DIR
set -euo pipefail

APP=$1
HOST=$2
OUT=$3
source "$(dirname "${BASH_SOURCE[0]}")/standalone-common.sh" "$@"
mkdir -p "$OUT"
CRAFTED="$OUT/crafted-settings"
rm -rf "$CRAFTED"
"$HOST" --write-crafted-settings "$CRAFTED"

use_private_home
SETTINGS="$HOME/.config/Velko.settings"
failed=0

for file in "$CRAFTED"/*.settings; do
    name=$(basename "$file" .settings)
    LOG="$OUT/standalone-crafted-$name.log"
    rm -rf "$HOME/.config"
    mkdir -p "$HOME/.config"
    cp "$file" "$SETTINGS"
    start_app "$APP" "$LOG"
    if ! wait_for_log '\[web\] Orvane WebUI booted' "$LOG" 900; then
        echo "FAIL $name: the page did not boot"
        failed=1
    else
        case "$name" in
            refused-file-*)
                if grep -q '^settings refused: ' "$LOG" && [ -f "$SETTINGS.refused" ]; then
                    echo "ok   $name: the app started; $(grep -m1 '^settings refused: ' "$LOG" | cut -c1-100)"
                else
                    echo "FAIL $name: no 'settings refused' line or the file was not kept aside"
                    failed=1
                fi ;;
            refused-*)
                if grep -q '^state refused: ' "$LOG"; then
                    echo "ok   $name: the app started; $(grep -m1 '^state refused: ' "$LOG")"
                else
                    echo "FAIL $name: no 'state refused' line"
                    failed=1
                fi ;;
            accepted-*)
                if grep -q 'refused: ' "$LOG"; then
                    echo "FAIL $name: a harmless state was refused"
                    failed=1
                else
                    echo "ok   $name: the app started with the state"
                fi ;;
        esac
    fi
    kill "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
done

exit $failed
