#!/usr/bin/env bash
# The session in a host's editor (the VST3 test host with the shipped bundle):
# - state A shown in the editor, state B set by the host while it is open, the Low knob turned with
#   the real pointer: the plug-in then holds B with the knob's change, and A is never saved over it;
# - a 20,000-note session: the editor opens and the page shows it; the longest stall of the message
#   thread is printed (a figure, not checked: `--bench 2000,20000,100000` prints more of them).
#
# Usage: host-state.sh /path/to/VelkoTestHost /path/to/Velko.vst3 OUTPUT_DIR [--bench COUNTS]
set -euo pipefail

HOST=$1
BUNDLE=$2
OUT=$3
COUNTS=20000
[ "${4:-}" = --bench ] && COUNTS=$5
source "$(dirname "${BASH_SOURCE[0]}")/standalone-common.sh" "$@"
mkdir -p "$OUT"

use_private_home
trap 'rm -rf "$HOME"' EXIT
install_page_driver shown-drive.js

if [ "${4:-}" != --bench ]; then
    LOG="$OUT/host-state-open.log"
    "$HOST" "$BUNDLE" --state-while-open > "$LOG" 2>&1 || true
    grep -E '^(ok|FAIL) ' "$LOG" | grep -v -e 'the bundle' -e 'Velko.so' -e 'runtime beside' -e 'name Velko' -e vendor -e 'class version' -e subcategory -e 'an effect' -e 'instance created' || true
    grep -q 'state while open passed' "$LOG" || { echo "FAIL a state set while the editor was open did not hold"; grep -F '[web]' "$LOG" | tail -20; exit 1; }
fi

# One host process per size, so each figure is a fresh host's.
for count in ${COUNTS//,/ }; do
    LOG="$OUT/host-state-bench-$count.log"
    "$HOST" "$BUNDLE" --stall-bench "$count" > "$LOG" 2>&1 || true
    grep -E '^stall bench|^FAIL' "$LOG" || true
    if grep -q '^FAIL' "$LOG" || ! grep -q '^stall bench' "$LOG"; then
        echo "FAIL the $count-note session was not shown"
        grep -F -e '[web]' -e 'refused' "$LOG" | tail -20
        exit 1
    fi
done
echo "ok   the editor opened on each session and the page showed it"
