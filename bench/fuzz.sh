#!/usr/bin/env bash
# Fuzzes the container readers with libFuzzer (clang, AddressSanitizer + UndefinedBehaviorSanitizer).
#   bench/fuzz.sh SECONDS [mkv|mp4 ...]      (default: both targets, one after the other)
# Each target runs on one core at low priority, starting from tests/fuzz/corpus/<target>; new inputs go to
# build-fuzz/corpus-<target>, failing inputs to build-fuzz/artifacts-<target>/ (copy them into
# tests/fuzz/corpus/<target>/ once mended, so that the test suite replays them).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:?usage: bench/fuzz.sh SECONDS [mkv|mp4 ...]}
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(mkv mp4)
out="$here/build-fuzz"
CC=clang CXX=clang++ cmake -S "$here/tests/fuzz/libfuzzer" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out" -j"$(nproc)" --target "${targets[@]/#/fuzz-}" >/dev/null
for t in "${targets[@]}"; do
  corpus="$out/corpus-$t"
  mkdir -p "$corpus" "$out/artifacts-$t"
  cp -n "$here/tests/fuzz/corpus/$t/"* "$corpus/" 2>/dev/null || true
  echo "== fuzz-$t for $seconds s"
  log="$out/fuzz-$t.log"
  status=0
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    nice -n 10 "$out/fuzz-$t" "$corpus" -max_total_time="$seconds" -rss_limit_mb=2560 -timeout=60 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$out/artifacts-$t/" >"$log" 2>&1 || status=$?
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|^#[0-9]+.*DONE' "$log" || tail -n 5 "$log"
  found=$(ls "$out/artifacts-$t" | wc -l)
  echo "fuzz-$t: exit $status, $found failing input(s) in $out/artifacts-$t"
done
