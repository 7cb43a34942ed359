#!/usr/bin/env bash
# The README's "What is counted" example, run as written: its commands build
# the small tree (sparse files, hard links, a dot directory, an exact-cluster
# file) with the real program as `quentar`, and the console then shows the
# README's figures in its table and on its status line; the help text and
# the manual page give the same figures. The short-name example of the
# limits is measured too. The figures assume 4,096-byte clusters: the tree
# is built where the file system has them (a tmpfs of its own if need be).
set -euo pipefail
source "$(dirname "$0")/lib/needs.sh"
: "${QUENTAR_SOURCE_DIR:?}"
readme="$QUENTAR_SOURCE_DIR/README.md"
help="$QUENTAR_SOURCE_DIR/help/quentar-help.txt"
manual="$QUENTAR_SOURCE_DIR/doc/quentar.1"

work=$(realpath "$(mktemp -d)")
server="quentar-readme-$$"
pane=example
step="reading the README"
where() { echo "$step"; }
source "$(dirname "$0")/lib/screen.sh"
mounted=""
at_exit '[[ -z $mounted ]] || umount -l "$mounted"'

# The section, its first shell block and the rows of its table.
section=$(awk '/^## What is counted$/ { on = 1; next } on && /^## / { exit } on' "$readme")
[[ -n $section ]] || die "the README has no \"What is counted\" section"
commands=$(awk '/^```sh$/ { on = 1; next } on && /^```$/ { exit } on' <<<"$section")
[[ -n $commands ]] || die "the section has no shell block"
mapfile -t rows < <(grep -E '^\| `[^`]+` \|' <<<"$section" || true)
[[ ${#rows[@]} -ge 4 ]] || die "the section's table has no rows"
current=$(grep -oE '`Current Dir: [0-9]+ K`' <<<"$section" | tr -d '`' | head -n 1 || true)
total=$(grep -oE '`Subdir Total: [0-9]+ K`' <<<"$section" | tr -d '`' | head -n 1 || true)
[[ -n $current && -n $total ]] || die "the section names no Current Dir or Subdir Total"

step="finding 4,096-byte clusters"
place="$work/place"
mkdir -p "$place"
if [[ $(stat -f -c %S "$place") != 4096 ]]; then
    if [[ $(id -u) -eq 0 ]] && mount -t tmpfs -o size=16m tmpfs "$place" 2>/dev/null; then
        mounted=$place
    fi
    if [[ $(stat -f -c %S "$place") != 4096 ]]; then
        echo "SKIP: no file system with 4,096-byte clusters here"
        exit 77
    fi
fi

step="running the README's commands"
quentar() { "$QUENTAR_BIN" "$@"; }
export -f quentar
export QUENTAR_BIN
(cd "$place" && bash -euo pipefail -c "$commands") >"$work/commands.log" 2>&1 ||
    { cat "$work/commands.log" >&2; die "the README's commands failed"; }
data="$place/data"
[[ -f $data/DIRSIZE.DAT ]] || die "the commands saved no DIRSIZE.DAT"

step="the console"
tm new-session -d -s "$pane" -x 80 -y 25 \
    "cd '$data' && TERM=xterm-256color '$QUENTAR_BIN'; echo ENDED; exec sleep 600"
wait_for 25 "  Current Dir:" 1
sleep 0.3
capture
for row in "${rows[@]}"; do
    IFS='|' read -r _ name _ figure _ <<<"$row"
    name=$(tr -d '` ' <<<"$name")
    figure=$(tr -d ' ' <<<"$figure")
    step="the row of $name"
    grep -qE "^│ $name +$figure( |$)" <<<"$screen" || die "the table does not show $name as $figure"
    # The same figure in the help's example and in the manual page's.
    grep -qE "^ +$name .* $figure( |$)" "$help" || die "the help text's example does not give $name as $figure"
    grep -qE "^$name +$figure( |$)" "$manual" || die "the manual page's example does not give $name as $figure"
done
step="the status line"
status=$(sed -n 25p <<<"$screen")
[[ $status == *"$current "* || $status == *"$current" ]] || die "the status line does not show $current"
[[ $status == *"$total" || $status == *"$total "* ]] || die "the status line does not show $total"
key q
wait_for 1 "ENDED" 1

# The limits' short-name example: the name the README gives for a long one.
step="the short name"
pair=$(grep -oE '`[^`]+` becomes `[^`]+`' "$readme" | head -n 1 || true)
[[ -n $pair ]] || die "the README gives no short name for a long one"
long=$(sed -E 's/^`([^`]+)` becomes .*$/\1/' <<<"$pair")
short=$(sed -E 's/^.* becomes `([^`]+)`$/\1/' <<<"$pair")
mkdir -p "$work/names/$long"
(cd "$work/names" && "$QUENTAR_BIN" /U "/F=$work/names.txt") || die "the Update of the long name failed"
grep -qE "^$short +0K$" "$work/names.txt" || die "the report does not name '$long' $short: $(cat "$work/names.txt")"
echo "readme example: ok"
