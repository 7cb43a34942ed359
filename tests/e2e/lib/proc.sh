# What /proc tells of a process the end-to-end scripts started.

# The first process whose parent is $1: of a pane's shell, the program it runs.
child_of() {
    local stat pid ppid
    for stat in /proc/[0-9]*/stat; do
        read -r pid _ _ ppid _ 2>/dev/null <"$stat" || continue
        [[ $ppid == "$1" ]] && { echo "$pid"; return 0; }
    done
    return 1
}

# Whether process $1 still runs (a zombie counts as gone).
alive() { [[ -e /proc/$1 ]] && ! grep -q '^[^)]*) Z' "/proc/$1/stat" 2>/dev/null; }

# The state of process $1: S asleep, T stopped, and so on.
process_state() { sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1; }

# The bytes process $1 has read, and written, so far.
bytes_read() { awk '$1 == "rchar:" { print $2 }' "/proc/$1/io" 2>/dev/null; }
bytes_written() { awk '$1 == "wchar:" { print $2 }' "/proc/$1/io" 2>/dev/null; }
