# --fleet over a committed synthetic fleet: machines grouped, each judged against the rest of its
# group, a slow machine told from a disturbed one, and bad files named while the rest is judged.
source "$(dirname "$0")/lib.bash"
F=$(realpath "$FIXTURES/fleet")
export LC_ALL=C.UTF-8

out=$("$BIN" --fleet "$F" 2>"$WORK/err"); status=$?
check "a machine slower than its group: status 3" [ "$status" = 3 ]
check "two CPU models and the probe: three groups" grep -q '^tallyfox fleet: 11 saved runs in 3 groups' <<<"$out"
check "the cut file is named, with its line, and the rest judged" \
  grep -Eq '^tallyfox: --fleet: .*/cut\.ndjson line [0-9]+: cut short' "$WORK/err"
check "node-5: slower than its group, and clean" grep -Eq '^  node-5 .* clean .* SLOWER than its group' <<<"$out"
check "node-5: what sets it apart (governor, microcode, its slowest subtest)" \
  grep -Eq 'governor powersave \(7 of 8: performance\), microcode 0xa0011d1 \(7 of 8: 0xa0011d5\), slowest in sha256 soft' <<<"$out"
check "node-6: as slow, but contended: disturbed, measure again" grep -Eq '^  node-6 .* contended .* disturbed: measure again' <<<"$out"
check "node-7: within noise" grep -Eq '^  node-7 .* within noise$' <<<"$out"
check "node-8: three rounds, noise unknown" grep -Eq '^  node-8 .* noise unknown' <<<"$out"
check "the twins: within noise" [ "$(grep -cE '^  node-[1-4] .* within noise$' <<<"$out")" = 4 ]
check "the other CPU model: its own group of two" grep -Eq '^group [0-9]: Other CPU · 2 CPUs · quiesce rt · ref v1 · 2 machines$' <<<"$out"
check "the probe: no index, judged against nothing" grep -Eq '^  node-9 .* no index \(a probe\)' <<<"$out"
check "worst first within a group" bash -c '[ "$(grep -E "^  node-" <<<"$1" | head -1 | awk "{print \$1}")" = node-5 ]' _ "$out"

# A run on one CPU has a single-thread index only: it is no twin of the all-core runs.
mkdir "$WORK/one-cpu" && cp "$F"/node-[1-4].ndjson "$WORK/one-cpu/"
jq -c 'if .event == "round" then .index_mt = 0 elif .event == "subtest" then .mt = 0
  elif .event == "result" then .index.mt = 0 | .cpus_used = 1 | .subtests[].mt = 0 else . end' \
  "$F/node-7.ndjson" >"$WORK/one-cpu/node-7.ndjson"
out=$("$BIN" --fleet "$WORK/one-cpu" 2>"$WORK/err"); status=$?
check "one CPU's single-thread index: a group of its own, status 0 ($status)" \
  bash -c '[ "$1" = 0 ] && grep -q "^tallyfox fleet: 5 saved runs in 2 groups" <<<"$2"' _ "$status" "$out"

# Above the slowdown: with --fleet-min 10 an 8 % slower machine is no longer slower.
"$BIN" --fleet "$F" --fleet-min 10 >/dev/null 2>&1; status=$?
check "--fleet-min 10: nothing slower, status 0" [ "$status" = 0 ]

json=$("$BIN" --fleet "$F" --json 2>/dev/null)
check "--json: one fleet object" jq -e '.event == "fleet" and .runs == 11 and (.groups | length) == 3' <<<"$json"
check "--json: node-5 slower, node-6 disturbed" jq -e '[.groups[].machines[] | select(.host == "node-5" or .host == "node-6") | .judgement] == ["slower", "disturbed"]' <<<"$json"

"$BIN" --fleet "$F" --fleet-peers "$WORK/peers.tsv" >/dev/null 2>&1
check "--fleet-peers: the group medians and the slower machine, value TAB label" \
  bash -c 'grep -Eq "^[0-9]+	median of 8 × Test CPU$" "$1" && grep -Eq "^[0-9]+	node-5$" "$1"' _ "$WORK/peers.tsv"

"$BIN" --fleet "$WORK/none.ndjson" >/dev/null 2>"$WORK/err"; status=$?
check "nothing readable: status 1, said on one line" bash -c '[ "$1" = 1 ] && grep -q "no saved run could be read" "$2"' _ "$status" "$WORK/err"
"$BIN" --fleet "$F" --seconds 1 >/dev/null 2>"$WORK/err"; status=$?
check "a run's option with --fleet: status 1" bash -c '[ "$1" = 1 ] && grep -q "takes only --json" "$2"' _ "$status" "$WORK/err"

check "the Slurm batch script parses" bash -n "$(dirname "$0")/../../deploy/slurm/tallyfox-fleet.sbatch"

finish
