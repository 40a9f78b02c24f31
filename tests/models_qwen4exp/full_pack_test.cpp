// The full-weight test pack: the real set-up, layer plan and weights stages take it (every layer
// tensor the layer checks name, the native projections laid out from the GGUF view), and the
// values the stages lay out are the pack description's own.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "hostcuda/testing.h"
#include "kernels/hyper/hc8_store.h"
#include "model/model_adapter.h"
#include "models/qwen4exp/adapter.h"
#include "models/qwen4exp/run_engine.h"
#include "models/qwen4exp/start/generation.h"
#include "models/qwen4exp/start/load_stages.h"
#include "pack/hc_tables.h"
#include "pack/weight_loader.h"

#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace full_pack_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;

class FullPack : public StageTest {
 protected:
  TempTree tree_;
};

const tools::packgen::PackSpec& full_description() { return qwen4exp_full_description(); }

q::Options options_for(const std::string& pack) {
  q::Options o;
  o.model = pack;
  o.tokens = {1, 2, 3};
  o.spec = 2;
  o.spec_given = true;
  o.suffix_draft = 0;
  return o;
}

TEST_F(FullPack, TheWeightsStageLaysOutEveryLayerTensor) {
  const std::string pack = tree_.path("full.trevik");
  const tools::packgen::PackSpec& described = full_description();
  std::string error;
  ASSERT_TRUE(pack_copy("full", full_description, pack, error)) << error;
  q::Options o = options_for(pack);
  bool reached = false;
  std::vector<float> norm, conv;
  const auto inspect = [&](gen::Context& c) {
    // The start's one load pass.
    std::string why;
    if (c.loader == nullptr || c.plan == nullptr || !pack::load_weights(*c.loader, *c.plan, why)) return 1;
    cudaDeviceSynchronize();
    reached = true;
    const pack::DenseTensor* t = c.tensors->find("blk.2.ssm_norm.weight");
    const pack::DenseTensor* w = c.tensors->find("blk.0.ssm_conv1d.weight");
    if (t != nullptr && t->address != 0) {
      norm.resize(128);
      cudaMemcpy(norm.data(), reinterpret_cast<const void*>(t->address), 128 * 4, cudaMemcpyDeviceToHost);
    }
    if (w != nullptr && w->address != 0) {
      conv.resize(4 * 8192);
      cudaMemcpy(conv.data(), reinterpret_cast<const void*>(w->address), conv.size() * 4, cudaMemcpyDeviceToHost);
    }
    return 0;
  };
  const auto [code, err] = run_through_weights(o, inspect);
  ASSERT_EQ(code, 0) << err;
  ASSERT_TRUE(reached) << err;
  // The native projections: 3 GDN layers of 6 and the attention layer's 7 matrices.
  EXPECT_NE(err.find("25 native projection matrices"), std::string::npos) << err;
  // The arena holds the description's values bit for bit.
  const auto dense_values = [&](const std::string& name) {
    for (const tools::packgen::DenseSpec& d : described.dense)
      if (d.name == name) {
        std::vector<float> v(d.bytes.size() / 4);
        std::memcpy(v.data(), d.bytes.data(), v.size() * 4);
        return v;
      }
    return std::vector<float>{};
  };
  EXPECT_EQ(norm, dense_values("blk.2.ssm_norm.weight"));
  EXPECT_EQ(conv, dense_values("blk.0.ssm_conv1d.weight"));
}

// A layer tensor left out is named by the weights stage, before anything runs on it.
TEST_F(FullPack, AMissingLayerTensorIsNamed) {
  const std::string pack = tree_.path("cut.trevik");
  tools::packgen::PackSpec described = full_description();
  for (auto it = described.dense.begin(); it != described.dense.end(); ++it)
    if (it->name == "blk.3.attn_k_norm.weight") {
      described.dense.erase(it);
      break;
    }
  std::string error;
  ASSERT_TRUE(tools::packgen::write_pack(described, pack, error)) << error;
  q::Options o = options_for(pack);
  const auto [code, err] = run_through_weights(o, [](gen::Context&) { return 0; });
  EXPECT_NE(code, 0);
  EXPECT_NE(err.find("layer 3: missing blk.3.attn_k_norm.weight"), std::string::npos) << err;
}

// The full-weight pack without an hc_fp8 table: its hyper-connection matrices have entries in the
// hc8 section (all of them, or all but `left_out`).
// The description is made once for the test binary.
tools::packgen::PackSpec hc8_description(const std::string& left_out) {
  static const tools::packgen::PackSpec all = [] {
    Qwen4expPackSpec q = qwen4exp_full_spec();
    q.hc_fp8 = false;
    tools::packgen::PackSpec d = qwen4exp_pack_spec(q);
    d.hc8.clear();
    for (const tools::packgen::DenseSpec& t : d.dense)
      if (t.name.find("hc_") != std::string::npos &&
          (t.name.ends_with("_down.weight") || t.name.ends_with("_up.weight") || t.name.ends_with("_inject.weight")))
        d.hc8.push_back({t.name, static_cast<uint32_t>(t.ne1), static_cast<uint32_t>(t.ne0), 0});
    return d;
  }();
  tools::packgen::PackSpec described = all;
  std::erase_if(described.hc8, [&](const tools::packgen::Hc8Spec& e) { return e.name == left_out; });
  return described;
}

// Whether an 8-bit copy holds its hc8 entry's bytes: the codes, then the scales, as the entry
// lays them out.
bool copy_holds_entry(const kernels::Hc8Copy& copy, const pack::Hc8Entry& e) {
  const size_t codes = static_cast<size_t>(e.rows) * e.cols, scales = static_cast<size_t>(e.rows) * e.groups * 2;
  std::vector<uint8_t> got(codes + scales);
  cudaMemcpy(got.data(), copy.codes, codes, cudaMemcpyDeviceToHost);
  cudaMemcpy(got.data() + codes, copy.scales, scales, cudaMemcpyDeviceToHost);
  return got.size() <= e.data.size() && std::memcmp(got.data(), e.data.data(), got.size()) == 0;
}

// One card, no hc_fp8 table: the weights stage leaves the down and up matrices out of the arena
// and gives each an 8-bit copy of its own, attached to its entry; the inject matrices stay in the
// arena and get copies keyed by their rows. After the load every copy holds the hc8 entry's codes
// and scales.
TEST_F(FullPack, TheMatricesHeldOnlyAsEightBitCopiesAreUploaded) {
  const std::string pack = tree_.path("hc8.trevik");
  std::string error;
  ASSERT_TRUE(tools::packgen::write_pack(hc8_description(""), pack, error)) << error;
  q::Options o = options_for(pack);
  std::set<std::string> skipped;
  std::vector<std::string> mismatched, missing;
  size_t injects = 0;
  const auto inspect = [&](gen::Context& c) {
    std::string why;
    if (c.loader == nullptr || c.plan == nullptr || !pack::load_weights(*c.loader, *c.plan, why)) return 1;
    cudaDeviceSynchronize();
    skipped = *c.hc_skip;
    for (const auto& [name, t] : c.tensors->entries) {
      const bool only_copy = skipped.count(name) != 0;
      const bool inject = name.find(".hc_") != std::string::npos && name.ends_with("_inject.weight");
      if (!only_copy && !inject) continue;
      injects += inject ? 1 : 0;
      kernels::Hc8Copy copy;
      const pack::Hc8Entry* e = pack::Hc8Table::find(name, static_cast<uint32_t>(t.ne1), static_cast<uint32_t>(t.ne0));
      if (t.address == 0 || e == nullptr || !kernels::hc8_lookup(reinterpret_cast<const void*>(t.address), &copy)) {
        missing.push_back(name);
        continue;
      }
      // The builder's groups (cols / 32) are the store's scale stride at these widths.
      if (copy.standalone != only_copy || copy.scale_stride != static_cast<int32_t>(e->groups) ||
          !copy_holds_entry(copy, *e))
        mismatched.push_back(name);
    }
    return 0;
  };
  const auto [code, err] = run_through_weights(o, inspect);
  ASSERT_EQ(code, 0) << err;
  // 4 layers of two reads (down, up) and the output read's pair; 8 inject matrices.
  EXPECT_EQ(skipped.size(), 18u) << err;
  EXPECT_EQ(injects, 8u);
  EXPECT_TRUE(missing.empty()) << missing.front();
  EXPECT_TRUE(mismatched.empty()) << mismatched.front();
  EXPECT_NE(err.find("trevik hc8: 18 hyper-connection matrices held only as 8-bit copies ("), std::string::npos)
      << err;
}

// Two models loaded one after the other in one process, the second from a pack of other seeded
// weights (its hc8 entries other codes and scales), the stand-in handing the first model's freed
// arena back to the second so that the second model's inject matrices lie where the first one's
// lay: each model's 8-bit copies of its inject matrices (keyed by their arena rows) hold its own
// hc8 entries, not the copies the first model left behind.
TEST_F(FullPack, ASecondModelWhoseMatricesLieWhereTheFirstOnesLayGetsCopiesOfItsOwn) {
  struct AddressReuse {
    AddressReuse() { hostcuda::set_device_address_reuse(true); }
    ~AddressReuse() { hostcuda::set_device_address_reuse(false); }
  } reuse;
  std::string error;
  tools::packgen::PackSpec second = hc8_description("");
  second.seed += 1;
  const std::string packs[2] = {tree_.path("first.trevik"), tree_.path("second.trevik")};
  ASSERT_TRUE(tools::packgen::write_pack(hc8_description(""), packs[0], error)) << error;
  ASSERT_TRUE(tools::packgen::write_pack(second, packs[1], error)) << error;
  std::map<std::string, uint64_t> addresses[2];
  for (int m = 0; m < 2; ++m) {
    SCOPED_TRACE(packs[m]);
    q::Options o = options_for(packs[m]);
    std::vector<std::string> mismatched, missing;
    const auto inspect = [&](gen::Context& c) {
      std::string why;
      if (c.loader == nullptr || c.plan == nullptr || !pack::load_weights(*c.loader, *c.plan, why)) return 1;
      cudaDeviceSynchronize();
      for (const auto& [name, t] : c.tensors->entries) {
        if (name.find(".hc_") == std::string::npos || !name.ends_with("_inject.weight")) continue;
        addresses[m][name] = t.address;
        kernels::Hc8Copy copy;
        const pack::Hc8Entry* e =
            pack::Hc8Table::find(name, static_cast<uint32_t>(t.ne1), static_cast<uint32_t>(t.ne0));
        if (t.address == 0 || e == nullptr || !kernels::hc8_lookup(reinterpret_cast<const void*>(t.address), &copy)) {
          missing.push_back(name);
          continue;
        }
        if (!copy_holds_entry(copy, *e)) mismatched.push_back(name);
      }
      return 0;
    };
    const auto [code, err] = run_through_weights(o, inspect);
    ASSERT_EQ(code, 0) << err;
    EXPECT_EQ(addresses[m].size(), 8u);
    EXPECT_TRUE(missing.empty()) << missing.front();
    EXPECT_TRUE(mismatched.empty()) << mismatched.size() << " copies, the first " << mismatched.front();
  }
  // The case's premise: the second arena is the first one handed back.
  EXPECT_EQ(addresses[1], addresses[0]);
}

// A process that loads one model after another gets back what each model's hyper-connection
// copies took when that model is released, and keeps no registration of them: loaded in turn, the
// pack without an hc_fp8 table (its 8-bit copies), the one with it (its FP8 block, registered,
// and the FP8 reads' scratch), then both again, each second load leaves the card as much free
// memory as the first load of its pack left, and after each FP8 load none of its pieces is
// registered any more.
TEST_F(FullPack, AReleasedModelGivesItsCopiesMemoryBack) {
  std::string error;
  const std::string fp8 = tree_.path("fp8.trevik"), hc8 = tree_.path("hc8-only.trevik");
  ASSERT_TRUE(pack_copy("full", full_description, fp8, error)) << error;
  ASSERT_TRUE(tools::packgen::write_pack(hc8_description(""), hc8, error)) << error;
  const std::string order[4] = {hc8, fp8, hc8, fp8};
  size_t left[4] = {};
  for (int m = 0; m < 4; ++m) {
    SCOPED_TRACE(order[m]);
    q::Options o = options_for(order[m]);
    std::vector<const void*> pieces;
    const auto inspect = [&](gen::Context& c) {
      std::string why;
      if (c.loader == nullptr || c.plan == nullptr || !pack::load_weights(*c.loader, *c.plan, why)) return 1;
      for (const auto& [name, e] : pack::hc_fp8_table())
        if (const pack::DenseTensor* t = c.tensors->find(name); t != nullptr && t->address != 0)
          pieces.push_back(reinterpret_cast<const void*>(t->address));
      return 0;
    };
    const auto [code, err] = run_through_weights(o, inspect);
    ASSERT_EQ(code, 0) << err;
    size_t total = 0;
    ASSERT_EQ(cudaMemGetInfo(&left[m], &total), cudaSuccess);
    EXPECT_EQ(pieces.empty(), order[m] == hc8);
    for (const void* p : pieces) EXPECT_FALSE(q::hc_fp8_has(p)) << p;
  }
  EXPECT_EQ(left[2], left[0]);
  EXPECT_EQ(left[3], left[1]);
}

// A matrix the hc8 section lacks ends the start with the matrix's name.
TEST_F(FullPack, AMissingEightBitCopyIsNamed) {
  for (const char* left_out : {"blk.1.hc_ffn_up.weight", "blk.2.hc_attn_inject.weight"}) {
    const std::string pack = tree_.path(std::string("cut-") + left_out + ".trevik");
    std::string error;
    ASSERT_TRUE(tools::packgen::write_pack(hc8_description(left_out), pack, error)) << error;
    q::Options o = options_for(pack);
    bool reached = false;
    const auto [code, err] = run_through_weights(o, [&](gen::Context&) { reached = true; return 0; });
    EXPECT_EQ(code, 1) << left_out << "\n" << err;
    EXPECT_FALSE(reached) << left_out;
    EXPECT_NE(err.find(std::string("hc8: no 8-bit copy of ") + left_out + "\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("held only as 8-bit copies"), std::string::npos) << err;
  }
}

// `trevik generate` on this pack, its greedy ids held to the reference forward pass: the
// FullPackPrompt tests (a prompt read in chunks, then decode windows) and LongPrompt; the served
// ids of the same pack: Serve.GreedyGenGivesTheReferencesIds (serve_test).

}  // namespace
}  // namespace full_pack_cases
}  // namespace trevik::test
