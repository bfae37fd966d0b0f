# --report in a real browser: the page of a committed saved run opened in headless Chromium
# (through ChromeDriver) loads without a console message or any request beyond its own file, its
# charts hold a point for every round, its figures are those of the saved run, and a hostile CPU
# model shows as text. A screenshot of each page is kept in the build folder (report-screenshots/).
source "$(dirname "$0")/lib.bash"
need_root
need_command chromium chromium
need_command chromedriver chromium-driver
ART=$(dirname "$(realpath "$1")")/report-screenshots
mkdir -p "$ART" "$WORK/home" "$WORK/shots"
# Beside the test's files: the browser's namespace has its own /tmp, which hides a checkout (and
# a build folder) under /tmp.
cp "$(dirname "$0")/browser.py" "$WORK/browser.py"
BROWSER=$WORK/browser.py
RUN=$FIXTURES/streams/base.ndjson

# What the page shows, read in the page itself.
cat >"$WORK/facts.js" <<'JS'
const text = (sel) => { const e = document.querySelector(sel); return e ? e.textContent : null; };
return {
  title: document.title,
  verdict: text('#verdict'), index_mt: text('#index-mt'), index_st: text('#index-st'), outcome: text('#outcome'),
  charts: [...document.querySelectorAll('figure.chart')].map(f => ({
    id: f.id, points: f.querySelectorAll('circle').length,
    described: !!(f.querySelector('svg > title') && f.querySelector('svg > desc'))})),
  untitled_points: [...document.querySelectorAll('circle')].filter(c => !c.querySelector('title')).length,
  tables: Object.fromEntries([...document.querySelectorAll('table')].map(t =>
    [t.id, [...t.querySelectorAll('tbody tr')].map(r => [...r.cells].map(c => c.textContent))])),
  model: [...document.querySelectorAll('dt')].filter(d => d.textContent === 'CPU model').map(d => d.nextElementSibling.textContent)[0],
  elements: document.querySelectorAll('script, img, iframe, object, embed, link').length,
  ids_repeated: [...document.querySelectorAll('[id]')].map(e => e.id).filter((id, i, all) => all.indexOf(id) !== i),
  precision: text('#precision'),
  summary: text('#summary'),
  first_tips: [...document.querySelectorAll('figure.chart')].slice(0, 1)
    .flatMap(f => [...f.querySelectorAll('circle > title')].map(t => t.textContent)),
};
JS

# browse PAGE NAME: the facts of the page as JSON ("null" when the browser gave none, so that no
# check on them can pass); its screenshot is kept as NAME.png. Chromium runs in namespaces of its
# own: a private /tmp and /dev/shm, and a PID namespace whose end ends every process it started.
browse() {
  local out
  out=$(unshare --mount --pid --fork --propagation private bash -c '
    mount -t tmpfs tmpfs /tmp && mount -t tmpfs -o mode=755 tmpfs /run && mount -t tmpfs tmpfs /dev/shm || exit 90
    cd "$1" && HOME=$1/home exec "$2" "$3" "$4" "$1" "$1/facts.js" "$5"' _ "$WORK" "$PYTHON" "$BROWSER" "$1" "$WORK/shots/$2.png")
  # jq -e passes on no input at all: an empty answer is made a null one, which no check accepts.
  [ -n "$out" ] && jq -e 'has("facts")' <<<"$out" >/dev/null 2>&1 || out=null
  cp "$WORK/shots/$2.png" "$ART/" 2>/dev/null
  echo "$out"
}

"$BIN" --report "$RUN" -o "$WORK/run.html"; status=$?
check "one run: the page is written (status $status)" [ "$status" = 0 ]
browse "$WORK/run.html" run >"$WORK/run.json"
check "one run: no console message" jq -e '.console == []' "$WORK/run.json"
check "one run: no request but the page itself" jq -e --arg f "file://$WORK/run.html" '.requests == [$f]' "$WORK/run.json"
check "one run: every chart has a title and a description, every point a tooltip" \
  jq -e '(.facts.charts | length) >= 4 and all(.facts.charts[]; .described) and .facts.untitled_points == 0' "$WORK/run.json"
check "one run: a point for every round of each index" \
  jq -e --slurpfile s "$RUN" '[.facts.charts[] | select(.id == "chart-index-mt" or .id == "chart-index-st") | .points] ==
    [([$s[] | select(.event == "round" and .index_mt > 0)] | length), ([$s[] | select(.event == "round" and .index_st > 0)] | length)]' \
  "$WORK/run.json"
check "one run: the verdict and the index as the saved run has them" \
  jq -e --slurpfile s "$RUN" '($s[] | select(.event == "result")) as $r |
    .facts.verdict == ($r.verdict | ascii_upcase) and ((.facts.index_mt | tonumber) - $r.index.mt | fabs) <= 0.5 and
    ((.facts.index_st | tonumber) - $r.index.st | fabs) <= 0.5' "$WORK/run.json"
check "one run: ids are unique, and the precision is the summary's own line" \
  jq -e '.facts.ids_repeated == [] and .facts.precision != null and (.facts.precision as $p | .facts.summary | contains("\n  \($p)\n"))' \
  "$WORK/run.json"
check "one run: the subtest table holds the saved rates" \
  jq -e --slurpfile s "$RUN" '($s[] | select(.event == "result") | .subtests) as $rows | .facts.tables.subtests as $t |
    ($t | length) == ($rows | length) and
    ([$t, $rows] | transpose | all(.[0][0] == .[1].name and
      ((.[0][2] | tonumber) - .[1].st | fabs) < 0.051 and ((.[0][3] | tonumber) - .[1].mt | fabs) < 0.051))' "$WORK/run.json"
check "one run: a screenshot is kept in the build folder" test -s "$ART/run.png"

# Two runs: the figures of --compare, each drawn with every sample it ranked.
OLD=$FIXTURES/streams/base.ndjson NEW=$FIXTURES/streams/faster.ndjson
"$BIN" --compare "$OLD" "$NEW" --json >"$WORK/compare.json"
"$BIN" --report "$OLD" "$NEW" -o "$WORK/pair.html"; status=$?
browse "$WORK/pair.html" pair >"$WORK/pair.json"
check "two runs: written, loaded with no message and no request but its own (status $status)" \
  jq -e --arg f "file://$WORK/pair.html" --argjson s "$status" '$s == 0 and .console == [] and .requests == [$f]' "$WORK/pair.json"
check "two runs: the samples are numbered as their runs number their rounds (the last four of five)" \
  jq -e '(.facts.first_tips | map(select(test(" old round "))) | map(capture("old round (?<n>[0-9]+)").n)) == ["2", "3", "4", "5"]' \
  "$WORK/pair.json"
check "two runs: the outcome, and each figure with its old and new samples, as --compare has them" \
  jq -e --slurpfile c "$WORK/compare.json" '$c[0] as $c | .facts.outcome == $c.summary and
    [.facts.charts[].points] == [$c.figures[] | .old_rounds + .new_rounds] and
    ([.facts.tables.figures, $c.figures] | transpose | all(
      .[0][0] == "\(.[1].name) \(.[1].phase)" and ((.[0][1] | tonumber) - .[1].old | fabs) <= 0.0501 and
      ((.[0][2] | tonumber) - .[1].new | fabs) <= 0.0501))' \
  "$WORK/pair.json"

# Many runs: the synthetic fleet, every machine with an index a dot, its table the report's.
"$BIN" --fleet "$FIXTURES/fleet" --json >"$WORK/fleet-report.json" 2>/dev/null
"$BIN" --report "$FIXTURES/fleet" -o "$WORK/fleet.html" 2>/dev/null; status=$?
browse "$WORK/fleet.html" fleet >"$WORK/fleet.json"
check "a fleet: written, loaded with no message and no request but its own (status $status)" \
  jq -e --arg f "file://$WORK/fleet.html" --argjson s "$status" '$s == 0 and .console == [] and .requests == [$f]' "$WORK/fleet.json"
check "a fleet: a dot a machine with an index, its rows and judgements those of --fleet" \
  jq -e --slurpfile j "$WORK/fleet-report.json" '$j[0].groups as $g |
    [.facts.charts[].points] == [$g[] | [.machines[] | select(.index > 0)] | select(length > 0) | length] and
    ([$g[].machines[] | {key: .host, value: .index}] | from_entries) as $index |
    ([.facts.tables[] | .[]] | length) == ([$g[].machines[]] | length) and
    ([.facts.tables[] | .[] | [.[1], $index[.[0]]]] |
      all(if .[1] > 0 then ((.[0] | tonumber) - .[1] | fabs) <= 0.5 else .[0] == "—" end)) and
    ([.facts.tables[] | .[] | select(.[0] == "node-5")][0][5] | startswith("SLOWER than its group"))' "$WORK/fleet.json"

# The page never replaces a saved run it reads.
cp "$RUN" "$WORK/keep.ndjson"
"$BIN" --report "$WORK/keep.ndjson" -o "$WORK/keep.ndjson" 2>"$WORK/err"; status=$?
check "-o naming a saved run it reads: refused, the run kept (status $status)" \
  bash -c '[ "$1" = 1 ] && cmp -s "$2" "$3" && grep -q "is one of the saved runs it reads" "$4"' _ "$status" "$RUN" "$WORK/keep.ndjson" "$WORK/err"

# A CPU model that is markup: shown as text, and nothing of it runs or loads.
hostile='<script>document.title="pwned"</script><img src=x onerror="document.title=1">"'"'"'&amp;'
jq -c --arg m "$hostile" 'if .event == "start" then .cpu_model = $m elif .event == "result" then .machine.cpu_model = $m else . end' \
  "$RUN" >"$WORK/hostile.ndjson"
"$BIN" --report "$WORK/hostile.ndjson" -o "$WORK/hostile.html"
browse "$WORK/hostile.html" hostile >"$WORK/hostile.json"
check "a hostile CPU model: shown as text, nothing of it runs or loads" \
  jq -e --arg m "$hostile" --arg f "file://$WORK/hostile.html" '.facts.model == $m and .facts.elements == 0 and
    .facts.title == "tallyfox full run: \($m)" and .requests == [$f] and .console == []' "$WORK/hostile.json"
[ $FAILS = 0 ] || { echo "--- the browser's view:"; cat "$WORK"/run.json "$WORK"/pair.json "$WORK"/fleet.json "$WORK"/hostile.json; } >&2
finish
