#include "platform/spin_pause.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace trevik::platform {
namespace {

// The shortest and longest naps asked for; the kernel's timer slack (50 us by default) usually
// adds to them.
constexpr long kNapNs = 20'000;
constexpr long kLongestNapNs = 1'000'000;

int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What one poll of plain pauses costs on this CPU, measured once: a nap counts as the polls that
// would have filled it.
int64_t poll_ps() noexcept {
  static const int64_t ps = [] {
    constexpr int kPauses = 4096;
    int64_t best = INT64_MAX;
    for (int round = 0; round < 3; ++round) {
      const int64_t start = now_ns();
      for (int i = 0; i < kPauses; ++i) cpu_pause();
      best = std::min(best, now_ns() - start);
    }
    return std::max<int64_t>(1000, best * 1000 / kPauses);
  }();
  return ps;
}

}  // namespace

bool waits_free_the_core() noexcept {
#if defined(TREVIK_FLAVOUR_HOST)
  return true;
#else
  return false;
#endif
}

uint64_t nap_for_polls(uint64_t poll) noexcept {
  const int64_t per_poll = poll_ps();
  const int64_t start = now_ns();
  const auto age_ns = static_cast<int64_t>(std::min<uint64_t>(poll, uint64_t{1} << 40)) * per_poll / 1000;
  timespec nap{0, static_cast<long>(std::clamp<int64_t>(age_ns / 8, kNapNs, kLongestNapNs))};
  nanosleep(&nap, nullptr);
  const int64_t slept = std::max<int64_t>(0, now_ns() - start);
  // A nap stretched by a loaded machine still counts what it lasted; capped so that a poll count
  // in 32 bits cannot wrap.
  return static_cast<uint64_t>(std::clamp<int64_t>(slept * 1000 / per_poll, 1, int64_t{1} << 28));
}

}  // namespace trevik::platform
