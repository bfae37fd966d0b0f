# --compare over small committed streams, and its errors on bad input.
source "$(dirname "$0")/lib.bash"
S=$(realpath "$FIXTURES/streams")
export LC_ALL=C.UTF-8

# One run a side decides only beyond the run-to-run floor; the small committed changes (2.5 and
# 5 %) are tried against a floor of 2 % where the mechanics of a decision are what is checked.
cmp_text() { local a=$1 b=$2; shift 2; "$BIN" --compare "$S/$a" "$S/$b" "$@" 2>"$WORK/err"; }
cmp_json() { local a=$1 b=$2; shift 2; "$BIN" --compare "$S/$a" "$S/$b" --json "$@" 2>"$WORK/err"; }

out=$(cmp_text base.ndjson same.ndjson); status=$?
check "same machine, same rates: status 0" [ "$status" = 0 ]
check "same: no difference beyond the run-to-run floor, decided by the all-core index" grep -Eqx 'no difference beyond the 10\.0% run-to-run floor \(index MT [+-]0\.[0-9]%\); too few runs to see their own noise: 4 runs a side would tell a smaller change' <<<"$out"
check "same: the noise the decision rests on is named" grep -Eq '^  noise: one run a side cannot show run-to-run noise .* must change by more than 10\.0%: the largest of the run-to-run floor 10\.0% \(--run-floor\), --min-change 2\.0% and each run.s own index range \(1\.6%, [0-9.]+%\)' <<<"$out"
check "same: the deciding figure is named" grep -qx '  the exit status follows index MT alone; the other figures are reported' <<<"$out"
check "same: rows for the index and both subtests" [ "$(grep -cE '^  (index|int_scalar|sha256) +(ST|MT) ' <<<"$out")" = 6 ]
check "same: units shown" grep -Eq '^  sha256 ST +401\.5 +401\.5 MB/s ' <<<"$out"

out=$(cmp_text base.ndjson faster.ndjson); status=$?
check "2.5 % faster, one run a side: within the default floor, status 0" bash -c '[ "$2" = 0 ] &&
  grep -Eq "^  sha256 ST .* \+5\.0% +4/4  within the 10\.0% run-to-run floor" <<<"$1" && grep -q "^no difference beyond the 10.0% run-to-run floor (index MT +2.5%)" <<<"$1"' _ "$out" "$status"
out=$(cmp_text base.ndjson faster.ndjson --run-floor 2); status=$?
check "faster beyond a 2 % floor: status 0" [ "$status" = 0 ]
check "faster: sha256 beyond the floor, int_scalar within" bash -c 'grep -Eq "^  sha256 ST .* \+5\.0% +4/4  faster, beyond the 2\.0% run-to-run floor" <<<"$1" &&
  grep -Eq "^  int_scalar ST .* within the 2\.0% run-to-run floor" <<<"$1"' _ "$out"
check "faster: the closing line" grep -qx 'faster beyond the 2.0% run-to-run floor: index MT +2.5%; not deciding, beyond the run-to-run floor: index ST +2.5% faster, sha256 ST +5.0% faster, sha256 MT +5.0% faster' <<<"$out"
# Beside an index that stepped, which kind of subtests moved and what that is the mark of; not
# where the index did not step.
check "faster: which kind of subtests moved" grep -qx '  by kind: throughput-bound +5.0% (sha256 +5.0%), dependency-bound +0.0% (int_scalar +0.0%): throughput-bound work moved most, the mark of another thread on the same physical core' <<<"$out"
check "faster: --json carries the kinds" bash -c '"$1" --compare "$2/base.ndjson" "$2/faster.ndjson" --run-floor 2 --json | jq -e ".kinds | test(\"^throughput-bound \\\\+5\\\\.0%\")"' _ "$BIN" "$S"
check "within the floor: no kinds" bash -c '! grep -q "by kind" <<<"$1" && "$2" --compare "$3/base.ndjson" "$3/faster.ndjson" --json | jq -e ".kinds == null"' _ "$(cmp_text base.ndjson faster.ndjson)" "$BIN" "$S"

out=$(cmp_text faster.ndjson base.ndjson --run-floor 2); status=$?
check "the other way round is slower, as far on the ratio: status 3" [ "$status" = 3 ]
check "slower: the closing line" grep -q '^slower beyond the 2.0% run-to-run floor: index MT -2.4%; not deciding' <<<"$out"

cmp_json faster.ndjson base.ndjson --run-floor 2 >"$WORK/json"; status=$?
check "--json: status 3 and one valid object" bash -c "[ $status = 3 ] && [ \$(wc -l <'$WORK/json') = 1 ] && jq -e . '$WORK/json' >/dev/null"
check "--json: figures, outcome and summary" jq -e '.event == "compare" and .outcome == "slower" and (.figures | length) == 6
  and (.figures[] | select(.name == "sha256" and .phase == "ST") | .decision == "slower" and .old_rounds == 4 and .unit == "MB/s"
       and .basis == "run_floor")
  and (.summary | startswith("slower beyond the 2.0% run-to-run floor")) and .deciding == "index MT" and .noise == "rounds"
  and ([.figures[] | select(.deciding == 1) | .name + " " + .phase] == ["index MT"]) and .min_change_pct == 2
  and .run_floor_pct == 2 and .disturbed_runs == 0 and (.old_runs | length) == 1 and .old_runs[0] == .old' "$WORK/json"

# The rounds a run left behind as unsettled neither show nor decide: eight slow rounds before four
# like base's are no change, as the medians say.
out=$(cmp_text base.ndjson late.ndjson --run-floor 2); status=$?
check "unsettled early rounds: status 0, no change over the last four rounds" bash -c '[ "$2" = 0 ] &&
  grep -Eq "^  sha256 ST +401\.5 +401\.5 MB/s +\+0\.0% +4/4  within the 2\.0% run-to-run floor" <<<"$1" &&
  grep -q "^no difference beyond [0-9.]*%, a run.s own range or drift (index MT +0.0%)" <<<"$1"' _ "$out" "$status"

out=$(cmp_text base.ndjson contended.ndjson)
check "a contended run is named with its reason" grep -q 'caveat: .*contended.ndjson was contended: runqueue wait 12.3% of on-cpu time' <<<"$out"
# A disturbed run decides nothing, however far its figures moved: "measure again", status 4, in
# the closing line that scripts and the report's headline read.
jq -c 'if .event == "round" then .index_st *= 0.11 | .index_mt *= 0.11
  elif .event == "result" then .index.st *= 0.11 | .index.mt *= 0.11 else . end' "$S/contended.ndjson" >"$WORK/slow-contended.ndjson"
for pair in "$S/base.ndjson $WORK/slow-contended.ndjson" "$WORK/slow-contended.ndjson $S/base.ndjson" "$S/base.ndjson $S/contended.ndjson"; do
  out=$("$BIN" --compare $pair 2>/dev/null); status=$?
  check "a contended run on either side: status 4, measure again ($(basename ${pair##* }))" bash -c '[ "$2" = 4 ] &&
    grep -Eq "^disturbed: measure again: (old|new) run .*contended.ndjson was contended, so no change is decided \(index MT [+-][0-9.]+% as measured\)$" <<<"$1"' _ "$out" "$status"
done
out=$("$BIN" --compare "$S/refv2.ndjson" "$S/contended.ndjson" 2>/dev/null); status=$?
check "a contended run and no comparable index: still measure again, status 4" bash -c '[ "$2" = 4 ] &&
  grep -q "^disturbed: measure again: new run .*contended.ndjson was contended, so no change is decided (no index; largest change " <<<"$1"' _ "$out" "$status"
out=$("$BIN" --compare "$S/base.ndjson" "$WORK/slow-contended.ndjson" --json 2>/dev/null)
check "--json: a disturbed comparison names its outcome" jq -e '.outcome == "disturbed" and .disturbed_runs == 1' <<<"$out"

out=$(cmp_text base.ndjson refv2.ndjson --run-floor 2)
check "other references: no index rows, a caveat, subtests compared but deciding nothing" bash -c '! grep -q "^  index" <<<"$1" &&
  grep -q "caveat: different reference versions (v1 and v2): the index is not comparable" <<<"$1" &&
  grep -q "^no index to decide on (largest change sha256 ST +5.0%); not deciding, beyond noise: sha256 ST +5.0% faster" <<<"$1"' _ "$out"

# ptr_chase measures something else from reference v2 on: across v1 and v2 its rows are left out.
for f in base refv2; do sed 's/"sha256"/"ptr_chase"/g' "$S/$f.ndjson" >"$WORK/chase-$f.ndjson"; done
out=$("$BIN" --compare "$WORK/chase-base.ndjson" "$WORK/chase-refv2.ndjson" 2>"$WORK/err")
check "across v1 and v2: ptr_chase not compared, with a caveat; int_scalar still is" bash -c '
  grep -q "caveat: ptr_chase measures something else from reference v2 on: its figures are not compared" <<<"$1" &&
  ! grep -q "^  ptr_chase" <<<"$1" && grep -q "^  int_scalar ST" <<<"$1"' _ "$out"

out=$(cmp_text base.ndjson probe.ndjson); status=$?
check "a probe: no index, within the floor, status 0" bash -c '[ "$2" = 0 ] && ! grep -q "^  index" <<<"$1" &&
  grep -q "caveat: a probe has no index" <<<"$1" && grep -q "^  new .*probe.ndjson: probe, one pass, indicative$" <<<"$1" && grep -Eq "^  sha256 ST .* 4/1  within the 10\.0% run-to-run floor" <<<"$1" &&
  grep -q "^no index to decide on (largest change " <<<"$1"' _ "$out" "$status"


# --- several runs a side: each run's index is one sample; a folder stands for its *.ndjson files
scale() {  # scale FILE FACTOR: the same run with every index and rate times FACTOR
  jq -c --argjson f "$2" 'if .event == "round" then .index_st *= $f | .index_mt *= $f
    elif .event == "subtest" then .st *= $f | .mt *= $f
    elif .event == "result" then .index.st *= $f | .index.mt *= $f | .subtests |= map(.st *= $f | .mt *= $f)
    else . end' "$1"
}
mkdir -p "$WORK/old" "$WORK/new" "$WORK/again" "$WORK/none"
i=0; for f in 1.00 1.012 0.991 1.004 0.997; do i=$((i + 1)); scale "$S/base.ndjson" "$f" >"$WORK/old/run$i.ndjson"; done
i=0; for f in 0.95 0.957 0.944 0.961 0.949; do i=$((i + 1)); scale "$S/base.ndjson" "$f" >"$WORK/new/run$i.ndjson"; done
i=0; for f in 1.006 0.995 1.01 0.99 1.002; do i=$((i + 1)); scale "$S/base.ndjson" "$f" >"$WORK/again/run$i.ndjson"; done
echo "not a run" >"$WORK/none/notes.txt"
out=$("$BIN" --compare "$WORK/old" --vs "$WORK/new" 2>"$WORK/err"); status=$?
check "five runs a side, 5 % lower: status 3, run-to-run noise named" bash -c '[ "$2" = 3 ] &&
  grep -q "^  noise: run to run: each run.s figure is one sample (5 old, 5 new); a change counts beyond --min-change 2.0%" <<<"$1" &&
  grep -Eq "^  index MT .* 5/5  slower, beyond noise \(p 0\.008\)" <<<"$1" && grep -q "^slower beyond noise: index MT -5\.[0-9]%" <<<"$1" &&
  [ $(grep -c "^  old $3/old/run[1-5]\.ndjson: full, 5 rounds, clean$" <<<"$1") = 5 ]' _ "$out" "$status" "$WORK"
out2=$("$BIN" --compare "$WORK/old" "$WORK/new" 2>/dev/null)
check "a folder a side without --vs: the same comparison" [ "$out2" = "$out" ]
out=$("$BIN" --compare "$WORK"/old/run{1..5}.ndjson --vs "$WORK"/again/*.ndjson 2>/dev/null); status=$?
check "five runs a side at one level: status 0, no difference" bash -c '[ "$2" = 0 ] && grep -q "^no difference beyond noise (index MT" <<<"$1"' _ "$out" "$status"
out=$("$BIN" --compare "$S/base.ndjson" --vs "$WORK/new" 2>/dev/null); status=$?
check "one run against five: each run one sample, too few to test: the floor decides" bash -c '[ "$2" = 0 ] &&
  grep -q "^  noise: run to run, but 1 old and 5 new runs are too few to test: the index must change by more than 10\.0%" <<<"$1" &&
  grep -q "^no difference beyond the 10.0% run-to-run floor (index MT -" <<<"$1"' _ "$out" "$status"
"$BIN" --compare "$WORK/old" --vs "$WORK/new" --json >"$WORK/runs.json" 2>/dev/null
check "--json with several runs a side: every run listed, runs as the noise" jq -e '.noise == "runs" and (.old_runs | length) == 5
  and (.new_runs | length) == 5 and .outcome == "slower" and (.figures[] | select(.deciding == 1) | .old_rounds == 5)' "$WORK/runs.json"

# --- one run a side: a 5 % drop with tight rounds is within the default floor, beyond a 4 % one,
# and --min-change raises the threshold above the floor
out=$("$BIN" --compare "$S/base.ndjson" "$WORK/new/run1.ndjson" 2>/dev/null); status=$?
check "a 5 % drop with tight rounds, one run a side: status 0" bash -c '[ "$2" = 0 ] &&
  grep -q "^no difference beyond the 10.0% run-to-run floor (index MT -5.0%)" <<<"$1"' _ "$out" "$status"
out=$("$BIN" --compare "$S/base.ndjson" "$WORK/new/run1.ndjson" --run-floor 4 2>/dev/null); status=$?
check "--run-floor 4: the same drop is slower, status 3" bash -c '[ "$2" = 3 ] && grep -q "^slower beyond the 4.0% run-to-run floor: index MT -5.0%" <<<"$1"' _ "$out" "$status"
out=$("$BIN" --compare "$S/base.ndjson" "$WORK/new/run1.ndjson" --run-floor 4 --min-change 6 2>/dev/null); status=$?
check "--min-change 6 above the floor: within it, status 0" bash -c '[ "$2" = 0 ] &&
  grep -Eq "^  index MT .* -5\.0% +4/4  within the 6\.0% --min-change" <<<"$1"' _ "$out" "$status"

# The noise line quotes the deciding index's own range: all-core rounds as tight as base's, the
# single-thread ones spread 20 %.
jq -c 'if .event == "round" then .index_st *= (if .round % 2 == 0 then 1.1 else 0.9 end) else . end' \
  "$S/base.ndjson" >"$WORK/st-wide.ndjson"
out=$("$BIN" --compare "$S/base.ndjson" "$WORK/st-wide.ndjson" --run-floor 1 2>/dev/null)
check "the noise line quotes the deciding index's ranges" bash -c '
  grep -q "^  noise: .* more than 2\.0%: the largest of the run-to-run floor 1\.0% (--run-floor), --min-change 2\.0% and each run.s own index range (1\.6%, 1\.6%)" <<<"$1" &&
  grep -Eq "^  index ST .* within 2[0-9]\.[0-9]%, a run.s own range or drift" <<<"$1"' _ "$out"
# One run's last round without an all-core index: the single-thread index decides, and says why.
jq -c 'if .event == "round" and .round == 5 then .index_mt = 0 else . end' "$S/base.ndjson" >"$WORK/mt-gap.ndjson"
out=$("$BIN" --compare "$S/base.ndjson" "$WORK/mt-gap.ndjson" 2>/dev/null)
check "a dropped all-core index is named" bash -c '! grep -q "^  index MT" <<<"$1" &&
  grep -qx "  caveat: index MT is not compared: not every run measured it in the rounds its index comes from; index ST decides" <<<"$1" &&
  grep -qx "  the exit status follows index ST alone; the other figures are reported" <<<"$1"' _ "$out"

# --- how a run was measured: quiesce level, phase length and profile that differ are named
jq -c 'if .event == "result" then .quiesce = "none" | .profile = "quick" else . end' "$S/base.ndjson" >"$WORK/other-level.ndjson"
jq -c 'if .event == "start" then .seconds = 2 else . end' "$S/base.ndjson" >"$WORK/longer.ndjson"
jq -c 'if .event == "start" then .seconds = 0.6 else . end' "$S/same.ndjson" >"$WORK/same-0.6.ndjson"
out=$("$BIN" --compare "$S/base.ndjson" "$WORK/other-level.ndjson" 2>/dev/null)
check "different quiesce levels and profiles: caveats" bash -c '
  grep -qx "  caveat: different quiesce levels (real-time throttling pauses rt workers): rt and none" <<<"$1" &&
  grep -qx "  caveat: different profiles: standard and quick" <<<"$1"' _ "$out"
out=$("$BIN" --compare "$WORK/same-0.6.ndjson" "$WORK/longer.ndjson" 2>/dev/null)
check "different phase lengths: a caveat" grep -qx '  caveat: different phase lengths (some rates depend on it): 0.60 s and 2.00 s' <<<"$out"
jq -c 'if .event == "start" then .tool_version = "9.9.9" else . end' "$S/same.ndjson" >"$WORK/other-version.ndjson"
out=$("$BIN" --compare "$S/base.ndjson" "$WORK/other-version.ndjson" 2>/dev/null)
check "different tallyfox versions: a caveat" grep -qx '  caveat: different tallyfox versions: 0.1.1 and 9.9.9' <<<"$out"
out=$("$BIN" --compare "$S/base.ndjson" "$S/same.ndjson" 2>/dev/null)
check "the same measuring: no such caveat" bash -c '! grep -q "caveat: different" <<<"$1"' _ "$out"

# --- what sets machines apart, from the start events of runs that record it
facts='.host = "node-1" | .started_utc = "2026-12-11T10:00:00Z" | .kernel = "6.1.0-28-amd64" |
  .governor = "performance" | .boost = 1 | .smt = 1 | .microcode = "0xa0011d5" | .hypervisor = "" |
  .mem_total_kb = 65843212'
jq -c "if .event == \"start\" then $facts else . end" "$S/base.ndjson" >"$WORK/node1.ndjson"
jq -c "if .event == \"start\" then $facts | .started_utc = \"2026-12-11T11:00:00Z\" else . end" \
  "$S/same.ndjson" >"$WORK/node1-later.ndjson"
jq -c "if .event == \"start\" then $facts | .host = \"node-2\" | .governor = \"powersave\" |
  .microcode = \"0xa0011d1\" | .boost = -1 else . end" "$S/same.ndjson" >"$WORK/node2.ndjson"
out=$("$BIN" --compare "$WORK/node1.ndjson" "$WORK/node2.ndjson" 2>/dev/null)
check "different machines: a caveat for each fact that differs, none for those that agree" bash -c '
  grep -qx "  caveat: different hosts: node-1 and node-2" <<<"$1" &&
  grep -qx "  caveat: different frequency governors: performance and powersave" <<<"$1" &&
  grep -qx "  caveat: different boost settings: on and unknown" <<<"$1" &&
  grep -qx "  caveat: different microcode revisions: 0xa0011d5 and 0xa0011d1" <<<"$1" &&
  ! grep -Eq "caveat: different (kernels|SMT|hypervisors|memory)" <<<"$1"' _ "$out"
out=$("$BIN" --compare "$WORK/node1.ndjson" "$WORK/node1-later.ndjson" 2>/dev/null)
check "one machine at two times: no caveat for the start time" bash -c '! grep -q "caveat: different" <<<"$1"' _ "$out"
out=$("$BIN" --compare "$S/base.ndjson" "$WORK/node2.ndjson" 2>/dev/null)
check "a run that did not record its machine: no caveat on it" bash -c '! grep -Eq "caveat: different (hosts|frequency)" <<<"$1"' _ "$out"

# --- bad input: one line naming the file (and the line), status 1, nothing on stdout
printf 'tallyfox probe verdict=indicative (...)\n' >"$WORK/text"
head -n 5 "$S/base.ndjson" >"$WORK/noresult"
{ head -n 3 "$S/base.ndjson"; echo '{"event":"subtest","name":'; tail -n +4 "$S/base.ndjson"; } >"$WORK/broken"
cat "$S/base.ndjson" "$S/same.ndjson" >"$WORK/twice"
sed '4s/"index_st":[0-9.]*/"index_st":"abc"/' "$S/base.ndjson" >"$WORK/badfigure"
sed '2s/"st":[0-9.]*,//' "$S/base.ndjson" >"$WORK/nofigure"
sed '17s/"rounds":[0-9]*/"rounds":null/' "$S/base.ndjson" >"$WORK/norounds"
sed '17s/"rounds":[0-9]*/"rounds":4.5/' "$S/base.ndjson" >"$WORK/halfround"
sed '17s/"rounds":[0-9]*/"rounds":30/' "$S/base.ndjson" >"$WORK/moreround"
{ grep -v '"event":"round"' "$S/base.ndjson" | sed 's/"rounds":[0-9]*/"rounds":0/'; } >"$WORK/zeroround"
sed '17s/"ref_version":[0-9]*/"ref_version":0/' "$S/base.ndjson" >"$WORK/refzero"
{ cat "$S/base.ndjson"; tail -n +2 "$S/same.ndjson"; } >"$WORK/afterresult"
sed '4s/"index_st":[0-9.]*/"index_st":1e999/' "$S/base.ndjson" >"$WORK/infinite"
sed '4s/"index_st":[0-9.]*/"index_st":-1495.8/' "$S/base.ndjson" >"$WORK/negative"
sed '2s/"st":[0-9.]*/"st":1e-320/' "$S/base.ndjson" >"$WORK/tiny"
sed '17s/"verdict":"clean",/"verdict":"contended","verdict":"clean",/' "$S/base.ndjson" >"$WORK/twokeys"
ln -s "$S/base.ndjson" "$WORK/link"
mkfifo "$WORK/fifo"
: >"$WORK/empty"
bad() {  # bad DESCRIPTION FILE EXPECTED-MESSAGE
  local out status
  out=$("$BIN" --compare "$S/base.ndjson" "$2" 2>"$WORK/err"); status=$?
  check "$1: status 1, nothing on stdout" [ "$status:$out" = "1:" ]
  check "$1: one line naming the file ($(cat "$WORK/err"))" bash -c '[ $(wc -l <"$1") = 1 ] && grep -qF -- "$2" "$1"' _ "$WORK/err" "$3"
}
bad "a missing file" "$WORK/missing" "tallyfox: --compare: $WORK/missing: No such file or directory"
bad "a text summary" "$WORK/text" "$WORK/text line 1: not a JSON event"
bad "a stream without result" "$WORK/noresult" "$WORK/noresult: no result event (the run ended before it reported)"
bad "a line that is not JSON" "$WORK/broken" "$WORK/broken line 4: not a JSON event"
bad "two runs in one file" "$WORK/twice" "$WORK/twice line 18: a second run starts here (save one run a file)"
bad "a figure that is not a number" "$WORK/badfigure" "$WORK/badfigure line 4: a round event without a valid \"index_st\""
bad "a missing figure" "$WORK/nofigure" "$WORK/nofigure line 2: a subtest event without a valid \"st\""
bad "a result without its round count" "$WORK/norounds" "$WORK/norounds line 17: a result event without a valid \"convergence.rounds\""
bad "a fractional round count" "$WORK/halfround" "$WORK/halfround line 17: \"convergence.rounds\" is not a whole number (4.5)"
bad "more rounds than round events" "$WORK/moreround" "$WORK/moreround line 17: the result counts 30 rounds, the stream holds 5 round events"
bad "a full run without a round" "$WORK/zeroround" "$WORK/zeroround line 12: a full run that completed no round: no figure to compare"
bad "reference version 0" "$WORK/refzero" "$WORK/refzero line 17: \"index.ref_version\" is not a reference version (0)"
bad "events after the result" "$WORK/afterresult" "$WORK/afterresult line 18: an event after the result (save one run a file)"
bad "a cut file" "$S/cut.ndjson" "cut.ndjson line 17: cut short (the file ends inside the line)"
bad "a FIFO" "$WORK/fifo" "$WORK/fifo: not a regular file"
bad "a device" /dev/null "/dev/null: not a regular file"
bad "an empty file" "$WORK/empty" "$WORK/empty: empty, not a saved run"
bad "an infinite figure" "$WORK/infinite" "$WORK/infinite line 4: \"index_st\" is not a finite number (1e999)"
bad "a negative round index" "$WORK/negative" "$WORK/negative line 4: \"index_st\" is negative (-1495.8)"
bad "a figure too small to be one" "$WORK/tiny" "$WORK/tiny line 2: \"st\" is absurdly small (1e-320)"
bad "a key given twice" "$WORK/twokeys" "$WORK/twokeys line 17: \"verdict\" is a duplicate key"
bad "a folder without saved runs" "$WORK/none" "$WORK/none: a folder without saved runs (*.ndjson)"
check "a symlink to a stream is read" "$BIN" --compare "$S/same.ndjson" "$WORK/link"

# --- one run is one run, whatever names it: a file four times, by other paths, a folder and a file
# in it, or a copy of it
mkdir -p "$WORK/one" "$WORK/sub"
cp "$WORK/new/run1.ndjson" "$WORK/one/a.ndjson"
cp "$WORK/one/a.ndjson" "$WORK/one-copy.ndjson"
A=$WORK/one/a.ndjson
out=$(cd "$WORK/one" && "$BIN" --compare "$WORK"/old/run{1..4}.ndjson --vs "$A" "$A" "$A" "$A" 2>/dev/null); status=$?
check "a file named four times is one run: the floor decides, not a test on four copies" bash -c '[ "$2" = 0 ] &&
  grep -q "^  noise: run to run, but 4 old and 1 new runs are too few to test" <<<"$1" &&
  [ $(grep -c "caveat: .*a.ndjson is the same run as .*a.ndjson: counted once" <<<"$1") = 3 ]' _ "$out" "$status"
out=$(cd "$WORK/one" && "$BIN" --compare "$WORK"/old/run{1..4}.ndjson --vs ./a.ndjson "$A" "$WORK/sub/../one/a.ndjson" "$WORK/one" "$WORK/one-copy.ndjson" 2>/dev/null); status=$?
check "./A, /abs/A, dir/../A, its folder and a copy: one run" bash -c '[ "$2" = 0 ] &&
  grep -q "1 new runs are too few to test" <<<"$1" && [ $(grep -c "is the same run as" <<<"$1") = 4 ]' _ "$out" "$status"
jq -c . "$A" >"$WORK/one-jq.ndjson"
sed 's/$/\r/; s/^/ /' "$A" >"$WORK/one-crlf.ndjson"
out=$("$BIN" --compare "$WORK"/old/run{1..4}.ndjson --vs "$A" "$WORK/one-jq.ndjson" "$WORK/one-crlf.ndjson" 2>/dev/null); status=$?
check "a copy rewritten by jq, or with CRLF and indents: still one run" bash -c '[ "$2" = 0 ] &&
  grep -q "1 new runs are too few to test" <<<"$1" && [ $(grep -c "is the same run as" <<<"$1") = 2 ]' _ "$out" "$status"
"$BIN" --compare "$A" "$WORK/one-copy.ndjson" >/dev/null 2>"$WORK/err"; status=$?
check "the same run on both sides: status 1, one line" bash -c '[ "$1" = 1 ] && [ $(wc -l <"$2") = 1 ] &&
  grep -q "are the same run, one on each side: a run cannot be compared with itself" "$2"' _ "$status" "$WORK/err"

finish
