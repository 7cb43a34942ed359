# Driving the program in a private tmux server and reading its screen,
# shared by the end-to-end scripts. The including script sets $server (the
# server's name), $work (its scratch folder), $pane (the target pane) and
# defines `where` (prints what the script is doing, for failure messages).

source "$(dirname "${BASH_SOURCE[0]}")/cleanup.sh"
source "$(dirname "${BASH_SOURCE[0]}")/proc.sh"

screen=""
# The server's socket in the scratch folder, so that nothing of a run is
# left elsewhere.
tm() { tmux -S "$work/tmux-$server" -f /dev/null "$@"; }
at_exit 'tm kill-server'

die() {
    echo "FAIL ($(where)): $*" >&2
    echo "last screen:" >&2
    echo "$screen" >&2
    exit 1
}

capture() { screen=$(tm capture-pane -p -t "$pane"); }
key() { tm send-keys -t "$pane" "$@"; }

# True when row $1 of $screen holds $2 from column $3 on.
holds() {
    local text
    text=$(sed -n "${1}p" <<<"$screen")
    [[ "${text:$(($3 - 1)):${#2}}" == "$2" ]]
}

# Wait up to 10 s until row $1 holds $2 from column $3 on.
wait_for() {
    local i
    for ((i = 0; i < 100; i++)); do
        capture
        holds "$1" "$2" "$3" && return 0
        sleep 0.1
    done
    die "row $1 column $3 never showed '$2'"
}

# Wait up to 10 s until the screen holds $1 anywhere.
wait_for_text() {
    local i
    for ((i = 0; i < 100; i++)); do
        capture
        [[ $screen == *"$1"* ]] && return 0
        sleep 0.1
    done
    die "the screen never showed '$1'"
}

# Wait up to 10 s for the program of window $1 to end with status $2, which
# the script's start command writes to $work/$1.status.
wait_for_end() {
    local i
    for ((i = 0; i < 100; i++)); do
        [[ -s "$work/$1.status" ]] && break
        sleep 0.1
    done
    [[ -s "$work/$1.status" ]] || die "the program did not end"
    [[ $(cat "$work/$1.status") == "$2" ]] || die "exit status $(cat "$work/$1.status"), expected $2"
}

# Wait up to 10 s until the screen is again the one saved in $1. With a
# second argument "but-status", the last row is left out of the comparison
# (its free space moves with everything else on the disk) and must only
# show the status line again.
wait_for_screen() {
    local i want got
    want=$1
    [[ ${2:-} == but-status ]] && want=$(head -n -1 <<<"$1")
    for ((i = 0; i < 100; i++)); do
        capture
        got=$screen
        if [[ ${2:-} == but-status ]]; then
            got=$(head -n -1 <<<"$screen")
            [[ $got == "$want" ]] && [[ $(tail -n 1 <<<"$screen") == "  Current Dir:"* ]] && return 0
        else
            [[ $got == "$want" ]] && return 0
        fi
        sleep 0.1
    done
    diff <(echo "$want") <(echo "$got") >&2 || true
    die "the screen did not come back"
}

# The process of the program in $pane: the child of the pane's shell.
pane_program() { child_of "$(tm display -p -t "$pane" '#{pane_pid}')"; }

# What the program has read and written so far, and whether it is asleep.
program_io() {
    local rchar wchar state
    rchar=$(bytes_read "$1") || return 1
    wchar=$(bytes_written "$1") || return 1
    state=$(process_state "$1") || return 1
    echo "$rchar $wchar $state"
}

# Input given and nothing shown for it: `mark_input` before the input, then
# `wait_for_idle` waits up to 10 s until the program has read it (its count
# of bytes read has grown: the input, or the wake-up of a resize) and sits
# waiting again, asleep with nothing more read or written over 0.1 s. Then
# whatever the input made it do is done, however loaded the machine.
mark_input() {
    program=$(pane_program) || die "the program is not running"
    read -r read_mark _ < <(program_io "$program")
}
wait_for_idle() {
    local i now before="" rchar
    for ((i = 0; i < 100; i++)); do
        now=$(program_io "$program") || die "the program ended"
        read -r rchar _ <<<"$now"
        if ((rchar > read_mark)) && [[ $now == "$before" && $now == *" S" ]]; then
            capture
            return 0
        fi
        before=$now
        sleep 0.1
    done
    die "the program did not read the input and go back to waiting"
}

# Wait up to 10 s until the screen is drawn whole and stays so: the status
# line complete on the last row (drawn last: a figure, or a marker such as
# UNKNOWN), the same screen twice.
wait_for_drawn() {
    local i last=""
    for ((i = 0; i < 100; i++)); do
        capture
        if [[ $(tail -n 1 <<<"$screen") =~ Subdir\ Total:\ ([0-9]+\ K|[A-Z/]+)\ *$ && $screen == "$last" ]]; then
            return 0
        fi
        last=$screen
        sleep 0.1
    done
    die "the screen was never drawn whole"
}

# A left click at column $1, row $2 as an xterm reports it (SGR): press, a
# moment, release.
sgr_click() {
    tm send-keys -t "$pane" -l $'\e[<0;'"$1;$2M"
    sleep 0.2
    tm send-keys -t "$pane" -l $'\e[<0;'"$1;$2m"
}
