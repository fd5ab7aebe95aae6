#!/usr/bin/env bash
# The batch panel of the real page in the real standalone app: a folder of generated files (good,
# corrupt, empty, a tempo in a name, a FLAC beside a WAV of the same name) is added through the
# native folder dialog (answered by a stand-in zenity) and run; the MIDI files written must agree
# with velko's on the same files, and the summary counts with velko's.
#
# Usage: standalone-batch.sh /path/to/Velko /path/to/velko-engine OUTPUT_DIR [--throughput]
#   --throughput runs twenty ten-second files and prints files per minute, editor beside velko.
set -euo pipefail

APP=$1
ENGINE=$2
OUT=$3
MODE=${4:-}
source "$(dirname "${BASH_SOURCE[0]}")/standalone-common.sh" "$@"

mkdir -p "$OUT"
LOG="$OUT/standalone-batch.log"
rm -f "$LOG"

use_private_home
install_page_driver batch-drive.js
INPUT="$HOME/batch in"
node "$HERE/make-batch-folder.mjs" "$INPUT" $MODE

# The file dialogs JUCE opens on Linux are zenity processes: this one picks the input folder.
mkdir -p "$HOME/bin"
cat > "$HOME/bin/zenity" <<STUB
#!/bin/sh
case "\$*" in *--version*) echo 3.44.0 ;; *) printf '%s\n' "$INPUT" ;; esac
STUB
chmod +x "$HOME/bin/zenity"
PATH="$HOME/bin:$PATH" start_app "$APP" "$LOG"
wait_for_log '\[web\] e2e batch \(ok\|fail\)' "$LOG" 6000 || true
grep '\[web\] e2e batch' "$LOG" || true
grep -q '\[web\] e2e batch ok' "$LOG" || { echo "FAIL no '[web] e2e batch ok' line"; cat "$LOG"; exit 1; }

mkdir -p "$HOME/velko out"
velko_started=$(date +%s%N)
VELKO_ENGINE=$ENGINE node "$ROOT/cli/velko.mjs" "$INPUT" -o "$HOME/velko out" > "$OUT/velko-batch.txt" 2>&1 || true
velko_ms=$(( ($(date +%s%N) - velko_started) / 1000000 ))
cat "$OUT/velko-batch.txt"

node "$HERE/compare-midi.mjs" "$INPUT" "$HOME/velko out"

summary=$(sed -n 's/.*\[web\] e2e batch summary Done — \([0-9]*\) exported\(, \([0-9]*\) failed\)\?\./\1 \3/p' "$LOG")
velko_summary=$(sed -n 's/^\([0-9]*\) exported, \([0-9]*\) failed$/\1 \2/p' "$OUT/velko-batch.txt")
[ "$(echo $summary | awk '{print $1, ($2 == "" ? 0 : $2)}')" = "$velko_summary" ] \
    || { echo "FAIL the editor's summary ($summary) is not velko's ($velko_summary)"; exit 1; }
echo "ok   the editor's batch agrees with velko: $velko_summary (exported, failed)"

if [ "$MODE" = --throughput ]; then
    files=$(ls "$INPUT"/*.wav | wc -l)
    sed -n 's/.*\[web\] e2e batch seconds=\([0-9.]*\) files=\([0-9]*\) per-minute=\([0-9.]*\)/editor: \2 files in \1 s, \3 files per minute/p' "$LOG"
    awk -v ms="$velko_ms" -v n="$files" 'BEGIN { printf "velko:  %d files in %.1f s, %.1f files per minute\n", n, ms / 1000, n / (ms / 60000) }'
fi
