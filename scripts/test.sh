#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests (against the release core, and
# against a copy of the core built with AddressSanitizer + UndefinedBehaviorSanitizer),
# the Python tests and the fuzz targets.
#
# One build, the package build: one `pip install .` with the C++ tests switched on, in
# build/ci. It compiles the core (and once more sanitized), the module and the tests' own
# code once each; every test executable is linked twice, test_<area> and
# test_<area>_sanitized (ctest label "sanitized"). pytest runs against the module it
# installed (the companion extension comes from build/ci/testext). Last, scripts/fuzz.sh
# builds the fuzz targets and runs each for a bounded time (FUZZ_TIME seconds, 10).
# Every stage prints its wall and CPU time (user + sys); a summary closes the run.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PY=${PYTHON:-python3}
JOBS=${JOBS:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=$JOBS
export LC_NUMERIC=C
# ccache (when installed) may serve the precompiled headers' users too.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}

TIMES_FILE=$(mktemp)
trap 'rm -f "$TIMES_FILE"' EXIT
SUMMARY=()
START=$EPOCHREALTIME

# cpu_now VAR: sets VAR to the CPU seconds (user + sys) of all finished child processes.
# `times` is a builtin and runs in this shell (not in a subshell), so it sees its children.
cpu_now() {
  times >"$TIMES_FILE"
  printf -v "$1" '%s' "$(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, a, "m"); t += a[1] * 60 + a[2] } printf "%.1f", t }' "$TIMES_FILE")"
}
cpu_now CPU0

stage() {
  local name=$1
  shift
  echo "== $name"
  local w0=$EPOCHREALTIME c0 c1 line
  cpu_now c0
  "$@"
  cpu_now c1
  line=$(awk -v n="$name" -v w0="$w0" -v w1="$EPOCHREALTIME" -v c0="$c0" -v c1="$c1" \
    'BEGIN { printf "%-44s %7.1f s wall %8.1f s CPU", n, w1 - w0, c1 - c0 }')
  echo "== $line"
  SUMMARY+=("$line")
}

build_release() {
  "$PY" -m pip install -q --disable-pip-version-check --no-build-isolation \
    -C build-dir=build/ci -C cmake.define.ORVEX_BUILD_TESTS=ON -C cmake.define.ORVEX_SANITIZED_TESTS=ON .
}
# Two tests per core: most of them wait on the stand-in service or on child processes.
CTEST_JOBS=$((JOBS * 2))
release_tests() {
  ctest --test-dir build/ci -j "$CTEST_JOBS" -LE sanitized --output-on-failure
}
python_tests() {
  # Four workers whatever the cores: most of the suite's time is spent waiting on local
  # servers and child processes, not computing.
  ORVEX_TESTEXT_DIR="$ROOT/build/ci/testext" "$PY" -m pytest -q -n "${PYTEST_WORKERS:-4}" tests/python
}
sanitized_tests() {
  ctest --test-dir build/ci -j "$CTEST_JOBS" -L sanitized --output-on-failure
}
fuzz() {
  FUZZ_BUILD_JOBS="$JOBS" bash scripts/fuzz.sh --time "${FUZZ_TIME:-10}"
}

stage "bootstrap" bash scripts/bootstrap.sh
stage "build: pip install . with the C++ tests" build_release
stage "C++ tests" release_tests
stage "C++ tests, sanitized core (ASan + UBSan)" sanitized_tests
stage "Python tests" python_tests
stage "fuzz: build, then each target for ${FUZZ_TIME:-10} s" fuzz

echo "== stage times ($JOBS jobs, $(nproc) cores available)"
printf '%s\n' "${SUMMARY[@]}"
cpu_now CPU1
awk -v n="total" -v w0="$START" -v w1="$EPOCHREALTIME" -v c0="$CPU0" -v c1="$CPU1" \
  'BEGIN { printf "%-44s %7.1f s wall %8.1f s CPU\n", n, w1 - w0, c1 - c0 }'
