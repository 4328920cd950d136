# Shared set-up of the libFuzzer scripts (sourced, not run): installs clang 16 and libFuzzer when
# missing, and defines the instrumented compiler flags and the plain compile of the code below the
# instrumented part. Expects OUT (the script's build folder) to be set.

shopt -s inherit_errexit  # a failed compile inside $(...) stops the script
mkdir -p "$OUT/obj" "$OUT/corpus" "$OUT/artifacts"

if [ -z "${CXX:-}" ] && ! command -v clang++-16 >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-16 libclang-rt-16-dev
fi
CXX=${CXX:-$(command -v clang++-16 || command -v clang++)}
# libstdc++ 12 only exposes std::expected when the compiler reports C++20 concepts in full;
# clang 16 implements what <expected> and <variant> need (P0848) but reports an older value.
FLAGS=(-std=c++2b -O1 -g -fno-omit-frame-pointer -ffp-contract=off
       -Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L
       -fsanitize=address,undefined -fno-sanitize-recover=undefined -Isrc)

# The object of a source file in $OUT/obj.
object_of() { echo "$OUT/obj/$(echo "$1" | tr '/' '_').o"; }

# Compiles one source with the project's compiler and no instrumentation (vector kernels get the
# instruction-set flags the CMake build gives them), when the object is older than the source or
# than a header under the given folder (default src). Prints the object's path.
compile_plain() {  # source [header folder]
  local s=$1 headers=${2:-src} o
  o=$(object_of "$s")
  local extra=()
  case "$s" in
    *_avx2.cpp) extra=(-mavx2 -mno-fma) ;;
    *_avx512.cpp) extra=(-mavx512f -mno-fma) ;;
  esac
  if [ ! -f "$o" ] || [ "$s" -nt "$o" ] || [ -n "$(find "$headers" -name '*.h' -newer "$o" | head -1)" ]; then
    g++ -std=c++23 -O2 -g -ffp-contract=off -fcx-limited-range -Isrc "${extra[@]}" -c "$s" -o "$o" >&2
  fi
  echo "$o"
}

# Compiles one source instrumented for the fuzzer, under the same freshness rule. Prints the object.
compile_fuzzed() {  # source [header folder]
  local s=$1 headers=${2:-src} o
  o=$(object_of "$s")
  if [ ! -f "$o" ] || [ "$s" -nt "$o" ] || [ -n "$(find "$headers" -name '*.h' -newer "$o" | head -1)" ]; then
    "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer-no-link -c "$s" -o "$o" >&2
  fi
  echo "$o"
}

# The sources below the engine: support code, kernels, state containers and the GPU backends.
shopt -s nullglob
BASE_SOURCES=(src/support/*.cpp src/core/*.cpp src/mps/*.cpp src/sparse/*.cpp src/gpu/*.cpp src/gpu/*/*.cpp)

# Links tests/fuzz/NAME.cpp with the given objects into $OUT/NAME. The binary is written beside
# and then moved into place, so a fuzzer still running keeps its own copy.
link_harness() {  # name object...
  local name=$1
  shift
  "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer "tests/fuzz/$name.cpp" "$@" \
    -lfmt -ltbb -llapacke -lopenblas -ldl -o "$OUT/$name.new"
  mv "$OUT/$name.new" "$OUT/$name"
}

# Runs $OUT/NAME on its corpus for SECONDS_BUDGET seconds with JOBS jobs (each job writes a
# fuzz-N.log into $OUT), crashing inputs into $OUT/artifacts/. Does not return.
run_harness() {  # name per-input-timeout max-len [libFuzzer option...]
  local name=$1 timeout=$2 max_len=$3
  shift 3
  local extra=()
  [ "$JOBS" -gt 1 ] && extra=(-jobs="$JOBS" -workers="$JOBS")
  cd "$OUT"
  exec "./$name" corpus -max_total_time="$SECONDS_BUDGET" -timeout="$timeout" -rss_limit_mb=3072 \
    -max_len="$max_len" -artifact_prefix=artifacts/ -print_final_stats=1 "$@" "${extra[@]}"
}
