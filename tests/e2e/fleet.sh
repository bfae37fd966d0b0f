# --fleet over a committed synthetic fleet: machines grouped, each judged against the rest of its
# group, a slow machine told from a disturbed one, and bad files named while the rest is judged.
source "$(dirname "$0")/lib.bash"
F=$(realpath "$FIXTURES/fleet")
export LC_ALL=C.UTF-8

out=$("$BIN" --fleet "$F" 2>"$WORK/err"); status=$?
check "a machine slower than its group: status 3" [ "$status" = 3 ]
check "two CPU models and the probe: three groups" grep -q '^tallyfox fleet: 12 saved runs in 3 groups' <<<"$out"
check "the cut file is named, with its line, and the rest judged" \
  grep -Eq '^tallyfox: --fleet: .*/cut\.ndjson line [0-9]+: cut short' "$WORK/err"
check "node-5: slower than its group, and clean, against its 7 undisturbed twins" \
  grep -Eq '^  node-5 .* clean .* SLOWER than its group \(p [0-9.e-]+, fleet limit 0\.005, 7 twins spread [0-9.]+%\)$' <<<"$out"
check "node-5: what sets it apart (governor, microcode, its slowest subtest)" \
  grep -Eq 'governor powersave \(8 of 9: performance\), microcode 0xa0011d1 \(8 of 9: 0xa0011d5\), slowest in sha256 soft' <<<"$out"
check "node-6: as slow, but contended: disturbed, measure again" grep -Eq '^  node-6 .* contended .* disturbed: measure again' <<<"$out"
check "node-7: within its twins' spread" grep -Eq "^  node-7 .* within its twins' spread$" <<<"$out"
check "node-10: faster than its group, listed" grep -Eq '^  node-10 .* clean +\+8\.0%  faster than its group \(p ' <<<"$out"
check "node-8: three rounds, noise unknown" grep -Eq '^  node-8 .* noise unknown' <<<"$out"
check "the twins: within their spread" [ "$(grep -cE "^  node-[1-4] .* within its twins' spread$" <<<"$out")" = 4 ]
check "two machines: judged on the run-to-run floor" [ "$(grep -cE '^  other-[12] .* within the 10% run-to-run floor \(1 twin\)$' <<<"$out")" = 2 ]
check "the other CPU model: its own group of two, which cannot tell which one is off" \
  bash -c 'grep -A1 "^group [0-9]: Other CPU · 2 CPUs · quiesce rt · ref v1 · 2 machines$" <<<"$1" |
    grep -q "^  two machines: a difference between them cannot tell which one is off$"' _ "$out"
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
check "the two groups' headings say what sets them apart" \
  grep -q '^group 2: Test CPU · 1 of 2 CPUs · quiesce rt · ref v1 · single-thread index · 1 machine$' <<<"$out"

# Above the slowdown: with --fleet-min 15 a 10 % slower machine is beyond noise, but not slower.
out=$("$BIN" --fleet "$F" --fleet-min 15 2>/dev/null); status=$?
check "--fleet-min 15: nothing slower, status 0" [ "$status" = 0 ]
check "--fleet-min 15: node-5 named beyond noise but under the minimum" \
  grep -Eq '^  node-5 .* slower beyond noise, but under 15% \(p ' <<<"$out"

# A disturbed twin is no reference while clean ones exist: three contended twins slower still
# than node-5 would otherwise put node-5 in the middle of its group.
mkdir "$WORK/mixed" && cp "$F"/node-[1-3].ndjson "$F/node-5.ndjson" "$WORK/mixed/"
for k in a b c; do
  jq -c --arg h "node-6$k" 'if .event == "round" then .index_mt = (.index_mt * 0.9 * 10 | round / 10)
    elif .event == "result" then .index.mt = (.index.mt * 0.9 * 10 | round / 10) elif .event == "start" then .host = $h
    else . end' "$F/node-6.ndjson" >"$WORK/mixed/node-6$k.ndjson"
done
out=$("$BIN" --fleet "$WORK/mixed" 2>/dev/null)
check "slow and clean among slower disturbed twins: judged against the clean ones" \
  grep -Eq '^  node-5 .* clean +-10\.1%  SLOWER than its group' <<<"$out"

# Only the disturbed runs leave the reference: a clean machine among indicative twins as fast as
# it is within noise, even when the one other clean twin is faster.
mkdir "$WORK/indicative"
for k in 1 2 3 4; do
  jq -c 'if .event == "result" then .verdict = "indicative" else . end' "$F/node-$k.ndjson" >"$WORK/indicative/node-$k.ndjson"
done
cp "$F/node-7.ndjson" "$F/node-10.ndjson" "$WORK/indicative/"
out=$("$BIN" --fleet "$WORK/indicative" 2>/dev/null); status=$?
check "among indicative twins: within their spread, against all five, status 0 ($status)" \
  bash -c '[ "$1" = 0 ] && grep -Eq "^  node-7 .* clean .* within its twins. spread$" <<<"$2"' _ "$status" "$out"

# Few twins and one far outlier: the twin nearer to a machine is its measure, so the outlier
# moves neither the difference nor the judgement (a mean of the middle two would call a machine
# 2 % below its normal twin 15 % slower).
scale='def sc(f): if .event == "round" then .index_st *= f | .index_mt *= f
  elif .event == "subtest" then .st *= f | .mt *= f
  elif .event == "result" then .index.st *= f | .index.mt *= f | .subtests |= map(.st *= f | .mt *= f)
  else . end;'
for set in "few:1.00 0.98 1.30" "pair-and-far:1.00 1.00 3.00"; do
  dir=$WORK/${set%%:*} && mkdir "$dir" && k=1
  for f in ${set#*:}; do
    jq -c --argjson f "$f" --arg h "m$k-x$f" "$scale"' sc($f) | if .event == "start" then .host = $h else . end' \
      "$F/node-$k.ndjson" >"$dir/m$k.ndjson"
    k=$((k + 1))
  done
done
out=$("$BIN" --fleet "$WORK/few" 2>/dev/null); status=$?
check "one fast outlier of three: 2 % below the normal twin, too few twins, within the floor, status 0 ($status)" \
  bash -c '[ "$1" = 0 ] && grep -Eq "^  m2-x0.98 .* -[12]\.[0-9]%  within the 10% run-to-run floor \(2 twins\)" <<<"$2"' _ "$status" "$out"
out=$("$BIN" --fleet "$WORK/pair-and-far" 2>/dev/null)
check "two alike and one three times as fast: the alike ones within 1 % of each other" \
  bash -c '[ "$(grep -cE "^  m[12]-x1\.00 .* [+-]0\.[0-9]%  within the 10% run-to-run floor \(2 twins\)$" <<<"$1")" = 2 ]' _ "$out"

# What sets node-5 apart, in a group split on its kernel: a fact without a majority is not named,
# and the subtests are weighed in the phase of the index (all-core here, where node-5's
# int_scalar alone is halved).
mkdir "$WORK/split"
for k in 1 2 3 4; do
  jq -c --arg k "6.1.0-$(( k % 2 ))" 'if .event == "start" then .kernel = $k else . end' "$F/node-$k.ndjson" >"$WORK/split/node-$k.ndjson"
done
jq -c 'if .event == "result" then .subtests |= map(if .name == "int_scalar" then .mt = .mt / 2 else . end) else . end' \
  "$F/node-5.ndjson" >"$WORK/split/node-5.ndjson"
out=$("$BIN" --fleet "$WORK/split" 2>/dev/null)
check "a split fact is not named; the slowest subtest is that of the all-core phase" \
  bash -c 'grep -q "governor powersave (4 of 5: performance)" <<<"$1" && ! grep -q "kernel" <<<"$1" &&
    grep -q "slowest in int_scalar base -5[0-9]\.[0-9]%, then sha256 soft" <<<"$1"' _ "$out"

# The same file twice, by its folder and by name, is one machine; a folder without runs is named.
mkdir "$WORK/empty"
out=$("$BIN" --fleet "$WORK/mixed" "$WORK/mixed/node-1.ndjson" "$WORK/empty" 2>"$WORK/err"); status=$?
check "a file given twice is read once" bash -c 'grep -q "^tallyfox fleet: 7 saved runs" <<<"$1" &&
  grep -q "node-1.ndjson: the same file as .*/mixed/node-1.ndjson, read once" "$2"' _ "$out" "$WORK/err"
check "a folder without saved runs is named, the rest judged" \
  bash -c 'grep -q "empty: a folder without saved runs" "$1" && grep -q "some files not read" <<<"$2"' _ "$WORK/err" "$out"

# One run is one run: a copy of a run in another file is read once. Dated runs of one host are
# its history: its latest run is judged, once, and set against its own earlier runs; the earlier
# ones are no machines and no twins.
mkdir "$WORK/history" && cp "$F"/node-[1-5].ndjson "$F/node-7.ndjson" "$WORK/history/"
cp "$F/node-7.ndjson" "$WORK/history/node-7-copy.ndjson"
for d in 01 02; do
  jq -c --arg t "2026-11-${d}T08:00:00Z" 'if .event == "start" then .started_utc = $t else . end' "$F/node-5.ndjson" |
    jq -c 'if .event == "round" then .index_mt *= 1.11 elif .event == "result" then .index.mt *= 1.11 else . end' \
    >"$WORK/history/node-5-2026-11-$d.ndjson"
done
out=$("$BIN" --fleet "$WORK/history" 2>"$WORK/err"); status=$?
check "a copy of a run is read once, and said" bash -c 'grep -Eq "node-7(-copy)?.ndjson: the same run as .*node-7(-copy)?.ndjson, read once" "$1" &&
  grep -q "^tallyfox fleet: 8 saved runs in 1 group" <<<"$2"' _ "$WORK/err" "$out"
check "a host's earlier runs: named as such, its latest judged against its twins and its own history" bash -c '
  grep -q "^  2 earlier runs of the same hosts: each host.s latest run is judged" <<<"$1" &&
  [ "$(grep -c "an earlier run of this host: its latest is judged" <<<"$1")" = 2 ] &&
  grep -Eq "^  node-5 .* SLOWER than its group .* 5 twins spread" <<<"$1" &&
  grep -q "^group 1: .* · 6 machines$" <<<"$1" && grep -q "^  and 2 earlier runs of these hosts$" <<<"$1" &&
  grep -Eq "^ +-(9|10)\.[0-9]% against the median of its own 2 earlier runs$" <<<"$1"' _ "$out"
# A later probe of the host, or a run of it in another group, measured something else: its full
# run is still its latest, and still slower.
jq -c 'if .event == "start" then .started_utc = "2026-12-31T00:00:00Z" | .host = "node-5" else . end' "$F/probe.ndjson" \
  >"$WORK/history/node-5-probe.ndjson"
out=$("$BIN" --fleet "$WORK/history" 2>/dev/null); status=$?
check "a later probe of a host hides nothing: status 3 ($status)" bash -c '[ "$1" = 3 ] &&
  grep -Eq "^  node-5 \(node-5.ndjson\) .* SLOWER than its group" <<<"$2" &&
  grep -q "^  node-5 (node-5-probe.ndjson) .* no index (a probe)" <<<"$2"' _ "$status" "$out"
json=$("$BIN" --fleet "$WORK/history" --json 2>/dev/null)
check "--json: the earlier runs and the latest against them" jq -e '[.groups[].machines[] | select(.host == "node-5") | .judgement] |
  sort == ["alone", "earlier_run", "earlier_run", "slower"]' <<<"$json"

# A disturbed run that reads slow, with no machine SLOWER: status 4, measure again.
mkdir "$WORK/disturbed" && cp "$F"/node-[1-4].ndjson "$F/node-6.ndjson" "$F/node-7.ndjson" "$WORK/disturbed/"
out=$("$BIN" --fleet "$WORK/disturbed" 2>/dev/null); status=$?
check "only a disturbed machine out of line: status 4 ($status)" bash -c '[ "$1" = 4 ] &&
  grep -Eq "^  node-6 .* disturbed: measure again" <<<"$2"' _ "$status" "$out"

# Runs with another phase length or build are not twins: a group of their own, and named.
mkdir "$WORK/phases" && cp "$F"/node-[1-4].ndjson "$F/node-7.ndjson" "$WORK/phases/"
jq -c 'if .event == "start" then .seconds = 0.05 else . end' "$F/node-5.ndjson" >"$WORK/phases/node-5.ndjson"
out=$("$BIN" --fleet "$WORK/phases" 2>/dev/null); status=$?
check "a run of 0.05 s phases: its own group, named, status 0 ($status)" bash -c '[ "$1" = 0 ] &&
  grep -q "^tallyfox fleet: 6 saved runs in 2 groups" <<<"$2" && grep -Eq "^  tallyfox .* · 0\.05 s phases · build " <<<"$2" &&
  ! grep -q SLOWER <<<"$2"' _ "$status" "$out"

# A host name longer than the column is cut with a mark, and the columns stay in line.
sed 's/"host":"node-2"/"host":"node-2.rack-17.row-c.hall-east.datacentre.example.net"/' "$F/node-2.ndjson" \
  >"$WORK/mixed/node-2.ndjson"
# A name with characters that take no cell (zero-width spaces, a combining mark) would shift the
# columns and could pass for another host: each shows as "?".
sed 's/"host":"node-3"/"host":"node\\u200b\\u200b-3\\u0301"/' "$F/node-3.ndjson" >"$WORK/mixed/node-3.ndjson"
out=$("$BIN" --fleet "$WORK/mixed" 2>/dev/null)
check "a long host: cut with a mark, its figures under the headings" bash -c '
  head=$(grep -m1 "  HOST" <<<"$1"); row=$(grep -m1 "node-2\.rack" <<<"$1")
  h="${head%%INDEX*}INDEX"
  [[ $row == "  node-2.rack-17.row-c.hall-east.data… "* ]] &&
  [[ $row =~ ^\ \ [^\ ]*…\ +[0-9]+ ]] && [ "${#BASH_REMATCH[0]}" = "${#h}" ]' _ "$out"
check "characters without a cell: shown as ?, the columns in line" bash -c '
  head=$(grep -m1 "  HOST" <<<"$1"); row=$(grep -m1 "^  node??-3?" <<<"$1")
  h="${head%%INDEX*}INDEX"
  [[ $row =~ ^\ \ node\?\?-3\?\ +[0-9]+ ]] && [ "${#BASH_REMATCH[0]}" = "${#h}" ]' _ "$out"

json=$("$BIN" --fleet "$F" --json 2>/dev/null)
check "--json: one fleet object" jq -e '.event == "fleet" and .runs == 12 and .unread == 1 and (.groups | length) == 3' <<<"$json"
check "--json: node-10 faster" jq -e '[.groups[].machines[] | select(.host == "node-10") | .judgement] == ["faster"]' <<<"$json"
check "--json: node-5 slower, node-6 disturbed" jq -e '[.groups[].machines[] | select(.host == "node-5" or .host == "node-6") | .judgement] == ["slower", "disturbed"]' <<<"$json"
check "--json: the twins tested against, and what groups them" \
  jq -e '[.groups[].machines[] | select(.host == "node-5") | .twins] == [7] and .groups[0].cpus_used == 2 and .groups[0].index_of == "mt"' <<<"$json"

"$BIN" --fleet "$F" --fleet-peers "$WORK/peers.tsv" >/dev/null 2>&1
check "--fleet-peers: the group medians and the slower machine, value TAB label" \
  bash -c 'grep -Eq "^[0-9]+	g1 median · 9 × Test CPU$" "$1" && grep -Eq "^[0-9]+	g2 median · 2 × Other CPU$" "$1" &&
    [ "$(tail -1 "$1" | cut -f2)" = "g1 node-5 · slower · Test CPU" ]' _ "$WORK/peers.tsv"

json=$("$BIN" --fleet "$F" --json --fleet-peers "$WORK/no/such/peers.tsv" 2>"$WORK/err"); status=$?
check "--fleet-peers not written: status 3 kept, said, and the JSON agrees" \
  bash -c '[ "$1" = 3 ] && grep -q "^tallyfox: --fleet-peers .*/no/such/peers.tsv: No such file" "$3" && jq -e ".status == 3" <<<"$2" >/dev/null' \
  _ "$status" "$json" "$WORK/err"
json=$("$BIN" --fleet "$WORK/one-cpu" --json --fleet-peers "$WORK/no/such/peers.tsv" 2>/dev/null); status=$?
check "--fleet-peers not written, nothing slower: status 1 in the JSON too" \
  bash -c '[ "$1" = 1 ] && jq -e ".status == 1" <<<"$2" >/dev/null' _ "$status" "$json"

"$BIN" --fleet "$WORK/none.ndjson" >/dev/null 2>"$WORK/err"; status=$?
check "nothing readable: status 1, said on one line" bash -c '[ "$1" = 1 ] && grep -q "no saved run could be read" "$2"' _ "$status" "$WORK/err"
"$BIN" --fleet "$F" --seconds 1 >/dev/null 2>"$WORK/err"; status=$?
check "a run's option with --fleet: status 1" bash -c '[ "$1" = 1 ] && grep -q "takes only --json" "$2"' _ "$status" "$WORK/err"

"$BIN" --fleet "$F" --min-change 5 >/dev/null 2>"$WORK/err"; status=$?
check "--min-change with --fleet: status 1, pointing at --fleet-min" \
  bash -c '[ "$1" = 1 ] && grep -q "fleet-min" "$2"' _ "$status" "$WORK/err"

check "the Slurm batch script parses" bash -n "$(dirname "$0")/../../deploy/slurm/tallyfox-fleet.sbatch"

# The batch script's plumbing, with Slurm's srun played by a script that starts the step's task
# on one node of two, and a tallyfox whose run saves a committed run (the report is the real one).
mkdir -p "$WORK/fakebin" "$WORK/slurm"
printf '%s\n' '#!/bin/bash' 'while [[ $1 == --* ]]; do shift; done' 'SLURMD_NODENAME=n1 exec "$@"' >"$WORK/fakebin/srun"
printf '%s\n' '#!/bin/bash' 'if [ "$1" = --fleet ]; then exec "$TFX_REAL" "$@"; fi' \
  'while [ $# -gt 1 ] && [ "$1" != --save ]; do shift; done' 'cp "$TFX_RUN" "$2"' >"$WORK/fakebin/tallyfox"
chmod +x "$WORK/fakebin/srun" "$WORK/fakebin/tallyfox"
cp "$F/node-1.ndjson" "$WORK/slurm/old-job.ndjson"
TFX_REAL=$BIN TFX_RUN=$F/node-2.ndjson SLURM_JOB_NUM_NODES=2 TALLYFOX_FLEET_DIR=$WORK/slurm PATH=$WORK/fakebin:$PATH \
  bash "$(dirname "$0")/../../deploy/slurm/tallyfox-fleet.sbatch" >"$WORK/slurm.out" 2>"$WORK/slurm.err"; status=$?
check "Slurm: the node's run named by the node, an earlier job's run cleared, a missing node said, status 1 ($status)" \
  bash -c '[ "$1" = 1 ] && [ "$(ls "$2")" = n1.ndjson ] && grep -q "^tallyfox fleet: 1 saved run in 1 group" "$3" &&
    grep -q "^tallyfox-fleet: 1 of 2 nodes saved a run" "$4"' _ "$status" "$WORK/slurm" "$WORK/slurm.out" "$WORK/slurm.err"

finish
