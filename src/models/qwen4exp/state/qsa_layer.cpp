/*
 * Lays out the K/V planes, pooled keys and small buffers of one attention layer, clears and frees
 * them, and passes them to the attention kernels. The format flags drive the rest: set_kv_flags
 * sets them, kv_planes turns them into a list of member pointers with byte sizes, and the carve
 * and the reset walk that list. The carves only compute addresses in a region the caller owns, so
 * a layer can be sized by a dry run. The one-token work buffers are sized and carved by two
 * separate functions that have to agree.
 */
#include "models/qwen4exp/state/qsa_layer.h"

#include <algorithm>
#include <cstdlib>

#include "kernels/qsa/kv_stream.h"
#include "kernels/qsa/qsa_decode_attn.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/state/scratch_blocks.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp {

namespace {

using HP = kernels::KvHostPools;
using L = QsaLayerState;

uint8_t* at16(uint8_t* base, uint64_t& off) {
  off = round_up(off, 16);
  return base + off;
}

}  // namespace

// The K8V4 and K8V5 switches win over the plain ones by clearing is_int8 and is_q4. rotated comes
// last because it has to see the flags after that clearing.
void set_kv_flags(QsaLayerState& l) {
  l.is_int8 = kv_int8() && !kv_4bit();
  l.is_q4 = kv_4bit();
  l.is_nvfp4 = kv_4bit() && kv_nvfp4();
  l.is_k8v4 = 0;
  l.is_k8v5 = 0;
  if (kv_k8v4()) {
    l.is_k8v4 = 1;
    l.is_int8 = l.is_q4 = 0;
  }
  if (kv_k8v5()) {
    l.is_k8v5 = 1;
    l.is_int8 = l.is_q4 = 0;
  }
  l.rotated = l.is_q4 || l.is_k8v5;
}

// A block is 4 cells, so r = 4 * kv_heads rows of head_dim values. With 8 K/V heads of 128 values
// a plane has 4096 values a block: 8192 bytes at 16 bits, 4096 plus 128 of scales at 8 bits, 2304
// at 4 bits. The divisions come first, so r * h must be a multiple of the group of 32 or 64 or
// bytes are lost.
std::vector<KvPlane> kv_planes(const QsaLayerState& l, const StateGeometry& g) {
  const uint64_t r = 4 * static_cast<uint64_t>(g.kv_heads), h = static_cast<uint64_t>(g.head_dim);
  if (l.is_k8v4)
    return {{&L::k_int8, &HP::k8, r * h},
            {&L::k_int8_scales, &HP::k8_scale, r * h / 64 * 2},
            {&L::v_4bit, &HP::v4, r * h / 32 * 18}};
  if (l.is_k8v5)
    return {{&L::k8v5_k, &HP::k8v5_k, r * h / 32 * 34}, {&L::k8v5_v, &HP::k8v5_v, r * h / 32 * 24}};
  if (l.is_q4) return {{&L::k_4bit, &HP::k4, r * h / 32 * 18}, {&L::v_4bit, &HP::v4, r * h / 32 * 18}};
  if (l.is_int8)
    return {{&L::k_int8, &HP::k8, r * h},
            {&L::v_int8, &HP::v8, r * h},
            {&L::k_int8_scales, &HP::k8_scale, r * h / 64 * 2},
            {&L::v_int8_scales, &HP::v8_scale, r * h / 64 * 2}};
  return {{&L::k_half, &HP::k16, 2 * r * h}, {&L::v_half, &HP::v16, 2 * r * h}};
}

kernels::QsaShapes qsa_shape_from_geometry(const StateGeometry& g) {
  kernels::QsaShapes s;
  s.n_head = g.heads;
  s.n_head_kv = g.kv_heads;
  s.head_dim = g.head_dim;
  s.n_rot = g.rope_dim;
  s.idx_n_head = g.idx_heads;
  s.idx_dim = g.idx_dim;
  s.cells_per_block = g.compress;
  s.top_k_cells = g.idx_top_k;
  s.kv_block = 4;
  return s;
}

// Assigning a fresh record drops the pointers the layer held without freeing them, so a layer that
// owns memory has to be released first. Nothing is written to the region: the table, planes and
// carry keep its old content until they are filled.
uint64_t QsaLayerState::carve(const StateGeometry& g, int64_t cells, void* region, QsaLayerState& l) {
  l = QsaLayerState{};
  set_kv_flags(l);
  l.mode = kKvWhole;
  auto* base = static_cast<uint8_t*>(region);
  const int64_t blocks = (cells + 3) / 4;
  uint64_t off = 0;
  for (const KvPlane& p : kv_planes(l, g)) {
    l.*p.device = at16(base, off);
    off += p.block_bytes * static_cast<uint64_t>(blocks);
  }
  const uint64_t idx = static_cast<uint64_t>(g.idx_dim) * 4;
  l.ring_table = reinterpret_cast<int32_t*>(at16(base, off));
  off += static_cast<uint64_t>(blocks) * 4;
  l.pool_carry = reinterpret_cast<float*>(at16(base, off));
  off += static_cast<uint64_t>(std::max<int64_t>(g.compress - 1, 0)) * idx;
  l.pool_sum = reinterpret_cast<float*>(at16(base, off));
  off += idx;
  l.pooled_rows = cells / std::max<int64_t>(g.compress, 1) + 2;
  l.pooled_keys = reinterpret_cast<float*>(at16(base, off));
  off += static_cast<uint64_t>(l.pooled_rows) * idx;
  l.pool_word = at16(base, off);
  off += 16;
  l.blocks = blocks;
  l.cells = cells;
  l.ring_blocks = blocks;
  l.pooled_stride = g.idx_dim;
  l.stream_map.block_slot = l.ring_table;
  l.stream_map.n_blocks = blocks;
  l.stream_map.n_slots = blocks;
  return off + 16;
}

// Measures by carving at a made-up address that is not dereferenced. at16 rounds offsets and not
// addresses, so the size is the same for any base, and the parts are aligned only if the base is.
uint64_t qsa_layer_carve_bytes(const StateGeometry& g, int64_t cells) {
  QsaLayerState scratch;
  const uint64_t used = QsaLayerState::carve(g, cells, reinterpret_cast<void*>(uintptr_t{1} << 20), scratch);
  return round_up(used, 16) + 256;
}

int QsaLayerState::storage_kind() const {
  if (is_k8v4) return -1;
  if (is_k8v5) return 3;
  if (is_q4) return 2;
  if (is_int8) return 1;
  return 0;
}

// The clearing is queued on the stream without waiting, so later work on these buffers has to be
// ordered after it. Only blocks with memory behind them are cleared: the ring's in a carved
// region, the backed ones in an arena. The shared arena is asked first, since the planes of a
// layer that joined it lie there and not in its own.
void QsaLayerState::reset(const StateGeometry& g, cudaStream_t stream) {
  int64_t clear = ring_blocks;
  if (shared_pool_arena)
    clear = shared_pool_arena->cells_backed / 4;
  else if (own_arena)
    clear = own_arena->cells_backed / 4;
  clear = std::clamp<int64_t>(clear, 0, std::max(ring_blocks, blocks));
  for (const KvPlane& p : kv_planes(*this, g)) {
    void* plane = this->*p.device;
    if (!plane || clear == 0) continue;
    // Blocks in the shared arena are interleaved between layers, so a plane is a column: at a
    // stride of 6 and 2304-byte blocks, 2304 bytes are cleared in each 13824. A flat memset would
    // wipe other layers' blocks.
    if (pool_stride > 1)
      cudaMemset2DAsync(plane, p.block_bytes * static_cast<uint64_t>(pool_stride), 0, p.block_bytes,
                        static_cast<size_t>(clear), stream);
    else
      cudaMemsetAsync(plane, 0, p.block_bytes * static_cast<uint64_t>(clear), stream);
  }
  if (mode == kKvStreamed) kernels::kv_stream_reset(stream_map, stream);
  const uint64_t idx = static_cast<uint64_t>(g.idx_dim) * 4;
  if (pool_carry)
    cudaMemsetAsync(pool_carry, 0, static_cast<uint64_t>(std::max<int64_t>(g.compress - 1, 0)) * idx, stream);
  if (pool_sum) cudaMemsetAsync(pool_sum, 0, idx, stream);
  if (pooled_keys && pooled_rows > 0) {
    int64_t rows = pooled_rows;
    // The pooled keys live in the layer's own arena or in the session's shared one; with a single
    // attention layer both strides are the same, so the arena is found by the address.
    const KvArena* arena = shared_pool_arena;
    if (own_arena != nullptr)
      for (const KvPool& p : own_arena->pools)
        if (p.base == reinterpret_cast<const uint8_t*>(pooled_keys)) arena = own_arena;
    if (arena == nullptr) arena = own_arena;
    // An arena that backs no cells has none of its pages mapped, the pooled rows' either.
    if (arena)
      rows = arena->cells_backed > 0
                 ? std::min(rows, arena->cells_backed / std::max<int64_t>(g.compress, 1) + 2)
                 : 0;
    // The 2 rows added to the backed ones match the fixed bytes the setup gives the pooled pool:
    // 4096 backed cells at compress 4 give 1026 rows.
    if (rows > 0)
      cudaMemset2DAsync(pooled_keys, static_cast<uint64_t>(pooled_stride) * 4, 0, idx,
                        static_cast<size_t>(rows), stream);
  }
}

void QsaLayerState::reset_ring(const StateGeometry& g, cudaStream_t stream) {
  reset(g, stream);
  if (ring_table && blocks > 0) kernels::kv_stream_ring_table(ring_table, blocks, ring_blocks, stream);
}

// Frees what the layer owns and nulls those pointers, so a second call does nothing. The shared
// arena belongs to the session and is left alone. The device plane pointers stay set as well, so
// they must not be used once own_arena is gone.
void QsaLayerState::release() {
  delete own_arena;
  own_arena = nullptr;
  if (step_params) cudaFreeHost(step_params);
  if (row_positions) cudaFreeHost(row_positions);
  step_params = nullptr;
  row_positions = nullptr;
  if (host_block) cudaFreeHost(host_block);
  host_block = nullptr;
  host_planes = {};
}

kernels::QsaAttnPools QsaLayerState::attn_pools() const {
  kernels::QsaAttnPools p;
  p.block_table = ring_table;
  if (is_k8v4) {
    p.k8 = k_int8;
    p.k8_scale = k_int8_scales;
    p.v4 = v_4bit;
  } else if (is_k8v5) {
    p.k8v5_k = k8v5_k;
    p.k8v5_v = k8v5_v;
  } else if (is_q4) {
    p.k4 = k_4bit;
    p.v4 = v_4bit;
    p.fp4 = is_nvfp4 != 0;
  } else if (is_int8) {
    p.k8 = k_int8;
    p.v8 = v_int8;
    p.k8_scale = k_int8_scales;
    p.v8_scale = v_int8_scales;
  } else {
    p.k16 = k_half;
    p.v16 = v_half;
  }
  return p;
}

void QsaLayerState::move_blocks(const StateGeometry& g, const int32_t* positions,
                                const kernels::QsaStep* steps, int64_t rows, int32_t stride,
                                cudaStream_t stream) const {
  if (mode != kKvStreamed) return;
  // storage_kind answers -1 for this format, which the movers have no case for. The setup refuses
  // hybrid streaming, so this catches a state built some other way.
  if (is_k8v4) {
    platform::log_error("trevik", "qsa_kv_format: a hybrid K8V4 state must never reach the block movers");
    std::exit(1);
  }
  kernels::kv_stream_copy(stream_map, attn_pools(), host_planes, storage_kind(), positions, steps, rows,
                          stride, qsa_shape_from_geometry(g), stream);
}

namespace {

// Selecting 2048 cells at compress 4 needs room for 2051; 32768 is the ceiling.
int64_t top_of(const StateGeometry& g) {
  return std::min<int64_t>(g.idx_top_k + g.compress - 1, 32768);
}

}  // namespace

uint64_t qsa_scratch_bytes(const StateGeometry& g, int64_t cells) {
  const int64_t top = top_of(g);
  const int64_t partials = kernels::qsa_attn_partials_size(top, qsa_shape_from_geometry(g));
  // S counts four-byte words and is matched by hand to the item list in qsa_scratch_carve, so a
  // buffer added there needs a term here. For instance, kv_heads * head_dim * (top + 2) covers two
  // float rows and two 16-bit gather buffers of top rows.
  const int64_t S = 6 * g.head_dim * g.heads + g.hidden / 32 * 17 + g.idx_dim * (g.idx_heads + 1) +
                    (g.head_dim * g.heads / 256 + g.hidden / 256) * 73 + top + partials +
                    g.head_dim * g.kv_heads * (top + 2) + cells;
  return static_cast<uint64_t>((4 * S + 2 * g.hidden + 31) / 16 * 16) + 256;
}

uint64_t qsa_scratch_carve(const StateGeometry& g, int64_t cells, void* base, QsaScratch& b) {
  const uint64_t top = static_cast<uint64_t>(top_of(g));
  const uint64_t H = static_cast<uint64_t>(g.hidden), hd = static_cast<uint64_t>(g.heads * g.head_dim),
                 kv = static_cast<uint64_t>(g.kv_heads * g.head_dim), idx = static_cast<uint64_t>(g.idx_dim);
  const uint64_t partials = static_cast<uint64_t>(
      kernels::qsa_attn_partials_size(static_cast<int64_t>(top), qsa_shape_from_geometry(g)));
  struct Item {
    void** slot;
    uint64_t bytes;
  };
  const Item items[] = {{&b.x_q8k, q8_k_bytes(g.hidden)},
                        {&b.x_q8, q8_0_bytes(g.hidden)},
                        {&b.x_half, H * 2},
                        {&b.q_gate, hd * 8},
                        {&b.q, hd * 4},
                        {&b.k_row, kv * 4},
                        {&b.v_row, kv * 4},
                        {&b.idx_k, idx * 4},
                        {&b.idx_q, static_cast<uint64_t>(g.idx_heads) * idx * 4},
                        {&b.scores, static_cast<uint64_t>(cells > 0 ? cells : 0) * 4},
                        {&b.selected, top * 4},
                        {&b.k_gather, top * kv * 2},
                        {&b.v_gather, top * kv * 2},
                        {&b.attn_out, hd * 4},
                        {&b.attn_half, hd * 2},
                        {&b.attn_acc, hd * 4},
                        {&b.attn_q8k, hd / 256 * 292},
                        {&b.partials, partials * 4}};
  auto* p = static_cast<uint8_t*>(base);
  uint64_t off = 0;
  for (const Item& it : items) {
    off = round_up(off, 16);
    *it.slot = p + off;
    off += it.bytes;
  }
  return round_up(off, 16);
}

}  // namespace trevik::models::qwen4exp
