// The packs of the ernie55 loading tests: the builder's default pack (and one with a drafter)
// written once per test binary, and variants written into a folder of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/gpu/gpu_cards.h"
#include "model/model_records.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/ernie55/ernie55_pack.h"
#include "tests/support/temp_tree.h"

namespace trevik::test {

// The default packs, written at first use and removed when the binary ends.
class Ernie55Packs {
 public:
  static const std::string& plain() { return get().plain_; }
  static const std::string& with_dspark() { return get().dspark_; }

 private:
  Ernie55Packs() {
    std::string error;
    plain_ = tree_.path("plain.trevik");
    dspark_ = tree_.path("dspark.trevik");
    Ernie55PackSpec d;
    d.dspark = true;
    // The output head's logit transform the drafter's Markov step applies.
    for (const auto& [name, values] : {std::pair<const char*, std::vector<float>>{"output_multimax_ranges",
                                                                                  {-3.0f, 2.0f, -6.0f, 4.0f}},
                                       {"output_multimax_ts", {0.5f, -0.25f, 0.125f, -0.0625f}}}) {
      tools::packgen::TensorSpec t = ernie55_pack_detail::tensor(name, 0, {4});
      t.bytes.resize(16);
      std::memcpy(t.bytes.data(), values.data(), 16);
      d.tensors.push_back(t);
    }
    if (!write_ernie55_pack(Ernie55PackSpec{}, plain_, error) || !write_ernie55_pack(d, dspark_, error))
      ADD_FAILURE() << error;
  }
  static Ernie55Packs& get() {
    static Ernie55Packs packs;
    return packs;
  }
  TempTree tree_;
  std::string plain_, dspark_;
};

// The cards of a start: card 0, and with `cut` > 0 card 1 as well, the layers split at `cut`.
inline void ernie55_cards(model::LoadRequest& r, int cut = 0) {
  r.gpus.cards.push_back(core::GpuCardEntry{});
  if (cut > 0) {
    core::GpuCardEntry second;
    second.cuda = 1;
    r.gpus.cards.push_back(second);
    r.gpus.mode = core::kGpuModeSplit;
    r.gpus.diag_cut = cut;
  }
}

// A variant pack of the test's own.
class Ernie55Variant {
 public:
  std::string write(const Ernie55PackSpec& spec, const std::string& name = "v.trevik") {
    std::string error;
    const std::string path = tree_.path(name);
    EXPECT_TRUE(write_ernie55_pack(spec, path, error)) << error;
    return path;
  }
  std::string path(const std::string& name) const { return tree_.path(name); }

 private:
  TempTree tree_;
};

// A suite on two emulated 5090 cards, set up once for the suite.
class Ernie55TwoCards : public testing::Test {
 protected:
  static void SetUpTestSuite() { cards_ = new testing_support::ScopedCards("5090,5090"); }
  static void TearDownTestSuite() {
    delete cards_;
    cards_ = nullptr;
  }
  static inline testing_support::ScopedCards* cards_ = nullptr;
};

}  // namespace trevik::test
