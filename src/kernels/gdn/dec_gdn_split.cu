// The split and segmented forms of the decode window's host side: the checks of their arguments
// and the choice of the kernel build (split_builds/) for the width and the rows.
#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/gdn/dec_gdn.h"
#include "kernels/gdn/gdn_launch.h"
#include "kernels/gdn/split_builds/split_builds.h"

namespace trevik::kernels {

using namespace gdn;

namespace {

bool structure_ok(const DecRecArgs& a) {
  return dec_gdn_width_ok(a.width) && a.k_heads > 0 && a.v_heads % a.k_heads == 0;
}

int rows_bucket(int n) {
  return n <= 2 ? 2 : n <= 4 ? 4 : n <= 8 ? 8 : 16;
}

}  // namespace

int dec_gdn_gates(const DecRecArgs& a, int n, float* gates, cudaStream_t stream) {
  if (n < 1 || n > 256 || !gates || !dec_gdn_width_ok(a.width) || a.v_heads <= 0)
    fail_exit("dec_gdn_gates: invalid arguments");
  const dim3 grid(a.v_heads, (n + 3) / 4);
  if (a.width == 2048)
    split_gates<8>(a, n, gates, grid, stream);
  else if (a.width == 2560)
    split_gates<10>(a, n, gates, grid, stream);
  else
    split_gates<20>(a, n, gates, grid, stream);
  check_launch("dec_gdn_gates");
  return 0;
}

int dec_gdn_rec_split(const DecRecArgs& a, int n, cudaStream_t stream) {
  if (n < 1 || n > 16 || !structure_ok(a) || !a.pre_norm || dec_gdn_local_heads(a) < 1)
    fail_exit("dec_gdn_rec_split: invalid arguments");
  const dim3 grid(dec_gdn_local_heads(a) * 4);
  const int rows = rows_bucket(n);
  if (a.width == 2048)
    split_rec<8>(a, n, rows, grid, stream);
  else if (a.width == 2560)
    split_rec<10>(a, n, rows, grid, stream);
  else
    split_rec<20>(a, n, rows, grid, stream);
  check_launch("dec_gdn_rec_split");
  return 0;
}

int dec_gdn_rec_norm(const DecRecArgs& a, int n, cudaStream_t stream) {
  split_norm(a, n, stream);
  check_launch("dec_gdn_rec_norm");
  return 0;
}

int dec_gdn_rec_seg_split(const DecRecArgs& a, const SegRow* table, uint64_t layer_offset, int entries,
                          int max_rows, int total_rows, cudaStream_t stream, const SegDst* dst,
                          uint64_t dst_offset, uint64_t gate_offset, const float* gates) {
  // The recurrence reads the convolved channels back: without a SegDst array they go to conv_out.
  if (entries < 1 || max_rows < 1 || max_rows > 16 || total_rows < 1 || total_rows > 256 || !table ||
      !a.pre_norm || !gates || a.split_heads != 0 || !structure_ok(a) || (!dst && !a.conv_out))
    fail_exit("dec_gdn_rec_seg_split: invalid arguments");
  split_seg(a, rows_bucket(max_rows), entries, table, layer_offset, dst, dst_offset, gate_offset, gates,
            total_rows, stream);
  check_launch("dec_gdn_rec_seg_split");
  split_norm(a, total_rows, stream);
  check_launch("dec_gdn_rec_norm");
  return 0;
}

}  // namespace trevik::kernels
