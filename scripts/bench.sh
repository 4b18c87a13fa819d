#!/usr/bin/env bash
# Builds the benchmarks (bench preset) and runs ours and the peers' (oneTBB, Boost.Asio) back to
# back in one process, then prints the ratio table (ours / peer, lower is better).
# Usage: scripts/bench.sh [--tiny] [--loaded | --beside=N [--cpus=LIST]] [Google Benchmark flags...]
#   --tiny:     every workload at a thousandth of its size, one repetition (what CI runs).
#   --loaded:   the same table on a loaded machine: one busy-looping process per hardware thread
#               competes with the benchmarks from start to end (the script starts and ends them).
#   --beside=N: the same table beside N busy-looping processes, the benchmarks and the load all
#               pinned to the processors LIST (taskset's list; default 0,1): a user's server
#               whose processors other programs also use. --cpus=LIST alone pins the benchmarks
#               without a load, for the same table idle on those processors.
# The JSON goes to build/bench/results.json, results-loaded.json with --loaded, or
# results-beside-N.json with --beside=N (THREADMANAGER_BENCH_OUT overrides); bench/chart.sh
# draws it.
set -euo pipefail
cd "$(dirname "$0")/.."
# The package installation and the build write to a log, shown only when they fail, so that
# what this prints is the benchmarks' own output and the table.
mkdir -p build
log=build/bench-setup.log
echo "installing what is missing and building the bench preset (log: $log)"
if ! {
  bash scripts/setup.sh libbenchmark-dev libtbb-dev libboost-dev gnuplot-nox jq &&
    cmake --preset bench &&
    cmake --build --preset bench --target threadmanager_bench threadmanager_heap_bench
} >"$log" 2>&1 </dev/null; then
  cat "$log" >&2
  exit 1
fi

flags=(--benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
  --benchmark_display_aggregates_only=true)
loaded=false
beside=0
cpus=0,1
pinned=false
while [ $# -gt 0 ]; do
  case "$1" in
    --tiny)
      export THREADMANAGER_BENCH_SCALE=0.001
      flags=(--benchmark_min_time=0.001)
      ;;
    --loaded) loaded=true ;;
    --beside=*)
      beside=${1#--beside=}
      [[ "$beside" =~ ^[0-9]+$ ]] || { echo "--beside wants a number of processes" >&2; exit 2; }
      ;;
    --cpus=*)
      cpus=${1#--cpus=}
      pinned=true
      ;;
    *) break ;;
  esac
  shift
done
out=${THREADMANAGER_BENCH_OUT:-build/bench/results.json}
pin=()
if [ "$beside" -gt 0 ]; then
  $loaded && { echo "--loaded and --beside exclude each other" >&2; exit 2; }
  [ -n "${THREADMANAGER_BENCH_OUT:-}" ] || out=build/bench/results-beside-$beside.json
  pin=(taskset -c "$cpus")
  flags+=(--benchmark_context=beside="$beside",cpus="${cpus//,/+}")
  load=()
  trap 'kill "${load[@]}" 2>/dev/null || true' EXIT
  for _ in $(seq "$beside"); do
    taskset -c "$cpus" sh -c 'while :; do :; done' &
    load+=($!)
  done
  echo "beside: ${#load[@]} busy-looping processes on processors $cpus, where the benchmarks run"
fi
if $pinned && [ "$beside" -eq 0 ]; then
  pin=(taskset -c "$cpus")
  flags+=(--benchmark_context=beside=0,cpus="${cpus//,/+}")
fi
echo "hardware threads: $(nproc), usable: $("${pin[@]}" nproc)"
if $loaded; then
  [ -n "${THREADMANAGER_BENCH_OUT:-}" ] || out=build/bench/results-loaded.json
  load=()
  trap 'kill "${load[@]}" 2>/dev/null || true' EXIT
  for _ in $(seq "$(nproc)"); do
    sh -c 'while :; do :; done' &
    load+=($!)
  done
  echo "loaded: ${#load[@]} busy-looping processes compete"
fi
# The timings and the heap figures come from two binaries (bench/CMakeLists.txt), one after
# the other; their records make one, under the context of the first.
heap_out=$out.heap
"${pin[@]}" build/bench/bench/threadmanager_bench "${flags[@]}" \
  --benchmark_out="$out" --benchmark_out_format=json "$@"
"${pin[@]}" build/bench/bench/threadmanager_heap_bench "${flags[@]}" \
  --benchmark_out="$heap_out" --benchmark_out_format=json "$@"
jq -s 'reduce .[] as $run (null; if . == null then $run else .benchmarks += $run.benchmarks end)' \
  "$out" "$heap_out" >"$out.all"
mv "$out.all" "$out"
rm "$heap_out"
echo
bash bench/report.sh "$out"
