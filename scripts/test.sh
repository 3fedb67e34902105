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
# the module it installed (the companion extension comes from build/ci/testext).
# From the start of the build to the end of the tests, scripts/fuzz.sh builds the fuzz
# targets in the background at the lowest priority: the build and the tests get the
# processors whenever they want them; the fuzz compiles take what they leave (the
# build's last long compiles, which keep one processor busy while the other waits, and
# the tests' waits on their servers and children).
# Last, each fuzz target runs for a bounded time (FUZZ_TIME seconds, 10), as many side by
# side as there are jobs. Every stage prints its wall and CPU time (user + sys), the
# parts that run side by side their own wall time, and a summary closes the run.
#
# With --area NAME (or NAME,NAME; repeatable): only those areas' C++ and Python tests (the
# areas of tests/areas.txt), building only what they need in build/area (below);
# --area list prints the areas.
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
# at two tests per core; each test one area's cases, or a share of them) and the Python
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

# --area NAME (repeatable, or NAME,NAME): one area's tests of tests/areas.txt, its C++
# cases and its Python test files, against a build of its own (AREA_BUILD_DIR, by default
# build/area) that makes only what they need: the area's test executable
# (orvex_tests_<area>, its test objects and the core library below them) and, for Python
# files, the module and the companion extension. --area list prints the areas.
AREAS=()
while [ $# -gt 0 ]; do
  case $1 in
    --area) [ $# -ge 2 ] || { echo "--area needs a name (or list)" >&2; exit 2; }; IFS=, read -r -a more <<<"$2"; AREAS+=("${more[@]}"); shift 2 ;;
    --area=*) IFS=, read -r -a more <<<"${1#--area=}"; AREAS+=("${more[@]}"); shift ;;
    *) echo "usage: $0 [--area NAME[,NAME...] | --area list]" >&2; exit 2 ;;
  esac
done

# The table: AREA_NAMES in its order; per area its suite word ("-": none), its shard
# count and its Python test files (patterns under tests/python).
declare -A AREA_WORD AREA_SHARDS AREA_FILES
AREA_NAMES=()
read_areas() {
  local area word library shards files
  while read -r area word library shards files; do
    case $area in '' | '#'*) continue ;; esac
    AREA_NAMES+=("$area")
    AREA_WORD[$area]=$word
    AREA_SHARDS[$area]=$shards
    AREA_FILES[$area]=${files%%#*}
  done <tests/areas.txt
}
list_areas() {
  local area cpp
  printf '%-15s %-32s %s\n' "area" "C++ (suites, ctest tests)" "Python (tests/python)"
  for area in "${AREA_NAMES[@]}"; do
    cpp="-"
    [ "${AREA_WORD[$area]}" = "-" ] || cpp="${AREA_WORD[$area]}*, ${AREA_SHARDS[$area]}"
    printf '%-15s %-32s %s\n' "$area" "$cpp" "${AREA_FILES[$area]:--}"
  done
}
# area_filter AREA: the GoogleTest filter of the area's cases (as cmake/areas.cmake
# writes it): its word's suites, less those of a longer word that begins with it.
area_filter() {
  local word=${AREA_WORD[$1]} other excluded=""
  for other in "${AREA_NAMES[@]}"; do
    local w=${AREA_WORD[$other]}
    if [ "$w" != "-" ] && [ "$w" != "$word" ] && [ "${w#"$word"}" != "$w" ]; then
      excluded+="${excluded:+:}$w*:*/$w*"
    fi
  done
  echo "$word*:*/$word*${excluded:+-$excluded}"
}

# Configures unless a configure there has finished: CMake writes the build files (Ninja's
# build.ninja and the rules it includes; Make's Makefile, in a directory of the user's
# that AREA_BUILD_DIR names) only once a configure has succeeded, while a failed or
# interrupted one may leave its cache behind, which this run then configures from.
area_configure() {
  [ -f "$AREA_BUILD/build.ninja" ] && [ -f "$AREA_BUILD/CMakeFiles/rules.ninja" ] && return 0
  [ -f "$AREA_BUILD/Makefile" ] && return 0
  cmake -S . -B "$AREA_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_BUILD_TESTS=ON \
    -DPython_EXECUTABLE="$PY"
}
area_build() {
  cmake --build "$AREA_BUILD" --target "$@"
}
# The C++ part: each area's executable with its filter, a process per shard, up to JOBS
# side by side; each one's output once it ends.
area_cpp() {
  local area shard shards log rc=0 logs=()
  for area in "${CPP_AREAS[@]}"; do
    shards=${AREA_SHARDS[$area]}
    for ((shard = 0; shard < shards; shard++)); do
      while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
      log="$RUN_TMP/$area.$shard.log"
      logs+=("$log")
      (
        export ORVEX_SOURCE_DIR="$ROOT" GTEST_FILTER="$(area_filter "$area")"
        if [ "$shards" -gt 1 ]; then export GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$shard; fi
        set +e
        "$AREA_BUILD/orvex_tests_$area" >"$log" 2>&1
        echo $? >"$log.rc"
      ) &
    done
  done
  wait
  for log in "${logs[@]}"; do
    echo "== ${log##*/}"
    if [ "$(cat "$log.rc" 2>/dev/null)" = 0 ]; then
      tail -n 3 "$log"
    else
      cat "$log"
      echo "== failed: ${log##*/}"
      rc=1
    fi
  done
  [ "$rc" = 0 ] || AREA_FAILED+=("C++")
}
area_python() {
  ORVEX_TESTEXT_DIR="$ROOT/$AREA_BUILD/testext" PYTHONPATH="$ROOT/$AREA_BUILD:$ROOT/python${PYTHONPATH:+:$PYTHONPATH}" \
    "$PY" -m pytest -q -n "${PYTEST_WORKERS:-4}" "${PY_FILES[@]}" || AREA_FAILED+=("Python")
}

# The bootstrap, then the interpreter it made (PY). A virtual environment's interpreter:
# its bin/ goes first on PATH, as activating it does, so that the C++ tests' Python
# oracles and stand-ins, run as `python3`, have its packages.
bootstrap_interpreter() {
  stage "bootstrap" bash scripts/bootstrap.sh --test
  . scripts/interpreter.sh
  if [ -z "${PYTHON:-}" ]; then
    PATH="$(dirname "$PY"):$PATH"
    export PATH
  fi
}

run_areas() {
  read_areas
  local area pattern f found
  if [ "${AREAS[*]}" = "list" ]; then list_areas; exit 0; fi
  CPP_AREAS=()
  PY_FILES=()
  for area in "${AREAS[@]}"; do
    if [ -z "${AREA_WORD[$area]:-}" ]; then
      echo "unknown area: $area" >&2
      list_areas >&2
      exit 2
    fi
    [ "${AREA_WORD[$area]}" = "-" ] || CPP_AREAS+=("$area")
    for pattern in ${AREA_FILES[$area]}; do
      for f in tests/python/$pattern; do
        [ -e "$f" ] || continue
        found=0
        for g in "${PY_FILES[@]}"; do [ "$g" != "$f" ] || found=1; done
        [ "$found" = 1 ] || PY_FILES+=("$f")
      done
    done
  done
  AREA_BUILD=${AREA_BUILD_DIR:-build/area}
  local targets=()
  AREA_FAILED=()
  for area in "${CPP_AREAS[@]}"; do targets+=("orvex_tests_$area"); done
  [ "${#PY_FILES[@]}" = 0 ] || targets+=(orvex_ai_py orvex_ai_testext)

  bootstrap_interpreter
  stage "configure: $AREA_BUILD" area_configure
  stage "build: ${targets[*]}" area_build "${targets[@]}"
  if [ "${#CPP_AREAS[@]}" -gt 0 ]; then
    stage "tests: C++ (${CPP_AREAS[*]})" area_cpp
  fi
  if [ "${#PY_FILES[@]}" -gt 0 ]; then
    stage "tests: Python (${#PY_FILES[@]} files)" area_python
  fi
  echo "== stage times ($JOBS jobs, $(nproc) cores available)"
  printf '%s\n' "${SUMMARY[@]}"
  cpu_now CPU1
  awk -v n="total" -v w0="$START" -v w1="$EPOCHREALTIME" -v c0="$CPU0" -v c1="$CPU1" \
    'BEGIN { printf "%-44s %7.1f s wall %8.1f s CPU\n", n, w1 - w0, c1 - c0 }'
  if [ "${#AREA_FAILED[@]}" -gt 0 ]; then
    echo "== FAILED (${AREA_FAILED[*]}): ${AREAS[*]}"
    return 1
  fi
  echo "== passed: ${AREAS[*]}"
}
if [ "${#AREAS[@]}" -gt 0 ]; then
  run_areas
  exit $?
fi

bootstrap_interpreter
fuzz_build_start
stage "build: pip install . with the C++ tests" build_release
stage "tests: C++ (release, sanitized core) beside Python" tests
stage "fuzz: build (in the background since the build)" fuzz_build_wait
stage "fuzz: each target for ${FUZZ_TIME:-10} s" fuzz

echo "== stage times ($JOBS jobs, $(nproc) cores available)"
printf '%s\n' "${SUMMARY[@]}"
cpu_now CPU1
awk -v n="total" -v w0="$START" -v w1="$EPOCHREALTIME" -v c0="$CPU0" -v c1="$CPU1" \
  'BEGIN { printf "%-44s %7.1f s wall %8.1f s CPU\n", n, w1 - w0, c1 - c0 }'
