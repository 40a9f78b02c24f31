// The stall watchdog and the engine's immediate exit. A detached thread
// compares the progress record once a second; when a busy stage makes no
// progress for the given seconds it writes a diagnosis to stderr, fires the
// fatal hook and ends the process with status 70 so that the server starts
// the engine again.
#pragma once

#include <cstdint>
#include <cstdio>

namespace trevik::platform {

// Writes lines about one part of the engine to the file.
using StallReportHook = void (*)(std::FILE* file);
// Runs right before the process ends (releases GPU-side waits and the like).
using ExitHook = void (*)(std::FILE* file);

inline constexpr int kStallExitStatus = 70;

// Installs a stall-report hook (slot 0: the CPU expert pool, slot 1: the
// verify engine) with an atomic exchange; returns the previous one.
StallReportHook stall_report_hook_install(int slot, StallReportHook hook);
// Installs the exit hook with an atomic exchange; returns the previous one.
ExitHook exit_hook_install(ExitHook hook);

// Fires the fatal hook ("stall" for status 70, else "error"), calls the exit
// hook with stderr, flushes stdout and stderr and ends the process at once
// with the status: no destructors, no CUDA teardown.
[[noreturn]] void fatal_exit(int status);

// The watchdog's thread body; runs until the process ends.
void stall_watchdog(int32_t seconds);
// Starts the watchdog detached (nothing for fewer than 1 second).
void stall_watchdog_start(int32_t seconds);

// The stall report: the stage, the layers served, then two rounds (2 s apart)
// of the hooks, the threads waiting on the drive and the memory figures.
void stall_report(std::FILE* file, uint64_t layers_served);
// The threads of this process waiting on the drive; nothing when none is known.
void disk_wait_report(std::FILE* file);

}  // namespace trevik::platform
