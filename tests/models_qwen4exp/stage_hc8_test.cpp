// A prompt-split stage's image when the main card holds the hyper-connection matrices only as
// 8-bit copies: the start writes each such matrix of the stage's layers into the page-locked
// image as bfloat16 expanded from the hc8 table, at the tensor's place, once the load pass has
// filled the image. First the step on a hand-made stage and table, then the served start on two
// emulated cards (the full-weight MoE pack without an FP8 table, its stage on CUDA1 for layers
// 2-3) cut after the prompt split: the images hold the expansion, and a copy the table lacks or a
// place outside the image ends the start with its text.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "hostcuda/testing.h"
#include "kernels/cpu/scalar_numbers.h"
#include "models/qwen4exp/serve/engine/prompt_split.h"
#include "models/qwen4exp/split_rules.h"
#include "models/qwen4exp/start/generation.h"
#include "models/qwen4exp/stages.h"
#include "models/qwen4exp/start/prompt_stages.h"
#include "pack/hc_tables.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/models_qwen4exp/split_serve_read.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace stage_hc8_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;
namespace gen = models::qwen4exp::generate;

// Puts the process-wide hc8 table back as it was.
class SavedHc8Table {
 public:
  SavedHc8Table() : saved_(pack::Hc8Table::entries()) {}
  ~SavedHc8Table() { pack::Hc8Table::install(saved_); }

 private:
  pack::Hc8Table::Map saved_;
};

pack::Hc8Entry hc8_entry(const std::string& name, uint32_t rows, uint32_t cols, uint32_t groups,
                         const std::vector<int8_t>& codes, const std::vector<uint16_t>& scales) {
  pack::Hc8Entry e;
  e.name = name;
  e.rows = rows;
  e.cols = cols;
  e.groups = groups;
  e.data.resize(codes.size() + scales.size() * 2);
  std::memcpy(e.data.data(), codes.data(), codes.size());
  std::memcpy(e.data.data() + codes.size(), scales.data(), scales.size() * 2);
  return e;
}

// The expansion of a table entry by the conversion the benchmarks and the kernels' tests hold.
std::vector<uint16_t> expanded(const pack::Hc8Entry& e) {
  const size_t n = static_cast<size_t>(e.rows) * e.cols;
  std::vector<uint16_t> scales(static_cast<size_t>(e.rows) * e.groups), out(n);
  std::memcpy(scales.data(), e.data.data() + n, scales.size() * 2);
  kernels::cpu::hc8_rows_to_bf16(reinterpret_cast<const int8_t*>(e.data.data()), scales.data(), e.rows, e.cols,
                                 e.groups, out.data());
  return out;
}

uint16_t bf16_at(const std::vector<uint8_t>& image, uint64_t offset, size_t i) {
  uint16_t v = 0;
  std::memcpy(&v, image.data() + offset + 2 * i, 2);
  return v;
}

bool quiet_nan(uint16_t v) { return (v & 0x7FC0u) == 0x7FC0u; }

// A stage whose image (4 KiB at a made-up card address) places three matrices: A, 3 rows of 64
// with its scales 3 a row apart (one unused between rows), at 256; B, 2 rows of 32, at 1024;
// a norm at 2048 that is no hyper-connection matrix. One listed matrix belongs to other layers
// (address 0) and one is not in the stage at all.
struct StageRig {
  static constexpr uint64_t kBase = 0x7f0000100000ull, kBytes = 4096;
  qs::PromptStage st;
  const std::set<std::string> names = {"blk.2.hc_attn_down.weight", "blk.3.hc_ffn_up.weight",
                                       "blk.0.hc_attn_down.weight", "output_hc_up.weight"};
  pack::Hc8Entry a, b;

  StageRig() {
    st.device = 0;
    st.image_base = kBase;
    st.image_bytes = kBytes;
    EXPECT_EQ(cudaHostAlloc(&st.staging, kBytes, cudaHostAllocDefault), cudaSuccess);
    std::memset(st.staging, 0xA5, kBytes);
    place("blk.2.hc_attn_down.weight", 64, 3, 256);
    place("blk.3.hc_ffn_up.weight", 32, 2, 1024);
    place("blk.3.attn_norm.weight", 64, 1, 2048);
    place("blk.0.hc_attn_down.weight", 64, 3, 0);
    // A: every code from -128 on; scales per (row, block) all different, the unused third one of
    // each row 2.0 so that a row read at the wrong stride shows. A[0][0] = 1 x (1 + 2^-8) lies
    // halfway between 1 and the next bfloat16 and goes down to the even 1.0; A[0][32] = 127 x 1.
    std::vector<int8_t> codes(3 * 64);
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<int8_t>(static_cast<int>(i * 53 % 256) - 128);
    codes[0] = 1;
    codes[32] = 127;
    a = hc8_entry("blk.2.hc_attn_down.weight", 3, 64, 3, codes,
                  {0x3C04, 0x3C00, 0x4000, 0x3555, 0xB800, 0x4000, 0x0001, 0x2E66, 0x4000});
    // B: row 0 scaled by 1 + 3 x 2^-8, so that 1, -1 and 2 times it are ties that go up to the
    // even neighbour (truncation would not); row 1 by a NaN.
    std::vector<int8_t> bcodes(2 * 32, 3);
    bcodes[0] = 1;
    bcodes[1] = -1;
    bcodes[2] = 2;
    bcodes[3] = 0;
    b = hc8_entry("blk.3.hc_ffn_up.weight", 2, 32, 1, bcodes, {0x3C0C, 0x7E00});
  }
  ~StageRig() { st.device = -1; }  // the destructor frees the staging copy only

  void place(const std::string& name, int64_t cols, int64_t rows, uint64_t offset) {
    pack::DenseTensor t;
    t.address = offset == 0 && name.rfind("blk.0.", 0) == 0 ? 0 : kBase + offset;
    t.ne0 = cols;
    t.ne1 = rows;
    t.elements = cols * rows;
    t.bytes = static_cast<uint64_t>(cols * rows * 2);
    st.dense.entries[name] = t;
  }
  void install(bool with_a = true, bool with_b = true) const {
    pack::Hc8Table::Map m;
    if (with_a) m[a.name] = a;
    if (with_b) m[b.name] = b;
    pack::Hc8Table::install(m);
  }
  std::vector<uint8_t> image() const {
    const auto* p = static_cast<const uint8_t*>(st.staging);
    return std::vector<uint8_t>(p, p + kBytes);
  }
};

TEST(StageHc8, TheStepWritesTheExpansionAtEachPlacedMatrixAndNothingElse) {
  SavedHc8Table saved;
  StageRig rig;
  rig.install();
  std::string error;
  ASSERT_TRUE(q::generate::expand_hc8_into_image(rig.st, rig.names, error)) << error;
  const std::vector<uint8_t> image = rig.image();
  // Every value is the conversion's, bit for bit (a NaN only as a quiet NaN: its payload is the
  // platform's product of a code and a NaN).
  const std::vector<uint16_t> want_a = expanded(rig.a), want_b = expanded(rig.b);
  for (size_t i = 0; i < want_a.size(); ++i) ASSERT_EQ(bf16_at(image, 256, i), want_a[i]) << "A " << i;
  for (size_t i = 0; i < 32; ++i) ASSERT_EQ(bf16_at(image, 1024, i), want_b[i]) << "B " << i;
  for (size_t i = 32; i < 64; ++i) ASSERT_TRUE(quiet_nan(bf16_at(image, 1024, i))) << "B " << i;
  // A few by hand: the ties, an exact 127, a zero.
  EXPECT_EQ(bf16_at(image, 256, 0), 0x3F80u);    // 1 + 2^-8 -> 1.0
  EXPECT_EQ(bf16_at(image, 256, 32), 0x42FEu);   // 127
  EXPECT_EQ(bf16_at(image, 1024, 0), 0x3F82u);   // 1 + 3 x 2^-8 -> 1 + 2^-6
  EXPECT_EQ(bf16_at(image, 1024, 1), 0xBF82u);   // its negative
  EXPECT_EQ(bf16_at(image, 1024, 2), 0x4002u);   // 2 + 3 x 2^-7 -> 2 + 2^-5
  EXPECT_EQ(bf16_at(image, 1024, 3), 0x0000u);
  // Rows 1 and 2 of A take their own scales at the entry's stride: row 1's first block 0x3555.
  EXPECT_EQ(bf16_at(image, 256, 64), kernels::cpu::float_to_bf16(static_cast<float>(static_cast<int8_t>(rig.a.data[64])) *
                                                                   kernels::cpu::half_to_float(0x3555)));
  // Outside the two matrices the image is as the load pass left it (here the fill).
  for (size_t i = 0; i < image.size(); ++i) {
    const bool in_a = i >= 256 && i < 256 + 3 * 64 * 2, in_b = i >= 1024 && i < 1024 + 2 * 32 * 2;
    if (!in_a && !in_b) {
      ASSERT_EQ(image[i], 0xA5) << "byte " << i;
    }
  }
}

TEST(StageHc8, AMissingCopyOrAPlaceOutsideTheImageIsRefusedWithTheMatrixName) {
  SavedHc8Table saved;
  struct Case {
    const char* what;
    bool with_b;
    uint32_t b_rows;   // the table's rows of B (2: its shape)
    int64_t b_offset;  // B's place from the image's base
    int64_t b_rows_in_dense;
  };
  const Case cases[] = {
      {"no entry", false, 2, 1024, 2},
      {"an entry of another shape", true, 3, 1024, 2},
      {"past the image's end", true, 2, 4096 - 64, 2},
      {"below the image", true, 2, -256, 2},
      {"more than the tensor's bytes", true, 2, 1024, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    StageRig rig;
    rig.b.rows = k.b_rows;
    rig.b.data.resize(static_cast<size_t>(k.b_rows) * 32 + static_cast<size_t>(k.b_rows) * 2);
    rig.install(true, k.with_b);
    pack::DenseTensor& t = rig.st.dense.entries["blk.3.hc_ffn_up.weight"];
    t.address = static_cast<uint64_t>(static_cast<int64_t>(StageRig::kBase) + k.b_offset);
    t.bytes = static_cast<uint64_t>(k.b_rows_in_dense * 32 * 2);
    std::string error;
    EXPECT_FALSE(q::generate::expand_hc8_into_image(rig.st, rig.names, error));
    EXPECT_EQ(error, "prompt split: no 8-bit copy of blk.3.hc_ffn_up.weight in the stage's image");
  }
}

// The full-weight MoE pack without an FP8 table: every hyper-connection matrix has an hc8 entry
// (one scale per 32 codes, the builder's seeded codes and scales). The stage image then holds the
// BF16 matrices of its two layers (some 40 MiB), which must cover fewer than half of the peer
// card's slots: 12 experts a layer, 8 of them in the main cache, the other 40 on the peer card.
// Made once for the test binary.
constexpr int64_t kExperts = 12;

const tools::packgen::PackSpec& hc8_moe_description() {
  static const tools::packgen::PackSpec described = [] {
    Qwen4expPackSpec spec = qwen4exp_full_moe_spec();
    spec.hc_fp8 = false;
    spec.experts = kExperts;
    tools::packgen::PackSpec d = qwen4exp_pack_spec(spec);
    d.hc8.clear();
    for (const tools::packgen::DenseSpec& t : d.dense)
      if (t.name.find("hc_") != std::string::npos &&
          (t.name.ends_with("_down.weight") || t.name.ends_with("_up.weight") || t.name.ends_with("_inject.weight")))
        d.hc8.push_back({t.name, static_cast<uint32_t>(t.ne1), static_cast<uint32_t>(t.ne0), 0});
    return d;
  }();
  return described;
}

// Two 8 GB emulated cards, split chunks of 2 tokens allowed.
class StageHc8Start : public split_serve_read::SplitServeRead {};

// The served start's options over the pack: the peer card CUDA1, chunks of 2 (the split on for a
// 64-token context).
q::Options served_options(const TempTree& tree, const std::string& pack) {
  q::Options o = peer_generate_options(tree.path("experts.prof"), pack);
  std::string error;
  EXPECT_TRUE(write_qwen4exp_profile(o.expert_profile, 4, kExperts, error)) << error;
  o.serve = true;
  o.max_context = 64;
  o.prefill_chunk = 2;
  o.prefill_given = true;
  o.reproducible = true;  // both links at the cards' link rate: the placement's layers stand
  return o;
}

// The first hyper-connection matrix held only as an 8-bit copy that the first stage places.
std::string first_placed(const gen::Context& c) {
  if (c.prompt_stages == nullptr || c.prompt_stages->empty() || c.hc_skip == nullptr) return {};
  for (const std::string& name : *c.hc_skip) {
    const pack::DenseTensor* t = c.prompt_stages->front()->dense.find(name);
    if (t != nullptr && t->address != 0) return name;
  }
  return {};
}

TEST_F(StageHc8Start, TheStagesImageHoldsTheExpansionAndABrokenOneEndsTheStart) {
  const std::string pack = tree_.path("hc8moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("hc8_moe", hc8_moe_description, pack, error)) << error;
  // What the start left in the stage's image, looked at where the serve engine would start.
  int64_t checked = 0, off_layers = 0, from_the_pack = 0;
  std::vector<std::string> wrong;
  size_t stages = 0;
  const auto inspect = [&](gen::Context& c) {
    stages = c.prompt_stages != nullptr ? c.prompt_stages->size() : 0;
    if (stages == 0 || c.hc_skip == nullptr) return 1;
    const qs::PromptStage& st = *c.prompt_stages->front();
    const auto* image = static_cast<const uint8_t*>(st.staging);
    for (const std::string& name : *c.hc_skip) {
      const pack::DenseTensor* t = st.dense.find(name);
      if (t == nullptr || t->address == 0) {
        ++off_layers;
        continue;
      }
      const pack::Hc8Entry* e =
          pack::Hc8Table::find(name, static_cast<uint32_t>(t->ne1), static_cast<uint32_t>(t->ne0));
      const std::vector<uint16_t> want = e != nullptr ? expanded(*e) : std::vector<uint16_t>{};
      std::vector<uint16_t> got(want.size());
      if (!want.empty()) std::memcpy(got.data(), image + (t->address - st.image_base), got.size() * 2);
      if (want.empty() || got != want) wrong.push_back(name);
      ++checked;
      // The pack's own BF16 row of the matrix is not the expansion: the step, not the load,
      // wrote these bytes.
      for (const tools::packgen::DenseSpec& d : hc8_moe_description().dense) {
        if (d.name == name && d.bytes.size() == got.size() * 2 && std::memcmp(d.bytes.data(), got.data(), 16) != 0)
          ++from_the_pack;
      }
    }
    return 0;
  };
  {
    gen::StageList chain = gen::family_stages();
    ASSERT_EQ(chain.stages.back().name, "dispatch");
    chain.stages.back().run = inspect;
    q::Options o = served_options(tree_, pack);
    const StagesRun r = run_stages(o, chain);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.has("trevik generate: prompt split: layers 2-3 on CUDA1 (")) << r.err;
  }
  EXPECT_EQ(stages, 1u);
  // Layers 2 and 3 have four such matrices each, and the last stage reads the output pair;
  // layers 0-1 are not the stage's.
  EXPECT_EQ(checked, 10);
  EXPECT_EQ(off_layers, 8);
  EXPECT_EQ(from_the_pack, 10);
  EXPECT_TRUE(wrong.empty()) << wrong.front();

  // A step queued ahead of the stage's breaks what it reads: the table loses the matrix, or the
  // matrix's place moves past the image. The start ends with the text, code 1, before dispatch.
  for (int broken = 0; broken < 2; ++broken) {
    SCOPED_TRACE(broken == 0 ? "no copy" : "outside the image");
    SavedHc8Table saved;
    std::string named;
    bool reached = false;
    gen::StageList chain = gen::family_stages();
    chain.stages.back().run = [&](gen::Context&) {
      reached = true;
      return 0;
    };
    for (auto it = chain.stages.begin(); it != chain.stages.end(); ++it)
      if (it->name == "prompt split") {
        chain.stages.insert(it, {"break the image", [&, broken](gen::Context& c) {
                                   c.post_steps->push_back([&c, &named, broken](std::string&) {
                                     named = first_placed(c);
                                     if (named.empty()) return true;
                                     if (broken == 0) {
                                       pack::Hc8Table::Map m = pack::Hc8Table::entries();
                                       m.erase(named);
                                       pack::Hc8Table::install(m);
                                     } else {
                                       qs::PromptStage& st = *c.prompt_stages->front();
                                       st.dense.entries[named].address = st.image_base + st.image_bytes;
                                     }
                                     return true;
                                   });
                                   return gen::next_stage(c);
                                 }});
        break;
      }
    q::Options o = served_options(tree_, pack);
    const StagesRun r = run_stages(o, chain);
    ASSERT_FALSE(named.empty()) << r.err;
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_FALSE(reached);
    EXPECT_TRUE(r.has("trevik: error: prompt split: no 8-bit copy of " + named + " in the stage's image\n")) << r.err;
  }
}

}  // namespace
}  // namespace stage_hc8_cases
}  // namespace trevik::test
