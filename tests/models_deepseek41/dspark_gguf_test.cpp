/*
 * Checks the validation of the drafter's GGUF without opening a file: a fixture supplies metadata
 * and a tensor list in memory, and the check answers with a text that is compared whole. One test
 * establishes that the untouched fixture passes, and the other changes one thing at a time and
 * expects a particular message. The second therefore depends on the first, since a fixture that
 * was already refused would hide the damage under test. Wording and the order of checks are both
 * part of what is pinned down here.
 */
#include "models/deepseek41/dspark_gguf.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/models_deepseek41/dspark_gguf_fixture.h"

namespace trevik::models::deepseek41 {
namespace {

using test::DsparkGguf;
using test::int_array;
using test::int_value;
using test::text_value;
namespace gt = pack::gguf_type;

// Three layers and a vocabulary of 512, which the fixture is built to fit: its target layers 0 and
// 2 lie within 0..2, and its mask token 511 is the last valid id. Changing either number here
// means changing the fixture too.
const DsparkTarget kTarget{3, 512};

TEST(Ds41DsparkGguf, TheDrafterThisBuildRunsIsAccepted) {
  DsparkGguf g;
  EXPECT_EQ(check_dspark_gguf(g.metadata, g.tensors, kTarget), "");
  EXPECT_EQ(dspark_target_layers(g.metadata), (std::vector<int32_t>{0, 2}));
  // A Markov table with rows to spare past the vocabulary is still every token's.
  g.tensor("markov_w2.weight").dims = {256, 640};
  EXPECT_EQ(check_dspark_gguf(g.metadata, g.tensors, kTarget), "");
}

// Each case damages the accepted GGUF in one way; the check names the first fault in the
// loader's order, in the drafter's own words.
TEST(Ds41DsparkGguf, EveryFaultIsRefusedInItsOwnWords) {
  // Shared by the cases that alter a geometry key, since the check gives one message for the whole
  // group and does not say which key was wrong.
  const std::string geometry =
      "the GGUF geometry is not the 3-stage, 128-expert, block-5 DSpark this build runs";
  struct Case {
    const char* what;
    // Edits the fixture in place, through either the metadata map or the tensor list.
    std::function<void(DsparkGguf&)> damage;
    std::string want;
  };
  const Case cases[] = {
      {"another architecture",
       [](DsparkGguf& g) { g.metadata["general.architecture"] = text_value("dspark"); },
       "not a DSpark GGUF (architecture is not dflash)"},
      {"no architecture", [](DsparkGguf& g) { g.metadata.erase("general.architecture"); },
       "not a DSpark GGUF (architecture is not dflash)"},
      {"4 stages", [](DsparkGguf& g) { g.metadata["dflash.block_count"] = int_value(gt::UINT32, 4); },
       geometry},
      {"a missing width reads 0", [](DsparkGguf& g) { g.metadata.erase("dflash.embedding_length"); },
       geometry},
      {"64 experts", [](DsparkGguf& g) { g.metadata["dflash.expert_count"] = int_value(gt::UINT32, 64); },
       geometry},
      {"block 6", [](DsparkGguf& g) { g.metadata["dflash.block_size"] = int_value(gt::UINT32, 6); },
       geometry},
      {"two passes",
       [](DsparkGguf& g) { g.metadata["dflash.hyper_connection.single_pass"] = int_value(gt::BOOL, 0); },
       geometry},
      {"no targets", [](DsparkGguf& g) { g.metadata.erase("dflash.target_layers"); },
       "no dflash.target_layers"},
      {"no mask", [](DsparkGguf& g) { g.metadata.erase("tokenizer.ggml.mask_token_id"); },
       "no mask token id"},
      {"no fc", [](DsparkGguf& g) { g.drop("fc.weight"); }, "no tensor fc.weight"},
      {"no q_b", [](DsparkGguf& g) { g.drop("blk.0.attn_q_b.weight"); }, "no tensor blk.0.attn_q_b.weight"},
      {"kv of a type no product reads", [](DsparkGguf& g) { g.tensor("blk.0.attn_kv.weight").type = 39; },
       "blk.0.attn_kv.weight has a type no decode kernel reads"},
      {"an empty target list", [](DsparkGguf& g) { g.metadata["dflash.target_layers"] = int_array({}); },
       "dflash.target_layers is not a list of the model's layers"},
      {"a target past the model",
       [](DsparkGguf& g) {
         // The list still has two entries, so fc.weight at 10240 would fit; only the layer number
         // is wrong, as a 3-layer model ends at layer 2.
         g.metadata["dflash.target_layers"] = int_array({0, 3});
       },
       "dflash.target_layers names layer 3 of a 3-layer model"},
      {"a mask past the vocabulary",
       [](DsparkGguf& g) { g.metadata["tokenizer.ggml.mask_token_id"] = int_value(gt::UINT32, 512); },
       "the mask token 512 lies outside the vocabulary of 512"},
      {"a later stage's matrix of a type no product reads",
       [](DsparkGguf& g) { g.tensor("blk.2.ffn_up_shexp.weight").type = 39; },
       "blk.2.ffn_up_shexp.weight has a type no decode kernel reads"},
      {"a short K/V matrix",
       [](DsparkGguf& g) {
         g.tensor("blk.1.attn_kv.weight").dims = {5120, 256};
       },
       "blk.1.attn_kv.weight is [5120, 256], expected [5120, 512]"},
      {"a missing shared down", [](DsparkGguf& g) { g.drop("blk.1.ffn_down_shexp.weight"); },
       "missing tensor blk.1.ffn_down_shexp.weight"},
      {"Q8_0 routed experts", [](DsparkGguf& g) { g.tensor("blk.0.ffn_down_exps.weight").type = 8; },
       "the routed experts are not MXFP4"},
      {"64 routed experts",
       [](DsparkGguf& g) {
         // The metadata still says 128 experts, so the geometry check passes and the mismatch is
         // found on the tensor's own shape.
         g.tensor("blk.2.ffn_gate_exps.weight").dims = {5120, 2304, 64};
       },
       "blk.2.ffn_gate_exps.weight is [5120, 2304, 64], expected [5120, 2304, 128]"},
      {"an F16 norm", [](DsparkGguf& g) { g.tensor("blk.0.attn_norm.weight").type = 1; },
       "blk.0.attn_norm.weight is not the expected fp32 tensor"},
      {"a router of 64 experts",
       [](DsparkGguf& g) {
         // The type is still fp32 here and only the shape is wrong: for these tensors one message
         // covers both faults, as the F16 norm case shows for the type.
         g.tensor("blk.1.ffn_gate_inp.weight").dims = {5120, 64};
       },
       "blk.1.ffn_gate_inp.weight is not the expected fp32 tensor"},
      {"no score biases", [](DsparkGguf& g) { g.drop("blk.2.exp_probs_b.bias"); },
       "missing tensor blk.2.exp_probs_b.bias"},
      {"fc narrower than the features",
       [](DsparkGguf& g) {
         // This width would suit a single target layer, but the metadata lists two, so 2 x 5120 =
         // 10240 is expected.
         g.tensor("fc.weight").dims = {5120, 5120};
       },
       "fc.weight is [5120, 5120], expected [10240, 5120]"},
      {"a short confidence head", [](DsparkGguf& g) { g.tensor("conf_proj.weight").dims = {5120}; },
       "conf_proj.weight is not the expected fp32 tensor"},
      {"an F16 Markov table", [](DsparkGguf& g) { g.tensor("markov_w1.weight").type = 1; },
       "the Markov tables are not bf16 rank-256"},
      {"a rank-128 Markov table",
       [](DsparkGguf& g) {
         // The type stays bf16 and the 512 rows are enough, so the rank alone brings the same
         // message as the F16 table.
         g.tensor("markov_w2.weight").dims = {128, 512};
       },
       "the Markov tables are not bf16 rank-256"},
      {"no Markov table", [](DsparkGguf& g) { g.drop("markov_w2.weight"); },
       "missing tensor markov_w2.weight"},
      {"a Markov table short of the vocabulary",
       [](DsparkGguf& g) {
         // With 500 rows, tokens 500 to 511 would have none. The bound is a minimum, not an exact
         // size: the 640 rows in the test above are accepted.
         g.tensor("markov_w1.weight").dims = {256, 500};
       },
       "markov_w1.weight is [256, 500], expected [256, 512 or more]"},
  };
  // A new fixture for each case keeps one case's damage out of the next. EXPECT_EQ lets the
  // remaining cases run after a mismatch, and the label tells which one failed.
  for (const Case& c : cases) {
    DsparkGguf g;
    c.damage(g);
    EXPECT_EQ(check_dspark_gguf(g.metadata, g.tensors, kTarget), c.want) << c.what;
  }
}

}  // namespace
}  // namespace trevik::models::deepseek41
