# The start shared by the end-to-end scripts that drive the console in tmux:
# a UTF-8 locale for the script itself, the program to run, and tmux
# (without it the script is skipped). Scripts that fix the date also call
# needs_faketime.
export LC_ALL=C.UTF-8 LANG=C.UTF-8
: "${QUENTAR_BIN:?}"
if ! command -v tmux >/dev/null; then
    echo "SKIP: tmux is not installed"
    exit 0
fi
needs_faketime() { command -v faketime >/dev/null || { echo "faketime is not installed" >&2; exit 1; }; }
