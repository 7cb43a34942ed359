#!/usr/bin/env bash
# Runs every fuzzer of a fuzz build for a short fixed time and fails on any
# finding. Each fuzzer starts from its seeds in fuzz/corpus/NAME (NAME is
# the source name without "_fuzz"), copied to a temporary folder so that
# the repository is never changed; findings are kept in BUILD_DIR/fuzz-findings.
# Usage: fuzz/run-all.sh BUILD_DIR   (FUZZ_SECONDS overrides the 30 s per fuzzer)
set -euo pipefail

build=${1:?usage: fuzz/run-all.sh BUILD_DIR}
seconds=${FUZZ_SECONDS:-30}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
ran=0
for source in "$here"/*_fuzz.cpp; do
  [ -e "$source" ] || continue
  name=$(basename "$source" .cpp)
  binary="$build/fuzz/$name"
  if [ ! -x "$binary" ]; then
    echo "fuzz: $binary is missing (build with -DQUENTAR_FUZZ=ON)" >&2
    failed=1
    continue
  fi
  corpus="$work/$name/corpus"
  artifacts="$work/$name/artifacts"
  mkdir -p "$corpus" "$artifacts"
  seeds="$here/corpus/${name%_fuzz}"
  if [ -d "$seeds" ]; then
    cp -R "$seeds/." "$corpus/"
  fi
  echo "=== $name: ${seconds}s"
  if ! "$binary" -max_total_time="$seconds" -max_len=16384 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus"; then
    failed=1
  fi
  ran=$((ran + 1))
  if [ -n "$(ls -A "$artifacts")" ]; then
    mkdir -p "$build/fuzz-findings/$name"
    cp "$artifacts"/* "$build/fuzz-findings/$name/"
    echo "fuzz: $name found problems, kept in $build/fuzz-findings/$name" >&2
    failed=1
  fi
done

if [ "$ran" -eq 0 ]; then
  echo "fuzz: no fuzzer found in $here" >&2
  exit 1
fi
exit "$failed"
