// `trevik generate` on the full-weight pack with its drafters: the start loads the MTP draft layer
// or the DFlash 2 drafter the options choose, the prompt's rows reach the drafter, every window
// after the first carries its drafts, and the greedy ids are those of the run without a drafter
// (the ids the reference forward pass holds, serve_test), also when every other draft is
// corrupted. Packs without a drafter are refused with the pack's name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/temp_tree.h"
#include "kernels/qsa/qsa_records.h"
#include "models/qwen4exp/draft/dflash_drafter.h"
#include "models/qwen4exp/draft/mtp_drafter.h"
#include "models/qwen4exp/run_engine.h"
#include "models/qwen4exp/state/native_state.h"
#include "pack/pack_file.h"
#include "models/qwen4exp/start/load_stages.h"
#include "platform/trace_settings.h"
#include "tests/models_qwen4exp/full_pack_drafts.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace full_pack_drafts_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;

// The written packs, each once for the test binary and only when a test asks for it (their
// descriptions are the costly part).
struct Packs {
  TempTree tree;
  std::string drafters_path, plain_path;
  const std::string& drafters() {
    return written(drafters_path, "drafters.trevik", "drafters", full_pack_drafts::drafters_description);
  }
  const std::string& plain() { return written(plain_path, "plain.trevik", "full", qwen4exp_full_description); }

 private:
  const std::string& written(std::string& path, const char* file, const char* name,
                             const std::function<const tools::packgen::PackSpec&()>& describe) {
    if (path.empty()) {
      path = tree.path(file);
      std::string error;
      EXPECT_TRUE(pack_copy(name, describe, path, error)) << error;
    }
    return path;
  }
};
Packs& packs() {
  static Packs p;
  return p;
}

q::Options options_for(const std::string& pack) {
  q::Options o = full_generate_options(pack);
  o.tokens = {7, 22, 41};
  return o;
}

class FullPackDrafts : public StageTest {};

struct DraftCase {
  const char* drafter;
  const char* load_line;  // the drafter's own load line
  int32_t corrupt;        // --spec-corrupt
  int q4head = 0;         // "mtp_q4head"
  const char* head_line = "";  // the draft head's line
};

// Each drafter, every second draft of the run moved to another id (--spec-corrupt 2): the windows
// after the first carry drafts (windows of up to 2 rows) and the greedy ids are the undrafted
// run's.
TEST_F(FullPackDrafts, DraftedRunsGiveTheUndraftedRunsIds) {
  Packs& p = packs();
  q::Options plain = options_for(p.plain());
  const GenerateRun base = generate_captured(plain);
  ASSERT_EQ(base.code, 0) << base.err;
  ASSERT_EQ(base.ids.size(), 3u) << base.out;
  const DraftCase cases[] = {
      // The draft head scores the vocabulary's Q4_0 copy (the main head's bit planes unpacked for
      // it and packed again, so the windows' head still reads them).
      {"mtp", "trevik mtp: draft layer loaded", 2, 2, "trevik mtp: draft head: Q4_0 over the whole vocabulary ("},
      // One stage without a device-planned tail: the drafter commits during the windows.
      {"dflash2", "trevik dflash2: each window's rows are committed while its head runs", 2},
  };
  for (const DraftCase& k : cases) {
    SCOPED_TRACE(std::string(k.drafter) + " corrupt " + std::to_string(k.corrupt));
    q::Options o = options_for(p.drafters());
    o.drafter = k.drafter;
    o.spec_corrupt = k.corrupt;
    // A draft-confidence scale of 0: every window after the first carries its draft.
    platform::trace_settings().exp["cum_scale"] = 0.0;
    if (k.q4head) platform::trace_settings().exp["mtp_q4head"] = k.q4head;
    const GenerateRun r = generate_captured(o);
    platform::trace_settings().exp.erase("cum_scale");
    platform::trace_settings().exp.erase("mtp_q4head");
    if (*k.head_line) {
      EXPECT_NE(r.err.find(k.head_line), std::string::npos) << r.err;
    }
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.ids, base.ids) << r.out << r.err;
    if (*k.load_line) {
      EXPECT_NE(r.err.find(k.load_line), std::string::npos) << r.err;
    }
    const full_pack_drafts::Speculation s = full_pack_drafts::speculation_of(r.out);
    EXPECT_GE(s.rounds, 2) << r.out;
    EXPECT_EQ(s.drafted, s.rounds - 1) << r.out;
    EXPECT_GE(s.accepted, 0) << r.out;
    EXPECT_NE(r.out.find("window sizes             T1:1 T2:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("accepted per round"), std::string::npos) << r.out;
  }
}

// The weights stage's total of everything but the experts: the pack with the drafters gives the
// plain pack's total plus the chosen drafter's bytes (the draft layer's weights; the DFlash 2
// weights and scratch for one session).
TEST_F(FullPackDrafts, TheDraftersBytesJoinTheWeightTotal) {
  Packs& p = packs();
  // The stages to the weights, then the total and the drafters' own figures over the pack's
  // sections and the target's geometry (while the run's hyper-connection tables are in force).
  struct Figures {
    uint64_t total = 0, mtp = 0, dflash2 = 0;
  };
  const auto figures = [](q::Options o, std::string& err) {
    Figures f;
    const auto inspect = [&](gen::Context& c) {
      f.total = c.weight_bytes;
      const pack::PackSections& s = *c.sections;
      const q::MtpSections mtp{s.mtp_dense, s.mtp_dense_index, s.mtp_experts, s.mtp_draft_vocab};
      q::StateGeometry g;
      q::mtp_geometry(g, mtp, q::state_geometry_from(c.shape, 64));
      std::string why;
      if (!s.mtp_dense.empty()) {
        EXPECT_TRUE(q::MtpWeights::vram_bytes(mtp, g, f.mtp, why)) << why;
      }
      q::Dflash2Settings settings;
      const q::Dflash2Geometry dg{c.shape.hidden, c.shape.layers};
      if (!s.dflash2.empty()) {
        EXPECT_TRUE(q::Dflash2Drafter::read_settings(c.pack->meta(), dg, s.dflash2.size(), settings, why)) << why;
        f.dflash2 = static_cast<uint64_t>(q::Dflash2Drafter::device_bytes(settings, dg, 1, s.dflash2.size(), 0));
      }
      return 0;
    };
    const gen::StageList chain{
        {{"setup", gen::setup}, {"layer plan", gen::layer_plan}, {"weights", gen::weights}, {"last", inspect}}};
    std::vector<core::GpuCard> gpus;
    testing::internal::CaptureStderr();
    const int code = q::run_engine(o, gpus, chain);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 0) << err;
    return f;
  };
  std::string err;
  const Figures plain = figures(options_for(p.plain()), err);
  ASSERT_GT(plain.total, 0u) << err;
  q::Options o = options_for(p.drafters());
  o.drafter = "mtp";
  const Figures mtp = figures(o, err);
  ASSERT_GT(mtp.mtp, 0u);
  EXPECT_EQ(mtp.total, plain.total + mtp.mtp) << err;
  o.drafter = "dflash2";
  const Figures dflash2 = figures(o, err);
  ASSERT_GT(dflash2.dflash2, 0u);
  EXPECT_EQ(dflash2.total, plain.total + dflash2.dflash2) << err;
}

// With serve slots the sessions stage gives the MTP draft layer one K/V store per slot (of the
// slot's context) and one for the solo session, and the DFlash 2 drafter a ring set per slot.
TEST_F(FullPackDrafts, ServeSlotsGetTheirOwnDraftState) {
  Packs& p = packs();
  for (const char* drafter : {"mtp", "dflash2"}) {
    SCOPED_TRACE(drafter);
    q::Options o = options_for(p.drafters());
    o.drafter = drafter;
    o.serve = true;
    o.slots = 2;
    o.max_context = 256;
    int32_t mtp_slots = -1;
    size_t stores = 0, ring_sets = 0;
    std::vector<int64_t> blocks;
    const auto inspect = [&](gen::Context& c) {
      if (c.mtp != nullptr) {
        mtp_slots = c.mtp->slots;
        stores = c.mtp->stores.size();
        blocks = c.mtp->store_blocks;
      }
      if (c.dflash2 != nullptr) ring_sets = c.dflash2->rings.size();
      return 0;
    };
    const gen::StageList chain{{{"setup", gen::setup},
                                {"layer plan", gen::layer_plan},
                                {"weights", gen::weights},
                                {"per-layer embeddings", gen::ple_vision},
                                {"sessions", gen::sessions},
                                {"last", inspect}}};
    const auto [code, err] = run_stages(o, chain);
    ASSERT_EQ(code, 0) << err;
    if (std::string(drafter) == "mtp") {
      EXPECT_EQ(mtp_slots, 2) << err;
      EXPECT_EQ(stores, 3u);
      // 256 positions in blocks of 4 for each slot and for the solo session.
      EXPECT_EQ(blocks, (std::vector<int64_t>{64, 64, 64}));
      EXPECT_EQ(ring_sets, 0u);
    } else {
      EXPECT_EQ(ring_sets, 2u) << err;
      EXPECT_EQ(stores, 0u);
    }
  }
}

// A draft layer that cannot be set up ends the start with its reason and the room it needs: an
// experts section shorter than one expert, and 4 experts where a token routes to 10.
TEST_F(FullPackDrafts, ADraftLayerThatCannotBeSetUpEndsTheStart) {
  struct Case {
    uint64_t experts;  // bytes of the "mtp/experts" section kept
    const char* text;
  };
  const uint64_t one = 3ull * 512 * 2048 * 18 / 64;
  const Case cases[] = {
      {one / 2, ".trevik is missing or shorter than the draft layer's experts"},
      {4 * one, "mtp: a token routes to 10 experts and the draft layer holds 4"},
  };
  TempTree tree;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    tools::packgen::PackSpec described = full_pack_drafts::drafters_description();
    for (auto& [name, bytes] : described.sections)
      if (name == "mtp/experts") bytes.resize(k.experts);
    const std::string pack = tree.path("cut.trevik");
    std::string error;
    ASSERT_TRUE(tools::packgen::write_pack(described, pack, error)) << error;
    q::Options o = options_for(pack);
    o.drafter = "mtp";
    bool reached = false;
    const gen::StageList chain{{{"setup", gen::setup},
                                {"layer plan", gen::layer_plan},
                                {"weights", gen::weights},
                                {"per-layer embeddings", gen::ple_vision},
                                {"sessions", gen::sessions},
                                {"last", [&](gen::Context&) {
                                   reached = true;
                                   return 0;
                                 }}}};
    const auto [code, err] = run_stages(o, chain);
    EXPECT_EQ(code, 1) << err;
    EXPECT_FALSE(reached);
    EXPECT_NE(err.find(k.text), std::string::npos) << err;
    EXPECT_NE(err.find("(the draft layer's load needs "), std::string::npos) << err;
  }
}

// A drafter the pack does not hold is refused with the pack's name.
TEST_F(FullPackDrafts, ADrafterThePackLacksIsRefused) {
  Packs& p = packs();
  for (const char* drafter : {"mtp", "dflash2"}) {
    q::Options o = options_for(p.plain());
    o.drafter = drafter;
    const GenerateRun r = generate_captured(o);
    EXPECT_EQ(r.code, 1) << drafter;
    const std::string want =
        p.plain() + (std::string(drafter) == "mtp" ? " has no MTP drafter" : " has no dflash2 section");
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace full_pack_drafts_cases
}  // namespace trevik::test
