// The common launch scheme of the per-type launchers: checks, then one column on the one-column
// kernel (plain launch) or 2 .. 8 columns on the multi-column kernel (dependent-launch rule),
// each in its one-row form from `threshold` values per row on, then the launch check. The
// launches of the per-type launchers' formats build in row_builds/.
#pragma once

#include "kernels/mmvq/mmvq_kernels.h"
#include "kernels/mmvq/row_builds/row_builds.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::kernels {

inline unsigned row_blocks(int32_t n_out, int rows) {
  return static_cast<unsigned>((static_cast<int64_t>(n_out) + rows - 1) / rows);
}

template <class Tr>
void launch_single_column(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out,
                          cudaStream_t stream, int32_t threshold) {
  LaunchShape s;
  s.block = dim3(32, 4, 1);
  s.stream = stream;
  const auto* wb = static_cast<const uint8_t*>(w);
  if (n_in >= threshold) {
    s.grid = dim3(row_blocks(n_out, 1));
    (void)launch(s, native_small_mmvq_kernel<Tr, false>, wb, x, y, n_in, n_out);
  } else {
    s.grid = dim3(row_blocks(n_out, 4));
    (void)launch(s, native_small_mmvq_kernel<Tr, true>, wb, x, y, n_in, n_out);
  }
}

template <class Tr, int NC>
void launch_multi_columns(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out,
                          cudaStream_t stream, bool one_row) {
  const auto* wb = static_cast<const uint8_t*>(w);
  const dim3 block(32, 4, 1);
  if (one_row)
    launch_dependent(dim3(row_blocks(n_out, 1)), block, 0, stream, native_mmvq_multi_kernel<Tr, NC, 4, 1>, wb,
                     x, y, n_in, n_out);
  else
    launch_dependent(dim3(row_blocks(n_out, 2)), block, 0, stream, native_mmvq_multi_kernel<Tr, NC, 4, 2>, wb,
                     x, y, n_in, n_out);
}

// 2 .. 8 columns.
template <class Tr>
void launch_multi(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
                  cudaStream_t stream, bool one_row) {
  switch (ncols) {
    case 2:
      return launch_multi_columns<Tr, 2>(w, x, y, n_in, n_out, stream, one_row);
    case 3:
      return launch_multi_columns<Tr, 3>(w, x, y, n_in, n_out, stream, one_row);
    case 4:
      return launch_multi_columns<Tr, 4>(w, x, y, n_in, n_out, stream, one_row);
    case 5:
      return launch_multi_columns<Tr, 5>(w, x, y, n_in, n_out, stream, one_row);
    case 6:
      return launch_multi_columns<Tr, 6>(w, x, y, n_in, n_out, stream, one_row);
    case 7:
      return launch_multi_columns<Tr, 7>(w, x, y, n_in, n_out, stream, one_row);
    default:
      return launch_multi_columns<Tr, 8>(w, x, y, n_in, n_out, stream, one_row);
  }
}

// The launches of a format whose single- and multi-column forms switch to one row per block at
// `threshold` values per row (built in row_builds/ for the per-type launchers).
template <class Tr>
void launch_rows(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
                 cudaStream_t stream, int32_t threshold) {
  if (ncols == 1)
    launch_single_column<Tr>(w, x, y, n_in, n_out, stream, threshold);
  else
    launch_multi<Tr>(w, x, y, n_in, n_out, ncols, stream, n_in >= threshold);
}

// The whole per-type launcher: the checks, the build's launches, the launch check.
template <class Tr>
void run_row_launcher(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
                      cudaStream_t stream, int32_t threshold) {
  check_launcher_args(w, x, y, n_in, n_out, ncols, Tr::V, stream);
  mmvq_rows::launch<Tr>(w, x, y, n_in, n_out, ncols, stream, threshold);
  native_launch_check();
}

}  // namespace trevik::kernels
