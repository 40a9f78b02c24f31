#pragma once

// An independent forward pass of a qwen4exp model in double, read
// from a packgen description of its pack: every weight decoded from the description's bytes
// (Q8_0 through the CPU block decoders, F32 and BF16 arena rows directly), the activations'
// 8-bit rounding before each Q8_0 product modelled (blocks of 32, scale max |x| / 127 stored in
// fp16, codes rounded to nearest), and with an hc_fp8 table the FP8 read's E4M3 and BF16
// roundings (Forward::read). The steps:
// - the token's embedding row in each of the hc residual streams;
// - per layer: the mixer's hyper-connection read (the previous layer's FFN write folded in), the
//   GDN mixer (projections, causal depth-4 convolution with SiLU, L2-normed queries and keys,
//   the gated delta recurrence from a zero state, the gated RMS norm, the output projection) or
//   the attention mixer (RMS-normed, rotated query and key heads, fp16 keys and values, causal
//   softmax over the cells the indexer keeps, the sigmoid output gate, the output projection);
//   the FFN's read (the mixer's write folded in) and the SwiGLU FFN, or the routed MoE block
//   (router, the picked experts decoded from their blobs, the gated shared expert, combine);
//   on a steered layer the write made at once and the control vector's row added; with
//   per-layer embeddings their block before layer 1's read;
// - the output read (the last write folded in) and the head.
// A tensor given only at its two ends (a full-vocabulary embedding or head) is read only there:
// its rows between are zeros, so such a head row's logit is exactly 0 (and may be the largest
// when every given row's is negative; the smallest such id then leads, as in a greedy pick).
// The indexer keeps every cell while a row has at most top_k + 3 cells; longer contexts are
// refused here (the reference is for short teacher-forced runs).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/block_format.h"
#include "kernels/cpu/reference.h"
#include "tests/support/follow_engine.h"
#include "tests/support/tf32_round.h"
#include "tools/packgen/packgen.h"

namespace trevik::test::qwen4exp_ref {

// The model's shape (the fixed parts of the built shapes as defaults).
struct Shape {
  int64_t hidden = 2048, hc = 4, rank = 256;
  int64_t heads = 16, kv_heads = 2, head_dim = 256, rope_dims = 64;
  double rope_base = 1e7;
  int64_t groups = 16, state = 128, value_heads = 32, conv_kernel = 4;
  int64_t ffn = 512, vocab = 64, layers = 4, interval = 4, top_k = 2048;
  // Routed experts (0: the dense FFN) and picks a token; the picks' weights renormalised to sum
  // 1 (the model's expert-weights-norm flag, on unless the pack says otherwise).
  int64_t experts = 0, experts_used = 0;
  bool expert_weights_norm = true;
  // The control vector in add mode: per layer index an empty row (not steered) or a row of
  // hidden values added to every residual stream after the layer's write.
  std::vector<std::vector<double>> control;
  // Per-layer embeddings at the front of layer 1 (the pack's "blk.1.ple_*" block, its n-gram
  // table and hash keys).
  bool ple = false;
  // The GDN output gate: SiLU where the model's output-gate activation says "silu", else the
  // logistic (the model's default; the test packs name no activation).
  bool gate_silu = false;
  bool attention(int64_t l) const { return (l % interval) + 1 == interval; }
};

// x rounded to fp16 precision (nearest, ties to even; no overflow at these scales).
inline double half_round(double x) {
  const float f = static_cast<float>(x);
  if (f == 0.0f) return 0.0;
  const int e = std::max(std::ilogb(f), -14);
  const double step = std::ldexp(1.0, e - 10);
  return std::nearbyint(static_cast<double>(f) / step) * step;
}

// The value of BF16 bits.
inline double bf16_value(uint16_t b) {
  const uint32_t u = static_cast<uint32_t>(b) << 16;
  float f = 0;
  std::memcpy(&f, &u, 4);
  return f;
}

// The value of fp16 bits.
inline double half_value(uint16_t h) {
  const int e = (h >> 10) & 31, m = h & 1023;
  const double v = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
  return (h & 0x8000) ? -v : v;
}

// x rounded to BF16 precision (nearest, ties to even; no overflow at these scales).
inline double bf16_round(double x) {
  const float f = static_cast<float>(x);
  if (f == 0.0f) return 0.0;
  const double step = std::ldexp(1.0, std::max(std::ilogb(f), -126) - 7);
  return std::nearbyint(static_cast<double>(f) / step) * step;
}

// The 8-bit rounding of activation rows (blocks of 32).
inline std::vector<double> q8_round(const std::vector<double>& x) {
  std::vector<double> q(x.size());
  for (size_t b = 0; b < x.size() / 32; ++b) {
    double amax = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[b * 32 + i]));
    const float d = static_cast<float>(amax / 127.0);
    const double dh = half_round(d);
    for (int i = 0; i < 32; ++i) q[b * 32 + i] = d == 0 ? 0.0 : dh * std::nearbyint(x[b * 32 + i] / d);
  }
  return q;
}

inline double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }
inline double silu(double v) { return v * sigmoid(v); }
inline double softplus(double v) { return v > 20.0 ? v : std::log1p(std::exp(v)); }

// One matrix of `in` columns and `out` rows, decoded a row at a time.
class Matrix {
 public:
  Matrix() = default;
  Matrix(const uint8_t* bytes, uint32_t type, int64_t in, int64_t out)
      : bytes_(bytes), type_(type), in_(in), out_(out), first_rows_(out) {
    if (type_ == 0)
      row_bytes_ = static_cast<uint64_t>(in) * 4;
    else if (type_ == 30)
      row_bytes_ = static_cast<uint64_t>(in) * 2;
    else if (const auto* f = kernels::cpu::block_format(static_cast<int32_t>(type)); f != nullptr && f->to_float)
      row_bytes_ = static_cast<uint64_t>(in) / f->values_per_block * f->bytes_per_block;
    else
      throw std::runtime_error("qwen4exp reference: no decoder for type " + std::to_string(type));
  }
  // A matrix given only at its ends: `first_rows` rows at `bytes`, the last `end_rows` at
  // `end_bytes`, every row between them zero (read from nowhere).
  Matrix(const uint8_t* bytes, int64_t first_rows, const uint8_t* end_bytes, int64_t end_rows, uint32_t type,
         int64_t in, int64_t out)
      : Matrix(bytes, type, in, out) {
    if (first_rows < 0 || end_rows < 0 || first_rows + end_rows > out)
      throw std::runtime_error("qwen4exp reference: the given rows are more than the matrix's");
    first_rows_ = first_rows;
    end_bytes_ = end_bytes;
    end_rows_ = end_rows;
  }
  int64_t in() const { return in_; }
  int64_t out() const { return out_; }
  // The same matrix with every decoded weight rounded to fp16 (a prompt reader's expanded rows).
  Matrix half_rows() const {
    Matrix m = *this;
    m.half_ = true;
    return m;
  }
  uint64_t row_bytes() const { return row_bytes_; }
  // A row between the given ends: all zeros.
  bool zero_row(int64_t r) const { return r >= first_rows_ && r < out_ - end_rows_; }
  void row(int64_t r, float* out) const;
  std::vector<float> all() const {
    std::vector<float> v(static_cast<size_t>(in_ * out_));
    for (int64_t r = 0; r < out_; ++r) row(r, v.data() + r * in_);
    return v;
  }
  // y (rows x out) = W x over `rows` rows of x (rows x in). Each sum runs over i in order; two
  // weight rows and four rows of x share a pass (eight independent sums, the same bits as one
  // sum at a time).
  std::vector<double> apply(const std::vector<double>& x, int64_t rows) const;

 private:
  const uint8_t* bytes_ = nullptr;
  uint32_t type_ = 0;
  int64_t in_ = 0, out_ = 0;
  uint64_t row_bytes_ = 0;
  int64_t first_rows_ = 0;  // rows at bytes_ (every row unless given only at the ends)
  const uint8_t* end_bytes_ = nullptr;
  int64_t end_rows_ = 0;
  bool half_ = false;
};

// Pictures in a prompt: per position either no row (the token's own embedding) or a hidden-wide
// row that stands in for it, and per position its three rotary positions (temporal, row,
// column); rotary pair i turns by axis i mod 3. Without axes every position t turns by t.
struct Pictures {
  std::vector<std::vector<float>> rows;
  std::vector<std::array<int64_t, 3>> axes;
};

// The near ties one pass met and the ones it takes the other way (see Forward::follow_ties).
struct Ties {
  std::vector<NearTie> met;   // numbered from 0 in the order met in the pass
  std::vector<int64_t> flips;  // sorted
  std::vector<int64_t> order;  // the same, in the order taken
};

// The engine's side of a run: per position, its FP8 hyper-connection reads in the order the
// layers take them, each with n's BF16 codes (hc x hidden), the low-rank vector before its E4M3
// codes (rank floats), the layer input's q8_1 blocks (hidden / 32 blocks of 36 bytes: fp16
// scale, fp16 sum, 32 codes; empty where the read writes none) and the previous block's output
// it folds in (hidden values: the mixer's row, or the MoE block's weighted expert rows and
// shared row summed; empty for a read with no write); and per attention layer the stored cells
// of its keys then values (fp16 values, position x kv_heads x head_dim; empty: not read back).
// A read that folds in a MoE block also keeps that block's expert rows one a pick (`parts`,
// hidden values each, before their weights) and the picks' weights (`part_weights`).
struct EngineRead {
  std::vector<uint16_t> bf16_n;
  std::vector<float> low_rank;
  std::vector<uint8_t> q8;
  std::vector<double> previous;
  std::vector<std::vector<double>> parts;
  std::vector<double> part_weights;
};
struct EngineSide {
  std::vector<std::vector<EngineRead>> positions;
  std::vector<std::vector<double>> keys, values;
};

// The codes of one kind a pass met within Forward::kSideWindow of a midpoint and took from the
// engine: `met` such codes, `taken` of them the other neighbour; `apart` codes the engine rounds
// the other way though the pass's value lies outside the window (a fault, never a tie), the
// widest margin of a taken code and the narrowest of such an apart one.
struct SideCount {
  int64_t met = 0, taken = 0, apart = 0;
  double widest = 0, nearest_apart = 1;
  void add(const SideCount& o) {
    met += o.met;
    taken += o.taken;
    apart += o.apart;
    widest = std::max(widest, o.widest);
    nearest_apart = std::min(nearest_apart, o.nearest_apart);
  }
};
// By kind: the FP8 reads' E4M3 and BF16 codes; the 8-bit codes and fp16 scales of the layer
// inputs (taken from the reads' q8_1 blocks); those of the mixers' and experts' last products
// (decided by the engine's block output: no `apart` there); the fp16 key and value cells; the
// 8-bit codes and scales of the picks run on the CPU expert pool, their input rows' and their
// SwiGLU rows' (decided by the engine's row of each such pick: no `apart` there either); the
// prompt reader's 16-bit and 8-bit codes (`reader`), but for its GDN mixers' BF16 outputs before
// the gated norm, which the chunks' products and float sums make (`gdn_out`), and the BF16 rows
// its chunks write into the GDN state (decided by the engine's state after the chunk: no `apart`
// there, `gdn_state`). `pool_off_card`
// counts the pool's input codes that lie on the other code than the card's q8_1 blocks of the
// same row give (once for each pool pick that reads the row), `pool_off_widest` the widest such
// code's distance from its midpoint (as a side window's margin).
struct SideCounts {
  SideCount reads, inputs, outputs, cells, pool, reader, gdn_out, gdn_state;
  int64_t pool_off_card = 0;
  double pool_off_widest = 0;
  void add(const SideCounts& o) {
    reads.add(o.reads);
    inputs.add(o.inputs);
    outputs.add(o.outputs);
    cells.add(o.cells);
    pool.add(o.pool);
    reader.add(o.reader);
    gdn_out.add(o.gdn_out);
    gdn_state.add(o.gdn_state);
    pool_off_card += o.pool_off_card;
    pool_off_widest = std::max(pool_off_widest, o.pool_off_widest);
  }
};

class Forward {
 public:
  // `pack` must outlive the reference (its bytes are read in place).
  Forward(const tools::packgen::PackSpec& pack, const Shape& s) : pack_(pack), s_(s) {}

  // Near ties: the engine rounds at the same places as this pass (8-bit activation codes and
  // their fp16 block scales, fp16 key and value cells, the router's last pick) but from float
  // sums, so a value within a few float roundings of a rounding midpoint, or a router margin
  // within a few roundings of zero, may land on the other side there. With a Ties record the
  // passes that follow number each such point they meet (a code or cell whose distance from the
  // midpoint over its size is below kTieWindow, an 8-bit code's distance counted in units of
  // its block's largest code; a router gap below kRouteWindow of the larger logit's size) and
  // take the ones the record flips the other way; null: none is numbered.
  // The windows are some 30 float roundings: the engine's sums of 2,048 to 8,192 products
  // carry a few such roundings of their size.
  static constexpr double kTieWindow = 2e-6;
  static constexpr double kRouteWindow = 2e-5;
  void follow_ties(Ties* ties) const { ties_ = ties; }

  // With the engine's side of a run, the passes that follow take the engine's code wherever
  // their own value lies within kSideWindow of the code's midpoint (the distance over the
  // value's size; an 8-bit code's in units of its block's largest code, a cell's in units of its
  // head row's largest value):
  // - the FP8 reads: n's BF16 codes and the low-rank vector's E4M3 codes from the engine's rows
  //   directly, and n's E4M3 codes, which the engine keeps only inside its down product, from
  //   the engine's low-rank vector (each near code's change moves it along that code's down
  //   column by some 1e-4, against a float difference of a few 1e-7; the change is taken where
  //   the vector's difference holds it, as a block output's below);
  // - the 8-bit codes and fp16 scales of each layer input (the mixer's, the experts' and the
  //   head's) from the read's q8_1 blocks;
  // - those of the products that end a block (the GDN and attention output products, each
  //   expert's and the shared expert's down product) from the engine's block output, which the
  //   next read folds in: a near code's change moves that output along its column (times the
  //   expert's weight), taken where the output's difference holds that move (Forward::settle);
  // - the attention layers' fp16 key and value cells from the engine's stored cells.
  // Those codes are then no near ties of the follow search. The window is some hundred float
  // roundings: the engine's float streams after the four layers lie some 1e-6 of their size
  // from the double ones. A value of n lies from its double one by some of its stream's scale,
  // whatever its own size: its BF16 code is taken in units of the stream's largest value
  // (Forward::stream_code).
  static constexpr double kSideWindow = 1e-5;
  void take_engine_side(const EngineSide* side) const { side_ = side; }

  // The picks (layer, expert) `on` names run on the CPU expert pool, as a run that keeps those
  // experts in RAM places them: such a pick reads the layer input as a float row through the
  // pool's own activation conversion (its Q8_0 grid: a reciprocal multiply by 127 over the
  // block's largest magnitude, rounded to even, where the card's q8_1 blocks divide by the fp16
  // scale's float and round half away), not the card's q8_1 blocks, and its SwiGLU row the same
  // way. With the engine's side, the codes of both rows that lie within kSideWindow of their
  // midpoint are the engine's where its row of the pick says so (Forward::pool_pick); null:
  // every pick reads the card's blocks.
  void pool_experts(std::function<bool(int64_t layer, int64_t expert)> on) const { pool_ = std::move(on); }
  const SideCounts& side_counts() const { return side_counts_; }

  // With `on`, each row of the `logits` calls that follow is read on its own: from the zero
  // state at position 0, as the first tokens of that many conversations (one pass over a batch of
  // them, each weight decoded once).
  void independent_rows(bool on) const { independent_ = on; }

  // With `on`, the `logits` calls that follow round as the prompt reader does where it differs
  // from the decode windows (the output read and the head stay the windows', which the session's
  // head runs over the reader's rows):
  // - the residual streams are BF16: the embedding row, and each write h + 2 sigmoid(post / hc)
  //   out of a BF16 block output, rounded to BF16;
  // - a read's n is the float product of the BF16 streams (not rounded) in the layer input's sum
  //   and the inject product, and its E4M3 codes for the down product share one scale over the
  //   row's hc x hidden values;
  // - the mixers' and the dense and shared FFN's products read the layer input (or SwiGLU row) as
  //   fp16 against their Q8_0 weights expanded to fp16, and write BF16; the router and the gates
  //   of the GDN and the shared expert read it as BF16;
  // - the GDN's projections are BF16 rows, its normed queries and keys BF16, its output BF16
  //   before the gated norm and after it; the attention's projections BF16, its normed and turned
  //   queries and keys BF16, its cells fp16 of those, its gated output fp16;
  // - the routed experts read the float layer input (its 8-bit blocks as the windows'), and the
  //   MoE block's output is the BF16 rounding of the weighted expert rows and the gated BF16
  //   shared row.
  // What the reference does not follow is the arithmetic inside the GDN's chunks (BF16 and TF32
  // products of the chunked delta rule, 16 rows a chunk) and the attention's (BF16 products),
  // and the float sums.
  void prompt_reader(bool on) const { prompt_ = on; }
  // With the prompt reader's rounding on and `rows` between 1 and a call's positions, only the
  // first `rows` positions round as the reader reads them (one chunk); the positions after them
  // run as decode windows do, over the state the reader left: its fp16 cells of the prompt's keys
  // and values, each GDN layer's recurrent state after its last chunk (the chunks' float state,
  // not rounded) and the convolution history of its BF16 projection rows. 0: every position
  // rounds as the reader's (or, with the rounding off, as the windows').
  void prompt_rows(int64_t rows) const { prompt_rows_ = rows; }
  // The prompt reader's side of a read: per sublayer (layer l's mixer at 2 l, its feed-forward
  // block at 2 l + 1) the rows the engine rounded on the way, each a row per position one after
  // another (empty: not captured): the BF16 streams its read took, the read's float input row,
  // the block's BF16 output; a GDN mixer's BF16 projection and gate rows, its BF16 output
  // before and after the gated norm and its BF16 normed queries and keys (per chunk of 16 rows
  // and key head, as PromptCapture lays them out); an attention mixer's fp16 gated output; a MoE block's BF16
  // shared-expert row; a GDN mixer's recurrent state after the chunk (key index x value head x
  // value index). Then the streams
  // after the last write. With it, a prompt reader's pass takes the engine's code of each such
  // value, and the engine's fp16, BF16 and 8-bit codes of each input row, wherever its own value
  // lies within kSideWindow of the code's midpoint (counted as `reader`); of the BF16 rows its
  // last chunk writes into the GDN state, the codes the engine's state says (Forward::gdn_chunks).
  struct ReaderRows {
    std::vector<float> streams, input, output, qkv, z, o, normed, queries_keys, attended, shared, state;
  };
  struct ReaderSide {
    std::vector<ReaderRows> sublayers;
    std::vector<float> last_streams;
  };
  void take_reader_side(const ReaderSide* side) const { reader_side_ = side; }
  // The reader's window is ten times the windows', a code's distance from its midpoint taken
  // over the largest magnitude of its 128 values: its rows come out of arithmetic this pass
  // follows to its roundings but not to their near ties (the GDN's chunked delta rule with its
  // TF32 operands, the attention's fp16 weights, the reads' E4M3 codes), which leaves them up to
  // some 1e-5 of a row's size from this pass's.
  static constexpr double kReaderWindow = 1e-4;

  // What a `logits` call may also hand out, each skipped while null: every position's streams
  // after the last layer's write (T x hc x hidden, the rows a prompt reader hands on), the
  // first attention layer's stored keys then values (fp16-rounded, the keys normed and rotated;
  // per plane T x kv_heads x head_dim in position order), and per layer its mixer's input rows
  // (the hyper-connection read's layer input, T x hidden: a block drafter's hidden-state taps).
  struct Taps {
    std::vector<double>* streams = nullptr;
    std::vector<double>* keys = nullptr;
    std::vector<double>* values = nullptr;
    std::vector<std::vector<double>>* mixer_inputs = nullptr;
  };
  void set_taps(const Taps& t) { taps_ = t; }

  // A tensor of the description: a GGUF view tensor with its bytes, else an arena row with
  // its bytes (F32 or BF16).
  Matrix matrix(const std::string& name) const {
    for (const tools::packgen::TensorSpec& t : pack_.tensors)
      if (t.name == name && !t.bytes.empty()) {
        const int64_t in = static_cast<int64_t>(t.shape.at(0)), out = t.shape.size() > 1 ? static_cast<int64_t>(t.shape[1]) : 1;
        if (t.fill != tools::packgen::Fill::ends) return Matrix(t.bytes.data(), t.type, in, out);
        // Given at its ends: whole rows at each end, zeros between.
        const Matrix whole(t.bytes.data(), t.type, in, out);
        const uint64_t row = whole.row_bytes();
        if (t.bytes.size() % row != 0 || t.end_bytes.size() % row != 0)
          throw std::runtime_error("qwen4exp reference: " + name + " has its ends in part rows");
        return Matrix(t.bytes.data(), static_cast<int64_t>(t.bytes.size() / row), t.end_bytes.data(),
                      static_cast<int64_t>(t.end_bytes.size() / row), t.type, in, out);
      }
    for (const tools::packgen::DenseSpec& d : pack_.dense)
      if (d.name == name && !d.bytes.empty())
        return Matrix(d.bytes.data(), d.form == 4 ? 30u : 0u, d.ne0, d.ne1 < 1 ? 1 : d.ne1);
    throw std::runtime_error("qwen4exp reference: no weights for " + name);
  }
  // A tensor's values: an hc_fp8 table entry's E4M3 codes times its BF16 row scales, else the
  // matrix's.
  std::vector<float> vec(const std::string& name) const {
    for (const tools::packgen::HcFp8Spec& e : pack_.hc_fp8)
      if (e.name == name && !e.codes.empty()) {
        std::vector<float> v(e.codes.size());
        kernels::cpu::reference::f8_e4m3_to_float(e.codes.data(), v.data(), static_cast<int64_t>(v.size()));
        for (uint32_t r = 0; r < e.rows; ++r) {
          const double scale = bf16_value(e.scales.at(r));
          for (uint32_t c = 0; c < e.cols; ++c) v[static_cast<size_t>(r) * e.cols + c] *= static_cast<float>(scale);
        }
        return v;
      }
    return matrix(name).all();
  }

  // The logits (rows x vocab) of every position of `ids`, each row read after the ids up to it.
  std::vector<double> logits(const std::vector<int32_t>& ids, std::vector<double>* last_streams = nullptr,
                             const Pictures* pictures = nullptr) const;

  // The MTP draft layer's head logits (T x vocab) over T positions' residual rows `rows` (T x hc
  // x hidden floats, the streams after the target's last write) and the tokens after them
  // (`next`), each row read after the rows up to it (the layer's own keys and values from
  // position 0), the pack's "mtp/dense" and "mtp/experts" sections its weights:
  // - the next token's embedding row RMS-normed (pre_fc_norm_embedding) through fc_embedding,
  //   each stream of the row RMS-normed (pre_fc_norm_hidden) through fc_hidden, their sum the
  //   layer's streams;
  // - the attention read (attn_hyper_connection, its FP8 form), the attention with its own fp16
  //   keys and values (as a target attention layer: normed and turned queries and keys at the
  //   row's position, the sigmoid gate, o_proj);
  // - the attention write and the MLP read, the router (BF16 rows times the fp32 input, an exact
  //   softmax, the top `picks`, renormalised), each pick's Q2_0 expert (weights s (code - 1),
  //   one fp16 s a 64) over the input's 8-bit blocks with float scales, SwiGLU, the same blocks
  //   of that row, the down rows; the shared expert over the input's q8_1 blocks, gated by the
  //   sigmoid of its BF16 gate vector's dot with the fp32 input; combined;
  // - the MoE write and the mixer read (hyper_connection_mixer, no inject), the head over its
  //   q8_1 blocks.
  // Products over 8-bit inputs number their near ties as `logits`' do; with the engine's side,
  // the near codes of the products that end the attention and MoE blocks (o_proj's input, the
  // picks' and the shared expert's SwiGLU rows) are settled against the block outputs the MLP
  // and mixer reads of a row carry (EngineRead::previous), where they do. With `final_rows`, the
  // mixer read's rows (T x hidden); with `out_streams`, the streams after the MoE write (T x hc
  // x hidden: the rows a further draft step reads). With `parents` (T entries, each an earlier
  // row or -1), the rows are a tree of drafts: row t at one past its parent's position (0 without
  // one), reading the keys and values of itself and its ancestors only; without, a chain.
  std::vector<double> mtp_logits(const std::vector<float>& rows, const std::vector<int32_t>& next,
                                 int64_t picks, std::vector<double>* final_rows = nullptr,
                                 const std::vector<int64_t>* parents = nullptr,
                                 std::vector<double>* out_streams = nullptr) const;

 private:
  struct Read {
    std::vector<float> norm, down, up, inject;
    bool fp8 = false;  // down and up are hc_fp8 table entries: the FP8 read's arithmetic
  };
  struct ReadOut {
    std::vector<double> layer_in, post, streams;
  };

  Read read_weights(const std::string& prefix, bool inject) const {
    Read r;
    r.norm = vec(prefix + "norm.weight");
    r.down = vec(prefix + "down.weight");
    r.up = vec(prefix + "up.weight");
    if (inject) r.inject = vec(prefix + "inject.weight");
    for (const tools::packgen::HcFp8Spec& e : pack_.hc_fp8) r.fp8 = r.fp8 || e.name == prefix + "down.weight";
    return r;
  }

 public:
  // Whether the near tie of `margin` (over `window`) met in row `position` is taken the other
  // way; numbers it when a Ties record is followed.
  bool tie(double margin, double window, int64_t position) const {
    // A value exactly on a midpoint is one the engine's exact products give as well: its rounding
    // to even is the engine's.
    if (ties_ == nullptr || !(margin < window) || margin == 0 || (position >= 0 && position < quiet_rows_)) return false;
    const int64_t index = static_cast<int64_t>(ties_->met.size());
    ties_->met.push_back({index, margin / window * kTieWindow, position});
    return std::binary_search(ties_->flips.begin(), ties_->flips.end(), index);
  }
  // The prompt reader's 8-bit rows for its routed experts' products: blocks of 32 with a float
  // scale 1 / (127 / amax) (not rounded to fp16) and codes x (127 / amax) rounded half away.
  // With the engine's row of the same values (`engine`), each code the engine's where x's value
  // lies within kSideWindow of its midpoint (counted as `reader`).
  std::vector<double> q8_float_scales(const std::vector<double>& x,
                                      const std::vector<float>* engine = nullptr) const;
  // q8_round of `rows` rows, its near ties numbered: a block scale's fp16 rounding and each
  // code's rounding to the nearest integer.
  std::vector<double> q8(const std::vector<double>& x, int64_t rows) const;
  // half_round, a near tie taken to the other neighbour.
  double half_near(double x, int64_t position) const;
  // x rounded to BF16 and to E4M3 (nearest, ties to even; E4M3 saturated at 448), near ties
  // numbered and taken as half_near's.
  double bf16_near(double x, int64_t position) const;
  double e4m3_near(double x, int64_t position) const;
  // x on a floating grid of `mantissa` stored bits and smallest normal exponent `min_exp`.
  double grid_near(double x, int mantissa, int min_exp, int64_t position) const;
  // x's nearest grid value (saturated at `most`), the neighbour on x's other side and x's
  // distance from their midpoint over |x| (1 where no midpoint is near).
  struct GridPoint {
    double near = 0, other = 0, margin = 1;
  };
  static GridPoint grid_point(double x, int mantissa, int min_exp, double most);
  // The code of g taken with the engine's: its other neighbour where the engine's is that one
  // and x lies within `window` of the midpoint; counted in `count`.
  static double side_code(const GridPoint& g, double engine, SideCount& count, double window = kSideWindow);
  // The BF16 code of x, one of a stream of largest magnitude `top`, taken with the engine's
  // `engine`: the engine's where it lies within kSideWindow of top past the half step around x
  // (counted as the reads'), else x's nearest.
  double stream_code(double x, double engine, double top) const;

  // A change of a product's 8-bit input a block output decides: each column's code change times
  // its scale (one column for a code, a block's 32 for its fp16 scale).
  struct Move {
    double margin = 0;
    std::vector<std::pair<int64_t, double>> columns;
  };
  // The 8-bit rounding of `rows` rows of x. With the engine's q8_1 blocks of each row (`engine`,
  // the layer input's read per row) its near codes and scales are the engine's; with `moves`
  // (one list per row) its near codes and scales are listed there, each kept at its nearest
  // code; else as q8 (near ties numbered).
  std::vector<double> q8_side(const std::vector<double>& x, int64_t rows, const std::vector<const EngineRead*>* engine,
                              std::vector<std::vector<Move>>* moves) const;
  // The moves of one product over a row (its columns those of `m`, scaled by `gain`).
  struct Product {
    const Matrix* m = nullptr;
    double gain = 1;
    const std::vector<Move>* moves = nullptr;
  };
  // Takes the moves of `products` that bring `out` (a block output row, hidden values) toward
  // the engine's `engine` row: margin by margin, a move is taken where the remaining difference
  // holds between half and one and a half of it (a code the engine rounds the other way shows
  // there whole, the other moves' columns and the float differences lying across it); `out`
  // gains the moves taken. `decoded` keeps the matrices decoded for their columns.
  void settle(double* out, const std::vector<double>& engine, const std::vector<Product>& products,
              std::map<const Matrix*, std::vector<float>>& decoded, SideCount* count = nullptr) const;
  // The engine's read that folds in row t's block output next (null without the engine's side
  // or a previous row there).
  const EngineRead* next_read(int64_t t) const;
  // A mixer's output product m over the 8-bit rounding of x (T rows), its near codes settled
  // against the engine's block output with its side.
  std::vector<double> block_output(const Matrix& m, const std::vector<double>& x, int64_t T) const;
  // Each of T block output rows y of product m, whose input's near codes are `moves` (one list a
  // row), settled against the engine's block output (rows without an engine read left as they are).
  void settle_rows(std::vector<double>& y, const Matrix& m, const std::vector<std::vector<Move>>& moves,
                   int64_t T) const;
  // The dense SwiGLU FFN of block prefix `b` over T rows of its input x (before its rounding).
  // With the engine's side its input's codes are the read's (q8_side) and its down product's near
  // codes are settled against the engine's block output (settle_rows); else swiglu over
  // q8_round(x). In the prompt reader's mode, its fp16 input rows and BF16 output as it rounds them.
  std::vector<double> dense_ffn(const std::string& b, const std::vector<double>& x, int64_t T) const;

 private:
  // The SwiGLU block prefix + {gate, up, down} + suffix + ".weight" over 8-bit rounded rows:
  // down(8-bit(SiLU(gate x) up x)); with `moves`, the down product's near input codes listed
  // there per row (q8_side). The prompt reader's rounds as `product`, its SwiGLU row in fp16
  // (`engine_out`: the engine's BF16 output rows, as `product` takes them).
  std::vector<double> swiglu(const std::string& prefix, const std::string& suffix,
                             const std::vector<double>& xq, int64_t T,
                             std::vector<std::vector<Move>>* moves = nullptr,
                             const std::vector<float>* engine_out = nullptr) const {
    const std::vector<double> g = product(matrix(prefix + "gate" + suffix + ".weight"), xq, T);
    const std::vector<double> u = product(matrix(prefix + "up" + suffix + ".weight"), xq, T);
    std::vector<double> h(g.size());
    for (size_t i = 0; i < h.size(); ++i) h[i] = silu(g[i]) * u[i];
    if (prompt_) {
      for (double& v : h) v = half_round(v);
      return product(matrix(prefix + "down" + suffix + ".weight"), h, T, engine_out);
    }
    return matrix(prefix + "down" + suffix + ".weight").apply(q8_side(h, T, nullptr, moves), T);
  }
  // m over `rows` rows of x, rounded as the pass does: with the prompt reader's rounding, fp16
  // weights and a BF16 row out (x already on its fp16 grid); else as Matrix::apply.
  std::vector<double> product(const Matrix& m, const std::vector<double>& x, int64_t rows,
                              const std::vector<float>* engine = nullptr) const {
    if (!prompt_) return m.apply(x, rows);
    std::vector<double> y = m.half_rows().apply(x, rows);
    reader_round(y.data(), y.size(), engine != nullptr && engine->size() == y.size() ? engine->data() : nullptr);
    return y;
  }
  // The `n` values at v (a multiple of 128) rounded to BF16 (`half`: fp16), each the engine's
  // code of its value at `engine` (null: none) where it is v's other neighbour and v lies within
  // kReaderWindow of their midpoint, that distance taken over the largest magnitude of its 128
  // values (the engine's float sums carry errors of a row's size, not of a small value's; counted
  // in `count`, null: as `reader`).
  void reader_round(double* v, size_t n, const float* engine, bool half = false, SideCount* count = nullptr) const {
    for (size_t g0 = 0; g0 < n; g0 += 128) {
      const size_t end = std::min(n, g0 + 128);
      double top = 0;
      for (size_t i = g0; i < end; ++i) top = std::max(top, std::fabs(static_cast<double>(static_cast<float>(v[i]))));
      for (size_t i = g0; i < end; ++i) {
        const double x = static_cast<float>(v[i]);
        GridPoint g = half ? grid_point(x, 10, -14, 65504.0) : grid_point(x, 7, -126, 3.4e38);
        if (engine == nullptr) {
          v[i] = g.near;
          continue;
        }
        if (g.margin < 1 && top > 0) g.margin *= std::fabs(x) / top;
        v[i] = reader_side_code(g, half ? half_round(engine[i]) : bf16_round(engine[i]), count);
      }
    }
  }
  // side_code over the reader's window, counted in `count` (null: as `reader`).
  double reader_side_code(const GridPoint& g, double engine, SideCount* count = nullptr) const {
    return side_code(g, engine, count != nullptr ? *count : side_counts_.reader, kReaderWindow);
  }
  // The current sublayer's rows of `kind` on the reader's side (null where it holds none).
  const std::vector<float>* reader_entry(std::vector<float> ReaderRows::*kind) const {
    if (!prompt_ || reader_side_ == nullptr) return nullptr;
    const size_t at = static_cast<size_t>(2 * layer_ + half_);
    if (at >= reader_side_->sublayers.size()) return nullptr;
    const std::vector<float>& rows = reader_side_->sublayers[at].*kind;
    return rows.empty() ? nullptr : &rows;
  }
  // x on the fp16 (`half`) or BF16 grid, with the engine's codes of its values in `engine` (the
  // same layout) where near (reader_round).
  std::vector<double> reader_grid(std::vector<double> x, const std::vector<float>* engine, bool half) const {
    reader_round(x.data(), x.size(), engine != nullptr && engine->size() == x.size() ? engine->data() : nullptr,
                 half);
    return x;
  }
  // x rounded to fp16 with the prompt reader's rounding (the engine's codes of `engine`'s values
  // where near, reader_grid), else unchanged.
  std::vector<double> prompt_half(const std::vector<double>& x,
                                  const std::vector<float>* engine = nullptr) const {
    return prompt_ ? reader_grid(x, engine, true) : x;
  }

 public:
  // One routed expert's three matrices, decoded from its blob in the "experts" section: the
  // gate rows (ffn of hidden), the up rows, the down rows (hidden of ffn), back to back, each
  // in its block type; blobs in (layer, expert) order.
  struct Expert {
    Matrix gate, up, down;
  };
  Expert expert(int64_t layer, int64_t id) const {
    if (!pack_.experts || pack_.experts->bytes.empty())
      throw std::runtime_error("qwen4exp reference: the pack's experts carry no bytes");
    const tools::packgen::ExpertsSpec& e = *pack_.experts;
    const int32_t up_type = e.up_type < 0 ? e.gate_type : e.up_type;
    const auto row_bytes = [](int32_t type, int64_t in) {
      const auto* f = kernels::cpu::block_format(type);
      if (f == nullptr) throw std::runtime_error("qwen4exp reference: no decoder for type " + std::to_string(type));
      return static_cast<uint64_t>(in) / f->values_per_block * f->bytes_per_block;
    };
    const uint64_t gate = static_cast<uint64_t>(e.feed_forward) * row_bytes(e.gate_type, e.hidden);
    const uint64_t up = static_cast<uint64_t>(e.feed_forward) * row_bytes(up_type, e.hidden);
    const uint64_t down = static_cast<uint64_t>(e.hidden) * row_bytes(e.down_type, e.feed_forward);
    const uint64_t blob = gate + up + down;
    const uint64_t at = (static_cast<uint64_t>(layer - e.first_layer) * static_cast<uint64_t>(e.experts) +
                         static_cast<uint64_t>(id)) * blob;
    if (at + blob > e.bytes.size()) throw std::runtime_error("qwen4exp reference: an expert blob past the section");
    const uint8_t* p = e.bytes.data() + at;
    return {Matrix(p, static_cast<uint32_t>(e.gate_type), e.hidden, e.feed_forward),
            Matrix(p + gate, static_cast<uint32_t>(up_type), e.hidden, e.feed_forward),
            Matrix(p + gate + up, static_cast<uint32_t>(e.down_type), e.feed_forward, e.hidden)};
  }

 private:

  // A routed MoE block over T rows: the router's logits (BF16 rows times the fp32 input), an
  // exact softmax in double, the top k (the smaller id first on equal logits), their
  // probabilities renormalised to sum 1 with the model's flag; each pick's SwiGLU expert over the
  // row's 8-bit rounding; the shared expert the same way, scaled by the sigmoid of its BF16 gate
  // vector's dot with the fp32 row; out = sum of weight x expert row + the shared row.
  std::vector<double> moe(int64_t l, const std::vector<double>& x, int64_t T) const;

  // A row on the CPU pool's grid: its values, and the codes and fp16 scales within kSideWindow
  // of their midpoint under the pool's arithmetic (each at the pool's code, its change to the
  // other neighbour).
  struct PoolRow {
    std::vector<double> values;
    std::vector<Move> moves;
    std::vector<int8_t> codes;
    std::vector<double> scales;
  };
  // Row x (x.size() values) through the pool's activation conversion of the layer's experts: the
  // gate/up input's (`down` false) or the down input's.
  PoolRow pool_grid(const std::vector<double>& x, bool down) const;
  // One pick of expert `w` run on the CPU pool over `x` (the layer input before its rounding,
  // hidden values): its output row. `card` is the read whose q8_1 blocks are the card's grid of
  // the row (counted against the pool's, null: none); with `engine` (the engine's row of the
  // pick, else null) the near codes of the input row are taken one at a time, nearest first,
  // each kept that brings the pick's row toward the engine's by between half and one and a half
  // of its move (as a block output's, Forward::settle), then the SwiGLU row's near codes settled
  // against it. `decoded` keeps the expert's matrices decoded for their columns.
  std::vector<double> pool_pick(const Expert& w, const double* x, const EngineRead* card,
                                const std::vector<double>* engine,
                                std::map<const Matrix*, std::vector<float>>& decoded) const;

 public:
  // The smallest gap, over the rows routed so far, between the last picked and the first
  // unpicked router logit: a pick the engine's fp32 sums could turn needs a gap near zero.
  double route_margin() const { return route_margin_; }

 private:
  // An integer member of the pack's GGUF keys, or element i of an array one.
  int64_t key_value(const std::string& name, size_t i = 0) const {
    for (const auto& [k, v] : pack_.gguf_kv)
      if (k == name) return v.elements.empty() ? v.integer : v.elements.at(i).integer;
    throw std::runtime_error("qwen4exp reference: no key " + name);
  }

  // The 16 n-gram table rows of token t (x0) after p1 and p2 (negative: none): the bigram hash
  // picks rows of heads 0-7, the trigram hash those of heads 8-15; a missing predecessor, or
  // one after the stand-in id, is the stand-in id.
  std::vector<uint32_t> ple_keys(int64_t t, int64_t p1, int64_t p2) const {
    const int64_t eos = static_cast<int32_t>(static_cast<uint32_t>(key_value("qwen4exp.ple.eos_token_id")));
    int64_t x1 = p1, x2 = p2;
    if (p1 < 0 || p1 == eos) x1 = x2 = eos;
    else if (p2 < 0 || p2 == eos) x2 = eos;
    const auto m = [&](size_t i) { return static_cast<uint64_t>(key_value("qwen4exp.ple.layer_multipliers", i)); };
    const uint64_t f2 = (static_cast<uint64_t>(t) * m(0)) ^ (static_cast<uint64_t>(x1) * m(1));
    const uint64_t f3 = f2 ^ (static_cast<uint64_t>(x2) * m(2));
    std::vector<uint32_t> keys(16);
    for (size_t k = 0; k < 16; ++k) {
      const uint64_t size = static_cast<uint64_t>(key_value("qwen4exp.ple.head_vocab_sizes", k));
      const uint64_t offset = static_cast<uint64_t>(key_value("qwen4exp.ple.head_offsets", k));
      keys[k] = static_cast<uint32_t>((k < 8 ? f2 : f3) % size + offset);
    }
    return keys;
  }

  // The PLE block before layer 1's read, per row: layer 0's write made here; the row's PLE
  // vector e (its 16 table rows end to end); key = K e (a hidden-wide key per stream) and
  // value = V e (BF16 products of the fp32 vector); per stream the gate sigmoid(sign(x)
  // sqrt(max(|x|, 1e-6))) of x = <RMS(key_s) w_key_s, RMS(h_s) w_query_s> / sqrt(hidden), the
  // gated value g value, its norm u = RMS(gated) w_conv_s, the causal convolution
  // SiLU(w0 u[-9] + w1 u[-6] + w2 u[-3] + w3 u) of each channel over the earlier rows' u (zero
  // before the first), and h_s + (gated + conv). The next read takes no write.
  void ple(const std::vector<int32_t>& ids, std::vector<std::vector<double>>& streams,
           std::vector<std::vector<double>>& ffn_out, const std::vector<std::vector<double>>& post_b) const;

  // The hyper-connection write of a block output: each stream gains 2 sigmoid(post_s / hc) times it.
  void fold(std::vector<double>& x, const std::vector<double>& out, const std::vector<double>& post) const {
    const int64_t E = s_.hidden, H = s_.hc;
    for (int64_t st = 0; st < H; ++st) {
      const double gate = 2.0 * sigmoid(post[static_cast<size_t>(st)] / static_cast<double>(H));
      for (int64_t j = 0; j < E; ++j) {
        double& v = x[static_cast<size_t>(st * E + j)];
        v += gate * out[static_cast<size_t>(j)];
      }
    }
    if (prompt_) reader_round(x.data(), x.size(), fold_engine_);
  }

  // The control vector's row added to every stream of a row.
  void steer(std::vector<double>& x, const std::vector<double>& d) const {
    const int64_t E = s_.hidden, H = s_.hc;
    for (int64_t st = 0; st < H; ++st)
      for (int64_t j = 0; j < E; ++j) x[static_cast<size_t>(st * E + j)] += d[static_cast<size_t>(j)];
  }

  // One hyper-connection read of a row's streams: the previous write folded in (each stream
  // gains 2 sigmoid(post_s / hc) times the previous output), each stream RMS-normed with its
  // norm row (epsilon 1e-6), the low-rank gates z = SiLU(down n / hc), the layer input
  // sum_s n_s sigmoid(up z) / hc, and the next write's coefficients inject n. The FP8 read
  // (Read::fp8) rounds as the engine's does: n in E4M3 codes of 16 segments of 512 columns
  // (each scaled by its largest magnitude onto 448) for the down product, z in E4M3 codes of one
  // group of its 256 values for the up product, n in BF16 in the layer input's sum, and n as its
  // BF16 value plus the BF16 value of what that leaves for the inject product.
  ReadOut read(const Read& w, std::vector<double> x, const std::vector<double>* prev,
               const std::vector<double>* prev_post, int64_t position) const;

  // The GDN mixer over T rows from a zero state.
  std::vector<double> gdn(const std::string& b, const std::vector<double>& mix, int64_t T) const;
  // The prompt reader's gated delta rule over the GDN's convolved rows `cv` (T rows; queries and
  // keys normed), chunks of 16 rows from a zero state: per value head and chunk the decays' sums
  // G over the chunk, A = (e^(G_i - G_j) k_i k_j beta_i) below the diagonal and its inverse
  // T = (I + A)^-1 times the strengths, M = e^(G_i - G_j) q_i k_j on and below it; per value
  // column u = v - e^G k S~, Delta = T u, the output scale (e^G q S~ + M Delta) (S~ the state
  // rounded to BF16), and S <- e^(G_15) S + k^T BF16(e^(G_15 - G) Delta). T, M, u and Delta are
  // TF32 in their products. The rows' outputs before the gated norm (T x value heads x state), not
  // yet on the BF16 grid the reader writes them on (the caller rounds them, taking the engine's
  // side of that rounding). With the reader's state after the chunk on its side, the last chunk's
  // BF16 codes of e^(G_15 - G) Delta within kReaderWindow of their midpoint (over the largest of
  // the column's rows) are settled against it as a block output's near codes are (each code's
  // change moves the state's column along its row's key), counted as `gdn_state`: the state is
  // not read back within the chunk, so no output of the reader shows such a code, but every
  // window after it reads the state.
  std::vector<double> gdn_chunks(const std::vector<double>& cv, int64_t T,
                                 const std::function<double(int64_t, int64_t)>& log_decay,
                                 const std::function<double(int64_t, int64_t)>& strength) const;

  // RMS norm with its weight (epsilon 1e-6), then the rotary turn of the first rope_dims values
  // (pairs i, i + rope_dims / 2; angle p x base^(-2i / rope_dims), p the position of axis i mod 3).
  void norm_rope(double* x, const std::vector<float>& w, int64_t width, const std::array<int64_t, 3>& pos) const {
    double ss = 0;
    for (int64_t i = 0; i < width; ++i) ss += x[i] * x[i];
    const double inv = 1.0 / std::sqrt(ss / static_cast<double>(width) + 1e-6);
    for (int64_t i = 0; i < width; ++i) x[i] *= inv * w[static_cast<size_t>(i)];
    const int64_t half = s_.rope_dims / 2;
    for (int64_t i = 0; i < half; ++i) {
      const double ang = static_cast<double>(pos[static_cast<size_t>(i % 3)]) * std::pow(s_.rope_base, -2.0 * static_cast<double>(i) / static_cast<double>(s_.rope_dims));
      const double x0 = x[i], x1 = x[i + half];
      x[i] = x0 * std::cos(ang) - x1 * std::sin(ang);
      x[i + half] = x0 * std::sin(ang) + x1 * std::cos(ang);
    }
  }

  // The attention mixer over T rows at positions 0 .. T-1 (every earlier cell kept), each row
  // turned by its three rotary positions (the pictures' axes, else its position).
  std::vector<double> attention(const std::string& b, const std::vector<double>& mix, int64_t T,
                                const Pictures* pictures) const;

  const tools::packgen::PackSpec& pack_;
  Shape s_;
  mutable double route_margin_ = 1e300;
  Taps taps_;
  mutable bool tapped_cells_ = false;
  mutable Ties* ties_ = nullptr;
  mutable const EngineSide* side_ = nullptr;
  mutable std::function<bool(int64_t, int64_t)> pool_;
  mutable SideCounts side_counts_;
  mutable std::vector<size_t> side_next_;  // per position, the engine's next read
  mutable std::vector<const EngineRead*> side_last_;  // per position, the engine's last read
  mutable int64_t side_attention_ = 0;  // the attention layers the pass has met
  mutable bool independent_ = false;
  mutable bool prompt_ = false;
  mutable const ReaderSide* reader_side_ = nullptr;
  mutable int64_t layer_ = 0;  // the layer the pass is in
  mutable int64_t half_ = 0;   // 0 in its mixer, 1 in its feed-forward block
  // The engine's BF16 values the next fold writes (its row's first value), null: none.
  mutable const float* fold_engine_ = nullptr;
  // The reader's positions of a mixed pass (prompt_rows), and what its mixers leave the windows
  // after them: the attention's fp16 key and value cells (rows x kv_heads x head_dim each) or the
  // GDN's BF16 projection rows (rows x channels) and recurrent state (value heads x key index x
  // value index). `carry_out_`: the reader's call of a mixer keeps them; `carry_rows_` (> 0): the
  // windows' call reads them for its first rows, whose own outputs it leaves to the reader's.
  struct Carry {
    std::vector<double> keys, values, qkv, state;
  };
  mutable int64_t prompt_rows_ = 0;
  mutable Carry carry_;
  mutable bool carry_out_ = false;
  mutable int64_t carry_rows_ = 0;
  // Rows below this one are the reader's in a windows' call over a mixed pass: their near ties
  // are neither numbered nor taken (their outputs are the reader's).
  mutable int64_t quiet_rows_ = 0;
  // The reader's rows of the mixed pass under way (0: none): they carry no window reads.
  mutable int64_t reader_rows_ = 0;
};

// The reference rows of a run followed to the engine's: the logits of `ids` (teacher-forced by
// the engine's own ids) from row `first` on, each divided by `scales[r]` (the engine row's
// largest logit), so that one bound in units of each row's largest logit holds them all. An
// Oracle of follow_engine: the ties it takes are kept in its Ties record.
class FollowedRows {
 public:
  FollowedRows(const Forward& f, std::vector<int32_t> ids, size_t first, std::vector<double> scales, int64_t vocab)
      : f_(&f), ids_(std::move(ids)), first_(first), scales_(std::move(scales)), vocab_(vocab) {}
  std::vector<double> run() {
    ties_.met.clear();
    f_->follow_ties(&ties_);
    std::vector<double> lg = f_->logits(ids_);
    f_->follow_ties(nullptr);
    std::vector<double> rows(lg.begin() + static_cast<std::ptrdiff_t>(first_ * static_cast<size_t>(vocab_)), lg.end());
    for (size_t i = 0; i < rows.size(); ++i) rows[i] /= scales_.at(i / static_cast<size_t>(vocab_));
    return rows;
  }
  const std::vector<NearTie>& near_ties() const { return ties_.met; }
  void flip(int64_t index) { add_flip(ties_.flips, ties_.order, index); }
  int64_t flipped() const { return static_cast<int64_t>(ties_.order.size()); }
  int64_t flip_index(int64_t k) const { return ties_.order.at(static_cast<size_t>(k)); }

 private:
  const Forward* f_;
  std::vector<int32_t> ids_;
  size_t first_;
  std::vector<double> scales_;
  int64_t vocab_;
  Ties ties_;
};

}  // namespace trevik::test::qwen4exp_ref
