#!/usr/bin/env bash
# Default full runs interleaved with sysbench, to tell the run's own noise from the host's: before
# each run, sysbench's CPU test (one thread, pinned to the bench CPU, 8 s) reads the host's speed
# the same way every time. Prints one row a run (the time, sysbench's events/s, the index, its
# verdict and rounds, and every subtest's single-thread rate), then each column's coefficient of
# variation over the runs. Where the index moved and sysbench did not, the subtests that moved
# tell which kind of work slowed. A benchmark, not a test: its figures depend on the machine.
# Usage: tools/interleaved.sh [BINARY] [RUNS] [extra tallyfox options]
# The runs' streams are kept in $INTERLEAVED_DIR when it is set.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/common.sh
bin=${1:-build/release/tallyfox}
runs=${2:-8}
shift $(( $# < 2 ? $# : 2 ))
for tool in jq sysbench taskset; do
  command -v "$tool" >/dev/null || { echo "tools/interleaved.sh: needs $tool (apt-get install sysbench jq util-linux)" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "tools/interleaved.sh: no binary at $bin (build the release preset first)" >&2; exit 1; }
runs_folder "${INTERLEAVED_DIR:-}"
trap 'exit 130' INT TERM
# The bench CPU of a default run: the first CPU of the machine.
cpu=$(taskset -pc $$ | sed 's/.*: //; s/[-,].*//')

names=""
for ((i = 1; i <= runs; i++)); do
  sb=$(taskset -c "$cpu" sysbench cpu --threads=1 --time=8 run 2>/dev/null | awk '/events per second/ {print $4}')
  f=$(printf '%s/run%02d.ndjson' "$dir" "$i")
  when=$(date -u +%H:%M)
  "$bin" --full --yes --json "$@" </dev/null >"$f" 2>/dev/null || true
  jq -e 'select(.event == "result")' "$f" >/dev/null || { echo "run $i: no result" >&2; exit 1; }
  [ -n "$names" ] || names=$(jq -r 'select(.event == "result") | [.subtests[].name] | join(" ")' "$f")
  [ "$i" = 1 ] && printf '%-4s %-5s %9s %8s %-11s %6s %s\n' run UTC sysbench index verdict rounds "$names"
  jq -r --arg i "$i" --arg when "$when" --arg sb "${sb:-0}" 'select(.event == "result")
    | (if .index.mt > 0 then .index.mt else .index.st end) as $x
    | [$i, $when, $sb, ($x // 0), .verdict, "\(.convergence.rounds)\(if .convergence.converged == 1 then "c" else "" end)"]
      + [.subtests[] | (.st // 0)] | @tsv' "$f"
done | tee "$dir/table.tsv" | awk -F'\t' '
  NR == 1 { print; next }
  { printf "%-4s %-5s %9s %8.1f %-11s %6s", $1, $2, $3, $4, $5, $6
    for (k = 7; k <= NF; k++) printf " %9.2f", $k
    printf "\n"
    n++; for (k = 3; k <= NF; k++) if (k != 5 && k != 6) { s[k] += $k; q[k] += $k * $k }; last = NF }
  END {
    printf "CV %%            "
    for (k = 3; k <= last; k++) {
      if (k == 5 || k == 6) { printf k == 5 ? " %-11s" : " %6s", ""; continue }
      m = s[k] / n; v = (q[k] - n * m * m) / (n - 1)
      printf (k <= 4 ? " %8.2f" : " %9.2f"), (m > 0 && v > 0) ? sqrt(v) / m * 100 : 0
    }
    printf "\n" }'
