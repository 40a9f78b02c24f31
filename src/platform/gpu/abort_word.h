// The wait abort word: a 64-bit word in host-mapped memory that every device wait of the
// decode windows watches. A wait that gives up raises it with where it gave up; the host can
// raise it to release every wait of a stuck window. One word per device (0 to 15), or one
// portable word that every device shares.
#pragma once

#include <cstdint>
#include <string>

namespace trevik::core {

inline constexpr uint64_t kAbortReleasedByHost = 0x8300000000000000ull;
inline constexpr int kAbortDevices = 16;

// Makes sure the current device has its word.
bool abort_words_create();
inline bool abort_words_ready() {
  return abort_words_create();
}
// The device alias of the current device's word (created when missing); null on failure.
unsigned long long* abort_word_current();
// The value of the first raised word over devices 0..15; 0 when none is raised.
uint64_t abort_word_first_raised();
// Raises every existing word still 0 with kAbortReleasedByHost.
void abort_words_release();
// "source: kind K, line L, block B".
std::string abort_word_text(uint64_t value);

}  // namespace trevik::core
