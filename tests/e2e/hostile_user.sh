# What another user of the machine can do to a run through the files it shares: an unprivileged
# account (nobody's uid, under setpriv; no account is created) plants links, FIFOs and files and
# holds locks, then root runs. Each case runs in a private mount namespace with its own /tmp and
# /run; isolation only ever sees a fake cpuset tree.
source "$(dirname "$0")/lib.bash"
need_root
need_command setpriv util-linux
export BIN
AS_NOBODY='setpriv --reuid=65534 --regid=65534 --clear-groups --'
LOCK=/run/tallyfox/tombstone
S=$(realpath "$FIXTURES/streams")

# --- the lock cannot be planted, held or removed by another user: its folder is root's, 0700
TFX_CLI_CONSENT=1 AFTER="$AS_NOBODY sh -c 'ln -s /tmp/x /run/tallyfox 2>/dev/null && echo PLANTED; ls /run/tallyfox 2>/dev/null && echo LISTED'" \
  ns "mkdir -p -m 700 /run/tallyfox" --probe --json </dev/null >"$WORK/out" 2>"$WORK/err"
check "nobody can plant into or list the lock folder ($(cat "$WORK/err"))" bash -c "! grep -Eq 'PLANTED|LISTED' '$WORK/err'"
# The old place in /tmp is nobody's business any more: a link, a FIFO or a held file there changes
# nothing, and no run reads it.
# (The holder is a job of the namespace's shell, so it is stopped with it.)
for plant in "$AS_NOBODY ln -s /etc/passwd /tmp/.tallyfox_tombstone" "$AS_NOBODY mkfifo /tmp/.tallyfox_tombstone" \
  "$AS_NOBODY touch /tmp/.tallyfox_tombstone && { $AS_NOBODY flock -s /tmp/.tallyfox_tombstone sleep 30 & sleep 0.2; }"; do
  TFX_CLI_CONSENT=1 ns "$plant" --full --json --seconds 0.2 --subtests int_scalar </dev/null \
    >"$WORK/out" 2>"$WORK/err"
  status=$?
  check "nobody's '$plant' neither stops nor disables a run (status $status: $(head -c 300 "$WORK/err"))" \
    bash -c '[ "$1" = 0 ] && ! grep -Eq "tombstone|another run" "$2" && jq -se ".[-1].quiesce == \"rt\"" "$3"' _ "$status" "$WORK/err" "$WORK/out"
done
# A lock folder that is not root's own, or that others can write, refuses the run with the reason.
while IFS=';' read -r name setup want; do
  ns "$setup" --probe </dev/null >/dev/null 2>"$WORK/err"
  status=$?
  check "lock folder $name: refused, status 1 ($(cat "$WORK/err"))" bash -c '[ "$1" = 1 ] && grep -Eq "$2" "$3"' _ "$status" "$want" "$WORK/err"
done <<'TABLE'
a link;ln -s /tmp /run/tallyfox;^tallyfox: the lock folder /run/tallyfox is not a folder \(a link or a file stands there\) — not starting$
another owner;mkdir -m 700 /run/tallyfox && chown 65534 /run/tallyfox;^tallyfox: the lock folder /run/tallyfox belongs to uid 65534, not to this user — not starting$
writable by others;mkdir /run/tallyfox && chmod 1777 /run/tallyfox;^tallyfox: the lock folder /run/tallyfox can be written by others \(mode 777\) — not starting$
TABLE

# --- files written: a link, a FIFO or another user's file at the target is refused in one line,
# before any work, and nothing is written through it
mkdir -p "$WORK/fleet"
cp "$S/base.ndjson" "$WORK/fleet/a.ndjson"
while IFS=';' read -r name plant want; do
  for what in "--report $WORK/fleet/a.ndjson -o /tmp/target" "--fleet $WORK/fleet --fleet-peers /tmp/target"; do
    # shellcheck disable=SC2086
    timeout 20 \
      unshare --mount --propagation private bash -c '
      mount -t tmpfs tmpfs /tmp || exit 90
      cd / && echo precious > /tmp/victim && chown 65534 /tmp/victim
      '"$AS_NOBODY"' sh -c "$1" || exit 91
      "$2" $3 >/dev/null 2>/tmp/err; echo "status=$?"; cat /tmp/err; cat /tmp/victim' _ "$plant" "$BIN" "$what" >"$WORK/res" 2>&1
    check "$what over $name: refused in one line, nothing written ($(tr '\n' '|' <"$WORK/res"))" bash -c '
      [ "$(grep -c "^tallyfox:" "$1")" = 1 ] && grep -qx "status=1" "$1" && grep -Eq "$2" "$1" &&
      [ "$(tail -n 1 "$1")" = precious ]' _ "$WORK/res" "$want"
  done
done <<'TABLE'
a link;ln -s /tmp/victim /tmp/target;/tmp/target: a symbolic link, not written through$
a FIFO;mkfifo /tmp/target;/tmp/target: not a regular file$
another user's file;echo theirs > /tmp/target;/tmp/target: owned by another user \(uid 65534\), not replaced$
TABLE
# Written as a whole: the page replaces a file of root's own by rename, with no temporary file left.
"$BIN" --report "$S/base.ndjson" -o "$WORK/page.html" 2>/dev/null
check "a page is written whole, and no temporary file stays" bash -c '[ -s "$1/page.html" ] && [ -z "$(ls "$1" | grep "page.html.")" ]' _ "$WORK"

# A page replacing nothing gets the permissions this user's umask allows; a stream saved through
# a file with other hard links is refused.
(umask 077 && "$BIN" --report "$S/base.ndjson" -o "$WORK/private.html" 2>/dev/null)
check "a new page keeps the umask's permissions" [ "$(stat -c %a "$WORK/private.html")" = 600 ]
touch "$WORK/linked" && ln -f "$WORK/linked" "$WORK/link2"
ns '' --probe --json --save "$WORK/link2" </dev/null >/dev/null 2>"$WORK/err"
check "--save through a file with other hard links is refused ($(cat "$WORK/err"))" grep -q "link2: has other hard links, not written" "$WORK/err"

# --- a run stopped by Ctrl-Z gives the lock up with the machine: a next run may start meanwhile
TSTP_RUN='TFX_CLI_CONSENT=1 "$BIN" --full --json --seconds 0.3 --subtests int_scalar,fp_scalar >/dev/null 2>&1 &
  run=$!
  for i in $(seq 100); do [ -e /run/tallyfox/tombstone ] && break; sleep 0.05; done; sleep 0.5
  kill -TSTP $run; sleep 0.5
  [ -e /run/tallyfox/tombstone ] && echo STILL-LOCKED >&2
  "$BIN" --probe >/dev/null 2>/tmp/next.err; echo "next=$?" >&2
  kill -CONT $run; wait $run'
ns "$TSTP_RUN" --version </dev/null >/dev/null 2>"$WORK/err"
check "a stopped run holds no lock ($(tr '\n' ' ' <"$WORK/err"))" bash -c '! grep -q STILL-LOCKED "$1" && grep -qx next=0 "$1"' _ "$WORK/err"

# --- another user's start never repairs the machine's cpuset group: only root's runs isolate
LEFTOVER=$FAKE_CPUSET'
  mkdir /tmp/cs/tallyfox_rest && echo 999991 > /tmp/cs/tallyfox_rest/tasks && cp $BIN /tmp/tfx && chmod 755 /tmp/tfx
  setpriv --reuid=65534 --regid=65534 --clear-groups -- env -u XDG_RUNTIME_DIR /tmp/tfx --probe >/dev/null 2>/tmp/user.err
  echo "user=$? $(tr "\n" " " </tmp/user.err) rest=$([ -d /tmp/cs/tallyfox_rest ] && echo kept)" >&2'
ns "$LEFTOVER" --version </dev/null >/dev/null 2>"$WORK/err"
check "an unprivileged probe leaves a cpuset group alone ($(tr '\n' ' ' <"$WORK/err"))" \
  bash -c 'grep -q "rest=kept" "$1" && ! grep -q "left behind" "$1"' _ "$WORK/err"

# --- isolation of every task: 6,000 tasks in the root's list, all moved (no cap at 4,096)
MANY_TASKS='mkdir -p /tmp/cs && echo 0-1 > /tmp/cs/cpuset.cpus && echo 0 > /tmp/cs/cpuset.mems &&
  { echo 1; seq 100001 106000; } > /tmp/cs/tasks && '"$CPUSET_MOUNT_POINT"' && mount --bind /tmp/cs /sys/fs/cgroup/cpuset || exit 90
  ( for i in $(seq 400); do grep -qx 106000 /tmp/cs/tallyfox_rest/tasks 2>/dev/null &&
      { sleep 0.2; sort -u /tmp/cs/tallyfox_rest/tasks | wc -l > /tmp/moved; exit; }; sleep 0.05; done ) &'
TFX_CLI_CONSENT=1 AFTER='echo "moved=$(cat /tmp/moved 2>/dev/null)"' ns "$MANY_TASKS" --full --json --quiesce isolate \
  --cpus 1 --seconds 0.3 --subtests int_scalar </dev/null >"$WORK/out" 2>"$WORK/err"
check "6,000 tasks: every one moved ($(grep moved= "$WORK/err"))" grep -qx "moved=6000" "$WORK/err"
check "and the run isolated" jq -se '.[-1].quiesce == "isolate"' "$WORK/out"

# --- the guardian keeps CAP_SYS_NICE and CAP_DAC_OVERRIDE alone (moving tasks, removing the group)
GUARD_CAPS=$FAKE_CPUSET'
  ( for i in $(seq 200); do g=$(pgrep -x tallyfox-guard) && { grep CapEff /proc/$g/status > /tmp/caps; grep NoNewPrivs /proc/$g/status >> /tmp/caps; exit; }; sleep 0.05; done ) &'
TFX_CLI_CONSENT=1 AFTER='cat /tmp/caps' ns "$GUARD_CAPS" --full --json --quiesce isolate --cpus 1 --seconds 0.5 \
  --subtests int_scalar </dev/null >/dev/null 2>"$WORK/err"
check "the guardian's effective capabilities are CAP_SYS_NICE and CAP_DAC_OVERRIDE alone ($(tr '\n' ' ' <"$WORK/err"))" \
  bash -c 'grep -Eq "^CapEff:\s+0000000000800002$" "$1" && grep -Eq "^NoNewPrivs:\s+1$" "$1"' _ "$WORK/err"

# --- a guardian that is itself stopped, its run killed, holds the lock for nobody: the next start
# takes the lock over (and repairs the group it left), and the guardian, continued, leaves it be.
STOPPED_GUARD=$FAKE_CPUSET'
  TFX_CLI_CONSENT=1 "$BIN" --full --json --quiesce isolate --cpus 1 --seconds 1 --subtests int_scalar >/dev/null 2>&1 &
  run=$!
  for i in $(seq 200); do grep -qx 999991 /tmp/cs/tallyfox_rest/tasks 2>/dev/null && break; sleep 0.05; done
  g=$(pgrep -x tallyfox-guard); kill -STOP $g; kill -KILL $run; wait $run 2>/dev/null
  "$BIN" --probe >/dev/null 2>/tmp/next.err; echo "next=$? $(tr "\n" " " </tmp/next.err)" >&2
  kill -CONT $g; sleep 0.5
  state=$(cut -d" " -f3 /proc/$g/stat 2>/dev/null)  # an ended guardian may wait to be reaped (Z)
  [ -n "$state" ] && [ "$state" != Z ] && echo "GUARD-STILL-THERE $state" >&2'
ns "$STOPPED_GUARD" --version </dev/null >/dev/null 2>"$WORK/err"
check "a stopped guardian of a killed run does not refuse the next start ($(tr '\n' ' ' <"$WORK/err"))" \
  grep -Eq "^next=0 tallyfox: cpuset tallyfox_rest of a run that is no longer running was left behind: moved its [0-9]+ tasks? back and removed it" "$WORK/err"
check "and, continued, it ends without touching anything" bash -c '! grep -q GUARD-STILL-THERE "$1"' _ "$WORK/err"

finish
