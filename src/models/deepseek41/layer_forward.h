// The layer forward of the deepseek41 family for a window of rows on one card: the window's row
// buffers, the attention half of a layer (the hyper-connection read, the attention and its
// write-back), the FFN half's read and routing (with the shared expert), the FFN write-back once
// the routed experts have added their sum, and the output head with the argmax of each row.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "models/deepseek41/kernels/ops.h"

namespace trevik::models::deepseek41 {

class DsModel;
class KernelOps;

inline constexpr int32_t kHcMult = 4;        // residual streams of a row
inline constexpr int32_t kHcCoefs = 24;      // 4 pre, 4 post and a 4 x 4 residual mix
inline constexpr int32_t kWindowRowLimit = 64;

// The device rows of a window of up to `rows` rows (a session's 8, a batch's 64), on one card.
// The residual `x` holds 4 streams of 5120 floats a row; `ffn_coef` alternates by layer parity
// (layer L writes entry L & 1, layer L + 1 reads it).
struct WindowRows {
  int32_t device = 0;
  int32_t rows = 0;
  int32_t vocab = 0;
  int32_t experts = 0;
  int32_t used = 0;
  float* x = nullptr;
  float* hc_mid = nullptr;
  float* in = nullptr;
  float* in_norm = nullptr;
  float* attn_out = nullptr;
  float* moe_out = nullptr;
  float* shexp_out = nullptr;
  float* ffn_out = nullptr;
  float* attn_coef = nullptr;
  float* ffn_coef[2] = {nullptr, nullptr};
  float* mix_scratch = nullptr;
  float* router_logits = nullptr;
  float* route_w = nullptr;
  int32_t* route_ids = nullptr;
  float* logits = nullptr;
  int32_t* am = nullptr;
  ArgmaxWs* am_ws = nullptr;
  void* q8 = nullptr;  // the head's input in q8_1
  std::vector<void*> owned;

  WindowRows() = default;
  WindowRows(const WindowRows&) = delete;
  WindowRows& operator=(const WindowRows&) = delete;
  ~WindowRows();
  // The rows of the model's geometry on `device` (at most 64 rows); null with "out of device
  // memory for the window rows" when the card lacks the room. A prompt chunk's rows take up to
  // `limit` rows and, without a head, no logits.
  static std::unique_ptr<WindowRows> create(const DsModel& model, int32_t device, int32_t rows, std::string& error,
                                            int32_t limit = kWindowRowLimit, bool head = true);
};

// The two steps of a layer's head for rows staged by `ops` at pos .. pos + T - 1 (T at most 8,
// and at most the rows' count; the FFN read takes up to the rows' count). The attention half: the attention input (layer 0: each row's
// first stream; later layers: the pre-mix of the previous layer's FFN coefficients) in `in` and
// its norm in `in_norm`, the attention coefficients, the attention into `attn_out` and its
// write-back into `hc_mid`. The FFN read: the FFN coefficients, the FFN input and norm (`in`,
// `in_norm`), the router's logits, ids and weights, and the shared expert into `shexp_out`.
// Errors name the missing tensor or the failed call.
bool attention_half(DsModel& model, KernelOps& ops, WindowRows& w, int32_t layer, int64_t pos, int32_t T,
                    cudaStream_t stream, std::string& error);
// Rows that came in as ready embedding rows (`input_rows`, a picture's) route with the layer's
// "exp_probs_b_vl.bias" when it has one. With `lossy` (a decode window on a card whose tier routes
// lossily) the router prefers the experts a card holds by the tier's prior, and the tail picks
// of experts no card holds past the tier's rank are dropped (id -1, weight 0).
bool ffn_read(DsModel& model, KernelOps& ops, WindowRows& w, int32_t layer, int32_t T, cudaStream_t stream,
              std::string& error, bool input_rows = false, bool lossy = false);
// The attention half for T rows of a prompt chunk at pos .. pos + T - 1 (T at most the rows'
// count), the attention in pieces of 8 rows (`KernelOps::attend_chunk`).
bool attention_half_chunk(DsModel& model, KernelOps& ops, WindowRows& w, int32_t layer, int64_t pos, int32_t T,
                          cudaStream_t stream, std::string& error);
// Only the attention input of T chunk rows at pos .. and their compression into the layer's
// compressed cache (`KernelOps::compress_chunk`): no attention, nothing written back.
bool compress_half_chunk(DsModel& model, KernelOps& ops, WindowRows& w, int32_t layer, int64_t pos, int32_t T,
                         cudaStream_t stream, std::string& error);
// The attention half for a batch window of `sessions` sessions over the rows of `w`: session k's
// rows are rows first_row[k] .. + rows[k] - 1, staged by ops[k]; `positions` holds every row's
// position on the device.
bool attention_half_batch(DsModel& model, int32_t sessions, KernelOps* const* ops, const int32_t* first_row,
                          const int32_t* rows, const int32_t* positions, WindowRows& w, int32_t layer, int32_t T,
                          cudaStream_t stream, std::string& error);
// Both, in order (the FFN read routing lossily when the card's tier does).
bool layer_head(DsModel& model, KernelOps& ops, WindowRows& w, int32_t layer, int64_t pos, int32_t T,
                cudaStream_t stream, std::string& error);

// The FFN write-back of layer `layer`: `ffn_out` (the routed sum plus the shared expert) mixed
// with `hc_mid` by the layer's FFN coefficients into `x`.
bool layer_tail(DsModel& model, WindowRows& w, int32_t layer, int32_t T, cudaStream_t stream, std::string& error);

// The output head of T rows after the last layer: the pre-mix of the last FFN coefficients, the
// output norm, the LM head into `logits` (T x vocab) and each row's argmax into `am` (device),
// all on `stream`.
bool head_rows(DsModel& model, WindowRows& w, int32_t T, cudaStream_t stream, std::string& error);

}  // namespace trevik::models::deepseek41
