// A served session on the conditioned dense full-weight pack with a control vector: its rows held
// to the reference forward pass steered the same way, teacher-forced by its picks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../support/qwen4exp/forward_ref.h"
#include "../support/qwen4exp/greedy_check.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "kernels/dense/cvec.h"
#include "models/qwen4exp/run_engine.h"
#include "models/qwen4exp/start/generation.h"
#include "models/qwen4exp/start/load_stages.h"
#include "tools/packgen/packgen.h"

#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace full_pack_steer_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;
namespace pg = tools::packgen;

class FullPackSteered : public StageTest {
 protected:
  // The control vector is the process's: none is left installed for the tests after these.
  void TearDown() override {
    kernels::cvec_clear();
    StageTest::TearDown();
  }
  // A control-vector file of the given directions (layer, values).
  std::string write_vector(const std::string& name, const std::vector<std::pair<int, std::vector<float>>>& rows) {
    pg::GgufSpec spec;
    spec.kv.emplace_back("general.architecture", pg::kv_string("controlvector"));
    for (const auto& [layer, values] : rows) {
      pg::TensorSpec t;
      t.name = "direction." + std::to_string(layer);
      t.type = 0;
      t.shape = {values.size()};
      t.bytes.resize(4 * values.size());
      std::memcpy(t.bytes.data(), values.data(), t.bytes.size());
      spec.tensors.push_back(std::move(t));
    }
    const std::string path = tree_.path(name);
    std::string error;
    EXPECT_TRUE(pg::write_gguf(spec, path, error)) << error;
    return path;
  }
  TempTree tree_;
};

// The conditioned dense pack (full_pack_ple_test.cpp's conditioning), layers 1 (a GDN layer's
// end, the write folded into the steering) and 3 (the last layer: the write, then the steering)
// steered in add mode by rows of about a third of the streams' size, enough to move the ids; the
// file's scale 0.5 applies. A served session reads the prompt 7 22 41 in windows of 2 and 1 rows,
// then a greedy window of one row; its 2 rows are held to the steered reference's at kRowBound of
// their largest logit, each pick the reference's best with the top two ten times the bound apart.
// The reference takes the engine's side of the FP8 reads, the unsteered layers' block outputs and
// the cells; a steered layer's end makes its write itself, so no read hands its FFN output and the
// follow search takes its down product's near codes: one on this run, as measured (the count is
// printed with the rows). So the rows lie 1.7e-7 of their largest logit from the reference's
// (3.9e-3 to 5.1e-3 without that code), hence the bound. Layer 0's or layer 3's FFN output
// scaled by 1.01 moves the rows by 6.3e-3 and 3.4e-3, KV head 0's value rows scaled by 1.01 by
// 3.6e-3 (each after the follow search's best). The steering moves the picks: unsteered, the
// reference picks others somewhere.
// The control vector is the process's: a later start without one, on the same pack, clears what
// an earlier start (and a table installed after it) left, so that its windows steer nothing.
TEST_F(FullPackSteered, AddedRowsFollowTheSteeredReferenceAndALaterStartWithoutOneSteersNothing) {
  constexpr double kRowBound = 1e-6;
  const std::string pack = tree_.path("dense.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy(qwen4exp_conditioned_dense_name(), qwen4exp_conditioned_dense_description, pack, error))
      << error;
  {
    SCOPED_TRACE("steered");
    const std::vector<float> d1 = qwen4exp_pack_detail::seeded_values("steer.1", 2048, 0.6f, 0.0f);
    const std::vector<float> d3 = qwen4exp_pack_detail::seeded_values("steer.3", 2048, 0.6f, 0.0f);
    q::Options o = full_generate_options(pack);
    o.tokens = {7, 22, 41};
    o.control_vectors = {{write_vector("steer.gguf", {{1, d1}, {3, d3}}), 0.5f}};
    o.serve = true;
    const std::vector<int32_t> prompt(o.tokens.begin(), o.tokens.end());
    WindowedRows got;
    std::vector<q::HcFp8Capture> reads;
    const ServedReads served = serve_first_session(
        o, reads, [&](model::ModelSession& s) { return read_in_windows(s, prompt, {2, 1, 1}, 64, reads, got); });
    ASSERT_EQ(served.code, 0) << served.err;
    ASSERT_TRUE(served.read) << served.err;
    EXPECT_NE(served.err.find("control vector mode = add, dir = per-layer, layers 1..3 (2 steered)"),
              std::string::npos)
        << served.err;
    qwen4exp_ref::Shape shape;
    shape.control.resize(4);
    for (const auto& [layer, d] : {std::pair{1, &d1}, std::pair{3, &d3}})
      for (float v : *d) shape.control[static_cast<size_t>(layer)].push_back(0.5 * static_cast<double>(v));
    const qwen4exp_ref::Forward f(qwen4exp_conditioned_dense_description(), shape);
    expect_served_rows_followed(f, prompt, got, 64, kRowBound, "the steered rows");
    // The steering moves the picks: unsteered, the reference picks others somewhere.
    const qwen4exp_ref::Forward plain(qwen4exp_conditioned_dense_description(), qwen4exp_ref::Shape{});
    EXPECT_TRUE(reference_picks_other(plain, prompt, got.picks, 64));
    // `trevik generate` with the same vector, its prompt read in one window: the program's own
    // start steers as the served one does, its first ids the served session's picks (their top
    // two lie far apart, so another window shape cannot turn them).
    q::Options g = o;
    g.serve = false;
    g.max_new = static_cast<int64_t>(got.picks.size());
    const GenerateRun r = generate_captured(g);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("control vector mode = add, dir = per-layer, layers 1..3 (2 steered)"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.ids, got.picks) << r.out;
  }
  SCOPED_TRACE("a later start without a control vector");
  std::vector<float> table(4 * 2048, 0.5f), scales = {0.0f, 1.0f, 0.0f, 0.0f};
  ASSERT_TRUE(kernels::cvec_set(table, scales, 1, 1, 3, 2048, 4, error)) << error;
  ASSERT_TRUE(kernels::cvec_global()->cvec_has_layer(1));
  q::Options o;
  o.model = pack;
  o.tokens = {1, 2, 3};
  o.spec = 2;
  o.spec_given = true;
  o.suffix_draft = 0;
  bool reached = false, steered = true;
  const gen::StageList chain{{{"setup", gen::setup},
                              {"layer plan", gen::layer_plan},
                              {"weights", gen::weights},
                              {"last", [&](gen::Context&) {
                                 reached = true;
                                 steered = kernels::cvec_global()->data != nullptr;
                                 return 0;
                               }}}};
  const auto [code, err] = run_stages(o, chain);
  ASSERT_EQ(code, 0) << err;
  ASSERT_TRUE(reached) << err;
  EXPECT_FALSE(steered);
  EXPECT_FALSE(kernels::cvec_global()->cvec_has_layer(1));
}

}  // namespace
}  // namespace full_pack_steer_cases
}  // namespace trevik::test
