// The block indexer: decode appends against a double model of the pooling, batches and commit
// replays against decode appends bit for bit, both kernel copies, and the refusals.
#include <gtest/gtest.h>

#include <stdexcept>

#include "kernels/dense/rope.h"
#include "kernels/qsa/qsa_indexer.h"
#include "qsa_test_util.h"

namespace trevik::kernels {
namespace {

using namespace testing;

// The pooled key of four keys at rotary position p, in double (the model of the pooling step).
std::vector<double> ref_pool(const std::vector<const float*>& keys, int64_t p,
                             const std::vector<float>& k_norm, float eps, const RopeScaling& rope,
                             const int32_t* image, int d) {
  std::vector<double> m(d), y(d), out(d);
  double ss = 0;
  for (int t = 0; t < d; ++t) {
    float acc = 0;
    for (const float* k : keys) acc += h2f(f2h(k[t]));
    m[t] = acc * 0.25;
    ss += m[t] * m[t];
  }
  for (int t = 0; t < d; ++t) y[t] = m[t] / std::sqrt(ss / d + eps) * k_norm[t];
  const auto yp = rope.yarn_params(64);
  const double theta_scale = std::pow(static_cast<float>(rope.freq_base), -0.03125f);
  out = y;
  for (int t = 0; t < 64; ++t) {
    const int i = t % 32;
    const int64_t pp = image ? image[3 * p + i % 3] : p;
    const double te = std::pow(theta_scale, i) * pp;
    double th = yp[0] * te, ms = yp[4];
    if (yp[3] != 0) {
      const double r = (i - yp[1]) / std::max(0.001, static_cast<double>(yp[2] - yp[1]));
      const double mix = (1 - std::min(std::max(r, 0.0), 1.0)) * yp[3];
      th = th * (1 - mix) + te * mix;
      ms *= 1 + 0.1 * std::log(1 / yp[0]);
    }
    out[t] = t < 32 ? ms * std::cos(th) * y[t] - ms * std::sin(th) * y[t + 32]
                    : ms * std::cos(th) * y[t] + ms * std::sin(th) * y[t - 32];
  }
  return out;
}

void expect_row_near(const std::vector<double>& want, const float* got, int d) {
  for (int t = 0; t < d; ++t) ASSERT_NEAR(want[t], got[t], 2e-4 * (1 + std::fabs(want[t]))) << t;
}

class IndexerCopies : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    saved_ = native_geometry();
    set_native_geometry(GetParam());
    d_ = GetParam() == 1 ? 256 : 128;
    shapes_ = small_shapes();
    shapes_.idx_dim = d_;
    ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream_));
    k_norm_ = random_floats(d_, 5, 0.5f, 1.5f);
    norm_.resize(d_);
    norm_.upload(k_norm_);
    keys_ = random_floats(static_cast<size_t>(32 * d_), 17, -2.0f, 2.0f);
    dkeys_.resize(keys_.size());
    dkeys_.upload(keys_);
  }
  void TearDown() override {
    cudaStreamDestroy(stream_);
    set_native_geometry(saved_);
  }
  // Decode appends of positions from..to-1, each with key row = position (+ key_shift).
  void decode(Indexer& ix, int from, int to, int32_t base = 0, int key_shift = 0,
              const int32_t* rope_pos = nullptr) {
    Dev<int32_t> pos(1);
    for (int p = from; p < to; ++p) {
      pos.upload({p});
      native_qsa_indexer_append(dkeys_.get() + (p + key_shift) * d_, pos.get(), base, norm_.get(), 1e-6f,
                                ix.state(), shapes_, kCap, rope_, stream_, rope_pos);
      ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream_));
    }
  }
  const float* key(int p) const { return keys_.data() + p * d_; }

  int32_t saved_ = 0;
  int d_ = 128;
  QsaShapes shapes_;
  cudaStream_t stream_ = nullptr;
  std::vector<float> k_norm_, keys_;
  Dev<float> norm_, dkeys_;
  RopeScaling rope_;
};

TEST_P(IndexerCopies, DecodeAppendsPoolEveryFourthCell) {
  Indexer ix(d_, d_ + 8);
  decode(ix, 0, 1, 8);
  std::vector<float> pool = ix.pool.download(), ring = ix.ring.download();
  expect_row_near(ref_pool({key(0), key(0), key(0), key(0)}, 0, k_norm_, 1e-6f, rope_, nullptr, d_),
                  pool.data(), d_);
  EXPECT_EQ(std::vector<float>(pool.begin(), pool.begin() + d_), ix.open.download());
  EXPECT_EQ(h2f(f2h(key(0)[7])), ring[7]);
  decode(ix, 1, 3, 8);
  ring = ix.ring.download();
  EXPECT_EQ(h2f(f2h(key(2)[5])), ring[2 * d_ + 5]);
  EXPECT_EQ(pool, ix.pool.download()) << "positions 1 and 2 only fill the ring";
  EXPECT_EQ(-9, ix.committed.download()[0]);
  decode(ix, 3, 4, 8);
  pool = ix.pool.download();
  expect_row_near(ref_pool({key(0), key(1), key(2), key(3)}, 8, k_norm_, 1e-6f, rope_, nullptr, d_),
                  pool.data(), d_);
  EXPECT_EQ(ix.open.download(), std::vector<float>(pool.begin() + ix.stride, pool.begin() + ix.stride + d_));
  EXPECT_EQ(8, ix.committed.download()[0]);
  // A position at or past the capacity writes nothing.
  Dev<int32_t> pos(std::vector<int32_t>{static_cast<int32_t>(kCap)});
  native_qsa_indexer_append(dkeys_.get(), pos.get(), 8, norm_.get(), 1e-6f, ix.state(), shapes_, kCap, rope_,
                            stream_, nullptr);
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream_));
  EXPECT_EQ(pool, ix.pool.download());
}

TEST_P(IndexerCopies, BatchesEqualDecodeAppendsBitForBit) {
  Indexer one_by_one(d_), chunks(d_), whole(d_), tiny(d_);
  decode(one_by_one, 0, 11);
  native_qsa_indexer_batch(dkeys_.get(), 5, 0, 0, norm_.get(), 1e-6f, chunks.state(), shapes_, kCap, rope_,
                           stream_);
  native_qsa_indexer_batch(dkeys_.get() + 5 * d_, 6, 5, 0, norm_.get(), 1e-6f, chunks.state(), shapes_, kCap,
                           rope_, stream_);
  native_qsa_indexer_batch(dkeys_.get(), 11, 0, 0, norm_.get(), 1e-6f, whole.state(), shapes_, kCap, rope_,
                           stream_);
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream_));
  expect_same(one_by_one, chunks);
  expect_same(one_by_one, whole);
  EXPECT_EQ(4, whole.committed.download()[0]);
  // Two rows from 0: the provisional block and ring rows 0 and 1; ring row 2 keeps its contents.
  native_qsa_indexer_batch(dkeys_.get(), 2, 0, 0, norm_.get(), 1e-6f, tiny.state(), shapes_, kCap, rope_,
                           stream_);
  Indexer two(d_);
  decode(two, 0, 2);
  expect_same(two, tiny);
  const std::vector<float> ring = tiny.ring.download();
  float sentinel;
  std::memset(&sentinel, 0x7f, 4);
  EXPECT_EQ(sentinel, ring[2 * d_]);
}

TEST_P(IndexerCopies, CommitReplaysTheAcceptedRows) {
  // Rotary positions shifted by 3, in the decode path and in the replay.
  std::vector<int32_t> rope_pos(16);
  for (int i = 0; i < 16; ++i) rope_pos[i] = i + 3;
  Dev<int32_t> drope(rope_pos);
  Indexer want(d_);
  for (int p = 0; p < 8; ++p) decode(want, p, p + 1, 0, 0, drope.get() + p);

  Indexer got(d_);
  for (int p = 0; p < 6; ++p) decode(got, p, p + 1, 0, 0, drope.get() + p);
  Dev<float> save(got.ring.download());
  // The window appends 6, 7, 8 with other keys (its speculative rows); 6 and 7 are accepted.
  for (int p = 6; p < 9; ++p) decode(got, p, p + 1, 0, 10, drope.get() + p);
  QsaCommitLayers c;
  c.layers[0] = {dkeys_.get() + 6 * d_,
                 save.get(),
                 norm_.get(),
                 got.ring.get(),
                 got.open.get(),
                 got.pool.get(),
                 got.committed.get(),
                 static_cast<int32_t>(kCap),
                 static_cast<int32_t>(got.stride)};
  Dev<int32_t> positions(std::vector<int32_t>{6, 7});
  c.positions = positions.get();
  c.rope_positions = drope.get() + 6;
  c.rope_stride = 1;
  c.eps = 1e-6f;
  c.n_layers = 1;
  c.n_rows = 2;
  qsa_indexer_commit_layers(c, shapes_, rope_, stream_);
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream_));
  expect_same(want, got);
}

TEST_P(IndexerCopies, SegmentCommitReplaysEachSlot) {
  Indexer want0(d_), want1(d_), got0(d_), got1(d_);
  decode(want0, 0, 4);
  decode(want1, 0, 3);
  decode(want1, 3, 4, 0, 4);  // slot 1's position 3 takes key row 7
  decode(got0, 0, 2);
  decode(got1, 0, 3);
  Dev<float> save0(got0.ring.download()), save1(got1.ring.download());
  decode(got0, 2, 5, 0, 20);
  decode(got1, 3, 5, 0, 20);
  std::vector<QsaSegSlot> slots(2);
  Indexer* got[2] = {&got0, &got1};
  Dev<float>* saves[2] = {&save0, &save1};
  for (int s = 0; s < 2; ++s) {
    slots[s].idx_ring = got[s]->ring.get();
    slots[s].idx_open = got[s]->open.get();
    slots[s].idx_pool = got[s]->pool.get();
    slots[s].idx_ring_save = saves[s]->get();
    slots[s].idx_committed = got[s]->committed.get();
    slots[s].idx_cap = static_cast<int32_t>(kCap);
    slots[s].idx_stride = d_;
  }
  Dev<QsaSegSlot> dslots(slots);
  // Window rows: 0-1 slot 0 (positions 2, 3), row 2 slot 1 (position 3); keys by window row.
  Dev<QsaSegRun> segs(std::vector<QsaSegRun>{{0, 0, 2, 0}, {1, 2, 1, 0}, {-1, 0, 0, 0}});
  Dev<int32_t> positions(std::vector<int32_t>{2, 3, 3, 0});
  QsaSegCommit c;
  c.layers[0] = {dslots.get(), dkeys_.get() + 5 * d_, norm_.get()};  // rows 0, 1, 2 = key rows 5, 6, 7
  c.segs = segs.get();
  c.positions = positions.get();
  c.positions_stride = 2;
  c.eps = 1e-6f;
  c.n_layers = 1;
  c.n_segs = 3;
  // Slot 0 must replay key rows 2 and 3 of want0: give it those keys at window rows 0 and 1.
  std::vector<float> k = keys_;
  std::copy(key(2), key(2) + 2 * d_, k.begin() + 5 * d_);
  dkeys_.upload(k);
  qsa_indexer_commit_seg(c, shapes_, rope_, stream_);
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream_));
  expect_same(want0, got0);
  expect_same(want1, got1);
}

INSTANTIATE_TEST_SUITE_P(Geometries, IndexerCopies, ::testing::Values(0, 1, 2));

TEST(Indexer, YarnAndImagePositionsFollowTheModel) {
  const int32_t saved = native_geometry();
  set_native_geometry(0);
  QsaShapes s = small_shapes();
  cudaStream_t stream;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  RopeScaling rope;
  rope.type = RopeScaling::kYarn;
  rope.freq_base = 50000;
  rope.factor = 4;
  rope.orig_ctx = 4096;
  rope.ext_factor = 1;
  std::vector<int32_t> image(3 * 16);
  for (int i = 0; i < 48; ++i) image[i] = (i * 7) % 23;
  Dev<int32_t> dimage(image);
  const std::vector<float> keys = random_floats(8 * 128, 3), norm = random_floats(128, 4, 0.5f, 1.5f);
  Dev<float> dk(keys), dn(norm);
  for (bool with_image : {false, true}) {
    set_image_positions(with_image ? dimage.get() : nullptr);
    Indexer ix(128);
    native_qsa_indexer_batch(dk.get(), 8, 0, 4, dn.get(), 1e-5f, ix.state(), s, kCap, rope, stream);
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream));
    const std::vector<float> pool = ix.pool.download();
    const int32_t* img = with_image ? image.data() : nullptr;
    expect_row_near(ref_pool({&keys[0], &keys[128], &keys[256], &keys[384]}, 4, norm, 1e-5f, rope, img, 128),
                    pool.data(), 128);
    expect_row_near(
        ref_pool({&keys[512], &keys[640], &keys[768], &keys[896]}, 8, norm, 1e-5f, rope, img, 128),
        pool.data() + 128, 128);
  }
  set_image_positions(nullptr);
  cudaStreamDestroy(stream);
  set_native_geometry(saved);
}

TEST(Indexer, Refusals) {
  const int32_t saved = native_geometry();
  set_native_geometry(0);
  QsaShapes s = small_shapes();
  cudaStream_t stream;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  Indexer ix(128);
  Dev<float> keys(128), norm(128);
  Dev<int32_t> pos(1);
  const RopeScaling rope;
  auto batch_message = [&](int64_t rows, int64_t start, int32_t base, const QsaShapes& sh, int64_t cap) {
    try {
      native_qsa_indexer_batch(keys.get(), rows, start, base, norm.get(), 1e-6f, ix.state(), sh, cap, rope,
                               stream);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ("native QSA indexer (batch): position base is not a whole number of blocks (2, limit 4)",
            batch_message(1, 0, 2, s, kCap));
  EXPECT_EQ("native QSA indexer (batch): the batch ends past the capacity (65, limit 64)",
            batch_message(2, 63, 0, s, kCap));
  QsaShapes wide = s;
  wide.idx_dim = 256;
  EXPECT_EQ("native QSA indexer (batch): indexer key width is not this copy's (256, limit 128)",
            batch_message(1, 0, 0, wide, kCap));
  EXPECT_THROW(
      native_qsa_indexer_batch(keys.get(), 1, 0, 0, norm.get(), 1e-6f, ix.state(), s, kCap, rope, nullptr),
      std::invalid_argument);
  EXPECT_THROW(native_qsa_indexer_append(keys.get(), pos.get(), 0, norm.get(), 1e-6f, ix.state(), s, kCap,
                                         rope, nullptr, nullptr),
               std::invalid_argument);
  // The key row overlapping the open row.
  QsaIndexerState st = ix.state();
  try {
    native_qsa_indexer_append(st.idx_open, pos.get(), 0, norm.get(), 1e-6f, st, s, kCap, rope, stream,
                              nullptr);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("native QSA indexer buffers overlap", e.what());
  }
  st.idx_committed = nullptr;
  try {
    native_qsa_indexer_append(keys.get(), pos.get(), 0, norm.get(), 1e-6f, st, s, kCap, rope, stream,
                              nullptr);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("native QSA indexer requires aligned bounded spans", e.what());
  }
  QsaCommitLayers c;
  c.n_layers = 17;
  c.n_rows = 1;
  c.eps = 1e-6f;
  try {
    qsa_indexer_commit_layers(c, s, rope, stream);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("native QSA indexer commit: bad geometry, layer count or parameters", e.what());
  }
  EXPECT_EQ(cudaSuccess, qsa_indexer_probe());
  cudaStreamDestroy(stream);
  set_native_geometry(saved);
}

TEST(RopeScalingYarnParams, OffAndOn) {
  RopeScaling r;
  EXPECT_EQ((std::array<float, 5>{1, 0, 0, 0, 1}), r.yarn_params(64));
  r.type = RopeScaling::kYarn;
  r.freq_base = 10000;
  r.factor = 8;
  r.orig_ctx = 8192;
  r.ext_factor = 1;
  r.attn_factor = 1.25;
  const auto y = r.yarn_params(64);
  EXPECT_EQ(0.125f, y[0]);
  EXPECT_EQ(static_cast<float>(std::max(0.0, std::floor(r.corr_dim(64, 32)))), y[1]);
  EXPECT_EQ(static_cast<float>(std::min(63.0, std::ceil(r.corr_dim(64, 1)))), y[2]);
  EXPECT_LT(y[1], y[2]);
  EXPECT_EQ(1.0f, y[3]);
  EXPECT_EQ(1.25f, y[4]);
}

}  // namespace
}  // namespace trevik::kernels
