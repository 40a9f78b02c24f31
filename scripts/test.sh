#!/usr/bin/env bash
# Builds the host flavour, runs every test through CTest, then builds the cuda
# flavour when nvcc is present (compile and link only: no GPU runs here).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${TREVIK_JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/trevik-ccache}

# The wall time of each stage, printed as it ends.
stage_start=$SECONDS
stage_done() {
  printf 'stage %-12s %4d s\n' "$1" $((SECONDS - stage_start))
  stage_start=$SECONDS
}

cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs"
stage_done "host build"
ctest --preset host -j "$jobs"
stage_done "tests"

# A bounded fuzz run of the pack, meta JSON and GGUF readers (clang's libFuzzer).
if command -v clang++ >/dev/null && [ "${TREVIK_SKIP_FUZZ:-0}" != 1 ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  fuzz_dir=build/fuzz/units/tests_fuzz_pack
  mkdir -p "$fuzz_dir/corpus"
  "$fuzz_dir/fuzz_pack" -max_total_time=30 -rss_limit_mb=4096 -print_final_stats=0 \
    "$fuzz_dir/corpus" tests/fuzz_pack/seeds 2>"$fuzz_dir/last-run.log" \
    || { tail -n 40 "$fuzz_dir/last-run.log"; exit 1; }
  echo "fuzz: pack readers ran 30 s without a crash"
  stage_done "fuzz"
else
  echo "fuzz: skipped (no clang++)"
fi

nvcc_bin=$(command -v nvcc || true)
[ -z "$nvcc_bin" ] && [ -x /usr/local/cuda/bin/nvcc ] && nvcc_bin=/usr/local/cuda/bin/nvcc
if [ -n "$nvcc_bin" ] && [ "${TREVIK_SKIP_CUDA:-0}" != 1 ]; then
  cmake --preset cuda -DCMAKE_CUDA_COMPILER="$nvcc_bin" >/dev/null
  cmake --build --preset cuda -j "$jobs"
  echo "cuda flavour: built (not run: no GPU on this machine)"
  stage_done "cuda build"
else
  echo "cuda flavour: skipped (no nvcc)"
fi
