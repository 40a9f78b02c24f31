// The engine's immediate exit and the slots through which the stall report
// asks other parts of the engine to describe their state.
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

}  // namespace trevik::platform
