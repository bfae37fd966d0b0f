# Isolation against the kernel's own cgroup-v1 cpuset. Everything runs inside a new PID namespace,
# where a cpuset's task list shows only the namespace's own tasks: the run moves only this
# script's processes, never the machine's. What the kernel itself reports is checked: the rest
# group's CPUs, a task's allowed CPUs while isolated and after, the group gone after a kill (the
# guardian) and after a kill of run and guardian together (the next start repairs).
source "$(dirname "$0")/lib.bash"
need_root
CS=/sys/fs/cgroup/cpuset
[ -e "$CS/cpuset.cpus" ] || skip "no cgroup-v1 cpuset at $CS (a cgroup-v2-only machine): isolation needs one"
[ "$(nproc --all)" -ge 2 ] || skip "needs two CPUs"
[ -e "$CS/tallyfox_rest" ] && skip "a tallyfox_rest group exists on this machine: a real run may be isolating"
[ -z "$(find "$CS" -mindepth 1 -maxdepth 1 -type d)" ] || skip "the machine's cpuset hierarchy is not flat"
export BIN CS
# Whatever happens, no group of ours stays: its tasks (this namespace's, gone with it) are none.
trap 'status=$?; rmdir "$CS/tallyfox_rest" 2>/dev/null; (exit $status); cleanup_lib' EXIT

unshare --pid --fork --mount --propagation private --mount-proc /bin/bash -c '
  mount -t tmpfs tmpfs /tmp && mount -t tmpfs -o mode=755 tmpfs /run || exit 90
  cd /
  RUN=(--full --json --quiesce isolate --cpus 1 --seconds 0.5 --subtests int_scalar --i-accept-the-risk)
  allowed() { sed -n "s/^Cpus_allowed_list:\s*//p" /proc/$1/status; }
  in_rest() { grep -qx "$1" $CS/tallyfox_rest/tasks 2>/dev/null; }
  wait_for() { local i; for ((i = 0; i < 200; i++)); do eval "$1" && return 0; sleep 0.05; done; return 1; }
  sleep 120 & S=$!
  echo "before=$(allowed $S)"

  # A run killed outright: its guardian gives the task back and removes the group.
  TFX_CLI_CONSENT=1 "$BIN" "${RUN[@]}" >/tmp/out1 2>/tmp/err1 & R=$!
  wait_for "in_rest $S" && echo "isolated=yes rest_cpus=$(cat $CS/tallyfox_rest/cpuset.cpus) during=$(allowed $S)"
  kill -KILL $R
  wait_for "[ ! -e $CS/tallyfox_rest ]" && echo "killed_group_gone=yes"
  echo "after_kill=$(allowed $S) in_root=$(grep -qx $S $CS/tasks && echo yes)"

  # Run and guardian killed together: the group stays, and the next start repairs it.
  TFX_CLI_CONSENT=1 "$BIN" "${RUN[@]}" >/tmp/out2 2>/tmp/err2 & R=$!
  wait_for "in_rest $S" || echo "second run did not isolate"
  # The guardian is stopped before the run dies, so it cannot give the machine back in between.
  G=$(pgrep -x tallyfox-guard); echo "guardian=${G:-none}"
  kill -STOP $G; kill -KILL $R; kill -KILL $G
  sleep 0.5
  echo "left_behind=$([ -e $CS/tallyfox_rest ] && echo yes)"
  "$BIN" --probe >/dev/null 2>/tmp/err3
  echo "repair: $(cat /tmp/err3)"
  echo "repaired_group_gone=$([ -e $CS/tallyfox_rest ] || echo yes) after_repair=$(allowed $S)"

  # A run left to its end releases everything itself.
  TFX_CLI_CONSENT=1 "$BIN" "${RUN[@]}" >/tmp/out4 2>/tmp/err4
  echo "normal_status=$? quiesce=$(jq -r "select(.event==\"result\") | .quiesce" /tmp/out4)"
  echo "normal_group_gone=$([ -e $CS/tallyfox_rest ] || echo yes) after_normal=$(allowed $S)"
  kill $S
' >"$WORK/res" 2>&1
cpus=$(sed -n 's/^before=//p' "$WORK/res")
check "a task of the namespace is isolated onto the other CPU ($(tr '\n' '|' <"$WORK/res"))" \
  grep -qx "isolated=yes rest_cpus=0 during=0" "$WORK/res"
check "killed: the guardian removed the group ($(tr "\n" "|" <"$WORK/res"))" grep -qx "killed_group_gone=yes" "$WORK/res"
check "killed: the task is back in the root with every CPU" grep -qx "after_kill=$cpus in_root=yes" "$WORK/res"
check "killed with its guardian: the group was left ($(tr '\n' '|' <"$WORK/res"))" grep -qx "left_behind=yes" "$WORK/res"
check "the next start repairs it and says so" \
  grep -Eqx "repair: tallyfox: cpuset tallyfox_rest of a run that is no longer running was left behind: moved its [0-9]+ tasks? back and removed it" "$WORK/res"
check "repaired: group gone, every CPU back" grep -qx "repaired_group_gone=yes after_repair=$cpus" "$WORK/res"
check "a run left to its end isolates and releases" bash -c 'grep -qx "normal_status=[02] quiesce=isolate" "$1" &&
  grep -qx "normal_group_gone=yes after_normal=$2" "$1"' _ "$WORK/res" "$cpus"
check "no group of ours is left on the machine" [ ! -e "$CS/tallyfox_rest" ]
finish
