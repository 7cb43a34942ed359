#!/usr/bin/env bash
# The console worked by keyboard and mouse in a real terminal (tmux), at
# 80 x 25 and 80 x 50, on a fixed date. At 25 rows the program sees tmux's
# own terminal type (keys as tmux sends them, mouse in the classic X10
# encoding); at 50 rows it is told it runs in an xterm and gets xterm's keys
# and SGR mouse reports. Quit right after the start ends at
# once and saves nothing; Update fills the table and the status line; PgDn,
# End and Home page through 30 records; Help and Display come back to the
# same screen; a click on Quit asks "Save Current State?", Yes (by key or by
# click) saves the table; and the terminal is given back clean each time.
set -euo pipefail
source "$(dirname "$0")/lib/needs.sh"
needs_faketime

work=$(mktemp -d)
# A private server of its own for every start: a server just told to quit
# may still hold its socket for a moment.
starts=0
server="quentar-console-$$-$starts"
pane=console
rows=0
step="start"
where() { echo "$rows rows, $step"; }
source "$(dirname "$0")/lib/screen.sh"
# The terminal type the program is told, and how that terminal sends Home,
# End and a left click (press, a moment, release) at column $1, row $2.
terminal_for() {
    if (($1 == 25)); then term=tmux-256color; else term=xterm-256color; fi
}
home_end() {
    if [[ $term == xterm* ]]; then
        tm send-keys -t console -l "$([[ $1 == Home ]] && printf '\eOH' || printf '\eOF')"
    else
        key "$1"
    fi
}
click() {
    if [[ $term == xterm* ]]; then
        sgr_click "$1" "$2"
    else
        local at
        at=$(printf "\\x$(printf %x $((32 + $1)))\\x$(printf %x $((32 + $2)))")
        tm send-keys -t console -l "$(printf "\e[M $at")"
        sleep 0.2
        tm send-keys -t console -l "$(printf "\e[M#$at")"
    fi
}

# The program in the pane, on Sept 29, 1993. The pane records the exit
# status and whether the terminal modes came back, then shows a marker.
cat >"$work/pane.sh" <<'EOF'
cd "$1" || exit 1
before=$(stty -g)
TERM=$3 FAKETIME_DONT_FAKE_MONOTONIC=1 \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
    LD_PRELOAD="$FAKETIME_LIB" FAKETIME="@1993-09-29 10:00:00" "$QUENTAR_BIN"
status=$?
[ "$(stty -g)" = "$before" ] && echo same >"$2.stty"
echo "$status" >"$2.status"
echo "ENDED"
exec sleep 600
EOF

# Start the program in directory $1 in a fresh pane of $rows rows.
start() {
    rm -f "$work/run.status" "$work/run.stty"
    tm kill-server 2>/dev/null || true
    starts=$((starts + 1))
    server="quentar-console-$$-$starts"
    tm new-session -d -s console -x 80 -y "$rows" \
        "QUENTAR_BIN='$QUENTAR_BIN' bash '$work/pane.sh' '$1' '$work/run' '$term'"
    wait_for 2 "Wednesday, Sept 29, 1993" 54
    wait_for "$rows" "  Current Dir:" 1
}

# Wait for the program to end; it must end with status 0 and leave the
# terminal as it found it: modes, main screen, no mouse reports, a cursor.
wait_for_end() {
    local i
    for ((i = 0; i < 100; i++)); do
        [[ -f "$work/run.status" ]] && break
        sleep 0.1
    done
    capture
    [[ -f "$work/run.status" ]] || die "the program did not end"
    [[ $(cat "$work/run.status") == 0 ]] || die "exit status $(cat "$work/run.status")"
    [[ -f "$work/run.stty" ]] || die "the terminal modes were not restored"
    wait_for 1 "ENDED" 1
    [[ $(tm display -p -t console '#{alternate_on} #{mouse_any_flag} #{cursor_flag}') == "0 0 1" ]] ||
        die "terminal left in the alternate screen, with mouse reports or without a cursor"
}

for rows in 25 50; do
    terminal_for "$rows"
    step="Quit at once"
    fresh="$work/fresh$rows"
    mkdir -p "$fresh/only"
    start "$fresh"
    wait_for "$rows" "  Subdir Total: UNKNOWN" 55
    key q
    wait_for_end
    [[ ! -e "$fresh/DIRSIZE.DAT" ]] || die "Quit without an Update saved the table"

    step="Update"
    watched="$work/watched$rows"
    for i in $(seq -w 1 30); do mkdir -p "$watched/s$i"; done
    start "$watched"
    key u
    wait_for 8 "│ Directory   (1) 09-29-93" 1
    wait_for 10 "│ s01 " 1
    wait_for "$rows" "Subdir Total: 0 K" 61

    step="PgDn, End, Home"
    page=$((rows - 13))
    key PageDown
    wait_for 10 "│ s$(printf %02d $((page + 1 > 30 ? 30 : page + 1))) " 1
    home_end End
    wait_for 10 "│ s30 " 1
    holds 11 "│$(printf '%56s' '')│" 1 || die "the line after the last record is not blank"
    home_end Home
    wait_for 10 "│ s01 " 1

    step="Help and back"
    table=$screen
    key h
    wait_for 3 " Help " 38
    key e
    wait_for_screen "$table" but-status

    step="Display and back"
    key d
    if ((rows == 50)); then
        wait_for 25 "  Current Dir:" 1
        wait_for 21 "Quit" 67
    fi
    key d
    wait_for_screen "$table" but-status

    step="Quit by mouse"
    # The mouse reports what the buttons do now, like any mouse driver: a
    # click while the program is still busy is not kept for later. A key
    # that shows its effect tells when the program waits again.
    key PageDown
    wait_for 10 "│ s$(printf %02d $((page + 1 > 30 ? 30 : page + 1))) " 1
    quit_row=$((rows == 25 ? 21 : 45))
    click 66 "$quit_row"
    wait_for 12 "Save Current State?" 32
    if ((rows == 25)); then key y; else click 30 14; fi
    wait_for_end
    [[ $(stat -c %s "$watched/DIRSIZE.DAT") == $((37 * 31)) ]] || die "DIRSIZE.DAT does not hold 30 records"
    # The header's newest date: year 93, day 29, month 9.
    [[ $(od -An -tu1 -j13 -N4 "$watched/DIRSIZE.DAT" | xargs) == "93 0 29 9" ]] || die "the saved date is wrong"
done
echo "console: all checks passed"
