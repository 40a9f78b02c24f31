// The draw at the end of a decode window, on the head card: the window's sampler settings taken
// from its request (greedy without any), the logit bias, the penalty histories on the device,
// a row drawn again under a mask, and the log-probabilities of a window's rows.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernels/sampler_params.h"
#include "model/model_records.h"

namespace trevik::models::deepseek41 {

inline constexpr int32_t kPenaltyWindow = 4096;  // ids of a row's penalty history
inline constexpr int32_t kDrawRows = 8;

class DrawState {
 public:
  explicit DrawState(int32_t vocab) : vocab_(vocab) {}
  ~DrawState();
  DrawState(const DrawState&) = delete;
  DrawState& operator=(const DrawState&) = delete;

  // Fills the settings of a window from its request and uploads its penalty histories on
  // `stream`: every row's when the request takes every row's pick, else the last row's.
  bool prepare_sampler(const model::DecodeRequest& request, cudaStream_t stream, std::string& error);
  // Turns the bias on with n_vocab floats (host memory), or off with null.
  model::Result set_logit_bias(const float* bias, cudaStream_t stream);
  // Draws row `row` of the last window's logits again with `mask` (n_vocab floats) added.
  model::Result resample_row(const float* logits, int32_t row, const float* mask, int32_t* token,
                             cudaStream_t stream);
  // Log-probabilities of `count` rows from `first` for their picks and `top_n` alternatives:
  // count records of 520 bytes into `out` (host memory).
  model::Result row_logprobs(const float* logits, int32_t first, int32_t count, const int32_t* picks, int32_t top_n,
                             void* out, cudaStream_t stream);

  const kernels::SamplerParams& params() const { return params_; }
  bool params_ready() const { return params_ready_; }
  void forget_params() { params_ready_ = false; }
  bool needs_sampler() const { return needs_sampler_; }
  bool bias_on() const { return bias_on_; }
  int32_t penalty_rows() const { return penalty_rows_; }
  // The device histories: row r's W ids at r x W (W = penalty_rows()), null before the first.
  const int32_t* penalty_histories() const { return penalty_dev_; }

 private:
  bool device_buffer(void*& ptr, size_t bytes);

  int32_t vocab_ = 0;
  kernels::SamplerParams params_{};
  bool params_ready_ = false;
  bool needs_sampler_ = false;
  bool bias_on_ = false;
  int32_t penalty_rows_ = 0;
  float* bias_dev_ = nullptr;
  float* mask_dev_ = nullptr;
  int32_t* penalty_dev_ = nullptr;
  int32_t* am_dev_ = nullptr;
  int32_t* h_next_ = nullptr;  // pinned
  void* logprob_dev_ = nullptr;
  std::vector<void*> owned_;
};

}  // namespace trevik::models::deepseek41
