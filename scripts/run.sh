#!/usr/bin/env bash
# Sets everything up, builds the plug-in, installs Velko.vst3 for the current user, transcribes the
# bundled demo clip with the velko command and, when a display is there, opens the standalone app.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$ROOT/scripts/setup.sh"
CACHE=${VELKO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velko}
BUILD=$(bash "$ROOT/scripts/build.sh" Velko_VST3 Velko_Standalone VelkoEngine)

BUNDLE="$BUILD/Velko_artefacts/Release/VST3/Velko.vst3"
APP="$BUILD/Velko_artefacts/Release/Standalone/Velko"
DEST="$HOME/.vst3"

mkdir -p "$DEST"
rm -rf "$DEST/Velko.vst3.new"
cp -a "$BUNDLE" "$DEST/Velko.vst3.new"
rm -rf "$DEST/Velko.vst3"
mv "$DEST/Velko.vst3.new" "$DEST/Velko.vst3"
echo "Installed $DEST/Velko.vst3"

# The demo goes to the cache, not the checkout: a run leaves the clone as it was.
DEMO_OUT="$CACHE/demo-out"
mkdir -p "$DEMO_OUT"
echo "Transcribing the demo clip with $ROOT/scripts/velko:"
VELKO_BUILD_DIR="$BUILD" "$ROOT/scripts/velko" --source piano -o "$DEMO_OUT" "$ROOT/demo/demo.flac"
echo "Demo MIDI file: $DEMO_OUT/demo.mid"

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    echo "Opening the standalone app: $APP"
    exec "$APP"
fi
echo "No display: the standalone app is at $APP"
