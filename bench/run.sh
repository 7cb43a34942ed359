#!/usr/bin/env bash
# Times "quentar /U" against "du -x -d1 ." and "gdu -n -x ." on generated
# trees, side by side in one run: warm cache, runs interleaved, medians of
# wall time and of peak resident memory, on all allowed CPUs and again on
# two (taskset -c 0,1). Then the hard cases, against "du -x -s .": a chain of
# DEEP levels with a sibling at every level, on one CPU (taskset) and on
# all, with the CPU time each spends; and an Update of the first tree under
# "ulimit -n 32" against the default limit. Then the shapes, against
# "du -x -s ." and "gdu -n -x .", on all CPUs and on two: one directory of
# 300,000 empty files (under the size limit, so every file is looked at),
# one of 300,000 files of 8 KiB (over it), one of 1,000,000 files, hard
# links (50,000 files with three more names each), and 1,000,000 files
# spread evenly so that every subtree stays under the limit; warm, and with
# COLD=1 also from a cold cache (each run after dropping the page cache,
# which needs root). Run by hand through "make bench"; never by the tests.
#
# Environment: BUILD (build folder, default build), BENCH_DIR (where the
# trees live, default /tmp/quentar-bench; kept between runs), RUNS (runs per
# tool and setting, default 5), SIZES (default "100000:6000 1000000:60000",
# files:directories), DEEP (levels of the deep chain, default 20000), SHAPES
# (0 leaves the shapes out), COLD (1 adds the cold runs of the shapes).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
BENCH_DIR=${BENCH_DIR:-/tmp/quentar-bench}
RUNS=${RUNS:-5}
SIZES=${SIZES:-"100000:6000 1000000:60000"}
DEEP=${DEEP:-20000}
SHAPES=${SHAPES:-1}
COLD=${COLD:-0}
BUILD=$(realpath "$BUILD")
QUENTAR="$BUILD/quentar"
GENTREE="$BUILD/bench/gentree"

for tool in du gdu taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done
[ -x "$QUENTAR" ] || { echo "bench: $QUENTAR is not built" >&2; exit 1; }

mkdir -p "$BUILD/bench" "$BENCH_DIR"
if [ ! -x "$GENTREE" ] || [ bench/gentree.cpp -nt "$GENTREE" ]; then
  g++ -O2 -std=c++20 -Wall -Wextra -o "$GENTREE" bench/gentree.cpp
fi

# One timed run: prints "seconds peak_kib". The wall clock is taken around
# /usr/bin/time, whose own figure has only centisecond resolution.
timed() {
  local stats
  stats=$(mktemp)
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$stats" "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000 )) $(tail -n 1 "$stats")"
  rm -f "$stats"
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

cpus_all=$(nproc)
machine_cores=$(nproc --all)
results="$BUILD/bench/results.md"
{
  echo "| files | directories | CPUs | tool | wall s (median) | x du | x gdu | peak RSS MiB |"
  echo "|---:|---:|---:|---|---:|---:|---:|---:|"
} >"$results"

for size in $SIZES; do
  files=${size%%:*}
  dirs=${size##*:}
  tree="$BENCH_DIR/tree-$files-$dirs"
  if [ ! -f "$tree.done" ]; then
    echo "Generating $files files in $dirs directories under $tree ..."
    rm -rf "$tree"
    "$GENTREE" "$tree" "$files" "$dirs"
    touch "$tree.done"
  fi
  cd "$tree"
  for cpus in all 2; do
    if [ "$cpus" = all ]; then pin=(); ncpu=$cpus_all; else pin=(taskset -c 0,1); ncpu=2; fi
    declare -A wall=() rss=()
    # Warm the cache once with every tool, then interleave the timed runs.
    "${pin[@]}" "$QUENTAR" /U >/dev/null 2>&1; "${pin[@]}" du -x -d1 . >/dev/null; "${pin[@]}" gdu -n -x . >/dev/null
    for ((r = 0; r < RUNS; r++)); do
      read -r w m < <(timed "${pin[@]}" "$QUENTAR" /U); wall[quentar]+="$w "; rss[quentar]+="$m "
      read -r w m < <(timed "${pin[@]}" du -x -d1 .);   wall[du]+="$w ";      rss[du]+="$m "
      read -r w m < <(timed "${pin[@]}" gdu -n -x .);   wall[gdu]+="$w ";     rss[gdu]+="$m "
    done
    declare -A mw=() mr=()
    for t in quentar du gdu; do
      mw[$t]=$(tr ' ' '\n' <<<"${wall[$t]}" | grep . | median)
      mr[$t]=$(tr ' ' '\n' <<<"${rss[$t]}" | grep . | median)
    done
    for t in quentar du gdu; do
      awk -v f="$files" -v d="$dirs" -v c="$ncpu" -v t="$t" -v w="${mw[$t]}" -v du="${mw[du]}" \
          -v gdu="${mw[gdu]}" -v m="${mr[$t]}" \
        'BEGIN { printf "| %d | %d | %d | %s | %.3f | %.2f | %.2f | %.1f |\n", f, d, c, t, w / 1e6, w / du, w / gdu, m / 1024 }' \
        >>"$results"
    done
    unset wall rss mw mr
  done
  cd - >/dev/null
done

# The hard cases: medians of interleaved runs of each command line, with
# the factor against the du line of the same group.
hard="$BUILD/bench/hard.md"
{
  echo "| tree | CPUs | command | wall s (median) | x du |"
  echo "|---|---:|---|---:|---:|"
} >"$hard"
first_cpu=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')
# group TREE LABEL CPUS COMMAND... (the last command line of a group is du)
hard_group() {
  local tree=$1 label=$2 ncpu=$3
  shift 3
  local -a lines=("$@")
  local -A wall=()
  cd "$tree"
  for line in "${lines[@]}"; do bash -c "$line" >/dev/null 2>&1 || true; done
  for ((r = 0; r < RUNS; r++)); do
    for i in "${!lines[@]}"; do
      read -r w _ < <(timed bash -c "${lines[$i]}"); wall[$i]+="$w "
    done
  done
  local du_index=$(( ${#lines[@]} - 1 ))
  local du_wall
  du_wall=$(tr ' ' '\n' <<<"${wall[$du_index]}" | grep . | median)
  for i in "${!lines[@]}"; do
    local mw
    mw=$(tr ' ' '\n' <<<"${wall[$i]}" | grep . | median)
    local shown=${lines[$i]//$QUENTAR/quentar}
    shown=${shown//exec /}
    awk -v t="$label" -v c="$ncpu" -v l="$shown" -v w="$mw" -v du="$du_wall" \
      'BEGIN { printf "| %s | %s | `%s` | %.3f | %.2f |\n", t, c, l, w / 1e6, w / du }' >>"$hard"
  done
  cd - >/dev/null
}

deep="$BENCH_DIR/deep-$DEEP"
if [ ! -f "$deep.done" ]; then
  echo "Generating a chain of $DEEP levels with siblings under $deep ..."
  rm -rf "$deep"
  "$GENTREE" --deep "$deep" "$DEEP"
  touch "$deep.done"
fi
hard_group "$deep" "deep chain, $DEEP levels" 1 \
  "exec taskset -c $first_cpu $QUENTAR /U" "exec taskset -c $first_cpu du -x -s ."
hard_group "$deep" "deep chain, $DEEP levels" "$cpus_all" "exec $QUENTAR /U" "exec du -x -s ."

# CPU seconds (user + system) of one run; median of RUNS, interleaved.
cpu_time() {
  local stats
  stats=$(mktemp)
  /usr/bin/time -f "%U %S" -o "$stats" "$@" >/dev/null 2>&1 || true
  awk '{ printf "%.3f\n", $1 + $2 }' "$stats"
  rm -f "$stats"
}
cd "$deep"
cpu_all="" cpu_one=""
for ((r = 0; r < RUNS; r++)); do
  cpu_all+="$(cpu_time "$QUENTAR" /U) "
  cpu_one+="$(cpu_time taskset -c "$first_cpu" "$QUENTAR" /U) "
done
cd - >/dev/null
cpu_all=$(tr ' ' '\n' <<<"$cpu_all" | grep . | median)
cpu_one=$(tr ' ' '\n' <<<"$cpu_one" | grep . | median)
cpu_line=$(awk -v a="$cpu_all" -v o="$cpu_one" -v d="$DEEP" -v c="$cpus_all" \
  'BEGIN { printf "| deep chain, %d levels | %.2f (%d CPUs) | %.2f (1 CPU) | %.2f |", d, a, c, o, (o > 0 ? a / o : 0) }')

first_size=${SIZES%% *}
limited="$BENCH_DIR/tree-${first_size%%:*}-${first_size##*:}"
hard_group "$limited" "${first_size%%:*} files, ${first_size##*:} directories" "$cpus_all" \
  "exec $QUENTAR /U" "ulimit -n 32 && exec $QUENTAR /U" "exec du -x -s ."

# The shapes: one group per tree, cache state and CPUs; the factors are
# against du and gdu in the same group.
shapes="$BUILD/bench/shapes.md"
{
  echo "| shape | cache | CPUs | quentar s | du s | gdu s | x du | x gdu |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|"
} >"$shapes"
drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches; }
# shape TREE LABEL: prints one line per cache state and CPU setting.
shape() {
  local tree=$1 label=$2 cache cpus
  local -a states=(warm)
  [ "$COLD" = 1 ] && states+=(cold)
  cd "$tree"
  for cache in "${states[@]}"; do
    for cpus in all 2; do
      local -a pin=()
      local ncpu=$cpus_all
      if [ "$cpus" = 2 ]; then pin=(taskset -c 0,1); ncpu=2; fi
      local -A wall=()
      local t
      if [ "$cache" = warm ]; then
        "${pin[@]}" "$QUENTAR" /U >/dev/null 2>&1 || true
        "${pin[@]}" du -x -s . >/dev/null; "${pin[@]}" gdu -n -x . >/dev/null
      fi
      for ((r = 0; r < RUNS; r++)); do
        for t in quentar du gdu; do
          [ "$cache" = cold ] && drop_caches
          case $t in
            quentar) read -r w _ < <(timed "${pin[@]}" "$QUENTAR" /U) ;;
            du) read -r w _ < <(timed "${pin[@]}" du -x -s .) ;;
            gdu) read -r w _ < <(timed "${pin[@]}" gdu -n -x .) ;;
          esac
          wall[$t]+="$w "
        done
      done
      local q d g
      q=$(tr ' ' '\n' <<<"${wall[quentar]}" | grep . | median)
      d=$(tr ' ' '\n' <<<"${wall[du]}" | grep . | median)
      g=$(tr ' ' '\n' <<<"${wall[gdu]}" | grep . | median)
      awk -v l="$label" -v c="$cache" -v n="$ncpu" -v q="$q" -v d="$d" -v g="$g" \
        'BEGIN { printf "| %s | %s | %d | %.3f | %.3f | %.3f | %.2f | %.2f |\n", l, c, n, q / 1e6, d / 1e6, g / 1e6, q / d, q / g }' \
        >>"$shapes"
    done
  done
  cd - >/dev/null
}
# make_tree NAME GENTREE-ARGS...: generates BENCH_DIR/NAME once.
make_tree() {
  local name=$1
  shift
  if [ ! -f "$BENCH_DIR/$name.done" ]; then
    echo "Generating $name ..."
    rm -rf "${BENCH_DIR:?}/$name"
    "$GENTREE" "$@"
    touch "$BENCH_DIR/$name.done"
  fi
}
if [ "$SHAPES" = 1 ]; then
  [ "$COLD" != 1 ] || [ -w /proc/sys/vm/drop_caches ] || { echo "bench: COLD=1 needs root" >&2; exit 1; }
  make_tree flat-300000-0 --flat "$BENCH_DIR/flat-300000-0" 300000 0
  make_tree flat-300000-8192 --flat "$BENCH_DIR/flat-300000-8192" 300000 8192
  make_tree flat-1000000-0 --flat "$BENCH_DIR/flat-1000000-0" 1000000 0
  make_tree links-50000-3 --links "$BENCH_DIR/links-50000-3" 50000 3
  make_tree even-1000000-60000 --even "$BENCH_DIR/even-1000000-60000" 1000000 60000
  shape "$BENCH_DIR/flat-300000-0" "one directory, 300,000 empty files (under the limit)"
  shape "$BENCH_DIR/flat-300000-8192" "one directory, 300,000 files of 8 KiB (over the limit)"
  shape "$BENCH_DIR/flat-1000000-0" "one directory, 1,000,000 empty files"
  shape "$deep" "deep chain, $DEEP levels"
  shape "$BENCH_DIR/links-50000-3" "hard links, 50,000 files x 4 names"
  shape "$BENCH_DIR/even-1000000-60000" "1,000,000 files, every subtree under the limit"
fi

echo
echo "Machine: $machine_cores cores, $cpus_all allowed; $RUNS interleaved runs per figure, warm cache."
cat "$results"
echo
cat "$hard"
echo
echo "| tree | CPU s on all CPUs | CPU s on one | x one |"
echo "|---|---:|---:|---:|"
echo "$cpu_line"
if [ "$SHAPES" = 1 ]; then
  echo
  cat "$shapes"
fi
echo
echo "(tables also in $results, $hard and $shapes)"
