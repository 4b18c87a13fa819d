#!/usr/bin/env bash
# Measures the demo's processor cost: CPU seconds per second of wall time, sampled every
# half second from /proc while the demo runs with its input held open, then over the whole
# run. The workers poll their Tasks without pause while their tables hold jobs, so while jobs
# run the figure is about one processor per busy worker plus the jobs' own.
# Usage: bench/demo_cpu.sh [DEMO [SECONDS]]   (default build/bench/demo, 15 s)
set -euo pipefail
demo=${1:-build/bench/demo}
seconds=${2:-15}
ticks=$(getconf CLK_TCK)
fifo=$(mktemp -u)
mkfifo "$fifo"
trap 'rm -f "$fifo"' EXIT
"$demo" <"$fifo" >/dev/null &
pid=$!
exec 3>"$fifo"  # holds the demo's input open until we write the number

cpu() { awk -v t="$ticks" '{ print ($14 + $15) / t }' "/proc/$pid/stat"; }
now() { date +%s.%N; }
start=$(now)
first=$(cpu)
last=$first
lastTime=$start
echo "time_s  cpu_per_wall"
for _ in $(seq 1 $((2 * seconds))); do
  sleep 0.5
  c=$(cpu)
  t=$(now)
  awk -v c="$c" -v l="$last" -v t="$t" -v lt="$lastTime" -v s="$start" \
    'BEGIN { printf "%6.1f  %5.2f\n", t - s, (c - l) / (t - lt) }'
  last=$c
  lastTime=$t
done
awk -v c="$last" -v f="$first" -v t="$lastTime" -v s="$start" \
  'BEGIN { printf "whole run: %.2f CPU s over %.1f s wall = %.2f CPU s per wall s\n", c - f, t - s, (c - f) / (t - s) }'
echo 0 >&3
exec 3>&-
wait "$pid"
