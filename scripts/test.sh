#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite. Stages, in the default
# order:
#   format   clang-format --dry-run -Werror over the C++ sources of src tests bench fuzz tools;
#   release  the release build (build/) and every unit, end-to-end and corpus-replay test;
#   web      the JavaScript client's tests and the browser tests (headless Chromium) against the
#            release build's server (scripts/setup-web.sh installs Chromium and the npm packages);
#   asan     the same suite built with clang, AddressSanitizer and UndefinedBehaviorSanitizer
#            (build-asan/);
#   tsan     everything (library, server, tests, tools, benchmarks) built with clang,
#            ThreadSanitizer and the lock annotations checked as errors (-Wthread-safety -Werror),
#            and the suite run (build-tsan/); OpenMP comes from libomp, whose archer tool tells
#            ThreadSanitizer about OpenMP's synchronisation;
#   clang    (not in the default run: tsan checks the same) everything built with clang at -O0
#            and the lock annotations checked as errors (build-clang/); runs nothing;
#   fuzz     each libFuzzer target built with clang (build-fuzz/) and run for a bounded time.
# DM_TEST_STAGES picks stages, e.g. DM_TEST_STAGES="release tsan". DM_FUZZ_SECONDS sets each fuzz
# run's length (default 20).
#
# Every stage runs even when an earlier one failed. Each prints its duration (wall clock, and the
# CPU time of its processes: on a busy machine CPU time / cores estimates an idle machine's wall
# time); the run ends with the last lines each failed test printed, a summary per stage that names
# its failed tests, and the closing line "<passed> passed, <failed> failed" over all stages
# (tests, fuzz targets, and one check for each stage that runs no tests); the exit code is 0 only
# when nothing failed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# dm_kcf's Parquet and JSON import (tests/tools, run by every stage's ctest) needs Node.js and
# its reader's packages.
bash scripts/setup-kcf-reader.sh
STAGES=${DM_TEST_STAGES:-format release web asan tsan fuzz}
JOBS=$(nproc)
# The test builds carry no debug information beyond what sanitizer reports need (file and line
# of each frame): full debug information costs about a fifth of the compile time.
NO_DEBUG_INFO="-O2 -g0 -DNDEBUG"
LINE_TABLES="-O2 -gline-tables-only -DNDEBUG"
RESULTS=$(mktemp -d)
trap 'rm -rf "$RESULTS"' EXIT

# Records a stage's counts for the summary.
record() { echo "$1 $2" >"$RESULTS/counts"; }

# Runs ctest in $1 (further arguments go to ctest) and records its counts; fails when ctest does.
run_ctest() {
  local dir=$1
  shift
  local log="$RESULTS/ctest.log" rc=0
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" "$@" 2>&1 | tee "$log" || rc=$?
  local line total failed
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    failed=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
    total=$(echo "$line" | sed -E 's/.* failed out of ([0-9]+).*/\1/')
    record $((total - failed)) "$failed"
  else
    record 0 1  # ctest ended without its summary
  fi
  if [ "$rc" -eq 0 ] && [ -z "$line" ]; then rc=1; fi
  # The failed tests' names go to the summary too: a log cut to its last lines still names them.
  sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$log" \
    | sed -nE 's/^[[:space:]]+([0-9]+ - .*)/\1/p' >"$RESULTS/failed_tests"
  # So are the last lines each failed test printed.
  awk -v keep=40 '
    function flush() { if (name != "") { print "-- " name; for (i = (n > keep ? n - keep : 0); i < n; i++) print buf[i % keep] } name = ""; n = 0 }
    /^ *[0-9]+\/[0-9]+ Test +#/ || /^ *Start +[0-9]+:/ || /^[0-9]+% tests passed/ { flush() }
    name != "" { buf[n % keep] = $0; n++ }
    /^ *[0-9]+\/[0-9]+ Test +#.*\*\*\*(Failed|Timeout|Exception|Not Run)/ { name = $0; sub(/^ *[0-9]+\/[0-9]+ Test +#/, "", name); sub(/ \.+/, " ", name); n = 0 }
    END { flush() }' "$log" >"$RESULTS/failure_tails"
  return "$rc"
}

stage_format() {
  local files=() failed
  mapfile -t files < <(git ls-files -- 'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp' \
    'bench/*.h' 'bench/*.cpp' 'fuzz/*.h' 'fuzz/*.cpp' 'tools/*.h' 'tools/*.cpp')
  local rc=0
  clang-format --dry-run -Werror "${files[@]}" >"$RESULTS/format.log" 2>&1 || rc=$?
  sed -nE 's/^([^:]+):[0-9]+:[0-9]+: error: .*/\1/p' "$RESULTS/format.log" | sort -u \
    >"$RESULTS/unformatted"
  failed=$(wc -l <"$RESULTS/unformatted")
  if [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; then
    cat "$RESULTS/format.log"
    record 0 1
    return 1
  fi
  if [ "$failed" -ne 0 ]; then
    sed 's/^/  not formatted: /' "$RESULTS/unformatted"
    echo "format: ${failed} of ${#files[@]} files need clang-format -i"
    record 0 1
    return 1
  fi
  echo "format: ${#files[@]} files formatted"
  record 1 0
}

stage_release() {
  cmake -S . -B build -G Ninja -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$NO_DEBUG_INFO" >/dev/null
  cmake --build build -j "$JOBS"
  run_ctest build --timeout 300
}

# Runs one node:test suite ($1: a label, then the command; TAP output) and adds its "# pass N" and
# "# fail N" counts to WEB_PASSED and WEB_FAILED; a suite that ends without its counts is one
# failure.
WEB_PASSED=0
WEB_FAILED=0
run_node_suite() {
  local label=$1 rc=0 pass fail
  shift
  echo "-- $label"
  "$@" 2>&1 | tee "$RESULTS/node.log" || rc=$?
  pass=$(sed -nE 's/^# pass ([0-9]+)$/\1/p' "$RESULTS/node.log" | tail -n 1)
  fail=$(sed -nE 's/^# fail ([0-9]+)$/\1/p' "$RESULTS/node.log" | tail -n 1)
  if [ -z "$pass" ] || [ -z "$fail" ]; then
    pass=${pass:-0}
    fail=$((${fail:-0} + 1))
  elif [ "$rc" -ne 0 ] && [ "$fail" -eq 0 ]; then
    fail=1
  fi
  WEB_PASSED=$((WEB_PASSED + pass))
  WEB_FAILED=$((WEB_FAILED + fail))
}

stage_web() {
  bash scripts/setup-web.sh
  cmake -S . -B build -G Ninja -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$NO_DEBUG_INFO" >/dev/null
  cmake --build build -j "$JOBS" --target dm_server dm_kcf dm_client
  export DM_SERVER_BIN=$PWD/build/dm_server
  run_node_suite "JavaScript client" bash -c 'cd clients/js && npm test'
  run_node_suite "browser" bash tests/web/run.sh
  echo "web: ${WEB_PASSED} passed, ${WEB_FAILED} failed"
  record "$WEB_PASSED" "$WEB_FAILED"
  [ "$WEB_FAILED" -eq 0 ]
}

stage_asan() {
  # clang compiles the instrumented suite in about half gcc's time.
  cmake -S . -B build-asan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$LINE_TABLES" -DDM_SANITIZE=ON -DDM_BUILD_BENCH=OFF >/dev/null
  cmake --build build-asan -j "$JOBS"
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp ${LSAN_OPTIONS:-}" \
    run_ctest build-asan --timeout 600
}

stage_tsan() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$LINE_TABLES" -DDM_TSAN=ON -DDM_THREAD_SAFETY=ON >/dev/null
  cmake --build build-tsan -j "$JOBS"
  # Reports of every process, the server processes the end-to-end tests start included, go to
  # build-tsan/tsan-reports; a test process with a report also exits with 66.
  local reports=build-tsan/tsan-reports rc=0
  rm -rf "$reports"
  mkdir -p "$reports"
  TSAN_OPTIONS="ignore_noninstrumented_modules=1 suppressions=$PWD/tests/tsan.supp \
log_path=$PWD/$reports/report second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    run_ctest build-tsan --timeout 900 -LE no_tsan || rc=$?
  if compgen -G "$reports/report*" >/dev/null; then
    echo "ThreadSanitizer reports:"
    cat "$reports"/report*
    [ "$rc" -ne 0 ] || rc=1
    [ "$(cut -d' ' -f2 "$RESULTS/counts")" -ne 0 ] || record "$(cut -d' ' -f1 "$RESULTS/counts")" 1
  fi
  return "$rc"
}

stage_clang() {
  cmake -S . -B build-clang -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 \
    -DDM_THREAD_SAFETY=ON >/dev/null
  record 0 1
  cmake --build build-clang -j "$JOBS"
  record 1 0
}

stage_fuzz() {
  echo "fuzz targets, ${DM_FUZZ_SECONDS:-20} s each"
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DDM_FUZZ=ON -DDM_BUILD_TESTS=OFF -DDM_BUILD_BENCH=OFF >/dev/null
  local targets=() src t work passed=0 failed=0
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
  record 0 1
  cmake --build build-fuzz -j "$JOBS" --target "${targets[@]}"
  for t in "${targets[@]}"; do
    work="build-fuzz/work_corpus/$t"
    mkdir -p "$work"
    echo "-- $t"
    if ./build-fuzz/fuzz/"$t" -max_total_time="${DM_FUZZ_SECONDS:-20}" -max_len=4096 -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=0 "$work" "fuzz/corpus/$t" >"$RESULTS/fuzz.log" 2>&1; then
      tail -n 3 "$RESULTS/fuzz.log"
      passed=$((passed + 1))
    else
      tail -n 60 "$RESULTS/fuzz.log"
      echo "-- $t FAILED"
      failed=$((failed + 1))
    fi
  done
  echo "fuzz: ${passed} passed, ${failed} failed"
  record "$passed" "$failed"
  [ "$failed" -eq 0 ]
}

# Sets CPU to the CPU seconds (user + system) of the finished children of this shell. Call it
# directly, never in $(...): `times` in a forked subshell sees only that subshell's children.
children_cpu() {
  times >"$RESULTS/times"
  CPU=$(tail -n 1 "$RESULTS/times" | awk '{ split($1, u, /[ms]/); split($2, s, /[ms]/);
    printf "%d\n", u[1] * 60 + u[2] + s[1] * 60 + s[2] }')
}
minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

total_passed=0
total_failed=0
summary=()
for stage in $STAGES; do
  if ! declare -F "stage_$stage" >/dev/null; then
    echo "unknown stage: $stage" >&2
    exit 2
  fi
done
for stage in $STAGES; do
  echo "== $stage"
  record 0 1  # a stage that stops before recording counts as one failure
  : >"$RESULTS/failed_tests" >"$RESULTS/failure_tails"
  start=$SECONDS
  children_cpu
  cpu_start=$CPU
  # The stage runs in a child shell started apart from any condition, so that `set -e` holds
  # inside it: the first failing command (pipes included) ends the stage.
  rc=0
  (set -euo pipefail; "stage_$stage") &
  wait $! || rc=$?
  elapsed=$((SECONDS - start))
  children_cpu
  cpu=$((CPU - cpu_start))
  read -r passed failed <"$RESULTS/counts"
  if [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  status=ok
  [ "$rc" -eq 0 ] || status=FAILED
  echo "== $stage $status in $(minutes "$elapsed") (cpu $(minutes "$cpu"))"
  summary+=("$(printf '%-8s %-6s %8s  cpu %8s  %s passed, %s failed' "$stage" "$status" \
    "$(minutes "$elapsed")" "$(minutes "$cpu")" "$passed" "$failed")")
  while IFS= read -r test; do summary+=("  failed: $test"); done <"$RESULTS/failed_tests"
  cat "$RESULTS/failure_tails" >>"$RESULTS/all_failure_tails"
done
if [ -s "$RESULTS/all_failure_tails" ]; then
  echo "== the last lines of each failed test"
  cat "$RESULTS/all_failure_tails"
fi
echo "== summary"
printf '%s\n' "${summary[@]}"
echo "${total_passed} passed, ${total_failed} failed"
[ "$total_failed" -eq 0 ]
