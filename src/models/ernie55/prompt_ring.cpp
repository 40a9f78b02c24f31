// The ernie55 prompt expert ring of a one-card session: its size, its allocation beside the
// prompt workspace, the fill of one half on a thread of its own, and its release.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/expert_tier.h"
#include "models/ernie55/session_impl.h"
#include "platform/log.h"

namespace trevik::models::ernie55 {

namespace {

constexpr uint64_t kRingKeep = 234881024;   // free VRAM a ring leaves at sizing time (224 MiB)
constexpr uint64_t kRingAfter = 167772160;  // and after its allocation (160 MiB)

// The ring fill threads' time in ms, added from either half's thread.
void add_ring_ms(double& total, double ms) {
  // The total is a plain double, so additions go through an atomic view. A failed exchange reloads
  // seen, and the sum is formed again from the current value, so no addition is lost.
  std::atomic_ref<double> a(total);
  double seen = a.load();
  while (!a.compare_exchange_weak(seen, seen + ms)) {
  }
}

}  // namespace

// Returns the places for one half of the ring. With a second card it is half the experts not held
// there, rounded down to 16; otherwise the RAM-only count rounded up to 16 plus 16 spare. For 128
// experts, 70 in RAM only gives 96, and 20 on the second card gives 48, raised to 64.
int32_t ring_places_for(int32_t experts, int64_t ram_only, int64_t second_card, uint64_t extra, uint64_t slot_bytes,
                        int32_t moe_layers) {
  int64_t b = 0;
  if (second_card >= 0) {
    b = std::max<int64_t>((experts - second_card) / 2, 0) / 16 * 16;
  } else {
    int64_t i = ram_only;
    if (extra > 0 && slot_bytes > 0) {
      const uint64_t per = slot_bytes * static_cast<uint64_t>(std::max(1, moe_layers));
      // Extra bytes become experts per layer, rounded up, since that much more may have to come
      // from RAM.
      i += static_cast<int64_t>((extra + per - 1) / per);
    }
    // 0 means that no ring is needed. open_prompt_ring reads 0 as a request for the full expert
    // count, so callers must test for it first.
    if (i == 0) return 0;
    b = ((i + 15) / 16 + 1) * 16;
  }
  return experts < b ? experts : static_cast<int32_t>(std::max<int64_t>(b, 64));
}

// Layer 0 stands for the others when experts are counted. Without a tier the full expert count is
// wanted, and second stays -1 unless layer 0 has a peer share.
int32_t ErnieSession::ring_places_wanted(uint64_t extra) {
  const int32_t X = cfg_.n_expert;
  core::ExpertTier* t = tier(live_card_);
  if (t == nullptr) return X;
  int64_t ram_only = 0, second = -1;
  if (t->layer_peer_share(0) != nullptr) {
    second = 0;
    for (int e = 0; e < X; ++e) second += t->locate(0, e).peer != nullptr ? 1 : 0;
  } else {
    for (int e = 0; e < X; ++e) {
      const core::ExpertPlaces at = t->locate(0, e);
      ram_only += at.host != nullptr && at.vram == nullptr ? 1 : 0;
    }
  }
  return ring_places_for(X, ram_only, second, extra, static_cast<uint64_t>(slot_bytes_),
                         cfg_.block_count - cfg_.first_k_dense_replace);
}

// Allocates one block: two halves of n places, each slot_bytes_ long, then the MMQ padding. False
// leaves no ring behind; with may_shrink a smaller ring than wanted is accepted.
bool ErnieSession::open_prompt_ring(int32_t wanted, bool may_shrink) {
  PromptRing& r = live_.ring;
  const uint64_t pad = mmq_pad_bytes(), slot = static_cast<uint64_t>(slot_bytes_);
  size_t free = 0, total = 0;
  if (cudaMemGetInfo(&free, &total) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  if (slot == 0 || free <= pad + kRingKeep) return false;
  const int32_t X = cfg_.n_expert;
  const int32_t g = wanted > 0 ? wanted : X;
  // At least 64 places unless the model has fewer experts than wanted: with 128 experts, a wish
  // for 40 becomes 64 and a wish for 200 becomes 128.
  int32_t n = X < g ? X : std::max(g, 64);
  // The places that fit in each half, in steps of 16. Leaving padding aside, 1600 MiB free and 8
  // MiB slots give 1376 / 16 = 86, rounded down to 80.
  const int64_t fit = static_cast<int64_t>((free - pad - kRingKeep) / (2 * slot)) / 16 * 16;
  if (fit < n) {
    if (!may_shrink) return false;
    n = static_cast<int32_t>(fit);
  }
  void* ring = nullptr;
  // Each failed try asks for 16 places fewer. Below 64 the loop ends without a ring.
  for (; n >= 64; n -= 16) {
    if (cudaMalloc(&ring, pad + 2 * static_cast<uint64_t>(n) * slot) != cudaSuccess) {
      cudaGetLastError();
      ring = nullptr;
      continue;
    }
    // Free memory is read again because the allocation may have taken more than estimated; a ring
    // that leaves less than kRingAfter is given back.
    if (cudaMemGetInfo(&free, &total) == cudaSuccess && free >= kRingAfter) break;
    cudaGetLastError();
    cudaFree(ring);
    ring = nullptr;
  }
  if (ring == nullptr) return false;
  const uint64_t bytes = pad + 2 * static_cast<uint64_t>(n) * slot;
  if (cudaMemset(ring, 0, bytes) != cudaSuccess) {
    cudaGetLastError();
    cudaFree(ring);
    return false;
  }
  // Set before the events are created: release_prompt_ring returns early on a null ring, and it
  // has to clean up if one of the events fails.
  r.ring = ring;
  r.places = n;
  bool ok = true;
  for (int h = 0; h < 2; ++h)
    ok = ok && cudaEventCreateWithFlags(&r.ready[h], cudaEventDisableTiming) == cudaSuccess &&
         cudaEventCreateWithFlags(&r.consumed[h], cudaEventDisableTiming) == cudaSuccess &&
         cudaEventRecord(r.consumed[h], live_.stream) == cudaSuccess;
  if (!ok) {
    cudaGetLastError();
    release_prompt_ring();
    return false;
  }
  // -1 matches no layer, so the first ring_half_ready on a half starts a fill.
  r.half_layers[0] = r.half_layers[1] = -1;
  platform::log_info("trevik ernie55", "prompt expert ring: %d of %d experts per layer (%.2f GiB)", n, X,
                     static_cast<double>(bytes) / 1073741824.0);
  return true;
}

void ErnieSession::ring_for_chunk(int64_t hint, int32_t R) {
  if (two_cards_ || live_.ring.ring != nullptr || hint < ring_rows_ || R < ring_rows_ || tier(live_card_) == nullptr)
    return;
  const int32_t P = ring_places_wanted(0);
  // A ring that cannot be opened is not reported; live_.ring.ring simply stays null.
  if (P > 0 && !open_prompt_ring(P, true)) cudaGetLastError();
}

// Maps experts to places and returns the copies that fill them; place holds -1 for an expert left
// out. If the N places cannot take all local experts, RAM-only ones go first and those in VRAM get
// the rest. With N = 2 and only expert 1 of three RAM-only, expert 1 gets place 0, expert 0 place
// 1, expert 2 none.
std::vector<RingCopy> ring_fill_plan(const std::vector<RingSource>& experts, int32_t N, uint64_t B, uint64_t slot,
                                     std::vector<int32_t>& place) {
  const int32_t X = static_cast<int32_t>(experts.size());
  place.assign(static_cast<size_t>(X), -1);
  const auto local = [&](int e) {
    const RingSource& p = experts[static_cast<size_t>(e)];
    return !p.second_card && (p.vram != nullptr || p.host != nullptr);
  };
  const auto ram_only = [&](int e) {
    const RingSource& p = experts[static_cast<size_t>(e)];
    return local(e) && p.vram == nullptr;
  };
  int32_t d = 0;
  for (int e = 0; e < X; ++e) d += local(e) ? 1 : 0;
  std::vector<RingCopy> copies;
  int32_t g = 0;
  for (int pass = 1; pass <= (N < d ? 2 : 1); ++pass) {
    for (int e = 0; e < X && g < N; ++e) {
      if (place[static_cast<size_t>(e)] >= 0 || !local(e)) continue;
      if (!(N >= d || pass == 2 || ram_only(e))) continue;
      int32_t k = 1;
      // Places lie slot bytes apart and sources B bytes apart, so a run can be a single copy only
      // when the two are equal.
      if (ram_only(e) && B == slot) {
        // A run of RAM-only experts whose copies lie back to back is one copy.
        const uint8_t* first = static_cast<const uint8_t*>(experts[static_cast<size_t>(e)].host);
        while (e + k < X && g + k < N && place[static_cast<size_t>(e + k)] < 0 && ram_only(e + k) &&
               static_cast<const uint8_t*>(experts[static_cast<size_t>(e + k)].host) ==
                   first + static_cast<uint64_t>(k) * B)
          ++k;
      }
      copies.push_back({e, k, g, experts[static_cast<size_t>(e)].vram != nullptr});
      for (int32_t i = 0; i < k; ++i) place[static_cast<size_t>(e + i)] = g + i;
      g += k;
      // The loop's own increment then lands just past the run: experts 4 to 6 stored back to back,
      // with g at 10, become one copy into places 10 to 12, and the scan resumes at expert 7.
      e += k - 1;
    }
  }
  return copies;
}

// Here t counts MoE layers from 0. Even ones use half 0 and odd ones half 1, so two successive
// layers can be in the ring together. The copies are queued on ring_stream in the order the events
// require.
bool ErnieSession::fill_ring_half(int t) {
  PromptRing& r = live_.ring;
  const int h = t & 1;
  const int32_t X = cfg_.n_expert, N = r.places;
  core::ExpertTier* tr = tier(live_card_);
  const uint64_t B = cfg_.expert_layout[static_cast<size_t>(first_moe_layer() + t)].stride;
  const uint64_t slot = static_cast<uint64_t>(slot_bytes_);
  // Makes the ring stream, not this thread, wait until the half's previous contents have been
  // consumed; otherwise the copies could overwrite weights still being read.
  cudaStreamWaitEvent(live_.ring_stream, r.consumed[h], 0);
  uint8_t* half = static_cast<uint8_t*>(r.ring) + static_cast<uint64_t>(N) * slot * h;
  std::vector<RingSource> sources(static_cast<size_t>(X));
  for (int e = 0; e < X; ++e) {
    const core::ExpertPlaces at = tr->locate(t, e);
    sources[static_cast<size_t>(e)] = {at.vram, at.host, at.peer != nullptr};
  }
  int32_t g = 0;
  for (const RingCopy& c : ring_fill_plan(sources, N, B, slot, r.place_maps[h])) {
    const RingSource& from = sources[static_cast<size_t>(c.first)];
    cudaMemcpyAsync(half + static_cast<uint64_t>(c.place) * slot, c.from_vram ? from.vram : from.host,
                    static_cast<uint64_t>(c.count) * B, c.from_vram ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice,
                    live_.ring_stream);
    g = std::max(g, c.place + c.count);
  }
  // Clears the bytes behind the last filled place, which may hold an earlier layer's weights. The
  // size is capped at the unused part of this half, so the other half is untouched.
  if (g < N)
    cudaMemsetAsync(half + static_cast<uint64_t>(g) * slot, 0,
                    std::min(static_cast<uint64_t>(N - g) * slot, mmq_pad_bytes()), live_.ring_stream);
  // Recorded after the copies, so a stream that waits on this event sees the half filled.
  cudaEventRecord(r.ready[h], live_.ring_stream);
  return true;
}

void ErnieSession::start_ring_fill(int t) {
  if (t < 0 || t >= card_moe_layers()) return;
  // Assigning to a std::thread that is still joinable ends the program, so earlier fills are
  // joined first. Both halves are joined, so one fill runs at a time.
  join_ring_fills();
  PromptRing& r = live_.ring;
  const int h = t & 1;
  r.half_layers[h] = t;
  r.fill_ok[h] = false;
  const int device = live_.device;
  r.fills[h] = std::thread([this, t, h, device] {
    // The current CUDA device is set per thread, so the new thread has to choose it itself.
    cudaSetDevice(device);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = fill_ring_half(t);
    live_.ring.fill_ok[h] = ok;
    add_ring_ms(prompt_stats_.ring_ms,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  });
}

void ErnieSession::join_ring_fills() {
  for (std::thread& f : live_.ring.fills)
    if (f.joinable()) f.join();
}

// Starts the fill if the half belongs to another layer, then joins its thread, which also makes
// fill_ok visible here. The copies may still be running on the card at that point; r.ready[h]
// marks their end.
bool ErnieSession::ring_half_ready(int t) {
  PromptRing& r = live_.ring;
  const int h = t & 1;
  if (r.half_layers[h] != t) start_ring_fill(t);
  if (r.fills[h].joinable()) r.fills[h].join();
  return r.fill_ok[h];
}

// The threads are joined first because they still queue work on the ring, then both streams are
// drained before its memory is freed. Calling it without a ring does nothing more than the join.
void ErnieSession::release_prompt_ring() {
  join_ring_fills();
  PromptRing& r = live_.ring;
  if (r.ring == nullptr) return;
  if (live_.ring_stream != nullptr) cudaStreamSynchronize(live_.ring_stream);
  cudaStreamSynchronize(live_.stream);
  cudaFree(r.ring);
  r.ring = nullptr;
  r.places = 0;
  r.place_maps[0].clear();
  r.place_maps[1].clear();
  // After a failed open some events may not exist, hence the null test; resetting them lets a
  // later ring start afresh.
  for (cudaEvent_t* e : {&r.ready[0], &r.consumed[0], &r.ready[1], &r.consumed[1]})
    if (*e != nullptr) {
      cudaEventDestroy(*e);
      *e = nullptr;
    }
  r.half_layers[0] = r.half_layers[1] = -1;
}

}  // namespace trevik::models::ernie55
