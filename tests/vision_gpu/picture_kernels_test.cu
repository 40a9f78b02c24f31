// Patch rows, position embeddings, rotary tables and pooled tokens against scalar CPU
// references in the same single-precision functions: every result is compared bit for bit.
#include <cmath>

#include "gpu_test_util.h"
#include "vision/vision_kernels.h"

namespace trevik::vision {
namespace {

using namespace testing;

TEST(VisionOrders, MergeAndPooledOrdersPlacePatches) {
  const PatchPos merge[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {3, 0}, {2, 1}, {3, 1}, {0, 2}};
  for (int k = 0; k < 9; ++k) {
    EXPECT_EQ(merge_order_pos(k, 4).x, merge[k].x) << k;
    EXPECT_EQ(merge_order_pos(k, 4).y, merge[k].y) << k;
  }
  for (int b = 0; b < 16; ++b) {
    EXPECT_EQ(pooled_order_pos(b, 8, 4).x, b % 4);
    EXPECT_EQ(pooled_order_pos(b, 8, 4).y, b / 4);
    EXPECT_EQ(pooled_order_pos(16 + b, 8, 4).x, 4 + b % 4);
    EXPECT_EQ(pooled_order_pos(16 + b, 8, 4).y, b / 4);
  }
  EXPECT_EQ(pooled_order_pos(32, 8, 4).y, 4);
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(VisionPatches, PatchRowsNormaliseEdgesAndChunks) {
  // 2 x 2 patches of 20 pixels over a 33 x 27 picture: the right and bottom patches run past
  // the edges and read the byte value -1.
  const int p = 20, gw = 2, gh = 2, width = 33, height = 27, values = 3 * p * p;
  const auto rgb = random_bytes(width * height * 3, 80);
  const PixelNorm norm{{0.48145467f, 0.4578275f, 0.40821072f},
                       {0.26862955f, 0.26130259f, 0.2757771f},
                       {0.5f, 0.45f, 0.4f},
                       {0.25f, 0.3f, 0.35f}};
  Dev<uint8_t> drgb(rgb);
  Dev<uint16_t> all(gw * gh * values), tail(2 * values);
  launch_patch_rows(drgb.get(), width, height, gw, p, norm, all.as<bf16>(), 0, gw * gh, nullptr);
  launch_patch_rows(drgb.get(), width, height, gw, p, norm, tail.as<bf16>(), 2, 2, nullptr);
  const auto got = all.download(), got_tail = tail.download();
  int outside = 0;
  for (int k = 0; k < gw * gh; ++k) {
    const PatchPos at = merge_order_pos(k, gw);
    for (int e = 0; e < values; ++e) {
      const int ch = e / (p * p), dy = (e / p) % p, dx = e % p;
      const int px = at.x * p + dx, py = at.y * p + dy;
      const bool out = px >= width || py >= height;
      outside += out;
      const float v = out ? -1.0f : static_cast<float>(rgb[(py * width + px) * 3 + ch]);
      const float a = (v / 255.0f - norm.trip_mean[ch]) / norm.trip_std[ch];
      const float a2 = bfr(a) * bfr(norm.trip_std[ch]) + bfr(norm.trip_mean[ch]);
      ASSERT_EQ(got[k * values + e], bf((a2 - norm.mean[ch]) / norm.std[ch])) << k << " " << e;
    }
  }
  EXPECT_GT(outside, 0);
  for (int i = 0; i < 2 * values; ++i) ASSERT_EQ(got_tail[i], got[2 * values + i]) << "chunk from patch 2";
}

TEST(VisionPatches, PooledPatchRows) {
  const int gw = 4, kp = 2, rows = 8, width = 64;  // 4 x 2 patches of 16 pixels
  const auto rgb = random_bytes(width * 32 * 3, 81);
  Dev<uint8_t> drgb(rgb);
  Dev<uint16_t> out(rows * 768);
  launch_pool_patch_rows(drgb.get(), width, gw, kp, out.as<bf16>(), rows, nullptr);
  const auto got = out.download();
  for (int b = 0; b < rows; ++b) {
    const PatchPos at = pooled_order_pos(b, gw, kp);
    for (int e = 0; e < 768; ++e) {
      const int ch = e / 256, dy = (e / 16) % 16, dx = e % 16;
      const float v = rgb[((at.y * 16 + dy) * width + at.x * 16 + dx) * 3 + ch];
      ASSERT_EQ(got[b * 768 + e], bf(2.0f * (v * 0.0039215689f - 0.5f))) << b << " " << e;
    }
  }
}

float bilinear_ref(const std::vector<float>& pos, int side, int c, int y0, int y1, int x0, int x1, float wy,
                   float wx) {
  const auto T = [&](int i, int j) { return pos[(static_cast<size_t>(i) * side + j) * 1152 + c]; };
  return (1 - wy) * ((1 - wx) * T(y0, x0) + wx * T(y0, x1)) + wy * ((1 - wx) * T(y1, x0) + wx * T(y1, x1));
}

TEST(VisionPositions, CornerAlignedTableOfFortyEight) {
  const auto pos = random_floats(48 * 48 * 1152, 90);
  const auto bias = random_floats(1152, 91);
  Dev<float> dpos(pos), dbias(bias);
  struct Case {
    int gw, gh;
  };
  for (const Case cs : {Case{48, 4}, Case{64, 2}, Case{2, 6}}) {
    const int rows = cs.gw * cs.gh;
    const auto x = random_floats(rows * 1152, 92);
    Dev<float> dx(x);
    launch_embed_finish(dx.get(), dbias.get(), dpos.get(), rows, cs.gw, cs.gh, nullptr);
    const auto got = dx.download();
    const auto axis = [](int v, int g, int& i0, int& i1, float& w) {
      const float step = g >= 2 ? static_cast<float>(g - 1) / 47.0f : static_cast<float>(g) / 48.0f;
      const float f = static_cast<float>(v) / step;
      const int fl = static_cast<int>(std::floor(f));
      i0 = std::clamp(fl, 0, 47);
      i1 = std::clamp(fl, -1, 46) + 1;
      w = std::clamp(f - static_cast<float>(i0), 0.0f, 1.0f);
    };
    for (int k = 0; k < rows; ++k) {
      const PatchPos at = merge_order_pos(k, cs.gw);
      int x0, x1, y0, y1;
      float wx, wy;
      axis(at.x, cs.gw, x0, x1, wx);
      axis(at.y, cs.gh, y0, y1, wy);
      if (cs.gw == 48) {
        EXPECT_EQ(wx, 0.0f);
      }
      if (cs.gw == 64 && at.x == 0) {
        EXPECT_TRUE(x0 == 0 && wx == 0.0f);
      }
      for (int c = 0; c < 1152; ++c)
        ASSERT_EQ(got[k * 1152 + c],
                  x[k * 1152 + c] + (bias[c] + bilinear_ref(pos, 48, c, y0, y1, x0, x1, wy, wx)))
            << cs.gw << " " << k << " " << c;
    }
  }
}

TEST(VisionPositions, HalfPixelTableOfAnySide) {
  const int side = 6;
  const auto pos = random_floats(side * side * 1152, 100);
  const auto bias = random_floats(1152, 101);
  Dev<float> dpos(pos), dbias(bias);
  for (int gw : {6, 4, 10}) {
    const int gh = gw == side ? side : 4, rows = gw * gh;
    const auto x = random_floats(rows * 1152, 102);
    Dev<float> dx(x);
    launch_embed_finish_interp(dx.get(), dbias.get(), dpos.get(), rows, gw, gh, side, nullptr);
    const auto got = dx.download();
    const auto factor = [&](int g) {
      return g == side ? 0.0f : static_cast<float>(1.0 / ((g + 0.1) / side));
    };
    const auto axis = [&](int v, float s, int& i0, int& i1, float& w) {
      if (s == 0.0f) {
        i0 = i1 = v;
        w = 0.0f;
        return;
      }
      const float f = std::max(s * (static_cast<float>(v) + 0.5f) - 0.5f, 0.0f);
      const int fl = static_cast<int>(std::floor(f));
      i0 = std::min(fl, side - 1);
      i1 = fl < side - 1 ? i0 + 1 : i0;
      w = std::clamp(f - static_cast<float>(i0), 0.0f, 1.0f);
    };
    for (int k = 0; k < rows; ++k) {
      const PatchPos at = merge_order_pos(k, gw);
      int x0, x1, y0, y1;
      float wx, wy;
      axis(at.x, factor(gw), x0, x1, wx);
      axis(at.y, factor(gh), y0, y1, wy);
      for (int c = 0; c < 1152; ++c)
        ASSERT_EQ(got[k * 1152 + c],
                  x[k * 1152 + c] + (bias[c] + bilinear_ref(pos, side, c, y0, y1, x0, x1, wy, wx)))
            << gw << " " << k << " " << c;
    }
    if (gw == side) {  // no resampling: the table row of the patch itself
      EXPECT_EQ(got[1 * 1152 + 5], x[1 * 1152 + 5] + (bias[5] + pos[(0 * side + 1) * 1152 + 5]));
    }
  }
}

TEST(VisionPositions, ClassTokenReplacesRowZeroAndPatchesGetTentWeights) {
  const int width = 1024, side = 5, gw = 4, gh = 6, rows = gw * gh + 1;
  const auto pos = random_floats(side * side * width, 110);
  const auto cls = random_floats(width, 111);
  const auto x = random_floats(rows * width, 112);
  Dev<float> dpos(pos), dcls(cls), dx(x);
  launch_embed_cls(dx.get(), dcls.get(), dpos.get(), gw, gh, side, width, nullptr);
  const auto got = dx.download();
  for (int c = 0; c < width; ++c) ASSERT_EQ(got[c], cls[c]);
  const auto axis = [&](int v, int g, int& i0, int& i1, float& w0, float& w1) {
    const float f = (static_cast<float>(v) + 0.5f) * static_cast<float>(side) / static_cast<float>(g) - 0.5f;
    const float f0 = std::floor(f), d = f - f0;
    w0 = std::max(1.0f - std::fabs(d), 0.0f);
    w1 = std::max(1.0f - std::fabs(d - 1.0f), 0.0f);
    i0 = std::clamp(static_cast<int>(f0), 0, side - 1);
    i1 = std::clamp(static_cast<int>(f0) + 1, 0, side - 1);
  };
  const auto T = [&](int i, int j, int c) { return pos[(static_cast<size_t>(i) * side + j) * width + c]; };
  for (int b = 1; b < rows; ++b) {
    const PatchPos at = merge_order_pos(b - 1, gw);
    int x0, x1, y0, y1;
    float w0x, w1x, w0y, w1y;
    axis(at.x, gw, x0, x1, w0x, w1x);
    axis(at.y, gh, y0, y1, w0y, w1y);
    for (int c = 0; c < width; ++c) {
      const float s = w0y * w0x * T(y0, x0, c) + w0y * w1x * T(y0, x1, c) + w1y * w0x * T(y1, x0, c) +
                      w1y * w1x * T(y1, x1, c);
      ASSERT_EQ(got[b * width + c], x[b * width + c] + s) << b << " " << c;
    }
  }
}

TEST(VisionPositions, PooledAxisTables) {
  const int gw = 4, kp = 2, side = 5, rows = 8;
  const auto pos = random_floats(2 * side * 1152, 120);
  const auto x = random_floats(rows * 1152, 121);
  Dev<float> dpos(pos), dx(x);
  launch_pool_embed(dx.get(), dpos.get(), rows, gw, kp, side, nullptr);
  const auto got = dx.download();
  for (int b = 0; b < rows; ++b) {
    const PatchPos at = pooled_order_pos(b, gw, kp);
    for (int c = 0; c < 1152; ++c)
      ASSERT_EQ(got[b * 1152 + c], x[b * 1152 + c] + (pos[at.x * 1152 + c] + pos[(side + at.y) * 1152 + c]));
  }
}

TEST(VisionRope, TheThreeTables) {
  const int gw = 6, n = 24;
  Dev<float> table(n * 72), axial((n + 1) * 64), pooled(n * 72), unit(n * 72);
  launch_rope_table(table.get(), n, gw, nullptr);
  launch_rope_axial(axial.get(), n + 1, gw, nullptr);
  launch_rope_pool(pooled.get(), n, gw, 3, 10000.0f, nullptr);
  launch_rope_pool(unit.get(), n, gw, 3, 1.0f, nullptr);
  const auto t = table.download(), a = axial.download(), p = pooled.download(), u = unit.download();
  const auto pair_is = [](const float* pr, float angle) {
    return pr[0] == std::cos(angle) && pr[1] == std::sin(angle);
  };
  for (int r = 0; r < n; ++r) {
    const PatchPos m = merge_order_pos(r, gw);
    float ang = static_cast<float>(m.y);
    for (int j = 0; j < 36; ++j) {
      if (j == 18) ang = static_cast<float>(m.x);
      ASSERT_TRUE(pair_is(&t[(r * 36 + j) * 2], ang)) << r << " " << j;
      ang *= 0.59948426f;
    }
    for (int j = 0; j < 32; ++j) {
      const float f = 1.0f / std::pow(10000.0f, static_cast<float>(2 * (j % 16)) / 32.0f);
      const float q = static_cast<float>(j < 16 ? m.x + 1 : m.y + 1);
      ASSERT_TRUE(pair_is(&a[((r + 1) * 32 + j) * 2], f * q)) << r << " " << j;
    }
    const PatchPos pp = pooled_order_pos(r, gw, 3);
    for (int j = 0; j < 36; ++j) {
      const int e = j < 18 ? 2 * j : 2 * j - 36;
      const float f = 1.0f / std::pow(10000.0f, static_cast<float>(e) / 36.0f);
      const float q = static_cast<float>(j < 18 ? pp.x : pp.y);
      ASSERT_TRUE(pair_is(&p[(r * 36 + j) * 2], f * q)) << r << " " << j;
      ASSERT_TRUE(pair_is(&u[(r * 36 + j) * 2], q)) << "theta 1 gives the angle q";
    }
  }
  for (int j = 0; j < 32; ++j) {  // the class token sits at position 0 on both axes
    EXPECT_EQ(a[2 * j], 1.0f);
    EXPECT_EQ(a[2 * j + 1], 0.0f);
  }
}

TEST(VisionPooling, AveragedStandardisedAndNormalisedTokens) {
  const float eps = 1e-6f;
  for (int kp : {1, 2}) {
    const int tokens = 5, cell = kp * kp;
    const auto x = random_floats(tokens * cell * 1152, 130 + kp, -2.0f, 2.0f);
    const auto sb = random_floats(1152, 131), ss = random_floats(1152, 132, 0.5f, 2.0f);
    Dev<float> dx(x), dsb(sb), dss(ss);
    Dev<uint16_t> out(tokens * 1152);
    launch_pool_finish(dx.get(), dsb.get(), dss.get(), out.as<bf16>(), tokens, kp, eps, nullptr);
    const auto got = out.download();
    for (int r = 0; r < tokens; ++r) {
      std::vector<float> v(1152);
      for (int c = 0; c < 1152; ++c) {
        float s = 0.0f;
        for (int i = 0; i < cell; ++i) s += x[(static_cast<size_t>(r) * cell + i) * 1152 + c];
        v[c] = ((s / static_cast<float>(cell)) * 33.941124f - sb[c]) * ss[c];
      }
      const float inv = 1.0f / std::sqrt(warp_row_sum(1152, [&](int c) { return v[c] * v[c]; }) / 1152 + eps);
      for (int c = 0; c < 1152; ++c)
        ASSERT_EQ(got[r * 1152 + c], bf(v[c] * inv)) << kp << " " << r << " " << c;
    }
  }
}

}  // namespace
}  // namespace trevik::vision
