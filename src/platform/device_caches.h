// Per-process caches of what the cards are: SM counts, device attributes, per-(kernel, device)
// answers. A card never changes while a process runs, so launchers may keep such answers for
// the life of the process. Only the host flavour's tests change the cards under a running
// process (they reconfigure the emulated cards); such a test clears every cache with
// reset_device_caches() right after it reconfigures.
#pragma once

namespace trevik::platform {

using DeviceCacheReset = void (*)();

// Registers a cache's reset (once per cache; registering the same function again is harmless).
// Returns true, so that a cache can register from the initialiser of a function-local static on
// its first use.
bool register_device_cache(DeviceCacheReset reset);

// Test-only: clears every registered cache.
void reset_device_caches();

}  // namespace trevik::platform
