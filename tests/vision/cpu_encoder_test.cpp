/*
 * Holds the CPU encoder to a forward pass written out in double precision, and checks which
 * projectors and inputs it refuses. A fixture description is written to a temporary GGUF file,
 * opened, and bound by load before encode turns patch rows into output rows. The forward tests
 * share one opened projector, and each test binds its own encoders to it. Results are compared
 * with the reference relative to the largest expected value, but bit for bit between thread
 * counts. Refused calls must leave the caller's output vector as it was.
 */
#include "vision/cpu_encoder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "tests/vision/encoder_fixture.h"
#include "vision/cpu_matmul.h"

namespace trevik::vision {
namespace {

using namespace trevik::vision::testing;

// The process id keeps test processes that run at the same time apart; the name keeps the files of
// one process apart.
std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          ("trevik_cpu_encoder_" + std::to_string(::getpid()) + "_" + name))
      .string();
}

// A projector written to a file and opened; the file's name goes once it is open (the mapping
// stays), so that a process which ends without the holder's destructor, as a death test's child
// that ran the suite's set-up again does, leaves nothing behind.
struct OpenedProjector {
  std::string path;
  ProjectorFile file;
  std::string error;
  bool ok = false;
  OpenedProjector(const pg::GgufSpec& spec, const std::string& name) : path(temp_path(name)) {
    std::string e;
    // After a failed write, ok stays false and the file is never opened, yet the destructor still
    // calls close on it.
    if (!pg::write_gguf(spec, path, e)) {
      error = e;
      return;
    }
    pack::PackSection s;
    s.path = path;
    ok = file.open(s, error, "qwen3vl_merger");
    std::filesystem::remove(path);
  }
  ~OpenedProjector() { file.close(); }
};

// Opening must succeed first, so that the refusal comes from load and not from reading the file.
// The message is returned for the caller to compare.
std::string load_error(const EncoderFixtureOptions& o, const std::string& name) {
  OpenedProjector p(merger_projector_spec(o), name);
  EXPECT_TRUE(p.ok) << p.error;
  CpuEncoder e;
  std::string error;
  EXPECT_FALSE(e.load(p.file, 2, error));
  EXPECT_EQ(e.projector, nullptr);
  return error;
}

TEST(CpuEncoderLoad, Refusals) {
  EncoderFixtureOptions o;
  o.zero = true;
  o.patch_size = 14;
  EXPECT_EQ(load_error(o, "patch14"), "unexpected projector hyper-parameters");
  // Each case puts the previous field back before changing the next, so the expected message has a
  // single cause.
  o.patch_size = 16;
  o.position_grid = 32;
  EXPECT_EQ(load_error(o, "grid32"), "tensor v.position_embd.weight has an unexpected type or size");
  o.position_grid = 48;
  o.leave_out = {"v.patch_embd.weight.1"};
  EXPECT_EQ(load_error(o, "no_w1"), "the projector has no tensor v.patch_embd.weight.1");
  o.leave_out = {"v.patch_embd.weight.1", "mm.0.bias"};
  EXPECT_EQ(load_error(o, "two_missing"), "the projector has no tensor mm.0.bias")
      << "the last failing lookup";
  // With two blocks the missing tensor can belong to block 1, which shows that the lookup goes
  // past the first block.
  o.blocks = 2;
  o.leave_out = {"v.blk.1.ffn_up.bias"};
  EXPECT_EQ(load_error(o, "block1"), "the projector has no tensor v.blk.1.ffn_up.bias");
}

TEST(CpuEncoderLoad, ClassLayoutBindsButRefusesToEncode) {
  {
    // 1000 positions have no whole side (31 x 31 = 961, 32 x 32 = 1024), so no grid can be
    // derived. The second projector has 1024 and must give a grid of 32.
    OpenedProjector p(class_projector_spec(1000), "class1000");
    ASSERT_TRUE(p.ok) << p.error;
    CpuEncoder e;
    std::string error;
    EXPECT_FALSE(e.load(p.file, 1, error));
    EXPECT_EQ(error, "the position table of the projector is not a square grid");
  }
  OpenedProjector p(class_projector_spec(1024), "class1024");
  ASSERT_TRUE(p.ok) << p.error;
  CpuEncoder e;
  std::string error;
  ASSERT_TRUE(e.load(p.file, 1, error)) << error;
  EXPECT_TRUE(e.class_layout);
  EXPECT_EQ(e.grid, 32);
  EXPECT_EQ(e.owned_qkv_weights.size(), 1u);
  // The size of one matrix that takes a row of 1024 values to query, key and value together.
  EXPECT_EQ(e.owned_qkv_weights[0].size(), 3u * 1024 * 1024);
  std::vector<float> out{1.0f};
  EXPECT_FALSE(e.encode(std::vector<float>(4 * 768), pack_size(32, 32), out));
  EXPECT_EQ(out, std::vector<float>{1.0f});
}

// ---------------------------------------------------------------- the forward pass

class CpuEncoderForward : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the projector is written and opened a single
  // time for all of them.
  static void SetUpTestSuite() {
    EncoderFixtureOptions o;
    projector_ = new OpenedProjector(merger_projector_spec(o), "forward");
    ASSERT_TRUE(projector_->ok) << projector_->error;
  }
  static void TearDownTestSuite() {
    delete projector_;
    projector_ = nullptr;
  }
  static OpenedProjector* projector_;
};
OpenedProjector* CpuEncoderForward::projector_ = nullptr;

// The name must exist in the projector, since the result of find is dereferenced directly. The
// data is read as 32-bit floats here and as bf16 in tb, so the caller has to pick the one that
// fits the tensor.
const float* tf(const ProjectorFile& f, const std::string& n) {
  return static_cast<const float*>(tensor_data(*f.find(n)));
}
const uint16_t* tb(const ProjectorFile& f, const std::string& n) {
  return static_cast<const uint16_t*>(tensor_data(*f.find(n)));
}
// A bf16 value is the upper half of a 32-bit float, so the shift restores it exactly: 0x3F80
// becomes 0x3F800000, which is 1.0.
double widen(uint16_t b) {
  const uint32_t bits = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
// Narrows to float first, then uses the library's own rounding, so the reference rounds ties just
// as round_to_bf16 does.
double bf16_round(double v) {
  float f = static_cast<float>(v), r;
  round_to_bf16(&f, &r, 1);
  return r;
}

// The forward pass written out plainly in double, from the projector's tensors.
// Activations enter every bf16 product rounded to bf16 (8 bits), so a result
// that is not computed bit for bit alike moves by up to about that much.
constexpr double kBf16Tolerance = 1e-2;

// Each row is one patch, and patches arrive in groups of 2 x 2, so cols and prow must be even and
// at least 2. The result has one row of D values for each group. If embed is given, it receives
// the activations as they stand before the first block.
std::vector<double> reference(const ProjectorFile& f, const std::vector<float>& rows, int cols, int prow,
                              std::vector<double>* embed = nullptr) {
  // The sizes depend on each other: 16 heads of 72 make H = 1152, and four patches of H make M =
  // 4608.
  const int H = 1152, F = 4304, M = 4608, D = f.projection_dim, P = cols * prow, nh = 16, d = 72;
  // 768 values are one frame of 3 channels of 16 x 16; any other width is treated as two frames,
  // 1536 values.
  const int width = static_cast<int>(rows.size() / P);
  using Mat = std::vector<double>;
  // Row j of w holds the k weights of output j, so each result is a row of a times a row of w.
  // Only a is rounded, because w is bf16 already; the sum itself stays in double.
  auto bf16_product = [](const Mat& a, const uint16_t* w, int m, int n, int k) {
    Mat out(static_cast<size_t>(m) * n);
    Mat ar(a.size());
    for (size_t i = 0; i < a.size(); ++i) ar[i] = bf16_round(a[i]);
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) {
        double s = 0;
        for (int q = 0; q < k; ++q) s += ar[i * k + q] * widen(w[static_cast<size_t>(j) * k + q]);
        out[static_cast<size_t>(i) * n + j] = s;
      }
    return out;
  };
  // Normalises each patch by itself over its H values. The variance divides by H, not H - 1, and
  // the small term sits inside the root, so a constant row does not divide by zero.
  auto norm = [&](const Mat& x, const float* w, const float* b) {
    Mat y(x.size());
    for (int r = 0; r < P; ++r) {
      double mean = 0, var = 0;
      for (int i = 0; i < H; ++i) mean += x[r * H + i];
      mean /= H;
      for (int i = 0; i < H; ++i) var += (x[r * H + i] - mean) * (x[r * H + i] - mean);
      var /= H;
      for (int i = 0; i < H; ++i) y[r * H + i] = (x[r * H + i] - mean) / std::sqrt(var + 1e-6) * w[i] + b[i];
    }
    return y;
  };
  // The tanh approximation of GELU, not the exact form with erf.
  auto gelu = [](double v) { return 0.5 * v * (1 + std::tanh(0.7978846 * (v + 0.044715 * v * v * v))); };
  const float* w0 = tf(f, "v.patch_embd.weight");
  const float* w1 = tf(f, "v.patch_embd.weight.1");
  const float* pos = tf(f, "v.position_embd.weight");
  Mat res(static_cast<size_t>(P) * H);
  std::vector<int> pxs(P), pys(P);
  for (int n = 0; n < P; ++n) {
    // Turns the running number into a grid position, group by group. With cols = 4, patch 6 is
    // group 1, member 2, so it lies at column 2, row 1.
    const int g = n / 4, q = n % 4;
    pxs[n] = 2 * (g % (cols / 2)) + q % 2;
    pys[n] = 2 * (g / (cols / 2)) + q / 2;
    // Stretches the patch grid over the 48 x 48 table so that the outer patches meet its edges.
    // With cols = 4, column 1 falls at 47 / 3 = 15.67, between entries 15 and 16 with fx = 0.67.
    const double sx = pxs[n] * 47.0 / (cols - 1), sy = pys[n] * 47.0 / (prow - 1);
    const int x0 = std::min(47, static_cast<int>(sx)), y0 = std::min(47, static_cast<int>(sy));
    // At the far edge x0 is 47 already; the clamp keeps the neighbour inside the table, and its
    // weight is zero there.
    const int x1 = std::min(47, x0 + 1), y1 = std::min(47, y0 + 1);
    const double fx = sx - x0, fy = sy - y0;
    for (int k = 0; k < H; ++k) {
      double e = 0;
      for (int j = 0; j < width; ++j) {
        // A channel holds 256 values for one frame or 512 for two, the first frame's before the
        // second's. In a two-frame row, j = 300 is channel 0, second frame, so it takes w1 at
        // index 44.
        const int c = width == 768 ? j / 256 : j / 512, within = width == 768 ? j % 256 : j % 512;
        const float* w = width == 768 ? nullptr : (within < 256 ? w0 : w1);
        const int idx = c * 256 + within % 256;
        // A single frame stands for both, so the two weight sets are added; this equals feeding
        // the same frame twice.
        const double weight =
            width == 768 ? double(w0[k * 768 + idx]) + double(w1[k * 768 + idx]) : double(w[k * 768 + idx]);
        e += rows[static_cast<size_t>(n) * width + j] * weight;
      }
      auto P_ = [&](int y, int x) { return double(pos[(static_cast<size_t>(y) * 48 + x) * H + k]); };
      const double p = P_(y0, x0) * (1 - fx) * (1 - fy) + P_(y0, x1) * fx * (1 - fy) +
                       P_(y1, x0) * (1 - fx) * fy + P_(y1, x1) * fx * fy;
      res[n * H + k] = e + p + tf(f, "v.patch_embd.bias")[k];
    }
  }
  if (embed != nullptr) *embed = res;
  for (int b = 0; b < f.block_count; ++b) {
    const std::string pre = "v.blk." + std::to_string(b) + ".";
    Mat x = norm(res, tf(f, pre + "ln1.weight"), tf(f, pre + "ln1.bias"));
    // One product yields all three parts side by side in a row of 3 * H: queries from 0, keys from
    // H, values from 2 * H.
    Mat qkv = bf16_product(x, tb(f, pre + "attn_qkv.weight"), P, 3 * H, H);
    const float* qb = tf(f, pre + "attn_qkv.bias");
    for (int n = 0; n < P; ++n) {
      for (int i = 0; i < 3 * H; ++i) qkv[n * 3 * H + i] += qb[i];
      for (int e = 0; e < nh; ++e)
        for (int part = 0; part < 2; ++part) {
          // Only queries (part 0) and keys (part 1) are rotated; the values carry no position.
          double* h = &qkv[n * 3 * H + part * H + e * d];
          for (int i = 0; i < 36; ++i) {
            // A head's 72 values form 36 pairs, i with i + 36. The first 18 pairs turn with the
            // patch's row, the other 18 with its column, and both run through the same
            // frequencies. Pair 20 uses the column and 10000^(-2/18).
            const double theta = (i < 18 ? pys[n] : pxs[n]) * std::pow(10000.0, -(i % 18) / 18.0);
            // Both members are saved first, because the second line needs the value that the first
            // overwrites.
            const double a = h[i], c = h[i + 36];
            h[i] = a * std::cos(theta) - c * std::sin(theta);
            h[i + 36] = c * std::cos(theta) + a * std::sin(theta);
          }
        }
    }
    Mat att(static_cast<size_t>(P) * H);
    for (int e = 0; e < nh; ++e)
      for (int i = 0; i < P; ++i) {
        std::vector<double> s(P);
        // Subtracting the largest score before the exponential keeps each term at or below 1, so
        // nothing overflows, and the quotients do not change.
        double top = -1e300, sum = 0;
        for (int j = 0; j < P; ++j) {
          double dot = 0;
          for (int q = 0; q < d; ++q) dot += qkv[i * 3 * H + e * d + q] * qkv[j * 3 * H + H + e * d + q];
          s[j] = dot / std::sqrt(72.0);
          top = std::max(top, s[j]);
        }
        for (int j = 0; j < P; ++j) sum += s[j] = std::exp(s[j] - top);
        for (int q = 0; q < d; ++q) {
          double v = 0;
          for (int j = 0; j < P; ++j) v += s[j] / sum * qkv[j * 3 * H + 2 * H + e * d + q];
          att[i * H + e * d + q] = v;
        }
      }
    Mat u = bf16_product(att, tb(f, pre + "attn_out.weight"), P, H, H);
    for (int i = 0; i < P * H; ++i) res[i] += u[i] + tf(f, pre + "attn_out.bias")[i % H];
    x = norm(res, tf(f, pre + "ln2.weight"), tf(f, pre + "ln2.bias"));
    Mat t = bf16_product(x, tb(f, pre + "ffn_up.weight"), P, F, H);
    for (int i = 0; i < P * F; ++i) t[i] = gelu(t[i] + tf(f, pre + "ffn_up.bias")[i % F]);
    u = bf16_product(t, tb(f, pre + "ffn_down.weight"), P, H, F);
    for (int i = 0; i < P * H; ++i) res[i] += u[i] + tf(f, pre + "ffn_down.bias")[i % H];
  }
  Mat x = norm(res, tf(f, "v.post_ln.weight"), tf(f, "v.post_ln.bias"));
  // Four neighbouring rows of H are read as one row of M without moving data. This works only
  // because the patches of a 2 x 2 group follow each other.
  Mat m = bf16_product(x, tb(f, "mm.0.weight"), P / 4, M, M);
  for (size_t i = 0; i < m.size(); ++i) m[i] = gelu(m[i] + tf(f, "mm.0.bias")[i % M]);
  Mat out = bf16_product(m, tb(f, "mm.2.weight"), P / 4, D, M);
  for (size_t i = 0; i < out.size(); ++i) out[i] += tf(f, "mm.2.bias")[i % D];
  return out;
}

// Width and height must be multiples of 16: 64 x 32 gives 4 * 2 = 8 rows of 768. The same seed
// gives the same picture.
std::vector<float> picture_rows(int w, int h, uint32_t seed) {
  FixtureRng rng(seed);
  std::vector<float> rows(static_cast<size_t>(w / 16) * (h / 16) * 768);
  for (float& v : rows) v = rng.next(1.0f);
  return rows;
}

// The bound is relative to the largest expected magnitude in the whole output, not to each
// element. A size mismatch ends this helper, not the test that called it.
void expect_close(const std::vector<float>& got, const std::vector<double>& want, double tolerance) {
  ASSERT_EQ(got.size(), want.size());
  double top = 0, worst = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    top = std::max(top, std::fabs(want[i]));
    worst = std::max(worst, std::fabs(got[i] - want[i]));
  }
  // Without this, an output of zeros on both sides would pass the next check.
  EXPECT_GT(top, 0.05) << "the fixture's output must not be degenerate";
  EXPECT_LE(worst, tolerance * top) << "largest difference " << worst << " of " << top;
}

TEST_F(CpuEncoderForward, MatchesAFloatReference) {
  CpuEncoder e;
  std::string error;
  ASSERT_TRUE(e.load(projector_->file, 3, error)) << error;
  // A square, a wide and a tall picture, so that swapped rows and columns show up.
  for (auto [w, h] : {std::pair{32, 32}, std::pair{64, 32}, std::pair{32, 96}}) {
    const std::vector<float> rows = picture_rows(w, h, static_cast<uint32_t>(w + h));
    std::vector<float> out, embed;
    ASSERT_TRUE(e.encode(rows, pack_size(w, h), out, [&](const std::string& n, const float* p, size_t count) {
      if (n == "embed") embed.assign(p, p + count);
    }));
    // Each 32 x 32 pixel cell gives one row of 64 values, so 64 x 32 yields 128.
    ASSERT_EQ(out.size(), static_cast<size_t>(w / 32) * (h / 32) * 64);
    std::vector<double> want_embed;
    const std::vector<double> want = reference(projector_->file, rows, w / 16, h / 16, &want_embed);
    // Before the first bf16 product everything is float: a tight bound.
    expect_close(embed, want_embed, 1e-5);
    expect_close(out, want, kBf16Tolerance);
  }
}

TEST_F(CpuEncoderForward, ThreadCountsGiveTheSameBitsAndTapsReport) {
  CpuEncoder one, many;
  std::string error;
  ASSERT_TRUE(one.load(projector_->file, 1, error)) << error;
  ASSERT_TRUE(many.load(projector_->file, 5, error)) << error;
  const std::vector<float> rows = picture_rows(64, 64, 9);
  std::vector<float> a, b;
  std::vector<std::string> names;
  std::vector<float> tapped_out;
  ASSERT_TRUE(one.encode(rows, pack_size(64, 64), a, [&](const std::string& n, const float* p, size_t count) {
    names.push_back(n);
    if (n == "out") tapped_out.assign(p, p + count);
  }));
  ASSERT_TRUE(many.encode(rows, pack_size(64, 64), b));
  // Exact equality: a split of the work that changed the order of additions would fail here.
  EXPECT_EQ(a, b);
  EXPECT_EQ(tapped_out, a);
  EXPECT_EQ(names, (std::vector<std::string>{"embed", "ffn_inp.0", "ffn_up_b.0", "ffn_gelu.0", "ffn_down.0",
                                             "layer_out.0", "post_ln", "out"}));
}

TEST_F(CpuEncoderForward, TwoIdenticalFramesEqualOne) {
  CpuEncoder e;
  std::string error;
  ASSERT_TRUE(e.load(projector_->file, 2, error)) << error;
  const std::vector<float> one = picture_rows(64, 32, 5);
  std::vector<float> two(one.size() * 2);
  // Doubles each channel plane in place, keeping the channel as the outer order: channel 1 of the
  // first patch, values 256 to 511, goes to 512 and again to 768.
  for (size_t n = 0; n < one.size() / 768; ++n)
    for (int c = 0; c < 3; ++c)
      for (int f = 0; f < 2; ++f)
        std::copy_n(one.data() + n * 768 + c * 256, 256, two.data() + n * 1536 + c * 512 + f * 256);
  std::vector<float> a, b;
  ASSERT_TRUE(e.encode(one, pack_size(64, 32), a));
  ASSERT_TRUE(e.encode(two, pack_size(64, 32), b));
  ASSERT_EQ(a.size(), b.size());
  double top = 0, worst = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    top = std::max(top, std::fabs(double(a[i])));
    worst = std::max(worst, std::fabs(double(a[i]) - b[i]));
  }
  // The patch sums differ in their last bits, which can move an activation
  // across a bf16 rounding boundary: equal up to bf16 precision.
  EXPECT_LE(worst, kBf16Tolerance * top);
}

// With the address space capped just above what the process holds, the
// working arrays of a large picture cannot be had: the call fails cleanly.
TEST_F(CpuEncoderForward, RunningOutOfMemoryFailsTheCall) {
  CpuEncoder e;
  std::string error;
  ASSERT_TRUE(e.load(projector_->file, 2, error)) << error;
  // 4096 patches. The projector and these rows are in memory before the cap is measured, so they
  // count as already held.
  const std::vector<float> rows = picture_rows(1024, 1024, 3);
  // Has to run in a child process, since the limit would bind everything after it. Exit codes 3
  // and 4 mean that the cap could not be set up, 1 means a wrong outcome, 0 the expected one.
  auto capped_encode = [&] {
    long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) std::_Exit(3);
    std::fclose(statm);
    // The first field of statm is the size of the address space in pages; the cap leaves 96 MiB
    // above it.
    const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (96u << 20);
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = cap;
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
    std::vector<float> out(1, 5.0f);
    const bool ok = e.encode(rows, pack_size(1024, 1024), out);
    std::_Exit(!ok && out == std::vector<float>(1, 5.0f) ? 0 : 1);
  };
  // In this style the child starts the test program afresh instead of going on from a bare fork,
  // which would carry over only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(capped_encode(), ::testing::ExitedWithCode(0), "");
}

TEST_F(CpuEncoderForward, Refusals) {
  CpuEncoder e;
  // One marker value serves all the refusals that follow; it must still be there after the last of
  // them.
  std::vector<float> out{42.0f};
  const std::vector<float> rows = picture_rows(32, 32, 1);
  EXPECT_FALSE(e.encode(rows, pack_size(32, 32), out)) << "unbound";
  std::string error;
  ASSERT_TRUE(e.load(projector_->file, 2, error)) << error;
  std::vector<float> longer = rows;
  longer.push_back(0.0f);
  EXPECT_FALSE(e.encode(longer, pack_size(32, 32), out));
  // The row count fits the size, but 48 pixels make three columns, which cannot be split into 2 x
  // 2 groups.
  EXPECT_FALSE(e.encode(picture_rows(48, 32, 1), pack_size(48, 32), out));
  EXPECT_FALSE(e.encode(rows, pack_size(0, 32), out));
  EXPECT_EQ(out, std::vector<float>{42.0f});

  // A failed second load leaves the encoder unbound, not bound to the first projector.
  OpenedProjector other(class_projector_spec(1000), "refusal_class");
  EXPECT_FALSE(e.load(other.file, 2, error));
  EXPECT_EQ(e.projector, nullptr);
  EXPECT_FALSE(e.encode(rows, pack_size(32, 32), out));
}

}  // namespace
}  // namespace trevik::vision
