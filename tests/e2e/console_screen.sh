#!/usr/bin/env bash
# The console's start screen in a real terminal (tmux) at 80 x 25 and 80 x 50:
# banner texts, table heading, rule and records, the menu labels of both
# layouts and the status line stand at their columns, drawn in colour with
# box-drawing characters and shades.
set -euo pipefail
export LC_ALL=C.UTF-8 LANG=C.UTF-8

: "${QUENTAR_BIN:?}"
work=$(mktemp -d)
source "$(dirname "$0")/lib/cleanup.sh"
at_exit 'for s in "$work"/tmux-*.sock; do [[ -S "$s" ]] && tmux -S "$s" kill-server; done'

failures=0
fail() {
    echo "FAIL ($rows rows): $*" >&2
    failures=$((failures + 1))
}

# Text of screen row $1 (1-based), columns $2 onwards (1-based), $3 characters.
cell_text() {
    local line
    line=$(sed -n "${1}p" <<<"$screen")
    printf '%s' "${line:$(($2 - 1)):$3}"
}
expect_at() {  # row column text
    local got
    got=$(cell_text "$1" "$2" "${#3}")
    [[ "$got" == "$3" ]] || fail "row $1 column $2: expected '$3', got '$got'"
}

source "$(dirname "$0")/lib/table.sh"

# The banner's date: "Thursday, Sept 30, 1993".
banner_date() {
    local months=(Jan Feb Mar Apr May Jun Jul Aug Sept Oct Nov Dec)
    printf '%s, %s %d, %d' "$(date -d "$1" +%A)" "${months[$((10#$(date -d "$1" +%m) - 1))]}" \
        "$(date -d "$1" +%-d)" "$(date -d "$1" +%Y)"
}

# A saved table of three directories, measured once on Sept 29, 1993.
watched="$work/watched"
mkdir -p "$watched/alpha" "$watched/beta" "$watched/gamma"
{
    le16 3; zeros 8; printf '\002'; zeros 2
    le16 93; printf '\035\011'; zeros 20
    record alpha 1234567 -1 -1
    record beta 296 -1 -1
    record gamma -2 -1 -1
} >"$watched/DIRSIZE.DAT"
[[ $(stat -c %s "$watched/DIRSIZE.DAT") == 148 ]] || { echo "bad test table" >&2; exit 1; }

for rows in 25 50; do
    socket="$work/tmux-$rows.sock"  # a server of its own for each height
    tmux -S "$socket" new-session -d -x 80 -y "$rows" \
        "cd '$watched' && LC_ALL=C.UTF-8 '$QUENTAR_BIN'; sleep 30"
    screen=""
    for _ in $(seq 1 100); do
        screen=$(tmux -S "$socket" capture-pane -p 2>/dev/null) || true
        [[ "$screen" == *"Subdir Total:"* ]] && break
        sleep 0.1
    done

    expect_at 1 1 "╔═════"
    expect_at 1 79 "╗▒"
    expect_at 2 1 "║ $watched"
    # Today's date; the one after it too, should midnight pass meanwhile.
    today=$(banner_date now)
    if [[ "$(cell_text 2 54 "${#today}")" != "$today" ]]; then expect_at 2 54 "$(banner_date tomorrow)"; fi
    expect_at 3 35 "Quentar"
    expect_at 4 64 "Version 1.06"
    expect_at 5 1 "╚"
    expect_at 6 1 "▒▒▒▒"
    expect_at 7 1 "┌───"
    expect_at 7 58 "┐▒┌"
    expect_at 8 1 "│ Directory   (1) 09-29-93 "
    expect_at 9 2 "$(printf -- '-%.0s' $(seq 1 55)) │"
    expect_at 10 1 "│ alpha        1,234,567K"
    expect_at 11 1 "│ beta              296K"
    expect_at 12 1 "│ gamma           ERROR "
    expect_at 13 1 "│$(printf ' %.0s' $(seq 1 56))│"
    expect_at "$((rows - 1))" 1 "└"
    expect_at "$((rows - 1))" 79 "┘▒"
    if ((rows == 25)); then
        labels=("9 67 Sort" "11 66 Update" "13 67 Print" "16 66 Display" "18 67 Help" "21 67 Quit")
    else
        labels=("11 67 Sort" "17 66 Update" "23 67 Print" "32 66 Display" "38 67 Help" "45 67 Quit")
    fi
    for entry in "${labels[@]}"; do
        read -r row col label <<<"$entry"
        expect_at "$row" "$col" "$label"
        expect_at "$row" 64 "█"
    done
    expect_at "$rows" 1 "  Current Dir: 0 K"
    expect_at "$rows" 31 "  Space Free: "
    expect_at "$rows" 55 "Subdir Total: 1234863 K"

    # Colour reaches the terminal: the escape-coded capture differs from the plain one.
    coloured=$(tmux -S "$socket" capture-pane -p -e 2>/dev/null) || true
    [[ "$coloured" == *$'\e['* ]] || fail "no colour in the terminal"

    tmux -S "$socket" send-keys q 2>/dev/null || true
done

if ((failures > 0)); then
    echo "$failures check(s) failed; last screen:" >&2
    echo "$screen" >&2
    exit 1
fi
echo "console screen: all checks passed"
