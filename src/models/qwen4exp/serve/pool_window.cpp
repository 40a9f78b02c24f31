/*
 * Serves one mixture-of-experts layer per call for a window of T tokens with k routed experts
 * each. expert_pool_window_layer gives each entry a class (VRAM, peer card, PCIe or CPU), writes
 * the device's job lists into the plan, launches the peer, runs the CPU jobs in the pool and then
 * collects the peer's rows. expert_pool_hit_list is a separate path that fills cache slots and
 * launches the hits on the device in one call, then adds their rows to the destination in a
 * second. Both work on the layer in w.layer, which only the first advances, and both return at
 * once after a recorded failure.
 */
#include "models/qwen4exp/serve/pool_window.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>

#include "core/expert_cache.h"
#include "core/expert_source.h"
#include "core/peer_experts.h"
#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/expert_pool.h"
#include "kernels/decode_moe/s2_experts.h"
#include "kernels/elementwise.h"
#include "kernels/quantize/quantize.h"
#include "platform/log.h"
#include "platform/mapped_word.h"

namespace trevik::models::qwen4exp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kMaxTokens = 64;
// A window opens at most one CPU job per entry, so this bound also keeps job numbers within the
// int16_t of w.job_of_expert.
constexpr int64_t kMaxEntries = 640;
constexpr int64_t kMaxPrefetch = 128;
// Rows per device job: an expert with 20 entries takes three jobs, of 8, 8 and 4.
constexpr int32_t kGroup = 8;
constexpr int kBatch = 96;
constexpr int32_t kQ2_0 = 42;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Records the reason with the current layer. Nothing in this file clears w.failed, and while it is
// set both entry points return without work.
void fail(PoolWindow& w, const char* text, int64_t expert = -1) {
  w.failed = 1;
  w.failure = text;
  w.failed_layer = w.layer;
  w.failed_expert = expert;
}

// Never shrinks, so a table stops allocating once its largest window has been seen. Elements
// beyond the current n are leftovers of earlier calls.
template <class T>
void grow(std::vector<T>& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

// id must already be in [0, experts): the table is indexed flat by layer, so a larger id would
// read another layer's entry.
bool vram_resident(const PoolWindow& w, int32_t id) {
  return w.vram_table && w.vram_table[w.layer * w.experts + id] >= 0;
}

bool on_peer(const PoolWindow& w, int32_t id) { return w.peer && w.peer->slot_for(w.layer, id) >= 0; }

// Only for an expert that vram_resident accepts, as the slot must not be negative. Slots lie at
// slot_offsets when that table is given, else at multiples of slot_bytes.
uint64_t slot_address(const PoolWindow& w, int32_t id) {
  const int32_t slot = w.vram_table[w.layer * w.experts + id];
  const uint64_t offset = w.slot_offsets ? w.slot_offsets[slot] : static_cast<uint64_t>(slot) * static_cast<uint64_t>(w.slot_bytes);
  return reinterpret_cast<uint64_t>(w.vram_base) + offset;
}

}  // namespace

// Marks eligible experts in descending order of count until the jobs taken reach PCIe's share of
// the m candidates. The share cpu / (cpu + blob) gives the faster side more work: with m = 10, 300
// us per CPU job and 100 us per blob it is 0.75, and the target rounds from 7.5 to 8. The result
// counts jobs, not experts.
int64_t choose_pcie_experts(const int32_t* counts, const uint8_t* eligible, int64_t m, double cpu_us,
                            double blob_us, bool take_all, int32_t group, int64_t budget, uint8_t* chosen) {
  // Kept between calls so that a warm call allocates nothing.
  thread_local std::vector<int64_t> order;
  order.clear();
  for (int64_t i = 0; i < m; ++i) {
    chosen[i] = 0;
    if (eligible[i]) order.push_back(i);
  }
  // Stable, so experts with equal counts keep their entry order and the choice is repeatable.
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return counts[a] > counts[b]; });
  const double share = take_all ? 1.0 : (cpu_us + blob_us > 0 ? cpu_us / (cpu_us + blob_us) : 0.0);
  const int64_t target = static_cast<int64_t>(static_cast<double>(m) * share + 0.5);
  int64_t taken = 0;
  for (int64_t i : order) {
    if (taken >= target) break;
    // Whole jobs, rounded up: 9 rows with a group of 8 cost 2.
    const int64_t cost = (counts[i] + group - 1) / group;
    // An expert too costly for the rest of the budget is passed over, and a cheaper one further on
    // can still be taken.
    if (taken + cost <= budget) {
      chosen[i] = 1;
      taken += cost;
    }
  }
  return taken;
}

// Entry e is choice e % k of token e / k, and its output row starts at cpu_rows + e * width. Ids
// may repeat across tokens; the jobs gather the rows of one expert. The order of the steps
// matters: classes, device plan, peer launch, activations, CPU jobs, peer collection.
void expert_pool_window_layer(PoolWindow& w, const float* rows, const int32_t* ids, int64_t T, int64_t k,
                              float* cpu_rows) {
  if (w.failed) return;
  if (T < 1 || T > kMaxTokens) return fail(w, "a verify window has more tokens than the expert pool's window tables hold");
  const int64_t n = T * k;
  if (k < 1 || n > kMaxEntries)
    return fail(w, "a verify window routes more entries than the expert pool's window tables hold");
  const pack::ExpertLayout& layout = w.layout ? *w.layout : pack::expert_layout();
  if (w.layer < 0 || static_cast<size_t>(w.layer) >= layout.rows.size() || !w.pool || !w.source)
    return fail(w, "the expert pool has no layout for the layer it was asked to serve");
  const kernels::cpu::ActivationFormat& format = layout.rows[static_cast<size_t>(w.layer)];
  const int64_t width = format.n_in;
  const bool native = layout.present;
  const uint64_t conv_width =
      native ? kernels::cpu::pool_buffer_width_over(layout.rows.data(), layout.rows.size()) : 0;

  // Tables: sized on first use, then only grown.
  const size_t records = static_cast<size_t>(std::max<int64_t>(T, 8));
  // The activation buffers reach their size before any job is built, because the jobs hold
  // pointers into them that a later resize would break.
  if (w.act_blocks.size() < static_cast<size_t>(T)) w.act_blocks.resize(records);
  if (native) grow(w.act_conv, records * conv_width);
  // -1 means that the expert has no open job; the end of the call restores it for the ids of this
  // window.
  if (w.job_of_expert.size() != static_cast<size_t>(w.experts)) w.job_of_expert.assign(static_cast<size_t>(w.experts), -1);
  grow(w.jobs, static_cast<size_t>(n));
  grow(w.pcie_jobs, static_cast<size_t>(w.layer + 1));
  w.pcie_jobs[static_cast<size_t>(w.layer)] = 0;
  grow(w.classes, static_cast<size_t>(n));
  grow(w.first, static_cast<size_t>(n));
  grow(w.unique, static_cast<size_t>(n));
  grow(w.unique_count, static_cast<size_t>(n));
  grow(w.unique_class, static_cast<size_t>(n));
  grow(w.candidate_of, static_cast<size_t>(n));
  grow(w.candidate_counts, static_cast<size_t>(n));
  grow(w.candidate_eligible, static_cast<size_t>(n));
  grow(w.candidate_chosen, static_cast<size_t>(n));
  grow(w.prefetch_ids, static_cast<size_t>(kMaxPrefetch));
  grow(w.token_needs, static_cast<size_t>(kMaxTokens));

  const Clock::time_point t0 = Clock::now();
  auto valid = [&](int32_t id) { return id >= 0 && id < w.experts; };

  // Counts entries, not distinct experts: an expert routed by three tokens gains 3.
  if (!w.route_counts.empty())
    for (int64_t e = 0; e < n; ++e)
      if (valid(ids[e])) {
        const size_t at = static_cast<size_t>(w.layer * w.experts + ids[e]);
        if (at < w.route_counts.size()) w.route_counts[at] += 1.0f;
      }

  // Read-ahead of the experts the CPU or PCIe will want.
  int prefetched = 0;
  // Takes distinct ids in entry order up to kMaxPrefetch. An expert beyond that limit is not
  // announced, and its blob is first asked for when a job needs it.
  for (int64_t e = 0; e < n && prefetched < kMaxPrefetch; ++e) {
    const int32_t id = ids[e];
    if (!valid(id) || vram_resident(w, id) || on_peer(w, id)) continue;
    if (std::find(w.prefetch_ids.begin(), w.prefetch_ids.begin() + prefetched, id) != w.prefetch_ids.begin() + prefetched)
      continue;
    w.prefetch_ids[static_cast<size_t>(prefetched++)] = id;
  }
  if (prefetched > 0) w.source->prefetch(w.layer, w.prefetch_ids.data(), prefetched);

  int32_t* cls = w.classes.data();
  // The classes come from one of three places: the plan's ready-made tail_classes, a plan built
  // here when the entries fit its capacity, or a bare classification that never picks PCIe.
  const bool device_class = w.plan && w.plan->tail_classes;
  const bool plan_case = w.plan && !device_class && n <= w.plan->capacity;
  if (device_class) {
    std::memcpy(cls, w.plan->tail_classes, static_cast<size_t>(n) * sizeof(int32_t));
  } else if (plan_case) {
    HostPlan& p = *w.plan;
    // Distinct ids in entry order, each entry pointing at its id's first entry.
    int64_t u_count = 0;
    // Ids 7, 3, 7 give first = 0, 1, 0, unique = 0, 1 and unique_count = 2, 1.
    for (int64_t e = 0; e < n; ++e) {
      int64_t f = e;
      for (int64_t u = 0; u < u_count; ++u)
        if (ids[w.unique[static_cast<size_t>(u)]] == ids[e]) {
          f = w.unique[static_cast<size_t>(u)];
          w.unique_count[static_cast<size_t>(u)] += 1;
          break;
        }
      w.first[static_cast<size_t>(e)] = static_cast<int32_t>(f);
      if (f == e) {
        w.unique[static_cast<size_t>(u_count)] = static_cast<int32_t>(e);
        w.unique_count[static_cast<size_t>(u_count)] = 1;
        ++u_count;
      }
    }
    // The PCIe choice among the experts the CPU would compute.
    int64_t m = 0;
    // Preset even when PCIe is off, because chosen() below reads it and must find no candidate.
    for (int64_t u = 0; u < u_count; ++u) w.candidate_of[static_cast<size_t>(u)] = -1;
    if (w.pcie_share > 0 && w.source->device_readable(w.layer, 0)) {
      for (int64_t u = 0; u < u_count; ++u) {
        const int32_t id = ids[w.unique[static_cast<size_t>(u)]];
        if (!valid(id) || vram_resident(w, id) || on_peer(w, id)) continue;
        w.candidate_of[static_cast<size_t>(u)] = static_cast<int32_t>(m);
        w.candidate_counts[static_cast<size_t>(m)] = w.unique_count[static_cast<size_t>(u)];
        // Over PCIe only a blob held in RAM that the device can see.
        w.candidate_eligible[static_cast<size_t>(m)] =
            w.source->peek(w.layer, id) != nullptr && w.source->blob(w.layer, id) != nullptr &&
            w.source->device_view(w.layer, id, 0) != 0;
        ++m;
      }
      // The rate times 1000 is taken as bytes per microsecond, so at 25 a blob of 1,000,000 bytes
      // costs 40 us.
      const double rate = w.pcie_rate > 0 ? w.pcie_rate : 25.0;
      const uint64_t blob = static_cast<size_t>(w.layer) < layout.blob_bytes.size()
                                ? layout.blob_bytes[static_cast<size_t>(w.layer)]
                                : format.blob_bytes;
      // A share of 256 or more asks for every eligible expert, still within the budget of at most
      // 64 jobs.
      choose_pcie_experts(w.candidate_counts.data(), w.candidate_eligible.data(), m, w.cpu_job_us,
                          static_cast<double>(blob) / (rate * 1000.0), w.pcie_share >= 256, kGroup,
                          std::min<int64_t>(p.pcie_budget, 64), w.candidate_chosen.data());
    }
    auto chosen = [&](int64_t u) {
      const int32_t c = w.candidate_of[static_cast<size_t>(u)];
      return c >= 0 && w.candidate_chosen[static_cast<size_t>(c)];
    };
    std::vector<int32_t>& uclass = w.unique_class;
    // The order of the tests settles overlaps: an expert both in VRAM and on the peer runs from
    // VRAM, and PCIe is left for those in neither place.
    for (int64_t u = 0; u < u_count; ++u) {
      const int32_t id = ids[w.unique[static_cast<size_t>(u)]];
      int32_t c = kClassCpu;
      if (!valid(id)) c = kClassCpu;
      else if (vram_resident(w, id)) c = kClassVram;
      else if (on_peer(w, id)) c = kClassPeer;
      else if (chosen(u)) c = kClassPcie;
      uclass[static_cast<size_t>(u)] = c;
      if (c == kClassPcie) w.pcie_experts += 1;
    }
    // Class of every entry from its id's first entry.
    for (int64_t e = 0; e < n; ++e) {
      const int32_t f = w.first[static_cast<size_t>(e)];
      for (int64_t v = 0; v < u_count; ++v)
        if (w.unique[static_cast<size_t>(v)] == f) {
          cls[e] = uclass[static_cast<size_t>(v)];
          break;
        }
    }
    // The lists: VRAM jobs, then PCIe jobs, up to 8 entries each.
    int32_t listed = 0, vram_jobs = 0, pcie_jobs = 0;
    // Appends all entries of one distinct id and opens a new job at every eighth. open_job runs
    // before the entry is stored, so the value of listed it records is the index of the job's
    // first entry.
    auto list_entries = [&](int64_t u, auto open_job) {
      const int32_t f = w.unique[static_cast<size_t>(u)];
      int32_t ordinal = 0;
      for (int64_t e = f; e < n; ++e) {
        if (w.first[static_cast<size_t>(e)] != f) continue;
        if (ordinal % kGroup == 0) open_job();
        p.entry_row[listed] = static_cast<int32_t>(e);
        p.entry_token[listed] = static_cast<int32_t>(e / k);
        ++listed;
        ++ordinal;
      }
    };
    for (int64_t u = 0; u < u_count; ++u) {
      if (uclass[static_cast<size_t>(u)] != kClassVram) continue;
      const uint64_t address = slot_address(w, ids[w.unique[static_cast<size_t>(u)]]);
      list_entries(u, [&] {
        p.job_address[vram_jobs] = address;
        p.job_first[vram_jobs] = listed;
        ++vram_jobs;
      });
    }
    // Closing bound: job j covers the entries from job_first[j] up to job_first[j + 1]. The PCIe
    // jobs continue in the same entry arrays, so pcie_first begins at this value.
    p.job_first[vram_jobs] = listed;
    for (int64_t u = 0; u < u_count; ++u) {
      if (uclass[static_cast<size_t>(u)] != kClassPcie) continue;
      const uint64_t address = w.source->device_view(w.layer, ids[w.unique[static_cast<size_t>(u)]], 0);
      list_entries(u, [&] {
        p.pcie_address[pcie_jobs] = address;
        p.pcie_first[pcie_jobs] = listed;
        ++pcie_jobs;
      });
    }
    p.pcie_first[pcie_jobs] = listed;
    p.header[0] = vram_jobs;
    p.header[1] = listed;
    p.header[2] = pcie_jobs;
    w.pcie_jobs[static_cast<size_t>(w.layer)] = pcie_jobs;
    platform::mapped_fence();  // the plan's stores before the ring
    // Both hooks run before any CPU work, when every list and the header are complete.
    if (p.ring_hook) p.ring_hook(p.hook_context);
    if (p.copies_hook) p.copies_hook(p.hook_context);
  } else {
    for (int64_t e = 0; e < n; ++e) {
      const int32_t id = ids[e];
      cls[e] = !valid(id) ? kClassCpu : vram_resident(w, id) ? kClassVram : on_peer(w, id) ? kClassPeer : kClassCpu;
    }
  }

  // The peer card's share.
  bool peer_launched = false;
  // Launched before the CPU jobs and collected after them, so that the two shares can overlap.
  if (!device_class && w.peer) {
    if (n <= core::peer_max_window()) {
      std::string why;
      bool launched = false;
      if (w.peer_launch) {
        launched = w.peer_launch(w.peer_context, w.layer, rows, ids, T, k, cls, cpu_rows, why);
      } else {
        launched = w.peer->compute_share_layer(w.layer, rows, ids, T, k, cls, why, nullptr);
        w.peer_rows_in_place = w.peer->results_scattered ? 1 : 0;
      }
      if (!launched) {
        platform::log_error("trevik", "%s (layer %lld)", why.c_str(), static_cast<long long>(w.layer));
        return fail(w, "the peer GPU's experts could not be launched");
      }
      peer_launched = true;
    } else {
      // A window too large for the peer gives its entries to the CPU. This has to happen before
      // the classes are scanned for CPU work below.
      for (int64_t e = 0; e < n; ++e)
        if (cls[e] == kClassPeer) cls[e] = kClassCpu;
    }
  }
  const bool plan_usable = w.plan && n <= w.plan->capacity;

  // Activations the CPU needs, once per token.
  Clock::time_point t_plan = Clock::now(), t_act = t_plan;
  bool any_cpu = false;
  // From here on a negative class is what marks CPU work.
  for (int64_t e = 0; e < n; ++e) any_cpu = any_cpu || cls[e] < 0;
  if (any_cpu) {
    t_plan = Clock::now();
    // Each token is converted into just one of the two buffers: activation blocks, or the form the
    // layer's format writes into act_conv.
    const bool blocks = !native || (format.gate_type == kQ2_0 && kernels::cpu::cpu_has_avx2());
    for (int64_t t = 0; t < T; ++t) {
      bool needs = false;
      // A token whose entries all run elsewhere costs no conversion.
      for (int64_t j = 0; j < k; ++j) needs = needs || (cls[t * k + j] < 0 && ids[t * k + j] >= 0);
      if (!needs) continue;
      const float* row = rows + t * width;
      if (blocks)
        kernels::cpu::quantize_activation_blocks(row, static_cast<int>(width), &w.act_blocks[static_cast<size_t>(t)]);
      else
        format.convert(row, w.act_conv.data() + static_cast<uint64_t>(t) * conv_width);
    }
    t_act = Clock::now();
  }

  // The CPU jobs, and the counts of every entry.
  int32_t job_count = 0;
  for (int64_t t = 0; t < T; ++t)
    for (int64_t j = 0; j < k; ++j) {
      const int64_t e = t * k + j;
      const int32_t id = ids[e];
      float* out = cpu_rows + e * width;
      // With ready-made classes a negative id is an empty entry that yields a zero row; on the
      // other paths it fails as out of range.
      if (id < 0 && device_class) {
        std::memset(out, 0, static_cast<size_t>(width) * sizeof(float));
        continue;
      }
      if (!valid(id)) return fail(w, "a routed expert id is out of range", id);
      if (!w.profile_index.empty() && w.profile_counts) {
        const size_t at = static_cast<size_t>(w.layer) * static_cast<size_t>(w.profile_stride) + static_cast<size_t>(id);
        if (at < w.profile_index.size() && w.profile_index[at] >= 0) w.profile_counts[w.profile_index[at]] += 1;
      }
      const int32_t c = cls[e];
      if (c < 0) {
        w.misses += 1;
        int16_t& open = w.job_of_expert[static_cast<size_t>(id)];
        // A full job is closed here, and the same expert opens another one for its remaining rows.
        if (open >= 0 && w.jobs[static_cast<size_t>(open)].rows >= kernels::cpu::CpuJob::max_rows) open = -1;
        if (open < 0) {
          const void* blob = w.source->blob(w.layer, id);
          if (!blob) {
            w.blob_failures += 1;
            return fail(w, "the expert source could not produce a blob", id);
          }
          w.jobs[static_cast<size_t>(job_count)] = kernels::cpu::CpuJob{};
          w.jobs[static_cast<size_t>(job_count)].blob = blob;
          open = static_cast<int16_t>(job_count++);
        }
        kernels::cpu::CpuJob& job = w.jobs[static_cast<size_t>(open)];
        job.aux[job.rows] = &w.act_blocks[static_cast<size_t>(t)];
        job.in[job.rows] = native ? w.act_conv.data() + static_cast<uint64_t>(t) * conv_width : nullptr;
        job.out[job.rows] = out;
        job.rows += 1;
        w.cpu_entries += 1;
        continue;
      }
      if (c == kClassVram) w.vram_hits += 1;
      if (c == kClassPcie || c == kClassPeer) {
        w.offload_entries += 1;
        if (c == kClassPeer && w.peer) w.peer_entries += 1;
      }
      // Kept rows are left for the device or the peer to supply. The others are zeroed, so no
      // values of an earlier window remain in them.
      const bool kept = device_class || (c == kClassPeer && w.peer && w.peer_rows_in_place) ||
                        (plan_usable && (c == kClassVram || c == kClassPcie));
      if (!kept) std::memset(out, 0, static_cast<size_t>(width) * sizeof(float));
    }

  const Clock::time_point t_jobs = Clock::now();
  // Runs in batches of at most 96 jobs: 200 jobs go as 96, 96 and 8.
  for (int32_t i = 0; i < job_count; i += kBatch)
    w.pool->run(format, w.jobs.data() + i, std::min<int32_t>(kBatch, job_count - i));

  // Has to follow the job loop, whose zeroing of peer rows would otherwise wipe the collected
  // results.
  if (peer_launched) {
    std::string why;
    const bool collected =
        w.peer_collect ? w.peer_collect(w.peer_context, cpu_rows, why) : w.peer->collect(cpu_rows, why);
    if (!collected) {
      platform::log_error("trevik", "%s (layer %lld)", why.c_str(), static_cast<long long>(w.layer));
      return fail(w, "the peer GPU's experts failed");
    }
  }

  const Clock::time_point t_end = Clock::now();
  w.plan_ms += ms_between(t0, t_plan);
  w.act_ms += ms_between(t_plan, t_act);
  w.jobs_ms += ms_between(t_act, t_jobs);
  w.cpu_ms += ms_between(t_jobs, t_end);
  // Resets only the ids of this window instead of the whole table, so that the next layer finds no
  // job number left over from this one.
  for (int64_t e = 0; e < n; ++e)
    if (valid(ids[e])) w.job_of_expert[static_cast<size_t>(ids[e])] = -1;
  // A slow moving average, 2% of the way to the measured time per job: from 100 us, a window at
  // 150 us gives 101. Windows of 12 tokens or fewer leave it alone. The PCIe choice of later calls
  // uses the result.
  if (job_count > 0 && T > 12 && !w.freeze_estimate)
    w.cpu_job_us += 0.02 * (ms_between(t_jobs, t_end) * 1000.0 / job_count - w.cpu_job_us);
  w.cpu_jobs += job_count;
  // The next call serves the next layer; a failed call returns earlier and leaves w.layer in
  // place.
  w.layer += 1;
  w.entries_total += n;
}

// Phase 0 stages the layer's hits and launches their kernels; any other phase adds the rows to
// hit_dest, once per launch. The add is queued on the stream it is given, so passing the same
// stream to both phases makes it follow the kernels.
void expert_pool_hit_list(PoolWindow& w, cudaStream_t stream, int phase, const int32_t* ids, int64_t length) {
  if (w.failed) return;
  if (phase != 0) {
    if (!w.hit_launched) return;
    w.hit_launched = 0;
    // Statistics only: whether the launched work had already finished when the second phase
    // arrived.
    if (w.hit_event) (cudaEventQuery(w.hit_event) == cudaSuccess ? w.hit_early : w.hit_late) += 1;
    cudaGetLastError();  // a "not ready" answer is no error
    kernels::add_inplace(w.hit_dest, w.hit_rows, w.hit_floats, stream);
    return;
  }
  w.hit_staged = 0;
  w.hit_launched = 0;
  // A missing buffer or an empty list turns this path off without a failure, and hit_staged stays
  // 0.
  if (!w.cache || !w.source || !w.vram_base || !w.hit_dest || !w.hit_rows || !w.hit_input || !w.hit_work ||
      !w.hit_q8 || !w.hit_scales || !w.hit_slots_dev || !w.hit_positions_dev || !ids || length <= 0)
    return;
  const pack::ExpertLayout& layout = w.layout ? *w.layout : pack::expert_layout();
  if (w.layer < 0 || static_cast<size_t>(w.layer) >= layout.rows.size())
    return fail(w, "the expert pool has no layout for the layer it was asked to serve");
  const int64_t width = layout.rows[static_cast<size_t>(w.layer)].n_in;
  const int64_t blob_bytes = static_cast<size_t>(w.layer) < layout.blob_bytes.size()
                                 ? static_cast<int64_t>(layout.blob_bytes[static_cast<size_t>(w.layer)])
                                 : w.slot_bytes;
  grow(w.hit_flags, static_cast<size_t>(length));
  w.hit_count = 0;
  // Members of w, so their memory outlives the asynchronous copies queued below.
  w.hit_slots.clear();
  w.hit_positions.clear();
  for (int64_t i = 0; i < length; ++i) {
    // Stays 0 for an invalid id or one that gets no slot; 1 marks a position the device will
    // compute.
    w.hit_flags[static_cast<size_t>(i)] = 0;
    const int32_t id = ids[i];
    if (id < 0 || id >= w.experts) continue;
    int32_t slot = w.cache->slot_of(w.layer, id);
    if (slot < 0) {
      slot = w.cache->assign_slot(w.layer, id);
      // Getting no slot is a miss and not a failure: the position is left off the list and the
      // loop goes on.
      if (slot < 0) {
        w.misses += 1;
        continue;
      }
      const void* blob = w.source->blob(w.layer, id);
      std::string why;
      // The fill is given the same stream as the kernels below, which read the slot.
      if (!blob || !w.cache->fill_slot(slot, blob, stream, why, blob_bytes))
        return fail(w, "the expert cache could not fill a slot", id);
      w.hit_fills += 1;
    } else {
      w.vram_hits += 1;
    }
    w.hit_flags[static_cast<size_t>(i)] = 1;
    w.hit_slots.push_back(slot);
    w.hit_positions.push_back(static_cast<int32_t>(i));
  }
  // Set even for an empty list; hit_launched then stays 0 and the second phase returns at once.
  w.hit_staged = 1;
  const int32_t count = static_cast<int32_t>(w.hit_slots.size());
  if (count == 0) return;
  // Cleared because the second phase adds all hit_floats values, whether or not a position was
  // listed.
  cudaError_t st = cudaMemsetAsync(w.hit_rows, 0, static_cast<size_t>(w.hit_floats) * sizeof(float), stream);
  if (st == cudaSuccess)
    st = cudaMemcpyAsync(w.hit_slots_dev, w.hit_slots.data(), count * sizeof(int32_t), cudaMemcpyHostToDevice, stream);
  if (st == cudaSuccess)
    st = cudaMemcpyAsync(w.hit_positions_dev, w.hit_positions.data(), count * sizeof(int32_t), cudaMemcpyHostToDevice,
                         stream);
  if (st != cudaSuccess) {
    cudaGetLastError();
    w.hit_message = cudaGetErrorString(st);
    return fail(w, "the hit list could not be staged");
  }
  kernels::quantize_q8_0_scaled(w.hit_input, static_cast<uint8_t*>(w.hit_q8), w.hit_scales, width, stream);
  kernels::moe_hit_grouped_s2(w.vram_base, w.hit_slots_dev, w.hit_positions_dev, count, w.slot_bytes,
                              static_cast<const uint8_t*>(w.hit_q8), w.hit_work, w.hit_rows, stream, w.hit_scales);
  w.hit_count = count;
  w.hit_launched = 1;
  if (w.hit_event) {
    cudaEventRecord(w.hit_event, stream);
    cudaEventQuery(w.hit_event);
    cudaGetLastError();
  }
}

}  // namespace trevik::models::qwen4exp
