// The per-layer-embedding rows of a prompt chunk: a background task hashes each token's n-gram
// with the two ids before it and gathers the table's rows into one of two host buffers while the
// previous chunk runs its layers; the rows are uploaded before layer 1 needs them, and at layer 1
// their key and value products and the PLE block's post-ops add their contribution to the four
// streams of every token, advancing the session's PLE history token by token.
#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <string>
#include <vector>

#include "kernels/dequant/native_bf16.h"
#include "kernels/ple/native_ple_postops.h"
#include "kernels/ple/ple_block.h"
#include "models/qwen4exp/prefill/prefill_run.h"
#include "ngram/ple_table.h"
#include "prefill/kernels/prefill_kernels.h"

namespace trevik::models::qwen4exp {

namespace {

double ple_ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Floats of each buffer in the PLE work area, rounded up to 256 bytes.
std::string ple_cuda_error() { return cudaGetErrorString(cudaGetLastError()); }

int64_t ple_round64(int64_t floats) { return (floats + 63) / 64 * 64; }

struct PromptPleWork {
  float *keys, *normed, *values, *gates;
  void* q8_1;
};

PromptPleWork ple_carve_work(float* base, int64_t pass, int64_t width) {
  PromptPleWork w;
  w.keys = base;
  w.normed = w.keys + ple_round64(pass * 4 * width);
  w.values = w.normed + ple_round64(pass * 4 * width);
  w.gates = w.values + ple_round64(pass * width);
  w.q8_1 = w.gates + ple_round64(pass * 4);
  return w;
}


// The session's PLE weights in the kernels' form; false when one is missing.
bool prompt_ple_weights(const NativeState& s, kernels::PleWeights& w) {
  w = kernels::PleWeights{};
  w.value = static_cast<const uint16_t*>(s.ple_value);
  w.norm_key = static_cast<const float*>(s.ple_norm_key);
  w.norm_query = static_cast<const float*>(s.ple_norm_query);
  w.norm_conv = static_cast<const float*>(s.ple_norm_conv);
  w.conv = static_cast<const uint16_t*>(s.ple_conv1d);
  if (s.ple_key != nullptr && s.ple_key_type == 30) {
    w.key_bf16 = static_cast<const uint16_t*>(s.ple_key);
  } else if (s.ple_key != nullptr && s.ple_key_type >= 0) {
    w.key_native = s.ple_key;
    w.key_native_type = s.ple_key_type;
  } else {
    return false;
  }
  return w.value && w.norm_key && w.norm_query && w.norm_conv && w.conv && s.ple_state_view;
}

// Reads the rows of the look-ahead's tokens through the table's reader, 2048 tokens at a time,
// into its row cache; a failed read or an exception ends it quietly.
void ple_lookahead_task(PrefillState::PleLookahead& ahead, ngram::PleTable& table, const ngram::PleHash& hash) {
  try {
    const int64_t count = static_cast<int64_t>(ahead.ids.size());
    auto id = [&](int64_t i) { return static_cast<int32_t>(static_cast<uint32_t>(ahead.ids[static_cast<size_t>(i)])); };
    std::vector<int32_t> tokens, pairs;
    std::vector<ngram::PleRowKey> keys;
    std::string error;
    for (int64_t i = 2; i < count; i += 2048) {
      if (ahead.stop.load(std::memory_order_acquire)) return;
      const int64_t m = std::min<int64_t>(2048, count - i);
      tokens.resize(static_cast<size_t>(m));
      pairs.resize(static_cast<size_t>(2 * m));
      keys.resize(static_cast<size_t>(m));
      for (int64_t t = 0; t < m; ++t) {
        tokens[static_cast<size_t>(t)] = id(i + t);
        pairs[static_cast<size_t>(2 * t)] = id(i + t - 2);
        pairs[static_cast<size_t>(2 * t + 1)] = id(i + t - 1);
      }
      ngram::ple_hash_rows(tokens.data(), pairs.data(), m, hash, keys.data());
      if (!table.gather_direct(keys.data(), m, error)) return;
    }
  } catch (...) {
  }
}

}  // namespace

int64_t ple_work_floats(int64_t pass, int64_t width) {
  return 2 * ple_round64(pass * 4 * width) + ple_round64(pass * width) + ple_round64(pass * 4) +
         ple_round64(pass * width / 32 * 36 / 4 + 1);
}

void Prefill::ple_lookahead(const int64_t* ids, int64_t trigger, int64_t b, int64_t c) {
  PrefillState::PleLookahead& ahead = state_->ple_ahead;
  ahead.halt();
  ahead.valid = false;
  kernels::PleWeights w;
  if (!session_ || !session_->ple_table || !prompt_ple_weights(*session_, w) || !session_->ple_table->ready() || b <= 1 ||
      ids == nullptr)
    return;
  const int64_t d = std::min<int64_t>(b + static_cast<int64_t>(session_->ple_table->cache_capacity() / 32), c);
  if (d <= b) return;
  ahead.ids.assign(ids + (b - 2), ids + d);
  ahead.trigger = trigger;
  ahead.end = d;
  ahead.valid = true;
}

int64_t ple_gather_parts(int64_t tokens) { return std::clamp<int64_t>(tokens / 2048, 1, 8); }

bool Prefill::Run::ple_check() {
  ple_on_ = false;
  const NativeState* ns = p_.session_;
  if (!ns || !ns->ple_table || !(p_.layer_begin_ <= 1 && 1 < p_.layer_end_)) return true;
  kernels::PleWeights w;
  if (!prompt_ple_weights(*ns, w)) {
    *error_ = "prefill: layer 1 takes the session's per-layer-embedding rows, but its PLE weights or history are "
              "not all bound";
    return false;
  }
  if (!ns->ple_table->ready()) {
    *error_ = "prefill: the session's PLE table is not ready";
    return false;
  }
  const int64_t width = p_.geometry_->hidden;
  if (16 * static_cast<int64_t>(ns->ple_table->width()) != width) {
    *error_ = "prefill: the PLE table's rows (16 x " + std::to_string(ns->ple_table->width()) +
              " values a token) are not the model's width " + std::to_string(width);
    return false;
  }
  ple_on_ = true;
  chunk_prev_ids_ = prev_ids_;
  return ple_setup(s_.chunk_tokens);
}

bool Prefill::Run::ple_setup(int64_t tokens) {
  PrefillState::PleRegions& r = s_.ple;
  if (r.tokens >= tokens) return true;
  const int64_t W = p_.geometry_->hidden;
  const bool laid = r.device_tokens >= tokens && r.layout_pass > 0;
  const int64_t pass = laid ? r.layout_pass : std::min<int64_t>(tokens, 64);
  const size_t row_bytes = static_cast<size_t>(tokens * W) * sizeof(float);
  // The device rows and work area come with the chunk's layout; a reader laid out without them
  // allocates its own.
  void* rows = laid ? r.rows : nullptr;
  void* work = laid ? r.work : nullptr;
  bool ok = rows != nullptr && work != nullptr;
  if (!ok) {
    rows = work = nullptr;
    ok = cudaMalloc(&rows, row_bytes) == cudaSuccess;
    if (ok) s_.allocations.push_back(rows);
    ok = ok && cudaMalloc(&work, static_cast<size_t>(ple_work_floats(pass, W)) * sizeof(float)) == cudaSuccess;
    if (work) s_.allocations.push_back(work);
  }
  for (int i = 0; i < 2 && ok; ++i) {
    if (r.host[i]) (void)cudaFreeHost(r.host[i]);
    r.host[i] = nullptr;
    void* h = nullptr;
    if (cudaMallocHost(&h, row_bytes) == cudaSuccess) {
      r.host[i] = static_cast<float*>(h);
      r.fallback[i] = {};
    } else {
      (void)cudaGetLastError();
      r.fallback[i].assign(static_cast<size_t>(tokens * W), 0.0f);
    }
    r.keys[i].resize(static_cast<size_t>(tokens));
    if (!r.uploaded[i]) ok = cudaEventCreateWithFlags(&r.uploaded[i], cudaEventDisableTiming) == cudaSuccess;
  }
  // Without the ordering event every upload runs on the main stream.
  if (ok && !r.order && cudaEventCreateWithFlags(&r.order, cudaEventDisableTiming) != cudaSuccess) {
    (void)cudaGetLastError();
    r.order = nullptr;
  }
  if (!ok) {
    (void)cudaGetLastError();
    *error_ = "prefill: the PLE buffers for chunks of " + std::to_string(tokens) + " tokens do not fit";
    return false;
  }
  r.rows = static_cast<float*>(rows);
  r.work = static_cast<float*>(work);
  r.pass = pass;
  r.tokens = tokens;
  return true;
}

bool Prefill::Run::ple_gather(int64_t offset, uint32_t index, std::string& error) {
  int64_t n = 0;
  for (int64_t at = 0, c = 0; c < static_cast<int64_t>(plan_.size()); at += plan_[static_cast<size_t>(c)], ++c)
    if (at == offset) n = plan_[static_cast<size_t>(c)];
  if (n <= 0) {
    error = "prefill: no chunk starts at token " + std::to_string(offset) + " of the range";
    return false;
  }
  ngram::PleTable& table = *p_.session_->ple_table;
  const ngram::PleHash& hash = p_.session_->ple_params;
  const int64_t W = p_.geometry_->hidden;
  ngram::PleRowKey* keys = s_.ple.keys[index].data();
  float* rows = s_.ple.buffer(static_cast<int>(index));
  // The id at range position i, the ids before the range at -1 and -2.
  auto id = [&](int64_t i) {
    if (i >= 0) return static_cast<int32_t>(static_cast<uint32_t>(ids_[i]));
    return chunk_prev_ids_[static_cast<size_t>(i + 2)];
  };
  auto part = [&](int64_t a, int64_t b, std::string& why) {
    std::vector<int32_t> tokens(static_cast<size_t>(b - a)), pairs(static_cast<size_t>(2 * (b - a)));
    for (int64_t t = a; t < b; ++t) {
      const int64_t at = offset + t;
      tokens[static_cast<size_t>(t - a)] = id(at);
      pairs[static_cast<size_t>(2 * (t - a))] = id(at - 2);
      pairs[static_cast<size_t>(2 * (t - a) + 1)] = id(at - 1);
    }
    ngram::ple_hash_rows(tokens.data(), pairs.data(), b - a, hash, keys + a);
    return table.gather_rows(keys + a, b - a, rows + a * W, why);
  };
  const int64_t parts = ple_gather_parts(n);
  if (parts == 1) return part(0, n, error);
  std::vector<std::string> why(static_cast<size_t>(parts));
  std::vector<std::future<bool>> tasks;
  for (int64_t i = 1; i < parts; ++i)
    tasks.push_back(std::async(std::launch::async, [&, i] {
      return part(n * i / parts, n * (i + 1) / parts, why[static_cast<size_t>(i)]);
    }));
  bool ok = part(0, n / parts, why[0]);
  for (auto& t : tasks) ok = t.get() && ok;
  if (!ok)
    for (const std::string& text : why)
      if (!text.empty()) {
        error = text;
        break;
      }
  if (!ok && error.empty()) error = "prefill: the PLE rows of a chunk could not be read";
  return ok;
}

void Prefill::Run::ple_start(int64_t offset) {
  ple_error_.clear();
  const uint32_t index = ple_index_;
  ple_task_ = std::async(std::launch::async, [this, offset, index] { return ple_gather(offset, index, ple_error_); });
}

bool Prefill::Run::Chunk::ple_land(bool early) {
  if (!ple_pending_) return true;
  ple_pending_ = false;
  const auto t0 = std::chrono::steady_clock::now();
  if (!r_.ple_task_.valid()) return fail("prefill: the chunk's PLE rows were never gathered");
  if (!r_.ple_task_.get()) return fail(r_.ple_error_);
  PrefillState::PleRegions& r = s_.ple;
  const uint32_t index = r_.ple_index_;
  cudaStream_t stream = s_.main_stream;
  const bool side = early && r.order && r.host[index] && s_.copy_stream;
  if (side) {
    if (cudaEventRecord(r.order, s_.main_stream) != cudaSuccess ||
        cudaStreamWaitEvent(s_.copy_stream, r.order, 0) != cudaSuccess)
      return fail("prefill: the PLE rows' upload failed: " + ple_cuda_error());
    stream = s_.copy_stream;
  }
  const int64_t W = width();
  if (cudaMemcpyAsync(r.rows, r.buffer(static_cast<int>(index)), static_cast<size_t>(n_ * W) * sizeof(float),
                      cudaMemcpyHostToDevice, stream) != cudaSuccess ||
      cudaEventRecord(r.uploaded[index], stream) != cudaSuccess)
    return fail("prefill: the PLE rows' upload failed: " + ple_cuda_error());
  if (offset_ + n_ < r_.count_) {
    // The other buffer's previous upload must be over before the next gather refills it.
    if (cudaEventSynchronize(r.uploaded[index ^ 1u]) != cudaSuccess)
      return fail("prefill: the PLE rows' upload failed: " + ple_cuda_error());
    r_.ple_index_ = index ^ 1u;
    r_.ple_start(offset_ + n_);
  } else {
    r_.ple_index_ = index ^ 1u;
  }
  if (side) ple_event_ = r.uploaded[index];
  // The look-ahead armed for this run warms the reader's row cache for a later range.
  PrefillState::PleLookahead& ahead = s_.ple_ahead;
  if (ahead.valid && ahead.trigger == r_.start_) {
    ahead.valid = false;
    ahead.halt();
    if (p_.session_->ple_table) {
      ngram::PleTable* table = p_.session_->ple_table;
      const ngram::PleHash hash = p_.session_->ple_params;
      ahead.task = std::async(std::launch::async, [&ahead, table, hash] { ple_lookahead_task(ahead, *table, hash); });
    }
  }
  p_.stats_.ple_ms += ple_ms_since(t0);
  return true;
}

bool Prefill::Run::Chunk::ple_wait() {
  if (!ple_event_) return true;
  const cudaEvent_t e = ple_event_;
  ple_event_ = nullptr;
  if (cudaStreamWaitEvent(s_.main_stream, e, 0) != cudaSuccess) {
    (void)cudaGetLastError();
    return fail("prefill: the PLE rows' upload wait failed");
  }
  return true;
}

bool Prefill::Run::Chunk::ple_apply(int64_t l) {
  if (l != 1 || !r_.ple_on_) return true;
  const int64_t values = n_ * 4 * width();
  prefill::r_widen(s_.residual, values, s_.main_stream);
  if (!ple_mix()) return false;
  prefill::r_narrow(s_.residual, values, s_.main_stream);
  return true;
}

bool Prefill::Run::Chunk::ple_mix() {
  const auto t0 = std::chrono::steady_clock::now();
  const NativeState& ns = *p_.session_;
  kernels::PleWeights w;
  if (!prompt_ple_weights(ns, w)) return fail("prefill: the session's PLE weights are not all bound");
  PrefillState::PleRegions& r = s_.ple;
  const int64_t W = width();
  const int n = static_cast<int>(W);
  const PromptPleWork work = ple_carve_work(r.work, r.pass, W);
  cudaStream_t stream = s_.main_stream;
  try {
    for (int64_t t = 0; t < n_; t += r.pass) {
      const int m = static_cast<int>(std::min(r.pass, n_ - t));
      const float* rows = r.rows + t * W;
      kernels::ple_key_rows(n, rows, m, w, work.keys, work.q8_1, stream);
      kernels::bf16_gemv_fp32_mmvf_multi(rows, W, w.value, work.values, W, W, W, m, stream);
      kernels::native_ple_postops_batch(n, work.keys, s_.residual + t * 4 * W, work.values, ns.ple_state_view, w,
                                        work.normed, work.gates, m, stream);
    }
  } catch (const std::exception& e) {
    return fail(std::string("prefill PLE: ") + e.what());
  }
  p_.stats_.ple_ms += ple_ms_since(t0);
  return true;
}

}  // namespace trevik::models::qwen4exp
