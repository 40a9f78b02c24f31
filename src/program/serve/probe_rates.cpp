/*
 * Measures how fast a machine moves and computes expert weights, and prints the figures as PROBE
 * text lines. probe_rates checks the environment, fills one Probe with the devices, format and
 * blob sample, and passes it through the steps in a fixed order: facts, links, card memory, host
 * memory, CPU experts, then the second card and the copies. A step that cannot run prints its
 * reason or n/a, and the later steps still run. The CPU steps change the pool's active worker
 * count as they go, so probe_rates saves it first and sets it back. The small statistics and
 * sampling functions at the end turn raw timings into the printed numbers.
 */
#include "program/serve/probe_rates.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "kernels/cpu/expert_pool.h"
#include "platform/cpu_quota.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/nvml_library.h"
#include "platform/log.h"
#include "platform/memory_figures.h"

namespace trevik::program::serve {

namespace {

using kernels::cpu::ActivationFormat;
using kernels::cpu::ExpertPool;

constexpr size_t kMaxBlobs = 1024;
constexpr uint64_t kGiB = uint64_t{1} << 30;
// Copies use large buffers, 64 MiB over the link and 160 MiB within a card, so that fixed start-up
// cost is a small part of each timing.
constexpr size_t kLinkBytes = size_t{64} << 20;
constexpr size_t kCardBytes = size_t{160} << 20;

// The steady clock cannot be set back, so the difference of two readings is never negative.
double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One "PROBE <kind> <fields>" line.
void line(std::FILE* out, const char* kind, const std::string& fields) {
  std::fprintf(out, "PROBE %s %s\n", kind, fields.c_str());
}

// Holders of a stream and events made on the current device.
struct Stream {
  // In the steps, a DeviceScope is declared before the stream and the events, so these are
  // destroyed while their device is still current.
  cudaStream_t s = nullptr;
  bool make() { return cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking) == cudaSuccess; }
  ~Stream() {
    if (s != nullptr) cudaStreamDestroy(s);
  }
};
struct Events {
  std::vector<cudaEvent_t> e;
  bool make(size_t n) {
    // All handles start as null, so when a creation fails half way the destructor destroys just
    // the events that were made.
    e.assign(n, nullptr);
    for (cudaEvent_t& ev : e) {
      if (cudaEventCreate(&ev) != cudaSuccess) return false;
    }
    return true;
  }
  ~Events() {
    for (cudaEvent_t ev : e) {
      if (ev != nullptr) cudaEventDestroy(ev);
    }
  }
};

// The read job of the host-memory step.
struct ReadJob {
  const std::vector<const void*>* blobs = nullptr;
  size_t n = 0;
  uint64_t bytes = 0;
  // Tasks add to both counters concurrently. done is the completion count that host_read_rate
  // waits on.
  std::atomic<uint64_t> sum{0};
  std::atomic<int32_t> done{0};
};

// Each task reads every workers-th blob from its own index, so tasks share the list without
// locking. With 3 workers and 8 blobs, task 0 reads 0, 3 and 6, task 1 reads 1, 4 and 7, and task
// 2 reads 2 and 5.
void read_blobs(void* data, int task, int workers, const std::atomic<int32_t>* stop) {
  ReadJob& job = *static_cast<ReadJob*>(data);
  uint64_t sum = 0;
  for (size_t i = static_cast<size_t>(task); i < job.n; i += static_cast<size_t>(workers)) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed) != 0) break;
    const unsigned char* blob = static_cast<const unsigned char*>((*job.blobs)[i]);
    // One word per 64 bytes is enough to pull in a whole 64-byte cache line, so the rate may count
    // all bytes of the blob. The bound keeps the 8-byte read inside it: a blob of 130 bytes is
    // read at 0 and 64, not at 128.
    for (uint64_t offset = 0; offset + 8 <= job.bytes; offset += 64) {
      uint64_t word = 0;
      std::memcpy(&word, blob + offset, 8);
      sum += word;
    }
  }
  // Handing the sum to an atomic gives the reads a visible result, so the compiler cannot drop
  // them as dead code.
  job.sum.fetch_add(sum, std::memory_order_relaxed);
  // The release pairs with the acquire load in host_read_rate. It comes last, since the job lives
  // on that function's stack and may go away once the count is reached.
  job.done.fetch_add(1, std::memory_order_release);
}

// State shared by the steps. devices holds the current device first, then the second card if there
// is one; row is the first layer's format, and it and blobs are filled only when native is true.
// w0 is the worker count to restore. probe_rates fills the members by position, so their order
// matters.
struct Probe {
  core::ProbeEnv& env;
  std::FILE* out;
  std::vector<int> devices;
  bool native = false;
  ActivationFormat row{};
  std::vector<const void*> blobs;
  int w0 = 1;
};

void step_line(std::FILE* out, const char* name, double started_ms) {
  line(out, "step", platform::format_string("name=%s ms=%.0f", name, now_ms() - started_ms));
}

// ---- facts ----

struct Nvml {
  bool usable = false;
  core::NvmlHandleByBusIdFn handle = nullptr;
  core::NvmlShutdownFn shutdown = nullptr;
  Nvml() {
    auto init = core::nvml_function<core::NvmlInitFn>("nvmlInit_v2");
    handle = core::nvml_function<core::NvmlHandleByBusIdFn>("nvmlDeviceGetHandleByPciBusId_v2");
    shutdown = core::nvml_function<core::NvmlShutdownFn>("nvmlShutdown");
    // usable requires that the library initialised, and the destructor shuts it down only in that
    // case.
    usable = init != nullptr && handle != nullptr && init() == 0;
  }
  ~Nvml() {
    if (usable && shutdown != nullptr) shutdown();
  }
  // A query of one unsigned figure; -1 when the entry point is missing or fails.
  static int figure(const char* name, core::NvmlDevice device) {
    auto fn = core::nvml_function<core::NvmlUintFn>(name);
    unsigned value = 0;
    return fn != nullptr && fn(device, &value) == 0 ? static_cast<int>(value) : -1;
  }
};

// Prints one line per device, then the host and pack lines. A device whose properties cannot be
// read gets no line; a single NVML figure that is missing shows as -1 and does not hold back the
// rest.
void step_facts(Probe& p) {
  const Nvml nvml;
  for (const int device : p.devices) {
    cudaDeviceProp prop{};
    if (cudaGetDeviceProperties(&prop, device) != cudaSuccess) {
      // Reading the last error also resets it, so a failure here is not picked up by later CUDA
      // calls. The other bare calls in the steps serve the same purpose.
      cudaGetLastError();
      continue;
    }
    size_t free = 0, total = 0;
    int clock_khz = 0, bus_bits = 0;
    {
      core::DeviceScope scope(device);
      if (core::cuda_mem_get_info(free, total) != 0) free = total = 0;
    }
    cudaDeviceGetAttribute(&clock_khz, cudaDevAttrMemoryClockRate, device);
    cudaDeviceGetAttribute(&bus_bits, cudaDevAttrGlobalMemoryBusWidth, device);
    cudaGetLastError();
    // The clock comes in kHz and is counted as two transfers per cycle, each as wide as the bus.
    // For 10,000,000 kHz and 256 bits this gives 2e10 transfers of 32 bytes, or 640 GB/s.
    const double peak = static_cast<double>(clock_khz) * 2.0 * 1000.0 * (bus_bits / 8.0) / 1e9;
    int gen = -1, width = -1, max_gen = -1, max_width = -1, sm_mhz = -1;
    double power_w = -1.0;
    char bus[64] = {};
    core::NvmlDevice handle = nullptr;
    // CUDA and NVML may number the cards differently, so the PCI bus id is what finds the same
    // card in both.
    if (nvml.usable && cudaDeviceGetPCIBusId(bus, sizeof bus, device) == cudaSuccess &&
        nvml.handle(bus, &handle) == 0) {
      gen = Nvml::figure("nvmlDeviceGetCurrPcieLinkGeneration", handle);
      width = Nvml::figure("nvmlDeviceGetCurrPcieLinkWidth", handle);
      max_gen = Nvml::figure("nvmlDeviceGetMaxPcieLinkGeneration", handle);
      max_width = Nvml::figure("nvmlDeviceGetMaxPcieLinkWidth", handle);
      const int limit_mw = Nvml::figure("nvmlDeviceGetPowerManagementLimit", handle);
      // NVML gives milliwatts. A failed query leaves -1 instead of turning into -0.001.
      if (limit_mw >= 0) power_w = limit_mw / 1000.0;
      auto clock = core::nvml_function<core::NvmlClockFn>("nvmlDeviceGetClockInfo");
      unsigned mhz = 0;
      if (clock != nullptr && clock(handle, core::kNvmlClockSm, &mhz) == 0) sm_mhz = static_cast<int>(mhz);
    }
    cudaGetLastError();
    line(p.out, "gpu",
         platform::format_string("dev=%d name=\"%s\" sm=%d cc=%d.%d vram_total_mib=%zu vram_free_mib=%zu "
                                 "mem_peak_gbps=%.0f link_gen=%d link_width=%d link_max_gen=%d link_max_width=%d "
                                 "power_limit_w=%.0f sm_mhz=%d",
                                 device, prop.name, prop.multiProcessorCount, prop.major, prop.minor, total >> 20,
                                 free >> 20, peak, gen, width, max_gen, max_width, power_w, sm_mhz));
  }
  ExpertPool& pool = *p.env.pool;
  const platform::CpuTopology& topo = pool.topology();
  line(p.out, "host",
       platform::format_string(
           "ram_total_mib=%llu ram_avail_mib=%llu threads=%u pool_workers=%d active_workers=%d p_cores=%d "
           "e_cores=%d hybrid=%d quota_cpus=%.1f",
           static_cast<unsigned long long>(platform::ram_total() >> 20),
           static_cast<unsigned long long>(platform::ram_free() >> 20), std::thread::hardware_concurrency(),
           pool.workers(), pool.active_workers(), topo.p_cores, topo.e_cores, topo.hybrid ? 1 : 0,
           platform::host_cpu_quota()));
  if (p.native) {
    line(p.out, "pack",
         platform::format_string("layers=%lld experts=%lld gu_type=%d down_type=%d blob_bytes=%zu top_k=%d "
                                 "ram_blobs=%zu",
                                 static_cast<long long>(p.env.layers), static_cast<long long>(p.env.experts),
                                 p.row.gate_type, p.row.down_type, static_cast<size_t>(p.row.blob_bytes),
                                 p.env.top_k, p.blobs.size()));
  } else {
    line(p.out, "pack", "native=0");
  }
}

// ---- links and card memory ----

// The largest rate over neighbouring events (-1 when none took over 0.01 ms).
double best_rate(const Events& ev, double bytes) {
  // The best interval is kept instead of the mean, so one disturbed copy does not lower the
  // result. 64 MiB in 2.5 ms gives 67,108,864 / 0.0025 / 1e9, about 26.8 GB/s. Intervals of 0.01
  // ms or less are dropped, as they would give absurd rates.
  double best = -1.0;
  for (size_t k = 1; k < ev.e.size(); ++k) {
    float ms = 0.0f;
    if (cudaEventElapsedTime(&ms, ev.e[k - 1], ev.e[k]) != cudaSuccess) continue;
    if (ms > 0.01f) best = std::max(best, bytes / (ms / 1000.0) / 1e9);
  }
  return best;
}

// Times host-to-card and card-to-host copies from pinned memory on each device. Seven events mark
// the borders of six copies, which best_rate then compares pairwise.
void step_links(Probe& p) {
  for (const int device : p.devices) {
    core::DeviceScope scope(device);
    core::PinnedBuffer host;
    core::DeviceBuffer card;
    Stream stream;
    Events ev;
    if (!host.allocate(kLinkBytes, 1) || !card.allocate(device, kLinkBytes) || !stream.make() || !ev.make(7)) {
      cudaGetLastError();
      line(p.out, "link", platform::format_string("dev=%d h2d_gbps=n/a d2h_gbps=n/a", device));
      continue;
    }
    double rates[2] = {-1.0, -1.0};
    for (int direction = 0; direction < 2; ++direction) {
      void* to = direction == 0 ? card.ptr : host.ptr;
      const void* from = direction == 0 ? host.ptr : card.ptr;
      const cudaMemcpyKind kind = direction == 0 ? cudaMemcpyHostToDevice : cudaMemcpyDeviceToHost;
      // One copy runs to its end before the first event, so first-use costs stay out of the timed
      // burst.
      cudaMemcpyAsync(to, from, kLinkBytes, kind, stream.s);
      cudaStreamSynchronize(stream.s);
      cudaEventRecord(ev.e[0], stream.s);
      // The copies are queued without waiting in between, so the stream runs them back to back and
      // the intervals hold no host round trip. Only the last event is waited for; it completes
      // after all the earlier ones.
      for (int k = 1; k <= 6; ++k) {
        cudaMemcpyAsync(to, from, kLinkBytes, kind, stream.s);
        cudaEventRecord(ev.e[static_cast<size_t>(k)], stream.s);
      }
      if (cudaEventSynchronize(ev.e[6]) == cudaSuccess) rates[direction] = best_rate(ev, kLinkBytes);
      cudaGetLastError();
    }
    line(p.out, "link",
         platform::format_string("dev=%d h2d_gbps=%.1f d2h_gbps=%.1f burst_mib=%zu", device, rates[0], rates[1],
                                 kLinkBytes >> 20));
  }
}

void step_gpu_mem(Probe& p) {
  for (const int device : p.devices) {
    core::DeviceScope scope(device);
    core::DeviceBuffer a, b;
    Stream stream;
    Events ev;
    if (!a.allocate(device, kCardBytes) || !b.allocate(device, kCardBytes) || !stream.make() || !ev.make(2)) {
      cudaGetLastError();
      line(p.out, "gpu_mem", platform::format_string("dev=%d copy_gbps=n/a", device));
      continue;
    }
    // Filling the source and making one untimed copy touches both buffers before the ten timed
    // rounds.
    cudaMemsetAsync(a.ptr, 1, kCardBytes, stream.s);
    cudaMemcpyAsync(b.ptr, a.ptr, kCardBytes, cudaMemcpyDeviceToDevice, stream.s);
    cudaStreamSynchronize(stream.s);
    double best = -1.0;
    for (int k = 0; k < 10; ++k) {
      cudaEventRecord(ev.e[0], stream.s);
      cudaMemcpyAsync(b.ptr, a.ptr, kCardBytes, cudaMemcpyDeviceToDevice, stream.s);
      cudaEventRecord(ev.e[1], stream.s);
      if (cudaEventSynchronize(ev.e[1]) != cudaSuccess) continue;
      float ms = 0.0f;
      // A copy within the card reads and writes each byte, so the bytes count twice: 160 MiB in
      // 0.5 ms is reported as about 671 GB/s.
      if (cudaEventElapsedTime(&ms, ev.e[0], ev.e[1]) == cudaSuccess && ms > 0.01f)
        best = std::max(best, 2.0 * kCardBytes / (ms / 1000.0) / 1e9);
    }
    cudaGetLastError();
    line(p.out, "gpu_mem",
         platform::format_string("dev=%d copy_gbps=%.0f buffer_mib=%zu counts=read+write", device, best,
                                 kCardBytes >> 20));
  }
}

// ---- host memory and CPU experts ----

void step_host_mem(Probe& p) {
  // The lower bound of 1 keeps the next division defined when no format was filled in and
  // blob_bytes is 0.
  const uint64_t bytes = std::max<uint64_t>(p.row.blob_bytes, 1);
  // One pass reads at most 1 GiB. The step asks for 64 blobs, or for fewer when fewer fill the 1
  // GiB: with 20 MiB blobs 51 fit, so 51 are enough, while with 6 MiB blobs 170 fit and 64 are
  // needed.
  const size_t fit = static_cast<size_t>(kGiB / bytes);
  // A blob over 1 GiB fits no read of the step: nothing to measure.
  if (!p.native || fit == 0 || p.blobs.size() < std::min<size_t>(64, fit)) {
    line(p.out, "host_mem", "gbps=n/a reason=no_ram_resident_experts");
    return;
  }
  const size_t n = std::min(p.blobs.size(), fit);
  ExpertPool& pool = *p.env.pool;
  for (const int workers : probe_worker_counts(pool.workers())) {
    // The count the pool returns, not the one asked for, is passed on and printed, because
    // host_read_rate waits for exactly that many tasks to finish.
    const int active = pool.set_active_workers(workers);
    const double rate = host_read_rate(pool, p.blobs, n, p.row.blob_bytes, active);
    line(p.out, "host_mem",
         platform::format_string("workers=%d gbps=%.1f bytes_mib=%zu", active, rate,
                                 static_cast<size_t>((p.row.blob_bytes * n) >> 20)));
  }
}

// Standard normal floats (polar method).
std::vector<float> normal_row(int64_t n, uint32_t seed) {
  // A fixed seed makes the row repeatable within a build. Points outside the unit circle are drawn
  // again, and so is s == 0, whose logarithm is infinite. Each accepted point gives two values;
  // for an odd n the last one is dropped.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<float> row(static_cast<size_t>(n));
  size_t i = 0;
  while (i < row.size()) {
    double u = 0.0, v = 0.0, s = 0.0;
    do {
      u = uniform(rng);
      v = uniform(rng);
      s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    const double f = std::sqrt(-2.0 * std::log(s) / s);
    row[i++] = static_cast<float>(u * f);
    if (i < row.size()) row[i++] = static_cast<float>(v * f);
  }
  return row;
}

// Times one-row expert jobs through the pool for each worker count and for 1, 2, 3 and 8 experts
// at once. All jobs share one converted input row, so only the blobs and the outputs differ.
void step_cpu_expert(Probe& p) {
  if (!p.native || p.blobs.size() < 64) {
    line(p.out, "cpu_expert", "us=n/a reason=no_ram_resident_experts");
    return;
  }
  const std::vector<float> input = normal_row(p.row.n_in, 12345);
  std::vector<unsigned char> converted(std::max<size_t>(6144, p.row.gate_act_bytes), 0);
  p.row.convert(input.data(), converted.data());
  // Eight outputs match the largest batch below, so each job of a batch writes to its own buffer.
  // A larger entry count needs more of them.
  std::vector<std::vector<float>> outputs(8, std::vector<float>(static_cast<size_t>(p.row.n_in), 0.0f));
  ExpertPool& pool = *p.env.pool;
  std::vector<int> counts = probe_worker_counts(pool.workers());
  // The count in use before the probe is measured too. A pool of 12 gives 1, 2, 4, 8 and 12; if 6
  // were active, 6 is added at the end.
  if (std::find(counts.begin(), counts.end(), p.w0) == counts.end()) counts.push_back(p.w0);
  size_t next = 0;
  for (const int workers : counts) {
    const int active = pool.set_active_workers(workers);
    for (const int entries : {1, 2, 3, 8}) {
      std::vector<double> times;
      for (int round = 0; round < 26; ++round) {
        std::vector<kernels::cpu::CpuJob> jobs(static_cast<size_t>(entries));
        for (int i = 0; i < entries; ++i) {
          kernels::cpu::CpuJob& job = jobs[static_cast<size_t>(i)];
          job.blob = p.blobs[next];
          // The position carries on across batches and worker counts and wraps at the end, so
          // successive rounds move through the sample instead of running on weights that are still
          // in the CPU cache.
          next = (next + 1) % p.blobs.size();
          job.rows = 1;
          job.in[0] = converted.data();
          job.out[0] = outputs[static_cast<size_t>(i)].data();
        }
        const double t = now_ms();
        pool.run(p.row, jobs.data(), entries);
        // The first two of 26 rounds are warm-up, which leaves 24 samples.
        if (round >= 2) times.push_back((now_ms() - t) * 1000.0);
      }
      const double median = upper_median(times);
      // Bytes per microsecond divided by 1000 is GB/s: two blobs of 6,000,000 bytes in 300 us give
      // 12,000,000 / 300,000 = 40.
      const double gbps = median > 0.0 ? static_cast<double>(p.row.blob_bytes) * entries / (median * 1000.0) : 0.0;
      line(p.out, "cpu_expert",
           platform::format_string("workers=%d entries=%d median_us=%.1f per_entry_us=%.1f gbps=%.1f", active,
                                   entries, median, median / entries, gbps));
    }
  }
}

// ---- the second card and the copies ----

void step_peer_and_copies(Probe& p) {
  // Times round trips to the second card, then single-blob copies to each device, then the round
  // trips again while a copy is running. peer is borrowed from the environment and may be null;
  // prepared is true only when it exists and accepted the format, and guards its use.
  core::ProbePeerPath* peer = p.env.peer_path.get();
  bool prepared = false;
  bool runs_ok = true;
  std::string reason;
  if (!p.native) {
    reason = "not_native";
  } else if (p.env.peer_device < 0) {
    reason = "no_peer";
  } else if (peer == nullptr) {
    reason = "no_peer_kernel";
  } else if (!peer->prepare(p.env, p.row, reason)) {
    if (reason.empty()) reason = "no_entries";
  } else {
    prepared = true;
  }
  if (!prepared) {
    line(p.out, "peer", "rt_us=n/a reason=" + reason);
  } else if (peer->max_entries() <= 0) {
    line(p.out, "peer", "rt_us=n/a reason=no_entries");
  } else {
    std::vector<double> xs, ys;
    // Entry counts rise from 1, and the first failing run ends the series. The lines already
    // printed stay, but no fit is made from a partial series.
    for (int entries = 1; entries <= peer->max_entries() && runs_ok; ++entries) {
      peer->set_entries(entries);
      std::vector<double> samples;
      for (int run = 0; run < 2 && runs_ok; ++run) {
        std::vector<double> times;
        std::string why;
        if (!peer->run(p.row, [](int) {}, times, why)) {
          runs_ok = false;
          line(p.out, "peer", "rt_us=n/a reason=" + (why.empty() ? std::string("no_entries") : why));
          break;
        }
        // Each run has its own two warm-up rounds, so they are dropped per run and not once for
        // both.
        for (size_t k = 2; k < times.size(); ++k) samples.push_back(times[k]);
      }
      if (!runs_ok) break;
      const double median = upper_median(samples);
      xs.push_back(entries);
      ys.push_back(median);
      line(p.out, "peer", platform::format_string("entries=%d rt_median_us=%.1f", entries, median));
    }
    if (runs_ok) {
      // The fit splits the round trip into a fixed part and a cost per entry. With a single entry
      // count the slope is 0 and the base is that one median.
      const LineFit fit = least_squares(xs, ys);
      line(p.out, "peer",
           platform::format_string("fit base_us=%.1f per_entry_us=%.2f peer_blocks=%d", fit.base, fit.per_entry,
                                   peer->co_resident_blocks()));
    }
  }
  if (!p.native) {
    line(p.out, "copy", "us=n/a reason=not_native");
    return;
  }
  const size_t bytes = static_cast<size_t>(p.row.blob_bytes);
  core::PinnedBuffer pinned;
  if (!pinned.allocate(bytes, 1)) {
    cudaGetLastError();
    line(p.out, "copy", "us=n/a reason=alloc_failed");
    return;
  }
  if (!p.blobs.empty()) std::memcpy(pinned.ptr, p.blobs.front(), bytes);
  for (const int device : p.devices) {
    core::DeviceScope scope(device);
    core::DeviceBuffer card;
    Stream stream;
    Events ev;
    if (!card.allocate(device, bytes) || !stream.make() || !ev.make(2)) {
      cudaGetLastError();
      line(p.out, "copy", platform::format_string("dev=%d us=n/a", device));
      continue;
    }
    std::vector<double> times;
    for (int k = 0; k < 22; ++k) {
      // Unlike the link step, each copy is waited for before the next is queued, so this is the
      // time of one isolated blob and not of a sustained burst. Of 22 rounds the last 20 count;
      // 6,000,000 bytes in 250 us are 24 GB/s.
      cudaEventRecord(ev.e[0], stream.s);
      cudaMemcpyAsync(card.ptr, pinned.ptr, bytes, cudaMemcpyHostToDevice, stream.s);
      cudaEventRecord(ev.e[1], stream.s);
      cudaEventSynchronize(ev.e[1]);
      float ms = 0.0f;
      if (cudaEventElapsedTime(&ms, ev.e[0], ev.e[1]) != cudaSuccess) ms = 0.0f;
      if (k >= 2) times.push_back(ms * 1000.0);
    }
    cudaGetLastError();
    const double median = upper_median(times);
    line(p.out, "copy",
         platform::format_string("dev=%d blob_bytes=%zu median_us=%.1f gbps=%.1f", device, bytes, median,
                                 median > 0.0 ? static_cast<double>(bytes) / (median * 1000.0) : 0.0));
  }
  // The order of the tests matters: prepared is checked first because peer may be null when it is
  // false.
  if (!prepared || !runs_ok || peer->max_entries() <= 0) return;
  // Rings beside a copy: one copy to the second card starts at round 4, so a round during it
  // comes from the sixth round on; shorter runs have none to time.
  if (peer->rounds() < 6) return;
  core::DeviceScope scope(p.env.peer_device);
  core::DeviceBuffer side;
  Stream stream;
  Events ev;
  if (!side.allocate(p.env.peer_device, bytes) || !stream.make() || !ev.make(1)) {
    cudaGetLastError();
    return;
  }
  peer->set_entries(std::min(peer->max_entries(), 3));
  std::vector<double> idle, during;
  for (int run = 0; run < 30; ++run) {
    std::vector<unsigned char> flags(static_cast<size_t>(std::max(peer->rounds(), 0)), 0);
    bool in_flight = false;
    auto step = [&](int k) {
      // Any answer but not-ready, an error included, ends the in-flight state, so a failed copy
      // does not mark the remaining rounds.
      if (in_flight && cudaEventQuery(ev.e[0]) != cudaErrorNotReady) in_flight = false;
      // The flag is stored before the copy is queued below, so index 4 stays 0 and index 5 is the
      // first that can be 1.
      if (k >= 0 && static_cast<size_t>(k) < flags.size()) flags[static_cast<size_t>(k)] = in_flight ? 1 : 0;
      if (k == 4) {
        core::DeviceScope peer_scope(p.env.peer_device);
        cudaMemcpyAsync(side.ptr, pinned.ptr, bytes, cudaMemcpyHostToDevice, stream.s);
        cudaEventRecord(ev.e[0], stream.s);
        in_flight = true;
      }
    };
    std::vector<double> times;
    std::string why;
    const bool ok = peer->run(p.row, step, times, why);
    // The copy must end before the next run, or before a return frees its buffers. Otherwise it
    // could also run on into the next run's rounds that count as idle.
    cudaStreamSynchronize(stream.s);
    cudaGetLastError();
    if (!ok) return;
    for (size_t k = 2; k < times.size(); ++k) {
      const bool flagged = k < flags.size() && flags[k] != 0;
      (flagged ? during : idle).push_back(times[k]);
    }
  }
  // When the copy was over before any counted round began, there is nothing to compare and no line
  // is printed.
  if (during.empty()) return;
  line(p.out, "copy",
       platform::format_string("peer_rings_beside_copy entries=3 idle_median_us=%.1f during_median_us=%.1f "
                               "during_rings=%zu",
                               upper_median(idle), upper_median(during), during.size()));
}

}  // namespace

// Takes a copy, so the caller's order is kept. For an even count it picks the upper middle value
// without averaging: 1, 2, 3, 4 gives index 2, which is 3. An empty list gives 0.
double upper_median(std::vector<double> samples) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Fits y = base + per_entry * x over the pairs both lists have. For x = 1, 2, 3 and y = 12, 14, 16
// the sums are 6, 42, 88 and 14, so the slope is (264 - 252) / 6 = 2 and the base (42 - 12) / 3 =
// 10.
LineFit least_squares(const std::vector<double>& x, const std::vector<double>& y) {
  LineFit fit;
  const size_t count = std::min(x.size(), y.size());
  if (count == 0) return fit;
  const double n = static_cast<double>(count);
  double sx = 0, sy = 0, sxy = 0, sxx = 0;
  for (size_t i = 0; i < count; ++i) {
    sx += x[i];
    sy += y[i];
    sxy += x[i] * y[i];
    sxx += x[i] * x[i];
  }
  const double denominator = n * sxx - sx * sx;
  // The denominator is 0 when all x are equal, as with one point. The slope is then 0 and the base
  // becomes the mean of y.
  fit.per_entry = denominator > 0.0 ? (n * sxy - sx * sy) / denominator : 0.0;
  fit.base = (sy - fit.per_entry * sx) / n;
  return fit;
}

// Gives the powers of two below the pool size, then the size itself. The strict comparison keeps
// it from appearing twice: 8 gives 1, 2, 4, 8. A size of 0 or less gives just 1.
std::vector<int> probe_worker_counts(int pool_size) {
  std::vector<int> counts;
  for (int w = 1; w < pool_size; w *= 2) counts.push_back(w);
  counts.push_back(std::max(pool_size, 1));
  return counts;
}

// Collects up to kMaxBlobs expert addresses in a shuffled order. The result is empty when there is
// no layout, layer or blob source.
std::vector<const void*> sample_blobs(const core::ProbeEnv& env) {
  std::vector<const void*> blobs;
  if (env.layout.empty() || env.layers <= 0 || !env.blob) return blobs;
  const ActivationFormat& first = env.layout.front();
  std::vector<std::pair<int64_t, int64_t>> pairs;
  const int64_t layers = std::min<int64_t>(env.layers, static_cast<int64_t>(env.layout.size()));
  for (int64_t l = 0; l < layers; ++l) {
    const ActivationFormat& r = env.layout[static_cast<size_t>(l)];
    // The callers read and run all blobs with the first layer's format, so layers whose types,
    // offset or size differ must stay out.
    if (r.gate_type != first.gate_type || r.down_type != first.down_type || r.down_offset != first.down_offset ||
        r.blob_bytes != first.blob_bytes)
      continue;
    for (int64_t e = 0; e < env.experts; ++e) pairs.emplace_back(l, e);
  }
  // The shuffle spreads the capped sample over the layers instead of taking the first ones, and
  // the fixed seed repeats the same order within a build.
  std::mt19937 rng(777);
  for (size_t i = 1; i < pairs.size(); ++i) {
    std::uniform_int_distribution<size_t> pick(0, i);
    std::swap(pairs[i], pairs[pick(rng)]);
  }
  for (const auto& [layer, expert] : pairs) {
    if (blobs.size() >= kMaxBlobs) break;
    // Experts without an address are skipped and do not count towards the cap.
    if (const void* address = env.blob(layer, expert)) blobs.push_back(address);
  }
  return blobs;
}

// Returns the best of three passes over the first n blobs in GB/s, or -1 when none gave a positive
// rate. workers must equal the number of tasks the pool starts for the job: with a larger value
// the wait below would not end.
double host_read_rate(ExpertPool& pool, const std::vector<const void*>& blobs, size_t n, uint64_t blob_bytes,
                      int workers) {
  ReadJob job;
  job.blobs = &blobs;
  job.n = std::min(n, blobs.size());
  job.bytes = blob_bytes;
  double best = -1.0;
  for (int repetition = 0; repetition < 3; ++repetition) {
    // Without the reset, the second pass would find the first pass's count and stop its clock too
    // early.
    job.done.store(0);
    const auto t = std::chrono::steady_clock::now();
    if (pool.workers() <= 1) {
      // A pool of one worker runs no background jobs: the caller reads.
      read_blobs(&job, 0, 1, nullptr);
    } else {
      pool.post(read_blobs, &job);
      while (job.done.load(std::memory_order_acquire) < workers) std::this_thread::yield();
      pool.close_batch();
    }
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count();
    if (us > 0.0) {
      // For 1 GiB read in 50 ms this is 1,073,741,824 / (50,000 * 1000), about 21.5 GB/s.
      const double rate = static_cast<double>(blob_bytes) * static_cast<double>(job.n) / (us * 1000.0);
      if (rate > 0.0) best = std::max(best, rate);
    }
  }
  return best;
}

// Returns false only for a missing pool or blob source, before anything is printed; trouble inside
// the steps shows in their own lines. It leaves the worker count and the current device as it
// found them.
bool probe_rates(core::ProbeEnv& env, std::FILE* out, std::string& error) {
  error.clear();
  if (env.pool == nullptr || !env.blob) {
    error = "PROBE: no CPU pool or expert source";
    return false;
  }
  const double t0 = now_ms();
  // Work still running on the current device would take bandwidth from the measurements, so it is
  // waited for first.
  cudaDeviceSynchronize();
  int current = 0;
  cudaGetDevice(&current);
  cudaGetLastError();
  // The active worker count is read here, before a step can change it.
  Probe p{env, out, {current}, false, {}, {}, env.pool->active_workers()};
  if (env.peer_device >= 0) p.devices.push_back(env.peer_device);
  if (!env.layout.empty() && env.layers > 0) {
    p.native = true;
    p.row = env.layout.front();
    p.blobs = sample_blobs(env);
  }
  std::fprintf(out, "PROBE begin rates v1\n");
  double t = now_ms();
  step_facts(p);
  step_line(out, "facts", t);
  t = now_ms();
  step_links(p);
  step_line(out, "links", t);
  t = now_ms();
  step_gpu_mem(p);
  step_line(out, "gpu_mem", t);
  t = now_ms();
  step_host_mem(p);
  step_line(out, "host_mem", t);
  t = now_ms();
  step_cpu_expert(p);
  step_line(out, "cpu_expert", t);
  // The peer and copy step runs with the original worker count, not with the last one tried in the
  // CPU step. The count is set again at the end, and the value that call returns is printed.
  env.pool->set_active_workers(p.w0);
  t = now_ms();
  step_peer_and_copies(p);
  step_line(out, "peer_copies", t);
  const int restored = env.pool->set_active_workers(p.w0);
  cudaSetDevice(current);
  cudaGetLastError();
  std::fprintf(out, "PROBE end ms=%.0f workers_restored=%d\n", now_ms() - t0, restored);
  std::fflush(out);
  return true;
}

}  // namespace trevik::program::serve
