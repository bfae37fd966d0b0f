# The Ansible playbook for real: three inventory hosts that all are this machine (a local
# connection), measured one after another with short runs, their saved runs fetched to one folder
# and judged there as a fleet. The hosts install tallyfox from a .deb made here, twice; the second
# time must change nothing. Ansible, dpkg and every run stay in a private mount namespace with its
# own /tmp, where /usr, /etc and /var's package state are overlays whose changes land in the test's
# folder, and the runs use no real-time priority, so the machine is left as it was.
source "$(dirname "$0")/lib.bash"
need_root
need_command ansible-playbook ansible-core
need_command dpkg-deb dpkg
# The playbook and the binary are copied beside the test's files: the namespace's own /tmp hides
# a checkout (and its build) under /tmp.
cp -r "$(dirname "$0")/../../deploy/ansible" "$WORK/ansible"
cp "$BIN" "$WORK/tallyfox"
DEPLOY=$WORK/ansible
# Ansible's settings, its local and remote temporary folders and ansible-lint's caches stay in the
# test's folder: the caller's home is not Ansible's to write.
export HOME=$WORK/home ANSIBLE_HOME=$WORK/home/.ansible ANSIBLE_LOCAL_TEMP=$WORK/ansible-tmp/local \
  ANSIBLE_REMOTE_TEMP=$WORK/ansible-tmp/remote

# A package of this build, named as the project names its own.
arch=$(dpkg --print-architecture)
mkdir -p "$WORK/pkg/DEBIAN" "$WORK/pkg/usr/bin"
cp "$BIN" "$WORK/pkg/usr/bin/tallyfox"
printf '%s\n' "Package: tallyfox" "Version: 0.0.1~e2e" "Architecture: $arch" \
  "Maintainer: tallyfox developers <tallyfox@localhost>" "Description: tallyfox under test" \
  >"$WORK/pkg/DEBIAN/control"
DEB=$WORK/tallyfox_0.0.1~e2e_$arch.deb
dpkg-deb --root-owner-group --build "$WORK/pkg" "$DEB" >/dev/null || { echo "FAIL: dpkg-deb"; exit 1; }

# The controller's settings come from the inventory, as an operator would keep them.
cat >"$WORK/inventory.ini" <<INV
[fleet]
h1 ansible_connection=local
h2 ansible_connection=local
h3 ansible_connection=local

[all:vars]
ansible_python_interpreter=$PYTHON
tallyfox_remote_file=$WORK/{{ inventory_hostname }}/run.ndjson
tallyfox_deb_remote=$WORK/{{ inventory_hostname }}/tallyfox.deb
tallyfox_fleet_dir=$WORK/fleet
tallyfox_controller_bin=$WORK/tallyfox
tallyfox_fail_on_slower=false
INV
mkdir -p "$WORK/h1" "$WORK/h2" "$WORK/h3" "$WORK/home"
vars=$(jq -cn --arg deb "$DEB" '{
  tallyfox_deb: $deb,
  tallyfox_options: ["--full", "--yes", "--json", "--quiesce", "none", "--seconds", "0.05",
                     "--subtests", "int_scalar,sha256"],
  tallyfox_serial: 1, tallyfox_become: false}')

# play LOG: the playbook in the namespace; the overlays' upper layers persist between plays, so
# the second play meets the package the first installed.
play() {
  unshare --mount --propagation private bash -c '
    mount -t tmpfs tmpfs /tmp && mount -t tmpfs -o mode=755 tmpfs /run || exit 90
    for d in /usr /etc /var/lib /var/log /var/cache; do
      layer=$1/layers/${d//\//_}
      mkdir -p "$layer/upper" "$layer/work" &&
        mount -t overlay overlay -o "lowerdir=$d,upperdir=$layer/upper,workdir=$layer/work" "$d" || exit 92
    done
    cd "$1" || exit 91
    LC_ALL=C.UTF-8 ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 ANSIBLE_RETRY_FILES_ENABLED=0 \
      ansible-playbook -i inventory.ini "$2/fleet.yml" -e "$3"
    echo "installed: $(dpkg-query --show --showformat="\${Version}" tallyfox)"' _ "$WORK" "$DEPLOY" "$vars" >"$1" 2>&1
}
# task LOG NAME: the lines a task printed.
task() { sed -n "/^TASK \[[^]]*$2\]/,/^\$/p" "$1"; }
export -f task

play "$WORK/first.log"; status=$?
check "the playbook runs (status $status)" [ "$status" = 0 ]
check "the package is installed once, from the .deb" \
  bash -c '[ "$(task "$1" "Install it" | grep -c "^changed")" = 1 ] && grep -q "^installed: 0.0.1~e2e$" "$1"' _ "$WORK/first.log"
check "three saved runs came back, named by host" \
  bash -c 'for h in h1 h2 h3; do jq -e -s ".[0].event == \"start\" and .[-1].event == \"result\"" "$1/fleet/$h.ndjson" >/dev/null || exit 1; done' _ "$WORK"
check "the report names the three hosts" \
  bash -c 'for h in h1 h2 h3; do grep -q "($h.ndjson)" "$1" || exit 1; done && grep -q "tallyfox fleet: 3 saved runs in 1 group" "$1"' _ "$WORK/first.log"
check "nothing is left on the hosts" bash -c '[ -z "$(find "$1"/h1 "$1"/h2 "$1"/h3 -mindepth 1)" ]' _ "$WORK"

# A run left from an earlier play of a host no longer in the inventory is not judged again.
cp "$WORK/fleet/h1.ndjson" "$WORK/fleet/gone.ndjson"
play "$WORK/second.log"
check "installing twice changes nothing" \
  bash -c 'task "$1" "Install it" | grep -q "^skipping: \[h1\]" && ! task "$1" "Install it" | grep -q "^changed" &&
    ! task "$1" "Copy the package" | grep -q "^changed"' _ "$WORK/second.log"
check "the runs of an earlier play are cleared first" \
  bash -c 'grep -q "tallyfox fleet: 3 saved runs in 1 group" "$1" && [ ! -e "$2/fleet/gone.ndjson" ]' _ "$WORK/second.log" "$WORK"
check "the machine's own package state is untouched" \
  bash -c '! dpkg-query --show tallyfox 2>/dev/null | grep -q "0.0.1~e2e"'
# The controller's play alone, over the committed fleet (a machine slower, a file cut short): the
# report and the file it could not read are shown, and then the play fails.
cp -r "$FIXTURES/fleet" "$WORK/fixture-fleet"
cat >"$WORK/controller.ini" <<INV
[all:vars]
ansible_python_interpreter=$PYTHON
tallyfox_controller_bin=$WORK/tallyfox
INV
unshare --mount --propagation private bash -c '
  mount -t tmpfs tmpfs /tmp && mount -t tmpfs -o mode=755 tmpfs /run || exit 90
  cd "$1" || exit 91
  LC_ALL=C.UTF-8 ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 ANSIBLE_RETRY_FILES_ENABLED=0 \
    ansible-playbook -i controller.ini "$2/fleet.yml" -e tallyfox_fleet_keep_old=true \
      -e "tallyfox_fleet_dir=$1/fixture-fleet"' _ "$WORK" "$DEPLOY" >"$WORK/slower.log" 2>&1; status=$?
check "a slower machine: the report and its unread file are shown, then the play fails ($status)" \
  bash -c '[ "$1" != 0 ] && task "$2" "Show the report" | grep -q "SLOWER than its group" &&
    task "$2" "Show the report" | grep -q "cut.ndjson line" &&
    task "$2" "Fail on a slower machine" | grep -q "status 3: a machine is slower than its group"' _ "$status" "$WORK/slower.log"
command -v ansible-lint >/dev/null &&
  check "ansible-lint finds nothing" bash -c 'cd "$1" && ansible-lint --offline -q fleet.yml' _ "$DEPLOY"
[ $FAILS = 0 ] || { echo "--- the first play:"; cat "$WORK/first.log"; } >&2
finish
