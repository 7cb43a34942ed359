#!/usr/bin/env bash
# Under any address-space limit (ulimit -v) the program either runs or says
# "Not Enough Memory to Run <path>" and ends with status 1, in batch mode
# and at the console's start: nothing before main takes memory, and no
# start-up step ends it by an uncaught exception or a misleading reason.
# Limits below what the system's loader needs for the program's libraries
# never reach the program; the table of limits starts where it is reached.
set -uo pipefail
: "${QUENTAR_BIN:?QUENTAR_BIN must name the program}"

if grep -qa -e __asan_init -e __ubsan_handle "$QUENTAR_BIN"; then
  echo "SKIP: a sanitizer's shadow memory fits no address-space limit"
  exit 77
fi
if ! command -v script >/dev/null 2>&1; then
  echo "SKIP: script (util-linux) is not installed"
  exit 77
fi

work=$(mktemp -d)
source "$(dirname "$0")/lib/cleanup.sh"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
printf '\nNot Enough Memory to Run %s\n' "$QUENTAR_BIN" >"$work/message"

# batch LIMIT: "loader" (the program never started), "message", "ran"
# (/S saved the empty table) or what else happened.
batch() {
  rm -rf "$work/batch"
  mkdir "$work/batch"
  (cd "$work/batch" && ulimit -v "$1" && exec "$QUENTAR_BIN" /S) >"$work/out" 2>"$work/err"
  local status=$?
  if [ "$status" = 127 ] && [ ! -s "$work/out" ]; then
    echo loader
  elif [ "$status" = 1 ] && cmp -s "$work/out" "$work/message"; then
    echo message
  elif [ "$status" = 0 ] && [ "$(stat -c %s "$work/batch/DIRSIZE.DAT" 2>/dev/null)" = 37 ]; then
    echo ran
  else
    echo "status $status: $(cat "$work/out" "$work/err" | tr '\n' ' ' | head -c 200)"
  fi
}

# console LIMIT: the same for the console in an 80 x 25 terminal, quit
# with q ("ran": its screen was drawn).
console() {
  rm -rf "$work/console"
  mkdir "$work/console"
  (while :; do printf q; sleep 0.2; done) |
    (cd "$work/console" && TERM=xterm-256color timeout 20 script -qec \
      "stty rows 25 cols 80; bash -c 'ulimit -v $1 && exec \"$QUENTAR_BIN\"'; echo status=\$?" /dev/null) \
      >"$work/out" 2>&1
  local status text
  status=$(grep -ao 'status=[0-9]*' "$work/out" | tail -1)
  text=$(tr -d '\r' <"$work/out")
  if [ "$status" = status=127 ] && [[ $text == *"error while loading shared libraries"* || $text == *"out of memory"* ]] &&
    [[ $text != *quentar:* ]]; then
    echo loader
  elif [ "$status" = status=1 ] && [[ $text == *$'\nNot Enough Memory to Run '"$QUENTAR_BIN"$'\n'* ]] &&
    [[ $text != *"cannot start"* ]]; then
    echo message
  elif [ "$status" = status=0 ] && [[ $text == *pdate* ]]; then
    echo ran
  else
    echo "${status:-no status}: $(sed 's/\x1b\[[^a-zA-Z]*[a-zA-Z]//g' "$work/out" | tr '\r\n' '  ' | head -c 200)"
  fi
}

# The least limit (in KiB) at which the program is reached at all.
low=1024
while [ "$(batch "$low")" = loader ]; do
  low=$((low + 256))
  if ((low > 65536)); then
    echo "FAIL: the program never started under a limit up to 64 MiB"
    exit 1
  fi
done
while ((low > 4)) && [ "$(batch $((low - 4)))" != loader ]; do low=$((low - 4)); done
echo "the program is reached from ulimit -v $low"

# From there up: the window where the loader fits but the program's memory
# does not, the console's terminal description, and plenty. 6400 is where
# the program once ended by std::terminate.
declare -A seen
for above in 0 4 8 16 32 64 96 128 192 256 320 384 448 512 640 768 1024 1536 2048 4096 16384; do
  for mode in batch console; do
    limit=$((low + above))
    outcome=$($mode "$limit")
    seen[$mode $outcome]=1
    case $outcome in
    message | ran) ;;
    loader) ((above == 0)) || fail "$mode, ulimit -v $limit: the loader failed above the limit it once passed" ;;
    *) fail "$mode, ulimit -v $limit: $outcome" ;;
    esac
  done
done
outcome=$(batch 6400)
[[ $outcome == message || $outcome == ran || $outcome == loader ]] || fail "batch, ulimit -v 6400: $outcome"
for mode in batch console; do
  [ -n "${seen[$mode message]:-}" ] || fail "$mode: no limit of the table gave the message (the table misses the case)"
  [ -n "${seen[$mode ran]:-}" ] || fail "$mode: no limit of the table let the program run"
done

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "memory_limit: all checks passed"
