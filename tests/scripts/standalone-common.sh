# Shared by the standalone app's display tests; sourced, not run.
#
# Sets HERE (the calling script's folder) and ROOT (the checkout); re-runs the calling script under
# a display (with-display.sh) when it has none yet.
HERE=$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)

if [ -z "${VELKO_IN_DISPLAY:-}" ]; then
    VELKO_IN_DISPLAY=1 exec "$HERE/with-display.sh" "$0" "$@"
fi

# A private home keeps the app's settings, caches and developer page folder out of the test.
use_private_home() {
    export HOME=$(mktemp -d)
    export XDG_CONFIG_HOME=$HOME/.config
    export XDG_CACHE_HOME=$HOME/.cache
}

# start_app APP LOG [ARGS...]: starts the app (with ARGS) with its output in LOG; it is stopped and
# the home removed on exit.
start_app() {
    "$1" "${@:3}" >"$2" 2>&1 &
    PID=$!
    trap 'kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; rm -rf "$HOME"' EXIT
}

# wait_for_log PATTERN LOG TENTHS: waits until a line matches (grep basic pattern), failing the
# test when the app exits first; answers whether the line arrived in time.
wait_for_log() {
    for _ in $(seq 1 "$3"); do
        grep -q "$1" "$2" && return 0
        kill -0 "$PID" 2>/dev/null || { echo "FAIL the app exited"; cat "$2"; exit 1; }
        sleep 0.1
    done
    grep -q "$1" "$2"
}

# install_page_driver DRIVER: the page's own markup in the private developer page folder with a
# driver script (from page-e2e/js) loaded after app.js, beside the page-e2e files.
install_page_driver() {
    PAGE="$XDG_CONFIG_HOME/orvane/WebUI"
    mkdir -p "$PAGE"
    cp -r "$HERE/page-e2e/." "$PAGE/"
    sed "s#<script type=\"module\" src=\"js/app.js\"></script>#&\n<script type=\"module\" src=\"js/$1\"></script>#" \
        "$HERE/../../WebUI/index.html" > "$PAGE/index.html"
}
