#!/usr/bin/env bash
# Ends the standalone app (with a transcription running) and the VST3 test host with their
# editors open, by SIGKILL and by SIGTERM, and checks that nothing they started outlives them: no
# web-view helper (`--juce-gtkwebkitfork-child`) and no engine process, two seconds later. First,
# a helper whose command pipe is closed (its host gone, however) must end by itself.
#
# Usage: host-killed.sh /path/to/Velko /path/to/VelkoTestHost /path/to/Velko.vst3 OUTPUT_DIR
set -euo pipefail

APP=$1
HOST=$2
BUNDLE=$3
OUT=$4
source "$(dirname "${BASH_SOURCE[0]}")/standalone-common.sh" "$@"
mkdir -p "$OUT"
failed=0

# Every process below PID, depth first.
descendants() {
    local child
    for child in $(pgrep -P "$1" || true); do
        echo "$child"
        descendants "$child"
    done
}

# Whether PID still runs (a zombie waiting for its reaper has ended).
alive() {
    local state
    state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
    [ "$state" != Z ]
}

cmdline() {
    tr '\0' ' ' 2>/dev/null < "/proc/$1/cmdline" || true
}

# The helpers and engines among PID's descendants, as "pid kind" lines.
started_by() {
    local pid line
    for pid in $(descendants "$1"); do
        line=$(cmdline "$pid")
        case "$line" in
            *--juce-gtkwebkitfork-child*) echo "$pid helper" ;;
            *velko-engine*) echo "$pid engine" ;;
        esac
    done
}

# run_case NAME SIGNAL NEEDS: PID is running with its editor open; waits until it has started every
# kind in NEEDS, ends it with SIGNAL, and checks what it had started two seconds later.
run_case() {
    local name=$1 signal=$2 needs=$3 seen="" kind
    for _ in $(seq 1 300); do
        seen=$(started_by "$PID")
        local missing=0
        for kind in $needs; do
            grep -q " $kind\$" <<< "$seen" || missing=1
        done
        [ "$missing" = 0 ] && break
        sleep 0.1
    done
    for kind in $needs; do
        if ! grep -q " $kind\$" <<< "$seen"; then
            echo "FAIL $name: no $kind process was started"
            failed=1
            kill -KILL "$PID" 2>/dev/null || true
            return
        fi
    done
    kill "-$signal" "$PID"
    wait "$PID" 2>/dev/null || true
    sleep 2
    local left=""
    while read -r pid kind; do
        [ -n "$pid" ] && alive "$pid" && left="$left $kind($pid)"
    done <<< "$seen"
    if [ -n "$left" ]; then
        echo "FAIL $name, SIG$signal: left running:$left"
        failed=1
        while read -r pid kind; do [ -n "$pid" ] && { kill -KILL "$pid" 2>/dev/null || true; }; done <<< "$seen"
    else
        echo "ok   $name, SIG$signal: none of $(wc -l <<< "$seen") processes it started is left ($(tr '\n' ' ' <<< "$seen" | sed 's/ $//'))"
    fi
}

use_private_home

# A helper started by hand on a pipe, which is then closed without a word.
PIPE="$HOME/commands"
mkfifo "$PIPE"
"$APP" --juce-gtkwebkitfork-child 3 4 3< "$PIPE" 4> /dev/null &
HELPER=$!
exec 5> "$PIPE"
exec 5>&-
for _ in $(seq 1 50); do
    alive "$HELPER" || break
    sleep 0.1
done
if alive "$HELPER"; then
    echo "FAIL a helper whose command pipe closed is still running after 5 s"
    kill -KILL "$HELPER"
    failed=1
else
    echo "ok   a helper whose command pipe closed ended by itself"
fi
wait "$HELPER" 2>/dev/null || true

install_page_driver busy-drive.js
ffmpeg -v error -stream_loop 40 -i "$ROOT/demo/demo.flac" -t 240 -ac 2 "$PAGE/long-clip.flac"

for signal in KILL TERM; do
    LOG="$OUT/host-killed-standalone-$signal.log"
    "$APP" > "$LOG" 2>&1 &
    PID=$!
    wait_for_log '\[web\] e2e dropped' "$LOG" 900 || { echo "FAIL the standalone app's page never dropped its clip"; cat "$LOG"; exit 1; }
    run_case "standalone app, transcribing" "$signal" "helper engine"

    LOG="$OUT/host-killed-host-$signal.log"
    "$HOST" "$BUNDLE" --hold-editor > "$LOG" 2>&1 &
    PID=$!
    wait_for_log 'editor held open' "$LOG" 900 || { echo "FAIL the test host never showed its editor"; cat "$LOG"; exit 1; }
    run_case "VST3 test host" "$signal" "helper"
done
exit "$failed"
