#!/usr/bin/env bash
# A transcription through the shipped bundle: the VST3 test host loads Velko.vst3 and opens its
# editor, whose page (with a driver from page-e2e/js) drops a clip; the notes must come from the
# engine program inside the bundle, not from the page's own engine.
#
# Usage: host-transcribe.sh /path/to/VelkoTestHost /path/to/Velko.vst3 OUTPUT_DIR
set -euo pipefail

HOST=$1
BUNDLE=$2
OUT=$3
source "$(dirname "${BASH_SOURCE[0]}")/standalone-common.sh" "$@"
mkdir -p "$OUT"
LOG="$OUT/host-transcribe.log"


use_private_home
install_page_driver bundle-drive.js
ffmpeg -v error -i "$ROOT/demo/demo.flac" -t 4 -ac 2 "$PAGE/e2e-clip.flac"

"$HOST" "$BUNDLE" --editor-until '[web] e2e bundle done' > "$LOG" 2>&1 || true
grep -F '[web]' "$LOG" || true
grep -qF '[web] engine: native (ONNX)' "$LOG" || { echo "FAIL the clip did not go to the native engine"; cat "$LOG"; exit 1; }
if grep -qF 'tf.js fallback' "$LOG"; then
    echo "FAIL the page's own engine ran: the bundle's engine did not answer"
    exit 1
fi
grep -q '\[web\] e2e bundle done notes=[1-9][0-9]* workspace=true' "$LOG" || { echo "FAIL no notes came back"; exit 1; }
echo "ok   the bundle's engine transcribed the clip: $(grep -o 'e2e bundle done notes=[0-9]*' "$LOG")"
