// The process-wide fatal hook and the exit guard for abandoned GPU work.
#pragma once

#include <atomic>

namespace trevik::platform {

// A function taking a reason text ("error", "stall").
using FatalHook = void (*)(const char* reason);

// Installs the process-wide fatal hook with an atomic exchange and returns the
// previous one. The serve runtime installs it before it serves.
FatalHook fatal_hook_install(FatalHook hook);

// Calls the installed hook with the reason, at most once per process. With no
// hook installed it does nothing and leaves the once-flag clear.
void fatal_hook_fire(const char* reason);

// Takes the fatal hook's once-flag without calling the hook; false when it was
// already taken. The serve runtime's error dump takes it, so that only one of
// the two dumps ever runs.
bool fatal_once_take();

// Raises the process-wide GPU-busy flag (never cleared again). Raised by the
// parts that give up waiting for GPU work they launched.
void gpu_busy_raise();
// The flag's current value (0 or 1).
int gpu_busy();

// When the GPU-busy flag is raised: logs "the GPU did not finish its work:
// ending without the CUDA teardown", fires the fatal hook with "error", flushes
// stdout and ends the process at once with exit code 1 (no atexit handlers, no
// static destructors, no CUDA teardown). Otherwise returns.
void gpu_busy_exit_check();

// Reads one byte flag; the order does not change the read.
int atomic_byte_load(const volatile unsigned char* address, std::memory_order order);

}  // namespace trevik::platform
