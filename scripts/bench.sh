#!/usr/bin/env bash
# Builds and runs the benchmarks; each prints its own figures.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$ROOT/scripts/setup.sh" >&2
BUILD=$(bash "$ROOT/scripts/build.sh" velko_bench_processor velko_bench_basic_pitch velko_bench_prepare velko_bench_levels VelkoEngine Velko_Standalone)
ENGINE=$(find "$BUILD/VelkoEngine_artefacts" -type f -perm -u+x \( -name velko-engine -o -name VelkoEngine \) | head -n 1)

echo "== audio path (processBlock)"
"$BUILD/bench/velko_bench_processor" --benchmark_counters_tabular=true "$@"

echo "== note model (takes a couple of minutes: the TensorFlow.js run is slow)"
node "$ROOT/bench/bench-note-model.mjs" "$BUILD"

echo "== decode + preparation of 3-minute stereo 44.1 kHz files"
FIXTURES=$(mktemp -d)
trap 'rm -rf "$FIXTURES"' EXIT
SIGNAL="0.3*sin(2*PI*220*t)+0.2*sin(2*PI*329.63*t)+0.05*sin(2*PI*1760*t)|0.3*sin(2*PI*277.18*t)+0.2*sin(2*PI*440*t)"
for ext in wav flac mp3 m4a; do
    ffmpeg -v error -f lavfi -i "aevalsrc=$SIGNAL:s=44100:d=180" -ac 2 "$FIXTURES/three-minutes.$ext"
done
# One process per file, as the engine runs one job per process: memory figures stay independent.
PREPARE=$(find "$BUILD" -type f -name velko_bench_prepare | head -n 1)
for ext in wav flac mp3 m4a; do
    "$PREPARE" "$FIXTURES/three-minutes.$ext"
done

echo "== velko end to end: the demo clip and three minutes of piano (several minutes: TensorFlow.js again)"
node "$ROOT/bench/bench-velko.mjs" "$ENGINE"

echo "== \"Instrumental only\": stem separation with a stand-in model of the real dimensions (several minutes)"
node "$ROOT/bench/bench-stems.mjs" "$ENGINE"

echo "== memory on a 2.5 GB file (velko and its engine)"
node "$ROOT/bench/bench-long-file.mjs" "$ENGINE"

echo "== note accuracy on FluidSynth renders of General MIDI instruments (a tuning set and a held-out set)"
node "$ROOT/bench/accuracy-gm.mjs" "$ENGINE" --investigate

echo "== the model's input level and smoothing over time, on clean, roomy and dynamic renders (about five minutes)"
node "$ROOT/bench/level-rules.mjs" "$(find "$BUILD/bench" -type f -perm -u+x -name velko_bench_levels | head -n 1)"

echo "== the page's in-page engine per TensorFlow.js backend: Chromium, then the real editor (WebKitGTK, 4 s clip)"
node "$ROOT/bench/bench-fallback.mjs" "$ENGINE"
bash "$ROOT/tests/scripts/standalone-fallback.sh" "$(find "$BUILD/Velko_artefacts" -type f -perm -u+x -name Velko | head -n 1)" \
    "$FIXTURES/fallback" wasm cpu webgl | grep -e 'fallback backend' -e 'fallback bench' -e 'fallback same'

echo "== batch conversion: twenty ten-second files through the real editor, beside velko"
bash "$ROOT/tests/scripts/standalone-batch.sh" "$(find "$BUILD/Velko_artefacts" -type f -perm -u+x -name Velko | head -n 1)" \
    "$ENGINE" "$FIXTURES/batch" --throughput | grep -e 'files per minute' -e 'agrees'

echo "== the page in the real editor: boot, reshape with 2,000 notes, native acceptance of large drops"
bash "$ROOT/tests/scripts/standalone-page.sh" "$(find "$BUILD/Velko_artefacts" -type f -perm -u+x -name Velko | head -n 1)" \
    "$FIXTURES/page" --acceptance | grep -e 'e2e boot' -e 'e2e reshape' -e 'e2e accept'
