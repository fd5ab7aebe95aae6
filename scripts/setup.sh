#!/usr/bin/env bash
# Installs everything the build and the tests need. Safe to run again: every step checks
# whether its work is already done. Nothing is written into the checkout except the
# node_modules link.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CACHE=${VELKO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velko}
DEPS="$CACHE/deps"
JUCE_VERSION=8.0.6+ds-2

log() { printf '[setup] %s\n' "$*"; }

as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

APT_PACKAGES=(
    build-essential cmake ninja-build pkg-config ccache dpkg-dev debian-archive-keyring patch
    libgtest-dev libgmock-dev libbenchmark-dev
    xvfb xauth imagemagick x11-utils xdotool ffmpeg fluidsynth fluid-soundfont-gm chromium parallel
    libwebkit2gtk-4.1-dev libgtk-3-dev libasound2-dev libcurl4-gnutls-dev
    libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev libxinerama-dev
    libxcursor-dev libxcomposite-dev libxext-dev libgl-dev
    libflac-dev libvorbis-dev libogg-dev libjpeg-dev libpng-dev
    libavformat-dev libavcodec-dev libswresample-dev libavutil-dev libfftw3-dev
    python3-onnx python3-numpy
)

install_debian_packages() {
    local missing=()
    for p in "${APT_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if [ ${#missing[@]} -eq 0 ]; then
        log "Debian packages present"
        return
    fi
    log "installing: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# A private apt configuration that reaches trixie; the system's sources stay untouched.
TRIXIE="$DEPS/apt-trixie"
trixie_apt() {
    apt-get -q -o Dir::Etc::SourceList="$TRIXIE/sources.list" -o Dir::Etc::SourceParts=/dev/null \
        -o Dir::State::Lists="$TRIXIE/lists" -o Dir::Cache="$TRIXIE/cache" \
        -o APT::Sandbox::User=root "$@"
}

prepare_trixie_apt() {
    mkdir -p "$TRIXIE/lists/partial" "$TRIXIE/cache/archives/partial"
    local key=/usr/share/keyrings/debian-archive-keyring.gpg
    printf 'deb [signed-by=%s] http://deb.debian.org/debian trixie main\ndeb-src [signed-by=%s] http://deb.debian.org/debian trixie main\n' \
        "$key" "$key" > "$TRIXIE/sources.list"
    if [ ! -f "$TRIXIE/updated" ]; then
        trixie_apt update
        touch "$TRIXIE/updated"
    fi
}

fetch_juce() {
    if [ -f "$DEPS/juce/CMakeLists.txt" ]; then
        log "JUCE present ($(cat "$DEPS/juce/.velko-version" 2>/dev/null))"
        return
    fi
    prepare_trixie_apt
    local work="$DEPS/juce-src"
    rm -rf "$work" "$DEPS/juce"
    mkdir -p "$work"
    local version=$JUCE_VERSION
    if ! (cd "$work" && trixie_apt source --download-only "juce=$version"); then
        version=$(trixie_apt showsrc juce 2>/dev/null | awk '/^Version:/ {print $2; exit}')
        log "juce $JUCE_VERSION is gone from trixie; taking $version instead"
        case "$version" in 8.0.*) ;; *) log "no JUCE 8.0.x in trixie"; exit 1 ;; esac
        (cd "$work" && trixie_apt source --download-only "juce=$version")
    fi
    local dsc
    dsc=$(ls "$work"/juce_*.dsc | head -n 1)
    dpkg-source -x "$dsc" "$DEPS/juce"
    echo "$version" > "$DEPS/juce/.velko-version"
    rm -rf "$work"
    log "JUCE $version unpacked"
}

# Fixes JUCE needs here, each a patch file with its reason at the top. A patch already in the tree
# is left alone, so setup may run any number of times over the same tree.
apply_juce_patches() {
    local patch
    for patch in "$ROOT"/patches/juce/*.patch; do
        [ -e "$patch" ] || continue
        if patch -d "$DEPS/juce" -p1 -R --dry-run -s -f < "$patch" >/dev/null 2>&1; then
            continue
        fi
        patch -d "$DEPS/juce" -p1 -N -s < "$patch" || { log "cannot apply $(basename "$patch") to JUCE"; exit 1; }
        log "JUCE patched: $(basename "$patch")"
    done
}

fetch_onnxruntime_headers() {
    local dest="$DEPS/onnxruntime-dev"
    if [ -f "$dest/include/onnxruntime_cxx_api.h" ]; then
        log "ONNX Runtime headers present"
        return
    fi
    prepare_trixie_apt
    local work="$DEPS/ort-deb"
    rm -rf "$work" "$dest"
    mkdir -p "$work"
    (cd "$work" && trixie_apt download libonnxruntime-dev)
    dpkg -x "$work"/libonnxruntime-dev_*.deb "$work/root"
    local header
    header=$(find "$work/root" -name onnxruntime_cxx_api.h | head -n 1)
    mkdir -p "$dest"
    cp -r "$(dirname "$header")" "$dest/include"
    rm -rf "$work"
    log "ONNX Runtime headers unpacked"
}

# node_modules live in the cache, keyed by the lock file, and are linked into the checkout.
install_npm_packages() {
    # Node.js 20 and npm come with the machine; Debian's nodejs would conflict with them.
    command -v node >/dev/null && command -v npm >/dev/null || { log "node and npm are required"; exit 1; }
    local sum
    sum=$(cat "$ROOT/package.json" "$ROOT/package-lock.json" | sha256sum | cut -c1-16)
    local dir="$DEPS/npm-$sum"
    if [ ! -f "$dir/.done" ]; then
        log "installing npm packages"
        rm -rf "$dir"
        mkdir -p "$dir"
        cp "$ROOT/package.json" "$ROOT/package-lock.json" "$dir/"
        (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
        touch "$dir/.done"
    else
        log "npm packages present"
    fi
    ln -sfn "$dir/node_modules" "$ROOT/node_modules"
}

mkdir -p "$CACHE"
chmod 700 "$CACHE"
mkdir -p "$DEPS"
install_debian_packages
fetch_juce
apply_juce_patches
fetch_onnxruntime_headers
install_npm_packages
log "done (cache: $CACHE)"
