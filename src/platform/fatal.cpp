/*
 * Holds three process-wide atomics: the fatal hook, its once-flag and the GPU-busy flag.
 * fatal_hook_fire and fatal_once_take compete for the same once-flag by exchange, so one caller at
 * most wins it. gpu_busy_exit_check joins the parts: a raised busy flag fires the hook and ends
 * the process.
 */
#include "platform/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "platform/log.h"

namespace trevik::platform {

namespace {
std::atomic<FatalHook> g_fatal_hook{nullptr};
std::atomic<unsigned char> g_fatal_once{0};
std::atomic<unsigned char> g_gpu_busy{0};
}  // namespace

FatalHook fatal_hook_install(FatalHook hook) {
  return g_fatal_hook.exchange(hook);
}

void fatal_hook_fire(const char* reason) {
  FatalHook hook = g_fatal_hook.load();
  // Tested before the once-flag is touched, so that a hook installed later can still run.
  if (hook == nullptr) return;
  if (g_fatal_once.exchange(1) != 0) return;
  hook(reason);
}

bool fatal_once_take() {
  return g_fatal_once.exchange(1) == 0;
}

void gpu_busy_raise() {
  g_gpu_busy.exchange(1);
}

int gpu_busy() {
  return g_gpu_busy.load(std::memory_order_relaxed);
}

void gpu_busy_exit_check() {
  if (g_gpu_busy.load(std::memory_order_relaxed) == 0) return;
  log_error("trevik", "the GPU did not finish its work: ending without the CUDA teardown");
  fatal_hook_fire("error");
  // _Exit need not flush open streams, so buffered output could otherwise be lost.
  std::fflush(stdout);
  std::_Exit(1);
}

int atomic_byte_load(const volatile unsigned char* address, std::memory_order) {
  return static_cast<int>(*address);
}

}  // namespace trevik::platform
