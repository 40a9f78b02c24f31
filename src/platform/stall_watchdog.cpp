/*
 * Ends the process when the record is busy but its progress counter stands still for too long. A
 * detached thread polls the shared record about once a second; on a stall it logs, writes a
 * two-round report to stderr and leaves through fatal_exit. The hooks sit in atomic slots, so they
 * can be swapped while the watchdog runs. They are called on the reporting thread, so a hook that
 * blocks also holds up the exit.
 */
#include "platform/stall_watchdog.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/fatal.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/progress_record.h"

namespace trevik::platform {

namespace {

std::atomic<StallReportHook> g_report_hooks[2] = {nullptr, nullptr};
std::atomic<ExitHook> g_exit_hook{nullptr};

constexpr const char* kEngineVersionText = "0.7.1";

void report_round(std::FILE* file) {
  for (auto& slot : g_report_hooks) {
    const StallReportHook hook = slot.load();
    if (hook != nullptr) hook(file);
  }
  disk_wait_report(file);
  const ProcessMemory m = process_memory();
  std::fprintf(file, "  memory: %llu MiB resident, %llu MiB %s, %llu MiB RAM available; %llu %s\n",
               static_cast<unsigned long long>(m.resident_mib), static_cast<unsigned long long>(m.swap_mib),
               "in swap", static_cast<unsigned long long>(m.available_mib),
               static_cast<unsigned long long>(m.page_faults), "major page faults so far");
  // Flushed in each round, so the first round is out before the two-second pause that follows it.
  std::fflush(file);
}

}  // namespace

StallReportHook stall_report_hook_install(int slot, StallReportHook hook) {
  if (slot < 0 || slot > 1) return nullptr;
  return g_report_hooks[slot].exchange(hook);
}

ExitHook exit_hook_install(ExitHook hook) {
  return g_exit_hook.exchange(hook);
}

void fatal_exit(int status) {
  // One thread ends the process. Another that gets here meanwhile (two pool workers that both saw
  // a stall) waits for it: its own exit would cut the first one's hook and reports short.
  static std::atomic<bool> exiting{false};
  // The flag is never cleared, so a hook that itself called fatal_exit would sleep here for good.
  if (exiting.exchange(true))
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  fatal_hook_fire(status == kStallExitStatus ? "stall" : "error");
  const ExitHook hook = g_exit_hook.load();
  if (hook != nullptr) hook(stderr);
  // _Exit runs no destructors or atexit handlers, so buffered output is pushed out by hand first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void disk_wait_report(std::FILE* file) {
  const DiskWaitThreads threads = disk_wait_threads();
  if (threads.threads == 0) return;
  std::string list;
  for (const auto& [name, count] : threads.by_name) {
    // Two names give " (a x3, b x1)"; an empty list adds no brackets.
    list += list.empty() ? " (" : ", ";
    list += format_string("%s x%d", name.c_str(), count);
  }
  if (!list.empty()) list += ")";
  const char* hint =
      threads.waiting > 0
          ? " - the engine is waiting for the drive: a rotational or failing disk with --ple-io direct "
            "(--ple-io ram), or a drive too slow for the reads asked of it"
          : "";
  std::fprintf(file, "  threads waiting on the disk (state D): %d of %d%s%s\n", threads.waiting,
               threads.threads, list.c_str(), hint);
}

void stall_report(std::FILE* file, uint64_t layers_served) {
  const ProgressRecord& p = progress_record();
  // Counts from the last stage stamp, which watchdog_stage renews without counting progress, so
  // this can be shorter than the stall limit. Whole seconds: 2999 ms prints as 2.
  const long long seconds = static_cast<long long>((steady_ms() - p.stage_start.load()) / 1000);
  std::fprintf(file,
               "trevik serve: error: stall report (engine %s): stage \"%s\" for %lld s; %llu layers served "
               "since the last finished step (0 = stopped, more = slow)\n",
               kEngineVersionText, stage_text().c_str(), seconds,
               static_cast<unsigned long long>(layers_served));
  report_round(file);
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  std::fprintf(file, "  2 s later:\n");
  report_round(file);
}

void stall_watchdog(int32_t seconds) {
  ProgressRecord& p = progress_record();
  uint64_t progress = p.progress.load();
  uint64_t layers = p.layers_served.load();
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    const uint64_t now_progress = p.progress.load();
    const auto now = std::chrono::steady_clock::now();
    if (p.busy.load() != 0 && now_progress == progress) {
      // Skips the refresh below, so `last` stays at the latest poll that saw progress or an idle
      // record. With a limit of 30, the polls before 30 s only wait and the first one at or past
      // it reports.
      if (now - last < std::chrono::seconds(seconds)) continue;
      log_error(
          "trevik serve",
          "no progress for %d s during a request (%s) - stopping the engine so the server starts it again "
          "(--stall-seconds)",
          seconds, stage_text().c_str());
      stall_report(stderr, p.layers_served.load() - layers);
      fatal_exit(kStallExitStatus);
    }
    progress = now_progress;
    // The baseline moves together with `progress`, so the reported difference leaves out layers
    // served before the stall.
    layers = p.layers_served.load();
    last = now;
  }
}

void stall_watchdog_start(int32_t seconds) {
  if (seconds < 1) return;
  std::thread(stall_watchdog, seconds).detach();
}

}  // namespace trevik::platform
