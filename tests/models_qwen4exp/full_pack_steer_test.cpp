// `trevik generate` on the full-weight pack with a control vector, its greedy ids held to the
// reference forward pass steered the same way, teacher-forced by them.
#include <gtest/gtest.h>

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

// Layers 1 (a GDN layer's end, the write folded into the steering) and 3 (the last layer: the
// write, then the steering) steered in add mode by rows of about a third of the streams' size,
// enough to move the ids; the file's scale 0.5 applies. The tie tolerance is the unsteered
// test's (1e-2). The control vector is the process's: a later start without one, on the same
// pack, clears what an earlier start (and a table installed after it) left, so that its windows
// steer nothing.
TEST_F(FullPackSteered, AddedRowsGiveTheSteeredReferencesIdsAndALaterStartWithoutOneSteersNothing) {
  const std::string pack = tree_.path("full.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full", qwen4exp_full_description, pack, error)) << error;
  {
    SCOPED_TRACE("steered");
    const std::vector<float> d1 = qwen4exp_pack_detail::seeded_values("steer.1", 2048, 0.6f, 0.0f);
    const std::vector<float> d3 = qwen4exp_pack_detail::seeded_values("steer.3", 2048, 0.6f, 0.0f);
    q::Options o = full_generate_options(pack);
    o.tokens = {7, 22, 41};  // the prompt read in one window
    o.control_vectors = {{write_vector("steer.gguf", {{1, d1}, {3, d3}}), 0.5f}};
    const GenerateRun r = generate_captured(o);
    const std::string& err = r.err;
    ASSERT_EQ(r.code, 0) << err;
    EXPECT_NE(err.find("control vector mode = add, dir = per-layer, layers 1..3 (2 steered)"), std::string::npos)
        << err;
    const std::vector<int32_t>& ids = r.ids;
    ASSERT_EQ(ids.size(), 3u) << r.out;
    qwen4exp_ref::Shape shape;
    shape.control.resize(4);
    for (const auto& [layer, d] : {std::pair{1, &d1}, std::pair{3, &d3}})
      for (float v : *d) shape.control[static_cast<size_t>(layer)].push_back(0.5 * static_cast<double>(v));
    const qwen4exp_ref::Forward f(qwen4exp_full_description(), shape);
    qwen4exp_ref::expect_reference_ids(f, std::vector<int32_t>(o.tokens.begin(), o.tokens.end()), ids, 64, 1e-2);
    // The steering moves the ids: unsteered, the reference picks others.
    const qwen4exp_ref::Forward plain(qwen4exp_full_description(), qwen4exp_ref::Shape{});
    const std::vector<double> lg = plain.logits(std::vector<int32_t>(o.tokens.begin(), o.tokens.end()));
    const double* row = lg.data() + (o.tokens.size() - 1) * 64;
    int best = 0;
    for (int v = 1; v < 64; ++v)
      if (row[v] > row[best]) best = v;
    EXPECT_NE(best, ids[0]);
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
