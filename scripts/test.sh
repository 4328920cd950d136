#!/usr/bin/env bash
# Builds and runs the C++ test suites (GoogleTest through CTest), then the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=.venv/bin/python
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}

cmake -S . -B build/tests -G Ninja -DORVEK_BUILD_TESTS=ON -DORVEK_BUILD_PYTHON=OFF \
      -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/tests
ctest --test-dir build/tests --output-on-failure -j2

$PY -m pytest -q tests/python "$@"
