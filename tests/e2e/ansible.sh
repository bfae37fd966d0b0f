# The Ansible playbook for real: three inventory hosts that all are this machine (a local
# connection), measured one after another with short runs, their saved runs fetched to one folder
# and judged there as a fleet. Ansible and every run stay in a private mount namespace with their
# own /tmp, the binary is "installed" into the test's folder, and the runs use no real-time
# priority, so the machine is left as it was.
source "$(dirname "$0")/lib.bash"
need_root
need_command ansible-playbook ansible-core
# The playbook and the binary are copied beside the test's files: the namespace's own /tmp hides
# a checkout (and its build) under /tmp.
cp -r "$(dirname "$0")/../../deploy/ansible" "$WORK/ansible"
cp "$BIN" "$WORK/tallyfox"
DEPLOY=$WORK/ansible

cat >"$WORK/inventory.ini" <<INV
[fleet]
h1 ansible_connection=local tallyfox_bin=$WORK/h1/tallyfox
h2 ansible_connection=local tallyfox_bin=$WORK/h2/tallyfox
h3 ansible_connection=local tallyfox_bin=$WORK/h3/tallyfox

[fleet:vars]
ansible_python_interpreter=$PYTHON
tallyfox_remote_file=$WORK/{{ inventory_hostname }}/run.ndjson
INV
mkdir -p "$WORK/h1" "$WORK/h2" "$WORK/h3" "$WORK/home"
vars=$(jq -cn --arg bin "$WORK/tallyfox" --arg dir "$WORK/fleet" '{
  tallyfox_binary: $bin, tallyfox_controller_bin: $bin, tallyfox_fleet_dir: $dir,
  tallyfox_options: ["--full", "--yes", "--json", "--quiesce", "none", "--seconds", "0.05",
                     "--subtests", "int_scalar,sha256"],
  tallyfox_serial: 1, tallyfox_become: false, tallyfox_fail_on_slower: false}')

play() {
  unshare --mount --propagation private bash -c '
    mount -t tmpfs tmpfs /tmp || exit 90
    cd "$1" || exit 91
    HOME=$1/home LC_ALL=C.UTF-8 ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 ANSIBLE_RETRY_FILES_ENABLED=0 \
      ansible-playbook -i inventory.ini "$2/fleet.yml" -e "$3"' _ "$WORK" "$DEPLOY" "$vars"
}

play >"$WORK/first.log" 2>&1; status=$?
check "the playbook runs (status $status)" [ "$status" = 0 ]
check "three saved runs came back, named by host" \
  bash -c 'for h in h1 h2 h3; do jq -e -s ".[0].event == \"start\" and .[-1].event == \"result\"" "$1/fleet/$h.ndjson" >/dev/null || exit 1; done' _ "$WORK"
check "the report names the three hosts" \
  bash -c 'for h in h1 h2 h3; do grep -q "($h.ndjson)" "$1" || exit 1; done && grep -q "tallyfox fleet: 3 saved runs in 1 group" "$1"' _ "$WORK/first.log"
check "the saved runs are gone from the hosts" bash -c '! ls "$1"/h?/run.ndjson 2>/dev/null' _ "$WORK"
play >"$WORK/second.log" 2>&1
check "installing twice changes nothing" \
  bash -c 'sed -n "/TASK \[tallyfox : Copy the binary\]/,/^\$/p" "$1" | grep -q "^ok: \[h1\]" &&
    ! sed -n "/TASK \[tallyfox : Copy the binary\]/,/^\$/p" "$1" | grep -q "^changed"' _ "$WORK/second.log"
command -v ansible-lint >/dev/null &&
  check "ansible-lint finds nothing" bash -c 'cd "$1" && HOME=$2 ansible-lint --offline -q fleet.yml' _ "$DEPLOY" "$WORK/home"
[ $FAILS = 0 ] || { echo "--- the first play:"; cat "$WORK/first.log"; } >&2
finish
