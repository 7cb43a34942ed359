#!/usr/bin/env bash
# Runs the README's `make test` on a fresh minimal Debian, as a newcomer
# would: a minbase system with only git and make added, the clone in root's
# own home (mode 0700), /tmp on a tmpfs.
#
# Usage (as root): scripts/fresh-machine.sh DIST      (bookworm, trixie, ...)
#
# The pristine system is made once with debootstrap and kept, with the
# packages apt downloads into it, under /var/cache/quentar-ci/DIST; each run
# works on a throw-away copy of it, so every run starts from the same fresh
# machine. The copy is entered in mount and process namespaces of its own:
# whatever way this script ends, the kernel takes the mounts down and ends
# every process started inside when the namespace's first process goes, and
# the trap removes the copy. The commit tested is the clone's HEAD.
# QUENTAR_FRESH_TIMEOUT (seconds, default 900) bounds the run inside.
set -euo pipefail

dist=${1:?usage: scripts/fresh-machine.sh DIST}
case $dist in
  *[!a-z]*) echo "fresh-machine: not a distribution name: $dist" >&2; exit 2 ;;
esac
[ "$(id -u)" -eq 0 ] || { echo "fresh-machine: needs root (debootstrap, mounts, chroot)" >&2; exit 2; }

repo=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$repo" rev-parse HEAD)
"$repo/scripts/install-deps.sh" debootstrap util-linux git

cache=/var/cache/quentar-ci/$dist
base=$cache/base
debs=$cache/archives
mkdir -p "$cache" "$debs/partial"

# One run at a time per distribution: a second one waits for the first.
exec 9>"$cache/lock"
flock 9

# Copies that a run killed outright could not remove (no trap runs on
# SIGKILL); their mounts died with their namespace, so they are plain trees.
for stale in "$cache"/run.*; do
  [ -d "$stale" ] && rm -rf --one-file-system "$stale"
done

started=$SECONDS
if [ ! -e "$base/.quentar-complete" ]; then
  echo "=== fresh machine: debootstrap $dist (minbase, git, make) ==="
  rm -rf --one-file-system "$base.new"
  # In a mount namespace of its own, so that what it mounts inside the new
  # system goes away with it even when it is killed.
  unshare --mount --propagation private \
    debootstrap --variant=minbase --include=git,make --cache-dir="$debs" \
    "$dist" "$base.new" http://deb.debian.org/debian
  rm -rf --one-file-system "$base"
  touch "$base.new/.quentar-complete"
  mv "$base.new" "$base"
fi

run=$(mktemp -d "$cache/run.XXXXXX")
inside=""
cleanup() {
  # Ending the namespace's first process ends all of it; its mounts are not
  # visible from here, so only the copy's own files are removed, never what
  # was mounted into it.
  if [ -n "$inside" ]; then
    kill -KILL "$inside" 2>/dev/null || true
    wait "$inside" 2>/dev/null || true
  fi
  rm -rf --one-file-system "$run"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

root=$run/root
echo "=== fresh machine: copy of $dist, clone of $commit in /root ==="
cp -a "$base/." "$root/"
rm -f "$root/.quentar-complete"
chmod 0700 "$root/root"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
git clone -q --no-hardlinks "$repo" "$root/root/quentar"
git -C "$root/root/quentar" checkout -q --detach "$commit"

# Inside: the system's root a mount of its own, as on a booted machine
# (tests that make a mount namespace change the propagation of /), the
# namespace's own /proc, the host's devices and terminals, a
# shared-memory and a /tmp tmpfs as on a booted machine, and the package
# cache kept between runs. The first process of the namespace is this
# shell; when it ends, every process left inside is ended with it.
inner='
set -eu
root=$1 debs=$2 limit=$3
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/tmp"
mount --bind "$debs" "$root/var/cache/apt/archives"
timeout --kill-after=30 "$limit" chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  TERM="${TERM:-xterm}" CMAKEFLAGS="${CMAKEFLAGS:-}" \
  /bin/sh -c "cd /root/quentar && make test"
'
echo "=== fresh machine: make test in $dist ==="
# In the background, so that a signal to this script is handled at once
# rather than after the run (the shell defers traps while a foreground
# child runs); killed with this script even when it is killed outright, and
# the namespace with it.
TERM=${TERM:-xterm} CMAKEFLAGS=${CMAKEFLAGS:-} \
  setpriv --pdeathsig KILL \
  unshare --mount --pid --fork --kill-child --propagation private \
  bash -c "$inner" inner "$root" "$debs" "${QUENTAR_FRESH_TIMEOUT:-900}" &
inside=$!
status=0
wait "$inside" || status=$?
inside=""
echo "=== fresh machine: $dist took $((SECONDS - started)) s, make test exit $status ==="
exit "$status"
