#!/usr/bin/env bash
# The Debian package: built from the tree, it holds the stripped program and
# its help file in one folder, bin/quentar as a link, quentar-export beside
# it, both compressed manual pages, a changelog and a machine-readable
# copyright file under the Expat licence, and depends on
# the libraries the program uses; lintian finds nothing to object to, nor
# mandoc in the manual pages. Unpacked into a scratch root, the program runs
# from its bin link, updates and saves, and finds its help file, and the
# export reads what it saved.
set -euo pipefail
: "${QUENTAR_HLP:?}" "${QUENTAR_SOURCE_DIR:?}"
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
for path in ./usr/libexec/quentar/quentar ./usr/libexec/quentar/QUENTAR.HLP ./usr/share/man/man1/quentar.1.gz \
    ./usr/bin/quentar-export ./usr/share/man/man1/quentar-export.1.gz \
    ./usr/share/doc/quentar/changelog.gz ./usr/share/doc/quentar/copyright \
    ./usr/share/doc/quentar/examples/quentar-update.service ./usr/share/doc/quentar/examples/quentar-update.timer \
    ./usr/share/doc/quentar/examples/quentar-alerts.yml; do
    grep -q " $path\$" <<<"$contents" || fail "the package lacks $path"
done
grep -q ' ./usr/bin/quentar -> ../libexec/quentar/quentar$' <<<"$contents" || fail "bin/quentar is not the relative link"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libncursesw6' <<<"$depends" || fail "the package does not depend on ncurses: $depends"

# Errors and warnings from lintian fail the test; its information tags
# (hints such as further hardening flags) do not.
if command -v lintian >/dev/null; then
    lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
        { cat "$work/lintian.log" >&2; fail "lintian objects to the package"; }
    echo "package: lintian passed"
else
    echo "package: lintian is not installed, the package is not checked with it"
fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
doc="$root/usr/share/doc/quentar"
for page in quentar quentar-export; do
    cmp -s <(gzip -dc "$root/usr/share/man/man1/$page.1.gz") "$QUENTAR_SOURCE_DIR/doc/$page.1" ||
        fail "the packaged manual page is not doc/$page.1"
done
cmp -s <(gzip -dc "$doc/changelog.gz") "$QUENTAR_SOURCE_DIR/packaging/changelog" ||
    fail "the packaged changelog is not packaging/changelog"
[[ $(dpkg-parsechangelog -l "$QUENTAR_SOURCE_DIR/packaging/changelog" -S Version) == "$(dpkg-deb -f "$deb" Version)" ]] ||
    fail "the changelog's latest version is not the package's"
head -n 1 "$doc/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
    fail "the copyright file is not in the machine-readable format"
grep -q '^License: Expat$' "$doc/copyright" || fail "the copyright file does not give the Expat licence"
cmp -s "$doc/copyright" "$QUENTAR_SOURCE_DIR/packaging/copyright" || fail "the packaged copyright is not packaging/copyright"
for program in libexec/quentar/quentar bin/quentar-export; do
    file -b "$root/usr/$program" | grep -q ', stripped' || fail "the packaged $program is not stripped"
done
if command -v mandoc >/dev/null; then
    mandoc -T lint "$QUENTAR_SOURCE_DIR/doc/quentar.1" "$QUENTAR_SOURCE_DIR/doc/quentar-export.1" >"$work/mandoc.log" 2>&1 ||
        { cat "$work/mandoc.log" >&2; fail "mandoc -T lint objects to the manual page"; }
    [[ ! -s "$work/mandoc.log" ]] || { cat "$work/mandoc.log" >&2; fail "mandoc -T lint objects to the manual page"; }
    echo "package: mandoc -T lint passed"
else
    echo "package: mandoc is not installed, the manual page is not checked with it"
fi
watched="$work/watched"
mkdir -p "$watched/one" "$watched/two"
(cd "$watched" && "$root/usr/bin/quentar" /U /S) || fail "the unpacked program failed"
[[ $(stat -c %s "$watched/DIRSIZE.DAT") -eq $((37 * 3)) ]] || fail "the unpacked program saved no table of two records"
cmp -s "$root/usr/libexec/quentar/QUENTAR.HLP" "$QUENTAR_HLP" || fail "the packaged help file differs from the built one"

# Installed for real, as root (the way the README says), the program is on
# cron's PATH and the README's crontab line runs as written, in cron's bare
# environment, on a scratch directory standing for /srv/data. This changes
# the system, so it runs only when asked (QUENTAR_TEST_INSTALL=1, as CI
# does), and never where a quentar package is installed already (it would
# be replaced and then removed). apt-get waits for the dpkg lock another
# process may hold, where dpkg itself would give up at once.
lock_wait=(-o DPkg::Lock::Timeout=300)
if [[ ${QUENTAR_TEST_INSTALL:-0} != 1 ]]; then
    echo "package: skipping the real install (set QUENTAR_TEST_INSTALL=1 to install and purge it)"
elif [[ $(id -u) -ne 0 ]]; then
    echo "package: skipping the real install (not root)"
elif dpkg-query -W -f '${Status}' quentar 2>/dev/null | grep -q ' ok installed$'; then
    echo "package: skipping the real install (a quentar package is installed already)"
else
    purge() {
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${lock_wait[@]}" quentar >"$work/purge.log" 2>&1
    }
    trap 'purge || true; rm -rf "$work"' EXIT
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${lock_wait[@]}" "$deb" \
        >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "apt-get did not install the package"; }
    [[ $(dpkg-query -W -f '${Status}' quentar 2>/dev/null) == 'install ok installed' ]] ||
        fail "the package is not installed after apt-get install"
    [[ $(env -i PATH=/usr/bin:/bin sh -c 'command -v quentar') == /usr/bin/quentar ]] ||
        fail "quentar is not /usr/bin/quentar on cron's PATH"
    for unit in quentar-update.service quentar-update.timer; do
        cmp -s "/usr/share/doc/quentar/examples/$unit" "$QUENTAR_SOURCE_DIR/contrib/$unit" ||
            fail "the installed $unit differs from contrib/$unit"
    done
    line=$(grep -E '^ +0 3 \* \* \* +cd /srv/data && /usr/bin/quentar /U /S$' "$QUENTAR_SOURCE_DIR/README.md" | head -n 1)
    [[ -n $line ]] || fail "the README has no crontab line for /usr/bin/quentar"
    command=$(sed -E 's/^ *([^ ]+ +){5}//' <<<"$line")
    cronwatched="$work/srv-data"
    mkdir -p "$cronwatched/alpha" "$cronwatched/beta" "$cronwatched/gamma"
    env -i PATH=/usr/bin:/bin HOME=/root SHELL=/bin/sh sh -c "${command//\/srv\/data/$cronwatched}" ||
        fail "the README's crontab command failed: $command"
    [[ $(stat -c %s "$cronwatched/DIRSIZE.DAT") -eq $((37 * 4)) ]] || fail "the crontab command saved no table of three records"
    # The README's line for the node exporter, with a scratch folder for
    # the collector's.
    line=$(grep -E '^ +0 3 \* \* \* +cd /srv/data && .*/usr/bin/quentar-export -o /var/lib/prometheus/node-exporter/quentar.prom /srv/data$' \
        "$QUENTAR_SOURCE_DIR/README.md" | head -n 1)
    [[ -n $line ]] || fail "the README has no crontab line for /usr/bin/quentar-export"
    command=$(sed -E 's/^ *([^ ]+ +){5}//' <<<"$line")
    command=${command//\/srv\/data/$cronwatched}
    mkdir "$work/textfile"
    env -i PATH=/usr/bin:/bin HOME=/root SHELL=/bin/sh sh -c "${command//\/var\/lib\/prometheus\/node-exporter/$work/textfile}" ||
        fail "the README's crontab command for the export failed: $command"
    [[ $(grep -c '^quentar_directory_size_bytes{' "$work/textfile/quentar.prom") -eq 3 ]] ||
        fail "the README's export line published no sizes of three directories"
    purge || { cat "$work/purge.log" >&2; fail "apt-get purge did not remove the package"; }
    trap 'rm -rf "$work"' EXIT
    [[ ! -e /usr/bin/quentar && ! -e /usr/bin/quentar-export ]] || fail "a program is left behind after removal"
    ! dpkg-query -W -f '${Status}' quentar 2>/dev/null | grep -q ' ok installed$' || fail "the package is still installed after the purge"
fi
echo "package: $(basename "$deb") ok"
