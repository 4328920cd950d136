#!/usr/bin/env bash
# Builds the libFuzzer harness for the circuit builder and the engine's CPU methods (state vector,
# density matrix and the other CPU methods, both precisions) and runs it for a time budget.
#
#   ./scripts/fuzz_circuit.sh [seconds=600] [jobs=1]
#
# Needs clang 16 and libFuzzer (Debian packages clang-16 and libclang-rt-16-dev, installed when
# missing). Not part of the default test command. The engine (src/simulator) is instrumented with
# AddressSanitizer, UndefinedBehaviorSanitizer and coverage; the kernels and state containers below
# it are compiled by the project's compiler without instrumentation (they hold compiler-specific
# vector code; the sanitizer stage of scripts/test.sh covers them). Crashing inputs land in
# build/fuzz-circuit/artifacts/, the growing corpus in build/fuzz-circuit/corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_BUDGET=${1:-600}
JOBS=${2:-1}
OUT=build/fuzz-circuit
mkdir -p "$OUT/obj" "$OUT/corpus" "$OUT/artifacts"

if [ -z "${CXX:-}" ] && ! command -v clang++-16 >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-16 libclang-rt-16-dev
fi
CXX=${CXX:-$(command -v clang++-16 || command -v clang++)}
# See fuzz_qasm.sh for the concepts macro (clang 16 with libstdc++ 12's <expected>).
FLAGS=(-std=c++2b -O1 -g -fno-omit-frame-pointer -ffp-contract=off
       -Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L
       -fsanitize=address,undefined -fno-sanitize-recover=undefined -Isrc)

compile_plain() {  # source, object, extra flags...
  local s=$1 o=$2; shift 2
  if [ ! -f "$o" ] || [ "$s" -nt "$o" ] || [ -n "$(find src -name '*.h' -newer "$o" | head -1)" ]; then
    g++ -std=c++23 -O2 -g -ffp-contract=off -fcx-limited-range -Isrc "$@" -c "$s" -o "$o"
  fi
}

OBJS=()
shopt -s nullglob
for s in src/support/*.cpp src/core/*.cpp src/mps/*.cpp src/sparse/*.cpp src/gpu/*.cpp src/gpu/*/*.cpp; do
  o="$OUT/obj/$(echo "$s" | tr '/' '_').o"
  case "$s" in
    */operations_avx2.cpp) compile_plain "$s" "$o" -mavx2 -mno-fma ;;
    */operations_avx512.cpp) compile_plain "$s" "$o" -mavx512f -mno-fma ;;
    *) compile_plain "$s" "$o" ;;
  esac
  OBJS+=("$o")
done
for s in src/simulator/*.cpp; do
  o="$OUT/obj/$(echo "$s" | tr '/' '_').o"
  if [ ! -f "$o" ] || [ "$s" -nt "$o" ] || [ -n "$(find src -name '*.h' -newer "$o" | head -1)" ]; then
    "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer-no-link -c "$s" -o "$o"
  fi
  OBJS+=("$o")
done
"$CXX" "${FLAGS[@]}" -fsanitize=fuzzer tests/fuzz/circuit_fuzz.cpp "${OBJS[@]}" \
  -lfmt -ltbb -llapacke -lopenblas -ldl -o "$OUT/circuit_fuzz"

cp -n tests/fuzz/corpus/circuit/* "$OUT/corpus/" 2>/dev/null || true
EXTRA=()
[ "$JOBS" -gt 1 ] && EXTRA=(-jobs="$JOBS" -workers="$JOBS")
cd "$OUT"
exec ./circuit_fuzz corpus -max_total_time="$SECONDS_BUDGET" -timeout="${FUZZ_TIMEOUT:-120}" \
  -rss_limit_mb=3072 -max_len=4096 -artifact_prefix=artifacts/ -print_final_stats=1 "${EXTRA[@]}"
