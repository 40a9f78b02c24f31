// Window attention, and the KV conversions around the grouped-query attention.
#include <gtest/gtest.h>

#include "gqa_test_util.h"
#include "kernels/attention/gqa_window.h"
#include "kernels/attention/kv_convert.h"

namespace trevik::kernels {
namespace {

using namespace testing;

constexpr double kWindowTol = 2e-3;

TEST(GqaWindow, NonCausalRowsSeeTheWindowUpToKvLen) {
  const int hd = 256, heads = 4, kvh = 2, n_new = 3;
  const int64_t n_past = 40, kv_len = 43, window = 16, ring = 64, min_pos = 30;
  TestCache cache(KvFormat::fp16, hd, kvh, ring, 21);
  const auto q = random_floats(n_new * heads * hd, 22);
  for (int shared = 0; shared < 2; ++shared) {
    SCOPED_TRACE(shared);
    Dev<float> dq(q), out(q.size()), scratch(gqa_window_attn_scratch(64, n_new, heads, hd));
    gqa_window_attn(dq.get(), cache.fp16_k(), cache.fp16_v(), heads, kvh, hd, n_past, n_new, kv_len, window,
                    ring, scratch.get(), 64, out.get(), nullptr, shared != 0, nullptr, min_pos);
    const auto want = ref_attention(
        q, n_new, heads, kvh, hd, ring,
        [&](int r, int64_t p) {
          return p >= std::max(min_pos, n_past + (shared ? 0 : r) - window + 1) && p < kv_len;
        },
        [&](int, int64_t p, int h) { return std::make_pair(cache.krow(p, h), cache.vrow(p, h)); });
    expect_close(out.download(), want, kWindowTol);
  }
}

TEST(GqaWindow, SegmentsOf128WideHeadsInTwoTileCtasWithADeviceBase) {
  const int hd = 128, heads = 4, kvh = 2;
  const int64_t ring = 128;
  TestCache a(KvFormat::int8, hd, kvh, ring, 23), b(KvFormat::int8, hd, kvh, ring, 24);
  Dev<int32_t> pos(std::vector<int32_t>{50});
  WindowAttnSeg segs[2];
  segs[0].n_past = 60;
  segs[0].rows = 9;
  segs[0].kv_len = 69;
  segs[0].window = 40;
  segs[0].ring = ring;
  segs[0].kv = a.view();
  segs[0].causal = 1;
  segs[1].n_past = 0;  // the run-time base is 50
  segs[1].rows = 3;
  segs[1].kv_len = 3;
  segs[1].window = 1000;
  segs[1].ring = ring;
  segs[1].kv = b.view();
  segs[1].pos_dev = pos.get();
  const int rows = 12;
  const auto q = random_floats(rows * heads * hd, 25);
  for (int fewer = 0; fewer < 2; ++fewer) {
    SCOPED_TRACE(fewer);
    Dev<float> dq(q), out(q.size()), scratch(gqa_window_attn_scratch(128, rows, heads, hd));
    Dev<uint16_t> ob(q.size());
    gqa_window_attn_segs(dq.get(), heads, kvh, hd, segs, 2, scratch.get(), 128, out.get(), nullptr,
                         fewer != 0, ob.get());
    const auto want = ref_attention(
        q, rows, heads, kvh, hd, ring,
        [&](int r, int64_t p) { return r < 9 ? (p >= 60 + r - 39 && p <= 60 + r) : p < 53; },
        [&](int r, int64_t p, int h) {
          const TestCache& c = r < 9 ? a : b;
          return std::make_pair(c.krow(p, h), c.vrow(p, h));
        });
    expect_close(out.download(), want, kWindowTol);
    const auto gb = ob.download();
    std::vector<float> got_b(gb.size());
    for (size_t i = 0; i < gb.size(); ++i) got_b[i] = bf2f(gb[i]);
    expect_close(got_b, want, 8e-3);
  }
}

TEST(GqaWindowDeath, ScratchAndSegmentRefusals) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(gqa_window_attn(nullptr, nullptr, nullptr, 4, 2, 256, 100, 1, 200, 200, 256, nullptr, 32,
                              nullptr, nullptr),
              ::testing::ExitedWithCode(1), "gqa_window_attn: the window passes its scratch");
  EXPECT_EXIT(
      gqa_window_attn(nullptr, nullptr, nullptr, 4, 2, 192, 10, 1, 11, 8, 64, nullptr, 32, nullptr, nullptr),
      ::testing::ExitedWithCode(1), "gqa_window_attn: invalid arguments");
  WindowAttnSeg segs[2];
  for (auto& s : segs) {
    s.rows = 1;
    s.kv_len = 1;
    s.window = 4;
    s.ring = 32;
  }
  int8_t dummy = 0;
  segs[1].kv.k = &dummy;
  EXPECT_EXIT(gqa_window_attn_segs(nullptr, 4, 2, 256, segs, 2, nullptr, 32, nullptr, nullptr),
              ::testing::ExitedWithCode(1), "gqa_window_attn_segs: invalid segment");
  EXPECT_EXIT(gqa_window_attn_segs(nullptr, 4, 2, 256, segs, 0, nullptr, 32, nullptr, nullptr),
              ::testing::ExitedWithCode(1), "gqa_window_attn_segs: invalid arguments");
}

TEST(KvConvert, Nvfp4CellsBecomeInt8BitForBit) {
  const int kvh = 2;
  const int64_t cells = 5, stride = 300;
  TestCache src(KvFormat::nvfp4, 256, kvh, cells, 26);
  // A zero group: its int8 scale and codes are 0.
  for (int i = 0; i < 32; ++i) src.k[(1 * kvh + 1) * 128 + 32 + i] = 0;
  // The source with a cell stride: codes at cell * 300 + head * 128, scales at cell * 300 + head * 16.
  std::vector<uint8_t> k(cells * stride), v(cells * stride), ks(cells * stride), vs(cells * stride);
  for (int64_t c = 0; c < cells; ++c)
    for (int h = 0; h < kvh; ++h) {
      std::memcpy(&k[c * stride + h * 128], &src.k[(c * kvh + h) * 128], 128);
      std::memcpy(&v[c * stride + h * 128], &src.v[(c * kvh + h) * 128], 128);
      std::memcpy(&ks[c * stride + h * 16], &src.ks[(c * kvh + h) * 16], 16);
      std::memcpy(&vs[c * stride + h * 16], &src.vs[(c * kvh + h) * 16], 16);
    }
  Dev<uint8_t> dk(k), dv(v), dks(ks), dvs(vs), ok(cells * kvh * 256), ov(cells * kvh * 256),
      oks(cells * kvh * 8), ovs(cells * kvh * 8);
  KvInt8 s, d;
  s.k = dk.get(), s.v = dv.get(), s.k_scale = dks.get(), s.v_scale = dvs.get(), s.fp4 = 1,
  s.row_stride = stride;
  d.k = ok.get(), d.v = ov.get(), d.k_scale = oks.get(), d.v_scale = ovs.get();
  kv4_to_int8(&s, &d, 0, kvh, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(cells * kvh * 256, 0), ok.download());  // nothing for 0 cells
  kv4_to_int8(&s, &d, cells, kvh, nullptr);
  std::vector<uint8_t> wk(ok.size()), wv(ov.size()), wks(oks.size()), wvs(ovs.size());
  for (int64_t r = 0; r < cells * kvh; ++r) {
    const auto kx = ref_decode_k(KvFormat::nvfp4, &src.k[r * 128], &src.ks[r * 16], 256);
    const auto vx = ref_decode_k(KvFormat::nvfp4, &src.v[r * 128], &src.vs[r * 16], 256);
    for (int g = 0; g < 4; ++g) {
      ref_int8_group(&kx[64 * g], reinterpret_cast<int8_t*>(&wk[r * 256 + 64 * g]),
                     reinterpret_cast<uint16_t*>(&wks[r * 8 + 2 * g]));
      ref_int8_group(&vx[64 * g], reinterpret_cast<int8_t*>(&wv[r * 256 + 64 * g]),
                     reinterpret_cast<uint16_t*>(&wvs[r * 8 + 2 * g]));
    }
  }
  EXPECT_EQ(wk, ok.download());
  EXPECT_EQ(wv, ov.download());
  EXPECT_EQ(wks, oks.download());
  EXPECT_EQ(wvs, ovs.download());
  EXPECT_EQ(0, wks[(1 * kvh + 1) * 8 + 2] | wks[(1 * kvh + 1) * 8 + 3]);
}

TEST(KvConvert, RotatingRowsTwiceRestoresThem) {
  const int64_t n = 5;
  const auto x = random_floats(n * 256, 27, -3, 3);
  Dev<float> d(x);
  kv8_rotate_rows(d.get(), 0, nullptr);
  EXPECT_EQ(x, d.download());
  kv8_rotate_rows(d.get(), n, nullptr);
  const auto once = d.download();
  for (int64_t r = 0; r < n; ++r) {
    const auto want = ref_hadamard(std::vector<float>(x.begin() + r * 256, x.begin() + (r + 1) * 256));
    expect_close(std::vector<float>(once.begin() + r * 256, once.begin() + (r + 1) * 256), want, 1e-5);
  }
  kv8_rotate_rows(d.get(), n, nullptr);
  expect_close(d.download(), x, 1e-5);

  std::vector<uint16_t> xb(256);
  for (int i = 0; i < 256; ++i) xb[i] = f2bf(x[i]);
  Dev<uint16_t> db(xb);
  kv8_rotate_rows_bf16(db.get(), 1, nullptr);
  std::vector<float> xf(256);
  for (int i = 0; i < 256; ++i) xf[i] = bf2f(xb[i]);
  const auto want = ref_hadamard(xf);
  const auto got = db.download();
  std::vector<float> gotf(256);
  for (int i = 0; i < 256; ++i) gotf[i] = bf2f(got[i]);
  expect_close(gotf, want, 8e-3);
}

}  // namespace
}  // namespace trevik::kernels
