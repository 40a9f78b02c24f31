/*
 * Swaps rarely used experts in VRAM for busier ones in two halves. refill_round pairs, layer by
 * layer, the hottest absent experts with the coldest resident ones, keeps the swaps with the
 * largest gain and queues their copies into the outgoing experts' slots; apply later waits on the
 * event and lists the newcomers. Between the halves neither expert of a swap is in the host
 * residency table, so that table never points at a slot being overwritten. open must have
 * succeeded before a round, and a round plans nothing while an earlier one is still pending.
 */
#include "models/qwen4exp/serve/one_shot_refill.h"

#include <algorithm>
#include <chrono>

#include "core/expert_cache.h"
#include "core/expert_source.h"
#include "core/file_expert_source.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp {

namespace {

constexpr const char* kTag = "trevik generate";
// An expert that is not resident needs at least this count to be considered.
constexpr float kFloor = 2.0f;
// How far a candidate must lead the resident it replaces: against a resident at 1.0, a count of
// 2.5 swaps and 2.4 does not. Near-equal experts therefore do not trade places round after round.
constexpr float kMargin = 1.5f;

struct Entry {
  float count = 0;
  int32_t expert = 0;
};

}  // namespace

bool AdaptiveRefill::open(std::string& error) {
  if (stream == nullptr && cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking) != cudaSuccess) {
    cudaGetLastError();
    stream = nullptr;
    error = "cannot create the refill stream";
    return false;
  }
  if (event == nullptr && cudaEventCreateWithFlags(&event, cudaEventDisableTiming) != cudaSuccess) {
    cudaGetLastError();
    event = nullptr;
    error = "cannot create the refill event";
    return false;
  }
  return true;
}

void AdaptiveRefill::apply() {
  if (pending.empty()) return;
  const bool landed = cudaEventSynchronize(event) == cudaSuccess;
  armed = false;
  if (file_source != nullptr) file_source->complete_reads();
  if (landed) {
    for (const PendingSlot& p : pending) {
      (*residency)[static_cast<size_t>(p.flat)] = p.slot;
      if (source != nullptr) source->note_dropped(p.flat / experts, p.flat % experts);  // entered VRAM
    }
  } else {
    // The slots may hold anything: none of them is listed.
    cudaGetLastError();
    platform::log_warning(kTag, "an adaptive refill's copies did not land: %zu experts stay off the card",
                          pending.size());
  }
  pending.clear();
  // Uploaded after a failed wait too, because the round already set the outgoing experts to -1 in
  // the host table.
  if (device_residency != nullptr && upload) upload(device_residency, *residency);
}

void AdaptiveRefill::close() {
  if (armed) {
    apply();
    armed = false;
  } else if (stream != nullptr) {
    cudaStreamSynchronize(stream);
    cudaGetLastError();
  }
  if (event != nullptr) cudaEventDestroy(event);
  if (stream != nullptr) cudaStreamDestroy(stream);
  event = nullptr;
  stream = nullptr;
}

bool refill_round(RefillRound& r) {
  const auto start = std::chrono::steady_clock::now();
  ++*r.rounds;
  AdaptiveRefill& a = *r.refill;
  if (!a.pending.empty()) return true;
  std::vector<float>& counts = *r.counts;
  std::vector<int32_t>& residency = *a.residency;
  const int64_t E = a.experts;
  std::vector<core::RefillMove> list;
  for (int64_t l = 0; l < r.layers; ++l) {
    std::vector<Entry> residents, candidates;
    for (int64_t e = 0; e < E; ++e) {
      const size_t f = static_cast<size_t>(l * E + e);
      const float c = f < counts.size() ? counts[f] : 0.0f;
      if (residency[f] >= 0)
        residents.push_back({c, static_cast<int32_t>(e)});
      else if (c >= kFloor)
        candidates.push_back({c, static_cast<int32_t>(e)});
    }
    if (residents.empty() || candidates.empty()) continue;
    std::sort(candidates.begin(), candidates.end(), [](const Entry& x, const Entry& y) { return x.count > y.count; });
    const size_t k = std::min(residents.size(), candidates.size());
    // Only the k coldest need an order, since at most k pairs can form.
    std::partial_sort(residents.begin(), residents.begin() + static_cast<std::ptrdiff_t>(k), residents.end(),
                      [](const Entry& x, const Entry& y) { return x.count < y.count; });
    for (size_t i = 0; i < k; ++i) {
      // Candidates fall and residents rise along i, so once one pair misses the margin the later
      // ones do too.
      if (candidates[i].count < residents[i].count + kMargin) break;
      list.push_back({candidates[i].count - residents[i].count, static_cast<int32_t>(l), candidates[i].expert,
                      residents[i].expert});
    }
  }
  std::sort(list.begin(), list.end(), [](const auto& x, const auto& y) { return x.gain > y.gain; });
  // The cap spans all layers together; the sort by gain comes first so that it cuts the weakest
  // swaps.
  if (static_cast<int64_t>(list.size()) > r.adapt_swaps)
    list.resize(static_cast<size_t>(std::max<int32_t>(r.adapt_swaps, 0)));
  // Must precede the loop below, whose copies overwrite the slots of the outgoing experts.
  if (a.file_source != nullptr && !a.file_source->evict_to_exchange(residency, E, list, *r.cache, a.stream)) {
    platform::log_error(kTag, "an adaptive refill failed (copying evicted experts back)");
    return false;
  }
  bool failed = false;
  for (const core::RefillMove& m : list) {
    const size_t out = static_cast<size_t>(int64_t{m.layer} * E + m.outgoing);
    const int32_t slot = residency[out];
    const void* blob = a.source->blob(m.layer, m.incoming);
    const uint64_t bytes = static_cast<size_t>(m.layer) < r.blob_bytes.size() ? r.blob_bytes[static_cast<size_t>(m.layer)] : 0;
    if (slot < 0 || blob == nullptr ||
        cudaMemcpyAsync(r.cache->slot_ptr(slot), blob, static_cast<size_t>(bytes), cudaMemcpyHostToDevice, a.stream) !=
            cudaSuccess) {
      cudaGetLastError();
      failed = true;
      break;
    }
    // Unlisted only once the copy is queued, so a move that fails leaves its outgoing expert
    // listed.
    residency[out] = -1;
    a.source->note_kept(m.layer, m.outgoing);  // left VRAM
    a.pending.push_back({static_cast<int32_t>(int64_t{m.layer} * E + m.incoming), slot});
  }
  // Runs after a failure as well: the moves queued before it stay pending and still get applied.
  if (!a.pending.empty()) {
    if (cudaEventRecord(a.event, a.stream) != cudaSuccess) cudaGetLastError();
    a.armed = true;
  }
  if (failed) {
    platform::log_error(kTag, "an adaptive refill failed");
    return false;
  }
  // Reached only without a failure, even when no swap was found. At 0.7 a count of 10 becomes 7,
  // then 4.9, so old traffic fades.
  for (float& c : counts) c *= r.adapt_decay;
  if (r.moved_total != nullptr) *r.moved_total += static_cast<int64_t>(list.size());
  if (r.ms_total != nullptr)
    *r.ms_total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return true;
}

void refill_thread(RefillRound* round, std::atomic<bool>* result) { result->store(refill_round(*round)); }

}  // namespace trevik::models::qwen4exp
