#include "tests/support/qwen35/oracle.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "kernels/cpu/block_format.h"
#include "kernels/cpu/reference.h"
#include "kernels/cpu/scalar_numbers.h"
#include "kernels/moe/moe_bytes.h"
#include "tests/support/packgen_floats.h"
#include "tests/support/plane_refs.h"
#include "tests/support/tf32_round.h"

namespace trevik::test {

namespace pg = tools::packgen;

double bf16_round(double x) {
  const float f = static_cast<float>(x);
  uint32_t u = 0;
  std::memcpy(&u, &f, 4);
  u = (u + 0x7FFFu + ((u >> 16) & 1u)) & 0xFFFF0000u;
  float r = 0;
  std::memcpy(&r, &u, 4);
  return r;
}

std::vector<double> step_near(Qwen35Oracle& oracle, int32_t token, const std::vector<float>& engine,
                              double margin) {
  Qwen35Oracle other = oracle;
  std::vector<double> logits = oracle.step(token);
  if (oracle.route_margin() >= margin) return logits;
  other.swap_last_pick(oracle.route_layer());
  std::vector<double> swapped = other.step(token);
  auto distance = [&](const std::vector<double>& v) {
    double d = 0;
    for (size_t i = 0; i < v.size() && i < engine.size(); ++i) d = std::max(d, std::fabs(v[i] - engine[i]));
    return d;
  };
  if (distance(swapped) >= distance(logits)) return logits;
  oracle = std::move(other);
  return swapped;
}

namespace {

// The nearest of the sorted non-negative grid to |x| (ties to the even index), with x's sign.
double nearest_on(const std::vector<double>& grid, double x) {
  const double a = std::fabs(x);
  const size_t hi = static_cast<size_t>(std::lower_bound(grid.begin(), grid.end(), a) - grid.begin());
  size_t best = hi >= grid.size() ? grid.size() - 1 : hi;
  if (hi > 0 && hi < grid.size()) {
    const double below = a - grid[hi - 1], above = grid[hi] - a;
    best = below < above || (below == above && (hi - 1) % 2 == 0) ? hi - 1 : hi;
  }
  return x < 0 ? -grid[best] : grid[best];
}

const std::vector<double>& e4m3_grid() {
  static const std::vector<double> grid = [] {
    std::vector<double> g;
    for (int c = 0; c < 0x7F; ++c) g.push_back(kernels::cpu::e4m3_to_float(static_cast<uint8_t>(c)));
    return g;
  }();
  return grid;
}

// A float row as the prompt quantizers' NVFP4 codes hold it, in their float steps: the row scale
// amax / 2688; for every 16 values an E4M3 scale of their largest / 6 over the row scale and
// E2M1 codes of the values over the step it gives (the step and the quotients rounded to float,
// so a quotient a few float roundings from a code midpoint lands on the midpoint and takes the
// even code), and with two terms the same again for what those codes leave over. The value held
// is each term's code times its E4M3 scale times the row scale, as the products multiply them.
std::vector<double> fp4_terms(const std::vector<float>& x, int terms) {
  static const std::vector<double> e2m1 = {0, 0.5, 1, 1.5, 2, 3, 4, 6};
  float amax = 0.0f;
  for (float v : x) amax = std::fmax(amax, std::fabs(v));
  const float global = amax / 2688.0f;
  std::vector<double> y(x.size(), 0.0);
  if (!(global > 0.0f)) return y;
  for (size_t g = 0; g + 16 <= x.size(); g += 16) {
    float v[16];
    std::copy(x.begin() + static_cast<std::ptrdiff_t>(g), x.begin() + static_cast<std::ptrdiff_t>(g + 16), v);
    for (int term = 0; term < terms; ++term) {
      float ga = 0.0f;
      for (float t : v) ga = std::fmax(ga, std::fabs(t));
      const double scale = nearest_on(e4m3_grid(), ga / 6.0f / global);
      const float step = static_cast<float>(scale) * global;
      if (!(step > 0.0f)) break;
      for (size_t i = 0; i < 16; ++i) {
        const double code = nearest_on(e2m1, v[i] / step);
        y[g + i] += code * scale * static_cast<double>(global);
        v[i] -= static_cast<float>(code) * step;
      }
    }
  }
  return y;
}

// The prompt experts' two-term rows.
std::vector<double> fp4_two_terms(const std::vector<float>& x) {
  return fp4_terms(x, 2);
}

}  // namespace

std::vector<double> fp4_round(const std::vector<double>& x) {
  return fp4_terms(std::vector<float>(x.begin(), x.end()), 1);
}

std::vector<double> fp8_round(const std::vector<double>& x) {
  double amax = 0;
  for (double v : x) amax = std::max(amax, std::fabs(static_cast<double>(static_cast<float>(v))));
  const double scale = static_cast<float>(amax / 448.0);
  std::vector<double> y(x.size(), 0.0);
  if (scale <= 0) return y;
  for (size_t i = 0; i < x.size(); ++i) y[i] = nearest_on(e4m3_grid(), x[i] / scale) * scale;
  return y;
}

namespace {

double half_round(double x) {
  return kernels::cpu::half_to_float(kernels::cpu::float_to_half(static_cast<float>(x)));
}

// e^x as the chunk kernels take it: x times log2(e) in float, then 2 to that power.
double exp_fast(double x) {
  return std::exp2(static_cast<double>(static_cast<float>(x) * 1.4426950408889634f));
}

double silu(double x) {
  return x / (1.0 + std::exp(-x));
}

double sigmoid(double x) {
  return 1.0 / (1.0 + std::exp(-x));
}

}  // namespace

bool Qwen35Oracle::tie(double margin, double window) const {
  if (margin > window) return false;
  const int64_t index = ties_++;
  near_.push_back({index, margin / window * kTieWindow, position_});
  return std::binary_search(flips_.begin(), flips_.end(), index);
}

void Qwen35Oracle::flip(int64_t index) {
  if (std::binary_search(flips_.begin(), flips_.end(), index)) return;
  flips_.insert(std::upper_bound(flips_.begin(), flips_.end(), index), index);
}

std::vector<double> Qwen35Oracle::q8_rows(const std::vector<double>& x) const {
  std::vector<double> y(x.size());
  for (size_t b = 0; b < x.size(); b += 32) {
    double amax = 0;
    for (size_t i = b; i < b + 32 && i < x.size(); ++i) amax = std::max(amax, std::fabs(x[i]));
    if (amax <= 0) continue;
    for (size_t i = b; i < b + 32 && i < x.size(); ++i) {
      const double t = x[i] * 127.0 / amax, f = std::fabs(t);
      double q = std::nearbyint(t);
      if (f > 0 && tie(std::fabs(f - std::floor(f) - 0.5) / f)) q = t > q ? q + 1 : q - 1;
      y[i] = q * (amax / 127.0);
    }
  }
  return y;
}

namespace {

// The two neighbours of x on a grid given by its rounding, and where x lies from their midpoint
// over |x|; false when x is on the grid.
template <class Round>
bool neighbours(double x, Round round, double& near, double& other, double& margin) {
  near = round(x);
  if (near == x || x == 0) return false;
  // The neighbour on x's other side: one step of the grid from `near`, found by rounding a point
  // past x by the distance to `near`.
  double step = 2 * (x - near);
  other = round(near + step);
  for (int i = 0; other == near && i < 8; ++i) other = round(near + (step *= 2));
  margin = std::fabs(std::fabs(x - near) - std::fabs(other - near) / 2) / std::fabs(x);
  return true;
}

}  // namespace

double Qwen35Oracle::bf16_near(double x, double floor, double window) const {
  double near = 0, other = 0, margin = 0;
  if (!neighbours(x, bf16_round, near, other, margin)) return bf16_round(x);
  if (floor > std::fabs(x)) margin *= std::fabs(x) / floor;
  return tie(margin, window) ? other : near;
}

double Qwen35Oracle::engine_side(double x, double (*round)(double), double floor, const float* engine) const {
  double near = 0, other = 0, margin = 0;
  if (!neighbours(x, round, near, other, margin)) return round(x);
  if (floor > std::fabs(x)) margin *= std::fabs(x) / floor;
  if (margin > kEngineWindow || static_cast<double>(*engine) != other) return near;
  ++engine_sides_;
  return other;
}

double Qwen35Oracle::bf16_engine(double x, double floor, const float* engine) const {
  return engine != nullptr ? engine_side(x, bf16_round, floor, engine) : bf16_near(x, floor);
}

double Qwen35Oracle::tf32_near(double x) const {
  double near = 0, other = 0, margin = 0;
  if (!neighbours(x, tf32_round, near, other, margin)) return tf32_round(x);
  return tie(margin) ? other : near;
}

double Qwen35Oracle::half_engine(double x, const float* engine) const {
  return engine != nullptr ? engine_side(x, half_round, 0, engine) : half_near(x);
}

void Qwen35Oracle::engine_cells(int32_t layer, std::vector<std::vector<float>> cells) {
  if (engine_cells_.size() <= static_cast<size_t>(layer)) engine_cells_.resize(static_cast<size_t>(layer) + 1);
  engine_cells_[static_cast<size_t>(layer)] = std::move(cells);
}

void Qwen35Oracle::engine_state(int32_t layer, std::vector<float> state) {
  if (engine_states_.size() <= static_cast<size_t>(layer)) engine_states_.resize(static_cast<size_t>(layer) + 1);
  engine_states_[static_cast<size_t>(layer)] = std::move(state);
}

double Qwen35Oracle::half_floor(double x, double floor) const {
  double near = 0, other = 0, margin = 0;
  if (!neighbours(x, half_round, near, other, margin)) return half_round(x);
  if (floor > std::fabs(x)) margin *= std::fabs(x) / floor;
  return tie(margin) ? other : near;
}

double Qwen35Oracle::half_near(double x) const {
  double near = 0, other = 0, margin = 0;
  if (!neighbours(x, half_round, near, other, margin)) return half_round(x);
  return tie(margin) ? other : near;
}

void Qwen35Oracle::bf16_rows(std::vector<double>& x) const {
  for (double& v : x) v = bf16_near(v);
}

Qwen35Oracle::Route Qwen35Oracle::route_near(const LayerW& w, const std::vector<double>& x, bool swap) const {
  Route r = route(w, x, swap);
  if (!swap && shape_.experts_used < shape_.experts && tie(r.margin, kRouteWindow)) {
    const double margin = r.margin;
    r = route(w, x, true);
    r.margin = margin;
  }
  return r;
}

std::vector<float> Qwen35Oracle::floats(const std::string& name) const {
  return packgen_floats(*spec_, name, "oracle");
}

Qwen35Oracle::Matrix Qwen35Oracle::matrix(const std::string& name, int64_t rows, int64_t cols) const {
  Matrix m;
  m.rows = rows;
  m.cols = cols;
  m.w = floats(name);
  if (static_cast<int64_t>(m.w.size()) != rows * cols) throw std::runtime_error("oracle: shape of " + name);
  for (const pg::TensorSpec& t : spec_->tensors)
    if (t.name == name) m.type = t.type;
  return m;
}

Qwen35Oracle::LayerW Qwen35Oracle::attention_layer(const std::string& p) const {
  const Qwen35Shape& s = shape_;
  const int64_t E = s.embd, Q = static_cast<int64_t>(s.heads) * s.head_dim,
                KV = static_cast<int64_t>(s.kv_heads) * s.head_dim;
  LayerW w;
  w.attention = true;
  w.attn_norm = floats(p + "attn_norm.weight");
  w.post_norm = floats(p + "post_attention_norm.weight");
  w.q = matrix(p + "attn_q.weight", 2 * Q, E);
  w.k = matrix(p + "attn_k.weight", KV, E);
  w.v = matrix(p + "attn_v.weight", KV, E);
  w.o = matrix(p + "attn_output.weight", E, Q);
  w.q_norm = floats(p + "attn_q_norm.weight");
  w.k_norm = floats(p + "attn_k_norm.weight");
  return w;
}

Qwen35Oracle::Qwen35Oracle(const Qwen35Shape& shape, const pg::PackSpec& spec) : shape_(shape), spec_(&spec) {
  const Qwen35Shape& s = shape_;
  const int64_t E = s.embd;
  const int64_t C = static_cast<int64_t>(s.d_state) * (s.dt_rank + 2 * s.groups),
                Vv = static_cast<int64_t>(s.d_state) * s.dt_rank;
  auto model = std::make_shared<Model>();
  model->embd = floats("token_embd.weight");
  model->output_norm = floats("output_norm.weight");
  model->output = matrix("output.weight", s.vocab, E);
  for (int32_t i = 0; i < s.layers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    LayerW w;
    w.attention = (i + 1) % s.interval == 0;
    if (w.attention) {
      w = attention_layer(p);
    } else {
      w.attn_norm = floats(p + "attn_norm.weight");
      w.post_norm = floats(p + "post_attention_norm.weight");
      w.qkv = matrix(p + "attn_qkv.weight", C, E);
      w.gate = matrix(p + "attn_gate.weight", Vv, E);
      w.out = matrix(p + "ssm_out.weight", E, Vv);
      w.alpha = floats(p + "ssm_alpha.weight");
      w.beta = floats(p + "ssm_beta.weight");
      w.dt_bias = floats(p + "ssm_dt.bias");
      w.ssm_a = floats(p + "ssm_a");
      w.conv = floats(p + "ssm_conv1d.weight");
      w.ssm_norm = floats(p + "ssm_norm.weight");
    }
    read_ffn(w, p, "experts", i);
    model->layers.push_back(std::move(w));
  }
  if (s.mtp) {
    model->mtp_embed_norm = floats("mtp.pre_fc_norm_embedding.weight");
    model->mtp_hidden_norm = floats("mtp.pre_fc_norm_hidden.weight");
    model->mtp_norm = floats("mtp.norm.weight");
    model->mtp_fc = matrix("mtp.fc.weight", E, 2 * E);
    model->mtp = attention_layer("mtp.");
    read_ffn(model->mtp, "mtp.", "mtp/experts", 0);
  }
  if (s.block_drafter) {
    model->bd_fc = matrix("dflash.fc.0.weight", E, E);
    model->bd_hidden_norm = floats("dflash.hidden_norm.weight");
    model->bd_k = matrix("dflash.blk.0.attn_k.weight", 128, E);
    model->bd_v = matrix("dflash.blk.0.attn_v.weight", 128, E);
    model->bd_k_window = nvfp4_copy(model->bd_k);
    model->bd_v_window = nvfp4_copy(model->bd_v);
    window_planes(model->bd_fc);
    model->bd_k_norm = floats("dflash.blk.0.attn_k_norm.weight");
    // The drafter's decode forms: a Q8_0 matrix of whole 128-row and 256-column tiles as NVFP4
    // planes, another of whole 256-value blocks as Q8 planes; the convolution matrices as Q8 planes.
    const auto decode_form = [](const Matrix& m) {
      Matrix c = nvfp4_copy(m);
      window_planes(c);
      return c;
    };
    const std::string p = "dflash.blk.0.";
    const int64_t F = 256, Q = 256;
    model->bd_attn_norm = floats(p + "attn_norm.weight");
    model->bd_post_norm = floats(p + "post_attention_norm.weight");
    model->bd_q_norm = floats(p + "attn_q_norm.weight");
    model->bd_norm = floats("dflash.norm.weight");
    model->bd_q = decode_form(matrix(p + "attn_q.weight", Q, E));
    model->bd_o = decode_form(matrix(p + "attn_output.weight", E, Q));
    model->bd_gate = decode_form(matrix(p + "ffn_gate.weight", F, E));
    model->bd_up = decode_form(matrix(p + "ffn_up.weight", F, E));
    model->bd_down = decode_form(matrix(p + "ffn_down.weight", E, F));
    if (s.conv_group > 0) {
      const int64_t width = 4 * E / s.conv_group;
      model->bd_attn_conv = matrix(p + "attn_conv.weight", width, E);
      model->bd_ffn_conv = matrix(p + "ffn_conv.weight", width, E);
      window_planes(model->bd_attn_conv);
      window_planes(model->bd_ffn_conv);
      model->bd_attn_conv_base = floats(p + "attn_conv.base");
      model->bd_ffn_conv_base = floats(p + "ffn_conv.base");
    }
    model->bd_selector = floats("dflash.selector.hidden.weight");
    model->bd_pred = floats("dflash.selector.pred");
    model->bd_succ = floats("dflash.selector.succ");
    if (s.selector_scales) {
      model->bd_unary = floats("dflash.selector.unary_scale");
      model->bd_corr = floats("dflash.selector.corr_scale");
    }
  }
  // A model with routed experts decodes its layers' and MTP head's Q8_0 matrices as Q8 planes.
  if (s.moe) {
    for (LayerW& w : model->layers) window_planes(w);
    window_planes(model->mtp_fc);
    window_planes(model->mtp);
  }
  model_ = std::move(model);
  spec_ = nullptr;
  reset();
}

void Qwen35Oracle::read_ffn(LayerW& w, const std::string& p, const std::string& section, int32_t index) const {
  const Qwen35Shape& s = shape_;
  const int64_t E = s.embd, F = s.ff;
  const std::string shexp = s.moe ? "_shexp" : "";
  w.ffn_gate = matrix(p + "ffn_gate" + shexp + ".weight", F, E);
  w.ffn_up = matrix(p + "ffn_up" + shexp + ".weight", F, E);
  w.ffn_down = matrix(p + "ffn_down" + shexp + ".weight", E, F);
  if (!s.moe) return;
  w.router.rows = s.experts + 1;
  w.router.cols = E;
  w.router.w = floats(p + "ffn_gate_inp.weight");
  const std::vector<float> gate = floats(p + "ffn_gate_inp_shexp.weight");
  w.router.w.insert(w.router.w.end(), gate.begin(), gate.end());
  read_experts(w, section, index);
}

void Qwen35Oracle::read_experts(LayerW& w, const std::string& name_of, int32_t layer) const {
  const Qwen35Shape& s = shape_;
  const std::vector<uint8_t>* section = nullptr;
  for (const auto& [name, bytes] : spec_->sections)
    if (name == name_of) section = &bytes;
  if (!section) throw std::runtime_error("oracle: no " + name_of + " section");
  const int64_t E = s.embd, F = s.expert_ff;
  const uint64_t stride = static_cast<uint64_t>(kernels::moe_expert_stride(E, F));
  const auto* nvfp4 = kernels::cpu::block_format(40);
  const uint64_t block = static_cast<uint64_t>(nvfp4->bytes_per_block),
                 per = static_cast<uint64_t>(nvfp4->values_per_block);
  for (int32_t x = 0; x < s.experts; ++x) {
    const uint64_t at =
        (static_cast<uint64_t>(layer) * static_cast<uint64_t>(s.experts) + static_cast<uint64_t>(x)) * stride;
    if (at + stride > section->size()) throw std::runtime_error("oracle: the experts section is short");
    const uint8_t* blob = section->data() + at;
    auto decode = [&](uint64_t offset, int64_t rows, int64_t cols) {
      Matrix m;
      m.rows = rows;
      m.cols = cols;
      m.w.resize(static_cast<size_t>(rows * cols));
      nvfp4->to_float(blob + offset, m.w.data(), rows * cols);
      return m;
    };
    const uint64_t gate_bytes = static_cast<uint64_t>(F * E) / per * block;
    w.expert_gate.push_back(decode(0, F, E));
    w.expert_up.push_back(decode(gate_bytes, F, E));
    w.expert_down.push_back(decode(2 * gate_bytes, E, F));
    const uint64_t tail = 2 * gate_bytes + static_cast<uint64_t>(E * F) / per * block;
    float scales[3];
    std::memcpy(scales, blob + tail, sizeof scales);
    w.expert_scales.insert(w.expert_scales.end(), scales, scales + 3);
    w.expert_blobs.emplace_back(blob, blob + tail);
  }
}

void Qwen35Oracle::window_planes(Matrix& m) {
  m.q8_planes = m.type == 8 && m.cols > 0 && m.cols % 256 == 0;
}

void Qwen35Oracle::window_planes(LayerW& w) {
  for (Matrix* m : {&w.q, &w.k, &w.v, &w.o, &w.qkv, &w.gate, &w.out, &w.ffn_gate, &w.ffn_up, &w.ffn_down})
    window_planes(*m);
}

Qwen35Oracle::Matrix Qwen35Oracle::nvfp4_copy(const Matrix& m) {
  if (m.type != 8 || m.rows % 128 != 0 || m.cols % 256 != 0) return m;
  Matrix out = m;
  out.type = 45;
  float gs = 0;
  testing_support::nvfp4_planes_ref(m.w, m.rows, m.cols, gs, &out.w);
  return out;
}

void Qwen35Oracle::reset() {
  position_ = 0;
  ties_ = 0;
  engine_sides_ = 0;
  engine_rows_.clear();
  engine_cells_.clear();
  engine_states_.clear();
  near_.clear();
  flips_.clear();
  mtp_reset();
  const std::vector<LayerW>& layers = model_->layers;
  states_.assign(layers.size(), LayerState{});
  const int64_t C = static_cast<int64_t>(shape_.d_state) * (shape_.dt_rank + 2 * shape_.groups);
  for (size_t i = 0; i < layers.size(); ++i) {
    if (layers[i].attention) continue;
    states_[i].state.assign(static_cast<size_t>(shape_.dt_rank) * 128 * 128, 0.0);
    states_[i].history.assign(static_cast<size_t>(C) * 3, 0.0);
    states_[i].chunk.assign(static_cast<size_t>(shape_.dt_rank), LayerState::Head{});
  }
}

std::vector<double> Qwen35Oracle::product(const Matrix& m, const std::vector<double>& x) const {
  return product(m, x, phase_);
}

std::vector<double> Qwen35Oracle::product(const Matrix& m, const std::vector<double>& x, Phase phase) const {
  std::vector<double> xq;
  if (phase == Phase::window && m.q8_planes) {
    xq = x;
    bf16_rows(xq);
  } else if (m.type != 44 && m.type != 45) {
    xq = q8_rows(x);
  } else if (phase == Phase::chunk) {
    xq = m.type == 44 ? fp8_round(x) : fp4_round(x);
  } else {
    xq = x;
    bf16_rows(xq);
  }
  if (const std::vector<double>* kept = m.memo.find(xq)) return *kept;
  std::vector<double> y(static_cast<size_t>(m.rows), 0.0);
  const double* xv = xq.data();
  // Four rows at a time, each summed in column order as one row alone: the four sums' additions
  // overlap where one row's would each wait for the last.
  int64_t r = 0;
  for (; r + 4 <= m.rows; r += 4) {
    const float* w0 = m.w.data() + r * m.cols;
    const float* w1 = w0 + m.cols;
    const float* w2 = w1 + m.cols;
    const float* w3 = w2 + m.cols;
    double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (int64_t c = 0; c < m.cols; ++c) {
      const double v = xv[c];
      a0 += static_cast<double>(w0[c]) * v;
      a1 += static_cast<double>(w1[c]) * v;
      a2 += static_cast<double>(w2[c]) * v;
      a3 += static_cast<double>(w3[c]) * v;
    }
    y[static_cast<size_t>(r)] = a0;
    y[static_cast<size_t>(r + 1)] = a1;
    y[static_cast<size_t>(r + 2)] = a2;
    y[static_cast<size_t>(r + 3)] = a3;
  }
  for (; r < m.rows; ++r) {
    const float* row = m.w.data() + r * m.cols;
    double acc = 0;
    for (int64_t c = 0; c < m.cols; ++c) acc += static_cast<double>(row[c]) * xv[c];
    y[static_cast<size_t>(r)] = acc;
  }
  m.memo.keep(std::move(xq), y);
  return y;
}

std::vector<double> Qwen35Oracle::shared_input(std::initializer_list<const Matrix*> ms,
                                               const std::vector<double>& x, Phase phase,
                                               bool engine_floats) const {
  // The rounding a product applies to its input in `phase`: 0 none it meets ties in (the prompt
  // chunk's FP8 and FP4 rows), 1 bf16 rows, 2 8-bit blocks.
  const auto form = [phase](const Matrix& m) {
    if (phase == Phase::window && (m.q8_planes || m.type == 44 || m.type == 45)) return 1;
    if (m.type != 44 && m.type != 45) return 2;
    return 0;
  };
  const int first = form(**ms.begin());
  for (const Matrix* m : ms)
    if (form(*m) != first) return x;
  if (first == 1) {
    std::vector<double> y = x;
    if (engine_floats)
      for (double& v : y) v = bf16_round(v);
    else
      bf16_rows(y);
    return y;
  }
  return first == 2 ? q8_rows(x) : x;
}

bool Qwen35Oracle::packed_input(const Matrix& m) const {
  return phase_ == Phase::window && (m.q8_planes || m.type == 44 || m.type == 45);
}

std::vector<double> Qwen35Oracle::input_norm(const std::vector<float>& w, const Matrix& first) const {
  if (!packed_input(first)) return norm(resid_, w);
  const std::vector<float> y = window_norm(resid_, w);
  return std::vector<double>(y.begin(), y.end());
}

std::vector<double> Qwen35Oracle::norm(const std::vector<double>& x, const std::vector<float>& w) const {
  double sq = 0;
  for (double v : x) sq += v * v;
  const double r = 1.0 / std::sqrt(sq / static_cast<double>(x.size()) + eps_);
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * r * w[i];
  return y;
}

void Qwen35Oracle::add_rounded(const std::vector<double>& y) {
  for (size_t i = 0; i < resid_.size(); ++i) resid_[i] += y[i];
  bf16_rows(resid_);
}

void Qwen35Oracle::add_product(const Matrix& m, const std::vector<double>& x) {
  const std::vector<double> y = product(m, x);
  if (phase_ != Phase::chunk || (m.type != 44 && m.type != 45)) return add_rounded(y);
  // The sum of two bf16 values is exact, the engine's as this one, so where it lies on a
  // midpoint both round it alike: no near tie (half of such sums of like size are midpoints).
  for (size_t i = 0; i < resid_.size(); ++i) resid_[i] = bf16_round(resid_[i] + bf16_round(y[i]));
}

namespace {

// A warp's butterfly: at each distance every lane adds its partner's value, lane 0's result.
template <class Add>
float butterfly(float (&lanes)[32], Add add) {
  for (int o = 16; o > 0; o >>= 1) {
    float next[32];
    for (int l = 0; l < 32; ++l) next[l] = add(lanes[l], lanes[l ^ o]);
    std::memcpy(lanes, next, sizeof next);
  }
  return lanes[0];
}

// The float scores of positions b0 .. b1 - 1 against a query already rounded to fp16, each times
// `scale` after the product.
std::vector<float> tile_scores(const std::vector<double>& q, const std::vector<std::vector<double>>& keys,
                               size_t b0, size_t b1, int offset, int D, float scale) {
  std::vector<float> score(b1 - b0);
  for (size_t p = b0; p < b1; ++p) {
    double dot = 0;
    for (int i = 0; i < D; ++i) dot += q[static_cast<size_t>(i)] * keys[p][static_cast<size_t>(offset + i)];
    score[p - b0] = static_cast<float>(dot) * scale;
  }
  return score;
}

// Adds p = 2^(s - m) of each score, rounded to fp16, times its value row to `acc`; returns the
// float sum of the p.
template <class Half>
float add_tile(const std::vector<float>& score, float m, const std::vector<std::vector<double>>& values, size_t b0,
               int offset, int D, Half half, std::vector<double>& acc) {
  float l = 0;
  for (size_t p = b0; p < b0 + score.size(); ++p) {
    const float pr = std::exp2(score[p - b0] - m);
    l += pr;
    const double ph = half(pr);
    for (int i = 0; i < D; ++i) acc[static_cast<size_t>(i)] += ph * values[p][static_cast<size_t>(offset + i)];
  }
  return l;
}

// A decode row's attention over the cells 0 .. n - 1 of a head (keys and values already fp16), as
// the decode kernel rounds it: the query times log2(e) / sqrt(D) to fp16; each 32-position block
// is its own split (caches of at least 2,048 cells give every visible block one of their 64
// splits): its maximum m, p = 2^(s - m) summed in float and rounded to fp16 for the product
// with the values; the splits merged with weights 2^(m_b - M).
// `half` rounds to fp16.
template <class Half>
std::vector<double> decode_attention_double(const std::vector<double>& q,
                                            const std::vector<std::vector<double>>& keys,
                                            const std::vector<std::vector<double>>& values, int offset, int D,
                                            Half half) {
  const float scale = 1.4426950f / std::sqrt(static_cast<float>(D));
  std::vector<double> qs(static_cast<size_t>(D));
  for (int i = 0; i < D; ++i) qs[static_cast<size_t>(i)] = half(static_cast<float>(q[static_cast<size_t>(i)]) * scale);
  const size_t n = keys.size();
  std::vector<float> block_m, block_l;
  std::vector<std::vector<double>> block_acc;
  for (size_t b0 = 0; b0 < n; b0 += 32) {
    const std::vector<float> score = tile_scores(qs, keys, b0, std::min(n, b0 + 32), offset, D, 1.0f);
    const float m = *std::max_element(score.begin(), score.end());
    std::vector<double> acc(static_cast<size_t>(D), 0.0);
    const float l = add_tile(score, m, values, b0, offset, D, half, acc);
    block_m.push_back(m);
    block_l.push_back(l);
    block_acc.push_back(acc);
  }
  float top = -1e30f;
  for (const float m : block_m) top = std::max(top, m);
  std::vector<double> o(static_cast<size_t>(D), 0.0);
  double den = 0;
  for (size_t b = 0; b < block_m.size(); ++b) {
    const double wgt = std::exp2(block_m[b] - top);
    den += wgt * block_l[b];
    for (int i = 0; i < D; ++i) o[static_cast<size_t>(i)] += wgt * block_acc[b][static_cast<size_t>(i)];
  }
  for (double& v : o) v = den > 0 ? v / den : 0.0;
  return o;
}

// A decode row's attention over the cells 0 .. n - 1 of a head (keys and values already fp16), in
// the decode kernel's float steps: the query times log2(e) / sqrt(D) to fp16 (`half`, the one
// rounding here of a value that is not the engine's own); each 32-position block is its own split
// (caches of up to 2,048 cells give every visible block one of their splits): its scores summed
// over the head's dimensions in ascending order (the tensor cores' fp16 products are exact in
// float), its maximum m, p = 2^(s - m) in float, their sum in a warp's butterfly, p rounded to fp16
// for the product with the values (summed over the block's positions in order); the splits
// merged in order with weights 2^(m_b - M), the sums in float. With exact scores the fp16 p
// meet no near tie of their own: an engine's p lies on the other side of a midpoint only where
// its query or key does.
template <class Half>
std::vector<double> decode_attention_rows(const std::vector<double>& q, const std::vector<std::vector<double>>& keys,
                                          const std::vector<std::vector<double>>& values, int offset, int D,
                                          Half half) {
  const float scale = 1.4426950f / std::sqrt(static_cast<float>(D));
  std::vector<float> qs(static_cast<size_t>(D));
  for (int i = 0; i < D; ++i)
    qs[static_cast<size_t>(i)] = static_cast<float>(half(static_cast<float>(q[static_cast<size_t>(i)]) * scale));
  const size_t n = keys.size();
  std::vector<float> block_m, block_l;
  std::vector<std::vector<float>> block_acc;
  for (size_t b0 = 0; b0 < n; b0 += 32) {
    const size_t b1 = std::min(n, b0 + 32);
    float score[32];
    float m = -1e30f;
    for (size_t p = b0; p < b1; ++p) {
      float acc = 0.0f;
      for (int i = 0; i < D; ++i)
        acc += qs[static_cast<size_t>(i)] * static_cast<float>(keys[p][static_cast<size_t>(offset + i)]);
      score[p - b0] = acc;
      m = std::fmax(m, acc);
    }
    float lanes[32] = {};
    std::vector<float> acc(static_cast<size_t>(D), 0.0f);
    for (size_t p = b0; p < b1; ++p) {
      const float pr = std::exp2(score[p - b0] - m);
      lanes[p - b0] = pr;
      const float ph = static_cast<float>(half_round(pr));
      for (int i = 0; i < D; ++i)
        acc[static_cast<size_t>(i)] += ph * static_cast<float>(values[p][static_cast<size_t>(offset + i)]);
    }
    block_m.push_back(m);
    block_l.push_back(butterfly(lanes, [](float x, float y) { return x + y; }));
    block_acc.push_back(std::move(acc));
  }
  float top = -1e30f;
  for (const float m : block_m) top = std::fmax(top, m);
  std::vector<double> o(static_cast<size_t>(D), 0.0);
  for (int i = 0; i < D; ++i) {
    float num = 0.0f, den = 0.0f;
    for (size_t b = 0; b < block_m.size(); ++b) {
      const float w = std::exp2(block_m[b] - top);
      num += w * block_acc[b][static_cast<size_t>(i)];
      den += w * block_l[b];
    }
    o[static_cast<size_t>(i)] = den > 0.0f ? num / den : 0.0f;
  }
  return o;
}

// A prompt row's attention over the cells 0 .. n - 1 of a head, as the prompt chunk's fp16
// flash attention rounds it: the query to fp16 unscaled, each score scaled by log2(e) / sqrt(D) in
// float after the product; 32-position tiles in order, a running maximum and float sum of
// p = 2^(s - m) with the sum and the values' products rescaled when the maximum grows, p rounded
// to fp16 for the product with the values.
template <class Half>
std::vector<double> prompt_attention_rows(const std::vector<double>& q, const std::vector<std::vector<double>>& keys,
                                          const std::vector<std::vector<double>>& values, int offset, int D,
                                          Half half) {
  const float scale = 1.4426950f / std::sqrt(static_cast<float>(D));
  std::vector<double> qh(static_cast<size_t>(D));
  for (int i = 0; i < D; ++i) qh[static_cast<size_t>(i)] = half(static_cast<float>(q[static_cast<size_t>(i)]));
  const size_t n = keys.size();
  float m = -1e30f, l = 0;
  std::vector<double> acc(static_cast<size_t>(D), 0.0);
  for (size_t b0 = 0; b0 < n; b0 += 32) {
    const std::vector<float> score = tile_scores(qh, keys, b0, std::min(n, b0 + 32), offset, D, scale);
    const float m_new = std::max(m, *std::max_element(score.begin(), score.end()));
    const float alpha = std::exp2(m - m_new);
    for (double& a : acc) a *= alpha;
    l = l * alpha + add_tile(score, m_new, values, b0, offset, D, half, acc);
    m = m_new;
  }
  for (double& v : acc) v = l > 0 ? v / l : 0.0;
  return acc;
}

}  // namespace

std::vector<double> Qwen35Oracle::decode_attention(const std::vector<double>& q, const LayerState& s, int offset,
                                                   int D) const {
  // The MTP head's rows take the kernel's float steps (its chains are followed bit for bit); the
  // target's layers keep the double sums, their probabilities' near ties counted.
  const auto half = [this](double x) { return half_near(x); };
  if (layer_of(s) < 0) return decode_attention_rows(q, s.keys, s.values, offset, D, half);
  return decode_attention_double(q, s.keys, s.values, offset, D, half);
}

int32_t Qwen35Oracle::layer_of(const LayerState& s) const {
  const std::less<const LayerState*> before;
  if (states_.empty() || before(&s, &states_.front()) || before(&states_.back(), &s)) return -1;
  return static_cast<int32_t>(&s - states_.data());
}

const float* Qwen35Oracle::engine_row_of(const LayerState& s, size_t kind) const {
  const int32_t l = layer_of(s);
  if (l < 0) return nullptr;
  const size_t layer = static_cast<size_t>(l);
  if (layer >= engine_rows_.size() || kind >= engine_rows_[layer].size() || engine_rows_[layer][kind].empty())
    return nullptr;
  return engine_rows_[layer][kind].data();
}

void Qwen35Oracle::attention(const LayerW& w, LayerState& s, bool cells_only) {
  const int D = shape_.head_dim, H = shape_.heads, Hk = shape_.kv_heads, R = shape_.rot;
  const std::vector<double> x = input_norm(w.attn_norm, w.q);
  const std::vector<double> xs = shared_input({&w.q, &w.k, &w.v}, x, phase_, packed_input(w.q));
  std::vector<double> q = cells_only ? std::vector<double>() : product(w.q, xs), k = product(w.k, xs),
                      v = product(w.v, xs);
  // A prompt chunk whose projections are all F8_E4M3 or all NVFP4 planes writes them as bf16 rows
  // and prepares bf16 queries from them.
  const bool low_chunk = phase_ == Phase::chunk && (w.q.type == 44 || w.q.type == 45) && w.k.type == w.q.type &&
                         w.v.type == w.q.type && w.o.type == w.q.type;
  // With the engine's rows (engine_rows), a value's near ties are measured against a quarter of
  // its row's rms where the value is smaller, as the value comes of a float sum over the row.
  if (low_chunk) {
    size_t kind = 0;
    for (std::vector<double>* rows : {&q, &k, &v}) {
      const float* theirs = engine_row_of(s, kind++);
      double sq = 0;
      for (double t : *rows) sq += t * t;
      const double floor = theirs ? std::sqrt(sq / static_cast<double>(rows->size())) / 4 : 0;
      for (size_t i = 0; i < rows->size(); ++i)
        (*rows)[i] = bf16_engine((*rows)[i], floor, theirs ? theirs + i : nullptr);
    }
  }
  auto head_norm_rope = [&](const double* in, const std::vector<float>& nw) {
    std::vector<double> h(in, in + D);
    double sq = 0;
    for (double t : h) sq += t * t;
    const double r = 1.0 / std::sqrt(sq / D + eps_);
    for (int i = 0; i < D; ++i) h[static_cast<size_t>(i)] *= r * nw[static_cast<size_t>(i)];
    const int half = R / 2;
    std::vector<double> o = h;
    for (int i = 0; i < R; ++i) {
      const int j = i % half;
      const double theta = std::pow(10000000.0, -2.0 * j / R) * static_cast<double>(position_);
      const double c = std::cos(theta), sn = std::sin(theta);
      o[static_cast<size_t>(i)] = i < half ? h[static_cast<size_t>(i)] * c - sn * h[static_cast<size_t>(i + half)]
                                           : h[static_cast<size_t>(i)] * c + sn * h[static_cast<size_t>(i - half)];
    }
    return o;
  };
  std::vector<double> keys, values;
  const float* cell = nullptr;
  if (const int32_t l = layer_of(s); l >= 0) {
    const size_t layer = static_cast<size_t>(l), at = s.keys.size();
    if (layer < engine_cells_.size() && at < engine_cells_[layer].size()) cell = engine_cells_[layer][at].data();
  }
  const auto of = [&](int i) { return cell ? cell + i : nullptr; };
  for (int h = 0; h < Hk; ++h) {
    const std::vector<double> kh = head_norm_rope(k.data() + h * D, w.k_norm);
    for (int i = 0; i < D; ++i) {
      keys.push_back(half_engine(kh[static_cast<size_t>(i)], of(h * D + i)));
      values.push_back(half_engine(v[static_cast<size_t>(h * D + i)], of(Hk * D + h * D + i)));
    }
  }
  s.keys.push_back(keys);
  s.values.push_back(values);
  if (cells_only) return;
  std::vector<double> gated(static_cast<size_t>(H) * D);
  const int group = H / Hk;
  for (int h = 0; h < H; ++h) {
    std::vector<double> qh = head_norm_rope(q.data() + static_cast<size_t>(h) * 2 * D, w.q_norm);
    if (low_chunk)
      bf16_rows(qh);
    const int kh = h / group;
    const std::vector<double> o =
        phase_ == Phase::chunk
            ? prompt_attention_rows(qh, s.keys, s.values, kh * D, D, [this](double x) { return half_near(x); })
            : decode_attention(qh, s, kh * D, D);
    // The MTP head's decode row: the gate in the kernel's float steps on the float attention row.
    for (int i = 0; i < D; ++i) {
      const double gate = q[static_cast<size_t>(h) * 2 * D + D + i];
      gated[static_cast<size_t>(h * D + i)] =
          phase_ == Phase::chunk || layer_of(s) >= 0
              ? o[static_cast<size_t>(i)] * sigmoid(gate)
              : static_cast<float>(o[static_cast<size_t>(i)]) / (1.0f + std::exp(-static_cast<float>(gate)));
    }
  }
  // There the NVFP4-planes output projection quantizes the gated rows as bf16 values.
  if (low_chunk && w.o.type == 45) {
    const float* theirs = engine_row_of(s, 3);
    for (size_t i = 0; i < gated.size(); ++i)
      gated[i] = bf16_engine(gated[i], 0, theirs ? theirs + i : nullptr);
  }
  add_product(w.o, gated);
}

void Qwen35Oracle::gdn(const LayerW& w, LayerState& s) {
  const int Hv = shape_.dt_rank, Hq = shape_.groups, E = shape_.embd;
  // A prompt chunk whose three products share one of the low types writes bf16 qkv and gate rows.
  const bool low_chunk = phase_ == Phase::chunk && (w.qkv.type == 44 || w.qkv.type == 45) &&
                         w.gate.type == w.qkv.type && w.out.type == w.qkv.type;
  // Other chunks normalize the row in float as the prompt's norm kernel does, so that its bf16
  // gate operands are the engine's.
  const bool float_norm = phase_ == Phase::chunk && !low_chunk && E % 512 == 0;
  std::vector<double> x;
  if (float_norm) {
    const std::vector<float> xf = prompt_norm(resid_, w.attn_norm);
    x.assign(xf.begin(), xf.end());
  } else {
    x = input_norm(w.attn_norm, w.qkv);
  }
  const std::vector<double> xs = shared_input({&w.qkv, &w.gate}, x, phase_, packed_input(w.qkv));
  std::vector<double> qkv = product(w.qkv, xs), z = product(w.gate, xs);
  const auto engine_row = [&](size_t k) { return engine_row_of(s, k); };
  // Each of those bf16 values comes of a float sum over the row, so its near ties are measured
  // against a quarter of its row's rms where the value is smaller.
  if (low_chunk) {
    size_t k = 0;
    for (std::vector<double>* rows : {&qkv, &z}) {
      double sq = 0;
      for (double v : *rows) sq += v * v;
      const double floor = std::sqrt(sq / static_cast<double>(rows->size())) / 4;
      const float* theirs = engine_row(k++);
      for (size_t i = 0; i < rows->size(); ++i)
        (*rows)[i] = bf16_engine((*rows)[i], floor, theirs ? theirs + i : nullptr);
    }
  }
  if (phase_ == Phase::window) close_chunk(s);
  const size_t C = qkv.size();
  std::vector<double> conv(C);
  for (size_t c = 0; c < C; ++c) {
    double* hist = &s.history[3 * c];
    const double seq[4] = {hist[0], hist[1], hist[2], qkv[c]};
    double acc = 0;
    for (int t = 0; t < 4; ++t) acc += static_cast<double>(w.conv[4 * c + static_cast<size_t>(t)]) * seq[t];
    conv[c] = silu(acc);
    hist[0] = hist[1];
    hist[1] = hist[2];
    hist[2] = qkv[c];
  }
  auto l2 = [&](size_t at) {
    double sq = 0;
    for (size_t i = 0; i < 128; ++i) sq += conv[at + i] * conv[at + i];
    const double r = 1.0 / std::sqrt(sq + eps_);
    for (size_t i = 0; i < 128; ++i) conv[at + i] *= r;
  };
  for (int h = 0; h < 2 * Hq; ++h) l2(static_cast<size_t>(h) * 128);
  // A prompt chunk's q-hat and k-hat go to the products as bf16 values (unit rows: their near
  // ties against a quarter of the rms 1 / sqrt(128) where the value is smaller).
  if (phase_ == Phase::chunk)
    for (size_t i = 0; i < static_cast<size_t>(2 * Hq) * 128; ++i) conv[i] = bf16_near(conv[i], 0.25 / std::sqrt(128.0));
  std::vector<double> y(static_cast<size_t>(Hv) * 128);
  // A prompt chunk's gate products take the normalized row as bf16 operands.
  std::vector<double> xg = x;
  if (float_norm)
    for (double& v : xg) v = bf16_round(v);
  else if (phase_ == Phase::chunk)
    bf16_rows(xg);
  for (int h = 0; h < Hv; ++h) {
    double a = 0, b = 0;
    for (int e = 0; e < E; ++e) {
      a += static_cast<double>(w.alpha[static_cast<size_t>(h * E + e)]) * xg[static_cast<size_t>(e)];
      b += static_cast<double>(w.beta[static_cast<size_t>(h * E + e)]) * xg[static_cast<size_t>(e)];
    }
    const double sp = a + w.dt_bias[static_cast<size_t>(h)];
    const double g = w.ssm_a[static_cast<size_t>(h)] * (sp > 20 ? sp : std::log1p(std::exp(sp)));
    const double beta = sigmoid(b), decay = std::exp(g);
    const int kh = h % Hq;
    const double* qv = &conv[static_cast<size_t>(kh) * 128];
    const double* kv = &conv[static_cast<size_t>(Hq + kh) * 128];
    const double* vv = &conv[static_cast<size_t>(2 * Hq) * 128 + static_cast<size_t>(h) * 128];
    double* S = &s.state[static_cast<size_t>(h) * 128 * 128];
    double o[128];
    if (phase_ == Phase::chunk) {
      const float* theirs = engine_row(2);
      chunk_row(s, h, qv, kv, vv, g, beta, o, theirs ? theirs + static_cast<size_t>(h) * 128 : nullptr);
    } else {
    // Eight value columns at a time, each column's sums in the order it takes alone: the
    // state's rows are read along their length rather than down a column.
    for (int j0 = 0; j0 < 128; j0 += kColumns) {
      double m[kColumns] = {};
      for (int i = 0; i < 128; ++i) {
        const double* row = S + i * 128 + j0;
        for (int c = 0; c < kColumns; ++c) m[c] += row[c] * kv[i];
      }
      double u[kColumns], out[kColumns] = {};
      for (int c = 0; c < kColumns; ++c) u[c] = beta * (vv[j0 + c] - decay * m[c]);
      for (int i = 0; i < 128; ++i) {
        double* row = S + i * 128 + j0;
        for (int c = 0; c < kColumns; ++c) {
          row[c] = decay * row[c] + kv[i] * u[c];
          out[c] += row[c] * qv[i];
        }
      }
      for (int c = 0; c < kColumns; ++c) o[j0 + c] = out[c] / std::sqrt(128.0);
    }
    }
    double sq = 0;
    for (double t : o) sq += t * t;
    const double r = 1.0 / std::sqrt(sq / 128 + eps_);
    double head_sq = 0;
    for (int j = 0; j < 128; ++j) {
      const size_t at = static_cast<size_t>(h) * 128 + static_cast<size_t>(j);
      y[at] = w.ssm_norm[static_cast<size_t>(j)] * o[j] * r * silu(z[at]);
      head_sq += y[at] * y[at];
    }
    // A decode window's recurrence writes the output projection's bf16 input rows itself. Each
    // value comes of float sums over the head's 128 state rows, so its float error follows the
    // head's size rather than its own: a value below a quarter of the head's rms has its near
    // ties measured against that quarter (a head of rms 0.043 wrote 0.0049 a bf16 step the
    // other way, 3.1e-6 of the value from the midpoint, 3.5e-7 of the head's rms).
    // With the engine's row (engine_rows), the engine's side of a value within kEngineWindow.
    if (phase_ == Phase::window && (w.out.q8_planes || w.out.type == 44 || w.out.type == 45)) {
      const double floor = std::sqrt(head_sq / 128) / 4;
      const float* theirs = engine_row(3);
      for (int j = 0; j < 128; ++j) {
        const size_t at = static_cast<size_t>(h) * 128 + static_cast<size_t>(j);
        y[at] = bf16_engine(y[at], floor, theirs ? theirs + at : nullptr);
      }
    }
  }
  gdn_out_ = y;
  if (phase_ == Phase::chunk && ++s.chunk_rows == kChunkRows) close_chunk(s);
  // There the NVFP4-planes output product reads the normalized rows as bf16 values.
  if (low_chunk && w.out.type == 45) {
    const float* theirs = engine_row(3);
    for (size_t i = 0; i < y.size(); ++i)
      y[i] = theirs ? bf16_engine(y[i], 0, theirs + i) : bf16_round(y[i]);
  }
  add_product(w.out, y);
}

void Qwen35Oracle::chunk_row(LayerState& s, int h, const double* q, const double* k, const double* v, double g,
                             double beta, double* o, const float* engine_o) const {
  const size_t r = static_cast<size_t>(s.chunk_rows), T = kChunkRows;
  LayerState::Head& c = s.chunk[static_cast<size_t>(h)];
  if (r == 0) c = LayerState::Head{};
  for (int i = 0; i < 128; ++i) {
    c.q.push_back(q[i]);
    c.k.push_back(k[i]);
  }
  c.g.push_back(static_cast<float>(g));
  c.G.push_back(gate_sums(c.g, static_cast<int32_t>(r)));
  c.beta.push_back(beta);
  const double* qr = &c.q[128 * r];
  const double* kr = &c.k[128 * r];
  // Row r of T = (I + A)^-1, A[r][j] = exp(G_r - G_j) (k_r . k_j) beta_r below the diagonal, by
  // forward substitution; T diag(beta) and the decayed q k^T go to the TF32 products.
  std::vector<double> a(r), qk(r + 1);
  for (size_t j = 0; j <= r; ++j) {
    double kk = 0, qj = 0;
    for (int i = 0; i < 128; ++i) {
      kk += kr[i] * c.k[128 * j + static_cast<size_t>(i)];
      qj += qr[i] * c.k[128 * j + static_cast<size_t>(i)];
    }
    const double decay = exp_fast(c.G[r] - c.G[j]);
    if (j < r) a[j] = decay * kk * beta;
    qk[j] = decay * qj;
  }
  c.t.resize(T * (r + 1), 0.0);
  for (size_t j = 0; j <= r; ++j) {
    double t = j == r ? 1.0 : 0.0;
    for (size_t m = j; m < r; ++m) t -= a[m] * c.t[T * m + j];
    c.t[T * r + j] = t;
  }
  // P_k = k S~ and P_q = q S~ against the chunk's starting state in bf16; u = v - exp(G) P_k.
  const double* S = &s.state[static_cast<size_t>(h) * 128 * 128];
  const double eg = exp_fast(c.G[r]);
  std::vector<double> pq(128, 0.0);
  c.u.resize(128 * (r + 1));
  // The products eight columns at a time (each column summed in its own order), the state's
  // rows read along their length.
  double pk_of[128];
  for (int e0 = 0; e0 < 128; e0 += kColumns) {
    double pk[kColumns] = {}, p[kColumns] = {};
    for (int d = 0; d < 128; ++d) {
      const double* row = S + d * 128 + e0;
      for (int c = 0; c < kColumns; ++c) {
        const double sd = bf16_round(row[c]);
        pk[c] += kr[d] * sd;
        p[c] += qr[d] * sd;
      }
    }
    for (int c = 0; c < kColumns; ++c) {
      pk_of[e0 + c] = pk[c];
      pq[static_cast<size_t>(e0 + c)] = p[c];
    }
  }
  for (int e = 0; e < 128; ++e) {
    const double u = v[e] - eg * pk_of[e];
    double near = 0, other = 0, margin = 0;
    if (engine_state_for(s) != nullptr && neighbours(u, tf32_round, near, other, margin) && margin <= kEngineWindow) {
      c.u[128 * r + static_cast<size_t>(e)] = near;
      c.u_near.push_back({static_cast<int32_t>(r), e, other});
    } else {
      c.u[128 * r + static_cast<size_t>(e)] = tf32_near(u);
    }
  }
  // Delta_r = sum_j tf32(T[r][j] beta_j) u_j; o_r = (exp(G_r) P_q + sum_j tf32(M[r][j]) tf32(Delta_j)) /
  // sqrt(128), to bf16.
  std::vector<double> tb(r + 1), m(r + 1);
  for (size_t j = 0; j <= r; ++j) {
    tb[j] = tf32_near(c.t[T * r + j] * c.beta[j]);
    m[j] = tf32_near(qk[j]);
  }
  c.tb.resize(T * (r + 1), 0.0);
  for (size_t j = 0; j <= r; ++j) c.tb[T * r + j] = tb[j];
  c.delta.resize(128 * (r + 1));
  c.dt.resize(128 * (r + 1));
  for (int e = 0; e < 128; ++e) {
    double d = 0;
    for (size_t j = 0; j <= r; ++j) d += tb[j] * c.u[128 * j + static_cast<size_t>(e)];
    c.delta[128 * r + static_cast<size_t>(e)] = d;
    c.dt[128 * r + static_cast<size_t>(e)] = tf32_round(d);
  }
  for (int e = 0; e < 128; ++e) {
    double acc = eg * pq[static_cast<size_t>(e)];
    for (size_t j = 0; j <= r; ++j) acc += m[j] * c.dt[128 * j + static_cast<size_t>(e)];
    o[e] = acc / std::sqrt(128.0);
  }
  // The output row to bf16, its near ties against a quarter of the head's rms where the value is
  // smaller (the float sums' error follows the head's size).
  double sq = 0;
  for (int e = 0; e < 128; ++e) sq += o[e] * o[e];
  const double floor = std::sqrt(sq / 128) / 4;
  for (int e = 0; e < 128; ++e) o[e] = bf16_engine(o[e], floor, engine_o ? engine_o + e : nullptr);
}

double Qwen35Oracle::gate_sums(const std::vector<double>& g, int32_t row) {
  float sums[kChunkRows] = {};
  for (size_t r = 0; r < g.size() && r < static_cast<size_t>(kChunkRows); ++r)
    sums[r] = static_cast<float>(g[r]);
  for (int32_t distance = 1; distance < kChunkRows; distance *= 2)
    for (int32_t r = kChunkRows - 1; r >= distance; --r) sums[r] += sums[r - distance];
  return sums[row];
}

void Qwen35Oracle::close_chunk(LayerState& s) const {
  if (s.chunk_rows == 0) return;
  const size_t rows = static_cast<size_t>(s.chunk_rows);
  for (size_t h = 0; h < s.chunk.size(); ++h) {
    LayerState::Head& c = s.chunk[h];
    // S <- exp(G_last) S + k^T bf16(exp(G_last - G_i) Delta_i).
    double* S = &s.state[h * 128 * 128];
    const double last = gate_sums(c.g, kChunkRows - 1), decay = exp_fast(last);
    for (size_t i = 0; i < 128 * 128; ++i) S[i] *= decay;
    const float* engine = engine_state_for(s);
    const size_t T = static_cast<size_t>(kChunkRows);
    // Column e of the state the chunk leaves from its Delta rows' column e. A probe: its bf16
    // values meet no near tie, so that the ties met stay the same whichever side a u value
    // takes (a replay that takes a tie finds it where it was).
    const auto column = [&](int e, const std::vector<double>& delta) {
      std::vector<double> col(128);
      for (int d = 0; d < 128; ++d) col[static_cast<size_t>(d)] = S[d * 128 + e];
      for (size_t i = 0; i < rows; ++i) {
        const double dv = bf16_round(exp_fast(last - c.G[i]) * delta[i]);
        for (int d = 0; d < 128; ++d) col[static_cast<size_t>(d)] += c.k[128 * i + static_cast<size_t>(d)] * dv;
      }
      return col;
    };
    for (const LayerState::Head::Near& n : c.u_near) {
      const size_t e = static_cast<size_t>(n.column), r = static_cast<size_t>(n.row);
      std::vector<double> now(rows), moved(rows);
      const double step = n.other - c.u[128 * r + e];
      for (size_t i = 0; i < rows; ++i) {
        now[i] = c.delta[128 * i + e];
        moved[i] = now[i] + (i >= r ? c.tb[T * i + r] * step : 0.0);
      }
      const auto apart = [&](const std::vector<double>& col) {
        double sq = 0;
        for (int d = 0; d < 128; ++d) {
          const double x = col[static_cast<size_t>(d)] - engine[(h * 128 + static_cast<size_t>(d)) * 128 + e];
          sq += x * x;
        }
        return sq;
      };
      if (apart(column(n.column, moved)) < apart(column(n.column, now))) {
        c.u[128 * r + e] = n.other;
        for (size_t i = r; i < rows; ++i) c.delta[128 * i + e] = moved[i];
        ++engine_sides_;
      }
    }
    // Row i's bf16 values in column order (the order their near ties are met), then added into
    // the state along its rows: each value of the state takes the chunk's rows in order.
    double dv[128];
    for (size_t i = 0; i < rows; ++i) {
      const double et = exp_fast(last - c.G[i]);
      for (int e = 0; e < 128; ++e)
        dv[e] = bf16_near(et * c.delta[128 * i + static_cast<size_t>(e)], 0, kChunkTieWindow);
      for (int d = 0; d < 128; ++d) {
        const double kd = c.k[128 * i + static_cast<size_t>(d)];
        double* row = S + d * 128;
        for (int e = 0; e < 128; ++e) row[e] += kd * dv[e];
      }
    }
    c = LayerState::Head{};
  }
  s.chunk_rows = 0;
  if (const float* used = engine_state_for(s); used != nullptr)
    engine_states_[static_cast<size_t>(layer_of(s))].clear();
}

const float* Qwen35Oracle::engine_state_for(const LayerState& s) const {
  const int32_t l = layer_of(s);
  if (l < 0) return nullptr;
  const size_t layer = static_cast<size_t>(l);
  if (layer >= engine_states_.size() || engine_states_[layer].empty()) return nullptr;
  return engine_states_[layer].data();
}

void Qwen35Oracle::end_prompt_call() {
  for (LayerState& s : states_) close_chunk(s);
}

void Qwen35Oracle::ffn(const LayerW& w) {
  const std::vector<double> x = input_norm(w.post_norm, w.ffn_gate);
  const std::vector<double> xs = shared_input({&w.ffn_gate, &w.ffn_up}, x, phase_, packed_input(w.ffn_gate));
  const std::vector<double> g = product(w.ffn_gate, xs), u = product(w.ffn_up, xs);
  std::vector<double> act(g.size());
  for (size_t i = 0; i < g.size(); ++i) act[i] = silu(g[i]) * u[i];
  // A decode window's bf16 SwiGLU rows: each value comes of two float sums over the row, so its
  // float error follows the row's size; a value below a quarter of the row's rms has its near
  // ties measured against that quarter.
  // A prompt chunk's NVFP4-planes SwiGLU writes bf16 rows for the down product as well.
  const bool low_chunk = phase_ == Phase::chunk && w.ffn_gate.type == 45 && w.ffn_up.type == 45 &&
                         w.ffn_down.type == 45;
  if (low_chunk ||
      (phase_ == Phase::window && (w.ffn_down.q8_planes || w.ffn_down.type == 44 || w.ffn_down.type == 45))) {
    double sq = 0;
    for (double v : act) sq += v * v;
    const double floor = std::sqrt(sq / static_cast<double>(act.size())) / 4;
    for (double& v : act) v = bf16_near(v, floor);
  }
  add_product(w.ffn_down, act);
}

Qwen35Oracle::Route Qwen35Oracle::route(int32_t layer, const std::vector<double>& normed, bool swap) const {
  return route(model_->layers.at(static_cast<size_t>(layer)), normed, swap);
}

std::vector<double> Qwen35Oracle::routed_sum(int32_t layer, const std::vector<double>& normed,
                                             const Route& r) const {
  return routed_sum(model_->layers.at(static_cast<size_t>(layer)), normed, r);
}

namespace {

// The first X experts by probability, best first (ties to the lower index), with the lead of the
// k-th over the (k + 1)-th as a share of the k-th (`margin`, left as it is when all k are picked);
// with `swap` those two change places.
template <class P>
std::vector<int32_t> ranked(const std::vector<P>& p, int32_t X, int32_t k, bool swap, double& margin) {
  std::vector<int32_t> order(static_cast<size_t>(X));
  for (int32_t e = 0; e < X; ++e) order[static_cast<size_t>(e)] = e;
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return p[static_cast<size_t>(a)] > p[static_cast<size_t>(b)];
  });
  if (k < X) {
    const double last = p[static_cast<size_t>(order[static_cast<size_t>(k - 1)])];
    const double next = p[static_cast<size_t>(order[static_cast<size_t>(k)])];
    margin = last > 0 ? (last - next) / last : 0.0;
    if (swap) std::swap(order[static_cast<size_t>(k - 1)], order[static_cast<size_t>(k)]);
  }
  return order;
}

}  // namespace

Qwen35Oracle::Route Qwen35Oracle::route(const LayerW& w, const std::vector<double>& x, bool swap) const {
  const int32_t X = shape_.experts, k = shape_.experts_used;
  if (X < 1 || X > 512 || k < 1 || k > X) throw std::runtime_error("oracle: expert counts");
  std::vector<double> logits(static_cast<size_t>(X) + 1);
  for (int32_t e = 0; e <= X; ++e) {
    double acc = 0;
    for (size_t c = 0; c < x.size(); ++c)
      acc += static_cast<double>(w.router.w[static_cast<size_t>(e) * x.size() + c]) * x[c];
    logits[static_cast<size_t>(e)] = acc;
  }
  const double top = *std::max_element(logits.begin(), logits.begin() + X);
  std::vector<double> p(static_cast<size_t>(X));
  double total = 0;
  for (int32_t e = 0; e < X; ++e)
    total += (p[static_cast<size_t>(e)] = std::exp(logits[static_cast<size_t>(e)] - top));
  Route r;
  r.gate_logit = logits[static_cast<size_t>(X)];
  const std::vector<int32_t> order = ranked(p, X, k, swap, r.margin);
  double picked = 0;
  for (int32_t j = 0; j < k; ++j) picked += p[static_cast<size_t>(order[static_cast<size_t>(j)])] / total;
  for (int32_t j = 0; j < k; ++j) {
    const int32_t e = order[static_cast<size_t>(j)];
    r.picks.push_back(e);
    r.weights.push_back(p[static_cast<size_t>(e)] / total / picked);
  }
  return r;
}

std::vector<double> Qwen35Oracle::routed_sum(const LayerW& w, const std::vector<double>& x, const Route& r,
                                             bool prompt) const {
  const std::vector<double> xq = prompt ? fp4_two_terms(std::vector<float>(x.begin(), x.end())) : x;
  std::vector<double> y(x.size(), 0.0);
  for (size_t j = 0; j < r.picks.size(); ++j) {
    const size_t e = static_cast<size_t>(r.picks[j]);
    const double gs = w.expert_scales[3 * e], us = w.expert_scales[3 * e + 1], ds = w.expert_scales[3 * e + 2];
    const Matrix& G = w.expert_gate[e];
    const Matrix& U = w.expert_up[e];
    const Matrix& D = w.expert_down[e];
    // Two gate and up rows at a time, and four down rows, each row summed in column order as
    // alone (the rows' additions overlap); their roundings in row order, the order their near
    // ties are met.
    // The gate and up sums, and the down sums, as the matrices keep them for their input rows
    // (a replay meets the same rows) or summed again.
    std::vector<double> a, b;
    const std::vector<double>* kept_a = G.memo.find(xq);
    const std::vector<double>* kept_b = U.memo.find(xq);
    if (kept_a != nullptr && kept_b != nullptr) {
      a = *kept_a;
      b = *kept_b;
    } else {
      a.assign(static_cast<size_t>(G.rows), 0.0);
      b.assign(static_cast<size_t>(G.rows), 0.0);
      int64_t i = 0;
      for (; i + 2 <= G.rows; i += 2) {
        const float* g0 = G.w.data() + i * G.cols;
        const float* g1 = g0 + G.cols;
        const float* u0 = U.w.data() + i * U.cols;
        const float* u1 = u0 + U.cols;
        double a0 = 0, b0 = 0, a1 = 0, b1 = 0;
        for (int64_t c = 0; c < G.cols; ++c) {
          const double v = xq[static_cast<size_t>(c)];
          a0 += static_cast<double>(g0[c]) * v;
          b0 += static_cast<double>(u0[c]) * v;
          a1 += static_cast<double>(g1[c]) * v;
          b1 += static_cast<double>(u1[c]) * v;
        }
        a[static_cast<size_t>(i)] = a0;
        b[static_cast<size_t>(i)] = b0;
        a[static_cast<size_t>(i + 1)] = a1;
        b[static_cast<size_t>(i + 1)] = b1;
      }
      for (; i < G.rows; ++i) {
        double ai = 0, bi = 0;
        for (int64_t c = 0; c < G.cols; ++c) {
          ai += static_cast<double>(G.w[static_cast<size_t>(i * G.cols + c)]) * xq[static_cast<size_t>(c)];
          bi += static_cast<double>(U.w[static_cast<size_t>(i * U.cols + c)]) * xq[static_cast<size_t>(c)];
        }
        a[static_cast<size_t>(i)] = ai;
        b[static_cast<size_t>(i)] = bi;
      }
      G.memo.keep(xq, a);
      U.memo.keep(xq, b);
    }
    std::vector<double> h(static_cast<size_t>(G.rows));
    for (size_t i = 0; i < h.size(); ++i) h[i] = half_near(silu(a[i] * gs) * (b[i] * us));
    if (prompt) h = fp4_two_terms(std::vector<float>(h.begin(), h.end()));
    std::vector<double> sums;
    if (const std::vector<double>* kept = D.memo.find(h)) {
      sums = *kept;
    } else {
      sums.assign(static_cast<size_t>(D.rows), 0.0);
      int64_t i = 0;
      for (; i + 4 <= D.rows; i += 4) {
        const float* d0 = D.w.data() + i * D.cols;
        const float* d1 = d0 + D.cols;
        const float* d2 = d1 + D.cols;
        const float* d3 = d2 + D.cols;
        double c0 = 0, c1 = 0, c2 = 0, c3 = 0;
        for (int64_t c = 0; c < D.cols; ++c) {
          const double v = h[static_cast<size_t>(c)];
          c0 += static_cast<double>(d0[c]) * v;
          c1 += static_cast<double>(d1[c]) * v;
          c2 += static_cast<double>(d2[c]) * v;
          c3 += static_cast<double>(d3[c]) * v;
        }
        sums[static_cast<size_t>(i)] = c0;
        sums[static_cast<size_t>(i + 1)] = c1;
        sums[static_cast<size_t>(i + 2)] = c2;
        sums[static_cast<size_t>(i + 3)] = c3;
      }
      for (; i < D.rows; ++i) {
        double acc = 0;
        for (int64_t c = 0; c < D.cols; ++c)
          acc += static_cast<double>(D.w[static_cast<size_t>(i * D.cols + c)]) * h[static_cast<size_t>(c)];
        sums[static_cast<size_t>(i)] = acc;
      }
      D.memo.keep(h, sums);
    }
    for (size_t i = 0; i < sums.size(); ++i)
      y[i] += prompt ? r.weights[j] * half_near(sums[i] * ds) : r.weights[j] * sums[i] * ds;
  }
  return y;
}

namespace {

// Single-precision steps as the kernels take them: correctly rounded, subnormals flushed to zero.
float ftz(float x) {
  uint32_t u = 0;
  std::memcpy(&u, &x, 4);
  u &= (u & 0x7f800000u) ? 0xffffffffu : 0x80000000u;
  std::memcpy(&x, &u, 4);
  return x;
}
float fadd(float a, float b) {
  return ftz(ftz(a) + ftz(b));
}
float fmul(float a, float b) {
  return ftz(ftz(a) * ftz(b));
}
// A fused multiply-add, correctly rounded: the product of two floats is exact in double, and a
// double sum with the third that lost nothing rounds to float once, as the fused operation does;
// where the sum lost bits, the library's fmaf (slow on builds without the FMA instruction).
inline float fma_exact(float a, float b, float c) {
  const double p = static_cast<double>(a) * static_cast<double>(b), s = p + static_cast<double>(c);
  const double back = s - p, lost = (p - (s - back)) + (static_cast<double>(c) - back);
  return lost == 0 ? static_cast<float>(s) : std::fmaf(a, b, c);
}
float ffma(float a, float b, float c) {
  return ftz(fma_exact(ftz(a), ftz(b), ftz(c)));
}
float fdiv(float a, float b) {
  return ftz(ftz(a) / ftz(b));
}
// The host form of the fast base-2 exponential: the exact value rounded to float.
float fexp2(float x) {
  return ftz(static_cast<float>(std::exp2(static_cast<double>(ftz(x)))));
}
constexpr float kLog2e = 1.4426950408889634f;

// Half of an NVFP4 block's E4M3 scale (the tiles read each code as twice its E2M1 value).
float fp4_half_scale(uint32_t b) {
  const uint32_t m = b & 0x7fu;
  if (m == 0x7fu) return 0.0f;
  if (m < 8) return static_cast<float>(m) * 0.0009765625f;
  return static_cast<float>(8 + static_cast<int>(b & 7u)) * std::ldexp(1.0f, static_cast<int>((b >> 3) & 15u) - 11);
}

// A sum flushed to zero where subnormal (the tiles' sums never are, so the test rarely branches).
inline float flushed(float x) {
  return std::fabs(x) < 1.17549435e-38f ? std::copysign(0.0f, x) : x;
}

// One warp's dot of an NVFP4 row of n values with a float row: lane l sums the 16-value groups
// l, l + 32, ... (each group's products by fused multiply-adds, low and high nibbles in turn, then
// times its scale onto the lane's sum); the lanes meet in a butterfly. The lanes' sums are taken
// side by side, each in its own order. `act` holds no subnormal values; the codes and the
// flushed sums hold none either. Built twice, for processors with and without the FMA
// instruction: the same bits, the first sooner.
__attribute__((target_clones("fma", "default"))) float tile_dot(const uint8_t* row, const float* act, int n) {
  static const float kCodes[16] = {0.0f,  1.0f,  2.0f,  3.0f,  4.0f,  6.0f,  8.0f,  12.0f,
                                   -0.0f, -1.0f, -2.0f, -3.0f, -4.0f, -6.0f, -8.0f, -12.0f};
  float lanes[32] = {};
  const int groups = n / 16;
  for (int g0 = 0; g0 < groups; g0 += 32) {
    const int count = groups - g0 < 32 ? groups - g0 : 32;
    for (int lane = 0; lane < count; ++lane) {
      const int g = g0 + lane;
      const uint8_t* codes = row + 36 * (g / 4) + 4 + 8 * (g % 4);
      const float* a = act + 16 * g;
      float part = 0.0f;
      for (int i = 0; i < 8; ++i) {
        part = flushed(__builtin_fmaf(kCodes[codes[i] & 15u], a[i], part));
        part = flushed(__builtin_fmaf(kCodes[codes[i] >> 4], a[i + 8], part));
      }
      lanes[lane] = ffma(part, fp4_half_scale(row[36 * (g / 4) + g % 4]), lanes[lane]);
    }
  }
  return butterfly(lanes, fadd);
}

}  // namespace

bool Qwen35Oracle::tiles_take(const LayerW& w) const {
  return shape_.embd == 2048 && shape_.expert_ff == 512 && shape_.experts <= 256 &&
         w.expert_blobs.size() == static_cast<size_t>(shape_.experts);
}

std::vector<float> Qwen35Oracle::window_norm(const std::vector<double>& x, const std::vector<float>& w) const {
  const size_t n = x.size();
  std::vector<float> y(n);
  if (n % 8 != 0 || n > 8192) {
    const std::vector<double> d = norm(x, w);
    for (size_t i = 0; i < n; ++i) y[i] = static_cast<float>(d[i]);
    return y;
  }
  // 512 threads, thread t summing the squares of values 8 t .. 8 t + 7 (and every 4096 on) by
  // fused multiply-adds; each warp's butterfly, then the 16 warps' sums in turn.
  constexpr int kThreads = 512;
  std::vector<float> part(kThreads, 0.0f);
  for (size_t g = 0; g < n / 8; ++g)
    for (size_t i = 8 * g; i < 8 * g + 8; ++i) {
      const float v = static_cast<float>(x[i]);
      part[g % kThreads] = std::fmaf(v, v, part[g % kThreads]);
    }
  float sum = 0.0f;
  for (int warp = 0; warp < kThreads / 32; ++warp) {
    float lanes[32];
    std::memcpy(lanes, part.data() + 32 * warp, sizeof lanes);
    sum += butterfly(lanes, [](float a, float b) { return a + b; });
  }
  const float r = 1.0f / std::sqrt(sum / static_cast<float>(n) + static_cast<float>(eps_));
  for (size_t i = 0; i < n; ++i) y[i] = static_cast<float>(x[i]) * r * w[i];
  return y;
}

std::vector<float> Qwen35Oracle::prompt_norm(const std::vector<double>& x, const std::vector<float>& w) const {
  // 512 threads, thread t summing the squares of values t, t + 512, ... by fused multiply-adds;
  // each warp's butterfly, then the 16 warps' sums in turn.
  constexpr size_t kThreads = 512;
  const size_t n = x.size();
  float part[kThreads] = {};
  for (size_t j = 0; j < n; ++j) {
    const float v = static_cast<float>(x[j]);
    part[j % kThreads] = std::fmaf(v, v, part[j % kThreads]);
  }
  float total = 0.0f;
  for (size_t warp = 0; warp < kThreads / 32; ++warp) {
    float lanes[32];
    std::memcpy(lanes, part + 32 * warp, sizeof lanes);
    total += butterfly(lanes, [](float a, float b) { return a + b; });
  }
  const float inv = ftz(static_cast<float>(
      1.0 / std::sqrt(static_cast<double>(ftz(total / static_cast<float>(n) + static_cast<float>(eps_))))));
  std::vector<float> y(n);
  for (size_t j = 0; j < n; ++j) y[j] = (inv * static_cast<float>(x[j])) * w[j];
  return y;
}

Qwen35Oracle::Route Qwen35Oracle::window_route(const LayerW& w, const std::vector<float>& x, bool swap) const {
  const int32_t X = shape_.experts, k = shape_.experts_used;
  // The router: a warp an expert, lane l's values 8 l + 256 j + t (j, t < 8) summed by separate
  // products and additions, then the butterfly. The shared expert's gate is the last row.
  std::vector<float> logits(static_cast<size_t>(X) + 1);
  for (int32_t e = 0; e <= X; ++e) {
    const float* row = w.router.w.data() + static_cast<size_t>(e) * x.size();
    float lanes[32];
    for (int lane = 0; lane < 32; ++lane) {
      float acc = 0.0f;
      for (int j = 0; j < 8; ++j)
        for (int t = 0; t < 8; ++t) {
          const size_t c = static_cast<size_t>(8 * lane + 256 * j + t);
          acc = fadd(acc, fmul(row[c], x[c]));
        }
      lanes[lane] = acc;
    }
    logits[static_cast<size_t>(e)] = butterfly(lanes, fadd);
  }
  // The top k: float exponentials of the logits less their largest, summed a thread an expert
  // (each warp's butterfly, then the 8 warps in turn), divided by the sum; the picks by size,
  // ties to the lower index, renormalised by the reciprocal of their float sum.
  float m = -INFINITY;
  for (int32_t e = 0; e < X; ++e) m = std::fmax(m, logits[static_cast<size_t>(e)]);
  std::vector<float> p(256, 0.0f);
  for (int32_t e = 0; e < X; ++e) p[static_cast<size_t>(e)] = std::exp(logits[static_cast<size_t>(e)] - m);
  float sum = 0.0f;
  for (int warp = 0; warp < 8; ++warp) {
    float lanes[32];
    std::memcpy(lanes, p.data() + 32 * warp, sizeof lanes);
    sum += butterfly(lanes, [](float a, float b) { return a + b; });
  }
  for (int32_t e = 0; e < X; ++e) p[static_cast<size_t>(e)] = p[static_cast<size_t>(e)] / sum;
  Route r;
  r.gate_logit = logits[static_cast<size_t>(X)];
  const std::vector<int32_t> order = ranked(p, X, k, swap, r.margin);
  float total = 0.0f;
  for (int32_t j = 0; j < k; ++j) total += p[static_cast<size_t>(order[static_cast<size_t>(j)])];
  const float inv = 1.0f / std::fmax(total, 0.00006103515625f);
  for (int32_t j = 0; j < k; ++j) {
    const int32_t e = order[static_cast<size_t>(j)];
    r.picks.push_back(e);
    r.weights.push_back(p[static_cast<size_t>(e)] * inv);
  }
  return r;
}

std::vector<double> Qwen35Oracle::window_experts(const LayerW& w, const std::vector<float>& x,
                                                 const std::vector<double>& resid, const std::vector<float>& shared,
                                                 const Route& r) const {
  const int E = shape_.embd, F = shape_.expert_ff;
  const size_t gate_row = static_cast<size_t>(E / 64 * 36), down_row = static_cast<size_t>(F / 64 * 36);
  const size_t up_at = static_cast<size_t>(F) * gate_row, down_at = 2 * up_at;
  std::vector<float> xz(x.size());
  for (size_t i = 0; i < x.size(); ++i) xz[i] = ftz(x[i]);
  std::vector<std::vector<float>> rows;
  for (const int32_t e : r.picks) {
    const uint8_t* blob = w.expert_blobs[static_cast<size_t>(e)].data();
    const float gs = w.expert_scales[3 * static_cast<size_t>(e)], us = w.expert_scales[3 * static_cast<size_t>(e) + 1],
                ds = w.expert_scales[3 * static_cast<size_t>(e) + 2];
    // The tiles' dots as the expert keeps them for its input rows (a replay meets the same rows),
    // or run again: gate and up of each output column, then down.
    if (w.tile_memos.size() < 2 * w.expert_blobs.size()) w.tile_memos.resize(2 * w.expert_blobs.size());
    Matrix::Memo& up_memo = w.tile_memos[2 * static_cast<size_t>(e)];
    Matrix::Memo& down_memo = w.tile_memos[2 * static_cast<size_t>(e) + 1];
    std::vector<double> key(xz.begin(), xz.end());
    std::vector<double> dots;
    if (const std::vector<double>* kept = up_memo.find(key)) {
      dots = *kept;
    } else {
      dots.resize(2 * static_cast<size_t>(F));
      for (int i = 0; i < F; ++i) {
        dots[2 * static_cast<size_t>(i)] = tile_dot(blob + static_cast<size_t>(i) * gate_row, xz.data(), E);
        dots[2 * static_cast<size_t>(i) + 1] = tile_dot(blob + up_at + static_cast<size_t>(i) * gate_row, xz.data(), E);
      }
      up_memo.keep(std::move(key), dots);
    }
    // Their SwiGLU (the fast exponential) rounded to fp16.
    std::vector<float> h(static_cast<size_t>(F));
    for (int i = 0; i < F; ++i) {
      const float g = fmul(static_cast<float>(dots[2 * static_cast<size_t>(i)]), gs);
      const float u = fmul(static_cast<float>(dots[2 * static_cast<size_t>(i) + 1]), us);
      const float silu = fdiv(g, fadd(1.0f, fexp2(fmul(-g, kLog2e))));
      h[static_cast<size_t>(i)] = static_cast<float>(half_near(fmul(silu, u)));
    }
    std::vector<double> down_key(h.begin(), h.end());
    std::vector<double> down_dots;
    if (const std::vector<double>* kept = down_memo.find(down_key)) {
      down_dots = *kept;
    } else {
      down_dots.resize(static_cast<size_t>(E));
      for (int c = 0; c < E; ++c)
        down_dots[static_cast<size_t>(c)] = tile_dot(blob + down_at + static_cast<size_t>(c) * down_row, h.data(), F);
      down_memo.keep(std::move(down_key), down_dots);
    }
    std::vector<float> row(static_cast<size_t>(E));
    for (int c = 0; c < E; ++c) row[static_cast<size_t>(c)] = fmul(static_cast<float>(down_dots[static_cast<size_t>(c)]), ds);
    rows.push_back(std::move(row));
  }
  // The combine: the picks' weighted rows by fused multiply-adds in pick order, plus the residual
  // value, plus the gate's sigmoid times the shared row, rounded to bf16.
  const float gate = 1.0f / fadd(1.0f, fexp2(fmul(-static_cast<float>(r.gate_logit), kLog2e)));
  std::vector<double> out(static_cast<size_t>(E));
  for (int c = 0; c < E; ++c) {
    float acc = 0.0f;
    for (size_t j = 0; j < rows.size(); ++j)
      acc = ffma(static_cast<float>(r.weights[j]), rows[j][static_cast<size_t>(c)], acc);
    const float v = fadd(fadd(acc, static_cast<float>(resid[static_cast<size_t>(c)])),
                         fmul(gate, shared[static_cast<size_t>(c)]));
    out[static_cast<size_t>(c)] = bf16_near(v);
  }
  return out;
}

std::vector<double> Qwen35Oracle::window_experts(int32_t layer, const std::vector<float>& normed,
                                                 const std::vector<double>& resid, const std::vector<float>& shared,
                                                 Route* route, bool half_input) const {
  const LayerW& w = model_->layers.at(static_cast<size_t>(layer));
  if (!tiles_take(w)) throw std::runtime_error("oracle: the expert tiles do not take this shape");
  const Route r = window_route(w, normed, false);
  if (route != nullptr) *route = r;
  if (!half_input) return window_experts(w, normed, resid, shared, r);
  std::vector<float> x16(normed.size());
  for (size_t i = 0; i < x16.size(); ++i) x16[i] = static_cast<float>(half_round(normed[i]));
  return window_experts(w, x16, resid, shared, r);
}

// Routed experts as the expert tiles compute them: router logits of the unrounded normalized
// row, softmax over the experts and the renormalised top k, each expert's SwiGLU row rounded to
// fp16, and the shared expert scaled by the sigmoid of its gate logit. In decode windows whose
// experts the tiles take, every float sum as the kernels order it (window_experts). `layer` -1
// (the MTP head) keeps no routing margin.
void Qwen35Oracle::moe(const LayerW& w, int32_t layer) {
  const bool swap = layer >= 0 && layer == swap_layer_;
  if (phase_ == Phase::window && tiles_take(w)) {
    const std::vector<float> xf = window_norm(resid_, w.post_norm);
    const std::vector<double> x(xf.begin(), xf.end());
    const std::vector<double> xs = shared_input({&w.ffn_gate, &w.ffn_up}, x, phase_);
    const std::vector<double> g = product(w.ffn_gate, xs), u = product(w.ffn_up, xs);
    std::vector<double> act(g.size());
    for (size_t i = 0; i < g.size(); ++i) act[i] = silu(g[i]) * u[i];
    const std::vector<double> shared = product(w.ffn_down, act);
    const std::vector<float> shared_f(shared.begin(), shared.end());
    Route r = window_route(w, xf, swap);
    if (!swap && shape_.experts_used < shape_.experts && tie(r.margin, kRouteWindow)) {
      const double margin = r.margin;
      r = window_route(w, xf, true);
      r.margin = margin;
    }
    if (layer >= 0 && r.margin < route_margin_) {
      route_margin_ = r.margin;
      route_layer_ = layer;
    }
    resid_ = window_experts(w, xf, resid_, shared_f, r);
    return;
  }
  const std::vector<double> x = norm(resid_, w.post_norm);
  const std::vector<double> xs = shared_input({&w.ffn_gate, &w.ffn_up}, x, phase_);
  const std::vector<double> g = product(w.ffn_gate, xs), u = product(w.ffn_up, xs);
  std::vector<double> act(g.size());
  for (size_t i = 0; i < g.size(); ++i) act[i] = silu(g[i]) * u[i];
  const std::vector<double> shared = product(w.ffn_down, act);
  const Route r = route_near(w, x, swap);
  if (layer >= 0 && r.margin < route_margin_) {
    route_margin_ = r.margin;
    route_layer_ = layer;
  }
  std::vector<double> y = routed_sum(w, x, r, phase_ == Phase::chunk && tiles_take(w));
  const double gate = sigmoid(r.gate_logit);
  for (size_t i = 0; i < y.size(); ++i) y[i] += gate * shared[i];
  add_rounded(y);
}

std::vector<double> Qwen35Oracle::step(int32_t token) {
  const size_t E = static_cast<size_t>(shape_.embd);
  const Model& m = *model_;
  route_margin_ = 1.0;
  route_layer_ = -1;
  resid_.assign(m.embd.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(token) * E),
                m.embd.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(token + 1) * E));
  layer_rows_.assign(m.layers.size(), {});
  for (size_t i = 0; i < m.layers.size(); ++i) {
    std::vector<std::vector<double>>& rows = layer_rows_[i];
    // A prompt chunk's last layer leaves only its cells or state where no drafter reads its
    // rows.
    const bool cells_only =
        phase_ == Phase::chunk && i + 1 == m.layers.size() && !shape_.mtp && !shape_.block_drafter;
    if (m.layers[i].attention) {
      attention(m.layers[i], states_[i], cells_only);
      rows = {states_[i].keys.back(), states_[i].values.back()};
    } else {
      gdn(m.layers[i], states_[i]);
      rows = {gdn_out_};
    }
    if (cells_only) break;
    if (shape_.moe)
      moe(m.layers[i], static_cast<int32_t>(i));
    else
      ffn(m.layers[i]);
    rows.push_back(resid_);
  }
  swap_layer_ = -1;
  engine_rows_.clear();
  ++position_;
  const std::vector<double> x = input_norm(m.output_norm, m.output);
  return product(m.output, shared_input({&m.output}, x, phase_, packed_input(m.output)));
}

std::vector<double> Qwen35Oracle::hidden() const {
  return norm(resid_, model_->output_norm);
}

void Qwen35Oracle::mtp_reset() {
  mtp_state_ = LayerState{};
}

std::vector<double> Qwen35Oracle::mtp_row(const std::vector<double>& hidden, int32_t next_token, int64_t position,
                                          std::vector<double>* hidden_out) {
  const Model& m = *model_;
  const size_t E = static_cast<size_t>(shape_.embd);
  const std::vector<double> embedding(m.embd.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(next_token) * E),
                                      m.embd.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(next_token + 1) * E));
  // The head's input rows are the engine's own values (the bf16 embedding, the float hidden row),
  // so their norms are taken in float as the row norm kernel sums and scales them, and the fc
  // product's bf16 or 8-bit input rounds the engine's floats.
  std::vector<float> jf = prompt_norm(embedding, m.mtp_embed_norm);
  const std::vector<float> hf = prompt_norm(hidden, m.mtp_hidden_norm);
  jf.insert(jf.end(), hf.begin(), hf.end());
  std::vector<double> joined(jf.begin(), jf.end());
  const std::vector<double> saved = resid_;
  const int64_t saved_position = position_;
  // The row's near ties are met at its own position.
  position_ = position;
  resid_ = product(m.mtp_fc, shared_input({&m.mtp_fc}, joined, phase_, packed_input(m.mtp_fc)));
  bf16_rows(resid_);
  mtp_state_.keys.resize(static_cast<size_t>(position));
  mtp_state_.values.resize(static_cast<size_t>(position));
  attention(m.mtp, mtp_state_);
  std::vector<double> logits;
  if (hidden_out) {
    if (shape_.moe)
      moe(m.mtp, -1);
    else
      ffn(m.mtp);
      // The head's normalized row, which the next step reads as its hidden row: the engine's float
    // values, from the window GEMM's packing norm or the row norm kernel.
    const std::vector<float> out =
        packed_input(m.output) ? window_norm(resid_, m.mtp_norm) : prompt_norm(resid_, m.mtp_norm);
    hidden_out->assign(out.begin(), out.end());
    logits = product(m.output, shared_input({&m.output}, *hidden_out, phase_, packed_input(m.output)));
  }
  resid_ = saved;
  position_ = saved_position;
  return logits;
}

namespace {

// The block drafter's geometry in the packs of qwen35_pack_spec.
constexpr int kDraftHeads = 2, kDraftDim = 128, kDraftRank = 32, kDraftTop = 4, kDraftMask = 5;
constexpr double kDraftRopeBase = 1000000.0;

}  // namespace

std::vector<double> Qwen35Oracle::drafter_rope(const double* x, const std::vector<float>& w, int64_t p) const {
  const int D = kDraftDim, half = D / 2;
  double sq = 0;
  for (int i = 0; i < D; ++i) sq += x[i] * x[i];
  const double inv = 1.0 / std::sqrt(sq / D + eps_);
  std::vector<double> h(static_cast<size_t>(D)), o(static_cast<size_t>(D));
  for (int i = 0; i < D; ++i) h[static_cast<size_t>(i)] = x[i] * inv * w[static_cast<size_t>(i)];
  for (int i = 0; i < D; ++i) {
    const int j = i % half;
    const float inv_freq = static_cast<float>(std::pow(kDraftRopeBase, -2.0 * j / D));
    const double theta = static_cast<double>(inv_freq * static_cast<float>(p));
    const double c = static_cast<float>(std::cos(theta)), sn = static_cast<float>(std::sin(theta));
    o[static_cast<size_t>(i)] = i < half ? h[static_cast<size_t>(i)] * c - sn * h[static_cast<size_t>(i + half)]
                                         : h[static_cast<size_t>(i)] * c + sn * h[static_cast<size_t>(i - half)];
  }
  return o;
}

void Qwen35Oracle::drafter_cell(const std::vector<double>& k, const std::vector<double>& v, int64_t p,
                                std::vector<double>& kc, std::vector<double>& vc) const {
  const int D = kDraftDim;
  const std::vector<double> kh = drafter_rope(k.data(), model_->bd_k_norm, p);
  // The cells' values come of float sums over the row (and the key's norm), so a value below a
  // quarter of its head's rms has its near ties measured against that quarter.
  const auto quarter = [D](const std::vector<double>& x) {
    double sq = 0;
    for (int i = 0; i < D; ++i) sq += x[static_cast<size_t>(i)] * x[static_cast<size_t>(i)];
    return std::sqrt(sq / D) / 4;
  };
  const double k_floor = quarter(kh), v_floor = quarter(v);
  kc.assign(static_cast<size_t>(D), 0.0);
  vc.assign(static_cast<size_t>(D), 0.0);
  for (int i = 0; i < D; ++i) {
    kc[static_cast<size_t>(i)] = half_floor(kh[static_cast<size_t>(i)], k_floor);
    vc[static_cast<size_t>(i)] = half_floor(v[static_cast<size_t>(i)], v_floor);
  }
}

Qwen35Oracle::BlockRows Qwen35Oracle::block_rows(const std::vector<std::vector<double>>& keys,
                                                 const std::vector<std::vector<double>>& values, int32_t first,
                                                 int64_t position, int32_t rows) {
  const Model& m = *model_;
  const size_t E = static_cast<size_t>(shape_.embd), n = static_cast<size_t>(rows);
  const int D = kDraftDim, H = kDraftHeads;
  const Phase saved_phase = phase_;
  const std::vector<double> saved_resid = resid_;
  const int64_t saved_position = position_;
  phase_ = Phase::window;
  BlockRows b;
  b.first = first;
  b.position = position;
  // The residual rows: the bf16 embeddings of the block's tokens.
  std::vector<std::vector<double>> resid(n);
  for (size_t r = 0; r < n; ++r) {
    const size_t t = static_cast<size_t>(r == 0 ? first : kDraftMask);
    resid[r].assign(m.embd.begin() + static_cast<std::ptrdiff_t>(t * E),
                    m.embd.begin() + static_cast<std::ptrdiff_t>((t + 1) * E));
  }
  const bool conv = shape_.conv_group > 0;
  const size_t G = conv ? E / static_cast<size_t>(shape_.conv_group) : 0;
  const size_t group = conv ? static_cast<size_t>(shape_.conv_group) : 1;
  // Each row's convolution taps (4 G: the input convolution's current and previous token, then
  // the output convolution's) of the sublayer in hand.
  std::vector<std::vector<double>> taps(n);
  // The two-tap convolution of `x` over the block (the first row has no previous row), in the
  // kernel's float steps, from the dynamic taps from at x G on (0: the input's, 2: the output's)
  // and the static taps of `base` from at x E on.
  const auto convolve = [&](const std::vector<std::vector<float>>& x, size_t at, const std::vector<float>& base) {
    std::vector<std::vector<float>> y(n, std::vector<float>(E));
    for (size_t r = 0; r < n; ++r)
      for (size_t c = 0; c < E; ++c) {
        const size_t gid = c / group;
        const float now = base[at * E + c] + static_cast<float>(taps[r][at * G + gid]);
        float v = now * x[r][c];
        if (r > 0) {
          const float before = base[(at + 1) * E + c] + static_cast<float>(taps[r][(at + 1) * G + gid]);
          v = std::fmaf(before, x[r - 1][c], v);
        }
        y[r][c] = v;
      }
    return y;
  };
  // A float row rounded to bf16 for a window product: where it comes of float sums (a product's
  // rows, the attention, the convolution), its near ties against a quarter of its rms.
  const auto packed = [&](const std::vector<float>& x, bool sums) {
    std::vector<double> y(x.begin(), x.end());
    if (!sums) {
      for (double& v : y) v = bf16_round(v);
      return y;
    }
    double sq = 0;
    for (double v : y) sq += v * v;
    const double floor = std::sqrt(sq / static_cast<double>(y.size())) / 4;
    for (double& v : y) v = bf16_near(v, floor);
    return y;
  };
  // The input rows of a sublayer's first products: the residual rows normalized by the packing
  // norm (their float values), through the input convolution where the drafter has one.
  const auto sublayer_in = [&](const std::vector<float>& norm_w, const Matrix& conv_m,
                               const std::vector<float>& base) {
    std::vector<std::vector<float>> normed(n);
    for (size_t r = 0; r < n; ++r) normed[r] = window_norm(resid[r], norm_w);
    std::vector<std::vector<double>> in(n);
    if (!conv) {
      for (size_t r = 0; r < n; ++r) in[r] = packed(normed[r], false);
      return in;
    }
    for (size_t r = 0; r < n; ++r) {
      position_ = position + static_cast<int64_t>(r);
      taps[r] = product(conv_m, packed(normed[r], false));
    }
    const std::vector<std::vector<float>> hidden = convolve(normed, 0, base);
    for (size_t r = 0; r < n; ++r) {
      position_ = position + static_cast<int64_t>(r);
      in[r] = packed(hidden[r], true);
    }
    return in;
  };
  // A sublayer's output rows added into the bf16 residual rows, through the output convolution
  // where the drafter has one.
  const auto sublayer_out = [&](const Matrix& out_m, const std::vector<std::vector<double>>& in,
                                const std::vector<float>& base) {
    std::vector<std::vector<double>> y(n);
    for (size_t r = 0; r < n; ++r) {
      position_ = position + static_cast<int64_t>(r);
      y[r] = product(out_m, in[r]);
    }
    if (conv) {
      std::vector<std::vector<float>> yf(n);
      for (size_t r = 0; r < n; ++r) yf[r].assign(y[r].begin(), y[r].end());
      const std::vector<std::vector<float>> c = convolve(yf, 2, base);
      for (size_t r = 0; r < n; ++r) y[r].assign(c[r].begin(), c[r].end());
    }
    for (size_t r = 0; r < n; ++r) {
      position_ = position + static_cast<int64_t>(r);
      resid_ = resid[r];
      add_rounded(y[r]);
      resid[r] = resid_;
    }
  };
  // Attention: the block's queries, and its keys and values written after the context's cells.
  {
    const std::vector<std::vector<double>> in = sublayer_in(m.bd_attn_norm, m.bd_attn_conv, m.bd_attn_conv_base);
    std::vector<std::vector<double>> all_k = keys, all_v = values, queries(n);
    b.cells.resize(n);
    for (size_t r = 0; r < n; ++r) {
      const int64_t p = position + static_cast<int64_t>(r);
      position_ = p;
      const std::vector<double> q = product(m.bd_q, in[r]), k = product(m.bd_k_window, in[r]),
                                v = product(m.bd_v_window, in[r]);
      std::vector<double> kc, vc;
      drafter_cell(k, v, p, kc, vc);
      for (int h = 0; h < H; ++h) {
        const std::vector<double> qh = drafter_rope(q.data() + h * D, m.bd_q_norm, p);
        queries[r].insert(queries[r].end(), qh.begin(), qh.end());
      }
      b.cells[r] = kc;
      b.cells[r].insert(b.cells[r].end(), vc.begin(), vc.end());
      all_k.push_back(std::move(kc));
      all_v.push_back(std::move(vc));
    }
    const auto half = [this](double x) { return half_near(x); };
    std::vector<std::vector<double>> attended(n);
    for (size_t r = 0; r < n; ++r) {
      position_ = position + static_cast<int64_t>(r);
      std::vector<float> o;
      for (int h = 0; h < H; ++h) {
        const std::vector<double> qh(queries[r].begin() + h * D, queries[r].begin() + (h + 1) * D);
        const std::vector<double> oh = decode_attention_rows(qh, all_k, all_v, 0, D, half);
        o.insert(o.end(), oh.begin(), oh.end());
      }
      attended[r] = packed(o, true);
    }
    sublayer_out(m.bd_o, attended, m.bd_attn_conv_base);
  }
  // The feed-forward block: SwiGLU rows in bf16 for the down product.
  {
    const std::vector<std::vector<double>> in = sublayer_in(m.bd_post_norm, m.bd_ffn_conv, m.bd_ffn_conv_base);
    std::vector<std::vector<double>> act(n);
    for (size_t r = 0; r < n; ++r) {
      position_ = position + static_cast<int64_t>(r);
      const std::vector<double> g = product(m.bd_gate, in[r]), u = product(m.bd_up, in[r]);
      std::vector<float> a(g.size());
      for (size_t i = 0; i < g.size(); ++i) a[i] = static_cast<float>(silu(g[i]) * u[i]);
      act[r] = packed(a, true);
    }
    sublayer_out(m.bd_down, act, m.bd_ffn_conv_base);
  }
  b.rows = resid;
  // The mask rows' logits and selector rows, from the drafter's final norm.
  const size_t R = kDraftRank;
  for (size_t r = 1; r < n; ++r) {
    position_ = position + static_cast<int64_t>(r);
    const std::vector<float> normed =
        packed_input(m.output) ? window_norm(resid[r], m.bd_norm) : prompt_norm(resid[r], m.bd_norm);
    const std::vector<double> x(normed.begin(), normed.end());
    b.logits.push_back(product(m.output, shared_input({&m.output}, x, phase_, packed_input(m.output))));
    std::vector<double> sel(R, 0.0);
    for (size_t k = 0; k < R; ++k)
      for (size_t c = 0; c < E; ++c) sel[k] += static_cast<double>(m.bd_selector[k * E + c]) * bf16_round(normed[c]);
    b.selector.push_back(std::move(sel));
  }
  phase_ = saved_phase;
  resid_ = saved_resid;
  position_ = saved_position;
  return b;
}

void Qwen35Oracle::block_candidates(const BlockRows& b, int32_t s, int32_t prev, std::vector<int32_t>& ids,
                                    std::vector<double>& scores, double* fifth) const {
  const Model& m = *model_;
  const std::vector<double>& l = b.logits.at(static_cast<size_t>(s));
  const double top = *std::max_element(l.begin(), l.end());
  double sum = 0;
  for (double v : l) sum += std::exp(v - top);
  const double lse = top + std::log(sum);
  std::vector<int32_t> order(l.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
  std::partial_sort(order.begin(), order.begin() + kDraftTop + 1, order.end(), [&](int32_t a, int32_t c) {
    return l[static_cast<size_t>(a)] > l[static_cast<size_t>(c)] || (l[static_cast<size_t>(a)] == l[static_cast<size_t>(c)] && a < c);
  });
  if (fifth) *fifth = l[static_cast<size_t>(order[kDraftTop - 1])] - l[static_cast<size_t>(order[kDraftTop])];
  ids.assign(order.begin(), order.begin() + kDraftTop);
  scores.clear();
  const size_t R = kDraftRank;
  const double a = m.bd_unary.empty() ? 1.0 : m.bd_unary.at(static_cast<size_t>(s));
  const double c = m.bd_corr.empty() ? 1.0 : m.bd_corr.at(static_cast<size_t>(s));
  const std::vector<double>& h = b.selector.at(static_cast<size_t>(s));
  for (const int32_t t : ids) {
    double pair = 0;
    if (prev >= 0)
      for (size_t r = 0; r < R; ++r)
        pair += static_cast<double>(m.bd_pred[static_cast<size_t>(prev) * R + r]) * h[r] *
                static_cast<double>(m.bd_succ[static_cast<size_t>(t) * R + r]);
    scores.push_back(a * (l[static_cast<size_t>(t)] - lse) + c * pair);
  }
}

Qwen35Oracle::BlockTree Qwen35Oracle::block_tree(const BlockRows& b, int32_t nodes, const BlockTree* follow) const {
  const int32_t steps = static_cast<int32_t>(b.logits.size());
  BlockTree t;
  t.tok = {b.first};
  t.parent = {-1};
  t.depth = {0};
  t.score = {0.0};
  struct Slot {
    int32_t tok;
    double score;
    bool active;
  };
  std::vector<Slot> pool;
  const auto expand = [&](size_t i) {
    pool.resize((i + 1) * kDraftTop, Slot{0, 0, false});
    if (t.depth[i] >= steps) return;
    std::vector<int32_t> ids;
    std::vector<double> edge;
    block_candidates(b, t.depth[i], t.tok[i], ids, edge);
    const double top = *std::max_element(edge.begin(), edge.end());
    double sum = 0;
    for (double e : edge) sum += std::exp(e - top);
    const double lse = top + std::log(sum);
    for (int j = 0; j < kDraftTop; ++j)
      pool[i * kDraftTop + static_cast<size_t>(j)] = {ids[static_cast<size_t>(j)], t.score[i] + edge[static_cast<size_t>(j)] - lse, true};
  };
  expand(0);
  for (int32_t k = 1; k < nodes; ++k) {
    size_t best = pool.size();
    for (size_t i = 0; i < pool.size(); ++i)
      if (pool[i].active && (best == pool.size() || pool[i].score > pool[best].score)) best = i;
    if (best == pool.size()) break;
    double lead = 1e300;
    for (size_t i = 0; i < pool.size(); ++i)
      if (pool[i].active && i != best) lead = std::min(lead, pool[best].score - pool[i].score);
    size_t taken = best;
    // The engine's pick where it is one of the pool's slots.
    if (follow && static_cast<size_t>(k) < follow->tok.size())
      for (size_t i = 0; i < pool.size(); ++i)
        if (pool[i].active && static_cast<int32_t>(i / kDraftTop) == follow->parent[static_cast<size_t>(k)] &&
            pool[i].tok == follow->tok[static_cast<size_t>(k)])
          taken = i;
    pool[taken].active = false;
    const int32_t parent = static_cast<int32_t>(taken / kDraftTop);
    t.tok.push_back(pool[taken].tok);
    t.parent.push_back(parent);
    t.depth.push_back(t.depth[static_cast<size_t>(parent)] + 1);
    t.score.push_back(pool[taken].score);
    t.lead.push_back(lead);
    t.best_tok.push_back(pool[best].tok);
    t.best_parent.push_back(static_cast<int32_t>(best / kDraftTop));
    expand(t.tok.size() - 1);
  }
  return t;
}

void Qwen35Oracle::block_cell(std::vector<double>& k, std::vector<double>& v, bool window) const {
  const Model& m = *model_;
  const Phase phase = window ? Phase::window : Phase::chunk;
  // The features (float rows on the engine's side) normalized in float as the row norm kernel of
  // a prompt chunk, or a decode window's packing norm, sums and scales them; their 8-bit or bf16
  // rounding for the two products meets near ties, the features being double sums here.
  const std::vector<double> features = product(m.bd_fc, resid_, phase);
  const std::vector<float> xf = window ? window_norm(features, m.bd_hidden_norm) : prompt_norm(features, m.bd_hidden_norm);
  const Matrix& km = window ? m.bd_k_window : m.bd_k;
  const Matrix& vm = window ? m.bd_v_window : m.bd_v;
  const std::vector<double> xs = shared_input({&km, &vm}, std::vector<double>(xf.begin(), xf.end()), phase);
  drafter_cell(product(km, xs, phase), product(vm, xs, phase), position_ - 1, k, v);
}

}  // namespace trevik::test
