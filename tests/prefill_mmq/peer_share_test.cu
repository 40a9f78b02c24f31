// The peer share: a layer's routed rows computed on a second card against the same experts run
// on the main card, the launch cutting, prepared groups, refusals and a job's CUDA error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "mmq_support.h"
#include "prefill/peer_share.h"

namespace peer_share_test {

using namespace mmq_test;
namespace mmq = trevik::prefill::mmq;
using trevik::prefill::PeerShare;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

constexpr int64_t kD = 256;  // hidden width
constexpr int64_t kF = 128;  // expert width
constexpr int32_t kQ8_0 = 8, kQ5_0 = 6;
constexpr float kFill = -7.5f;

struct Weights {
  int32_t gate_type = kQ8_0, up_type = kQ8_0, down_type = kQ8_0;
  uint64_t gate_bytes() const { return static_cast<uint64_t>(mmq::matrix_bytes(gate_type, kF, kD)); }
  uint64_t up_bytes() const { return static_cast<uint64_t>(mmq::matrix_bytes(up_type, kF, kD)); }
  uint64_t pair_bytes() const { return gate_bytes() + up_bytes(); }
  uint64_t down_bytes() const { return static_cast<uint64_t>(mmq::matrix_bytes(down_type, kD, kF)); }
  uint64_t blob_bytes() const { return pair_bytes() + down_bytes(); }
};

// Products step through experts in whole blocks of their weight type: strides in a staging
// buffer are multiples of 374 bytes (the Q8_0 and Q5_0 blocks, 34 and 22 bytes, both divide it).
uint64_t whole_blocks(uint64_t n) {
  return (n + 373) / 374 * 374;
}

// One expert blob: gate rows, up rows, down rows.
std::vector<uint8_t> make_blob(const Weights& w, std::mt19937& g) {
  std::vector<uint8_t> b = random_matrix(w.gate_type, kF, kD, g);
  for (const auto& part : {random_matrix(w.up_type, kF, kD, g), random_matrix(w.down_type, kD, kF, g)})
    b.insert(b.end(), part.begin(), part.end());
  return b;
}

void swiglu_launch(const float* in, float* out, const PeerShare::Launch& l, void* stream) {
  mmq::swiglu(in, out, l.row_count, kF, false, static_cast<cudaStream_t>(stream));
}

// The expert's rows on the main card, one expert at a time, with the same quantizers and products.
std::vector<float> expert_on_main(const Weights& w, const std::vector<uint8_t>& blob, const Dev<uint8_t>& act_q8,
                                  int32_t tokens, const std::vector<int32_t>& rows) {
  const int64_t n = static_cast<int64_t>(rows.size());
  if (n == 0) return {};
  Dev<uint8_t> x(blob);
  Dev<int32_t> ids(rows), bounds(std::vector<int32_t>{0, static_cast<int32_t>(n)});
  std::vector<int32_t> seq(static_cast<size_t>(n));
  std::iota(seq.begin(), seq.end(), 0);
  Dev<int32_t> map(seq);
  Dev<uint8_t> y(mmq::q8_1_bytes(static_cast<uint64_t>(n), kD), 0);
  mmq::gather_q8(act_q8.p, tokens, ids.p, y.p, n, kD, nullptr);
  Dev<float> gu(static_cast<size_t>(n * 2 * kF)), sw(static_cast<size_t>(n * kF)), out(static_cast<size_t>(n * kD));
  Dev<uint8_t> swq(mmq::q8_1_bytes(static_cast<uint64_t>(n), kF), 0);
  auto ctx = mmq::make_context();
  mmq::MmqProduct q;
  const bool split = w.up_type != w.gate_type;
  q.x = x.p;
  q.type = w.gate_type;
  q.rows = split ? kF : 2 * kF;
  q.k = kD;
  q.expert_stride = static_cast<int64_t>(w.blob_bytes());
  q.experts = 1;
  q.y = y.p;
  q.bounds = bounds.p;
  q.ids_dst = map.p;
  q.columns = n;
  q.max_columns = n;
  q.dst = gu.p;
  q.dst_stride = 2 * kF;
  mmq::mul_mat_q(ctx, q, nullptr);
  if (split) {
    q.x = x.p + w.gate_bytes();
    q.type = w.up_type;
    q.dst = gu.p + kF;
    mmq::mul_mat_q(ctx, q, nullptr);
  }
  mmq::swiglu(gu.p, sw.p, n, kF, false, nullptr);
  mmq::quantize(sw.p, nullptr, swq.p, w.down_type, kF, kF, n, nullptr);
  q.x = x.p + w.pair_bytes();
  q.type = w.down_type;
  q.rows = kD;
  q.k = kF;
  q.y = swq.p;
  q.dst = out.p;
  q.dst_stride = kD;
  mmq::mul_mat_q(ctx, q, nullptr);
  return out.get();
}

struct Case {
  const char* name;
  std::vector<int> counts;          // routed rows per expert
  std::vector<int> marks;           // experts that start a group
  int32_t experts_per_group;
  uint64_t launch_rows;
  int32_t staging_buffers;
  int32_t launch_buffers;
  bool on_peer;                     // blobs in the peer card's memory, else host memory
  bool gather;                      // lay out packed areas through a gather function
  bool split_up;                    // up part in another weight type
  bool prepare;                     // prepare the layer before the run
};

constexpr int32_t kTokens = 20;

// A share on card 1 for the case, the layer and its experts, and the main card's reference.
struct Fixture {
  Weights w;
  std::vector<std::vector<uint8_t>> blobs;
  std::vector<std::unique_ptr<Dev<uint8_t>>> peer_blobs;  // allocated on card 1
  std::vector<std::vector<int32_t>> rows;
  std::vector<PeerShare::Expert> experts;
  PeerShare::Layer layer;
  PeerShare::Config config;
  PeerShare share;
  int64_t total = 0;

  explicit Fixture(const Case& c, unsigned seed) {
    std::mt19937 g(seed);
    if (c.split_up) w.up_type = kQ5_0;
    const size_t n = c.counts.size();
    std::uniform_int_distribution<int32_t> tok(0, kTokens - 1);
    for (size_t e = 0; e < n; ++e) {
      blobs.push_back(make_blob(w, g));
      std::vector<int32_t> r(static_cast<size_t>(c.counts[e]));
      for (auto& t : r) t = tok(g);
      rows.push_back(r);
      total += c.counts[e];
    }
    cudaSetDevice(1);
    for (size_t e = 0; e < n; ++e) peer_blobs.push_back(std::make_unique<Dev<uint8_t>>(blobs[e]));
    cudaSetDevice(0);
    for (size_t e = 0; e < n; ++e) {
      PeerShare::Expert x;
      x.blob = c.on_peer ? peer_blobs[e]->p : blobs[e].data();
      x.on_device = c.on_peer;
      x.rows = rows[e].data();
      x.count = c.counts[e];
      x.new_group = std::find(c.marks.begin(), c.marks.end(), static_cast<int>(e)) != c.marks.end();
      experts.push_back(x);
    }
    const uint64_t epg = static_cast<uint64_t>(c.experts_per_group);
    layer.gate_type = w.gate_type;
    layer.up_type = w.up_type;
    layer.down_type = w.down_type;
    layer.gate_bytes = w.gate_bytes();
    layer.swiglu = swiglu_launch;
    if (c.gather) {
      // Gate/up areas packed first, then the down areas.
      const uint64_t pair = whole_blocks(w.pair_bytes());
      layer.pair_bytes = pair;
      layer.down_offset = epg * pair;
      layer.down_bytes = w.down_bytes();
      const Weights ww = w;
      layer.gather = [ww, epg, pair](const PeerShare::Blobs& pairs, uint8_t* staging, void* stream) {
        for (size_t i = 0; i < pairs.size(); ++i) {
          const cudaMemcpyKind kind = pairs[i].second ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice;
          auto s = static_cast<cudaStream_t>(stream);
          cudaMemcpyAsync(staging + i * pair, pairs[i].first, ww.pair_bytes(), kind, s);
          cudaMemcpyAsync(staging + epg * pair + i * ww.down_bytes(), pairs[i].first + ww.pair_bytes(),
                          ww.down_bytes(), kind, s);
        }
      };
    } else {
      layer.copy_bytes = w.blob_bytes();
      layer.blob_stride = whole_blocks(w.blob_bytes() + 1);  // room between the copies
      layer.pair_bytes = layer.blob_stride;
      layer.down_offset = w.pair_bytes();
      layer.down_bytes = layer.blob_stride;
    }
    config.width = kD;
    config.expert_width = kF;
    config.staging_bytes = epg * whole_blocks(w.blob_bytes() + 1);
    config.activation_bytes = mmq::q8_1_bytes(kTokens, kD);
    config.tokens = kTokens;
    config.rows = static_cast<uint64_t>(std::max<int64_t>(total, 1));
    config.experts = static_cast<int32_t>(n);
    config.experts_per_group = c.experts_per_group;
    config.launch_rows = c.launch_rows;
    config.staging_buffers = c.staging_buffers;
    config.launch_buffers = c.launch_buffers;
  }

  // The reference rows of every expert, in list order.
  std::vector<float> reference(const std::vector<float>& act) const {
    Dev<float> a(act);
    Dev<uint8_t> q8(mmq::q8_1_bytes(kTokens, kD), 0);
    mmq::quantize(a.p, nullptr, q8.p, w.gate_type, kD, kD, kTokens, nullptr);
    std::vector<float> want;
    for (size_t e = 0; e < blobs.size(); ++e) {
      const auto r = expert_on_main(w, blobs[e], q8, kTokens, rows[e]);
      want.insert(want.end(), r.begin(), r.end());
    }
    return want;
  }
};

std::vector<float> activations(std::mt19937& g) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(kTokens * kD));
  for (float& x : v) x = d(g);
  return v;
}

// Both run the same quantizers and products on one column at a time; 1e-5 of the row's largest
// value leaves room only for a different summation order inside a tile.
void expect_rows(const std::vector<float>& want, const std::vector<float>& got) {
  ASSERT_EQ(want.size() + kD, got.size());
  for (size_t r = 0; r * kD < want.size(); ++r) {
    float mag = 0.0f;
    for (int64_t i = 0; i < kD; ++i) mag = std::max(mag, std::fabs(want[r * kD + i]));
    for (int64_t i = 0; i < kD; ++i)
      ASSERT_NEAR(want[r * kD + i], got[r * kD + i], 1e-5f * mag + 1e-7f) << "row " << r << " value " << i;
  }
  for (size_t i = want.size(); i < got.size(); ++i) ASSERT_EQ(kFill, got[i]) << "past the rows, " << i;
}

TEST(PeerShare, MatchesTheSameExpertsOnTheMainCard) {
  const std::vector<Case> cases = {
      // an 11-row expert split over two launches of 8 rows, an expert with no rows
      {"split", {11, 3, 0, 5}, {}, 4, 8, 3, 3, true, false, false, false},
      // 17 experts make groups of 16 and 1 sharing one staging buffer
      {"seventeen", {1, 2, 1, 1, 2, 1, 1, 1, 2, 1, 1, 1, 1, 2, 1, 1, 3}, {}, 16, 20, 1, 2, false, false, false, true},
      // marked groups laid out by a gather function, the up part in another type
      {"gather", {4, 6, 2, 7}, {2}, 3, 5, 2, 2, true, true, true, false},
      // three groups, two staging buffers: prepare takes two, run lays out the third
      {"prepared", {3, 2, 4, 1, 2}, {}, 2, 4, 2, 3, false, false, false, true},
  };
  Cards cards("sm120:sm4,sm120:sm4");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c, 11);
    std::string error;
    ASSERT_TRUE(PeerShare::create(f.share, 0, 1, f.config, error)) << error;
    std::mt19937 g(5);
    const auto act = activations(g);
    Dev<float> a(act);
    Dev<float> out(static_cast<size_t>((f.total + 1) * kD), kFill);
    if (c.prepare) f.share.prepare(f.layer, f.experts);
    ASSERT_TRUE(f.share.run(f.layer, a.p, kTokens, f.experts, out.p, nullptr, error)) << error;
    ASSERT_TRUE(f.share.finish(nullptr, error)) << error;
    expect_rows(f.reference(act), out.get());
  }
}

// Two runs outstanding at once: the second may not overwrite the first's host activations.
TEST(PeerShare, TwoRunsOutstanding) {
  Cards cards("sm120:sm4,sm120:sm4");
  const Case c = {"two", {5, 9, 3}, {}, 2, 4, 2, 2, true, false, false, false};
  Fixture f(c, 3);
  std::string error;
  ASSERT_TRUE(PeerShare::create(f.share, 0, 1, f.config, error)) << error;
  std::mt19937 g(9);
  const auto act1 = activations(g), act2 = activations(g);
  Dev<float> a1(act1), a2(act2);
  Dev<float> o1(static_cast<size_t>((f.total + 1) * kD), kFill), o2(static_cast<size_t>((f.total + 1) * kD), kFill);
  ASSERT_TRUE(f.share.run(f.layer, a1.p, kTokens, f.experts, o1.p, nullptr, error)) << error;
  ASSERT_TRUE(f.share.run(f.layer, a2.p, kTokens, f.experts, o2.p, nullptr, error)) << error;
  ASSERT_TRUE(f.share.finish(nullptr, error)) << error;
  expect_rows(f.reference(act1), o1.get());
  expect_rows(f.reference(act2), o2.get());
}

TEST(PeerShare, RunsWithoutRowsAndRefusalsQueueNothing) {
  Cards cards("sm120:sm4,sm120:sm4");
  const Case c = {"refusals", {2, 3, 1, 2}, {}, 2, 4, 2, 2, true, false, false, false};
  Fixture f(c, 7);
  f.config.experts = 1;  // an offset table of (2 + 1 + 1) x 3 entries: room for four launches
  std::string error;
  PeerShare::Config bad = f.config;
  bad.launch_buffers = 1;
  EXPECT_FALSE(PeerShare::create(f.share, 0, 1, bad, error));
  EXPECT_EQ("peer share: 2 or 3 launch buffers, 1 to 3 staging buffers", error);
  bad = f.config;
  bad.staging_buffers = 4;
  EXPECT_FALSE(PeerShare::create(f.share, 0, 1, bad, error));
  EXPECT_EQ("peer share: 2 or 3 launch buffers, 1 to 3 staging buffers", error);
  EXPECT_TRUE(f.share.empty());
  ASSERT_TRUE(PeerShare::create(f.share, 0, 1, f.config, error)) << error;

  std::mt19937 g(1);
  const auto act = activations(g);
  Dev<float> a(act);
  Dev<float> out(static_cast<size_t>((f.total + 1) * kD), kFill);
  // No rows at all: the job only records its events.
  std::vector<PeerShare::Expert> none = f.experts;
  for (auto& e : none) e.count = 0;
  ASSERT_TRUE(f.share.run(f.layer, a.p, kTokens, none, out.p, nullptr, error)) << error;
  ASSERT_TRUE(f.share.finish(nullptr, error)) << error;

  struct Refusal {
    const char* what;
    std::function<void(PeerShare::Layer&, std::vector<PeerShare::Expert>&, int32_t&)> change;
    bool prepare;
    std::string message;
  };
  int32_t wide_row = kTokens;
  const std::vector<Refusal> refusals = {
      {"tokens", [](auto&, auto&, int32_t& t) { t = kTokens + 1; }, false,
       "peer share: a layer does not fit the share's buffers"},
      {"stride", [](PeerShare::Layer& l, auto&, int32_t&) { l.blob_stride = l.copy_bytes - 1; }, false,
       "peer share: a layer does not fit the share's buffers"},
      {"prepared", [](auto&, std::vector<PeerShare::Expert>& x, int32_t&) { std::swap(x[0].blob, x[1].blob); },
       true, "peer share: the experts differ from the prepared ones"},
      {"rows", [](auto&, std::vector<PeerShare::Expert>& x, int32_t&) { x[3].count = 3; }, false,
       "peer share: more rows than the chunk has"},
      // eight one-row groups: the sixth launch finds no room for three more entries
      {"launches",
       [](auto&, std::vector<PeerShare::Expert>& x, int32_t&) {
         PeerShare::Expert one = x[0];
         one.count = 1;
         one.new_group = true;
         x.assign(8, one);
       },
       false, "peer share: too many launches"},
      {"token row", [&](auto&, std::vector<PeerShare::Expert>& x, int32_t&) { x[0].rows = &wide_row; x[0].count = 1; },
       false, "peer share: a layer does not fit the share's buffers"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    PeerShare::Layer layer = f.layer;
    std::vector<PeerShare::Expert> experts = f.experts;
    int32_t tokens = kTokens;
    if (r.prepare) f.share.prepare(f.layer, f.experts);
    r.change(layer, experts, tokens);
    error.clear();
    EXPECT_FALSE(f.share.run(layer, a.p, tokens, experts, out.p, nullptr, error));
    EXPECT_EQ(r.message, error);
    ASSERT_TRUE(f.share.finish(nullptr, error)) << error;
  }
  for (float v : out.get()) ASSERT_EQ(kFill, v);
  // The share stays usable.
  ASSERT_TRUE(f.share.run(f.layer, a.p, kTokens, f.experts, out.p, nullptr, error)) << error;
  ASSERT_TRUE(f.share.finish(nullptr, error)) << error;
  expect_rows(f.reference(act), out.get());
}

#if !defined(__CUDACC__)
// A weight copy refused on the job thread is reported once by finish; the next layer runs.
TEST(PeerShare, JobErrorReportedByFinish) {
  Cards cards("sm120:sm4,sm120:sm4");
  const Case c = {"fault", {2, 3}, {}, 2, 4, 1, 2, true, false, false, false};
  Fixture f(c, 13);
  std::string error;
  ASSERT_TRUE(PeerShare::create(f.share, 0, 1, f.config, error)) << error;
  std::mt19937 g(2);
  const auto act = activations(g);
  Dev<float> a(act);
  Dev<float> out(static_cast<size_t>((f.total + 1) * kD), kFill);
  trevik::hostcuda::inject_fault(trevik::hostcuda::FaultSite::async_copy, 1);
  f.share.prepare(f.layer, f.experts);  // its first weight copy is the next async copy
  ASSERT_TRUE(f.share.run(f.layer, a.p, kTokens, f.experts, out.p, nullptr, error)) << error;
  EXPECT_FALSE(f.share.finish(nullptr, error));
  EXPECT_EQ(std::string("peer share: ") + cudaGetErrorString(cudaErrorInvalidValue), error);
  ASSERT_TRUE(f.share.finish(nullptr, error)) << error;
  ASSERT_TRUE(f.share.run(f.layer, a.p, kTokens, f.experts, out.p, nullptr, error)) << error;
  ASSERT_TRUE(f.share.finish(nullptr, error)) << error;
  expect_rows(f.reference(act), out.get());
}
#endif

TEST(PeerShare, ConfigBytes) {
  PeerShare::Config c;
  c.width = 2048;
  c.expert_width = 768;
  c.staging_bytes = 1000;
  c.tokens = 300;
  c.rows = 2400;
  c.experts = 64;
  c.experts_per_group = 16;
  c.launch_rows = 300;
  c.staging_buffers = 1;
  c.launch_buffers = 2;
  auto r = [](uint64_t n) { return (n + 255) / 256 * 256; };
  const uint64_t q8_in = 300ull * 4 * 576 + 18432, q8_swiglu = 300ull * 2 * 576 + 18432;
  const uint64_t want = r(1000) + 2 * r(q8_in + 300ull * 2048 * 4) + r(300 * 4) + r(2400 * 4) +
                        r(17ull * (8 + 64 + 1) * 4) + r(300ull * 768 * 8) + r(300ull * 768 * 4) + r(q8_swiglu);
  EXPECT_EQ(want, c.bytes());
}

}  // namespace peer_share_test
