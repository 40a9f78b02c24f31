// The gemma4 prompt path: prompt pieces of up to 2048 rows through every layer of the model on
// the card, the attention and dense products with FP8 (or NVFP4) activations, the routed
// experts of every pick on the card (the experts without a card slot staged two layers ahead
// into a double buffer by layer parity), token ids or picture rows as input. One prompt path
// belongs to the scratch the sessions of a model share; its device buffers are one arena, lent
// to the image encoder while a request's pictures are encoded.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <string>
#include <vector>

#include "models/gemma4/attn.h"
#include "models/gemma4/prompt_bytes.h"

namespace trevik::models::gemma4 {

class Gemma4Model;

// True when the prompt path's NVFP4 expert products take experts of these widths (hidden size,
// expert width).
bool prompt_takes_nvfp4_experts(int64_t n_embd, int64_t n_ff_expert);

class PromptPath {
 public:
  PromptPath() = default;
  ~PromptPath();
  PromptPath(const PromptPath&) = delete;
  PromptPath& operator=(const PromptPath&) = delete;

  bool init(Gemma4Model& model, std::string& error);
  // Before a piece: the card addresses of every expert of every layer, staging for the experts
  // without a card slot.
  bool stage_off_card(cudaStream_t stream, std::string& error);
  // After a piece (also after a failed one).
  void release_staging();
  // Reads `count` ids (at most 2048) from position `first` into the caches `kv` (one a layer).
  // Throws std::exception on failure.
  void run_tokens(const int32_t* ids, int32_t count, int64_t first, const std::vector<SegKv>& kv,
                  cudaStream_t stream, bool beside);
  // Reads `count` rows of the model's width: non-causal attention over the rows in the sliding
  // layers.
  void run_embeddings(const float* rows, int32_t count, int64_t first, const std::vector<SegKv>& kv,
                      cudaStream_t stream);
  void upload_ids(const int32_t* ids, int32_t count, int64_t first, cudaStream_t stream);
  void lend_buffers();
  bool take_back_buffers(std::string& error);

  bool lent() const { return arena_ == nullptr; }
  cudaStream_t priority_stream() const { return priority_; }
  // What the tests look at: the staging's experts per half (0 when nothing is off the card).
  int32_t staged_per_half() const { return staging_ ? c_ : -1; }
  const PromptBuffers& buffers() const { return b_; }

 private:
  struct Staged {
    int32_t index = 0;
    const void* host = nullptr;
    uint64_t bytes = 0;
  };
  bool lay_out(std::string& error);
  void stage_layer(int32_t layer);
  void layers(int32_t rows, int64_t first, const std::vector<SegKv>& kv, cudaStream_t stream, bool noncausal,
              bool beside);
  void experts(int32_t layer, int32_t rows, cudaStream_t stream);
  // A layer's routed experts over the picks sorted by expert: MXFP8 experts through the MXFP8
  // prompt products, NVFP4 ones through the NVFP4 prompt products (two-term FP4 token and
  // hidden rows).
  void mxfp8_experts(int32_t layer, int32_t rows, cudaStream_t stream);
  void nvfp4_experts(int32_t layer, int32_t rows, cudaStream_t stream);

  Gemma4Model* model_ = nullptr;
  void* arena_ = nullptr;
  int32_t* host_ids_ = nullptr;
  cudaEvent_t upload_ = nullptr;
  PromptBuffers b_;
  std::vector<std::vector<Staged>> lists_;
  void* staging_mem_ = nullptr;
  int32_t c_ = 0;
  bool staging_ = false;
  cudaStream_t copy_ = nullptr, priority_ = nullptr;
  cudaEvent_t staged_[2] = {}, slot_free_[2] = {}, group_[2] = {};
};

}  // namespace trevik::models::gemma4
