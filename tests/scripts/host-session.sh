#!/usr/bin/env bash
# The page end to end in a host (the VST3 test host with the shipped bundle):
# - a WAV dropped on the page is transcribed by the engine inside the bundle, and Save writes a
#   MIDI file that velko, run on the same WAV with the same engine, agrees with note for note;
# - a WAV chosen through the Load button's dialog is transcribed the same way, and a take recorded
#   from the plug-in's input (a chord the host plays into it) gives the chord's notes;
# - the shaped session comes back when the editor is opened again, and in a second instance given
#   the first one's saved state;
# - with the engine program taken out of (a copy of) the bundle, a drop falls back to the page's
#   own engine and still gives notes.
#
# Usage: host-session.sh /path/to/VelkoTestHost /path/to/Velko.vst3 OUTPUT_DIR
set -euo pipefail

HOST=$1
BUNDLE=$2
OUT=$3
source "$(dirname "${BASH_SOURCE[0]}")/standalone-common.sh" "$@"
mkdir -p "$OUT"
LOG="$OUT/host-session.log"
SAVED="$OUT/host-session-page"
FROM_VELKO="$OUT/host-session-velko"
rm -rf "$LOG" "$SAVED" "$FROM_VELKO"
mkdir -p "$SAVED" "$FROM_VELKO"

use_private_home
trap 'rm -rf "$HOME"' EXIT
install_page_driver session-drive.js
ffmpeg -v error -i "$ROOT/demo/demo.flac" -t 4 -ac 2 "$PAGE/e2e-clip.wav"

# JUCE's file dialogs on Linux are zenity processes: this one answers the Save dialog with the
# file to write, and the Load dialog with the WAV.
mkdir -p "$HOME/bin"
printf '#!/bin/sh\ncase "$*" in *--version*) echo 3.44.0 ;; *--save*) printf "%%s\\n" "%s" ;; *) printf "%%s\\n" "%s" ;; esac\n' \
    "$SAVED/e2e-clip.mid" "$PAGE/e2e-clip.wav" > "$HOME/bin/zenity"
chmod +x "$HOME/bin/zenity"
export PATH="$HOME/bin:$PATH"

"$HOST" "$BUNDLE" --session-cycle > "$LOG" 2>&1 || true
grep -F -e '[web] e2e' -e 'session' "$LOG" | grep -v '^\[web\] log' || true
grep -q 'session cycle passed' "$LOG" || { echo "FAIL the session did not live through the host's cycle"; cat "$LOG"; exit 1; }
grep -qF '[web] engine: native (ONNX)' "$LOG" || { echo "FAIL the WAV did not go to the native engine"; exit 1; }
if grep -qF 'tf.js fallback' "$LOG"; then
    echo "FAIL the page's own engine ran: the bundle's engine did not answer"
    exit 1
fi

made=$(sed -n 's/.*\[web\] e2e session made //p' "$LOG")
restored=$(sed -n 's/.*\[web\] e2e session restored //p' "$LOG" | sort -u)
[ -n "$made" ] && [ "$restored" = "$made" ] || { echo "FAIL the session came back as [$restored], made as [$made]"; exit 1; }
echo "ok   the shaped session came back after the editor was reopened and in a new instance: $made"

[ -s "$SAVED/e2e-clip.mid" ] || { echo "FAIL Save wrote no MIDI file"; exit 1; }
ENGINE="$BUNDLE/Contents/x86_64-linux/velko-engine"
VELKO_ENGINE="$ENGINE" node "$ROOT/cli/velko.mjs" -o "$FROM_VELKO" "$PAGE/e2e-clip.wav" > /dev/null
node "$ROOT/tests/scripts/compare-midi.mjs" "$SAVED" "$FROM_VELKO"
echo "ok   the file the page saved and velko's agree note for note"

# Chosen through the dialog.
install_page_driver choose-drive.js
"$HOST" "$BUNDLE" --editor-until '[web] e2e choose done' > "$OUT/host-session-choose.log" 2>&1 || true
grep -q '\[web\] e2e choose done notes=[1-9][0-9]* name=e2e-clip.wav' "$OUT/host-session-choose.log" \
    || { echo "FAIL the chosen WAV gave no notes"; cat "$OUT/host-session-choose.log"; exit 1; }
grep -qF '[web] engine: native (ONNX)' "$OUT/host-session-choose.log" || { echo "FAIL the chosen WAV did not go to the native engine"; exit 1; }
echo "ok   a WAV chosen through the dialog was transcribed: $(grep -o 'e2e choose done notes=[0-9]*' "$OUT/host-session-choose.log")"

# Recorded from the plug-in's input while the host plays a chord (A3, C#4, E4) into it.
install_page_driver record-drive.js
"$HOST" "$BUNDLE" --editor-until '[web] e2e record done' --feed-input > "$OUT/host-session-record.log" 2>&1 || true
grep -q '\[web\] e2e record done notes=[1-9][0-9]* pitches=57,61,64 name=DAW capture' "$OUT/host-session-record.log" \
    || { echo "FAIL the recorded take did not give the chord"; grep -F '[web]' "$OUT/host-session-record.log"; exit 1; }
echo "ok   a take recorded from the input gave the chord played into it: $(grep -o 'e2e record done notes=[0-9]* pitches=[0-9,]*' "$OUT/host-session-record.log")"

# Without the engine program in the bundle.
WITHOUT="$HOME/without-engine/Velko.vst3"
mkdir -p "$(dirname "$WITHOUT")"
cp -r "$BUNDLE" "$WITHOUT"
rm "$WITHOUT/Contents/x86_64-linux/velko-engine"
install_page_driver bundle-drive.js
ffmpeg -v error -i "$ROOT/demo/demo.flac" -t 4 -ac 2 "$PAGE/e2e-clip.flac"
"$HOST" "$WITHOUT" --editor-until '[web] e2e bundle done' > "$OUT/host-session-fallback.log" 2>&1 || true
grep -qF '[web] engine: tf.js fallback' "$OUT/host-session-fallback.log" \
    || { echo "FAIL without its engine the drop did not fall back to the page's engine"; cat "$OUT/host-session-fallback.log"; exit 1; }
grep -q '\[web\] e2e bundle done notes=[1-9][0-9]* workspace=true' "$OUT/host-session-fallback.log" \
    || { echo "FAIL the page's engine gave no notes"; exit 1; }
echo "ok   without the engine program the page's own engine transcribed the clip: $(grep -o 'e2e bundle done notes=[0-9]*' "$OUT/host-session-fallback.log")"
