#!/usr/bin/env bash
# Runs inside the forky root (through ./dev), with the checkout at /src.
#   build | main | bench | test   as described in ./dev
#   sanitize   a second build tree (build/asan) with AddressSanitizer and UndefinedBehaviorSanitizer,
#              then the C++ and the Python tests against it; any report fails the run
#   memcheck   the C++ test binaries of the ordinary build under valgrind's memcheck
set -euo pipefail
job=${1:-test}
[ $# -gt 0 ] && shift
build=${SEAMFIELD_BUILD_DIR:-build/forky}
cmake_args=${SEAMFIELD_CMAKE_ARGS:-}
if [ "$job" = sanitize ]; then
  build=build/asan
  cmake_args="-DSEAMFIELD_SANITIZE=ON $cmake_args"
fi
jobs=$(nproc)

do_build() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $cmake_args >/dev/null
  cmake --build "$build" -j "$jobs"
}

run_pytest() {
  # pytest's exit code 5 (nothing collected) is a failure here too
  python3 -m pytest -p no:cacheprovider -q tests/python ${SEAMFIELD_TEST_ARGS:-} "$@"
}

export PYTHONPATH=/src/$build/python
export PYTHONDONTWRITEBYTECODE=1
case "$job" in
  build) do_build ;;
  main)  do_build; python3 bench/bench.py --short "$@" ;;
  bench) do_build; python3 bench/bench.py "$@" ;;
  test)
    do_build
    ctest --test-dir "$build" --output-on-failure -j "$jobs"
    run_pytest "$@"
    ;;
  sanitize)
    do_build
    # No recovery (the build says -fno-sanitize-recover=all) and an abort on the first report,
    # so that any report fails the run. Leak checking is off: the interpreter, NumPy and the
    # OpenMP runtime keep their allocations until exit by design.
    # allocator_may_return_null: a failed allocation throws std::bad_alloc as it does without the
    # sanitizer (the MemoryError paths); hard_rss_limit_mb: a call that runs away with memory
    # ends the run with a report.
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:allocator_may_return_null=1:hard_rss_limit_mb=4096
    export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
    ctest --test-dir "$build" --output-on-failure -j "$jobs"
    # The interpreter is not instrumented, so the runtimes must come first in the process;
    # --capture=sys leaves file descriptor 2 alone, so a report survives the abort.
    LD_PRELOAD="$(realpath "$(g++ -print-file-name=libasan.so)") $(realpath "$(g++ -print-file-name=libubsan.so)")" \
      run_pytest --capture=sys -m "not nosanitize" "$@"
    ;;
  memcheck)
    do_build
    for v in sse2 avx2; do
      bin=$build/seamfield_cpp_tests_$v
      rc=0
      # the OpenMP pool's thread blocks stay until exit ("possibly lost"): not counted
      valgrind -q --tool=memcheck --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
        --show-leak-kinds=definite,indirect --suppressions=tools/memcheck.supp \
        --track-origins=yes "$bin" --gtest_brief=1 || rc=$?
      # 77: the AVX2 binary found no AVX2/FMA and ran nothing
      if [ "$rc" = 77 ]; then echo "memcheck: $v skipped (no AVX2/FMA here)"
      elif [ "$rc" != 0 ]; then echo "memcheck: $v failed ($rc)" >&2; exit 1
      else echo "memcheck: $v clean"; fi
    done
    ;;
  *) echo "in-root.sh: unknown job $job" >&2; exit 2 ;;
esac
