#!/usr/bin/env bash
# Prints the ratio table (ours / peer, lower is better) from the JSON of one benchmark run.
# Usage: bench/report.sh RESULTS.json [--tsv]
#   default: a Markdown table with each figure, its ratio and its target;
#   --tsv:   label, ratio and target per row, for bench/chart.sh.
# With repetitions the median of each benchmark is used, else the mean of its iterations.
set -euo pipefail
results=${1:?usage: bench/report.sh RESULTS.json [--tsv]}
mode=table
[ "${2:-}" = "--tsv" ] && mode=tsv

# One line per benchmark and figure: name, figure, value. The name drops Google Benchmark's
# suffixes (/real_time, /iterations:1, ...), so "fan_out/ours" or "timed_jobs/ours/10k".
figures() {
  jq -r '
    def key: .run_name | split("/")
      | map(select(test("^(real_time|manual_time|process_time|iterations:[0-9]+|repeats:[0-9]+|threads:[0-9]+)$") | not))
      | join("/");
    def figs: [
      (if .items_per_second then ["ns_per_item", 1e9 / .items_per_second] else empty end),
      (if .late_p50_us then ["late_p50_us", .late_p50_us] else empty end),
      (if .late_p99_us then ["late_p99_us", .late_p99_us] else empty end),
      (if .heap_bytes_per_task then ["heap_bytes_per_task", .heap_bytes_per_task] else empty end),
      (if .heap_blocks_per_task then ["heap_blocks_per_task", .heap_blocks_per_task] else empty end),
      (if .cpu_per_wall then ["cpu_per_wall", .cpu_per_wall] else empty end),
      (if .addtask_p99_us then ["addtask_p99_us", .addtask_p99_us] else empty end),
      (if .reaction_p50_us then ["reaction_p50_us", .reaction_p50_us] else empty end),
      (if .addtask_max_us then ["addtask_max_us", .addtask_max_us] else empty end)
    ];
    .benchmarks as $all
    | ($all | map(select(.run_type == "aggregate" and .aggregate_name == "median"))) as $medians
    | (if ($medians | length) > 0 then $medians
       else $all | map(select(.run_type == "iteration" and (.error_occurred | not))) end)
    | group_by(key)[]
    | (.[0] | key) as $k
    | [.[] | figs[]] | group_by(.[0])[]
    | [$k, .[0][0], (map(.[1]) | add / length)] | @tsv' "$results"
}

# The rows: label, our benchmark, the peer's, the figure, the target ratio ("-": none, for
# reading only), and the unit the figure is shown in. A "growth" row compares two sizes of one
# runner: its columns are the largest size and the smallest, its ratio the first over the
# second. A "cpu" row has no ratio: the peer's figure is close to zero.
rows() {
  cat <<'ROWS'
fan-out, ns/task vs oneTBB	fan_out/ours	fan_out/tbb	ns_per_item	1.0	ns
fan-out, ns/task vs Asio	fan_out/ours	fan_out/asio	ns_per_item	-	ns
chain, ns/hop vs oneTBB	chain/ours	chain/tbb	ns_per_item	1.0	ns
chain, ns/hop vs Asio	chain/ours	chain/asio	ns_per_item	-	ns
co_await chain, ns/level vs Asio awaitables	co_await_chain/ours	co_await_chain/asio	ns_per_item	1.0	ns
co_await chain, ns/level vs a then() hop	co_await_chain/ours	chain_then/ours	ns_per_item	-	ns
timer arm, ns/timer vs Asio	timers/ours	timers/asio	ns_per_item	-	ns
timer life, ns/timer vs Asio	timer_life/ours	timer_life/asio	ns_per_item	1.0	ns
timer lateness p50, us vs Asio	timers/ours	timers/asio	late_p50_us	-	us
timer lateness p99, us vs Asio	timers/ours	timers/asio	late_p99_us	-	us
cancel query, ns/turn vs stop_token	cancel_query/ours	cancel_query/stop_token	ns_per_item	1.2	ns
timed jobs, ns/job vs Asio reference	timed_jobs/ours/100k	timed_jobs/asio/100k	ns_per_item	1.0	ns
heap per live job, bytes vs Asio reference	timed_jobs_heap/ours	timed_jobs_heap/asio	heap_bytes_per_task	-	B
heap per live job, blocks vs Asio reference	timed_jobs_heap/ours	timed_jobs_heap/asio	heap_blocks_per_task	-	blocks
submission, ns/addTask vs Asio post	submission/ours	submission/asio	ns_per_item	1.0	ns
scale growth, ours: ns/job at 1M vs at 10k	timed_jobs/ours/10k	timed_jobs/ours/1M	ns_per_item	1.3	growth
scale growth, Asio reference: 1M vs 10k	timed_jobs/asio/10k	timed_jobs/asio/1M	ns_per_item	-	growth
CPU s per wall s, one sleeping job	poll_cost/ours	poll_cost/asio	cpu_per_wall	-	cpu
CPU s per wall s, one sleeping job, busy polling off	poll_cost/ours_sleeping	poll_cost/asio	cpu_per_wall	-	cpu
two processor-bound jobs, busy polling off vs own threads	processor_bound/ours_sleeping	processor_bound/threads	ns_per_item	-	ns
end-of-job handler, ns/job set vs unset	end_handler/set	end_handler/unset	ns_per_item	-	ns
ROWS
}

awk -F'\t' -v mode="$mode" '
  FNR == NR { value[$1 "\t" $2] = $3; next }
  function show(x, unit) {
    if (x == "") return "n/a"
    suffix = (unit == "growth") ? "" : " " unit
    if (unit == "us" || unit == "growth" || unit == "blocks") return sprintf("%.1f%s", x, suffix)
    if (unit == "cpu") return sprintf("%.2f", x)
    return sprintf(x >= 100 ? "%.0f%s" : "%.1f%s", x, suffix)
  }
  BEGIN { if (mode == "table") {
    print "| benchmark | ours | peer | ours / peer | target | met |"
    print "|---|---:|---:|---:|---:|:---:|" } }
  {
    label = $1; ours = value[$2 "\t" $4]; peer = value[$3 "\t" $4]; target = $5; unit = $6
    if (unit == "growth") {  # our figure at the largest size over the smallest
      small = ours; large = peer; ours = large; peer = small
    }
    ratio = (ours != "" && peer != "" && peer > 0 && unit != "cpu") ? ours / peer : ""
    met = (ratio == "" || target == "-") ? "" : (ratio <= target ? "yes" : "**no**")
    if (mode == "tsv") {
      if (ratio != "") printf "%s\t%.3f\t%s\n", label, ratio, target
    } else {
      printf "| %s | %s | %s | %s | %s | %s |\n", label, show(ours, unit), show(peer, unit),
        (ratio == "" ? "n/a" : sprintf("%.2f", ratio)), (target == "-" ? "" : "<= " target), met
    }
  }' <(figures) <(rows)

# The lateness, reaction and memory targets are absolute, not ratios.
if [ "$mode" = "table" ]; then
  p99=$(figures | awk -F'\t' '$1 == "timers/ours" && $2 == "late_p99_us" { print $3 }')
  [ -n "$p99" ] && awk -v p="$p99" 'BEGIN {
    printf "\nOur timer lateness p99: %.0f us (target <= 1000 us: %s)\n", p, p <= 1000 ? "met" : "**not met**" }'
  big=$(figures | awk -F'\t' '$1 == "submission_beside_big_jobs/ours" { v[$2] = $3 }
    END { if ("addtask_p99_us" in v) print v["addtask_p99_us"], v["addtask_max_us"] }')
  [ -n "$big" ] && awk -v p="${big% *}" -v m="${big#* }" 'BEGIN {
    printf "Our addTask while four 128 MiB jobs start: p99 %.0f us (target < 1000 us: %s), worst %.0f us\n", p, p < 1000 ? "met" : "**not met**", m }'
  reaction=$(figures | awk -F'\t' '$2 == "reaction_p50_us" { v[$1] = $3 }
    END { if ("reaction/ours_sleeping" in v) print v["reaction/ours_polling"], v["reaction/ours_sleeping"] }')
  [ -n "$reaction" ] && awk -v p="${reaction% *}" -v s="${reaction#* }" 'BEGIN {
    printf "From a Task'"'"'s end to the next start, p50: %.0f us polling, %.0f us with busy polling off (target <= 50 us: %s)\n", p, s, s <= 50 ? "met" : "**not met**" }'
  heap=$(figures | awk -F'\t' '$1 == "timed_jobs_heap/ours" { v[$2] = $3 }
    END { if ("heap_bytes_per_task" in v) print v["heap_bytes_per_task"], v["heap_blocks_per_task"] }')
  [ -n "$heap" ] && awk -v b="${heap% *}" -v n="${heap#* }" 'BEGIN {
    printf "Our heap per live Task: %.0f B (target <= 480 B: %s) in %.1f blocks (target <= 5: %s)\n", b, b <= 480 ? "met" : "**not met**", n, n <= 5 ? "met" : "**not met**" }'
  true
fi
