// Where a window's time goes: the process-wide window timing record (the verify and drafter end
// stamps, the idle gaps between them, the host phases) and the window event timeline (CUDA
// events marked per window, their host-time base, a flag word per window). The per-engine GPU
// stamp sums live in the engine (collect_stamps, timing_report in window_timing.cpp).
#pragma once

#include <cuda_runtime.h>

#include <array>
#include <cstdint>
#include <vector>

namespace trevik::models::qwen4exp {

inline constexpr int kStampPhases = 33;
inline constexpr int kHostPhases = 31;
// The name of a layer stamp's phase (empty for the phases without one) and of a host phase.
const char* stamp_phase_name(int phase);
const char* host_phase_name(int phase);

struct WindowTiming {
  uint64_t last_end = 0;      // the last verify window's end stamp
  uint64_t draft_end = 0;     // the drafter's GPU end stamp (cleared when folded)
  uint64_t previous_end = 0;  // the previous verify window's end stamp
  double idle_verify_draft = 0.0, idle_draft_verify = 0.0, draft_gpu = 0.0;  // ns
  uint64_t draft_count = 0;   // the count of the two drafter sums
  uint64_t idle_count = 0;    // the count of the idle draft->verify sum
  uint8_t host_on = 0;
  std::array<double, kHostPhases> host_ms{};
  int64_t last_host_ns = 0;
};

// The process's record.
WindowTiming& window_timing();
// While the host-phase switch is on: adds the time since the last host stamp to the phase (ms)
// and moves the stamp to now.
void window_timing_phase(int phase);

// Flag bits of a window's timeline word.
inline constexpr uint32_t kTimelineMainTable = 0x10;  // the main residency table was uploaded
inline constexpr uint32_t kTimelinePeerTable = 0x20;  // the peer residency table was uploaded

struct WindowTimeline {
  bool on = false;
  uint64_t windows = 0;
  int64_t slots = 0;  // windows the timeline holds
  std::vector<cudaEvent_t> events;
  std::vector<uint8_t> recorded;
  cudaEvent_t base = nullptr;
  double base_host_ms = 1e30;
  std::vector<uint32_t> flags;
  std::vector<std::array<uint64_t, 10>> records;
  WindowTimeline() = default;
  WindowTimeline(const WindowTimeline&) = delete;
  WindowTimeline& operator=(const WindowTimeline&) = delete;
  ~WindowTimeline();
};

WindowTimeline& window_timeline();
// Creates the timeline for `windows` windows once and calibrates its base event's host time.
void window_timeline_init(int64_t windows);
// Records the mark `kind` of the window `ahead` windows from now on the stream (timeline on).
void window_timeline_mark(int kind, cudaStream_t stream, int64_t ahead);
// Sets bits in the flag word of the current window (timeline on).
void window_timeline_flag(uint32_t bits);
// Stamps the current window's record with its launch time in host ms (timeline on).
void window_timeline_launch();
// The host phases the peer windows' launch times: the table uploads and the kernels' launch.
inline constexpr int kHostTableUploads = 13;
inline constexpr int kHostPeerLaunch = 14;

}  // namespace trevik::models::qwen4exp
