// A plain CPU forward of the "inkling2v" tower and projector over one picture, written from the
// tower's formulas and read from the projector's own tensors: patches of 20 x 20 pixels with a
// class token in front, the position table resampled onto the patch grid, a pre-norm, blocks of
// axial-rotary attention and an erf-GELU feed-forward with layer scales, then every 2 x 2 patches
// merged into one token and projected. Sums run in double; values are rounded where the encoder
// stores them: BF16 product inputs, FP16 queries, keys, values and attention probabilities, BF16
// attention output.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tools/packgen/packgen.h"
#include "vision/input/picture.h"

namespace trevik::models::inkling2::picture_ref {

using Vec = std::vector<double>;

inline float bf16_round(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  b = ((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16) << 16;
  float r;
  std::memcpy(&r, &b, 4);
  return r;
}

// Round to nearest even at FP16's 11 significant bits (the values here stay in its normal range).
inline double fp16_round(double v) {
  if (v == 0) return 0;
  int e = 0;
  std::frexp(v, &e);
  const double step = std::ldexp(1.0, e - 11);
  return std::nearbyint(v / step) * step;
}

// The projector's tensors by name, as floats.
class Weights {
 public:
  explicit Weights(const tools::packgen::GgufSpec& spec) {
    for (const tools::packgen::TensorSpec& t : spec.tensors) {
      std::vector<float>& v = w_[t.name];
      if (t.type == 0) {
        v.resize(t.bytes.size() / 4);
        std::memcpy(v.data(), t.bytes.data(), t.bytes.size());
      } else {
        v.resize(t.bytes.size() / 2);
        for (size_t i = 0; i < v.size(); ++i) {
          uint32_t b = static_cast<uint32_t>(t.bytes[2 * i] | (t.bytes[2 * i + 1] << 8)) << 16;
          std::memcpy(&v[i], &b, 4);
        }
      }
    }
  }
  const std::vector<float>& operator[](const std::string& name) const { return w_.at(name); }

 private:
  std::map<std::string, std::vector<float>> w_;
};

// Y (M x N) = X (M x K) times W^T, W stored N rows of K.
inline Vec product(const Vec& x, const std::vector<float>& w, int M, int N, int K) {
  Vec y(static_cast<size_t>(M) * N);
  for (int i = 0; i < M; ++i)
    for (int j = 0; j < N; ++j) {
      const double* a = &x[static_cast<size_t>(i) * K];
      const float* b = &w[static_cast<size_t>(j) * K];
      double s = 0;
      for (int k = 0; k < K; ++k) s += a[k] * b[k];
      y[static_cast<size_t>(i) * N + j] = s;
    }
  return y;
}

inline Vec to_bf16(const Vec& v) {
  Vec r(v.size());
  for (size_t i = 0; i < v.size(); ++i) r[i] = bf16_round(static_cast<float>(v[i]));
  return r;
}

inline Vec layer_norm(const Vec& x, int rows, int W, const std::vector<float>& w, const std::vector<float>& b,
                      double eps) {
  Vec out(x.size());
  for (int r = 0; r < rows; ++r) {
    const double* v = &x[static_cast<size_t>(r) * W];
    double mean = 0, var = 0;
    for (int c = 0; c < W; ++c) mean += v[c];
    mean /= W;
    for (int c = 0; c < W; ++c) var += (v[c] - mean) * (v[c] - mean);
    const double inv = 1.0 / std::sqrt(var / W + eps);
    for (int c = 0; c < W; ++c) out[static_cast<size_t>(r) * W + c] = w[c] * ((v[c] - mean) * inv) + b[c];
  }
  return out;
}

inline double gelu_erf(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }

// The patch (x, y) of patch k in merge order over a grid gw patches wide.
inline void merge_pos(int k, int gw, int& x, int& y) {
  const int g = k / 4, half = gw / 2;
  x = 2 * (g % half) + (k % 2);
  y = 2 * (g / half) + (k / 2) % 2;
}

// The picture's output rows: ceil(w / 40) x ceil(h / 40) tokens of the projector's width.
inline Vec encode(const Weights& W, const tools::packgen::GgufSpec& spec, const vision::RgbImage& img, int blocks,
                  int out_width, int side) {
  constexpr int H = 1024, F = 4096, P = 20, PV = 1200;
  const double eps = 1e-6;
  std::vector<float> mean(3), stdv(3);
  for (const auto& [key, value] : spec.kv) {
    if (key != "clip.vision.image_mean" && key != "clip.vision.image_std") continue;
    for (int c = 0; c < 3; ++c) (key == "clip.vision.image_mean" ? mean : stdv)[c] = static_cast<float>(value.elements[static_cast<size_t>(c)].floating);
  }
  const float trip_mean[3] = {0.48145467f, 0.4578275f, 0.40821072f};
  const float trip_std[3] = {0.26862955f, 0.26130259f, 0.2757771f};
  const int mc = (img.width + 39) / 40, mr = (img.height + 39) / 40;
  const int pc = 2 * mc, pr = 2 * mr, N = pc * pr, n = N + 1, T = mc * mr;
  // Patch rows: pixels past the picture's edge read as the byte value -1; each pixel goes through
  // a BF16 round trip of the first normalisation, then the projector's own.
  Vec patches(static_cast<size_t>(N) * PV);
  for (int k = 0; k < N; ++k) {
    int px0 = 0, py0 = 0;
    merge_pos(k, pc, px0, py0);
    for (int ch = 0; ch < 3; ++ch)
      for (int dy = 0; dy < P; ++dy)
        for (int dx = 0; dx < P; ++dx) {
          const int px = px0 * P + dx, py = py0 * P + dy;
          const float v = px < img.width && py < img.height
                              ? static_cast<float>(img.rgb[(static_cast<size_t>(py) * img.width + px) * 3 + ch])
                              : -1.0f;
          const float a = (v / 255.0f - trip_mean[ch]) / trip_std[ch];
          const float a2 = bf16_round(a) * bf16_round(trip_std[ch]) + bf16_round(trip_mean[ch]);
          patches[static_cast<size_t>(k) * PV + ch * 400 + dy * P + dx] = bf16_round((a2 - mean[ch]) / stdv[ch]);
        }
  }
  std::vector<float> patch_w = W["v.patch_embd.weight"];
  for (float& v : patch_w) v = bf16_round(v);
  const Vec embedded = product(patches, patch_w, N, H, PV);
  Vec x(static_cast<size_t>(n) * H);
  const std::vector<float>&ce = W["v.class_embd"], &cp = W["v.class_position_embd.weight"],
                       &pos = W["v.position_embd.weight"];
  for (int c = 0; c < H; ++c) x[c] = static_cast<double>(static_cast<float>(ce[c] + cp[c]));
  const auto tent = [side](int p, int g, double w[2], int at[2]) {
    const double f = (p + 0.5) * side / g - 0.5, f0 = std::floor(f), d = f - f0;
    w[0] = std::max(1.0 - std::fabs(d), 0.0);
    w[1] = std::max(1.0 - std::fabs(d - 1.0), 0.0);
    at[0] = std::min(std::max(static_cast<int>(f0), 0), side - 1);
    at[1] = std::min(std::max(static_cast<int>(f0) + 1, 0), side - 1);
  };
  for (int k = 0; k < N; ++k) {
    int px = 0, py = 0;
    merge_pos(k, pc, px, py);
    double wx[2], wy[2];
    int ax[2], ay[2];
    tent(px, pc, wx, ax);
    tent(py, pr, wy, ay);
    for (int c = 0; c < H; ++c) {
      double s = 0;
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) s += wy[i] * wx[j] * pos[static_cast<size_t>(ay[i] * side + ax[j]) * H + c];
      x[static_cast<size_t>(k + 1) * H + c] = embedded[static_cast<size_t>(k) * H + c] + s;
    }
  }
  x = layer_norm(x, n, H, W["v.pre_ln.weight"], W["v.pre_ln.bias"], eps);
  // Axial rotary angles: the class token at 0 on both axes, patch (px, py) at px + 1 and py + 1.
  std::vector<double> angle_cos(static_cast<size_t>(n) * 32), angle_sin(angle_cos.size());
  for (int t = 0; t < n; ++t) {
    int px = -1, py = -1;
    if (t > 0) merge_pos(t - 1, pc, px, py);
    for (int j = 0; j < 32; ++j) {
      const double f = 1.0 / std::pow(10000.0, 2.0 * (j % 16) / 32.0);
      const double a = f * (j < 16 ? px + 1 : py + 1);
      angle_cos[static_cast<size_t>(t) * 32 + j] = std::cos(a);
      angle_sin[static_cast<size_t>(t) * 32 + j] = std::sin(a);
    }
  }
  for (int b = 0; b < blocks; ++b) {
    const std::string p = "v.blk." + std::to_string(b) + ".";
    const Vec a = to_bf16(layer_norm(x, n, H, W[p + "ln1.weight"], W[p + "ln1.bias"], eps));
    Vec qkv[3];
    const char* parts[3] = {"attn_q", "attn_k", "attn_v"};
    for (int m = 0; m < 3; ++m) {
      qkv[m] = product(a, W[p + parts[m] + ".weight"], n, H, H);
      const std::vector<float>& bias = W[p + parts[m] + ".bias"];
      for (size_t i = 0; i < qkv[m].size(); ++i) qkv[m][i] += bias[i % H];
    }
    for (int t = 0; t < n; ++t) {
      for (int m = 0; m < 2; ++m)
        for (int u = 0; u < 512; ++u) {
          double* z = &qkv[m][static_cast<size_t>(t) * H + 2 * u];
          const double c = angle_cos[static_cast<size_t>(t) * 32 + u % 32],
                       s = angle_sin[static_cast<size_t>(t) * 32 + u % 32];
          const double x1 = z[0], x2 = z[1];
          z[0] = fp16_round(x1 * c - x2 * s);
          z[1] = fp16_round(x1 * s + x2 * c);
        }
      for (int c = 0; c < H; ++c) qkv[2][static_cast<size_t>(t) * H + c] = fp16_round(qkv[2][static_cast<size_t>(t) * H + c]);
    }
    Vec o(static_cast<size_t>(n) * H);
    for (int h = 0; h < 16; ++h)
      for (int i = 0; i < n; ++i) {
        std::vector<double> e(n);
        double top = -1e300, sum = 0;
        for (int j = 0; j < n; ++j) {
          double d = 0;
          for (int c = 0; c < 64; ++c)
            d += qkv[0][static_cast<size_t>(i) * H + h * 64 + c] * qkv[1][static_cast<size_t>(j) * H + h * 64 + c];
          top = std::max(top, e[j] = d / 8.0);
        }
        for (double& v : e) sum += (v = std::exp(v - top));
        for (int c = 0; c < 64; ++c) {
          double acc = 0;
          for (int j = 0; j < n; ++j) acc += fp16_round(e[j]) * qkv[2][static_cast<size_t>(j) * H + h * 64 + c];
          o[static_cast<size_t>(i) * H + h * 64 + c] = bf16_round(static_cast<float>(acc / sum));
        }
      }
    const Vec y = product(o, W[p + "attn_out.weight"], n, H, H);
    const std::vector<float>&ob = W[p + "attn_out.bias"], &ls1 = W[p + "ls1.weight"], &ls2 = W[p + "ls2.weight"];
    for (size_t i = 0; i < x.size(); ++i) x[i] += ls1[i % H] * (y[i] + ob[i % H]);
    Vec u = product(to_bf16(layer_norm(x, n, H, W[p + "ln2.weight"], W[p + "ln2.bias"], eps)),
                    W[p + "ffn_up.weight"], n, F, H);
    const std::vector<float>& ub = W[p + "ffn_up.bias"];
    for (size_t i = 0; i < u.size(); ++i) u[i] = bf16_round(static_cast<float>(gelu_erf(u[i] + ub[i % F])));
    const Vec down = product(u, W[p + "ffn_down.weight"], n, H, F);
    const std::vector<float>& db = W[p + "ffn_down.bias"];
    for (size_t i = 0; i < x.size(); ++i) x[i] += ls2[i % H] * (down[i] + db[i % H]);
  }
  // Four patch rows side by side make a token; the class row is dropped.
  const Vec merged = to_bf16(Vec(x.begin() + H, x.begin() + H + static_cast<size_t>(T) * 4 * H));
  Vec m = product(merged, W["mm.1.weight"], T, 4 * H, 4 * H);
  for (double& v : m) v = bf16_round(static_cast<float>(gelu_erf(v)));
  return product(m, W["mm.2.weight"], T, out_width, 4 * H);
}

// The pixels of a 24-bit BMP as the file stores them: rows bottom up, each pixel B, G, R.
inline vision::RgbImage bmp_pixels(const std::vector<uint8_t>& file, int32_t w, int32_t h) {
  const int32_t pitch = (w * 3 + 3) / 4 * 4;
  vision::RgbImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      for (int32_t c = 0; c < 3; ++c)
        img.rgb[(static_cast<size_t>(y) * w + x) * 3 + c] =
            file[54 + static_cast<size_t>(h - 1 - y) * pitch + static_cast<size_t>(x) * 3 + 2 - c];
  return img;
}

// How far the encoder's rows stand from the reference's, over the reference's largest value
// (`top` receives it); infinite for rows of another count or a value that is not finite.
inline double rows_apart(const Vec& want, const std::vector<float>& got, double& top) {
  double worst = want.size() == got.size() ? 0.0 : INFINITY;
  top = 0;
  for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
    top = std::max(top, std::fabs(want[i]));
    worst = std::max(worst, std::isfinite(got[i]) ? std::fabs(got[i] - want[i]) : INFINITY);
  }
  return worst / top;
}

// The bound of rows_apart for the projector of tests/support/inkling2 (one block); see the
// encoder test (Inkling2PictureEncoder) for what it allows.
inline constexpr double kRowsBound = 3e-3;

}  // namespace trevik::models::inkling2::picture_ref
