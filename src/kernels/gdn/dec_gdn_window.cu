// The fused decode window's host side: the checks of its arguments and the choice of the kernel
// build (window_builds/) for the width and the rows.
#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/gdn/dec_gdn.h"
#include "kernels/gdn/gdn_launch.h"
#include "kernels/gdn/window_builds/window_builds.h"

namespace trevik::kernels {

using namespace gdn;

namespace {

bool structure_ok(const DecRecArgs& a) {
  return dec_gdn_width_ok(a.width) && a.k_heads > 0 && a.v_heads % a.k_heads == 0 &&
         dec_gdn_local_heads(a) >= 1;
}

// The most rows a kernel instance takes for n rows.
int rows_bucket(int n) {
  return n <= 2 ? 2 : n <= 4 ? 4 : n <= 8 ? 8 : 16;
}

}  // namespace

bool dec_gdn_width_ok(int width) {
  return width == 2048 || width == 2560 || width == 5120;
}

int dec_gdn_local_heads(const DecRecArgs& a) {
  if (a.split_heads == 0) return a.v_heads;
  if (a.split_heads < 0 || a.split_first < 0 || a.k_heads <= 0 || a.split_first + a.split_heads > a.k_heads)
    return -1;
  return a.split_heads * (a.v_heads / a.k_heads);
}

int dec_gdn_rec(const DecRecArgs& a, int n, cudaStream_t stream) {
  const bool rows_ok = (n >= 1 && n <= 16) || (n >= 17 && n <= 32 && a.width == 5120);
  // The state after a tree is not defined: a state copy with a parent table is refused.
  if (!rows_ok || !structure_ok(a) || (a.state_out && a.parents)) fail_exit("dec_gdn_rec: invalid arguments");
  const dim3 grid(dec_gdn_local_heads(a) * 4);
  if (n > 16) {
    window_tree32(a, n, grid, stream);
  } else {
    const int rows = rows_bucket(n);
    if (a.width == 2048)
      window_rec<8>(a, n, rows, grid, stream);
    else if (a.width == 2560)
      window_rec<10>(a, n, rows, grid, stream);
    else
      window_rec<20>(a, n, rows, grid, stream);
  }
  check_launch("dec_gdn_rec");
  return 0;
}

int dec_gdn_rec_seg(const DecRecArgs& a, const SegRow* table, uint64_t layer_offset, int entries,
                    int max_rows, cudaStream_t stream, const SegDst* dst, uint64_t dst_offset,
                    uint64_t gate_offset) {
  if (entries < 1 || max_rows < 1 || max_rows > 16 || !table || a.split_heads != 0 || !structure_ok(a))
    fail_exit("dec_gdn_rec_seg: invalid arguments");
  const dim3 grid(a.v_heads * 4, entries);
  const int rows = rows_bucket(max_rows);
  if (a.width == 2048)
    window_seg<8>(a, rows, grid, stream, table, layer_offset, dst, dst_offset, gate_offset);
  else if (a.width == 2560)
    window_seg<10>(a, rows, grid, stream, table, layer_offset, dst, dst_offset, gate_offset);
  else
    window_seg<20>(a, rows, grid, stream, table, layer_offset, dst, dst_offset, gate_offset);
  check_launch("dec_gdn_rec_seg");
  return 0;
}

}  // namespace trevik::kernels
