# Reading the program's screen in tmux, shared by the end-to-end scripts.
# The including script defines `capture` (sets $screen from its pane) and
# `die` (reports and exits).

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

# A left click at column $2, row $3 of pane $1 as an xterm reports it (SGR):
# press, a moment, release. Needs the script's `tm`.
sgr_click() {
    tm send-keys -t "$1" -l $'\e[<0;'"$2;$3M"
    sleep 0.2
    tm send-keys -t "$1" -l $'\e[<0;'"$2;$3m"
}
