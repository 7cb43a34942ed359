# The start shared by the end-to-end scripts that drive the console in tmux:
# a UTF-8 locale for the script itself, the program to run, and tmux
# (without it the script is skipped: it ends with 77, which ctest reports
# as a skip, never as a pass). Scripts that fix the date also call
# needs_faketime, which exports FAKETIME_LIB: the scripts preload that
# library for the program alone, with FAKETIME set, rather than use the
# faketime wrapper. The first process with the library makes a semaphore
# named by its process id and removes it only when it exits, not when it
# execs: a wrapper leaves it behind, and it later refuses a run that gets
# the same process id, or a run as another user.
export LC_ALL=C.UTF-8 LANG=C.UTF-8
: "${QUENTAR_BIN:?}"
if ! command -v tmux >/dev/null; then
    echo "SKIP: tmux is not installed"
    exit 77
fi
needs_faketime() {
    FAKETIME_LIB=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -n 1)
    [[ -n $FAKETIME_LIB ]] || { echo "libfaketime is not installed" >&2; exit 1; }
    export FAKETIME_LIB
}
# For a script that runs the program as another user: copies the program
# and its help file into the new directory $1 (mode 755) and points
# QUENTAR_BIN there, so that those runs do not depend on the modes of the
# directories above the build (a clone in root's own home is 0700).
program_for_all_users() {
    mkdir -m 755 "$1"
    install -m 755 "$QUENTAR_BIN" "$1/quentar"
    install -m 644 "${QUENTAR_HLP:-$(dirname "$QUENTAR_BIN")/QUENTAR.HLP}" "$1/QUENTAR.HLP"
    QUENTAR_BIN=$1/quentar
}
