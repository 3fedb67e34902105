#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests (against the release core, and
# against a copy of the core built with AddressSanitizer + UndefinedBehaviorSanitizer),
# the Python tests and the fuzz targets.
#
# One build, the package build: one `pip install .` with the C++ tests switched on, in
# build/ci, into the interpreter that scripts/interpreter.sh names (by default the
# project's virtual environment .venv, which the bootstrap makes). It compiles the core (and once more sanitized), the module and the tests'
# own code once each; the tests are linked twice, orvex_tests and orvex_tests_sanitized
# (ctest label "sanitized"). Then the C++ tests run beside pytest, which runs against
# the module it installed (the companion extension comes from build/ci/testext), while
# scripts/fuzz.sh builds the fuzz targets in the background at the lowest priority (the
# tests get the processors whenever they want them; the compiles take what the tests
# leave while they wait on their servers and children).
# Last, each fuzz target runs for a bounded time (FUZZ_TIME seconds, 10), as many side by
# side as there are jobs. Every stage prints its wall and CPU time (user + sys), the
# parts that run side by side their own wall time, and a summary closes the run.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=$JOBS
export LC_NUMERIC=C
# ccache (when installed) may serve the precompiled headers' users too.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}

TIMES_FILE=$(mktemp)
RUN_TMP=$(mktemp -d)
FUZZ_BUILD_PID=""
trap '[ -z "$FUZZ_BUILD_PID" ] || kill -- -"$FUZZ_BUILD_PID" 2>/dev/null; rm -rf "$TIMES_FILE" "$RUN_TMP"' EXIT
SUMMARY=()
START=$EPOCHREALTIME

# cpu_now VAR: sets VAR to the CPU seconds (user + sys) of all finished child processes.
# `times` is a builtin and runs in this shell (not in a subshell), so it sees its children.
cpu_now() {
  times >"$TIMES_FILE"
  printf -v "$1" '%s' "$(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, a, "m"); t += a[1] * 60 + a[2] } printf "%.1f", t }' "$TIMES_FILE")"
}
# part_wall NAME W0 W1: a summary line of the wall seconds of a part that ran beside others.
part_wall() {
  local line
  line=$(awk -v n="  ($1)" -v w0="$2" -v w1="$3" 'BEGIN { printf "%-44s %7.1f s wall", n, w1 - w0 }')
  echo "== $line"
  SUMMARY+=("$line")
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

# Larger batches than a developer's build, which keeps small ones so that a rebuild after
# one edit stays short: the sanitized core in three batches instead of seven and the
# tests in three instead of one per area, a fifth less CPU time for the two (each compile
# under 5 GB). The settings' long option: Debian 12's pip (23.0) has no -C.
build_release() {
  "$PY" -m pip install -q --disable-pip-version-check --no-build-isolation \
    --config-settings=build-dir=build/ci --config-settings=cmake.define.ORVEX_BUILD_TESTS=ON \
    --config-settings=cmake.define.ORVEX_SANITIZED_TESTS=ON \
    --config-settings=cmake.define.ORVEX_SANITIZED_BATCH_SIZE=34 \
    --config-settings=cmake.define.ORVEX_TEST_JOINED_BATCHES=ON .
}
# The C++ tests (the release ones and those against the sanitized core, in one ctest run
# at two tests per core; each test an eighth of one executable's cases) and the Python
# tests (four workers whatever the cores) run side by side: most tests wait on the
# stand-in service, on local servers or on child processes, not on the processors. The
# C++ tests' output follows the Python tests'.
CTEST_JOBS=$((JOBS * 2))
tests() {
  local log="$RUN_TMP/ctest.log" cpp_pid rc_cpp=0 rc_py=0 w0=$EPOCHREALTIME w_py
  (
    set +e
    ctest --test-dir build/ci -j "$CTEST_JOBS" --output-on-failure >"$log" 2>&1
    rc=$?
    echo "$EPOCHREALTIME" >"$log.end"
    exit $rc
  ) &
  cpp_pid=$!
  ORVEX_TESTEXT_DIR="$ROOT/build/ci/testext" "$PY" -m pytest -q -n "${PYTEST_WORKERS:-4}" tests/python || rc_py=$?
  w_py=$EPOCHREALTIME
  wait "$cpp_pid" || rc_cpp=$?
  echo "== C++ tests (release, and against the sanitized core: label sanitized)"
  cat "$log"
  part_wall "the Python tests" "$w0" "$w_py"
  part_wall "the C++ tests, release and sanitized" "$w0" "$(cat "$log.end")"
  [ "$rc_cpp" = 0 ] && [ "$rc_py" = 0 ]
}
# fuzz_build_start: the fuzz targets' build as a background job, in a process group of
# its own (ended with the run if the run ends first). It leaves its log, its exit status
# and its start and end times in $RUN_TMP. A new session is a scheduling
# group of its own where the kernel groups by session (autogroup): the group gets the
# lowest priority too, else it would share the processors equally with the tests.
fuzz_build_start() {
  FUZZ_BUILD_JOBS="$JOBS" setsid bash -c '
    w0=$EPOCHREALTIME
    echo 19 2>/dev/null >/proc/self/autogroup || true
    nice -n 19 bash scripts/fuzz.sh --build-only >"$1/log" 2>&1
    rc=$?
    echo "$rc $w0 $EPOCHREALTIME" >"$1/result"' fuzz-build "$RUN_TMP" &
  FUZZ_BUILD_PID=$!
}
fuzz_build_wait() {
  wait "$FUZZ_BUILD_PID" || true
  FUZZ_BUILD_PID=""
  cat "$RUN_TMP/log"
  local rc w0 w1
  read -r rc w0 w1 <"$RUN_TMP/result" || { echo "fuzz build: no result" >&2; return 1; }
  # This stage's CPU seconds are the whole build's (a child's are counted once it is
  # waited for); its wall seconds are the wait. The build's own wall seconds:
  part_wall "the fuzz build from its start" "$w0" "$w1"
  [ "$rc" = 0 ]
}
fuzz() {
  FUZZ_BUILD_JOBS="$JOBS" bash scripts/fuzz.sh --time "${FUZZ_TIME:-10}" --jobs "$JOBS"
}

stage "bootstrap" bash scripts/bootstrap.sh --test
. scripts/interpreter.sh
if [ -z "${PYTHON:-}" ]; then
  # A virtual environment's interpreter: its bin/ goes first on PATH, as activating it
  # does, so that the C++ tests' Python oracles and stand-ins, run as `python3`, have
  # its packages.
  PATH="$(dirname "$PY"):$PATH"
  export PATH
fi
stage "build: pip install . with the C++ tests" build_release
fuzz_build_start
stage "tests: C++ (release, sanitized core) beside Python" tests
stage "fuzz: build (in the background since the tests)" fuzz_build_wait
stage "fuzz: each target for ${FUZZ_TIME:-10} s" fuzz

echo "== stage times ($JOBS jobs, $(nproc) cores available)"
printf '%s\n' "${SUMMARY[@]}"
cpu_now CPU1
awk -v n="total" -v w0="$START" -v w1="$EPOCHREALTIME" -v c0="$CPU0" -v c1="$CPU1" \
  'BEGIN { printf "%-44s %7.1f s wall %8.1f s CPU\n", n, w1 - w0, c1 - c0 }'
