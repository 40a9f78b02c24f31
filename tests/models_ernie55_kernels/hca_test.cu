// HCA caches and attention: cache rows, the fused decode commit, the compressor (incremental and
// whole blocks), every attention form against the CPU models (tensor-core forms within the
// rounding of their 16-bit operands), the shared-memory check, capture, and the post-attention
// quantisation.
#include "models/ernie55/kernels/hca.h"
#include "models/ernie55/kernels/hca_attn.h"
#include "tests/models_ernie55_kernels/early_start.h"
#include "tests/models_ernie55_kernels/util.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/ernie55/hca_model.h"

namespace trevik::models::ernie55::test {
namespace {

constexpr int kD = 512;

std::vector<uint8_t> encode_rows(const std::vector<float>& v, int D, bool fp8) {
  std::vector<uint8_t> out;
  for (size_t r = 0; r < v.size() / D; ++r) {
    const auto row = model::encode_row(v.data() + r * D, D, fp8);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

TEST(ErnieHcaCache, CommittedRowsMatchTheRowModel) {
  for (const bool fp8 : {false, true}) {
    SCOPED_TRACE(fp8);
    const int rows = 3, ring = 8;
    auto kv = random_floats(rows * kD, 600, -3, 3);
    std::fill(kv.begin(), kv.begin() + 64, 0.0f);  // a zero block
    kv[kD + 5] = 1e6f;                              // a saturating value
    const std::vector<int32_t> pos = {13, 14, 15};
    Dev<float> kvd(kv);
    Dev<int32_t> pd(pos);
    Dev<uint8_t> cache(size_t(ring) * model::row_bytes(kD, fp8));
    hca_win_commit(kvd.get(), pd.get(), rows, kD, 4, cache.get(), fp8, nullptr, ring);
    const auto got = cache.download();
    for (int t = 0; t < rows; ++t) {
      const auto want = model::encode_row(kv.data() + t * kD, kD, fp8);
      const int slot = pos[t] % ring;
      ASSERT_EQ(0, std::memcmp(want.data(), got.data() + slot * want.size(), want.size())) << t;
    }
    if (fp8) {
      float scale;
      std::memcpy(&scale, got.data() + (13 % ring) * 608 + 448, 4);
      EXPECT_EQ(std::exp2(-13.0f), scale);
      for (int i = 0; i < 64; ++i) ASSERT_EQ(0, got[(13 % ring) * 608 + i]);
    }
  }
}

TEST(ErnieHcaCache, FusedDecodeCommitEqualsTheSeparateKernels) {
  const int rows = 2, heads = 9, ring = 8;
  const RopeTable table = rope_table_yarn(10000.0f, 4.0f, 32.0f, 1.0f, 4096);
  const auto q = random_floats(rows * heads * kD, 610), kv = random_floats(rows * kD, 611);
  const auto w = random_floats(kD, 612, 0.5f, 1.5f);
  const std::vector<int32_t> pos = {20, 21};
  Dev<float> q1(q), q2(q), kvd(kv), wd(w), k1(rows * kD), k2(rows * kD);
  Dev<int32_t> pd(pos);
  Dev<uint8_t> c1(ring * 608), c2(ring * 608);
  hca_qkv_rope_commit(q1.get(), kvd.get(), wd.get(), pd.get(), rows, heads, kD, 1e-6f, table, k1.get(), ring,
                      c1.get(), true, nullptr);
  hca_q_norm_rope(q2.get(), pd.get(), rows, heads, kD, 1e-6f, table, nullptr);
  hca_kv_norm_rope(kvd.get(), wd.get(), pd.get(), rows, kD, 1e-6f, table, k2.get(), nullptr);
  hca_win_commit(k2.get(), pd.get(), rows, kD, ring, c2.get(), true, nullptr);
  expect_bits(q2.download(), q1.download(), "queries");
  expect_bits(k2.download(), k1.download(), "keys");
  EXPECT_TRUE(c1.download() == c2.download());
  float* p = q1.get();
  expect_refusal([=] { hca_qkv_rope_commit(p, p, p, nullptr, 3, 1, kD, 1e-6f, table, p, 2, nullptr, true, nullptr); },
                 "ernie55 hca_qkv_rope_commit: rows");
}

TEST(ErnieHcaCache, CompressorIncrementalEqualsWholeBlocks) {
  const int ratio = 4, D = 128, n = 8;
  const RopeTable table = rope_table_yarn(10000.0f, 4.0f, 32.0f, 1.0f, 4096);
  const model::RopeRef ref = [&] {
    model::RopeRef r{};
    std::memcpy(r.theta, table.theta, sizeof r.theta);
    r.mscale = table.mscale;
    return r;
  }();
  const auto kv = random_floats(n * D, 620), gate = random_floats(n * D, 621, -2, 2);
  const auto ape = random_floats(ratio * D, 622), w = random_floats(D, 623, 0.5f, 1.5f);
  std::vector<int32_t> pos(n);
  for (int i = 0; i < n; ++i) pos[i] = i;
  Dev<float> kvd(kv), gd(gate), ad(ape), wd(w);
  Dev<int32_t> pd(pos);
  for (const bool fp8 : {false, true}) {
    SCOPED_TRACE(fp8);
    const int rb = model::row_bytes(D, fp8);
    std::vector<std::vector<uint8_t>> results;
    for (const int first : {2, -1}) {
      Dev<float> sk(ratio * D), sl(ratio * D);
      Dev<uint8_t> cache(3 * rb);
      // Positions 0..1 open block 0; then the chunk at 2..7 closes it and fills block 1.
      hca_compress(kvd.get(), gd.get(), ad.get(), wd.get(), pd.get(), 2, ratio, D, 1e-6f, table, sk.get(), sl.get(),
                   cache.get(), fp8, nullptr, -1);
      hca_compress(kvd.get() + 2 * D, gd.get() + 2 * D, ad.get(), wd.get(), pd.get() + 2, 6, ratio, D, 1e-6f, table,
                   sk.get(), sl.get(), cache.get(), fp8, nullptr, first);
      results.push_back(cache.download());
    }
    EXPECT_TRUE(results[0] == results[1]) << "incremental and whole blocks differ";
    for (int b = 0; b < 2; ++b) {
      std::vector<const float*> rows;
      std::vector<std::vector<float>> logits;
      for (int j = 0; j < ratio; ++j) {
        rows.push_back(kv.data() + (b * ratio + j) * D);
        std::vector<float> l(D);
        for (int d = 0; d < D; ++d) l[d] = gate[(b * ratio + j) * D + d] + ape[j * D + d];
        logits.push_back(l);
      }
      const auto y = model::pool_block(rows, logits, w.data(), D, 1e-6f, ref, b * ratio);
      const auto want = model::encode_row(y.data(), D, fp8);
      EXPECT_EQ(0, std::memcmp(want.data(), results[0].data() + b * rb, rb)) << "block " << b;
    }
    for (int i = 0; i < rb; ++i) ASSERT_EQ(0, results[0][2 * rb + i]) << "no third block";
  }
}

// A layer's caches and queries: block rows, a ring, the chunk, sinks (one of -inf).
struct HcaSetup {
  int rows, n_head, window, ring, ratio;
  bool fp8;
  std::vector<int32_t> pos;
  std::vector<float> q, chunk, sinks;
  std::vector<uint8_t> blocks, ring_rows;
  Dev<float> qd, chunkd, sinkd, out;
  Dev<uint8_t> bd, rd;
  Dev<int32_t> pd;
  HcaSetup(std::vector<int32_t> pos_, int n_head_, bool fp8_, uint32_t seed, bool with_chunk = true)
      : rows(int(pos_.size())), n_head(n_head_), window(6), ring(8), ratio(4), fp8(fp8_), pos(pos_),
        q(random_floats(size_t(rows) * n_head * kD, seed, -1.5f, 1.5f)),
        chunk(with_chunk ? random_floats(size_t(rows) * kD, seed + 1) : std::vector<float>()),
        sinks(random_floats(n_head, seed + 2, -1, 1)),
        blocks(encode_rows(random_floats(8 * kD, seed + 3), kD, fp8)),
        ring_rows(encode_rows(random_floats(size_t(ring) * kD, seed + 4), kD, fp8)), qd(q),
        chunkd(chunk.empty() ? std::vector<float>(1) : chunk), sinkd(set_sink(sinks)),
        out(size_t(rows) * n_head * kD), bd(blocks), rd(ring_rows), pd(pos) {}
  static std::vector<float> set_sink(std::vector<float>& s) {
    s[0] = -INFINITY;
    return s;
  }
  const float* chunk_ptr() const { return chunk.empty() ? nullptr : chunkd.get(); }
  model::HcaKeys keys() const {
    return {blocks.data(), ring_rows.data(), chunk.empty() ? nullptr : chunk.data(), pos[0], window, ring, ratio,
            kD, fp8};
  }
  void attention() {
    hca_attention(qd.get(), bd.get(), rd.get(), chunk_ptr(), sinkd.get(), pd.get(), rows, n_head, kD, window, ratio,
                  fp8, out.get(), nullptr, ring);
  }
  void split(Dev<float>& partials, cudaStream_t s = nullptr) {
    hca_attention_split(qd.get(), bd.get(), rd.get(), chunk_ptr(), sinkd.get(), pd.get(), rows, n_head, window,
                        ratio, fp8, out.get(), partials.get(), s, ring);
  }
  // The model's output of row t, head h: the 8-head form, or the split form with S splits.
  std::vector<float> want(int t, int h, int S = 0) const {
    const auto k = keys().keys(pos[t]);
    const float* qr = q.data() + (size_t(t) * n_head + h) * kD;
    if (S) return model::split_attention(qr, k, S, sinks[h]);
    return model::finish(model::gqa_state(qr, k, 0, k.size(), sinks[h], true));
  }
  // The tensor-core form's output of row t, head h, rounded where it rounds (`mma_attention`);
  // `near` counts its weights next to an fp16 midpoint.
  std::vector<float> want_mma(int t, int h, int& near, int S = 1) const {
    return model::mma_attention(q.data() + (size_t(t) * n_head + h) * kD, keys().keys(pos[t]), sinks[h], 1e-6, near,
                                S);
  }
};

void expect_near_all(const std::vector<float>& want, const std::vector<float>& got, float tol, const char* what) {
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i)
    if (!(std::fabs(want[i] - got[i]) <= tol)) {
      ADD_FAILURE() << what << " at " << i << ": " << want[i] << " vs " << got[i];
      return;
    }
}

TEST(ErnieHcaAttention, EightHeadAndTensorCoreForms) {
  for (const bool fp8 : {false, true}) {
    SCOPED_TRACE(fp8);
    // Positions 0..8 from the chunk: position 0 has one key, position 3 the first block row.
    std::vector<int32_t> pos(9);
    for (int i = 0; i < 9; ++i) pos[i] = i + (fp8 ? 10 : 0);
    HcaSetup s8(std::vector<int32_t>(pos.begin(), pos.begin() + 8), 9, fp8, 630);
    s8.attention();  // 8 rows: the 8-head kernel
    const auto got8 = s8.out.download();
    for (int t = 0; t < 8; ++t)
      for (int h = 0; h < 9; ++h) expect_bits(s8.want(t, h), slice(got8, (t * 9 + h) * kD, kD), "8-head form");
    HcaSetup s9(pos, 33, fp8, 640);
    s9.attention();  // 9 rows: tensor cores (33 heads: a second, nearly empty head group)
    const auto got9 = s9.out.download();
    // 16-bit queries, keys and probabilities: about 2^-11 of the values' magnitude.
    for (int t = 0; t < 9; t += 4)
      for (int h : {0, 5, 32}) expect_near_all(s9.want(t, h), slice(got9, (t * 33 + h) * kD, kD), 2e-3f, "mma");
    // And every row against a model that rounds them where the kernel does (`mma_attention`):
    // only float sums part them, of 512 products and of a tile's weighted keys (values near 1:
    // seen 5.4e-7 apart; bound 2e-6). A weight within 1e-6 of an fp16 midpoint may round the
    // other way in the kernel's float sums: this fixture's few (seen 2) round as the model's.
    int near = 0;
    for (int t = 0; t < 9; ++t)
      for (int h : {0, 5, 32}) {
        SCOPED_TRACE(testing::Message() << "row " << t << ", head " << h);
        expect_near_all(s9.want_mma(t, h, near), slice(got9, (t * 33 + h) * kD, kD), 2e-6f, "mma roundings");
      }
    EXPECT_LE(near, 4);
    {
      testing_support::ScopedCards cards("sm120:optin=48k");  // no room: the 8-head kernel takes rows > 8
      HcaSetup small(pos, 9, fp8, 650);
      small.attention();
      const auto got = small.out.download();
      expect_bits(small.want(8, 3), slice(got, (8 * 9 + 3) * kD, kD), "fallback");
    }
  }
}

TEST(ErnieHcaAttention, GeneralKernelForOtherWidths) {
  const int D = 256, n_head = 2;
  const std::vector<int32_t> pos = {2, 9};
  const auto q = random_floats(2 * n_head * D, 660), ring = random_floats(8 * D, 661);
  const auto blocks = random_floats(4 * D, 662);
  const std::vector<float> sinks = {0.3f, -INFINITY};
  const auto rb = encode_rows(ring, D, false), bb = encode_rows(blocks, D, false);
  Dev<float> qd(q), sd(sinks), out(2 * n_head * D);
  Dev<uint8_t> rd(rb), bd(bb);
  Dev<int32_t> pd(pos);
  hca_attention(qd.get(), bd.get(), rd.get(), nullptr, sd.get(), pd.get(), 2, n_head, D, 6, 4, false, out.get(),
                nullptr, 8);
  const auto got = out.download();
  const model::HcaKeys keys{bb.data(), rb.data(), nullptr, pos[0], 6, 8, 4, D, false};
  for (int t = 0; t < 2; ++t)
    for (int h = 0; h < n_head; ++h) {
      const auto k = keys.keys(pos[t]);
      EXPECT_EQ(t == 0 ? 3u : 2u + 6u, k.size());
      expect_bits(model::general_attention(q.data() + (t * n_head + h) * D, k, D, sinks[h]),
                  slice(got, (t * n_head + h) * D, D), "general");
    }
}

TEST(ErnieHcaAttention, SplitFormsCaptureAndTheSharedMemoryCheck) {
  // One row (16 splits, 2 keys at position 1: splits 2..15 empty) and three rows from the ring.
  for (const bool fp8 : {false, true}) {
    SCOPED_TRACE(fp8);
    {
      testing_support::ScopedCards cards("sm120:optin=48k");
      hca_split_mma_cache(fp8) = SmemReadyCache{};
      EXPECT_FALSE(hca_split_mma_ready(fp8));
      EXPECT_EQ(cudaSuccess, cudaGetLastError());  // the refused probe leaves no error
      EXPECT_EQ(255, hca_split_mma_cache(fp8).entry[0]);
      for (const auto& pos : {std::vector<int32_t>{1}, std::vector<int32_t>{13, 14, 15}}) {
        HcaSetup s(pos, 9, fp8, 670, pos.size() == 1);
        Dev<float> partials(size_t(s.rows) * 9 * 16 * kSplitRecordFloats);
        s.split(partials);
        const auto got = s.out.download();
        const int S = s.rows <= 2 ? 16 : 8;
        for (int t = 0; t < s.rows; ++t)
          for (int h : {0, 4, 8}) {
            expect_bits(s.want(t, h, S), slice(got, (t * 9 + h) * kD, kD), "split");
            expect_near_all(s.want(t, h), slice(got, (t * 9 + h) * kD, kD), 1e-5f, "split against whole");
          }
      }
    }
    // The default card admits the tensor-core split, but not while the stream is captured and the
    // answer is unknown: that step takes the 8-head split and caches nothing.
    hca_split_mma_cache(fp8) = SmemReadyCache{};
    HcaSetup s({13, 14}, 9, fp8, 680, false);
    Dev<float> partials(size_t(2) * 9 * 16 * kSplitRecordFloats);
    cudaStream_t stream;
    ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
    ASSERT_EQ(cudaSuccess, cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal));
    s.split(partials, stream);
    cudaGraph_t graph;
    ASSERT_EQ(cudaSuccess, cudaStreamEndCapture(stream, &graph));
    EXPECT_EQ(0, hca_split_mma_cache(fp8).entry[0]);
    cudaGraphExec_t exec;
    ASSERT_EQ(cudaSuccess, cudaGraphInstantiate(&exec, graph));
    ASSERT_EQ(cudaSuccess, cudaGraphLaunch(exec, stream));
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream));
    const auto captured = s.out.download();
    expect_bits(s.want(1, 2, 16), slice(captured, (9 + 2) * kD, kD), "captured split");
    s.split(partials, stream);  // outside capture: probed, cached, tensor cores
    const auto tc = s.out.download();
    EXPECT_EQ(1, hca_split_mma_cache(fp8).entry[0]);
    int near = 0;
    for (int h : {0, 2, 8}) {
      expect_near_all(s.want(1, h, 16), slice(tc, (9 + h) * kD, kD), 2e-3f, "tensor-core split");
      // Its roundings modelled (`mma_attention` in 16 splits): float sums alone, as the whole form's.
      expect_near_all(s.want_mma(1, h, near, 16), slice(tc, (9 + h) * kD, kD), 2e-6f, "tensor-core split roundings");
    }
    EXPECT_LE(near, 1);
    cudaGraphExecDestroy(exec);
    cudaGraphDestroy(graph);
    cudaStreamDestroy(stream);
  }
}

TEST(ErnieHcaAttention, PostRopeQ8) {
  const int rows = 2, n_head = 4, D = 128, per_group = 2;
  const RopeTable table = rope_table_plain(10000.0f);
  model::RopeRef ref{};
  std::memcpy(ref.theta, table.theta, sizeof ref.theta);
  ref.mscale = table.mscale;
  const auto o = random_floats(rows * n_head * D, 690), mix = random_floats(n_head * n_head, 691);
  const std::vector<int32_t> pos = {3, 77};
  Dev<float> od(o), md(mix);
  Dev<int32_t> pd(pos);
  Dev<Q81> q8(rows * n_head * D / 32);
  hca_post_rope_q8(od.get(), md.get(), pd.get(), rows, n_head, D, per_group, table, q8.get(), nullptr);
  std::vector<model::Q81Ref> want(rows * n_head * D / 32);
  for (int t = 0; t < rows; ++t)
    for (int h = 0; h < n_head; ++h) {
      std::vector<float> y(D, 0.0f);
      for (int e = 0; e < D; ++e)
        for (int k = 0; k < n_head; ++k) y[e] = std::fmaf(mix[h * n_head + k], o[(t * n_head + k) * D + e], y[e]);
      for (int i = 0; i < 32; ++i) model::rotate(y[D - 64 + 2 * i], y[D - 64 + 2 * i + 1], ref, i, pos[t], true);
      const int g = h / per_group, j = h % per_group;
      const size_t at = ((size_t(g) * rows + t) * per_group + j) * D;
      for (int b = 0; b < D / 32; ++b) want[at / 32 + b] = model::q81_warp(y.data() + 32 * b);
    }
  expect_blocks(want, q8.download(), "post");
  const float* p = od.get();
  expect_refusal([=] { hca_post_rope_q8(p, p, nullptr, 1, 4, 448, 2, table, nullptr, nullptr); },
                 "ernie55 hca_post_rope_q8: geometry");
  expect_refusal([=] { hca_post_rope_q8(p, p, nullptr, 1, 5, 512, 2, table, nullptr, nullptr); },
                 "ernie55 hca_post_rope_q8: geometry");
}

TEST(ErnieEarlyStart, HcaLaunchersWaitBeforeReading) {
  testing_support::ScopedCards cards("sm120:optin=48k");  // both split kernels: the 8-head ones here
  const RopeTable table = rope_table_plain(10000.0f);
  HcaSetup s({13, 14}, 9, true, 700, false);
  const auto qs = s.q;
  Dev<float> q_src(qs), partials(size_t(2) * 9 * 16 * kSplitRecordFloats), kv_out(2 * kD);
  const auto w = random_floats(kD, 701, 0.5f, 1.5f), kv = random_floats(2 * kD, 702);
  Dev<float> wd(w), kv_src(kv), kvd(2 * kD), stage_k(4 * kD), stage_l(4 * kD), ape(random_floats(4 * kD, 703));
  Dev<uint8_t> cache(16 * 608);
  const std::vector<int32_t> pos4 = {0, 1, 2, 3};
  Dev<int32_t> p4(pos4);
  Dev<Q81> q8(2 * 9 * kD / 32);
  Dev<float> mix(random_floats(81, 704));
  std::vector<EarlyCase> cases = {
      {"hca_attention_split", {s.qd.get(), qs.size() * 4}, q_src.get(), {{s.out.get(), s.out.size() * 4}},
       [&](cudaStream_t st) { s.split(partials, st); }},
      {"hca_qkv_rope_commit", {kvd.get(), kv.size() * 4}, kv_src.get(), {{kv_out.get(), kv_out.size() * 4}},
       [&](cudaStream_t st) {
         hca_qkv_rope_commit(s.qd.get(), kvd.get(), wd.get(), s.pd.get(), 2, 9, kD, 1e-6f, table, kv_out.get(), 8,
                             cache.get(), true, st);
       }},
      {"hca_compress", {kvd.get(), kv.size() * 4}, kv_src.get(), {{cache.get(), 608}},
       [&](cudaStream_t st) {
         hca_compress(kvd.get(), kvd.get(), ape.get(), wd.get(), p4.get(), 4, 4, 128, 1e-6f, table, stage_k.get(),
                      stage_l.get(), cache.get(), true, st, -1);
       }},
      {"hca_post_rope_q8", {s.qd.get(), qs.size() * 4}, q_src.get(), {{q8.get(), q8.size() * sizeof(Q81)}},
       [&](cudaStream_t st) {
         hca_post_rope_q8(s.qd.get(), mix.get(), s.pd.get(), 2, 9, kD, 3, table, q8.get(), st);
       }},
  };
  expect_waits(cases);
}

TEST(ErnieEarlyStart, TensorCoreSplitWaitsBeforeReading) {
  hca_split_mma_cache(true) = SmemReadyCache{};
  ASSERT_TRUE(hca_split_mma_ready(true));  // the default card admits it
  HcaSetup s({13, 14}, 9, true, 710, false);
  const auto qs = s.q;
  Dev<float> q_src(qs), partials(size_t(2) * 9 * 16 * kSplitRecordFloats);
  expect_waits({{"hca_attention_split tensor cores", {s.qd.get(), qs.size() * 4}, q_src.get(),
                 {{s.out.get(), s.out.size() * 4}}, [&](cudaStream_t st) { s.split(partials, st); }}});
}

}  // namespace
}  // namespace trevik::models::ernie55::test
