#include "models/deepseek41/draw_state.h"

#include <algorithm>

#include "kernels/sampler/sampler.h"
#include "kernels/sampler/token_logprobs.h"

namespace trevik::models::deepseek41 {

DrawState::~DrawState() {
  for (void* p : owned_) cudaFree(p);
  if (h_next_) cudaFreeHost(h_next_);
}

bool DrawState::device_buffer(void*& ptr, size_t bytes) {
  if (ptr) return true;
  if (cudaMalloc(&ptr, bytes) != cudaSuccess) {
    cudaGetLastError();
    ptr = nullptr;
    return false;
  }
  owned_.push_back(ptr);
  return true;
}

bool DrawState::prepare_sampler(const model::DecodeRequest& q, cudaStream_t stream, std::string& error) {
  penalty_rows_ = 0;
  needs_sampler_ = false;
  if (q.sampler) {
    params_ = *q.sampler;
  } else {
    params_ = kernels::SamplerParams{};
    params_.greedy = true;
  }
  params_ready_ = true;
  params_.draft_tokens = nullptr;
  params_.draft_ids = nullptr;
  params_.draft_probs = nullptr;
  params_.draft_stride = 0;
  params_.draft_rows = 0;
  params_.logit_bias = bias_on_ ? bias_dev_ : nullptr;
  const int32_t h = q.history && q.history_count > 0 ? q.history_count : 0;
  penalty_rows_ = std::min(h, kPenaltyWindow);
  needs_sampler_ = !params_.greedy || bias_on_ || penalty_rows_ > 0;
  const int32_t k = params_.top_k > 0 && params_.top_k < vocab_ ? params_.top_k : vocab_;
  if (!params_.greedy && k > 64 && !kernels::sampler_reserve(vocab_, stream)) {
    cudaGetLastError();
    error = "out of device memory for the sampler";
    return false;
  }
  if (penalty_rows_ == 0) return true;
  const int32_t w = penalty_rows_;
  int32_t first = 0, rows = 1;
  if (q.picks) {
    if (q.count < 1 || q.count > kDrawRows) {
      error = "deepseek41: penalty history rows out of range";
      return false;
    }
    rows = q.count;
  } else {
    first = q.count > 1 ? q.count - 1 : 0;
  }
  void* p = penalty_dev_;
  if (!device_buffer(p, sizeof(int32_t) * kDrawRows * kPenaltyWindow)) {
    error = "out of device memory for the penalties";
    return false;
  }
  penalty_dev_ = static_cast<int32_t*>(p);
  // The last W ids of each uploaded row's history.
  const int32_t* src = q.history + static_cast<int64_t>(first) * h + (h - w);
  const cudaError_t e =
      h == w ? cudaMemcpyAsync(penalty_dev_, src, sizeof(int32_t) * static_cast<size_t>(rows) * w,
                               cudaMemcpyHostToDevice, stream)
             : cudaMemcpy2DAsync(penalty_dev_, sizeof(int32_t) * w, src, sizeof(int32_t) * h, sizeof(int32_t) * w,
                                 static_cast<size_t>(rows), cudaMemcpyHostToDevice, stream);
  if (e != cudaSuccess) {
    cudaGetLastError();
    error = "the penalty history upload failed";
    return false;
  }
  return true;
}

model::Result DrawState::set_logit_bias(const float* bias, cudaStream_t stream) {
  bias_on_ = bias != nullptr;
  if (!bias) return {};
  void* p = bias_dev_;
  if (!device_buffer(p, sizeof(float) * static_cast<size_t>(vocab_))) {
    bias_on_ = false;
    return {model::Result::kFailed, "out of device memory for the logit bias"};
  }
  bias_dev_ = static_cast<float*>(p);
  if (cudaMemcpyAsync(bias_dev_, bias, sizeof(float) * static_cast<size_t>(vocab_), cudaMemcpyHostToDevice,
                      stream) != cudaSuccess ||
      cudaStreamSynchronize(stream) != cudaSuccess) {
    cudaGetLastError();
    bias_on_ = false;
    return {model::Result::kFailed, "the logit bias upload failed"};
  }
  return {};
}

model::Result DrawState::resample_row(const float* logits, int32_t row, const float* mask, int32_t* token,
                                      cudaStream_t stream) {
  const model::Result failed{model::Result::kFailed, "the masked draw failed"};
  if (row < 0 || row >= kDrawRows || mask == nullptr || token == nullptr) return failed;
  void* m = mask_dev_;
  void* a = am_dev_;
  if (!device_buffer(m, sizeof(float) * static_cast<size_t>(vocab_)) || !device_buffer(a, sizeof(int32_t) * kDrawRows))
    return {model::Result::kFailed, "out of device memory for the masked draw"};
  mask_dev_ = static_cast<float*>(m);
  am_dev_ = static_cast<int32_t*>(a);
  if (!h_next_ && cudaHostAlloc(&h_next_, sizeof(int32_t) * kDrawRows, cudaHostAllocPortable) != cudaSuccess) {
    cudaGetLastError();
    h_next_ = nullptr;
    return {model::Result::kFailed, "out of pinned host memory for the masked draw"};
  }
  if (cudaMemcpyAsync(mask_dev_, mask, sizeof(float) * static_cast<size_t>(vocab_), cudaMemcpyHostToDevice, stream) !=
      cudaSuccess) {
    cudaGetLastError();
    return {model::Result::kFailed, "the logit bias upload failed"};
  }
  kernels::SamplerParams p = params_;
  p.logit_bias = mask_dev_;
  p.counter += static_cast<uint64_t>(row);
  p.draft_tokens = nullptr;
  p.draft_ids = nullptr;
  p.draft_probs = nullptr;
  p.draft_stride = 0;
  p.draft_rows = 0;
  const int32_t w = penalty_rows_;
  kernels::sample_tokens(logits + static_cast<int64_t>(row) * vocab_, 1, vocab_,
                         w > 0 && penalty_dev_ ? penalty_dev_ + static_cast<int64_t>(row) * w : nullptr, w, &p,
                         am_dev_, stream);
  if (cudaMemcpyAsync(h_next_, am_dev_, sizeof(int32_t), cudaMemcpyDeviceToHost, stream) != cudaSuccess ||
      cudaStreamSynchronize(stream) != cudaSuccess) {
    cudaGetLastError();
    return failed;
  }
  *token = h_next_[0];
  return {};
}

model::Result DrawState::row_logprobs(const float* logits, int32_t first, int32_t count, const int32_t* picks,
                                      int32_t top_n, void* out, cudaStream_t stream) {
  if (count <= 0 || first < 0 || first + count > kDrawRows)
    return {model::Result::kFailed, "row_logprobs: rows out of range"};
  const int64_t chunks = (vocab_ + kernels::kLogprobChunk - 1) / kernels::kLogprobChunk;
  const size_t scratch = static_cast<size_t>(chunks) * kernels::kLogprobChunkBytes * kDrawRows;
  const size_t records = static_cast<size_t>(kernels::kLogprobRecordBytes) * kDrawRows;
  if (!device_buffer(logprob_dev_, scratch + records + 4160))
    return {model::Result::kFailed, "out of device memory for the log-probabilities"};
  auto* base = static_cast<uint8_t*>(logprob_dev_);
  auto* result = reinterpret_cast<kernels::LogprobRecord*>(base + scratch);
  auto* pick_dev = reinterpret_cast<int32_t*>(base + scratch + records);
  if (cudaMemcpyAsync(pick_dev, picks, sizeof(int32_t) * static_cast<size_t>(count), cudaMemcpyHostToDevice,
                      stream) != cudaSuccess) {
    cudaGetLastError();
    return {model::Result::kFailed, "row_logprobs: the picks copy failed"};
  }
  kernels::token_logprobs(logits + static_cast<int64_t>(first) * vocab_, count, vocab_, pick_dev, top_n, result,
                          reinterpret_cast<kernels::LogprobChunk*>(base), stream);
  if (cudaMemcpyAsync(out, result, static_cast<size_t>(kernels::kLogprobRecordBytes) * static_cast<size_t>(count),
                      cudaMemcpyDeviceToHost, stream) != cudaSuccess ||
      cudaStreamSynchronize(stream) != cudaSuccess) {
    cudaGetLastError();
    return {model::Result::kFailed, "row_logprobs: the kernel failed"};
  }
  return {};
}

}  // namespace trevik::models::deepseek41
