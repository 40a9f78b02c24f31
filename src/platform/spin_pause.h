// The pause between two reads of a word that another thread or the card will move. A host thread
// that waits this way keeps its core while the word usually moves within microseconds; once the
// wait runs longer it also offers the core to other threads every few polls, so it does not
// compete with the threads (the CPU pool, a worker, the card's own threads on a host build) that
// will move the word. The number of polls a caller counts keeps its meaning: every poll still
// pauses once; only some polls add a yield.
//
// On a build whose card is host threads on the same cores (`waits_free_the_core()`), a yield is
// not enough: a yielding waiter stays runnable and still takes most of a core from the card's
// threads. There, a wait past its spin naps (gives the core up for a few tens of microseconds)
// where it would yield, and the pause that napped counts for the polls its nap lasted, so that a
// wait bounded by a number of polls still ends after about the time its plain pauses would take.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
// _mm_pause only: <emmintrin.h> holds it with GCC and clang alike (<immintrin.h>, every set's
// intrinsics, costs half a second of parsing in each unit that includes this header).
#include <emmintrin.h>
#endif

namespace trevik::platform {

// Polls that only pause, before the first yield (about 0.1 ms of pauses on current CPUs).
inline constexpr uint64_t kSpinOnlyPolls = 4096;

inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// True when the card's threads run on this process's own cores, so that a waiter that stays
// runnable slows the very threads that will move its word; a constant of the build.
bool waits_free_the_core() noexcept;

// Gives the core up for a nap and returns how many polls of plain pauses the nap lasted (at least
// 1). `poll` is the wait's poll count so far: the longer the wait has run, the longer its naps (an
// eighth of its age, within 20 us and 1 ms), so that a long wait wakes seldom, yet its end is seen
// late by at most about an eighth of its length. Out of line: it is only reached past the spin.
uint64_t nap_for_polls(uint64_t poll) noexcept;

// The pause after read number `poll` (counted from 0) of one wait: a pause instruction, and from
// kSpinOnlyPolls on a yield every `yield_every` polls. A wait with a poll bound uses a stride of
// many polls so that running out of polls takes not much longer than the plain pauses would (a
// yield costs about as much as 40 pauses when no other thread wants the core); an unbounded wait
// yields on every poll past the spin. Returns the polls this pause stands for: 1, or where a nap
// takes the yield's place, the polls the nap lasted (a bounded wait adds them to its count).
inline uint64_t spin_pause(uint64_t poll, uint32_t yield_every = 1) noexcept {
  cpu_pause();
  if (poll < kSpinOnlyPolls || (yield_every > 1 && poll % yield_every != 0)) return 1;
  if (waits_free_the_core()) return nap_for_polls(poll);
  std::this_thread::yield();
  return 1;
}

// Waits, spinning then yielding, until `done()` holds. No bound: for waits on a thread that is
// known to finish (a handed job's done flag).
template <class Done>
void spin_until(Done&& done) {
  for (uint64_t poll = 0; !done(); poll += spin_pause(poll)) {
  }
}

}  // namespace trevik::platform
