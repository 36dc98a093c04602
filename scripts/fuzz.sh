#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/, the fuzz preset: clang 16 with libFuzzer and the address and
# undefined-behaviour sanitizers) and runs each one after the other for a while, over its seeds in
# fuzz/corpus/<target>/ and the inputs earlier runs kept in build/fuzz/corpus/<target>/. Fails when
# a target crashes or finds a disagreement; the input that shows it is kept in build/fuzz/findings/.
# Usage: scripts/fuzz.sh [seconds per target, default 5] [target ...] (default: every target)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: scripts/fuzz.sh [seconds per target] [target ...]" >&2; exit 2; }
shift || true
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
command -v clang++-16 >/dev/null 2>&1 || { echo "clang++-16 is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

tree=build/fuzz
mkdir -p "$tree"
log="$tree/build.log"
if ! { cmake --preset fuzz && cmake --build --preset fuzz -j "$(nproc)"; } >"$log" 2>&1; then
  tail -n 60 "$log" >&2
  echo "fuzz build failed (whole log: $log)" >&2
  exit 1
fi

# The GDT reader is built for AVX2, BMI and POPCNT in this tree (fuzz/CMakeLists.txt says why).
wide=1
for flag in avx2 bmi1 bmi2 popcnt; do grep -qw "$flag" /proc/cpuinfo || wide=0; done

export UBSAN_OPTIONS=print_stacktrace=1
# The sanitizers' reports name functions and lines only with the symbolizer of their own version.
if [[ -x /usr/bin/llvm-symbolizer-16 ]]; then export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-16; fi
mkdir -p "$tree/findings"
status=0
for target in "${targets[@]}"; do
  [[ -d "fuzz/corpus/$target" ]] || { echo "no seeds for $target in fuzz/corpus/" >&2; exit 1; }
  if [[ "$target" == gdt_* && "$wide" -eq 0 ]]; then
    echo "$target: skipped, this machine lacks AVX2, BMI or POPCNT"
    continue
  fi
  kept="$tree/corpus/$target"
  mkdir -p "$kept"
  out="$tree/$target.log"
  # New inputs go to the first folder, so the seeds in the tree stay as they are.
  if "$tree/fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$tree/findings/$target-" "$kept" "fuzz/corpus/$target" >"$out" 2>&1; then
    echo "$target: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out" | grep -o '[0-9]*$') runs in ${seconds} s, no finding"
  else
    status=1
    grep -v -e '^#[0-9]' -e '^INFO:' -e '^	NEW_FUNC' "$out" | tail -n 40 >&2
    echo "$target: FINDING (log: $out; input: $(ls -t "$tree/findings/$target-"* 2>/dev/null | head -n 1))" >&2
  fi
done
exit "$status"
