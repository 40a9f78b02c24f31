// Kernel tests: the stand-in's emulated cards replaced for the life of an object (host flavour
// only; in the cuda flavour the object does nothing), with the launchers' per-device caches
// cleared on the way in and out.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/device_caches.h"

#if !defined(__CUDACC__)
#include "hostcuda/testing.h"
#endif

namespace trevik::testing_support {

// The emulated cards a test sets up, the default ones again when it ends. CUDA_VISIBLE_DEVICES
// and CUDA_DEVICE_ORDER are put back as they were before the default cards are read again: the
// engine's card choice exports both for the cards it picks, and a test that runs it in process
// would otherwise leave every later configuration of the process with those cards only.
struct ScopedCards {
  explicit ScopedCards(const std::string& list)
      : visible_(read("CUDA_VISIBLE_DEVICES")), order_(read("CUDA_DEVICE_ORDER")) {
#if !defined(__CUDACC__)
    trevik::hostcuda::configure_cards(list);
    trevik::platform::reset_device_caches();
#else
    (void)list;
#endif
  }
  ~ScopedCards() {
#if !defined(__CUDACC__)
    restore("CUDA_VISIBLE_DEVICES", visible_);
    restore("CUDA_DEVICE_ORDER", order_);
    trevik::hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
#endif
  }
  ScopedCards(const ScopedCards&) = delete;
  ScopedCards& operator=(const ScopedCards&) = delete;

 private:
  static std::optional<std::string> read(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::optional<std::string> visible_, order_;
};

}  // namespace trevik::testing_support
