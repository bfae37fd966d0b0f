#!/usr/bin/env bash
# Builds and runs the whole test suite. As root it first installs the Debian packages the
# tests need when they are missing (apt's progress is shown).
# Usage: tools/test.sh [--slow-in PRESET] [preset ...]   (default: ci)
# With --slow-in, the tests labelled slow run only in PRESET (CI runs them once, sanitized); the
# other presets run everything else. The status is 0 when every test passed, 1 otherwise.
# The tests run with a bare environment (PATH and HOME only) and must leave no process behind.
# With TFX_E2E_REQUIRED=1 (CI sets it) an end-to-end script that cannot run fails instead of
# skipping.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/common.sh

me=$(basename "$0")
# The arguments first, so that a mistyped one is refused before anything is installed or built.
slow_in=
presets=()
while [ $# -gt 0 ]; do
  case $1 in
    --slow-in)
      [ $# -ge 2 ] && [ -n "$2" ] || { echo "$me: --slow-in takes a preset" >&2; exit 1; }
      slow_in=$2
      shift 2 ;;
    -*) echo "$me: unknown option $1 (usage: $me [--slow-in PRESET] [preset ...])" >&2; exit 1 ;;
    *) presets+=("$1"); shift ;;
  esac
done
[ ${#presets[@]} -gt 0 ] || presets=(ci)
if [ -n "$slow_in" ] && [[ " ${presets[*]} " != *" $slow_in "* ]]; then
  echo "$me: --slow-in $slow_in names no preset of this run (${presets[*]}): the slow tests would never run" >&2
  exit 1
fi

# file and dpkg-dev: cpack -G DEB (the README's packaging step) needs them once the suite has run.
# chromium and chromium-driver: the report is checked in a real browser.
ensure_packages cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libssl-dev liblz4-dev \
  jq tmux util-linux procps coreutils python3 python3-jsonschema file dpkg-dev ansible-core ansible-lint \
  chromium chromium-driver

# slow_tests PRESET: the tests labelled slow that PRESET runs, as one anchored regex for ctest -E
# (empty when there are none). A label filter given on the command line would replace the
# preset's own (tsan leaves out every end-to-end script by label), so they are left out by name.
slow_tests() {
  ctest --preset "$1" -L slow --show-only=json-v1 |
    jq -r '[.tests[] | select(any(.properties[]?; .name == "LABELS" and any(.value[]; . == "slow")))
      | .name | gsub("\\."; "\\.")] | select(length > 0) | "^(" + join("|") + ")$"'
}
if [ -n "$slow_in" ]; then
  command -v jq >/dev/null || { echo "$me: --slow-in needs jq (run as root to install it)" >&2; exit 1; }
  cmake --preset "$slow_in" >/dev/null
  [ -n "$(slow_tests "$slow_in")" ] ||
    { echo "$me: the $slow_in preset runs no slow test: with --slow-in $slow_in they would run nowhere" >&2; exit 1; }
fi

for preset in "${presets[@]}"; do
  echo "== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  skip=()
  if [ -n "$slow_in" ] && [ "$preset" != "$slow_in" ]; then
    slow=$(slow_tests "$preset")
    [ -z "$slow" ] || { skip=(-E "$slow"); echo "(slow tests left to $slow_in: $slow)"; }
  fi
  status=0
  clean_run ctest --preset "$preset" "${skip[@]}" || status=$?
  # CTest shows why a test skipped only with -V; say it here.
  log=build/$preset/Testing/Temporary/LastTest.log
  if [ -f "$log" ] && grep -q '^skipped: ' "$log"; then
    echo "$me: some tests skipped ($preset):"
    grep '^skipped: ' "$log" | sort | uniq -c
  fi
  # ctest's own status (8 for failed tests) is not this command's: any failure is 1.
  [ "$status" = 0 ] || { echo "$me: tests failed ($preset, ctest status $status)" >&2; exit 1; }
done
