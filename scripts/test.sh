#!/usr/bin/env bash
# Sets everything up, builds, and runs every test suite through CTest.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$ROOT/scripts/setup.sh"
BUILD=$(bash "$ROOT/scripts/build.sh")
cd "$BUILD"
ctest --output-on-failure --timeout 600 "$@"
