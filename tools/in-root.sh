#!/usr/bin/env bash
# Runs inside the forky root (through ./dev), with the checkout at /src.
set -euo pipefail
build=${SEAMFIELD_BUILD_DIR:-build/forky}
jobs=$(nproc)

do_build() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${SEAMFIELD_CMAKE_ARGS:-} >/dev/null
  cmake --build "$build" -j "$jobs"
}

export PYTHONPATH=/src/$build/python
export PYTHONDONTWRITEBYTECODE=1
case "${1:-test}" in
  build) do_build ;;
  main)  do_build; shift; python3 bench/bench.py --short "$@" ;;
  bench) do_build; shift; python3 bench/bench.py "$@" ;;
  test)
    do_build; shift
    ctest --test-dir "$build" --output-on-failure -j "$jobs"
    # pytest's exit code 5 (nothing collected) is a failure here too
    python3 -m pytest -p no:cacheprovider -q tests/python ${SEAMFIELD_TEST_ARGS:-} "$@"
    ;;
  *) echo "in-root.sh: unknown job $1" >&2; exit 2 ;;
esac
