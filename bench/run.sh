#!/usr/bin/env bash
# Times "quentar /U" against "du -x -d1 ." and "gdu -n -x ." on generated
# trees, side by side in one run: warm cache, runs interleaved, medians of
# wall time and of peak resident memory, on all allowed CPUs and again on
# two (taskset -c 0,1). Then the hard cases, against "du -x -s .": a chain of
# DEEP levels with a sibling at every level, on one CPU (taskset) and on
# all, with the CPU time each spends; and an Update of the first tree under
# "ulimit -n 32" against the default limit. Then the shapes, against
# the floor (bench/floor.cpp, a bare parallel walk with the same counting
# rules), "du -x -s ." and "gdu -n -x .", on all CPUs and on two: one
# directory of 300,000 empty files (under the size limit, so every file is
# looked at), one of 300,000 files of 8 KiB (over it), one of 1,000,000
# files, the typical tree of 1,000,000 files, hard links (50,000 files with
# three more names each), the deep chain and 1,000,000 files spread evenly
# so that every subtree stays under the limit, one directory of 100,000
# empty subdirectories and 255 directories of 3,000 files; warm, and with
# COLD=1 also from a cold cache (each run after dropping the page cache,
# which needs root), with a cold run's thread count over time beside the
# floor's. Run by hand through "make bench"; never by the tests.
#
# Environment: BUILD (build folder, default build), BENCH_DIR (where the
# trees live, default /tmp/quentar-bench; kept between runs), RUNS (runs per
# tool and setting, default 5), SIZES (default "100000:6000 1000000:60000",
# files:directories), DEEP (levels of the deep chain, default 20000), SHAPES
# (0 leaves the shapes out, "only" runs nothing else), SHAPE_LIST (which
# shapes, default "flat300k flat300k8k flat1m subdirs100k tops255 typical
# links deep even"),
# VERSUS (the other tools timed on the shapes, default "du gdu"; empty for
# the floor alone), COLD (1 adds the cold runs of the shapes, "only" runs
# them alone).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
BENCH_DIR=${BENCH_DIR:-/tmp/quentar-bench}
RUNS=${RUNS:-5}
SIZES=${SIZES:-"100000:6000 1000000:60000"}
DEEP=${DEEP:-20000}
SHAPES=${SHAPES:-1}
SHAPE_LIST=${SHAPE_LIST:-"flat300k flat300k8k flat1m subdirs100k tops255 typical links deep even"}
VERSUS=${VERSUS-"du gdu"}
COLD=${COLD:-0}
BUILD=$(realpath "$BUILD")
QUENTAR="$BUILD/quentar"
GENTREE="$BUILD/bench/gentree"
FLOOR="$BUILD/bench/floor"

for tool in du gdu taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done
[ -x "$QUENTAR" ] || { echo "bench: $QUENTAR is not built" >&2; exit 1; }

mkdir -p "$BUILD/bench" "$BENCH_DIR"
if [ ! -x "$GENTREE" ] || [ bench/gentree.cpp -nt "$GENTREE" ]; then
  g++ -O2 -std=c++20 -Wall -Wextra -o "$GENTREE" bench/gentree.cpp
fi
if [ ! -x "$FLOOR" ] || [ bench/floor.cpp -nt "$FLOOR" ]; then
  g++ -O2 -std=c++20 -Wall -Wextra -pthread -o "$FLOOR" bench/floor.cpp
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
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
results="$BUILD/bench/results.md"
{
  echo "| files | directories | CPUs | tool | wall s (median) | x du | x gdu | peak RSS MiB |"
  echo "|---:|---:|---:|---|---:|---:|---:|---:|"
} >"$results"

if [ "$SHAPES" != only ]; then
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
fi

# The shapes: one group per tree, cache state and CPUs, each timed against
# the floor (bench/floor.cpp: the same counting rules, a directory's entries
# shared among its threads) run as the program runs: on the first
# $MAX_LISTED subdirectories it lists (--first), and, where a subtree passes
# the limit, stopping that subtree once it is certainly over (--limit;
# without it the floor looks at every file, up to twice the look-ups, and
# its figure would say nothing about the program). Warm, the floor runs one
# thread per CPU, and on the deep chain also waking a sleeper for every
# directory (--eager); cold, one and four threads per CPU. "x best floor"
# is the program's time over the fastest of the floors of its row. du and
# gdu, unless VERSUS leaves them out, are timed in the same rounds. Before
# timing, the program's figures are compared with the floor's.
MAX_LISTED=256  # the subdirectories an Update lists and measures
shapes="$BUILD/bench/shapes.md"
threads_md="$BUILD/bench/threads.md"
{
  echo "| shape | cache | CPUs | floor with --limit | quentar s | floor s | floor, 4 threads per CPU s | floor, --eager s | x best floor | du s | gdu s | x du | x gdu | load |"
  echo "|---|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
} >"$shapes"
: >"$threads_md"
checks=""
drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches; }
# The program's figures against the floor's, in the current directory;
# sets "over" when a subtree passes the limit.
check_figures() {
  local label=$1 ours theirs
  ours=$("$QUENTAR" /U /F=/dev/stdout 2>/dev/null | awk 'f { sub(/K$/, "", $2); print $1, $2 } /^====/ { f = 1 }' | sort)
  theirs=$("$FLOOR" --first "$MAX_LISTED" "$cpus_all" | awk '{ print $2, $1 }' | sort)
  over=0
  if grep -Eq 'OVERFLOW|TOOBIG' <<<"$ours"; then
    # Over the limit: against the floor that stops there too (a subtree
    # that ends within a cluster of the limit could differ).
    over=1
    ours=$(sed 's/ TOOBIG$/ OVERFLOW/' <<<"$ours")
    theirs=$("$FLOOR" --limit --first "$MAX_LISTED" "$cpus_all" | awk '{ print $2, $1 }' | sort)
    if [ "$ours" = "$theirs" ]; then
      checks+="- $label: a subtree passes the limit; the program's figures equal those of the floor with --limit ($(wc -l <<<"$ours") subdirectories)"$'\n'
    else
      checks+="- $label: a subtree passes the limit; FIGURES DIFFER from those of the floor with --limit"$'\n'
      diff <(echo "$ours") <(echo "$theirs") >&2 || true
    fi
  elif [ "$ours" = "$theirs" ]; then
    checks+="- $label: the program's figures equal the floor's ($(wc -l <<<"$ours") subdirectories)"$'\n'
  else
    checks+="- $label: FIGURES DIFFER from the floor's"$'\n'
    diff <(echo "$ours") <(echo "$theirs") >&2 || true
  fi
}
# Threads of the process running COMMAND... every 10 ms: "ms threads" lines.
# Its status may be unreadable for a moment (while it starts); it is ours
# to reap, so it stays until it has ended and is a zombie.
thread_count() {
  local pid start now k v n st
  "$@" >/dev/null 2>&1 &
  pid=$!
  start=${EPOCHREALTIME/./}
  while :; do
    n=0 st=
    while read -r k v _; do
      case $k in State:) st=$v ;; Threads:) n=$v ;; esac
    done 2>/dev/null <"/proc/$pid/status" || true
    [ "$st" = Z ] && break
    if [ "$n" != 0 ]; then
      now=${EPOCHREALTIME/./}
      echo "$(( (now - start) / 1000 )) $n"
    elif ! kill -0 "$pid" 2>/dev/null; then
      break
    fi
    sleep 0.01
  done
  wait "$pid" || true
}
# A cold run's threads over time for the program and the floors, one row
# every STEP ms (the count at the last sample before it), run as tool_line
# says with the caller's "pin", "ncpu" and "limit".
thread_profile() {
  local label=$1 t
  for t in quentar floor floor4; do
    tool_line "$t"
    drop_caches; thread_count "${line[@]}" >"$BUILD/bench/threads.$t"
  done
  {
    echo
    echo "$label, cold, $ncpu CPUs: threads over time (load $(cut -d' ' -f1 /proc/loadavg))"
    echo
    echo "| ms | quentar | floor | floor, 4 threads per CPU |"
    echo "|---:|---:|---:|---:|"
    awk 'FNR == 1 { file++ } { t[file, $1] = $2; if ($1 > end) end = $1 }
         END {
           step = end > 2000 ? 100 : (end > 500 ? 50 : 20)
           for (ms = 0; ms <= end + step; ms += step) {
             line = "| " ms
             for (f = 1; f <= 3; f++) {
               best = -1; v = "-"
               for (key in t) { split(key, p, SUBSEP); if (p[1] == f && p[2] <= ms && p[2] + 0 > best) { best = p[2] + 0; v = t[key] } }
               line = line " | " v
             }
             print line " |"
           }
         }' "$BUILD/bench/threads.quentar" "$BUILD/bench/threads.floor" "$BUILD/bench/threads.floor4"
  } >>"$threads_md"
  rm -f "$BUILD/bench/threads.quentar" "$BUILD/bench/threads.floor" "$BUILD/bench/threads.floor4"
}
# shape TREE LABEL [EAGER]: one line per cache state and CPU setting;
# EAGER=1 adds the floor that wakes a sleeper for every directory.
shape() {
  local tree=$1 label=$2 eager=${3:-0} cache cpus
  local -a states=()
  [ "$COLD" != only ] && states+=(warm)
  if [ "$COLD" = 1 ] || [ "$COLD" = only ]; then states+=(cold); fi
  cd "$tree"
  check_figures "$label"
  local -a limit=()
  [ "$over" = 1 ] && limit=(--limit)
  for cache in "${states[@]}"; do
    for cpus in all 2; do
      local -a pin=()
      local ncpu=$cpus_all
      if [ "$cpus" = 2 ]; then pin=(taskset -c 0,1); ncpu=2; fi
      local -A wall=()
      local -a tools=(quentar floor $VERSUS)
      if [ "$cache" = cold ]; then tools+=(floor4); elif [ "$eager" = 1 ]; then tools+=(flooreager); fi
      local t
      if [ "$cache" = warm ]; then
        for t in "${tools[@]}"; do tool_line "$t"; "${line[@]}" >/dev/null 2>&1 || true; done
      fi
      for ((r = 0; r < RUNS; r++)); do
        for t in "${tools[@]}"; do
          [ "$cache" = cold ] && drop_caches
          tool_line "$t"
          read -r w _ < <(timed "${line[@]}")
          wall[$t]+="$w "
        done
      done
      local -A med=()
      for t in quentar floor floor4 flooreager du gdu; do
        med[$t]=-1
        if [ -n "${wall[$t]:-}" ]; then med[$t]=$(tr ' ' '\n' <<<"${wall[$t]}" | grep . | median); fi
      done
      awk -v l="$label" -v c="$cache" -v n="$ncpu" -v o="$over" -v q="${med[quentar]}" -v f="${med[floor]}" \
          -v f4="${med[floor4]}" -v fe="${med[flooreager]}" -v d="${med[du]}" -v g="${med[gdu]}" \
        'function s(x) { return x < 0 ? "-" : sprintf("%.3f", x / 1e6) }
         function r(x) { return x < 0 ? "-" : sprintf("%.2f", q / x) }
         BEGIN {
           getline la <"/proc/loadavg"; split(la, load, " ")
           best = f
           if (f4 >= 0 && f4 < best) best = f4
           if (fe >= 0 && fe < best) best = fe
           printf "| %s | %s | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", l, c, n, (o ? "yes" : "no"),
             s(q), s(f), s(f4), s(fe), r(best), s(d), s(g), r(d), r(g), load[1]
         }' >>"$shapes"
      if [ "$cache" = cold ]; then thread_profile "$label"; fi
    done
  done
  cd - >/dev/null
}
# tool_line NAME: sets "line" to the command line of one run, pinned as
# the caller's "pin" says, with the caller's "ncpu" and "limit".
tool_line() {
  case $1 in
    quentar) line=("${pin[@]}" "$QUENTAR" /U) ;;
    floor) line=("${pin[@]}" "$FLOOR" "${limit[@]}" --first "$MAX_LISTED" "$ncpu") ;;
    floor4) line=("${pin[@]}" "$FLOOR" "${limit[@]}" --first "$MAX_LISTED" $((4 * ncpu))) ;;
    flooreager) line=("${pin[@]}" "$FLOOR" "${limit[@]}" --first "$MAX_LISTED" --eager "$ncpu") ;;
    du) line=("${pin[@]}" du -x -s .) ;;
    gdu) line=("${pin[@]}" gdu -n -x .) ;;
  esac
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
if [ "$SHAPES" != 0 ]; then
  [ "$COLD" = 0 ] || [ -w /proc/sys/vm/drop_caches ] || { echo "bench: COLD=$COLD needs root" >&2; exit 1; }
  deep="$BENCH_DIR/deep-$DEEP"
  for key in $SHAPE_LIST; do
    case $key in
      flat300k)
        make_tree flat-300000-0 --flat "$BENCH_DIR/flat-300000-0" 300000 0
        shape "$BENCH_DIR/flat-300000-0" "one directory, 300,000 empty files (under the limit)" ;;
      flat300k8k)
        make_tree flat-300000-8192 --flat "$BENCH_DIR/flat-300000-8192" 300000 8192
        shape "$BENCH_DIR/flat-300000-8192" "one directory, 300,000 files of 8 KiB (over the limit)" ;;
      flat1m)
        make_tree flat-1000000-0 --flat "$BENCH_DIR/flat-1000000-0" 1000000 0
        shape "$BENCH_DIR/flat-1000000-0" "one directory, 1,000,000 empty files" ;;
      subdirs100k)
        make_tree subdirs-100000 --subdirs "$BENCH_DIR/subdirs-100000" 100000
        shape "$BENCH_DIR/subdirs-100000" "one directory, 100,000 empty subdirectories" ;;
      tops255)
        make_tree tops-255-3000 --tops "$BENCH_DIR/tops-255-3000" 255 3000
        shape "$BENCH_DIR/tops-255-3000" "255 directories of 3,000 files" ;;
      typical)
        make_tree tree-1000000-60000 "$BENCH_DIR/tree-1000000-60000" 1000000 60000
        shape "$BENCH_DIR/tree-1000000-60000" "typical tree, 1,000,000 files, 60,000 directories" ;;
      links)
        make_tree links-50000-3 --links "$BENCH_DIR/links-50000-3" 50000 3
        shape "$BENCH_DIR/links-50000-3" "hard links, 50,000 files x 4 names" ;;
      deep)
        make_tree "deep-$DEEP" --deep "$deep" "$DEEP"
        shape "$deep" "deep chain, $DEEP levels, a side directory at every level" 1 ;;
      even)
        make_tree even-1000000-60000 --even "$BENCH_DIR/even-1000000-60000" 1000000 60000
        shape "$BENCH_DIR/even-1000000-60000" "1,000,000 files, every subtree under the limit" ;;
      *) echo "bench: unknown shape $key" >&2; exit 1 ;;
    esac
  done
fi

echo
echo "Machine: $machine_cores cores, $cpus_all allowed; $RUNS interleaved runs per figure."
if [ "$SHAPES" != only ]; then
  cat "$results"
  echo
  cat "$hard"
  echo
  echo "| tree | CPU s on all CPUs | CPU s on one | x one |"
  echo "|---|---:|---:|---:|"
  echo "$cpu_line"
fi
if [ "$SHAPES" != 0 ]; then
  echo
  cat "$shapes"
  cat "$threads_md"
  echo
  printf '%s' "$checks"
fi
echo
echo "Load average (1, 5, 15 min) at the start: $load_start; at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$SHAPES" = only ]; then
  echo "(tables also in $shapes and $threads_md)"
else
  echo "(tables also in $results, $hard, $shapes and $threads_md)"
fi
