// A plain CPU forward pass of a qwen35 pack described by a packgen spec, for checking the
// engine's tokens and logits: weights decoded with the CPU block decoders, sums in double, and
// the engine's roundings where they change results (bf16 residual rows, 8-bit product inputs
// in blocks of 32, fp16 K/V cells, fp16 expert SwiGLU rows), a decode window's routed experts
// with the kernels' own float sums (window_experts), and in the MTP head's rows the norms and the
// decode attention in the kernels' float steps; the block drafter's blocks as decode windows run
// them (block_rows), and the chains and trees drawn from them. Text positions only; dense
// feed-forward layers, or routed experts with a gated shared expert (in the MTP head too).
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/follow_engine.h"
#include "tests/support/qwen35/qwen35_pack.h"

namespace trevik::test {

// Where the engine runs a step's products, which sets how their input rows are rounded: MMQ
// matrices take 8-bit blocks of 32 everywhere; F8_E4M3 and NVFP4-planes matrices take bf16 rows in
// decode windows, and in prompt chunks E4M3 rows under one scale a row (FP8) or E2M1 rows under
// E4M3 scales of 16 values and one scale a row (dense FP4); a chunk's attention whose four
// projections share one of those two types writes bf16 projection rows and bf16 queries. A
// chunk's attention rounds as the prompt kernel's fp16 flash attention, a window's as the decode
// kernel. A chunk's GDN layers run as the chunk kernels (16-row chunks from the start of each
// prompt call, end_prompt_call), their gate products on bf16 operands; its routed experts at the
// tiles' shapes in the prompt form (two-term NVFP4 rows, fp16 expert rows).
enum class Phase { window, chunk };

class Qwen35Oracle {
 public:
  void set_phase(Phase p) { phase_ = p; }
  // The engine's next prompt call starts here: the GDN layers' open chunks close (a window step
  // closes them too).
  void end_prompt_call();
  Qwen35Oracle(const Qwen35Shape& shape, const tools::packgen::PackSpec& spec);
  // Runs one token at the next position and returns its logits.
  std::vector<double> step(int32_t token);
  // Forgets the conversation.
  void reset();
  int64_t position() const { return position_; }
  // The recurrent state of GDN layer `layer` (value heads x 128 x 128, [h][d][e]; empty for an
  // attention layer): its open chunk's rows are in it once the chunk closes.
  const std::vector<double>& gdn_state(int32_t layer) const {
    return states_.at(static_cast<size_t>(layer)).state;
  }
  // The normalized and gated GDN output row of the last step's last GDN layer (the output
  // product's input).
  const std::vector<double>& gdn_output() const { return gdn_out_; }
  // The rows the last step's layers left, layer by layer: a GDN layer's output-product input
  // (gdn_output) and then the residual row; an attention layer's fp16 K and V cells of the
  // position and then the residual row.
  const std::vector<std::vector<std::vector<double>>>& layer_rows() const { return layer_rows_; }
  // The final normalized hidden row of the last step (the MTP head's input).
  std::vector<double> hidden() const;
  // The MTP head (shapes with an MTP head): one row at `position` pairing a hidden row with the
  // embedding of the next token; keeps its K and V at `position` (dropping later rows) and, with
  // `hidden_out`, returns the head's logits and its normalized output row.
  std::vector<double> mtp_row(const std::vector<double>& hidden, int32_t next_token, int64_t position,
                              std::vector<double>* hidden_out);
  void mtp_reset();
  // The MTP head's K and V cells of positions 0 .. n - 1 as the engine's history holds them (fp16
  // values; kv_heads x head_dim each): the head's next rows attend over these.
  void mtp_history(std::vector<std::vector<double>> keys, std::vector<std::vector<double>> values) {
    mtp_state_.keys = std::move(keys);
    mtp_state_.values = std::move(values);
  }
  // The block drafter's context cell (K, then V; kv_heads x 128 values each, fp16-rounded) of the
  // last step's position, from its first target layer's output (shapes with a block drafter whose
  // one target layer is the last layer): the features' norm in the kernel's float steps, the key's
  // rotation at the kernel's float angles (drafter_cell, as block_rows writes the block's cells).
  // With `window`, the cell as a decode window writes it: bf16 product inputs, and the keys and
  // values through the NVFP4-planes copies of their matrices (when their shapes take them).
  void block_cell(std::vector<double>& k, std::vector<double>& v, bool window = false) const;
  // One block of the block drafter (shapes of qwen35_pack_spec with a block drafter: one layer,
  // two 128-wide query heads over one key head, rotated whole with base 1e6; blocks of 16 rows,
  // the four best candidates of a row, selector rank 32) as a decode window runs it: the rows
  // {first, the mask token x (rows - 1)} at positions position .. position + rows - 1, whose
  // attention reads the context cells 0 .. position - 1 (`keys`, `values`: one fp16 cell per
  // position, as the drafter's ring holds them) and the block's own cells, every row all of them
  // (the block lies inside the drafter's window). Every product is the window GEMM's (bf16 input
  // rows, the drafter's matrices in their decode forms: NVFP4 planes, the convolution matrices Q8
  // planes), the LM head's as a target window's; the norms that pack those inputs in the kernels'
  // float steps, the rotation at the kernel's float angles, the attention in the decode kernel's
  // float steps. Near ties are met at the rows' positions.
  struct BlockRows {
    int32_t first = 0;
    int64_t position = 0;
    std::vector<std::vector<double>> cells;     // per row: its K, then its V (fp16 values)
    std::vector<std::vector<double>> rows;      // per row: the residual row the layers leave (bf16)
    std::vector<std::vector<double>> logits;    // per mask row: the LM head's logits
    std::vector<std::vector<double>> selector;  // per mask row: the selector's rank values
  };
  BlockRows block_rows(const std::vector<std::vector<double>>& keys, const std::vector<std::vector<double>>& values,
                       int32_t first, int64_t position, int32_t rows = 16);
  // The candidates of mask row `s`: the four best tokens by logit (best first) and their step
  // scores after the token `prev` (the log-probability, weighted by the unary scale where the
  // pack has one, plus the selector's pair term of prev and the candidate, weighted by the
  // correction scale). `fifth` gets the lead of the fourth logit over the fifth (what keeps the
  // candidates these four).
  void block_candidates(const BlockRows& b, int32_t s, int32_t prev, std::vector<int32_t>& ids,
                        std::vector<double>& scores, double* fifth = nullptr) const;
  // A draft tree as the UBTree drafter grows it from a block: best first by cumulative
  // log-probability of the step scores normalized over each node's candidates, `nodes` nodes.
  struct BlockTree {
    std::vector<int32_t> tok, parent, depth;
    std::vector<double> score;
    // Per node after the root: the forward pass's own pick (the best slot's token and parent;
    // the node itself unless it follows the engine's) and its lead over the next best slot.
    std::vector<int32_t> best_tok, best_parent;
    std::vector<double> lead;
  };
  // With `follow` (the engine's tree), each node after the root is the engine's where the engine's
  // pick is one of the pool's slots, so that a later pick is measured in the engine's tree.
  BlockTree block_tree(const BlockRows& b, int32_t nodes, const BlockTree* follow = nullptr) const;

  // The MTP head's K and V cell at a position (kv_heads x head_dim values each, fp16-rounded).
  const std::vector<double>& mtp_key(int64_t position) const { return mtp_state_.keys.at(static_cast<size_t>(position)); }
  const std::vector<double>& mtp_value(int64_t position) const {
    return mtp_state_.values.at(static_cast<size_t>(position));
  }
  // The smallest lead of the last pick over the first expert left out, as a share of the last
  // pick's probability, over the layers of the last step (1 without routed experts). Below a few
  // percent the engine's rounding may pick the other expert, and the two passes part ways.
  double route_margin() const { return route_margin_; }
  // The layer of that smallest lead, -1 without routed experts.
  int32_t route_layer() const { return route_layer_; }
  // The next step takes, in this layer, the first expert left out instead of its last pick.
  void swap_last_pick(int32_t layer) { swap_layer_ = layer; }

  // Near ties: an 8-bit input code whose x / d lies within kTieWindow of |x / d| from a half
  // step, a bf16 residual or input value or an fp16 K/V cell value that close (over its size, or
  // for a decode window's GDN output value over a quarter of its head's rms where that is
  // larger) to the midpoint of its two neighbours, or a router whose last pick leads the first
  // expert left out by less than kRouteWindow of its probability; in prompt chunks also the GDN
  // kernels' bf16 q-hat, k-hat, output and Delta values and their TF32 operands (T diag(beta),
  // the decayed q k^T, u). The engine's float values lie a few float
  // roundings from these double ones (2e-6 is about 32 roundings of a float; a router logit's
  // float sum over 2048 products about 1e-6 of its size), so it may round such a tie the other
  // way. Every near tie since the last reset is numbered in the order met; `flip` takes that one
  // to its other side in the next replay of the same steps (follow_engine).
  static constexpr double kTieWindow = 2e-6;
  static constexpr double kRouteWindow = 2e-5;
  const std::vector<NearTie>& near_ties() const { return near_; }
  void flip(int64_t index);
  int64_t flipped() const { return static_cast<int64_t>(flips_.size()); }
  int64_t flip_index(int64_t k) const { return flips_.at(static_cast<size_t>(k)); }

  // The engine's own bf16 rows of the next step's prompt-chunk layers of F8_E4M3 and
  // NVFP4-planes packs, read where its kernels leave them, per layer: a GDN layer's qkv row,
  // gate row and output row (before the norm), and for NVFP4 planes the output product's input
  // row; an attention layer's query-and-gate, key and value projection rows, and for NVFP4
  // planes the gated rows of its output product (none for a layer left empty, or for a row kind
  // left empty). In a decode window, a GDN layer's output product's input row (kind 3) where the
  // window GEMM takes it, the recurrence's bf16 rows. Where the forward
  // pass's value of such a row lies within kEngineWindow of a bf16 midpoint (over its size, or
  // over the floor its near ties are measured against) and the engine's value is the midpoint's
  // other neighbour, the forward pass takes the engine's; those values are counted in
  // engine_sides() and meet no near tie. Their values come of float sums over thousands of terms
  // or of a chunk's recurrence, and the near ties' search, ranked among the ties of a whole
  // chunk row, did not find an output value of 1.03e-3 written a bf16 step the other way.
  // 1e-4 lies past those sums' error (a few e-6 of the floor) and far below a bf16 step (2e-3 to
  // 3.9e-3 of the value), which a 1% change of the row's values more than doubles.
  static constexpr double kEngineWindow = 1e-4;
  void engine_rows(std::vector<std::vector<std::vector<float>>> rows) { engine_rows_ = std::move(rows); }
  int64_t engine_sides() const { return engine_sides_; }
  // The engine's fp16 K and V cells of attention layer `layer`, per position (K, then V;
  // kv_heads x head_dim values each), read back once its prompt is in. A cell value within
  // kEngineWindow of an fp16 midpoint (over its size) whose engine value is the midpoint's other
  // neighbour takes the engine's, counted in engine_sides(): the cells come of float sums over the
  // row and a norm, a few e-6 of the value, and an fp16 step is 4.9e-4 to 9.8e-4 of it.
  void engine_cells(int32_t layer, std::vector<std::vector<float>> cells);
  // The engine's GDN state of layer `layer` ([h][d][e], as gdn_state) where the next close of its
  // open chunk leaves it. A u value of that chunk within kEngineWindow of a TF32 midpoint takes
  // its other side where that brings the state's column the value feeds (its head, its value
  // column) nearer the engine's, counted in engine_sides(): u = v - exp(G) P_k comes of a float
  // sum over 128 products, a few e-7 of the value, and a TF32 step is 4.9e-4 to 9.8e-4 of it.
  void engine_state(int32_t layer, std::vector<float> state);

  // The routing of one normalized row in a layer of a qwen35moe shape: the picks (best first, or
  // with the last pick and the first expert left out swapped), their renormalised weights, the
  // lead of the last pick over the first left out as a share of its probability (1 when every
  // expert is picked), and the shared expert's gate logit.
  struct Route {
    std::vector<int32_t> picks;
    std::vector<double> weights;
    double margin = 1.0;
    double gate_logit = 0.0;
  };
  Route route(int32_t layer, const std::vector<double>& normed, bool swap = false) const;
  // The weighted sum of the picked experts' rows for that row (SwiGLU rows rounded to fp16).
  std::vector<double> routed_sum(int32_t layer, const std::vector<double>& normed, const Route& route) const;
  // A decode window's routed experts as the engine's kernels compute them, every float sum in the
  // kernels' own order: the router's logits and top k, the expert tiles' NVFP4 dots (a lane's
  // 16-value groups by fused multiply-adds, the lanes met in a butterfly), their SwiGLU in fp16,
  // and the combine into the bf16 residual row `resid` beside the float shared-expert row. The
  // routing goes in `route`. Shapes the tiles take only (width 2048, experts 512 wide). Windows of
  // 256 pairs or more hand the gate and up tiles fp16 rows (`half_input`).
  std::vector<double> window_experts(int32_t layer, const std::vector<float>& normed, const std::vector<double>& resid,
                                     const std::vector<float>& shared, Route* route = nullptr,
                                     bool half_input = false) const;

 private:
  struct Matrix {
    int64_t rows = 0, cols = 0;
    uint32_t type = 8;  // the pack's type (MMQ for the routers and experts' forms read here)
    bool q8_planes = false;  // decode windows read its Q8 planes (bf16 input rows)
    std::vector<float> w;  // rows x cols
    // The last few products' rounded input rows and their sums: a replay of the same steps with
    // a near tie taken the other way reads most of its rows as the steps before it did. A copy
    // of the matrix keeps none (its weights may be changed).
    struct Memo {
      std::vector<std::vector<double>> in, out;
      size_t next = 0;
      Memo() = default;
      Memo(const Memo&) {}
      Memo& operator=(const Memo&) {
        in.clear();
        out.clear();
        next = 0;
        return *this;
      }
      // The sums kept for the input row `x` (bit for bit), or null.
      const std::vector<double>* find(const std::vector<double>& x) const {
        for (size_t k = 0; k < in.size(); ++k)
          if (in[k].size() == x.size() && std::memcmp(in[k].data(), x.data(), x.size() * sizeof(double)) == 0)
            return &out[k];
        return nullptr;
      }
      void keep(std::vector<double> x, const std::vector<double>& sums) {
        constexpr size_t kKept = 4;
        if (in.size() < kKept) {
          in.push_back(std::move(x));
          out.push_back(sums);
          return;
        }
        in[next] = std::move(x);
        out[next] = sums;
        next = (next + 1) % kKept;
      }
    };
    mutable Memo memo;
  };
  struct LayerW {
    bool attention = false;
    std::vector<float> attn_norm, post_norm, q_norm, k_norm;
    Matrix q, k, v, o, qkv, gate, out, ffn_gate, ffn_up, ffn_down;
    std::vector<float> alpha, beta;  // dt_rank x embd (bf16 values)
    std::vector<float> dt_bias, ssm_a, conv, ssm_norm;
    // qwen35moe: the router (experts' rows, then the shared expert's gate row) and the experts.
    Matrix router;
    std::vector<Matrix> expert_gate, expert_up, expert_down;
    std::vector<float> expert_scales;  // gate, up, down scale of each expert
    std::vector<std::vector<uint8_t>> expert_blobs;  // each expert's NVFP4 gate, up and down rows
    // The expert tiles' dots (window_experts) each expert's blob kept by its input rows: gate
    // and up, then down, two for each expert.
    mutable std::vector<Matrix::Memo> tile_memos;
  };
  struct Model {
    std::vector<float> embd, output_norm;
    Matrix output;
    std::vector<LayerW> layers;
    // the MTP head
    std::vector<float> mtp_embed_norm, mtp_hidden_norm, mtp_norm;
    Matrix mtp_fc;
    LayerW mtp;
    // the block drafter's context path
    Matrix bd_fc, bd_k, bd_v, bd_k_window, bd_v_window;
    std::vector<float> bd_hidden_norm, bd_k_norm;
    // the block drafter's layer in its decode forms, its norms, convolution bases and selector
    std::vector<float> bd_attn_norm, bd_post_norm, bd_q_norm, bd_norm, bd_attn_conv_base, bd_ffn_conv_base;
    Matrix bd_q, bd_o, bd_gate, bd_up, bd_down, bd_attn_conv, bd_ffn_conv;
    std::vector<float> bd_selector, bd_pred, bd_succ, bd_unary, bd_corr;  // bf16 tables as floats
  };
  struct LayerState {
    std::vector<std::vector<double>> keys, values;  // per position: kv_heads x head_dim
    std::vector<double> state;                      // value heads x 128 x 128, [h][i][j]
    std::vector<double> history;                    // channels x 3, oldest first
    // A prompt call's open chunk of a GDN layer (`state` stays the chunk's starting state until
    // it closes): per value head its rows' bf16 q-hat and k-hat, float log-decays g and their
    // sums G (gate_sums), write strengths, the rows of T = (I + A)^-1 (kChunkRows wide), the TF32
    // u rows and the Delta rows.
    struct Head {
      std::vector<double> q, k, g, G, beta, t, u, delta, dt;
      // The rows' tf32(T[r][j] beta_j) (kChunkRows wide), and the u values near a TF32 midpoint
      // with their other side, for the engine's state (engine_state).
      std::vector<double> tb;
      struct Near {
        int32_t row, column;
        double other;
      };
      std::vector<Near> u_near;
    };
    std::vector<Head> chunk;
    int32_t chunk_rows = 0;
  };

  // Counts a near tie of `margin` when within `window`; true when it is to be taken to its other
  // side.
  bool tie(double margin, double window = kTieWindow) const;
  // The 8-bit block rounding of product inputs, bf16 and fp16 rounding, each taking flipped near
  // ties to the other side.
  std::vector<double> q8_rows(const std::vector<double>& x) const;
  // `floor`: where above |x|, the size a near tie's margin is measured against.
  double bf16_near(double x, double floor = 0, double window = kTieWindow) const;
  // The rounding of x by `round` (not null `engine`): the engine's value where that is the
  // neighbour past x's midpoint within kEngineWindow (over |x|, or over `floor` where above it).
  double engine_side(double x, double (*round)(double), double floor, const float* engine) const;
  // bf16_near, or with the engine's value `engine` of x its side within kEngineWindow.
  double bf16_engine(double x, double floor, const float* engine) const;
  // The layer whose state `s` is, or -1 for the MTP head's.
  int32_t layer_of(const LayerState& s) const;
  // The engine's row `kind` of the layer of `s` for this step (engine_rows), or null.
  const float* engine_row_of(const LayerState& s, size_t kind) const;
  // The engine's state for the next close of the layer of `s` (engine_state), or null.
  const float* engine_state_for(const LayerState& s) const;
  double half_near(double x) const;
  // half_near with a near tie's margin measured against `floor` where that is above |x|.
  double half_floor(double x, double floor) const;
  // half_near, or with the engine's value `engine` of x its side within kEngineWindow.
  double half_engine(double x, const float* engine) const;
  double tf32_near(double x) const;
  void bf16_rows(std::vector<double>& x) const;
  // The routing of a row, with a near tie of the last pick taken as flipped.
  Route route_near(const LayerW& w, const std::vector<double>& x, bool swap) const;

  std::vector<float> floats(const std::string& name) const;
  Matrix matrix(const std::string& name, int64_t rows, int64_t cols) const;
  std::vector<double> product(const Matrix& m, const std::vector<double>& x) const;
  std::vector<double> product(const Matrix& m, const std::vector<double>& x, Phase phase) const;
  // The matrix as its NVFP4-planes copy holds it (unchanged unless it is Q8_0 with whole tiles).
  static Matrix nvfp4_copy(const Matrix& m);
  // Marks the Q8_0 matrices whose decode windows read Q8 planes (whole 256-value blocks).
  static void window_planes(Matrix& m);
  static void window_planes(LayerW& w);
  // The input row of products that share it, rounded once as they take it (the engine prepares
  // it once, so each of its near ties is one) where they all take it alike; `x` otherwise. With
  // `engine_floats` (x is the engine's own float row, input_norm), its bf16 rows are rounded as
  // the engine rounds them, no near tie met.
  std::vector<double> shared_input(std::initializer_list<const Matrix*> ms, const std::vector<double>& x,
                                   Phase phase, bool engine_floats = false) const;
  // Whether a decode window's product of `m` takes the window GEMM's bf16 rows (Q8 planes,
  // F8_E4M3 and NVFP4 planes), which the norm before it packs.
  bool packed_input(const Matrix& m) const;
  // The normalized residual row (weights `w`) that the products from `first` on read: where
  // `first` takes a packed input, in float as the packing norm kernel computes it (window_norm:
  // the same kernel packs every window GEMM's normalized input), every value the engine's own;
  // otherwise in double.
  std::vector<double> input_norm(const std::vector<float>& w, const Matrix& first) const;
  std::vector<double> norm(const std::vector<double>& x, const std::vector<float>& w) const;
  void add_rounded(const std::vector<double>& y);
  // The product of `m` and `x` added into the residual row. A prompt chunk's F8_E4M3 and
  // NVFP4-planes products add their tiles into the bf16 rows as bf16 values, so the product is
  // rounded to bf16 before the sum is; neither rounding's near ties are counted (the product's
  // meet none that matter in the F8 pack's staged rows, followed to 3e-8, and the sum is exact
  // on both sides, so a midpoint is rounded alike).
  void add_product(const Matrix& m, const std::vector<double>& x);
  // With `cells_only`, only the layer's K and V cells of the row (a prompt chunk's last layer
  // where no drafter reads its rows: the engine computes nothing more of it).
  void attention(const LayerW& w, LayerState& s, bool cells_only = false);
  // One head's attention of a decode row over the layer's cells, rounded as the decode kernel rounds it.
  std::vector<double> decode_attention(const std::vector<double>& q, const LayerState& s, int offset, int D) const;
  void gdn(const LayerW& w, LayerState& s);
  // A prompt chunk's GDN row of value head `h` as the chunk kernels compute it (bf16 q-hat,
  // k-hat and state in the products with q and k, TF32 operands in the products with T and the
  // decayed q k^T, bf16 output rows): the unnormalized output row into `o`.
  void chunk_row(LayerState& s, int h, const double* q, const double* k, const double* v, double g, double beta,
                 double* o, const float* engine_o) const;
  // Closes a layer's open chunk: its state update, with the bf16 rows of the decayed Delta.
  void close_chunk(LayerState& s) const;
  static constexpr int32_t kChunkRows = 16;
  // The GDN state's value columns a recurrence step or a chunk's products take at a time.
  static constexpr int kColumns = 8;
  // The sum of a chunk's float log-decays g up to row `row` as the chunk kernels scan them, the
  // rows past g's adding nothing: at distances 1, 2, 4 and 8 every row adds the partial sum that
  // many rows before it, in float. The sums at the last row (kChunkRows - 1) give the closing
  // decay, and they need not be those of the last row the chunk holds.
  static double gate_sums(const std::vector<double>& g, int32_t row);
  // The near ties of a chunk's bf16 Delta rows, which come of short float sums (sixteen TF32
  // products and a float scaling): a few float roundings of the value.
  static constexpr double kChunkTieWindow = 5e-7;
  void ffn(const LayerW& w);
  LayerW attention_layer(const std::string& prefix) const;
  void moe(const LayerW& w, int32_t layer);
  // Whether the expert tiles take the layer's experts (window_experts models them).
  bool tiles_take(const LayerW& w) const;
  // A block drafter head's RMS norm (weights `w`, in double) and its rotation at position `p`
  // (the whole 128-wide head, halves paired), each angle the float product of the float frequency
  // and the position and its cosine and sine floats, as the kernel takes them (at the tests'
  // positions, below 64, the float angles move a rotated value by up to 2.6e-6 of the head's
  // largest from double ones).
  std::vector<double> drafter_rope(const double* x, const std::vector<float>& w, int64_t p) const;
  // The drafter's fp16 K and V cell of position `p` from its key and value rows (128 values
  // each): the key normalized and rotated (drafter_rope), both rounded to fp16, a value below a
  // quarter of its row's rms meeting its near ties against that quarter.
  void drafter_cell(const std::vector<double>& k, const std::vector<double>& v, int64_t p, std::vector<double>& kc,
                    std::vector<double>& vc) const;
  // A decode window's norm of a bf16 residual row (float rows out) as the kernel that packs the
  // window GEMM's input sums and scales it (routed-expert layers' post-attention norm too).
  std::vector<float> window_norm(const std::vector<double>& x, const std::vector<float>& w) const;
  // A prompt chunk's norm of a bf16 residual row (widths of whole 512-value passes) as its kernel
  // sums and scales it.
  std::vector<float> prompt_norm(const std::vector<double>& x, const std::vector<float>& w) const;
  Route window_route(const LayerW& w, const std::vector<float>& x, bool swap) const;
  std::vector<double> window_experts(const LayerW& w, const std::vector<float>& x, const std::vector<double>& resid,
                                     const std::vector<float>& shared, const Route& r) const;
  Route route(const LayerW& w, const std::vector<double>& x, bool swap) const;
  // With `prompt`, as a prompt chunk's experts at the tiles' shapes: the row and the SwiGLU rows in
  // two-term NVFP4, every expert's down row rounded to fp16 before its weight.
  std::vector<double> routed_sum(const LayerW& w, const std::vector<double>& x, const Route& r,
                                 bool prompt = false) const;
  // The feed-forward tensors under prefix `p`: the dense FFN, or the shared expert, the router and
  // the routed experts of blob row `index` of a section.
  void read_ffn(LayerW& w, const std::string& p, const std::string& section, int32_t index) const;
  void read_experts(LayerW& w, const std::string& section, int32_t layer) const;

  Qwen35Shape shape_;
  const tools::packgen::PackSpec* spec_;
  std::shared_ptr<const Model> model_;
  std::vector<LayerState> states_;
  LayerState mtp_state_;
  std::vector<double> resid_;
  std::vector<double> gdn_out_;
  std::vector<std::vector<std::vector<double>>> layer_rows_;
  int64_t position_ = 0;
  double route_margin_ = 1.0;
  int32_t route_layer_ = -1;
  int32_t swap_layer_ = -1;
  double eps_ = 1e-6;
  mutable int64_t ties_ = 0;
  mutable std::vector<NearTie> near_;
  std::vector<std::vector<std::vector<float>>> engine_rows_;
  std::vector<std::vector<std::vector<float>>> engine_cells_;  // [layer][position]
  mutable std::vector<std::vector<float>> engine_states_;     // [layer], used by the next close
  mutable int64_t engine_sides_ = 0;
  std::vector<int64_t> flips_;  // sorted
  Phase phase_ = Phase::window;
};

// One step of the forward pass checked against the engine's logits of that step: where the
// routing is closer to call than `margin`, the step also runs with the other pick, and the
// forward pass goes on with whichever lies nearer the engine's logits.
std::vector<double> step_near(Qwen35Oracle& oracle, int32_t token, const std::vector<float>& engine,
                              double margin);

// Rounds to the nearest bf16 (ties to even) and back.
double bf16_round(double x);
// A row as E4M3 codes under the scale amax / 448.
std::vector<double> fp8_round(const std::vector<double>& x);
// A row as E2M1 codes under E4M3 scales of 16 values and the row scale amax / 2688, in the
// prompt quantizer's float steps.
std::vector<double> fp4_round(const std::vector<double>& x);

}  // namespace trevik::test
