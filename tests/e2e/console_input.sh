#!/usr/bin/env bash
# What the console does with the terminal's raw input, and that what it
# draws is on the terminal before a step that may take long. In tmux, with
# mouse reports written into the pane as a terminal sends them (SGR under
# TERM=xterm-256color, X10 under TERM=tmux-256color): a tilt of the wheel
# over Quit and Update does nothing, a right press on Sort holds the pressed
# look until its release, and the next right click works. The File dialog
# refuses /dev/stdout and /dev/tty with its reason and leaves the screen
# whole; "réport.txt" is written under that name. Under TERM=vt100 PgDn moves the table and
# Alt+H does nothing. A 50-row console shrunk to 30 rows goes to the 25-row
# screen and answers keys.
set -uo pipefail
source "$(dirname "$0")/lib/needs.sh"

work=$(mktemp -d)
server="quentar-input-$$"
pane=""
step="start"
where() { echo "$step"; }
source "$(dirname "$0")/lib/screen.sh"

# run NAME TERM ROWS [VARIABLE=VALUE]: the program in session NAME of an
# 80 x ROWS terminal, watching $work/NAME; its exit status goes to
# $work/NAME.status.
run() {
    local name=$1 term=$2 rows=$3 extra=${4:-}
    mkdir -p "$work/$name"
    local command="cd '$work/$name' && env TERM=$term $extra '$QUENTAR_BIN' \
2>'$work/$name.err'; echo \$? >'$work/$name.status'; exec sleep 600"
    tm new-session -d -s "$name" -x 80 -y "$rows" "$command"
    pane="$name:"
}
raw() { tm send-keys -t "$pane" -l "$1"; }
# A mouse report for button code $1 (SGR numbering) at column $2, row $3,
# pressed ("M") or released ("m", SGR only: X10 releases are button 3).
report() {
    local b=$1 x=$2 y=$3 end=$4
    if [[ $term == xterm* ]]; then
        raw $'\e[<'"$b;$x;$y$end"
    else
        [[ $end == m ]] && b=3
        raw "$(printf "\e[M\\x$(printf %x $((32 + b)))\\x$(printf %x $((32 + x)))\\x$(printf %x $((32 + y)))")"
    fi
}
running() { [[ ! -s "$work/$1.status" ]]; }

# --- the wheel selects nothing; the right button holds and clicks -------------
for term in xterm-256color tmux-256color; do
    name="mouse-${term%%-*}"
    step="$term: start"
    run "$name" "$term" 25
    wait_for_drawn
    before=$screen
    step="$term: tilts and wheel over Quit (row 21) and Update (row 11)"
    mark_input
    for b in 66 67 64 65; do report $b 69 21 M; report $b 69 11 M; done
    wait_for_idle
    running "$name" || die "a tilt over Quit ended the program"
    [[ $screen != *Working* ]] || die "a tilt over Update started an Update"
    # All but the free space on the status line, which moves with the disk.
    [[ $(head -n -1 <<<"$screen") == "$(head -n -1 <<<"$before")" ]] || die "the screen changed"
    step="$term: right press on Sort holds the pressed look"
    mark_input
    report 2 69 9 M
    wait_for 9 "Sort" 68  # the pressed face, one column right of the raised one
    wait_for_idle  # read, and waiting for the release
    holds 9 "Sort" 68 || die "the pressed look was not held"
    [[ $screen != *"Sort by?"* ]] || die "Sort ran before the release"
    report 2 69 9 m
    wait_for_text "Sort by?"
    key n  # by name
    wait_for 9 "Sort" 67
    step="$term: the next right click, on Quit, ends the program"
    report 2 69 21 M
    sleep 0.2
    report 2 69 21 m
    wait_for_end "$name" 0
done

# --- the report file: never the terminal, the name as typed -------------------
step="File dialog start"
term=xterm-256color
run file "$term" 25
wait_for_drawn
before=$screen
for target in /dev/stdout /dev/tty; do
    step="report to $target"
    key p
    wait_for_text "Print to Printer or File?"
    key f
    wait_for_text "Write the report to file:"
    raw "$target"
    key Enter
    wait_for_text "it is a terminal"
    capture
    holds 1 "╔" 1 || die "the banner is not whole under the error box"
    key Space
    wait_for_screen "$before" but-status
done
step="report to réport.txt"
key p
wait_for_text "Print to Printer or File?"
key f
wait_for_text "Write the report to file:"
raw "réport.txt"
wait_for_text "réport.txt"
key Enter
for ((i = 0; i < 100; i++)); do [[ -s "$work/file/réport.txt" ]] && break; sleep 0.1; done
[[ -s "$work/file/réport.txt" ]] || die "no réport.txt: $(ls "$work/file")"
[[ $(ls "$work/file") == "réport.txt" ]] || die "other files: $(ls "$work/file")"
head -c 12 "$work/file/réport.txt" | grep -q "^Directory" || die "réport.txt holds no report"
wait_for_screen "$before" but-status
key q
wait_for_end file 0

# --- TERM=vt100: PgDn moves the table, Alt+H is nothing ----------------------
step="vt100: Update of 30 directories"
mkdir -p "$work/vt100"
for i in $(seq -w 1 30); do mkdir "$work/vt100/d$i"; done
term=vt100
run vt100 vt100 25
wait_for 25 "  Current Dir:" 1
key u
wait_for 10 "│ d01" 1
step="vt100: PgDn"
key NPage
wait_for 10 "│ d13" 1
step="vt100: Alt+H"
key M-h
key PPage
wait_for 10 "│ d01" 1
[[ $screen != *"Next Screen"* ]] || die "Alt+H opened the help"
key q
wait_for_text "Save Current State?"
key n
wait_for_end vt100 0

# --- a 50-row console shrunk to 30 rows ---------------------------------------
step="50 rows, shrunk to 30"
term=xterm-256color
run shrink "$term" 50
wait_for 50 "  Current Dir:" 1
tm resize-window -t "$pane" -x 80 -y 30
wait_for 25 "  Current Dir:" 1
holds 21 "███Quit████" 64 || die "not the 25-row menu"
[[ $screen != *"at least"* ]] || die "the size notice is shown"
step="30 rows: keys answer"
key h
wait_for_text "Next Screen"
key e
wait_for 21 "███Quit████" 64
mark_input
key d  # Display on 30 rows: stays at 25
wait_for_idle
holds 25 "  Current Dir:" 1 || die "Display left the 25-row screen"
step="tall again: Display goes back to 50 rows"
mark_input
tm resize-window -t "$pane" -x 80 -y 50
wait_for_idle  # the resize seen
key d
wait_for 50 "  Current Dir:" 1
key q
wait_for_end shrink 0
echo "PASS"
