#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests (plain and under
# AddressSanitizer + UndefinedBehaviorSanitizer) and the Python tests against
# the package installed with `pip install .`.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PY=${PYTHON:-python3}
JOBS=${JOBS:-$(nproc)}

bash scripts/bootstrap.sh

echo "== C++ tests"
cmake -S . -B build/tests -G Ninja -DORVEX_BUILD_TESTS=ON -DPython_EXECUTABLE="$(command -v "$PY")" >/dev/null
cmake --build build/tests -j "$JOBS"
ctest --test-dir build/tests -j "$JOBS" --output-on-failure

echo "== C++ tests under ASan + UBSan"
cmake -S . -B build/asan -G Ninja -DORVEX_BUILD_TESTS=ON -DORVEX_BUILD_MODULE=OFF -DORVEX_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=Debug -DPython_EXECUTABLE="$(command -v "$PY")" >/dev/null
cmake --build build/asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j "$JOBS" --output-on-failure

echo "== Python package"
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation .

echo "== Python tests"
ORVEX_TESTEXT_DIR="$ROOT/build/tests/testext" "$PY" -m pytest -q tests/python

FUZZ_BUILD_JOBS="$JOBS" bash scripts/fuzz.sh
