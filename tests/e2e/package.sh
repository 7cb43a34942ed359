#!/usr/bin/env bash
# The Debian package: built from the tree, it holds the program and its help
# file in one folder, bin/quentar as a link, the manual page, and depends on
# the libraries the program uses; unpacked into a scratch root, the program
# runs from its bin link, updates and saves, and finds its help file.
set -euo pipefail
: "${QUENTAR_HLP:?}"
for tool in cpack dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
build=$(dirname "$QUENTAR_HLP")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log" >&2; fail "cpack did not build the package"; }
deb=$(ls "$work"/out/quentar_*.deb 2>/dev/null | head -n 1)
[[ -f $deb ]] || fail "no quentar_*.deb was made"

contents=$(dpkg-deb -c "$deb")
for path in ./usr/libexec/quentar/quentar ./usr/libexec/quentar/QUENTAR.HLP ./usr/share/man/man1/quentar.1; do
    grep -q " $path\$" <<<"$contents" || fail "the package lacks $path"
done
grep -q ' ./usr/bin/quentar -> ../libexec/quentar/quentar$' <<<"$contents" || fail "bin/quentar is not the relative link"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libncursesw6' <<<"$depends" || fail "the package does not depend on ncurses: $depends"

root="$work/root"
dpkg-deb -x "$deb" "$root"
watched="$work/watched"
mkdir -p "$watched/one" "$watched/two"
(cd "$watched" && "$root/usr/bin/quentar" /U /S) || fail "the unpacked program failed"
[[ $(stat -c %s "$watched/DIRSIZE.DAT") -eq $((37 * 3)) ]] || fail "the unpacked program saved no table of two records"
cmp -s "$root/usr/libexec/quentar/QUENTAR.HLP" "$QUENTAR_HLP" || fail "the packaged help file differs from the built one"
echo "package: $(basename "$deb") ok"
