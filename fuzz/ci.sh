#!/usr/bin/env bash
# Builds the fuzz targets (fuzz preset, clang, ASan + UBSan) and runs each one for a bounded
# time over its seed corpus. Exits non-zero when a target crashes, hangs, leaks, runs out of
# memory or prints a sanitizer report.
#
#   fuzz/ci.sh [seconds per target]     (default 5)
#
# Environment:
#   FUZZ_BUILD_DIR   build directory (default build/fuzz)
#   FUZZ_JOBS        targets run side by side (default 2)
#   FUZZ_BUILD_JOBS  the build's -j (default nproc)
#   FUZZ_CORPUS_DIR  keep and grow the corpora here (one directory per target) instead of a
#                    throw-away copy of fuzz/corpus; fuzz/run.sh uses this for long runs
#   FUZZ_TARGETS     space-separated subset of the targets (default: every fuzz/fuzz_*.cpp)
#   FUZZ_FLAGS       more libFuzzer flags, e.g. "-max_len=65536"
#   FUZZ_BUILD_ONLY  set to 1: build the targets and stop (.ci/run builds them beside the tests)
set -euo pipefail
cd "$(dirname "$0")/.."

secs="${1:-5}"
build="${FUZZ_BUILD_DIR:-build/fuzz}"
jobs="${FUZZ_JOBS:-2}"
build_jobs="${FUZZ_BUILD_JOBS:-$(nproc)}"
started=$SECONDS

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for src in fuzz/fuzz_*.cpp; do
    t="$(basename "$src" .cpp)"
    targets+=("${t#fuzz_}")
  done
fi

# GRELLIX_ONLY is cleared so every directory is configured (the end-to-end tests refer to the
# binary's target); only the fuzz targets and the libraries they link are built. -O1 with line
# tables builds in about two thirds of the time and keeps symbolized reports; without NDEBUG
# the assertions stay on.
mkdir -p "$build"
cmake --preset fuzz -B "$build" -DGRELLIX_ONLY= \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" >"$build/fuzz-configure.log" 2>&1 ||
  { cat "$build/fuzz-configure.log" >&2; exit 1; }
if ! cmake --build "$build" -j"$build_jobs" --target grellix_fuzz >"$build/fuzz-build.log" 2>&1; then
  grep -E -B2 -A20 'error:|FAILED:' "$build/fuzz-build.log" | head -n 200 >&2
  echo "fuzz: build failed (log: $build/fuzz-build.log)" >&2
  exit 1
fi
built=$SECONDS
echo "fuzz: built ${#targets[@]} targets in $((built - started)) s"
if [ "${FUZZ_BUILD_ONLY:-}" = 1 ]; then
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

# Runs one target; its verdict line goes to $work/<t>/verdict.
run_target() {
  local t="$1" dir="$work/$1" corpus art rc=0
  mkdir -p "$dir/artifacts"
  if [ -n "${FUZZ_CORPUS_DIR:-}" ]; then
    corpus="$FUZZ_CORPUS_DIR/$t"
    mkdir -p "$corpus" "$FUZZ_CORPUS_DIR/artifacts/$t"
    art="$FUZZ_CORPUS_DIR/artifacts/$t/"
  else
    corpus="$dir/corpus"
    mkdir -p "$corpus"
    art="$dir/artifacts/"
  fi
  cp -r "fuzz/corpus/$t/." "$corpus/" 2>/dev/null || true
  local dict=()
  if [ -f "fuzz/dict/$t.dict" ]; then dict=(-dict="fuzz/dict/$t.dict"); fi
  "$build/fuzz/fuzz_$t" "${dict[@]}" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$art" ${FUZZ_FLAGS:-} "$corpus" >"$dir/log" 2>&1 || rc=$?
  local runs cov
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)"
  cov="$(grep -o 'cov: [0-9]*' "$dir/log" | tail -n 1 | awk '{print $2}')"
  # A report the sanitizers recovered from still fails the run.
  if [ "$rc" -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$dir/log"; then
    echo "failed rc=$rc" >"$dir/verdict"
    {
      echo "fuzz: $t failed (exit $rc):"
      if grep -qE 'ERROR: |runtime error:' "$dir/log"; then
        grep -E -A40 'ERROR: |runtime error:' "$dir/log" | head -n 80
      else
        tail -n 60 "$dir/log"
      fi
      for a in "$art"*; do
        [ -f "$a" ] || continue
        echo "fuzz: $t input $(basename "$a") (base64): $(base64 -w0 "$a" | head -c 4096)"
      done
    } >"$dir/report"
  else
    echo "ok (${runs:-?} runs, ${cov:-?} edges)" >"$dir/verdict"
  fi
}

running=0
for t in "${targets[@]}"; do
  if [ ! -x "$build/fuzz/fuzz_$t" ]; then
    echo "fuzz: no target fuzz_$t in $build/fuzz" >&2
    exit 1
  fi
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=()
for t in "${targets[@]}"; do
  verdict="$(cat "$work/$t/verdict" 2>/dev/null || echo "failed (no verdict)")"
  echo "fuzz: $t $verdict"
  if [[ "$verdict" != ok* ]]; then
    failed+=("$t")
    [ -f "$work/$t/report" ] && cat "$work/$t/report" >&2
  fi
done
echo "fuzz: ran ${#targets[@]} targets for ${secs} s each in $((SECONDS - built)) s (total $((SECONDS - started)) s)"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: failures in ${failed[*]}" >&2
  exit 1
fi
