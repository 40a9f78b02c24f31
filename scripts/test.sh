#!/usr/bin/env bash
# Builds the host flavour, runs every test through CTest, then builds the cuda
# flavour when nvcc is present (compile and link only: no GPU runs here).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${TREVIK_JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/trevik-ccache}

cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs"
ctest --preset host -j "$jobs"

nvcc_bin=$(command -v nvcc || true)
[ -z "$nvcc_bin" ] && [ -x /usr/local/cuda/bin/nvcc ] && nvcc_bin=/usr/local/cuda/bin/nvcc
if [ -n "$nvcc_bin" ] && [ "${TREVIK_SKIP_CUDA:-0}" != 1 ]; then
  cmake --preset cuda -DCMAKE_CUDA_COMPILER="$nvcc_bin" >/dev/null
  cmake --build --preset cuda -j "$jobs"
  echo "cuda flavour: built (not run: no GPU on this machine)"
else
  echo "cuda flavour: skipped (no nvcc)"
fi
