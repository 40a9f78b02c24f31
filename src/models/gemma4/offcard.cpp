/*
 * Computes on the CPU pool the experts that have no address on the card, one MoE layer of a decode
 * window at a time. A step starts with prepare_step, which brings the card's address table up to
 * date; each layer then calls ring and merge on the stream, and a watcher thread answers the
 * mapped bell, fills the output rows and acknowledges. wait_layers hands the merge events to the
 * tier, and read_back_log queues the picks' copy to the host, where the next refresh feeds them to
 * the tier.
 */
#include "models/gemma4/offcard.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "models/gemma4/loaded.h"
#include "platform/host_memory.h"
#include "platform/log.h"
#include "platform/spin_pause.h"

namespace trevik::models::gemma4 {

namespace {

constexpr const char* kTag = "trevik gemma4";

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint32_t load_word(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store_word(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// On a failed allocation the host pointer is null; if only the device address fails, the host
// pointer stays set, so the caller must store it even then for free_all to release it.
bool mapped(size_t bytes, void** host, void** dev) {
  if (cudaHostAlloc(host, bytes, cudaHostAllocPortable | cudaHostAllocMapped) != cudaSuccess) {
    *host = nullptr;
    return false;
  }
  return cudaHostGetDevicePointer(dev, *host, 0) == cudaSuccess;
}

}  // namespace

std::unique_ptr<OffCardExperts> OffCardExperts::create(const Gemma4Model& model, core::ExpertTier& tier,
                                                       void* host_rows, std::string& error) {
  const Gemma4Params& p = model.pack.params;
  // A ring word carries the layer in eight bits, so indices stop at 255, and the bell must hold
  // the picks of at least 16 tokens.
  if (16 * p.n_expert_used > kBellPairs || p.n_layer > 256) {
    error = "gemma4: the experts off the card do not fit this geometry";
    return nullptr;
  }
  std::unique_ptr<OffCardExperts> o(new OffCardExperts());
  o->tier_ = &tier;
  o->layers_ = p.n_layer;
  o->experts_ = p.n_expert;
  o->picks_ = p.n_expert_used;
  o->width_ = p.n_embd;
  const size_t pairs = static_cast<size_t>(o->layers_) * o->experts_;
  o->on_card_.assign(pairs, 0);
  o->host_weights_.assign(pairs, nullptr);
  o->jobs_.assign(kBellPairs, kernels::cpu::CpuJob{});
  o->job_of_.assign(static_cast<size_t>(o->experts_), -1);
  // One converted row per token: the largest gate/up input row of the layers' CPU formats.
  uint64_t widest = 64;
  for (const kernels::cpu::ActivationFormat& f : tier.cpu_layouts) widest = std::max<uint64_t>(widest, f.gate_act_bytes);
  // Rounded up to a multiple of 64 bytes: a widest row of 100 gives (100 + 63) / 64 * 64 = 128.
  // One stride serves every layer because it comes from the widest format.
  o->stride_ = (widest + 63) / 64 * 64;
  const auto setup_failed = [&]() {
    cudaGetLastError();
    error = "gemma4: cannot set up the experts' tables and hand-off";
    return nullptr;
  };
  o->scratch_ = static_cast<uint8_t*>(platform::aligned_alloc_checked(kBellTokens * o->stride_, 64));
  void* bell_host = nullptr;
  void* bell_dev = nullptr;
  void* in_host = nullptr;
  void* in_dev = nullptr;
  void* ch_host = nullptr;
  void* ch_dev = nullptr;
  void* out_dev = nullptr;
  if (o->scratch_ == nullptr || cudaMalloc(&o->device_table_, pairs * 8) != cudaSuccess ||
      cudaMallocHost(&o->host_table_, pairs * 8) != cudaSuccess ||
      cudaMalloc(&o->device_log_, static_cast<size_t>(o->layers_) * 512) != cudaSuccess ||
      cudaMallocHost(&o->host_log_, static_cast<size_t>(o->layers_) * 512) != cudaSuccess)
    return setup_failed();
  const bool bell_ok = mapped(sizeof(MoeBell), &bell_host, &bell_dev);
  o->bell_ = static_cast<MoeBell*>(bell_host);
  o->bell_dev_ = static_cast<MoeBell*>(bell_dev);
  const bool in_ok = bell_ok && mapped(static_cast<size_t>(o->width_) * 64, &in_host, &in_dev);
  o->in_rows_ = static_cast<float*>(in_host);
  o->in_rows_dev_ = static_cast<float*>(in_dev);
  const bool ch_ok = in_ok && mapped(512, &ch_host, &ch_dev);
  o->choices_ = static_cast<int32_t*>(ch_host);
  o->choices_dev_ = static_cast<int32_t*>(ch_dev);
  if (!ch_ok || host_rows == nullptr || cudaHostGetDevicePointer(&out_dev, host_rows, 0) != cudaSuccess ||
      cudaMalloc(&o->seq_, 4) != cudaSuccess || cudaMemset(o->seq_, 0, 4) != cudaSuccess)
    return setup_failed();
  o->out_rows_ = static_cast<float*>(host_rows);
  o->out_rows_dev_ = static_cast<float*>(out_dev);
  o->events_.assign(static_cast<size_t>(o->layers_), nullptr);
  for (cudaEvent_t& e : o->events_)
    if (cudaEventCreateWithFlags(&e, cudaEventDisableTiming) != cudaSuccess) {
      cudaGetLastError();
      e = nullptr;
      error = "gemma4: cannot create the experts' events";
      return nullptr;
    }
  std::memset(o->host_table_, 0, pairs * 8);
  std::memset(o->bell_, 0, sizeof(MoeBell));
  tier.settle();
  if (!o->write_tables(nullptr, error)) return nullptr;
  if (cudaDeviceSynchronize() != cudaSuccess) {
    cudaGetLastError();
    error = "gemma4: cannot write the expert tables";
    return nullptr;
  }
  // With every expert on the card and no per-layer off-card count, no watcher starts and active_
  // stays false, which turns prepare_step and refresh_for_prompt into calls that succeed without
  // doing anything.
  const bool some_off = std::find(o->on_card_.begin(), o->on_card_.end(), 0) != o->on_card_.end();
  if (model.offcard_per_layer > 0 || some_off) {
    o->watcher_ = std::thread([raw = o.get()] { raw->watch(); });
    o->active_ = true;
    platform::log_info(kTag, "experts: the card's from its tables, the others through the doorbell (%d pool workers)",
                       tier.pool ? tier.pool->workers() : 0);
  }
  return o;
}

// The watcher uses the bell, the rows and the scratch, so it is joined before free_all. Notifying
// under the mutex keeps the wake from falling between its predicate check and its wait.
OffCardExperts::~OffCardExperts() {
  if (watcher_.joinable()) {
    store_word(&bell_->stop, 1);
    stop_ = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wake_.notify_all();
    }
    watcher_.join();
  }
  free_all();
}

void OffCardExperts::free_all() {
  for (cudaEvent_t e : events_)
    if (e != nullptr) cudaEventDestroy(e);
  events_.clear();
  if (seq_ != nullptr) cudaFree(seq_);
  if (device_table_ != nullptr) cudaFree(device_table_);
  if (device_log_ != nullptr) cudaFree(device_log_);
  if (bell_ != nullptr) cudaFreeHost(bell_);
  if (in_rows_ != nullptr) cudaFreeHost(in_rows_);
  if (choices_ != nullptr) cudaFreeHost(choices_);
  if (host_table_ != nullptr) cudaFreeHost(host_table_);
  if (host_log_ != nullptr) cudaFreeHost(host_log_);
  platform::aligned_free_checked(scratch_);
  seq_ = nullptr;
  device_table_ = host_table_ = nullptr;
  device_log_ = host_log_ = nullptr;
  bell_ = nullptr;
  in_rows_ = nullptr;
  choices_ = nullptr;
  scratch_ = nullptr;
}

// Builds both tables aside first, so an expert with neither a card address nor a host blob fails
// the call before the live tables change. An address of 0 means off the card; with 128 experts,
// expert 5 of layer 2 is entry 261. The watcher reads on_card_ and host_weights_ without a lock,
// so call this only while no ring is outstanding.
bool OffCardExperts::write_tables(cudaStream_t stream, std::string& error) {
  bool changed = !tables_written_;
  std::vector<uint64_t> table(static_cast<size_t>(layers_) * experts_);
  std::vector<const void*> weights(table.size());
  for (int32_t l = 0; l < layers_; ++l)
    for (int32_t e = 0; e < experts_; ++e) {
      const size_t i = static_cast<size_t>(l) * experts_ + e;
      const uint64_t card = reinterpret_cast<uint64_t>(tier_->locate(l, e).vram);
      const void* host = card != 0 ? nullptr : tier_->host_blob(l, e);
      if (card == 0 && host == nullptr) {
        error = "gemma4: expert " + std::to_string(e) + " of layer " + std::to_string(l) + " has no place";
        return false;
      }
      table[i] = card;
      weights[i] = host;
    }
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i] != host_table_[i]) changed = true;
    host_table_[i] = table[i];
    on_card_[i] = table[i] != 0 ? 1 : 0;
    host_weights_[i] = weights[i];
  }
  tables_written_ = true;
  if (changed && cudaMemcpyAsync(device_table_, host_table_, table.size() * 8, cudaMemcpyHostToDevice, stream) !=
                     cudaSuccess) {
    error = std::string("gemma4: expert tables: ") + cudaGetErrorString(cudaGetLastError());
    return false;
  }
  return true;
}

// Tables first, then learning: promotions started here reach the card's table only at the next
// refresh. The copy queued by read_back_log must have completed before this call, because
// host_log_ is read directly.
bool OffCardExperts::refresh(cudaStream_t stream, std::string& error) {
  tier_->settle();
  if (!write_tables(stream, error)) return false;
  if (pending_tokens_ > 0) {
    tier_->advance(pending_tokens_);
    // A layer's log row holds 128 ids: 4 tokens with 8 picks read 32 of them. Negative and
    // repeated ids are dropped, so the tier looks up an expert once per layer.
    const int32_t n = std::min(pending_tokens_ * picks_, 128);
    for (int32_t l = 0; l < layers_; ++l) {
      std::vector<int32_t> ids;
      const int32_t* row = host_log_ + static_cast<size_t>(l) * 128;
      for (int32_t i = 0; i < n; ++i)
        if (row[i] >= 0 && std::find(ids.begin(), ids.end(), row[i]) == ids.end()) ids.push_back(row[i]);
      if (ids.empty()) continue;
      kernels::cpu::StepPlan plan;
      if (!tier_->lookup(l, ids.data(), static_cast<int32_t>(ids.size()), plan, error)) return false;
      tier_->promote_misses(l, plan);
    }
  }
  pending_tokens_ = 0;
  return true;
}

// The counter is raised before sleeping_ is read, and the watcher sets sleeping_ before it tests
// the counter, so either this call notifies or the watcher sees the new step by itself.
bool OffCardExperts::prepare_step(cudaStream_t stream, std::string& error) {
  if (!active_) return true;
  if (take_error(error)) return false;
  generation_.fetch_add(1);
  if (sleeping_.load()) {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_one();
  }
  return refresh(stream, error);
}

bool OffCardExperts::refresh_for_prompt(cudaStream_t stream, std::string& error) {
  if (!active_) return true;
  if (take_error(error)) return false;
  return refresh(stream, error);
}

void OffCardExperts::ring(int32_t layer, int32_t tokens, const float* x, const float* w, const int32_t* ids,
                          cudaStream_t stream) {
  moe_ring(ids, tokens, picks_, layer_table(layer), x, w, width_, layer, in_rows_dev_, choices_dev_, bell_dev_, seq_,
           stream);
  // The picks go to this layer's 128-id row of the log, so tokens * picks_ must not exceed 128 or
  // the copy would run past the row.
  if (tokens > 0 && cudaMemcpyAsync(device_log_ + static_cast<size_t>(layer) * 128, ids,
                                    static_cast<size_t>(tokens * picks_) * 4, cudaMemcpyDeviceToDevice,
                                    stream) != cudaSuccess)
    record_error(std::string("choice log copy: ") + cudaGetErrorString(cudaGetLastError()));
}

void OffCardExperts::merge(int32_t layer, int32_t tokens, const int32_t* ids, float* out_rows, cudaStream_t stream) {
  moe_merge(ids, tokens, picks_, layer_table(layer), out_rows_dev_, out_rows, width_, bell_dev_, seq_, stream);
  // While a graph is being captured the event must be recorded as external; then every launch of
  // the graph records it anew and wait_layers can use it outside the graph.
  cudaStreamCaptureStatus capturing = cudaStreamCaptureStatusNone;
  cudaStreamIsCapturing(stream, &capturing);
  const cudaError_t e = capturing == cudaStreamCaptureStatusActive
                            ? cudaEventRecordWithFlags(events_[static_cast<size_t>(layer)], stream, cudaEventRecordExternal)
                            : cudaEventRecord(events_[static_cast<size_t>(layer)], stream);
  if (e != cudaSuccess) record_error(std::string("merge event: ") + cudaGetErrorString(cudaGetLastError()));
}

void OffCardExperts::wait_layers() {
  for (int32_t l = 0; l < layers_; ++l) tier_->wait_layer(l, events_[static_cast<size_t>(l)]);
}

void OffCardExperts::read_back_log(int32_t tokens, cudaStream_t stream) {
  pending_tokens_ = tokens;
  if (cudaMemcpyAsync(host_log_, device_log_, static_cast<size_t>(layers_) * 512, cudaMemcpyDeviceToHost, stream) !=
      cudaSuccess)
    record_error(std::string("choice log read-back: ") + cudaGetErrorString(cudaGetLastError()));
}

// Reads the error without clearing it, so once one is recorded every later prepare_step and
// refresh_for_prompt fails with the same text.
bool OffCardExperts::take_error(std::string& error) {
  std::lock_guard<std::mutex> lock(error_mutex_);
  if (error_.empty()) return false;
  error = "gemma4: experts off the card: " + error_;
  return true;
}

void OffCardExperts::record_error(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(error_mutex_);
    if (error_.empty()) error_ = text;
  }
  platform::log_error(kTag, "experts off the card: %s", text.c_str());
  store_word(&bell_->stop, 1);
}

void OffCardExperts::watch() {
  uint32_t seen = generation_.load();
  int64_t idle_since = now_ns();
  for (uint32_t turn = 0;; ++turn) {
    // The ring word packs the layer in bits 8 to 15 and the tokens from bit 16: 0x00040301 is
    // layer 3 with 4 tokens. It is cleared before serving so that a later ring is not wiped, and
    // the ticket is acknowledged only after the output rows are written.
    const uint32_t ring = load_word(&bell_->ring);
    if (ring != 0) {
      const uint32_t ticket = load_word(&bell_->ticket);
      store_word(&bell_->ring, 0);
      serve(static_cast<int32_t>((ring >> 8) & 0xFF), static_cast<int32_t>(ring >> 16));
      store_word(&bell_->ack, ticket);
      idle_since = now_ns();
      continue;
    }
    if (stop_.load()) return;
    platform::cpu_pause();
    if (turn % 64 != 0) continue;
    // The card's own threads may need this core to reach the ring (on a host build they are
    // ordinary threads): offer it before reading the clock.
    std::this_thread::yield();
    if (generation_.load() != seen) {
      seen = generation_.load();
      idle_since = now_ns();
    }
    // The card writes the ring but cannot notify the condition variable, so the wait is bounded
    // and rechecks the bell. idle_since keeps its old value, so a wait without news is soon
    // followed by another.
    if (now_ns() - idle_since >= spin_ns.load()) {
      std::unique_lock<std::mutex> lock(mutex_);
      sleeping_ = true;
      wake_.wait_for(lock, std::chrono::milliseconds(1), [&] {
        return generation_.load() != seen || stop_.load() || load_word(&bell_->ring) != 0;
      });
      sleeping_ = false;
    }
  }
}

// Gives each picked expert that is off the card a pool job, and a further one whenever its current
// job is full. A pair opens at most one job, so the jobs never outnumber the kBellPairs entries of
// jobs_.
void OffCardExperts::serve(int32_t layer, int32_t tokens) {
  std::fill(job_of_.begin(), job_of_.end(), -1);
  bool used[kBellTokens] = {};
  int32_t j = 0;
  const int32_t pairs = std::min(tokens * picks_, kBellPairs);
  for (int32_t p = 0; p < pairs; ++p) {
    const int32_t e = choices_[p];
    if (e < 0 || e >= experts_ || on_card_[static_cast<size_t>(layer) * experts_ + e]) continue;
    if (job_of_[e] < 0 || jobs_[static_cast<size_t>(job_of_[e])].rows == kernels::cpu::CpuJob::max_rows) {
      jobs_[static_cast<size_t>(j)] = kernels::cpu::CpuJob{};
      jobs_[static_cast<size_t>(j)].blob = host_weights_[static_cast<size_t>(layer) * experts_ + e];
      job_of_[e] = j++;
    }
    kernels::cpu::CpuJob& job = jobs_[static_cast<size_t>(job_of_[e])];
    // With 8 picks, pair 19 belongs to token 2 and writes output row 19, a row no other pair uses.
    // The input bytes are filled later, by the conversion below.
    const int32_t token = p / picks_;
    job.in[job.rows] = scratch_ + static_cast<uint64_t>(token) * stride_;
    job.out[job.rows] = out_rows_ + static_cast<int64_t>(p) * width_;
    ++job.rows;
    used[token] = true;
  }
  const kernels::cpu::ActivationFormat& format = tier_->cpu_layouts[static_cast<size_t>(layer)];
  for (int32_t t = 0; t < tokens && t < kBellTokens; ++t)
    if (used[t]) format.convert(in_rows_ + static_cast<int64_t>(t) * width_, scratch_ + static_cast<uint64_t>(t) * stride_);
  last_jobs_ = j;
  // The wait keeps watch from acknowledging before the rows are complete, and lets jobs_ and
  // scratch_ be reused for the next ring.
  if (j > 0 && tier_->pool) {
    tier_->pool->begin_batch(format, jobs_.data(), j);
    tier_->pool->wait_batch();
  }
}

}  // namespace trevik::models::gemma4
