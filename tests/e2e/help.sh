#!/usr/bin/env bash
# The help viewer in a real terminal (tmux), run from an installed tree
# through its bin/quentar link and from another directory: Help opens the
# "Help" window with the first page, N and a click on "Next Screen" page
# forward, P back, E leaves and the screen is as before; with the help file
# moved away, Help shows the error box naming the path beside the real
# executable, which Enter does not close and O does.
set -euo pipefail
source "$(dirname "$0")/lib/needs.sh"
: "${QUENTAR_HLP:?}"

work=$(realpath "$(mktemp -d)")
server="quentar-help-$$"
pane=help
step="install"
where() { echo "$step"; }
source "$(dirname "$0")/lib/screen.sh"
click() { sgr_click "$1" "$2"; }

# Install the built program the way a user would.
build=$(dirname "$QUENTAR_HLP")
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libexec="$prefix/libexec/quentar"
[[ -x "$libexec/quentar" && -f "$libexec/QUENTAR.HLP" ]] || die "program and help file not installed together"
[[ $(readlink "$prefix/bin/quentar") == ../libexec/quentar/quentar ]] || die "bin/quentar is not the relative link"
[[ -f "$prefix/share/man/man1/quentar.1.gz" ]] || die "no manual page"
cmp -s "$QUENTAR_HLP" "$libexec/QUENTAR.HLP" || die "the installed help file differs from the built one"

mkdir -p "$work/watched/sub"
tm new-session -d -s help -x 80 -y 25 \
    "cd '$work/watched' && TERM=xterm-256color ASAN_OPTIONS='${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0' '$prefix/bin/quentar'; echo ENDED; exec sleep 600"
wait_for_drawn
table=$screen

step="first page"
key h
wait_for 3 " Help " 38
wait_for 4 "QUENTAR 1.06 - Disk Usage Watcher" 24
wait_for 21 "Next Screen" 16
holds 21 "Exit Help" 55 || die "no Exit Help button"
holds 21 "Prev Screen" 35 && die "Prev Screen shown on the first page"

step="paging"
key n
wait_for 4 "THE TABLE" 6
wait_for 21 "Prev Screen" 35
key p
wait_for 4 "QUENTAR 1.06 - Disk Usage Watcher" 24
click 20 21
wait_for 4 "THE TABLE" 6
key N
wait_for 4 "MARKERS IN THE SIZE COLUMNS" 6

step="exit"
key E
wait_for_screen "$table" but-status

step="missing help file"
mv "$libexec/QUENTAR.HLP" "$work/away.hlp"
key h
wait_for 17 " Error " 38
wait_for 18 "The help file could not be found.  Please ensure that" 7
wait_for 19 "$libexec/QUENTAR.HLP exists." 7
mark_input
key Enter
wait_for_idle
holds 17 " Error " 38 || die "Enter closed the error box"
key o
wait_for_screen "$table" but-status

step="quit"
key q
wait_for 1 "ENDED" 1
echo "help: all checks passed"
