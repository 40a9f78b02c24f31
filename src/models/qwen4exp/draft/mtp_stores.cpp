// The draft layer's live K/V and the per-slot K/V stores it swaps with: set-up, the dirty range,
// write-back and load on a swap, kept window rows, copies between slots; and the working arena.
#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "kernels/qsa/kv_stream.h"
#include "kernels/qsa/qsa_decode_attn.h"
#include "models/qwen4exp/draft/mtp_drafter.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/state/qsa_setup.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp {

namespace {

// Converts a count of cells into blocks of four, rounding up: 5 cells need (5 + 3) / 4 = 2 blocks.
// Zero and negative counts give 0, so callers can pass an empty fill as it is.
int64_t ceil4(int64_t v) { return v <= 0 ? 0 : (v + 3) / 4; }

// Puts the four process-wide K/V format settings back on every way out of the K/V set-up.
struct KvFormatGuard {
  // The settings are read when the guard is built, so it has to be declared ahead of the first
  // setter call.
  bool k8v4 = kv_k8v4(), int8 = kv_int8(), k8v5 = kv_k8v5();
  int64_t step = elastic_step();
  ~KvFormatGuard() {
    set_kv_k8v4(k8v4);
    set_kv_int8(int8);
    set_kv_k8v5(k8v5);
    set_elastic_step(step);
  }
};

// A function-local static is built on first use and shared by all drafters in the process.
// init_stores holds it while it works out and logs its K/V line.
std::mutex& kv_line_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// Sizes, allocates and sets up the live K/V, then derives the attention row count from the cells
// in use. It needs g, state, T and slots to be set, and has to run before init_stores, which reads
// kv_state and kv_bytes.
bool MtpDrafter::init_kv(int64_t context_limit, std::string& error) {
  // The bound state's first QSA layer serves as the pattern when its index is in range. Otherwise
  // the pointer is null, the cell count comes from the state itself, and the size query is told
  // that there is no such layer.
  const QsaLayerState* first =
      state->qsa_count > 0 && state->qsa_first < static_cast<int64_t>(state->qsa_layers.size())
          ? &state->qsa_layers[static_cast<size_t>(state->qsa_first)]
          : nullptr;
  const int64_t C = first ? first->cells : state->cells;
  // A value of -1 asks for no ring. A ring is requested only when the context limit is below the
  // cell count.
  int64_t ring_cells = -1;
  if (context_limit > 0 && context_limit < C) {
    // With slots, T = 4 and a limit of 8192, K = (8192 + 4 + 16 + 16447) / 4 + 1 = 6165, so the
    // ring gets 24660 cells, a whole number of blocks. Without slots the same limit gives 8192 + 4
    // * 20 = 8272 cells.
    const int64_t K = (context_limit + 4 + 4 * T + 16447) / 4 + 1;
    ring_cells = slots > 0 ? 4 * K : context_limit + 4 * (T + 16);
  }
  uint64_t bytes = 0;
  {
    KvFormatGuard guard;
    // Read before the next two lines clear both flags. kv_planes reports no copyable planes for
    // either format, so a session that uses one of them gets an int8 draft K/V instead.
    const bool wide = kv_k8v4() || kv_k8v5();
    set_kv_k8v4(false);
    set_kv_k8v5(false);
    if (wide) set_kv_int8(true);
    if (slots > 0) set_elastic_step(0);
    // The second attempt exists only for a failed ring set-up, and it runs with the ring turned
    // off. The byte count is worked out again each time because it depends on ring_cells.
    for (int attempt = 0; attempt < 2; ++attempt) {
      bytes = qsa_layer_bytes(g, C, first == nullptr, ring_cells);
      if (cudaMalloc(&kv, bytes ? bytes : 256) != cudaSuccess) {
        cudaGetLastError();
        kv = nullptr;
        error = "mtp: the K/V state does not fit";
        return false;
      }
      // A nonzero result means success here. On failure the half-built state is released before
      // another try or the error return; on the error return kv keeps its block, which release()
      // frees.
      if (qsa_layer_setup(g, C, kv, kv_state, first, ring_cells) != 0) break;
      kv_state.release();
      if (ring_cells <= 0 || attempt == 1) {
        error = "mtp: state init failed";
        return false;
      }
      platform::log_warning("trevik mtp", "no pinned RAM left for the draft layer's K/V copy; keeping it in VRAM");
      cudaFree(kv);
      kv = nullptr;
      ring_cells = -1;
    }
  }
  // From here on kv_planes hands out planes, and release() knows that kv_state has to be torn
  // down.
  kv_built = true;
  kv_bytes = bytes;
  // The bound state lists this arena but does not take it over: release() removes it from the list
  // before kv_state lets go of it.
  if (kv_state.own_arena) state->arenas.push_back(kv_state.own_arena);
  kv_state.reset(g, nullptr);
  // The reset ran with a null stream, and init creates the draft stream only later, so the wait
  // covers the whole device.
  cudaDeviceSynchronize();
  vram_bytes += bytes;

  // Zero stands for no limit. A limit at or above the cell count restricts nothing and is dropped.
  ctx_limit = context_limit > 0 && context_limit < C ? context_limit : 0;
  // Rounded up to a multiple of 64: a limit of 8100 gives 127 * 64 = 8128 rows.
  attn_rows = ((ctx_limit > 0 ? ctx_limit : C) + 63) / 64 * 64;
  attn_partials = kernels::qsa_attn_partials_size(attn_rows, qsa_shape_from_geometry(g));
  return true;
}

// Fills in base address and block size of each live plane and returns how many there are. Zero
// means that the K/V cannot be copied by blocks, either because it is not set up or because its
// format is K8V4 or K8V5; init_stores then turns the slots off.
int MtpDrafter::kv_planes(std::array<MtpKvPlane, 4>& planes) const {
  planes = {};
  if (!kv_built || kv_state.is_k8v4 || kv_state.is_k8v5) return 0;
  const std::vector<KvPlane> list = qwen4exp::kv_planes(kv_state, g);
  const int n = static_cast<int>(std::min<size_t>(list.size(), 4));
  // The list holds pointers to members, so the base addresses are those kv_state has at the time
  // of the call. Callers fetch them afresh for each operation.
  for (int p = 0; p < n; ++p) planes[p] = {kv_state.*list[static_cast<size_t>(p)].device, list[static_cast<size_t>(p)].block_bytes};
  return n;
}

bool MtpDrafter::init_stores(std::string& error) {
  std::array<MtpKvPlane, 4> planes;
  const int n_planes = kv_planes(planes);
  // An unsuitable K/V layout is no load error. Slots drop to 0, and the other methods then take
  // their solo paths.
  if (slots > 0 && (!(kv_state.mode == kKvWhole || kv_state.mode == kKvRing) || n_planes == 0)) {
    platform::log_warning("trevik mtp", "batch windows need the draft layer's K/V whole or a ring; no drafts there");
    slots = 0;
  }
  uint64_t store_bytes = 0;
  if (slots > 0) {
    // One store per slot plus one more at index slots. That extra store is the live one after
    // set-up, and bind_solo marks it as solo_store -1.
    const size_t n = static_cast<size_t>(slots) + 1;
    stores.resize(n);
    store_fill.assign(n, 0);
    store_blocks.assign(n, live_blocks());
    store_ring.assign(n, 0);
    // This list only grows, so offsets that were already entered survive; prefill adds them to the
    // rope positions.
    if (store_offset.size() < n) store_offset.resize(n, 0);
    // A slot's own context can shrink its store, never enlarge it past the live K/V: 4098 cells
    // become 1025 blocks.
    for (size_t i = 0; i < static_cast<size_t>(slots) && i < slot_context.size(); ++i)
      store_blocks[i] = std::min(ceil4(slot_context[i]), live_blocks());
    // A store needs no more room than the live K/V can hold at once. With 2048 blocks of context
    // and a live ring of 1541, the store keeps 1541, and block b sits at b % 1541.
    const int64_t live_ring = kv_state.mode == kKvRing && kv_state.ring_blocks >= 1 ? kv_state.ring_blocks : live_blocks();
    for (size_t i = 0; i < n; ++i) store_ring[i] = std::min(store_blocks[i], live_ring);
    block_bytes = 0;
    // Within a store, the planes of one block lie next to each other. Planes of 512 and 128 bytes
    // get offsets 0 and 512, and each block takes 640 bytes.
    for (int p = 0; p < n_planes; ++p) {
      plane_offset[static_cast<size_t>(p)] = block_bytes;
      block_bytes += planes[static_cast<size_t>(p)].block_bytes;
    }
    const int64_t extra = 2 * (4 + 2 * T + 32);
    for (size_t i = 0; i < n; ++i) {
      stores[i] = std::make_unique<KvArena>();
      KvArena& a = *stores[i];
      if (!a.init({block_bytes}, store_ring[i], 4, error)) return false;
      a.full_is_unbounded = 1;
      a.extra_cells = extra;
      // With store_no_backing set the arena is not grown to its full size here. The copies
      // therefore ask store_pages how many blocks are really backed and stop there.
      if (!store_no_backing && !a.grow(a.max_pages * 4, error)) return false;
      store_bytes += a.backed_bytes();
    }
    vram_bytes += store_bytes;
    kept_ids.assign(n, {});
    kept_rows.assign(n, nullptr);
    kept_start.assign(n, 0);
    live_store = slots;
  }
  std::lock_guard<std::mutex> lock(kv_line_mutex());
  // The log line gives the bytes in use now and the bytes at full growth. They differ only when
  // the draft layer has an arena of its own, which may be partly backed.
  const uint64_t backed = kv_state.own_arena ? kv_state.own_arena->backed_bytes() : 0;
  const uint64_t now = kv_bytes + store_bytes + backed;
  uint64_t full = kv_bytes + store_bytes;
  if (kv_state.own_arena) full += kv_state.own_arena->bytes_at(KvArena::kUnbounded);
  platform::log_info("trevik load", "kv %s%s%s %llu %lld %llu", "draft", " ", ("cuda" + std::to_string(device)).c_str(),
                     static_cast<unsigned long long>(now), static_cast<long long>(kv_state.cells),
                     static_cast<unsigned long long>(std::max(now, full)));
  return true;
}

// Number of blocks of a store that have memory behind them, capped at its ring. An unknown store
// gives 0, and the test on block_bytes also keeps the division from dividing by zero.
int64_t MtpDrafter::store_pages(int32_t store) const {
  if (block_bytes == 0 || store < 0 || static_cast<size_t>(store) >= stores.size() || !stores[store]) return 0;
  const int64_t backed = static_cast<int64_t>(stores[static_cast<size_t>(store)]->backed_bytes() / block_bytes);
  return std::min(store_ring[static_cast<size_t>(store)], backed);
}

// The index must name an existing store, as neither range nor pointer is checked. An arena without
// pools gives null.
void* MtpDrafter::store_base(int32_t store) const {
  const KvArena& a = *stores[static_cast<size_t>(store)];
  return a.pools.empty() ? nullptr : a.pools[0].base;
}

// Records that the live cells [lo, hi) change. swap_kv writes back only what was marked, so a
// write that is not marked is lost at the next swap.
void MtpDrafter::mark_rows(int64_t lo, int64_t hi) {
  const int64_t h = std::min(hi, kv_state.cells);
  if (lo >= h) return;
  if (dirty_lo >= dirty_hi) {
    dirty_lo = lo;
    dirty_hi = h;
  } else {
    // There is one range, not a list: marking [0, 8) and then [100, 108) leaves [0, 108), and the
    // gap is written back as well.
    dirty_lo = std::min(dirty_lo, lo);
    dirty_hi = std::max(dirty_hi, h);
  }
  if (live_store < 0 || static_cast<size_t>(live_store) >= store_fill.size()) return;
  int64_t& fill = store_fill[static_cast<size_t>(live_store)];
  // The fill grows with new cells but also falls when a write starts well below it, as that means
  // the conversation was cut back. With T = 4 the slack is 80: at fill 1000, marking [900, 904)
  // sets the fill to 904, while [950, 954) leaves it at 1000.
  if (lo + 4 * T + 64 < fill || fill < h) fill = h;
}

// Queues the copy of blocks [first, end) between live planes and a store, or between two stores,
// on the draft stream. Nothing is waited for or returned, so callers check for errors. The range
// must fit the ring on both sides, or later blocks would land on earlier ones.
void MtpDrafter::copy_blocks(int32_t to, bool to_is_live, int32_t from, bool from_is_live, int64_t first, int64_t end,
                             const std::array<MtpKvPlane, 4>& planes, int count) {
  const bool live_ring = kv_state.mode == kKvRing && kv_state.ring_blocks >= 1;
  const auto wrap_of = [&](int32_t s, bool live) -> int64_t {
    if (live) return live_ring ? kv_state.ring_blocks : 0;
    // A wrap of 0 means a straight, unwrapped layout, so an empty store is given 1 instead.
    return std::max<int64_t>(store_ring[static_cast<size_t>(s)], 1);
  };
  const int64_t wrap_to = wrap_of(to, to_is_live), wrap_from = wrap_of(from, from_is_live);
  for (int64_t b = first; b < end;) {
    // Each run ends where either side wraps. Copying blocks 8 to 12 into a ring of 10 takes two
    // runs: blocks 8 and 9 at places 8 and 9, then 10 to 12 at places 0 to 2.
    int64_t run = end - b;
    if (wrap_to > 0) run = std::min(run, wrap_to - b % wrap_to);
    if (wrap_from > 0) run = std::min(run, wrap_from - b % wrap_from);
    for (int p = 0; p < count; ++p) {
      const MtpKvPlane& plane = planes[static_cast<size_t>(p)];
      // Live planes are separate arrays with blocks packed tightly, whereas a store interleaves
      // the planes. The two pitches differ for that reason, and one 2D copy with a row per block
      // moves the whole run of a plane.
      const auto side = [&](int32_t s, bool live, int64_t wrap, uint64_t& pitch) -> uint8_t* {
        const int64_t at = wrap > 0 ? b % wrap : b;
        if (live) {
          pitch = plane.block_bytes;
          return static_cast<uint8_t*>(plane.base) + static_cast<uint64_t>(at) * plane.block_bytes;
        }
        pitch = block_bytes;
        return static_cast<uint8_t*>(store_base(s)) + static_cast<uint64_t>(at) * block_bytes +
               plane_offset[static_cast<size_t>(p)];
      };
      uint64_t dpitch = 0, spitch = 0;
      uint8_t* d = side(to, to_is_live, wrap_to, dpitch);
      const uint8_t* s = side(from, from_is_live, wrap_from, spitch);
      cudaMemcpy2DAsync(d, dpitch, s, spitch, plane.block_bytes, static_cast<size_t>(run), cudaMemcpyDeviceToDevice,
                        stream);
    }
    b += run;
  }
}

// Makes the given store live: the marked part of the current one is written back first, then the
// target's filled blocks are loaded. Both copies go through the same stream, which keeps the load
// from overtaking the write-back.
bool MtpDrafter::swap_kv(int32_t store, std::string& error) {
  core::DeviceScope scope(device);
  if (store == live_store) return true;
  if (slots <= 0 || store < 0 || store > slots) {
    error = "mtp: no such K/V store";
    return false;
  }
  std::array<MtpKvPlane, 4> planes;
  const int n = kv_planes(planes);
  const size_t live = static_cast<size_t>(live_store);
  if (dirty_lo < dirty_hi) {
    // The end is rounded up and the start down, so partly changed blocks travel whole. Only the
    // last ring's worth can be kept: with cells [0, 110) dirty, a fill of 110 and a backed ring of
    // 16 blocks, f is 28 and blocks 12 to 27 are written.
    int64_t f = std::min(store_blocks[live], ceil4(std::min(store_fill[live], dirty_hi)));
    const int64_t pages = store_pages(live_store);
    if (pages < store_ring[live]) f = std::min(f, pages);
    const int64_t lo = std::max(dirty_lo / 4, f - store_ring[live]);
    if (lo < f) copy_blocks(live_store, false, live_store, true, lo, f, planes, n);
  }
  const size_t s = static_cast<size_t>(store);
  // Loads the newest blocks up to the store's fill. Live blocks outside that range still hold what
  // the previous store left there, so the fill decides what is valid.
  int64_t m = std::min(store_blocks[s], ceil4(store_fill[s]));
  const int64_t pages = store_pages(store);
  if (pages < store_ring[s]) m = std::min(m, pages);
  const int64_t lo = std::max<int64_t>(0, m - store_ring[s]);
  if (lo < m) copy_blocks(store, true, store, false, lo, m, planes, n);
  live_store = store;
  // The live K/V now matches its store, so nothing is dirty.
  dirty_lo = dirty_hi = 0;
  if (cudaGetLastError() != cudaSuccess) {
    error = "mtp: swapping the K/V failed";
    return false;
  }
  return true;
}

// Points solo work at a store, and at another session state if one is given; a null state keeps
// the present one.
bool MtpDrafter::bind_solo(int32_t store, NativeState* bound, std::string& error) {
  if (slots > 0) {
    if (!swap_kv(store, error)) return false;
    solo_store = store < slots ? store : -1;
  }
  if (bound != nullptr) solo_state = bound;
  return true;
}

// Hands out the live K/V after swapping in the solo store. A failed swap is only logged, since the
// return type leaves no room for an error.
QsaLayerState& MtpDrafter::ensure_store() {
  std::string error;
  if (slots > 0 && !swap_kv(solo_kv(), error)) platform::log_error("trevik mtp", "%s", error.c_str());
  return kv_state;
}

// Runs the rows that keep_rows put aside through the draft layer, making their store live on the
// way. With nothing kept it returns true without swapping, so callers that need the store live
// must swap themselves.
bool MtpDrafter::flush_store(int32_t store, std::string& error) {
  if (store < 0 || static_cast<size_t>(store) >= kept_ids.size() || kept_ids[static_cast<size_t>(store)].empty())
    return true;
  std::vector<int32_t> taken;
  // The list is emptied before the run, so the same rows are not run twice, and the local copy
  // keeps the ids alive for prefill.
  taken.swap(kept_ids[static_cast<size_t>(store)]);
  if (!swap_kv(store, error)) return false;
  return prefill(kept_rows[static_cast<size_t>(store)], taken.data(), static_cast<int64_t>(taken.size()),
                 kept_start[static_cast<size_t>(store)], error);
}

// Puts a window's rows and ids aside instead of running them at once, which saves a swap per
// window. The copy is only queued, so rows on the card must stay unchanged until the draft stream
// has run it.
bool MtpDrafter::keep_rows(int32_t store, const float* rows, const int32_t* token_ids, int64_t count,
                           int64_t position, std::string& error) {
  core::DeviceScope scope(device);
  if (slots <= 0 || store < 0 || store > slots) {
    error = "mtp: no such K/V store";
    return false;
  }
  const size_t s = static_cast<size_t>(store);
  const int64_t kept = static_cast<int64_t>(kept_ids[s].size());
  // Kept rows must form one unbroken run of at most 32. With 30 rows kept from position 100, two
  // more at 130 still fit, while three more, or any other position, flush first.
  if (kept > 0 && (position != kept_start[s] + kept || count + kept >= 33))
    if (!flush_store(store, error)) return false;
  // More rows than the buffer holds run straight away. The explicit swap is needed because
  // flush_store does not swap when nothing was kept.
  if (count > 32) {
    if (!flush_store(store, error) || !swap_kv(store, error)) return false;
    return prefill(rows, token_ids, count, position, error);
  }
  if (count <= 0) return true;
  if (kept_ids[s].empty()) kept_start[s] = position;
  const uint64_t row = row_floats();
  // The rows may lie on another card (the last stage of a layer split): the driver picks the copy.
  if (cudaMemcpyAsync(kept_rows[s] + kept_ids[s].size() * row, rows, static_cast<size_t>(count) * row * 4,
                      cudaMemcpyDefault, stream) != cudaSuccess) {
    cudaGetLastError();
    error = "mtp: keeping the window rows failed";
    return false;
  }
  // The ids are added only after the copy was accepted, so their count also tells where the next
  // rows go in the buffer.
  kept_ids[s].insert(kept_ids[s].end(), token_ids, token_ids + count);
  return true;
}

// Copies up to 256 rows into the drafter's own buffer and returns that buffer. Each call writes
// from its start, so the earlier result is overwritten.
const float* MtpDrafter::keep_rows_from(const float* rows, int64_t count, std::string& error) {
  core::DeviceScope scope(device);
  if (!row_copy || count > 256 || count < 0) {
    error = "mtp: no room to keep the window rows";
    return nullptr;
  }
  // From the card the window's last stage ran on, which may be another one.
  if (count > 0 && cudaMemcpyAsync(row_copy, rows, static_cast<size_t>(count) * row_floats() * 4, cudaMemcpyDefault,
                                   stream) != cudaSuccess) {
    cudaGetLastError();
    error = "mtp: keeping the window rows failed";
    return nullptr;
  }
  return row_copy;
}

// Copies the first cells of one store to another without a swap of its own; either side may be the
// live one, in which case the live planes are used directly. It waits for the copies before
// returning.
bool MtpDrafter::copy_kv(int32_t from, int32_t to, int64_t positions, std::string& error) {
  core::DeviceScope scope(device);
  if (slots <= 0 || from == to) return true;
  if (from < 0 || from > slots || to < 0 || to > slots) {
    error = "mtp: no such K/V store";
    return false;
  }
  // The source has to include its kept rows, and this flush may make it live, so the live flags
  // are read afterwards. The target's kept rows are dropped because its content is being replaced.
  if (!flush_store(from, error)) return false;
  kept_ids[static_cast<size_t>(to)].clear();
  const bool from_live = from == live_store, to_live = to == live_store;
  const size_t f = static_cast<size_t>(from), t = static_cast<size_t>(to);
  // The end block is bounded by both capacities and the window by the rings of the sides that are
  // not live. For 1000 positions gb is 250; from a stored ring of 100 blocks into the live K/V,
  // blocks 150 to 249 are copied.
  int64_t gb = std::min({store_blocks[f], store_blocks[t], ceil4(positions)});
  if (!from_live && store_pages(from) < store_ring[f]) gb = std::min(gb, store_pages(from));
  if (!to_live && store_pages(to) < store_ring[t]) gb = std::min(gb, store_pages(to));
  int64_t w = gb;
  if (!from_live) w = std::min(w, store_ring[f]);
  if (!to_live) w = std::min(w, store_ring[t]);
  std::array<MtpKvPlane, 4> planes;
  const int n = kv_planes(planes);
  const int64_t lo = std::max<int64_t>(0, gb - w);
  if (lo < gb) copy_blocks(to, to_live, from, from_live, lo, gb, planes, n);
  // A live target has new content that its store lacks, so it is marked for write-back. The exact
  // fill is set after this call, which adjusts the fill by its own rule.
  if (to_live) mark_rows(0, positions);
  store_fill[t] = std::min({positions, kv_state.cells, 4 * store_blocks[t]});
  if (cudaStreamSynchronize(stream) != cudaSuccess || cudaGetLastError() != cudaSuccess) {
    error = "mtp: copying the K/V failed";
    return false;
  }
  return true;
}

// Saves the newest blocks of the live ring to its host planes and waits for them. When the K/V is
// no ring, or there are no slots, there is nothing to do and it succeeds.
bool MtpDrafter::save_ring(std::string& error) {
  core::DeviceScope scope(device);
  if (kv_state.mode != kKvRing || slots <= 0) return true;
  const int kind = kv_state.storage_kind();
  if (kind < 0) {
    platform::log_error("trevik", "qsa_kv_format: a hybrid K8V4 state must never reach the block movers");
    std::exit(1);
  }
  const size_t live = static_cast<size_t>(live_store);
  const int64_t c = std::min(ceil4(store_fill[live]), store_blocks[live]);
  const int64_t n = std::max<int64_t>(0, c - store_ring[live]);
  if (n < c)
    kernels::kv_stream_ring_save(kv_state.attn_pools(), kv_state.host_planes, kind, n, c, kv_state.ring_blocks,
                                 qsa_shape_from_geometry(g), stream);
  if (cudaStreamSynchronize(stream) != cudaSuccess || cudaGetLastError() != cudaSuccess) {
    error = "mtp: saving the draft ring failed";
    return false;
  }
  return true;
}

// Writes one store's K/V into a snapshot. A store that is not live may need a swap to flush its
// kept rows, so the live store is remembered and put back at the end.
bool MtpDrafter::save_kv(int32_t store, int64_t positions, core::KvCells& cells, std::string& error) {
  core::DeviceScope scope(device);
  // The snapshot's reads are blocking copies outside the draft stream: its queued K/V writes and
  // block copies land first.
  if (stream && cudaStreamSynchronize(stream) != cudaSuccess) {
    cudaGetLastError();
    error = "mtp: saving the K/V failed";
    return false;
  }
  if (slots <= 0) return QsaLayerState::save_snapshot(cells, kv_state, g, positions, false, error);
  if (store < 0 || store > slots) {
    error = "mtp: no such K/V store";
    return false;
  }
  const int32_t remembered = live_store;
  const size_t s = static_cast<size_t>(store);
  bool ok = true;
  if (!kept_ids[s].empty()) {
    // The whole live conversation is written back at the next swap.
    mark_rows(0, store_fill[static_cast<size_t>(live_store)]);
    ok = flush_store(store, error);
  }
  // The flush above may have made the store live, so this is tested only now. The ring's blocks
  // have to reach the host planes before the snapshot is taken.
  if (ok && store == live_store) ok = save_ring(error);
  if (ok && stream && cudaStreamSynchronize(stream) != cudaSuccess) {
    cudaGetLastError();
    error = "mtp: saving the K/V failed";
    ok = false;
  }
  if (ok) ok = QsaLayerState::save_snapshot(cells, kv_state, g, positions, false, error);
  if (ok && store != live_store) {
    // The store's own blocks replace the live data the snapshot laid out.
    std::array<MtpKvPlane, 4> planes;
    const int n = kv_planes(planes);
    int64_t gb = std::min({store_ring[s], store_blocks[s], ceil4(positions)});
    if (store_pages(store) < store_ring[s]) gb = std::min(gb, store_pages(store));
    std::vector<uint8_t> staging;
    for (int64_t b = std::max<int64_t>(0, gb - store_ring[s]); b < gb && ok; ++b) {
      const uint8_t* block = static_cast<const uint8_t*>(store_base(store)) +
                             static_cast<uint64_t>(b % std::max<int64_t>(store_ring[s], 1)) * block_bytes;
      // A store interleaves its planes, but the snapshot has one part per plane. Each piece goes
      // through host memory to offset b * bytes: block 3 of a 512-byte plane lands at 1536.
      for (int p = 0; p < n && ok; ++p) {
        const uint64_t bytes = planes[static_cast<size_t>(p)].block_bytes;
        staging.resize(bytes);
        ok = cudaMemcpy(staging.data(), block + plane_offset[static_cast<size_t>(p)], bytes, cudaMemcpyDeviceToHost) ==
                 cudaSuccess &&
             cells.parts[static_cast<size_t>(p)].write(static_cast<uint64_t>(b) * bytes, staging.data(), bytes);
      }
    }
    if (!ok) {
      cudaGetLastError();
      error = "mtp: saving the K/V failed";
    }
  }
  if (live_store != remembered) {
    std::string back;
    if (!swap_kv(remembered, back)) {
      error = back;
      return false;
    }
  }
  return ok;
}

// Runs the draft layer over the rows to fill the K/V that is live at the moment, so the caller
// must have swapped in the right store. It returns only after the stream has finished.
bool MtpDrafter::prefill(const float* rows, const int32_t* token_ids, int64_t count, int64_t position,
                         std::string& error) {
  core::DeviceScope scope(device);
  mark_rows(position, position + count);
  const auto started = std::chrono::steady_clock::now();
  const auto done = [&](bool ok) {
    prefill_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    return ok;
  };
  const uint64_t rowf = row_floats();
  // Only the extra store skips old prompt rows that lie beyond the context limit. With prompt_end
  // 10000 and a limit of 8192 the border is 1744; a chunk is skipped only if it ends at or before
  // it, so one that straddles the border runs whole.
  const int64_t skip_before =
      live_store == slots && ctx_limit > 0 && prompt_end > 0 ? prompt_end - ctx_limit - 64 : 0;
  if (count <= 0) return done(true);
  const int64_t hq = g.heads;
  // Each row needs one id, four quad values and one rope value per head. They lie in three
  // consecutive blocks: for 10 rows and 3 heads, ids start at 0, quads at 10 and rope values at
  // 50, 80 values in all.
  const uint64_t values = static_cast<uint64_t>((5 + hq) * count);
  if (prefill_values < values) {
    // The buffer is reused and only grows. Pointer and size are cleared before the new allocation,
    // so a failure cannot leave a stale size behind.
    if (prefill_inputs) cudaFree(prefill_inputs);
    prefill_inputs = nullptr;
    prefill_values = 0;
    if (cudaMalloc(reinterpret_cast<void**>(&prefill_inputs), values * 4) != cudaSuccess) {
      cudaGetLastError();
      prefill_inputs = nullptr;
      error = "mtp prefill: the input records do not fit";
      return done(false);
    }
    prefill_values = values;
  }
  const int32_t offset =
      live_store >= 0 && static_cast<size_t>(live_store) < store_offset.size() ? store_offset[static_cast<size_t>(live_store)] : 0;
  std::vector<int32_t> records(static_cast<size_t>(values));
  int32_t* quad = records.data() + count;
  int32_t* rope = quad + 4 * count;
  for (int64_t r = 0; r < count; ++r) {
    records[static_cast<size_t>(r)] = token_ids[r];
    const int32_t q = static_cast<int32_t>(position + r);
    quad[4 * r] = q;
    // Position 7 gives the quad 7, 8, 2, 8. The store's offset goes into the rope values only; the
    // quads keep the plain position, which is also the cell index.
    quad[4 * r + 1] = q + 1;
    quad[4 * r + 2] = (q + 1) / 4;
    quad[4 * r + 3] = q + 1;
    for (int64_t h = 0; h < hq; ++h) rope[r * hq + h] = q + offset;
  }
  if (cudaMemcpyAsync(prefill_inputs, records.data(), values * 4, cudaMemcpyHostToDevice, stream) != cudaSuccess) {
    cudaGetLastError();
    error = "mtp prefill: the input records upload failed";
    return done(false);
  }
  // The host records must outlive the upload.
  if (cudaStreamSynchronize(stream) != cudaSuccess) {
    error = std::string("mtp prefill: ") + cudaGetErrorString(cudaGetLastError());
    return done(false);
  }
  const int32_t* d_ids = prefill_inputs;
  const int32_t* d_quads = d_ids + count;
  const int32_t* d_rope = d_quads + 4 * count;
  const int64_t chunk = std::min<int64_t>(T, 8);
  for (int64_t start = 0; start < count;) {
    // Chunks hold at most min(T, 8) rows and share the same input buffers. Stream order keeps the
    // next chunk's copies behind the pass that still reads them.
    const int64_t n = std::min(count - start, chunk);
    if (position + start + n <= skip_before) {
      start += n;
      continue;
    }
    if (!layer_pass) {
      error = "mtp prefill: the draft-layer pass is not set up";
      return done(false);
    }
    const auto copy = [&](void* dst, const void* src, uint64_t bytes, cudaMemcpyKind kind = cudaMemcpyDeviceToDevice) {
      return cudaMemcpyAsync(dst, src, bytes, kind, stream) == cudaSuccess;
    };
    // The rows may be a prompt reader's on another card (the last stage of a layer split).
    if (!copy(ids_d, d_ids + start, static_cast<uint64_t>(n) * 4) ||
        !copy(quads_d, d_quads + 4 * start, static_cast<uint64_t>(n) * 16) ||
        !copy(rope_d, d_rope + start * hq, static_cast<uint64_t>(n * hq) * 4) ||
        !copy(rows_d, rows + static_cast<uint64_t>(start) * rowf, static_cast<uint64_t>(n) * rowf * 4,
              cudaMemcpyDefault)) {
      error = std::string("mtp prefill: ") + cudaGetErrorString(cudaGetLastError());
      return done(false);
    }
    if (!layer_pass(n, error)) return done(false);
    start += n;
  }
  if (cudaStreamSynchronize(stream) != cudaSuccess) {
    error = std::string("mtp prefill: ") + cudaGetErrorString(cudaGetLastError());
    return done(false);
  }
  return done(true);
}

// For callers that have not swapped: it brings in the solo store first, which prefill itself does
// not do.
bool MtpDrafter::prefill_checked(const float* rows, const int32_t* token_ids, int64_t count, int64_t position,
                                 std::string& error) {
  if (slots > 0 && !swap_kv(solo_kv(), error)) return false;
  return prefill(rows, token_ids, count, position, error);
}

}  // namespace trevik::models::qwen4exp
