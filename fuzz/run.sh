#!/usr/bin/env bash
# Builds the fuzz targets (fuzz preset, clang) and runs each briefly over a copy of its seed
# corpus. Exits non-zero when any target finds a crash, leak, timeout or sanitizer report.
#   fuzz/run.sh [seconds per target]        FUZZ_BUILD_DIR overrides build/fuzz
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-5}"
build="${FUZZ_BUILD_DIR:-build/fuzz}"
targets=(jsonrpc sse config_yaml mcp_entries proxy poll www_authenticate oauth_metadata)

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j4 --target grellix_fuzz >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  cp -r "fuzz/corpus/$t/." "$work/$t/corpus/"
  if ! "$build/fuzz/fuzz_$t" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=5 \
      -artifact_prefix="$work/$t/artifacts/" "$work/$t/corpus" >"$work/$t/log" 2>&1; then
    failed+=("$t")
    echo "fuzz: $t failed:" >&2
    tail -n 60 "$work/$t/log" >&2
    for a in "$work/$t/artifacts"/*; do
      [ -e "$a" ] && echo "fuzz: $t input (base64): $(base64 -w0 "$a" | head -c 4096)" >&2
    done
  else
    echo "fuzz: $t ok ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/$t/log" | awk '{print $2}') runs)"
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: failures in ${failed[*]}" >&2
  exit 1
fi
