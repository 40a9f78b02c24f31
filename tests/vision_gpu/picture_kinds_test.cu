// The class-token and pooling kinds on small pictures: chunked against unchunked runs, the
// streamed blocks of the pooling kind against a float reference of one block, the taps and
// the refusals.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>

#include "gpu_test_util.h"
#include "tests/vision/encoder_fixture.h"
#include "vision/encoder_cuda.h"

namespace trevik::vision {
namespace {

using namespace trevik::vision::testing;

uint64_t name_seed(const std::string& name) {
  uint64_t h = 1469598103934665603ull;
  for (char c : name) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  return h;
}

// Tensors seeded by their names, so that block l is the same in projectors of any depth.
struct SpecBuilder {
  pg::GgufSpec s = small_projector_spec();
  SpecBuilder() { s.tensors.clear(); }
  void add(const std::string& name, uint32_t type, std::vector<uint64_t> shape, float scale,
           float offset = 0.0f) {
    s.tensors.push_back(fixture_tensor(name, type, shape, false, name_seed(name), scale, offset));
  }
};

pg::GgufSpec class_token_spec() {
  SpecBuilder b;
  set_kv(b.s, "clip.projector_type", pg::kv_string("inkling2v"));
  set_kv(b.s, "clip.vision.embedding_length", pg::kv_u32(1024));
  set_kv(b.s, "clip.vision.feed_forward_length", pg::kv_u32(4096));
  set_kv(b.s, "clip.vision.patch_size", pg::kv_u32(20));
  set_kv(b.s, "clip.vision.block_count", pg::kv_u32(1));
  const uint64_t H = 1024, F = 4096, D = 64;
  b.add("v.patch_embd.weight", 0, {1200, H}, 1.0f / std::sqrt(1200.0f));
  b.add("v.position_embd.weight", 0, {H, 16}, 0.5f);
  b.add("v.class_embd", 0, {H}, 0.5f);
  b.add("v.class_position_embd.weight", 0, {H}, 0.5f);
  b.add("v.pre_ln.weight", 0, {H}, 0.2f, 1.0f);
  b.add("v.pre_ln.bias", 0, {H}, 0.1f);
  b.add("mm.1.weight", 30, {4 * H, 4 * H}, 1.7f / std::sqrt(4096.0f));
  b.add("mm.2.weight", 30, {4 * H, D}, 1.7f / std::sqrt(4096.0f));
  const std::string p = "v.blk.0.";
  for (const char* n : {"ln1.weight", "ln2.weight"}) b.add(p + n, 0, {H}, 0.2f, 1.0f);
  for (const char* n : {"ln1.bias", "ln2.bias", "ls1.weight", "ls2.weight"}) b.add(p + n, 0, {H}, 0.1f);
  for (const char* n : {"attn_q", "attn_k", "attn_v"}) {
    b.add(p + n + ".weight", 30, {H, H}, 3.0f / std::sqrt(1024.0f));
    b.add(p + n + ".bias", 0, {H}, 0.1f);
  }
  b.add(p + "attn_out.weight", 30, {H, H}, 1.7f / std::sqrt(1024.0f));
  b.add(p + "attn_out.bias", 0, {H}, 0.1f);
  b.add(p + "ffn_up.weight", 30, {H, F}, 1.7f / std::sqrt(1024.0f));
  b.add(p + "ffn_up.bias", 0, {F}, 0.1f);
  b.add(p + "ffn_down.weight", 30, {F, H}, 1.7f / std::sqrt(4096.0f));
  b.add(p + "ffn_down.bias", 0, {H}, 0.1f);
  return b.s;
}

pg::GgufSpec pooling_spec(int blocks) {
  SpecBuilder b;
  set_kv(b.s, "clip.projector_type", pg::kv_string("gemma4v"));
  set_kv(b.s, "clip.vision.block_count", pg::kv_u32(static_cast<uint32_t>(blocks)));
  set_kv(b.s, "clip.vision.spatial_merge_size", pg::kv_u32(2));
  set_kv(b.s, "clip.vision.rope.freq_base", pg::kv_f32(100.0f));
  const uint64_t H = 1152, F = 4304, D = 64;
  b.add("v.patch_embd.weight", 0, {768, H}, 1.0f / std::sqrt(768.0f));
  b.add("v.position_embd.weight", 0, {H, 8, 2}, 0.5f);
  b.add("v.std_bias", 0, {H}, 0.1f);
  b.add("v.std_scale", 0, {H}, 0.2f, 1.0f);
  b.add("mm.input_projection.weight", 30, {H, D}, 1.7f / std::sqrt(1152.0f));
  for (int l = 0; l < blocks; ++l) {
    const std::string p = "v.blk." + std::to_string(l) + ".";
    for (const char* n : {"ln1.weight", "attn_post_norm.weight", "ln2.weight", "ffn_post_norm.weight"})
      b.add(p + n, 0, {H}, 0.2f, 1.0f);
    for (const char* n : {"attn_q_norm.weight", "attn_k_norm.weight"}) b.add(p + n, 0, {72}, 0.2f, 1.0f);
    for (const char* n : {"attn_q", "attn_k", "attn_v"})
      b.add(p + n + ".weight", 30, {H, H}, 1.7f / std::sqrt(1152.0f));
    b.add(p + "attn_out.weight", 30, {H, H}, 1.7f / std::sqrt(1152.0f));
    b.add(p + "ffn_gate.weight", 30, {H, F}, 1.7f / std::sqrt(1152.0f));
    b.add(p + "ffn_up.weight", 30, {H, F}, 1.7f / std::sqrt(1152.0f));
    b.add(p + "ffn_down.weight", 30, {F, H}, 1.7f / std::sqrt(4304.0f));
  }
  return b.s;
}

struct Loaded {
  std::string path;
  ProjectorFile file;
  GpuEncoderPtr encoder{gpu_encoder_new()};
  void* region = nullptr;
  Loaded(const pg::GgufSpec& spec, const std::string& name, const char* kind) : path(temp_path(name)) {
    std::string error;
    EXPECT_TRUE(pg::write_gguf(spec, path, error)) << error;
    pack::PackSection s;
    s.path = path;
    EXPECT_TRUE(file.open(s, error, kind)) << error;
    EXPECT_TRUE(gpu_encoder_load(encoder.get(), file, true, error)) << error;
    EXPECT_TRUE(gpu_encoder_init(encoder.get(), error)) << error;
  }
  bool stage(int tokens) {
    unstage();
    const uint64_t bytes = gpu_encoder_region_bytes(encoder.get(), tokens);
    EXPECT_EQ(cudaSuccess, cudaMalloc(&region, bytes));
    std::string error;
    const bool ok = gpu_encoder_stage(encoder.get(), region, bytes, tokens, error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
  void unstage() {
    if (!region) return;
    gpu_encoder_release_region(encoder.get());
    cudaFree(region);
    region = nullptr;
  }
  ~Loaded() {
    unstage();
    file.close();
    std::filesystem::remove(path);
  }
};

RgbImage picture(int w, int h, uint32_t seed) {
  RgbImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  std::mt19937 rng(seed);
  for (auto& b : img.rgb) b = static_cast<uint8_t>(rng());
  return img;
}

using Taps = std::vector<std::pair<std::string, std::vector<float>>>;
EncoderTap recorder(Taps& taps) {
  return [&taps](const std::string& n, const float* p, size_t c) {
    taps.emplace_back(n, std::vector<float>(p, p + c));
  };
}

TEST(GpuEncoderClassToken, ChunkedRunEqualsOneChunkAndRefusals) {
  Loaded m(class_token_spec(), "class", "inkling2v");
  GpuEncoder* e = m.encoder.get();
  EXPECT_TRUE(e->s->class_token);
  EXPECT_EQ(e->s->pos_grid, 4);
  const RgbImage img = picture(100, 60, 3);  // 3 x 2 merged cells: 24 patches, 25 rows, 6 tokens
  ASSERT_TRUE(m.stage(8));
  std::vector<float> whole, chunked;
  Taps taps;
  ASSERT_TRUE(gpu_encoder_encode_picture(e, img, whole, recorder(taps))) << gpu_encoder_last_error(e);
  EXPECT_EQ(whole.size(), 6u * 64);
  std::vector<std::string> names;
  for (auto& t : taps) names.push_back(t.first);
  EXPECT_EQ(names, (std::vector<std::string>{"embed", "pre_ln", "layer_out.0", "out"}));
  EXPECT_EQ(taps[0].second.size(), 25u * 1024);
  double top = 0;
  for (float v : whole) top = std::max(top, static_cast<double>(std::fabs(v)));
  EXPECT_GT(top, 0.05);

  e->s->chunk_rows = 4;  // patch rows, block rows and tokens all run in several chunks
  ASSERT_TRUE(m.stage(8));
  ASSERT_TRUE(gpu_encoder_encode_picture(e, img, chunked)) << gpu_encoder_last_error(e);
  EXPECT_EQ(chunked, whole);

  RgbImage short_one = img;
  short_one.rgb.pop_back();
  std::vector<float> out;
  EXPECT_FALSE(gpu_encoder_encode_picture(e, short_one, out));
  EXPECT_EQ(gpu_encoder_last_error(e), "image outside the sized range");
  EXPECT_FALSE(gpu_encoder_encode_picture(e, picture(200, 100, 1), out)) << "5 x 3 cells exceed 8 tokens";
  EXPECT_FALSE(gpu_encoder_encode(e, std::vector<float>(16 * 768), pack_size(64, 64), out));
  EXPECT_EQ(gpu_encoder_last_error(e), "this projector reads a picture, not patch rows");
  ASSERT_TRUE(gpu_encoder_encode_picture(e, img, out)) << "the encoder still encodes after refusals";
  EXPECT_EQ(out, whole);
}

// --- the pooling kind's block in float ---

using Mat = std::vector<float>;

Mat product(const Mat& x, const uint16_t* w, int M, int N, int K) {
  Mat y(static_cast<size_t>(M) * N);
  for (int i = 0; i < M; ++i)
    for (int j = 0; j < N; ++j) {
      double s = 0;
      for (int k = 0; k < K; ++k)
        s += static_cast<double>(x[i * K + k]) * bff(w[static_cast<size_t>(j) * K + k]);
      y[static_cast<size_t>(i) * N + j] = static_cast<float>(s);
    }
  return y;
}

void rms(float* v, int n, const float* w, float eps) {
  double s = 0;
  for (int i = 0; i < n; ++i) s += static_cast<double>(v[i]) * v[i];
  const float inv = static_cast<float>(1.0 / std::sqrt(s / n + eps));
  for (int i = 0; i < n; ++i) v[i] = v[i] * inv * (w ? w[i] : 1.0f);
}

struct PoolWeights {
  const ProjectorFile& f;
  const float* f32(const std::string& n) const {
    return static_cast<const float*>(tensor_data(f.tensors.at(n)));
  }
  const uint16_t* b16(const std::string& n) const {
    return static_cast<const uint16_t*>(tensor_data(f.tensors.at(n)));
  }
};

Mat pooling_block(const PoolWeights& W, int l, Mat x, int N, int gw, float eps) {
  const int H = 1152, F = 4304;
  const std::string p = "v.blk." + std::to_string(l) + ".";
  Mat a = x;
  for (int t = 0; t < N; ++t) rms(&a[t * H], H, W.f32(p + "ln1.weight"), eps);
  Mat q = product(a, W.b16(p + "attn_q.weight"), N, H, H),
      k = product(a, W.b16(p + "attn_k.weight"), N, H, H),
      v = product(a, W.b16(p + "attn_v.weight"), N, H, H);
  for (int t = 0; t < N; ++t) {
    const PatchPos at = pooled_order_pos(t, gw, 2);
    for (int h = 0; h < 16; ++h) {
      for (Mat* m : {&q, &k}) {
        float* z = &(*m)[t * H + h * 72];
        rms(z, 72, W.f32(p + (m == &q ? "attn_q_norm.weight" : "attn_k_norm.weight")), eps);
        float r[72];
        for (int d = 0; d < 72; ++d) {
          const int e = d % 36, j = (d >= 36 ? 18 : 0) + e % 18;
          const int ex = j < 18 ? 2 * j : 2 * j - 36;
          const double ang = (j < 18 ? at.x : at.y) / std::pow(100.0, ex / 36.0);
          const double c = std::cos(ang), s = std::sin(ang);
          r[d] = static_cast<float>(e < 18 ? c * z[d] - s * z[d + 18] : c * z[d] + s * z[d - 18]);
        }
        std::copy_n(r, 72, z);
      }
      rms(&v[t * H + h * 72], 72, nullptr, eps);
    }
  }
  Mat o(static_cast<size_t>(N) * H);
  for (int h = 0; h < 16; ++h)
    for (int i = 0; i < N; ++i) {
      std::vector<double> s(N);
      double mx = -1e300, sum = 0;
      for (int j = 0; j < N; ++j) {
        double d = 0;
        for (int c = 0; c < 72; ++c) d += static_cast<double>(q[i * H + h * 72 + c]) * k[j * H + h * 72 + c];
        mx = std::max(mx, s[j] = d);
      }
      for (double& e : s) sum += (e = std::exp(e - mx));
      for (int c = 0; c < 72; ++c) {
        double acc = 0;
        for (int j = 0; j < N; ++j) acc += s[j] / sum * v[j * H + h * 72 + c];
        o[i * H + h * 72 + c] = static_cast<float>(acc);
      }
    }
  Mat y = product(o, W.b16(p + "attn_out.weight"), N, H, H);
  for (int t = 0; t < N; ++t) {
    rms(&y[t * H], H, W.f32(p + "attn_post_norm.weight"), eps);
    for (int c = 0; c < H; ++c) x[t * H + c] += y[t * H + c];
  }
  a = x;
  for (int t = 0; t < N; ++t) rms(&a[t * H], H, W.f32(p + "ln2.weight"), eps);
  const Mat g = product(a, W.b16(p + "ffn_gate.weight"), N, F, H),
            u = product(a, W.b16(p + "ffn_up.weight"), N, F, H);
  Mat hmid(g.size());
  for (size_t i = 0; i < g.size(); ++i) hmid[i] = gelu_tanh(g[i]) * u[i];
  Mat d = product(hmid, W.b16(p + "ffn_down.weight"), N, H, F);
  for (int t = 0; t < N; ++t) {
    rms(&d[t * H], H, W.f32(p + "ffn_post_norm.weight"), eps);
    for (int c = 0; c < H; ++c) x[t * H + c] += d[t * H + c];
  }
  return x;
}

double gap(const Mat& got, const Mat& want) {
  double top = 0, worst = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    top = std::max(top, static_cast<double>(std::fabs(want[i])));
    worst = std::max(worst, static_cast<double>(std::fabs(got[i] - want[i])));
  }
  return worst / top;
}

// --- the class-token kind's block and projector in float ---

void layer_norm_rows(Mat& x, int width, const float* w, const float* b, float eps) {
  for (size_t r = 0; r < x.size() / width; ++r) {
    float* v = &x[r * width];
    double mean = 0, var = 0;
    for (int i = 0; i < width; ++i) mean += v[i];
    mean /= width;
    for (int i = 0; i < width; ++i) var += (v[i] - mean) * (v[i] - mean);
    const double inv = 1.0 / std::sqrt(var / width + eps);
    for (int i = 0; i < width; ++i) v[i] = static_cast<float>((v[i] - mean) * inv * w[i] + b[i]);
  }
}

float gelu_erf(float v) {
  return static_cast<float>(0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))));
}

Mat class_token_block(const PoolWeights& W, Mat x, int n, int gw, float eps) {
  const int H = 1024, F = 4096;
  const std::string p = "v.blk.0.";
  Mat a = x;
  layer_norm_rows(a, H, W.f32(p + "ln1.weight"), W.f32(p + "ln1.bias"), eps);
  Mat qkv[3];
  const char* parts[3] = {"attn_q", "attn_k", "attn_v"};
  for (int t = 0; t < 3; ++t) {
    qkv[t] = product(a, W.b16(p + parts[t] + ".weight"), n, H, H);
    const float* bias = W.f32(p + parts[t] + ".bias");
    for (size_t i = 0; i < qkv[t].size(); ++i) qkv[t][i] += bias[i % H];
  }
  for (int t = 0; t < n; ++t) {
    PatchPos at{-1, -1};
    if (t >= 1) at = merge_order_pos(t - 1, gw);
    for (int m = 0; m < 2; ++m)
      for (int h = 0; h < 16; ++h)
        for (int j = 0; j < 32; ++j) {
          float* z = &qkv[m][t * H + h * 64 + 2 * j];
          const double f = 1.0 / std::pow(10000.0, 2.0 * (j % 16) / 32.0);
          const double ang = f * (j < 16 ? at.x + 1 : at.y + 1);
          const double x1 = z[0], x2 = z[1];
          z[0] = static_cast<float>(x1 * std::cos(ang) - x2 * std::sin(ang));
          z[1] = static_cast<float>(x1 * std::sin(ang) + x2 * std::cos(ang));
        }
  }
  Mat o(static_cast<size_t>(n) * H);
  for (int h = 0; h < 16; ++h)
    for (int i = 0; i < n; ++i) {
      std::vector<double> s(n);
      double mx = -1e300, sum = 0;
      for (int j = 0; j < n; ++j) {
        double d = 0;
        for (int c = 0; c < 64; ++c)
          d += static_cast<double>(qkv[0][i * H + h * 64 + c]) * qkv[1][j * H + h * 64 + c];
        mx = std::max(mx, s[j] = d / 8.0);
      }
      for (double& e : s) sum += (e = std::exp(e - mx));
      for (int c = 0; c < 64; ++c) {
        double acc = 0;
        for (int j = 0; j < n; ++j) acc += s[j] / sum * qkv[2][j * H + h * 64 + c];
        o[i * H + h * 64 + c] = static_cast<float>(acc);
      }
    }
  const Mat y = product(o, W.b16(p + "attn_out.weight"), n, H, H);
  const float *ob = W.f32(p + "attn_out.bias"), *ls1 = W.f32(p + "ls1.weight"),
              *ls2 = W.f32(p + "ls2.weight");
  for (size_t i = 0; i < x.size(); ++i) x[i] += ls1[i % H] * (y[i] + ob[i % H]);
  a = x;
  layer_norm_rows(a, H, W.f32(p + "ln2.weight"), W.f32(p + "ln2.bias"), eps);
  Mat u = product(a, W.b16(p + "ffn_up.weight"), n, F, H);
  const float* ub = W.f32(p + "ffn_up.bias");
  for (size_t i = 0; i < u.size(); ++i) u[i] = gelu_erf(u[i] + ub[i % F]);
  const Mat d = product(u, W.b16(p + "ffn_down.weight"), n, H, F);
  const float* db = W.f32(p + "ffn_down.bias");
  for (size_t i = 0; i < x.size(); ++i) x[i] += ls2[i % H] * (d[i] + db[i % H]);
  return x;
}

Mat class_token_projector(const PoolWeights& W, const Mat& x, int tokens) {
  const Mat merged(x.begin() + 1024, x.begin() + 1024 + static_cast<size_t>(tokens) * 4096);
  Mat m = product(merged, W.b16("mm.1.weight"), tokens, 4096, 4096);
  for (float& v : m) v = gelu_erf(v);
  return product(m, W.b16("mm.2.weight"), tokens, 64, 4096);
}

// The gap of what a block added to its input rows, so that the residual does not hide it.
double block_gap(const Mat& got, const Mat& want, const Mat& input) {
  Mat g(got.size()), w(want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    g[i] = got[i] - input[i];
    w[i] = want[i] - input[i];
  }
  return gap(g, w);
}

TEST(GpuEncoderClassToken, MatchesAFloatBlockAndProjector) {
  Loaded m(class_token_spec(), "class_ref", "inkling2v");
  GpuEncoder* e = m.encoder.get();
  ASSERT_TRUE(m.stage(8));
  Taps taps;
  std::vector<float> out;
  ASSERT_TRUE(gpu_encoder_encode_picture(e, picture(100, 60, 4), out, recorder(taps)))
      << gpu_encoder_last_error(e);
  ASSERT_EQ(taps.size(), 4u);
  const PoolWeights W{m.file};
  const Mat block = class_token_block(W, taps[1].second, 25, 6, e->s->eps);
  EXPECT_LT(block_gap(taps[2].second, block, taps[1].second), 0.05);
  EXPECT_LT(gap(out, class_token_projector(W, taps[2].second, 6)), 0.05);
}

constexpr double kProjectionSumBound = 4e-6;
constexpr double kLongSumBound = 1e-5;

// The rows of the tap of that name.
const std::vector<float>& tapped(const Taps& taps, const std::string& name) {
  for (const auto& t : taps)
    if (t.first == name) return t.second;
  ADD_FAILURE() << "no tap " << name;
  static const std::vector<float> none;
  return none;
}

TEST(GpuEncoderPooling, StreamedBlocksMatchAFloatBlockAndShallowerProjectors) {
  const RgbImage img = picture(64, 32, 7);  // 4 x 2 patches, 2 tokens
  std::map<int, Taps> runs;
  for (int blocks : {5, 2, 1}) {
    Loaded m(pooling_spec(blocks), "pool" + std::to_string(blocks), "gemma4v");
    GpuEncoder* e = m.encoder.get();
    ASSERT_TRUE(e->s->pool);
    ASSERT_EQ(e->s->pos_len, 8);
    ASSERT_TRUE(m.stage(2));
    std::vector<float> out;
    Taps& taps = runs[blocks];
    ASSERT_TRUE(gpu_encoder_encode_picture(e, img, out, recorder(taps))) << gpu_encoder_last_error(e);
    EXPECT_EQ(out.size(), 2u * 64);
    std::vector<std::string> names, want = {"embed"};
    for (auto& t : taps) names.push_back(t.first);
    for (int l = 0; l < blocks; ++l)
      for (const char* n :
           {"ln1.", "qkv.", "attn.", "attn_out.", "ln2.", "ffn_up.", "ffn_act.", "ffn_down.", "layer_out."})
        want.push_back(n + std::to_string(l));
    want.push_back("pooled");
    want.push_back("out");
    EXPECT_EQ(names, want);
    {
      // The input projection from the encoder's own pooled BF16 rows: a float sum of 1152
      // products parts from the double one by about sqrt(1152) * 2^-24 of its partial sums,
      // within 4e-6 of the largest output (measured 2.8e-7 to 5.6e-7 over the three depths; a
      // 1% fault in the product moves it by 1e-2).
      const PoolWeights W{m.file};
      const Mat& pooled = taps[taps.size() - 2].second;
      ASSERT_EQ(pooled.size(), 2u * 1152);
      const Mat ref = product(pooled, W.b16("mm.input_projection.weight"), 2, 64, 1152);
      EXPECT_LE(gap(out, ref), kProjectionSumBound) << blocks << " blocks";
    }
    {
      // Each block's four products from the encoder's own BF16 inputs to them (the query, key
      // and value rows, the attention output, the gate and up rows, the down rows): float sums
      // of 1152 products within 4e-6 of the largest output, of 4304 within 1e-5 (as the input
      // projection's; measured 4.6e-7 to 9.2e-7, and 1.7e-6 to 2.3e-6 for the down rows). A 1%
      // fault in any of them moves it by 1e-2; the norms after each product hide such a fault
      // from the blocks' rows, which the float block above holds only within 5%.
      const PoolWeights W{m.file};
      for (int l = 0; l < blocks; ++l) {
        const std::string p = "v.blk." + std::to_string(l) + ".", at = "." + std::to_string(l);
        const auto check = [&](const char* in, std::vector<std::string> weights, const char* out_tap, int K,
                               double bound) {
          const Mat& x = tapped(taps, in + at);
          const Mat& y = tapped(taps, out_tap + at);
          const int rows = static_cast<int>(x.size()) / K, per = static_cast<int>(y.size()) / rows;
          const int part = per / static_cast<int>(weights.size());
          Mat ref(y.size());
          for (size_t wi = 0; wi < weights.size(); ++wi) {
            const Mat r = product(x, W.b16(p + weights[wi]), rows, part, K);
            for (int i = 0; i < rows; ++i)
              std::copy_n(&r[static_cast<size_t>(i) * part], part,
                          &ref[static_cast<size_t>(i) * per + wi * part]);
          }
          EXPECT_LE(gap(y, ref), bound) << out_tap << at << " of " << blocks << " blocks";
        };
        check("ln1", {"attn_q.weight", "attn_k.weight", "attn_v.weight"}, "qkv", 1152, kProjectionSumBound);
        check("attn", {"attn_out.weight"}, "attn_out", 1152, kProjectionSumBound);
        check("ln2", {"ffn_gate.weight", "ffn_up.weight"}, "ffn_up", 1152, kProjectionSumBound);
        check("ffn_act", {"ffn_down.weight"}, "ffn_down", 4304, kLongSumBound);
      }
    }
    if (blocks == 5) {
      const PoolWeights W{m.file};
      for (int l = 0; l < 5; ++l) {
        const Mat& in = tapped(taps, l == 0 ? "embed" : "layer_out." + std::to_string(l - 1));
        const Mat ref = pooling_block(W, l, in, 8, 4, e->s->eps);
        EXPECT_LT(block_gap(tapped(taps, "layer_out." + std::to_string(l)), ref, in), 0.05) << "block " << l;
      }
      std::vector<float> again;
      ASSERT_TRUE(gpu_encoder_encode_picture(e, img, again)) << "blocks 0 and 1 are copied again";
      EXPECT_EQ(again, out);
      EXPECT_FALSE(gpu_encoder_encode_picture(e, picture(48, 32, 1), again)) << "48 is no multiple of 32";
      EXPECT_EQ(gpu_encoder_last_error(e), "image outside the sized range");
    }
  }
  // A shallower projector holds the same first blocks: their rows agree bit for bit.
  for (int blocks : {1, 2})
    for (const auto& t : runs[blocks]) {
      if (t.first == "pooled" || t.first == "out") continue;
      EXPECT_EQ(t.second, tapped(runs[5], t.first)) << blocks << " " << t.first;
    }
}

}  // namespace
}  // namespace trevik::vision
