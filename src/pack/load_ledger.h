// The load report: "trevik load" lines on stderr that say how many bytes of a
// model's weights have been placed, per destination, which destination is
// being filled and in which order they come. The benchmark and probe tools
// read the "total" and "weights" lines from the engine's log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pack/load_plan.h"

namespace trevik::pack {

class LoadLedger {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A report that is inactive until begin; `clock` replaces the steady clock.
  explicit LoadLedger(Clock clock = {});

  // Starts a report of `total` bytes: prints "total" and the first "weights".
  void begin(uint64_t total);
  // Announces the destinations' shares in their order.
  void set_shares(const std::vector<core::LoadShare>& shares);
  // Counts placed bytes for a share (-1: none), printing throttled "weights" lines.
  void placed(uint64_t bytes, int32_t share);
  // Announces the destination now being filled (once per change).
  void into(const std::string& name);
  // Announces the order of the destinations.
  void stages(const std::vector<std::string>& names);
  // Completes every share, prints the final "weights" line and ends the
  // report: later plans of the process report nothing until the next begin.
  void finish();

  // A copy of the figures, for tests and callers that show them.
  struct Figures {
    uint64_t total = 0;
    uint64_t done = 0;
    uint64_t placed = 0;
    bool active = false;
    bool warned = false;
    std::string into;
    std::vector<core::LoadShare> shares;
  };
  Figures figures() const;

 private:
  std::chrono::steady_clock::time_point now() const;
  void warn_locked(const char* how);
  void print_weights_locked();

  Clock clock_;
  mutable std::mutex mutex_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  uint64_t placed_ = 0;
  uint64_t last_printed_ = 0;
  bool active_ = false;
  bool warned_ = false;
  std::string into_;
  std::vector<core::LoadShare> shares_;
  std::chrono::steady_clock::time_point last_print_{};
};

// The process-wide report, made on first use.
LoadLedger& load_ledger();

}  // namespace trevik::pack
