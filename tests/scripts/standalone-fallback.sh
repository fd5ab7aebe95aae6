#!/usr/bin/env bash
# Starts the standalone app with a stand-in page script (from the developer page folder of a
# private home) that runs the in-page engine on a piano clip with the embedded model, and the
# native engine on the same clip through the real bridge. Passes when the page's engine runs on
# WebAssembly and its activations agree with the native engine's.
#
# Usage: standalone-fallback.sh /path/to/Velko OUTPUT_DIR [BACKEND...]
#   With backends (cpu, webgl, wasm), also prints the in-page engine's speed on each.
set -euo pipefail

APP=$1
OUT=$2
BACKENDS=("${@:3}")
source "$(dirname "${BASH_SOURCE[0]}")/standalone-common.sh" "$@"

mkdir -p "$OUT"
LOG="$OUT/standalone-fallback.log"
rm -f "$LOG"

use_private_home
PAGE="$XDG_CONFIG_HOME/orvane/WebUI"
mkdir -p "$PAGE"
cp -r "$HERE/fallback-page/." "$PAGE/"
ffmpeg -v error -i "$HERE/../../demo/demo.flac" -t 4 -ac 2 "$PAGE/fallback-clip.flac"
if [ ${#BACKENDS[@]} -gt 0 ]; then
    printf '%s\n' "${BACKENDS[@]}" | node -e 'process.stdout.write(JSON.stringify(require("fs").readFileSync(0, "utf8").split("\n").filter(Boolean)))' \
        > "$PAGE/fallback-bench.json"
fi
start_app "$APP" "$LOG"
wait_for_log '\[web\] fallback \(ok\|fail\)' "$LOG" 3000 || true

grep '\[web\]' "$LOG" || true

grep -q '\[web\] fallback ok' "$LOG" || { echo "FAIL no '[web] fallback ok' line"; cat "$LOG"; exit 1; }
grep -q '\[web\] fallback backend=wasm ' "$LOG" || { echo "FAIL the page's engine did not run on WebAssembly"; exit 1; }

# Same clip: the two preparations resample differently. Same audio: the model alone.
same_clip=$(sed -n 's/.*\[web\] fallback same clip largest=\([0-9.e+-]*\).*/\1/p' "$LOG")
same_audio=$(sed -n 's/.*\[web\] fallback same audio largest=\([0-9.e+-]*\).*/\1/p' "$LOG")
awk -v c="$same_clip" -v a="$same_audio" 'BEGIN { exit !(c != "" && a != "" && c < 0.1 && a < 0.001) }' \
    || { echo "FAIL activations differ from the native engine's: same clip $same_clip, same audio $same_audio"; exit 1; }
echo "ok   in-page engine on WebAssembly; largest difference from the native engine $same_clip (same clip), $same_audio (same audio)"
