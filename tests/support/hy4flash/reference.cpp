#include "tests/support/hy4flash/reference.h"

#include <array>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "tests/support/pool_grid/pool_q80.h"

namespace trevik::test {

namespace {

constexpr int kStreams = 4;
constexpr int kLatent = 512, kRope = 64, kNope = 192, kHeadQ = 256, kValue = 256;

double bf16_value(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  const uint32_t x = static_cast<uint32_t>(h) << 16;
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}

double half_value(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  const int e = (h >> 10) & 31, m = h & 1023;
  const double v = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
  return (h & 0x8000) ? -v : v;
}

// The halves: their spacing, the nearest (ties to even, saturating at the largest finite one) and
// the neighbour on a value's other side.
using testing_support::half_ulp;
constexpr auto round_half = testing_support::half_nearest;
constexpr auto other_half_of = testing_support::half_other;

// The midpoint between the two halves nearest a (a value between them).
double half_midpoint(double a) {
  const double m = std::fabs(a), ulp = half_ulp(m);
  return std::copysign(std::floor(m / ulp) * ulp + ulp / 2, a);
}

// An activation row rounded to 8-bit blocks of 32: d = amax / 127 in float, q = x / d rounded half
// away from zero; the value q x d with d kept as a half (q8_1 products) or as a float.
struct Quantized {
  std::vector<int> q;
  std::vector<double> d;
};
Quantized quantize(const std::vector<double>& x, size_t first, int k, bool half_scale) {
  Quantized r;
  r.q.assign(static_cast<size_t>(k), 0);
  r.d.assign(static_cast<size_t>(k / 32), 0.0);
  for (int b = 0; b < k / 32; ++b) {
    float amax = 0;
    for (int i = 0; i < 32; ++i)
      amax = std::max(amax, std::fabs(static_cast<float>(x[first + size_t(b * 32 + i)])));
    if (amax == 0) continue;
    const float d = amax / 127.0f;
    for (int i = 0; i < 32; ++i) {
      const float v = static_cast<float>(x[first + size_t(b * 32 + i)]) / d;
      r.q[size_t(b * 32 + i)] = std::clamp(static_cast<int>(std::round(v)), -127, 127);
    }
    r.d[size_t(b)] = half_scale ? round_half(d) : double(d);
  }
  return r;
}

// Rows [row0, row0 + rows) of Q8_0 weights of k values times a quantized input.
std::vector<double> q8_rows(const uint8_t* w, int64_t row0, int rows, int k, const Quantized& x) {
  const int nb = k / 32;
  std::vector<double> out(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    double s = 0;
    for (int b = 0; b < nb; ++b) {
      const uint8_t* blk = w + (static_cast<size_t>(row0 + r) * nb + b) * 34;
      int dot = 0;
      for (int i = 0; i < 32; ++i) dot += static_cast<int8_t>(blk[2 + i]) * x.q[size_t(b * 32 + i)];
      s += half_value(blk) * x.d[size_t(b)] * dot;
    }
    out[size_t(r)] = s;
  }
  return out;
}

// The sum of squares of a[i] - b[i] over n values: how near a row lies to the engine's.
double squared_distance(const double* a, const double* b, int n) {
  double e = 0;
  for (int i = 0; i < n; ++i) e += (a[i] - b[i]) * (a[i] - b[i]);
  return e;
}

std::vector<double> rms_norm(const std::vector<double>& x, size_t first, int n, const std::vector<double>& w,
                             double eps) {
  double ss = 0;
  for (int i = 0; i < n; ++i) ss += x[first + size_t(i)] * x[first + size_t(i)];
  const double r = 1.0 / std::sqrt(ss / n + eps);
  std::vector<double> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out[size_t(i)] = x[first + size_t(i)] * r * w[size_t(i)];
  return out;
}

// The half-way points of the 8-bit blocks `xq` of x (k values): take(b, i, other code, 0) for each
// value i of block b within `code_window` code steps of the midpoint of two codes, and (with half
// scales) take(b, -1, 0, other half) for each block whose scale lies within `scale_window` of
// itself of the midpoint of two halves; the other side is the one xq does not hold as called.
template <class Take>
void each_half_way(const std::vector<double>& x, int k, bool half_scales, double code_window,
                   double scale_window, const Quantized& xq, Take&& take) {
  for (int b = 0; b < k / 32; ++b) {
    float amax = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(static_cast<float>(x[size_t(b * 32 + i)])));
    if (amax == 0) continue;
    const double d = amax / 127.0f;
    for (int i = b * 32; i < b * 32 + 32; ++i) {
      const double q = static_cast<float>(x[size_t(i)]) / d, low = std::floor(q);
      if (std::fabs(q - low - 0.5) > code_window) continue;
      const int other =
          xq.q[size_t(i)] == static_cast<int>(low) ? static_cast<int>(low) + 1 : static_cast<int>(low);
      if (other >= -127 && other <= 127) take(b, i, other, 0.0);
    }
    if (!half_scales) continue;
    const double ulp = half_ulp(d), below = std::floor(d / ulp) * ulp;
    if (std::fabs(d - below - ulp / 2) <= scale_window * d)
      take(b, -1, 0, xq.d[size_t(b)] == below ? below + ulp : below);
  }
}

// A normed product norm(pre), pre the Q8_0 rows `w` (`rows` of k values) times the codes `xq` of `x`
// plus terms that stay, taken to the engine's side of the half-way points of x's codes: where a
// value lies within `code_window` code steps of the midpoint of two codes, or (with half scales)
// a block's scale within `scale_window` of itself of the midpoint of two halves, and the normed
// product of the other side lies nearer `engine`, that side is kept (the product moves by that
// block's terms alone). Returns the codes and scales taken; `pre` and `xq` follow them.
int64_t follow_product_ties(const uint8_t* w, int rows, int k, const std::vector<double>& x, bool half_scales,
                            double code_window, double scale_window, Quantized& xq, std::vector<double>& pre,
                            const std::vector<double>& norm, double eps, const std::vector<double>& engine) {
  const int nb = k / 32;
  std::vector<double> out = rms_norm(pre, 0, rows, norm, eps);
  const auto distance = [&](const std::vector<double>& row) {
    return squared_distance(row.data(), engine.data(), rows);
  };
  int64_t taken = 0;
  // The other side of block b's value i (i < 0: of its scale, to `other_d`).
  const auto try_side = [&](int b, int i, int other_q, double other_d) {
    std::vector<double> moved = pre;
    for (int r = 0; r < rows; ++r) {
      const uint8_t* blk = w + (static_cast<size_t>(r) * nb + b) * 34;
      double change = 0;
      if (i >= 0) {
        change = xq.d[size_t(b)] * (other_q - xq.q[size_t(i)]) * static_cast<int8_t>(blk[2 + i % 32]);
      } else {
        int dot = 0;
        for (int j = 0; j < 32; ++j) dot += static_cast<int8_t>(blk[2 + j]) * xq.q[size_t(b * 32 + j)];
        change = (other_d - xq.d[size_t(b)]) * dot;
      }
      moved[size_t(r)] += half_value(blk) * change;
    }
    std::vector<double> normed = rms_norm(moved, 0, rows, norm, eps);
    if (distance(normed) >= distance(out)) return;
    if (i >= 0)
      xq.q[size_t(i)] = other_q;
    else
      xq.d[size_t(b)] = other_d;
    pre = std::move(moved);
    out = std::move(normed);
    ++taken;
  };
  each_half_way(x, k, half_scales, code_window, scale_window, xq, try_side);
  return taken;
}

// The nearest BF16 value (ties to even).
double round_bf16(double a) {
  float f = static_cast<float>(a);
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  bits = (bits + 0x7FFFu + ((bits >> 16) & 1u)) & 0xFFFF0000u;
  std::memcpy(&f, &bits, 4);
  return f;
}

// The nearest E4M3 value (ties to even), saturating at 448.
double round_e4m3(double a) {
  const double m = std::fabs(a);
  if (m == 0) return a;
  int e;
  std::frexp(m, &e);
  const double step = m < std::ldexp(1.0, -6) ? std::ldexp(1.0, -9) : std::ldexp(1.0, e - 1 - 3);
  return std::copysign(std::min(std::nearbyint(m / step) * step, 448.0), a);
}

// An OCP FP8 E4M3 byte: bias 7, subnormals m x 2^-9, S.1111.111 NaN.
double e4m3_value(uint8_t b) {
  const int e = (b >> 3) & 15, m = b & 7;
  double v = e == 0 ? std::ldexp(m, -9) : (e == 15 && m == 7) ? NAN : std::ldexp(8 + m, e - 10);
  return (b & 0x80) ? -v : v;
}

double sigmoid(double z) {
  return 1.0 / (1.0 + std::exp(-z));
}
double silu(double g) {
  return g * sigmoid(g);
}

// Adjacent rotary pairs (2i, 2i + 1) at three positions (time, height, width), angle
// position x theta^(-2i / 64); text rows have all three equal. Pair i turns
// by the height position when i mod 3 is 1 and by the width position when i mod 3 is 2, for the
// first 10 pairs of each kind, else by the time position.
void rope(double* v, const std::array<int64_t, 3>& t, double theta) {
  for (int i = 0; i < kRope / 2; ++i) {
    const int k = i % 3 == 1 && i < 30 ? 1 : i % 3 == 2 && i < 30 ? 2 : 0;
    const double a = double(t[size_t(k)]) * std::pow(theta, -2.0 * i / kRope);
    const double c = std::cos(a), s = std::sin(a), x = v[2 * i], y = v[2 * i + 1];
    v[2 * i] = x * c - y * s;
    v[2 * i + 1] = y * c + x * s;
  }
}

bool read_bytes(const std::string& path, uint64_t offset, uint64_t bytes, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  out.resize(static_cast<size_t>(bytes));
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(bytes));
  return static_cast<bool>(in);
}

}  // namespace

bool Hy4Reference::open(const std::string& pack_path, std::string& error) {
  models::hy4flash::Hy4Pack pack;
  if (!models::hy4flash::read_hy4_pack(pack_path, pack, error)) return false;
  hp_ = pack.hp;
  if (hp_.has_engram && (hp_.engram_row_bytes != static_cast<uint32_t>(hp_.engram_row_values) ||
                         !read_bytes(pack_path, static_cast<uint64_t>(hp_.engram_offset),
                                     hp_.engram_rows * hp_.engram_row_bytes, engram_table_))) {
    error = "cannot read the Engram table of one byte a value";
    return false;
  }
  if (hp_.kv_lora_rank != kLatent || hp_.rope_dims != kRope || hp_.key_length_mla != kHeadQ ||
      hp_.value_length_mla != kValue || hp_.hc_count != kStreams) {
    error = "the reference reads the 512 + 64 latent geometry with four streams";
    return false;
  }
  for (const auto& [name, info] : hp_.tensors) {
    Tensor x;
    x.type = info.type;
    x.shape = info.shape;
    if (!read_bytes(pack_path, info.offset, info.bytes, x.bytes)) {
      error = "cannot read " + name;
      return false;
    }
    if (x.type == 0) {
      x.f.resize(x.bytes.size() / 4);
      for (size_t i = 0; i < x.f.size(); ++i) {
        float v;
        std::memcpy(&v, &x.bytes[4 * i], 4);
        x.f[i] = v;
      }
    } else if (x.type != 8 && x.type != 30) {
      error = "the reference reads F32, BF16 and Q8_0 tensors, not " + name;
      return false;
    }
    tensors_.emplace(name, std::move(x));
  }
  // Routers of float32 rows as the engine keeps them: BF16, the upper 16 bits of each value.
  for (auto& [name, x] : tensors_) {
    if (x.type != 0 || name.size() < 20 || name.compare(name.size() - 19, 19, "ffn_gate_inp.weight") != 0)
      continue;
    for (double& v : x.f) {
      float f = static_cast<float>(v);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      bits &= 0xFFFF0000u;
      std::memcpy(&f, &bits, 4);
      v = f;
    }
  }
  // The BF16 output head as the engine keeps it: Q8_0 blocks, d = amax / 127 as a half and
  // q = round(v / d).
  if (Tensor& h = tensors_.at("output.weight"); h.type == 30) {
    const size_t blocks = h.bytes.size() / 64;
    std::vector<uint8_t> q8(blocks * 34);
    for (size_t b = 0; b < blocks; ++b) {
      float v[32], amax = 0;
      for (int i = 0; i < 32; ++i) {
        v[i] = static_cast<float>(bf16_value(&h.bytes[b * 64 + 2 * size_t(i)]));
        amax = std::max(amax, std::fabs(v[i]));
      }
      const float d = amax / 127.0f, id = d != 0 ? 1.0f / d : 0.0f;
      // The half bits of d.
      const double dh = round_half(d);
      uint16_t bits = 0;
      if (dh != 0) {
        int e;
        std::frexp(dh, &e);
        if (dh < std::ldexp(1.0, -14)) {
          bits = static_cast<uint16_t>(dh / std::ldexp(1.0, -24));
        } else {
          const int E = e - 1;
          bits = static_cast<uint16_t>(((E + 15) << 10) |
                                       (static_cast<int>(dh / std::ldexp(1.0, E - 10)) - 1024));
        }
      }
      std::memcpy(&q8[b * 34], &bits, 2);
      for (int i = 0; i < 32; ++i)
        q8[b * 34 + 2 + size_t(i)] = static_cast<uint8_t>(static_cast<int8_t>(std::roundf(v[i] * id)));
    }
    h.bytes = std::move(q8);
    h.type = 8;
  }
  if (!pack.hp.experts_section.empty() &&
      !read_bytes(pack_path, pack.hp.experts_section.offset, pack.hp.experts_section.size(), experts_)) {
    error = "cannot read the experts";
    return false;
  }
  for (int l = hp_.leading_dense; l < hp_.layers; ++l) {
    const auto& e = hp_.expert_layout.at(size_t(l));
    const uint64_t rows = static_cast<uint64_t>(hp_.expert_latent / 32) * 34;
    if (e.gate_type != 8 || e.down_type != 8 ||
        e.blob_bytes != 2 * static_cast<uint64_t>(hp_.expert_ffn_length) * rows +
                            static_cast<uint64_t>(hp_.expert_latent) *
                                (static_cast<uint64_t>(hp_.expert_ffn_length) / 32) * 34) {
      error = "the reference reads Q8_0 expert blobs of gate, up and down rows";
      return false;
    }
  }
  if (hp_.indexer_key_length != 128 || hp_.indexer_kpool <= 0) {
    error = "the reference reads indexer keys of 128 values";
    return false;
  }
  cells_.assign(size_t(hp_.layers), {});
  indexers_.assign(size_t(hp_.layers), {});
  history_.clear();
  rot_.clear();
  pos_ = 0;
  return true;
}

const Hy4Reference::Tensor& Hy4Reference::t(const std::string& name) const {
  return tensors_.at(name);
}

const Hy4Reference::Tensor& Hy4Reference::lt(int layer, const char* name) const {
  return tensors_.at("blk." + std::to_string(layer) + "." + name);
}

std::vector<double> Hy4Reference::attention(int l, const std::vector<double>& x) {
  const int W = hp_.n_embd, Q = hp_.q_lora_rank, H = hp_.head_counts.at(size_t(l));
  const bool window = hp_.window_layers.at(size_t(l));
  const double theta = window ? hp_.rope_base_swa : hp_.rope_base;
  Quantized xq = quantize(x, 0, W, half_scales_);
  const uint8_t* kv_a = lt(l, "attn_kv_a_mqa.weight").bytes.data();
  const std::vector<double>& kv_norm = lt(l, "attn_kv_a_norm.weight").f;
  std::vector<double> kva = q8_rows(kv_a, 0, kLatent + kRope, W, xq);
  // The input's half-way codes and scales (the codes every projection of the layer's input reads)
  // taken to the side whose normed latent lies nearer the engine's F16 cell of this position.
  const std::vector<double>* engine_cell =
      size_t(l) < engine_cells_.size() && size_t(pos_) < engine_cells_[size_t(l)].size()
          ? &engine_cells_[size_t(l)][size_t(pos_)]
          : nullptr;
  if (engine_cell != nullptr && engine_cell->size() == size_t(kLatent + kRope) && kv_ != "f32" &&
      !(kv_ == "fp8" && !window)) {
    const std::vector<double> latent(engine_cell->begin(), engine_cell->begin() + kLatent);
    const int64_t taken = follow_product_ties(kv_a, kLatent, W, x, half_scales_, kInputTieWindow, kCodeTieWindow,
                                              xq, kva, kv_norm, hp_.rms_eps, latent);
    if (taken > 0) kva = q8_rows(kv_a, 0, kLatent + kRope, W, xq);
    input_ties_ += taken;
  }
  const std::vector<double> qa = q8_rows(lt(l, "attn_q_a.weight").bytes.data(), 0, Q, W, xq);
  const std::vector<double> qn = rms_norm(qa, 0, Q, lt(l, "attn_q_a_norm.weight").f, hp_.rms_eps);
  const std::vector<double> qh =
      q8_rows(lt(l, "attn_q_b.weight").bytes.data(), 0, H * kHeadQ, Q, quantize(qn, 0, Q, half_scales_));
  // The new cell: the normed latent and the roped key, both as F16.
  Cell cell;
  cell.latent = rms_norm(kva, 0, kLatent, kv_norm, hp_.rms_eps);
  rope(&kva[kLatent], rot_.at(size_t(pos_)), theta);
  cell.rope.assign(kva.begin() + kLatent, kva.end());
  if (kv_ == "fp8" && !window) {
    // Latent values rounded to BF16, then per group of 128 an E4M3 code of value / scale, the
    // scale 2^ceil(log2(max(amax / 448, 1e-4))); rotary keys as BF16.
    for (int g = 0; g < kLatent / 128; ++g) {
      double amax = 0;
      for (int i = 0; i < 128; ++i)
        amax = std::max(amax, std::fabs(round_bf16(cell.latent[size_t(g * 128 + i)])));
      const double scale = std::exp2(
          std::ceil(std::log2(std::max(static_cast<double>(static_cast<float>(amax) / 448.0f), 1e-4))));
      for (int i = 0; i < 128; ++i) {
        double& v = cell.latent[size_t(g * 128 + i)];
        v = round_e4m3(static_cast<float>(round_bf16(v)) / static_cast<float>(scale)) * scale;
      }
    }
    for (double& v : cell.rope) v = round_bf16(v);
  } else if (kv_ != "f32") {
    const std::vector<double>* engine =
        size_t(l) < engine_cells_.size() && size_t(pos_) < engine_cells_[size_t(l)].size()
            ? &engine_cells_[size_t(l)][size_t(pos_)]
            : nullptr;
    size_t at = 0;
    for (std::vector<double>* part : {&cell.latent, &cell.rope})
      for (double& v : *part) {
        const double r = round_half(v);
        if (engine != nullptr && at < engine->size()) {
          const double e = (*engine)[at];
          // The engine's value is the other F16 neighbour of v, and v about half-way between.
          if (e != r && round_half(e) == e && std::fabs(v - (e + r) / 2) <= kCellTieWindow * std::fabs(v) && (e - v) * (r - v) < 0) {
            v = e;
            ++cell_ties_;
            ++at;
            continue;
          }
        }
        v = r;
        ++at;
      }
  }
  cells_[size_t(l)].push_back(std::move(cell));
  const std::vector<Cell>& cells = cells_[size_t(l)];
  // The cells the row attends: a sliding window, the whole prefix, or the indexer's choice.
  std::vector<int64_t> attended;
  if (!window) attended = index_cells(l, x, {xq.q, xq.d}, qn);
  if (attended.empty())
    for (int64_t c = window ? std::max<int64_t>(0, pos_ - hp_.sliding_window + 1) : 0; c <= pos_; ++c)
      attended.push_back(c);

  const uint8_t* k_b = lt(l, "attn_k_b.weight").bytes.data();
  const uint8_t* v_b = lt(l, "attn_v_b.weight").bytes.data();
  const std::vector<double>& sinks = lt(l, "attn_sinks.weight").f;
  const double scale = 1.0 / std::sqrt(double(hp_.key_length_mla));
  // A prompt chunk of more than 8 rows attends F16 and FP8 cells on the tensor cores when the
  // layer's heads come in sixteens; a window layer's chunk of more than 256 rows does so in
  // groups of 256 (a last group of 8 rows or fewer on the split kernel).
  const int64_t group =
      window && prompt_rows_ > 256 ? std::min<int64_t>(256, prompt_rows_ - pos_ / 256 * 256) : prompt_rows_;
  const bool tensor_cores = pos_ < prompt_rows_ && group > 8 && H % 16 == 0 && kv_ != "f32";
  // The attended cells as the tensor cores read them: halves, the same for every head.
  std::vector<Cell> half_cells;
  if (tensor_cores)
    for (int64_t c : attended) {
      Cell& hc = half_cells.emplace_back(cells[size_t(c)]);
      for (std::vector<double>* part : {&hc.latent, &hc.rope})
        for (double& v : *part) v = round_half(v);
    }
  std::vector<double> values(static_cast<size_t>(H) * kValue);
  for (int h = 0; h < H; ++h) {
    // The absorbed query: the head's 192 non-rotary values through its 512 k_b rows.
    const std::vector<double> ql =
        q8_rows(k_b, int64_t(h) * kLatent, kLatent, kNope, quantize(qh, size_t(h) * kHeadQ, kNope, false));
    std::vector<double> qr(qh.begin() + h * kHeadQ + kNope, qh.begin() + (h + 1) * kHeadQ);
    rope(qr.data(), rot_.at(size_t(pos_)), theta);
    std::vector<double> o(kLatent, 0.0);
    // The tensor-core kernel's query: the scaled values as halves.
    std::vector<double> raw(kLatent + kRope), hq(kLatent + kRope);
    std::vector<bool> other_half(attended.size(), false);  // weights taken to their other half
    std::vector<double> weights(attended.size());          // as summed, before the rounding
    const auto tc_output = [&]() {
      // Tiles of 32 cells with a running maximum that starts at the sink (and a running sum at
      // 1); each tile's weights exp(s - max) are summed as they are but rounded to halves for
      // the product with the cells.
      std::vector<double> out(kLatent, 0.0);
      double m = sinks[size_t(h)], sum = 1;
      for (size_t t0 = 0; t0 < attended.size(); t0 += 32) {
        const size_t t1 = std::min(attended.size(), t0 + 32);
        std::vector<double> score;
        double top = m;
        for (size_t j = t0; j < t1; ++j) {
          const Cell& c = half_cells[j];
          double s = 0;
          for (int i = 0; i < kLatent; ++i) s += hq[size_t(i)] * c.latent[size_t(i)];
          for (int i = 0; i < kRope; ++i) s += hq[size_t(kLatent + i)] * c.rope[size_t(i)];
          score.push_back(s);
          top = std::max(top, s);
        }
        const double alpha = std::exp(m - top);
        sum *= alpha;
        for (double& v : out) v *= alpha;
        for (size_t j = t0; j < t1; ++j) {
          const double p = std::exp(score[j - t0] - top);
          weights[j] = p;
          sum += p;
          const double w = other_half[j] ? other_half_of(p) : round_half(p);
          const Cell& c = half_cells[j];
          for (int i = 0; i < kLatent; ++i) out[size_t(i)] += w * c.latent[size_t(i)];
        }
        m = top;
      }
      for (double& v : out) v /= sum;
      return out;
    };
    if (tensor_cores) {
      for (int i = 0; i < kLatent; ++i) raw[size_t(i)] = ql[size_t(i)] * scale;
      for (int i = 0; i < kRope; ++i) raw[size_t(kLatent + i)] = qr[size_t(i)] * scale;
      for (size_t i = 0; i < raw.size(); ++i) hq[i] = round_half(raw[i]);
      o = tc_output();
    } else {
      std::vector<double> score;
      double m = sinks[size_t(h)];
      for (int64_t c : attended) {
        double s = 0;
        for (int i = 0; i < kLatent; ++i) s += ql[size_t(i)] * cells[size_t(c)].latent[size_t(i)];
        for (int i = 0; i < kRope; ++i) s += qr[size_t(i)] * cells[size_t(c)].rope[size_t(i)];
        score.push_back(s * scale);
        m = std::max(m, score.back());
      }
      double sum = std::exp(sinks[size_t(h)] - m);
      for (size_t j = 0; j < attended.size(); ++j) {
        const int64_t c = attended[j];
        const double p = std::exp(score[j] - m);
        sum += p;
        for (int i = 0; i < kLatent; ++i) o[size_t(i)] += p * cells[size_t(c)].latent[size_t(i)];
      }
      for (double& v : o) v /= sum;
    }
    Quantized oq = quantize(o, 0, kLatent, false);
    std::vector<double> v = q8_rows(v_b, int64_t(h) * kValue, kValue, kLatent, oq);
    const std::vector<double>* engine =
        size_t(l) < engine_values_.size() && size_t(pos_) < engine_values_[size_t(l)].size()
            ? &engine_values_[size_t(l)][size_t(pos_)]
            : nullptr;
    if (engine != nullptr && engine->size() == values.size()) {
      const auto distance = [&](const std::vector<double>& row) {
        return squared_distance(row.data(), engine->data() + h * kValue, kValue);
      };
      // Keeps the tensor-core output of the changed query or weights where its value row lies
      // nearer the engine's; else undoes the change.
      const auto keep_nearer = [&](int64_t& ties) {
        std::vector<double> moved = tc_output();
        double change = 0, top = 0;
        for (int i = 0; i < kLatent; ++i) {
          change = std::max(change, std::fabs(moved[size_t(i)] - o[size_t(i)]));
          top = std::max(top, std::fabs(o[size_t(i)]));
        }
        if (change <= kTieEffectFloor * top) return false;
        Quantized mq = quantize(moved, 0, kLatent, false);
        std::vector<double> mv = q8_rows(v_b, int64_t(h) * kValue, kValue, kLatent, mq);
        if (distance(mv) >= distance(v)) return false;
        o = std::move(moved);
        oq = std::move(mq);
        v = std::move(mv);
        ++ties;
        return true;
      };
      if (tensor_cores) {
        for (size_t i = 0; i < raw.size(); ++i) {
          if (raw[i] == 0 || std::fabs(raw[i] - half_midpoint(raw[i])) > kQueryTieWindow * std::fabs(raw[i]))
            continue;
          // An undone query value takes back the weights it gave.
          const double kept = hq[i];
          const std::vector<double> kept_weights = weights;
          hq[i] = other_half_of(raw[i]);
          if (!keep_nearer(query_ties_)) {
            hq[i] = kept;
            weights = kept_weights;
          }
        }
        // The weights, with the query as now taken.
        const std::vector<double> p = weights;
        for (size_t j = 0; j < p.size(); ++j) {
          if (std::fabs(p[j] - half_midpoint(p[j])) > kWeightTieWindow * p[j]) continue;
          other_half[j] = true;
          if (!keep_nearer(weight_ties_)) other_half[j] = false;
        }
      }
      for (int i = 0; i < kLatent; ++i) {
        const double d = oq.d[size_t(i / 32)];
        if (d == 0) continue;
        const double x = static_cast<float>(o[size_t(i)]) / d, low = std::floor(x);
        if (std::fabs(x - low - 0.5) > kCodeTieWindow * std::fabs(x)) continue;
        const int other = oq.q[size_t(i)] == static_cast<int>(low) ? static_cast<int>(low) + 1 : static_cast<int>(low);
        if (other < -127 || other > 127) continue;
        Quantized flipped = oq;
        flipped.q[size_t(i)] = other;
        std::vector<double> w = q8_rows(v_b, int64_t(h) * kValue, kValue, kLatent, flipped);
        if (distance(w) < distance(v)) {
          oq = std::move(flipped);
          v = std::move(w);
          ++code_ties_;
        }
      }
    }
    std::copy(v.begin(), v.end(), values.begin() + h * kValue);
  }
  if (keep_taps) taps["attn_kqv-" + std::to_string(l)] = values;
  const std::vector<double> gate = q8_rows(lt(l, "attn_gate.weight").bytes.data(), 0, H * kValue, W, xq);
  for (size_t i = 0; i < values.size(); ++i) values[i] *= sigmoid(gate[i]);
  if (keep_taps) taps["attn_gated-" + std::to_string(l)] = values;
  const uint8_t* o_w = lt(l, "attn_output.weight").bytes.data();
  const std::vector<double>& o_norm = lt(l, "post_attention_norm.weight").f;
  const int K = H * kValue;
  Quantized vq = quantize(values, 0, K, half_scales_);
  std::vector<double> pre = q8_rows(o_w, 0, W, K, vq);
  const std::vector<double>* engine =
      size_t(l) < engine_outputs_.size() && size_t(pos_) < engine_outputs_[size_t(l)].size()
          ? &engine_outputs_[size_t(l)][size_t(pos_)]
          : nullptr;
  if (engine != nullptr && engine->size() == pre.size())
    output_ties_ += follow_product_ties(o_w, W, K, values, half_scales_, kOutputTieWindow, kCodeTieWindow, vq,
                                        pre, o_norm, hp_.rms_eps, *engine);
  return rms_norm(pre, 0, W, o_norm, hp_.rms_eps);
}

std::vector<int64_t> Hy4Reference::index_cells(int l, const std::vector<double>& x, const Codes& codes,
                                               const std::vector<double>& qn) {
  const int W = hp_.n_embd, Q = hp_.q_lora_rank, K = hp_.indexer_key_length, Hi = hp_.indexer_heads,
            pool = hp_.indexer_kpool;
  Indexer& ix = indexers_[size_t(l)];
  // The compressor rows of this position.
  const Quantized xq{codes.q, codes.d};
  const std::vector<double> k = q8_rows(lt(l, "indexer.attn_k.weight").bytes.data(), 0, K, W, xq);
  const Quantized kq = quantize(rms_norm(k, 0, K, lt(l, "indexer.k_norm.weight").f, hp_.rms_eps), 0, K, half_scales_);
  ix.values.push_back(q8_rows(lt(l, "indexer_compressor_value.weight").bytes.data(), 0, K, K, kq));
  ix.gates.push_back(q8_rows(lt(l, "indexer_compressor_gate.weight").bytes.data(), 0, K, K, kq));
  // A completed block of `pool` positions: per dimension a softmax of the gates (plus the learned
  // offset of each place in the block) weighs the values; then an RMS norm, the rotary pairs of
  // the last 64 values at the block's first position, and F16.
  if (pos_ % pool == pool - 1) {
    const int64_t f = pos_ - (pool - 1);
    const std::vector<double>& ape = lt(l, "indexer_compressor_ape.weight").f;
    std::vector<double> v(static_cast<size_t>(K));
    for (int d = 0; d < K; ++d) {
      double m = -1e300;
      std::vector<double> g(static_cast<size_t>(pool));
      for (int j = 0; j < pool; ++j) {
        g[size_t(j)] = ix.gates[size_t(f + j)][size_t(d)] + ape[size_t(j) * K + d];
        m = std::max(m, g[size_t(j)]);
      }
      double sum = 0;
      for (int j = 0; j < pool; ++j) sum += std::exp(g[size_t(j)] - m);
      for (int j = 0; j < pool; ++j)
        v[size_t(d)] += std::exp(g[size_t(j)] - m) / sum * ix.values[size_t(f + j)][size_t(d)];
    }
    std::vector<double> key = rms_norm(v, 0, K, lt(l, "indexer_compressor_norm.weight").f, hp_.rms_eps);
    rope(&key[size_t(K - kRope)], rot_.at(size_t(f)), hp_.rope_base);
    for (double& e : key) e = round_half(e);
    ix.keys.push_back(std::move(key));
  }
  const int sel = hp_.indexer_top_k / pool - (hp_.kpool_select_tail ? 1 : 0);
  const int64_t blocks = pos_ / pool;  // complete blocks before the row's own
  if (blocks <= sel) return {};
  // Scores of the complete blocks: per head the ReLU of the roped query against the pooled key,
  // weighed by the head's weight from the float32 projection of the layer input.
  std::vector<double> q =
      q8_rows(lt(l, "indexer.attn_q_b.weight").bytes.data(), 0, Hi * K, Q, quantize(qn, 0, Q, half_scales_));
  for (int h = 0; h < Hi; ++h) rope(&q[size_t(h) * K + K - kRope], rot_.at(size_t(pos_)), hp_.rope_base);
  const std::vector<double>& proj = lt(l, "indexer.proj.weight").f;
  std::vector<double> hw(static_cast<size_t>(Hi));
  for (int h = 0; h < Hi; ++h) {
    double s = 0;
    for (int i = 0; i < W; ++i)
      s += proj[size_t(h) * W + i] * static_cast<double>(static_cast<float>(x[size_t(i)]));
    hw[size_t(h)] = s / std::sqrt(double(Hi) * K);
  }
  std::vector<double> score(static_cast<size_t>(blocks));
  for (int64_t b = 0; b < blocks; ++b) {
    double s = 0;
    for (int h = 0; h < Hi; ++h) {
      double dot = 0;
      for (int d = 0; d < K; ++d) dot += q[size_t(h) * K + d] * ix.keys[size_t(b)][size_t(d)];
      s += hw[size_t(h)] * std::max(0.0, dot);
    }
    score[size_t(b)] = s;
  }
  // The `sel` best blocks (the lower block on equal scores) in ascending order, then the row's
  // own block up to the row.
  std::vector<int64_t> order(static_cast<size_t>(blocks));
  for (int64_t b = 0; b < blocks; ++b) order[size_t(b)] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&](int64_t a, int64_t b) { return score[size_t(a)] > score[size_t(b)]; });
  double top = 0;
  for (double v : score) top = std::max(top, std::fabs(v));
  index_margin_ =
      std::min(index_margin_, (score[size_t(order[size_t(sel - 1)])] - score[size_t(order[size_t(sel)])]) /
                                  std::max(top, 1e-300));
  std::vector<int64_t> kept(order.begin(), order.begin() + sel);
  std::sort(kept.begin(), kept.end());
  std::vector<int64_t> cells;
  for (int64_t b : kept)
    for (int j = 0; j < pool; ++j) cells.push_back(b * pool + j);
  for (int64_t c = blocks * pool; c <= pos_; ++c) cells.push_back(c);
  return cells;
}

void Hy4Reference::engram(int l, int32_t token, std::vector<double>& streams) const {
  const auto it = std::find(hp_.engram_layers.begin(), hp_.engram_layers.end(), l);
  if (!hp_.has_engram || it == hp_.engram_layers.end()) return;
  const size_t e = static_cast<size_t>(it - hp_.engram_layers.begin());
  const int W = hp_.n_embd, N = hp_.ngram_size, Hh = hp_.heads_per_ngram, B = hp_.engram_row_values;
  const int rows = (N - 1) * Hh;
  // The row ids: the hash of the mapped current token and the one or two before it (the pad
  // token's map where a position has none), one table row per head of the bigram, then of the
  // trigram, each head taking the hash modulo its size past its first row.
  const auto map = [&](int64_t t) -> int64_t {
    return t >= 0 && t < static_cast<int64_t>(hp_.engram_token_map.size()) ? hp_.engram_token_map[size_t(t)]
                                                                           : -1;
  };
  const int64_t pad =
      hp_.engram_pad_token >= 0 && hp_.engram_pad_token < static_cast<int32_t>(hp_.engram_token_map.size())
          ? map(hp_.engram_pad_token)
          : 0;
  const int64_t position = pos_;
  std::vector<int64_t> a(static_cast<size_t>(N));
  a[0] = map(token);
  const double mult = a[0] >= 0 ? 1.0 : 0.0;
  if (a[0] < 0) a[0] = pad;
  for (int i = 1; i < N; ++i) {
    const int64_t prev = position - i >= 0 ? history_[size_t(position - i)] : -1;
    a[size_t(i)] = position - i >= 0 && prev >= 0 ? map(prev) : -1;
    if (a[size_t(i)] < 0) a[size_t(i)] = pad;
  }
  std::vector<uint64_t> ids(static_cast<size_t>(rows));
  uint64_t h = static_cast<uint64_t>(a[0]) * hp_.engram_multipliers[e * size_t(N)];
  for (int j = 1; j < N; ++j) {
    h ^= hp_.engram_multipliers[e * size_t(N) + size_t(j)] * static_cast<uint64_t>(a[size_t(j)]);
    for (int k = 0; k < Hh; ++k) {
      const size_t q = e * size_t(Hh) * size_t(N - 1) + size_t(j - 1) * size_t(Hh) + size_t(k);
      const uint64_t size = hp_.engram_head_sizes[q];
      ids[size_t((j - 1) * Hh + k)] =
          static_cast<uint32_t>(hp_.engram_head_offsets[q] + (size ? h % size : 0));
    }
  }
  // Each row normed over its values, times the norm weight of its place and the multiplier.
  const std::vector<double>& norm = lt(l, "engram_lookup_norm.weight").f;
  std::vector<double> normed(static_cast<size_t>(rows) * B);
  for (int r = 0; r < rows; ++r) {
    const uint8_t* row = &engram_table_.at(ids[size_t(r)] * size_t(B));
    double ss = 0;
    for (int i = 0; i < B; ++i) ss += e4m3_value(row[i]) * e4m3_value(row[i]);
    const double inv = 1.0 / std::sqrt(ss / B + std::ldexp(1.0, -23));
    for (int i = 0; i < B; ++i)
      normed[size_t(r) * B + i] = e4m3_value(row[i]) * inv * norm[size_t(r) * B + i] * mult;
  }
  const std::vector<double> kv = q8_rows(lt(l, "engram_kv.weight").bytes.data(), 0, 5 * W, rows * B,
                                         quantize(normed, 0, rows * B, half_scales_));
  const std::vector<double>& bias = lt(l, "engram_kv_b.weight").f;
  const std::vector<double>& gate = lt(l, "engram_gate.weight").f;
  const std::vector<double>& value_w = lt(l, "engram_pre_gamma.weight").f;
  const std::vector<double>& offset = lt(l, "engram_hc_scale.weight").f;
  const double eps = std::ldexp(1.0, -23);
  const auto inv_rms = [&](const double* v) {
    double ss = 0;
    for (int i = 0; i < W; ++i) ss += v[i] * v[i];
    return 1.0 / std::sqrt(eps + ss / W);
  };
  std::vector<double> v(static_cast<size_t>(W));
  for (int i = 0; i < W; ++i) v[size_t(i)] = kv[size_t(4 * W + i)] + bias[size_t(4 * W + i)];
  const double rv = inv_rms(v.data());
  // Per stream: a sigmoid gate of the signed square root of the scaled key-stream agreement.
  for (int j = 0; j < 4; ++j) {
    double* x = &streams[size_t(j) * W];
    std::vector<double> k(static_cast<size_t>(W));
    for (int i = 0; i < W; ++i) k[size_t(i)] = kv[size_t(j * W + i)] + bias[size_t(j * W + i)];
    const double rh = inv_rms(x), rk = inv_rms(k.data());
    double dot = 0;
    for (int i = 0; i < W; ++i) dot += rh * x[i] * rk * k[size_t(i)] * gate[size_t(j * W + i)];
    const double sc = dot / std::sqrt(double(W));
    const double root = std::copysign(std::sqrt(std::max(std::fabs(sc), 1e-6)), sc == 0 ? 1.0 : sc);
    const double g = sigmoid(root);
    for (int i = 0; i < W; ++i)
      x[i] += mult * value_w[size_t(i)] * rv * v[size_t(i)] * (g + offset[size_t(j * W + i)]);
  }
}

std::vector<double> Hy4Reference::dense_ffn(int l, const std::vector<double>& x) {
  const int W = hp_.n_embd, F = hp_.ffn_length;
  const uint8_t* down = lt(l, "ffn_down.weight").bytes.data();
  Quantized xq = quantize(x, 0, W, half_scales_);
  const uint8_t* gate = lt(l, "ffn_gate.weight").bytes.data();
  const uint8_t* up = lt(l, "ffn_up.weight").bytes.data();
  const auto swiglu = [&](const Quantized& in) {
    const std::vector<double> g = q8_rows(gate, 0, F, W, in);
    const std::vector<double> u = q8_rows(up, 0, F, W, in);
    std::vector<double> y(static_cast<size_t>(F));
    for (int i = 0; i < F; ++i) y[size_t(i)] = silu(g[size_t(i)]) * u[size_t(i)];
    return y;
  };
  std::vector<double> a = swiglu(xq);
  Quantized aq = quantize(a, 0, F, half_scales_);
  std::vector<double> pre = q8_rows(down, 0, W, F, aq);
  const std::vector<double>* engine = engine_ffn_row(l);
  if (engine == nullptr) return pre;
  const std::vector<double>& norm = lt(l, "post_ffw_norm.weight").f;
  const auto distance = [&](const std::vector<double>& row) {
    return squared_distance(rms_norm(row, 0, W, norm, hp_.rms_eps).data(), engine->data(), W);
  };
  // The input's half-way codes and scales: the other side runs the whole FFN again.
  const auto try_input = [&](const Quantized& other) {
    std::vector<double> b = swiglu(other);
    Quantized bq = quantize(b, 0, F, half_scales_);
    std::vector<double> moved = q8_rows(down, 0, W, F, bq);
    if (distance(moved) >= distance(pre)) return;
    xq = other;
    a = std::move(b);
    aq = std::move(bq);
    pre = std::move(moved);
    ++ffn_ties_;
  };
  each_half_way(x, W, half_scales_, kOutputTieWindow, kCodeTieWindow, xq,
                [&](int b, int i, int other_q, double other_d) {
                  Quantized other = xq;
                  if (i >= 0)
                    other.q[size_t(i)] = other_q;
                  else
                    other.d[size_t(b)] = other_d;
                  try_input(other);
                });
  ffn_ties_ += follow_product_ties(down, W, F, a, half_scales_, kOutputTieWindow, kCodeTieWindow, aq, pre,
                                   norm, hp_.rms_eps, *engine);
  return pre;
}

std::vector<double> Hy4Reference::moe_ffn(int l, const std::vector<double>& x) {
  const int W = hp_.n_embd;
  Quantized xq = quantize(x, 0, W, half_scales_);
  const int64_t picks0 = pool_picks_, latents0 = latent_ties_, ffn0 = ffn_ties_;
  std::vector<double> out = moe_codes(l, x, {xq.q, xq.d});
  const std::vector<double>* engine = engine_ffn_row(l);
  if (engine == nullptr) return out;
  // The input's half-way codes and scales (the routed down product's and the shared expert's
  // input): the other side runs the routed and shared experts again, and is kept where its normed
  // output lies nearer the engine's.
  const std::vector<double>& norm = lt(l, "post_ffw_norm.weight").f;
  const auto distance = [&](const std::vector<double>& row) {
    return squared_distance(rms_norm(row, 0, W, norm, hp_.rms_eps).data(), engine->data(), W);
  };
  // Each candidate is tried from the codes kept so far and the nearest side taken first, then the
  // others again from there: one code step here moves the output by about 1% (the experts' hidden
  // rows round afresh), so a turn that only happens to lie a little nearer must not be kept before
  // the one the engine took.
  struct Turn {
    int b, i, other_q;
    double other_d;
  };
  std::vector<Turn> turns;
  each_half_way(x, W, half_scales_, kInputTieWindow, kCodeTieWindow, xq,
                [&](int b, int i, int other_q, double other_d) { turns.push_back({b, i, other_q, other_d}); });
  double best = distance(out);
  int64_t taken = 0;
  while (!turns.empty()) {
    // The counters and taps of the run kept so far.
    const int64_t picks1 = pool_picks_, latents1 = latent_ties_, ffn1 = ffn_ties_;
    const std::map<std::string, std::vector<double>> kept_taps = taps;
    size_t chosen = turns.size();
    Quantized chosen_q;
    std::vector<double> chosen_out;
    std::map<std::string, std::vector<double>> chosen_taps;
    int64_t chosen_picks = 0, chosen_latents = 0, chosen_ffn = 0;
    for (size_t t = 0; t < turns.size(); ++t) {
      Quantized other = xq;
      const Turn& u = turns[t];
      if (u.i >= 0) {
        if (other.q[size_t(u.i)] == u.other_q) continue;
        other.q[size_t(u.i)] = u.other_q;
      } else {
        other.d[size_t(u.b)] = u.other_d;
      }
      pool_picks_ = picks0;
      latent_ties_ = latents0;
      ffn_ties_ = ffn0;
      std::vector<double> moved = moe_codes(l, x, {other.q, other.d});
      const double e = distance(moved);
      if (e < best) {
        best = e;
        chosen = t;
        chosen_q = std::move(other);
        chosen_out = std::move(moved);
        chosen_taps = taps;
        chosen_picks = pool_picks_;
        chosen_latents = latent_ties_;
        chosen_ffn = ffn_ties_;
      }
      taps = kept_taps;
    }
    pool_picks_ = picks1;
    latent_ties_ = latents1;
    ffn_ties_ = ffn1;
    if (chosen == turns.size()) break;
    xq = std::move(chosen_q);
    out = std::move(chosen_out);
    taps = std::move(chosen_taps);
    pool_picks_ = chosen_picks;
    latent_ties_ = chosen_latents;
    ++taken;
    ffn_ties_ = chosen_ffn + taken;
    turns.erase(turns.begin() + std::ptrdiff_t(chosen));
  }
  return out;
}

std::vector<double> Hy4Reference::moe_codes(int l, const std::vector<double>& x, const Codes& codes) {
  const int W = hp_.n_embd, E = hp_.expert_count, K = hp_.expert_used, L = hp_.expert_latent,
            Fe = hp_.expert_ffn_length;
  const Quantized xq{codes.q, codes.d};
  // Router: sigmoid scores over float32 rows, picks by score + bias, weights the scaled share of
  // the picks' scores.
  const std::vector<double>& router = lt(l, "ffn_gate_inp.weight").f;
  const std::vector<double>& bias = lt(l, "exp_probs_b.bias").f;
  std::vector<double> s(static_cast<size_t>(E)), sel(static_cast<size_t>(E));
  for (int e = 0; e < E; ++e) {
    double z = 0;
    for (int i = 0; i < W; ++i)
      z += static_cast<double>(static_cast<float>(x[size_t(i)])) * router[size_t(e) * W + i];
    s[size_t(e)] = sigmoid(z);
    sel[size_t(e)] = s[size_t(e)] + bias[size_t(e)];
  }
  std::vector<int> order(static_cast<size_t>(E));
  for (int e = 0; e < E; ++e) order[size_t(e)] = e;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return sel[size_t(a)] > sel[size_t(b)]; });
  if (K < E)
    route_margin_ =
        std::min(route_margin_, sel[size_t(order[size_t(K - 1)])] - sel[size_t(order[size_t(K)])]);
  double total = 0;
  for (int j = 0; j < K; ++j) total += s[size_t(order[size_t(j)])];

  const std::vector<double> moe_in = q8_rows(lt(l, "ffn_routed_down.weight").bytes.data(), 0, L, W, xq);
  const auto& layout = hp_.expert_layout.at(size_t(l));
  const double clamp = hp_.swiglu_clamp.at(size_t(l));
  const uint64_t gate_rows = static_cast<uint64_t>(Fe) * (static_cast<uint64_t>(L) / 32) * 34;
  // The picks: the card's read the products' codes of the latent row, the pool's its own.
  struct Pick {
    const uint8_t* blob;
    double w;
    bool pooled;
    std::vector<double> a;  // the hidden row
    Quantized hq;           // its codes
    std::vector<double> y;  // the pick's latent output
  };
  std::vector<Pick> picks;
  bool any_pooled = false;
  for (int j = 0; j < K; ++j) {
    const int e = order[size_t(j)];
    Pick p;
    p.blob = experts_.data() + layout.offset + static_cast<uint64_t>(e) * layout.blob_bytes;
    p.w = hp_.expert_weights_scale * s[size_t(e)] / (total + 1e-20);
    p.pooled = pool_ && pool_(l, e, pos_);
    any_pooled = any_pooled || p.pooled;
    pool_picks_ += p.pooled ? 1 : 0;
    picks.push_back(std::move(p));
  }
  const auto pool_codes = [](const std::vector<double>& x) {
    const testing_support::PoolQ80 g = testing_support::pool_q80(x);
    return Quantized{g.q, g.dh};
  };
  std::array<Quantized, 2> in = {quantize(moe_in, 0, L, half_scales_), Quantized{}};  // card, pool
  if (any_pooled) in[1] = pool_codes(moe_in);
  // A pick's hidden row and codes from its input codes; its output from its hidden codes.
  const auto run_hidden = [&](Pick& p) {
    const Quantized& x = in[p.pooled ? 1 : 0];
    const std::vector<double> g = q8_rows(p.blob, 0, Fe, L, x);
    const std::vector<double> u = q8_rows(p.blob + gate_rows, 0, Fe, L, x);
    p.a.assign(static_cast<size_t>(Fe), 0.0);
    for (int i = 0; i < Fe; ++i) {
      const double gc = std::min(g[size_t(i)], clamp), uc = std::clamp(u[size_t(i)], -clamp, clamp);
      p.a[size_t(i)] = silu(gc) * uc;
    }
    p.hq = p.pooled ? pool_codes(p.a) : quantize(p.a, 0, Fe, half_scales_);
  };
  const auto run_down = [&](Pick& p) { p.y = q8_rows(p.blob + 2 * gate_rows, 0, L, Fe, p.hq); };
  const auto weighted_sum = [&](const std::vector<Pick>& ps) {
    std::vector<double> sum(static_cast<size_t>(L), 0.0);
    for (const Pick& p : ps)
      for (int i = 0; i < L; ++i) sum[size_t(i)] += p.w * p.y[size_t(i)];
    return sum;
  };
  for (Pick& p : picks) {
    run_hidden(p);
    run_down(p);
  }
  std::vector<double> latent = weighted_sum(picks);
  const size_t lp = static_cast<size_t>(l), pp = static_cast<size_t>(pos_);
  if (lp < engine_latents_.size() && pp < engine_latents_[lp].size() &&
      engine_latents_[lp][pp].size() == static_cast<size_t>(L)) {
    const std::vector<double>& engine = engine_latents_[lp][pp];
    const auto distance = [&](const std::vector<double>& row) {
      return squared_distance(row.data(), engine.data(), L);
    };
    double best = distance(latent);
    // The half-way points of the codes `q` of x: the card's as `each_half_way` finds them, the
    // pool's from its own grid (its scales always halves).
    const auto half_way = [&](const std::vector<double>& x, bool pooled, const Quantized& q, auto&& take) {
      if (!pooled) {
        each_half_way(x, static_cast<int>(x.size()), half_scales_, kOutputTieWindow, kCodeTieWindow, q, take);
        return;
      }
      const testing_support::PoolQ80 g = testing_support::pool_q80(x);
      for (size_t b = 0; b < g.amax.size(); ++b) {
        if (g.amax[b] == 0.0f) continue;
        for (size_t i = 32 * b; i < 32 * b + 32; ++i)
          if (testing_support::pool_q80_code_margin(g, i) <= kOutputTieWindow)
            take(int(b), int(i), testing_support::pool_q80_other_code(g, i), 0.0);
        if (testing_support::half_margin(g.d[b]) <= kCodeTieWindow)
          take(int(b), -1, 0, testing_support::half_other(g.d[b]));
      }
    };
    const auto turned = [](Quantized q, int b, int i, int other_q, double other_d) {
      if (i >= 0)
        q.q[size_t(i)] = other_q;
      else
        q.d[size_t(b)] = other_d;
      return q;
    };
    // The inputs' half-way points first (a turn there reads every pick of that form again, whose
    // hidden rows then round afresh), then each pick's hidden row's.
    for (const bool pooled : {false, true}) {
      if (pooled && !any_pooled) continue;
      half_way(moe_in, pooled, in[pooled ? 1 : 0], [&](int b, int i, int other_q, double other_d) {
        const std::array<Quantized, 2> kept = in;
        in[pooled ? 1 : 0] = turned(in[pooled ? 1 : 0], b, i, other_q, other_d);
        std::vector<Pick> moved = picks;
        for (Pick& p : moved)
          if (p.pooled == pooled) {
            run_hidden(p);
            run_down(p);
          }
        std::vector<double> sum = weighted_sum(moved);
        const double d = distance(sum);
        if (d >= best) {
          in = kept;
          return;
        }
        best = d;
        picks = std::move(moved);
        latent = std::move(sum);
        ++latent_ties_;
      });
    }
    for (size_t j = 0; j < picks.size(); ++j) {
      const std::vector<double> a = picks[j].a;
      const Quantized hq = picks[j].hq;
      half_way(a, picks[j].pooled, hq, [&](int b, int i, int other_q, double other_d) {
        Pick moved = picks[j];
        moved.hq = turned(moved.hq, b, i, other_q, other_d);
        run_down(moved);
        std::vector<Pick> all = picks;
        all[j] = moved;
        std::vector<double> sum = weighted_sum(all);
        const double d = distance(sum);
        if (d >= best) return;
        best = d;
        picks[j] = std::move(moved);
        latent = std::move(sum);
        ++latent_ties_;
      });
    }
  }
  if (keep_taps) {
    taps["xlat-" + std::to_string(l)] = moe_in;
    taps["moe_lat-" + std::to_string(l)] = latent;
  }
  const uint8_t* routed_up = lt(l, "ffn_routed_up.weight").bytes.data();
  Quantized latent_q = quantize(latent, 0, L, half_scales_);
  std::vector<double> out = q8_rows(routed_up, 0, W, L, latent_q);

  // The shared expert.
  const int S =
      static_cast<int>(lt(l, "ffn_gate_shexp.weight").bytes.size() / (static_cast<size_t>(W / 32) * 34));
  const std::vector<double> g = q8_rows(lt(l, "ffn_gate_shexp.weight").bytes.data(), 0, S, W, xq);
  const std::vector<double> u = q8_rows(lt(l, "ffn_up_shexp.weight").bytes.data(), 0, S, W, xq);
  std::vector<double> a(static_cast<size_t>(S));
  for (int i = 0; i < S; ++i) a[size_t(i)] = silu(g[size_t(i)]) * u[size_t(i)];
  const uint8_t* shared_down = lt(l, "ffn_down_shexp.weight").bytes.data();
  Quantized aq = quantize(a, 0, S, half_scales_);
  const std::vector<double> sh = q8_rows(shared_down, 0, W, S, aq);
  for (int i = 0; i < W; ++i) out[size_t(i)] += sh[size_t(i)];
  if (const std::vector<double>* engine = engine_ffn_row(l)) {
    const std::vector<double>& norm = lt(l, "post_ffw_norm.weight").f;
    ffn_ties_ += follow_product_ties(routed_up, W, L, latent, half_scales_, kOutputTieWindow, kCodeTieWindow,
                                     latent_q, out, norm, hp_.rms_eps, *engine);
    ffn_ties_ += follow_product_ties(shared_down, W, S, a, half_scales_, kOutputTieWindow, kCodeTieWindow, aq,
                                     out, norm, hp_.rms_eps, *engine);
  }
  return out;
}

int64_t Hy4Reference::next_text_position() const {
  if (rot_.empty()) return 0;
  const std::array<int64_t, 3>& t = rot_.back();
  return 1 + std::max({t[0], t[1], t[2]});
}

std::vector<double> Hy4Reference::step(int32_t token, std::string& error) {
  const int W = hp_.n_embd;
  if (token < 0 || token >= hp_.n_vocab) {
    error = "token " + std::to_string(token) + " is out of the vocabulary";
    return {};
  }
  // Four streams that start as the token's embedding.
  const Tensor& embd = t("token_embd.weight");
  std::vector<double> row(static_cast<size_t>(W));
  for (int i = 0; i < W; ++i)
    row[size_t(i)] = embd.type == 30 ? bf16_value(&embd.bytes[(size_t(token) * W + i) * 2]) : embd.f.at(size_t(token) * W + i);
  const int64_t p = next_text_position();
  return forward(row, token, {p, p, p}, error);
}

std::vector<double> Hy4Reference::step_row(const std::vector<float>& row, const std::array<int64_t, 3>& rotary,
                                           std::string& error) {
  if (row.size() != static_cast<size_t>(hp_.n_embd)) {
    error = "a row of " + std::to_string(row.size()) + " values";
    return {};
  }
  return forward(std::vector<double>(row.begin(), row.end()), -1, rotary, error);
}

std::vector<double> Hy4Reference::forward(const std::vector<double>& row, int32_t token,
                                          const std::array<int64_t, 3>& rotary, std::string& error) {
  (void)error;
  const int W = hp_.n_embd;
  half_scales_ = pos_ >= prompt_rows_;
  rot_.push_back(rotary);
  std::vector<double> streams(static_cast<size_t>(kStreams) * W);
  for (int s = 0; s < kStreams; ++s)
    for (int i = 0; i < W; ++i) streams[size_t(s) * W + i] = row[size_t(i)];

  // The plain mix of the streams: per row the RMS scale of all four streams, sigmoid pre weights
  // (+ hc_eps) and, for `rows` 8, post weights of hc_magnitude x sigmoid (+ hc_eps).
  const auto mix = [&](const std::string& prefix, int rows, std::vector<double>& pre,
                       std::vector<double>& post) {
    const Tensor& fn = t(prefix + "_fn.weight");
    const std::vector<double>& scale = t(prefix + "_scale.weight").f;
    const std::vector<double>& base = t(prefix + "_base.weight").f;
    const int K = kStreams * W;
    double ss = 0;
    for (double v : streams) ss += v * v;
    const double r = 1.0 / std::sqrt(hp_.rms_eps + ss / K);
    pre.assign(kStreams, 0.0);
    post.assign(kStreams, 0.0);
    for (int i = 0; i < rows; ++i) {
      double dot = 0;
      for (int j = 0; j < K; ++j) dot += fn.f[size_t(i) * K + j] * streams[size_t(j)];
      const double logit = r * dot;
      if (i < kStreams)
        pre[size_t(i)] = sigmoid(scale[0] * logit + base[size_t(i)]) + hp_.hc_eps;
      else
        post[size_t(i - kStreams)] =
            hp_.hc_magnitude * sigmoid(scale[1] * logit + base[size_t(i)]) + hp_.hc_eps;
    }
  };
  const auto pre_mix = [&](const std::vector<double>& pre) {
    std::vector<double> h(static_cast<size_t>(W), 0.0);
    for (int s = 0; s < kStreams; ++s)
      for (int i = 0; i < W; ++i) h[size_t(i)] += pre[size_t(s)] * streams[size_t(s) * W + i];
    return h;
  };
  const auto post_mix = [&](const std::vector<double>& y, const std::vector<double>& post) {
    for (int s = 0; s < kStreams; ++s)
      for (int i = 0; i < W; ++i) streams[size_t(s) * W + i] += post[size_t(s)] * y[size_t(i)];
  };
  std::vector<double> pre, post;
  for (int l = 0; l < hp_.layers; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    const std::string n = std::to_string(l);
    engram(l, token, streams);
    if (keep_taps && hp_.has_engram && l > 0 && l < 3) taps["engram_out-" + n] = streams;
    mix(p + "hc_attn", 8, pre, post);
    const std::vector<double> in = rms_norm(pre_mix(pre), 0, W, lt(l, "attn_norm.weight").f, hp_.rms_eps);
    const std::vector<double> a = attention(l, in);
    post_mix(a, post);
    if (keep_taps) {
      taps["attn_norm-" + n] = in;
      taps["attn_out-" + n] = a;
      taps["hc_attn_out-" + n] = streams;
    }
    mix(p + "hc_ffn", 8, pre, post);
    const std::vector<double> x = rms_norm(pre_mix(pre), 0, W, lt(l, "ffn_norm.weight").f, hp_.rms_eps);
    const std::vector<double> f = l < hp_.leading_dense ? dense_ffn(l, x) : moe_ffn(l, x);
    const std::vector<double> fn = rms_norm(f, 0, W, lt(l, "post_ffw_norm.weight").f, hp_.rms_eps);
    post_mix(fn, post);
    if (keep_taps) {
      taps["ffn_norm-" + n] = x;
      taps["ffn_out-" + n] = fn;
      taps["l_out-" + n] = streams;
    }
  }
  ++pos_;
  history_.push_back(token);
  mix("output_hc", 4, pre, post);
  const std::vector<double> y = rms_norm(pre_mix(pre), 0, W, t("output_norm.weight").f, hp_.rms_eps);
  if (keep_taps) taps["result_norm"] = y;
  return q8_rows(t("output.weight").bytes.data(), 0, hp_.n_vocab, W, quantize(y, 0, W, half_scales_));
}

}  // namespace trevik::test
