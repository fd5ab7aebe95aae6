#!/usr/bin/env bash
# Runs a command with an X display (the current one, or a private Xvfb server), in a process group
# of its own, and ends whatever the command left behind (a web view helper outliving a crashed
# test, say) so no test leaks processes into the next.
set -uo pipefail

if [ -z "${VELKO_DISPLAY_GROUP:-}" ]; then
    VELKO_DISPLAY_GROUP=1 exec setsid --wait "$0" "$@"
fi

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    "$@"
else
    xvfb-run -a -s "-screen 0 ${VELKO_SCREEN:-1920x1080}x24" "$@"
fi
status=$?

for pid in $(pgrep -g $$); do
    [ "$pid" = $$ ] || kill -KILL "$pid" 2>/dev/null
done
exit $status
