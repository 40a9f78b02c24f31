// The GPU encoder's region, staging and the patch-row forward, on 1152-wide fixtures with
// one or two blocks and small pictures.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "gpu_test_util.h"
#include "tests/vision/encoder_fixture.h"
#include "vision/encoder_cuda.h"

namespace trevik::vision {
namespace {

using namespace trevik::vision::testing;

// A projector written to a file and opened; the file goes when the holder does.
struct OpenedProjector {
  std::string path;
  ProjectorFile file;
  std::string error;
  bool ok = false;
  OpenedProjector(const pg::GgufSpec& spec, const std::string& name, const char* kind)
      : path(temp_path(name)) {
    std::string e;
    if (!pg::write_gguf(spec, path, e)) {
      error = e;
      return;
    }
    pack::PackSection s;
    s.path = path;
    ok = file.open(s, error, kind);
  }
  ~OpenedProjector() {
    file.close();
    std::filesystem::remove(path);
  }
};

// A loaded, initialised patch-row encoder of `blocks` blocks, with its projector kept open
// for the CPU encoder.
struct LoadedMerger {
  std::unique_ptr<OpenedProjector> projector;
  GpuEncoderPtr encoder{gpu_encoder_new()};
  EncoderFixtureOptions options;
  explicit LoadedMerger(int blocks) {
    EncoderFixtureOptions& o = options;
    o.blocks = blocks;
    projector = std::make_unique<OpenedProjector>(merger_projector_spec(o), "merger" + std::to_string(blocks),
                                                  "qwen3vl_merger");
    EXPECT_TRUE(projector->ok) << projector->error;
    std::string error;
    EXPECT_TRUE(gpu_encoder_load(encoder.get(), projector->file, false, error)) << error;
    EXPECT_TRUE(gpu_encoder_init(encoder.get(), error)) << error;
  }
};

LoadedMerger& merger(int blocks) {
  static std::unique_ptr<LoadedMerger> one, two;
  auto& m = blocks == 1 ? one : two;
  if (!m) m = std::make_unique<LoadedMerger>(blocks);
  return *m;
}

// A device region that frees itself.
struct Region {
  void* p = nullptr;
  explicit Region(uint64_t bytes) { EXPECT_EQ(cudaSuccess, cudaMalloc(&p, bytes)); }
  ~Region() { cudaFree(p); }
};

std::vector<float> picture_rows(int w, int h, uint32_t seed) {
  FixtureRng rng(seed);
  std::vector<float> rows(static_cast<size_t>(w / 16) * (h / 16) * 768);
  for (float& v : rows) v = rng.next(1.0f);
  return rows;
}

TEST(GpuEncoderRegion, SizesAndTheOverflowEdge) {
  GpuEncoderPtr e(gpu_encoder_new());
  EXPECT_EQ(gpu_encoder_region_bytes(e.get(), 0), 0u);
  EXPECT_EQ(gpu_encoder_region_bytes(e.get(), -5), 0u);
  EXPECT_GT(gpu_encoder_region_bytes(e.get(), 536870911), 0u);
  EXPECT_EQ(gpu_encoder_region_bytes(e.get(), 536870912), 0u);
  // One token of the patch-row kind: four patches; every buffer rounded to 256 bytes.
  const EncoderBuffers b = gpu_encoder_buffers(*e->s, 4);
  EXPECT_EQ(b.in_bytes, 4u * 3072);
  EXPECT_EQ(b.x_bytes, 4u * 1152 * 4);
  EXPECT_EQ(b.rope_bytes, 1280u);  // 4 x 288 = 1152, rounded up
  EXPECT_EQ(b.q_bytes, 4u * 16 * 80 * 2);
  EXPECT_EQ(gpu_encoder_region_bytes(e.get(), 1), b.in_bytes + b.x_bytes + b.y_bytes + b.act_bytes +
                                                      b.rope_bytes + 3 * b.q_bytes + b.out_bytes +
                                                      kEncoderBlasBytes);
  e->s->out_width = 64;
  EXPECT_EQ(gpu_encoder_buffers(*e->s, 8).out_bytes, 2u * 64 * 4);
  e->s->row_ends = true;  // room for 1024 row-end rows besides the tokens
  EXPECT_EQ(gpu_encoder_buffers(*e->s, 8).out_bytes, (2u + 1024) * 64 * 4);
}

TEST(GpuEncoderStage, RefusalsChangeNothing) {
  GpuEncoderPtr empty(gpu_encoder_new());
  std::string error;
  EXPECT_FALSE(gpu_encoder_stage(empty.get(), nullptr, 1ull << 30, 16, error));
  EXPECT_EQ(error, "the encoder weights are not staged");

  LoadedMerger& m = merger(1);
  GpuEncoder* e = m.encoder.get();
  const uint64_t bytes = gpu_encoder_region_bytes(e, 16);
  Region region(bytes);
  for (int bad : {0, -1, 536870912}) {
    error.clear();
    EXPECT_FALSE(gpu_encoder_stage(e, region.p, bytes, bad, error));
    EXPECT_EQ(error, "invalid max_tokens");
  }
  error.clear();
  EXPECT_FALSE(gpu_encoder_stage(e, region.p, bytes - 1, 16, error));
  EXPECT_EQ(error, "the encoder's device region is too small");
  EXPECT_EQ(e->s->nmax, 0);
  EXPECT_EQ(e->s->arena, nullptr);
  error.clear();
  ASSERT_TRUE(gpu_encoder_stage(e, region.p, bytes, 16, error)) << error;
  EXPECT_EQ(e->s->nmax, 64);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(e->s->x), static_cast<uint8_t*>(region.p) +
                                                     gpu_encoder_weight_bytes(e) +
                                                     gpu_encoder_buffers(*e->s, 64).in_bytes);
  // The pad halves of the query, key and value buffers were cleared.
  std::vector<uint16_t> q(16 * 64 * 80, 1);
  ASSERT_EQ(cudaSuccess, cudaMemcpy(q.data(), e->s->qh, q.size() * 2, cudaMemcpyDeviceToHost));
  for (uint16_t v : q) ASSERT_EQ(v, 0);
  // Staging again into a larger region re-carves it without a release.
  const uint64_t bigger = gpu_encoder_region_bytes(e, 32);
  Region second(bigger);
  ASSERT_TRUE(gpu_encoder_stage(e, second.p, bigger, 32, error)) << error;
  EXPECT_EQ(e->s->nmax, 128);
  EXPECT_EQ(e->s->arena, second.p);
  gpu_encoder_release_region(e);
  EXPECT_EQ(e->s->nmax, 0);
  EXPECT_EQ(e->s->arena, nullptr);
}

double relative_gap(const std::vector<float>& got, const std::vector<float>& want) {
  double top = 0, worst = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    top = std::max(top, static_cast<double>(std::fabs(want[i])));
    worst = std::max(worst, static_cast<double>(std::fabs(got[i] - want[i])));
  }
  EXPECT_GT(top, 0.05) << "the fixture's output must not be degenerate";
  return worst / top;
}

// A patch-row projector's two products in double, each from the encoder's own input to it: mm.0
// from the BF16 rows of the "post_ln" tap (each token four patch rows side by side), its bias and
// the GELU, against the BF16 codes of the "mm.0" tap; mm.2 and its bias from those codes, against
// the output. The weights are the fixture projector's own tensors: BF16 as written, or F32 (the
// row-end projector's, which the encoder takes as BF16, mm.0's columns in the file's order of
// channel and patch). With row ends, each line of `line` tokens is followed by the row-end embedding.
constexpr double kProjectorSumBound = 4e-6;
constexpr double kBlockSumBound = 1e-5;

struct ProjectorCheck {
  double hidden_excess = 0;  // largest distance of a hidden code from its value past half a code step
  double hidden_top = 0;     // largest hidden value
  double out_gap = 0;        // largest output difference
  double out_top = 0;        // largest output
  int64_t row_ends = 0;      // row-end rows that hold the row-end embedding
};

ProjectorCheck check_projector(const std::vector<float>& post_ln, const std::vector<float>& hidden,
                               const std::vector<float>& out, const pg::GgufSpec& spec, size_t D,
                               int64_t line = 0) {
  ProjectorCheck c;
  const auto tensor = [&](const std::string& name) -> const pg::TensorSpec* {
    for (const auto& t : spec.tensors)
      if (t.name == name) return &t;
    ADD_FAILURE() << "no tensor " << name;
    return nullptr;
  };
  const auto bf16_value = [](uint16_t b) {
    const uint32_t bits = static_cast<uint32_t>(b) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return static_cast<double>(f);
  };
  // A weight as the encoder holds it: BF16 codes, or F32 values rounded to BF16.
  const auto weight = [&](const pg::TensorSpec& t, size_t i) {
    if (t.type == 30) return bf16_value(reinterpret_cast<const uint16_t*>(t.bytes.data())[i]);
    return bf16_value(fixture_bf16(reinterpret_cast<const float*>(t.bytes.data())[i]));
  };
  const pg::TensorSpec *w0 = tensor("mm.0.weight"), *w2 = tensor("mm.2.weight"), *b0 = tensor("mm.0.bias"),
                       *b2 = tensor("mm.2.bias"), *newline = line > 0 ? tensor("v.image_newline") : nullptr;
  if (!w0 || !w2 || !b0 || !b2 || (line > 0 && !newline)) return c;
  const size_t M = 4608, W = M / 4, T = post_ln.size() / M;
  const size_t rows_out = line > 0 ? T + T / static_cast<size_t>(line) : T;
  EXPECT_EQ(hidden.size(), T * M);
  EXPECT_EQ(out.size(), rows_out * D);
  if (hidden.size() != T * M || out.size() != rows_out * D) return c;
  const auto* bias0 = reinterpret_cast<const float*>(b0->bytes.data());
  const auto* bias2 = reinterpret_cast<const float*>(b2->bytes.data());
  for (size_t t = 0; t < T; ++t) {
    const float* x = post_ln.data() + t * M;
    const float* h = hidden.data() + t * M;
    for (size_t j = 0; j < M; ++j) {
      double v = bias0[j];
      for (size_t k = 0; k < M; ++k) {
        // Input k is channel k % W of patch k / W; the row-end file orders them channel first.
        const size_t at = line > 0 ? j * M + 4 * (k % W) + k / W : j * M + k;
        v += weight(*w0, at) * x[k];
      }
      const double g = line > 0
                           ? 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)))
                           : 0.5 * v * (1.0 + std::tanh(0.7978845608028654 * (v + 0.044715 * v * v * v)));
      const uint16_t code = fixture_bf16(static_cast<float>(g));
      const double step = std::fabs(bf16_value(static_cast<uint16_t>(code + 1)) - bf16_value(code));
      c.hidden_excess = std::max(c.hidden_excess, std::fabs(h[j] - g) - 0.5 * step);
      c.hidden_top = std::max(c.hidden_top, std::fabs(g));
    }
    const size_t row = line > 0 ? t + t / static_cast<size_t>(line) : t;
    for (size_t n = 0; n < D; ++n) {
      double v = bias2[n];
      for (size_t j = 0; j < M; ++j) v += weight(*w2, n * M + j) * h[j];
      c.out_gap = std::max(c.out_gap, std::fabs(out[row * D + n] - v));
      c.out_top = std::max(c.out_top, std::fabs(v));
    }
  }
  if (line > 0)
    for (size_t r = static_cast<size_t>(line); r < rows_out; r += static_cast<size_t>(line) + 1)
      c.row_ends += std::memcmp(out.data() + r * D, newline->bytes.data(), D * 4) == 0 ? 1 : 0;
  return c;
}

// The blocks' products in double, each from the encoder's own input to it (the taps): each layer
// norm from its input rows against its BF16 codes; the attention's output product and residual
// from the "attn" codes; the up product and tanh GELU from the "ln2" codes against the "ffn_up"
// codes; the down product and residual from those codes. The largest distance of a code from its
// value past half a code step, and of a product or residual sum from its reference, each against
// the largest value (of the codes, or of what the product gives). The query, key and value
// product is held as it leaves the product (the attention after it is held alone by its kernel
// tests).
struct StageCheck {
  std::string name;
  double excess = 0;
  double top = 0;
};

std::vector<StageCheck> check_blocks(const std::vector<std::pair<std::string, std::vector<float>>>& taps,
                                     const pg::GgufSpec& spec, int blocks) {
  std::vector<StageCheck> out;
  const auto tap = [&](const std::string& name) -> const std::vector<float>& {
    for (const auto& t : taps)
      if (t.first == name) return t.second;
    ADD_FAILURE() << "no tap " << name;
    static const std::vector<float> none;
    return none;
  };
  const auto tensor = [&](const std::string& name) -> const std::vector<uint8_t>& {
    for (const auto& t : spec.tensors)
      if (t.name == name) return t.bytes;
    ADD_FAILURE() << "no tensor " << name;
    static const std::vector<uint8_t> none;
    return none;
  };
  const auto f32 = [&](const std::string& name) {
    return reinterpret_cast<const float*>(tensor(name).data());
  };
  const auto b16 = [&](const std::string& name) {
    return reinterpret_cast<const uint16_t*>(tensor(name).data());
  };
  const auto value = [](uint16_t b) {
    const uint32_t bits = static_cast<uint32_t>(b) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return static_cast<double>(f);
  };
  const size_t H = 1152, F = 4304;
  // A code against its value.
  const auto code = [&](StageCheck& c, double v, float got) {
    const uint16_t near = fixture_bf16(static_cast<float>(v));
    const double step = std::fabs(value(static_cast<uint16_t>(near + 1)) - value(near));
    c.excess = std::max(c.excess, std::fabs(got - v) - 0.5 * step);
    c.top = std::max(c.top, std::fabs(v));
  };
  const auto layer_norm = [&](StageCheck c, const std::vector<float>& x, const std::vector<float>& got,
                              const float* w, const float* b) {
    for (size_t r = 0; r < x.size() / H; ++r) {
      double mean = 0, var = 0;
      for (size_t i = 0; i < H; ++i) mean += x[r * H + i];
      mean /= H;
      for (size_t i = 0; i < H; ++i) var += (x[r * H + i] - mean) * (x[r * H + i] - mean);
      const double inv = 1.0 / std::sqrt(var / H + 1e-6);
      for (size_t i = 0; i < H; ++i) code(c, (x[r * H + i] - mean) * inv * w[i] + b[i], got[r * H + i]);
    }
    out.push_back(c);
  };
  // in + (W a + bias) against `got`, W holding `n_out` rows of `n_in` BF16 codes.
  const auto residual = [&](StageCheck c, const std::vector<float>& in, const std::vector<float>& a,
                            const uint16_t* w, const float* bias, size_t n_out, size_t n_in,
                            const std::vector<float>& got) {
    for (size_t r = 0; r < in.size() / n_out; ++r)
      for (size_t j = 0; j < n_out; ++j) {
        double v = bias[j];
        for (size_t k = 0; k < n_in; ++k) v += value(w[j * n_in + k]) * a[r * n_in + k];
        c.excess = std::max(c.excess, std::fabs(got[r * n_out + j] - (in[r * n_out + j] + v)));
        c.top = std::max(c.top, std::fabs(v));
      }
    out.push_back(c);
  };
  for (int b = 0; b < blocks; ++b) {
    const std::string i = std::to_string(b), p = "v.blk." + i + ".";
    const std::vector<float>& x = tap(b == 0 ? "embed" : "layer_out." + std::to_string(b - 1));
    layer_norm({"ln1." + i}, x, tap("ln1." + i), f32(p + "ln1.weight"), f32(p + "ln1.bias"));
    {
      // The query, key and value product (its bias and rotation come after it).
      StageCheck qkv{"qkv." + i};
      const std::vector<float>& ln1 = tap("ln1." + i);
      const std::vector<float>& y = tap("qkv." + i);
      const uint16_t* wq = b16(p + "attn_qkv.weight");
      for (size_t r = 0; r < ln1.size() / H; ++r)
        for (size_t j = 0; j < 3 * H; ++j) {
          double v = 0;
          for (size_t k = 0; k < H; ++k) v += value(wq[j * H + k]) * ln1[r * H + k];
          qkv.excess = std::max(qkv.excess, std::fabs(y[r * 3 * H + j] - v));
          qkv.top = std::max(qkv.top, std::fabs(v));
        }
      out.push_back(qkv);
    }
    residual({"attn_out." + i}, x, tap("attn." + i), b16(p + "attn_out.weight"), f32(p + "attn_out.bias"), H,
             H, tap("ffn_inp." + i));
    layer_norm({"ln2." + i}, tap("ffn_inp." + i), tap("ln2." + i), f32(p + "ln2.weight"),
               f32(p + "ln2.bias"));
    StageCheck up{"ffn_up." + i};
    const std::vector<float>& ln2 = tap("ln2." + i);
    const std::vector<float>& act = tap("ffn_up." + i);
    const uint16_t* wu = b16(p + "ffn_up.weight");
    const float* bu = f32(p + "ffn_up.bias");
    for (size_t r = 0; r < ln2.size() / H; ++r)
      for (size_t j = 0; j < F; ++j) {
        double v = bu[j];
        for (size_t k = 0; k < H; ++k) v += value(wu[j * H + k]) * ln2[r * H + k];
        code(up, 0.5 * v * (1.0 + std::tanh(0.7978845608028654 * (v + 0.044715 * v * v * v))),
             act[r * F + j]);
      }
    out.push_back(up);
    residual({"ffn_down." + i}, tap("ffn_inp." + i), act, b16(p + "ffn_down.weight"),
             f32(p + "ffn_down.bias"), H, F, tap("layer_out." + i));
  }
  return out;
}

TEST(GpuEncoderPatchRows, MatchesTheCpuEncoderAndTapsInOrder) {
  LoadedMerger& m = merger(2);
  GpuEncoder* e = m.encoder.get();
  std::string error;
  const uint64_t bytes = gpu_encoder_region_bytes(e, 8);
  Region region(bytes);
  ASSERT_TRUE(gpu_encoder_stage(e, region.p, bytes, 8, error)) << error;
  CpuEncoder cpu;
  ASSERT_TRUE(cpu.load(m.projector->file, 3, error)) << error;
  for (auto [w, h] : {std::pair{64, 64}, std::pair{32, 96}}) {
    const auto rows = picture_rows(w, h, static_cast<uint32_t>(w + h));
    std::vector<float> got, want, embed, cpu_embed, post_ln, hidden;
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::vector<float>>> taps;
    ASSERT_TRUE(gpu_encoder_encode(e, rows, pack_size(w, h), got,
                                   [&](const std::string& n, const float* p, size_t c) {
                                     names.push_back(n);
                                     taps.emplace_back(n, std::vector<float>(p, p + c));
                                     if (n == "embed") embed.assign(p, p + c);
                                     if (n == "post_ln") post_ln.assign(p, p + c);
                                     if (n == "mm.0") hidden.assign(p, p + c);
                                   }))
        << gpu_encoder_last_error(e);
    ASSERT_TRUE(cpu.encode(rows, pack_size(w, h), want, [&](const std::string& n, const float* p, size_t c) {
      if (n == "embed") cpu_embed.assign(p, p + c);
    }));
    ASSERT_EQ(got.size(), static_cast<size_t>(w / 32) * (h / 32) * 64);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_LT(relative_gap(embed, cpu_embed), 1e-5) << "everything is float before the first BF16 product";
    EXPECT_LT(relative_gap(got, want), 0.05) << w << "x" << h;
    // The projector's two products from the encoder's own inputs to each: the float sums of 4608
    // products part from the double ones by about sqrt(4608) * 2^-24 of their partial sums, 4e-6
    // of the largest value (measured: the hidden codes 3.4e-7 past half a code step, the output
    // 9.5e-7; a 1% fault in either product moves them by 1e-2).
    const ProjectorCheck pc = check_projector(post_ln, hidden, got, merger_projector_spec(m.options),
                                              static_cast<size_t>(m.options.projection_dim));
    EXPECT_GT(pc.hidden_top, 0.5);
    EXPECT_GT(pc.out_top, 0.5);
    EXPECT_LE(pc.hidden_excess, kProjectorSumBound * pc.hidden_top) << w << "x" << h;
    EXPECT_LE(pc.out_gap, kProjectorSumBound * pc.out_top) << w << "x" << h;
    // The blocks' stages from the encoder's own inputs to each. The codes of the norms and the
    // GELU, and the query, key and value product, come from float sums of at most 1152
    // products: within 4e-6 of the largest value (the codes past half a code step; measured at
    // most 7.9e-7). The residual sums take float sums of up to 4304 products, whose partial sums
    // run to a few times the largest addition, and the rows' own rounding: within 1e-5 of the
    // largest addition (measured 5.3e-7 to 2.2e-6). A 1% fault in any of the block's products
    // moves its stage by 1e-2.
    for (const StageCheck& c : check_blocks(taps, merger_projector_spec(m.options), 2)) {
      const bool sum = c.name.rfind("attn_out.", 0) == 0 || c.name.rfind("ffn_down.", 0) == 0;
      EXPECT_GT(c.top, 0.5) << c.name;
      EXPECT_LE(c.excess, (sum ? kBlockSumBound : kProjectorSumBound) * c.top)
          << c.name << " " << w << "x" << h;
    }
    const std::vector<std::string> order = {"embed",   "ln1.0",     "qkv.0",       "attn.0",   "ffn_inp.0",
                                            "ln2.0",   "ffn_up.0",  "layer_out.0", "ln1.1",    "qkv.1",
                                            "attn.1",  "ffn_inp.1", "ln2.1",       "ffn_up.1", "layer_out.1",
                                            "post_ln", "mm.0",      "out"};
    EXPECT_EQ(names, order);
  }
  // Two identical frames give the rows of one (the two-frame weight holds both time steps).
  const auto one = picture_rows(64, 32, 5);
  std::vector<float> two(one.size() * 2);
  for (size_t r = 0; r < one.size() / 768; ++r)
    for (int plane = 0; plane < 3; ++plane)
      for (int t = 0; t < 2; ++t)
        std::copy_n(&one[r * 768 + plane * 256], 256, &two[r * 1536 + plane * 512 + t * 256]);
  std::vector<float> a, b;
  ASSERT_TRUE(gpu_encoder_encode(e, one, pack_size(64, 32), a)) << gpu_encoder_last_error(e);
  ASSERT_TRUE(gpu_encoder_encode(e, two, pack_size(64, 32), b)) << gpu_encoder_last_error(e);
  EXPECT_LT(relative_gap(b, a), 0.02);
  gpu_encoder_release_region(e);
}

// The row-end projector (RMS-normed rows, the erf GELU, F32 weights taken as BF16, a row-end
// embedding after each line of merged tokens): its two products from the encoder's own inputs
// to each, within the bound of the merger's (the same float sums of 4608 products; measured: the
// hidden codes 6e-8 of the largest past half a code step, the output 1.2e-6; a 1% fault in
// either product moves them by 1e-2), and the row-end rows in their places.
TEST(GpuEncoderPatchRows, TheRowEndProjectorsProductsFollowADoubleReference) {
  const pg::GgufSpec spec = row_end_projector_spec();
  OpenedProjector projector(spec, "row_end", "hy_v4_flash");
  ASSERT_TRUE(projector.ok) << projector.error;
  GpuEncoderPtr encoder(gpu_encoder_new());
  GpuEncoder* e = encoder.get();
  std::string error;
  ASSERT_TRUE(gpu_encoder_load(e, projector.file, false, error)) << error;
  ASSERT_TRUE(gpu_encoder_init(e, error)) << error;
  const uint64_t bytes = gpu_encoder_region_bytes(e, 8);
  Region region(bytes);
  ASSERT_TRUE(gpu_encoder_stage(e, region.p, bytes, 8, error)) << error;
  // 64 x 64: 4 x 4 patches, two lines of two merged tokens.
  const auto rows = picture_rows(64, 64, 11);
  std::vector<float> got, post_ln, hidden;
  ASSERT_TRUE(gpu_encoder_encode(e, rows, pack_size(64, 64), got,
                                 [&](const std::string& n, const float* p, size_t c) {
                                   if (n == "post_ln") post_ln.assign(p, p + c);
                                   if (n == "mm.0") hidden.assign(p, p + c);
                                 }))
      << gpu_encoder_last_error(e);
  const ProjectorCheck pc = check_projector(post_ln, hidden, got, spec, 64, 2);
  EXPECT_GT(pc.hidden_top, 0.5);
  EXPECT_GT(pc.out_top, 0.5);
  EXPECT_LE(pc.hidden_excess, kProjectorSumBound * pc.hidden_top);
  EXPECT_LE(pc.out_gap, kProjectorSumBound * pc.out_top);
  EXPECT_EQ(pc.row_ends, 2);
  gpu_encoder_release_region(e);
}

TEST(GpuEncoderPatchRows, RefusalsAndTheEncoderStillEncodesAfterwards) {
  LoadedMerger& m = merger(1);
  GpuEncoder* e = m.encoder.get();
  std::string error;
  std::vector<float> out;
  const auto rows = picture_rows(64, 64, 9);
  EXPECT_FALSE(gpu_encoder_encode(e, rows, pack_size(64, 64), out)) << "no region";
  EXPECT_EQ(gpu_encoder_last_error(e), "image outside the sized range");
  const uint64_t bytes = gpu_encoder_region_bytes(e, 4);  // 16 patches
  Region region(bytes);
  ASSERT_TRUE(gpu_encoder_stage(e, region.p, bytes, 4, error)) << error;
  struct Case {
    std::vector<float> rows;
    PackedSize size;
  };
  const Case cases[] = {
      {picture_rows(64, 96, 1), pack_size(64, 96)},       // 24 patches > 16
      {picture_rows(48, 32, 1), pack_size(48, 32)},       // odd patch columns
      {std::vector<float>(16 * 769), pack_size(64, 64)},  // rows of the wrong length
      {rows, pack_size(0, 64)},                           // empty
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(gpu_encoder_encode(e, c.rows, c.size, out));
    EXPECT_EQ(gpu_encoder_last_error(e), "image outside the sized range");
  }
  EXPECT_FALSE(gpu_encoder_encode_picture(e, RgbImage{32, 32, std::vector<uint8_t>(32 * 32 * 3)}, out));
  EXPECT_EQ(gpu_encoder_last_error(e), "this projector reads patch rows, not a picture");
  ASSERT_TRUE(gpu_encoder_encode(e, rows, pack_size(64, 64), out)) << gpu_encoder_last_error(e);
  EXPECT_EQ(out.size(), 4u * 64);
  gpu_encoder_release_region(e);
}

TEST(GpuEncoderLoad, Refusals) {
  struct Case {
    EncoderFixtureOptions o;
    std::string want;
  };
  std::vector<Case> cases(3);
  for (Case& c : cases) c.o.zero = true;
  cases[0].o.patch_size = 14;
  cases[0].want = "unexpected projector hyper-parameters";
  cases[1].o.blocks = 6;
  cases[1].o.leave_out = {"v.blk.3.ffn_up.bias", "v.blk.5.ln1.weight"};
  cases[1].want = "the projector has no tensor v.blk.3.ffn_up.bias";
  cases[2].o.position_grid = 32;
  cases[2].want = "tensor v.position_embd.weight has an unexpected type or size";
  int i = 0;
  for (const Case& c : cases) {
    OpenedProjector p(merger_projector_spec(c.o), "refusal" + std::to_string(i++), "qwen3vl_merger");
    ASSERT_TRUE(p.ok) << p.error;
    GpuEncoderPtr e(gpu_encoder_new());
    std::string error;
    EXPECT_FALSE(gpu_encoder_load(e.get(), p.file, false, error));
    EXPECT_EQ(error, c.want);
    EXPECT_EQ(e->s->image, nullptr);
  }
}

TEST(GpuEncoderLoad, FloatToBf16RoundsToEvenAndKeepsNaNsQuiet) {
  EXPECT_EQ(float_to_bf16(1.00390625f), 0x3F80);  // halfway: the even neighbour, 1.0
  EXPECT_EQ(float_to_bf16(1.01171875f), 0x3F82);  // halfway above an odd value rounds up
  uint32_t snan = 0xFF800001u;
  float f;
  std::memcpy(&f, &snan, 4);
  EXPECT_EQ(float_to_bf16(f), 0xFFC0);
}

TEST(GpuEncoderArena, HooksAreCalledOnceAndAnEmptyGiveBackIsSafe) {
  GpuEncoderPtr e(gpu_encoder_new());
  EncoderArena arena;
  int room = 0, back = 0;
  arena.make_room = [&](uint64_t, std::string& error) {
    ++room;
    error = "no room";
    return false;
  };
  arena.give_back = [&] { ++back; };
  std::string error;
  EXPECT_FALSE(arena.reserve(e.get(), 4, error));
  EXPECT_EQ(error, "no room");
  EXPECT_EQ(arena.region, nullptr);
  arena.release_hooked();
  arena.release_hooked();
  EXPECT_EQ(room, 1);
  EXPECT_EQ(back, 1);
  // Without a give_back hook the owed memory is simply forgotten.
  EncoderArena bare;
  bare.make_room = [](uint64_t, std::string&) { return false; };
  EXPECT_FALSE(bare.reserve(e.get(), 4, error));
  bare.release_hooked();
  EXPECT_FALSE(bare.owed);
}

}  // namespace
}  // namespace trevik::vision
