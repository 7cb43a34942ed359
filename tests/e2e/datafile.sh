#!/usr/bin/env bash
# The console and nightly batch runs on one data file, in a real terminal
# (tmux), run by root and by an ordinary user: a console opened before two
# batch Updates and quit with Yes days later leaves a file holding both batch
# dates and the console's own; a file that another writer dated after today
# is not merged at Quit, and the box says what the file holds instead; a
# damaged DIRSIZE.DAT is named in the error box at the start, and Quit's Yes
# replaces it; one that is a symbolic link is named there too, and Quit's
# Yes does not replace it; Esc gives up the wait of Quit's Yes for another
# run's lock and keeps the console and its Update.
set -euo pipefail
source "$(dirname "$0")/lib/needs.sh"
needs_faketime
if [[ $(id -u) != 0 ]]; then
    echo "SKIP: needs root to run as root and as another user"
    exit 77
fi

work=$(mktemp -d)
chmod 755 "$work"
program_for_all_users "$work/program"
# A private server of its own for every start: a server just told to quit
# may still hold its socket for a moment.
starts=0
server="quentar-datafile-$$-$starts"
pane=console
who=root
step="start"
where() { echo "as $who, $step"; }
source "$(dirname "$0")/lib/screen.sh"

asan="ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
# The program as the current runner, on the day $1, in directory $2.
as_runner() {
    local day=$1 dir=$2
    shift 2
    local user=()
    [[ $who == nobody ]] && user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    (cd "$dir" && "${user[@]}" env "$asan" FAKETIME_DONT_FAKE_MONOTONIC=1 LD_PRELOAD="$FAKETIME_LIB" \
        FAKETIME="@$day 10:00:00" "$QUENTAR_BIN" "$@")
}

# The console in a fresh pane, on day $1, in directory $2; the pane shows
# ENDED with the exit status once it is over. Without a third argument it
# waits for the status line. Its clock is read from a file, so that the
# days can pass while it runs (set_day). File times are left true
# (NO_FAKE_STAT): with them faked too, libfaketime 0.9.10+2024-06-05 (Debian
# 13) waits forever on its own semaphore once the clock file has changed,
# and the console hangs in its next Update.
set_day() { echo "@$1 10:00:00" >"$work/clock"; }
start() {
    tm kill-server 2>/dev/null || true
    starts=$((starts + 1))
    server="quentar-datafile-$$-$starts"
    rm -f "$work/status"
    local user=""
    [[ $who == nobody ]] && user="setpriv --reuid=65534 --regid=65534 --clear-groups"
    set_day "$1"
    chmod 644 "$work/clock"
    tm new-session -d -s console -x 80 -y 25 \
        "cd '$2' && TERM=tmux-256color $user env $asan FAKETIME_DONT_FAKE_MONOTONIC=1 NO_FAKE_STAT=1 LD_PRELOAD='$FAKETIME_LIB' FAKETIME_TIMESTAMP_FILE='$work/clock' FAKETIME_NO_CACHE=1 '$QUENTAR_BIN'; echo \$? >'$work/status'; echo ENDED; exec sleep 600"
    [[ -n ${3:-} ]] || wait_for 25 "  Current Dir:" 1
}

wait_for_end() {
    wait_for 1 "ENDED" 1
    [[ $(cat "$work/status") == 0 ]] || die "exit status $(cat "$work/status")"
}

# The three dates of DIRSIZE.DAT in $1, as month-day, newest first.
dates() {
    od -An -tu1 -j13 -N12 "$1/DIRSIZE.DAT" |
        awk '{ for (i = 1; i <= 12; i += 4) printf "%s%02d-%02d", (i > 1 ? " " : ""), $(i + 3), $(i + 2) }'
}

# A fresh directory $work/$who-$1 holding alpha, measured on 09-28 by a
# batch run, and the console on 09-29 in it after its own Update.
updated_console() {
    dir="$work/$who-$1"
    mkdir -p "$dir/alpha"
    chown -R "$owner" "$dir"
    as_runner 2025-09-28 "$dir" /U /S
    start 2025-09-29 "$dir"
    key u
    wait_for 8 "│ Directory   (1) 09-29-125" 1
}

# The console in $dir, whose start-up box says on row 11 ($1) why
# DIRSIZE.DAT is not used; its Update, then Quit's Yes, which refuses the
# save.
refused_at_quit() {
    start 2025-09-29 "$dir" box-first
    wait_for 11 "$1" 10
    key Space
    wait_for 25 "  Current Dir:" 1
    key u
    wait_for 8 "│ Directory   (1) 09-29-125" 1
    key q
    wait_for 12 "Save Current State?" 32
    key y
    wait_for 12 " ERROR - Cannot save file!" 26
}

for who in root nobody; do
    owner=0
    [[ $who == nobody ]] && owner=65534

    step="console before two batch Updates"
    dir="$work/$who-watched"
    mkdir -p "$dir/alpha" "$dir/beta"
    head -c 50000 /dev/zero >"$dir/alpha/file"
    chown -R "$owner" "$dir"
    as_runner 2025-09-20 "$dir" /U /S
    start 2025-09-29 "$dir"
    key u
    wait_for 8 "│ Directory   (1) 09-29-125" 1
    as_runner 2025-09-30 "$dir" /U /S
    as_runner 2025-10-01 "$dir" /U /S
    [[ $(dates "$dir") == "10-01 09-30 09-20" ]] || die "the batch runs saved $(dates "$dir")"
    set_day 2025-10-02
    key q
    wait_for 12 "Save Current State?" 32
    key y
    wait_for_end
    [[ $(dates "$dir") == "10-01 09-30 09-29" ]] || die "Quit's Yes left $(dates "$dir")"
    [[ $(stat -c %u "$dir/DIRSIZE.DAT") == "$owner" ]] || die "the file changed its owner"
    # Both directories, each measured in all three columns.
    as_runner 2025-10-02 "$dir" /F=report.txt
    [[ $(awk '/^(alpha|beta) / && $2 ~ /K$/ && $3 ~ /K$/ && $4 ~ /K$/' "$dir/report.txt" | wc -l) == 2 ]] ||
        die "the report reads: $(cat "$dir/report.txt")"

    step="a file dated after today at Quit"
    updated_console future
    # Written meanwhile by a writer with a wrong clock: three dates in 2100
    # and the one record ONLY.
    printf '\001\000\000\000\000\000\000\000\000\000\002\000\000\310\000\003\001\310\000\002\001\310\000\001\001%s' \
        "$(head -c 12 /dev/zero | tr '\0' '~')" >"$dir/DIRSIZE.DAT"
    printf 'ONLY\000\000\000\000\000\000\000\000\000\001\000\000\000\001\000\000\000\001\000\000\000%s' \
        "$(head -c 12 /dev/zero | tr '\0' '~')" >>"$dir/DIRSIZE.DAT"
    [[ $(stat -c %s "$dir/DIRSIZE.DAT") == 74 ]] || die "the other writer's file is not 74 bytes"
    chown "$owner" "$dir/DIRSIZE.DAT"
    key q
    wait_for 12 "Save Current State?" 32
    key y
    wait_for 11 "║ DIRSIZE.DAT, dated after today, was not merged:" 10
    wait_for 12 "║ its newest date is 01-03-2100." 10
    wait_for 13 "║ The file now holds this run's table alone." 10
    key Space
    wait_for_end
    [[ $(dates "$dir") == "09-29 09-28 00-00" ]] || die "Quit's Yes left $(dates "$dir")"
    ! grep -q ONLY "$dir/DIRSIZE.DAT" || die "the other writer's record was merged"
    grep -q alpha "$dir/DIRSIZE.DAT" || die "the console's own record is missing"

    step="a damaged file at the start"
    dir="$work/$who-damaged"
    mkdir -p "$dir/alpha"
    printf '\001\000\000\000\000\000\002' >"$dir/DIRSIZE.DAT"
    chown -R "$owner" "$dir"
    start 2025-09-29 "$dir" box-first
    wait_for 11 "║ DIRSIZE.DAT is damaged:" 10
    wait_for 12 "║ it holds 7 bytes, less than its 37-byte header." 10
    wait_for 13 "║ The table starts empty; Quit's Yes will replace it." 10
    key Space
    wait_for 25 "  Current Dir:" 1
    wait_for 10 "│                          " 1
    key u
    wait_for 8 "│ Directory   (1) 09-29-125" 1
    wait_for 10 "│ alpha" 1
    key q
    wait_for 12 "Save Current State?" 32
    key y
    wait_for_end
    [[ $(stat -c %s "$dir/DIRSIZE.DAT") == 74 && $(dates "$dir") == "09-29 00-00 00-00" ]] ||
        die "Quit's Yes left $(stat -c %s "$dir/DIRSIZE.DAT") bytes dated $(dates "$dir")"
    [[ $(stat -c %u "$dir/DIRSIZE.DAT") == "$owner" ]] || die "the file changed its owner"

    step="Esc while Quit's Yes waits for another run"
    updated_console busy
    # A batch run that holds the lock while its first flush is held back.
    user=()
    [[ $who == nobody ]] && user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    (cd "$dir" && "${user[@]}" strace -f -qq -o /dev/null -e trace=fsync -e inject=fsync:delay_enter=4000000:when=1 \
        env "$asan:detect_leaks=0" FAKETIME_DONT_FAKE_MONOTONIC=1 LD_PRELOAD="$FAKETIME_LIB" \
        FAKETIME="@2025-09-29 09:00:00" "$QUENTAR_BIN" /U /S) &
    holder=$!
    inode=$(stat -c %i "$dir/DIRSIZE.DAT.lock")
    for ((i = 0; i < 100; i++)); do
        grep -q ":$inode 0 EOF" /proc/locks && break
        sleep 0.1
    done
    grep -q ":$inode 0 EOF" /proc/locks || die "the batch run never took the lock"
    key q
    wait_for 12 "Save Current State?" 32
    key y
    wait_for_text "Waiting for another run..."
    key Escape
    # Back at the table, the Update still there; nothing saved meanwhile.
    for ((i = 0; i < 100; i++)); do
        capture
        [[ $screen != *"Save Current State?"* ]] && break
        sleep 0.1
    done
    [[ $screen != *"Save Current State?"* ]] || die "the Quit dialog stayed"
    wait_for 10 "│ alpha" 1
    [[ ! -s "$work/status" ]] || die "the console ended"
    wait "$holder" || die "the batch run failed"
    key q
    wait_for 12 "Save Current State?" 32
    key y
    wait_for_end
    # The batch run's measurement and the console's own, of the same day.
    [[ $(dates "$dir") == "09-29 09-29 09-28" ]] || die "Quit's Yes left $(dates "$dir")"

    step="a link in the data file's place"
    dir="$work/$who-link"
    mkdir -p "$dir/alpha"
    echo "root-only" >"$work/$who-secret"
    chmod 600 "$work/$who-secret"
    ln -s "$work/$who-secret" "$dir/DIRSIZE.DAT"
    chown -hR "$owner" "$dir"
    refused_at_quit "║ DIRSIZE.DAT is a symbolic link."
    wait_for 13 " DIRSIZE.DAT is a symbolic  " 26
    wait_for 14 " link     " 26
    # The console stays after the failed save; Quit's No then ends it.
    wait_for 12 "                             " 26
    key q
    wait_for 12 "Save Current State?" 32
    key n
    wait_for_end
    [[ -L "$dir/DIRSIZE.DAT" && $(cat "$work/$who-secret") == "root-only" ]] || die "the link or its target changed"

    if [[ $who == nobody ]]; then
        step="a lock name that another user planted in a sticky directory"
        dir="$work/$who-planted"
        mkdir -p "$dir/alpha"
        chown -R "$owner" "$dir"
        chown root "$dir"
        chmod 1777 "$dir"
        mkfifo -m 666 "$dir/DIRSIZE.DAT.lock"
        start 2025-09-29 "$dir"
        key u
        wait_for 8 "│ Directory   (1) 09-29-125" 1
        key q
        wait_for 12 "Save Current State?" 32
        key y
        wait_for_text "Cannot take the lock DIRSIZE.DAT.lock:"
        wait_for_text "it is a FIFO, which this user may not"
        wait_for_text "The save goes on without it."
        key Space
        wait_for_end
        [[ -p "$dir/DIRSIZE.DAT.lock" && $(dates "$dir") == "09-29 00-00 00-00" ]] ||
            die "the save left $(dates "$dir") beside $(stat -c %F "$dir/DIRSIZE.DAT.lock")"
    fi

    step="a FIFO in the data file's place"
    dir="$work/$who-fifo"
    mkdir -p "$dir/alpha"
    mkfifo -m 666 "$dir/DIRSIZE.DAT"
    chown -hR "$owner" "$dir"
    refused_at_quit "║ DIRSIZE.DAT is a FIFO, not a data file."
    # The save failed: the console stays; No then leaves without saving.
    wait_for 10 "│ alpha" 1
    key q
    wait_for 12 "Save Current State?" 32
    key n
    wait_for_end
    [[ -p "$dir/DIRSIZE.DAT" ]] || die "the FIFO was replaced"
done
echo "datafile: all checks passed"
