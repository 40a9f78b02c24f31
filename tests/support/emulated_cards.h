// Kernel tests: the stand-in's emulated cards replaced for the life of an object (host flavour
// only; in the cuda flavour the object does nothing), with the launchers' per-device caches
// cleared on the way in and out.
#pragma once

#include <string>

#include "platform/device_caches.h"
#include "saved_env.h"

#if !defined(__CUDACC__)
#include "hostcuda/testing.h"
#endif

namespace trevik::testing_support {

// The emulated cards a test sets up, the default ones again when it ends. CUDA_VISIBLE_DEVICES
// and CUDA_DEVICE_ORDER are put back as they were before the default cards are read again: the
// engine's card choice exports both for the cards it picks, and a test that runs it in process
// would otherwise leave every later configuration of the process with those cards only.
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
    visible_.restore();
    order_.restore();
    trevik::hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
#endif
  }
  ScopedCards(const ScopedCards&) = delete;
  ScopedCards& operator=(const ScopedCards&) = delete;

 private:
  SavedEnv visible_{"CUDA_VISIBLE_DEVICES"}, order_{"CUDA_DEVICE_ORDER"};
};

}  // namespace trevik::testing_support
