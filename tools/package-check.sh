#!/usr/bin/env bash
# Builds the Debian package from the release preset, lists it, checks it with lintian (no error
# may remain), extracts it into a temporary folder and runs the extracted binary's --version and a
# probe (the probe in a private mount namespace, so its tombstone lives in a private /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/common.sh
# cpack finds the binary's library dependencies with file and dpkg-shlibdeps.
ensure_packages cmake ninja-build g++ file dpkg-dev groff-base util-linux lintian
cmake --preset release >/dev/null
cmake --build --preset release --target tallyfox tallyfox_package_docs
(cd build/release && cpack -G DEB >/dev/null)
deb=$(ls build/release/tallyfox_0.1.1_*.deb)
echo "== $deb"
dpkg-deb -f "$deb" Package Version Architecture Maintainer Depends Description
dpkg-deb -c "$deb"
# Debian's own check of the package: errors fail, warnings are shown. (As root, lintian says that
# it would rather not run so; it unpacks nothing outside its own temporary folder.)
command -v lintian >/dev/null || { echo "lintian is not installed (run as root to install it)" >&2; exit 1; }
lint_status=0
lint=$(lintian --fail-on error --display-level '>=warning' "$deb" 2>&1) || lint_status=$?
printf '%s\n' "$lint" | grep -v 'running with root privileges' || true
[ "$lint_status" = 0 ] || { echo "lintian found errors in $deb (status $lint_status)" >&2; exit 1; }
dir=$(mktemp -d -p /var/tmp tfx-deb-XXXXXX)  # not under /tmp: the probe mounts its own /tmp
trap 'rm -rf "$dir"' EXIT
dpkg-deb -x "$deb" "$dir"
test -f "$dir/usr/share/man/man1/tallyfox.1.gz"
test -f "$dir/usr/share/doc/tallyfox/copyright"
# Stripped, as Debian ships binaries: no symbol table, no debug information.
if file "$dir/usr/bin/tallyfox" | grep -q 'not stripped'; then echo "the packaged binary is not stripped" >&2; exit 1; fi
test -f "$dir/usr/share/bash-completion/completions/tallyfox"
groff -man -ww -z docs/tallyfox.1
"$dir/usr/bin/tallyfox" --version
if [ "$(id -u)" = 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  unshare --mount --propagation private bash -c 'mount -t tmpfs tmpfs /tmp && mount -t tmpfs -o mode=755 tmpfs /run && exec "$0" --probe' "$dir/usr/bin/tallyfox" </dev/null
else
  echo "probe of the packaged binary skipped: needs root and mount namespaces for a private /tmp"
  [ "${TFX_E2E_REQUIRED:-0}" != 1 ] || exit 1
fi
