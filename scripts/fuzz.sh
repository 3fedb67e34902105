#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ (clang, libFuzzer, ASan + UBSan) and runs each one
# for a bounded time with its seed corpus and dictionary.
#
#   bash scripts/fuzz.sh                      # every target, 15 s each, two at a time
#   bash scripts/fuzz.sh --time 600 url sse   # ten minutes each for two targets
#   bash scripts/fuzz.sh --time 3600 --jobs 4 --keep build/fuzz-corpus
#   bash scripts/fuzz.sh --build-only
#
# Options: --time SECONDS per target (default 15), --jobs N targets side by side
# (default 2), --keep DIR to keep the inputs each run adds (DIR/<target>/, reused by the
# next run with the same DIR; by default they go to a temporary directory and are
# dropped), --build-only to build the targets and stop. Environment: FUZZ_BUILD_DIR
# (default build/fuzz), FUZZ_CXX (default clang++-16), FUZZ_BUILD_JOBS.
#
# A run fails on a crash, a failed check, a sanitizer report, a leak, an input that
# takes more than one second or more than 2 GB. The input is printed (and kept under
# the build directory's fuzz-artifacts/): add it to fuzz/corpus/<target>/ with a test
# of the fix, so that every later run replays it. The seed corpus is only read, never
# written. At the end a table shows, per target, the executions, executions per second,
# the coverage at start and at end, and the inputs added.
set -euo pipefail
SECONDS=0
cd "$(dirname "$0")/.."
ROOT=$PWD

TIME=15
JOBS=2
KEEP=""
BUILD_ONLY=0
TARGETS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) TIME=$2; shift 2 ;;
    --jobs) JOBS=$2; shift 2 ;;
    --keep) KEEP=$2; shift 2 ;;
    --build-only) BUILD_ONLY=1; shift ;;
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) TARGETS+=("$1"); shift ;;
  esac
done
ALL=(json json_shapes record url datetime x402 rate_limit sse toml hrana upload_scrub secrets container_token tool_calls container_records datasets context_archive tunnel_records tunnel_log lease_records relay_messages)
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=("${ALL[@]}")

BUILD=${FUZZ_BUILD_DIR:-build/fuzz}
CXX_FUZZ=${FUZZ_CXX:-clang++-16}
command -v "$CXX_FUZZ" >/dev/null || bash scripts/bootstrap.sh --test

echo "== fuzz: build ($CXX_FUZZ, $BUILD)"
mkdir -p "$BUILD"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER="$CXX_FUZZ" -DORVEX_BUILD_FUZZ=ON -DORVEX_BUILD_MODULE=OFF \
  -DORVEX_BUILD_TESTS=OFF -DORVEX_SANITIZE=OFF >"$BUILD/configure.log" 2>&1 || { cat "$BUILD/configure.log"; exit 1; }
cmake --build "$BUILD" --target fuzz -j "${FUZZ_BUILD_JOBS:-$(nproc)}"
echo "== fuzz: built in ${SECONDS} s"
[ "$BUILD_ONLY" = 0 ] || exit 0

SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
ARTIFACTS="$ROOT/$BUILD/fuzz-artifacts"
mkdir -p "$ARTIFACTS"

# run_target NAME: one bounded run; its log and a result line go to $SCRATCH.
run_target() {
  local t=$1 work
  if [ -n "$KEEP" ]; then work="$KEEP/$t"; else work="$SCRATCH/corpus-$t"; fi
  mkdir -p "$work" "$ARTIFACTS/$t"
  local log="$SCRATCH/$t.log" rc=0
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$BUILD/fuzz/fuzz_$t" -max_total_time="$TIME" -timeout=1 -rss_limit_mb=2048 -print_final_stats=1 \
    -dict="fuzz/dict/$t.dict" -artifact_prefix="$ARTIFACTS/$t/" "$work" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  local inited final execs rate added
  inited=$(grep -a -m1 -E '^#[0-9]+[[:space:]]+INITED' "$log" | grep -oE 'cov: [0-9]+' | cut -d' ' -f2 || true)
  final=$(grep -a -E '^#[0-9]+[[:space:]]' "$log" | grep -oE 'cov: [0-9]+' | tail -1 | cut -d' ' -f2 || true)
  execs=$(grep -a -oE 'stat::number_of_executed_units: [0-9]+' "$log" | grep -oE '[0-9]+$' || true)
  rate=$(grep -a -oE 'stat::average_exec_per_sec: +[0-9]+' "$log" | grep -oE '[0-9]+$' || true)
  added=$(grep -a -oE 'stat::new_units_added: +[0-9]+' "$log" | grep -oE '[0-9]+$' || true)
  printf '%s %s %s %s %s %s %s\n' "$t" "$rc" "${execs:--}" "${rate:--}" "${inited:--}" "${final:--}" "${added:--}" \
    >"$SCRATCH/$t.result"
}

echo "== fuzz: ${#TARGETS[@]} targets, ${TIME} s each, $JOBS at a time"
running=0
for t in "${TARGETS[@]}"; do
  [ -x "$BUILD/fuzz/fuzz_$t" ] || { echo "no fuzz target $t" >&2; exit 2; }
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
printf '%-15s %-6s %12s %9s %9s %9s %7s\n' target result execs exec/s cov-start cov-end added
for t in "${TARGETS[@]}"; do
  read -r name rc execs rate inited final added <"$SCRATCH/$t.result"
  status=ok
  [ "$rc" = 0 ] || { status=FAIL; failed=1; }
  printf '%-15s %-6s %12s %9s %9s %9s %7s\n' "$name" "$status" "$execs" "$rate" "$inited" "$final" "$added"
done
for t in "${TARGETS[@]}"; do
  read -r name rc _ <"$SCRATCH/$t.result"
  [ "$rc" = 0 ] && continue
  echo
  echo "== fuzz_$t failed (exit $rc); the end of its log:"
  grep -a -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)' "$SCRATCH/$t.log" | tail -40
  echo "(inputs kept in $ARTIFACTS/$t/)"
done
passed=0
for t in "${TARGETS[@]}"; do
  read -r _ rc _ <"$SCRATCH/$t.result"
  [ "$rc" = 0 ] && passed=$((passed + 1))
done
echo "== fuzz: done in ${SECONDS} s"
echo "fuzz: $passed passed, $(( ${#TARGETS[@]} - passed )) failed"
exit "$failed"
