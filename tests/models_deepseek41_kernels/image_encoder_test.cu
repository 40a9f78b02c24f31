// The image encoder over a one-block projector of packgen (L = 5120): the output rows against a
// float model of the same steps with the encoder's BF16 roundings, the work buffers grown and
// reused, and the refusals before any upload or device work.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "models/deepseek41/kernels/encoder/image_encoder.h"
#include "models/deepseek41/kernels/encoder_kernels.h"
#include "hostcuda/testing.h"
#include "test_util.h"
#include "tools/packgen/packgen.h"

namespace trevik::models::deepseek41::testing {
namespace {

namespace pg = trevik::tools::packgen;
namespace gt = trevik::pack::gguf_type;
constexpr int kL = 5120;

// One projector for the whole binary: its file, the opened reader and a loaded encoder.
struct Projector {
  std::filesystem::path dir;
  vision::ProjectorFile file;
  ProductHandleBoxOwner box = make_handle_box();
  ImageEncoderOwner enc = make_encoder();
  std::string err;
  Projector() {
    dir = std::filesystem::temp_directory_path() / ("trevik_ds41_enc_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    pg::GgufSpec s;
    s.kv = {{"general.architecture", pg::kv_string("clip")},
            {"clip.projector_type", pg::kv_string("deepseek41v")},
            {"clip.vision.image_size", pg::kv_u32(0)},
            {"clip.vision.patch_size", pg::kv_u32(14)},
            {"clip.vision.embedding_length", pg::kv_u32(1024)},
            {"clip.vision.feed_forward_length", pg::kv_u32(2816)},
            {"clip.vision.block_count", pg::kv_u32(1)},
            {"clip.vision.attention.head_count", pg::kv_u32(16)},
            {"clip.vision.spatial_merge_size", pg::kv_u32(3)},
            {"clip.vision.projection_dim", pg::kv_u32(kL)},
            {"clip.vision.attention.layer_norm_epsilon", pg::kv_f32(1e-6f)},
            {"clip.vision.image_mean", pg::kv_array(gt::FLOAT32, {pg::kv_f32(0.5f), pg::kv_f32(0.5f), pg::kv_f32(0.5f)})},
            {"clip.vision.image_std", pg::kv_array(gt::FLOAT32, {pg::kv_f32(0.5f), pg::kv_f32(0.5f), pg::kv_f32(0.5f)})}};
    auto t = [&](const std::string& name, uint32_t type, std::vector<uint64_t> shape) {
      pg::TensorSpec ts;
      ts.name = name;
      ts.type = type;
      ts.shape = shape;
      s.tensors.push_back(ts);
    };
    t("v.patch_embd.weight", 0, {588, 1024});
    t("v.patch_embd.bias", 0, {1024});
    t("v.post_ln.weight", 0, {1024});
    t("mm.1.weight", 30, {9216, kL});
    t("mm.1.bias", 0, {kL});
    t("mm.2.weight", 30, {kL, kL});
    t("mm.2.bias", 0, {kL});
    t("v.token_embd.img_start", 0, {kL});
    t("v.token_embd.img_end", 0, {kL});
    t("v.image_newline", 0, {kL});
    t("v.blk.0.ln1.weight", 0, {1024});
    t("v.blk.0.ln2.weight", 0, {1024});
    t("v.blk.0.attn_qkv.bias", 0, {3072});
    t("v.blk.0.attn_out.bias", 0, {1024});
    t("v.blk.0.attn_qkv.weight", 30, {1024, 3072});
    t("v.blk.0.attn_out.weight", 30, {1024, 1024});
    t("v.blk.0.ffn_gate.weight", 30, {1024, 2816});
    t("v.blk.0.ffn_up.weight", 30, {1024, 2816});
    t("v.blk.0.ffn_down.weight", 30, {2816, 1024});
    const std::string path = (dir / "mmproj.gguf").string();
    if (!pg::write_gguf(s, path, err)) return;
    pack::PackSection sec;
    sec.path = path;
    sec.offset = 0;
    sec.recorded_size = std::filesystem::file_size(path);
    if (!file.open(sec, err, "deepseek41v")) return;
    load_weights(*enc, file, *box, err);
  }
  ~Projector() {
    enc.reset();
    file.close();
    std::filesystem::remove_all(dir);
  }
  template <class T>
  const T* data(const std::string& name) const {
    return static_cast<const T*>(vision::tensor_data(*file.find(name)));
  }
};

Projector& projector() {
  static Projector p;
  return p;
}

float bf(float f) { return ref::bf16_float(ref::bf16_bits(f)); }
float bfw(const uint16_t* w, int64_t i) { return ref::bf16_float(w[i]); }

// Y (rows x out) = X (rows x in) x W^T, W BF16 or float, in double.
template <class WF>
std::vector<float> mat(const std::vector<float>& x, int rows, int in, int out, WF w) {
  std::vector<float> y(static_cast<size_t>(rows) * out);
  for (int r = 0; r < rows; ++r)
    for (int o = 0; o < out; ++o) {
      double s = 0;
      for (int i = 0; i < in; ++i) s += double(x[size_t(r) * in + i]) * w(int64_t(o) * in + i);
      y[size_t(r) * out + o] = float(s);
    }
  return y;
}

std::vector<float> rms(const std::vector<float>& x, int rows, const float* w, bool round) {
  std::vector<float> y(x.size());
  for (int r = 0; r < rows; ++r) {
    double ss = 0;
    for (int c = 0; c < 1024; ++c) ss += double(x[r * 1024 + c]) * x[r * 1024 + c];
    const double s = 1 / std::sqrt(ss / 1024 + 1e-6);
    for (int c = 0; c < 1024; ++c) {
      const float v = float(x[r * 1024 + c] * s * w[c]);
      y[r * 1024 + c] = round ? bf(v) : v;
    }
  }
  return y;
}

// The float model of encode for a grid_w x grid_h picture of one merged token row.
std::vector<float> model(const Projector& P, const std::vector<float>& patches, const ImagePlan& plan) {
  const int n = plan.grid_w * plan.grid_h;
  const float* pw = P.data<float>("v.patch_embd.weight");
  const float* pb = P.data<float>("v.patch_embd.bias");
  auto x = mat(patches, n, 588, 1024, [&](int64_t i) { return pw[i]; });
  for (int i = 0; i < n * 1024; ++i) x[i] = pb[i % 1024] + x[i];
  const std::string pre = "v.blk.0.";
  const auto* qkv_w = P.data<uint16_t>(pre + "attn_qkv.weight");
  const float* qkv_b = P.data<float>(pre + "attn_qkv.bias");
  auto a = rms(x, n, P.data<float>(pre + "ln1.weight"), true);
  auto qkv = mat(a, n, 1024, 3072, [&](int64_t i) { return bfw(qkv_w, i); });
  std::vector<float> q(n * 1024), k(n * 1024), v(n * 1024);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < 1024; ++c) {
      v[r * 1024 + c] = qkv[r * 3072 + 2048 + c] + qkv_b[2048 + c];
      const int hb = c - c % 64, d = c % 64, dd = d % 32;
      const int p = dd < 16 ? r / plan.grid_w : r % plan.grid_w;
      const double th = p * std::pow(10000.0, -(dd % 16) / 16.0);
      for (int w = 0; w < 2; ++w) {
        const double x1 = double(qkv[r * 3072 + 1024 * w + hb + dd]) + qkv_b[1024 * w + hb + dd];
        const double x2 = double(qkv[r * 3072 + 1024 * w + hb + dd + 32]) + qkv_b[1024 * w + hb + dd + 32];
        (w ? k : q)[r * 1024 + c] = float(d < 32 ? x1 * std::cos(th) - x2 * std::sin(th) : x2 * std::cos(th) + x1 * std::sin(th));
      }
    }
  std::vector<float> attn(n * 1024);
  for (int h = 0; h < 16; ++h)
    for (int i = 0; i < n; ++i) {
      std::vector<double> s(n);
      double mx = -1e300, sum = 0;
      for (int j = 0; j < n; ++j) {
        double d = 0;
        for (int e = 0; e < 64; ++e) d += double(q[i * 1024 + 64 * h + e]) * k[j * 1024 + 64 * h + e];
        s[j] = 0.125 * d;
        mx = std::max(mx, s[j]);
      }
      for (int j = 0; j < n; ++j) sum += (s[j] = std::exp(s[j] - mx));
      for (int e = 0; e < 64; ++e) {
        double o = 0;
        for (int j = 0; j < n; ++j) o += s[j] / sum * v[j * 1024 + 64 * h + e];
        attn[i * 1024 + 64 * h + e] = bf(float(o));
      }
    }
  const auto* out_w = P.data<uint16_t>(pre + "attn_out.weight");
  const float* out_b = P.data<float>(pre + "attn_out.bias");
  const auto o = mat(attn, n, 1024, 1024, [&](int64_t i) { return bfw(out_w, i); });
  for (int i = 0; i < n * 1024; ++i) x[i] = x[i] + (o[i] + out_b[i % 1024]);
  a = rms(x, n, P.data<float>(pre + "ln2.weight"), true);
  const auto* gw = P.data<uint16_t>(pre + "ffn_gate.weight");
  const auto* uw = P.data<uint16_t>(pre + "ffn_up.weight");
  const auto* dw = P.data<uint16_t>(pre + "ffn_down.weight");
  const auto g = mat(a, n, 1024, 2816, [&](int64_t i) { return bfw(gw, i); });
  const auto u = mat(a, n, 1024, 2816, [&](int64_t i) { return bfw(uw, i); });
  std::vector<float> sw(n * 2816);
  for (int i = 0; i < n * 2816; ++i) sw[i] = bf(float(double(u[i]) * g[i] / (1 + std::exp(-double(g[i])))));
  const auto dn = mat(sw, n, 2816, 1024, [&](int64_t i) { return bfw(dw, i); });
  for (int i = 0; i < n * 1024; ++i) x[i] = x[i] + dn[i];
  const auto normed = rms(x, n, P.data<float>("v.post_ln.weight"), false);
  std::vector<float> merged(9216);
  for (int e = 0; e < 9216; ++e) {
    const int ch = e / 9, dy = (e % 9) / 3, dx = e % 3;
    merged[e] = dy < plan.grid_h && dx < plan.grid_w ? bf(normed[(dy * plan.grid_w + dx) * 1024 + ch]) : 0.0f;
  }
  const auto* m1 = P.data<uint16_t>("mm.1.weight");
  const auto* m2 = P.data<uint16_t>("mm.2.weight");
  const float* b1 = P.data<float>("mm.1.bias");
  const float* b2 = P.data<float>("mm.2.bias");
  auto p1 = mat(merged, 1, 9216, kL, [&](int64_t i) { return bfw(m1, i); });
  for (int i = 0; i < kL; ++i) {
    const double y = double(p1[i]) + b1[i];
    p1[i] = bf(float(0.5 * y * (1 + std::erf(y / std::sqrt(2.0)))));
  }
  auto p2 = mat(p1, 1, kL, kL, [&](int64_t i) { return bfw(m2, i); });
  for (int i = 0; i < kL; ++i) p2[i] = b2[i] + p2[i];
  return p2;
}

TEST(ImageEncoder, EncodesAPictureAsTheFloatModelFramedByItsRows) {
  Projector& P = projector();
  ASSERT_EQ("", P.err);
  ImagePlan plan = plan_image(28, 28, 3, 0, 1000);  // 2 x 2 patches, one merged token, 4 rows
  const auto patches = random_floats(size_t(4) * 588, 80, -1, 1);
  std::vector<float> out;
  std::string err;
  ASSERT_TRUE(encode(*P.enc, patches, plan, out, err)) << err;
  ASSERT_EQ(size_t(4) * kL, out.size());
  const auto want = model(P, patches, plan);
  double mx = 0;
  for (float f : want) mx = std::max(mx, double(std::fabs(f)));
  // Both sides round the same activations to BF16 from values a float apart: now and then one
  // lands a BF16 step away (2^-8 of it), which the later products spread to about a thousandth of
  // the output's scale at worst: held to 4e-3 of it.
  double worst = 0;
  for (int i = 0; i < kL; ++i) worst = std::max(worst, std::fabs(double(want[i]) - out[kL + i]));
  EXPECT_LT(worst, 4e-3 * mx);
  const float* start = P.data<float>("v.token_embd.img_start");
  const float* nl = P.data<float>("v.image_newline");
  const float* end = P.data<float>("v.token_embd.img_end");
  EXPECT_TRUE(std::equal(start, start + kL, out.begin()));
  EXPECT_TRUE(std::equal(nl, nl + kL, out.begin() + 2 * kL));
  EXPECT_TRUE(std::equal(end, end + kL, out.begin() + 3 * kL));
}

TEST(ImageEncoder, WorkBuffersGrowToTheLargerOfEachSizeAndAreReused) {
  Projector& P = projector();
  ASSERT_EQ("", P.err);
  ImageEncoder& e = *P.enc;
  std::vector<float> out;
  std::string err;
  ImagePlan tall{14, 84, 1, 6, 1, 2, 3};  // 6 patches, 2 tokens, 6 rows
  ASSERT_TRUE(encode(e, std::vector<float>(6 * 588, 0.25f), tall, out, err)) << err;
  EXPECT_EQ(6u, out.size() / kL);
  const auto allocs = e.work_allocs;
  ImagePlan one = plan_image(10, 10, 3, 0, 1000);  // fewer of everything: the same buffers
  ASSERT_TRUE(encode(e, std::vector<float>(588, 0.5f), one, out, err)) << err;
  EXPECT_EQ(allocs, e.work_allocs);
  EXPECT_EQ(4u, out.size() / kL);
  ImagePlan square = plan_image(42, 42, 3, 0, 1000);  // 9 patches, 1 token, 4 rows
  ASSERT_TRUE(encode(e, std::vector<float>(9 * 588, -0.5f), square, out, err)) << err;
  EXPECT_EQ(9, e.cap_patches);
  EXPECT_EQ(2, e.cap_tokens);
  EXPECT_EQ(6, e.cap_rows);
  // One float short: refused before any device work.
  const int32_t caps = e.cap_patches;
  EXPECT_FALSE(encode(e, std::vector<float>(9 * 588 - 1), square, out, err));
  EXPECT_EQ("patch rows do not match the plan", err);
  EXPECT_EQ(caps, e.cap_patches);
  // A failed allocation while growing: every work buffer goes, the caps return to 0, and the text
  // gives the MiB of the request (4 x 4 patches, 2 x 2 tokens, 8 rows: 1 MiB).
  const ImagePlan big = plan_image(56, 56, 3, 0, 1000);
  hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, 1);
  EXPECT_FALSE(encode(e, std::vector<float>(16 * 588, 0.1f), big, out, err));
  hostcuda::clear_faults();
  EXPECT_EQ("no device memory for the image encoder's work buffers (1 MiB)", err);
  EXPECT_TRUE(e.work_allocs.empty());
  EXPECT_EQ(0, e.cap_patches);
  ASSERT_TRUE(encode(e, std::vector<float>(16 * 588, 0.1f), big, out, err)) << err;
  EXPECT_EQ(16, e.cap_patches);
  EXPECT_EQ(8u, out.size() / kL);
}

TEST(ImageEncoder, UnexpectedHyperParametersAreRefusedBeforeAnyUpload) {
  Projector& P = projector();
  ASSERT_EQ("", P.err);
  for (int which = 0; which < 2; ++which) {
    ImageEncoderOwner fresh = make_encoder();
    const int32_t heads = P.file.head_count, patch = P.file.patch_size;
    if (which == 0) P.file.head_count = 15;
    else P.file.patch_size = 16;
    std::string err;
    EXPECT_FALSE(load_weights(*fresh, P.file, *P.box, err));
    EXPECT_EQ("unexpected projector hyper-parameters", err);
    EXPECT_TRUE(fresh->weight_allocs.empty());
    P.file.head_count = heads;
    P.file.patch_size = patch;
  }
}

}  // namespace
}  // namespace trevik::models::deepseek41::testing
