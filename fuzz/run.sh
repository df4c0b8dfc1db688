#!/usr/bin/env bash
# Longer local fuzzing: every target (or FUZZ_TARGETS) for the given seconds, FUZZ_JOBS side by
# side, growing its corpus under build/fuzz/corpus/<target> between runs. Findings are kept
# in build/fuzz/corpus/artifacts/<target>/.
#   fuzz/run.sh [seconds per target]        (default 600)
# Good new inputs can be folded back into the seeds with libFuzzer's -merge=1 (fuzz/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
export FUZZ_JOBS="${FUZZ_JOBS:-3}"
export FUZZ_CORPUS_DIR="${FUZZ_CORPUS_DIR:-${FUZZ_BUILD_DIR:-build/fuzz}/corpus}"
exec bash fuzz/ci.sh "${1:-600}"
