/*
 * Copies one attention layer's K/V and pooled keys between the live layer and a host record of
 * five packed byte streams, and sizes such a record beforehand. Saving, loading and sizing all
 * start with describe, which turns n cells and the layer's format flags into byte counts, then
 * check the layer against those counts before bytes move. streams_of lays the counts over the real
 * planes, and move_buffer and move copy in either direction. Outside whole mode the K/V side is
 * the host copy, so a load must also bring the card's part back in line.
 */
#include "models/qwen4exp/state/qsa_snapshot.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <array>
#include <vector>

#include "kernels/qsa/kv_stream.h"
#include "models/qwen4exp/state/native_state.h"
#include "platform/gpu/device_scope.h"

namespace trevik::models::qwen4exp {

namespace {

using Buffer = core::ConversationBuffer;

bool mul(uint64_t a, uint64_t b, uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

// The five streams' planes (K, V, K scales, V scales, pooled keys): a block (or pooled row) of
// `unit` logical bytes every `pitch` bytes of the plane.
struct Stream {
  uint8_t* plane = nullptr;
  uint64_t unit = 0;
  // Equals unit for a packed plane; a larger pitch leaves gaps that aren't part of this stream and
  // must be stepped over.
  uint64_t pitch = 0;
  // Logical size without the gaps; at 0 the plane may be null.
  uint64_t bytes = 0;
};

// Expects a descriptor that describe filled for this same layer, since nothing is checked here.
std::array<Stream, 5> streams_of(const QsaLayerState& l, const StateGeometry& g,
                                 const SnapshotDescriptor& d) {
  // Outside whole mode the card may hold only some of the blocks, so K/V goes through the host
  // planes. Pooled keys use l.pooled_keys in every mode.
  const bool host = l.mode != kKvWhole;
  const auto& h = l.host_planes;
  const auto pick = [&](void* device, void* host_plane) {
    return static_cast<uint8_t*>(host ? host_plane : device);
  };
  std::array<uint8_t*, 4> p{};
  // The flags must be tested so that they choose the same format as describe, because its byte
  // counts are applied to the planes picked here. With both is_q4 and is_int8 set, both places
  // take the 4-bit format.
  if (l.is_k8v4)
    p = {pick(l.k_int8, h.k8), pick(l.v_4bit, h.v4), pick(l.k_int8_scales, h.k8_scale), nullptr};
  else if (l.is_k8v5)
    p = {pick(l.k8v5_k, h.k8v5_k), pick(l.k8v5_v, h.k8v5_v), nullptr, nullptr};
  else if (l.is_q4)
    p = {pick(l.k_4bit, h.k4), pick(l.v_4bit, h.v4), nullptr, nullptr};
  else if (l.is_int8)
    p = {pick(l.k_int8, h.k8), pick(l.v_int8, h.v8), pick(l.k_int8_scales, h.k8_scale),
         pick(l.v_int8_scales, h.v8_scale)};
  else
    p = {pick(l.k_half, h.k16), pick(l.v_half, h.v16), nullptr, nullptr};
  const uint64_t blocks = d.cells / 4;
  // Only planes on the card can be interleaved; host planes are packed. With 1024-byte blocks and
  // a stride of 3 the pitch is 3072, so block 2 starts at byte 6144.
  const uint64_t stride = !host && l.pool_stride > 1 ? static_cast<uint64_t>(l.pool_stride) : 1;
  const uint64_t sizes[4] = {d.k_bytes, d.v_bytes, d.k_scale_bytes, d.v_scale_bytes};
  std::array<Stream, 5> out{};
  for (int i = 0; i < 4; ++i) {
    // An empty snapshot has no blocks, hence the guard. Otherwise the division is exact, as
    // d.cells is a multiple of 4.
    const uint64_t unit = blocks ? sizes[i] / blocks : 0;
    out[static_cast<size_t>(i)] = {p[static_cast<size_t>(i)], unit, unit * stride, sizes[i]};
  }
  const uint64_t row = static_cast<uint64_t>(g.idx_dim) * 4;
  // pooled_stride counts 4-byte values, not bytes.
  out[4] = {reinterpret_cast<uint8_t*>(l.pooled_keys), row, static_cast<uint64_t>(l.pooled_stride) * 4,
            d.pooled_bytes};
  return out;
}

// Clears the runtime's stored error, so that a later cudaGetLastError doesn't report this failure
// again.
bool copy_error(std::string& error, cudaError_t e) {
  (void)cudaGetLastError();
  error = std::string("conversation snapshot copy: ") + cudaGetErrorString(e);
  return false;
}

bool linear(void* dst, const void* src, uint64_t n, std::string& error) {
  // cudaMemcpyDefault takes the direction from the pointers, so one call serves saving and
  // loading, with planes on the card or on the host.
  cudaError_t e = cudaMemcpy(dst, src, n, cudaMemcpyDefault);
  if (e == cudaSuccess && core::any_integrated_gpu()) e = cudaStreamSynchronize(nullptr);
  return e == cudaSuccess || copy_error(error, e);
}

bool strided(void* dst, uint64_t dpitch, const void* src, uint64_t spitch, uint64_t width, uint64_t height,
             std::string& error) {
  const cudaError_t e = cudaMemcpy2D(dst, dpitch, src, spitch, width, height, cudaMemcpyDefault);
  return e == cudaSuccess || copy_error(error, e);
}

// Logical bytes [from, from + n) of the stream between host memory `host` and its plane.
bool move(const Stream& s, uint64_t from, uint64_t n, uint8_t* host, bool to_host, std::string& error) {
  // Must come before the null check: formats without scales have null planes and zero bytes.
  if (n == 0) return true;
  if (!s.plane || !host) return snapshot_error(error, "missing state buffer");
  if (s.pitch == s.unit)
    return to_host ? linear(host, s.plane + from, n, error) : linear(s.plane + from, host, n, error);
  const auto piece = [&](uint64_t logical, uint64_t width, uint64_t rows, uint8_t* h) {
    // Whole blocks advance by pitch, the rest of the offset stays inside the block. The host side
    // is packed, so its pitch is the piece's own width.
    uint8_t* plane = s.plane + logical / s.unit * s.pitch + logical % s.unit;
    return to_host ? strided(h, width, plane, s.pitch, width, rows, error)
                   : strided(plane, s.pitch, h, width, width, rows, error);
  };
  // Split into a partial head, whole blocks and a partial tail. With unit 1024, from 1500 and n
  // 3000, the head is 548 bytes up to 2048, then two blocks reach 4096 and the tail is 404 bytes.
  uint64_t at = from;
  const uint64_t end = from + n;
  if (at % s.unit != 0) {  // a piece starting inside a block
    const uint64_t w = std::min(s.unit - at % s.unit, end - at);
    if (!piece(at, w, 1, host)) return false;
    at += w;
  }
  const uint64_t whole = (end - at) / s.unit;
  if (whole > 0) {
    if (!piece(at, s.unit, whole, host + (at - from))) return false;
    at += whole * s.unit;
  }
  if (at < end && !piece(at, end - at, 1, host + (at - from))) return false;
  return true;
}

// The record's bytes [from, size) against the plane, chunk by chunk.
bool move_buffer(const Stream& s, const Buffer& b, uint64_t from, bool to_host, std::string& error) {
  // Chunk ends needn't fall on block ends, so move may be asked to start or stop inside a block.
  // Chunks that end at or before `from` are skipped.
  uint64_t start = 0;
  for (const Buffer::Chunk& c : b.chunks()) {
    const uint64_t end = start + c.used;
    if (end > from) {
      const uint64_t lo = std::max(start, from);
      if (!move(s, lo, end - lo, const_cast<uint8_t*>(c.data.get()) + (lo - start), to_host, error))
        return false;
    }
    start = end;
  }
  return true;
}

bool check_resident(const QsaLayerState& l, const SnapshotDescriptor& d, int64_t n, std::string& error) {
  // d.cells is n rounded up and may exceed l.cells, so the block count is checked separately. A
  // whole layer also needs a ring slot for each block.
  const bool extent_ok = n >= 0 && n <= l.cells && static_cast<uint64_t>(l.blocks) >= d.cells / 4 &&
                         l.mode >= 0 && l.mode <= 2 && l.ring_blocks > 0 &&
                         (l.mode != kKvWhole || l.ring_blocks >= l.blocks) &&
                         static_cast<uint64_t>(l.pooled_rows) >= d.pooled_rows;
  const auto& h = l.host_planes;
  const bool host_ok = l.mode == kKvWhole || h.k16 || h.k8 || h.k4 || h.k8v5_k;
  if (!extent_ok || !host_ok)
    return snapshot_error(error, "invalid K/V extent or missing authoritative host pool");
  if (l.mode == kKvStreamed) {
    const auto& m = l.stream_map;
    // The map must have been built for exactly this layer's block and slot counts, with all its
    // tables present.
    if (m.n_blocks != l.blocks || m.n_slots != l.ring_blocks || !m.block_slot || !m.slot_block ||
        !m.slot_epoch || !m.slot_ref || !m.state || !m.misses || !m.assigned)
      return snapshot_error(error, "invalid streaming map");
  }
  if (l.mode == kKvRing) {
    bool planes = false;
    if (l.is_k8v5)
      planes = l.k8v5_k && l.k8v5_v;
    else if (l.is_q4)
      planes = l.k_4bit && l.v_4bit;
    else if (l.is_int8)
      planes = l.k_int8 && l.v_int8 && l.k_int8_scales && l.v_int8_scales;
    else
      planes = l.k_half && l.v_half;
    if (!l.ring_table || !planes) return snapshot_error(error, "invalid draft ring");
  }
  return true;
}

bool check_backed(const QsaLayerState& l, const SnapshotDescriptor& d, std::string& error) {
  // Without an arena of its own the layer counts as fully backed; a shared pool arena can still
  // lower the figure.
  int64_t backed = l.own_arena ? l.own_arena->cells_backed : static_cast<int64_t>(d.cells);
  if (l.shared_pool_arena) backed = std::min(backed, l.shared_pool_arena->cells_backed);
  if (backed < static_cast<int64_t>(d.cells))
    return snapshot_error(error,
                          std::to_string(d.cells) + " cells to copy, " + std::to_string(backed) + " backed");
  return true;
}

// Host bytes a stream grown from empty to n bytes holds, by the buffer's own growth rule (from
// empty: whole 16 MiB chunks, then one chunk of exactly the rest), and its chunk list's storage.
bool grown_bytes(uint64_t n, uint64_t& total) {
  // Only lengths are filled in, no data is allocated. Using push_back makes capacity() include the
  // vector's spare entries: 40 MiB gives chunks of 16, 16 and 8 MiB and, where the vector doubles,
  // room for four entries.
  std::vector<Buffer::Chunk> chunks;
  for (uint64_t missing = n; missing > 0;) {
    Buffer::Chunk c;
    c.capacity = c.used = std::min(missing, Buffer::kMaxChunk);
    missing -= c.used;
    chunks.push_back(std::move(c));
  }
  return !__builtin_add_overflow(n, chunks.capacity() * sizeof(Buffer::Chunk), &total);
}

}  // namespace

bool QsaLayerState::describe(const QsaLayerState& l, const StateGeometry& g, int64_t n, bool pooled,
                             SnapshotDescriptor& d, std::string& error) {
  d = SnapshotDescriptor{};
  // The upper bound keeps the n + 3 below from overflowing.
  if (n < 0 || n > l.cells || n > INT64_MAX - 3) return snapshot_error(error, "invalid K/V extent");
  if (l.is_k8v5 && (l.mode != kKvWhole || l.is_int8 || l.is_q4 || l.is_k8v4))
    return snapshot_error(error, "K8V5 requires an identity layout and distinct format flags");
  if (l.is_k8v4 && (l.mode != kKvWhole || l.is_int8 || l.is_q4 || l.is_k8v5))
    return snapshot_error(error, "hybrid K8V4 requires an identity layout and distinct format flags");
  const int64_t h = g.head_dim;
  // The 32-value and 64-value divisions below must be exact, or the row sizes would come out
  // short.
  const bool bad_width = ((l.is_q4 || l.is_k8v5) && h % 32 != 0) || ((l.is_int8 || l.is_k8v4) && h % 64 != 0);
  if (g.kv_heads <= 0 || h < 1 || h > INT32_MAX || g.idx_dim <= 0 || bad_width)
    return snapshot_error(error, "invalid K/V geometry");
  d.format = l.is_k8v5 ? 5 : l.is_k8v4 ? 3 : l.is_q4 ? (l.is_nvfp4 ? 4 : 2) : l.is_int8 ? 1 : 0;
  // Copies cover whole blocks of 4 cells: n = 10 gives 12 cells.
  d.cells = (static_cast<uint64_t>(n) + 3) / 4 * 4;
  // One row more than the full blocks: n = 10 gives 3 rows, and so does n = 8.
  d.pooled_rows = pooled && n > 0 ? static_cast<uint64_t>(n) / 4 + 1 : 0;
  const uint64_t hd = static_cast<uint64_t>(h);
  // Bytes per head and cell. A head_dim of 64 gives 128 for format 0, 64 for formats 1 and 3, 68
  // for format 5 and 36 for the 4-bit ones.
  const uint64_t k_row = d.format == 0                      ? hd * 2
                         : (d.format == 1 || d.format == 3) ? hd
                         : d.format == 5                    ? hd / 32 * 34
                                                            : hd / 32 * 18;
  uint64_t rows = 0;
  if (!mul(d.cells, static_cast<uint64_t>(g.kv_heads), rows) || !mul(rows, k_row, d.k_bytes))
    return snapshot_error(error, "K/V byte count overflow");
  // Needs no overflow check: 2 bytes per 64 values is less than the K bytes already checked.
  if (d.format == 1 || d.format == 3) d.k_scale_bytes = rows * (hd / 64) * 2;
  if (d.format == 1) d.v_scale_bytes = d.k_scale_bytes;
  d.v_bytes = d.k_bytes;
  if (d.format == 3 && !mul(rows, hd / 32 * 18, d.v_bytes))
    return snapshot_error(error, "hybrid V byte count overflow");
  if (d.format == 5 && !mul(rows, hd / 32 * 24, d.v_bytes))
    return snapshot_error(error, "K8V5 V byte count overflow");
  if (!mul(d.pooled_rows, static_cast<uint64_t>(g.idx_dim) * 4, d.pooled_bytes))
    return snapshot_error(error, "K/V byte count overflow");
  return true;
}

// Answers 0 on failure, but also for n = 0, where all five streams are empty.
uint64_t QsaLayerState::snapshot_bytes(const QsaLayerState& l, const StateGeometry& g, int64_t n,
                                       bool pooled) {
  SnapshotDescriptor d;
  std::string error;
  if (!describe(l, g, n, pooled, d, error) || !check_resident(l, d, n, error)) return 0;
  uint64_t total = 0;
  for (uint64_t bytes : {d.k_bytes, d.v_bytes, d.k_scale_bytes, d.v_scale_bytes, d.pooled_bytes}) {
    uint64_t one = 0;
    if (!grown_bytes(bytes, one) || __builtin_add_overflow(total, one, &total)) return 0;
  }
  return total;
}

// p is the caller's promise that the record's first p cells still match this layer in format and
// content; those bytes aren't compared.
bool QsaLayerState::save_snapshot(core::KvCells& r, const QsaLayerState& l, const StateGeometry& g, int64_t n,
                                  bool pooled, std::string& error, int64_t p, uint64_t* reused) {
  SnapshotDescriptor d;
  if (!describe(l, g, n, pooled, d, error) || !check_resident(l, d, n, error) || !check_backed(l, d, error))
    return false;
  // Must be tested before r.cells is overwritten below, as it needs the old record's extent.
  if (p < 0 || p > n || static_cast<uint64_t>(p) > r.cells)
    return snapshot_error(error, "invalid unchanged prefix");
  r.layer = d.format;
  r.cells = d.cells;
  r.word3 = static_cast<uint64_t>(g.kv_heads);
  r.word4 = static_cast<uint64_t>(g.head_dim);
  r.granularity = 4;
  r.compressed_rows = d.pooled_rows;
  r.word7 = static_cast<uint64_t>(g.idx_dim);
  const std::array<Stream, 5> streams = streams_of(l, g, d);
  // Rounded down, because a block only partly inside the prefix is copied again: p = 10 keeps 8
  // cells.
  const uint64_t p4 = static_cast<uint64_t>(p) / 4 * 4;
  uint64_t keep[5];
  for (size_t i = 0; i < 5; ++i) {
    const Stream& s = streams[i];
    // For pooled keys, p4 / 4 rows of idx_dim * 4 bytes come to p4 * idx_dim. The other streams
    // use their bytes per cell.
    keep[i] = i == 4 ? (pooled ? p4 * static_cast<uint64_t>(g.idx_dim) : 0)
                     : (d.cells ? s.bytes / d.cells * p4 : 0);
    keep[i] = std::min(keep[i], s.bytes);
    // All five prefixes are checked before the next loop resizes any part.
    if (r.parts[i].size() < keep[i]) return snapshot_error(error, "missing reusable prefix");
  }
  uint64_t kept = 0;
  for (size_t i = 0; i < 5; ++i) {
    // The resize has to leave the first keep[i] bytes in place, since only the bytes after them
    // are copied.
    r.parts[i].resize(streams[i].bytes);
    if (!move_buffer(streams[i], r.parts[i], keep[i], true, error)) return false;
    kept += keep[i];
  }
  // Added only once all streams are copied, so a failed save doesn't change the caller's count.
  if (reused) *reused += kept;
  return true;
}

bool QsaLayerState::load_snapshot(const core::KvCells& r, QsaLayerState& l, const StateGeometry& g, int64_t n,
                                  bool pooled, std::string& error) {
  SnapshotDescriptor d;
  if (!describe(l, g, n, pooled, d, error) || !check_resident(l, d, n, error)) return false;
  if (r.layer != d.format || r.cells != d.cells || r.word3 != static_cast<uint64_t>(g.kv_heads) ||
      r.word4 != static_cast<uint64_t>(g.head_dim) || r.granularity != 4 ||
      r.compressed_rows != d.pooled_rows || r.word7 != static_cast<uint64_t>(g.idx_dim))
    return snapshot_error(error, "incompatible K/V geometry");
  const std::array<Stream, 5> streams = streams_of(l, g, d);
  // Sizes, planes and backing are all checked before the first write, so a refused record leaves
  // the layer as it was. A copy that fails later can leave it partly overwritten.
  for (size_t i = 0; i < 5; ++i)
    if (r.parts[i].size() != streams[i].bytes) return snapshot_error(error, "invalid K/V payload size");
  for (size_t i = 0; i < 5; ++i)
    if (streams[i].bytes != 0 && !streams[i].plane)
      return snapshot_error(error, "missing target state buffer");
  if (!check_backed(l, d, error)) return false;
  for (size_t i = 0; i < 5; ++i)
    if (!move_buffer(streams[i], r.parts[i], 0, false, error)) return false;
  // The K/V just loaded reached only the host planes, so blocks still on the card are out of date.
  if (l.mode == kKvStreamed) {
    kernels::kv_stream_reset(l.stream_map, nullptr);
  } else if (l.mode == kKvRing && n > 0) {
    kernels::QsaShapes shape = qsa_shape_from_geometry(g);
    shape.n_head = 24;
    shape.n_rot = 64;
    shape.idx_n_head = 4;
    shape.idx_dim = 128;
    shape.cells_per_block = 4;
    shape.top_k_cells = 2048;
    // The ring gets the newest blocks that fit: n = 10 with 2 ring blocks gives b1 = 3 and b0 = 1,
    // so blocks 1 and 2. A shorter history starts at block 0.
    const int64_t b1 = (n + 3) / 4, b0 = std::max<int64_t>(b1 - l.ring_blocks, 0);
    kernels::kv_stream_ring_restore(l.attn_pools(), l.host_planes, l.storage_kind(), b0, b1, l.ring_blocks,
                                    shape, nullptr);
  }
  if (l.mode != kKvWhole) {
    // The calls above hand back no status here, so their errors are picked up from the runtime,
    // first those already stored, then those that show once the device has finished. Whole layers
    // skip this, as each copy was checked on its own.
    cudaError_t e = cudaGetLastError();
    if (e == cudaSuccess) e = cudaDeviceSynchronize();
    if (e != cudaSuccess) {
      (void)cudaGetLastError();
      error = std::string("conversation snapshot residency restore: ") + cudaGetErrorString(e);
      return false;
    }
  }
  return true;
}

}  // namespace trevik::models::qwen4exp
