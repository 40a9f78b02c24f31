#include "platform/stall_watchdog.h"

#include <atomic>
#include <cstdlib>

#include "platform/fatal.h"

namespace trevik::platform {

namespace {

std::atomic<StallReportHook> g_report_hooks[2] = {nullptr, nullptr};
std::atomic<ExitHook> g_exit_hook{nullptr};

}  // namespace

StallReportHook stall_report_hook_install(int slot, StallReportHook hook) {
  if (slot < 0 || slot > 1) return nullptr;
  return g_report_hooks[slot].exchange(hook);
}

ExitHook exit_hook_install(ExitHook hook) {
  return g_exit_hook.exchange(hook);
}

void fatal_exit(int status) {
  fatal_hook_fire(status == kStallExitStatus ? "stall" : "error");
  const ExitHook hook = g_exit_hook.load();
  if (hook != nullptr) hook(stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace trevik::platform
