# Two busy processes compete for this machine's CPUs. At normal priority the run is contended and
# says how long its workers waited; at real-time priority they keep their CPU, and the machine
# still answers a shell command promptly while the run measures.
source "$(dirname "$0")/lib.bash"
need_root
# A still steal counter: the machine's own steal (a shared VM) must not decide the verdict here.
BUSY='printf "cpu  10 0 10 100 0 0 0 5\n" > /tmp/stat0 && mount --bind /tmp/stat0 /proc/stat || exit 90
  for i in 1 2; do sh -c "while :; do :; done" & echo $! >> /tmp/busy; done'
STOP_BUSY='kill $(cat /tmp/busy)'
wait_of() { jq -r 'select(.event=="result") | .verdict_why' "$1" | sed -nE 's/^runqueue wait ([0-9.]+)%.*/\1/p'; }

TFX_CLI_CONSENT=1 AFTER="$STOP_BUSY" ns "$BUSY" --full --json --quiesce none --seconds 0.3 --subtests int_scalar \
  </dev/null >"$WORK/none" 2>/dev/null
check "at normal priority the run is contended" jq -se '.[-1].verdict == "contended"' "$WORK/none"
none_wait=$(wait_of "$WORK/none")
check "with the wait figure in its reason ($none_wait)" [ -n "$none_wait" ]

# While the real-time run measures, time a trivial command from outside.
( TFX_CLI_CONSENT=1 AFTER="$STOP_BUSY" ns "$BUSY" --full --json --seconds 0.3 --subtests int_scalar \
    </dev/null >"$WORK/rt" 2>/dev/null ) &
runner=$!
sleep 2
slowest=0
for _ in 1 2 3 4 5; do
  t0=$(date +%s%N); sh -c true; t1=$(date +%s%N)
  ms=$(( (t1 - t0) / 1000000 )); [ "$ms" -gt "$slowest" ] && slowest=$ms
  sleep 0.3
done
wait "$runner"
check "the machine answers within a second during a real-time run (slowest ${slowest} ms)" [ "$slowest" -lt 1000 ]
# The run's pooled wait, as the verdict judges it: a single short phase's share swings with where
# a pause or a late thread start fell, and its maximum is no figure of the run.
rt_wait=$(wait_of "$WORK/rt")
check "real-time workers wait less (rt ${rt_wait}% against ${none_wait:-?}%)" \
  awk -v a="$rt_wait" -v b="${none_wait:-0}" 'BEGIN { exit !(a != "" && a + 0 < b + 0) }'
# A shared host's own hiccups can add wait to one short run: a contended one is measured again
# once, and both must be contended to fail.
rt_uncontended() { jq -se '.[-1].verdict != "contended" and .[-1].quiesce == "rt"' "$1" >/dev/null; }
if ! rt_uncontended "$WORK/rt"; then
  TFX_CLI_CONSENT=1 AFTER="$STOP_BUSY" ns "$BUSY" --full --json --seconds 0.3 --subtests int_scalar \
    </dev/null >"$WORK/rt" 2>/dev/null
fi
check "the real-time run is not contended ($(jq -r 'select(.event == "result") | .verdict_why' "$WORK/rt"))" \
  rt_uncontended "$WORK/rt"

finish
