// The glm5next session: one sequence with its caches, sized once for its context, a CUDA stream,
// the logits, pick, bias and mask buffers, and the forward, built at the first window and kept
// for the session's life (a failed build is kept as its text and never retried). Its checkpoints
// list the running state's regions and its cells park and resume the position-indexed caches.
// Draws are greedy on the host or sampled on the card; with a draft length of 2 or more the
// pack's next-n block drafts one token a step, verified by a two-row window.
#pragma once

#include <cuda_runtime.h>

#include <memory>
#include <string>
#include <vector>

#include "kernels/sampler_params.h"
#include "model/model_session.h"
#include "models/glm5next/caches.h"

namespace trevik::models::glm5next {

class GlmModel;
class GlmForward;

// The greedy pick of one row: the first index of the largest logit + bias (bias null: none); a
// NaN never replaces the best so far.
int32_t greedy_pick(const float* logits, const float* bias, int32_t vocab);

class GlmSession : public model::ModelSession {
 public:
  GlmSession(GlmModel& model, uint64_t context, int32_t sequences);
  ~GlmSession() override;
  GlmSession(const GlmSession&) = delete;
  GlmSession& operator=(const GlmSession&) = delete;

  // The stream, the caches and the logits and pick buffers; false with the text.
  bool init(const CacheGeometry& geometry, std::string& error);

  model::Result decode_window(const model::DecodeRequest& request) override;
  model::Result prefill_chunk(const model::PrefillRequest& request) override;
  void warm_up() override;
  model::Result set_logit_bias(const float* bias) override;
  model::Result resample_row(int32_t row, const float* mask, int32_t* out) override;
  model::Result draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count) override;
  model::Result draft(const model::DraftRequest& request) override;
  bool drafting() override;
  int32_t window_rows() override { return drafting() ? 2 : 1; }
  model::Result copy_logits(int32_t row, float* destination) override;
  int64_t state_bytes() override;
  model::Result checkpoint(int64_t positions, bool capture, core::RunningStateRegions& out) override;
  model::Result restore(int64_t positions, const core::StateBytes& image) override;
  int64_t cells_bytes(uint64_t positions) override;
  model::Result read_cells(std::vector<model::KvCells>& out, int64_t positions) override;
  model::Result write_cells(const std::vector<model::KvCells>& in, int64_t positions) override;
  int64_t max_context() override { return 2048; }
  int32_t unit_count() override;
  std::array<uint64_t, 4> tier_stats() override;
  std::vector<model::CardUsage> tier_lists() override;
  bool tier_counts(int64_t& entries, std::vector<uint8_t>& homes, std::vector<uint64_t>& lookups) override;

  // The window-size check: passes within the forward's sized rows or what fits now; code 3
  // with the fit otherwise.
  model::Result check_window(int32_t n);
  // Tokens of one window that fit in the free device memory now (the expert tier may lend
  // VRAM for it); 2147483647 when the free memory cannot be read.
  int64_t window_tokens_now();
  int64_t max_window_tokens(uint64_t context, uint64_t bytes) const;
  int64_t tokens_that_fit(uint64_t context, uint64_t bytes, uint64_t extra) const;
  // The attended cells the window check costs a token for.
  int64_t check_cells() const;

  // The rows of one prompt window now: what the free memory carries (the tier may lend for
  // it), at most 8192.
  int64_t prompt_window_rows();
  // Extra device floats of a prompt window of e rows beside its scratch.
  uint64_t prompt_extra_floats(uint64_t context, int64_t e) const;
  // Before a prompt part of n tokens (the part's whole length when known): for a long part the
  // expert tier lends VRAM for wide windows and the expert ring, which the prompt MoE then sets
  // up (without room it stages per launch).
  void prepare_ring(GlmForward& forward, int64_t n);
  // Parts shorter than this read without the ring (tests lower it to keep their prompts short).
  int64_t ring_floor = 1024;

  // The forward, built on first use; null with the (kept) build error.
  GlmForward* ensure_forward(std::string& error);

  GlmCaches& caches() { return caches_; }
  uint64_t context() const { return context_; }
  GlmModel& model() { return model_; }
  cudaStream_t stream() const { return stream_; }
  float* logits() const { return logits_; }
  GlmForward* forward() const { return forward_.get(); }
  bool bias_on() const { return bias_on_; }

 private:
  GlmModel& model_;
  int32_t device_ = 0;
  cudaStream_t stream_ = nullptr;
  CacheGeometry geometry_;
  GlmCaches caches_;
  uint64_t context_ = 0;
  int32_t sequences_ = 1;
  int32_t vocab_ = 0;
  float* logits_ = nullptr;
  int32_t* pick_ = nullptr;
  float* bias_ = nullptr;
  float* mask_ = nullptr;
  std::vector<float> host_bias_;
  bool bias_on_ = false;
  kernels::SamplerParams kept_sampler_;
  std::unique_ptr<GlmForward> forward_;
  std::string build_error_;
  int32_t drafted_token_ = -1;
  float drafted_probability_ = 0.0f;
  bool drafted_ = false;
  bool tier_lent_ = false;
};

// What the window check asks the expert tier to lend (`ExpertTier::lend_vram` frees its argument
// beyond the tier's reserve) so that `need` bytes are free beside the `held` window scratch.
uint64_t lend_ask(uint64_t held, uint64_t need, uint64_t reserve);

// The windows a prompt part of n tokens reads in when one window carries `tokens` rows: full
// windows and the rest; empty when either is below 1.
std::vector<int32_t> prompt_chunks(int32_t n, int64_t tokens);
// The session log's line for a part read in more than one window.
std::string chunking_line(int32_t n, int64_t tokens, bool ring);

// A session with its caches for `sequences` sequences at `context` positions; null with the
// reason in `error` when they cannot be made.
std::unique_ptr<GlmSession> make_glm_session(GlmModel& model, const GlmCacheShape& shape, uint64_t context,
                                             int32_t sequences, std::string& error);

}  // namespace trevik::models::glm5next
