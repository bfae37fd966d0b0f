# shellcheck shell=bash
# Helpers shared by the tools (sourced): the Debian packages a step needs, and running a test
# suite in a bare environment that proves it leaves no process behind.

# ensure_packages PACKAGE...: installs the ones not installed when run as root; otherwise names
# them on standard error.
ensure_packages() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ "$(id -u)" = 0 ]; then
    echo "$(basename "$0"): installing ${missing[*]} and what they depend on"
    apt-get update -qq
    # apt's own lines, one as each package is fetched and one as it is set up, so a long install
    # shows its progress; recommended packages are left out, the tests need none.
    local status=0
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" 2>&1 |
      grep --line-buffered -E '^(Get:|Setting up |E: |W: )' | sed -u 's/^/  /' || status=${PIPESTATUS[0]}
    [ "$status" = 0 ] || { echo "$(basename "$0"): apt-get install failed (status $status)" >&2; return 1; }
  else
    echo "$(basename "$0"): missing packages (run as root to install them): ${missing[*]}" >&2
  fi
}

# marked_pids MARK: the processes whose environment carries TFX_SUITE_MARK=MARK.
marked_pids() {
  local f
  for f in /proc/[0-9]*/environ; do
    grep -qzx "TFX_SUITE_MARK=$1" "$f" 2>/dev/null || continue
    f=${f#/proc/}
    echo "${f%/environ}"
  done
}

# clean_run COMMAND...: runs COMMAND with nothing of the caller's environment but PATH and HOME
# (so no test can lean on a locale, a terminal or a variable the caller happens to have, nor on an
# interrupt or quit the caller ignored), plus
# TFX_E2E_REQUIRED when it is set. Every process the command starts inherits a mark; any marked
# process still alive a few seconds after the command ended is named, stopped, and fails the run.
clean_run() {
  local mark="tfx-$$-$RANDOM$RANDOM" status=0 pids i p
  env -i --default-signal=INT,QUIT PATH="$PATH" HOME="${HOME:-/root}" TFX_SUITE_MARK="$mark" \
    ${TFX_E2E_REQUIRED:+TFX_E2E_REQUIRED="$TFX_E2E_REQUIRED"} "$@" || status=$?
  for ((i = 0; i < 50; i++)); do
    pids=$(marked_pids "$mark")
    [ -n "$pids" ] || return $status
    sleep 0.1
  done
  echo "$(basename "$0"): processes left running by: $*" >&2
  for p in $pids; do
    echo "  $p (parent $(sed -n 's/^PPid:\t//p' "/proc/$p/status" 2>/dev/null)): $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)" >&2
  done
  kill -KILL $pids 2>/dev/null
  return 1
}

# runs_folder DIR: sets dir to the folder a measuring tool keeps its runs in: DIR when given (made
# if missing, and kept), else a temporary folder removed when the tool exits.
runs_folder() {
  if [ -n "$1" ]; then
    dir=$1
    mkdir -p "$dir"
  else
    dir=$(mktemp -d)
    trap 'rm -rf "$dir"' EXIT
  fi
}
