// The window run over the chain of stages: the launch of a stage's window (its refusals, the
// input upload, the graph launch and the sampling choice), the host side of the doorbell
// hand-off (the poll of the ring, the layer callback, the plan, copies and served words, the
// time limits), the finish of a window with its sampled ids, and the release of a stuck
// window's GPU waits with the texts that describe it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "kernels/heads/q80_vhead.h"
#include "kernels/qsa/qsa_records.h"
#include "kernels/sampler/sampler.h"
#include "models/qwen4exp/verify/dm_tail.h"
#include "models/qwen4exp/verify/verify_engine.h"
#include "ngram/ple_rows.h"
#include "ngram/ple_table.h"
#include "platform/gpu/abort_word.h"
#include "platform/gpu/device_scope.h"
#include "platform/progress_record.h"
#include "platform/spin_pause.h"
#include "platform/fatal.h"
#include "platform/mapped_word.h"
#include "platform/stall_watchdog.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>  // _mm_sfence alone
#endif

namespace trevik::models::qwen4exp {

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kQueryGapNs = 2 * kMs;     // the stream is queried at most every 2 ms
constexpr int64_t kStepLimitNs = 20000 * kMs;  // a step's ring must come within 20 s
constexpr int64_t kReleaseLimitMs = 5000;

void full_fence() {
  platform::mapped_fence();
  volatile int local = 0;
  __atomic_fetch_add(const_cast<int*>(&local), 1, __ATOMIC_SEQ_CST);
}
void store_fence() {
#if defined(__x86_64__) || defined(_M_X64)
  _mm_sfence();
#else
  platform::mapped_release_fence();
#endif
}

uint32_t load_word(const uint32_t* w) {
  return w == nullptr ? 0u : platform::mapped_load(w);
}
void store_word(uint32_t* w, uint32_t v) {
  if (w != nullptr) platform::mapped_store(w, v);
}
uint32_t* word_of(const MappedBlock& b) {
  return static_cast<uint32_t*>(b.host);
}

double ms_between(int64_t a, int64_t b) {
  return static_cast<double>(b - a) / 1e6;
}

// The effective top-k of a request over the head's rows.
int64_t effective_topk(const kernels::SamplerParams& p, int64_t vocab) {
  return (p.top_k > 0 && p.top_k < vocab) ? p.top_k : vocab;
}

std::atomic<bool> g_lazy{false};

}  // namespace

void set_lazy_commit(bool on) { g_lazy.store(on); }
bool lazy_commit_mode() { return g_lazy.load(); }

std::string release_text(bool finished) {
  return finished ? "; its GPU waits were released and the GPU finished"
                  : "; its GPU waits were released but the GPU did not finish within 5 s";
}

int64_t VerifyEngine::now_ns() const {
  if (clock_ns) return clock_ns();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint32_t* VerifyEngine::ple_word() const {
  return served_word.host == nullptr ? nullptr : word_of(served_word) + 8;
}
uint32_t* VerifyEngine::handoff_word() const {
  return served_word.host == nullptr ? nullptr : word_of(served_word) + 12;
}

void VerifyEngine::advance_word(uint32_t* word, uint32_t value) {
  if (word == nullptr) return;
  uint32_t seen = platform::mapped_load(word);
  while (seen < value && !__atomic_compare_exchange_n(word, &seen, value, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE)) {
  }
}

void VerifyEngine::ring_hook(void* engine) {
  auto* e = static_cast<VerifyEngine*>(engine);
  store_fence();
  store_word(word_of(e->plan_word), static_cast<uint32_t>(e->host_step + 1));
}

void VerifyEngine::copies_hook(void* engine) {
  auto* e = static_cast<VerifyEngine*>(engine);
  advance_word(word_of(e->copies_word), static_cast<uint32_t>(e->host_step + 1));
}

void VerifyEngine::reset_plan_pointers() {
  const int64_t O = plan_rows;
  const int64_t P = (3 * O + 6) / 2 * 2;
  auto* w = static_cast<int32_t*>(plan_map.host);
  host_plan.header = w;
  host_plan.job_first = w == nullptr ? nullptr : w + 4;
  host_plan.entry_row = w == nullptr ? nullptr : w + O + 5;
  host_plan.entry_token = w == nullptr ? nullptr : w + 2 * O + 5;
  host_plan.job_address = w == nullptr ? nullptr : reinterpret_cast<uint64_t*>(w + P);
  host_plan.pcie_address = w == nullptr ? nullptr : reinterpret_cast<uint64_t*>(w + P + 2 * O);
  host_plan.pcie_first = w == nullptr ? nullptr : w + P + 4 * O;
  host_plan.pcie_budget = pcie_budget;
  host_plan.capacity = O;
  host_plan.ring_hook = &VerifyEngine::ring_hook;
  host_plan.copies_hook = &VerifyEngine::copies_hook;
  host_plan.hook_context = this;
  host_plan.tail_classes = nullptr;
}

void VerifyEngine::serve_host_layer(LayerCallback callback, void* context, int32_t step, int32_t rows, bool with_tail,
                                    int64_t layer) {
  if (callback == nullptr) return;
  const float* hidden = static_cast<const float*>(hidden_map.host);
  const int32_t* ids = static_cast<const int32_t*>(expert_ids_map.host);
  if (with_tail) {
    const auto* t = static_cast<const DmTail*>(tail);
    hidden = static_cast<const float*>(t->rows_host) + (step - 1) * t->rows_per_layer;
    const auto* record =
        reinterpret_cast<const int32_t*>(static_cast<const uint8_t*>(t->plans_host) + (step - 1) * kTailPlanBytes);
    ids = record + kTailPlanIds;
    host_plan.tail_classes = record + kTailPlanKinds;
  }
  callback(context, hidden, ids, rows, state != nullptr ? state->routed_k : 0, static_cast<float*>(routed_rows_map.host),
           layer);
  host_plan.tail_classes = nullptr;
}

void VerifyEngine::raise_served() {
  full_fence();
  store_fence();
  store_word(word_of(served_word), 1);
  store_word(ple_word(), 1);
}

bool VerifyEngine::reads_ple() const {
  return state != nullptr && state->ple_bound() && first_layer <= 1 && 1 < end_layer;
}

bool VerifyEngine::gather_ple(std::string& error) {
  std::string why;
  const auto* keys = reinterpret_cast<const ngram::PleRowKey*>(ple_keys.data());
  if (state->ple_table->gather_batch(keys, flight_rows, static_cast<float*>(hidden_in_map.host), why)) return true;
  release_waits(kReleaseLimitMs);
  stall_dump(std::string());
  error = why;
  return false;
}

bool VerifyEngine::check_device_waits(std::string& error) {
  const uint64_t raised = core::abort_word_first_raised();
  if (raised == 0) return true;
  error = "verify: a device wait timed out (" + core::abort_word_text(raised) +
          "); the window is discarded; restart the engine";
  return false;
}

bool VerifyEngine::check_zero_doorbell(std::string& error) {
  const bool without = (zero_doorbell_ok && !doorbell_bank) || geometry.experts == 0;
  if (!without || forced_zero || resident_flag.host == nullptr || load_word(word_of(resident_flag)) == 0) return true;
  store_word(word_of(resident_flag), 0);
  error =
      "verify: the zero-doorbell plan met an expert that is not in VRAM (the residency table changed during the "
      "window)";
  return false;
}

void VerifyEngine::prepare_inputs(int32_t tokens, const int32_t* ids, int64_t position) {
  const StateGeometry& g = geometry;
  const kernels::QsaShapes shapes{g.heads, g.kv_heads, g.head_dim, g.rope_dim, g.idx_heads,
                                  g.idx_dim, g.compress, g.idx_top_k, 4};
  auto* tok = static_cast<int32_t*>(tokens_map.host);
  auto* steps = static_cast<kernels::QsaStep*>(rows16_map.host);
  auto* heads = static_cast<int32_t*>(heads_map.host);
  const int64_t C = capacity;
  for (int32_t i = 0; i < tokens; ++i) {
    tok[i] = ids[i];
    kernels::qsa_step_fill(steps + i, position + i, shapes);
    const auto h = static_cast<int32_t>(position + i + position_offset);
    for (int64_t j = 0; j < g.heads; ++j) heads[i * g.heads + j] = h;
    for (int64_t j = 0; j < g.kv_heads; ++j) heads[C * g.heads + i * g.kv_heads + j] = h;
    for (int64_t j = 0; j < g.idx_heads; ++j) heads[C * (g.heads + g.kv_heads) + i * g.idx_heads + j] = h;
  }
  store_word(word_of(ring_word), 0);
  store_word(word_of(served_word), 0);
  store_word(ple_word(), 0);
  store_word(word_of(plan_word), 0);
  store_word(word_of(copies_word), 0);
  full_fence();
  window_pos = position;
  window_tokens = tokens;
  window_ids.assign(ids, ids + tokens);
}

bool VerifyEngine::launch_window(int32_t tokens, const int32_t* ids, int64_t position, std::string& error) {
  // 1-2. The commit left from the last window.
  if (!commit_pending(error)) return false;
  if (early_mismatch) {
    error = "verify: commit_early committed a window the session never kept";
    return false;
  }
  // 3.
  core::DeviceScope scope(device);
  batch_last = 0;
  // 4-7. Refusals.
  if (tokens < 1 || tokens > std::min(capacity, 8)) {
    error = "verify: window size out of range";
    return false;
  }
  if (hung.load() != 0) {
    error = "verify: an earlier window never finished on the GPU; restart the engine";
    return false;
  }
  if (core::abort_word_first_raised() != 0) {
    error = "verify: a device wait timed out in an earlier window; restart the engine";
    return false;
  }
  if (state != nullptr && state->qsa_first >= 0 && state->qsa_first < static_cast<int64_t>(state->qsa_layers.size()) &&
      position + tokens > state->qsa_layers[static_cast<size_t>(state->qsa_first)].cells) {
    error = "verify: the window runs past the context";
    return false;
  }
  // 8. The graph of this length and the commit graph.
  choose_graph();
  flight_tail = false;
  if (!capture_window(tokens, error)) return false;
  if (!capture_commit(error)) return false;
  // 9. Inputs.
  const int64_t t0 = now_ns();
  prepare_inputs(tokens, ids, position);
  // 10-11. The stage reads PLE rows when the session's binding is complete and it holds layer
  // 1; without a device gather the host gathers them, by the row keys of each token and its two
  // predecessors.
  ple_host = reads_ple() ? 1 : 0;
  ple_keys.assign(4096, 0);
  if (ple_host) {
    auto* keys = reinterpret_cast<ngram::PleRowKey*>(ple_keys.data());
    int32_t pair[2] = {state->token_hist[0], state->token_hist[1]};
    for (int32_t i = 0; i < tokens; ++i) {
      ngram::ple_hash_rows(ids + i, pair, 1, state->ple_params, keys + i);
      pair[0] = pair[1];
      pair[1] = ids[i];
    }
    state->ple_table->prefetch(keys, tokens);
  }
  full_fence();
  // 12. With the device-planned tail: the tables brought up to date and the hand-off words reset.
  // With the GDN mixers split over the tail's peer card, the bound session's slice of the GDN
  // state is there for the window.
  if (!gdn_split_for_window(tail_window(tokens), error)) return false;
  if (tail_window(tokens)) {
    if (!launch_peer_windows(error)) return false;
    flight_tail = true;
  }
  // 13-14.
  prep_ms += ms_between(t0, now_ns());
  if (zero_doorbell() && resident_flag.host != nullptr) store_word(word_of(resident_flag), 0);
  // 15. Commit ordering. A graph without the lazy branch (no tail for this window) leaves the
  // GDN layers the last commit deferred to it uncommitted: they are flushed first.
  if (lazy_gdn_pending && !lazy_branch(tokens)) join_commit(false);
  if (!(lazy_commit_applies() && (!window_event_pending || wait_commit_seq()))) join_commit(true);
  // 16-17.
  store_word(word_of(window_word), 0);
  full_fence();
  set_head_topk(head_topk());
  // 18. The peer's screened share of the head starts before the graph.
  if (!launch_head_share(tokens, error)) {
    if (flight_tail) {
      release_waits(kReleaseLimitMs);
      stall_dump(std::string());
    }
    return false;
  }
  // 19-20. The graph.
  const int64_t l0 = now_ns();
  cudaGraphExec_t graph = doorbell_bank ? door_bank[tokens] : zero_bank[tokens];
  const cudaError_t launched = cudaGraphLaunch(graph, stream);
  one_token_bank = tokens == 1 ? (doorbell_bank ? 1 : 0) : -1;
  launch_ms += ms_between(l0, now_ns());
  if (launched != cudaSuccess) {
    cudaGetLastError();
    error = std::string("verify: launch: ") + cudaGetErrorString(launched);
    // The peer kernels launched for this window would wait for its doorbells for ever.
    if (flight_tail) {
      stop_peer_windows();
      flight_tail = false;
    }
    return false;
  }
  lazy_gdn_pending = 0;
  // 21-22. Sampling.
  const bool stoch = !sampler.greedy && sampler.temperature > 0.0f;
  const bool bias = sampler.logit_bias != nullptr;
  // A greedy draw under penalties leaves the graph's pick: the sampler draws it over the history.
  const bool penalties = penalties_on();
  bool sample_now = false;
  small_topk = 0;
  if (end_layer >= geometry.layers) {
    sample_now = stoch || bias || penalties;
    small_topk = (stoch && effective_topk(sampler, vocab_rows) <= 64) ? 1 : 0;
  }
  stochastic = stoch ? 1 : 0;
  has_bias = bias ? 1 : 0;
  penalized = penalties ? 1 : 0;
  if (sample_now) {
    kernels::SamplerParams p = window_draw(position);
    if (stoch) {
      p.cand_out = static_cast<int32_t*>(row_words_d.dev);
      p.cand_width = 8;
    }
    // A draw from more than 64 candidates, or under a bias or penalties (which may lift a row
    // the head's short list or screen left out), reads every logit.
    if (((stoch && effective_topk(p, vocab_rows) > 64) || bias || penalties) && !exact_head(tokens, error)) {
      release_waits(kReleaseLimitMs);
      stall_dump(std::string());
      return false;
    }
    kernels::sample_tokens_drafts(static_cast<const float*>(pieces.logits), tokens, static_cast<int>(vocab_rows),
                                  penalty_history, penalty_count, &p, static_cast<int32_t*>(row_words_a.dev), nullptr,
                                  0, nullptr, stream);
  }
  // 23-24.
  cudaStreamQuery(stream);
  if (after_launch) {
    std::function<void()> action = std::move(after_launch);
    after_launch = nullptr;
    action();
  }
  // 25. The window in flight.
  flight_rows = tokens;
  flight_pos = position;
  steps_served = 0;
  waiting = 0;
  sampled_at_launch = sample_now ? 1 : 0;
  ple_sent = 0;
  // 26. A zero-doorbell window needs no host work after its launch but its PLE rows; a stage
  // starting at layer 1 takes them at once.
  // With the device-planned tail the graph reads them on its PLE side branch.
  if (ple_host && (zero_doorbell() || first_layer == 1 || flight_tail)) {
    const int64_t g0 = now_ns();
    if (!gather_ple(error)) return false;
    prep_ms += ms_between(g0, now_ns());
    if (!zero_doorbell()) {
      full_fence();
      store_fence();
      store_word(ple_word(), 1);
      ple_sent = 1;
      return true;
    }
  }
  if (zero_doorbell()) {
    full_fence();
    store_fence();
    store_word(word_of(served_word), 1);
    store_word(ple_word(), 1);
  }
  return true;
}

int VerifyEngine::follow_layers(LayerCallback callback, void* context, std::string& error) {
  if ((zero_doorbell_ok && !doorbell_bank) || geometry.experts == 0) return 1;
  platform::ProgressRecord& progress = platform::progress_record();
  while (steps_served < end_layer - first_layer) {
    const int64_t layer = first_layer + steps_served;
    const auto step = static_cast<uint32_t>(steps_served + 1);
    if (!waiting) {
      waiting = 1;
      wait_start_ns = last_query_ns = now_ns();
      polls = 0;
      platform::watchdog_stage("verify window: waiting for the GPU to reach layer", layer, -1);
    }
    if (load_word(word_of(ring_word)) < step) {
      ++polls;
      if (polls % 1024 != 0) return 0;
      const int64_t now = now_ns();
      if (now - last_query_ns > kQueryGapNs) {
        last_query_ns = now;
        const cudaError_t q = cudaStreamQuery(stream);
        if (q != cudaErrorNotReady && load_word(word_of(ring_word)) < step) {
          const std::string why = q == cudaSuccess ? "graph finished" : cudaGetErrorString(q);
          cudaGetLastError();
          const bool finished = release_waits(kReleaseLimitMs);
          error = "verify: layer " + std::to_string(layer) + " never rang (" + why + ")" + release_text(finished) +
                  stall_dump(std::string());
          return -1;
        }
      }
      if (now - wait_start_ns > kStepLimitNs) {
        const std::string plan = device_plan_text(std::string());
        const bool finished = release_waits(kReleaseLimitMs);
        error = "verify: timed out at layer " + std::to_string(layer) + plan + release_text(finished) +
                stall_dump(std::string());
        return -1;
      }
      return 0;
    }
    // Rung: serve the layer.
    waiting = 0;
    const int64_t t0 = now_ns();
    host_step = static_cast<int32_t>(step - 1);
    reset_plan_pointers();
    platform::watchdog_stage("verify window: the CPU experts of layer", layer, -1);
    serve_host_layer(callback, context, static_cast<int32_t>(step), flight_rows, flight_tail, layer);
    progress.layers_served.fetch_add(1);
    full_fence();
    store_fence();
    if (load_word(word_of(plan_word)) != step) {
      auto* w = static_cast<int32_t*>(plan_map.host);
      if (w != nullptr) {
        w[0] = w[1] = w[2] = 0;
        plan_views[1][0] = 0;
        plan_views[6][0] = 0;
      }
      full_fence();
      store_word(word_of(plan_word), step);
      advance_word(word_of(copies_word), step);
    }
    // The PLE rows of a first stage (after the plan and copies words, so the card's own experts
    // run meanwhile), announced by the first step's served word.
    if (step == 1 && ple_host && !ple_sent) {
      const int64_t g0 = now_ns();
      if (!gather_ple(error)) return -1;
      full_fence();
      store_fence();
      prep_ms += ms_between(g0, now_ns());
    }
    store_word(word_of(served_word), step);
    // While the card runs the next layer, the CPU pool predicts its routing and reads the blob
    // of its likeliest expert that no card holds.
    post_warm_job(layer, step);
    const int64_t t1 = now_ns();
    wait_ms += ms_between(wait_start_ns, t0);
    serve_ms += ms_between(t0, t1);
    ++steps_served;
  }
  close_warm_job();
  return 1;
}

bool VerifyEngine::finish_window(int32_t* out, std::string& error) {
  platform::watchdog_stage("verify window: waiting for the GPU to finish the window (flags A/B/M raised)",
                           flight_rows, -1);
  core::DeviceScope scope(device);
  const cudaError_t synced = cudaStreamSynchronize(stream);
  if (flight_tail && !finish_peer_windows(error)) return false;
  if (!check_device_waits(error)) return false;
  if (head_share_on && head_seq_map.host != nullptr &&
      kernels::head_peer_share_pending(static_cast<const uint32_t*>(head_seq_map.host))) {
    error = "verify: the peer's share of the head did not answer; the window is discarded; restart the engine";
    return false;
  }
  if (synced != cudaSuccess) {
    cudaGetLastError();
    error = std::string("verify: ") + cudaGetErrorString(synced);
    return false;
  }
  if (!check_zero_doorbell(error)) return false;
  if (flight_tail) count_wait_stats(flight_rows);
  if (layer_clock) collect_stamps();
  if (window_event_pending && cudaEventQuery(window_event) == cudaSuccess) window_event_pending = 0;
  platform::watchdog_stage("verify window: waiting for the expert copies", flight_rows, -1);
  if (end_layer < geometry.layers) {
    ++windows;
    return true;
  }
  if ((stochastic || has_bias || penalized) && !sampled_at_launch) {
    kernels::SamplerParams p = window_draw(flight_pos);
    if (stochastic) {
      p.cand_out = static_cast<int32_t*>(row_words_d.dev);
      p.cand_width = 8;
    }
    if (((stochastic && effective_topk(p, vocab_rows) > 64) || has_bias || penalized) &&
        !exact_head(flight_rows, error))
      return false;
    kernels::sample_tokens_drafts(static_cast<const float*>(pieces.logits), flight_rows,
                                  static_cast<int>(vocab_rows), penalty_history, penalty_count, &p,
                                  static_cast<int32_t*>(row_words_a.dev), nullptr, 0, nullptr, stream);
    if (cudaStreamSynchronize(stream) != cudaSuccess) {
      cudaGetLastError();
      error = "verify: the head sampling failed";
      return false;
    }
  }
  if (out != nullptr)
    std::memcpy(out, row_words_a.host, static_cast<size_t>(std::max(flight_rows, 0)) * sizeof(int32_t));
  ++windows;
  platform::watchdog_stage("decode", -1, -1);
  platform::progress_step();
  return true;
}

void VerifyEngine::release_chain(VerifyEngine* first, VerifyEngine* stop) {
  for (VerifyEngine* s = first; s != nullptr && s != stop; s = s->next_stage) {
    s->release_waits(kReleaseLimitMs);
    s->stall_dump(std::string());
  }
}

bool VerifyEngine::run_window(int32_t tokens, const int32_t* ids, int64_t position, LayerCallback callback,
                              void* context, int32_t* out, std::string& error) {
  // 1-2.
  for (VerifyEngine* s = this; s != nullptr; s = s->next_stage)
    if (s->first_layer > 0) store_word(s->handoff_word(), 0);
  bool shared = false;
  for (VerifyEngine* s = this; s != nullptr; s = s->next_stage)
    if (s->next_stage != nullptr && s->next_stage->device == device) shared = true;
  full_fence();
  // 3. Stages on their own cards start together.
  if (!shared)
    for (VerifyEngine* s = this; s != nullptr; s = s->next_stage)
      if (!s->launch_window(tokens, ids, position, error)) {
        release_chain(this, s);
        return false;
      }
  // 4. Follow the stages in chain order.
  void* x = context;
  for (VerifyEngine* s = this; s != nullptr; s = s->next_stage) {
    if (shared && !s->launch_window(tokens, ids, position, error)) return false;
    int r = 0;
    // The stage's polls of its ring word count from the start of each layer's wait: a wait that
    // runs past the short spin offers the core every 64 polls (its time limit is in nanoseconds).
    while ((r = s->follow_layers(callback, x, error)) == 0) platform::spin_pause(s->polls, 64);
    if (r < 0) {
      release_chain(s, shared ? s->next_stage : nullptr);
      return false;
    }
    const bool last = s->next_stage == nullptr;
    if (last && !s->commit_early(error)) return false;
    if (!s->finish_window(last ? out : nullptr, error)) {
      if (!shared) release_chain(s->next_stage, nullptr);
      return false;
    }
    x = s->next_context;
  }
  return true;
}

// ---- Stall release ----

bool VerifyEngine::release_waits(int64_t limit_ms) {
  hung.exchange(1);
  for (const MappedBlock* b : {&served_word, &plan_word, &copies_word}) store_word(word_of(*b), 0xFFFFFFFFu);
  store_word(ple_word(), 0xFFFFFFFFu);
  store_word(handoff_word(), 0xFFFFFFFFu);
  core::abort_words_release();
  release_tail_words();
  full_fence();
  store_fence();
  core::DeviceScope scope(device);
  const int64_t start = now_ns();
  while (cudaStreamQuery(stream) == cudaErrorNotReady) {
    if (now_ns() - start > limit_ms * kMs) {
      platform::gpu_busy_raise();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  cudaGetLastError();
  return true;
}

void VerifyEngine::print_stall_line(std::FILE* file) const {
  const char* stage = platform::progress_record().stage_name.load();
  const bool current = stage != nullptr && std::strncmp(stage, "verify window", 13) == 0;
  std::fprintf(file,
               "  verify window%s (layers %lld-%lld, device %d): %d tokens at position %lld, host at layer step %u; "
               "the GPU rang %u; flags: served %u, plan (A) %u, copies (B) %u, hand-off %u\n",
               current ? "" : " (last window, not the current stage)", static_cast<long long>(first_layer),
               static_cast<long long>(end_layer - 1), device, window_tokens, static_cast<long long>(window_pos),
               static_cast<unsigned>(host_step + 1), load_word(word_of(ring_word)), load_word(word_of(served_word)),
               load_word(word_of(plan_word)), load_word(word_of(copies_word)), load_word(handoff_word()));
  // With the device-planned tail, the plan and the peers it hands off to.
  const std::string plan = device_plan_text(std::string());
  if (plan.size() > 2) std::fprintf(file, "  %s\n", plan.c_str() + 2);
}

}  // namespace trevik::models::qwen4exp
