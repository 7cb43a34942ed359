#!/usr/bin/env bash
# The real program in a real terminal (tmux): it draws its frames in each
# kind of terminal (line-drawing characters without UTF-8, bold for bright
# colours on eight-colour terminals), gives the terminal back on Quit,
# Ctrl-C, every signal that ends it and while stopped with Ctrl-Z, keeps
# Ctrl-S, Ctrl-Q, Ctrl-O and Ctrl-V as keys, ends when the terminal goes
# away, shows a notice in a terminal that is too small, and uses no CPU
# while idle.
set -uo pipefail

if ! command -v tmux >/dev/null 2>&1; then
  echo "SKIP: tmux is not installed"
  exit 77
fi
: "${QUENTAR_BIN:?QUENTAR_BIN must name the program}"

work=$(mktemp -d)
sock="$work/tmux.sock"
source "$(dirname "$0")/lib/cleanup.sh"
source "$(dirname "$0")/lib/proc.sh"
at_exit 'tmux -S "$sock" kill-server'
printf 'set -g status off\nset -g remain-on-exit on\n' >"$work/tmux.conf"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
t() { LC_ALL=C.UTF-8 tmux -u -S "$sock" -f "$work/tmux.conf" "$@"; }

# wait_for SECONDS COMMAND...: poll until the command succeeds.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

screen_text() { t capture-pane -p -t "$1"; }
screen_codes() { t capture-pane -p -e -t "$1"; }
flags() {
  t display -p -t "$1" '#{alternate_on} #{mouse_any_flag} #{mouse_button_flag} #{mouse_sgr_flag} #{cursor_flag}'
}
restored() { [ "$(flags "$1")" = "0 0 0 0 1" ]; }
exited() { [ -s "$work/$1.status" ]; }

# The program's pid: the child of the pane's shell.
program_pid() { child_of "$(t display -p -t "$1" '#{pane_pid}')"; }

# cpu_ticks PID: user plus system time so far.
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }

# start NAME TERM LOCALE [shell-setup]: the program in its own window, in an
# empty watched directory, under a shell that reports its exit status and
# the terminal modes before and after.
start() {
  local name=$1 term=$2 locale=$3 setup=${4:-}
  mkdir -p "$work/$name.dir"
  cat >"$work/$name.sh" <<EOF
cd '$work/$name.dir'
stty -g >'$work/$name.before'
trap : INT TERM HUP
$setup
env TERM=$term LANG=$locale LC_ALL=$locale '$QUENTAR_BIN'
echo \$? >'$work/$name.status'
stty -g >'$work/$name.after'
exec sleep 600
EOF
  if ! t has-session 2>/dev/null; then
    t new-session -d -s main -n "$name" -x 80 -y 25 "bash '$work/$name.sh'"
  else
    t new-window -d -t main -n "$name" "bash '$work/$name.sh'"
    t resize-window -t "main:$name" -x 80 -y 25
  fi
}

utf8_frame() { screen_text "main:$1" | head -1 | grep -q '^╔═'; }
acs_frame() {
  local first
  first=$(screen_codes "main:$1" | head -1)
  [[ $first == *$'\x0e'* ]] && [ "$(printf '%s' "$first" | sed 's/\x1b\[[0-9;]*m//g; s/[\x0e\x0f]//g' | cut -c1-3)" = "lqq" ]
}

# check_ended NAME STATUS WHAT: the program ended with STATUS, the terminal
# is back as it was and nothing was saved.
check_ended() {
  local name=$1 want=$2 what=$3
  if ! wait_for 10 exited "$name"; then
    fail "$what: the program did not end"
    return
  fi
  [ "$(cat "$work/$name.status")" = "$want" ] || fail "$what: exit status $(cat "$work/$name.status"), expected $want"
  wait_for 5 restored "main:$name" || fail "$what: terminal modes after exit are '$(flags "main:$name")'"
  wait_for 5 test -s "$work/$name.after"
  cmp -s "$work/$name.before" "$work/$name.after" || fail "$what: the tty settings were not restored"
  [ -z "$(ls -A "$work/$name.dir")" ] || fail "$what: files left in the watched directory: $(ls -A "$work/$name.dir")"
}

# --- every terminal type draws its frames and quits cleanly ---------------
for term in xterm-256color xterm screen tmux-256color linux; do
  name="quit-${term//[^a-z0-9]/_}"
  setup=""
  # For TERM=linux ncurses loads and unloads the console mouse library,
  # which leaves a few bytes behind that a leak-checking build reports.
  [ "$term" = linux ] && setup='export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"'
  start "$name" "$term" C.UTF-8 "$setup"
  if ! wait_for 15 utf8_frame "$name"; then
    fail "$term: no frame drawn"
    screen_text "main:$name" | head -5
    continue
  fi
  codes=$(screen_codes "main:$name")
  case $term in
  xterm | screen | linux)  # eight colours: bright foregrounds are bold
    [[ $codes == *$'\e[1m'* ]] || fail "$term: no bold for the bright colours"
    if grep -q $'\e\[9[0-7]m' <<<"$codes"; then fail "$term: bright colour codes on an eight-colour terminal"; fi
    ;;
  *)
    grep -q $'\e\[9[0-7]m\|\e\[38;5;1[0-5]m' <<<"$codes" || fail "$term: bright colours not shown as such"
    ;;
  esac
  t send-keys -t "main:$name" q
  check_ended "$name" 0 "$term, Quit"
done

# --- no UTF-8: the terminal's line drawing -------------------------------
start acs screen C
if wait_for 15 acs_frame acs; then
  if screen_text main:acs | LC_ALL=C grep -q '[^ -~]'; then fail "LANG=C: characters outside ASCII reached the terminal"; fi
else
  fail "LANG=C: frame not drawn with the line-drawing set"
  screen_codes main:acs | head -3 | cat -v
fi
t send-keys -t main:acs C-c
check_ended acs 130 "LANG=C, Ctrl-C"

# --- idle means asleep ------------------------------------------------------
start idle xterm-256color C.UTF-8
if wait_for 15 utf8_frame idle && pid=$(program_pid main:idle); then
  before=$(cpu_ticks "$pid")
  sleep 2
  after=$(cpu_ticks "$pid")
  # A busy loop burns ~200 ticks in these 2 s; an idle wait close to none.
  ((after - before <= 40)) || fail "idle console used $((after - before)) clock ticks in 2 s"
else
  fail "idle: program not running"
fi

# --- Ctrl-C, SIGTERM, SIGHUP ------------------------------------------------
t send-keys -t main:idle C-c
check_ended idle 130 "Ctrl-C"

# Every signal whose default action ends the process: the terminal back
# first (line mode and echo, main screen, mouse off, cursor shown), then the
# end by that same signal (the shell's status 128 + its number). No core
# file: the watched directory must stay empty.
for signal in TERM HUP QUIT USR1 USR2 ALRM VTALRM PROF XCPU SYS TRAP STKFLT IO PWR RTMIN RTMAX; do
  name="sig$signal"
  start "$name" tmux-256color C.UTF-8 "ulimit -c 0"
  if wait_for 15 utf8_frame "$name" && pid=$(program_pid "main:$name"); then
    kill -s "$signal" "$pid"
    check_ended "$name" $((128 + $(kill -l "$signal"))) "SIG$signal"
  else
    fail "SIG$signal: program not running"
  fi
done

# --- flow control and the line's special characters -------------------------
# While the console runs, Ctrl-S, Ctrl-Q, Ctrl-O and Ctrl-V are keys: the
# terminal's flow control and its stop, start, discard and literal-next
# characters are off (given back after, as check_ended compares). With them
# on, Ctrl-S stopped the output and the console hung in its next write.
start flow xterm-256color C.UTF-8
if wait_for 15 utf8_frame flow; then
  modes=$(stty -a -F "$(t display -p -t main:flow '#{pane_tty}')")
  for want in -ixon -ixoff -iexten 'stop = <undef>' 'start = <undef>' 'discard = <undef>' 'lnext = <undef>' \
    'intr = ^C' 'susp = ^Z'; do
    [[ $modes == *"$want"* ]] || fail "flow control: the console's terminal modes lack '$want'"
  done
  t send-keys -t main:flow C-s C-o C-v
  t send-keys -t main:flow h
  wait_for 10 bash -c "LC_ALL=C.UTF-8 tmux -u -S '$sock' capture-pane -p -t main:flow | grep -q 'Next Screen'" ||
    fail "flow control: Help did not open after Ctrl-S, Ctrl-O and Ctrl-V"
  t send-keys -t main:flow C-q e
  wait_for 10 bash -c "! LC_ALL=C.UTF-8 tmux -u -S '$sock' capture-pane -p -t main:flow | grep -q 'Next Screen'" ||
    fail "flow control: Help did not close after Ctrl-Q"
  t send-keys -t main:flow q
  check_ended flow 0 "after Ctrl-S, Ctrl-Q, Ctrl-O and Ctrl-V, Quit"
else
  fail "flow control: program not running"
fi

# --- Ctrl-Z and fg ----------------------------------------------------------
# Stopped from a shell with job control, the program gives the terminal back
# with mouse reporting off (or every click in the shell would type a
# report); fg brings the console back with the mouse on again.
console_on() { [ "$(flags "$1")" = "1 1 1 1 0" ]; }
stopped() { [ "$(process_state "$1")" = T ]; }
# On a failure, where the program stands: its state (T when stopped), the
# signals it blocks, catches and has pending, and the terminal's foreground.
stop_state() {
  local pid
  pid=$(program_pid main:stop) || { echo "no program"; return; }
  echo "program $pid: $(grep -E '^(State|SigPnd|ShdPnd|SigBlk|SigIgn|SigCgt):' "/proc/$pid/status" | tr -s '\t\n' '  ')" \
    "wchan $(cat "/proc/$pid/wchan" 2>/dev/null); pgrp $(cut -d' ' -f5 "/proc/$pid/stat")," \
    "terminal's foreground $(sed 's/^.*) //' "/proc/$pid/stat" | cut -d' ' -f6);" \
    "read $(bytes_read "$pid") bytes;" \
    "terminal modes $(stty -a -F "$(t display -p -t main:stop '#{pane_tty}')" 2>&1 | grep -oE '(^| )-?(isig|icanon|echo) ' | tr -d '\n')"
  screen_text main:stop | grep -v '^$' | tail -3
}
mkdir -p "$work/stop.dir"
t new-window -d -t main -n stop "bash --norc --noprofile -i"
t resize-window -t main:stop -x 80 -y 25
t send-keys -t main:stop "cd '$work/stop.dir' && env TERM=xterm-256color LANG=C.UTF-8 LC_ALL=C.UTF-8 '$QUENTAR_BIN'" Enter
if wait_for 15 console_on main:stop; then
  for round in 1 2; do
    # The program's stop is the fact to wait for; the terminal's modes are
    # then what it left. Beside a loaded machine a Ctrl-Z was once seen to
    # become no signal for the program at all: it slept on in poll, in the
    # foreground, SIGTSTP caught and neither blocked nor pending, its stop
    # handler never run (the mouse still on), nothing read. Only such a
    # keystroke, that the program never got, is typed again, and it is said;
    # a Ctrl-Z that the program reads as a key, or a stop that leaves the
    # terminal as it was, still fails.
    pid=$(program_pid main:stop)
    for typed in 1 2 3; do
      read_before=$(bytes_read "$pid")
      t send-keys -t main:stop C-z
      wait_for 5 stopped "$pid" && break
      if [ "$(bytes_read "$pid")" != "$read_before" ]; then
        fail "Ctrl-Z ($round): read by the program as a key; $(stop_state)"
        break
      fi
      echo "Ctrl-Z ($round, typed $typed times): no signal reached the program; $(stop_state)"
    done
    wait_for 5 restored main:stop ||
      fail "Ctrl-Z ($round): terminal modes while stopped are '$(flags main:stop)'; $(stop_state)"
    t send-keys -t main:stop fg Enter
    wait_for 5 console_on main:stop || fail "fg ($round): terminal modes are '$(flags main:stop)'; $(stop_state)"
    stty -a -F "$(t display -p -t main:stop '#{pane_tty}')" | grep -q -- '-ixon' ||
      fail "fg ($round): flow control is on again"
  done
  t send-keys -t main:stop q
  # Its status, asked of the shell once it has the terminal again (a
  # stopped job's list would go on at once).
  wait_for 10 restored main:stop
  t send-keys -t main:stop "echo \$? >'$work/stop.status'" Enter
  wait_for 10 exited stop && [ "$(cat "$work/stop.status")" = 0 ] || fail "after Ctrl-Z and fg, Quit did not end the program"
  wait_for 5 restored main:stop || fail "after Ctrl-Z and fg, Quit: terminal modes are '$(flags main:stop)'"
else
  fail "Ctrl-Z: program not running with the mouse on ('$(flags main:stop)')"
fi

# --- too small, then large enough again ------------------------------------
start small screen C.UTF-8
if wait_for 15 utf8_frame small; then
  t resize-window -t main:small -x 70 -y 20
  wait_for 10 bash -c "LC_ALL=C.UTF-8 tmux -u -S '$sock' capture-pane -p -t main:small | grep -q 'at least 80 x 25'" ||
    fail "small terminal: no notice"
  t resize-window -t main:small -x 80 -y 25
  wait_for 10 utf8_frame small || fail "small terminal: screen not back after enlarging"
  t send-keys -t main:small q
  check_ended small 0 "after resizing, Quit"
else
  fail "small terminal: program not running"
fi

# --- the terminal goes away --------------------------------------------------
# Once with SIGHUP delivered, once with SIGHUP ignored (nohup): the program
# must notice the hangup itself and end instead of spinning.
for variant in hangup ignored; do
  name="gone-$variant"
  setup=""
  [ "$variant" = ignored ] && setup="trap '' HUP"
  start "$name" xterm-256color C.UTF-8 "$setup"
  if wait_for 15 utf8_frame "$name" && pid=$(program_pid "main:$name"); then
    t kill-window -t "main:$name"
    wait_for 10 bash -c "! { [ -e /proc/$pid ] && ! grep -q '^[^)]*) Z' /proc/$pid/stat 2>/dev/null; }" ||
      fail "terminal gone ($variant): the program is still running"
  else
    fail "terminal gone ($variant): program not running"
  fi
done

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "terminal: all checks passed"
