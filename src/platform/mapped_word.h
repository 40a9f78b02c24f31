// Host accesses to words that a card or another thread reads and writes while this thread runs:
// doorbells and ring sequences in mapped host memory, flags a kernel polls, the words a stage
// hands to the next. Every such access is an atomic one, so that the compiler neither caches nor
// tears it and the thread sanitizer sees the hand-off it makes: a doorbell written after its
// payload is a release store, a poll is an acquire load.
//
// On x86 the loads and stores compile to plain moves (a release store and an acquire load need no
// fence there), so they cost what the volatile accesses they replace cost. `mapped_fence` is the
// full fence for the places that need one (the host's stores must reach memory before a later
// load, or before a graph launch the card reads them through): a standalone fence in a normal
// build; under the thread sanitizer, which does not model standalone fences (and GCC refuses them
// there), a sequentially consistent read-modify-write of one shared word, which it does model.
#pragma once

#include <atomic>
#include <type_traits>

namespace trevik::platform {

template <class T>
inline T mapped_load(const volatile T* word) noexcept {
  static_assert(std::is_integral_v<T>, "a mapped word is an integer");
  return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

template <class T>
inline T mapped_load_relaxed(const volatile T* word) noexcept {
  static_assert(std::is_integral_v<T>, "a mapped word is an integer");
  return __atomic_load_n(word, __ATOMIC_RELAXED);
}

template <class T>
inline void mapped_store(volatile T* word, std::type_identity_t<T> value) noexcept {
  static_assert(std::is_integral_v<T>, "a mapped word is an integer");
  __atomic_store_n(word, value, __ATOMIC_RELEASE);
}

template <class T>
inline void mapped_store_relaxed(volatile T* word, std::type_identity_t<T> value) noexcept {
  static_assert(std::is_integral_v<T>, "a mapped word is an integer");
  __atomic_store_n(word, value, __ATOMIC_RELAXED);
}

#if defined(__SANITIZE_THREAD__)
namespace mapped_detail {
inline void sanitizer_fence() noexcept {
  static int word = 0;
  __atomic_fetch_add(&word, 0, __ATOMIC_SEQ_CST);
}
}  // namespace mapped_detail
inline void mapped_fence() noexcept { mapped_detail::sanitizer_fence(); }
inline void mapped_acquire_fence() noexcept { mapped_detail::sanitizer_fence(); }
inline void mapped_release_fence() noexcept { mapped_detail::sanitizer_fence(); }
#else
inline void mapped_fence() noexcept { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void mapped_acquire_fence() noexcept { std::atomic_thread_fence(std::memory_order_acquire); }
inline void mapped_release_fence() noexcept { std::atomic_thread_fence(std::memory_order_release); }
#endif

}  // namespace trevik::platform
