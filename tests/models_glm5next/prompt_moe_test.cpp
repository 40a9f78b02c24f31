// The glm5next prompt MoE on one emulated card: a MoE layer's routed experts of a wide window
// (experts in VRAM and in RAM) against the CPU reference's experts, the staging and the groups,
// and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "glm5next_fixture.h"
#include "model/loaded_model.h"
#include "models/glm5next/adapter.h"
#include "models/glm5next/forward.h"
#include "models/glm5next/model.h"
#include "models/glm5next/prompt_moe.h"
#include "models/glm5next/session.h"
#include "prefill/mmq/mmq.h"
#include "tests/support/glm5next/oracle.h"

namespace trevik::test {
namespace {

using models::glm5next::GlmForward;
using models::glm5next::GlmModel;
using models::glm5next::GlmSession;
using models::glm5next::PromptMoe;

class GlmPromptMoeTest : public GlmTest {
 protected:
  virtual void shape_request(model::LoadRequest&) {}
  void SetUp() override {
    GlmTest::SetUp();
    GlmShape shape;
    shape.conditioned = true;  // whole random experts
    path_ = write(glm_pack_spec(shape), "moe.trevik");
    std::string error;
    ASSERT_TRUE(oracle_.open(path_, error)) << error;
    model::LoadRequest request = glm_request(path_, 256);
    shape_request(request);
    testing::internal::CaptureStderr();
    const model::Result r = models::glm5next::Adapter().start_model(request, sessions_);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.message;
    model_ = dynamic_cast<GlmModel*>(sessions_.model.get());
    session_ = dynamic_cast<GlmSession*>(sessions_.sessions[0].get());
    forward_ = session_->ensure_forward(error);
    ASSERT_NE(forward_, nullptr) << error;
    ASSERT_TRUE(forward_->size_window(kRows, error)) << error;
    ASSERT_NE(forward_->prompt_moe(), nullptr);
    E_ = model_->pack.geometry.embedding_length;
    U_ = model_->pack.geometry.expert_used_count;
    X_ = model_->pack.geometry.expert_count;
    ASSERT_EQ(forward_->prompt_moe()->capacity(), kRows);
    ASSERT_EQ(cudaMalloc(&x_, kRows * E_ * 4), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&w_, kRows * U_ * 4), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&out_, kRows * E_ * 4), cudaSuccess);
  }
  void TearDown() override {
    for (void* p : {static_cast<void*>(x_), static_cast<void*>(w_), static_cast<void*>(out_)}) cudaFree(p);
    sessions_ = {};
    GlmTest::TearDown();
  }

  // Runs a layer over `rows` rows of x and weights with these ids; the output's rows on the host.
  bool run(int32_t rows, const std::vector<int32_t>& ids, std::vector<float>& got, std::string& error,
           int32_t layer = kLayer) {
    PromptMoe& moe = *forward_->prompt_moe();
    std::copy(ids.begin(), ids.end(), moe.host_ids());
    const bool ok = moe.run_layer(layer, rows, x_, moe.host_ids(), w_, 0.0f, out_, error);
    got.assign(static_cast<size_t>(rows) * E_, 0.0f);
    EXPECT_EQ(cudaStreamSynchronize(session_->stream()), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(got.data(), out_, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    return ok;
  }

  // Every row of `got` is the weighted sum of the reference's experts on the row of x. The
  // integer dots are exact; what is left is the float sums over 256 values and the float
  // activation before its 8-bit rounding, so 1e-4 of the largest output holds.
  void expect_reference(const std::vector<float>& x, const std::vector<float>& w, const std::vector<int32_t>& ids,
                        const std::vector<float>& got, int32_t layer = kLayer) {
    double worst = 0, largest = 0;
    for (int32_t r = 0; r < kRows; ++r) {
      std::vector<double> row(x.begin() + r * E_, x.begin() + (r + 1) * E_);
      std::vector<double> want(static_cast<size_t>(E_), 0.0);
      for (int32_t k = 0; k < U_; ++k) {
        const int32_t e = ids[static_cast<size_t>(r * U_ + k)];
        if (e < 0) continue;
        const std::vector<double> y = oracle_.expert(layer, e, row, true);
        for (int64_t c = 0; c < E_; ++c)
          want[static_cast<size_t>(c)] += w[static_cast<size_t>(r * U_ + k)] * y[static_cast<size_t>(c)];
      }
      for (int64_t c = 0; c < E_; ++c) {
        largest = std::max(largest, std::fabs(want[static_cast<size_t>(c)]));
        worst = std::max(worst, std::fabs(got[static_cast<size_t>(r * E_ + c)] - want[static_cast<size_t>(c)]));
      }
    }
    ASSERT_GT(largest, 0.0);
    EXPECT_LE(worst, 1e-4 * largest) << oracle_.closest_tie();
  }

  static constexpr int32_t kRows = 12;
  static constexpr int32_t kLayer = 1;  // the first MoE layer
  std::string path_;
  GlmOracle oracle_;
  model::LoadedSessions sessions_;
  GlmModel* model_ = nullptr;
  GlmSession* session_ = nullptr;
  GlmForward* forward_ = nullptr;
  int64_t E_ = 0;
  int32_t U_ = 0, X_ = 0;
  float* x_ = nullptr;
  float* w_ = nullptr;
  float* out_ = nullptr;
};

// Twelve rows (one pair without an expert): every row is the weighted sum of the reference's
// experts on it, rounded as the wide product rounds, with every expert on the card and again with
// some in RAM (staged); with padding-free types, experts on the card are read in place.
TEST_F(GlmPromptMoeTest, AWideWindowsExpertsAreTheReferencesWeightedSum) {
  core::ExpertTier& tier = *model_->tier;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f), weight(0.1f, 1.0f);
  std::vector<float> x(static_cast<size_t>(kRows * E_)), w(static_cast<size_t>(kRows * U_));
  for (float& v : x) v = value(rng);
  for (float& v : w) v = weight(rng);
  std::vector<int32_t> ids(static_cast<size_t>(kRows * U_));
  for (int32_t r = 0; r < kRows; ++r)
    for (int32_t k = 0; k < U_; ++k) ids[static_cast<size_t>(r * U_ + k)] = (r * 5 + k * 11) % X_;
  ids[3 * static_cast<size_t>(U_) + 1] = -1;
  ASSERT_EQ(cudaMemcpy(x_, x.data(), x.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(w_, w.data(), w.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  const auto check = [&](const std::vector<float>& got) { expect_reference(x, w, ids, got); };
  PromptMoe& moe = *forward_->prompt_moe();
  std::string error;

  // Every expert on the card: with padding-free types nothing is copied.
  ASSERT_TRUE(tier.all_in_vram());
  std::vector<float> first;
  ASSERT_TRUE(run(kRows, ids, first, error)) << error;
  check(first);
  const auto& el = model_->pack.main_layer(kLayer);
  const bool pointers = prefill::mmq::row_pad_bytes(el.gate_up_type, E_) == 0 &&
                        prefill::mmq::row_pad_bytes(el.down_type, model_->pack.geometry.expert_ff) == 0;
  EXPECT_EQ(moe.last_staged == 0, pointers);
  EXPECT_EQ(moe.last_staged_event, !pointers);

  // Twelve experts a layer on the card, the others in RAM: the RAM ones are staged.
  tier.keep(std::vector<int64_t>(static_cast<size_t>(tier.layers), 12));
  int32_t in_ram = 0, on_card = 0;
  for (int32_t id : ids)
    if (id >= 0) (tier.vram_slot(kLayer, id) >= 0 ? on_card : in_ram) += 1;
  ASSERT_GT(on_card, 0);
  ASSERT_GT(in_ram, 0);
  std::vector<float> mixed;
  ASSERT_TRUE(run(kRows, ids, mixed, error)) << error;
  EXPECT_GT(moe.last_staged, 0);
  EXPECT_TRUE(moe.last_staged_event);
  check(mixed);
  // The same products in the same order wherever the weights come from: bit for bit.
  EXPECT_EQ(mixed, first);
}

// The expert ring: a window's first MoE layer finds its half filled, each layer fills the next
// MoE layer's half (the halves alternate), and the sums are those of the per-launch staging, bit
// for bit, with experts on the card and in RAM. Releasing the ring goes back to staging.
TEST_F(GlmPromptMoeTest, TheRingGivesTheStagedSums) {
  core::ExpertTier& tier = *model_->tier;
  tier.keep(std::vector<int64_t>(static_cast<size_t>(tier.layers), 12));
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f), weight(0.1f, 1.0f);
  std::vector<float> x(static_cast<size_t>(kRows * E_)), w(static_cast<size_t>(kRows * U_));
  for (float& v : x) v = value(rng);
  for (float& v : w) v = weight(rng);
  std::vector<int32_t> ids(static_cast<size_t>(kRows * U_));
  for (int32_t r = 0; r < kRows; ++r)
    for (int32_t k = 0; k < U_; ++k) ids[static_cast<size_t>(r * U_ + k)] = (r * 7 + k * 13 + 1) % X_;
  ASSERT_EQ(cudaMemcpy(x_, x.data(), x.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(w_, w.data(), w.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  PromptMoe& moe = *forward_->prompt_moe();
  std::string error;
  std::vector<std::vector<float>> staged(3);
  for (int32_t layer = 1; layer <= 3; ++layer) {
    std::copy(ids.begin(), ids.end(), moe.host_ids());
    ASSERT_TRUE(moe.run_layer(layer, kRows, x_, moe.host_ids(), w_, 0.0f, out_, error)) << error;
    ASSERT_EQ(cudaStreamSynchronize(session_->stream()), cudaSuccess);
    staged[static_cast<size_t>(layer - 1)].resize(static_cast<size_t>(kRows * E_));
    ASSERT_EQ(cudaMemcpy(staged[static_cast<size_t>(layer - 1)].data(), out_, kRows * E_ * 4, cudaMemcpyDeviceToHost),
              cudaSuccess);
  }
  ASSERT_TRUE(moe.open_ring());
  EXPECT_EQ(moe.ring_places(), X_);
  moe.start_window(kRows);
  EXPECT_EQ(moe.half_layer(1), 1);
  EXPECT_EQ(moe.half_layer(0), -1);
  for (int32_t layer = 1; layer <= 3; ++layer) {
    std::vector<float> got;
    std::copy(ids.begin(), ids.end(), moe.host_ids());
    ASSERT_TRUE(moe.run_layer(layer, kRows, x_, moe.host_ids(), w_, 0.0f, out_, error)) << error;
    ASSERT_EQ(cudaStreamSynchronize(session_->stream()), cudaSuccess);
    got.resize(static_cast<size_t>(kRows * E_));
    ASSERT_EQ(cudaMemcpy(got.data(), out_, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(got, staged[static_cast<size_t>(layer - 1)]) << "layer " << layer;
    EXPECT_GT(moe.last_groups, 0);
    // This layer's half stays; the other half holds the next MoE layer, if any.
    EXPECT_EQ(moe.half_layer(layer), layer);
    EXPECT_EQ(moe.half_layer(layer + 1), layer < 3 ? layer + 1 : layer - 1) << "layer " << layer;
  }
  moe.release_ring();
  EXPECT_FALSE(moe.has_ring());
  EXPECT_EQ(moe.half_layer(0), -1);
  std::copy(ids.begin(), ids.end(), moe.host_ids());
  ASSERT_TRUE(moe.run_layer(1, kRows, x_, moe.host_ids(), w_, 0.0f, out_, error)) << error;
  EXPECT_GT(moe.last_staged, 0);
}

// Nine experts of one row each run as a group of 8 and a group of 1; a window past the buffers
// and an expert id past the layer's are refused.
TEST_F(GlmPromptMoeTest, GroupsOfEightAndTheRefusals) {
  ASSERT_EQ(cudaMemset(x_, 0, kRows * E_ * 4), cudaSuccess);
  ASSERT_EQ(cudaMemset(w_, 0, kRows * U_ * 4), cudaSuccess);
  std::vector<int32_t> ids(static_cast<size_t>(9 * U_), -1);
  for (int32_t r = 0; r < 9; ++r) ids[static_cast<size_t>(r * U_)] = 3 * r;
  std::vector<float> got;
  std::string error;
  PromptMoe& moe = *forward_->prompt_moe();
  ASSERT_TRUE(run(9, ids, got, error)) << error;
  EXPECT_EQ(moe.last_groups, 2);

  ids.assign(static_cast<size_t>((kRows + 1) * U_), 0);
  EXPECT_FALSE(moe.run_layer(kLayer, kRows + 1, x_, ids.data(), w_, 0.0f, out_, error));
  EXPECT_EQ(error, "glm5next prompt: a chunk wider than its buffers");
  ids.assign(static_cast<size_t>(kRows * U_), 0);
  ids[5] = X_;
  EXPECT_FALSE(run(kRows, ids, got, error));
  EXPECT_EQ(error, "glm5next prompt: the router returned expert " + std::to_string(X_));
}

// Two cards in peer mode: the second card's experts of a layer are computed by its peer share,
// and every MoE layer's sums are the reference's; through the ring too.
class GlmPromptMoePeerTest : public GlmPromptMoeTest {
 protected:
  const char* cards() const override { return "sm120:8g,sm120:8g"; }
  void shape_request(model::LoadRequest& r) override {
    r.gpus.mode = core::kGpuModePeer;
    core::GpuCardEntry second;
    second.cuda = 1;
    r.gpus.cards.push_back(second);
    r.peer_reserve_mib = 0;
  }
};

TEST_F(GlmPromptMoePeerTest, TheSecondCardsExpertsRunInItsShare) {
  core::ExpertTier& tier = *model_->tier;
  ASSERT_NE(tier.layer_peer_share(kLayer), nullptr);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f), weight(0.1f, 1.0f);
  std::vector<float> x(static_cast<size_t>(kRows * E_)), w(static_cast<size_t>(kRows * U_));
  for (float& v : x) v = value(rng);
  for (float& v : w) v = weight(rng);
  std::vector<int32_t> ids(static_cast<size_t>(kRows * U_));
  for (int32_t r = 0; r < kRows; ++r)
    for (int32_t k = 0; k < U_; ++k) ids[static_cast<size_t>(r * U_ + k)] = (r * 5 + k * 11) % X_;
  ASSERT_EQ(cudaMemcpy(x_, x.data(), x.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(w_, w.data(), w.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  // This small pack's experts all go to the second card, so every pair runs in the share.
  int32_t second = 0;
  for (int32_t layer = 1; layer <= 3; ++layer) {
    for (int32_t id : ids) second += tier.locate(layer, id).peer != nullptr;
    std::vector<float> got;
    std::string error;
    ASSERT_TRUE(run(kRows, ids, got, error, layer)) << error;
    expect_reference(x, w, ids, got, layer);
  }
  EXPECT_EQ(second, 3 * kRows * U_);
  // With the ring every expert takes a place on this card, copied over from where it is.
  PromptMoe& moe = *forward_->prompt_moe();
  ASSERT_TRUE(moe.open_ring());
  moe.start_window(kRows);
  for (int32_t layer = 1; layer <= 3; ++layer) {
    std::vector<float> got;
    std::string error;
    ASSERT_TRUE(run(kRows, ids, got, error, layer)) << error;
    expect_reference(x, w, ids, got, layer);
  }
  moe.release_ring();
}

}  // namespace
}  // namespace trevik::test
