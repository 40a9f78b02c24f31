#include <atomic>
#include <cstdlib>

#include "kernels/qsa/qsa_records.h"

namespace trevik::kernels {

namespace {
std::atomic<int32_t> g_native_geometry{0};

bool aligned(const void* p, uintptr_t a) {
  return (reinterpret_cast<uintptr_t>(p) & (a - 1)) == 0;
}
}  // namespace

void qsa_check_launch(const char* format, const char* op) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) attn_fail(format, op, cudaGetErrorString(e));
}

int32_t native_geometry() {
  return g_native_geometry.load(std::memory_order_relaxed);
}

void set_native_geometry(int32_t index) {
  g_native_geometry.store(index, std::memory_order_relaxed);
}

void qsa_step_fill(QsaStep* step, int64_t pos, const QsaShapes& shapes) {
  if (!step) return;
  if (pos < 0) attn_fail("qsa: %s", "qsa_step_fill: pos < 0");
  const int64_t cells = pos + 1;
  const int64_t cap = shapes.cells_per_block + shapes.top_k_cells - 1;
  step->pos = static_cast<int32_t>(pos);
  step->cells = static_cast<int32_t>(cells);
  step->whole_blocks = shapes.cells_per_block > 0 ? static_cast<int32_t>(cells / shapes.cells_per_block) : 0;
  step->budget = static_cast<int32_t>(cells < cap ? cells : cap);
}

void qsa_shapes_check(const char* op, const QsaShapes& s) {
  if (s.n_head <= 0 || s.n_head_kv <= 0 || s.head_dim <= 0 || s.idx_dim <= 0 || s.idx_n_head <= 0 ||
      s.cells_per_block < 2 || s.kv_block < 1)
    attn_fail("qsa: %s: geometry is not set up", op);
  if (s.n_head % s.n_head_kv != 0)
    attn_fail("qsa: %s: n_head %lld is not a multiple of n_head_kv %lld", op,
              static_cast<long long>(s.n_head), static_cast<long long>(s.n_head_kv));
  if (s.head_dim % 4 != 0)
    attn_fail("qsa: %s: head_dim %lld must be a multiple of 4 (the gather copies uint2)", op,
              static_cast<long long>(s.head_dim));
  if (s.n_rot <= 0 || s.n_rot % 2 != 0 || s.n_rot > s.head_dim || s.n_rot > s.idx_dim)
    attn_fail("qsa: %s: n_rot %lld must be even and <= head_dim %lld and idx_dim %lld", op,
              static_cast<long long>(s.n_rot), static_cast<long long>(s.head_dim),
              static_cast<long long>(s.idx_dim));
  if (s.idx_n_head > 32)
    attn_fail("qsa: %s: idx_n_head %lld > 32 (one warp per indexer head)", op,
              static_cast<long long>(s.idx_n_head));
}

int QsaAttnPools::format() const {
  if (k4) return v4 && aligned(k4, 16) && aligned(v4, 16) ? (fp4 ? 6 : 5) : -1;
  if (v4) return -1;
  if (k8)
    return v8 && k8_scale && v8_scale && aligned(k8, 16) && aligned(v8, 16) && aligned(k8_scale, 8) &&
                   aligned(v8_scale, 8)
               ? 1
               : -1;
  if (k16) return v16 && aligned(k16, 16) && aligned(v16, 16) ? 0 : -1;
  return -1;
}

int qsa_kv_format(const QsaKvFlags& flags) {
  if (flags.k8v4) attn_fail("qsa_kv_format: a hybrid K8V4 state must never reach the block movers");
  if (flags.k8v5) return 3;
  if (flags.q4) return 2;
  if (flags.int8) return 1;
  return 0;
}

}  // namespace trevik::kernels
