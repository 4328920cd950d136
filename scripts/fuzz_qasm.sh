#!/usr/bin/env bash
# Builds the libFuzzer harness for the OpenQASM front end (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for a fixed time budget.
#
#   ./scripts/fuzz_qasm.sh [seconds=600] [jobs=1]
#
# Needs clang 16 and libFuzzer (Debian packages clang-16 and libclang-rt-16-dev, installed when missing). Not part of the
# default test command. Crashing inputs land in build/fuzz-qasm/artifacts/; the growing corpus in
# build/fuzz-qasm/corpus/ (seeded from tests/fuzz/corpus/qasm/). FUZZ_TIMEOUT (seconds per input,
# default 300) is generous: a few bytes can lower to the front end's instruction limit, which takes
# about a second in a release build and over a minute sanitised at low priority on a busy machine.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_BUDGET=${1:-600}
JOBS=${2:-1}
OUT=build/fuzz-qasm
source scripts/fuzz_common.sh

# The front end is instrumented; the circuit model, the engine that runs the round-trip check and
# what they build on are compiled by the project's compiler without instrumentation (they hold
# compiler-specific vector code).
OBJS=()
shopt -s nullglob
for s in src/support/*.cpp src/core/*.cpp src/mps/*.cpp src/sparse/*.cpp src/gpu/*.cpp src/gpu/*/*.cpp \
         src/simulator/*.cpp; do
  OBJS+=("$(compile_plain "$s")")
done
for s in src/qasm/*.cpp; do OBJS+=("$(compile_fuzzed "$s" src/qasm)"); done
"$CXX" "${FLAGS[@]}" -fsanitize=fuzzer tests/fuzz/qasm_fuzz.cpp "${OBJS[@]}" \
  -lfmt -ltbb -llapacke -lopenblas -ldl -o "$OUT/qasm_fuzz.new"
mv "$OUT/qasm_fuzz.new" "$OUT/qasm_fuzz"  # a running fuzzer keeps its own copy

cp -n tests/fuzz/corpus/qasm/* "$OUT/corpus/" 2>/dev/null || true
ROOT=$(pwd)
EXTRA=()
# With several jobs libFuzzer writes one fuzz-N.log per job into the working directory.
[ "$JOBS" -gt 1 ] && EXTRA=(-jobs="$JOBS" -workers="$JOBS")
cd "$OUT"
exec ./qasm_fuzz corpus -dict="$ROOT/tests/fuzz/qasm.dict" -max_total_time="$SECONDS_BUDGET" \
  -timeout="${FUZZ_TIMEOUT:-300}" -rss_limit_mb=3072 -max_len=8192 -artifact_prefix=artifacts/ -print_final_stats=1 "${EXTRA[@]}"
