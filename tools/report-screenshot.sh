#!/usr/bin/env bash
# Remakes docs/report.png, the README's picture of a report: a real full run of this machine
# (without isolation, in a private mount namespace with its own /tmp, so nothing of the machine
# changes), written as a page by --report and photographed by headless Chromium. Run as root.
#   tools/report-screenshot.sh [BINARY]   (default: build/release/tallyfox)
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=$(realpath "${1:-build/release/tallyfox}")
command -v chromium >/dev/null || { echo "needs chromium (apt-get install chromium)" >&2; exit 1; }
work=$(mktemp -d -p /var/tmp tfx-shot-XXXXXX)
trap 'rm -rf "$work"' EXIT
unshare --mount --propagation private bash -c '
  mount -t tmpfs tmpfs /tmp && mount -t tmpfs -o mode=755 tmpfs /run || exit 90
  cd "$1" && "$2" --full --yes --json --quiesce none --seconds 0.5 >run.ndjson' _ "$work" "$BIN"
"$BIN" --report "$work/run.ndjson" -o "$work/run.html"
unshare --mount --pid --fork --propagation private bash -c '
  mount -t tmpfs tmpfs /tmp && mount -t tmpfs -o mode=755 tmpfs /run && mount -t tmpfs tmpfs /dev/shm || exit 90
  cd "$1" && HOME=$1 chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1000,2600 \
    --screenshot="$1/report.png" "file://$1/run.html" >/dev/null 2>&1' _ "$work"
cp "$work/report.png" docs/report.png
echo "docs/report.png: $(stat -c %s docs/report.png) bytes, from $(jq -r 'select(.event == "result") |
  "a \(.mode) run of \(.convergence.rounds) rounds, verdict \(.verdict)"' "$work/run.ndjson")"
