#!/usr/bin/env bash
# Configures and builds everything into the cache folder's build tree. Prints the build folder.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CACHE=${VELKO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velko}
# One build tree per checkout; ccache lets a fresh clone reuse what another checkout compiled.
BUILD=${VELKO_BUILD_DIR:-$CACHE/build/$(printf '%s' "$ROOT" | sha256sum | cut -c1-12)}
export CCACHE_DIR=${CCACHE_DIR:-$CACHE/ccache}
export CCACHE_BASEDIR=$ROOT
export CCACHE_NOHASHDIR=1

# Configured only when the last configure finished: one that failed (run before setup, say)
# leaves a cache without build files, which the next run must not take for a configured tree.
if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKO_DEPS_DIR="$CACHE/deps" \
        -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >&2
fi

if [ $# -gt 0 ]; then
    cmake --build "$BUILD" --parallel "$(nproc)" --target "$@" >&2
else
    cmake --build "$BUILD" --parallel "$(nproc)" >&2
fi
echo "$BUILD"
