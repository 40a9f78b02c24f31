/*
 * Recomputes a gemma4 pack one position at a time in double arithmetic, rounding values where the
 * engine's prompt path, window path or drafter rounds them. The constructor decodes the weights
 * once; each step then appends one row per layer to the caches, reads them back through the
 * attention, and ends in logits. Roundings with two possible outcomes go through `decide`, which
 * numbers them in call order and notes those near a midpoint. `step_as` and `draft_as` use these
 * numbers to rerun a step with some roundings turned the other way, until it agrees with the
 * engine's result. This works because a rerun from the same state meets the same roundings in the
 * same order.
 */
#include "tests/support/gemma4/oracle.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/reference.h"
#include "kernels/cpu/scalar_numbers.h"
#include "tests/support/packgen_floats.h"

namespace trevik::test {

namespace pg = tools::packgen;

namespace {

// Rounds to the nearest bf16 value, ties to the even code, after a first rounding to float.
double bf16(double x) {
  const float f = static_cast<float>(x);
  uint32_t u = 0;
  std::memcpy(&u, &f, 4);
  // Adding 0x7FFF plus the lowest kept bit carries into the upper half above a midpoint, or at one
  // when the kept code is odd. 0x3F808000 becomes 0x3F80FFFF and is cut to 0x3F800000, while
  // 0x3F818000 becomes 0x3F820000.
  u = (u + 0x7FFFu + ((u >> 16) & 1u)) & 0xFFFF0000u;
  float r = 0;
  std::memcpy(&r, &u, 4);
  return r;
}

// The nearest E4M3 value of x (saturating at 448, ties to the even code) and the neighbouring
// code on x's other side (the same when x is a code or saturates).
std::pair<double, double> e4m3_pair(double x) {
  // The 127 finite magnitudes in ascending code order, built on first use. Code 0x7F is the NaN
  // and stays out, so the last entry is 448 and the binary search below has a sorted range.
  static const std::vector<double> grid = [] {
    std::vector<double> g;
    for (int c = 0; c < 0x7F; ++c) g.push_back(kernels::cpu::e4m3_to_float(static_cast<uint8_t>(c)));
    return g;
  }();
  const double a = std::min(std::fabs(x), 448.0);
  const size_t hi = static_cast<size_t>(std::lower_bound(grid.begin(), grid.end(), a) - grid.begin());
  size_t best = std::min(hi, grid.size() - 1), other = best;
  // An exact code skips this and keeps both results equal, which tells `decide` there is nothing
  // to turn. Otherwise the index is the code, so its parity settles a tie: 1.0625 lies midway
  // between 1.0 (code 56) and 1.125 (code 57) and goes to 1.0, with 1.125 as the other.
  if (hi > 0 && hi < grid.size() && grid[hi] != a) {
    const double below = a - grid[hi - 1], above = grid[hi] - a;
    best = below < above || (below == above && (hi - 1) % 2 == 0) ? hi - 1 : hi;
    other = best == hi ? hi - 1 : hi;
  }
  const double sign = x < 0 ? -1.0 : 1.0;
  return {sign * grid[best], sign * grid[other]};
}

// The same for E2M1 (saturating at 6).
std::pair<double, double> e2m1_pair(double x) {
  static const double grid[8] = {0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0};
  const double a = std::min(std::fabs(x), 6.0);
  int best = 0;
  for (int c = 1; c < 8; ++c) {
    const double d = std::fabs(a - grid[c]), e = std::fabs(a - grid[best]);
    // Codes are visited in ascending order, so on a tie the later one wins when its code is even.
    // 2.5 stays at 2.0 (code 4) because 3.0 is code 5, while 3.5 moves on to 4.0 (code 6).
    if (d < e || (d == e && c % 2 == 0)) best = c;
  }
  // The neighbour is the next code towards the input. An exact value or one saturated at 6 keeps
  // the same code twice.
  int other = best;
  if (a > grid[best] && best < 7) other = best + 1;
  if (a < grid[best] && best > 0) other = best - 1;
  const double sign = x < 0 ? -1.0 : 1.0;
  return {sign * grid[best], sign * grid[other]};
}

// The fp16 value of x (through float, round to nearest even) and its neighbour on x's other side.
std::pair<double, double> half_pair(double x) {
  const uint16_t h = kernels::cpu::float_to_half(static_cast<float>(x));
  const double r = kernels::cpu::half_to_float(h);
  // The comparison is with the double, not its float, so a value that only becomes exact through
  // float still gets a neighbour.
  if (r == x || !std::isfinite(r)) return {r, r};
  // With the sign removed, consecutive fp16 codes are consecutive magnitudes, so the neighbour is
  // one code up or down. Above the largest finite value the next code is infinity, which `decide`
  // refuses to turn to.
  const uint16_t m = h & 0x7FFFu, sign = h & 0x8000u;
  const bool up = std::fabs(x) > std::fabs(r);
  if (!up && m == 0) return {r, r};
  return {r, kernels::cpu::half_to_float(static_cast<uint16_t>(sign | (up ? m + 1 : m - 1)))};
}

// Root mean square of part of a row; a length of 0 means up to the end, and an empty row gives 0.
// The rounding functions use it as the floor against which they measure how near a midpoint is.
double row_rms(const std::vector<double>& x, size_t at = 0, size_t n = 0) {
  if (n == 0) n = x.size() - at;
  double ss = 0;
  for (size_t i = at; i < at + n; ++i) ss += x[i] * x[i];
  return n > 0 ? std::sqrt(ss / static_cast<double>(n)) : 0.0;
}

// RMS norm of the `n` values from `at`. The weight is indexed from 0 whatever `at` is, so all
// heads of a row share one head-wide norm; a null weight counts as ones. Having eps under the root
// keeps a row of zeros at zero instead of dividing by zero.
std::vector<double> rms(const std::vector<double>& x, const float* w, size_t at, size_t n, double eps) {
  double ss = 0;
  for (size_t i = 0; i < n; ++i) ss += x[at + i] * x[at + i];
  const double r = 1.0 / std::sqrt(ss / static_cast<double>(n) + eps);
  std::vector<double> y(n);
  for (size_t i = 0; i < n; ++i) y[i] = x[at + i] * r * (w != nullptr ? w[i] : 1.0);
  return y;
}

std::vector<double> rms(const std::vector<double>& x, const std::vector<float>& w, double eps) {
  return rms(x, w.empty() ? nullptr : w.data(), 0, x.size(), eps);
}

// The tanh approximation of GELU, where 0.79788 is sqrt(2 / pi).
double gelu(double t) { return 0.5 * t * (1.0 + std::tanh(0.7978845608 * (t + 0.044715 * t * t * t))); }

}  // namespace

std::vector<float> Gemma4Oracle::floats(const std::string& name) const {
  return packgen_floats(*spec_, name, "gemma4 oracle");
}

// Reads a tensor as a row-major matrix, one row per output.
Gemma4Oracle::Matrix Gemma4Oracle::matrix(const std::string& name, int64_t rows, int64_t cols) const {
  Matrix m;
  m.rows = rows;
  m.cols = cols;
  m.w = floats(name);
  // `product` walks the values by rows and columns with no bounds check, so a tensor of another
  // size has to stop here.
  if (static_cast<int64_t>(m.w.size()) != rows * cols) throw std::runtime_error("gemma4 oracle: shape of " + name);
  return m;
}

namespace {

// Matrix times vector, summed in double and multiplied by the matrix's scale once per output. `x`
// must hold at least `cols` values.
std::vector<double> product(const auto& m, const std::vector<double>& x) {
  std::vector<double> y(static_cast<size_t>(m.rows), 0.0);
  for (int64_t r = 0; r < m.rows; ++r) {
    const float* row = m.w.data() + r * m.cols;
    double acc = 0;
    for (int64_t c = 0; c < m.cols; ++c) acc += static_cast<double>(row[c]) * x[static_cast<size_t>(c)];
    y[static_cast<size_t>(r)] = acc * m.scale;
  }
  return y;
}

}  // namespace

// Decodes all expert blobs of one layer from the raw "experts" section into float matrices.
std::vector<Gemma4Oracle::Expert> Gemma4Oracle::experts(int32_t layer) const {
  const Gemma4Shape& s = shape_;
  const int32_t type = static_cast<size_t>(layer) < s.expert_types.size() ? s.expert_types[static_cast<size_t>(layer)] : 40;
  kernels::cpu::ActivationFormat f{};
  // Fills `f` with the row sizes, offsets and blob size for these widths. The pack builder asks
  // the same function when it writes the blobs, so both sides agree on where each matrix starts.
  kernels::cpu::check_native_experts(type, type, s.embd, s.expert_ff, &f, nullptr, 0.0f, type);
  const std::vector<uint8_t>* section = nullptr;
  std::string layout;
  for (const auto& [name, bytes] : spec_->sections) {
    if (name == "experts") section = &bytes;
    if (name == "experts.layout") layout.assign(bytes.begin(), bytes.end());
  }
  if (section == nullptr) throw std::runtime_error("gemma4 oracle: no experts section");
  // The layer's offset from its layout line "layer gate down offset bytes".
  uint64_t at = 0;
  {
    // The search goes to the first newline before it parses anything, which skips the header line.
    // After the last newline the scan finds no five numbers and the loop runs out.
    size_t line = 0;
    while ((line = layout.find('\n', line)) != std::string::npos) {
      ++line;
      int l = -1, g = 0, d = 0;
      unsigned long long off = 0, blob = 0;
      if (std::sscanf(layout.c_str() + line, "%d %d %d %llu %llu", &l, &g, &d, &off, &blob) == 5 && l == layer) {
        at = off;
        break;
      }
    }
  }
  // Decodes `rows` rows that each hold `stored` values, of which the first `cols` are kept;
  // `stored` may exceed `cols` where a row is padded to whole blocks.
  const auto decode = [&](const uint8_t* p, uint64_t row_bytes, int64_t rows, int64_t cols, int64_t stored) {
    Matrix m;
    m.rows = rows;
    m.cols = cols;
    m.w.assign(static_cast<size_t>(rows * cols), 0.0f);
    std::vector<float> row(static_cast<size_t>(stored));
    for (int64_t r = 0; r < rows; ++r) {
      if (type == 40)
        kernels::cpu::reference::nvfp4_to_float(p + r * row_bytes, row.data(), stored);
      else
        kernels::cpu::reference::mxfp8_to_float(p + r * row_bytes, row.data(), stored);
      std::copy(row.begin(), row.begin() + cols, m.w.begin() + r * cols);
    }
    return m;
  };
  std::vector<Expert> out;
  const int64_t E = s.embd, F = s.expert_ff;
  // NVFP4 blocks hold 64 values in 36 bytes, MXFP8 blocks 128 values in 132 bytes.
  const int64_t down_stored =
      static_cast<int64_t>(type == 40 ? f.down_row_bytes / 36 * 64 : f.down_row_bytes / 132 * 128);
  for (int32_t x = 0; x < s.experts; ++x) {
    const uint8_t* blob = section->data() + at + static_cast<uint64_t>(x) * f.blob_bytes;
    Expert e;
    e.gate = decode(blob, f.gate_row_bytes, F, E, E);
    e.up = decode(blob + f.up_offset, f.up_row_bytes, F, E, E);
    // The down rows are the ones whose stored width comes from their byte size: an NVFP4 row of 72
    // bytes is 72 / 36 * 64 = 128 values. Gate and up rows are read at exactly the embedding
    // width.
    e.down = decode(blob + f.down_offset, f.down_row_bytes, E, F, down_stored);
    if (type == 40) {
      // The blob's tail: the gate's, up's and down's tensor scales.
      float scales[3];
      // Copied bytewise, since the tail has no guaranteed float alignment. These scales multiply
      // whole products, so they go into the matrices' `scale` and not into each weight.
      std::memcpy(scales, blob + f.blob_bytes - f.tail_bytes, sizeof scales);
      e.gate.scale = scales[0];
      e.up.scale = scales[1];
      e.down.scale = scales[2];
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Loads all weights into one shared model. Copies of the oracle, which the searches below make for
// each trial, then share the weights and duplicate just the caches, counters and decision lists.
Gemma4Oracle::Gemma4Oracle(const Gemma4Shape& shape, const pg::PackSpec& spec, bool fp8_cache)
    : shape_(shape), spec_(&spec), fp8_(fp8_cache) {
  const Gemma4Shape& s = shape_;
  const int64_t E = s.embd, V = s.vocab, F = s.ff;
  auto model = std::make_shared<Model>();
  model->embd = floats("token_embd.weight");
  model->output_norm = floats("output_norm.weight");
  model->output = matrix("output.weight", V, E);
  for (int32_t i = 0; i < gemma4_layers(s); ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    Layer w;
    w.sliding = s.sliding[static_cast<size_t>(i)];
    // A global layer with this flag caches one row that serves as values and, once weighted and
    // rotated, as keys. Sliding layers keep both rows whatever the shape says.
    w.shared_kv = !w.sliding && s.k_eq_v;
    w.kv_heads = w.sliding ? s.kv_heads : s.kv_heads_full;
    w.head_dim = w.sliding ? s.head_dim : s.head_dim_full;
    // The number of element pairs that the rotary embedding turns. A sliding head of 256 turns all
    // 128 pairs; a global head of 512 at a partial factor of 0.25 turns 512 * 0.25 * 0.5 = 64 and
    // leaves the rest alone.
    w.rope_pairs = w.sliding ? w.head_dim / 2
                             : static_cast<int32_t>(static_cast<float>(w.head_dim) * s.partial_rotary * 0.5f);
    // 0 stands for no window, and `first_key` then starts at position 0.
    w.window = w.sliding ? s.window : 0;
    w.rope_base = w.sliding ? 10000.0 : 1000000.0;
    const int64_t Q = static_cast<int64_t>(s.heads) * w.head_dim, KV = static_cast<int64_t>(w.kv_heads) * w.head_dim;
    w.attn_norm = floats(p + "attn_norm.weight");
    w.q_norm = floats(p + "attn_q_norm.weight");
    w.k_norm = floats(p + "attn_k_norm.weight");
    w.post_attention_norm = floats(p + "post_attention_norm.weight");
    w.ffn_norm = floats(p + "ffn_norm.weight");
    w.post_ffw_norm = floats(p + "post_ffw_norm.weight");
    w.layer_scalar = floats(p + "layer_scalar").at(0);
    w.q = matrix(p + "attn_q.weight", Q, E);
    w.k = matrix(p + "attn_k.weight", KV, E);
    // The pack has no attn_v tensor for a layer whose keys are its values, so reading it
    // unconditionally would ask for an absent name.
    if (!w.shared_kv) w.v = matrix(p + "attn_v.weight", KV, E);
    w.o = matrix(p + "attn_output.weight", E, Q);
    w.gate = matrix(p + "ffn_gate.weight", F, E);
    w.up = matrix(p + "ffn_up.weight", F, E);
    w.down = matrix(p + "ffn_down.weight", E, F);
    if (s.experts > 0) {
      w.post_ffw_norm_1 = floats(p + "post_ffw_norm_1.weight");
      w.post_ffw_norm_2 = floats(p + "post_ffw_norm_2.weight");
      w.pre_ffw_norm_2 = floats(p + "pre_ffw_norm_2.weight");
      w.router = matrix(p + "ffn_gate_inp.weight", s.experts, E);
      w.experts = experts(i);
      w.expert_type = static_cast<size_t>(i) < s.expert_types.size() ? s.expert_types[static_cast<size_t>(i)] : 40;
    }
    model->layers.push_back(std::move(w));
  }
  if (s.a_layers > 0) {
    const int64_t A = s.a_embd, AF = s.a_ff, AH = s.a_heads;
    // Takes two rows of the main model's width side by side: a token's embedding, then a hidden
    // row.
    model->pre_proj = matrix("assistant.pre_proj.weight", A, 2 * E);
    model->post_proj = matrix("assistant.post_proj.weight", E, A);
    model->draft_head = matrix("assistant.head.weight", V, A);
    model->draft_norm = floats("assistant.output_norm.weight");
    // Each drafter layer reads the cache of the main model's last layer of its kind.
    int32_t last_sliding = -1, last_global = -1;
    // Each pass overwrites the index for its kind, so the loop leaves the last layer of either
    // kind, or -1 where the model has none.
    for (int32_t i = 0; i < gemma4_layers(s); ++i) (s.sliding[static_cast<size_t>(i)] ? last_sliding : last_global) = i;
    for (int32_t j = 0; j < s.a_layers; ++j) {
      const std::string p = "assistant.blk." + std::to_string(j) + ".";
      DraftLayer d;
      d.main = s.a_sliding[static_cast<size_t>(j)] ? last_sliding : last_global;
      if (d.main < 0) throw std::runtime_error("gemma4 oracle: no main layer for drafter layer " + std::to_string(j));
      // The drafter's queries are multiplied with the main layer's cached keys, so the head width
      // comes from that layer and not from the drafter's own shape.
      const int64_t D = model->layers[static_cast<size_t>(d.main)].head_dim;
      d.attn_norm = floats(p + "attn_norm.weight");
      d.q_norm = floats(p + "attn_q_norm.weight");
      d.post_attention_norm = floats(p + "post_attention_norm.weight");
      d.ffn_norm = floats(p + "ffn_norm.weight");
      d.post_ffw_norm = floats(p + "post_ffw_norm.weight");
      d.layer_scalar = floats(p + "layer_scalar").at(0);
      d.q = matrix(p + "attn_q.weight", AH * D, A);
      d.o = matrix(p + "attn_output.weight", A, AH * D);
      d.gate = matrix(p + "ffn_gate.weight", AF, A);
      d.up = matrix(p + "ffn_up.weight", AF, A);
      d.down = matrix(p + "ffn_down.weight", A, AF);
      model->draft_layers.push_back(std::move(d));
    }
  }
  model_ = std::move(model);
  // Must follow the assignment of the model, because the caches are sized by its layer count.
  reset();
}

// Runs the drafter on one token and returns its logits. It reads the main model's caches without
// adding to them and leaves the position alone, but replaces the hidden row with its own projected
// output, so consecutive calls form a chain of drafted tokens.
std::vector<double> Gemma4Oracle::draft_step(int32_t token) {
  const Model& m = *model_;
  const double eps = 1e-6;
  const size_t E = static_cast<size_t>(shape_.embd);
  if (m.draft_layers.empty() || draft_row_.size() != E)
    throw std::logic_error("gemma4 oracle: a draft step without a drafter or a hidden row");
  // Clearing the path flag selects the window's chunked attention read. Numbering restarts at 0
  // for each step, so a decision index noted in one run names the same rounding when the step is
  // repeated.
  prompt_ = false;
  decisions_ = 0;
  near_.clear();
  closest_ = Decision{};
  // The input row: the token's embedding times 16, then the hidden row.
  std::vector<double> in(2 * E);
  for (size_t i = 0; i < E; ++i) in[i] = 16.0 * m.embd[static_cast<size_t>(token) * E + i];
  std::copy(draft_row_.begin(), draft_row_.end(), in.begin() + static_cast<std::ptrdiff_t>(E));
  layer_ = 0;
  std::vector<double> x = product(m.pre_proj, bf16_row(std::move(in)));
  // The newest cached position. At least one must have been run, since with no keys the weighted
  // mean would divide zero by zero.
  const int64_t last = position_ - 1;
  for (size_t j = 0; j < m.draft_layers.size(); ++j) {
    const DraftLayer& d = m.draft_layers[j];
    const Layer& w = m.layers[static_cast<size_t>(d.main)];
    const Cache& c = caches_[static_cast<size_t>(d.main)];
    layer_ = static_cast<int32_t>(j);
    // How many query heads share one key head; `h / group` then picks the key head, for example 4
    // heads over 2 key heads give 0, 0, 1, 1.
    const int32_t H = shape_.a_heads, D = w.head_dim, group = H / w.kv_heads;
    const std::vector<double> q = product(d.q, bf16_row(rms(x, d.attn_norm, eps)));
    // The queries at p over the keys up to p - 1: a layer whose keys are its values derives all
    // of them, as a window derives those before its own row.
    std::vector<std::vector<double>> derived;
    // Stays empty for a layer with stored keys, and `head_read` then takes the keys from the
    // cache. The derivation also takes decision numbers, so it has to keep its place before the
    // heads are read.
    if (w.shared_kv) derived = derived_keys(w, c, first_key(w, last), last + 1);
    std::vector<double> out(static_cast<size_t>(H * D));
    for (int32_t h = 0; h < H; ++h) {
      std::vector<double> qh = rms(q, d.q_norm.data(), static_cast<size_t>(h * D), static_cast<size_t>(D), eps);
      // The query is rotated for the position after the last key. That position does not advance
      // over a chain of drafts, so each drafted token asks from the same place.
      rotate(qh, w, position_);
      const std::vector<double> o = head_read(w, c, qh, h / group, last, derived);
      std::copy(o.begin(), o.end(), out.begin() + h * D);
    }
    const std::vector<double> an = rms(product(d.o, bf16_row(std::move(out))), d.post_attention_norm, eps);
    for (size_t i = 0; i < x.size(); ++i) x[i] += an[i];
    const std::vector<double> fin = bf16_row(rms(x, d.ffn_norm, eps));
    const std::vector<double> g = product(d.gate, fin), u = product(d.up, fin);
    std::vector<double> act(g.size());
    for (size_t i = 0; i < g.size(); ++i) act[i] = gelu(g[i]) * u[i];
    const std::vector<double> fn = rms(product(d.down, bf16_row(std::move(act))), d.post_ffw_norm, eps);
    // The scalar multiplies the running row together with the new part, not just the layer's own
    // contribution.
    for (size_t i = 0; i < x.size(); ++i) x[i] = d.layer_scalar * (x[i] + fn[i]);
  }
  // Layer -1 marks the decisions that follow as the head's; the searches and `closest_tie` test
  // for it.
  layer_ = -1;
  const std::vector<double> z = bf16_row(rms(x, m.draft_norm, eps));
  std::vector<double> logits = product(m.draft_head, z);
  draft_row_ = product(m.post_proj, z);
  // Turned decisions and adopted values hold for a single step. Left in place, their indices would
  // hit unrelated roundings of the next one.
  turns_.clear();
  adopt_.clear();
  return logits;
}

// Returns to an empty sequence and keeps the weights. The caches are indexed by position, so the
// position must go back to 0 together with them.
void Gemma4Oracle::reset() {
  caches_.assign(model_->layers.size(), Cache{});
  piece_ = 0;
  row_decisions_.assign(model_->layers.size(), {});
  position_ = 0;
}

// Rotates one head's row in place for a position. Element i pairs with element i + D / 2, and the
// frequencies divide by the full head width even when just the first pairs turn.
void Gemma4Oracle::rotate(std::vector<double>& h, const Layer& w, int64_t pos) {
  const int32_t D = w.head_dim;
  for (int32_t i = 0; i < w.rope_pairs; ++i) {
    const double a = static_cast<double>(pos) * std::pow(w.rope_base, -2.0 * i / static_cast<double>(D));
    const double x0 = h[static_cast<size_t>(i)], x1 = h[static_cast<size_t>(i + D / 2)];
    h[static_cast<size_t>(i)] = x0 * std::cos(a) - x1 * std::sin(a);
    h[static_cast<size_t>(i + D / 2)] = x1 * std::cos(a) + x0 * std::sin(a);
  }
}

// The first position a query at `p` may read, its own included in the window: with a window of 32,
// position 40 reads 9 to 40, and position 31 still starts at 0.
int64_t Gemma4Oracle::first_key(const Layer& w, int64_t p) {
  return w.window > 0 && p >= w.window ? p - w.window + 1 : 0;
}

// Attention of one position: it appends this position's keys and values to the cache, then reads
// the cache with each query head. The row must land at index `p`, so each layer calls this once
// per position, in order.
std::vector<double> Gemma4Oracle::attention(const Layer& w, Cache& c, const std::vector<double>& in) {
  const int32_t H = shape_.heads, KVH = w.kv_heads, D = w.head_dim;
  const double eps = 1e-6;
  const int64_t p = position_;
  const std::vector<double> q = product(w.q, in), k = product(w.k, in);
  std::vector<double> v = w.shared_kv ? std::vector<double>{} : product(w.v, in);
  // The cache rows of this position: keys ready to use (fp16 where they are derived), values.
  std::vector<double> keys(static_cast<size_t>(KVH * D)), values(static_cast<size_t>(KVH * D));
  // The decision that rounded each value of the stored row.
  std::vector<int64_t>& decided = row_decisions_[static_cast<size_t>(layer_)];
  // One entry per value of the row that `stored_row` returns, in the same layout: the values alone
  // for a shared layer, otherwise keys and then values. With one key head of 256, value 3 of an
  // unshared layer is entry 259.
  decided.assign(static_cast<size_t>((w.shared_kv ? 1 : 2) * KVH * D), 0);
  // Records the numbers that the next `cache_row` call will use. It must come directly before that
  // call and relies on `cache_row` using exactly one number per element; a decision made in
  // between would shift all of the entries.
  const auto note_row = [&](size_t at) {
    for (int32_t e = 0; e < D; ++e) decided[at + static_cast<size_t>(e)] = decisions_ + e;
  };
  for (int32_t h = 0; h < KVH; ++h) {
    if (w.shared_kv) {
      note_row(static_cast<size_t>(h * D));
      const std::vector<double> stored =
          cache_row(rms(k, nullptr, static_cast<size_t>(h * D), static_cast<size_t>(D), eps));
      // The cached row is normed without weight or rotation; the key is computed from its already
      // rounded values, so a rounding turned in the cache also moves the key.
      std::vector<double> key(stored);
      for (int32_t e = 0; e < D; ++e) key[static_cast<size_t>(e)] = stored[static_cast<size_t>(e)] * w.k_norm[static_cast<size_t>(e)];
      rotate(key, w, p);
      key = half_row(std::move(key), "a derived key");
      for (int32_t e = 0; e < D; ++e) {
        keys[static_cast<size_t>(h * D + e)] = key[static_cast<size_t>(e)];
        values[static_cast<size_t>(h * D + e)] = stored[static_cast<size_t>(e)];
      }
    } else {
      // Here weight and rotation are applied before the value is cached, so a stored key already
      // belongs to its position and is not rotated again when it is read.
      std::vector<double> key = rms(k, w.k_norm.data(), static_cast<size_t>(h * D), static_cast<size_t>(D), eps);
      rotate(key, w, p);
      note_row(static_cast<size_t>(h * D));
      key = cache_row(std::move(key));
      note_row(static_cast<size_t>((KVH + h) * D));
      const std::vector<double> val =
          cache_row(rms(v, nullptr, static_cast<size_t>(h * D), static_cast<size_t>(D), eps));
      std::copy(key.begin(), key.end(), keys.begin() + h * D);
      std::copy(val.begin(), val.end(), values.begin() + h * D);
    }
  }
  // Appended before the read, because a position attends to itself as well.
  c.keys.push_back(std::move(keys));
  c.values.push_back(std::move(values));
  const int64_t first = first_key(w, p);
  // A window derives the keys of a layer whose keys are its values again at every step, from the
  // cached values of every position it reads: its own roundings of them.
  std::vector<std::vector<double>> derived;
  // Covers the positions before `p`. The key of `p` was derived above and is the one element
  // `head_read` still takes from the cache.
  if (w.shared_kv && !prompt_) derived = derived_keys(w, c, first, p);
  std::vector<double> out(static_cast<size_t>(H * D), 0.0);
  for (int32_t h = 0; h < H; ++h) {
    std::vector<double> qh = rms(q, w.q_norm.data(), static_cast<size_t>(h * D), static_cast<size_t>(D), eps);
    rotate(qh, w, p);
    // The prompt path rounds its queries to float and then to fp16; a window's queries stay in
    // double here.
    if (prompt_) {
      for (double& x : qh) x = static_cast<float>(x);
      qh = half_row(std::move(qh), "an fp16 query");
    }
    const std::vector<double> o = head_read(w, c, qh, h / (H / KVH), p, derived);
    std::copy(o.begin(), o.end(), out.begin() + h * D);
  }
  return product(w.o, prompt_ ? fp8_row(out) : bf16_row(out));
}

// Rebuilds the keys of positions `first` to `end` - 1 from cached values, each weighted and
// rotated for its own position. Entry 0 belongs to `first`, not to position 0. Meant for layers
// that cache one shared row, as the stored values of other layers are not their keys.
std::vector<std::vector<double>> Gemma4Oracle::derived_keys(const Layer& w, const Cache& c, int64_t first,
                                                            int64_t end) {
  const int32_t KVH = w.kv_heads, D = w.head_dim;
  std::vector<std::vector<double>> derived;
  for (int64_t j = first; j < end; ++j) {
    std::vector<double> all(static_cast<size_t>(KVH * D));
    for (int32_t h = 0; h < KVH; ++h) {
      std::vector<double> key(static_cast<size_t>(D));
      for (int32_t e = 0; e < D; ++e)
        key[static_cast<size_t>(e)] =
            c.values[static_cast<size_t>(j)][static_cast<size_t>(h * D + e)] * w.k_norm[static_cast<size_t>(e)];
      rotate(key, w, j);
      key = half_row(std::move(key), "a derived key");
      std::copy(key.begin(), key.end(), all.begin() + h * D);
    }
    derived.push_back(std::move(all));
  }
  return derived;
}

// One query head's read of the cache: the softmax-weighted mean of key head `g`'s values over the
// positions up to `p`. It follows a chunked and tiled order because the rounded weights depend on
// which maximum they are taken against.
std::vector<double> Gemma4Oracle::head_read(const Layer& w, const Cache& c, const std::vector<double>& qh, int32_t g,
                                            int64_t p, const std::vector<std::vector<double>>& derived) {
  const int32_t D = w.head_dim, H = shape_.heads, KVH = w.kv_heads;
  const int64_t first = first_key(w, p);
  std::vector<double> scores;
  for (int64_t j = first; j <= p; ++j) {
    const size_t at = static_cast<size_t>(j - first);
    // The derived keys take precedence where they reach; past their end, or when there are none,
    // the cached key is used.
    const std::vector<double>& kr = at < derived.size() ? derived[at] : c.keys[static_cast<size_t>(j)];
    double sc = 0;
    // The score is the plain dot product with no division by sqrt(D); the learned query and key
    // norms set its size.
    for (int32_t e = 0; e < D; ++e) sc += qh[static_cast<size_t>(e)] * kr[static_cast<size_t>(g * D + e)];
    scores.push_back(sc);
  }
  // The key range splits into chunks (16 positions below a span of 960, else a multiple of
  // 32), each read in tiles of 16 positions with a running maximum: the weights that multiply
  // the values go through fp16, the sums they are divided by do not. The chunks then merge. A
  // prompt row reads its whole range as one chunk, in the tiles of its block of R / group rows
  // of the piece (R = 128 for heads of 256, 64 for heads of 512): they start at the first key
  // of the block's first row.
  const int64_t span = p - first;
  // A span of 1000 gives ((1064 >> 6) + 31) & ~31 = 47 & ~31 = 32 positions per chunk, and a span
  // of 2048 gives 64.
  const int64_t len = prompt_ ? span + 1 : span < 960 ? 16 : ((((span + 64) >> 6) + 31) & ~int64_t{31});
  int64_t origin = first;
  if (prompt_) {
    // For heads of 256, two queries per key head, a piece starting at 0 and a window of 32,
    // position 100 falls in the block of 64 rows that starts at 64. Tiles then start at 33, 49, 65
    // and so on, though position 100 itself reads from 69.
    const int64_t rows = (D == 256 ? 128 : 64) / (H / KVH), q0 = piece_ + (p - piece_) / rows * rows;
    origin = w.window > 0 && q0 >= w.window ? q0 - w.window + 1 : 0;
  }
  std::vector<double> num(static_cast<size_t>(D), 0.0);
  double den = 0, top = -std::numeric_limits<double>::infinity();
  std::vector<std::pair<double, double>> chunk_ml;
  std::vector<std::vector<double>> chunk_o;
  for (int64_t c0 = first; c0 <= p; c0 += len) {
    const int64_t c1 = std::min(c0 + len, p + 1);
    double m = -std::numeric_limits<double>::infinity(), l = 0;
    std::vector<double> o(static_cast<size_t>(D), 0.0);
    for (int64_t tile = prompt_ ? origin : c0; tile < c1; tile += 16) {
      // Clips the tile to the keys this row reads. Tiles wholly before its first key come out
      // empty and are skipped; the first real one may be partial.
      const int64_t t0 = std::max(tile, c0), t1 = std::min(tile + 16, c1);
      if (t0 >= t1) continue;
      double mn = m;
      // Scores move to base 2, since exp(s) equals 2^(s * log2(e)), and the maximum takes in the
      // whole tile before any of its weights is formed.
      for (int64_t j = t0; j < t1; ++j) mn = std::max(mn, scores[static_cast<size_t>(j - first)] * M_LOG2E);
      // Rescales the sums so far to the new maximum: when it rises from 2 to 5 they shrink by
      // 2^-3. The first tile has no earlier maximum, so its factor is set to 0 rather than
      // computed from minus infinity.
      const double alpha = m == -std::numeric_limits<double>::infinity() ? 0.0 : std::exp2(m - mn);
      m = mn;
      l *= alpha;
      for (double& x : o) x *= alpha;
      for (int64_t j = t0; j < t1; ++j) {
        const double pj = std::exp2(scores[static_cast<size_t>(j - first)] * M_LOG2E - m);
        // The divisor collects the unrounded weight while the values are multiplied by the fp16
        // one, so the weights applied need not sum to exactly one.
        l += pj;
        const auto [pr, pother] = half_pair(pj);
        const double ph = decide(pj, pr, pother, 0.0, "an fp16 attention weight");
        const std::vector<double>& vr = c.values[static_cast<size_t>(j)];
        for (int32_t e = 0; e < D; ++e) o[static_cast<size_t>(e)] += ph * vr[static_cast<size_t>(g * D + e)];
      }
    }
    chunk_ml.emplace_back(m * M_LN2, l);
    chunk_o.push_back(std::move(o));
    top = std::max(top, m * M_LN2);
  }
  // Chunks were summed against their own maxima. Scaling each by exp(its maximum - the overall
  // one) puts them on one footing, with a factor of at most 1 and exactly 1 for the leading chunk.
  for (size_t k = 0; k < chunk_o.size(); ++k) {
    const double wc = std::exp(chunk_ml[k].first - top);
    den += wc * chunk_ml[k].second;
    for (int32_t e = 0; e < D; ++e) num[static_cast<size_t>(e)] += wc * chunk_o[k][static_cast<size_t>(e)];
  }
  std::vector<double> out(static_cast<size_t>(D));
  for (int32_t e = 0; e < D; ++e) out[static_cast<size_t>(e)] = num[static_cast<size_t>(e)] / den;
  return out;
}

// The routed experts of one row: picks the `experts_used` experts with the highest router logits
// and sums their outputs by a softmax over the chosen ones.
std::vector<double> Gemma4Oracle::moe(const Layer& w, const std::vector<double>& x) {
  const double eps = 1e-6;
  const int32_t k = shape_.experts_used;
  // The router reads the rows as float, RMS-normed without a weight.
  std::vector<double> normed = rms(x, nullptr, 0, x.size(), eps);
  for (double& v : normed) v = static_cast<float>(v);
  const std::vector<double> logits = product(w.router, normed);
  std::vector<int32_t> order(logits.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
  // The sort is stable, so of equal logits the lower expert index comes first.
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return logits[static_cast<size_t>(a)] > logits[static_cast<size_t>(b)]; });
  // Keeps the smallest gap between the last expert chosen and the first one left out, over the
  // layers of a step. The choice itself is not a numbered decision and cannot be turned. With all
  // experts in use there is no such gap.
  if (static_cast<size_t>(k) < order.size())
    route_margin_ = std::min(route_margin_, logits[static_cast<size_t>(order[static_cast<size_t>(k - 1)])] -
                                                logits[static_cast<size_t>(order[static_cast<size_t>(k)])]);
  double top = logits[static_cast<size_t>(order[0])], total = 0;
  std::vector<double> weights(static_cast<size_t>(k));
  // Taking the highest logit off first keeps the exponentials at or below 1. Logits of 2 and 1
  // give 1 and 0.368, which become shares of 0.731 and 0.269 once divided by the total.
  for (int32_t j = 0; j < k; ++j) total += (weights[static_cast<size_t>(j)] = std::exp(logits[static_cast<size_t>(order[static_cast<size_t>(j)])] - top));
  std::vector<double> in(x.size());
  // Reuses the router's normed row, already rounded to float, instead of norming again; only the
  // weight is the experts' own.
  for (size_t i = 0; i < x.size(); ++i) in[i] = normed[i] * w.pre_ffw_norm_2[i];
  in = expert_input(w, std::move(in));
  std::vector<double> sum(x.size(), 0.0);
  for (int32_t j = 0; j < k; ++j) {
    const std::vector<double> y = expert_out(w, order[static_cast<size_t>(j)], in);
    for (size_t i = 0; i < y.size(); ++i) sum[i] += weights[static_cast<size_t>(j)] / total * y[i];
  }
  return sum;
}

// A prompt-path row's experts: MXFP8 ones take MXFP8 rows in and fp16 hidden rows in MXFP8 out,
// NVFP4 ones two-term NVFP4 rows in and out (float hidden rows); a window's q8_1 rows.
std::vector<double> Gemma4Oracle::expert_input(const Layer& w, std::vector<double> in) {
  if (prompt_ && w.expert_type == 46) return mxfp8_row(std::move(in));
  if (prompt_ && w.expert_type == 40) return fp4_two_row(std::move(in));
  return q8_1_row(in);
}

// One expert's gated feed-forward on a row that `expert_input` has already rounded. The hidden row
// is rounded once more before the down product, in the format of the path and the expert type.
std::vector<double> Gemma4Oracle::expert_out(const Layer& w, int32_t expert, const std::vector<double>& in) {
  const Expert& e = w.experts.at(static_cast<size_t>(expert));
  const std::vector<double> g = product(e.gate, in), u = product(e.up, in);
  std::vector<double> act(g.size());
  for (size_t i = 0; i < g.size(); ++i) act[i] = gelu(g[i]) * u[i];
  if (!prompt_) return product(e.down, q8_1_row(act));
  // Two roundings in a row: first to fp16, then the fp16 values to MXFP8, each with its own
  // decision numbers.
  if (w.expert_type == 46) return product(e.down, mxfp8_row(half_row(std::move(act), "an fp16 hidden value")));
  return product(e.down, fp4_two_row(std::move(act)));
}

// Runs a single expert on a given row, outside any step. Caches and position stay as they are, but
// the path flag and layer change and the decision counter runs on from its last value.
std::vector<double> Gemma4Oracle::expert_row(int32_t layer, int32_t expert, const std::vector<double>& in,
                                             bool prompt_path) {
  prompt_ = prompt_path;
  layer_ = layer;
  const Layer& w = model_->layers.at(static_cast<size_t>(layer));
  return expert_out(w, expert, expert_input(w, in));
}

std::vector<double> Gemma4Oracle::step(int32_t token, bool prompt_path) {
  const size_t E = static_cast<size_t>(shape_.embd);
  x_.assign(E, 0.0);
  for (size_t i = 0; i < E; ++i) x_[i] = 16.0 * model_->embd[static_cast<size_t>(token) * E + i];
  return run(prompt_path);
}

// Starts from a ready input row instead of a token. The values are taken as they are, without the
// factor of 16 that `step` puts on an embedding.
std::vector<double> Gemma4Oracle::step_row(const std::vector<float>& row, bool prompt_path) {
  x_.assign(row.begin(), row.end());
  return run(prompt_path);
}

// Turns the per-layer snapshots on or off; either way the ones held so far are dropped.
void Gemma4Oracle::keep_layer_starts(bool keep) {
  keep_starts_ = keep;
  starts_.clear();
}

// The state just before `layer` ran, or null when no snapshot exists. Layer 0 has none, because
// the state before the step already serves for it, so layer n sits at index n - 1.
const Gemma4Oracle* Gemma4Oracle::layer_start(int32_t layer) const {
  return layer >= 1 && static_cast<size_t>(layer) <= starts_.size() ? starts_[static_cast<size_t>(layer - 1)].get()
                                                                     : nullptr;
}

// Takes the row in `x_` through the layers from `first_layer` on and through the head, then
// advances the position. A start above 0 continues from a snapshot whose earlier layers have
// already run.
std::vector<double> Gemma4Oracle::run(bool prompt_path, int32_t first_layer) {
  prompt_ = prompt_path;
  const auto rows_in = [&](std::vector<double> x) { return prompt_ ? fp8_row(std::move(x)) : bf16_row(std::move(x)); };
  const Gemma4Shape& s = shape_;
  const Model& m = *model_;
  const double eps = 1e-6;
  const size_t E = static_cast<size_t>(s.embd);
  // A resumed run must keep the counter and the notes of the layers before it; restarting the
  // count would give the remaining roundings wrong numbers.
  if (first_layer == 0) {
    route_margin_ = std::numeric_limits<double>::infinity();
    decisions_ = 0;
    near_.clear();
    closest_ = Decision{};
  }
  for (size_t l = static_cast<size_t>(first_layer); l < m.layers.size(); ++l) {
    layer_ = static_cast<int32_t>(l);
    if (keep_starts_ && l >= 1) {
      // Drops snapshots of this layer and later ones left from an earlier step, so that the new
      // one lands at index l - 1.
      starts_.resize(l - 1);
      auto at = std::make_shared<Gemma4Oracle>(*this);
      // The callback may refer to local variables of the search that set it, which a snapshot can
      // outlive.
      at->end_early_ = nullptr;
      starts_.push_back(std::move(at));
    }
    const Layer& w = m.layers[l];
    const std::vector<double> a = attention(w, caches_[l], rows_in(rms(x_, w.attn_norm, eps)));
    const std::vector<double> an = rms(a, w.post_attention_norm, eps);
    for (size_t i = 0; i < E; ++i) x_[i] += an[i];
    // NVFP4 rows apply just to the prompt path of a model whose MLP is NVFP4; the window path
    // reads bf16 rows for either weight format.
    const auto mlp_rows = [&](std::vector<double> r) {
      return prompt_ && s.mlp_nvfp4 ? fp4_row(std::move(r)) : rows_in(std::move(r));
    };
    const std::vector<double> in = mlp_rows(rms(x_, w.ffn_norm, eps));
    const std::vector<double> g = product(w.gate, in), u = product(w.up, in);
    std::vector<double> act(g.size());
    for (size_t i = 0; i < g.size(); ++i) act[i] = gelu(g[i]) * u[i];
    std::vector<double> f = product(w.down, mlp_rows(act));
    if (s.experts > 0) {
      // The experts read the row after attention, as the dense MLP does, not the MLP's output.
      // Each branch gets its own norm, and the sum then passes through the common one.
      const std::vector<double> e = moe(w, x_);
      const std::vector<double> f1 = rms(f, w.post_ffw_norm_1, eps), f2 = rms(e, w.post_ffw_norm_2, eps);
      for (size_t i = 0; i < E; ++i) f[i] = f1[i] + f2[i];
    }
    const std::vector<double> fn = rms(f, w.post_ffw_norm, eps);
    for (size_t i = 0; i < E; ++i) x_[i] = w.layer_scalar * (x_[i] + fn[i]);
    // An abandoned run returns an empty row with the position not advanced and later layers'
    // caches not filled, so the caller has to discard this oracle.
    if (end_early_ && end_early_(static_cast<int32_t>(l))) {
      turns_.clear();
      adopt_.clear();
      return {};
    }
  }
  layer_ = -1;
  // Kept unrounded; the output product below reads a bf16 copy of it.
  hidden_ = rms(x_, m.output_norm, eps);
  std::vector<double> logits = product(m.output, bf16_row(hidden_));
  // The soft cap keeps logits within 30 of zero: a raw 30 becomes 30 * tanh(1), about 22.85.
  for (double& v : logits) v = 30.0 * std::tanh(v / 30.0);
  ++position_;
  turns_.clear();
  adopt_.clear();
  return logits;
}

// Settles one rounding of `x` between its nearest code `r` and the neighbour `other`. It returns
// `r` unless the value lies within kNoise of the midpoint and this number was asked to be turned.
// `floor` is the smallest size the distance is measured against, and `what` is kept by pointer, so
// it should be a string literal.
double Gemma4Oracle::decide(double x, double r, double other, double floor, const char* what) {
  // Counted before any early return, so that an exact value takes a number too and the numbering
  // does not depend on which values happen to be exact.
  const int64_t at = decisions_++;
  if (other == r || !std::isfinite(other) || !std::isfinite(r)) return r;
  // For 1.0624 between 1.0 and 1.125 the midpoint is 1.0625, so the margin is 0.0001 / 1.0624,
  // about 9.4e-5, and the step about 0.118.
  const double margin = std::fabs(x - 0.5 * (r + other)) / std::max(std::fabs(x), floor);
  const double step = std::fabs(other - r) / std::max(std::fabs(x), floor);
  if (margin < closest_.margin) closest_ = {at, layer_, what, margin, step};
  if (margin >= kNoise) return r;
  near_.push_back({at, layer_, what, margin, step});
  // The request is honoured here alone, past the noise test, so a turn aimed at a clear rounding
  // has no effect.
  return std::find(turns_.begin(), turns_.end(), at) != turns_.end() ? other : r;
}

std::vector<double> Gemma4Oracle::bf16_row(std::vector<double> x) {
  // A value much smaller than its row is usually the remainder of larger terms, so its error goes
  // with the row's size. Measuring against the row's RMS counts such a value as near a midpoint
  // when that error could carry it across.
  const double floor = row_rms(x);
  for (double& v : x) {
    // The two bf16 neighbours of the float value.
    const float f = static_cast<float>(v);
    uint32_t u = 0;
    std::memcpy(&u, &f, 4);
    // Cutting the low half gives the neighbour towards zero, and adding one to the upper half the
    // one away from it, for either sign. The nearest value is one of the two and the other becomes
    // the alternative.
    const uint32_t lo_bits = u & 0xFFFF0000u, hi_bits = lo_bits + 0x10000u;
    float lo = 0, hi = 0;
    std::memcpy(&lo, &lo_bits, 4);
    std::memcpy(&hi, &hi_bits, 4);
    const double r = bf16(v);
    v = decide(v, r, r == lo ? hi : lo, floor, "a bf16 product row");
  }
  return x;
}

std::vector<double> Gemma4Oracle::half_row(std::vector<double> x, const char* what) {
  const double floor = row_rms(x);
  for (double& v : x) {
    const auto [r, other] = half_pair(v);
    v = decide(v, r, other, floor, what);
  }
  return x;
}

// Rounds a row for the cache, to E4M3 or fp16 as the oracle was built. Values handed over by
// `adopt_next` replace the rounding where they are plausible; each element uses one decision
// number either way, which `attention` counts on.
std::vector<double> Gemma4Oracle::cache_row(std::vector<double> x) {
  const double floor = row_rms(x);
  const auto code = [&](double v) { return fp8_ ? e4m3_pair(v).first : half_pair(v).first; };
  for (double& v : x) {
    // A value the engine's row holds where this one lies within float error of a code boundary:
    // taken when some value that near rounds to it (tiny values span several fp16 codes).
    const auto taken = std::find_if(adopt_.begin(), adopt_.end(), [&](const auto& a) { return a.first == decisions_; });
    if (taken != adopt_.end()) {
      // Rounds the value moved down and up by the noise. The engine's value is accepted when it
      // lies between the two results and they differ, so a value far from any code boundary cannot
      // be overridden.
      const double d = kNoise * std::max(std::fabs(v), floor), lo = code(v - d), hi = code(v + d);
      if (std::min(lo, hi) <= taken->second && taken->second <= std::max(lo, hi) && lo != hi) {
        const double margin = std::fabs(v - 0.5 * (code(v) + taken->second)) / std::max(std::fabs(v), floor);
        // Takes the number that `decide` would have taken. The step of 0 is not divided by later,
        // since `step_as` leaves cache values out of the candidates it sorts by margin over step.
        near_.push_back({decisions_++, layer_, fp8_ ? "an E4M3 cache value" : "an fp16 cache value", margin, 0.0});
        v = taken->second;
        continue;
      }
    }
    const auto [r, other] = fp8_ ? e4m3_pair(v) : half_pair(v);
    v = decide(v, r, other, floor, fp8_ ? "an E4M3 cache value" : "an fp16 cache value");
  }
  return x;
}

// q8_1 blocks of 32: codes round(u / d) (halves away from zero) with d = amax / 127 in float,
// read back with d as fp16.
std::vector<double> Gemma4Oracle::q8_1_row(const std::vector<double>& x) {
  std::vector<double> y(x.size(), 0.0);
  for (size_t b = 0; b < x.size(); b += 32) {
    const size_t end = std::min(b + 32, x.size());
    float amax = 0;
    for (size_t i = b; i < end; ++i) amax = std::max(amax, std::fabs(static_cast<float>(x[i])));
    if (amax == 0) {
      // A block of zeros still uses up one number for its scale and one per code, as many as a
      // block with values, so the numbers after it stay put.
      decisions_ += static_cast<int64_t>(end - b) + 1;
      continue;
    }
    const float d = amax / 127.0f;
    const auto [dr, dother] = half_pair(d);
    const double dh = decide(d, dr, dother, 0.0, "a q8_1 block scale");
    std::vector<double> t(end - b);
    // The codes are formed with the float scale, but the values are read back with its fp16
    // rounding, so even an exact code can come back slightly off.
    for (size_t i = b; i < end; ++i) t[i - b] = static_cast<float>(x[i]) / d;
    const double floor = row_rms(t);
    for (size_t i = b; i < end; ++i) {
      const double ti = t[i - b], below = std::floor(ti);
      const double r = std::clamp(std::round(ti), -127.0, 127.0);
      // The alternative is the integer on the value's other side: -2.5 rounds to -3 and may turn
      // to -2. At the largest magnitude the clamp makes both equal, and `decide` then leaves the
      // code alone.
      const double other = std::clamp(r == below ? below + 1 : below, -127.0, 127.0);
      y[i] = decide(ti, r, other, floor, "a q8_1 code") * dh;
    }
  }
  return y;
}

// A row as the prompt products read it: E4M3 codes of the values over one float scale, the
// row's largest magnitude / 448 (a zero row stays zero).
std::vector<double> Gemma4Oracle::fp8_row(std::vector<double> x) {
  float amax = 0;
  for (double v : x) amax = std::max(amax, std::fabs(static_cast<float>(v)));
  // Maps the row's largest magnitude to 448, the top E4M3 value, so no value saturates by more
  // than float rounding.
  const float scale = amax / 448.0f;
  std::vector<double> t(x.size(), 0.0);
  for (size_t i = 0; i < x.size(); ++i) t[i] = scale > 0 ? static_cast<float>(x[i]) / scale : 0.0f;
  const double floor = row_rms(t);
  for (size_t i = 0; i < x.size(); ++i) {
    const auto [r, other] = e4m3_pair(t[i]);
    x[i] = decide(t[i], r, other, floor, "an FP8 product row") * scale;
  }
  return x;
}

// A row as the MXFP8 prompt products read it: per 32 values a power-of-two scale, the smallest
// at least their largest magnitude / 448, and E4M3 codes of the values over it.
std::vector<double> Gemma4Oracle::mxfp8_row(std::vector<double> x) {
  for (size_t g = 0; g < x.size(); g += 32) {
    const size_t end = std::min(g + 32, x.size());
    float m = 0;
    for (size_t i = g; i < end; ++i) m = std::max(m, std::fabs(static_cast<float>(x[i])));
    if (m == 0) {
      for (size_t i = g; i < end; ++i) x[i] = 0;
      // Keeps the count equal to that of a group with values. No extra number is taken for the
      // scale, because the power of two below does not go through `decide`.
      decisions_ += static_cast<int64_t>(end - g);
      continue;
    }
    // A largest magnitude of 500 gives 500 / 448 = 1.116, rounded up to a scale of 2, so the top
    // value is coded as 250; exactly 448 keeps a scale of 1.
    const double scale = std::exp2(std::ceil(std::log2(static_cast<double>(m / 448.0f))));
    std::vector<double> t(end - g);
    for (size_t i = g; i < end; ++i) t[i - g] = static_cast<float>(x[i]) / scale;
    const double floor = row_rms(t);
    for (size_t i = g; i < end; ++i) {
      const auto [r, other] = e4m3_pair(t[i - g]);
      x[i] = decide(t[i - g], r, other, floor, "an MXFP8 row") * scale;
    }
  }
  return x;
}

// A row as the NVFP4 prompt products read it: a float row scale (largest magnitude / 2688),
// per 16 values an E4M3 scale of their largest magnitude / 6 over it, E2M1 codes of the values
// over the product of both.
std::vector<double> Gemma4Oracle::fp4_row(std::vector<double> x) {
  float amax = 0;
  for (double v : x) amax = std::max(amax, std::fabs(static_cast<float>(v)));
  // 2688 is 448 * 6, the largest block scale times the largest code, so the row's largest
  // magnitude still fits.
  const float global = amax / 2688.0f;
  // Reads whole blocks of 16, so the row's length must be a multiple of 16.
  for (size_t g = 0; g < x.size(); g += 16) {
    float gmax = 0;
    for (size_t i = g; i < g + 16; ++i) gmax = std::max(gmax, std::fabs(static_cast<float>(x[i])));
    const float want = global > 0 ? gmax / 6.0f / global : 0.0f;
    const auto [sr, sother] = e4m3_pair(want);
    // With a row scale of 1 and a block maximum of 12, the block scale is 2 and so is the step; a
    // value of 5 is then 2.5 steps, ties to code value 2.0 and reads back as 4.
    const float step = global > 0 ? static_cast<float>(decide(want, sr, sother, 0.0, "an NVFP4 block scale")) * global : 0.0f;
    std::vector<double> t(16, 0.0);
    for (size_t i = g; i < g + 16; ++i) t[i - g] = step > 0 ? static_cast<float>(x[i]) / step : 0.0f;
    const double floor = row_rms(t);
    for (size_t i = g; i < g + 16; ++i) {
      const auto [r, other] = e2m1_pair(t[i - g]);
      // A step of 0, from a zero row or a block scale that rounded to 0, writes zeros and takes no
      // decision numbers for the codes.
      x[i] = step > 0 ? decide(t[i - g], r, other, floor, "an NVFP4 row") * static_cast<double>(step) : 0.0;
    }
  }
  return x;
}

// A row as the NVFP4 expert products read it: two terms under one float row scale (largest
// magnitude / 2688), each per 16 values an E4M3 scale of their largest magnitude / 6 over it and
// E2M1 codes; the first term codes the values, the second what the first leaves over (in float,
// as the quantizer subtracts).
std::vector<double> Gemma4Oracle::fp4_two_row(std::vector<double> x) {
  float amax = 0;
  for (double v : x) amax = std::max(amax, std::fabs(static_cast<float>(v)));
  const float global = amax / 2688.0f;
  for (size_t g = 0; g < x.size(); g += 16) {
    // Holds what is still to be coded: the values themselves for the first term, their remainders
    // for the second.
    float v[16];
    double sum[16] = {};
    for (size_t i = 0; i < 16; ++i) v[i] = static_cast<float>(x[g + i]);
    for (int term = 0; term < 2; ++term) {
      float gmax = 0;
      // Taken afresh for each term. The remainders are smaller, so the second term gets a finer
      // block scale and recovers part of the first one's error.
      for (float f : v) gmax = std::max(gmax, std::fabs(f));
      const float want = global > 0 ? gmax / 6.0f / global : 0.0f;
      const auto [sr, sother] = e4m3_pair(want);
      const float step =
          global > 0 ? static_cast<float>(decide(want, sr, sother, 0.0, "an NVFP4 block scale")) * global : 0.0f;
      std::vector<double> t(16, 0.0);
      for (size_t i = 0; i < 16; ++i) t[i] = step > 0 ? v[i] / step : 0.0f;
      const double floor = row_rms(t);
      for (size_t i = 0; i < 16; ++i) {
        const auto [r, other] = e2m1_pair(t[i]);
        const double code = step > 0 ? decide(t[i], r, other, floor, "an NVFP4 row") : 0.0;
        // The code times the step rounded to float, then the float difference (exact in double).
        const float part = static_cast<float>(code * static_cast<double>(step));
        sum[i] += static_cast<double>(part);
        v[i] = static_cast<float>(static_cast<double>(v[i]) - static_cast<double>(part));
      }
    }
    for (size_t i = 0; i < 16; ++i) x[g + i] = sum[i];
  }
  return x;
}

std::string Gemma4Oracle::closest_tie() const {
  char text[160];
  std::snprintf(text, sizeof text, "the reference's rounding nearest a midpoint: %s of %s %d, %.2g from it",
                closest_.what, closest_.layer < 0 ? "the head, layer" : "layer", closest_.layer, closest_.margin);
  return text;
}

// A cached row laid out for comparison with the engine's: the single shared row, or keys followed
// by values. `row_decision` indexes elements in this same order.
std::vector<double> Gemma4Oracle::stored_row(int32_t layer, int64_t position) const {
  const Cache& c = caches_.at(static_cast<size_t>(layer));
  const Layer& w = model_->layers.at(static_cast<size_t>(layer));
  std::vector<double> row = c.values.at(static_cast<size_t>(position));
  if (!w.shared_kv) {
    row = c.keys.at(static_cast<size_t>(position));
    row.insert(row.end(), c.values[static_cast<size_t>(position)].begin(), c.values[static_cast<size_t>(position)].end());
  }
  return row;
}

// Runs one step and, where the result departs from the engine's cache rows or logits, searches for
// the near-midpoint roundings that explain it. Each pass keeps the one candidate that helps most,
// up to `max_turns`. The oracle ends in the best state found and the step's logits are returned;
// `rows`, `logits` and `report` may each be null.
std::vector<double> step_as(Gemma4Oracle& oracle, int32_t token, bool prompt_path,
                            const std::vector<std::vector<double>>* rows, const std::vector<float>* logits,
                            double tolerance, int32_t max_turns, StepAs* report) {
  // Taken before the step, which moves the position on; the rows compared later belong to this
  // one.
  const int64_t position = oracle.position();
  const int32_t layers = rows != nullptr ? static_cast<int32_t>(rows->size()) : 0;
  // The elements of each layer's stored row that differ from the engine's.
  const auto differing = [&](const Gemma4Oracle& o) {
    std::vector<std::vector<size_t>> out(static_cast<size_t>(layers));
    for (int32_t l = 0; l < layers; ++l) {
      const std::vector<double> mine = o.stored_row(l, position);
      const std::vector<double>& theirs = (*rows)[static_cast<size_t>(l)];
      for (size_t i = 0; i < mine.size(); ++i)
        if (i >= theirs.size() || mine[i] != theirs[i]) out[static_cast<size_t>(l)].push_back(i);
    }
    return out;
  };
  // Row values that differ, then the logits' distance where it is above the tolerance.
  const auto score = [&](const Gemma4Oracle& o, const std::vector<double>& l) {
    // Pairs compare by their first member, so fewer differing row values beat any gain in the
    // logits. A logit distance within the tolerance counts as 0, and an engine logit that is not
    // finite counts as infinitely far.
    int64_t differ = 0;
    for (const std::vector<size_t>& d : differing(o)) differ += static_cast<int64_t>(d.size());
    double d = 0;
    if (logits != nullptr)
      for (size_t i = 0; i < l.size() && i < logits->size(); ++i)
        d = std::max(d, std::isfinite((*logits)[i]) ? std::fabs(l[i] - (*logits)[i]) : HUGE_VAL);
    return std::make_pair(differ, d > tolerance ? d : 0.0);
  };
  // Set before the copy below, so that trials starting from it also take snapshots for the passes
  // that follow.
  oracle.keep_layer_starts(true);
  const Gemma4Oracle start = oracle;
  std::vector<double> out = oracle.step(token, prompt_path);
  auto best = score(oracle, out);
  std::vector<int64_t> kept;
  std::vector<std::pair<int64_t, double>> taken;
  std::vector<Gemma4Oracle::Decision> turned;
  while ((best.first > 0 || best.second > 0) && static_cast<int32_t>(turned.size()) < max_turns) {
    const std::vector<Gemma4Oracle::Decision> near = oracle.near();
    const std::vector<std::vector<size_t>> diff = differing(oracle);
    int32_t low = 0;
    while (low < layers && diff[static_cast<size_t>(low)].empty()) ++low;
    // The candidates: the roundings of the few values of the lowest differing layer's row (when
    // each lies near a midpoint), then single decisions nearest that layer first: its own
    // (its input row's), then the layers' before it; with the rows alike, the head's and the
    // last layer's first.
    // Each candidate: decisions to turn, cache values to take.
    struct Candidate {
      std::vector<int64_t> turns;
      std::vector<std::pair<int64_t, double>> takes;
      std::vector<Gemma4Oracle::Decision> noted;
    };
    std::vector<Candidate> candidates;
    // One candidate takes all the engine's values of this row at once, so it can settle several
    // roundings in a single trial. More than 8 differences point to a cause before the row, and
    // only single turns are then tried.
    if (low < layers && diff[static_cast<size_t>(low)].size() <= 8) {
      Candidate c;
      for (size_t e : diff[static_cast<size_t>(low)]) {
        const int64_t index = oracle.row_decision(low, e);
        c.takes.push_back({index, (*rows)[static_cast<size_t>(low)][e]});
        const auto it = std::find_if(near.begin(), near.end(), [&](const auto& d) { return d.index == index; });
        // A value not noted as near a midpoint is still reported, with a margin of 1; whether it
        // can really be taken is settled in `cache_row`.
        c.noted.push_back(it != near.end() ? *it : Gemma4Oracle::Decision{index, low, "a cache value", 1.0});
      }
      candidates.push_back(std::move(c));
    }
    // A layer's stored row reads only what was rounded before it; other cache values of the
    // position are alike, and stay so. With the rows alike, what the last layer rounds after its
    // row and the head come first.
    const int64_t before = low < layers ? oracle.row_decision(low, 0) : std::numeric_limits<int64_t>::max();
    const int64_t last = layers > 0 ? oracle.row_decision(layers - 1, rows->back().size() - 1) : 0;
    std::vector<Gemma4Oracle::Decision> singles;
    for (const Gemma4Oracle::Decision& d : near)
      if (d.index < before && std::strstr(d.what, "cache value") == nullptr &&
          std::find(kept.begin(), kept.end(), d.index) == kept.end())
        singles.push_back(d);
    // The nearest to a midpoint first, in parts of the distance between the two codes.
    const auto first = [&](const Gemma4Oracle::Decision& d) { return d.layer < 0 || (low >= layers && d.index > last); };
    // Dividing by the step compares formats fairly: 0 is a midpoint and 0.5 is exactly on a code,
    // whether the codes lie far apart or close together.
    std::stable_sort(singles.begin(), singles.end(), [&](const auto& a, const auto& b) {
      return first(a) != first(b) ? first(a) : a.margin / a.step < b.margin / b.step;
    });
    for (const Gemma4Oracle::Decision& d : singles) candidates.push_back({{d.index}, {}, {d}});
    bool better = false;
    Gemma4Oracle best_run = oracle;
    std::vector<double> best_out;
    Candidate best_c;
    for (const Candidate& c : candidates) {
      // A run starts with no turns of its own accord, so each trial receives the kept ones again
      // along with its own.
      std::vector<int64_t> turns = kept;
      turns.insert(turns.end(), c.turns.begin(), c.turns.end());
      std::vector<std::pair<int64_t, double>> takes = taken;
      takes.insert(takes.end(), c.takes.begin(), c.takes.end());
      // The trial's decisions before its own turns and taken values are the kept run's: it runs
      // on from the kept run's state at the start of the last layer before them.
      int64_t own = std::numeric_limits<int64_t>::max();
      for (int64_t t : c.turns) own = std::min(own, t);
      for (const auto& t : c.takes) own = std::min(own, t.first);
      // Looks for the latest layer start made no later than the trial's first change. For a change
      // at 5000, with layer 2 starting at 4200 and layer 3 at 6300, the trial resumes at layer 2;
      // 0 means repeating the whole step.
      int32_t from = layers;
      while (from >= 1 && (oracle.layer_start(from) == nullptr || oracle.layer_start(from)->decisions() > own)) --from;
      Gemma4Oracle trial = from >= 1 ? *oracle.layer_start(from) : start;
      trial.turn_next(turns);
      trial.adopt_next(takes);
      // A run whose stored rows differ in more values than the best run's cannot be kept: it ends
      // at the layer where its count passes that one (counted as `score` counts them).
      int64_t differ = 0;
      const auto count = [&](int32_t layer) {
        const std::vector<double> mine = trial.stored_row(layer, position);
        const std::vector<double>& theirs = (*rows)[static_cast<size_t>(layer)];
        for (size_t i = 0; i < mine.size(); ++i) differ += i >= theirs.size() || mine[i] != theirs[i];
      };
      // Layers before the resume point have their rows in the snapshot already and the callback
      // will not see them, so their differences are counted up front.
      for (int32_t layer = 0; layer < from && layer < layers; ++layer) count(layer);
      trial.end_early_after([&](int32_t layer) {
        if (layer >= layers) return false;
        count(layer);
        return differ > best.first;
      });
      std::vector<double> l = from >= 1 ? trial.step_from(from) : trial.step(token, prompt_path);
      // The callback refers to variables of this iteration and must be gone before the trial is
      // moved into the best run.
      trial.end_early_after(nullptr);
      if (l.empty()) continue;
      const auto sc = score(trial, l);
      // Strictly better, so among equal trials the earlier candidate, the more likely one by the
      // sort above, stays.
      if (sc < best) {
        best = sc;
        better = true;
        best_run = std::move(trial);
        best_out = std::move(l);
        best_c = c;
        // The cache values taken, or a turn that leaves nothing differing, need no other trial.
        if ((sc.first == 0 && sc.second == 0) || !c.takes.empty()) break;
      }
    }
    // No single candidate helps any more; what still differs goes into the report.
    if (!better) break;
    kept.insert(kept.end(), best_c.turns.begin(), best_c.turns.end());
    taken.insert(taken.end(), best_c.takes.begin(), best_c.takes.end());
    turned.insert(turned.end(), best_c.noted.begin(), best_c.noted.end());
    // The next pass starts from this run, with its own near-midpoint list and snapshots.
    oracle = std::move(best_run);
    out = std::move(best_out);
  }
  // Also frees the snapshots, each of which holds a copy of all the caches.
  oracle.keep_layer_starts(false);
  if (report != nullptr) {
    report->turned = std::move(turned);
    report->left = best.first;
    report->what.clear();
    const std::vector<std::vector<size_t>> diff = differing(oracle);
    for (int32_t l = 0; l < layers; ++l)
      for (size_t e : diff[static_cast<size_t>(l)]) {
        // Limits the text of a badly differing step. The length stays above the limit, so later
        // layers stop at their first value too.
        if (report->what.size() > 400) break;
        char line[160];
        const int64_t index = oracle.row_decision(l, e);
        // Stays negative when the decision is not among the near ones, which the message reports
        // as clear of a midpoint.
        double margin = -1;
        for (const Gemma4Oracle::Decision& d : oracle.near())
          if (d.index == index) margin = d.margin;
        std::snprintf(line, sizeof line, "; layer %d value %zu: %.9g, the engine's %.9g (rounded %s)", l, e,
                      oracle.stored_row(l, position)[e], (*rows)[static_cast<size_t>(l)][e],
                      margin >= 0 ? "near a midpoint" : "clear of a midpoint");
        report->what += line;
      }
  }
  return out;
}

namespace {
// The most trials one pass of `draft_as` makes; each is a complete drafter step.
constexpr size_t kDraftCandidates = 256;
}  // namespace

// The same search for a drafter step, judged by its logits and the hidden row it passes on. There
// are no cache rows to compare, so each trial turns single decisions and repeats the step from the
// state before it.
std::vector<double> draft_as(Gemma4Oracle& oracle, int32_t token, const std::vector<float>& logits,
                             const std::vector<float>& row, double logit_bound, double row_bound, int32_t max_turns,
                             DraftAs* report) {
  // The distances from the engine's logits and row, each in parts of its bound: the larger.
  const auto distances = [&](const std::vector<double>& l, const std::vector<double>& r) {
    // An element the engine's result lacks, or one that is not finite, counts as infinitely far,
    // so a short row cannot pass as a match.
    double dl = 0, dr = 0;
    for (size_t i = 0; i < l.size(); ++i)
      dl = std::max(dl, i < logits.size() && std::isfinite(logits[i]) ? std::fabs(l[i] - logits[i]) : HUGE_VAL);
    for (size_t i = 0; i < r.size(); ++i)
      dr = std::max(dr, i < row.size() && std::isfinite(row[i]) ? std::fabs(r[i] - row[i]) : HUGE_VAL);
    return std::make_pair(dl, dr);
  };
  const auto score = [&](const std::pair<double, double>& d) {
    // Logits off by 0.02 against a bound of 0.1 and a row off by 0.001 against 0.01 give 0.2 and
    // 0.1, so the score is 0.2; a score of 1 is just at a bound.
    return std::max(d.first / logit_bound, d.second / row_bound);
  };
  const Gemma4Oracle start = oracle;
  std::vector<double> out = oracle.draft_step(token);
  auto best = distances(out, oracle.draft_row());
  std::vector<int64_t> kept;
  std::vector<Gemma4Oracle::Decision> turned;
  // A rounding the engine turned moves the distances by far more than its float sums do; such
  // a move is followed where it reaches a tenth of the bounds, so that none is left beneath them.
  while (score(best) > 0.1 && static_cast<int32_t>(turned.size()) < max_turns) {
    std::vector<Gemma4Oracle::Decision> singles;
    for (const Gemma4Oracle::Decision& d : oracle.near())
      if (std::find(kept.begin(), kept.end(), d.index) == kept.end()) singles.push_back(d);
    std::stable_sort(singles.begin(), singles.end(),
                     [](const auto& a, const auto& b) { return a.margin / a.step < b.margin / b.step; });
    // The engine's float sums part from these by some 1e-7 of a value: the nearest few hundred
    // hold every rounding they can turn (a global layer's derived keys bring some 1,500 near ones).
    if (singles.size() > kDraftCandidates) singles.resize(kDraftCandidates);
    bool better = false;
    Gemma4Oracle best_run = oracle;
    std::vector<double> best_out;
    Gemma4Oracle::Decision best_d;
    for (const Gemma4Oracle::Decision& d : singles) {
      // Starts from the state before the step, since the step has already replaced the hidden row
      // that it reads.
      Gemma4Oracle trial = start;
      std::vector<int64_t> turns = kept;
      turns.push_back(d.index);
      trial.turn_next(turns);
      std::vector<double> l = trial.draft_step(token);
      const auto dist = distances(l, trial.draft_row());
      // Trials are measured against the best so far, not against the pass's start, so the last one
      // kept is the best of the pass.
      if (score(dist) < score(best)) {
        best = dist;
        better = true;
        best_run = std::move(trial);
        best_out = std::move(l);
        best_d = d;
        if (score(dist) <= 0.1) break;
      }
    }
    if (!better) break;
    kept.push_back(best_d.index);
    turned.push_back(best_d);
    oracle = std::move(best_run);
    out = std::move(best_out);
  }
  if (report != nullptr) {
    report->turned = std::move(turned);
    // These are plain distances, not the parts of the bounds that the search compared.
    report->logits = best.first;
    report->row = best.second;
  }
  return out;
}

}  // namespace trevik::test
