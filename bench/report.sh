#!/usr/bin/env bash
# Turns the JSON of benchmark runs into tables, and keeps docs/benchmarks.md in step with the
# records it cites.
# Usage:
#   bench/report.sh RESULTS.json [--tsv]
#       default: a Markdown table with each figure, its ratio and its target;
#       --tsv:   label, ratio and target per row, for bench/chart.sh.
#   bench/report.sh --runs RESULTS.json...     when each run started, on what, under what load
#   bench/report.sh --targets RESULTS.json...  every target's figure, one column per run
#   bench/report.sh --chart RESULTS.json OUT.svg
#       the Markdown image line of that run's chart (drawn by --update, compared by --check)
#   bench/report.sh --page [PAGE]    PAGE (default docs/benchmarks.md) with its blocks made anew
#   bench/report.sh --update [PAGE]  the same, written back to PAGE, and its charts redrawn
#   bench/report.sh --check [PAGE]   fails, and shows the difference, unless PAGE's blocks and
#       charts are what its records give and bench/results/ holds no record that PAGE omits
# A block of the page is what one command above prints, between a line
# "<!-- bench/report.sh ARGS -->" and a line "<!-- end of bench/report.sh -->"; record and
# chart paths in ARGS are relative to the repository's top.
# With repetitions the median of each benchmark is used, else the mean of its iterations.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: bench/report.sh RESULTS.json [--tsv] | --runs|--targets RESULTS.json... |"
usage+=" --chart RESULTS.json OUT.svg | --page|--update|--check [PAGE]"
mode=table
case "${1:-}" in
  --runs | --targets | --chart | --page | --update | --check)
    mode=${1#--}
    shift
    ;;
  "" | -*)
    echo "$usage" >&2
    exit 2
    ;;
  *) [ "${2:-}" = "--tsv" ] && mode=tsv ;;
esac

# One line per benchmark and figure: name, figure, value. The name drops Google Benchmark's
# suffixes (/real_time, /iterations:1, ...), so "fan_out/ours" or "timed_jobs/ours/10k".
figures() {
  local results=$1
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
      (if .start_p99_us then ["start_p99_us", .start_p99_us] else empty end),
      (if .normal_started then ["normal_started", .normal_started] else empty end),
      (if .cpu_s then ["cpu_s", .cpu_s] else empty end),
      (if .addtask_max_us then ["addtask_max_us", .addtask_max_us] else empty end),
      (if .peak_rss_bytes_per_job then ["peak_rss_bytes_per_job", .peak_rss_bytes_per_job] else empty end),
      (if .threads_max then ["threads_max", .threads_max] else empty end),
      (if .pool_core_threads then ["pool_core_threads", .pool_core_threads] else empty end),
      (if .heap_bytes_per_job then ["heap_bytes_per_job", .heap_bytes_per_job] else empty end),
      (if .heap_blocks_per_job then ["heap_blocks_per_job", .heap_blocks_per_job] else empty end)
    ];
    .benchmarks as $all
    | ($all | map(select(.run_type == "aggregate" and .aggregate_name == "median"))) as $medians
    | (if ($medians | length) > 0 then $medians
       else $all | map(select(.run_type == "iteration" and (.error_occurred | not))) end)
    | group_by(key)[]
    | (.[0] | key) as $k
    | [.[] | figs[]] | group_by(.[0])[]
    | [$k, .[0][0], (map(.[1]) | add / length)] | @tsv' "$results"
  # The threads held are the worst repetition's, not the median: a run that made threads made
  # them, however many others did not.
  jq -r '
    def key: .run_name | split("/")
      | map(select(test("^(real_time|manual_time|process_time|iterations:[0-9]+|repeats:[0-9]+|threads:[0-9]+)$") | not))
      | join("/");
    .benchmarks | map(select(.run_type == "iteration" and .threads_max and (.error_occurred | not)))
    | group_by(key)[] | (.[0] | key) as $k
    | ([$k, "threads_max_worst", (map(.threads_max) | max)],
       (if .[0].pool_core_threads then [$k, "pool_core_threads", .[0].pool_core_threads] else empty end))
    | @tsv' "$results"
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
timer arm, ns/timer vs Asio	timers/ours	timers/asio	ns_per_item	1.0	ns
timer life, ns/timer vs Asio	timer_life/ours	timer_life/asio	ns_per_item	1.0	ns
timer lateness p50, us vs Asio	timers/ours	timers/asio	late_p50_us	-	us
timer lateness p99, us vs Asio	timers/ours	timers/asio	late_p99_us	-	us
cancel query, ns/turn vs stop_token	cancel_query/ours	cancel_query/stop_token	ns_per_item	1.2	ns
timed jobs, ns/job vs Asio reference	timed_jobs/ours/100k	timed_jobs/asio/100k	ns_per_item	1.0	ns
heap per live job, bytes vs Asio reference	timed_jobs_heap/ours	timed_jobs_heap/asio	heap_bytes_per_task	-	B
heap per live job, blocks vs Asio reference	timed_jobs_heap/ours	timed_jobs_heap/asio	heap_blocks_per_task	-	blocks
quick jobs, ns/job vs Asio post and countdown	quick_jobs/ours	quick_jobs/asio	ns_per_item	1.5	ns
quick jobs, busy polling off, ns/job vs Asio post and countdown	quick_jobs/ours_sleeping	quick_jobs/asio	ns_per_item	1.5	ns
submission, ns/addTask vs Asio post	submission/ours	submission/asio	ns_per_item	1.0	ns
submission with its result, ns/job vs Asio post of a packaged_task	submit_result/ours	submit_result/asio	ns_per_item	1.0	ns
cancelling a pending job, ns/job vs the job left to run	cancel_pending/ours	cancel_pending/ours_run	ns_per_item	-	ns
scale growth, ours: ns/job at 1M vs at 10k	timed_jobs/ours/10k	timed_jobs/ours/1M	ns_per_item	1.3	growth
scale growth, Asio reference: 1M vs 10k	timed_jobs/asio/10k	timed_jobs/asio/1M	ns_per_item	-	growth
CPU s per wall s, one sleeping job	poll_cost/ours	poll_cost/asio	cpu_per_wall	-	cpu
CPU s per wall s, one sleeping job, busy polling off	poll_cost/ours_sleeping	poll_cost/asio	cpu_per_wall	-	cpu
two processor-bound jobs, busy polling off vs own threads	processor_bound/ours_sleeping	processor_bound/threads	ns_per_item	-	ns
end-of-job handler, ns/job set vs unset	end_handler/set	end_handler/unset	ns_per_item	-	ns
Important job's start p99 beside processor-bound Normal jobs, us: Precedence vs Gate	important_start/precedence	important_start/gate	start_p99_us	-	us
quote service CPU, busy polling off vs a plain pool	quote_service/ours	quote_service/plain	cpu_s	1.2	s
quote service CPU, busy polling on vs a plain pool	quote_service/ours_polling	quote_service/plain	cpu_s	-	s
a million waiting jobs: submission, ns/job vs Asio co_spawn	waiting_jobs/ours	waiting_jobs/asio	ns_per_item	-	ns
a million waiting jobs: peak RSS per job vs Asio awaitables	waiting_jobs/ours	waiting_jobs/asio	peak_rss_bytes_per_job	1.0	B
a million waiting jobs: lateness p50 of their ends, us vs Asio	waiting_jobs/ours	waiting_jobs/asio	late_p50_us	-	us
a million waiting jobs: lateness p99 of their ends, us vs Asio	waiting_jobs/ours	waiting_jobs/asio	late_p99_us	-	us
a million waiting jobs: threads held at most vs Asio	waiting_jobs/ours	waiting_jobs/asio	threads_max_worst	-	threads
ROWS
}

# The ratio rows of one run: a Markdown table ("table"), label, ratio and target ("tsv"), or
# label, target, ratio and whether it is met, for the rows that have a target ("targets").
ratios() {
  local results=$1 how=$2
  awk -F'\t' -v mode="$how" '
    FNR == NR { value[$1 "\t" $2] = $3; next }
    function show(x, unit) {
      if (x == "") return "n/a"
      suffix = (unit == "growth") ? "" : " " unit
      if (unit == "us" || unit == "growth" || unit == "blocks") return sprintf("%.1f%s", x, suffix)
      if (unit == "cpu") return sprintf("%.2f", x)
      if (unit == "threads") return sprintf("%.0f threads", x)
      if (unit == "s") return sprintf("%.2f s", x)
      return sprintf(x >= 100 ? "%.0f%s" : "%.1f%s", x, suffix)
    }
    BEGIN { if (mode == "table") {
      print "| benchmark | ours | peer | ours / peer | target | met |"
      print "|---|---:|---:|---:|---:|:---:|" } }
    {
      # A run that predates one of our benchmarks has no row for it.
      if (mode != "tsv" && !(($2 "\t" $4) in value)) next
      label = $1; ours = value[$2 "\t" $4]; peer = value[$3 "\t" $4]; target = $5; unit = $6
      if (unit == "growth") {  # our figure at the largest size over the smallest
        small = ours; large = peer; ours = large; peer = small
      }
      ratio = (ours != "" && peer != "" && peer > 0 && unit != "cpu") ? ours / peer : ""
      met = (ratio == "" || target == "-") ? "" : (ratio <= target ? "yes" : "**no**")
      if (mode == "tsv") {
        if (ratio != "") printf "%s\t%.3f\t%s\n", label, ratio, target
      } else if (mode == "targets") {
        if (target != "-")
          printf "%s\t<= %s\t%s\t%s\n", label, target, (ratio == "" ? "n/a" : sprintf("%.2f", ratio)),
            (ratio != "" && ratio <= target ? "yes" : "no")
      } else {
        printf "| %s | %s | %s | %s | %s | %s |\n", label, show(ours, unit), show(peer, unit),
          (ratio == "" ? "n/a" : sprintf("%.2f", ratio)), (target == "-" ? "" : "<= " target), met
      }
    }' <(figures "$results") <(rows)
}

# The lateness, reaction and memory targets are absolute, not ratios: the lines under a run's
# table.
absolutes() {
  local results=$1 p99 big reaction heap start waiting jobheap
  p99=$(figures "$results" | awk -F'\t' '$1 == "timers/ours" && $2 == "late_p99_us" { print $3 }')
  [ -n "$p99" ] && awk -v p="$p99" 'BEGIN {
    printf "\n- Our timer lateness p99: %.0f us (target <= 1000 us: %s)\n", p, p <= 1000 ? "met" : "**not met**" }'
  big=$(figures "$results" | awk -F'\t' '$1 == "submission_beside_big_jobs/ours" { v[$2] = $3 }
    END { if ("addtask_p99_us" in v) print v["addtask_p99_us"], v["addtask_max_us"] }')
  [ -n "$big" ] && awk -v p="${big% *}" -v m="${big#* }" 'BEGIN {
    printf "- Our addTask while four 128 MiB jobs start: p99 %.0f us (target < 1000 us: %s), worst %.0f us\n", p, p < 1000 ? "met" : "**not met**", m }'
  reaction=$(figures "$results" | awk -F'\t' '$2 == "reaction_p50_us" { v[$1] = $3 }
    END { if ("reaction/ours_sleeping" in v) print v["reaction/ours_polling"], v["reaction/ours_sleeping"] }')
  [ -n "$reaction" ] && awk -v p="${reaction% *}" -v s="${reaction#* }" 'BEGIN {
    printf "- From a Task'"'"'s end to the next start, p50: %.0f us polling, %.0f us with busy polling off (target <= 50 us: %s)\n", p, s, s <= 50 ? "met" : "**not met**" }'
  start=$(figures "$results" | awk -F'\t' '$1 == "important_start/precedence" { v[$2] = $3 }
    END { if ("start_p99_us" in v) print v["start_p99_us"], v["normal_started"] }')
  [ -n "$start" ] && awk -v p="${start% *}" -v n="${start#* }" -v lead="${p99:+x}" 'BEGIN {
    printf "%s- Under Precedence, an Important job'"'"'s body starts within %.0f us of its submission, p99, while processor-bound Normal jobs fill their places (target <= 1000 us: %s); %.0f Normal jobs started meanwhile\n", lead == "" ? "\n" : "", p, p <= 1000 ? "met" : "**not met**", n }'
  waiting=$(figures "$results" | awk -F'\t' '$1 == "waiting_jobs/ours" { v[$2] = $3 }
    END { if ("threads_max_worst" in v) print v["threads_max_worst"], v["pool_core_threads"] }')
  [ -n "$waiting" ] && awk -v t="${waiting% *}" -v c="${waiting#* }" -v lead="${p99:+x}${start:+x}" 'BEGIN {
    printf "%s- A million waiting jobs: our process held %.0f threads at most, the pool having %.0f core threads (target <= the core threads + 8: %s)\n", lead == "" ? "\n" : "", t, c, t <= c + 8 ? "met" : "**not met**" }'
  jobheap=$(figures "$results" | awk -F'\t' '$1 == "suspended_job_heap/delay" { v[$2] = $3 }
    END { if ("heap_bytes_per_job" in v) print v["heap_bytes_per_job"], v["heap_blocks_per_job"] }')
  [ -n "$jobheap" ] && awk -v b="${jobheap% *}" -v n="${jobheap#* }" -v lead="${p99:+x}${start:+x}${waiting:+x}" 'BEGIN {
    printf "%s- Our heap per coroutine job waiting for a delay: %.0f B (target <= 400 B: %s) in %.1f blocks (target <= 4: %s)\n", lead == "" ? "\n" : "", b, b <= 400 ? "met" : "**not met**", n, n <= 4 ? "met" : "**not met**" }'
  heap=$(figures "$results" | awk -F'\t' '$1 == "timed_jobs_heap/ours" { v[$2] = $3 }
    END { if ("heap_bytes_per_task" in v) print v["heap_bytes_per_task"], v["heap_blocks_per_task"] }')
  [ -n "$heap" ] && awk -v b="${heap% *}" -v n="${heap#* }" 'BEGIN {
    printf "- Our heap per live Task: %.0f B (target <= 480 B: %s) in %.1f blocks (target <= 5: %s)\n", b, b <= 480 ? "met" : "**not met**", n, n <= 5 ? "met" : "**not met**" }'
  true
}

# The same absolute targets as label, target, figure and whether it is met.
absolute_targets() {
  figures "$1" | awk -F'\t' '
    { v[$1 "\t" $2] = $3 }
    function row(label, key, target, unit, strict) {
      if (!(key in v)) return
      x = v[key]
      printf "%s\t%s %s %s\t%.0f %s\t%s\n", label, strict ? "<" : "<=", target, unit, x, unit,
        (strict ? x < target : x <= target) ? "yes" : "no"
    }
    END {
      row("timer lateness p99, ours", "timers/ours\tlate_p99_us", 1000, "us", 0)
      row("addTask while four 128 MiB jobs start, p99", "submission_beside_big_jobs/ours\taddtask_p99_us", 1000, "us", 1)
      row("from a Task'"'"'s end to the next start, busy polling off, p50", "reaction/ours_sleeping\treaction_p50_us", 50, "us", 0)
      row("Important job start p99 under Precedence, processors busy", "important_start/precedence\tstart_p99_us", 1000, "us", 0)
      row("heap per live Task, bytes", "timed_jobs_heap/ours\theap_bytes_per_task", 480, "B", 0)
      row("heap per live Task, blocks", "timed_jobs_heap/ours\theap_blocks_per_task", 5, "blocks", 0)
      row("heap per coroutine job waiting for a delay, bytes", "suspended_job_heap/delay\theap_bytes_per_job", 400, "B", 0)
      row("heap per coroutine job waiting for a delay, blocks", "suspended_job_heap/delay\theap_blocks_per_job", 4, "blocks", 0)
      if ("waiting_jobs/ours\tthreads_max_worst" in v) {
        core = v["waiting_jobs/ours\tpool_core_threads"]
        t = v["waiting_jobs/ours\tthreads_max_worst"]
        printf "threads held by a million waiting jobs\t<= core + 8\t%.0f\t%s\n", t, t <= core + 8 ? "yes" : "no"
      }
    }'
}

# The name a page gives a run: its record's file name without the folder and ".json".
run_name() {
  local name=${1##*/}
  printf '%s' "${name%.json}"
}

# When and on what each run started, from the context that Google Benchmark records.
runs() {
  echo "| record | started (UTC) | load average at the start (1, 5, 15 min) | hardware threads | MHz |"
  echo "|---|---|---|---:|---:|"
  local results
  for results in "$@"; do
    jq -r '.context | [.date, (.load_avg | map(tostring) | join(" ")), .num_cpus, .mhz_per_cpu] | @tsv' \
      "$results" | awk -F'\t' -v file="$results" '{
        split($2, load, " ")
        printf "| `%s` | %s %s | %.1f, %.1f, %.1f | %s | %s |\n", file, substr($1, 1, 10),
          substr($1, 12, 5), load[1], load[2], load[3], $3, $4 }'
  done
}

# Every target's figure in each run, side by side; a missed one in bold.
targets() {
  local header="| figure | target |" rule="|---|---:|" results dir
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' RETURN
  local -a columns=()
  for results in "$@"; do
    header+=" $(run_name "$results") |"
    rule+="---:|"
    columns+=("$dir/${#columns[@]}")
    { ratios "$results" targets; absolute_targets "$results"; } >"${columns[-1]}"
  done
  printf '%s\n%s\n' "$header" "$rule"
  # One line per target: label, target, then each run's figure.
  awk -F'\t' '
    FNR == 1 { run++ }
    run == 1 { order[++n] = $1; target[$1] = $2 }
    { cell[$1, run] = ($4 == "yes") ? $3 : "**" $3 "**" }
    END {
      for (i = 1; i <= n; i++) {
        line = "| " order[i] " | " target[order[i]] " |"
        for (r = 1; r <= run; r++) line = line " " ((order[i], r) in cell ? cell[order[i], r] : "n/a") " |"
        print line
      }
    }' "${columns[@]}"
}

# The image line of a run's chart, its path relative to the page's folder.
chart() {
  local results=$1 svg=$2
  printf '![ours / peer per benchmark in %s, lower is better](%s)\n' "$(run_name "$results")" \
    "$(realpath -m --relative-to="${REPORT_PAGE_DIR:-.}" "$svg")"
}

begin_marker='<!-- bench/report.sh '
end_marker='<!-- end of bench/report.sh -->'

# The arguments of each block of a page, one block a line.
blocks() {
  sed -n "s|^${begin_marker}\(.*\) -->\$|\1|p" "$1"
}

# The page with each block between its markers made anew by the command its marker names.
render() {
  local page=$1 line arg inside=false
  local -a args
  while IFS= read -r line || [ -n "$line" ]; do
    if $inside; then
      if [ "$line" = "$end_marker" ]; then
        inside=false
        printf '%s\n' "$line"
      fi
      continue
    fi
    printf '%s\n' "$line"
    if [[ "$line" == "$begin_marker"*" -->" ]]; then
      line=${line#"$begin_marker"}
      read -ra args <<<"${line% -->}"
      case "${args[0]:-}" in
        --runs | --targets | --chart | *.json) ;;
        *)
          echo "$page: a block of bench/report.sh ${args[*]}: not a table this script makes" >&2
          return 1
          ;;
      esac
      for arg in "${args[@]}"; do
        if [[ "$arg" == *.json && ! -f "$arg" ]]; then
          echo "$page: a block cites $arg, which does not exist" >&2
          return 1
        fi
      done
      echo
      REPORT_PAGE_DIR=$(dirname "$page") bash "$here/report.sh" "${args[@]}" </dev/null
      echo
      inside=true
    fi
  done <"$page"
  if $inside; then
    echo "$page: a block has no \"$end_marker\"" >&2
    return 1
  fi
}

# Checks the page: its blocks, its charts, and that every record kept is one the page cites.
check() {
  local page=$1 status=0 rendered svg results
  rendered=$(mktemp)
  svg=$(mktemp --suffix=.svg)
  trap 'rm -f "$rendered" "$svg"' RETURN
  render "$page" >"$rendered" || return 1
  if ! diff -u "$page" "$rendered"; then
    echo "$page: its tables differ from its records (bash bench/report.sh --update writes them)" >&2
    status=1
  fi
  while read -r -a args; do
    [ "${args[0]}" = "--chart" ] || continue
    bash "$here/chart.sh" "${args[1]}" "$svg" >/dev/null
    if ! cmp -s "$svg" "${args[2]}"; then
      echo "${args[2]}: not the chart of ${args[1]} (bash bench/report.sh --update draws it)" >&2
      status=1
    fi
  done < <(blocks "$page")
  for results in bench/results/*.json; do
    [ -e "$results" ] || continue
    if ! grep -qF -- " $results" <(blocks "$page" | sed 's/^/ /'); then
      echo "$results: cited by no block of $page (remove it, or cite it)" >&2
      status=1
    fi
  done
  [ "$status" -eq 0 ] && echo "$page: its tables and charts agree with their records in bench/results/"
  return "$status"
}

case "$mode" in
  table)
    ratios "$1" table
    absolutes "$1"
    ;;
  tsv) ratios "$1" tsv ;;
  runs) runs "$@" ;;
  targets) targets "$@" ;;
  chart)
    [ $# -eq 2 ] || { echo "$usage" >&2; exit 2; }
    chart "$1" "$2"
    ;;
  page | update | check)
    page=$(realpath "${1:-$here/../docs/benchmarks.md}")
    cd "$here/.."
    page=$(realpath --relative-to=. "$page")
    case "$mode" in
      page) render "$page" ;;
      update)
        if ! render "$page" >"$page.new"; then
          rm -f "$page.new"
          exit 1
        fi
        mv "$page.new" "$page"
        while read -r -a args; do
          if [ "${args[0]}" = "--chart" ]; then
            bash bench/chart.sh "${args[1]}" "${args[2]}"
          fi
        done < <(blocks "$page")
        ;;
      check) check "$page" ;;
    esac
    ;;
esac
