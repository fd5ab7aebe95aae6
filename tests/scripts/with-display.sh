#!/usr/bin/env bash
# Runs a command with an X display: the current one, or a private Xvfb server.
set -uo pipefail

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    exec "$@"
fi
exec xvfb-run -a -s "-screen 0 ${VELKO_SCREEN:-1920x1080}x24" "$@"
