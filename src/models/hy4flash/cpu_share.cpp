// The CPU share of a prompt chunk's routed experts: in a chunk of at most 1024 rows, experts that
// live only in RAM and have 1 to 8 pairs may be computed by the tier's CPU pool from their RAM
// copies while the card computes the rest, instead of crossing the bus. How many the CPU takes
// weighs their CPU time against their blobs' bus time (or, beside a second card's share, keeps
// the CPU's pairs below the RAM experts left to the card). The jobs run on a thread of their own;
// the prompt MoE joins it and takes the rows.
#include <cuda_runtime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/expert_pool.h"
#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"
#include "platform/host_memory.h"
#include "platform/gpu/device_query.h"

namespace trevik::models::hy4flash {

namespace {

constexpr int32_t kCpuShareRows = 1024;  // pairs and token rows the buffers hold
constexpr double kCpuBytesPerMsPerWorker = 2.67e6;
constexpr double kCpuMsPerPair = 0.006;
constexpr double kLinkShare = 0.85;

}  // namespace

// Card and CPU work side by side, so a split costs the slower of the two: the bus time of the
// experts left, or the CPU time summed so far. With 4 experts, 1 ms of bus and 0.4 ms of CPU per
// blob, 0.1 ms a pair and pairs {1, 1, 2, 3}, the costs for k = 1 to 4 are 3, 2, 1.6 and 2.3 ms,
// so the answer is 3.
int cpu_share_cost(double cpu_bytes_per_ms, double ms_per_pair, double link_bytes_per_ms, uint64_t blob_bytes,
                   int ram_experts, const std::vector<int>& pairs) {
  if (cpu_bytes_per_ms <= 0 || link_bytes_per_ms <= 0 || ram_experts <= 0) return 0;
  const int n = std::min(ram_experts, static_cast<int>(pairs.size()));
  const double t_link = static_cast<double>(blob_bytes) / link_bytes_per_ms;
  const double t_cpu = static_cast<double>(blob_bytes) / cpu_bytes_per_ms;
  // The start is the cost of sending every expert over the bus; a tie keeps the smaller share.
  double best = ram_experts * t_link, cum = 0;
  int answer = 0;
  for (int k = 1; k <= n; ++k) {
    cum += pairs[static_cast<size_t>(k - 1)] * ms_per_pair + t_cpu;
    const double cost = std::max((ram_experts - k) * t_link, cum);
    if (cost < best) {
      best = cost;
      answer = k;
    }
  }
  return answer;
}

// Takes experts while their summed pairs do not exceed the RAM experts left over. With 10 experts
// and pairs {1, 1, 2, 3} it takes 3 (4 pairs against 7 left); the fourth would make 7 against 6.
// Stopping at the first misfit relies on ascending pair counts.
int cpu_share_beside_peer(int ram_experts, const std::vector<int>& pairs) {
  int taken = 0, total = 0;
  for (const int p : pairs) {
    if (total + p > ram_experts - (taken + 1)) break;
    total += p;
    ++taken;
  }
  return taken;
}

std::vector<int32_t> cpu_share_candidates(const std::vector<int32_t>& local, const std::function<int(int32_t)>& pairs_of,
                                          const std::function<bool(int32_t)>& ram_only, int most_pairs,
                                          std::vector<int>& pairs) {
  std::vector<int32_t> candidates;
  pairs.clear();
  int total = 0;
  // One pass per pair count puts the cheapest experts first, which both weighings rely on, and
  // keeps experts without pairs or with more than a job can hold out. `pairs` stays parallel to
  // the result.
  for (int i = 1; i <= kernels::cpu::CpuJob::max_rows; ++i)
    for (const int32_t e : local)
      if (pairs_of(e) == i && ram_only(e) && total + i <= most_pairs) {
        candidates.push_back(e);
        pairs.push_back(i);
        total += i;
      }
  return candidates;
}

// The worker writes into this record, and destroying a joinable std::thread would end the process.
CpuShareRecord::~CpuShareRecord() {
  if (thread.joinable()) thread.join();
}

// Returning true without jobs means the card computes everything and `local` is unchanged.
// Otherwise the chosen experts leave `local` and a thread is running that must be joined before
// the session's row buffers are used for another share.
bool Session::cpu_share(int layer, int m, int n, const std::vector<int32_t>& offsets, const std::vector<int32_t>& sorted,
                        std::vector<int32_t>& local, CpuShareRecord& rec, std::string& err) {
  core::ExpertTier* tier = live.tier.get();
  if (tier == nullptr || !tier->pool || n > kCpuShareRows || static_cast<size_t>(m) >= tier->cpu_layouts.size())
    return true;
  const auto pairs_of = [&](int32_t e) {
    return offsets[static_cast<size_t>(e) + 1] - offsets[static_cast<size_t>(e)];
  };
  const auto ram_only = [&](int32_t e) {
    const core::ExpertPlaces at = tier->locate(m, e);
    return at.vram == nullptr && at.peer == nullptr && at.host != nullptr;
  };
  // Counts every RAM-only expert, also those with too many pairs for a job, since they still have
  // to cross the bus.
  int r = 0;
  for (const int32_t e : local) r += ram_only(e) ? 1 : 0;
  if (r == 0) return true;
  const kernels::cpu::ActivationFormat& format = tier->cpu_layouts[static_cast<size_t>(m)];
  // The buffers are allocated on first use and kept. A failure resets all three pointers, so a
  // later call starts over.
  if (cpu_out_rows == nullptr) {
    // A converted token row takes the widest row of the pool's formats, so that a latent wider
    // than the default row never runs into the next one.
    cpu_row_bytes = kernels::cpu::pool_buffer_width_over(tier->cpu_layouts.data(), tier->cpu_layouts.size());
    const size_t row_floats = static_cast<size_t>(hp.expert_latent) * 4;
    bool ok = cudaHostAlloc(&cpu_out_rows, row_floats * kCpuShareRows, cudaHostAllocPortable | cudaHostAllocMapped) ==
              cudaSuccess;
    ok = ok && cudaMallocHost(&cpu_in_rows, row_floats * kCpuShareRows) == cudaSuccess;
    if (ok) cpu_rows = platform::aligned_alloc_checked((cpu_row_bytes * kCpuShareRows + 63) / 64 * 64, 64);
    if (!ok || cpu_rows == nullptr) {
      cudaGetLastError();
      for (void** p : {&cpu_out_rows, &cpu_in_rows})
        if (*p != nullptr) {
          cudaFreeHost(*p);
          *p = nullptr;
        }
      platform::aligned_free_checked(cpu_rows);
      cpu_rows = nullptr;
      err = "cannot allocate the CPU share's rows";
      return false;
    }
    host_allocs.push_back(cpu_out_rows);
    host_allocs.push_back(cpu_in_rows);
  }
  std::vector<int> candidate_pairs;
  const std::vector<int32_t> candidates = cpu_share_candidates(local, pairs_of, ram_only, kCpuShareRows, candidate_pairs);
  int g = 0;
  if (tier->layer_peer_share(m) != nullptr) {
    g = cpu_share_beside_peer(r, candidate_pairs);
  } else {
    // A negative rate means not queried yet.
    if (link_rate < 0) link_rate = core::nvml_link_info(model.main_card).first;
    // The rate goes from bytes per second to bytes per millisecond: 32e9 becomes 32e6, then 27.2e6
    // after kLinkShare. Eight workers count as 21.36e6.
    g = cpu_share_cost(tier->pool->workers() * kCpuBytesPerMsPerWorker, kCpuMsPerPair,
                       link_rate / 1000 * kLinkShare, hp.expert_layout[static_cast<size_t>(layer)].blob_bytes,
                       r, candidate_pairs);
  }
  if (g == 0) return true;
  rec.jobs.clear();
  rec.pairs.clear();
  rec.token_rows.clear();
  // Maps a token row to its slot among the converted rows, -1 for none yet, so a row wanted by
  // several experts is converted once.
  std::vector<int32_t> row_of(static_cast<size_t>(n), -1);
  std::vector<char> taken(static_cast<size_t>(hp.expert_count), 0);
  const int k = hp.expert_used;
  for (int c = 0; c < g; ++c) {
    const int32_t e = candidates[static_cast<size_t>(c)];
    kernels::cpu::CpuJob job;
    job.blob = tier->locate(m, e).host;
    for (int32_t at = offsets[static_cast<size_t>(e)]; at < offsets[static_cast<size_t>(e) + 1]; ++at) {
      const int32_t pair = sorted[static_cast<size_t>(at)];
      // Each token row owns k consecutive pair numbers: with k = 4, pair 14 belongs to row 3.
      const int32_t t = pair / k;
      if (row_of[static_cast<size_t>(t)] < 0) {
        row_of[static_cast<size_t>(t)] = static_cast<int32_t>(rec.token_rows.size());
        rec.token_rows.push_back(t);
      }
      job.in[job.rows] = static_cast<uint8_t*>(cpu_rows) + static_cast<uint64_t>(row_of[static_cast<size_t>(t)]) * cpu_row_bytes;
      // Inputs may be shared but each pair has its own output row, numbered by its place in
      // rec.pairs; the pair must therefore be pushed after this line.
      job.out[job.rows] = static_cast<float*>(cpu_out_rows) + rec.pairs.size() * static_cast<size_t>(hp.expert_latent);
      ++job.rows;
      rec.pairs.push_back(pair);
    }
    rec.jobs.push_back(job);
    taken[static_cast<size_t>(e)] = 1;
    if (cpu_share_store_ != nullptr) {
      if (cpu_share_store_->size() <= static_cast<size_t>(layer))
        cpu_share_store_->resize(static_cast<size_t>(layer) + 1);
      (*cpu_share_store_)[static_cast<size_t>(layer)].push_back(e);
    }
  }
  local.erase(std::remove_if(local.begin(), local.end(), [&](int32_t e) { return taken[static_cast<size_t>(e)] != 0; }),
              local.end());
  // The blocking copy below is not ordered behind this stream, so the work that fills moe_in must
  // finish first.
  cudaStreamSynchronize(live.stream);
  if (cudaMemcpy(cpu_in_rows, F("moe_in"), static_cast<size_t>(n) * hp.expert_latent * 4, cudaMemcpyDeviceToHost) !=
      cudaSuccess) {
    cudaGetLastError();
    rec.jobs.clear();
    rec.pairs.clear();
    err = "reading the chunk's latent rows for the CPU failed";
    return false;
  }
  prompt_stats.cpu_experts += static_cast<int64_t>(rec.jobs.size());
  const auto start = std::chrono::steady_clock::now();
  kernels::cpu::ExpertPool* pool = tier->pool.get();
  // The thread holds references to the record and the format and a bare pointer to the pool, so
  // all of them must outlive it.
  rec.thread = std::thread([this, &rec, &format, pool, start] {
    const size_t Le = static_cast<size_t>(hp.expert_latent);
    // Conversion comes before the run because the jobs' inputs point into the converted rows; slot
    // i is the one row_of handed out.
    for (size_t i = 0; i < rec.token_rows.size(); ++i)
      format.convert(static_cast<const float*>(cpu_in_rows) + static_cast<size_t>(rec.token_rows[i]) * Le,
                     static_cast<uint8_t*>(cpu_rows) + i * cpu_row_bytes);
    pool->run(format, rec.jobs.data(), static_cast<int>(rec.jobs.size()));
    rec.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    double seen = cpu_thread_ms.load();
    // Adds to the atomic double; a failed exchange reloads `seen` and tries again, so no
    // concurrent addition is lost.
    while (!cpu_thread_ms.compare_exchange_weak(seen, seen + rec.ms)) {
    }
  });
  return true;
}

}  // namespace trevik::models::hy4flash
