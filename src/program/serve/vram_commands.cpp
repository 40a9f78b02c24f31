// VRAM, SLEEP and WAKE: the client trades the main card's memory between the
// engine and other programs. The main loop refuses them while batch slots
// decode, writes the one ERR line, changes the RAM guard's hold and prints the
// cards line; here are the checks, the model calls and the reply.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/gpu/device_scope.h"
#include "platform/log.h"
#include "program/serve/session_runtime.h"

namespace trevik::program::serve {

namespace {
// In bytes this is 2^64 - 2^20, so it is the largest whole MiB count whose byte size still fits an
// unsigned 64-bit integer.
constexpr int64_t kReserveLimitMib = (int64_t{1} << 44) - 1;
}  // namespace

// A negative expert_slots drops its field: (1024, 12, 8000) gives "VRAM reserve_mib=1024
// expert_slots=12 vram_free_mib=8000", and with -1 slots the middle field is gone.
std::string vram_reply_text(int64_t reserve_mib, int64_t expert_slots, int64_t free_mib) {
  std::string slots;
  if (expert_slots >= 0) slots = platform::format_string(" expert_slots=%lld", static_cast<long long>(expert_slots));
  return platform::format_string("VRAM reserve_mib=%lld%s vram_free_mib=%lld\n", static_cast<long long>(reserve_mib),
                                 slots.c_str(), static_cast<long long>(free_mib));
}

// Needs a line of at least four characters, the command word, because parsing starts at offset 4.
// The bare word succeeds with reserve_mib at -1; a refusal leaves -1 there too, with the reason in
// error.
bool vram_reserve(const std::string& line, int64_t& reserve_mib, std::string& error) {
  error.clear();
  reserve_mib = -1;
  if (line.size() == 4) return true;
  const char* start = line.c_str() + 4;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(start, &end, 10);
  if (end == start || value < 0) {
    error = "expected: VRAM [reserve_mib]";
    return false;
  }
  if (value < core::vram_floor_mib()) {
    error = "VRAM reserve is below " + std::to_string(core::vram_floor_mib()) + " MiB";
    return false;
  }
  // A number too long for strtoll comes back as the largest long long, so it is refused here as
  // too large.
  if (value > kReserveLimitMib) {
    error = "VRAM reserve is too large";
    return false;
  }
  reserve_mib = value;
  return true;
}

bool vram_reply(int64_t reserve_mib, int64_t expert_slots, std::string* out) {
  size_t free = 0;
  size_t total = 0;
  // Bytes become whole MiB, rounded down; a failed query reports 0 free and the reply is still
  // sent.
  const int64_t free_mib = core::cuda_mem_get_info(free, total) == 0 ? static_cast<int64_t>(free >> 20) : 0;
  const std::string text = vram_reply_text(reserve_mib, expert_slots, free_mib);
  if (out != nullptr) {
    *out = text;
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  return true;
}

void SessionRuntime::vram_command(const std::string& text) {
  int64_t reserve = -1;
  if (!vram_reserve(text, reserve, error)) return;
  int64_t expert_slots = 0;
  const model::Result r = sessions[static_cast<size_t>(current_session)]->resize_vram(reserve, &expert_slots);
  if (r.code != 0) {
    error = r.message;
    return;
  }
  vram_reply(reserve, expert_slots, nullptr);
}

void SessionRuntime::sleep_wake(bool sleep) {
  error.clear();
  // Starts at -1 so that the reply leaves the slot field out unless release_vram fills it in.
  int64_t expert_slots = -1;
  const model::Result r = sessions[static_cast<size_t>(current_session)]->release_vram(sleep, &expert_slots);
  if (r.code != 0) {
    error = r.message;
    return;
  }
  std::string reply;
  vram_reply(-1, expert_slots, &reply);
  std::fwrite(reply.data(), 1, reply.size(), stdout);
}

// The expert figures per card come from the first session alone, while kv_bytes is summed over all
// sessions and stored on the first row only.
std::vector<CardRow> SessionRuntime::tier_lists() {
  std::vector<CardRow> rows;
  for (const model::CardUsage& card : sessions.front()->tier_lists()) {
    CardRow row;
    row.device = card.device;
    row.expert_slots = card.expert_slots;
    row.expert_bytes = card.expert_bytes;
    rows.push_back(row);
  }
  if (!rows.empty()) {
    int64_t kv = 0;
    for (const auto& session : sessions) {
      const int64_t bytes = session->kv_backed_bytes();
      if (bytes < 0) {
        // One negative size makes the whole sum unknown: 100, -1, 50 gives -1, not 150.
        kv = -1;
        break;
      }
      kv += bytes;
    }
    rows.front().kv_bytes = kv;
  }
  return rows;
}

bool SessionRuntime::tier_counts(int64_t& entries, std::vector<uint8_t>& homes, std::vector<uint64_t>& lookups) {
  entries = 0;
  homes.clear();
  lookups.clear();
  return sessions.front()->tier_counts(entries, homes, lookups);
}

}  // namespace trevik::program::serve
