# Ending what an end-to-end script started, on every path out of it: a pass,
# a failure, an error under `set -e`, or a signal. A tmux pane's program and
# its closing `exec sleep 600` are not the script's children (the tmux
# server is a daemon) and may outlive their server, for instance when the
# pane's shell ignores the hangup; they all carry the run's mark in their
# environment, which tmux hands on from the server, and are ended by it,
# with the script's own descendants.
#
# A script registers its own steps with `at_exit COMMAND` (killing its tmux
# servers first, so they go quietly, or unmounting), run in that order; then
# every process with the mark is killed and $work, if set, removed. Sourcing
# this file sets the EXIT trap: a script must not set one of its own.

QUENTAR_E2E_RUN="$$.$(date +%s%N).$RANDOM"
export QUENTAR_E2E_RUN
exit_steps=()

at_exit() { exit_steps+=("$1"); }

# The processes other than this shell that carry the run's mark, and this
# shell's own descendants: a subshell of the script has not been started
# afresh since the mark was exported, and the kernel's copy of its
# environment (what /proc shows) is the script's first one, without it.
# The subshell that looks, and what it starts, are left out.
marked_processes() {
    local file pid stat line ppid up steps
    local -A parent=()
    for file in $(grep -lzx "QUENTAR_E2E_RUN=$QUENTAR_E2E_RUN" /proc/[0-9]*/environ 2>/dev/null); do
        pid=${file#/proc/}
        pid=${pid%/environ}
        [[ $pid != "$$" && $pid != "$BASHPID" ]] && echo "$pid"
    done
    for stat in /proc/[0-9]*/stat; do
        read -r line 2>/dev/null <"$stat" || continue
        read -r _ ppid _ <<<"${line##*) }"
        pid=${stat#/proc/}
        parent[${pid%/stat}]=$ppid
    done
    for pid in "${!parent[@]}"; do
        up=${parent[$pid]} steps=0
        while [[ $up != "$$" && $up != "$BASHPID" && $up -gt 1 && steps -lt 100 ]]; do
            up=${parent[$up]:-0}
            steps=$((steps + 1))
        done
        [[ $up == "$$" && $pid != "$BASHPID" ]] && echo "$pid"
    done
}

end_marked_processes() {
    local pid round
    # A killed process may have started another in the meantime (a pane's
    # shell its sleep): a few rounds, until none is left.
    for round in 1 2 3 4 5; do
        local left=()
        for pid in $(marked_processes); do
            kill -KILL "$pid" 2>/dev/null && left+=("$pid")
        done
        ((${#left[@]} == 0)) && return 0
        sleep 0.1
    done
}

run_exit_steps() {
    local status=$? step
    trap - EXIT INT TERM HUP
    for step in "${exit_steps[@]}"; do
        eval "$step" >/dev/null 2>&1 || true
    done
    disown -a 2>/dev/null || true  # no job notices for what is killed here
    end_marked_processes
    [[ -n ${work:-} && -d $work ]] && rm -rf "$work"
    exit "$status"
}

trap run_exit_steps EXIT
# A signal ends the script through its EXIT trap, with the shell's status.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
