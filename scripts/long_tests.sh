#!/usr/bin/env bash
# tests/long_tests.txt names the longest tests with their seconds; CMake gives them as CTest
# costs, so that a fresh checkout (which has no cost data of its own) starts them first and no
# core ends the run on one long test alone.
#   scripts/long_tests.sh refresh [BUILD_DIR]  rewrites the list from the cost data of a run of
#                                              the whole suite in BUILD_DIR (build/host by default)
#   scripts/long_tests.sh slowest [BUILD_DIR]  prints the ten slowest tests of the last run there
set -euo pipefail
cd "$(dirname "$0")/.."

count=${TREVIK_LONG_TESTS:-80}
build=${2:-build/host}
case "${1:-}" in
  refresh)
    costs=$build/Testing/Temporary/CTestCostData.txt
    [ -f "$costs" ] || { echo "long_tests: no $costs (run the whole suite there first)" >&2; exit 1; }
    # The cost data keeps the tests of earlier runs in that folder too: only the build's own
    # tests are listed.
    names=$(mktemp)
    ctest --test-dir "$build" -N | awk '/Test +#[0-9]+:/ { print $3 }' > "$names"
    {
      echo "# The longest tests and their seconds on one run of the whole suite (scripts/long_tests.sh"
      echo "# refresh); CTest starts them first on a fresh checkout. Only their order matters."
      # Cost lines are "NAME RUNS SECONDS"; the failed tests follow a line of dashes.
      awk -v names="$names" 'BEGIN { while ((getline n < names) > 0) known[n] = 1 }
                             /^---/ { exit } NF == 3 && ($1 in known) { printf "%.1f %s\n", $3, $1 }' "$costs" |
        sort -k1,1gr -k2,2 | awk -v n="$count" 'NR <= n'
    } > tests/long_tests.txt.new
    rm -f "$names"
    mv tests/long_tests.txt.new tests/long_tests.txt
    echo "long_tests: wrote $(grep -c '^[0-9]' tests/long_tests.txt) tests to tests/long_tests.txt"
    ;;
  slowest)
    log=$build/Testing/Temporary/LastTest.log
    [ -f "$log" ] || exit 0
    echo "the ten slowest tests of this run:"
    # Each test's record in CTest's log names it ("3/41 Test: NAME") before its time.
    awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 } /^Test time = / && name != "" { printf "%9.2f s  %s\n", $4, name; name = "" }' \
      "$log" | sort -k1,1gr | awk 'NR <= 10'
    ;;
  *)
    echo "usage: scripts/long_tests.sh refresh|slowest [BUILD_DIR]" >&2
    exit 2
    ;;
esac
