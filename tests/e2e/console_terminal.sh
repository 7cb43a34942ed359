#!/usr/bin/env bash
# What the terminal shows is what the console holds, on every terminal. The
# message the program prints to standard output (the corrupt sort method 0
# of an empty table's DIRSIZE.DAT, at every comparison of the Update's sort) lands
# where the emulated screen holds it, without scrolling the terminal, and
# the next Display leaves a whole, clean screen. Keys and clicks made while
# the size notice is up change nothing. Without a full block glyph (LANG=C
# under TERM=xterm) no '#' stands on the buttons. A French locale changes
# neither the version's decimal point nor the system's English messages; a
# German message of the print client shows its umlauts.
# TERM=dumb is refused.
set -uo pipefail
source "$(dirname "$0")/lib/needs.sh"

work=$(mktemp -d)
server="quentar-terminal-$$"
pane=""
step="start"
where() { echo "$step"; }
source "$(dirname "$0")/lib/screen.sh"

# run NAME TERM LOCALE ROWS [VARIABLE=VALUE]: the program in session NAME of
# an 80 x ROWS terminal, watching $work/NAME; its exit status goes to
# $work/NAME.status, its standard error to $work/NAME.err.
run() {
    local name=$1 term=$2 locale=$3 rows=$4 extra=${5:-}
    mkdir -p "$work/$name"
    local command="cd '$work/$name' && env TERM=$term LANG=$locale LC_ALL=$locale $extra '$QUENTAR_BIN' \
2>'$work/$name.err'; echo \$? >'$work/$name.status'; exec sleep 600"
    # A session of its own, so that the program starts in a terminal of
    # that size.
    tm new-session -d -s "$name" -x 80 -y "$rows" "$command"
    pane="$name:"
}

# --- standard output goes into the screen ---------------------------------
# The names on the table's rows 10 to 12, sorted: under the corrupt sort
# method the rows keep whatever order the listing and the sort leave, and
# file systems list a directory in orders of their own.
table_names() {
    local row line names=()
    for row in 10 11 12; do
        line=$(sed -n "${row}p" <<<"$screen")
        names+=("${line:2:2}")
    done
    printf '%s\n' "${names[@]}" | sort | paste -sd ' '
}
# Wait up to 10 s until the table shows the three names: the redraw may
# come a moment after the messages.
wait_for_names() {
    local i
    for ((i = 0; i < 100; i++)); do
        capture
        [[ $(table_names) == "aa bb cc" ]] && return 0
        sleep 0.1
    done
    die "$1"
}
step="sort method 0, Update"
mkdir -p "$work/corrupt/aa" "$work/corrupt/bb" "$work/corrupt/cc"
head -c 37 /dev/zero >"$work/corrupt/DIRSIZE.DAT"
run corrupt xterm-256color C.UTF-8 25
wait_for 25 "  Current Dir:" 1
banner=$(head -n 6 <<<"$screen")
key u
# The first message starts at the cursor after the progress bar (column 43
# of row 13) and runs on over the window edges; the table window's redraw
# covers its start. The second starts row 14 at column 1, over the frame.
wait_for 13 "on error detected!" 58
wait_for 14 "M" 1
[[ $(head -n 6 <<<"$screen") == "$banner" ]] || die "the terminal scrolled: the banner moved"
wait_for_names "the table was not redrawn after the Update"

step="Display after the messages"
key d
wait_for 13 "│▒│   ███Print███▄" 58
[[ $screen != *detected* ]] || die "a message survived Display"
holds 14 "│" 1 || die "row 14 does not start with the table's frame"
[[ $(head -n 6 <<<"$screen") == "$banner" ]] || die "the banner is not whole"
[[ $(table_names) == "aa bb cc" ]] || die "the table is not shown after Display"
key q
wait_for_text "Save Current State?"
key n
wait_for_end corrupt 0

# --- keys and clicks under the size notice --------------------------------
step="size notice in the 50-row mode"
run notice xterm-256color C.UTF-8 50
wait_for 50 "  Current Dir:" 1
before=$screen
tm resize-window -t "$pane" -x 70 -y 30
wait_for_text "Please make the terminal at least 80 x 25."
[[ $screen == *"It is now 70 x 30."* ]] || die "the notice does not tell the size now"
[[ $screen == *"Ctrl-C ends the program."* ]] || die "the notice does not say how to leave"
step="keys and a click while the notice is up"
key d
key u
key q
sgr_click 70 44  # where Quit is in the 50-row mode
key Down
sleep 0.5
capture
[[ $screen == *"at least 80 x 25"* ]] || die "the notice went away"
step="large enough again"
tm resize-window -t "$pane" -x 80 -y 50
wait_for_screen "$before" but-status
step="Quit after the notice"
key q  # no Update ran: Quit ends at once, with nothing to save
wait_for_end notice 0
[[ ! -e "$work/notice/DIRSIZE.DAT" ]] || die "something was saved"

# --- no full block glyph ---------------------------------------------------
step="LANG=C, TERM=xterm"
run block xterm C 25
wait_for 25 "  Current Dir:" 1
holds 9 "Sort" 67 || die "no Sort button"
for ((row = 8; row <= 23; row++)); do
    line=$(sed -n "${row}p" <<<"$screen")
    [[ ${line:60:18} != *'#'* ]] || die "row $row of the menu shows '#': ${line:60:18}"
done
coloured=$(tm capture-pane -p -e -t "$pane" | sed -n 9p)
[[ $coloured == *$'\e[7m'* || $coloured == *$'\e[0;7m'* || $coloured == *';7m'* ]] ||
    die "the button face is not drawn in reverse video"
key q
wait_for_end block 0

# --- a locale with a decimal comma and translated messages ----------------
# Only the character set is taken from it: the banner keeps "Version 1.06"
# and the error box the system's English reason, as batch mode has them.
step="LC_ALL=fr_FR.UTF-8"
mkdir -p "$work/locales"
if command -v localedef >/dev/null && [[ -e /usr/share/i18n/locales/fr_FR ]] &&
    localedef -i fr_FR -f UTF-8 "$work/locales/fr_FR.UTF-8" >/dev/null 2>&1; then
    [[ $(env LOCPATH="$work/locales" LC_ALL=fr_FR.UTF-8 /usr/bin/printf '%.2f' 1.06) == "1,06" ]] ||
        die "the generated locale has no decimal comma"
    run french xterm-256color fr_FR.UTF-8 25 "LOCPATH='$work/locales'"
    wait_for 25 "  Current Dir:" 1
    holds 4 "Version 1.06" 64 || die "the version is not written with a decimal point"
    key p
    wait_for_text "Print to Printer or File?"
    key f
    wait_for_text "Write the report to file:"
    key -l "no-such-dir/r.txt"
    key Enter
    wait_for_text "Cannot write the report to no-such-dir/r.txt:"
    holds 12 " No such file or directory" 11 || die "the reason is not the system's English one"
    key x
    key q
    wait_for_end french 0
else
    echo "note: no French locale could be generated; the locale check is left out"
fi

# The print client answers in the user's language, in UTF-8: the error box
# shows its letters as the code page has them ("für", not "f├╝r").
step="LC_ALL=de_DE.UTF-8, a print queue that does not exist"
german="LOCPATH='$work/locales' PRINTER=quentar-no-such-queue CUPS_SERVER='$work/no-cups.sock'"
if command -v localedef >/dev/null && [[ -e /usr/share/i18n/locales/de_DE ]] &&
    localedef -i de_DE -f UTF-8 "$work/locales/de_DE.UTF-8" >/dev/null 2>&1 &&
    [[ $(eval "env $german LC_ALL=de_DE.UTF-8 lp /dev/null" 2>&1) == *"für"* ]]; then
    run german xterm-256color de_DE.UTF-8 25 "$german"
    wait_for 25 "  Current Dir:" 1
    key p
    wait_for_text "Print to Printer or File?"
    key p
    wait_for_text "Is the printer ready?"
    key y
    wait_for_text "Cannot print the report:"
    wait_for_text "Umgebungsvariable für ein"
    [[ $screen != *"├"* ]] || die "UTF-8 bytes shown as code-page glyphs"
    key x
    key q
    wait_for_end german 0
else
    echo "note: no German locale or messages of the print client; that check is left out"
fi

# --- a terminal without cursor addressing ----------------------------------
step="TERM=dumb"
run dumb dumb C.UTF-8 25
wait_for_end dumb 1
grep -q 'cannot start the console: the terminal type "dumb" cannot move the cursor' "$work/dumb.err" ||
    die "no reason given: $(cat "$work/dumb.err")"

echo "console terminal: all checks passed"
