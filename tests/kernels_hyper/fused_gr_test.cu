// The fused GR reads of the three geometries: the plain, split and staged multi-token variants and
// the single-token read give identical bits, with and without the folded write, and match a double
// model; the opt-in's tokens per launch, the per-card check and the refusals.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../support/device_vector.h"
#include "hostcuda/testing.h"
#include "hyper_model.h"
#include "kernels/hyper/fused_gr.h"
#include "kernels/qsa/qsa_records.h"
#include "platform/device_caches.h"

namespace trevik::kernels {
namespace {

using hyper_test::bits;
using hyper_test::random_floats;
using testing_support::bf16_rn;
using testing_support::bf16_value;
using testing_support::DeviceVector;

struct Geometry {
  int index, W, R;
  void (*single)(const FusedGrArgs*, cudaStream_t);
  void (*multi)(const GrMulti*, int, cudaStream_t, uint64_t*, int);
};
const Geometry kFlash{0, 2560, 320, q4_flash::fused_gr_read, q4_flash::gr_multi_launch};
const Geometry kMoe{1, 2048, 320, q4_moe::fused_gr_read, q4_moe::gr_multi_launch};
const Geometry kA3b{2, 2048, 256, q4_a3b::fused_gr_read, q4_a3b::gr_multi_launch};

std::vector<uint16_t> bf16_random(size_t n, uint32_t seed, float range) {
  std::vector<uint16_t> v;
  for (float f : random_floats(n, seed, -range, range)) v.push_back(bf16_rn(f));
  return v;
}

// A window of up to `max_tokens` tokens and its outputs, one set per run.
struct Window {
  Geometry g;
  int K, T;
  std::vector<uint16_t> down, up, inject;
  std::vector<float> weight, streams, prev_out, prev_post;
  DeviceVector<uint16_t> d_down, d_up, d_inject;
  DeviceVector<float> d_weight, d_streams, d_prev_out, d_prev_post;

  Window(const Geometry& geometry, int tokens, uint32_t seed)
      : g(geometry), K(4 * geometry.W), T(tokens),
        down(bf16_random(size_t(g.R) * K, seed, 0.04f)),
        up(bf16_random(size_t(K) * g.R, seed + 1, 0.1f)),
        inject(bf16_random(size_t(4) * K, seed + 2, 0.04f)),
        weight(random_floats(K, seed + 3, 0.8f, 1.2f)),
        streams(random_floats(size_t(T) * K, seed + 4, -2.0f, 2.0f)),
        prev_out(random_floats(size_t(T) * g.W, seed + 5)),
        prev_post(random_floats(size_t(T) * 4, seed + 6, -3.0f, 3.0f)),
        d_down(down), d_up(up), d_inject(inject), d_weight(weight), d_streams(streams), d_prev_out(prev_out),
        d_prev_post(prev_post) {}

  struct Out {
    DeviceVector<float> streams, lr, rs, post, mixed, scratch;
    Out(int T, int K, int R, int W)
        : streams(size_t(T) * K, -1.0f), lr(size_t(T) * R, -1.0f), rs(size_t(T) * 4, -1.0f),
          post(size_t(T) * 4, -1.0f), mixed(size_t(T) * W, -1.0f), scratch(size_t(8) * K) {}
  };

  std::vector<FusedGrArgs> records(Out& o, bool fused, bool with_inject) {
    std::vector<FusedGrArgs> a(T);
    for (int t = 0; t < T; ++t) {
      a[t].streams_in = d_streams.p + size_t(t) * K;
      a[t].streams_out = o.streams.p + size_t(t) * K;
      a[t].fused_write = fused;
      a[t].prev_out = d_prev_out.p + size_t(t) * g.W;
      a[t].prev_post = d_prev_post.p + size_t(t) * 4;
      a[t].norm_weight = d_weight.p;
      a[t].down = d_down.p;
      a[t].up = d_up.p;
      a[t].inject = with_inject ? d_inject.p : nullptr;
      a[t].lr_buf = o.lr.p + size_t(t) * g.R;
      a[t].aux_buf = o.rs.p + size_t(t) * 4;
      a[t].post_out = o.post.p + size_t(t) * 4;
      a[t].layer_in = o.mixed.p + size_t(t) * g.W;
    }
    return a;
  }

  Out make_out() { return Out(T, K, g.R, g.W); }
};

// The first `tokens` tokens' words of every output (all when 0).
void expect_same_bits(Window::Out& want, Window::Out& got, const std::string& what, int tokens = 0) {
  const struct {
    const char* name;
    DeviceVector<float>*a, *b;
  } outputs[] = {{"lo", &want.lr, &got.lr},
                 {"rs", &want.rs, &got.rs},
                 {"inject", &want.post, &got.post},
                 {"mixed", &want.mixed, &got.mixed},
                 {"R", &want.streams, &got.streams}};
  for (const auto& o : outputs) {
    const auto x = o.a->get(), y = o.b->get();
    const size_t words = tokens ? x.size() / (want.post.n / 4) * tokens : x.size();
    for (size_t i = 0; i < words; ++i)
      ASSERT_EQ(bits(x[i]), bits(y[i])) << what << ": " << o.name << " word " << i;
  }
}

// Every variant over 1..T tokens against the single-token read, token by token, and the single
// read against the double model.
void check_variants(const Geometry& g, std::vector<int> token_counts, bool fused, bool with_inject) {
  const int T = token_counts.back();
  Window w(g, T, 300 + g.index * 10 + T);
  auto single = w.make_out();
  auto a = w.records(single, fused, with_inject);
  for (int t = 0; t < T; ++t) g.single(&a[t], nullptr);
  cudaDeviceSynchronize();
  // The double model of the first and the last token.
  hyper_test::ReadMatrices m;
  for (uint16_t b : w.down) m.down.push_back(bf16_value(b));
  for (uint16_t b : w.up) m.up.push_back(bf16_value(b));
  if (with_inject)
    for (uint16_t b : w.inject) m.inject.push_back(bf16_value(b));
  const auto mixed = single.mixed.get(), post = single.post.get();
  for (int t : {0, T - 1}) {
    std::vector<double> x(w.streams.begin() + size_t(t) * w.K, w.streams.begin() + size_t(t + 1) * w.K);
    const auto want = hyper_test::read_model(x, w.weight, m, g.W, 4, g.R, 1e-6,
                                             fused ? &w.prev_out[size_t(t) * g.W] : nullptr,
                                             fused ? &w.prev_post[size_t(t) * 4] : nullptr);
    for (int j = 0; j < g.W; ++j) ASSERT_NEAR(mixed[size_t(t) * g.W + j], want.layer_in[j], 1e-4) << "token " << t;
    for (int s = 0; s < 4; ++s)
      if (with_inject)
        ASSERT_NEAR(post[t * 4 + s], want.post[s], 1e-4);
      else
        ASSERT_EQ(post[t * 4 + s], -1.0f);
  }
  for (int n : token_counts)
    for (int variant : {kGrPlain, kGrSplit, kGrStaged}) {
      Window::Out out = w.make_out();
      auto b = w.records(out, fused, with_inject);
      GrMulti multi{};
      for (int t = 0; t < n; ++t) multi.args[t] = b[t];
      multi.scratch = out.scratch.p;
      multi.tokens = n;
      g.multi(&multi, variant, nullptr, nullptr, 0);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      expect_same_bits(single, out,
                       "W " + std::to_string(g.W) + " R " + std::to_string(g.R) + ", " + std::to_string(n) +
                           " tokens, variant " + std::to_string(variant) + (fused ? ", fused write" : ""),
                       n);
    }
}

TEST(FusedGrRead, VariantsEqualTheSingleTokenReadA3b) {
  check_variants(kA3b, {1, 8}, false, true);
  check_variants(kA3b, {3}, true, true);
}

TEST(FusedGrRead, VariantsEqualTheSingleTokenReadMoe) {
  check_variants(kMoe, {2, 6}, true, true);
  check_variants(kMoe, {1}, false, false);
}

TEST(FusedGrRead, VariantsEqualTheSingleTokenReadFlash) {
  check_variants(kFlash, {1, 3}, true, true);
}

TEST(FusedGrRead, WindowsOfMoreThanEightTokensRunInGroups) {
  set_native_geometry(2);
  Window w(kA3b, 9, 77);
  auto single = w.make_out(), multi = w.make_out();
  auto a = w.records(single, true, true), b = w.records(multi, true, true);
  for (auto& r : a) kA3b.single(&r, nullptr);
  fused_gr_read_multi(b.data(), 9, multi.scratch.p, nullptr);
  cudaDeviceSynchronize();
  expect_same_bits(single, multi, "9 tokens");
  set_native_geometry(0);
}

TEST(FusedGrReadDeathTest, TokensPerDownLaunchFollowTheOptIn) {
  struct Case {
    const char* card;
    int (*optin)();
    int tokens;
  };
  for (const Case& c : {Case{"5090:optin=48k", q4_flash::gr_multi_optin, 4}, Case{"5090:optin=48k", q4_moe::gr_multi_optin, 6},
                        Case{"5090:optin=48k", q4_a3b::gr_multi_optin, 6}, Case{"5090", q4_flash::gr_multi_optin, 8}})
    EXPECT_EXIT((hostcuda::configure_cards(c.card), std::exit(c.optin())), testing::ExitedWithCode(c.tokens), "")
        << c.card;
}

// Five tokens of the 2560-wide read on the current card, in the launches its opt-in allows, against
// the single-token reads: empty when the launches ran and the bits are the same, else what failed.
std::string five_flash_tokens() {
  Window w(kFlash, 5, 91);
  auto single = w.make_out(), multi = w.make_out();
  auto a = w.records(single, true, true), b = w.records(multi, true, true);
  for (auto& r : a) kFlash.single(&r, nullptr);
  GrMulti m{};
  for (int t = 0; t < 5; ++t) m.args[t] = b[t];
  m.scratch = multi.scratch.p;
  m.tokens = 5;
  kFlash.multi(&m, kGrPlain, nullptr, nullptr, 0);
  if (const cudaError_t e = cudaGetLastError(); e != cudaSuccess)
    return std::string("a launch failed: ") + cudaGetErrorString(e);
  if (const cudaError_t e = cudaDeviceSynchronize(); e != cudaSuccess)
    return std::string("the read failed: ") + cudaGetErrorString(e);
  const bool same = single.mixed.get() == multi.mixed.get() && single.post.get() == multi.post.get() &&
                    single.streams.get() == multi.streams.get() && single.lr.get() == multi.lr.get();
  return same ? "" : "the bits differ from the single-token reads";
}

// 5 tokens with 4 per down launch: the down kernel runs twice, the second time with the scratch
// advanced by four tokens. Exits 0 when the bits equal the single-token reads.
int five_tokens_on_a_48k_card() {
  hostcuda::configure_cards("5090:optin=48k");
  trevik::platform::reset_device_caches();
  if (q4_flash::gr_multi_optin() != 4) return 3;
  return five_flash_tokens().empty() ? 0 : 1;
}

TEST(FusedGrReadDeathTest, FourTokensPerDownLaunchGiveTheSameBits) {
  EXPECT_EXIT(std::exit(five_tokens_on_a_48k_card()), testing::ExitedWithCode(0), "");
}

class FusedGrCards : public testing::Test {
 protected:
  void TearDown() override {
    cudaDeviceSynchronize();
    hostcuda::configure_from_environment();
    platform::reset_device_caches();
  }
};

// Cards reconfigured under a running process (the tests' reset of the device caches): the read
// opts in again on the card it has now. The 48 KiB card takes 4 tokens per down launch, not the 8
// of the card before, so it is not asked for more shared memory than it has; the variant recorded
// for it is gone on the card after it, which takes 8 tokens again. The opt-in comes before any
// variant is recorded, so that its own use keeps the count in step with the cards.
TEST_F(FusedGrCards, AReconfiguredCardIsOptedInAfresh) {
  hostcuda::configure_cards("5090");
  platform::reset_device_caches();
  ASSERT_EQ(q4_flash::gr_multi_optin(), 8);
  ASSERT_EQ(five_flash_tokens(), "");
  hostcuda::configure_cards("5090:optin=48k");
  platform::reset_device_caches();
  EXPECT_EQ(q4_flash::gr_multi_optin(), 4);
  EXPECT_EQ(five_flash_tokens(), "");
  ASSERT_TRUE(q4_flash::gr_set_variant(0, kGrStaged));
  hostcuda::configure_cards("5090");
  platform::reset_device_caches();
  EXPECT_EQ(q4_flash::gr_variant_recorded(0), 0);
  EXPECT_EQ(q4_flash::gr_multi_optin(), 8);
}

TEST(FusedGrReadDeathTest, Refusals) {
  Window w(kA3b, 2, 5);
  auto out = w.make_out();
  auto a = w.records(out, true, true);
  FusedGrArgs aliased = a[0];
  aliased.post_out = const_cast<float*>(aliased.prev_post);
  EXPECT_EXIT(q4_a3b::fused_gr_read(&aliased, nullptr), testing::ExitedWithCode(1), "fused_gr_read: invalid arguments");
  EXPECT_EXIT(q4_a3b::fused_gr_read_multi(a.data(), 0, out.scratch.p, nullptr, nullptr, 0), testing::ExitedWithCode(1),
              "fused_gr_read_multi: invalid arguments");
  EXPECT_EXIT(q4_a3b::fused_gr_read_multi(a.data(), 2, nullptr, nullptr, nullptr, 0), testing::ExitedWithCode(1),
              "fused_gr_read_multi: invalid arguments");
  auto b = a;
  b[1].inject = w.d_down.p;  // every pointer set, but not the first token's inject matrix
  EXPECT_EXIT(q4_a3b::fused_gr_read_multi(b.data(), 2, out.scratch.p, nullptr, nullptr, 0), testing::ExitedWithCode(1),
              "fused_gr_read_multi: invalid arguments for token 1");
}

TEST(FusedGrVariant, UnrecordedAndOutOfRangeDevicesReadPlain) {
  EXPECT_EQ(q4_moe::gr_variant_recorded(64), 0);
  EXPECT_FALSE(q4_moe::gr_set_variant(64, kGrStaged));
  set_native_geometry(1);
  if (q4_moe::gr_variant_recorded(0) == 0) {
    EXPECT_EQ(gr_read_variant(), kGrPlain);
  }
  set_native_geometry(0);
}

TEST(HcReadSelect, PicksStagedAndSaysSo) {
  set_native_geometry(2);
  gr_check_tokens_for_test(2);
  testing::internal::CaptureStderr();
  hc_read_select();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("CUDA0: the hyper-connection read runs as staged (the norm per token and stream, the down "
                     "projection's activations staged ahead by cp.async); checked bit for bit against the plain "
                     "read on this card"),
            std::string::npos)
      << log;
  EXPECT_EQ(q4_a3b::gr_variant_recorded(0), kGrStaged);
  EXPECT_EQ(gr_read_variant(), kGrStaged);
  testing::internal::CaptureStderr();
  hc_read_select();  // decided already: no second check
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  gr_check_tokens_for_test(8);
  set_native_geometry(0);
}

TEST(HcReadSelect, AFlippedWordOfSplitIsNamedAndSplitIsNotUsed) {
  set_native_geometry(1);
  gr_check_tokens_for_test(1);
  gr_check_flip_for_test(1, 5);
  testing::internal::CaptureStderr();
  hc_read_select();
  const std::string log = testing::internal::GetCapturedStderr();
  // The streams hold finite values: flipping the lowest bit of word 5 gives a word one apart.
  const size_t at = log.find("CUDA0: the split read differs from the plain read on this card - not used: R differs "
                             "for 1 token(s) with the pending write at 5 (");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string words = log.substr(log.find('(', at + 100) + 1, 22);
  const unsigned cand = std::stoul(words.substr(0, 8), nullptr, 16), ref = std::stoul(words.substr(14, 8), nullptr, 16);
  EXPECT_EQ(cand ^ ref, 1u) << words;
  EXPECT_EQ(log.find("staged read differs"), std::string::npos) << log;
  EXPECT_EQ(q4_moe::gr_variant_recorded(0), kGrStaged);  // staged still matches
  gr_check_tokens_for_test(8);
  set_native_geometry(0);
}

TEST(HcReadSelect, APlainReadThatDiffersFromTheSingleReadRulesOutBoth) {
  gr_check_tokens_for_test(1);
  gr_check_flip_for_test(3, 0);
  GrCheckResult r;
  ASSERT_TRUE(q4_a3b::gr_variant_check(&r));
  EXPECT_FALSE(r.plain_equals_single);
  EXPECT_FALSE(r.split_ok);
  EXPECT_FALSE(r.staged_ok);
  const std::string prefix = "the plain read differs from the single-token read: R differs for 1 token(s) with the "
                             "pending write at 0 (";
  EXPECT_EQ(r.text[2].rfind(prefix, 0), 0u) << r.text[2];
  EXPECT_EQ(r.text[3], r.text[2]);
  gr_check_tokens_for_test(8);
}

}  // namespace
}  // namespace trevik::kernels

namespace trevik::kernels {
namespace {

TEST(FusedGrRead, StampsBracketTheDownLaunches) {
  set_native_geometry(2);
  Window w(kA3b, 2, 12);
  auto out = w.make_out();
  auto a = w.records(out, false, true);
  DeviceVector<uint64_t> stamps(4, 0);
  fused_gr_read_multi(a.data(), 2, out.scratch.p, nullptr, stamps.p, 1);
  const auto s = stamps.get();
  EXPECT_EQ(s[0], 0u);
  EXPECT_NE(s[1], 0u);
  EXPECT_GE(s[2], s[1]);
  EXPECT_EQ(s[3], 0u);
  set_native_geometry(0);
}

// In a fresh process: the check cannot allocate its block; exits with the variant recorded.
int select_without_room() {
  hostcuda::configure_cards("5090");
  trevik::platform::reset_device_caches();
  set_native_geometry(0);
  hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, 1);
  hc_read_select();
  return q4_flash::gr_variant_recorded(0);
}

TEST(HcReadSelectDeathTest, WithoutRoomTheCardRunsPlainAndSaysWhy) {
  EXPECT_EXIT(std::exit(select_without_room()), testing::ExitedWithCode(kGrPlain),
              "CUDA0: the check of split/staged could not run \\(no room for the check \\(15 MiB\\)\\)");
}

}  // namespace
}  // namespace trevik::kernels
