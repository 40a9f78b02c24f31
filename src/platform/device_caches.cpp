// The registry of per-process device caches.
#include "platform/device_caches.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace trevik::platform {
namespace {

// The mutex guards the list, which holds no null and no duplicate.
struct Registry {
  std::mutex m;
  std::vector<DeviceCacheReset> resets;
};

// Allocated on first use and not deleted, so code that runs during static destruction can still
// reach it.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

bool register_device_cache(DeviceCacheReset reset) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.m);
  if (reset && std::find(r.resets.begin(), r.resets.end(), reset) == r.resets.end())
    r.resets.push_back(reset);
  return true;
}

void reset_device_caches() {
  // The resets run from a copy, outside the mutex, so one that registers a cache does not
  // deadlock.
  std::vector<DeviceCacheReset> resets;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    resets = r.resets;
  }
  for (DeviceCacheReset f : resets) f();
}

}  // namespace trevik::platform
