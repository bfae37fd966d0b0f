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

# file and dpkg-dev: cpack -G DEB (the README's packaging step) needs them once the suite has run.
# chromium and chromium-driver: the report is checked in a real browser.
ensure_packages cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libssl-dev liblz4-dev \
  jq tmux util-linux procps coreutils python3 python3-jsonschema file dpkg-dev ansible-core ansible-lint \
  chromium chromium-driver

slow_in=
if [ "${1:-}" = --slow-in ]; then
  slow_in=${2:?--slow-in takes a preset}
  shift 2
fi
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(ci)
if [ -n "$slow_in" ] && [[ " ${presets[*]} " != *" $slow_in "* ]]; then
  echo "$(basename "$0"): --slow-in $slow_in names no preset of this run (${presets[*]}): the slow tests would never run" >&2
  exit 1
fi
for preset in "${presets[@]}"; do
  echo "== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  # The slow tests are left out by name (-E): a label filter given here would replace the
  # preset's own (tsan leaves out every end-to-end script by label).
  skip=()
  if [ -n "$slow_in" ] && [ "$preset" != "$slow_in" ]; then
    slow=$(ctest --preset "$preset" -L slow --show-only=json-v1 |
      jq -r '[.tests[] | select(any(.properties[]?; .name == "LABELS" and any(.value[]; . == "slow")))
        | .name | gsub("\\."; "\\.")] | select(length > 0) | "^(" + join("|") + ")$"')
    [ -z "$slow" ] || { skip=(-E "$slow"); echo "(slow tests left to $slow_in: $slow)"; }
  fi
  status=0
  clean_run ctest --preset "$preset" "${skip[@]}" || status=$?
  # CTest shows why a test skipped only with -V; say it here.
  log=build/$preset/Testing/Temporary/LastTest.log
  if [ -f "$log" ] && grep -q '^skipped: ' "$log"; then
    echo "$(basename "$0"): some tests skipped ($preset):"
    grep '^skipped: ' "$log" | sort | uniq -c
  fi
  # ctest's own status (8 for failed tests) is not this command's: any failure is 1.
  [ "$status" = 0 ] || { echo "$(basename "$0"): tests failed ($preset, ctest status $status)" >&2; exit 1; }
done
