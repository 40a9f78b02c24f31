// The records of the GDN mixers split by key head over the main card and the tail's peer card:
// the cut weights of every GDN layer of a stage, the per-layer record the peer's kernels read,
// and the split's buffers (VerifyEngine::gdn_split points at one GdnSplit). The peer takes key
// heads kept .. a - 1 with the value heads that belong to them (value head v belongs to key head
// v mod a); on the peer they are numbered as a model of a - kept key heads: its value head
// j x (a - kept) + (k - kept) is the model's value head j x a + k.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

#include "kernels/decode_moe/mix_rec.h"
#include "kernels/gdn/gdn_commit.h"
#include "models/qwen4exp/verify/matrix_bytes.h"

namespace trevik::models::qwen4exp {

// One GDN layer's cut weights (device addresses; the peer's on the peer card).
struct GdnSlices {
  void* peer_qkv = nullptr;   // the peer's attn_qkv rows
  void* peer_gate = nullptr;  // its attn_gate rows
  void* peer_out = nullptr;   // its ssm_out columns
  void* kept_qkv = nullptr;   // the main card's kept attn_qkv rows, attn_gate rows, ssm_out columns
  void* kept_gate = nullptr;
  void* kept_out = nullptr;
  void* peer_conv = nullptr;  // the convolution weights of the peer's channels
  void* peer_dt = nullptr;    // its ssm_dt.bias and ssm_a entries
  void* peer_a = nullptr;
  void* peer_norm = nullptr;  // the whole ssm_norm
  void* peer_alpha = nullptr;  // its ssm_alpha and ssm_beta rows
  void* peer_beta = nullptr;
  int32_t qkv_type = -1, gate_type = -1, out_type = -1;
};

// The record of one layer of the stage, as the peer's kernels read it (an array on the peer).
// A layer that is not a GDN layer is all zero but for `kind` = 1.
struct GdnPeerLayer {
  uint64_t qkv = 0, gate = 0, out = 0;
  int32_t qkv_type = 0, gate_type = 0, out_type = 0;
  int32_t pad0 = 0;
  uint64_t state = 0;        // the layer's part of the peer's state block
  uint64_t conv_rows_a = 0;  // the second conv-row buffer (A)
  uint64_t conv_w = 0;
  uint64_t input_rows = 0;   // the shared input rows
  uint64_t alpha = 0, beta = 0;
  uint64_t dt_bias = 0, ssm_a = 0;
  uint64_t region_x = 0;
  uint64_t norm = 0;
  uint64_t conv_rows_b = 0, gate_rows_c = 0, gate_rows_d = 0;  // first conv rows (B), gate rows (C, D)
  uint64_t region_y = 0, region_z = 0;
  int32_t channels = 0;     // H = (e + 2) x V x S
  int32_t width = 0;        // n_embd
  int32_t key_heads = 0;    // V = a - kept
  int32_t value_heads = 0;  // eV
  float eps = 0.0f;
  uint8_t kind = 0;  // 0: a GDN layer, 1: any other layer
  uint8_t pad1[3] = {};
};
static_assert(sizeof(GdnPeerLayer) == 184);

// Ranges [first, end), in order.
using ByteRanges = std::vector<std::pair<uint64_t, uint64_t>>;

// The cuts of one layer for the peer (`peer` true) or the main card, over a key heads of S
// values, e = b / a value heads per key head and `kept` key heads on the main card, in order:
// the attn_qkv rows (the q and k rows of the share's key heads, then the v rows of its value
// heads), the value columns of its value heads (attn_gate rows, ssm_out columns, each row of the
// recurrent state) and its value heads (ssm_alpha and ssm_beta rows, ssm_dt.bias and ssm_a
// entries). Each is a list of [first, end) in rows, values and heads.
struct GdnCut {
  ByteRanges qkv_rows, value_columns, value_heads;
};
GdnCut gdn_cut(int64_t a, int64_t e, int64_t S, int64_t kept, bool peer);

struct GdnSplit {
  std::vector<GdnSlices> slices;  // one per GDN layer of the stage
  void* peer_state = nullptr;     // per GDN layer the peer's slice of one session's GDN state
  uint64_t peer_state_bytes = 0;
  GdnPeerLayer* peer_layers = nullptr;  // one record per layer of the stage
  float* peer_rows = nullptr;           // the peer's window rows
  uint64_t peer_rows_bytes = 0;
  // Mapped blocks (host, device): the q8_1 rows, the routed rows and the mixer rows exchanged.
  void *exchange_a_host = nullptr, *exchange_a_dev = nullptr;
  void *exchange_b_host = nullptr, *exchange_b_dev = nullptr;
  void *exchange_c_host = nullptr, *exchange_c_dev = nullptr;
  float* state_staging = nullptr;  // pinned: one session's whole GDN state of the stage's GDN layers
  float* slice_staging = nullptr;  // pinned: the peer's slices of the same
  uint64_t state_floats = 0, slice_floats = 0;
  float* kept_conv_rows = nullptr;   // main card: capacity x kept x (e + 2) x S floats
  float* kept_value_rows = nullptr;  // main card: capacity x kept x e x S floats
  kernels::GdnCommitLayers args{};   // the peer's commit record
  // Recorded on the tail's peer stream behind a deferred commit of the peer's slice (made on
  // first use, timing off); `commit_event_live`: the pending commit is behind it.
  cudaEvent_t commit_event = nullptr;
  bool commit_event_live = false;
  // What the peer card's persistent kernel reads for its share of the mixer, one entry per layer
  // of the stage (on the peer): a flag byte (1: a GDN layer), the layer's share (its projections'
  // rows and its recurrence over the peer's slice, numbered as a model of a - kept key heads),
  // and the room it copies the published q8_1 rows to.
  uint8_t* peer_flags = nullptr;
  kernels::DmMixRec* peer_mix = nullptr;
  uint8_t* peer_q8 = nullptr;
  // The records as uploaded, and the output gate they were uploaded for (the owner may set the
  // engine's gate after the set-up).
  std::vector<kernels::DmMixRec> mix_host;
  bool mix_silu = false;
  uint64_t main_bytes = 0, peer_bytes = 0;  // the cuts' bytes on each card
  int64_t first_gdn = 0;                    // GDN ordinal of the stage's first GDN layer
  int64_t gdn_layers = 0;                   // GDN layers of the stage
};

}  // namespace trevik::models::qwen4exp
