// Small CUDA services the whole engine leans on: memory of a card, the start-up probe, the
// multiprocessor count, link and compute rates, the pinned copy rate, peer access, host range
// pinning, the kernel image check, the prompt split line and the launch checks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace trevik::core {

// The common text of a failed call on a card.
std::string cuda_call_error(const char* call, int code, int device);

bool device_memory(int device, uint64_t& free, uint64_t& total, std::string& error);
uint64_t device_free_bytes(int device);
bool probe_devices(const std::vector<int>& devices, std::string& error);
// The card's PCI bus id text.
bool device_label(int device, std::string& text);

int32_t sm_count(int device);
void set_sm_count_device(int device);

// {link rate in bytes per second, compute rate}; 0 for what cannot be read.
std::pair<double, double> nvml_link_info(int device);
// Bytes per second of one lane of a PCIe link generation; 0 outside 1..6.
double pcie_lane_rate(unsigned generation);

// GB/s of the fastest of four 256 MiB pinned copies to the current device; -1.0 on failure.
double measure_pinned_copy_rate(std::string& text);

// Enables peer access for every ordered pair CUDA allows; returns the pairs enabled.
int32_t enable_peer_access(int device_count, int& capable_pairs);

bool pin_host_range(void* address, uint64_t bytes);
void unpin_host_range(void* address);

// Empty when the engine's GPU code runs on the current device, else the CUDA error text.
std::string kernel_image_error();

// One part of a prompt split over cards.
struct PromptSplitPart {
  int32_t card = 0;
  int32_t first_layer = 0;
  int32_t end_layer = 0;
  bool in_ram = false;
  uint64_t bytes = 0;
};
std::string prompt_split_text(const std::vector<PromptSplitPart>& parts);
void print_prompt_split(const char* tag, const std::vector<PromptSplitPart>& parts);
void print_prompt_split_off(const char* tag, const std::string& reason, bool as_warning);

// Throws std::runtime_error "name: error" when a CUDA error is pending.
void check_kernel_launch(const char* name);
// False with "CUDA: error" when a CUDA error is pending.
bool check_cuda_error(std::string& error);

// A timed span: kind 0 waits on the GPU, 1 CPU expert work, 2 launches; the sub-kind names
// the event a long span leaves in the flight recorder (5 "gpu_wait", 6 "cpu_offload", 7 "launch").
struct TimedSpan {
  uint8_t kind = 0;
  uint8_t sub_kind = 0;
  int64_t start_ns = 0;
};
// The calling thread's span totals. While `booking` is 1 (a decode window runs on this
// thread) spans are booked here; while it is 0 they go to the process-wide side totals.
struct HostTotals {
  uint8_t booking = 0;
  int64_t gpu_wait_ns = 0;
  int64_t cpu_offload_ns = 0;
  int64_t launch_ns = 0;
};
HostTotals& host_totals();
// Sets the calling thread's booking byte and returns the previous one.
uint8_t set_span_booking(uint8_t booking);
int64_t steady_now_ns();
// Books the span's time (see HostTotals); a span of 0.2 ms or more also becomes a flight
// recorder event while recording is on.
void span_close(const TimedSpan& span);
// The calling thread's total nanoseconds of a kind (0..2).
int64_t span_total_ns(int kind);
// The process-wide side totals: GPU waits, and CPU work and launches, of threads not booking.
int64_t side_gpu_wait_ns();
int64_t side_cpu_ns();

}  // namespace trevik::core
