/*
 * Keeps the byte counts of one weight load and prints them as log lines. begin resets the figures
 * and opens the report, set_shares, into and placed feed it while it is active, and finish fills
 * up what is left and closes it. One mutex guards the figures, so calls may come from several
 * threads. placed limits how often progress is printed, using the count and time of the last
 * "weights" line.
 */
#include "pack/load_ledger.h"

#include <algorithm>

#include "platform/log.h"

namespace trevik::core {

void LoadShare::print() const {
  platform::log_info("trevik load", "share %s %llu %llu", name.c_str(),
                     static_cast<unsigned long long>(placed), static_cast<unsigned long long>(bytes));
}

}  // namespace trevik::core

namespace trevik::pack {

namespace {

constexpr const char* kTag = "trevik load";
// Marks that no "weights" line has been printed yet; a real byte count doesn't reach this value.
constexpr uint64_t kNonePrinted = ~uint64_t{0};
constexpr auto kPrintInterval = std::chrono::milliseconds(250);

}  // namespace

LoadLedger::LoadLedger(Clock clock) : clock_(std::move(clock)), last_printed_(kNonePrinted) {}

std::chrono::steady_clock::time_point LoadLedger::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// The caller must hold mutex_, as for the other _locked method. warned_ keeps this to one warning
// per report.
void LoadLedger::warn_locked(const char* how) {
  warned_ = true;
  platform::log_warning(kTag, "placed %s the announced total (%llu of %llu bytes so far)", how,
                        static_cast<unsigned long long>(placed_), static_cast<unsigned long long>(total_));
}

void LoadLedger::print_weights_locked() {
  platform::log_info(kTag, "weights %llu %llu", static_cast<unsigned long long>(done_),
                     static_cast<unsigned long long>(total_));
  // Both values are the starting point from which placed measures its next line, so they must be
  // updated with each print.
  last_printed_ = done_;
  last_print_ = now();
}

void LoadLedger::begin(uint64_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  total_ = total;
  placed_ = 0;
  done_ = 0;
  last_printed_ = kNonePrinted;
  last_print_ = now();
  warned_ = false;
  into_.clear();
  shares_.clear();
  active_ = true;
  platform::log_info(kTag, "total %llu", static_cast<unsigned long long>(total_));
  print_weights_locked();
}

void LoadLedger::set_shares(const std::vector<core::LoadShare>& shares) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!active_) return;
  shares_.clear();
  for (const core::LoadShare& s : shares) {
    core::LoadShare share;
    share.name = s.name;
    share.bytes = s.bytes;
    share.placed = 0;
    // An empty share counts as complete from the start, so it gets this one line and no later one.
    // The placed and complete values passed in are not taken over.
    share.complete = s.bytes == 0;
    shares_.push_back(share);
    share.print();
  }
}

void LoadLedger::placed(uint64_t bytes, int32_t share) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!active_) return;
  placed_ += bytes;
  if (placed_ > total_ && !warned_) warn_locked("more than");
  // The printed figure is capped at the total, while placed_ keeps the true count for the warnings
  // and figures().
  done_ = std::min(placed_, total_);
  if (share >= 0 && static_cast<size_t>(share) < shares_.size()) {
    core::LoadShare& s = shares_[static_cast<size_t>(share)];
    // Adds without passing the share's size or wrapping. With 100 bytes, 70 placed and 40 more,
    // the remaining 30 are covered and the share is set to 100.
    s.placed = bytes >= s.bytes - std::min(s.placed, s.bytes) ? s.bytes : s.placed + bytes;
    if (s.placed == s.bytes && !s.complete) {
      s.complete = true;
      s.print();
    }
  }
  // Nothing new to show, as when bytes arrive after the total has been reached.
  if (done_ == last_printed_) return;
  // A line is due after one percent of the total or after 250 ms. With a total of 1000 and 200
  // last printed, 210 prints at once, but 209 waits for the time.
  const bool due = last_printed_ == kNonePrinted ||
                   (total_ != 0 && (done_ - last_printed_) * 100 >= total_) ||
                   now() - last_print_ >= kPrintInterval;
  if (!due) return;
  print_weights_locked();
  // The share being filled is found by name, so into must get the same name that set_shares got. A
  // complete share has already printed its last line.
  for (const core::LoadShare& s : shares_)
    if (s.name == into_ && !s.complete) s.print();
}

void LoadLedger::into(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!active_ || name == into_) return;
  into_ = name;
  platform::log_info(kTag, "into %s", name.c_str());
}

void LoadLedger::stages(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!active_ || names.empty()) return;
  std::string text;
  for (const std::string& n : names) text += " " + n;
  platform::log_info(kTag, "stages%s", text.c_str());
}

void LoadLedger::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Must come before done_ is raised, so a shortfall is still reported although the lines below
  // show the load as complete.
  if (placed_ < total_ && !warned_) warn_locked("less than");
  done_ = total_;
  for (core::LoadShare& s : shares_) {
    if (s.complete) continue;
    s.complete = true;
    s.placed = s.bytes;
    s.print();
  }
  print_weights_locked();
  active_ = false;
}

// Copies everything under the lock, so the figures belong together and the caller can read them
// without it.
LoadLedger::Figures LoadLedger::figures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Figures f;
  f.total = total_;
  f.done = done_;
  f.placed = placed_;
  f.active = active_;
  f.warned = warned_;
  f.into = into_;
  f.shares = shares_;
  return f;
}

LoadLedger& load_ledger() {
  // Created once, even if threads race here, and never deleted, so code that runs during process
  // exit can still use it.
  static LoadLedger* ledger = new LoadLedger();
  return *ledger;
}

}  // namespace trevik::pack
