// What a PleReader's gathers cost: the counters, the ring of read times and
// their percentiles.
#include <algorithm>

#include "ngram/ple_reader_impl.h"

namespace trevik::ngram {

// Keeps recent read times in a bounded ring and picks quantiles from a copy, since the selection
// reorders its input. Snapshots and resets both hold io_mutex.
double PleStats::quantile(double q) const {
  if (latencies_us.empty()) return 0;
  std::vector<float> copy = latencies_us;
  const uint64_t n = copy.size();
  // Rounds to the nearest rank: five samples at q = 0.5 give 4 * 0.5 + 0.5 = 2.5, cut to index 2.
  uint64_t index = static_cast<uint64_t>(static_cast<double>(n - 1) * q + 0.5);
  index = std::min(index, n - 1);
  std::nth_element(copy.begin(), copy.begin() + static_cast<ptrdiff_t>(index), copy.end());
  return static_cast<double>(copy[index]);
}

void PleReader::Impl::reset_counters() {
  counters = PleStats{};
  ring_position = 0;
}

void PleReader::Impl::record_latency(float us) {
  std::vector<float>& ring = counters.latencies_us;
  if (ring.size() < kPleLatencyRing) {
    ring.push_back(us);
    return;
  }
  // The position moves only once the ring is full, so after a reset overwriting starts at slot 0,
  // the oldest sample.
  ring[ring_position % kPleLatencyRing] = us;
  ++ring_position;
}

PleStats PleReader::stats() const {
  std::lock_guard<std::mutex> lock(impl_->io_mutex);
  return impl_->counters;
}

void PleReader::reset_stats() {
  std::lock_guard<std::mutex> lock(impl_->io_mutex);
  impl_->reset_counters();
}

}  // namespace trevik::ngram
