# Every event line of a probe and of a short full run validates against the published schema;
# a broken line does not.
source "$(dirname "$0")/lib.bash"
need_root
"$PYTHON" -c 'import jsonschema' 2>/dev/null ||
  skip "needs Python's jsonschema (apt-get install python3-jsonschema; tools/test.sh run as root installs it)"
TOP=$(cd "$(dirname "$0")/../.." && pwd)
SCHEMA=$TOP/docs/events.schema.json
VALIDATE=$TOP/tools/validate-events.py

ns '' --probe --json </dev/null >"$WORK/probe" 2>/dev/null
TFX_CLI_CONSENT=1 ns '' --full --json --quiesce none --seconds 0.05 --subtests int_scalar,lz4 </dev/null \
  >"$WORK/full" 2>/dev/null
check "the probe's stream validates" "$PYTHON" "$VALIDATE" "$SCHEMA" "$WORK/probe"
check "a full run's stream validates" "$PYTHON" "$VALIDATE" "$SCHEMA" "$WORK/full"
# A run whose first phase never ran (a real-time loop holds the bench CPU from before it starts):
# its null rates, null round index and their reasons validate too.
HOLDER="chrt -f 50 taskset -c 0 $PYTHON -c 'import time
t = time.monotonic() + 1.0
while time.monotonic() < t: pass' &
  sleep 0.2"
TFX_CLI_CONSENT=1 ns "$HOLDER" --full --json --cpus 0 --seconds 0.3 --subtests int_scalar,lz4 </dev/null >"$WORK/held" 2>/dev/null
check "a run with a phase that measured nothing holds a null rate" jq -se 'any(.[]; .event == "subtest" and .st == null)' "$WORK/held"
check "and its stream validates" "$PYTHON" "$VALIDATE" "$SCHEMA" "$WORK/held"
check "the full run has every event kind" bash -c "[ \"\$(jq -r .event '$WORK/full' | sort -u | tr '\n' ' ')\" = 'progress result round start subtest ' ]"
# Other runs for the comparisons (a run is compared with another run, never with itself): the
# full run with its figures scaled, one of them contended.
for f in 1.01 0.99 1.02 0.98; do
  jq -c --argjson f "$f" 'if .event == "round" then .index_st *= $f elif .event == "result" then .index.st *= $f else . end' \
    "$WORK/full" >"$WORK/full-$f"
done
jq -c 'if .event == "result" then .verdict = "contended" else . end' "$WORK/full-1.01" >"$WORK/full-contended"
"$BIN" --compare "$WORK/full" "$WORK/full-1.01" --json >"$WORK/compare"
check "a comparison's object validates" "$PYTHON" "$VALIDATE" "$SCHEMA" "$WORK/compare"
"$BIN" --compare "$WORK/full" "$WORK/full-contended" --json >"$WORK/compare-disturbed"
check "a disturbed comparison's object validates" bash -c "jq -e '.outcome == \"disturbed\"' '$WORK/compare-disturbed' >/dev/null &&
  $PYTHON '$VALIDATE' '$SCHEMA' '$WORK/compare-disturbed'"
"$BIN" --compare "$WORK/full" "$WORK"/full-1.0[12] --vs "$WORK"/full-0.9[89] --json >"$WORK/compare-runs"
check "a comparison of several runs a side validates" "$PYTHON" "$VALIDATE" "$SCHEMA" "$WORK/compare-runs"
"$BIN" --fleet "$FIXTURES/fleet" --json >"$WORK/fleet" 2>/dev/null
check "a fleet report's object validates" "$PYTHON" "$VALIDATE" "$SCHEMA" "$WORK/fleet"
"$BIN" --fleet "$WORK/full" "$WORK/full-1.01" --json >"$WORK/fleet-history" 2>/dev/null
check "a fleet report with a host's earlier run validates" bash -c "jq -e '[.groups[].machines[].judgement] | index(\"earlier_run\")' '$WORK/fleet-history' >/dev/null &&
  $PYTHON '$VALIDATE' '$SCHEMA' '$WORK/fleet-history'"

sed 's/"converged":0,"elapsed"/"converged":"no","elapsed"/' "$WORK/full" >"$WORK/broken"
check "a broken line fails validation" bash -c "! $PYTHON '$VALIDATE' '$SCHEMA' '$WORK/broken' >/dev/null"
head -1 "$WORK/probe" | jq -c 'del(.fingerprint)' >"$WORK/missing"
check "a missing key fails validation" bash -c "! $PYTHON '$VALIDATE' '$SCHEMA' '$WORK/missing' >/dev/null"

finish
