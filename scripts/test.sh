#!/usr/bin/env bash
# Builds the host flavour, runs every test through CTest, then builds the cuda
# flavour when nvcc is present (compile and link only: no GPU runs here).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${TREVIK_JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/trevik-ccache}
# Paths below the checkout are hashed relative to it, so a fresh clone in another folder
# (as CI makes) reuses what an earlier build of the same sources compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# A miss compiles at once: the compiler's own dependency list (-MD) stands for the preprocessor
# run ccache would otherwise make first to hash the sources' includes.
export CCACHE_DEPEND=${CCACHE_DEPEND:-1}

# The wall time of each stage, printed as it ends.
stage_start=$SECONDS
stage_done() {
  printf 'stage %-12s %4d s\n' "$1" $((SECONDS - stage_start))
  stage_start=$SECONDS
}

cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs"
stage_done "host build"
# The ten slowest tests are printed at the end (scripts/long_tests.sh), or at once if one failed.
# The tests that need much RAM (tests/ram_tests.txt) start only while the machine has it free.
ram_spec=$PWD/build/host/ram_resources.json
scripts/ram_tests.sh spec "$ram_spec" "$jobs"
# The test processes fill large buffers (seeded weights, reference rows, pack images) that the C
# library maps afresh for each. Asked to, it backs them with transparent huge pages where the system
# gives those on request: one fault per 2 MiB instead of 512 (on 2 cores the stage's system time
# fell by a fifth, its time by 4%). Where the system gives them always or never, it changes nothing.
tests_rc=0
GLIBC_TUNABLES=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1 \
  ctest --preset host -j "$jobs" --resource-spec-file "$ram_spec" || tests_rc=$?
stage_done "tests"
if [ "$tests_rc" != 0 ]; then
  scripts/long_tests.sh slowest
  exit "$tests_rc"
fi

# The Python server (`trevik serve`) against the official openai client, on the demo packs.
.venv/bin/python -m pytest -q -p no:cacheprovider serve/tests
stage_done "serve tests"

# The Windows build (MinGW-w64): the platform library and its tests, run under Wine in a Wine
# prefix of the build's own (its first start makes the prefix, some 10 s). The whole tree
# (trevik.exe, the stand-in's Windows tests, the demo's generate compared with the Linux build's)
# is built and run when its stamp does not match the checkout (scripts/windows_stamp.sh), or
# always with TREVIK_WINDOWS_TREE=1.
if command -v x86_64-w64-mingw32-g++-posix >/dev/null && [ "${TREVIK_SKIP_WINDOWS:-0}" != 1 ]; then
  if [ "${TREVIK_WINDOWS_TREE:-0}" = 1 ] || ! scripts/windows_stamp.sh check; then
    TREVIK_JOBS=$jobs scripts/windows_stamp.sh run
  else
    cmake --preset windows -DTREVIK_WINDOWS_TREE=OFF >/dev/null
    cmake --build --preset windows -j "$jobs" --target test_platform
    WINEPREFIX=$PWD/build/windows/wine WINEDEBUG=-all ctest --preset windows
  fi
  stage_done "windows"
else
  echo "windows: skipped (no MinGW-w64)"
fi

# A bounded fuzz run of every reader of outside input (clang's libFuzzer), $jobs targets at a
# time (each is one process on one core): the pack reader for 8 s, the others for 4 s each, enough
# for each to pass its seeds and some ten thousands of mutated inputs.
# New inputs go to a corpus folder in the build tree; the checked-in seeds are only read.
fuzz_run() {  # unit folder, target, seconds, seed folder
  local dir=build/fuzz/units/$1 exe=$2 seconds=$3 seeds=$4
  mkdir -p "$dir/corpus-$exe"
  "$dir/$exe" -max_total_time="$seconds" -rss_limit_mb=4096 -malloc_limit_mb=2048 -print_final_stats=1 \
    "$dir/corpus-$exe" "$seeds" 2>"$dir/last-run-$exe.log" \
    || { echo "fuzz: $exe found a fault; the end of its log ($dir/last-run-$exe.log):"
         tail -n 40 "$dir/last-run-$exe.log"; return 1; }
  echo "fuzz: $exe ran $seconds s ($(awk '/number_of_executed_units/{print $2}' "$dir/last-run-$exe.log") inputs) without a finding"
}
if command -v clang++ >/dev/null && [ "${TREVIK_SKIP_FUZZ:-0}" != 1 ]; then
  # Only the library sources whose objects the fuzz targets take (cmake/fuzz_sources.txt); when
  # those no longer link (the list is stale), every library source.
  cmake --preset fuzz -DTREVIK_FUZZ_LISTED=ON >/dev/null
  if ! cmake --build --preset fuzz -j "$jobs"; then
    echo "fuzz: the build of the sources cmake/fuzz_sources.txt lists failed; building every library source" \
      "(if that one passes, the list is stale: scripts/fuzz_sources.sh refresh writes it anew)"
    cmake --preset fuzz -DTREVIK_FUZZ_LISTED=OFF >/dev/null
    cmake --build --preset fuzz -j "$jobs"
  fi
  fuzz_run tests_fuzz_pack fuzz_pack 8 tests/fuzz_pack/seeds & runs=($!)
  for t in grammar schema tokenizer conv trace gguf_file request expert_profile projector embeddings; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    fuzz_run tests_fuzz_readers "fuzz_$t" 4 "tests/fuzz_readers/seeds/$t" & runs+=($!)
  done
  fuzz_failed=0
  for run in "${runs[@]}"; do wait "$run" || fuzz_failed=1; done
  [ "$fuzz_failed" = 0 ] || exit 1
  stage_done "fuzz"
else
  echo "fuzz: skipped (no clang++)"
fi

nvcc_bin=$(command -v nvcc || true)
[ -z "$nvcc_bin" ] && [ -x /usr/local/cuda/bin/nvcc ] && nvcc_bin=/usr/local/cuda/bin/nvcc
if [ -n "$nvcc_bin" ] && [ "${TREVIK_SKIP_CUDA:-0}" != 1 ]; then
  # An instance set (cmake/trevik.cmake: TREVIK_INSTANCE_SETS) whose inputs match its checked-in
  # stamp was built in full when the stamp was written (scripts/instance_stamps.sh refresh): this
  # build leaves it out. Any other set, or every set with TREVIK_CUDA_FULL=1, builds in full.
  leave_out=""
  if [ "${TREVIK_CUDA_FULL:-0}" != 1 ]; then
    leave_out=$(NVCC="$nvcc_bin" scripts/instance_stamps.sh check)
  fi
  cmake --preset cuda -DCMAKE_CUDA_COMPILER="$nvcc_bin" -DTREVIK_LEAVE_OUT="$leave_out" >/dev/null
  cmake --build --preset cuda -j "$jobs"
  echo "cuda flavour: built (not run: no GPU on this machine)${leave_out:+; instance sets left out: $leave_out}"
  stage_done "cuda build"
else
  echo "cuda flavour: skipped (no nvcc)"
fi

scripts/long_tests.sh slowest
