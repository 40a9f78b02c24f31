// Kernel tests: the stand-in's emulated cards replaced for the life of an object (host flavour
// only; in the cuda flavour the object does nothing), with the launchers' per-device caches
// cleared on the way in and out.
#pragma once

#include <string>

#include "platform/device_caches.h"

#if !defined(__CUDACC__)
#include "hostcuda/testing.h"
#endif

namespace trevik::testing_support {

struct ScopedCards {
  explicit ScopedCards(const std::string& list) {
#if !defined(__CUDACC__)
    trevik::hostcuda::configure_cards(list);
    trevik::platform::reset_device_caches();
#else
    (void)list;
#endif
  }
  ~ScopedCards() {
#if !defined(__CUDACC__)
    trevik::hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
#endif
  }
  ScopedCards(const ScopedCards&) = delete;
  ScopedCards& operator=(const ScopedCards&) = delete;
};

}  // namespace trevik::testing_support
