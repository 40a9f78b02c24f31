// The wait statistics block of the decode MoE device waits, the abort record of a peer ring,
// and their texts. Host-only: no device headers.
#pragma once

#include <cstdint>
#include <string>

namespace trevik::kernels {

inline constexpr int kDmWaitStatsWords = 664;
struct DmWaitStats {
  uint64_t w[kDmWaitStatsWords];
};

inline constexpr int kDmAbortWords = 14;
struct DmAbortRecord {
  uint32_t w[kDmAbortWords];
};

// The wait statistics as text over `windows` windows.
std::string dm_wait_report(const DmWaitStats& stats, double windows);
// The text of an aborted peer ring; empty for null or reason 0.
std::string dm_abort_report(const DmAbortRecord* record);

}  // namespace trevik::kernels
