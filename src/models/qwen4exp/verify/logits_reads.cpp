// The head's short-list switch, the exact pass, the host reads of logits and log-probabilities,
// the re-sampling of one row with a bias and the request's logit bias. All act on the last stage.
#include <cmath>
#include <exception>

#include "kernels/heads/kquant_heads.h"
#include "kernels/heads/q80_vhead.h"
#include "kernels/sampler/sampler.h"
#include "kernels/sampler/token_logprobs.h"
#include "models/qwen4exp/verify/verify_engine.h"
#include "models/qwen4exp/verify/window_builder.h"
#include "platform/gpu/device_scope.h"

namespace trevik::models::qwen4exp {

VerifyEngine& VerifyEngine::last_stage() {
  VerifyEngine* e = this;
  while (e->next_stage != nullptr) e = e->next_stage;
  return *e;
}

bool VerifyEngine::penalties_on() const {
  if (penalty_history == nullptr || penalty_count <= 0 || sampler.penalty_last_n <= 0) return false;
  return sampler.penalty_repeat != 1.0f || sampler.penalty_freq != 0.0f || sampler.penalty_present != 0.0f;
}

kernels::SamplerParams VerifyEngine::window_draw(int64_t position) const {
  kernels::SamplerParams p = sampler;
  p.counter = static_cast<uint64_t>(position);
  // Without a history the window draws with no penalty (the sampler takes no window without one).
  if (penalty_history == nullptr || penalty_count <= 0) p.penalty_last_n = 0;
  return p;
}

int32_t VerifyEngine::head_topk() const {
  if (sampler.logit_bias != nullptr) return 0;
  // A penalised token may leave the short list and another enter it: the draw needs every logit.
  if (penalties_on()) return 0;
  if (sampler.greedy || sampler.temperature <= 0.0f) return 1;
  const int64_t k = (sampler.top_k > 0 && sampler.top_k < vocab_rows) ? sampler.top_k : vocab_rows;
  return k <= 64 ? static_cast<int32_t>(k) : 0;
}

void VerifyEngine::set_head_topk(int32_t k) {
  // Called before every window: a window of the screened head leaves its rows screened.
  screen_pending = screened_head(window_tokens) ? 1 : 0;
  // The exact pass runs over the head's packed Q8_0 rows: a head without them (the 8-bit copy
  // alone) always gives full logits and never has a pass pending.
  const bool packed_rows = head != nullptr && head->weights != nullptr && head->panels != 0;
  if (pieces.head_words_b == nullptr || end_layer < geometry.layers || !packed_rows) {
    exact_pending = 0;
    return;
  }
  exact_pending = k > 0 ? 1 : 0;
  if (k != head_topk_cache) {
    cudaMemsetAsync(pieces.head_words_b, k, 1, stream);
    head_topk_cache = k;
  }
}

bool VerifyEngine::screened_head(int32_t tokens) const {
  return end_layer >= geometry.layers && head != nullptr && head->type == 14 && head->weights != nullptr &&
         head->proxy != nullptr && pieces.head_scratch != nullptr && head_split_rows < 1 &&
         kernels::q6k_vscore_supported(static_cast<int>(geometry.hidden), static_cast<int>(vocab_rows), tokens);
}

namespace {

// Every logit of the screened Q6_K head's rows over the q8_1 head input the window left.
void screened_exact(const VerifyEngine& e, int32_t tokens) {
  head_matvec(14, false, e.head->weights, e.pieces.act_q8, static_cast<float*>(e.pieces.logits),
              static_cast<int32_t>(e.geometry.hidden), static_cast<int32_t>(e.vocab_rows), tokens, e.stream);
}

}  // namespace

bool VerifyEngine::exact_pass() {
  if (!exact_pending && !screen_pending) return true;
  core::DeviceScope scope(device);
  if (exact_pending) {
    kernels::q80p_mmvq(head != nullptr ? head->weights : nullptr, pieces.act_q8, static_cast<float*>(pieces.logits),
                       static_cast<int>(geometry.hidden), static_cast<int>(vocab_rows), window_tokens, stream);
    exact_pending = 0;
  } else {
    try {
      screened_exact(*this, window_tokens);
    } catch (const std::exception&) {
      return false;
    }
    screen_pending = 0;
  }
  return cudaPeekAtLastError() == cudaSuccess;
}

bool VerifyEngine::exact_head(int32_t tokens, std::string& error) {
  if (exact_pending) {
    if (!exact_pass()) {
      error = "verify head: the exact pass failed";
      return false;
    }
    return true;
  }
  // The screened Q6_K head scored the rows below its screen by their proxy only.
  if (!screen_pending) return true;
  core::DeviceScope scope(device);
  try {
    screened_exact(*this, tokens);
  } catch (const std::exception& ex) {
    error = std::string("verify head: ") + ex.what();
    return false;
  }
  screen_pending = 0;
  if (cudaPeekAtLastError() != cudaSuccess) {
    error = "verify head: the exact pass failed";
    return false;
  }
  return true;
}

// A row of the last window: 0 <= row < its rows.
static bool window_row(const VerifyEngine& e, int64_t row) { return row >= 0 && row < e.window_tokens; }

bool VerifyEngine::read_logits_row(int32_t row, float* out) {
  VerifyEngine& e = last_stage();
  if (e.pieces.logits == nullptr || out == nullptr || !window_row(e, row) || e.vocab_rows <= 0) return false;
  core::DeviceScope scope(e.device);
  if ((e.exact_pending || e.screen_pending) && (!e.exact_pass() || cudaStreamSynchronize(e.stream) != cudaSuccess))
    return false;
  const auto* src = static_cast<const float*>(e.pieces.logits) + static_cast<int64_t>(row) * e.vocab_rows;
  return cudaMemcpy(out, src, static_cast<size_t>(e.vocab_rows) * 4, cudaMemcpyDeviceToHost) == cudaSuccess;
}

bool VerifyEngine::read_logits_rows(int32_t first, int32_t count, const int32_t* ids, int32_t top_n, void* out,
                                    bool exact) {
  VerifyEngine& e = last_stage();
  if (e.pieces.logits == nullptr || ids == nullptr || out == nullptr || count <= 0 || e.vocab_rows <= 0 ||
      !window_row(e, first) || !window_row(e, static_cast<int64_t>(first) + count - 1))
    return false;
  core::DeviceScope scope(e.device);
  if (!exact && (e.exact_pending || e.screen_pending) && !e.exact_pass()) return false;
  const int vocab = static_cast<int>(e.vocab_rows);
  const uint64_t chunk = static_cast<uint64_t>((vocab + kernels::kLogprobChunk - 1) / kernels::kLogprobChunk) *
                         kernels::kLogprobChunkBytes;
  if (e.logprob_rows < count) {
    if (e.logprob_work != nullptr) cudaFree(e.logprob_work);
    e.logprob_work = nullptr;
    e.logprob_rows = 0;
    if (cudaMalloc(&e.logprob_work, (chunk + 524) * static_cast<uint64_t>(count)) != cudaSuccess) {
      cudaGetLastError();
      e.logprob_work = nullptr;
      return false;
    }
    e.logprob_rows = count;
  }
  auto* base = static_cast<uint8_t*>(e.logprob_work);
  auto* scratch = reinterpret_cast<kernels::LogprobChunk*>(base);
  auto* result = reinterpret_cast<kernels::LogprobRecord*>(base + chunk * static_cast<uint64_t>(count));
  auto* dev_ids = reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(result) + 520ull * count);
  if (cudaMemcpy(dev_ids, ids, static_cast<size_t>(count) * 4, cudaMemcpyHostToDevice) != cudaSuccess) return false;
  const auto* rows = static_cast<const float*>(e.pieces.logits) + static_cast<int64_t>(first) * e.vocab_rows;
  kernels::token_logprobs(rows, count, vocab, dev_ids, top_n, result, scratch, e.stream);
  if (cudaMemcpyAsync(out, result, 520ull * count, cudaMemcpyDeviceToHost, e.stream) != cudaSuccess) return false;
  return cudaStreamSynchronize(e.stream) == cudaSuccess;
}

bool VerifyEngine::resample_row(int32_t row, int64_t position, const std::vector<float>& bias, int32_t& out,
                                std::string& error) {
  VerifyEngine& e = last_stage();
  core::DeviceScope scope(e.device);
  if (e.pieces.logits == nullptr || !window_row(e, row) || static_cast<int64_t>(bias.size()) != e.vocab_rows) {
    error = "resample_row: no such row or a bad bias";
    return false;
  }
  if (!e.exact_pass()) {
    error = "resample_row: the exact head failed";
    return false;
  }
  const size_t bytes = static_cast<size_t>(e.vocab_rows) * 4;
  if (e.resample_bias_dev == nullptr && cudaMalloc(reinterpret_cast<void**>(&e.resample_bias_dev), bytes) != cudaSuccess) {
    cudaGetLastError();
    e.resample_bias_dev = nullptr;
    error = "resample_row: the bias upload failed";
    return false;
  }
  if (cudaMemcpyAsync(e.resample_bias_dev, bias.data(), bytes, cudaMemcpyHostToDevice, e.stream) != cudaSuccess) {
    cudaGetLastError();
    error = "resample_row: the bias upload failed";
    return false;
  }
  // A row of the last batch window draws with its slot's settings at its own position over its
  // row of the batch histories; any other row with the engine's settings at position p + r over
  // its row of the window's histories. A row without a history draws with no penalty.
  kernels::SamplerParams params = e.window_draw(position + row);
  const int32_t* history = e.penalty_history;
  int32_t stride = e.penalty_count;
  const auto r = static_cast<size_t>(row);
  if (e.batch_last != 0 && r < e.row_slots.size() && r < e.batch_positions.size()) {
    const auto slot = static_cast<size_t>(e.row_slots[r]);
    if (slot < e.slot_windows.size()) params = e.slot_windows[slot];
    params.counter = static_cast<uint64_t>(e.batch_positions[r]);
    history = e.batch_history;
    stride = e.batch_history_stride;
    if (history == nullptr || stride <= 0) params.penalty_last_n = 0;
  }
  if (params.penalty_last_n <= 0) {
    history = nullptr;
    stride = 0;
  }
  params.logit_bias = e.resample_bias_dev;
  const auto* logits = static_cast<const float*>(e.pieces.logits) + static_cast<int64_t>(row) * e.vocab_rows;
  kernels::sample_tokens(logits, 1, static_cast<int>(e.vocab_rows),
                         history != nullptr ? history + static_cast<int64_t>(row) * stride : nullptr, stride,
                         &params, static_cast<int32_t*>(e.row_words_a.dev), e.stream);
  if (cudaStreamSynchronize(e.stream) != cudaSuccess || cudaGetLastError() != cudaSuccess) {
    error = "resample_row: the sampling failed";
    return false;
  }
  out = static_cast<const int32_t*>(e.row_words_a.host)[0];
  return true;
}

bool VerifyEngine::logit_bias(const std::vector<float>& bias, std::string& error) {
  if (next_stage != nullptr) return next_stage->logit_bias(bias, error);
  core::DeviceScope scope(device);
  if (!bias.empty() && static_cast<int64_t>(bias.size()) != vocab_rows) {
    error = "logit_bias: the vocabulary size does not match";
    return false;
  }
  bool same = bias.size() == bias_host.size();
  for (size_t i = 0; same && i < bias.size(); ++i) same = bias[i] == bias_host[i];
  if (!same && !bias.empty()) {
    const size_t bytes = bias.size() * 4;
    if (bias_dev == nullptr && cudaMalloc(reinterpret_cast<void**>(&bias_dev), bytes) != cudaSuccess) {
      cudaGetLastError();
      bias_dev = nullptr;
      error = "logit_bias: the upload failed";
      return false;
    }
    if (cudaMemcpyAsync(bias_dev, bias.data(), bytes, cudaMemcpyHostToDevice, stream) != cudaSuccess) {
      cudaGetLastError();
      error = "logit_bias: the upload failed";
      return false;
    }
  }
  bias_host = bias;
  sampler.logit_bias = bias.empty() ? nullptr : bias_dev;
  return true;
}

}  // namespace trevik::models::qwen4exp
