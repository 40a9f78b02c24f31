// Control vectors from written control-vector GGUF files: the summed, scaled and normalised
// table the kernels get against a double model of the same files, the state text, and every
// refusal.
#include "models/qwen4exp/control_vectors.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "../support/temp_tree.h"
#include "kernels/dense/cvec.h"
#include "tools/packgen/packgen.h"

namespace trevik::test {
namespace {

namespace q = models::qwen4exp;
namespace pg = tools::packgen;

// The tests lean on both sizes: rows start at n x 8 in the table, a direction of 9 values is one
// too long, and with 12 layers direction.12 is the first name past the end.
constexpr int64_t kWidth = 8;
constexpr int64_t kLayers = 12;

// A direction of layer n: value i is (n + 1) x (i - 3.5) / 7 + seed.
std::vector<float> direction(int64_t n, float seed, int64_t width = kWidth) {
  // For example, direction(10, 0.25f) runs from 11 x -3.5 / 7 + 0.25 = -5.25 up to 5.75. The slope
  // grows with n, so rows put in the wrong layer do not match.
  std::vector<float> v(static_cast<size_t>(width));
  for (int64_t i = 0; i < width; ++i) v[static_cast<size_t>(i)] = (n + 1) * (i - 3.5f) / 7 + seed;
  return v;
}

class ControlVectors : public testing::Test {
 protected:
  // Only the width and the layer count are set. The rest of the geometry keeps its defaults, among
  // them the stream count that the project mode test reads back.
  void SetUp() override {
    shape_.hidden = kWidth;
    shape_.layers = kLayers;
  }
  struct Tensor {
    std::string name;
    std::vector<float> values;
    // Type 0 is F32, the only type whose values reach the file. The refusal test uses 1, which is
    // F16.
    uint32_t type = 0;
  };
  // Writes the tensors into the test's temporary tree and returns the path, which the expected
  // error texts also contain. A null arch or hint leaves its key out of the file. A failed write
  // is an EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string write(const std::string& name, const std::vector<Tensor>& tensors,
                    const char* arch = "controlvector", const char* hint = nullptr) {
    pg::GgufSpec spec;
    if (arch != nullptr) spec.kv.emplace_back("general.architecture", pg::kv_string(arch));
    if (hint != nullptr) spec.kv.emplace_back("controlvector.model_hint", pg::kv_string(hint));
    for (const Tensor& t : tensors) {
      pg::TensorSpec s;
      s.name = t.name;
      s.type = t.type;
      // The shape is one dimension taken from the value count, so a vector of another length is
      // enough to make a direction of the wrong size.
      s.shape = {t.values.size()};
      if (t.type == 0) {
        s.bytes.resize(4 * t.values.size());
        std::memcpy(s.bytes.data(), t.values.data(), s.bytes.size());
      } else {
        // Two zero bytes a value is the size of F16 data. The content does not matter, since such
        // a tensor is to be refused for its type.
        s.bytes.assign(2 * t.values.size(), 0);
      }
      spec.tensors.push_back(s);
    }
    const std::string path = tree_.path(name);
    std::string error;
    EXPECT_TRUE(pg::write_gguf(spec, path, error)) << error;
    return path;
  }
  struct Run {
    bool ok = false;
    std::string state, error, err;
  };
  // Stderr is captured around the one call, so err holds the mode line and the warnings of this
  // run alone. The table itself goes into the global state that installed() reads.
  Run run(const q::Options& o) {
    Run r;
    testing::internal::CaptureStderr();
    r.ok = q::generate::control_vectors(o, shape_, r.state, r.error);
    r.err = testing::internal::GetCapturedStderr();
    return r;
  }
  // The installed table (layers x width) and scales, read back from the card.
  static void installed(std::vector<float>& table, std::vector<float>& scales) {
    // This state is global and outlives a run, so the readback shows what the latest install left
    // there. Row n of the table is values n x kWidth to n x kWidth + 7.
    const kernels::CvecState* s = kernels::cvec_global();
    ASSERT_NE(s->data, nullptr);
    table.assign(static_cast<size_t>(kLayers * kWidth), 0);
    scales.assign(static_cast<size_t>(kLayers), 0);
    ASSERT_EQ(cudaMemcpy(table.data(), s->data, table.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(scales.data(), s->scales, scales.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  }
  TempTree tree_;
  q::ModelGeometry shape_;
};

TEST_F(ControlVectors, ScaledFilesSumInAddMode) {
  const std::vector<float> a10 = direction(10, 0.25f), b10 = direction(10, -1.0f), a3 = direction(3, 0.5f);
  q::Options o;
  // Layer 10 is in both files and must be summed, each file at its own scale. Layer 3 is in one
  // file only. Layers 0 and 12 lie outside 1..11 and must not count, which leaves the 2 steered
  // layers of the message.
  o.control_vectors = {
      {write("a.gguf", {{"direction.10", a10}, {"direction.3", a3}, {"direction.0", a3}}), 0.5f},
      {write("b.gguf", {{"direction.10", b10}, {"direction.12", b10}}), 2.0f}};
  const Run r = run(o);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.state, "add:1-11");
  EXPECT_EQ(r.err, "trevik generate: control vector mode = add, dir = per-layer, layers 1..11 (2 steered)\n");
  std::vector<float> table, scales;
  installed(table, scales);
  // The double model: scale x value summed per layer, then held as float.
  std::map<int64_t, std::vector<double>> model;
  for (int64_t i = 0; i < kWidth; ++i) {
    // For i = 0 this is 0.5 x -5.25 + 2.0 x -6.5 = -15.625.
    model[10].push_back(0.5 * a10[static_cast<size_t>(i)] + 2.0 * b10[static_cast<size_t>(i)]);
    model[3].push_back(0.5 * a3[static_cast<size_t>(i)]);
  }
  for (int64_t n = 0; n < kLayers; ++n) {
    // In add mode the file scales are already multiplied into the table, so the layer's own scale
    // only says whether it is steered: 1 or 0.
    EXPECT_EQ(scales[static_cast<size_t>(n)], model.count(n) ? 1.0f : 0.0f) << n;
    for (int64_t i = 0; i < kWidth; ++i) {
      const double want = model.count(n) ? model[n][static_cast<size_t>(i)] : 0.0;
      // two float products and one float sum: within a few float roundings of the value
      EXPECT_NEAR(table[static_cast<size_t>(n * kWidth + i)], want, 4e-7 * (std::fabs(want) + 1))
          << n << " " << i;
    }
  }
  EXPECT_TRUE(kernels::cvec_global()->cvec_has_layer(10));
  EXPECT_FALSE(kernels::cvec_global()->cvec_has_layer(0));
}

TEST_F(ControlVectors, ProjectModeNormalisesAndTakesASingleDirection) {
  // 12 % kLayers is 0, so d12 has the slope of layer 0 and runs from -0.4 to 0.6. It is stored
  // below as direction.1.
  const std::vector<float> d12 = direction(12 % kLayers, 0.1f), d5 = direction(5, 2.0f);
  q::Options o;
  o.cvec_add = 0;
  o.control_vectors = {
      {write("p.gguf",
             {{"direction.1", d12}, {"direction.5", d5}, {"direction.7", std::vector<float>(kWidth, 0.0f)}}),
       1.5f}};
  {
    const Run r = run(o);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.state, "project:1-11");
    std::vector<float> table, scales;
    installed(table, scales);
    for (int64_t n : {1, 5}) {
      const std::vector<float>& d = n == 1 ? d12 : d5;
      // In project mode the table row is a unit vector and the scale holds the length of the
      // scaled direction. For d5 the squares sum to about 62.86, so its scale is 1.5 x 7.93, about
      // 11.89. The factor 1.5 cancels out of the row.
      double norm = 0;
      for (float v : d) norm += (1.5 * v) * (1.5 * v);
      norm = std::sqrt(norm);
      EXPECT_NEAR(scales[static_cast<size_t>(n)], norm, 1e-6 * norm);
      for (int64_t i = 0; i < kWidth; ++i)
        EXPECT_NEAR(table[static_cast<size_t>(n * kWidth + i)], 1.5 * d[static_cast<size_t>(i)] / norm, 2e-7);
    }
    // A zero direction leaves its layer unsteered.
    EXPECT_EQ(scales[7], 0.0f);
  }
  {
    // The source layer 5 lies outside the steered range 2..4, and those layers have no direction
    // of their own. Each must get a copy of layer 5's row and scale.
    o.cvec_layer = 5;
    o.cvec_first = 2;
    o.cvec_last = 4;
    const Run r = run(o);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.state, "project:2-4:single5");
    EXPECT_EQ(r.err,
              "trevik generate: control vector mode = project, dir = single, layers 2..4 (3 steered)\n");
    std::vector<float> table, scales;
    installed(table, scales);
    // Layer 1 has a direction in the file and was steered by the run before, so a 0 here shows
    // that the new table replaces the old one.
    EXPECT_EQ(scales[1], 0.0f);
    for (int64_t n : {2, 3, 4}) {
      EXPECT_EQ(scales[static_cast<size_t>(n)], scales[2]);
      for (int64_t i = 0; i < kWidth; ++i)
        EXPECT_EQ(table[static_cast<size_t>(n * kWidth + i)], table[static_cast<size_t>(2 * kWidth + i)]);
    }
  }
  {
    // In add mode a single direction is not used: each layer's own.
    o.cvec_add = 1;
    // cvec_layer is still 5 from the block above. The state text has no single part and layer 2
    // stays at 0, which shows that the setting is ignored in add mode.
    o.cvec_first = 1;
    o.cvec_last = 5;
    const Run r = run(o);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.state, "add:1-5");
    std::vector<float> table, scales;
    installed(table, scales);
    EXPECT_EQ(scales[1], 1.0f);
    EXPECT_EQ(scales[2], 0.0f);
    EXPECT_EQ(scales[5], 1.0f);
    // Equality is exact because one file means one float product and no sum: d5[0] is -1, so the
    // value is -1.5.
    EXPECT_EQ(table[5 * kWidth], 1.5f * d5[0]);
    EXPECT_EQ(kernels::cvec_global()->streams, 4);  // the geometry's hyper-connection streams
  }
}

TEST_F(ControlVectors, LayerRangesAndRefusals) {
  const std::vector<float> d = direction(4, 1.0f);
  const std::string good = write("good.gguf", {{"direction.4", d}});
  // A direction of length 0 cannot be normalised, so in project mode this file steers nothing.
  const std::string zero_only = write("zero.gguf", {{"direction.7", std::vector<float>(kWidth, 0.0f)}});
  struct Case {
    const char* what;
    std::vector<q::ControlVector> files;
    // These go straight into the options: add is 1 for add mode and 0 for project mode, and a
    // layer of -1 asks for no single direction. A range of -1 -1 covers layers 1..11, as 0 0 does.
    int32_t first, last, add, layer;
    std::string result;  // the state text, or the error
    bool ok;
  };
  // Two refusals are kept apart: a file with no usable direction tensor is named by its path,
  // while a usable direction outside the asked range gives the range instead. In edge.gguf layer
  // 0, layer 12 and the name without a number are all unusable, so it gets the first kind.
  const std::vector<Case> cases = {
      {"range 0 0 steers 1 .. N-1", {{good, 1}}, 0, 0, 1, -1, "add:1-11", true},
      {"range 5 3", {{good, 1}}, 5, 3, 1, -1, "the control vector has no direction in layers 5..3", false},
      {"range without the direction",
       {{good, 1}},
       6,
       9,
       1,
       -1,
       "the control vector has no direction in layers 6..9",
       false},
      {"a zero direction alone in project mode",
       {{zero_only, 1}},
       -1,
       -1,
       0,
       -1,
       "the control vector has no direction in layers 1..11",
       false},
      {"single with no such direction",
       {{good, 1}},
       -1,
       -1,
       0,
       3,
       "--cvec-dir single:3: the vector has no direction for that layer",
       false},
      {"single past the layers",
       {{good, 1}},
       -1,
       -1,
       0,
       12,
       "--cvec-dir single:12: the vector has no direction for that layer",
       false},
      {"only layer 0 and past the end",
       {{write("edge.gguf", {{"direction.0", d}, {"direction.12", d}, {"direction.", d}}), 1}},
       -1,
       -1,
       1,
       -1,
       tree_.path("edge.gguf") + ": no direction.<layer> tensors",
       false},
      {"an F16 direction",
       {{write("f16.gguf", {{"direction.7", d, 1}}), 1}},
       -1,
       -1,
       1,
       -1,
       tree_.path("f16.gguf") + ": direction.7 must be 8 f32",
       false},
      {"a direction one too long",
       {{write("long.gguf", {{"direction.7", direction(7, 0, kWidth + 1)}}), 1}},
       -1,
       -1,
       1,
       -1,
       tree_.path("long.gguf") + ": direction.7 must be 8 f32",
       false},
      {"another architecture",
       {{write("arch.gguf", {{"direction.4", d}}, "qwen4exp"), 1}},
       -1,
       -1,
       1,
       -1,
       tree_.path("arch.gguf") + ": not a control vector GGUF (general.architecture is not 'controlvector')",
       false},
  };
  for (const Case& c : cases) {
    // Fresh options for each case keep a range or mode from carrying over to the next.
    q::Options o;
    o.control_vectors = c.files;
    o.cvec_first = c.first;
    o.cvec_last = c.last;
    o.cvec_add = c.add;
    o.cvec_layer = c.layer;
    const Run r = run(o);
    EXPECT_EQ(r.ok, c.ok) << c.what;
    // The expected outcome picks the text to compare, so a case that ends the other way also shows
    // a text that does not match.
    EXPECT_EQ(c.ok ? r.state : r.error, c.result) << c.what;
  }
}

TEST_F(ControlVectors, AModelHintOfAnotherModelIsAWarning) {
  q::Options o;
  const std::string path = write("hint.gguf", {{"direction.2", direction(2, 0)}}, "controlvector", "llama");
  o.control_vectors = {{path, 1}};
  const Run r = run(o);
  ASSERT_TRUE(r.ok) << r.error;
  // Searching from position 0 only makes this a test of the start of the text: the warning must
  // come first, and whatever the run prints after it is left open.
  EXPECT_EQ(r.err.rfind("trevik generate: warning: " + path + " was made for 'llama', not qwen4exp\n", 0), 0u)
      << r.err;
}

}  // namespace
}  // namespace trevik::test
