// The small device operations a native decode window or step runs on the dense pool's weights:
// S-form plane checks, one-row projections (S-form or the tensor's native matrix form), the LM
// head and its hyper-connection read, one-token embedding, the router step and the expert
// combine of a MoE layer, the doorbell block of the decode loop and the identity ring tables.
// Every operation queues work on the caller's stream and returns at once.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <string>

#include "models/qwen4exp/state/scratch_blocks.h"
#include "models/qwen4exp/state_geometry.h"
#include "pack/dense_index.h"

namespace trevik::models::qwen4exp {

// What the product kernels read of an S-form tensor.
struct SFormContract {
  uint32_t code_bits = 2;
  int32_t bias = -1;
  int32_t group = 64;
  uint32_t iq4nl = 0;
  uint8_t has_offset = 0;
  uint32_t act_contract = 0;  // 1: Q8_K activation blocks, otherwise Q8_0
};

// The three planes of an S-form tensor on the card.
struct SFormPlanes {
  const uint8_t* codes = nullptr;
  const float* scales = nullptr;
  const float* offsets = nullptr;  // null without an offset plane
};

bool sform_contract(const pack::DenseTensor& t, const std::string& name, SFormContract& out,
                    std::string& error);
bool sform_planes(const pack::DenseTensor& t, const std::string& name, SFormPlanes& out, std::string& error);

// One row through the tensor: its native matrix form when it has one (the fp32 input quantized
// into the form's q8_1 scratch unless `skip_quantize`), else the S-form against the canonical
// activation (q8_0 or q8_k, both device buffers).
bool native_projection(const pack::DenseTensor& t, const SFormPlanes& planes, const SFormContract& contract,
                       const void* act_q8_0, const void* act_q8_k, float* out, int64_t n_in, int64_t n_out,
                       const std::string& name, cudaStream_t stream, std::string& error,
                       const float* input_f32 = nullptr, bool skip_quantize = false);

// The hyper-connection head read: the residual rows of `hc` into its head input row.
bool lm_head(const pack::DenseTensors& dense, const StateGeometry& g, const HcScratch& hc,
             cudaStream_t stream, std::string& error);
// The LM head of one row: the head read, then "output.weight" into `logits`.
bool head_projection(const pack::DenseTensors& dense, const StateGeometry& g, const HcScratch& hc,
                     float* logits, cudaStream_t stream, std::string& error);
// The fp32 embedding row of one token.
bool embed_row(const pack::DenseTensors& dense, const StateGeometry& g, int64_t token, float* out,
               cudaStream_t stream, std::string& error);

class NativeEmbedding;

// The token embedding that a row of device ids is gathered from in one launch: the process-wide
// native table, else "token_embd.weight" when it lies on the card as a linear 2-, 4- or 8-bit
// table of the model's width.
struct EmbeddingGather {
  const NativeEmbedding* table = nullptr;
  const pack::DenseTensor* dense = nullptr;

  // The table's rows: an id at or past it (or below 0) must not be gathered.
  int64_t rows() const;
  // `n` rows (`width` f32 each) of the device ids `ids` into `out`.
  void gather(const int32_t* ids, int64_t n, int64_t width, float* out, cudaStream_t stream) const;
};
// False when neither form can gather rows of `width` values.
bool embedding_gather_form(const pack::DenseTensors* dense, int64_t width, EmbeddingGather& out);

// The page-locked mapped words the router step publishes a layer's routing into.
struct NativeBuffers {
  int64_t width = 0;
  int64_t count = 0;
  float* x_f = nullptr;
  int32_t* ids = nullptr;
  float* weights = nullptr;
  uint32_t* seq = nullptr;
  uint32_t* flag = nullptr;
  float* x_f_dev = nullptr;
  int32_t* ids_dev = nullptr;
  float* weights_dev = nullptr;
  uint32_t* seq_dev = nullptr;
  uint32_t* flag_dev = nullptr;

  // Pinned bytes allocated, 0 on failure (what was made stays for release_pinned). The caller
  // zeroes the block first.
  static uint64_t init(const StateGeometry& g, int64_t count, NativeBuffers& block);
  void release_pinned();
  void clear_flags();
};

// The router step of `layer`: router logits, the k picks and their weights into the FFN
// scratch; with `doorbell`, the input row and the picks published to the host.
bool moe_route(const pack::DenseTensors& dense, const StateGeometry& g, int64_t layer, int64_t k,
               const FfnScratch& ffn, const float* input, cudaStream_t stream, std::string& error,
               NativeBuffers* doorbell);
// The weighted sum of the k expert output rows (plus the scratch's extra row) into `out`.
bool moe_finish(const StateGeometry& g, int64_t layer, int64_t k, const FfnScratch& ffn,
                const float* expert_rows, float* out, cudaStream_t stream, std::string& error);

// One zero-filled page-locked mapped block and its device alias; its bytes are added to
// `pinned_total`. Failures are logged.
bool doorbell_init(uint64_t& pinned_total, uint64_t bytes, void** host, void** device, const char* name);

// The device array 0, stride, 2 stride, ... of `count` 32-bit values on the current device,
// made once per (stride, count, device) and kept for the process; null when it cannot be made.
const int32_t* identity_ring_table(int32_t stride, int32_t count);

}  // namespace trevik::models::qwen4exp
