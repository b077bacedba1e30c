#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite. Stages:
#   release  the release build (build/) and every unit, end-to-end and corpus-replay test;
#   fuzz     each libFuzzer target built with clang (build-fuzz/) and run for a bounded time;
#   asan     the same suite as release, built with AddressSanitizer and UndefinedBehaviorSanitizer
#            (build-asan/).
# DM_TEST_STAGES picks the stages: "release fuzz" by default; DM_TEST_STAGES=asan for the
# sanitizer suite. DM_FUZZ_SECONDS sets each fuzz run's length (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
STAGES=${DM_TEST_STAGES:-release fuzz}
JOBS=$(nproc)

for stage in $STAGES; do
  case "$stage" in
    release)
      echo "== release build and tests"
      cmake -S . -B build -G Ninja >/dev/null
      cmake --build build -j "$JOBS"
      ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 300
      ;;
    asan)
      echo "== sanitizer build and tests"
      cmake -S . -B build-asan -G Ninja -DDM_SANITIZE=ON -DDM_BUILD_BENCH=OFF >/dev/null
      cmake --build build-asan -j "$JOBS"
      ctest --test-dir build-asan --output-on-failure -j "$JOBS" --timeout 600
      ;;
    fuzz)
      echo "== fuzz targets, ${DM_FUZZ_SECONDS:-20} s each"
      cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DDM_FUZZ=ON -DDM_BUILD_TESTS=OFF -DDM_BUILD_BENCH=OFF >/dev/null
      targets=()
      for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
      cmake --build build-fuzz -j "$JOBS" --target "${targets[@]}"
      passed=0
      for t in "${targets[@]}"; do
        work="build-fuzz/work_corpus/$t"
        mkdir -p "$work"
        echo "-- $t"
        ./build-fuzz/fuzz/"$t" -max_total_time="${DM_FUZZ_SECONDS:-20}" -max_len=4096 -timeout=10 \
          -rss_limit_mb=2048 -print_final_stats=0 "$work" "fuzz/corpus/$t" 2>&1 | tail -n 3
        passed=$((passed + 1))
      done
      echo "fuzz: ${passed} passed, 0 failed"
      ;;
    *) echo "unknown stage: $stage" >&2; exit 2 ;;
  esac
done
