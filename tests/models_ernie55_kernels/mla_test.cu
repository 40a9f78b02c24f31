// MLA-DSA caches and the top-k selection: latent rows and index keys in both forms against their
// models, the dequantisations, both selection forms against the radix model, and the early start.
#include <random>

#include "models/ernie55/kernels/mla.h"
#include "tests/models_ernie55_kernels/early_start.h"
#include "tests/models_ernie55_kernels/util.h"
#include "tests/support/ernie55/hca_model.h"
#include "tests/support/ernie55/mla_model.h"

namespace trevik::models::ernie55::test {
namespace {

TEST(ErnieMlaCache, LatentRowsAndQueryRotation) {
  const int rows = 2, n_head = 3, nope = 192, rope = 64, latent = 512;
  const RopeTable table = rope_table_yarn(10000.0f, 4.0f, 32.0f, 1.0f, 4096);  // mscale != 1 is kept
  const model::RopeRef ref = ref_of(table);
  const auto q = random_floats(rows * n_head * (nope + rope), 800), kv = random_floats(rows * (latent + rope), 801, -3, 3);
  const auto w = random_floats(latent, 802, 0.5f, 1.5f);
  const std::vector<int32_t> pos = {5, 9};
  for (const bool fp8 : {false, true}) {
    SCOPED_TRACE(fp8);
    const int rb = fp8 ? kLatentFp8RowBytes : 2 * (latent + rope);
    Dev<float> qd(q), kvd(kv), wd(w);
    Dev<int32_t> pd(pos);
    Dev<uint8_t> cache(10 * rb);
    dsa_kv_store(qd.get(), kvd.get(), wd.get(), pd.get(), rows, n_head, nope, rope, latent, 1e-6f, table, cache.get(),
                 fp8, nullptr);
    const auto gq = qd.download();
    const auto gc = cache.download();
    for (int t = 0; t < rows; ++t) {
      for (int h = 0; h < n_head; ++h) {
        std::vector<float> want(q.begin() + (t * n_head + h) * (nope + rope), q.begin() + (t * n_head + h + 1) * (nope + rope));
        for (int i = 0; i < rope / 2; ++i) model::rotate(want[nope + 2 * i], want[nope + 2 * i + 1], ref, i, pos[t], false);
        expect_bits(want, slice(gq, (t * n_head + h) * (nope + rope), nope + rope), "query");
      }
      std::vector<float> row(kv.begin() + t * (latent + rope), kv.begin() + (t + 1) * (latent + rope));
      std::vector<float> th(256, 0.0f);
      for (int i = 0; i < latent; ++i) th[i % 256] = std::fmaf(row[i], row[i], th[i % 256]);
      const float r = kernels::fast_rsqrt(1e-6f + model::block_sum(th) / float(latent));
      for (int i = 0; i < latent; ++i) row[i] = (r * row[i]) * w[i];
      for (int i = 0; i < rope / 2; ++i) model::rotate(row[latent + 2 * i], row[latent + 2 * i + 1], ref, i, pos[t], false);
      const auto want = fp8 ? model::encode_latent_fp8(row.data(), latent, rope) : model::encode_row(row.data(), latent + rope, false);
      ASSERT_EQ(0, std::memcmp(want.data(), gc.data() + pos[t] * rb, rb)) << "row " << t;
    }
  }
  float* p = nullptr;
  expect_refusal([=] { dsa_kv_store(p, p, p, nullptr, 1, 1, 192, 64, 448, 1e-6f, table, nullptr, true, nullptr); },
                 "ernie55 dsa_kv_store: geometry");
  expect_refusal([=] { dsa_kv_store(p, p, p, nullptr, 1, 1, 192, 80, 512, 1e-6f, table, nullptr, false, nullptr); },
                 "ernie55 dsa_kv_store: geometry");
  dsa_kv_store(p, p, p, nullptr, 0, 1, 192, 80, 448, 1e-6f, table, nullptr, true, nullptr);  // no rows: nothing
}

TEST(ErnieMlaCache, Mxfp4RuleEdges) {
  std::vector<float> x(128, 0.0f);  // group 0: zeros
  x[32] = 6.0f, x[33] = 0.25f, x[34] = -0.25f, x[35] = 0.2f, x[36] = -0.2f;  // group 1 at scale 1
  const auto row = model::encode_idx_fp4(x.data());
  EXPECT_EQ(0, row[64]);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(0, row[i]);
  EXPECT_EQ(127, row[65]);
  EXPECT_EQ(7 | (1 << 4), row[16]);  // 6 -> 7, 0.25 -> 1
  EXPECT_EQ(9 | (0 << 4), row[17]);  // -0.25 -> 9, 0.2 -> 0
  EXPECT_EQ(8, row[18] & 15);        // -0.2 -> 8
}

TEST(ErnieMlaCache, IndexKeysBothForms) {
  const int rows = 2, n_head = 3, key_len = 128, rope = 64;
  const RopeTable table = rope_table_plain(10000.0f);
  model::RopeRef plain = ref_of(table);
  plain.mscale = 1.0f;  // split halves rotate without the magnitude factor
  const auto q = random_floats(rows * n_head * key_len, 810), k = random_floats(rows * key_len, 811, -2, 2);
  const auto g = random_floats(key_len, 812, 0.5f, 1.5f), b = random_floats(key_len, 813, -0.2f, 0.2f);
  const std::vector<int32_t> pos = {2, 6};
  for (const bool fp8 : {false, true}) {
    SCOPED_TRACE(fp8);
    const int rb = fp8 ? kIdxKeyFp4RowBytes : 2 * key_len;
    Dev<float> qd(q), kd(k), gd(g), bd(b);
    Dev<int32_t> pd(pos);
    Dev<uint8_t> cache(8 * rb);
    dsa_index_keys(qd.get(), kd.get(), gd.get(), bd.get(), pd.get(), rows, n_head, key_len, rope, 1e-5f, table,
                   cache.get(), fp8, nullptr);
    const auto gq = qd.download();
    const auto gc = cache.download();
    for (int t = 0; t < rows; ++t) {
      for (int h = 0; h < n_head; ++h) {
        std::vector<float> row(q.begin() + (t * n_head + h) * key_len, q.begin() + (t * n_head + h + 1) * key_len);
        for (int i = 0; i < rope / 2; ++i) model::rotate(row[i], row[i + rope / 2], plain, i, pos[t], false);
        expect_bits(model::hadamard_128(row.data()), slice(gq, (t * n_head + h) * key_len, key_len), "index query");
      }
      auto row = model::layernorm(k.data() + t * key_len, g.data(), b.data(), key_len, 1e-5f);
      for (int i = 0; i < rope / 2; ++i) model::rotate(row[i], row[i + rope / 2], plain, i, pos[t], false);
      row = model::hadamard_128(row.data());
      const auto want = fp8 ? model::encode_idx_fp4(row.data()) : model::encode_row(row.data(), key_len, false);
      ASSERT_EQ(0, std::memcmp(want.data(), gc.data() + pos[t] * rb, rb)) << "key " << t;
      // The prompt path's bfloat16 tile of the same keys.
      Dev<uint16_t> tile(2 * key_len);
      dsa_dequant_idx_k_bf16(cache.get(), pos[t], 1, key_len, fp8, tile.get(), nullptr);
      const auto gt = tile.download();
      for (int i = 0; i < key_len; ++i) {
        const float v = fp8 ? model::fp4_decode(want.data(), i) : model::decode_row(want.data(), key_len, false)[i];
        ASSERT_EQ(model::bf16_rt(v), kernels::testing::bf2f(gt[i])) << i;
      }
    }
  }
  float* p = nullptr;
  expect_refusal([=] { dsa_index_keys(p, p, p, p, nullptr, 1, 1, 64, 32, 1e-5f, table, nullptr, true, nullptr); },
                 "ernie55 dsa_index_keys: key_len");
  expect_refusal([=] { dsa_index_keys(p, p, p, p, nullptr, 1, 1, 128, 66, 1e-5f, table, nullptr, true, nullptr); },
                 "ernie55 dsa_index_keys: rope");
}

TEST(ErnieMlaCache, DequantQ8_0) {
  std::mt19937 rng(820);
  std::vector<uint8_t> w(3 * 34);
  for (int b = 0; b < 3; ++b) {
    const uint16_t d = __half_as_ushort(__float2half_rn(0.01f * (b + 1)));
    std::memcpy(&w[b * 34], &d, 2);
    for (int i = 0; i < 32; ++i) w[b * 34 + 2 + i] = uint8_t(rng());
  }
  Dev<uint8_t> wd(w);
  Dev<uint16_t> out(96);
  dequant_q8_0_to_f16(wd.get(), out.get(), 3, nullptr);
  const auto got = out.download();
  for (int b = 0; b < 3; ++b)
    for (int i = 0; i < 32; ++i) {
      const float d = __half2float(__float2half_rn(0.01f * (b + 1)));
      ASSERT_EQ(__half_as_ushort(__float2half_rn(d * float(int8_t(w[b * 34 + 2 + i])))), got[32 * b + i]);
    }
}

struct SelectCase {
  const char* name;
  std::vector<int32_t> pos;
  int top_k, window;
  int kind;  // 0 distinct, 1 all equal, 2 signed zeros and negatives, 3 close values (all three passes)
};

std::vector<float> select_scores(const SelectCase& c, int stride, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> s(c.pos.size() * stride, 0.0f);
  for (size_t t = 0; t < c.pos.size(); ++t)
    for (int j = 0; j < stride; ++j) {
      float v = std::uniform_real_distribution<float>(-4, 4)(rng);
      if (c.kind == 1) v = 0.5f;
      if (c.kind == 2) v = (j % 3 == 0) ? 0.0f : (j % 3 == 1 ? -0.0f : -1.0f - float(j % 5));
      if (c.kind == 3) v = 1.0f + float(rng() % 200) * 1e-7f;
      s[t * stride + j] = v;
    }
  if (c.kind == 2) s[7] = 0.001f;  // one positive above the zeros
  return s;
}

TEST(ErnieTopK, BothFormsMatchTheRadixModel) {
  const SelectCase cases[] = {
      {"n = top_k + 1", {20}, 8, 12, 0},
      {"distinct, several rows", {300, 1000, 64, 5}, 16, 32, 0},
      {"all equal", {200, 201}, 10, 16, 1},
      {"signed zeros and negatives", {100}, 6, 8, 2},
      {"close values", {900, 950, 999}, 32, 40, 3},
      {"position 0, window 128", {0}, 8, 128, 0},
  };
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int rows = int(c.pos.size()), stride = 1024, len = c.top_k + c.window;
    const auto scores = select_scores(c, stride, 830);
    Dev<float> sd(scores);
    Dev<int32_t> pd(c.pos), a(rows * len), b(rows * len);
    Dev<uint8_t> ws(dsa_select_workspace_bytes(rows));
    dsa_indexer_select(sd.get(), stride, pd.get(), rows, c.top_k, c.window, a.get(), nullptr, ws.get());
    dsa_indexer_select(sd.get(), stride, pd.get(), rows, c.top_k, c.window, b.get(), nullptr, nullptr);
    const auto ga = a.download(), gb = b.download();
    EXPECT_TRUE(ga == gb) << "the two forms differ";
    for (int t = 0; t < rows; ++t) {
      const auto want = model::select_row(scores.data() + t * stride, c.pos[t], c.top_k, c.window);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), ga.begin() + t * len)) << "row " << t;
    }
    if (c.kind == 1) {
      EXPECT_EQ(c.top_k - 1, ga[c.top_k - 1]);  // candidates 0 .. top_k - 1 in order
    }
    if (c.kind == 2) {
      EXPECT_EQ(7, ga[0]);  // the positive score first
    }
  }
  int32_t* o = nullptr;
  expect_refusal([=] { dsa_indexer_select(nullptr, 1, nullptr, 1, 0, 4, o, nullptr, nullptr); },
                 "ernie55 dsa_indexer_select: top_k");
  EXPECT_EQ(9472u, dsa_select_workspace_bytes(0));
  EXPECT_EQ(3 * 9472u, dsa_select_workspace_bytes(3));
}

TEST(ErnieEarlyStart, MlaLaunchersWaitBeforeReading) {
  const RopeTable table = rope_table_plain(10000.0f);
  const auto kv = random_floats(2 * 576, 840), q = random_floats(2 * 2 * 256, 841);
  Dev<float> kv_src(kv), kvd(kv.size()), qd(q), q_src(q), w(random_floats(512, 842, 0.5f, 1.5f));
  const auto ki = random_floats(2 * 128, 843);
  const auto qi_host = random_floats(2 * 2 * 128, 844);
  Dev<float> ki_src(ki), kid(ki.size()), ki_spare(ki), qi(qi_host), qi_src(qi_host), g(random_floats(128, 845));
  const std::vector<int32_t> pos = {3, 4}, sel_pos = {700, 800};
  Dev<int32_t> pd(pos), spd(sel_pos);
  Dev<uint8_t> latent(5 * 656), keys(5 * 68), ws(dsa_select_workspace_bytes(2));
  const auto sc = random_floats(2 * 1024, 846);
  Dev<float> sc_src(sc), scd(sc.size());
  Dev<int32_t> out_a(2 * 72), out_b(2 * 72);
  expect_waits({
      {"dsa_kv_store", {kvd.get(), kv.size() * 4}, kv_src.get(), {{latent.get(), latent.size()}},
       [&](cudaStream_t s) {
         dsa_kv_store(qd.get(), kvd.get(), w.get(), pd.get(), 2, 2, 192, 64, 512, 1e-6f, table, latent.get(), true, s);
       }},
      {"dsa_index_keys", {kid.get(), ki.size() * 4}, ki_src.get(), {{keys.get(), keys.size()}},
       [&](cudaStream_t s) {
         dsa_index_keys(qi.get(), kid.get(), g.get(), g.get(), pd.get(), 2, 2, 128, 64, 1e-5f, table, keys.get(), true,
                        s);
       }},
      {"dsa_kv_store queries", {qd.get(), q.size() * 4}, q_src.get(), {{qd.get(), q.size() * 4}},
       [&](cudaStream_t s) {
         dsa_kv_store(qd.get(), kv_src.get(), w.get(), pd.get(), 2, 2, 192, 64, 512, 1e-6f, table, latent.get(), true, s);
       }},
      {"dsa_index_keys queries", {qi.get(), qi_host.size() * 4}, qi_src.get(), {{qi.get(), qi_host.size() * 4}},
       [&](cudaStream_t s) {
         dsa_index_keys(qi.get(), ki_spare.get(), g.get(), g.get(), pd.get(), 2, 2, 128, 64, 1e-5f, table,
                        keys.get(), true, s);
       }},
      {"dsa_indexer_select workspace", {scd.get(), sc.size() * 4}, sc_src.get(), {{out_a.get(), out_a.size() * 4}},
       [&](cudaStream_t s) { dsa_indexer_select(scd.get(), 1024, spd.get(), 2, 8, 64, out_a.get(), s, ws.get()); }},
      {"dsa_indexer_select one block", {scd.get(), sc.size() * 4}, sc_src.get(), {{out_b.get(), out_b.size() * 4}},
       [&](cudaStream_t s) { dsa_indexer_select(scd.get(), 1024, spd.get(), 2, 8, 64, out_b.get(), s, nullptr); }},
  });
}

}  // namespace
}  // namespace trevik::models::ernie55::test
