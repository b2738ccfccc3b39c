#!/usr/bin/env bash
# Builds the GGUF fuzz target with clang (ASan + UBSan + libFuzzer) in its own
# build tree and runs it for a bounded time over the writer's seed corpus.
#   fuzz/run-gguf-fuzz.sh [seconds=60] [build-dir=build-fuzz]
# Exits 77 (skipped) when clang is not installed, non-zero on any finding.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secs=${1:-60}
build=${2:-$root/build-fuzz}
if ! command -v clang++ >/dev/null 2>&1; then
  echo "clang++ not installed: fuzzing skipped"
  exit 77
fi
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link -fno-omit-frame-pointer"
if [[ ! -f "$build/build.ninja" ]]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVIK_FUZZ=ON -DTARVIK_BUILD_TESTS=OFF -DTARVIK_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS="$san" -DCMAKE_CXX_FLAGS="$san" >/dev/null
fi
cmake --build "$build" --target fuzz_gguf_manifest gguf_fuzz_seeds >/dev/null
corpus="$build/gguf-corpus"
seeds="$build/gguf-seeds"
rm -rf "$seeds"
"$build/fuzz/gguf_fuzz_seeds" "$seeds"
mkdir -p "$corpus" "$build/gguf-artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
exec "$build/fuzz/fuzz_gguf_manifest" -max_total_time="$secs" -max_len=65536 -rss_limit_mb=2048 \
  -timeout=10 -print_final_stats=1 -artifact_prefix="$build/gguf-artifacts/" "$corpus" "$seeds"
