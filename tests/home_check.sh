#!/usr/bin/env bash
# No test writes into the home folder of whoever runs the suite (HOME). Run first, it records the
# names in HOME down to three levels; run last, it fails naming every entry added or removed since.
# Names, not times: a file the caller's own programs rewrite meanwhile is not the suite's doing.
# What it cannot see: a file rewritten in place, or added deeper than three levels inside a folder
# that existed before (what tools leave, ~/.ansible/tmp, ~/.cache/NAME, ~/.config/NAME, is seen).
# Something the caller's own programs add to HOME during the run is reported too: it says so.
# Usage: home_check.sh record|compare LISTING
set -u
mode=${1:?record or compare}
listing=${2:?listing file}
if [ -z "${HOME:-}" ] || [ ! -d "$HOME" ]; then
  echo "no home folder to watch (HOME=${HOME:-unset})"
  exit 0
fi
# "$HOME/": a home that is a symbolic link is listed through it.
names() { find "$HOME/" -xdev -mindepth 1 -maxdepth 3 -printf '%P\n' 2>/dev/null | LC_ALL=C sort; }
case $mode in
  record) names >"$listing" ;;
  compare)
    [ -f "$listing" ] || { echo "no listing of $HOME from before the tests ($listing)"; exit 1; }
    changed=$(LC_ALL=C comm -3 "$listing" <(names))
    [ -z "$changed" ] && exit 0
    echo "the home folder $HOME changed while the tests ran (a test's doing, unless your own programs wrote there meanwhile):"
    # comm -3 puts what only the later listing has (what was added) after a tab.
    printf '%s\n' "$changed" | sed 's/^\t/  added: /; t; s/^/  removed: /' | head -50
    exit 1 ;;
  *) echo "usage: $0 record|compare LISTING" >&2; exit 2 ;;
esac
