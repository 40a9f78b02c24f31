// The inkling2 session's creation, teardown and caches: the per-model `Shared` record with the
// forward buffers of each card, the session's streams, events, arenas and per-visit caches, and
// the growth and trim of the full-attention caches against the model's KV pool.
#include "models/inkling2/session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kernels/experts/native_expert_layout.h"
#include "platform/fatal.h"
#include "platform/gpu/vmm.h"
#include "platform/gpu/window_sync.h"
#include "platform/log.h"

namespace trevik::models::inkling2 {
namespace {

constexpr const char* kTag = "trevik inkling2";
constexpr uint64_t kStateBytes = 0x13000;  // each of a cache's two state buffers
constexpr int32_t kPairLimit = 4096;       // routed pairs the routing plan takes in one window

// The 16-byte floor comes before the rounding, so even an empty request takes a full 256-byte
// step: 0 gives 256, 300 gives 512. Arena sums and arena takes both use this, which keeps them in
// step.
uint64_t round256(uint64_t n) { return (std::max<uint64_t>(n, 16) + 255) / 256 * 256; }

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

// Sixteen rows per session up to 320, then cut so that rows times experts per row stays within the
// routing plan's pairs. With 8 sessions and 48 experts used, 128 rows fall to 4096 / 48 = 85,
// rounded down to 80, which makes 3840 pairs.
int32_t session_rows_for(int32_t sessions, int32_t used) {
  int32_t r = sessions < 2 ? 16 : std::min(16 * sessions, 320);
  // Dividing by 16 and multiplying back keeps the count a multiple of 16, and the inner max keeps
  // it from reaching zero when many experts are used.
  if (used > 0) r = std::min(r, std::max(kPairLimit / used / 16 * 16, 16));
  return r;
}

// Doubles from 1024 until the span covers positions 0 to `last`: a last position of 1500 needs
// 1501 cells and gets 2048.
int64_t window_span(int64_t last, int32_t rows, bool kv_int8) {
  int64_t span = 1024;
  while (span < last + 1) span *= 2;
  // A single-row window over int8 caches never gets a span of exactly 32768. A last position of
  // 32766 needs 32767 cells and gets exactly that many; 32767 needs one more and moves up to
  // 65536.
  if (rows == 1 && kv_int8 && span == 32768) span = last + 1 < 32768 ? 32767 : 65536;
  return span;
}

// Bytes one position takes in one plane, keys or values, so a cache costs twice this per position.
// The order of the tests matters if more than one flag is set: nvfp4 wins over fp8, and fp8 over
// int8. Only nvfp4 tells sliding caches from full ones.
uint64_t plane_position_bytes(const InklingModel& m, bool sliding) {
  if (m.kv_nvfp4) return sliding ? 1024 : 640;
  if (m.kv_fp8) return 1024;
  if (m.kv_int8) return 1152;
  return 2048;
}

// Byte sizes of the scratch entries, by index. `make_scratch` allocates entries 0 to 48 from this
// table, so a size and the kernel that uses the entry must change together. R is the model's row
// count, not the rows of one window, because the sessions share these buffers.
std::array<uint64_t, 52> scratch_sizes(const InklingGeometry& g, int32_t rows, int64_t context) {
  const uint64_t W = static_cast<uint64_t>(g.width), R = static_cast<uint64_t>(rows);
  const uint64_t E = static_cast<uint64_t>(g.expert_count), K = static_cast<uint64_t>(g.expert_used);
  const uint64_t F = static_cast<uint64_t>(g.expert_ff), V = static_cast<uint64_t>(g.n_vocab);
  const uint64_t P = g.visits.size();
  const uint64_t C = static_cast<uint64_t>(context), S = static_cast<uint64_t>(g.sliding_window);
  std::array<uint64_t, 52> b{};
  for (int i = 0; i <= 8; ++i) b[i] = W * R * 4;
  b[9] = W * R * 12;
  b[10] = static_cast<uint64_t>(g.loop_end - g.loop_start) * R * W * 16;
  b[11] = (1280 * static_cast<uint64_t>(g.loop_gate_rank) + 5898240) * 4;
  b[12] = W * R * 4;
  b[13] = R * 34656;
  b[14] = R * 12288;
  b[15] = R * 1536;
  b[16] = R * 96;
  for (int i = 17; i <= 19; ++i) b[i] = W * R * 4;
  // The longer of context and sliding window is counted in steps of 64 positions and held between
  // 32 and 64 steps. A context of 3000 with a smaller sliding window gives 47 steps, so 47 * 12480
  // bytes per row; beyond 4096 positions the size stops growing.
  b[20] = R * std::clamp<uint64_t>(ceil_div(std::max(C, S), 64), 32, 64) * 12480;
  // The division comes first, so this counts whole groups of 32 values at 36 bytes each; the width
  // has to be a multiple of 32 for the size to cover a row.
  for (int i = 21; i <= 23; ++i) b[i] = W / 32 * 36 * R;
  for (int i = 24; i <= 26; ++i) b[i] = W * R * 4;
  b[27] = W * R * 2;
  b[28] = 3072 / 32 * 36 * R;
  b[29] = R * E * 4;
  b[30] = b[31] = R * K * 4;
  b[32] = R * K * 8;
  b[33] = R * K * 4 + 8;
  b[34] = 16;
  b[35] = b[36] = R * K * 4;
  const uint64_t n = R * K;
  // One part holds each routed pair's F values in groups of 128 at 144 bytes, followed by three
  // parts of F floats per pair. Each part is rounded to 256 bytes by itself, so the sum covers
  // parts that start on 256-byte offsets.
  const uint64_t intermediate = round256(n * ceil_div(F, 128) * 144) + 3 * round256(n * F * 4);
  b[37] = std::max(intermediate, 2 * R * K * F);
  b[38] = 9216;
  b[39] = R * K * W * 4;
  b[40] = P * W * 8;
  b[41] = P * 32;
  b[42] = E < 2 ? 16 : E * 8;
  b[43] = 32;
  b[44] = b[45] = 16;
  b[46] = R * 524 + ceil_div(V, 2048) * R * 528;
  b[47] = R * V * 4;
  // Two arrays of 4 bytes per row plus a 276-byte tail, which `make_scratch` exposes as entries 49
  // to 51. With 16 rows that is 404 bytes.
  b[48] = R * 8 + 276;
  b[49] = b[50] = b[51] = 0;  // views into entry 48
  // Keeps a size that works out to zero, such as entry 10 when the loop is empty, from reaching
  // the allocator, where a null pointer would be taken for lack of memory. The three views stay at
  // 0.
  for (int i = 0; i < 49; ++i) b[i] = std::max<uint64_t>(b[i], 16);
  return b;
}

// ---- Shared ----

Shared::~Shared() {
  // Goes first, while the scratch and the pinned hand-off rows still exist.
  cpu_experts.reset();
  int current = -1;
  // The caller's current card is put back at the end. If the query fails, `current` stays -1 and
  // no card is restored.
  cudaGetDevice(&current);
  // The list also holds the drafter's feature buffer that `Session::init` appends, so that buffer
  // lives as long as this record and not as long as the session that made it.
  for (const Allocation& a : allocations) {
    cudaSetDevice(a.device);
    cudaFree(a.address);
  }
  allocations.clear();
  if (handoff_rows != nullptr) cudaFreeHost(handoff_rows);
  if (current >= 0) cudaSetDevice(current);
}

// Allocates on whatever card is current, so the caller must have selected `device` first; the
// argument is only recorded. Each pointer goes into `allocations` as soon as it exists, so after a
// failure halfway the destructor still frees the earlier ones.
bool Shared::make_scratch(InklingModel& m, Scratch& s, int32_t device, bool main_card, std::string& error) {
  (void)main_card;
  s.device = device;
  const std::array<uint64_t, 52> sizes = scratch_sizes(m.pack.geometry, rows, m.context_limit);
  for (int i = 0; i < 49; ++i) {
    void* p = nullptr;
    if (cudaMalloc(&p, sizes[static_cast<size_t>(i)]) != cudaSuccess || p == nullptr) {
      // Clears the runtime's stored error, so that a later check does not report this failure as
      // its own.
      cudaGetLastError();
      error = "out of device memory for the sessions' scratch";
      return false;
    }
    allocations.push_back({device, p});
    s.entry[i] = p;
  }
  // Entries 49 to 51 point into entry 48 at offsets 0, 4 * rows and 8 * rows; with 16 rows these
  // are 0, 64 and 128. They are not in `allocations`, since freeing them would free part of
  // another block.
  char* record = static_cast<char*>(s.entry[48]);
  s.entry[49] = record;
  s.entry[50] = record + 4 * static_cast<uint64_t>(rows);
  s.entry[51] = record + 8 * static_cast<uint64_t>(rows);
  if (cudaMemset(s.entry[38], 0, sizes[38]) != cudaSuccess) {
    cudaGetLastError();
    error = "out of device memory for the sessions' scratch";
    return false;
  }
  return true;
}

// The main card must be current on entry. `n` is the largest number of needs in any segment of the
// visit plan and sizes the hand-off rows between the two cards.
bool Shared::init(InklingModel& m, cudaStream_t stream, int32_t n, std::string& error) {
  (void)stream;
  rows = m.session_rows();
  if (!make_scratch(m, scratch[0], m.main_device, true, error)) return false;
  if (m.split_layer > 0) {
    cudaSetDevice(m.second_device);
    const bool ok = make_scratch(m, scratch[1], m.second_device, false, error);
    // The main card is selected again before the result is looked at, so a failure does not leave
    // the second card current for the caller.
    cudaSetDevice(m.main_device);
    if (!ok) return false;
    handoff_n = n;
    handoff_stride = n + 4;
    // With a width of 1024, n = 3 and 16 rows this is 1024 * 7 * 16 * 4 = 458752 bytes.
    const uint64_t bytes = static_cast<uint64_t>(m.pack.geometry.width) * static_cast<uint64_t>(n + 4) *
                           static_cast<uint64_t>(rows) * sizeof(float);
    void* p = nullptr;
    // Portable pinning makes the rows count as page-locked for both cards, not just for the one
    // that is current now.
    if (cudaHostAlloc(&p, bytes, cudaHostAllocPortable) != cudaSuccess) {
      cudaGetLastError();
      error = "cannot pin the layer split's hand-off rows";
      return false;
    }
    handoff_rows = static_cast<float*>(p);
  }
  cpu_experts = CpuExperts::make(m, error);
  // A null result alone is no failure: it is one only when an error text comes with it. For that
  // reason `error` must be empty when this is called.
  if (!cpu_experts && !error.empty()) return false;
  return true;
}

// ---- Session ----

int32_t InklingModel::session_rows() const {
  // Takes the configured slots, not the sessions now open, so every session of a model gets the
  // same row count as the shared scratch. Zero slots count as one.
  return session_rows_for(std::max(request.slots, 1), pack.geometry.expert_used);
}

std::unique_ptr<Session> Session::make(InklingModel& m, std::string& error) {
  auto s = std::make_unique<Session>(m);
  // When `init` fails, the destructor runs on a partly built session, so it has to cope with
  // handles and buffers that were never created.
  if (!s->init(error)) return nullptr;
  return s;
}

// Keeps a reference and a pointer into the model, which must therefore outlive the session.
Session::Session(InklingModel& m) : model_(m), geometry_(&m.pack.geometry) {}

// Expects the main card to be current. After the first failure the `ok &&` chain creates nothing
// more, and the destructor destroys the handles that are not null.
bool Session::make_streams(std::string& error) {
  bool ok = cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking) == cudaSuccess;
  CardLane& l = lanes_[0];
  l.device = model_.main_device;
  // The same handle as `stream_`, not a second stream; the destructor must destroy it only once.
  l.stream = stream_;
  for (cudaStream_t* s : {&l.side_a, &l.side_b, &l.fill_stream})
    ok = ok && cudaStreamCreateWithFlags(s, cudaStreamNonBlocking) == cudaSuccess;
  for (cudaEvent_t& e : side_events_) ok = ok && cudaEventCreateWithFlags(&e, cudaEventDisableTiming) == cudaSuccess;
  if (!ok) {
    cudaGetLastError();
    error = "cannot create a stream";
    return false;
  }
  // The main lane borrows its events from `side_events_`, which owns them. The second card's lane,
  // in contrast, owns its events itself.
  l.side_a_start = side_events_[0];
  l.side_a_done = side_events_[1];
  l.side_b_input = side_events_[2];
  l.side_b_start = side_events_[3];
  l.side_b_done = side_events_[4];
  l.fill_start = side_events_[5];
  l.fill_done = side_events_[6];
  return true;
}

// Hands out memory on the current card, first from an arena of that card with enough left,
// otherwise by an allocation of its own that the destructor frees. Arena pieces are not freed
// singly. Once `ok` is false every later call returns null, so a caller can make a run of calls
// and test `ok` once at the end.
void* Session::take_device(uint64_t bytes, bool& ok) {
  if (!ok) return nullptr;
  int device = -1;
  cudaGetDevice(&device);
  const uint64_t need = round256(bytes);
  for (Arena& a : arenas_) {
    if (a.device != device || a.left < need) continue;
    void* p = reinterpret_cast<void*>(a.next);
    // Advances by the rounded size, so offsets within the arena stay multiples of 256: a request
    // for 300 bytes uses up 512.
    a.next += need;
    a.left -= need;
    return p;
  }
  void* p = nullptr;
  if (cudaMalloc(&p, std::max<uint64_t>(bytes, 16)) != cudaSuccess || p == nullptr) {
    cudaGetLastError();
    ok = false;
    return nullptr;
  }
  device_allocs_.push_back({device, p});
  return p;
}

bool Session::init(std::string& error) {
  InklingModel& m = model_;
  const InklingGeometry& g = *geometry_;
  // With a pool, the caches start without the full context and grow on request. Without one, the
  // whole context is backed before `init` returns.
  const bool pooled = m.request.kv_pool != 0;
  const bool split = m.split_layer > 0;
  cudaSetDevice(m.main_device);
  if (!make_streams(error)) return false;

  if (!ForwardBlocks::plan(g, blocks_, error)) return false;
  // The plan is cut by card as well as by block; the largest `needs` among its segments later
  // sizes the hand-off rows.
  std::vector<int32_t> card_of_layer(static_cast<size_t>(g.block_count), 0);
  for (int32_t l = 0; l < g.block_count; ++l) card_of_layer[static_cast<size_t>(l)] = m.on_second_card(l) ? 1 : 0;
  visit_plan_ = ForwardBlocks::segments(g, blocks_, card_of_layer);

  if (split) {
    CardLane& l = lanes_[1];
    l.device = m.second_device;
    l.big_l2 = 1;
    cudaSetDevice(m.second_device);
    bool ok = true;
    for (cudaStream_t* s : {&l.stream, &l.side_a, &l.side_b, &l.fill_stream})
      ok = ok && cudaStreamCreateWithFlags(s, cudaStreamNonBlocking) == cudaSuccess;
    // These events belong to the second card, `handoff_events_[2]` among them; the first two
    // hand-off events are created on the main card below. The destructor follows the same split.
    for (cudaEvent_t* e : {&l.side_a_start, &l.side_a_done, &l.side_b_input, &l.side_b_start, &l.side_b_done,
                           &l.fill_start, &l.fill_done, &l.handoff, &handoff_events_[2]})
      ok = ok && cudaEventCreateWithFlags(e, cudaEventDisableTiming) == cudaSuccess;
    cudaSetDevice(m.main_device);
    for (cudaEvent_t* e : {&handoff_events_[0], &handoff_events_[1]})
      ok = ok && cudaEventCreateWithFlags(e, cudaEventDisableTiming) == cudaSuccess;
    if (!ok) {
      cudaGetLastError();
      error = "cannot create the second card's streams";
      return false;
    }
    lanes_[0].handoff = handoff_events_[0];
  }

  // The arenas: the per-visit caches and buffers of each card, and the main card's records.
  const uint64_t W = static_cast<uint64_t>(g.width);
  const uint64_t B = static_cast<uint64_t>(g.block_count), E = static_cast<uint64_t>(g.expert_count);
  const uint64_t P = g.visits.size(), K = static_cast<uint64_t>(g.expert_used);
  const int64_t C = m.context_limit;
  // A sliding cache needs no more rows than the context or the window, whichever is smaller, plus
  // 16. A context of 8192 with a window of 512 gives 528.
  const int64_t ring_rows = std::min<int64_t>(C, g.sliding_window) + 16;
  // Heat is tracked only when experts spill and no positive expert cache size was requested. The
  // heat buffers stay null otherwise, and later code tests `heat_` for that.
  const bool heat = m.spill_active && m.request.expert_cache <= 0;
  const uint64_t R = static_cast<uint64_t>(m.session_rows());
  // This adds up what the `take_device` calls below will ask for, so a new buffer belongs in both
  // places. The sum need not be exact: visits that share a cache are counted once each, and a
  // request that no longer fits gets its own allocation.
  uint64_t arena_bytes[2] = {0, 0};
  for (const Visit& v : g.visits) {
    const int card = m.on_second_card(v.layer) ? 1 : 0;
    if (g.window_pattern[static_cast<size_t>(v.layer)])
      arena_bytes[card] += 2 * round256(static_cast<uint64_t>(ring_rows) * plane_position_bytes(m, true));
    arena_bytes[card] += 2 * round256(76 * W) + 2 * kStateBytes;
  }
  // In pool mode the counters and records stay out of the arenas, which then lie inside
  // `kv_arrays_`; they get plain allocations instead, because `init` clears them right away.
  if (!pooled) {
    arena_bytes[0] += round256(B * E * 4) + round256(P * 64) + round256(P * 4) + 256;
    if (heat) arena_bytes[0] += round256(B * E * 4) + round256(P * K * R * 4) + round256(P * 4);
    if (split) arena_bytes[1] += round256(B * E * 4) + round256(P * 64) + round256(P * 4);
  }
  for (int card = 0; card < 2; ++card) {
    // Without a layer split no visit falls on the second card, so its sum is zero and nothing is
    // allocated there.
    if (arena_bytes[card] == 0) continue;
    const int32_t device = m.device_of(card == 1);
    cudaSetDevice(device);
    void* base = nullptr;
    if (pooled) {
      base = kv_arrays_[card].add_bytes(arena_bytes[card], error);
      if (base == nullptr) return false;
    } else {
      if (cudaMalloc(&base, arena_bytes[card]) != cudaSuccess || base == nullptr) {
        cudaGetLastError();
        cudaSetDevice(m.main_device);
        error = "out of device memory for the session";
        return false;
      }
      device_allocs_.push_back({device, base});
    }
    arenas_[card] = {device, reinterpret_cast<uint64_t>(base), arena_bytes[card]};
  }

  // One cache per cache index of the visit list.
  int32_t cache_count = 0;
  // Cache indices may repeat between visits, so the count is the highest index plus one, not the
  // number of visits.
  for (const Visit& v : g.visits) cache_count = std::max(cache_count, v.cache + 1);
  caches_.assign(static_cast<size_t>(cache_count), KvCache{});
  cache_card_.assign(static_cast<size_t>(cache_count), 0);
  std::vector<bool> made(static_cast<size_t>(cache_count), false);
  bool ok = true;
  for (const Visit& v : g.visits) {
    const size_t c = static_cast<size_t>(v.cache);
    // The first visit that names a cache decides its card, its kind and its rows. Later visits of
    // the same cache only reuse it, so they have to agree on these.
    if (made[c]) continue;
    made[c] = true;
    const int card = m.on_second_card(v.layer) ? 1 : 0;
    cache_card_[c] = card;
    cudaSetDevice(m.device_of(card == 1));
    KvCache& kv = caches_[c];
    kv.sliding = g.window_pattern[static_cast<size_t>(v.layer)];
    kv.rows = kv.sliding ? ring_rows : C;
    const uint64_t plane = plane_position_bytes(m, kv.sliding);
    if (kv.sliding) {
      kv.k = take_device(static_cast<uint64_t>(kv.rows) * plane, ok);
      kv.v = take_device(static_cast<uint64_t>(kv.rows) * plane, ok);
    } else if (ok) {
      // Full-attention planes are set up for the whole context, but their memory is backed by
      // `grow_caches`. Sliding caches have a fixed size and come from the arena.
      kv.k = kv_arrays_[card].add(plane, C, error);
      kv.v = kv.k != nullptr ? kv_arrays_[card].add(plane, C, error) : nullptr;
      if (kv.v == nullptr) {
        cudaSetDevice(m.main_device);
        return false;
      }
    }
    kv.state[0] = take_device(kStateBytes, ok);
    kv.state[1] = take_device(kStateBytes, ok);
    kv.width[0] = take_device(76 * W, ok);
    kv.width[1] = take_device(76 * W, ok);
  }
  cudaSetDevice(m.main_device);
  // Closes the pool-backed arenas, so the takes below fall through to plain allocations.
  if (pooled)
    for (Arena& a : arenas_) a.left = 0;
  if (!ok) {
    error = "out of device memory for the session";
    return false;
  }

  if (split) {
    CardLane& l = lanes_[1];
    cudaSetDevice(m.second_device);
    l.lookup_counts = take_device(B * E * 4, ok);
    l.visit_records = take_device(P * 64, ok);
    l.read_ahead = take_device(P * 4, ok);
    if (ok) {
      cudaMemset(l.lookup_counts, 0, B * E * 4);
      cudaMemset(l.read_ahead, 0, P * 4);
      // In pool mode the state buffers lie in the pool's arrays and are not cleared here.
      if (!pooled)
        for (size_t c = 0; c < caches_.size(); ++c)
          if (cache_card_[c] == 1) {
            cudaMemset(caches_[c].state[0], 0, kStateBytes);
            cudaMemset(caches_[c].state[1], 0, kStateBytes);
          }
      // A device memset may return before it has finished; this wait makes the zeros certain
      // before the lane is used.
      cudaDeviceSynchronize();
    }
    cudaSetDevice(m.main_device);
  }
  lookup_counts_ = take_device(B * E * 4, ok);
  if (heat) {
    heat_ = take_device(B * E * 4, ok);
    route_ids_ = take_device(P * K * R * 4, ok);
    visit_layers_ = take_device(P * 4, ok);
  }
  visit_records_ = take_device(P * 64, ok);
  read_ahead_ = take_device(P * 4, ok);
  picks_device_ = take_device(128, ok);
  batch_picks_device_ = take_device(1280, ok);
  // No later `take_device` call can carve from what is left over; it would allocate on its own.
  for (int i = 0; i < 2; ++i) arenas_[i].left = 0;
  if (ok) {
    void* p = nullptr;
    ok = cudaMallocHost(&p, 128) == cudaSuccess;
    // The comma joins both steps under the one `if`: the pointer is recorded for the destructor
    // and published together, and neither happens after a failed allocation, when `p` may still
    // hold the previous buffer.
    if (ok) host_allocs_.push_back(p), picks_host_ = static_cast<int32_t*>(p);
    ok = ok && cudaMallocHost(&p, 1280) == cudaSuccess;
    if (ok) host_allocs_.push_back(p), batch_picks_host_ = static_cast<int32_t*>(p);
    // With 16 rows this is (32 + 69) * 4 * 64 = 25856 bytes.
    ok = ok && cudaMallocHost(&p, (2 * R + 69) * 4 * 64) == cudaSuccess;
    if (ok) host_allocs_.push_back(p), input_ring_ = static_cast<int32_t*>(p), std::memset(p, 0, (2 * R + 69) * 4 * 64);
    for (cudaEvent_t& e : input_events_)
      ok = ok && cudaEventCreateWithFlags(&e, cudaEventDisableTiming) == cudaSuccess;
  }
  if (!ok) {
    cudaGetLastError();
    error = "out of device memory for the session";
    return false;
  }
  // Gives the card the layer of each visit, in visit order. It exists only with heat tracking.
  if (visit_layers_ != nullptr) {
    std::vector<int32_t> layers;
    for (const Visit& v : g.visits) layers.push_back(v.layer);
    cudaMemcpy(visit_layers_, layers.data(), layers.size() * 4, cudaMemcpyHostToDevice);
  }

  // The model's one Shared record.
  shared_ = m.shared.lock();
  if (!shared_) {
    int32_t most = 0;
    for (const CardSegment& s : visit_plan_) most = std::max(most, static_cast<int32_t>(s.needs.size()));
    auto fresh = std::make_shared<Shared>();
    // Published to the model only after it succeeded, so no other session can pick up a half-built
    // record.
    if (!fresh->init(m, stream_, most, error)) return false;
    shared_ = fresh;
    m.shared = shared_;
    created_shared_ = true;
  }
  // Without a split the second lane also gets a scratch pointer, but that scratch was never
  // allocated.
  scratch_ = shared_->scratch[0];
  lanes_[0].scratch = &shared_->scratch[0];
  lanes_[0].lookup_counts = lookup_counts_;
  lanes_[0].visit_records = visit_records_;
  lanes_[0].read_ahead = read_ahead_;
  lanes_[0].route_ids = route_ids_;
  lanes_[1].scratch = &shared_->scratch[1];

  // Projection fills: only where the card's L2 holds eight experts' gate and up rows and one
  // layer's projection stack.
  uint64_t gate_up = 0;
  // Layers may use different weight types, so the largest offset of the down rows, which is the
  // size of what precedes them, stands for every layer.
  for (int32_t l = 0; l < g.block_count; ++l) {
    kernels::NativeExpertLayout layout;
    kernels::native_expert_layout(layout, g.expert_layout[static_cast<size_t>(l)].gate_up_type,
                                  g.expert_layout[static_cast<size_t>(l)].down_type, g.width, g.expert_ff, 0.0f);
    gate_up = std::max<uint64_t>(gate_up, static_cast<uint64_t>(layout.down_offset));
  }
  const uint64_t fill_need = 8 * gate_up + W / 32 * 34 * static_cast<uint64_t>(kStackRows);
  for (int lane = 0; lane < (split ? 2 : 1); ++lane) {
    int sms = 0, l2 = 0;
    cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, lanes_[lane].device);
    cudaDeviceGetAttribute(&l2, cudaDevAttrL2CacheSize, lanes_[lane].device);
    // Zero blocks turns the fill off. An attribute query that fails leaves `l2` at 0, which also
    // ends in zero blocks.
    lanes_[lane].fill_blocks = fill_need <= static_cast<uint64_t>(std::max(l2, 0)) ? 2 * sms : 0;
  }
  if (created_shared_) platform::log_info(kTag, "projection fill: %d blocks", lanes_[0].fill_blocks);
  lanes_[0].big_l2 = 1;

  bool zero = true;
  // Only the main card's states are cleared here; the second card's were cleared above with that
  // card current.
  if (!pooled)
    for (size_t c = 0; c < caches_.size(); ++c)
      if (cache_card_[c] == 0)
        for (void* p : caches_[c].state) zero = zero && cudaMemsetAsync(p, 0, kStateBytes, stream_) == cudaSuccess;
  zero = zero && cudaMemsetAsync(lookup_counts_, 0, B * E * 4, stream_) == cudaSuccess;
  if (heat_ != nullptr) zero = zero && cudaMemsetAsync(heat_, 0, B * E * 4, stream_) == cudaSuccess;
  zero = zero && cudaMemsetAsync(read_ahead_, 0, P * 4, stream_) == cudaSuccess;
  // The memsets are only queued on the stream; this wait finishes them and also brings up an error
  // that occurred while they ran.
  if (!zero || core::window_sync::host_sync(stream_) != cudaSuccess) {
    cudaGetLastError();
    error = "the session stream failed during initialization";
    return false;
  }

  // The first session with drafter weights creates the buffer and the others find it set. It is
  // handed to the shared record, so it survives the session that made it.
  if (m.drafter_weights && shared_->drafter_features == nullptr) {
    // One feature buffer for every session: a window's rows, of one session or of a batch.
    const uint64_t bytes = dspark_ring_bytes(shared_->rows);
    void* p = nullptr;
    if (cudaMalloc(&p, bytes) != cudaSuccess || cudaMemset(p, 0, bytes) != cudaSuccess) {
      cudaGetLastError();
      if (p != nullptr) cudaFree(p);
      error = "out of device memory for the drafter";
      return false;
    }
    shared_->allocations.push_back({m.main_device, p});
    shared_->drafter_features = static_cast<float*>(p);
  }
  // The dump's file is one session's: the first session's drafter writes it (a second writer of
  // the same file would interleave its records with the first's).
  const std::string diag_folder = shared_->drafter_dump_taken ? std::string() : m.request.diag_dump;
  if (!drafter_.create(m.drafter_weights.get(), g, C, std::max<int32_t>(shared_->rows, 8), error,
                       shared_->drafter_features, m.kv_int8, diag_folder))
    return false;
  if (drafter_.active() && !diag_folder.empty()) shared_->drafter_dump_taken = true;
  // `grow_caches` returns at once when `backed_` already covers the request, so `backed_` has to
  // be measured before that call.
  update_backed();
  if (!pooled && !grow_caches(C, error)) return false;
  // Registered last, so a session whose `init` failed is never in the list. The destructor's erase
  // does nothing for a session that is not there.
  if (heat_ != nullptr) shared_->sessions.push_back(this);
  return true;
}

Session::~Session() {
  if (shared_) {
    auto& list = shared_->sessions;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  // Queued work may still use the buffers, so the streams are drained before memory is freed.
  if (stream_ != nullptr) core::window_sync::host_sync(stream_);
  graphs_.clear();
  if (lanes_[1].stream != nullptr) {
    cudaSetDevice(lanes_[1].device);
    core::window_sync::host_sync(lanes_[1].stream);
    cudaSetDevice(model_.main_device);
  }
  // A fill whose end was never enqueued may still read the weights: its memory stays.
  for (const CardLane& l : lanes_)
    if (l.fill_unconfirmed != 0 && (l.fill_stream == nullptr || core::window_sync::host_sync(l.fill_stream) != cudaSuccess))
      leaked_ = true;
  // The fill may still be running, so buffers, streams and events are kept on purpose and the
  // model is wedged, which makes it refuse further work.
  if (leaked_) {
    if (!model_.wedged) model_.wedge("a projection fill's completion could not be confirmed; restart the engine");
    // This heap copy is never deleted, so the shared record's count cannot reach zero and its
    // destructor never runs.
    new std::shared_ptr<Shared>(shared_);  // GPU work may still use the shared buffers
    return;
  }
  for (int card = 0; card < 2; ++card) {
    if (kv_arrays_[card].arrays.empty()) continue;
    cudaSetDevice(model_.device_of(card == 1));
    kv_arrays_[card].destroy(budget(card));
  }
  if (drafter_.active()) {
    // The drafter's caches give their charge back to the main card's pool.
    cudaSetDevice(model_.main_device);
    // Read before the release, since afterwards the drafter no longer reports what it held.
    const uint64_t held = drafter_.device_bytes();
    drafter_.release();
    core::KvPoolBudget& pool = budget(0);
    std::lock_guard<std::mutex> hold(pool.mutex);
    // The min keeps the unsigned counter from wrapping below zero.
    pool.used -= std::min(pool.used, held);
  }
  for (const Shared::Allocation& a : device_allocs_) {
    cudaSetDevice(a.device);
    cudaFree(a.address);
  }
  device_allocs_.clear();
  cudaSetDevice(model_.main_device);
  for (void* p : host_allocs_) cudaFreeHost(p);
  host_allocs_.clear();
  // A device number of zero or more marks a second lane that `init` has set up, even if creating
  // its streams failed partway.
  if (lanes_[1].device >= 0) {
    CardLane& l = lanes_[1];
    cudaSetDevice(l.device);
    for (cudaEvent_t e : {l.side_a_start, l.side_a_done, l.side_b_input, l.side_b_start, l.side_b_done, l.fill_start,
                          l.fill_done, l.handoff, handoff_events_[2]})
      if (e != nullptr) cudaEventDestroy(e);
    for (cudaStream_t s : {l.stream, l.side_a, l.side_b, l.fill_stream})
      if (s != nullptr) cudaStreamDestroy(s);
    cudaSetDevice(model_.main_device);
  }
  for (cudaEvent_t e : {handoff_events_[0], handoff_events_[1]})
    if (e != nullptr) cudaEventDestroy(e);
  for (cudaEvent_t e : input_events_)
    if (e != nullptr) cudaEventDestroy(e);
  for (cudaEvent_t e : side_events_)
    if (e != nullptr) cudaEventDestroy(e);
  // `lanes_[0].stream` is left out because it equals `stream_` and would be destroyed twice.
  for (cudaStream_t s : {lanes_[0].side_a, lanes_[0].side_b, lanes_[0].fill_stream, stream_})
    if (s != nullptr) cudaStreamDestroy(s);
  if (history_ != nullptr) cudaFree(history_);
}

model::Result Session::wedged_result() const {
  return {model::Result::kFailed, "inkling2: the model is wedged; restart the engine"};
}

model::Result Session::prefixed_result(const std::string& text) const {
  // `grow_caches` may wedge the model during the very call that failed, so the flag is read here,
  // afterwards: a wedged model reports a failure, otherwise the request just does not fit.
  return {model_.wedged ? model::Result::kFailed : model::Result::kNoFit, "inkling2: " + text};
}

// ---- Caches ----

core::KvPoolBudget& Session::budget(int card) {
  if (model_.request.kv_pool != 0) return model_.kv_pools[card];
  own_budget_[card].limit.store(~uint64_t{0});
  return own_budget_[card];
}

// Positions that fit in one mapping granule: 2 MiB at 1024 bytes per position gives 2048. Never
// below 1, so it can be used as a divisor.
int64_t Session::growth_quantum() const {
  const uint64_t g = core::vmm_granularity();
  const uint64_t x = kv_position_bytes();
  return std::max<int64_t>(g == 0 ? 1 : static_cast<int64_t>(g / x), 1);
}

// Sets `backed_` to the positions every part can hold: the smallest among the context, each card's
// arrays and the drafter. Four arrays of 1024 bytes per position with 2 MiB mapped each give 8 MiB
// / 4096 = 2048. Summing over a card relies on its arrays growing together.
void Session::update_backed() {
  backed_ = model_.context_limit;
  for (const core::KvArrays& kv : kv_arrays_) {
    uint64_t per = 0, mapped = 0;
    for (size_t i = 0; i < kv.arrays.size(); ++i) {
      // Arrays without a per-position size, such as the pooled arenas, do not grow with the
      // context and would distort the quotient.
      if (kv.per_position_bytes[i] == 0) continue;
      per += kv.per_position_bytes[i];
      mapped += static_cast<uint64_t>(kv.arrays[i]->mapped);
    }
    if (per > 0) backed_ = std::min<int64_t>(backed_, static_cast<int64_t>(mapped / per));
  }
  if (drafter_.active()) backed_ = std::min<int64_t>(backed_, std::max<int64_t>(drafter_.position_limit() - 8, 0));
}

uint64_t Session::kv_device_bytes() const {
  uint64_t total = kv_arrays_[0].mapped_bytes() + drafter_.device_bytes();
  if (model_.split_layer > 0) total += kv_arrays_[1].mapped_bytes();
  return total;
}

uint64_t Session::kv_need_bytes(int64_t n) const {
  uint64_t total = kv_arrays_[0].need_bytes(n) + drafter_.bytes_for(n);
  if (model_.split_layer > 0) total += kv_arrays_[1].need_bytes(n);
  return total;
}

// Backs at least `n` positions on each card and in the drafter. The order is: check the pool, make
// expert copies give up memory, map, charge the drafter, then settle the copy budget. A failure
// may leave some arrays grown, so `fail` measures `backed_` again.
bool Session::grow_caches(int64_t n, std::string& error) {
  if (backed_ >= n) return true;
  // The lock is recursive, so a caller that already holds it can grow the caches too.
  std::lock_guard<std::recursive_mutex> lock(model_.forward_lock);
  const int64_t C = model_.context_limit;
  const int64_t q = growth_quantum();
  // Rounds up to whole quanta within the context: 3000 positions at a quantum of 2048 become 4096.
  const int64_t t = std::min((n + q - 1) / q * q, C);
  const bool pooled = model_.request.kv_pool != 0;
  const int64_t before = backed_;
  auto fail = [&](const std::string& why) {
    update_backed();
    bool certain = true;
    for (const core::KvArrays& kv : kv_arrays_) certain = certain && kv.backing_certain();
    // If it is unknown whether a mapping succeeded, the model cannot go on and is wedged.
    if (!certain && !model_.wedged) model_.wedge("a cache's device memory could not be confirmed: every later request is refused");
    error = "the caches cannot grow to " + std::to_string(t) + " positions: " + why;
    return false;
  };
  const bool floor = pooled && !growth_floor_;
  // On its first pooled growth a session sets aside 160 MiB more, but only when no reserve was
  // configured and another session already holds a floor. The first holder therefore sets aside
  // nothing.
  const uint64_t F = floor && model_.vram_reserve == 0 && model_.floor_holders > 0 ? 160 * kMiB : 0;
  const uint64_t keep =
      std::max(model_.vram_keep, model_.vram_reserve > 0 ? model_.vram_reserve : model_.vram_reserve_auto);
  const int64_t copies_before = model_.copies_and_loans();
  const auto grow_line = [&](bool grew) {
    // Writes no line when the growth moved no expert copies and the model is not wedged.
    if (model_.copies_and_loans() == copies_before && !model_.wedged) return;
    model_.spill_line((grew ? "cache grow to " : "cache grow failed for ") + std::to_string(t) + " positions at " +
                          std::to_string(before),
                      copies_before, 0, false, false);
  };
  // Checks both cards before anything is mapped, so a growth the pool cannot take fails early. The
  // drafter counts against the main card only.
  for (int card = 0; card < (model_.split_layer > 0 ? 2 : 1); ++card) {
    if (!pooled) break;
    const uint64_t need = kv_arrays_[card].need_bytes(t) + (card == 0 ? drafter_.bytes_for(t) : 0);
    KvPool& pool = model_.kv_pools[card];
    const uint64_t limit = pool.limit.load();
    // Guards the unsigned subtraction in case usage stands above the limit.
    const uint64_t free = limit > pool.used ? limit - pool.used : 0;
    if (need > free)
      return fail("the KV pool has no room for " + std::to_string(t) + " positions in this slot (" +
                  std::to_string(free >> 20) + " MiB free, " + std::to_string(need >> 20) + " MiB needed)");
  }
  // Expert copies give their card memory back to RAM until the growth and the kept reserve fit
  // in the copy budget.
  const auto make_room = [&] {
    const uint64_t need = kv_need_bytes(t) + F;
    // The budget can be negative and counts as zero here. With 300 MiB needed, 200 MiB kept and a
    // budget of 350 MiB, copies worth 150 MiB are asked back.
    while (!model_.copy_list.empty() &&
           static_cast<uint64_t>(std::max<int64_t>(model_.copy_budget, 0)) < need + keep) {
      uint64_t freed = 0;
      if (!fold_heat() ||
          !model_.return_copies(need + keep - static_cast<uint64_t>(std::max<int64_t>(model_.copy_budget, 0)),
                                &freed))
        return false;
      // When nothing more can be freed the growth is still tried; the mapping itself then decides.
      if (freed == 0) break;
    }
    return true;
  };
  if (!make_room()) {
    grow_line(false);
    return fail("the caches cannot grow: the expert copies could not go back to RAM");
  }
  uint64_t bytes_before = kv_device_bytes();
  // A card that runs short of device memory (the budget counted on memory that is gone) is measured
  // again, copies make room for what it really has, and the growth is tried once more.
  for (int attempt = 0;; ++attempt) {
    bool short_of_memory = false;
    std::string why;
    for (int card = 0; card < 2 && why.empty(); ++card) {
      core::KvArrays& kv = kv_arrays_[card];
      if (kv.arrays.empty()) continue;
      cudaSetDevice(model_.device_of(card == 1));
      bool no_room = false;
      // `no_room` tells a plain shortage from other errors, and only a shortage with a certain
      // mapping state is worth a second attempt.
      if (!kv.back(t, budget(card), stream_, no_room, why, 0)) {
        short_of_memory = no_room && kv.backing_certain();
        if (why.empty()) why = "the caches could not be backed";
      }
      cudaSetDevice(model_.main_device);
    }
    if (why.empty()) break;
    // At most two attempts are made.
    if (!short_of_memory || attempt > 0 || model_.wedged) {
      grow_line(false);
      return fail(why);
    }
    if (!model_.growth_shortage_reported)
      platform::log_warning(kTag, "elastic spill: placement changed by a memory shortage at position %lld (%s)",
                            static_cast<long long>(before), why.c_str());
    model_.growth_shortage_reported = true;
    model_.measure_copy_budget();
    // The first attempt may have mapped part of the growth, which the new measurement already
    // sees. Counting from here keeps those bytes from being taken off the copy budget twice.
    bytes_before = kv_device_bytes();
    if (!make_room()) {
      grow_line(false);
      return fail("the caches cannot grow: the expert copies could not go back to RAM");
    }
  }
  // A successful mapping arms the shortage warning again; until then it is logged only once.
  model_.growth_shortage_reported = false;
  if (drafter_.active()) {
    // The drafter's caches are charged to the main card's pool like the target's.
    core::KvPoolBudget& pool = budget(0);
    const uint64_t a = drafter_.bytes_for(t), b = drafter_.device_bytes();
    {
      std::lock_guard<std::mutex> hold(pool.mutex);
      const uint64_t limit = pool.limit.load();
      if (limit < pool.used || limit - pool.used < a) return fail("the KV pool has no room for the drafter's cells");
      // The full amount is charged before the drafter grows, so another session cannot claim the
      // same room in between. What was not used goes back below: 64 MiB charged and 48 MiB grown
      // returns 16 MiB.
      pool.used += a;
    }
    std::string why;
    const bool grown = drafter_.grow(t, why);
    const uint64_t grew = drafter_.device_bytes() - b;
    if (grew < a) {
      std::lock_guard<std::mutex> hold(pool.mutex);
      pool.used -= std::min(pool.used, a - grew);
    }
    if (!grown) return fail(why);
  }
  const uint64_t grew = kv_device_bytes() - bytes_before;
  // Includes the drafter's bytes, since `kv_device_bytes` counts them.
  model_.copy_budget -= static_cast<int64_t>(grew);
  grow_line(true);
  update_backed();
  if (backed_ < n) return fail("the caches do not back the requested positions");
  (void)before;
  // Recorded only once the whole growth has succeeded. `trim_caches` with nothing kept undoes the
  // flag, the bytes and the holder count together.
  if (floor) {
    growth_floor_ = true;
    floor_bytes_ = F;
    ++model_.floor_holders;
    model_.copy_budget -= static_cast<int64_t>(F);
  }
  return true;
}

void Session::trim_caches(int64_t n) {
  // Without a pool the caches keep the full context, and the token list is not touched either.
  if (model_.request.kv_pool == 0) return;
  std::lock_guard<std::recursive_mutex> lock(model_.forward_lock);
  // Zero or less drops everything; otherwise at least one quantum is kept, or the whole context if
  // that is smaller. With a quantum of 2048, asking for 100 keeps 2048.
  const int64_t k = n <= 0 ? 0 : std::max(n, std::min(model_.context_limit, growth_quantum()));
  const uint64_t before = kv_device_bytes();
  for (int card = 0; card < 2; ++card) {
    if (kv_arrays_[card].arrays.empty()) continue;
    cudaSetDevice(model_.device_of(card == 1));
    kv_arrays_[card].trim(k, budget(card));
  }
  if (drafter_.active()) {
    const uint64_t held = drafter_.device_bytes();
    drafter_.trim(k);
    core::KvPoolBudget& pool = budget(0);
    std::lock_guard<std::mutex> hold(pool.mutex);
    pool.used -= std::min(pool.used, held - drafter_.device_bytes());
  }
  cudaSetDevice(model_.main_device);
  // What the trim gave back becomes available to expert copies again, the reverse of the charge in
  // `grow_caches`.
  model_.copy_budget += static_cast<int64_t>(before - kv_device_bytes());
  // The floor is returned only when nothing is kept, after the stream has run dry.
  if (k == 0 && growth_floor_) {
    core::window_sync::host_sync(stream_);
    growth_floor_ = false;
    model_.copy_budget += static_cast<int64_t>(floor_bytes_);
    floor_bytes_ = 0;
    --model_.floor_holders;
  }
  update_backed();
  // Tokens past the kept positions no longer have cells behind them. A negative `n` leaves the
  // list as it is.
  if (n >= 0 && static_cast<int64_t>(tokens_.size()) > n) tokens_.resize(static_cast<size_t>(n));
}

int64_t Session::cells_bytes(uint64_t positions) {
  uint64_t total = drafter_.cell_bytes(positions);
  for (const KvCache& c : caches_)
    if (!c.sliding) total += positions * kv_position_bytes() * 2;
  // Times 2 for the key and value planes; sliding caches are left out because their size does not
  // depend on the position count.
  return static_cast<int64_t>(total);
}

int64_t Session::kv_backed_bytes() {
  uint64_t total = kv_device_bytes();
  // With a pool, the sliding rings are part of `kv_arrays_` and already counted. Without one they
  // lie in the session's own arena and are added here.
  if (model_.request.kv_pool == 0) {
    // Times 16 this is both planes of one position: 144 * 16 = 2304, twice the 1152 bytes of an
    // int8 plane. It must stay in step with `plane_position_bytes`.
    const uint64_t ring = model_.kv_int8 ? 144 : (model_.kv_fp8 || model_.kv_nvfp4) ? 128 : 256;
    for (const KvCache& c : caches_)
      if (c.sliding) total += static_cast<uint64_t>(c.rows) * ring * 16;
  }
  return static_cast<int64_t>(total);
}

model::Result Session::back_positions(int64_t positions) {
  if (model_.wedged) return wedged_result();
  if (positions > model_.context_limit) return {model::Result::kNoFit, "inkling2: positions past the context"};
  std::string error;
  if (!grow_caches(positions, error)) return prefixed_result(error);
  return {};
}

void Session::release_positions(int64_t positions) {
  if (positions >= backed_) return;
  const int64_t q = growth_quantum();
  // Rounds up, so no position the caller wants to keep is cut: 2100 at a quantum of 2048 keeps
  // 4096.
  const int64_t n = std::clamp<int64_t>((positions + q - 1) / q * q, 0, model_.context_limit);
  trim_caches(n);
}

std::string Session::pool_line() {
  // Free space and limit are those of the main card's pool, while the slot's own MiB figure covers
  // both cards and the drafter.
  const KvPool& pool = model_.kv_pools[0];
  const uint64_t limit = pool.limit.load();
  const double free = static_cast<double>(limit > pool.used ? limit - pool.used : 0) / static_cast<double>(kMiB);
  char text[200];
  std::snprintf(text, sizeof text, "KV pool %.0f of %.0f MiB free, this slot backs %lld positions (%.0f MiB)", free,
                static_cast<double>(limit) / static_cast<double>(kMiB), static_cast<long long>(backed_),
                static_cast<double>(kv_device_bytes()) / static_cast<double>(kMiB));
  return text;
}

}  // namespace trevik::models::inkling2
