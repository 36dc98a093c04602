#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/, the fuzz preset: clang 16 with libFuzzer and the address and
# undefined-behaviour sanitizers) and runs each one after the other for a while, over its seeds in
# fuzz/corpus/<target>/ and the inputs earlier runs kept in build/fuzz/corpus/<target>/. Fails when
# a target crashes or finds a disagreement; the input that shows it is kept in build/fuzz/findings/.
# The targets run side by side, each on one core, at most as many at once as the machine has cores.
# Usage: scripts/fuzz.sh [seconds per target, default 5] [target ...] (default: every target)
#        scripts/fuzz.sh build (builds the targets and runs none)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
build_only=0
if [[ "$seconds" == build ]]; then build_only=1; seconds=0; fi
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: scripts/fuzz.sh [seconds per target] [target ...] | build" >&2; exit 2; }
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
[[ "$build_only" -eq 0 ]] || exit 0

# The GDT reader is built for AVX2, BMI and POPCNT in this tree (fuzz/CMakeLists.txt says why).
wide=1
for flag in avx2 bmi1 bmi2 popcnt; do grep -qw "$flag" /proc/cpuinfo || wide=0; done

export UBSAN_OPTIONS=print_stacktrace=1
# The sanitizers' reports name functions and lines only with the symbolizer of their own version.
if [[ -x /usr/bin/llvm-symbolizer-16 ]]; then export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-16; fi
mkdir -p "$tree/findings"
fuzz_one() {  # target: runs it, its log in $tree/<target>.log; fails on a finding
  local target=$1 kept="$tree/corpus/$1"
  mkdir -p "$kept"
  # New inputs go to the first folder, so the seeds in the tree stay as they are.
  "$tree/fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$tree/findings/$target-" "$kept" "fuzz/corpus/$target" >"$tree/$target.log" 2>&1
}
declare -A pid=() rc=()
run=()
done_upto=0
reap() { local target=${run[$done_upto]}; rc[$target]=0; wait "${pid[$target]}" || rc[$target]=$?; done_upto=$((done_upto + 1)); }
for target in "${targets[@]}"; do
  [[ -d "fuzz/corpus/$target" ]] || { echo "no seeds for $target in fuzz/corpus/" >&2; exit 1; }
  if [[ "$target" == gdt_* && "$wide" -eq 0 ]]; then
    echo "$target: skipped, this machine lacks AVX2, BMI or POPCNT"
    continue
  fi
  if [[ $((${#run[@]} - done_upto)) -ge $(nproc) ]]; then reap; fi
  fuzz_one "$target" &
  pid[$target]=$!
  run+=("$target")
done
while [[ "$done_upto" -lt ${#run[@]} ]]; do reap; done
status=0
for target in "${run[@]}"; do
  out="$tree/$target.log"
  if [[ "${rc[$target]}" -eq 0 ]]; then
    echo "$target: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out" | grep -o '[0-9]*$') runs in ${seconds} s, no finding"
  else
    status=1
    grep -v -e '^#[0-9]' -e '^INFO:' -e '^	NEW_FUNC' "$out" | tail -n 40 >&2
    echo "$target: FINDING (log: $out; input: $(ls -t "$tree/findings/$target-"* 2>/dev/null | head -n 1))" >&2
  fi
done
exit "$status"
