// The recorder of one decode window of a verify engine's stage: it lives on the recording
// thread's stack for one capture and records each step of the window with the launchers the
// eager paths use. Built so far: the window's inputs, the per-row hyper-connection reads, the
// gated delta-net mixer, the attention mixer (single-stream and three-stream forms, batch slot
// tables), the dense feed-forward, the routed experts (host-planned, or planned on the card by
// the device-planned tail with its staged share in batch windows), the per-layer embeddings (the
// host's rows, on the compute stream or the PLE side branch), the layer end with the control
// vector, the hand-on to the next stage and the head. The reads run per row, except the FFN-side
// read of a MoE layer whose matrices have their 8-bit copies: that one is the fused read, which on
// the 512-expert, 10-pick shape also routes the rows and, on the packed route, writes the expert
// inputs and raises the layer's readiness word for the glue kernels. Failures leave their text in
// `error` and answer false.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernels/experts/native_expert_layout.h"
#include "kernels/hyper/fused_gr_args.h"
#include "kernels/hyper/hc_fused_args.h"
#include "kernels/ple/native_ple_postops.h"
#include "kernels/qsa/qsa_dec_post.h"
#include "models/qwen4exp/state/native_state.h"
#include "models/qwen4exp/state_geometry.h"
#include "models/qwen4exp/verify/verify_engine.h"
#include "pack/dense_index.h"

namespace trevik::kernels {
struct DmGlueArgs;
struct GdnCommitLayers;
}  // namespace trevik::kernels

namespace trevik::models::qwen4exp {

// The head product of q8_1 input columns `x` (`columns` of them) by `count` rows of the head:
// the K-quant heads where their kernels take the width and columns, the Q8_0 bit-plane product
// (`planes`), else the native one.
void head_matvec(int32_t type, bool planes, const void* rows, const void* x, float* out, int32_t width,
                 int32_t count, int32_t columns, cudaStream_t stream);
// The q8_1 blocks (36 bytes per 32 values) of `rows` rows of `width` floats.
void quantize_rows_q8_1(const float* x, void* out, int32_t width, int32_t rows, cudaStream_t stream);
// y row r = W x row r for `rows` rows of `width` floats, W BF16 of `outputs` rows.
void bf16_rows(const float* x, int64_t width, const uint16_t* w, float* y, int64_t outputs, int32_t rows,
               cudaStream_t stream);

// As bf16_rows, with a second matrix of one row (its output one float per row) in the same
// launch.
void bf16_rows_pair(const float* x, int64_t width, const uint16_t* w, float* y, int64_t outputs, const uint16_t* w2,
                    float* y2, int32_t rows, cudaStream_t stream);
// The shared expert of a window of `rows` rows takes its one-token fused path, which computes
// its gate logit itself.
bool shexp_dots_own_gate(int32_t rows, int32_t gate_type, int32_t up_type, int32_t down_type, int64_t width,
                         int64_t ffn);

struct WindowBuilder {
  VerifyEngine* engine = nullptr;
  int32_t rows = 0;
  cudaStream_t stream = nullptr;
  std::string* error = nullptr;
  StateGeometry geometry{};
  const pack::DenseTensors* dense = nullptr;
  NativeState* state = nullptr;
  int64_t hidden = 0, hc_count = 0, k = 0, conv_width = 0, gate_width = 0, gdn_heads = 0, gdn_groups = 0;
  int64_t heads = 0, key_length = 0, kv_heads = 0, indexer_heads = 0, indexer_key = 0, experts = 0;
  int64_t capacity = 0;
  int64_t gdn_state_floats = 0;
  bool pdl = false;
  bool gate_silu = false;
  // The last layer's write of its block output is folded into the head's read.
  bool head_fuses_write = false;
  // The window gathers per-layer embeddings: the session's PLE binding is complete and the stage
  // holds layer 1.
  bool ple_on = false;
  // The PLE key and value products run on the PLE side branch; the branch is forked and not yet
  // joined.
  bool ple_side = false, ple_side_open = false;
  // The device-planned MoE tail records the window's MoE layers.
  bool tail_on = false;
  // The shared expert's side branch of the current layer is open (joined before the combine).
  bool side_open = false;
  // The staged share's copies of the current layer run on the stage stream (joined before its
  // staged experts).
  bool staged_open = false;
  // The current tail layer publishes its route on the engine's route stream (the compute stream
  // plans it); the route stream's done event is joined before the combine.
  bool route_open = false;
  // The fused hyper-connection read can run here (its contexts are ready on the card, the model
  // has experts, the native geometry is "flash" or "a3b"); a layer takes it for its FFN-side read
  // when that read's matrices have their 8-bit copies.
  bool fused_hc = false;
  // The previous layer's combine of its expert rows (one row, no tail) was left to this layer's
  // front: its attention-side fused read folds it in, or `combine_deferred` records it first.
  bool combine_due = false;
  // The current layer's FFN-side read computed the route (router logits, picks, weights).
  bool route_fused = false;
  // The current packed layer's FFN-side read also computed the shared expert's gate (its
  // sigmoid, applied by the combine) and the shared expert's q8_1 input rows.
  bool shexp_in_route = false;
  // The current layer runs its experts on the packed route: the fused read wrote the expert
  // inputs and raises the layer's readiness word, and the glue kernels route, publish and
  // compute the layer from `glue_args` (no route node of its own).
  bool packed = false;
  std::shared_ptr<kernels::DmGlueArgs> glue_args;
  // Per model layer: its ordinal among the GDN layers (-1 for attention layers) and among the
  // attention layers (-1 for GDN layers).
  std::vector<int64_t> gdn_index, qsa_index;
  int64_t first_gdn = -1;
  // The GDN layers after the stage's first that the last commit left are committed on the
  // engine's lazy stream beside this window (`commit_layers`, null otherwise): each MoE
  // layer's back forks a branch that commits up to the next GDN layer; a later GDN layer's front,
  // or the end of the window, joins it (`lazy_join_due`).
  bool lazy_commit = false;
  std::shared_ptr<kernels::GdnCommitLayers> commit_layers;
  bool lazy_join_due = false;

  WindowBuilder(VerifyEngine& e, int32_t tokens, cudaStream_t on, std::string& error_text);

  // The whole window: its inputs, every layer of the stage, then the hand-on to the next stage
  // or the head.
  bool record();
  // Whether the last layer's write goes into the head's read: the stage ends the model, the head
  // has its rows and no control vector acts on the last layer.
  bool head_takes_write() const;
  // The layer's first half (the reads, the mixer and the FFN input) and its second half.
  bool layer_front(int64_t layer);
  bool layer_back(int64_t layer);
  // After a layer: a control vector on it steers the residual rows (with the layer's write
  // folded in); the model's last layer writes its block output into the rows itself unless the
  // head's read does.
  bool layer_end(int64_t layer);
  // Whether the process-wide control vector acts on the layer.
  static bool steered(int64_t layer);

  // "blk.L.suffix": false with "<name> is missing" when the tensor is absent.
  const pack::DenseTensor* weight(int64_t layer, const char* suffix);
  // The tensor's native matrix form: false with "verify: <name> is not served natively".
  bool require_native(int64_t layer, const char* suffix, const pack::DenseTensor*& out);
  // A device timestamp into the layer's slot j when the engine keeps the layer clock.
  void stamp(int64_t layer, int j);

  // The window's opening nodes: the mapped inputs (token ids, row records, head positions), the
  // Q6_K head's window word, and the input rows: the embedded tokens broadcast into every
  // hyper-connection row on a stage starting at layer 0, else the previous stage's hand-off.
  bool side_inputs();
  // A batch window's segment records, segment heads and slot table, copied from their mapped
  // staging into the batch arena that the layers read.
  bool batch_inputs();
  // The end of a stage before the last: its hyper-connection rows, block output rows and mixing
  // coefficients into the hand-off block, then the next stage's hand-off word raised.
  bool hand_on();

  // The per-row hyper-connection read of layer L's prefix (0: "hc_attn_", before the mixer;
  // 1: "hc_ffn_", before the FFN) from `hc_rows` into `mix_rows`, first mixing the previous
  // block's output (`ffn_rows`, with the coefficients `read_mix`) into the residual rows when
  // `write_previous`; the next write's coefficients go to `write_mix`.
  bool hc_read_rows(int64_t layer, int prefix, bool write_previous, float* read_mix, float* write_mix);

  // The per-row read records over the prefix's weights w (norm, down, up and inject, the last
  // possibly null): each row's residual streams in `hc_rows`, folding `ffn_rows` in with
  // `read_mix` when `write_previous`, the next write's coefficients into `write_mix`, the row
  // read into `layer_in`.
  std::vector<kernels::FusedGrArgs> row_read_args(const pack::DenseTensor* const* w, bool write_previous,
                                                  const float* read_mix, float* write_mix, float* layer_in) const;
  // Whether the fused read takes a read over these matrices in this window: the builder's fused
  // reads, 1 to 256 rows, and the FP8 form at width 2048 or else the 8-bit copies of all of them
  // (no inject matrix for the head's read).
  bool fused_read_takes(const uint16_t* down, const uint16_t* up, const uint16_t* inject) const;
  // The fused read's record over the prefix's weights w (norm, down, up and inject, the last
  // possibly null) from `hc_rows` into `mix_rows`, folding `ffn_rows` in with `read_mix` when
  // `write_previous`, the next write's coefficients into `write_mix`.
  kernels::HcFusedArgs hc_read_args(const pack::DenseTensor* const* w, bool write_previous, float* read_mix,
                                    float* write_mix) const;
  // The attention-side read of layer L (window_reads.cu): the fused read, which also leaves the
  // mixer input's q8_1 rows in `act_q8` (`q8_ready`), when the layer's matrices allow it, else
  // the per-row read.
  bool attn_read(int64_t layer, bool write_previous, bool& q8_ready);
  // The previous layer's deferred combine on its own: its k weighted expert rows and the shared
  // expert's row into `ffn_rows`; clears `combine_due`.
  bool combine_deferred();
  // The output hyper-connection read of the head (window_ffn.cu): every row's residual streams
  // into `head_in`, folding the last layer's write in when `head_fuses_write`; the fused read
  // also writes the q8_1 head input into `act_q8` (`q8_ready`).
  bool head_read(const pack::DenseTensor* const* hc, bool& q8_ready);

  // The FFN-side read of a MoE layer (window_moe.cu): the fused read when the layer's copies
  // allow it (choosing the fused route and the packed route on the way), else the per-row read.
  bool ffn_read(int64_t layer);
  // Whether the tail layer's route would run on the engine's route stream.
  bool route_side_ready() const;
  // Whether the tail layer runs the staged share's copies (batch windows).
  bool staged_share() const;

  // The feed-forward of a model without experts: SwiGLU of the mixer rows through ffn_gate,
  // ffn_up and ffn_down into `ffn_rows`.
  bool dense_ffn(int64_t layer);

  // The routed experts of a MoE layer (window_moe.cu). The front: the router of every row and
  // then the shared expert on the side branch (the picks handed back to the compute stream after
  // the router), the VRAM plan of the picks (every expert resident) or their publication to the
  // host, and the expert inputs. The back: the grouped expert products over
  // the plan's resident and staged lists, the host's CPU rows, and the combine with the shared
  // expert into `ffn_rows`.
  bool moe_front(int64_t layer);
  bool moe_back(int64_t layer);
  // The grouped products of the plan's list (blob pointers, group starts, group count) over its
  // entry maps into `out`.
  bool grouped_experts(int64_t layer, const uint64_t* blobs, const int32_t* starts, const int32_t* count, float* out);
  // The layer's native expert layout and blob bytes from the process-wide expert layout.
  bool layer_layout(int64_t layer, kernels::NativeExpertLayout& out, int64_t& blob_bytes);
  // The device-planned tail's halves of a MoE layer: the route that plans the picks on the card
  // and publishes the plan (the publication on the route stream when the engine has it, joined
  // before the combine; with the staged share's copies in batch windows), and the card's
  // experts with the combine that takes each entry's row by its kind.
  bool tail_front(int64_t layer);
  // A GDN layer shared with the tail's peer card: publishes the mixer input (q8_1 rows, and the
  // float rows when the peer computes its share) on the mixer doorbell; after the main card's
  // heads, adds the peer's share of the output into `ffn_rows` (`combine`) or only waits for
  // the peer's answer.
  // (`q8_ready`: the read already left the q8_1 rows in `act_q8`.)
  void peer_mix_publish(int64_t layer, bool combine, bool q8_ready = false);
  void peer_mix_join(int64_t layer, bool combine);
  bool tail_back(int64_t layer);
  // After layer L's experts are planned: the lazy commit branch up to layer L + 1, with the
  // L2 prefetch of layer L + 1's weights while layer L waits for experts off the card.
  void lazy_commit_next(int64_t layer);
  // The join of the open lazy commit branch into the compute stream.
  void lazy_join();

  // Layer 1's per-layer embeddings (window_ple.cu): the host's PLE rows of the window, their
  // key and value products and the PLE window step, which writes layer 0's block output into the
  // residual rows itself.
  bool ple_rows_in(int64_t layer);
  // The PLE side branch: whether the window takes it (a stage starting at layer 1 forks it at
  // once), and the branch itself on the engine's PLE stream: the host's rows once the PLE word is
  // raised, their BF16 key and value products into `hc_state_b` and `ple_out`.
  bool ple_side_start();
  bool ple_side_branch();
  // The session's PLE block.
  bool ple_weights(kernels::PleWeights& w);

  // The hidden-state taps (window_taps.cpp): at layer L the mixer-input rows of every tapped
  // layer L - 1 into its column block of the engine's tap buffer; after the last layer of a
  // whole-model stage with taps, the body event as an external event node.
  bool hidden_taps(int64_t layer);
  bool body_event();

  // The end of the last stage: the output hyper-connection read of every row into `head_in`,
  // the head's rows into `logits` and one greedy draw of every row into the sampled-id words.
  bool head();

  // The GDN mixer of layer L from `mix_rows` into `ffn_rows`; `q8_ready`: `act_q8` already
  // holds the quantized mixer input.
  bool gdn_layer(int64_t layer, bool q8_ready, bool peer_split);
  // The attention mixer of layer L from `mix_rows` into `ffn_rows`: over the engine's three
  // attention streams where the fused post kernels take the layer and the streams exist, else on
  // the compute stream alone.
  bool qsa_layer(int64_t layer, bool q8_ready);
  // The attn_q projection of the window's rows (`act_q8`) into `q_half`: with `half` only the
  // query values of every head, else the query and gate values.
  void q_projection(const pack::DenseTensor& wq, bool half, bool pdl_on);
  // The fused K/V post record of attention ordinal `ordinal`; part 0 both, 1 K/V, 2 indexer keys.
  void qsa_post_args(kernels::QsaDecKvPost& rec, int64_t ordinal, const float* k_norm, const float* ik_norm,
                     int32_t part);
  // The fused K/V post on `on`: the slot kernel over the layer's slot table in batch windows.
  void qsa_kv_post(const kernels::QsaDecKvPost& rec, int64_t ordinal, bool eight_bit, cudaStream_t on);
  // The batch window's slot table of attention ordinal `ordinal`.
  kernels::QsaSegTable slot_table(int64_t ordinal) const;
  // RMS norm (epsilon 1e-6) then rotary of `count` rows of `width` floats in place, one position
  // per row.
  void k_norm_rope(float* x, const float* norm_weight, int32_t count, int32_t width, const int32_t* positions);
  // The output-gate projection on the engine's mixer side stream.
  void gate_on_side(const pack::DenseTensor& gate);

  bool fail(const std::string& text) {
    if (error != nullptr && error->empty()) *error = text;
    return false;
  }
};

// With the exp setting "hc_pf_next" non-zero, points the read's prefetch ranges 1 and 2 at the
// row-scaled int8 copies of the next read's down and up matrices (codes, then one float scale a
// row), each when the copy lies right behind its codes as one block; true when both are set.
bool hc_prefetch_next(kernels::HcFusedArgs& a, const pack::DenseTensor* down, const pack::DenseTensor* up);

}  // namespace trevik::models::qwen4exp
