#!/usr/bin/env bash
# scripts/build.sh configures again when the last configure did not finish (it left a CMake cache
# but no build files), and does not when it did. cmake is a stand-in that records its arguments.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/bin" "$WORK/build"
printf '#!/bin/sh\necho "$*" >> "%s/calls"\n' "$WORK" > "$WORK/bin/cmake"
chmod +x "$WORK/bin/cmake"

build() {
    : > "$WORK/calls"
    PATH="$WORK/bin:$PATH" VELKO_BUILD_DIR="$WORK/build" bash "$ROOT/scripts/build.sh" > /dev/null
}

touch "$WORK/build/CMakeCache.txt"
build
grep -q -- "-S $ROOT -B $WORK/build" "$WORK/calls" || { echo "FAIL a tree whose configure did not finish is not configured again"; cat "$WORK/calls"; exit 1; }
echo "ok   a tree whose configure did not finish is configured again"

touch "$WORK/build/build.ninja"
build
if grep -q -- "-S $ROOT" "$WORK/calls"; then
    echo "FAIL a configured tree is configured again"
    exit 1
fi
grep -q -- "--build $WORK/build" "$WORK/calls" || { echo "FAIL the configured tree is not built"; exit 1; }
echo "ok   a configured tree is only built"
