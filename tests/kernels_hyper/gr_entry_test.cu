// The one-token read and write entries: workspace layout, the plain path against a double model of
// the read's formulas, the write, the path choice and the refusals.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/device_vector.h"
#include "hyper_model.h"
#include "kernels/hyper/fp8_hooks.h"
#include "kernels/hyper/gr_entry.h"

namespace trevik::kernels {
namespace {

using hyper_test::random_floats;
using testing_support::bf16_rn;
using testing_support::bf16_value;
using testing_support::DeviceVector;

struct Bf16Matrix {
  std::vector<uint16_t> bits;
  std::vector<double> values;
};

Bf16Matrix bf16_matrix(size_t n, uint32_t seed, float range) {
  Bf16Matrix m;
  for (float v : random_floats(n, seed, -range, range)) {
    m.bits.push_back(bf16_rn(v));
    m.values.push_back(bf16_value(m.bits.back()));
  }
  return m;
}

std::vector<double> widen(const std::vector<float>& v) {
  return std::vector<double>(v.begin(), v.end());
}

TEST(GrWorkspace, LayoutOfTheBuiltInGeometries) {
  struct Case {
    GrGeometry g;
    size_t bytes, up_out, low_rank;
  };
  for (const Case& c : {Case{{2560, 4, 320}, 83200, 40960, 81920}, Case{{2048, 4, 256}, 66560, 32768, 65536},
                        Case{{3, 1, 3}, 48, 16, 32}}) {
    GrWorkspace sized;
    EXPECT_EQ(gr_workspace_init(&c.g, nullptr, &sized), c.bytes);
    EXPECT_EQ(sized.bytes, c.bytes);
    EXPECT_EQ(sized.normed, nullptr);
    alignas(16) static char base[100000];
    GrWorkspace ws;
    gr_workspace_init(&c.g, base, &ws);
    EXPECT_EQ(reinterpret_cast<char*>(ws.normed) - base, 0);
    EXPECT_EQ(reinterpret_cast<char*>(ws.up_out) - base, static_cast<ptrdiff_t>(c.up_out));
    EXPECT_EQ(reinterpret_cast<char*>(ws.low_rank) - base, static_cast<ptrdiff_t>(c.low_rank));
  }
}

// A read's inputs on the device, with its double model.
struct ReadFixture {
  GrGeometry g;
  std::vector<float> streams, weight;
  Bf16Matrix down, up, inject;
  DeviceVector<float> d_streams, d_weight;
  DeviceVector<uint16_t> d_down, d_up, d_inject;
  DeviceVector<char> d_ws;
  GrWorkspace ws;
  DeviceVector<float> d_layer_in, d_post;

  ReadFixture(GrGeometry geometry, uint32_t seed)
      : g(geometry),
        streams(random_floats(g.hc * g.n_embd, seed, -2.0f, 2.0f)),
        weight(random_floats(g.hc * g.n_embd, seed + 1, 0.5f, 1.5f)),
        down(bf16_matrix(g.hc_lr * g.hc * g.n_embd, seed + 2, 3.0f / std::sqrt(float(g.hc * g.n_embd)))),
        up(bf16_matrix(g.hc * g.n_embd * g.hc_lr, seed + 3, 3.0f / std::sqrt(float(g.hc_lr)))),
        inject(bf16_matrix(g.hc * g.hc * g.n_embd, seed + 4, 3.0f / std::sqrt(float(g.hc * g.n_embd)))),
        d_streams(streams),
        d_weight(weight),
        d_down(down.bits),
        d_up(up.bits),
        d_inject(inject.bits),
        d_ws(gr_workspace_init(&g, nullptr, &ws)),
        d_layer_in(g.n_embd, -7.0f),
        d_post(g.hc, -7.0f) {
    gr_workspace_init(&g, d_ws.p, &ws);
  }

  void read(bool with_inject, cudaStream_t stream) {
    gr_read(d_streams.p, d_weight.p, d_down.p, d_up.p, with_inject ? d_inject.p : nullptr, 1e-6f, &g, &ws,
            d_layer_in.p, d_post.p, stream);
  }

  hyper_test::ReadResult model(bool with_inject) const {
    hyper_test::ReadMatrices m{down.values, up.values, with_inject ? inject.values : std::vector<double>{}};
    return hyper_test::read_model(widen(streams), weight, m, int(g.n_embd), int(g.hc), int(g.hc_lr), 1e-6);
  }
};

void expect_near_all(const std::vector<float>& got, const std::vector<double>& want, double tol, const char* what) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tol) << what << " element " << i;
}

TEST(GrRead, PlainPathMatchesDoubleModel) {
  struct Case {
    GrGeometry g;
    bool inject;
    bool stream;
  };
  for (const Case& c : {Case{{256, 4, 64}, false, true}, Case{{256, 4, 64}, true, false},
                        Case{{2560, 4, 320}, true, true}, Case{{96, 2, 6}, true, true}}) {
    ReadFixture f(c.g, 100 + static_cast<uint32_t>(c.g.n_embd));
    cudaStream_t s = nullptr;
    if (c.stream) cudaStreamCreate(&s);
    f.read(c.inject, s);
    if (s) {
      cudaStreamSynchronize(s);
      cudaStreamDestroy(s);
    }
    const auto want = f.model(c.inject);
    expect_near_all(f.d_layer_in.get(), want.layer_in, 1e-4, "layer input");
    if (c.inject)
      expect_near_all(f.d_post.get(), want.post, 1e-4, "post logits");
    else
      for (float v : f.d_post.get()) EXPECT_EQ(v, -7.0f) << "post logits written without an inject matrix";
  }
}

TEST(GrRead, BadGeometryLaunchesNothing) {
  ReadFixture f({64, 4, 32}, 5);
  for (const GrGeometry g : {GrGeometry{0, 4, 32}, GrGeometry{64, 0, 32}, GrGeometry{64, 4, -1}}) {
    GrWorkspace empty;  // not initialised: the geometry test comes first
    gr_read(f.d_streams.p, f.d_weight.p, f.d_down.p, f.d_up.p, nullptr, 1e-6f, &g, &empty, f.d_layer_in.p,
            f.d_post.p, nullptr);
  }
  for (float v : f.d_layer_in.get()) ASSERT_EQ(v, -7.0f);
}

TEST(GrRead, OddSizesRefuseThePlainPath) {
  ReadFixture f({64, 4, 31}, 6);
  try {
    f.read(true, nullptr);
    FAIL() << "odd hc_lr accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "gr_read MMVF requires even hc*n_embd and hc_lr");
  }
  for (float v : f.d_layer_in.get()) ASSERT_EQ(v, -7.0f);
}

TEST(GrReadDeathTest, WorkspaceRefusals) {
  ReadFixture f({256, 4, 64}, 7);
  GrWorkspace empty;
  EXPECT_EXIT(gr_read(f.d_streams.p, f.d_weight.p, f.d_down.p, f.d_up.p, nullptr, 1e-6f, &f.g, &empty,
                      f.d_layer_in.p, f.d_post.p, nullptr),
              testing::ExitedWithCode(1), "gr_read: GrWorkspace is not initialised \\(see gr_workspace_init\\)");
  GrWorkspace short_ws = f.ws;
  short_ws.bytes -= 1;
  EXPECT_EXIT(gr_read(f.d_streams.p, f.d_weight.p, f.d_down.p, f.d_up.p, nullptr, 1e-6f, &f.g, &short_ws,
                      f.d_layer_in.p, f.d_post.p, nullptr),
              testing::ExitedWithCode(1), "gr_read: GrWorkspace is 8447 bytes but this geometry needs 8448");
}

TEST(GrWrite, MatchesDoubleModelInPlace) {
  const GrGeometry g{256, 4, 64};
  const auto streams = random_floats(1024, 21, -3.0f, 3.0f), y = random_floats(256, 22),
             p = random_floats(4, 23, -5.0f, 5.0f);
  DeviceVector<float> ds(streams), dy(y), dp(p);
  gr_write(ds.p, dy.p, dp.p, &g, ds.p, nullptr);
  const auto got = ds.get();
  for (int s = 0; s < 4; ++s)
    for (int j = 0; j < 256; ++j) {
      const double gate = 2.0 / (1.0 + std::exp(-static_cast<double>(p[s]) / 4));
      ASSERT_NEAR(got[s * 256 + j], streams[s * 256 + j] + gate * y[j], 1e-5);
    }
  const GrGeometry none{0, 4, 64};
  gr_write(ds.p, dy.p, dp.p, &none, ds.p, nullptr);
  EXPECT_EQ(ds.get(), got);
}

// The FP8 read stands in through its hooks: the record it is handed and its refusal.
HcFusedArgs g_seen;
const void* g_fp8_key = nullptr;
bool g_fp8_takes = true;

TEST(GrReadDeathTest, HandsRegisteredDownMatricesToTheFp8Read) {
  ReadFixture f({256, 4, 64}, 8);
  g_fp8_key = f.d_down.p;
  install_hc_fp8_hooks({[](const void* key) { return key == g_fp8_key; },
                        [](const HcFusedArgs& a, cudaStream_t) {
                          g_seen = a;
                          return g_fp8_takes;
                        }});
  f.read(true, nullptr);
  EXPECT_EQ(g_seen.n_tokens, 1);
  EXPECT_EQ(g_seen.n_embd, 256);
  EXPECT_EQ(g_seen.streams_in, f.d_streams.p);
  EXPECT_EQ(g_seen.streams_out, f.d_streams.p);
  EXPECT_FALSE(g_seen.fused_write);
  EXPECT_EQ(g_seen.w_down, f.d_down.p);
  EXPECT_EQ(g_seen.w_up, f.d_up.p);
  EXPECT_EQ(g_seen.w_inject, f.d_inject.p);
  EXPECT_EQ(g_seen.layer_in, f.d_layer_in.p);
  EXPECT_EQ(g_seen.post_out, f.d_post.p);
  for (float v : f.d_layer_in.get()) ASSERT_EQ(v, -7.0f) << "the plain path ran as well";
  g_fp8_takes = false;
  EXPECT_EXIT(f.read(true, nullptr), testing::ExitedWithCode(1), "gr_read: the FP8 read refused its arguments");
  install_hc_fp8_hooks({});
  g_fp8_takes = true;
}

}  // namespace
}  // namespace trevik::kernels
