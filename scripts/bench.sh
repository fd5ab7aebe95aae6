#!/usr/bin/env bash
# Builds and runs the benchmarks; each prints its own figures.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$ROOT/scripts/setup.sh" >&2
BUILD=$(bash "$ROOT/scripts/build.sh" velko_bench_processor velko_bench_basic_pitch)

echo "== audio path (processBlock)"
"$BUILD/tests/velko_bench_processor" --benchmark_counters_tabular=true "$@"

echo "== note model (takes a couple of minutes: the TensorFlow.js run is slow)"
node "$ROOT/tools/bench-note-model.mjs" "$BUILD"
