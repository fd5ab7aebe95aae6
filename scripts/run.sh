#!/usr/bin/env bash
# Sets everything up, builds the plug-in, installs Velko.vst3 for the current user and, when a
# display is there, opens the standalone app.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$ROOT/scripts/setup.sh"
BUILD=$(bash "$ROOT/scripts/build.sh" Velko_VST3 Velko_Standalone)

BUNDLE="$BUILD/Velko_artefacts/Release/VST3/Velko.vst3"
APP="$BUILD/Velko_artefacts/Release/Standalone/Velko"
DEST="$HOME/.vst3"

mkdir -p "$DEST"
rm -rf "$DEST/Velko.vst3.new"
cp -a "$BUNDLE" "$DEST/Velko.vst3.new"
rm -rf "$DEST/Velko.vst3"
mv "$DEST/Velko.vst3.new" "$DEST/Velko.vst3"
echo "Installed $DEST/Velko.vst3"

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    echo "Opening the standalone app: $APP"
    exec "$APP"
fi
echo "No display: the standalone app is at $APP"
