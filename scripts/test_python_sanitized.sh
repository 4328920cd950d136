#!/usr/bin/env bash
# Runs the Python tests against a kelvo_python extension built with AddressSanitizer and
# UndefinedBehaviorSanitizer (libasan preloaded into the uninstrumented interpreter, leak
# detection off: the interpreter and NumPy keep allocations until exit by design).
#
#   ./scripts/test_python_sanitized.sh [pytest arguments]
#
# Not part of CI (it doubles the Python stage's time); ./scripts/test.sh runs it after the C++
# sanitizer stage when ORVEK_SANITIZE_PYTHON=1. Needs the virtual environment of setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=.venv/bin/python
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
OUT=build/asan-python
SAN_FLAGS="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"

cmake -S . -B "$OUT" -G Ninja -DORVEK_BUILD_PYTHON=ON -DORVEK_BUILD_TESTS=OFF \
      -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_CXX_FLAGS="$SAN_FLAGS" \
      -DPython_EXECUTABLE="$(pwd)/$PY" -Dpybind11_DIR="$($PY -m pybind11 --cmakedir)" >/dev/null
cmake --build "$OUT" --target kelvo_python

# A package directory holding the Python sources and the instrumented extension.
rm -rf "$OUT/pkg"
mkdir -p "$OUT/pkg"
cp -r python/orvek_sim "$OUT/pkg/"
cp "$OUT"/kelvo_python*.so "$OUT/pkg/orvek_sim/"

# libstdc++ is preloaded right after libasan: the interpreter does not link it, and the sanitizer's
# __cxa_throw interceptor must find the real function when it starts, or the first C++ exception
# thrown by the extension stops the process.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so.6)"
# Oversized allocations must fail as std::bad_alloc (MemoryError), as they do without the sanitizer.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export ORVEK_SANITIZED_EXTENSION=1
export PYTHONPATH="$(pwd)/$OUT/pkg${PYTHONPATH:+:$PYTHONPATH}"
# The instrumented package must shadow the installed one.
$PY -c "import orvek_sim, sys; assert orvek_sim.__file__.startswith('$(pwd)/$OUT/pkg'), orvek_sim.__file__"
$PY -m pytest -q -p no:cacheprovider tests/python "$@"
