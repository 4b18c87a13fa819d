#!/usr/bin/env bash
# Draws the ratio table of one benchmark run as a bar chart (ours / peer, log scale, lower is
# better; bars start at 1, so a bar to the left is a win; a cross marks each target). Usage: bench/chart.sh RESULTS.json [OUT.svg]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
results=${1:?usage: bench/chart.sh RESULTS.json [OUT.svg]}
out=${2:-$here/../docs/benchmarks.svg}
data=$(mktemp)
trap 'rm -f "$data"' EXIT
# gnuplot reads columns split on tabs; a target of "-" becomes a missing point.
"$here/report.sh" "$results" --tsv | awk -F'\t' -v OFS='\t' '{ if ($3 == "-") $3 = "NaN"; print }' >"$data"
[ -s "$data" ] || { echo "chart: no ratios in $results" >&2; exit 1; }
rows=$(wc -l <"$data")
gnuplot <<GNUPLOT
set terminal ${TERMINAL:-svg} size 900,$((160 + 34 * rows)) font "sans,12" background "white"
set output "$out"
set datafile separator "\t"
set datafile missing "NaN"
set title "ours / peer, lower is better (bars start at 1)" noenhanced
set logscale x 10
set xrange [0.001:*]
set xtics ("0.001" 0.001, "0.01" 0.01, "0.1" 0.1, "0.5" 0.5, "1" 1, "2" 2, "5" 5, "10" 10)
set grid xtics
set yrange [$rows:-1]
set ytics nomirror
set style fill solid 0.7 border -1
set key below horizontal noenhanced
set ytics noenhanced
set arrow from 1, graph 0 to 1, graph 1 nohead dashtype 2 linecolor rgb "black"
plot "$data" using 2:0:(\$2 < 1 ? \$2 : 1):(\$2 < 1 ? 1 : \$2):(\$0 - 0.35):(\$0 + 0.35):ytic(1) \
       with boxxyerror linecolor rgb "#4878a8" title "ours / peer", \
     "" using (\$2 >= 1 ? \$2 : NaN):0:(sprintf("%.2f", \$2)) with labels left offset 1,0 notitle, \
     "" using (\$2 < 1 ? \$2 : NaN):0:(sprintf(\$2 < 0.1 ? "%.3f" : "%.2f", \$2)) with labels right offset -1,0 notitle, \
     "" using 3:0 with points pointtype 2 pointsize 1.5 linecolor rgb "#c03030" title "target"
GNUPLOT
echo "chart: $out"
