#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "kernels/qsa/qsa_device.h"
#include "kernels/qsa/qsa_indexer.h"
#include "kernels/qsa/qsa_spans.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {

namespace {

using namespace qsa_device;

template <int D>
__global__ void append(const float* key, const int32_t* pos_ptr, int32_t base, const float* k_norm, float eps,
                       RowState st, RopeArgs rope, const int32_t* rope_pos) {
  const int64_t pos = *pos_ptr;
  const int64_t offset = rope_pos ? *rope_pos - pos : 0;
  append_row<D>(st, key, pos, base, offset, k_norm, eps, rope);
}

template <int D>
__global__ void append_first(const float* keys, const float* k_norm, float eps, RowState st, RopeArgs rope) {
  const int t = threadIdx.x;
  const float v = t < D ? half_round(keys[t]) : 0.0f;
  pool_store<D>(v, v, v, v, 0, k_norm, eps, rope, st.pool);
  if (t < D) st.open[t] = st.pool[t];
}

template <int D>
__global__ void append_blocks(const float* keys, int64_t start, int64_t first_block, int64_t last_block,
                              int32_t base, const float* k_norm, float eps, RowState st, RopeArgs rope) {
  const int t = threadIdx.x;
  const int64_t b = first_block + blockIdx.x;
  float k[4] = {};
  for (int c = 0; c < 4 && t < D; ++c) {
    const int64_t p = 4 * b + c;
    k[c] = p >= start ? half_round(keys[(p - start) * D + t]) : st.ring[c * D + t];
  }
  pool_store<D>(k[0], k[1], k[2], k[3], 4 * b + base, k_norm, eps, rope, st.pool + b * st.stride);
  if (b != last_block || t >= D) return;
  st.pool[(b + 1) * st.stride + t] = st.open[t];
  if (t == 0) *st.committed = static_cast<int32_t>(4 * b + base);
}

template <int D>
__global__ void append_tail(const float* keys, int64_t start, int64_t end, RowState st) {
  const int64_t j = blockIdx.x;
  if (end - 1 < j) return;
  const int64_t p = end - 1 - ((end - 1 - j) % 4);
  if (p < start) return;
  st.ring[j * D + threadIdx.x] = half_round(keys[(p - start) * D + threadIdx.x]);
}

// Restores a ring from its saved copy (volatile loads: the copy may have been written by the host).
template <int D>
__device__ void restore_ring(float* ring, const float* save) {
  for (int i = threadIdx.x; i < 3 * D; i += blockDim.x)
    ring[i] = *static_cast<const volatile float*>(save + i);
  __syncthreads();
}

template <int D>
__global__ void commit_layers(QsaCommitLayers c, RopeArgs rope) {
  const QsaCommitLayer& l = c.layers[blockIdx.x];
  const RowState st{l.idx_ring, l.idx_open, l.idx_pool, l.idx_stride, l.idx_committed, l.idx_cap};
  restore_ring<D>(l.idx_ring, l.ring_save);
  for (int s = 0; s < c.n_rows; ++s) {
    const int64_t pos = c.positions[s];
    const int64_t offset =
        c.rope_positions ? c.rope_positions[static_cast<int64_t>(s) * c.rope_stride] - pos : 0;
    append_row<D>(st, l.keys + static_cast<int64_t>(s) * D, pos, 0, offset, l.k_norm, c.eps, rope);
    __syncthreads();
  }
}

template <int D>
__global__ void commit_seg(QsaSegCommit c, RopeArgs rope) {
  const QsaSegCommitLayer& l = c.layers[blockIdx.x];
  const QsaSegRun run = c.segs[blockIdx.y];
  if (run.slot < 0) return;
  const QsaSegSlot& slot = l.slots[run.slot];
  const RowState st{slot.idx_ring,   slot.idx_open,      slot.idx_pool,
                    slot.idx_stride, slot.idx_committed, slot.idx_cap};
  restore_ring<D>(slot.idx_ring, slot.idx_ring_save);
  for (int s = 0; s < run.n_rows; ++s) {
    const int64_t r = run.first_row + s;
    const int64_t pos = c.positions[static_cast<int64_t>(run.slot) * c.positions_stride + s];
    const int64_t offset = c.rope_positions ? c.rope_positions[r * c.rope_stride] - pos : 0;
    append_row<D>(st, l.keys + r * D, pos, 0, offset, l.k_norm, c.eps, rope);
    __syncthreads();
  }
}

int copy_width() {
  return qsa_indexer_moe_copy() ? 256 : 128;
}

void check_launch() {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) throw std::runtime_error(cudaGetErrorString(e));
}

bool eps_ok(float eps) {
  return std::isfinite(eps) && eps > 0;
}

void check_spans(const QsaSpan* spans, int n) {
  for (int i = 0; i < n; ++i)
    if (!qsa_span_ok(spans[i]))
      throw std::invalid_argument("native QSA indexer requires aligned bounded spans");
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j)
      if (qsa_spans_overlap(spans[i], spans[j]))
        throw std::invalid_argument("native QSA indexer buffers overlap");
}

RowState row_state(const QsaIndexerState& s, int64_t cap) {
  return {s.idx_ring, s.idx_open, s.idx_pool, s.idx_stride, s.idx_committed, cap};
}

template <int D>
void launch_append(const float* keys, const int32_t* pos_ptr, int32_t base, const float* k_norm, float eps,
                   const RowState& st, const RopeArgs& rope, cudaStream_t stream, const int32_t* rope_pos) {
  launch(shape_of(dim3(1, 1), dim3(kThreads), stream), append<D>, keys, pos_ptr, base, k_norm, eps, st, rope,
         rope_pos);
  check_launch();
}

template <int D>
void launch_batch(const float* keys, int64_t rows, int64_t start, int32_t base, const float* k_norm,
                  float eps, const RowState& st, const RopeArgs& rope, cudaStream_t stream) {
  const int64_t end = start + rows, first = start / 4, last = end >= 4 ? (end - 4) / 4 : -1;
  if (start == 0) {
    launch(shape_of(dim3(1, 1), dim3(kThreads), stream), append_first<D>, keys, k_norm, eps, st, rope);
    check_launch();
  }
  if (last >= first) {
    launch(shape_of(dim3(static_cast<unsigned>(last - first + 1), 1), dim3(kThreads), stream),
           append_blocks<D>, keys, start, first, last, base, k_norm, eps, st, rope);
    check_launch();
  }
  launch(shape_of(dim3(3, 1), dim3(D), stream), append_tail<D>, keys, start, end, st);
  check_launch();
}

bool geometry_ok(const QsaShapes& s) {
  return s.idx_dim == copy_width() && s.cells_per_block == 4 && s.n_rot == kRot;
}

[[noreturn]] void batch_refuse(const char* reason, long long value, long long limit) {
  throw std::invalid_argument(std::string("native QSA indexer (batch): ") + reason + " (" +
                              std::to_string(value) + ", limit " + std::to_string(limit) + ")");
}

}  // namespace

void native_qsa_indexer_append(const float* keys, const int32_t* pos_ptr, int32_t base, const float* k_norm,
                               float eps, const QsaIndexerState& state, const QsaShapes& shapes,
                               int64_t idx_cap, const RopeScaling& rope, cudaStream_t stream,
                               const int32_t* rope_pos) {
  const int64_t d = shapes.idx_dim;
  if (!stream || !geometry_ok(shapes) || state.idx_stride < d || state.idx_stride > INT32_MAX ||
      idx_cap < 1 || idx_cap > INT32_MAX || base < 0 || base % 4 != 0 || idx_cap + base > INT32_MAX ||
      !eps_ok(eps) || rope.check())
    throw std::invalid_argument(
        "native QSA indexer requires fixed geometry, aligned position base, positive capacity/epsilon, valid "
        "frequency/scaling and explicit stream");
  const uint64_t f = sizeof(float);
  const QsaSpan spans[7] = {{keys, d * f},
                            {pos_ptr, 4},
                            {k_norm, d * f},
                            {state.idx_ring, 3 * d * f},
                            {state.idx_open, d * f},
                            {state.idx_pool, static_cast<uint64_t>((idx_cap / 4) * state.idx_stride + d) * f},
                            {state.idx_committed, 4}};
  check_spans(spans, 7);
  const RowState st = row_state(state, idx_cap);
  if (d == 256)
    launch_append<256>(keys, pos_ptr, base, k_norm, eps, st, rope_args(rope), stream, rope_pos);
  else
    launch_append<128>(keys, pos_ptr, base, k_norm, eps, st, rope_args(rope), stream, rope_pos);
}

void native_qsa_indexer_batch(const float* keys, int64_t rows, int64_t start, int32_t base,
                              const float* k_norm, float eps, const QsaIndexerState& state,
                              const QsaShapes& shapes, int64_t idx_cap, const RopeScaling& rope,
                              cudaStream_t stream) {
  if (rows <= 0) return;
  if (!stream) throw std::invalid_argument("native QSA indexer (batch): no stream");
  const int64_t d = shapes.idx_dim, w = copy_width();
  if (d != w) batch_refuse("indexer key width is not this copy's", d, w);
  if (state.idx_stride < d || state.idx_stride > INT32_MAX)
    batch_refuse("pooled row stride outside [key width, int32]", state.idx_stride, d);
  if (shapes.cells_per_block != 4)
    batch_refuse("indexer block is not this copy's", shapes.cells_per_block, 4);
  if (shapes.n_rot != kRot) batch_refuse("rotated dims are not this copy's", shapes.n_rot, kRot);
  if (start < 0) batch_refuse("negative batch start", start, 0);
  if (start + rows > idx_cap) batch_refuse("the batch ends past the capacity", start + rows, idx_cap);
  if (idx_cap < 1) batch_refuse("the capacity is not positive", idx_cap, 1);
  if (idx_cap > INT32_MAX) batch_refuse("capacity past the kernel's int32 range", idx_cap, INT32_MAX);
  if (base < 0) batch_refuse("negative position base", base, 0);
  if (base % 4 != 0) batch_refuse("position base is not a whole number of blocks", base, 4);
  if (base + idx_cap > INT32_MAX)
    batch_refuse("position base plus capacity past the kernel's int32 range", base + idx_cap, INT32_MAX);
  if (!std::isfinite(eps)) throw std::invalid_argument("native QSA indexer (batch): epsilon is not finite");
  if (!(eps > 0)) throw std::invalid_argument("native QSA indexer (batch): epsilon is not positive");
  if (const char* why = rope.check()) throw std::invalid_argument(why);
  const RowState st = row_state(state, idx_cap);
  if (d == 256)
    launch_batch<256>(keys, rows, start, base, k_norm, eps, st, rope_args(rope), stream);
  else
    launch_batch<128>(keys, rows, start, base, k_norm, eps, st, rope_args(rope), stream);
}

void qsa_indexer_commit_layers(const QsaCommitLayers& c, const QsaShapes& shapes, const RopeScaling& rope,
                               cudaStream_t stream) {
  if (c.n_layers <= 0) return;
  if (!stream || c.n_layers > kQsaCommitLayers || c.n_rows <= 0 || !geometry_ok(shapes) || !eps_ok(c.eps) ||
      rope.check())
    throw std::invalid_argument("native QSA indexer commit: bad geometry, layer count or parameters");
  for (int l = 0; l < c.n_layers; ++l)
    if (c.layers[l].idx_stride < shapes.idx_dim)
      throw std::invalid_argument(
          "native QSA indexer commit: a layer's pooled row stride is below the key width");
  const LaunchShape s = shape_of(dim3(static_cast<unsigned>(c.n_layers), 1), dim3(kThreads), stream);
  if (shapes.idx_dim == 256)
    launch(s, commit_layers<256>, c, rope_args(rope));
  else
    launch(s, commit_layers<128>, c, rope_args(rope));
  check_launch();
}

void qsa_indexer_commit_seg(const QsaSegCommit& c, const QsaShapes& shapes, const RopeScaling& rope,
                            cudaStream_t stream) {
  if (c.n_layers <= 0 || c.n_segs <= 0) return;
  if (!stream || c.n_layers > kQsaCommitLayers || !geometry_ok(shapes) || !eps_ok(c.eps) || rope.check())
    throw std::invalid_argument("native QSA indexer segment commit: bad geometry, layer count or parameters");
  const LaunchShape s = shape_of(dim3(static_cast<unsigned>(c.n_layers), static_cast<unsigned>(c.n_segs)),
                                 dim3(kThreads), stream);
  if (shapes.idx_dim == 256)
    launch(s, commit_seg<256>, c, rope_args(rope));
  else
    launch(s, commit_seg<128>, c, rope_args(rope));
  check_launch();
}

cudaError_t qsa_indexer_probe() {
  cudaFuncAttributes attr;
  cudaFuncGetAttributes(&attr, qsa_indexer_moe_copy() ? append<256> : append<128>);
  return cudaGetLastError();
}

}  // namespace trevik::kernels
