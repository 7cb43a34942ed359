#!/usr/bin/env bash
# The end-to-end scripts' shared exit (lib/cleanup.sh) ends everything a
# script started, whichever way the script ends: a script that starts a
# tmux server whose pane ignores the hangup and sleeps on, a background
# process that ignores SIGTERM, and a stopped one, and then fails, is
# killed by a signal, or passes, leaves none of them and no scratch folder;
# its own exit status is kept.
set -uo pipefail
export LC_ALL=C.UTF-8
command -v tmux >/dev/null || { echo "SKIP: tmux is not installed"; exit 77; }
lib="$(cd "$(dirname "$0")/lib" && pwd)"
source "$lib/proc.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# A script that starts its stragglers (a tmux server and its pane, two
# background processes), writes their process ids and its scratch folder
# into $scratch/NAME.*, and then ends as $3 says.
cat >"$scratch/script.sh" <<'EOF'
set -uo pipefail
work=$(mktemp -d)
source "$1/cleanup.sh"
name=$2 ending=$3 scratch=$4
at_exit 'tmux -S "$work/tmux" kill-server'
tmux -S "$work/tmux" -f /dev/null new-session -d -x 80 -y 25 "trap '' HUP; exec sleep 600"
tmux -S "$work/tmux" display -p '#{pid} #{pane_pid}' >"$scratch/$name.pids"
(trap '' TERM; exec sleep 601) &
echo $! >>"$scratch/$name.pids"
sleep 602 &
echo $! >>"$scratch/$name.pids"
kill -STOP $!
echo "$work" >"$scratch/$name.work"
case $ending in
fail) false || exit 3 ;;
error) set -e; false ;;
signal) echo ready >"$scratch/$name.ready"; sleep 30 & wait ;;
pass) exit 0 ;;
esac
EOF

for ending in fail error signal pass; do
    case $ending in fail) want=3 ;; error) want=1 ;; signal) want=143 ;; pass) want=0 ;; esac
    if [[ $ending == signal ]]; then
        bash "$scratch/script.sh" "$lib" "$ending" "$ending" "$scratch" &
        pid=$!
        for _ in $(seq 1 100); do [[ -e $scratch/$ending.ready ]] && break; sleep 0.1; done
        kill -TERM "$pid"
        wait "$pid"
    else
        bash "$scratch/script.sh" "$lib" "$ending" "$ending" "$scratch"
    fi
    status=$?
    [[ $status == "$want" ]] || fail "$ending: exit status $status, expected $want"
    read -r -d '' -a pids <"$scratch/$ending.pids"
    ((${#pids[@]} == 4)) || { fail "$ending: the script did not start its four processes"; continue; }
    for p in "${pids[@]}"; do
        for _ in $(seq 1 20); do alive "$p" || break; sleep 0.1; done  # being reaped
        if alive "$p"; then
            fail "$ending: process $p is left: $(tr '\0' ' ' <"/proc/$p/cmdline")"
            kill -KILL "$p" 2>/dev/null
        fi
    done
    [[ ! -e $(cat "$scratch/$ending.work") ]] || fail "$ending: the scratch folder is left"
done

((failures == 0)) || exit 1
echo "cleanup: all checks passed"
