// The per-window upkeep of the serve engine: what runs before every window round (the prompt
// path's lent buffers given back, the owed refill of the expert cache) and the batch windows'
// timing report, printed once more than 255 windows were counted since the last one; the staged
// expert copies' measured rate and the host-wait totals of the stage engines.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/expert_cache.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/verify/window_timing.h"
#include "platform/gpu/device_query.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp::serve {

namespace {

// The format attribute lets the compiler check each call's arguments against its format string. It
// sits on a separate declaration because GCC does not accept it after the parameter list of a
// definition.
std::string upkeep_line(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string upkeep_line(const char* f, ...) {
  char line[1024];
  va_list args;
  va_start(args, f);
  // A text longer than 1023 characters is cut and still terminated, so the conversion to a string
  // on return stays inside the buffer.
  std::vsnprintf(line, sizeof line, f, args);
  va_end(args);
  return line;
}

}  // namespace

// Turns the sums of a report into averages, one string per log line. A report without windows
// gives no lines, which also keeps the divisions below from dividing by zero.
std::vector<std::string> window_report_lines(const WindowReport& r) {
  if (r.windows <= 0) return {};
  const double w = static_cast<double>(r.windows);
  // Per layer and window: the counters over windows x MoE layers (a model without them counts one).
  const double lw = w * static_cast<double>(r.moe_layers > 0 ? r.moe_layers : 1);
  std::vector<std::string> lines;
  lines.push_back(upkeep_line("%lld windows, %.2f rows each: window %.2f ms (commit %.2f, draft %.2f), between windows "
                         "%.2f ms, round upkeep %.2f ms",
                         static_cast<long long>(r.windows), static_cast<double>(r.rows) / w, r.window_ms / w,
                         r.commit_ms / w, r.draft_ms / w, r.between_ms / w, r.upkeep_ms / w));
  // The rate is printed as it stands, since it is already bytes per nanosecond and not a sum over
  // the windows.
  lines.push_back(upkeep_line(
      "per window: GPU-reach wait %.2f ms, host per layer %.2f ms (plan %.2f, activations %.2f, jobs %.2f, CPU run "
      "%.2f), stage %.2f; per layer: %.2f CPU experts (%.2f entries), %.2f VRAM hits, %.2f over PCIe, %.2f on the "
      "peer GPU; staged copies %.1f GB/s measured",
      r.reach_wait_ms / w, r.host_layer_ms / w, r.plan_ms / w, r.act_ms / w, r.jobs_ms / w, r.cpu_ms / w,
      r.stage_ms / w, static_cast<double>(r.cpu_experts) / lw, static_cast<double>(r.cpu_entries) / lw,
      static_cast<double>(r.vram_hits) / lw, static_cast<double>(r.pcie_experts) / lw,
      static_cast<double>(r.peer_entries) / lw, r.copy_rate));
  lines.push_back(upkeep_line("per window: %.2f slots, %.2f tokens kept, %.2f drafts offered, %.2f accepted",
                         static_cast<double>(r.kept_segments) / w, static_cast<double>(r.kept_tokens) / w,
                         static_cast<double>(r.drafts_offered) / w, static_cast<double>(r.drafts_accepted) / w));
  return lines;
}

// Uses the engine's own clock when one is set, otherwise the steady clock, which does not jump
// when the system time is changed. Only differences between two readings mean anything.
int64_t QfnEngine::now_ns() const {
  if (clock_ns) return clock_ns();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Collects two kinds of figures. The window sums are copied as they are and stay set until
// window_upkeep zeroes them; the waits and expert counts come from running totals, reported as the
// growth since the last call. Calling this moves the marks, so a second call straight after would
// report no growth.
WindowReport QfnEngine::take_window_report() {
  WindowReport r;
  r.windows = report_windows;
  r.rows = report_rows;
  r.window_ms = window_ms;
  r.commit_ms = commit_ms;
  r.draft_ms = batch_draft_ms;
  r.between_ms = between_ms;
  r.upkeep_ms = upkeep_ms;
  // The verify engine's waits count its solo and its batch windows alike.
  const std::array<double, 7> totals = {verify.wait_ms + verify.batch_wait_ms, verify.serve_ms + verify.batch_serve_ms,
                                        verify.prep_ms + verify.batch_prep_ms, pool_window.plan_ms,
                                        pool_window.act_ms, pool_window.jobs_ms, pool_window.cpu_ms};
  // The order here and in the array above is fixed by the indices used below and by the stored
  // marks; a new counter needs the same place in all of them.
  const std::array<int64_t, 5> counts = {pool_window.cpu_jobs, pool_window.cpu_entries, pool_window.vram_hits,
                                         pool_window.pcie_experts, pool_window.peer_entries};
  // With a running total of 120 ms and a mark of 90 ms, this report shows 30 ms.
  r.reach_wait_ms = totals[0] - report_marks[0];
  r.host_layer_ms = totals[1] - report_marks[1];
  r.stage_ms = totals[2] - report_marks[2];
  r.plan_ms = totals[3] - report_marks[3];
  r.act_ms = totals[4] - report_marks[4];
  r.jobs_ms = totals[5] - report_marks[5];
  r.cpu_ms = totals[6] - report_marks[6];
  r.cpu_experts = counts[0] - report_counts[0];
  r.cpu_entries = counts[1] - report_counts[1];
  r.vram_hits = counts[2] - report_counts[2];
  r.pcie_experts = counts[3] - report_counts[3];
  r.peer_entries = counts[4] - report_counts[4];
  // The marks move only after every difference has been taken, and the totals themselves are never
  // reset here.
  report_marks = totals;
  report_counts = counts;
  // A model without experts reports zero layers, which window_report_lines then counts as one.
  r.moe_layers = refs.shape.experts > 0 ? refs.shape.layers : 0;
  r.copy_rate = copy_rate;
  r.kept_segments = batch_kept_segments;
  r.kept_tokens = batch_kept_tokens;
  r.drafts_offered = batch_drafted;
  r.drafts_accepted = batch_accepted;
  return r;
}

// Prepares one round for the given number of slots. It returns false only when the adaptive tier's
// upkeep fails; a failure to give buffers back is logged and the round goes on.
bool QfnEngine::window_upkeep(int32_t slots, std::string& error) {
  const int64_t start = now_ns();
  // 1. The slots a prompt read borrowed go back into the cache before the windows run, unless
  // the prompt path keeps its buffers.
  if (!keep_buffers) {
    bool lent = false;
    // A card holds something if it has borrowed cache slots or a buffer of its own; take_back is
    // called only when at least one card does.
    for (const PromptCard& c : prompt_cards) lent = lent || !c.lent.empty() || c.own_buffer != nullptr;
    std::string back;
    if (lent && !take_back(back)) platform::log_warning(kServeTag, "the prompt path's buffers: %s", back.c_str());
  }
  // 2. The time since the last batch window ended, counted once: a second upkeep before the next
  // batch window adds nothing.
  if (last_window_end != 0) {
    // Zero stands for no window end waiting to be counted, hence the reset below. An end at
    // 5,000,000 ns and a start at 7,500,000 ns add 2.5 ms.
    between_ms += static_cast<double>(start - last_window_end) / 1e6;
    last_window_end = 0;
  }
  // 3. The timing report.
  if (report_windows > kReportWindows) {
    // The report has to be taken before the sums are zeroed below, because it copies them.
    for (const std::string& line : window_report_lines(take_window_report()))
      platform::log_info(kBatchTag, "%s", line.c_str());
    const std::string stages = verify.timing_report(std::string());
    if (!stages.empty()) std::fprintf(stderr, "trevik batch GPU stages (ms/window):%s\n", stages.c_str());
    // This call's own upkeep time is added at the end of the method, after this reset, so it falls
    // into the next report.
    window_ms = commit_ms = batch_draft_ms = between_ms = upkeep_ms = 0;
    report_windows = report_rows = 0;
    batch_kept_segments = batch_kept_tokens = batch_drafted = batch_accepted = 0;
  }
  // 4. The round.
  round_slots = slots;
  multi_slot_round = slots > 1;
  // 5. The cache's owed refill.
  regrow_tier();
  // 6. The adaptive tier: the peers' swaps finished (waited for with --reproducible), then an
  // advance of the round in flight or, every --adapt-every windows, a new round.
  if (tier != nullptr) {
    const bool counting = tier->adaptive_on();
    if (counting) ++adapt_windows;
    const int32_t every = tier->settings().adapt_every;
    // Decided before the tier's upkeep runs, from the state this call starts with. The test for a
    // positive interval must come before the remainder, which would otherwise divide by zero. With
    // an interval of 50, window 100 is due if no round is in flight, and window 101 is not.
    const bool round_due = counting && tier->adapt_state == 0 && every > 0 && adapt_windows % every == 0;
    const int64_t moves_before = tier->moves_total;
    const int64_t round_start = now_ns();
    if (!tier->upkeep(adapt_windows)) {
      error = "an adaptive refill failed";
      // The failing path adds its time too, since it leaves before the common addition at the end.
      upkeep_ms += static_cast<double>(now_ns() - start) / 1e6;
      return false;
    }
    if (round_due) {
      swaps_total += tier->moves_total - moves_before;
      adapt_ms += static_cast<double>(now_ns() - round_start) / 1e6;
      ++rounds_total;
    }
    if (counting && adapt_windows % 2000 == 0) {
      // The divisor is layers times the 2000 windows between two lines, with at least one layer.
      // For 48 layers it is 96,000, so 192,000 new VRAM hits print as 2.00.
      const double per = static_cast<double>(std::max<int64_t>(refs.shape.layers, 1)) * 2000.0;
      platform::log_info("trevik batch adapt",
                         "window %lld: %lld swaps in %lld rounds, VRAM hits %.2f and CPU experts %.2f per "
                         "layer-window",
                         static_cast<long long>(adapt_windows), static_cast<long long>(swaps_total - adapt_marks[0]),
                         static_cast<long long>(rounds_total - adapt_marks[1]),
                         static_cast<double>(pool_window.vram_hits - adapt_marks[2]) / per,
                         static_cast<double>(pool_window.cpu_jobs - adapt_marks[3]) / per);
      // The order must match the indices subtracted above. These marks are separate from those of
      // the timing report, so the two reports can run at different intervals over the same
      // counters.
      adapt_marks = {swaps_total, rounds_total, pool_window.vram_hits, pool_window.cpu_jobs};
    }
  }
  // 7. The upkeep's own time.
  upkeep_ms += static_cast<double>(now_ns() - start) / 1e6;
  return true;
}

}  // namespace trevik::models::qwen4exp::serve

namespace trevik::models::qwen4exp::serve {

// Divides all bytes by all nanoseconds, so a layer weighs by its size and time instead of each
// layer's rate counting equally. One byte per nanosecond is 1 GB/s: 40,000,000 bytes in 2,000,000
// ns give 20.
double staged_copy_rate(const std::vector<StagedLayerCopy>& layers) {
  double bytes = 0, ns = 0;
  for (const StagedLayerCopy& l : layers) {
    // Layers that staged nothing or have no start stamp are left out. The stamps are unsigned, so
    // an end before the start would wrap to a huge duration if it were not skipped.
    if (l.experts <= 0 || l.blob_bytes <= 0 || l.start_ns == 0 || l.start_ns >= l.end_ns) continue;
    bytes += static_cast<double>(l.experts) * static_cast<double>(l.blob_bytes);
    ns += static_cast<double>(l.end_ns - l.start_ns);
  }
  // Less than 24,000,000 bytes in total gives 0, which measure_copy_rate treats as no sample.
  if (bytes < 24'000'000.0 || ns <= 0) return 0;
  return bytes / ns;
}

// The first sample is taken whole; each later one moves the rate by a twentieth of the distance. A
// rate of 20 and a sample of 30 give 20.5.
double fold_copy_rate(double rate, int64_t samples, double sample) {
  return samples <= 0 ? sample : rate + 0.05 * (sample - rate);
}

// Pairs each layer's staged expert count with its two time stamps. The result is empty when the
// layer clock is off or the stamps do not cover every layer, and it stops early if the job list is
// shorter than the layer count.
std::vector<StagedLayerCopy> QfnEngine::staged_copies() const {
  std::vector<StagedLayerCopy> out;
  const std::vector<uint64_t>& stamps = verify.layer_stamps_host;
  const int64_t layers = refs.shape.layers;
  if (!verify.layer_clock || layers <= 0 || static_cast<int64_t>(stamps.size()) < layers * kStampPhases) return out;
  // A layer's staging runs from the end of its VRAM experts (stamp 20) to the staged blobs'
  // arrival in the stage table (stamp 21).
  const int64_t n = std::min<int64_t>(layers, static_cast<int64_t>(pool_window.pcie_jobs.size()));
  for (int64_t l = 0; l < n; ++l) {
    StagedLayerCopy c;
    c.experts = pool_window.pcie_jobs[static_cast<size_t>(l)];
    c.blob_bytes = layer_blob_bytes(l);
    c.start_ns = stamps[static_cast<size_t>(l * kStampPhases + 20)];
    c.end_ns = stamps[static_cast<size_t>(l * kStampPhases + 21)];
    out.push_back(c);
  }
  return out;
}

// Feeds the last batch window's staging into the running rate. Reproducible runs leave at once, so
// measured times do not change the rate there.
void QfnEngine::measure_copy_rate() {
  if (opts.reproducible || pool_window.pcie_jobs.empty()) return;
  // Windows the device-planned tail takes stage nothing through the host's plan.
  const int32_t limit = verify.tail != nullptr && verify.tail_tokens > 0 ? verify.tail_tokens : 12;
  // Without a tail, or with no tail length set, the limit is 12: a window of 12 rows is skipped
  // and one of 13 is measured.
  if (batch_rows_last <= limit) return;
  const double sample = staged_copy_rate(staged_copies());
  if (sample <= 0) return;
  // The sample count is raised only after folding, so the first sample still sees zero and is
  // taken whole.
  copy_rate = fold_copy_rate(copy_rate, copy_samples, sample);
  ++copy_samples;
  pool_window.copy_rate = copy_rate;
  // The pool window gets every new rate, the verify engine only the one at each
  // kCopyRateHandover-th sample.
  if (copy_samples % kCopyRateHandover == 0) verify.set_bus_rate(copy_rate);
}

// The caller provides six doubles and sets the first four beforehand, because those are added to
// while the last two are overwritten.
bool QfnEngine::host_waits(double* out) const {
  // Each stage engine once, at most 16 of them, along the chain from the main card's.
  std::vector<const VerifyEngine*> seen;
  for (const VerifyEngine* e = &verify; e != nullptr && seen.size() < 16; e = e->next_stage) {
    // A chain that leads back to an engine already counted ends here, so no engine's waits are
    // added twice.
    if (std::find(seen.begin(), seen.end(), e) != seen.end()) break;
    seen.push_back(e);
    out[0] += e->wait_ms + e->batch_wait_ms;
    out[1] += e->serve_ms + e->batch_serve_ms;
    out[2] += e->prep_ms + e->batch_prep_ms;
    out[3] += static_cast<double>(e->windows);
  }
  out[4] = static_cast<double>(core::side_gpu_wait_ns()) / 1e6;
  out[5] = static_cast<double>(core::side_cpu_ns()) / 1e6;
  return true;
}

}  // namespace trevik::models::qwen4exp::serve

namespace trevik::models::qwen4exp::serve {

namespace {

// The adaptive tier's view of the engine's verify engine and residency upload.
class EngineTierVerify final : public TierVerify {
 public:
  // Keeps a reference, so the engine has to outlive this object; adapt_setup stores it in the
  // engine itself.
  explicit EngineTierVerify(QfnEngine& engine) : e_(engine) {}
  bool planned_tail() const override { return e_.verify.tail != nullptr; }
  void set_deferred_job(Job job) override { e_.verify.set_deferred_job(std::move(job)); }
  Job take_deferred_job() override { return e_.verify.take_deferred_job(); }
  bool sync_tables(cudaStream_t stream) override { return e_.verify.sync_tables(stream); }
  bool upload_moe_tables(std::string& error) override { return e_.verify.upload_moe_tables(error); }
  bool commit(std::string& error) override { return e_.commit_windows(error); }
  // Updates two copies of the placement: first the cache's map in host memory, then the table on
  // the main device. The first is done even when there is no device table.
  void upload_residency(const std::vector<int32_t>& table) override {
    // The cache's own map follows the table: the prompt reader places its experts by it.
    if (core::ExpertCache* cache = e_.refs.cache; cache != nullptr && e_.refs.shape.experts > 0) {
      const int64_t experts = e_.refs.shape.experts;
      for (size_t f = 0; f < table.size(); ++f) {
        const int64_t layer = static_cast<int64_t>(f) / experts, expert = static_cast<int64_t>(f) % experts;
        // The table is packed by the model's expert count, the map by the cache's own, so the
        // index is rebuilt. With 64 and 60 experts, entry 130 is layer 2, expert 2 and lands at
        // 122. Expert 61 is skipped, as it would fall into the next layer's row.
        const size_t at = static_cast<size_t>(layer * cache->n_expert + expert);
        if (expert < cache->n_expert && at < cache->slot_map.size()) cache->slot_map[at] = table[f];
      }
    }
    if (e_.refs.residency_device == nullptr || table.empty()) return;
    core::DeviceScope scope(e_.main_device);
    if (cudaMemcpy(e_.refs.residency_device, table.data(), table.size() * sizeof(int32_t), cudaMemcpyHostToDevice) !=
        cudaSuccess) {
      // Reading the last error also clears it, so a later check does not pick up this failure. The
      // host map keeps its new values.
      const cudaError_t why = cudaGetLastError();
      platform::log_warning(kServeTag, "the residency table's upload failed: %s", cudaGetErrorString(why));
    }
  }

 private:
  QfnEngine& e_;
};

}  // namespace

// Returns 0 both when the tier is ready and when the model or its references leave nothing to
// adapt; any other value is the tier's setup code. A null tier afterwards means no adapting, which
// window_upkeep and settle_tier check for.
int QfnEngine::adapt_setup() {
  // The old tier goes first because it was given a plain pointer to the adapter that is replaced
  // below.
  tier.reset();
  if (refs.shape.experts <= 0 || refs.cache == nullptr || refs.vram_slot_of == nullptr ||
      refs.vram_slot_of->empty() || refs.expert_source == nullptr)
    return 0;
  tier_verify = std::make_unique<EngineTierVerify>(*this);
  TierRefs t;
  t.layers = refs.shape.layers;
  t.experts = refs.shape.experts;
  // The tier gets the vector's address, not a copy. warm_prompts restores the counts by assigning
  // to the same vector, so this pointer stays valid.
  t.counts = &pool_window.route_counts;
  t.vram_slot_of = refs.vram_slot_of;
  t.cache = refs.cache;
  t.file_source = file_source;
  t.tier_source = refs.expert_source;
  t.second_card = refs.second_card;
  t.more_peers = refs.more_peers;
  for (int64_t l = 0; l < refs.shape.layers; ++l) t.blob_bytes.push_back(static_cast<uint64_t>(layer_blob_bytes(l)));
  t.verify = tier_verify.get();
  t.profile_pairs = refs.profile_pairs;
  t.profile_save_pairs = refs.profile_pairs;
  TierSettings s;
  s.adapt_every = opts.adapt_every;
  s.adapt_swaps = opts.adapt_swaps;
  s.adapt_decay = opts.adapt_decay;
  s.adapt_decay_given = opts.adapt_decay_given;
  s.peer_adapt_swaps = opts.peer_adapt_swaps;
  s.peer_exclusive = opts.peer_exclusive;
  s.reproducible = opts.reproducible;
  s.split_layers = refs.split;
  s.profile_save = opts.profile_save;
  tier = std::make_unique<AdaptiveTier>(std::move(t), std::move(s));
  core::DeviceScope scope(main_device);
  const int code = tier->setup();
  // A tier whose setup failed is dropped, so later rounds run without one.
  if (code != 0) tier.reset();
  return code;
}

// Without a tier there is nothing to settle, which counts as success and leaves the error text
// untouched.
bool QfnEngine::settle_tier(std::string& error) {
  if (tier == nullptr) return true;
  return tier->settle(error);
}

}  // namespace trevik::models::qwen4exp::serve
