// The end of a serve run while the picture encoder still holds its loan of the top expert-cache
// slots: the encoder's region is released and every lent slot comes back holding its expert's
// pack bytes, listed in the residency table as before the loan.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/expert_cache.h"
#include "core/expert_source.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/images.h"
#include "models/qwen4exp/serve/engine/prompt_loan.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"

namespace trevik::test {
namespace encoder_loan_finish_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;

// An encoder that fills its region with one byte and counts its releases in a counter the test
// keeps (the engine owns and destroys the encoder).
class FillingEncoder final : public qs::PictureEncoder {
 public:
  FillingEncoder(int64_t width, uint64_t bytes_per_token, int& released)
      : width_(width), bytes_per_token_(bytes_per_token), released_(released) {}
  uint64_t region_bytes(int64_t tokens) override { return static_cast<uint64_t>(tokens) * bytes_per_token_; }
  bool stage(void* region, uint64_t bytes, int64_t, std::string& error) override {
    if (cudaMemset(region, 0xAB, bytes) != cudaSuccess) {
      error = "the region cannot be written";
      return false;
    }
    return true;
  }
  void release_region() override { ++released_; }
  bool encode(const std::vector<float>&, uint64_t size, std::vector<float>& out) override {
    const int64_t tokens = qs::picture_tokens(static_cast<int32_t>(size & 0xffffffffu), static_cast<int32_t>(size >> 32));
    out.assign(static_cast<size_t>(tokens * width_), 0.5f);
    return true;
  }
  std::string last_error() override { return "no error"; }

 private:
  int64_t width_;
  uint64_t bytes_per_token_;
  int& released_;
};

class EncoderLoanFinish : public StageTest {
 protected:
  TempTree tree_;
};

// A 64 x 64 picture lends the top slots; the run's finish then gives them back refilled.
TEST_F(EncoderLoanFinish, AFinishWithTheLoanOutRefillsEveryLentSlot) {
  constexpr int64_t kLayers = 4, kExperts = 4;
  Qwen4expPackSpec spec = qwen4exp_full_moe_spec();
  spec.experts = kExperts;
  const std::string pack = tree_.path("wide.trevik");
  std::string error;
  ASSERT_TRUE(tools::packgen::write_pack(qwen4exp_pack_spec(spec), pack, error)) << error;
  q::Options o;
  ASSERT_TRUE(full_serve_options(pack, tree_.path("experts.prof"), kLayers, kExperts, o, error)) << error;
  int released = 0;
  bool reached = false;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    reached = true;
    [&]() {
      auto* s = dynamic_cast<qs::QfnSession*>(loaded.sessions.front().get());
      ASSERT_NE(s, nullptr);
      qs::QfnEngine& e = *s->engine;
      ASSERT_EQ(e.prompt_cards.size(), 1u);
      ASSERT_NE(e.refs.cache, nullptr);
      ASSERT_NE(e.refs.vram_slot_of, nullptr);
      ASSERT_NE(e.refs.expert_source, nullptr);
      qs::PromptCard& card = e.prompt_cards.front();
      card.lent_first = 0;
      const core::ExpertCache& cache = *e.refs.cache;
      const std::vector<int32_t> before = *e.refs.vram_slot_of;
      e.encoder = std::make_unique<FillingEncoder>(e.refs.shape.hidden, static_cast<uint64_t>(cache.slot_bytes), released);
      e.opts.vision = true;

      const std::vector<float> patches(16, 0.0f);
      std::vector<float> rows;
      model::VideoInput v;
      v.patch_rows = patches.data();
      v.count = patches.size();
      v.width = v.height = 64;
      v.embeddings = &rows;
      const model::Result r = s->encode_video(v);
      ASSERT_TRUE(r.ok()) << r.message;
      ASSERT_GT(e.encoder_tokens, 0);
      const std::vector<qs::LentEntry> out = card.lent;
      ASSERT_GT(out.size(), 1u);
      ASSERT_NE(*e.refs.vram_slot_of, before);

      e.finish();
      EXPECT_EQ(released, 1);
      EXPECT_EQ(e.encoder_tokens, 0);
      EXPECT_TRUE(card.lent.empty());
      EXPECT_EQ(*e.refs.vram_slot_of, before);
      for (const qs::LentEntry& x : out) {
        const int64_t layer = x.index / kExperts, expert = x.index % kExperts;
        const int64_t bytes = e.layer_blob_bytes(layer);
        std::vector<uint8_t> got(static_cast<size_t>(bytes));
        ASSERT_EQ(cudaMemcpy(got.data(), cache.slot_ptr(x.slot), got.size(), cudaMemcpyDeviceToHost), cudaSuccess);
        const void* want = e.refs.expert_source->blob(layer, expert);
        EXPECT_TRUE(want != nullptr && std::memcmp(got.data(), want, static_cast<size_t>(bytes)) == 0)
            << "slot " << x.slot << " does not hold " << layer << "/" << expert;
      }
    }();
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  ASSERT_EQ(code, 0) << err;
  ASSERT_TRUE(reached) << err;
  // The run's own finish after the entry finds nothing more to give back.
  EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace encoder_loan_finish_cases
}  // namespace trevik::test
