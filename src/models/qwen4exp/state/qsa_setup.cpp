/*
 * Builds a working attention layer inside a caller's region, predicts the bytes this takes, and
 * copies cell ranges between layers. The setup settles where the blocks live, then the format,
 * then places the planes: in the region, in an arena of the layer's own, or in one arena shared by
 * the session's layers. Small buffers, rotary tables, pinned words and a RAM copy follow. Order
 * matters between layers, since later ones borrow the rotary tables of an earlier one and take the
 * next free slots of the shared range. The byte prediction repeats the setup's decisions, so the
 * two must change together.
 */
#include "models/qwen4exp/state/qsa_setup.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "kernels/dense/rope.h"
#include "kernels/qsa/kv_stream.h"
#include "models/qwen4exp/state/native_ops.h"
#include "models/qwen4exp/state/scratch_blocks.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp {

namespace {

// In cells, so 5120 blocks: a streamed layer keeps at least this ring on the card even when the
// resident limit is lower.
constexpr int64_t kStreamFloor = 20480;
std::atomic<int64_t> g_floor{kStreamFloor};

uint8_t* at16(uint8_t* base, uint64_t& off) {
  off = round_up(off, 16);
  return base + off;
}

// The text goes in as an argument, so a percent sign in it prints as it stands, and a format used
// with text needs one %s. The layer is released here, and the setup returns the 0 as its own
// failure.
uint64_t fail_setup(QsaLayerState& l, const char* format, const std::string& text = {}) {
  if (text.empty())
    platform::log_error("trevik", "%s", format);
  else
    platform::log_error("trevik", format, text.c_str());
  l.release();
  return 0;
}

struct Residency {
  int32_t mode = kKvWhole;
  int64_t ring_blocks = 0;
  int64_t pooled_rows = 0;
};

// Below 0, ring_cells keeps the layer whole; 0 lets it stream; above 0 asks for a ring. Without a
// resident limit the layer is whole in each case, and a ring is used only when smaller than the
// context. With a limit of 8192 raised to the floor of 20480, 100000 cells stream through 5120 of
// 25000 blocks, while 16384 cells need 4096 blocks and stay whole.
Residency residency(const StateGeometry& g, int64_t cells, int64_t ring_cells) {
  const int64_t blocks = (cells + 3) / 4;
  Residency r{kKvWhole, blocks, cells / std::max<int64_t>(g.compress, 1) + 2};
  const int64_t resident = kv_resident();
  if (resident < 1 || ring_cells < 0) return r;
  if (ring_cells == 0) {
    const int64_t rb = (std::max(resident, kv_stream_floor_cells()) + 3) / 4;
    if (rb < blocks) r = {kKvStreamed, rb, r.pooled_rows};
  } else {
    const int64_t rb = (ring_cells + 3) / 4;
    if (rb < blocks) r = {kKvRing, rb, 2};
  }
  return r;
}

// The format the switches give a layer of this residency; false with the refusal.
bool choose_format(QsaLayerState& l, int32_t mode, int64_t ring_cells, const char*& refusal) {
  // The tests below look at ring_cells as well as the mode, so a layer asked for as a ring loses
  // the hybrid format, or is refused under K8V5, even when its context is short enough to stay
  // whole.
  set_kv_flags(l);
  if (kv_k8v4()) {
    if (ring_cells < 1) {
      if (mode == kKvStreamed) {
        refusal = "hybrid K8V4 KV does not support --kv-resident streaming";
        return false;
      }
    } else {
      // A ring never takes the hybrid format.
      l.is_k8v4 = 0;
      l.is_int8 = kv_int8() && !kv_4bit();
      l.is_q4 = kv_4bit();
    }
  }
  if (kv_k8v5() && ring_cells >= 1) {
    refusal = "K8V5 KV does not support a KV ring";
    return false;
  }
  // The ring case may have changed is_q4 since set_kv_flags derived this value.
  l.rotated = l.is_q4 || l.is_k8v5;
  return true;
}

// compress has to be 1, 2 or 4, so that a block of 4 cells fills a whole number of pooled rows and
// both can grow together. The test for at least 1 comes first to keep the remainder from dividing
// by zero.
bool elastic_layer(const StateGeometry& g, int32_t mode) {
  return elastic_step() >= 1 && mode == kKvWhole && g.compress >= 1 && 4 % g.compress == 0;
}

std::vector<uint8_t> float_bytes(const std::vector<float>& v) {
  std::vector<uint8_t> b(v.size() * 4);
  if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

void rope_tables(const StateGeometry& g, int64_t cells, std::vector<float>& cos, std::vector<float>& sin) {
  const size_t n = static_cast<size_t>(std::max<int64_t>(cells, 0)) * static_cast<size_t>(g.rope_dim / 2);
  cos.assign(n, 0.0f);
  sin.assign(n, 0.0f);
  if (n != 0)
    kernels::rope_table_build(static_cast<int>(g.rope_dim), kernels::rope_tab_global(),
                              static_cast<int>(cells), cos.data(), sin.data());
}

}  // namespace

int64_t kv_stream_floor_cells() {
  return g_floor;
}
void set_kv_stream_floor_cells_for_tests(int64_t cells) {
  g_floor = cells > 0 ? cells : kStreamFloor;
}

// Answers the region bytes used, or 0 with the layer released. first is a layer already set up
// whose rotary tables are borrowed; null makes this layer build them. The layer must own nothing
// on entry, because own_arena is overwritten without being freed. The K/V planes are not zeroed
// here; reset does that.
uint64_t qsa_layer_setup(const StateGeometry& g, int64_t cells, void* region, QsaLayerState& l,
                         const QsaLayerState* first, int64_t ring_cells) {
  const kernels::QsaShapes shape = qsa_shape_from_geometry(g);
  const int64_t blocks = (cells + 3) / 4;
  const Residency res = residency(g, cells, ring_cells);
  l.pooled_rows = res.pooled_rows;
  const char* refusal = nullptr;
  if (!choose_format(l, res.mode, ring_cells, refusal)) return fail_setup(l, refusal);
  l.mode = res.mode;
  l.ring_blocks = res.ring_blocks;
  l.own_arena = nullptr;
  auto* base = static_cast<uint8_t*>(region);
  uint64_t off = 0;
  const uint64_t idx = static_cast<uint64_t>(g.idx_dim) * 4;
  const std::vector<KvPlane> planes = kv_planes(l, g);
  const bool elastic = elastic_layer(g, l.mode);
  std::string error;

  if (elastic) {
    SharedKvRange* ctx = shared_kv_range();
    std::vector<int64_t> slot_of(planes.size(), -1);
    std::vector<size_t> size_of(planes.size(), 0);
    // The first layer to get here creates the arena for all ctx->layers layers, and later ones
    // only take slots in it. A layer asked for as a ring stays out.
    if (ctx && !ctx->disabled && ctx->layers > 0 && ring_cells <= 0) {
      if (!ctx->arena) {
        std::vector<uint64_t> sizes;
        std::vector<int64_t> counts;
        // Planes of equal block size share a pool: the 16-bit format gives one size counted twice,
        // K8V5 two sizes counted once each.
        for (const KvPlane& p : planes) {
          const auto it = std::find(sizes.begin(), sizes.end(), p.block_bytes);
          if (it == sizes.end()) {
            sizes.push_back(p.block_bytes);
            counts.push_back(1);
          } else {
            ++counts[static_cast<size_t>(it - sizes.begin())];
          }
        }
        // A layer has a single pool_stride for all its planes, which works only if each size
        // occurs equally often. Otherwise sharing is switched off and layers use arenas of their
        // own.
        if (std::any_of(counts.begin(), counts.end(), [&](int64_t c) { return c != counts[0]; })) {
          ctx->disabled = 1;
        } else {
          std::vector<uint64_t> pages, fixed;
          for (uint64_t s : sizes)
            pages.push_back(static_cast<uint64_t>(counts[0]) * s * static_cast<uint64_t>(ctx->layers));
          fixed.assign(pages.size(), 0);
          // At compress 4 a block yields one pooled row per layer, so the pooled keys fit the same
          // scheme, and the fixed part is the two extra rows of each layer. At 1 or 2 they stay in
          // the layer's own arena.
          if (g.compress == 4) {
            pages.push_back(idx * static_cast<uint64_t>(ctx->layers));
            fixed.push_back(2 * pages.back());
          }
          auto* arena = new KvArena();
          if (!arena->init(pages, blocks, 4, error, fixed)) {
            delete arena;
            return fail_setup(l, "elastic KV: %s", error);
          }
          arena->step_cells = elastic_step();
          ctx->arena = arena;
          ctx->slots = counts[0] * ctx->layers;
          ctx->sizes = sizes;
          ctx->used.assign(sizes.size(), 0);
          ctx->pooled_pool = g.compress == 4 ? static_cast<int32_t>(sizes.size()) : -1;
          ctx->next_pooled = 0;
        }
      }
      if (!ctx->disabled) {
        for (size_t k = 0; k < planes.size(); ++k) {
          const auto it = std::find(ctx->sizes.begin(), ctx->sizes.end(), planes[k].block_bytes);
          const size_t i = static_cast<size_t>(it - ctx->sizes.begin());
          if (it == ctx->sizes.end() || ctx->used[i] >= ctx->slots)
            return fail_setup(l, "elastic KV: a state's pool arrays do not fit the session's shared range");
          size_of[k] = i;
          slot_of[k] = ctx->used[i]++;
        }
      }
    }
    // The arena may exist without this layer having joined it, so a taken slot is part of the
    // test.
    const bool joined = ctx && ctx->arena && !ctx->disabled && !slot_of.empty() && slot_of[0] >= 0;
    int64_t pooled_slot = -1;
    if (joined && ctx->pooled_pool >= 0) {
      if (ctx->next_pooled >= ctx->layers)
        return fail_setup(l, "elastic KV: a state's pooled keys do not fit the session's shared range");
      pooled_slot = ctx->next_pooled++;
    }
    // The layer's own pools: its planes when alone, its pooled keys when not shared, and the
    // rotary tables of the first carved layer.
    std::vector<uint64_t> pages, fixed;
    // The push order fixes the pool numbers: planes from 0, then pooled_at, then rope_at and
    // rope_at + 1. The addresses further down are read back by these numbers.
    if (!joined)
      for (const KvPlane& p : planes) {
        pages.push_back(p.block_bytes);
        fixed.push_back(0);
      }
    const bool own_pooled = pooled_slot < 0;
    const size_t pooled_at = pages.size();
    if (own_pooled) {
      pages.push_back(idx * static_cast<uint64_t>(4 / g.compress));
      fixed.push_back(2 * idx);
    }
    const size_t rope_at = pages.size();
    std::vector<float> cos, sin;
    if (!first) {
      // Four cells of rope_dim / 2 floats: 512 bytes at a rope_dim of 64.
      const uint64_t page = static_cast<uint64_t>(g.rope_dim / 2) * 4 * 4;
      pages.push_back(page);
      pages.push_back(page);
      fixed.push_back(0);
      fixed.push_back(0);
      rope_tables(g, cells, cos, sin);
    }
    if (!pages.empty()) {
      l.own_arena = new KvArena();
      if (!l.own_arena->init(pages, blocks, 4, error, fixed)) return fail_setup(l, "elastic KV: %s", error);
      if (!first) {
        // The tables are handed over as host bytes before the first grow, while the pools have no
        // mapped cells to copy into.
        l.own_arena->set_initial(rope_at, float_bytes(cos));
        l.own_arena->set_initial(rope_at + 1, float_bytes(sin));
      }
      l.own_arena->step_cells = elastic_step();
    }
    // With deferred backing the layer gets its addresses now and a later grow has to back them.
    // Otherwise the first step is backed at once, in both arenas, since the layer may have parts
    // in each.
    if (!defer_backing()) {
      const int64_t now = std::min(cells, elastic_step());
      if (l.own_arena && !l.own_arena->grow(now, error)) return fail_setup(l, "elastic KV: %s", error);
      if (joined && !ctx->arena->grow(now, error)) return fail_setup(l, "elastic KV: %s", error);
    }
    if (joined) {
      l.shared_pool_arena = ctx->arena;
      // Counted in units of its block size, block b of a plane lies at slot + b * slots. With 3
      // layers at 16 bits there are 6 slots; the second layer to join takes 2 and 3, and block 5
      // of its keys is unit 2 + 5 * 6 = 32.
      l.pool_stride = ctx->slots;
      for (size_t k = 0; k < planes.size(); ++k)
        l.*planes[k].device =
            ctx->arena->pools[size_of[k]].base + static_cast<uint64_t>(slot_of[k]) * planes[k].block_bytes;
    } else {
      for (size_t k = 0; k < planes.size(); ++k) l.*planes[k].device = l.own_arena->pools[k].base;
    }
    if (own_pooled) {
      l.pooled_keys = reinterpret_cast<float*>(l.own_arena->pools[pooled_at].base);
      l.pooled_stride = g.idx_dim;
    } else {
      l.pooled_keys = reinterpret_cast<float*>(ctx->arena->pools[static_cast<size_t>(ctx->pooled_pool)].base +
                                               idx * static_cast<uint64_t>(pooled_slot));
      l.pooled_stride = g.idx_dim * ctx->layers;
    }
    if (!first) {
      l.rope_cos = reinterpret_cast<float*>(l.own_arena->pools[rope_at].base);
      l.rope_sin = reinterpret_cast<float*>(l.own_arena->pools[rope_at + 1].base);
    }
  } else {
    for (const KvPlane& p : planes) {
      l.*p.device = at16(base, off);
      off += p.block_bytes * static_cast<uint64_t>(l.ring_blocks);
    }
  }

  if (l.mode != kKvWhole) {
    l.ring_table = reinterpret_cast<int32_t*>(at16(base, off));
    off += static_cast<uint64_t>(blocks) * 4;
  } else {
    // A whole layer borrows a table made for its stride and block count, which takes no region
    // bytes. The cast only suits the field's type, so the layer must not write through it.
    l.ring_table = const_cast<int32_t*>(
        identity_ring_table(static_cast<int32_t>(l.pool_stride), static_cast<int32_t>(blocks)));
    if (!l.ring_table) {
      l.release();
      platform::log_error("trevik", "QSA state: no device memory for the %lld-page table",
                          static_cast<long long>(blocks));
      return 0;
    }
  }
  l.blocks = blocks;
  l.cells = cells;
  l.stream_map = {};
  l.stream_map.block_slot = l.ring_table;
  l.stream_map.n_blocks = blocks;
  l.stream_map.n_slots = l.ring_blocks;
  if (l.mode == kKvStreamed) {
    // One entry per card slot in each of the five tables makes 20 bytes a slot, the rb * 20 in
    // qsa_layer_bytes.
    int32_t** tables[] = {&l.stream_map.slot_block, &l.stream_map.slot_epoch, &l.stream_map.slot_ref,
                          &l.stream_map.misses, &l.stream_map.assigned};
    for (int32_t** t : tables) {
      *t = reinterpret_cast<int32_t*>(at16(base, off));
      off += static_cast<uint64_t>(l.ring_blocks) * 4;
    }
    l.stream_map.state = reinterpret_cast<kernels::KvStreamState*>(at16(base, off));
    off += 64;
  }
  l.pool_carry = reinterpret_cast<float*>(at16(base, off));
  off += static_cast<uint64_t>(std::max<int64_t>(g.compress - 1, 0)) * idx;
  l.pool_sum = reinterpret_cast<float*>(at16(base, off));
  off += idx;
  if (!elastic) {
    l.pooled_keys = reinterpret_cast<float*>(at16(base, off));
    off += static_cast<uint64_t>(l.pooled_rows) * idx;
    l.pooled_stride = g.idx_dim;
  }
  l.pool_word = at16(base, off);
  off += 16;
  if (first) {
    // These addresses lie in memory that first was set up with, so it must not be released while
    // this layer is in use.
    l.rope_cos = first->rope_cos;
    l.rope_sin = first->rope_sin;
  } else if (!elastic) {
    const uint64_t table =
        static_cast<uint64_t>(std::max<int64_t>(cells, 0)) * static_cast<uint64_t>(g.rope_dim / 2) * 4;
    l.rope_cos = reinterpret_cast<float*>(at16(base, off));
    off += table;
    l.rope_sin = reinterpret_cast<float*>(at16(base, off));
    off += table;
    std::vector<float> cos, sin;
    rope_tables(g, cells, cos, sin);
    if (table != 0 && (cudaMemcpy(l.rope_cos, cos.data(), table, cudaMemcpyHostToDevice) != cudaSuccess ||
                       cudaMemcpy(l.rope_sin, sin.data(), table, cudaMemcpyHostToDevice) != cudaSuccess)) {
      (void)cudaGetLastError();
      return fail_setup(l, "QSA state: the rotary tables could not be copied to the card");
    }
  }
  l.attn_word = at16(base, off);
  off += 16;
  l.head_floats = reinterpret_cast<float*>(at16(base, off));
  off += static_cast<uint64_t>(g.heads) * 4;

  void* step = nullptr;
  void* rows = nullptr;
  const unsigned pinned = cudaHostAllocPortable | cudaHostAllocMapped;
  if (cudaHostAlloc(&step, 16, pinned) != cudaSuccess) {
    (void)cudaGetLastError();
    l.release();
    return 0;
  }
  // Stored in the layer at once, so that release frees it if a later step fails.
  l.step_params = static_cast<kernels::QsaStep*>(step);
  std::memset(step, 0, 16);
  if (cudaHostAlloc(&rows, static_cast<size_t>(std::max<int64_t>(g.heads, 1)) * 4, pinned) != cudaSuccess) {
    (void)cudaGetLastError();
    l.release();
    return 0;
  }
  l.row_positions = static_cast<int32_t*>(rows);
  std::memset(rows, 0, static_cast<size_t>(std::max<int64_t>(g.heads, 1)) * 4);

  l.host_planes = {};
  if (l.mode != kKvWhole) {
    // The RAM copy has room for all blocks and not just the ring's, and the extra 1024 bytes cover
    // aligning the planes to 16. storage_kind cannot be -1 here, because choose_format drops or
    // refuses the hybrid format in these modes.
    const uint64_t bytes =
        static_cast<uint64_t>(blocks) *
            static_cast<uint64_t>(kernels::kv_stream_block_bytes(shape, l.storage_kind())) +
        1024;
    void* host = nullptr;
    void* alias = nullptr;
    if (cudaHostAlloc(&host, bytes, cudaHostAllocPortable | cudaHostAllocMapped) != cudaSuccess ||
        cudaHostGetDevicePointer(&alias, host, 0) != cudaSuccess) {
      (void)cudaGetLastError();
      if (host) cudaFreeHost(host);
      l.release();
      // release leaves the mode as it was, so it can still be tested.
      if (l.mode == kKvStreamed)
        platform::log_error(
            "trevik",
            "KV streaming: cannot pin %.2f GiB of RAM for a layer's KV copy (%.2f GiB pinned so far) - "
            "lower the context, or run without --kv-resident)",
            static_cast<double>(bytes) / (1u << 30), static_cast<double>(kv_pinned_bytes()) / (1u << 30));
      return 0;
    }
    // host_block keeps the host address that cudaFreeHost needs, while host_planes get the
    // device's view of the same memory.
    l.host_block = host;
    add_kv_pinned_bytes(bytes);
    auto* h = static_cast<uint8_t*>(alias);
    uint64_t hoff = 0;
    for (const KvPlane& p : planes) {
      l.host_planes.*p.host = at16(h, hoff);
      hoff += p.block_bytes * static_cast<uint64_t>(blocks);
    }
  }
  if (!first) l.owns_rope = 1;
  // A null stream is the default one; the synchronize below waits for this work, so the tables are
  // ready when the setup returns.
  if (l.mode == kKvStreamed) kernels::kv_stream_reset(l.stream_map, nullptr);
  if (l.mode == kKvRing) kernels::kv_stream_ring_table(l.ring_table, blocks, l.ring_blocks, nullptr);
  cudaDeviceSynchronize();
  return off;
}

// Mirrors what qsa_layer_setup takes from the region, with_rope standing for a null first. Elastic
// layers keep planes, pooled keys and rotary tables in arenas, so those terms drop out. A refused
// format is still sized, and the refusal is reported by the setup.
uint64_t qsa_layer_bytes(const StateGeometry& g, int64_t cells, bool with_rope, int64_t ring_cells) {
  const Residency res = residency(g, cells, ring_cells);
  QsaLayerState probe;
  const char* refusal = nullptr;
  choose_format(probe, res.mode, ring_cells, refusal);
  const bool elastic = elastic_layer(g, res.mode);
  const uint64_t h = static_cast<uint64_t>(g.head_dim), kvh = static_cast<uint64_t>(g.kv_heads);
  const uint64_t blocks = static_cast<uint64_t>((cells + 3) / 4), rb = static_cast<uint64_t>(res.ring_blocks);
  const uint64_t idx = static_cast<uint64_t>(g.idx_dim) * 4;
  uint64_t b = 0;
  if (!elastic) {
    if (probe.is_k8v5)
      b = rb * (4 * kvh * 58 * h / 32) + 64;
    else if (probe.is_k8v4)
      b = rb * (4 * kvh * (h + h / 64 * 2 + h / 32 * 18)) + 64;
    else if (probe.is_q4)
      b = rb * (4 * kvh * 36 * h / 32) + 64;
    else if (probe.is_int8)
      b = rb * (8 * kvh * (h + h / 64 * 2)) + 64;
    else
      b = rb * 16 * kvh * h;
  }
  b += 64;
  if (res.mode != kKvWhole) b += blocks * 4;
  if (res.mode == kKvStreamed) b += rb * 20 + 160;
  // compress - 1 rows of carry and one of sum.
  b += static_cast<uint64_t>(g.compress) * idx;
  if (!elastic) b += static_cast<uint64_t>(res.pooled_rows) * idx;
  b += 16;
  if (with_rope && !elastic)
    b += static_cast<uint64_t>(std::max<int64_t>(cells, 0)) * static_cast<uint64_t>(g.rope_dim / 2) * 8;
  return (static_cast<uint64_t>(g.heads) * 4 + b + 31) / 16 * 16 + 256;
}

// The copier only queues, so true does not mean the data has arrived, and both states must stay in
// place until it has. An empty range succeeds without queueing anything. After a failure, copies
// queued earlier may still run.
bool QsaLayerState::copy_from(QsaLayerState& dst, const QsaLayerState& src, const StateGeometry& g,
                              int64_t c0, int64_t c1, const StateCopier& copy, std::string& error,
                              const StridedCopier& strided) {
  // A ring holds only its newest blocks, and a streamed layer is complete only in its RAM copy, so
  // the first is refused and the second needs its host_block.
  const auto usable = [](const QsaLayerState& l) {
    return l.mode != kKvRing && (l.mode != kKvStreamed || l.host_block != nullptr);
  };
  if (!usable(dst) || !usable(src) || dst.is_int8 != src.is_int8 || dst.is_q4 != src.is_q4 ||
      dst.is_k8v4 != src.is_k8v4 || dst.is_k8v5 != src.is_k8v5) {
    error = "a QSA state copy needs two states of one format, each whole in VRAM or streamed";
    return false;
  }
  if (c0 < 0 || c1 < c0 || c1 > dst.cells || c1 > src.cells) {
    error = "a QSA state copy past a state's cells";
    return false;
  }
  if (c0 == c1) return true;
  const auto queued = [&](bool ok) {
    if (!ok) error = "a QSA state copy could not be queued";
    return ok;
  };
  const auto factor = [](const QsaLayerState& l) {
    return l.mode == kKvWhole && l.shared_pool_arena && l.pool_stride >= 2
               ? static_cast<uint64_t>(l.pool_stride)
               : 1;
  };
  const auto plane_of = [](const QsaLayerState& l, const KvPlane& p) -> uint8_t* {
    return static_cast<uint8_t*>(l.mode == kKvStreamed ? l.host_planes.*p.host : l.*p.device);
  };
  const uint64_t fd = factor(dst), fs = factor(src);
  // The range widens to whole blocks: c0 = 6 and c1 = 9 give blocks 1 and 2, which are cells 4 to
  // 11, so neighbouring cells in dst are overwritten too.
  const uint64_t b0 = static_cast<uint64_t>(c0 / 4), b1 = static_cast<uint64_t>((c1 + 3) / 4);
  for (const KvPlane& p : kv_planes(src, g)) {
    uint8_t* d = plane_of(dst, p);
    const uint8_t* s = plane_of(src, p);
    const uint64_t size = p.block_bytes;
    // Two dense planes go as one copy. An interleaved side needs a pitch, and without a strided
    // copier its blocks go one at a time.
    if (fd == 1 && fs == 1) {
      if (!queued(copy(d + b0 * size, s + b0 * size, (b1 - b0) * size))) return false;
    } else if (strided) {
      if (!queued(strided(d + b0 * size * fd, size * fd, s + b0 * size * fs, size * fs, size, b1 - b0)))
        return false;
    } else {
      for (uint64_t b = b0; b < b1; ++b)
        if (!queued(copy(d + b * size * fd, s + b * size * fs, size))) return false;
    }
  }
  const int64_t compress = std::max<int64_t>(g.compress, 1);
  // Two rows past c1 / compress are included, capped by both states: c0 = 6 and c1 = 9 at compress
  // 4 give rows 1 to 3.
  const int64_t r0 = c0 / compress, r1 = std::min({c1 / compress + 2, dst.pooled_rows, src.pooled_rows});
  const uint64_t row = static_cast<uint64_t>(g.idx_dim) * 4;
  if (r1 > r0 && dst.pooled_keys && src.pooled_keys) {
    const uint64_t pd = static_cast<uint64_t>(dst.pooled_stride) * 4,
                   ps = static_cast<uint64_t>(src.pooled_stride) * 4;
    auto* d = reinterpret_cast<uint8_t*>(dst.pooled_keys);
    const auto* s = reinterpret_cast<const uint8_t*>(src.pooled_keys);
    const uint64_t n = static_cast<uint64_t>(r1 - r0), first = static_cast<uint64_t>(r0);
    if (dst.pooled_stride == g.idx_dim && src.pooled_stride == g.idx_dim) {
      if (!queued(copy(d + first * row, s + first * row, n * row))) return false;
    } else if (strided) {
      if (!queued(strided(d + first * pd, pd, s + first * ps, ps, row, n))) return false;
    } else {
      for (uint64_t r = first; r < first + n; ++r)
        if (!queued(copy(d + r * pd, s + r * ps, row))) return false;
    }
  }
  // The carry, the sum and the word have no cell index, so they are copied whole for any non-empty
  // range.
  if (!queued(copy(dst.pool_carry, src.pool_carry,
                   static_cast<uint64_t>(std::max<int64_t>(g.compress - 1, 0)) * row)) ||
      !queued(copy(dst.pool_sum, src.pool_sum, row)) || !queued(copy(dst.pool_word, src.pool_word, 4)))
    return false;
  return true;
}

}  // namespace trevik::models::qwen4exp
