// The expert ring of a long prompt: its open and close on the live part's card, the loader
// thread that fills the half of the next MoE layer on the expert stream, and the protocol the
// forward pass and the prompt MoE use to post, wait for and drain the fills.

#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"
#include "platform/log.h"
#include "prefill/mmq/mmq.h"

namespace trevik::models::hy4flash {
namespace {

constexpr const char* kRingTag = "trevik hy4flash";
constexpr uint64_t kRingMiB = 1048576ull;

// Adds with a compare-exchange loop: when another thread changed the total, `seen` is reloaded
// with the new value and the sum is tried again.
void add_ring_ms(std::atomic<double>& total, double ms) {
  double seen = total.load();
  while (!total.compare_exchange_weak(seen, seen + ms)) {
  }
}

// Skips null handles, so it also works on a ring whose events were only partly created.
void destroy_ring_events(ExpertRing& r) {
  for (int h = 0; h < 2; ++h) {
    if (r.ready[h] != nullptr) cudaEventDestroy(r.ready[h]);
    if (r.free[h] != nullptr) cudaEventDestroy(r.free[h]);
    r.ready[h] = r.free[h] = nullptr;
  }
}

}  // namespace

// The largest row padding that a covered expert type asks for, at least 16 bytes. Gate rows are
// measured at the latent width and down rows at the feed-forward length.
uint64_t Session::ring_padding() const {
  int64_t pad = 16;
  for (const Hy4ExpertLayer& e : hp.expert_layout) {
    if (!e.present) continue;
    if (prefill::mmq::covers(e.gate_type))
      pad = std::max(pad, prefill::mmq::row_pad_bytes(e.gate_type, hp.expert_latent));
    if (prefill::mmq::covers(e.down_type))
      pad = std::max(pad, prefill::mmq::row_pad_bytes(e.down_type, hp.expert_ffn_length));
  }
  return static_cast<uint64_t>(pad);
}

// An empty result means that no expert is left to the second card and all of them want a slot. The
// split is estimated from an even load: 4096 rows with 8 of 256 experts used per row give 128 rows
// per expert; results below 2 become 1.
std::vector<uint8_t> Session::ring_peer_flags(int32_t m, int32_t rows) {
  core::ExpertTier* tier = live.tier.get();
  if (tier == nullptr || tier->layer_peer_share(m) == nullptr || !shareable(m + live.moe_first)) return {};
  const int32_t E = hp.expert_count;
  int32_t d = E > 0 ? static_cast<int32_t>(static_cast<int64_t>(rows) * hp.expert_used / E) : 0;
  if (d < 2) d = 1;
  return peer_split_flags(m, std::vector<int32_t>(static_cast<size_t>(E), d), rows);
}

// Sizes a half from MoE layer 0's flags, with 16 slots to spare. Of 256 experts with 100 flagged,
// 156 are kept and 172 slots returned; with 250 kept, 266 would exceed the layer and 256 is
// returned.
int32_t Session::ring_slots_for(int32_t rows) {
  const int32_t E = hp.expert_count;
  const std::vector<uint8_t> flags = ring_peer_flags(0, rows);
  if (flags.empty()) return E;
  const int32_t kept = E - static_cast<int32_t>(std::count(flags.begin(), flags.end(), uint8_t{1}));
  int32_t slots = std::max(kept + 16, 64);
  if (E < kept + 16) slots = E;
  return slots;
}

// Allocates one block: two halves of `d` slots, then the padding. `n` below 1 asks for a slot per
// expert. With `fallback` a smaller ring is tried when memory is short; the caller must then
// expect experts without a slot.
bool Session::open_ring(int32_t n, bool fallback) {
  const int32_t E = hp.expert_count;
  const int32_t c = n < 1 ? E : n;
  int32_t d = c < 64 ? 64 : c;
  if (E < c) d = E;
  const uint64_t stride = blob_stride;
  const uint64_t pad = ring_padding();
  void* mem = nullptr;
  if (cudaMalloc(&mem, 2 * static_cast<uint64_t>(d) * stride + pad) != cudaSuccess) {
    cudaGetLastError();
    mem = nullptr;
    if (!fallback) return false;
    size_t free_bytes = 0, total = 0;
    if (cudaMemGetInfo(&free_bytes, &total) != cudaSuccess) {
      cudaGetLastError();
      return false;
    }
    // The fallback leaves the tier's VRAM reserve plus 64 MiB free.
    const uint64_t reserve = (live.tier ? static_cast<uint64_t>(std::max(live.tier->spec.vram_reserve_mib, 0)) * kRingMiB : 0) + 64 * kRingMiB;
    if (free_bytes <= reserve + pad || stride == 0) return false;
    int64_t q = static_cast<int64_t>(std::min<uint64_t>(d, (free_bytes - reserve - pad) / (2 * stride)));
    // Rounds down to a multiple of 16 and retries in steps of 16: room for 203 slots tries 192,
    // then 176, down to 64. Below 64 the open fails.
    q = q / 16 * 16;
    for (; q >= 64; q -= 16) {
      if (cudaMalloc(&mem, 2 * static_cast<uint64_t>(q) * stride + pad) == cudaSuccess) break;
      cudaGetLastError();
      mem = nullptr;
    }
    if (mem == nullptr) return false;
    d = static_cast<int32_t>(q);
  }
  auto r = std::make_unique<ExpertRing>();
  r->mem = mem;
  r->slots = d;
  r->stride = stride;
  r->bytes = 2 * static_cast<uint64_t>(d) * stride + pad;
  if (cudaMemset(static_cast<uint8_t*>(mem) + 2 * static_cast<uint64_t>(d) * stride, 0, pad) != cudaSuccess) {
    cudaGetLastError();
    cudaFree(mem);
    return false;
  }
  for (int h = 0; h < 2; ++h) {
    // `free` is recorded at once, so a half's first fill waits just for the work already queued on
    // the compute stream.
    if (cudaEventCreateWithFlags(&r->ready[h], cudaEventDisableTiming) != cudaSuccess ||
        cudaEventCreateWithFlags(&r->free[h], cudaEventDisableTiming) != cudaSuccess ||
        cudaEventRecord(r->free[h], live.stream) != cudaSuccess) {
      cudaGetLastError();
      destroy_ring_events(*r);
      cudaFree(mem);
      return false;
    }
  }
  // The ring keeps its own part, device, streams and tier, because the loader thread must not
  // depend on `live`, which changes with the current part.
  r->session = this;
  r->part = cur_part;
  r->device = part_card(cur_part);
  r->stream = live.expert_stream;
  r->compute = live.stream;
  r->tier = live.tier;
  r->peer_flags.assign(static_cast<size_t>(std::max(live.moe_count, 0)), {});
  if (d < E)
    platform::log_info(kRingTag, "expert ring: %d of %d experts per layer (%.2f GiB)", d, E,
                       static_cast<double>(r->bytes) / (1024.0 * 1024.0 * 1024.0));
  live.ring = std::move(r);
  return true;
}

// The order matters: the loader finishes its queued fills and is joined, then both streams are
// drained, and only then are the memory and events released.
void Session::close_ring() {
  ExpertRing* r = live.ring.get();
  if (r == nullptr) return;
  if (r->worker.joinable()) {
    {
      std::lock_guard<std::mutex> lock(r->mutex);
      // Set under the mutex so the loader cannot miss it between testing its condition and going
      // to sleep.
      r->stop = true;
    }
    r->cv.notify_all();
    r->worker.join();
  }
  r->queue.clear();
  r->queued = 0;
  r->stop = false;
  r->done[0] = r->done[1] = true;
  if (r->stream != nullptr) cudaStreamSynchronize(r->stream);
  if (r->compute != nullptr) cudaStreamSynchronize(r->compute);
  cudaFree(r->mem);
  destroy_ring_events(*r);
  cudaGetLastError();
  prompt_stats.ring_ms += r->ms.load();
  live.ring.reset();
}

// Even layers fill half 0 and odd ones half 1, so posting layer 6 blocks until the fill of layer 4
// is done. The loader thread starts at the first post.
void Session::post_ring_layer(int32_t m, int32_t rows) {
  ExpertRing* r = live.ring.get();
  if (r == nullptr) return;
  const int h = m & 1;
  if (!r->worker.joinable()) {
    r->stop = false;
    r->worker = std::thread(ring_loader, r);
  }
  std::unique_lock<std::mutex> lock(r->mutex);
  r->cv.wait(lock, [&] { return r->done[h]; });
  r->layer[h] = m;
  // The experts the second card computes for this chunk get no slot.
  if (r->peer_flags.size() < static_cast<size_t>(std::max(live.moe_count, 0)))
    r->peer_flags.resize(static_cast<size_t>(live.moe_count));
  // Stored before the layer is queued, since the loader reads the flags after it has released the
  // lock.
  if (static_cast<size_t>(m) < r->peer_flags.size()) r->peer_flags[static_cast<size_t>(m)] = ring_peer_flags(m, rows);
  r->ok[h] = false;
  r->done[h] = false;
  r->queue.push_back(m);
  ++r->queued;
  lock.unlock();
  r->cv.notify_all();
}

// Posts the layer itself if the half was last given to another one. True means the copies are
// queued and `ready` is recorded, not that the data has arrived on the card.
bool Session::wait_ring_layer(int32_t m, int32_t rows) {
  ExpertRing* r = live.ring.get();
  if (r == nullptr) return false;
  const int h = m & 1;
  if (r->layer[h] != m) post_ring_layer(m, rows);
  std::unique_lock<std::mutex> lock(r->mutex);
  r->cv.wait(lock, [&] { return r->done[h]; });
  return r->ok[h];
}

// Waits for the loader to go idle; copies it queued may still be running on the expert stream.
void Session::drain_ring() {
  ExpertRing* r = live.ring.get();
  if (r == nullptr || !r->worker.joinable()) return;
  std::unique_lock<std::mutex> lock(r->mutex);
  r->cv.wait(lock, [&] { return r->queued == 0 && !r->busy; });
}

void Session::ring_loader(ExpertRing* r) {
  int current = -1;
  cudaGetDevice(&current);
  for (;;) {
    std::unique_lock<std::mutex> lock(r->mutex);
    r->cv.wait(lock, [&] { return r->stop || !r->queue.empty(); });
    if (r->queue.empty()) return;  // stopped, every queued fill done
    const int32_t m = r->queue.front();
    r->queue.pop_front();
    --r->queued;
    // Changed under the same lock as `queued`, so drain_ring never sees an empty queue while a
    // fill is about to start.
    r->busy = true;
    lock.unlock();
    // The current CUDA device belongs to the thread, so the loader has to choose the ring's card
    // itself.
    if (current != r->device) {
      cudaSetDevice(r->device);
      current = r->device;
    }
    const auto t0 = std::chrono::steady_clock::now();
    // Runs without the lock, so other threads can post or wait meanwhile.
    const bool ok = stage_ring_layer(*r, m);
    add_ring_ms(r->ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    lock.lock();
    r->ok[m & 1] = ok;
    r->done[m & 1] = true;
    r->busy = false;
    lock.unlock();
    r->cv.notify_all();
  }
}

// Gives unflagged experts consecutive slots in ascending order and queues a copy from wherever
// each one lives. If expert 1 is flagged, experts 0, 2 and 3 take slots 0, 1 and 2.
bool Session::stage_ring_layer(ExpertRing& r, int32_t m) {
  Session& s = *r.session;
  const Hy4Params& hp = s.hp;
  const int E = hp.expert_count;
  const int h = m & 1;
  uint8_t* base = static_cast<uint8_t*>(r.mem) + static_cast<uint64_t>(r.slots) * r.stride * h;
  // -1 marks an expert without a slot, either flagged or left over once the half is full.
  r.map[h].assign(static_cast<size_t>(E), -1);
  core::ExpertTier* tier = r.tier.get();
  if (tier == nullptr) return false;
  // Makes the stream, not this thread, wait until the half's previous contents are released.
  cudaStreamWaitEvent(r.stream, r.free[h], 0);
  const std::vector<uint8_t>* flags = nullptr;
  if (static_cast<size_t>(m) < r.peer_flags.size() && !r.peer_flags[static_cast<size_t>(m)].empty())
    flags = &r.peer_flags[static_cast<size_t>(m)];
  const auto flagged = [&](int a) {
    return flags != nullptr && static_cast<size_t>(a) < flags->size() && (*flags)[static_cast<size_t>(a)] != 0;
  };
  const int layer = m + s.model.split.moe_first[r.part];
  const uint64_t blob = hp.expert_layout[static_cast<size_t>(layer)].blob_bytes;
  std::vector<std::pair<int32_t, void*>> jobs;
  bool copies_ok = true;
  int32_t slot = 0;
  for (int a = 0; a < E && slot < r.slots;) {
    if (flagged(a)) {
      ++a;
      continue;
    }
    const core::ExpertPlaces at = tier->locate(m, a);
    uint8_t* dst = base + static_cast<uint64_t>(slot) * r.stride;
    int taken = 1;
    if (at.vram != nullptr) {
      copies_ok &= cudaMemcpyAsync(dst, at.vram, blob, cudaMemcpyDeviceToDevice, r.stream) == cudaSuccess;
    } else if (at.peer != nullptr) {
      copies_ok &= cudaMemcpyAsync(dst, at.peer, blob, cudaMemcpyDefault, r.stream) == cudaSuccess;
    } else if (at.host != nullptr) {
      // A run of RAM experts one fixed step apart (the step of the first pair, at least a blob).
      const uint8_t* first = static_cast<const uint8_t*>(at.host);
      int64_t step = 0;
      // With blobs of 100 bytes at offsets 0, 128, 256 and 400, the step is 128 and the run takes
      // three experts, because the fourth would have to be at 384.
      while (slot + taken < r.slots && a + taken < E && !flagged(a + taken)) {
        const core::ExpertPlaces next = tier->locate(m, a + taken);
        if (next.vram != nullptr || next.peer != nullptr || next.host == nullptr) break;
        const int64_t gap = static_cast<const uint8_t*>(next.host) - first;
        if (taken == 1) {
          // Also rejects a negative gap; the 2D copy needs a source pitch no smaller than its row
          // width.
          if (gap < static_cast<int64_t>(blob)) break;
          step = gap;
        } else if (gap != step * taken) {
          break;
        }
        ++taken;
      }
      if (taken == 1)
        copies_ok &= cudaMemcpyAsync(dst, first, blob, cudaMemcpyHostToDevice, r.stream) == cudaSuccess;
      else
        copies_ok &= cudaMemcpy2DAsync(dst, r.stride, first, static_cast<size_t>(step), blob,
                                       static_cast<size_t>(taken), cudaMemcpyHostToDevice, r.stream) == cudaSuccess;
    } else {
      // Experts found only in the file get their slot now and are read together after the loop.
      jobs.emplace_back(a, dst);
    }
    for (int k = 0; k < taken; ++k) r.map[h][static_cast<size_t>(a + k)] = slot + k;
    slot += taken;
    a += taken;
  }
  if (!copies_ok) {
    platform::log_error(kRingTag, "the expert ring's copies of layer %d failed: %s", layer,
                        cudaGetErrorString(cudaGetLastError()));
    return false;
  }
  std::string error;
  if (!s.read_pack_experts(m, jobs, r.stream, error, r.part)) {
    platform::log_error(kRingTag, "%s", error.c_str());
    return false;
  }
  // Recorded last on the same stream, so `ready` covers the pack copies as well as the direct
  // ones.
  return cudaEventRecord(r.ready[h], r.stream) == cudaSuccess;
}

}  // namespace trevik::models::hy4flash
