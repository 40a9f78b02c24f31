// The MTP draft layer: its dense index and VRAM estimate, the set-up's refusals and weight layout,
// the live K/V and the per-slot K/V stores (swaps, copies, kept rows), the draft head's id table
// and context rows, and the draft loop's continuation test.
#include <cuda_fp16.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "models/qwen4exp/draft/mtp_drafter.h"
#include "models/qwen4exp/draft/window_drafter.h"
#include "kernels/decode_moe/s2_experts.h"
#include "kernels/hyper/hc8_store.h"
#include "kernels/qsa/qsa_records.h"
#include "models/qwen4exp/engine_settings.h"
#include "pack/hc_tables.h"
#include "pack/weight_loader.h"
#include "ngram/ple_table.h"
#include "tests/kernels_hyper/hyper_model.h"
#include "tests/ngram_ple/ple_fixture.h"
#include "tests/support/temp_tree.h"
#include "tools/packgen/packgen.h"

namespace q4 = trevik::models::qwen4exp;
namespace pack = trevik::pack;
using trevik::test::TempTree;

namespace {

// A small geometry whose last layer (of 4) is the one attention layer carved.
q4::StateGeometry tiny() {
  q4::StateGeometry g;
  g.hidden = 256;
  g.layers = 4;
  g.heads = 2;
  g.kv_heads = 1;
  g.head_dim = 128;
  g.idx_heads = 1;
  g.idx_dim = 64;
  g.idx_top_k = 64;
  g.rope_dim = 64;
  g.hc_count = 2;
  g.hc_rank = 32;
  g.experts = 4;
  g.expert_ffn = 64;
  g.experts_used = 2;
  g.ssm_state = 16;
  g.ssm_groups = 1;
  g.ssm_heads = 2;
  g.conv_channels = 64;
  g.value_width = 32;
  g.vocab = 512;
  return g;
}

// A carved session of `cells` over the attention layer alone.
struct Session {
  q4::StateGeometry g = tiny();
  q4::NativeState state;
  void* block = nullptr;
  explicit Session(int64_t cells) {
    const uint64_t bytes = q4::native_session_bytes(g, cells, 2, 3, 4);
    EXPECT_EQ(cudaMalloc(&block, bytes), cudaSuccess);
    EXPECT_GT(q4::NativeState::carve(g, cells, 2, block, state, 3, 4), 0u);
  }
  ~Session() {
    state.release_layers();
    cudaFree(block);
  }
};

// The nine Q8_0 matrices and a few others, laid out back to back in a dense section.
struct Pack {
  TempTree tree;
  q4::MtpSections sections;
  std::string index;
  uint64_t dense_size = 0;
  void add(const std::string& name, const std::string& type, int64_t d0, int64_t d1, uint64_t bytes) {
    index += name + " " + type + " " + std::to_string(d0) + " " + std::to_string(d1) + " " +
             std::to_string(dense_size) + " " + std::to_string(bytes) + "\n";
    dense_size += bytes;
  }
  void standard() {
    index = "# the draft layer\n\n";
    for (const char* n : {"fc_embedding.weight", "fc_hidden.weight", "self_attn.q_proj.weight", "self_attn.k_proj.weight",
                          "self_attn.v_proj.weight", "self_attn.o_proj.weight", "mlp.shared_expert.gate_proj.weight",
                          "mlp.shared_expert.up_proj.weight", "mlp.shared_expert.down_proj.weight"})
      add(n, "q8_0", 256, 8, 8 * 8 * 34);  // 2176 bytes, not a multiple of 256
    add("pre_fc_norm_hidden.weight", "f32", 256, 1, 1024);
    add("mlp.gate.weight", "bf16", 256, 4, 2048);
  }
  // Writes the files; `expert_bytes` of experts.
  void write(uint64_t expert_bytes, const std::string& index_text = "") {
    std::string dense(dense_size, '\0');
    for (size_t i = 0; i < dense.size(); ++i) dense[i] = static_cast<char>(i * 7 + 1);
    tree.write("dense", "0123456789abcdef" + dense);  // the section starts at offset 16
    tree.write("dense.index", index_text.empty() ? index : index_text);
    tree.write("experts", std::string(expert_bytes, 'e'));
    sections.dense = {tree.path("dense"), 16, dense_size};
    sections.dense_index = {tree.path("dense.index"), 0, 0};
    sections.experts = {tree.path("experts"), 0, 0};
  }
};

uint64_t one_expert() { return q4::mtp_expert_bytes(tiny()); }

template <typename T>
std::vector<T> device_read(const T* p, size_t n) {
  std::vector<T> out(n);
  cudaMemcpy(out.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost);
  return out;
}

}  // namespace

TEST(MtpDenseIndex, ReadsLinesAndRefusesMalformedOnes) {
  std::vector<q4::DenseEntry> out;
  std::string error;
  ASSERT_TRUE(q4::parse_dense_index("# c\n\na bf16 2 3 0 12 trailing words\r\nb f32 4 1 256 16\n", out, error));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "a");
  EXPECT_EQ(out[0].dim1, 3);
  EXPECT_EQ(out[0].bytes, 12u);
  EXPECT_EQ(out[1].offset, 256u);
  ASSERT_TRUE(q4::parse_dense_index("# only comments\n\n#\n", out, error));
  EXPECT_TRUE(out.empty());
  for (const char* line : {"a bf16 2 3 0", "a bf16 x 3 0 12", "a bf16 2 3 -1 12", "a bf16 2 3 0 12z"}) {
    EXPECT_FALSE(q4::parse_dense_index(std::string("ok f32 1 1 0 4\n") + line + "\n", out, error)) << line;
    EXPECT_EQ(error, std::string("mtp: malformed dense index line: ") + line);
  }
  EXPECT_FALSE(q4::read_dense_index(pack::PackSection{"/nonexistent/mtp.index", 0, 0}, out, error));
  EXPECT_EQ(error, "mtp: cannot open /nonexistent/mtp.index");
}

TEST(MtpDenseIndex, HcMatrixNeedsBf16NameAndExactBytes) {
  q4::DenseEntry e{"attn_hyper_connection.input_mix_weight_down.weight", "bf16", 32, 512, 0, 32 * 512 * 2};
  EXPECT_TRUE(e.is_hc_matrix());
  q4::DenseEntry wrong_bytes = e;
  wrong_bytes.bytes -= 2;
  q4::DenseEntry wrong_type = e;
  wrong_type.type = "f32";
  q4::DenseEntry inject = e;
  inject.name = "attn_hyper_connection.block_inject_weight.weight";
  for (const q4::DenseEntry& x : {wrong_bytes, wrong_type, inject}) EXPECT_FALSE(x.is_hc_matrix()) << x.name;
}

TEST(MtpWeights, GeometryAndVramBytes) {
  Pack p;
  p.standard();
  p.add("attn_hyper_connection.input_mix_weight_down.weight", "bf16", 32, 512, 32 * 512 * 2);  // left out
  p.write(one_expert() * 5 / 2);
  q4::StateGeometry g;
  EXPECT_EQ(q4::mtp_geometry(g, p.sections, tiny()).experts, 2);  // 2.5 experts' bytes hold 2
  q4::MtpSections short_experts = p.sections;
  p.tree.write("few", std::string(one_expert() - 1, 'e'));
  short_experts.experts = {p.tree.path("few"), 0, 0};
  EXPECT_EQ(q4::mtp_geometry(g, short_experts, tiny()).experts, 4);  // the target's count stays

  pack::HcFp8Table::clear();
  uint64_t bytes = 0;
  std::string error;
  ASSERT_TRUE(q4::MtpWeights::vram_bytes(p.sections, tiny(), bytes, error)) << error;
  // Nine 2176-byte matrices each at a 256-aligned offset (2304 apart), the f32 row, the router,
  // then 4 experts; the hc matrix takes no room.
  const uint64_t dense = 9 * 2304 + 1024 + 2048;
  EXPECT_EQ(bytes, dense + 4 * one_expert());
}

// The estimate and the set-up alike refuse `p`, whose dense index names an entry past the dense
// section; `plan` is the set-up's.
void expect_past_the_dense_section(Pack& p, trevik::core::LoadPlan& plan) {
  uint64_t bytes = 0;
  std::string error;
  EXPECT_FALSE(q4::MtpWeights::vram_bytes(p.sections, tiny(), bytes, error));
  EXPECT_EQ(error, "mtp: the dense index names bytes past the dense section: fc_embedding.weight");
  Session s(64);
  q4::MtpDrafter d;
  error.clear();
  EXPECT_FALSE(d.init(p.sections, tiny(), s.state, 4, plan, error));
  EXPECT_EQ(error, "mtp: the dense index names bytes past the dense section: fc_embedding.weight");
}

TEST(MtpWeights, EntriesPastTheDenseSectionAreRefused) {
  // Both paths check every entry, overflow-safe: an offset near 2^64 plus a few bytes wraps.
  for (const char* line : {"fc_embedding.weight q8_0 1 1 30000 1\n", "fc_embedding.weight q8_0 1 1 18446744073709551600 32\n",
                           "fc_embedding.weight q8_0 1 1 0 18446744073709551615\n"}) {
    Pack p;
    p.standard();
    p.write(4 * one_expert(), p.index + line);
    SCOPED_TRACE(line);
    trevik::core::LoadPlan plan;
    expect_past_the_dense_section(p, plan);
  }
}

// The same with the pack's FP8 table in force (the dense section then copied whole): an entry
// past the section is refused by the estimate and the set-up alike, before anything is copied.
TEST(MtpWeights, EntriesPastTheDenseSectionAreRefusedWithAnFp8Table) {
  namespace pg = trevik::tools::packgen;
  pg::PackSpec layout;
  layout.hc_fp8.push_back({"mtp.attn_hyper_connection.input_mix_weight_down.weight", 32, 512});
  Pack p;
  p.standard();
  p.write(4 * one_expert(), p.index + "fc_embedding.weight q8_0 1 1 18446744073709551600 32\n");
  std::string error;
  ASSERT_TRUE(pg::write_pack(layout, p.tree.path("hc.trevik"), error)) << error;
  pack::PackFile file;
  ASSERT_TRUE(file.open(p.tree.path("hc.trevik"), error) && file.load_meta(error)) << error;
  ASSERT_TRUE(pack::HcFp8Table::read(file, error)) << error;
  ASSERT_FALSE(pack::HcFp8Table::entries().empty());
  trevik::core::LoadPlan plan;
  expect_past_the_dense_section(p, plan);
  EXPECT_TRUE(plan.items().empty());
  pack::HcFp8Table::clear();
}

TEST(MtpDrafterInit, Refusals) {
  struct Case {
    const char* what;
    int64_t t;
    std::string index;  // empty: the standard index
    uint64_t experts;
    std::string text;
    int64_t geometry_experts = -1;  // the geometry's expert count (-1: tiny's)
  };
  Pack ref;
  ref.standard();
  std::string without_v;
  for (size_t at = 0; at < ref.index.size();) {
    const size_t nl = ref.index.find('\n', at);
    const std::string line = ref.index.substr(at, nl - at + 1);
    if (line.find("v_proj") == std::string::npos) without_v += line;
    at = nl + 1;
  }
  const std::vector<Case> cases = {
      {"T 0", 0, "", 4 * one_expert(), "mtp: max_t out of range"},
      {"T 17", 17, "", 4 * one_expert(), "mtp: max_t out of range"},
      {"comments only", 4, "# nothing\n\n", 4 * one_expert(), "mtp: fc_embedding.weight is missing (q8_0)"},
      {"v_proj missing", 4, without_v, 4 * one_expert(), "mtp: self_attn.v_proj.weight is missing (q8_0)"},
      {"experts short", 4, "", 4 * one_expert() - 1, " is missing or shorter than the draft layer's experts"},
      {"no 8-bit copy", 4, ref.index + "attn_hyper_connection.input_mix_weight_up.weight bf16 512 32 0 32768\n",
       4 * one_expert(), "mtp: no 8-bit copy of attn_hyper_connection.input_mix_weight_up.weight"},
      // The session routes 2 experts a token; the router would pick past the layer's one.
      {"fewer experts than routed", 4, "", one_expert(), "mtp: a token routes to 2 experts and the draft layer holds 1",
       1},
  };
  pack::HcFp8Table::clear();
  for (const Case& c : cases) {
    Pack p;
    p.standard();
    p.add("pad", "f32", 1, 1, 32768);  // room for the last case's matrix
    p.write(c.experts, c.index);
    Session s(64);
    q4::MtpDrafter d;
    trevik::core::LoadPlan plan;
    std::string error;
    q4::StateGeometry g = tiny();
    if (c.geometry_experts >= 0) g.experts = c.geometry_experts;
    EXPECT_FALSE(d.init(p.sections, g, s.state, c.t, plan, error)) << c.what;
    if (c.text[0] == ' ')
      EXPECT_EQ(error, "mtp: " + p.sections.experts.path + c.text) << c.what;
    else
      EXPECT_EQ(error, c.text) << c.what;
    d.release();  // after a failed init, and again in the destructor
  }
}

TEST(MtpDrafterInit, LaysOutTheWeightsAndQueuesTheirBytes) {
  pack::HcFp8Table::clear();
  Pack p;
  p.standard();
  p.add("fc_embedding.weight", "bf16", 1, 1, 2);  // same name, other type: found by type
  p.write(4 * one_expert() + 100);
  Session s(64);
  q4::MtpDrafter d;
  trevik::core::LoadPlan plan;
  std::string error;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(d.init(p.sections, tiny(), s.state, 4, plan, error)) << error;
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("as 8-bit copies only (0.0 MiB of bf16 left out)"), std::string::npos) << log;
  // The K/V line: the bytes backed now (the layer's own allocation here), the cells, the bytes
  // when every pool is backed.
  const std::string kv_bytes = std::to_string(d.kv_bytes);
  EXPECT_GT(d.kv_bytes, 0u);
  EXPECT_NE(log.find("kv draft cuda0 " + kv_bytes + " 64 " + kv_bytes), std::string::npos) << log;

  // Every entry at a 256-aligned offset, and one plan item from its section bytes to it.
  ASSERT_EQ(d.dense_index.size(), 12u);
  uint64_t source = 0, prev_end = 0;
  size_t items = 0;
  for (const q4::DenseEntry& e : d.dense_index) {
    EXPECT_EQ(e.offset % 256, 0u) << e.name;
    EXPECT_GE(e.offset, prev_end) << e.name;
    prev_end = e.offset + e.bytes;
    bool found = false;
    for (const trevik::core::CopyItem& it : plan.items())
      if (it.device_destination == reinterpret_cast<uint64_t>(d.dense + e.offset)) {
        found = true;
        EXPECT_EQ(it.source_offset, 16 + source) << e.name;
        EXPECT_EQ(it.length, e.bytes) << e.name;
      }
    EXPECT_TRUE(found) << e.name;
    source += e.bytes;
    ++items;
  }
  EXPECT_EQ(d.dense_bytes, prev_end);
  // The experts item: exactly the 4 experts, from the section's start.
  const uint64_t need = 4 * one_expert();
  bool experts = false;
  for (const trevik::core::CopyItem& it : plan.items())
    if (it.device_destination == reinterpret_cast<uint64_t>(d.experts)) {
      experts = true;
      EXPECT_EQ(it.length, need);
      EXPECT_EQ(it.source_offset, 0u);
    }
  EXPECT_TRUE(experts);
  EXPECT_EQ(plan.items().size(), items + 1);

  // Lookups by exact name and type, first match.
  EXPECT_EQ(d.lookup_q8("fc_embedding.weight"), d.dense + d.dense_index[0].offset);
  EXPECT_EQ(d.lookup_tensor("fc_embedding.weight"), d.dense + d.dense_index[11].offset);
  EXPECT_EQ(d.lookup_mix("mlp.gate.weight"), d.lookup_tensor("mlp.gate.weight"));
  EXPECT_NE(d.lookup_f32("pre_fc_norm_hidden.weight"), nullptr);
  EXPECT_EQ(d.lookup_f32("mlp.gate.weight"), nullptr);
  EXPECT_EQ(d.lookup_q8("fc_embedding"), nullptr);
  ASSERT_NE(d.tensor_info("self_attn.k_proj.weight"), nullptr);
  EXPECT_EQ(d.tensor_info("self_attn.k_proj.weight")->type, "q8_0");
  EXPECT_EQ(d.tensor_info("missing"), nullptr);
  // A whole K/V of the session's 64 cells; the attention span rounds up to 64.
  EXPECT_EQ(d.kv_state.mode, q4::kKvWhole);
  EXPECT_EQ(d.ctx_limit, 0);
  EXPECT_EQ(d.attn_rows, 64);
  EXPECT_EQ(d.slots, 0);
}

TEST(MtpDrafterInit, ContextLimitsAndAttentionSpan) {
  pack::HcFp8Table::clear();
  struct Case {
    int64_t limit, ctx, rows;
  };
  // 100 cells: a limit of 0, of C or above it keeps the K/V whole over C (rows 128).
  for (const Case& c : std::vector<Case>{{0, 0, 128}, {100, 0, 128}, {500, 0, 128}, {30, 30, 64}}) {
    Pack p;
    p.standard();
    p.write(4 * one_expert());
    Session s(100);
    q4::MtpDrafter d;
    trevik::core::LoadPlan plan;
    std::string error;
    ASSERT_TRUE(d.init(p.sections, tiny(), s.state, 1, plan, error, c.limit)) << error;
    EXPECT_EQ(d.ctx_limit, c.ctx) << c.limit;
    EXPECT_EQ(d.attn_rows, c.rows) << c.limit;
  }
}

// Refused allocations end the set-up with their own texts (the dense block's with the size asked
// and the card's free memory), and the drafter is released cleanly after each; a ring K/V whose
// pinned host copy cannot be had is kept whole in VRAM with a warning, the context limit kept.
TEST(MtpDrafterInit, RefusedAllocationsAndTheRingsPinnedFallback) {
  namespace hc = trevik::hostcuda;
  pack::HcFp8Table::clear();
  const auto init_with = [](hc::FaultSite site, int nth, std::string& error) {
    Pack p;
    p.standard();
    p.write(4 * one_expert());
    Session s(64);
    q4::MtpDrafter d;
    trevik::core::LoadPlan plan;
    testing::internal::CaptureStderr();
    hc::inject_fault(site, nth);
    const bool ok = d.init(p.sections, tiny(), s.state, 4, plan, error);
    hc::clear_faults();
    testing::internal::GetCapturedStderr();
    d.release();
    return ok;
  };
  std::string error;
  EXPECT_FALSE(init_with(hc::FaultSite::device_alloc, 1, error));
  EXPECT_EQ(error.rfind("mtp: dense weights allocation failed (", 0), 0u) << error;
  // The section's 2176-byte matrices and the rest: under 1 MiB asked.
  EXPECT_NE(error.find("), requested 0 MiB, CUDA0 free "), std::string::npos) << error;
  EXPECT_EQ(error.substr(error.size() - 4), " MiB") << error;
  EXPECT_FALSE(init_with(hc::FaultSite::device_alloc, 2, error));
  EXPECT_EQ(error, "mtp: the draft layer's experts do not fit in VRAM");
  EXPECT_FALSE(init_with(hc::FaultSite::device_alloc, 3, error));
  EXPECT_EQ(error, "mtp: the K/V state does not fit");
  EXPECT_FALSE(init_with(hc::FaultSite::device_alloc, 4, error));
  EXPECT_EQ(error, "mtp: buffers do not fit");
  // Pinned host memory: first the K/V layer's own (its set-up fails), then the six mapped words,
  // each refused with the staging text; past them the set-up needs no more.
  int layer = 0, mapped = 0, nth = 1;
  for (; nth <= 40; ++nth) {
    error.clear();
    if (init_with(hc::FaultSite::host_alloc, nth, error)) break;
    if (error == "mtp: state init failed" && mapped == 0) {
      ++layer;
    } else if (error == "mtp: mapped staging failed") {
      ++mapped;
    } else {
      ADD_FAILURE() << "host allocation " << nth << ": " << error;
    }
  }
  EXPECT_GE(layer, 1);
  EXPECT_EQ(mapped, 6);
  EXPECT_EQ(nth, layer + mapped + 1);
  // The ring of a context limit of 30 in 400 cells (K/V kept resident), first as asked, then
  // without pinned RAM.
  const int64_t resident = q4::kv_resident();
  q4::set_kv_resident(1);
  for (const bool pinned : {true, false}) {
    SCOPED_TRACE(pinned ? "pinned" : "no pinned RAM");
    Pack p;
    p.standard();
    p.write(4 * one_expert());
    Session s(400);
    q4::MtpDrafter d;
    trevik::core::LoadPlan plan;
    testing::internal::CaptureStderr();
    if (!pinned) hc::inject_fault(hc::FaultSite::host_alloc, 1);
    const bool ok = d.init(p.sections, tiny(), s.state, 1, plan, error, 30);
    hc::clear_faults();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(d.kv_state.mode, pinned ? q4::kKvRing : q4::kKvWhole);
    EXPECT_EQ(log.find("no pinned RAM left for the draft layer's K/V copy; keeping it in VRAM") !=
                  std::string::npos,
              !pinned)
        << log;
    EXPECT_EQ(d.ctx_limit, 30);
    EXPECT_EQ(d.attn_rows, 64);
    d.release();
  }
  q4::set_kv_resident(resident);
}

// The hyper-connection copies: on the 8-bit path every mix matrix the index holds gets its 8-bit
// copy registered under its lookup address (a missing copy is refused); with an FP8 table the
// down and up matrices of all three mixes get FP8 copies that lookup_mix prefers.
TEST(MtpDrafterInit, HyperConnectionCopies) {
  const std::string inject = "attn_hyper_connection.block_inject_weight.weight";
  pack::HcFp8Table::clear();
  for (bool with_copy : {false, true}) {
    pack::Hc8Table::Map table;
    if (with_copy) {
      const int32_t groups = trevik::kernels::hc8_scale_stride(512);
      table["mtp." + inject] = pack::Hc8Entry{"mtp." + inject, 2, 512, static_cast<uint32_t>(groups),
                                               std::vector<uint8_t>(2 * 512 + 2 * groups * 2, 1)};
    }
    pack::Hc8Table::install(std::move(table));
    Pack p;
    p.standard();
    p.add(inject, "bf16", 2, 512, 2 * 512 * 2);
    p.write(4 * one_expert());
    Session s(64);
    q4::MtpDrafter d;
    trevik::core::LoadPlan plan;
    std::string error;
    EXPECT_EQ(d.init(p.sections, tiny(), s.state, 4, plan, error), with_copy) << error;
    if (with_copy) {
      trevik::kernels::Hc8Copy copy;
      EXPECT_TRUE(trevik::kernels::hc8_lookup(d.lookup_tensor(inject), &copy));
    } else {
      EXPECT_EQ(error, "mtp: no 8-bit copy of " + inject);
    }
  }
  pack::Hc8Table::install({});

  // FP8: six matrices; without the mixer's up matrix the set-up is refused.
  for (bool all : {false, true}) {
    namespace pg = trevik::tools::packgen;
    pg::PackSpec layout;
    for (const char* prefix : {"attn_hyper_connection.", "mlp_hyper_connection.", "hyper_connection_mixer."}) {
      layout.hc_fp8.push_back({std::string("mtp.") + prefix + "input_mix_weight_down.weight", 32, 512});
      if (all || std::string(prefix) != "hyper_connection_mixer.")
        layout.hc_fp8.push_back({std::string("mtp.") + prefix + "input_mix_weight_up.weight", 512, 32});
    }
    Pack p;
    p.standard();
    p.write(4 * one_expert());
    std::string error;
    ASSERT_TRUE(pg::write_pack(layout, p.tree.path("hc.trevik"), error)) << error;
    pack::PackFile file;
    ASSERT_TRUE(file.open(p.tree.path("hc.trevik"), error) && file.load_meta(error)) << error;
    ASSERT_TRUE(pack::HcFp8Table::read(file, error)) << error;
    uint64_t bytes = 0;
    ASSERT_TRUE(q4::MtpWeights::vram_bytes(p.sections, tiny(), bytes, error)) << error;
    // The section whole, each FP8 copy's scales (rows x 2) and codes rounded up to 256 apiece.
    const uint64_t fp8 = (all ? 3 : 2) * (256 + 16384 + 1024 + 16384) + (all ? 0 : 256 + 16384);
    EXPECT_EQ(bytes, p.dense_size + fp8 + 4 * one_expert());
    Session s(64);
    q4::MtpDrafter d;
    trevik::core::LoadPlan plan;
    EXPECT_EQ(d.init(p.sections, tiny(), s.state, 4, plan, error), all) << error;
    if (all) {
      const std::string up = "mlp_hyper_connection.input_mix_weight_up.weight";
      ASSERT_NE(d.tensor_info(up), nullptr);
      EXPECT_EQ(d.tensor_info(up)->type, "fp8");
      EXPECT_EQ(d.lookup_mix(up), d.tensor_info(up)->device);
      EXPECT_EQ(d.lookup_tensor(up), nullptr);
      // The dense section is copied whole, entries at their section offsets.
      EXPECT_EQ(d.dense_bytes, p.dense_size);
      EXPECT_EQ(d.lookup_q8("fc_hidden.weight"), d.dense + 2176);
    } else {
      EXPECT_EQ(error,
                "mtp: no FP8 copy of hyper_connection_mixer.input_mix_weight_up.weight (the pack's hc_fp8 section)");
    }
    pack::HcFp8Table::clear();
  }
}

namespace {

// A drafter with S batch stores over a 16-bit whole K/V of 64 cells (T = 4: prompt chunks of
// up to 4 rows), whose draft-layer pass records what each chunk staged in the arena.
struct Stores {
  Pack p;
  Session s;
  q4::MtpDrafter d;
  struct Chunk {
    std::vector<int32_t> ids, quads, rope;
    std::vector<float> row_tags;  // the first float of every staged row
  };
  std::vector<Chunk> chunks;
  explicit Stores(int32_t slots, std::vector<int64_t> context = {}, int64_t cells = 64, int64_t limit = 0)
      : s(cells) {
    pack::HcFp8Table::clear();
    p.standard();
    p.write(4 * one_expert());
    d.slots = slots;
    d.slot_context = std::move(context);
    trevik::core::LoadPlan plan;
    std::string error;
    EXPECT_TRUE(d.init(p.sections, tiny(), s.state, 4, plan, error, limit)) << error;
    d.layer_pass = [this](int64_t n, std::string&) {
      cudaStreamSynchronize(d.stream);
      const int64_t hq = d.g.heads;
      Chunk c{std::vector<int32_t>(n), std::vector<int32_t>(4 * n), std::vector<int32_t>(n * hq),
              std::vector<float>(n)};
      cudaMemcpy(c.ids.data(), d.ids_d, n * 4, cudaMemcpyDeviceToHost);
      cudaMemcpy(c.quads.data(), d.quads_d, n * 16, cudaMemcpyDeviceToHost);
      cudaMemcpy(c.rope.data(), d.rope_d, n * hq * 4, cudaMemcpyDeviceToHost);
      for (int64_t r = 0; r < n; ++r) cudaMemcpy(&c.row_tags[r], d.rows_d + r * d.row_floats(), 4, cudaMemcpyDeviceToHost);
      chunks.push_back(std::move(c));
      return true;
    };
  }
  // Every row the chunks since `from` staged: (position, id, row tag), in order.
  std::vector<std::array<int64_t, 3>> staged(size_t from = 0) const {
    std::vector<std::array<int64_t, 3>> out;
    for (size_t i = from; i < chunks.size(); ++i)
      for (size_t r = 0; r < chunks[i].ids.size(); ++r)
        out.push_back({chunks[i].quads[4 * r], chunks[i].ids[r], static_cast<int64_t>(chunks[i].row_tags[r])});
    return out;
  }
  // Fills the live K/V's blocks [0, n) with `tag` + block (every byte of a block the same).
  void paint_live(int64_t n, uint8_t tag) {
    std::array<q4::MtpKvPlane, 4> planes;
    const int k = d.kv_planes(planes);
    for (int pl = 0; pl < k; ++pl)
      for (int64_t b = 0; b < n; ++b)
        cudaMemsetAsync(static_cast<uint8_t*>(planes[pl].base) + b * planes[pl].block_bytes, tag + b + 16 * pl,
                        planes[pl].block_bytes, d.stream);  // on the draft stream, as the layer's writes
  }
  // Whether the live blocks [0, n) read `tag` + block.
  bool live_reads(int64_t n, uint8_t tag) {
    std::array<q4::MtpKvPlane, 4> planes;
    const int k = d.kv_planes(planes);
    cudaStreamSynchronize(d.stream);
    for (int pl = 0; pl < k; ++pl)
      for (int64_t b = 0; b < n; ++b) {
        std::vector<uint8_t> got(planes[pl].block_bytes);
        cudaMemcpy(got.data(), static_cast<uint8_t*>(planes[pl].base) + b * planes[pl].block_bytes, got.size(),
                   cudaMemcpyDeviceToHost);
        for (uint8_t v : got)
          if (v != static_cast<uint8_t>(tag + b + 16 * pl)) return false;
      }
    return true;
  }
};

}  // namespace

TEST(MtpStores, WithoutSlotsEveryStoreIsUnknownOrANoOp) {
  Stores st(0);
  std::string error;
  EXPECT_TRUE(st.d.swap_kv(0, error));  // live store 0 is the only one
  EXPECT_TRUE(st.d.flush_store(0, error));
  EXPECT_TRUE(st.d.copy_kv(0, 1, 16, error));
  const float row = 0;
  const int32_t id = 1;
  EXPECT_FALSE(st.d.keep_rows(0, &row, &id, 1, 0, error));
  EXPECT_EQ(error, "mtp: no such K/V store");
  EXPECT_TRUE(st.chunks.empty());
}

TEST(MtpStores, SwapsKeepEachConversationsKv) {
  Stores st(2, {40, 400});
  q4::MtpDrafter& d = st.d;
  ASSERT_EQ(d.slots, 2);
  EXPECT_EQ(d.live_store, 2);
  EXPECT_EQ(d.store_blocks, (std::vector<int64_t>{10, 16, 16}));
  std::string error;
  // Solo conversation writes 32 positions (8 blocks).
  st.paint_live(8, 1);
  d.mark_rows(0, 32);
  EXPECT_TRUE(d.swap_kv(2, error));  // already live: nothing
  EXPECT_FALSE(d.swap_kv(3, error));
  EXPECT_EQ(error, "mtp: no such K/V store");
  EXPECT_EQ(d.live_store, 2);
  // Slot 0 takes over and writes 40 positions of its own.
  ASSERT_TRUE(d.swap_kv(0, error)) << error;
  st.paint_live(10, 100);
  d.mark_rows(0, 40);
  EXPECT_EQ(d.store_fill[0], 40);
  // Back to the solo conversation: its 8 blocks return.
  ASSERT_TRUE(d.swap_kv(2, error)) << error;
  EXPECT_TRUE(st.live_reads(8, 1));
  // And slot 0's 10 blocks when it is live again.
  ASSERT_TRUE(d.swap_kv(0, error)) << error;
  EXPECT_TRUE(st.live_reads(10, 100));
  // Slot 0 continues in slot 1: slot 1 gets the 40 positions, also when live.
  ASSERT_TRUE(d.copy_kv(0, 1, 40, error)) << error;
  EXPECT_EQ(d.store_fill[1], 40);
  ASSERT_TRUE(d.swap_kv(2, error));
  ASSERT_TRUE(d.swap_kv(1, error));
  EXPECT_TRUE(st.live_reads(10, 100));
  EXPECT_FALSE(d.copy_kv(0, 3, 4, error));
  EXPECT_EQ(error, "mtp: no such K/V store");
}

// A checkpoint of a store that is not live holds that store's blocks, not the live ones, and
// leaves the live store as it was; the live store's checkpoint is the live K/V.
TEST(MtpStores, SaveKvTakesTheStoresOwnBlocks) {
  Stores st(2, {40, 400});
  q4::MtpDrafter& d = st.d;
  std::string error;
  st.paint_live(8, 1);
  d.mark_rows(0, 32);
  ASSERT_TRUE(d.swap_kv(0, error)) << error;
  st.paint_live(10, 100);
  d.mark_rows(0, 40);
  ASSERT_TRUE(d.swap_kv(2, error)) << error;
  std::array<q4::MtpKvPlane, 4> planes;
  ASSERT_EQ(d.kv_planes(planes), 2);  // 16-bit K and V
  const auto holds = [&](const trevik::core::KvCells& c, int64_t blocks, uint8_t tag) {
    for (int pl = 0; pl < 2; ++pl)
      for (int64_t b = 0; b < blocks; ++b) {
        std::vector<uint8_t> got(planes[pl].block_bytes);
        if (!c.parts[pl].read(got.data(), b * got.size(), got.size())) return false;
        for (uint8_t v : got)
          if (v != static_cast<uint8_t>(tag + b + 16 * pl)) return false;
      }
    return true;
  };
  trevik::core::KvCells slot0, solo;
  ASSERT_TRUE(d.save_kv(0, 40, slot0, error)) << error;
  EXPECT_TRUE(holds(slot0, 10, 100));
  EXPECT_EQ(d.live_store, 2);
  EXPECT_TRUE(st.live_reads(8, 1));
  ASSERT_TRUE(d.save_kv(2, 32, solo, error)) << error;
  EXPECT_TRUE(holds(solo, 8, 1));
  EXPECT_FALSE(d.save_kv(3, 4, solo, error));
  EXPECT_EQ(error, "mtp: no such K/V store");
  EXPECT_TRUE(d.save_ring(error));  // a whole K/V: nothing to save
}

TEST(MtpStores, WithoutSlotsSaveKvSnapshotsTheLiveKv) {
  Stores st(0);
  st.paint_live(3, 40);
  trevik::core::KvCells c;
  std::string error;
  ASSERT_TRUE(st.d.save_kv(0, 12, c, error)) << error;
  std::array<q4::MtpKvPlane, 4> planes;
  st.d.kv_planes(planes);
  std::vector<uint8_t> got(planes[1].block_bytes);
  ASSERT_TRUE(c.parts[1].read(got.data(), 2 * got.size(), got.size()));
  EXPECT_EQ(got.front(), 40 + 2 + 16);
  EXPECT_TRUE(st.d.save_ring(error));
}

// A draft ring (a context limit of 100 over 20000 cells: 4142 ring blocks) holding a conversation
// of 4500 blocks: a swap writes its newest 4142 blocks into the solo store and a swap back loads
// them again, each copy split where a ring wraps.
TEST(MtpStores, RingSwapsKeepTheNewestBlocks) {
  const int64_t resident = q4::kv_resident();
  q4::set_kv_resident(1);
  {
    Stores st(1, {16000}, 20000, 100);
    q4::MtpDrafter& d = st.d;
    ASSERT_EQ(d.kv_state.mode, q4::kKvRing);
    const int64_t ring = d.kv_state.ring_blocks;
    ASSERT_EQ(ring, (100 + 4 + 16 + 16447) / 4 + 1);
    EXPECT_EQ(d.store_ring, (std::vector<int64_t>{4000, ring}));
    std::array<q4::MtpKvPlane, 4> planes;
    const int n = d.kv_planes(planes);
    ASSERT_EQ(n, 2);
    // Slot b mod ring of each plane holds a 4-byte tag of logical block b (the first bytes).
    const auto tag = [](int64_t b, int pl) { return static_cast<uint32_t>(b * 8 + pl + 1); };
    const auto paint = [&](int64_t first, int64_t end) {
      for (int pl = 0; pl < n; ++pl) {
        std::vector<uint8_t> host(ring * planes[pl].block_bytes, 0);
        for (int64_t b = first; b < end; ++b) {
          const uint32_t t = tag(b, pl);
          std::memcpy(&host[(b % ring) * planes[pl].block_bytes], &t, 4);
        }
        cudaMemcpy(planes[pl].base, host.data(), host.size(), cudaMemcpyHostToDevice);
      }
    };
    const auto holds = [&](int64_t first, int64_t end) {
      cudaStreamSynchronize(d.stream);
      for (int pl = 0; pl < n; ++pl) {
        std::vector<uint8_t> host(ring * planes[pl].block_bytes);
        cudaMemcpy(host.data(), planes[pl].base, host.size(), cudaMemcpyDeviceToHost);
        for (int64_t b = first; b < end; ++b) {
          uint32_t t;
          std::memcpy(&t, &host[(b % ring) * planes[pl].block_bytes], 4);
          if (t != tag(b, pl)) return false;
        }
      }
      return true;
    };
    paint(4500 - ring, 4500);
    d.mark_rows(0, 18000);
    std::string error;
    ASSERT_TRUE(d.swap_kv(0, error)) << error;
    cudaStreamSynchronize(d.stream);  // the write-back lands before the live K/V is cleared
    for (int pl = 0; pl < n; ++pl) cudaMemset(planes[pl].base, 0, ring * planes[pl].block_bytes);
    EXPECT_FALSE(holds(4500 - ring, 4500));
    ASSERT_TRUE(d.swap_kv(1, error)) << error;
    EXPECT_TRUE(holds(4500 - ring, 4500));
  }
  q4::set_kv_resident(resident);
}

TEST(MtpStores, MarkRowsMovesTheFillBackOnlyForARewriteFarBehind) {
  Stores st(1);
  q4::MtpDrafter& d = st.d;
  d.mark_rows(0, 60);
  EXPECT_EQ(d.store_fill[1], 60);
  d.mark_rows(50, 58);  // a rewrite near the end keeps the fill
  EXPECT_EQ(d.store_fill[1], 60);
  d.mark_rows(2, 10);  // 2 + 4 x 4 + 64 = 82 is not below 60: kept
  EXPECT_EQ(d.store_fill[1], 60);
  d.mark_rows(0, 200);  // clipped at the K/V's 64 positions
  EXPECT_EQ(d.store_fill[1], 64);
  EXPECT_EQ(d.dirty_hi, 64);
  d.mark_rows(10, 10);  // empty
  EXPECT_EQ(d.dirty_lo, 0);
}

// Device rows whose first float reads the row's number.
struct Rows {
  float* rows = nullptr;
  Rows(int64_t n, uint64_t rf) {
    std::vector<float> host(n * rf);
    for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<float>(i / rf);
    EXPECT_EQ(cudaMalloc(&rows, host.size() * 4), cudaSuccess);
    cudaMemcpy(rows, host.data(), host.size() * 4, cudaMemcpyHostToDevice);
  }
  ~Rows() { cudaFree(rows); }
};

// (position, id, row tag) of `count` rows from position p, ids from id0, row tags from tag0.
std::vector<std::array<int64_t, 3>> run_of(int64_t p, int64_t count, int64_t id0, int64_t tag0) {
  std::vector<std::array<int64_t, 3>> out;
  for (int64_t r = 0; r < count; ++r) out.push_back({p + r, id0 + r, tag0 + r});
  return out;
}

TEST(MtpStores, KeptRowsRunThroughThePromptPassWhenTheyBreakOrOverflow) {
  Stores st(1);
  q4::MtpDrafter& d = st.d;
  const uint64_t rf = d.row_floats();
  Rows rows(40, rf);
  std::vector<int32_t> ids(40);
  std::iota(ids.begin(), ids.end(), 7);
  std::string error;
  ASSERT_TRUE(d.keep_rows(0, rows.rows, ids.data(), 20, 10, error)) << error;
  ASSERT_TRUE(d.keep_rows(0, rows.rows + 20 * rf, ids.data() + 20, 12, 30, error)) << error;
  EXPECT_TRUE(st.chunks.empty());  // 32 kept, no flush
  EXPECT_EQ(d.kept_ids[0].size(), 32u);
  EXPECT_EQ(d.live_store, 1);
  ASSERT_TRUE(d.keep_rows(0, rows.rows + 32 * rf, ids.data() + 32, 1, 42, error)) << error;
  // The 33rd row flushed the 32 first (8 chunks of 4, store 0 live) and starts a new run.
  EXPECT_EQ(st.chunks.size(), 8u);
  EXPECT_EQ(st.staged(), run_of(10, 32, 7, 0));
  EXPECT_EQ(d.live_store, 0);
  EXPECT_EQ(d.kept_start[0], 42);
  EXPECT_EQ(d.kept_ids[0], std::vector<int32_t>{39});
  // A gap flushes the one kept row first.
  ASSERT_TRUE(d.keep_rows(0, rows.rows, ids.data(), 1, 50, error));
  EXPECT_EQ(st.staged(8), run_of(42, 1, 39, 32));
  // 33 rows at once run the pass directly, after flushing the kept one.
  ASSERT_TRUE(d.keep_rows(0, rows.rows, ids.data(), 33, 51, error));
  std::vector<std::array<int64_t, 3>> want = run_of(50, 1, 7, 0);
  for (const auto& r : run_of(51, 33, 7, 0)) want.push_back(r);
  EXPECT_EQ(st.staged(9), want);
  EXPECT_TRUE(d.kept_ids[0].empty());
  EXPECT_EQ(d.keep_rows_from(rows.rows, 257, error), nullptr);
  EXPECT_EQ(error, "mtp: no room to keep the window rows");
  EXPECT_EQ(d.keep_rows_from(rows.rows, 3, error), d.row_copy);
}

// With a context limit of 16, rows at positions 40 and 41 attend to their last 16 positions
// (25..40 and 26..41) and to nothing before; without one the lists stay 0, 1, 2, ...
TEST(MtpStores, AttentionListsKeepToTheContextWindow) {
  Stores st(0, {}, 128, 16);
  q4::MtpDrafter& d = st.d;
  const std::vector<int32_t> quads = {40, 41, 10, 41, 41, 42, 10, 42};
  cudaMemcpy(d.quads_d, quads.data(), quads.size() * 4, cudaMemcpyHostToDevice);
  d.record_attention_lists(2);
  ASSERT_EQ(cudaStreamSynchronize(d.stream), cudaSuccess);
  const auto lists = device_read(d.attn_index, 2 * d.attn_rows);
  const auto q = device_read(d.quads_d, 8);
  for (int r = 0; r < 2; ++r) {
    std::vector<int32_t> want(16);
    std::iota(want.begin(), want.end(), 25 + r);
    EXPECT_EQ(std::vector<int32_t>(lists.begin() + r * d.attn_rows, lists.begin() + r * d.attn_rows + 16), want) << r;
    EXPECT_EQ(q[4 * r + 3], 16) << r;  // the row's budget
  }
  Stores whole(0, {}, 128, 0);
  whole.d.record_attention_lists(2);
  ASSERT_EQ(cudaStreamSynchronize(whole.d.stream), cudaSuccess);
  const auto plain = device_read(whole.d.attn_index, 4);
  EXPECT_EQ(plain, (std::vector<int32_t>{0, 1, 2, 3}));
}

// The prompt pass's records: each row's quad {q, q + 1, (q + 1) / 4, q + 1} and one rotary
// position per query head (q plus the live store's offset); with a context limit of 16 and a
// prompt ending at 100, only the chunks that end after position 20 run.
TEST(MtpStores, PromptPassRecordsAndTheRingSkip) {
  Stores st(0, {}, 128, 16);
  q4::MtpDrafter& d = st.d;
  ASSERT_EQ(d.ctx_limit, 16);
  const uint64_t rf = d.row_floats();
  Rows rows(100, rf);
  std::vector<int32_t> ids(100);
  std::iota(ids.begin(), ids.end(), 1000);
  d.prompt_end = 100;
  // The live store's base, and another store's that must not reach the live store's rows; the
  // stores between read base 0.
  d.set_position_base(0, 5);
  d.set_position_base(2, 9);
  EXPECT_EQ(d.store_offset, (std::vector<int32_t>{5, 0, 9}));
  std::string error;
  ASSERT_TRUE(d.prefill_checked(rows.rows, ids.data(), 100, 0, error)) << error;
  EXPECT_EQ(st.staged(), run_of(20, 80, 1020, 20));  // chunks [0,4) .. [16,20) skipped
  const Stores::Chunk& c = st.chunks[1];             // rows 24..27
  EXPECT_EQ(c.quads, (std::vector<int32_t>{24, 25, 6, 25, 25, 26, 6, 26, 26, 27, 6, 27, 27, 28, 7, 28}));
  EXPECT_EQ(c.rope, (std::vector<int32_t>{29, 29, 30, 30, 31, 31, 32, 32}));
  EXPECT_EQ(d.dirty_lo, 0);
  EXPECT_EQ(d.dirty_hi, 100);
  // No prompt end: every chunk runs; a pass without the layer graph is refused.
  d.prompt_end = 0;
  st.chunks.clear();
  ASSERT_TRUE(d.prefill(rows.rows, ids.data(), 9, 3, error));
  EXPECT_EQ(st.staged(), run_of(3, 9, 1000, 0));
  d.layer_pass = nullptr;
  EXPECT_FALSE(d.prefill(rows.rows, ids.data(), 2, 0, error));
  EXPECT_EQ(error, "mtp prefill: the draft-layer pass is not set up");
  EXPECT_TRUE(d.prefill(rows.rows, ids.data(), 0, 0, error));  // nothing to run
}

namespace {

std::vector<uint8_t> vocab_bytes(const std::vector<int32_t>& ids) {
  std::vector<uint8_t> b(ids.size() * 4);
  std::memcpy(b.data(), ids.data(), b.size());
  return b;
}

}  // namespace

TEST(MtpDraftHead, IdTableTiersAndRefusals) {
  q4::MtpDrafter d;
  std::string error;
  ASSERT_TRUE(d.set_draft_vocab(vocab_bytes({3, 5, 5, 9, 2, 8}), 2000, 8, error));
  EXPECT_EQ(d.base_n, 4u);
  EXPECT_EQ(d.ctx_cap, 512);
  EXPECT_EQ(d.head_n, 6 + 512);
  EXPECT_EQ(d.proxy_n, 4u + 512u);
  EXPECT_EQ(d.head_table[3], 9);
  EXPECT_EQ(d.head_table[4], -1);
  EXPECT_EQ(d.head_table[4 + 512], 2);
  EXPECT_EQ(d.head_table[5 + 512], 8);
  EXPECT_EQ(d.added_marks[2], 1);
  EXPECT_EQ(d.added_marks[9], 0);
  // An added id opens bank 1 for 32 drafts.
  const int32_t plain[] = {3}, added[] = {4, 8};
  d.choose_bank(plain, 1);
  EXPECT_EQ(d.bank, 0);
  d.choose_bank(added, 2);
  for (int i = 0; i < 31; ++i) d.choose_bank(plain, 1);
  EXPECT_EQ(d.bank, 1);
  d.choose_bank(plain, 1);
  EXPECT_EQ(d.bank, 0);

  ASSERT_TRUE(d.set_draft_vocab(vocab_bytes({1, 2, 3}), 2000, 14, error));
  EXPECT_EQ(d.base_n, 3u);
  EXPECT_TRUE(d.added_marks.empty());
  EXPECT_EQ(d.ctx_cap, 0);  // a Q6_K head keeps no context rows
  const int32_t hist[] = {100, 101};
  d.note_tokens(hist, 2);
  d.reset_context_rows(hist, 2);
  EXPECT_TRUE(d.ctx_pending.empty());

  EXPECT_FALSE(d.set_draft_vocab(vocab_bytes({1, 2000}), 2000, 8, error));
  EXPECT_EQ(error, "mtp: the draft vocabulary holds a token id outside the vocabulary");
  EXPECT_TRUE(d.set_draft_vocab(std::vector<uint8_t>(6, 0), 2000, 8, error));  // ignored
  EXPECT_EQ(d.head_n, 0);
}

TEST(MtpDraftHead, ContextRows) {
  q4::MtpDrafter d;
  std::string error;
  ASSERT_TRUE(d.set_draft_vocab(vocab_bytes({0, 1, 2}), 4000, 13, error));
  // 1000 distinct ids outside the head (and the head's own ids between them): the last 384 stay.
  std::vector<int32_t> hist;
  for (int32_t i = 0; i < 1000; ++i) {
    hist.push_back(10 + i);
    if (i % 100 == 0) hist.push_back(1);
  }
  d.reset_context_rows(hist.data(), static_cast<int64_t>(hist.size()));
  ASSERT_EQ(d.ctx_pending.size(), 384u);
  EXPECT_EQ(d.ctx_pending.front(), 10 + 1000 - 384);
  EXPECT_EQ(d.ctx_pending.back(), 10 + 999);
  d.take_context_rows();
  EXPECT_EQ(d.ctx_n, 384);
  EXPECT_EQ(d.head_table[3], 10 + 616);
  // note_tokens stops at 448; add_context_token admits up to 512; repeats are not added.
  std::vector<int32_t> more;
  for (int32_t i = 0; i < 200; ++i) more.push_back(2000 + i);
  d.note_tokens(more.data(), static_cast<int64_t>(more.size()));
  EXPECT_EQ(d.ctx_pending.size() + d.ctx_ids.size(), 448u);
  for (int32_t id : more) d.add_context_token(id);
  d.add_context_token(3000);
  EXPECT_EQ(d.ctx_pending.size() + d.ctx_ids.size(), 512u);
  // A reset clears the written rows and starts over from the history.
  const int32_t short_hist[] = {5, 6, 5, 1, -1, 4000};
  d.reset_context_rows(short_hist, 6);
  EXPECT_EQ(d.ctx_pending, (std::vector<int32_t>{5, 6}));
  EXPECT_EQ(d.ctx_n, 0);
  EXPECT_EQ(d.head_table[3], -1);
}

// The mapped words of a draft of a 3-row window at position 40 with row 1 accepted and 4 steps:
// the window rows' quads and rotary positions (plus the live store's offset), the accepted row's
// at slot 2T - 1, the later steps' at T + i - 1, cleared out words and the control block.
TEST(MtpDraftLoop, ArgumentsAndTheMappedWords) {
  Stores st(1);
  q4::MtpDrafter& d = st.d;  // T = 4, 2 query heads
  std::string error;
  struct Args {
    int64_t n, a;
    bool ok;
  };
  for (const Args& x : std::vector<Args>{{1, 0, true}, {4, 3, true}, {0, 0, false}, {5, 0, false}, {3, 3, false}, {2, -1, false}}) {
    error.clear();
    EXPECT_EQ(d.draft_arguments_ok(x.n, x.a, error), x.ok) << x.n << " " << x.a;
    EXPECT_EQ(error, x.ok ? "" : "mtp: draft arguments out of range");
  }
  d.store_offset = {0, 7};  // the solo store (1) is live
  d.threshold = 0.25f;
  std::vector<float> cal(q4::kMtpCalibrationWords);
  for (size_t i = 0; i < cal.size(); ++i) cal[i] = 0.5f + static_cast<float>(i);
  d.set_calibration(cal.data());
  for (int i = 0; i < 8; ++i) d.out_ids[i] = 9;
  const int32_t window[] = {11, 12, 13};
  d.stage_draft_words(3, window, 40, 1, 3);
  EXPECT_EQ(std::vector<int32_t>(d.ids, d.ids + 3), (std::vector<int32_t>{11, 12, 13}));
  const auto quad = [&](int slot) { return std::vector<int32_t>(d.quads + 4 * slot, d.quads + 4 * slot + 4); };
  const auto rope = [&](int slot) { return std::vector<int32_t>(d.rope_pos + 2 * slot, d.rope_pos + 2 * slot + 2); };
  EXPECT_EQ(quad(0), (std::vector<int32_t>{40, 41, 10, 41}));
  EXPECT_EQ(quad(2), (std::vector<int32_t>{42, 43, 10, 43}));
  EXPECT_EQ(rope(2), (std::vector<int32_t>{49, 49}));
  EXPECT_EQ(quad(7), (std::vector<int32_t>{41, 42, 10, 42}));  // 2T - 1: the accepted row
  EXPECT_EQ(quad(4), (std::vector<int32_t>{42, 43, 10, 43}));  // step 1
  EXPECT_EQ(quad(5), (std::vector<int32_t>{43, 44, 11, 44}));  // step 2
  EXPECT_EQ(rope(5), (std::vector<int32_t>{50, 50}));
  EXPECT_EQ(std::vector<int32_t>(d.out_ids, d.out_ids + 4), (std::vector<int32_t>{-1, -1, -1, 9}));
  int32_t head[2];
  float th = 0, words[q4::kMtpCalibrationWords];
  std::memcpy(head, d.ctl, 8);
  std::memcpy(&th, d.ctl + 12, 4);
  std::memcpy(words, d.ctl + 16, sizeof words);
  EXPECT_EQ(head[0], 1);
  EXPECT_EQ(head[1], 0);
  EXPECT_EQ(th, 0.25f);
  EXPECT_EQ(std::vector<float>(words, words + q4::kMtpCalibrationWords), cal);
  // Moving the window rows into place: without bound rows or row staging, refused before drafting.
  float* some = d.row_copy;
  EXPECT_FALSE(d.stage_commit(some, 1, window, 40, 0, nullptr, error));
  EXPECT_EQ(error, "mtp: staging the window rows failed");
  Stores solo(0);
  EXPECT_FALSE(solo.d.stage_rows(0, some, 1, window, 40, 0, nullptr, error));
  EXPECT_EQ(error, "mtp: no row staging");
  EXPECT_FALSE(d.stage_rows(2, some, 1, window, 40, 0, nullptr, error));
  EXPECT_EQ(error, "mtp: no such K/V store");
  // A written word returns at once; an unwritten one once the draft stream is idle.
  d.out_ids[0] = 5;
  d.wait_draft_word(0);
  d.wait_draft_word(1);
  EXPECT_EQ(d.out_ids[1], -1);
}

namespace {

// A Q8_0 main head of 512 rows of 256 values (272 bytes a row; byte j of row r reads r + 7 j)
// and a drafter set up over it whose draft vocabulary holds `ids`.
struct HeadRig {
  static constexpr int64_t kRows = 512, kRowBytes = 272;
  Stores st{0};
  q4::NativeHead head;
  pack::TensorMap tensors;
  std::vector<uint8_t> main = std::vector<uint8_t>(kRows * kRowBytes);
  explicit HeadRig(const std::vector<int32_t>& ids, bool with_output = true) {
    for (int64_t r = 0; r < kRows; ++r)
      for (int64_t j = 0; j < kRowBytes; ++j) main[r * kRowBytes + j] = static_cast<uint8_t>(r + 7 * j);
    EXPECT_EQ(cudaMalloc(&head.weights, main.size()), cudaSuccess);
    cudaMemcpy(head.weights, main.data(), main.size(), cudaMemcpyHostToDevice);
    head.bytes = main.size();
    head.n_embd = 256;
    head.n_vocab = kRows;
    head.type = 8;
    if (with_output) {
      pack::TensorInfo t;
      t.name = "output.weight";
      t.type = 8;
      t.shape = {256, kRows};
      tensors.emplace(t.name, t);
    }
    std::string bytes(ids.size() * 4, '\0');
    std::memcpy(bytes.data(), ids.data(), bytes.size());
    st.p.tree.write("vocab", bytes);
    st.d.vocab_section = {st.p.tree.path("vocab"), 0, 0};
  }
  ~HeadRig() {
    st.d.release();
    cudaFree(head.weights);
  }
  std::vector<int32_t> device_ids() const {
    std::vector<int32_t> out(st.d.head_n);
    cudaStreamSynchronize(st.d.stream);
    cudaMemcpy(out.data(), st.d.head_ids_d, out.size() * 4, cudaMemcpyDeviceToHost);
    return out;
  }
  // Whether head row i holds main row `id`.
  bool row_is(int64_t i, int32_t id) const {
    std::vector<uint8_t> got(kRowBytes);
    cudaStreamSynchronize(st.d.stream);
    cudaMemcpy(got.data(), static_cast<const uint8_t*>(st.d.head_rows) + i * kRowBytes, kRowBytes, cudaMemcpyDeviceToHost);
    return std::memcmp(got.data(), main.data() + id * kRowBytes, kRowBytes) == 0;
  }
};

}  // namespace

// The reduced head over a Q8_0 main head: the gathered rows of its id table (context slots at
// -1 on the card), context rows gathered and listed as they are written, and cleared again.
TEST(MtpDraftHead, LoadGathersTheRowsAndWritesContextRows) {
  HeadRig r({4, 9, 30, 2});
  q4::MtpDrafter& d = r.st.d;
  std::string error;
  // Before the load: the logits (512 rows x T 4 floats), the rows of the 4 ids and 512 context
  // rows, the section and 4096 bytes; a Q6_K head shares the main head's rows.
  EXPECT_EQ(d.head_bytes(272, 8, 512), 512 * 4 * 4 + 272 * (4 + 512) + 16 + 4096);
  EXPECT_EQ(d.head_bytes(272, 14, 512), 512 * 4 * 4 + 16 + 4096);
  ASSERT_TRUE(d.load_head(r.tensors, r.head, nullptr, error)) << error;
  EXPECT_EQ(d.head_bytes(272, 8, 512), 0);  // everything is there
  ASSERT_EQ(d.head_n, 4 + 512);
  EXPECT_FALSE(d.rows_from_main);
  std::vector<int32_t> want(4 + 512, -1);
  want[0] = 4, want[1] = 9, want[2] = 30, want[515] = 2;
  EXPECT_EQ(r.device_ids(), want);
  EXPECT_TRUE(r.row_is(0, 4));
  EXPECT_TRUE(r.row_is(2, 30));
  EXPECT_TRUE(r.row_is(515, 2));
  // Two context tokens (one already in the head) reach the head at the next flush.
  const int32_t window[] = {9, 77, 300};
  d.note_tokens(window, 3);
  d.flush_context_rows(d.stream);
  want[3] = 77, want[4] = 300;
  EXPECT_EQ(r.device_ids(), want);
  EXPECT_TRUE(r.row_is(3, 77));
  EXPECT_TRUE(r.row_is(4, 300));
  const int32_t more[] = {500};
  d.note_tokens(more, 1);
  d.flush_context_rows(d.stream);
  want[5] = 500;
  EXPECT_TRUE(r.row_is(5, 500));
  EXPECT_EQ(r.device_ids(), want);
  // A reset empties the written slots on the card and queues the history's tokens again.
  const int32_t hist[] = {100};
  d.reset_context_rows(hist, 1);
  d.flush_context_rows(d.stream);
  want[3] = 100, want[4] = -1, want[5] = -1;
  EXPECT_EQ(r.device_ids(), want);
  EXPECT_TRUE(r.row_is(3, 100));
  // A second load keeps the first head.
  void* rows = d.head_rows;
  ASSERT_TRUE(d.load_head(r.tensors, r.head, nullptr, error));
  EXPECT_EQ(d.head_rows, rows);
}

TEST(MtpDraftHead, LoadRefusals) {
  std::string error;
  {
    HeadRig r({1, 2}, false);
    EXPECT_FALSE(r.st.d.load_head(r.tensors, r.head, nullptr, error));
    EXPECT_EQ(error, "mtp: output.weight is missing");
  }
  {
    HeadRig r({1, 2});
    q4::NativeHead empty;
    EXPECT_FALSE(r.st.d.load_head(r.tensors, empty, nullptr, error));
    EXPECT_EQ(error, "mtp: the draft layer needs the native head");
  }
  {
    HeadRig r({1, 512});
    EXPECT_FALSE(r.st.d.load_head(r.tensors, r.head, nullptr, error));
    EXPECT_EQ(error, "mtp: the draft vocabulary holds a token id outside the vocabulary");
  }
}

namespace {

// The calibrated test's arithmetic in double: the relative margin of "gain >= cost" (positive:
// continue).
double calibrated_reference(const std::vector<float>& cal, const std::vector<float>& p, int j) {
  const auto chance = [](double pr, double r) {
    const double c = std::min(std::max(pr, 0.01), 0.99);
    return 1 / (1 + std::exp(-(0.35 * std::log(r / (1 - r)) + 0.65 * std::log(c / (1 - c)))));
  };
  double A = 1, B = 1;
  for (int i = 0; i < j; ++i) {
    A *= chance(p[i], cal[19 + i]);
    B += A;
  }
  const double gain = chance(p[j], cal[19 + j]) * A * cal[2 + j], cost = (cal[3 + j] - cal[2 + j]) * B;
  return (gain - cost) / std::max(std::abs(gain), std::abs(cost));
}

}  // namespace

TEST(MtpContinuation, UncalibratedTableAndDerivedThreshold) {
  q4::MtpDrafter d;
  d.host_threshold = 0.2f;
  struct Case {
    float p;
    bool go;  // alone against 0.2
  };
  // 0.3 takes the 0.26 row, 0.99 the 0.96 row; 0.299 gives 0.12.
  for (const Case& c : std::vector<Case>{{0.299f, false}, {0.3f, true}, {0.99f, true}, {0.0f, false}}) {
    const float p[] = {c.p};
    EXPECT_EQ(d.keep_drafting(p, 0), c.go) << c.p;
  }
  const float two[] = {0.99f, 0.3f};  // 0.96 x 0.26, the product in float
  d.host_threshold = 0.96f * 0.26f;
  EXPECT_TRUE(d.keep_drafting(two, 1));
  d.host_threshold = std::nextafter(0.96f * 0.26f, 1.0f);
  EXPECT_FALSE(d.keep_drafting(two, 1));
  d.host_threshold = 0.0f;  // always continue
  const float low[] = {0.0f, 0.0f, 0.0f};
  EXPECT_TRUE(d.keep_drafting(low, 2));

  d.host_threshold = -1.0f;
  struct Mb {
    float mb, want;
  };
  for (const Mb& m : std::vector<Mb>{{0.5f, 0.35f}, {1.1f, 0.35f}, {2.3f, 0.4375f}, {3.5f, 0.525f}, {9.0f, 0.525f}}) {
    q4::set_ram_expert_mb(m.mb);
    // float arithmetic of (0.5 s + 1) x 0.35: within a few ulps of the decimal value.
    EXPECT_NEAR(d.derived_threshold(), m.want, 1e-6f) << m.mb;
  }
  q4::set_ram_expert_mb(0.0f);
  d.threshold = 0.7f;
  EXPECT_EQ(d.derived_threshold(), 0.7f);
}

TEST(MtpContinuation, CalibratedTestFollowsTheExpectedTokensPerCost) {
  q4::MtpDrafter d;
  std::vector<float> cal(q4::kMtpCalibrationWords, 0.0f);
  cal[0] = 1.0f;
  for (int i = 0; i <= 16; ++i) cal[2 + i] = 10.0f + 1.5f * i + 0.05f * i * i;  // window costs
  for (int i = 0; i < 16; ++i) cal[19 + i] = 0.9f - 0.05f * i;                   // acceptance rates
  d.set_calibration(cal.data());
  std::vector<float> p(17);
  int go = 0, stop = 0;
  for (int trial = 0; trial < 40; ++trial) {
    for (int i = 0; i < 17; ++i) p[i] = static_cast<float>((trial * 37 + i * 11) % 100) / 100.0f;
    for (int j = 0; j <= 15; ++j) {
      // The engine blends in float; the reference in double. Cases within 1e-4 of the boundary
      // could differ by rounding alone and are not compared.
      const double margin = calibrated_reference(cal, p, j);
      if (std::abs(margin) < 1e-4) continue;
      const bool want = margin >= 0;
      EXPECT_EQ(d.keep_drafting(p.data(), j), want) << trial << " " << j;
      (want ? go : stop) += 1;
    }
    EXPECT_FALSE(d.keep_drafting(p.data(), 16));
  }
  EXPECT_GT(go, 20);
  EXPECT_GT(stop, 20);
}

namespace {

// Q8_0 rows: n_out rows of n_in / 32 blocks (an fp16 scale, 32 codes) and their values.
struct Q80Rows {
  int n_in, n_out;
  std::string bytes;
  std::vector<double> values;  // row-major
  Q80Rows(int in, int out, std::mt19937& g) : n_in(in), n_out(out) {
    const int blocks = in / 32;
    bytes.resize(static_cast<size_t>(blocks) * out * 34);
    values.resize(static_cast<size_t>(in) * out);
    const float base = 1.0f / (127.0f * std::sqrt(static_cast<float>(in)));
    for (int r = 0; r < out; ++r)
      for (int b = 0; b < blocks; ++b) {
        char* blk = &bytes[(static_cast<size_t>(r) * blocks + b) * 34];
        const __half d = __float2half(base * (0.5f + static_cast<float>(g() % 1000) / 1000.0f));
        std::memcpy(blk, &d, 2);
        uint32_t bits = 0;
        for (int i = 0; i < 32; ++i) {
          if (i % 4 == 0) bits = g();  // four codes a draw
          const auto q = static_cast<int8_t>(static_cast<int>((bits >> (8 * (i % 4))) & 0xFF) % 255 - 127);
          blk[2 + i] = static_cast<char>(q);
          values[static_cast<size_t>(r) * in + b * 32 + i] = static_cast<double>(__half2float(d)) * q;
        }
      }
  }
  // y = W x of one input row, and the sum of |w x| of each output (its rounding scale).
  void apply(const std::vector<double>& x, std::vector<double>& y, std::vector<double>& mag) const {
    y.assign(n_out, 0.0);
    mag.assign(n_out, 0.0);
    for (int r = 0; r < n_out; ++r)
      for (int i = 0; i < n_in; ++i) {
        const double v = values[static_cast<size_t>(r) * n_in + i] * x[i];
        y[r] += v;
        mag[r] += std::fabs(v);
      }
  }
};

// The q8_1 activations of float rows, as the quantizer forms them: per block of 32 the scale
// max |x| / 127 in float (stored as fp16) and the codes x / scale rounded to nearest.
std::vector<double> q81_of(const float* x, size_t n) {
  std::vector<double> q(n);
  for (size_t b = 0; b < n / 32; ++b) {
    float amax = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[b * 32 + i]));
    const float d = amax / 127.0f;
    const double dh = __half2float(__float2half(d));
    for (int i = 0; i < 32; ++i) q[b * 32 + i] = d == 0 ? 0.0 : dh * std::round(x[b * 32 + i] / d);
  }
  return q;
}

std::vector<double> rms_norm(const float* x, const std::vector<float>& w, int width) {
  double ss = 0;
  for (int i = 0; i < width; ++i) ss += static_cast<double>(x[i]) * x[i];
  const double inv = 1.0 / std::sqrt(ss / width + 1e-6);
  std::vector<double> out(width);
  for (int i = 0; i < width; ++i) out[i] = x[i] * inv * w[i];
  return out;
}

}  // namespace

// The draft layer's prompt pass over 3 rows at positions 5..7 of a tiny layer (width 256, 2
// streams, rank 32, one K/V head of 128), each step against a plain double computation of it
// from the device's output of the step before: the embeddings, their norm and fc_embedding, the
// hidden rows' norm and fc_hidden per stream, the streams, the attention read (8-bit mixes), and
// the keys (norm, rotary) and values stored in the live K/V.
TEST(MtpDraftLayer, PromptPassStepsEqualThePlainComputation) {
  const q4::StateGeometry g = tiny();
  const int E = 256, H = 2, M = 32, D = 128, n = 3, p0 = 5, V = 512;
  std::mt19937 rng(72);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Q80Rows fc_e(E, E, rng), fc_h(E, E, rng), wq(E, 2 * 2 * D, rng), wk(E, D, rng), wv(E, D, rng), wo(2 * D, E, rng),
      sg(E, 64, rng), su(E, 64, rng), sd(64, E, rng), table(E, V, rng);
  const auto floats = [&](int count) {
    std::vector<float> v(count);
    for (float& f : v) f = 1.0f + 0.3f * u(rng);
    return v;
  };
  const std::vector<float> w_embed = floats(E), w_hidden = floats(E), w_hc = floats(H * E), w_k = floats(D);
  // The attention mixes as 8-bit copies with power-of-two scales, so that their bf16 forms in the
  // dense section (the keys the copies are found by) hold the same values exactly.
  struct Mix {
    std::string name;
    int rows, cols;
    std::vector<int8_t> codes;
    std::vector<double> values;
  };
  std::vector<Mix> mixes = {{"attn_hyper_connection.input_mix_weight_down.weight", M, H * E, {}, {}},
                            {"attn_hyper_connection.input_mix_weight_up.weight", H * E, M, {}, {}},
                            {"attn_hyper_connection.block_inject_weight.weight", H, H * E, {}, {}}};
  pack::Hc8Table::Map hc8;
  for (Mix& m : mixes) {
    const int stride = trevik::kernels::hc8_scale_stride(m.cols);
    const double scale = m.name.find("down") != std::string::npos ? 1.0 / 4096 : 1.0 / 1024;
    std::vector<uint8_t> data(static_cast<size_t>(m.rows) * m.cols + static_cast<size_t>(m.rows) * stride * 2);
    for (int i = 0; i < m.rows * m.cols; ++i) {
      m.codes.push_back(static_cast<int8_t>(static_cast<int>(rng() % 255) - 127));
      m.values.push_back(m.codes.back() * scale);
      data[i] = static_cast<uint8_t>(m.codes.back());
    }
    const uint16_t half_scale = __half_as_ushort(__float2half(static_cast<float>(scale)));
    for (int i = 0; i < m.rows * stride; ++i) std::memcpy(&data[m.rows * m.cols + 2 * i], &half_scale, 2);
    hc8["mtp." + m.name] = pack::Hc8Entry{"mtp." + m.name, static_cast<uint32_t>(m.rows), static_cast<uint32_t>(m.cols),
                                          static_cast<uint32_t>(stride), data};
  }
  pack::Hc8Table::install(std::move(hc8));
  pack::HcFp8Table::clear();

  // The dense section and its index.
  Pack pk;
  std::string dense;
  const auto put = [&](const std::string& name, const std::string& type, int d0, int d1, const std::string& bytes) {
    pk.index += name + " " + type + " " + std::to_string(d0) + " " + std::to_string(d1) + " " +
                std::to_string(dense.size()) + " " + std::to_string(bytes.size()) + "\n";
    dense += bytes;
  };
  const auto f32 = [](const std::vector<float>& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4); };
  put("fc_embedding.weight", "q8_0", E, E, fc_e.bytes);
  put("fc_hidden.weight", "q8_0", E, E, fc_h.bytes);
  put("self_attn.q_proj.weight", "q8_0", E, 4 * D, wq.bytes);
  put("self_attn.k_proj.weight", "q8_0", E, D, wk.bytes);
  put("self_attn.v_proj.weight", "q8_0", E, D, wv.bytes);
  put("self_attn.o_proj.weight", "q8_0", 2 * D, E, wo.bytes);
  put("mlp.shared_expert.gate_proj.weight", "q8_0", E, 64, sg.bytes);
  put("mlp.shared_expert.up_proj.weight", "q8_0", E, 64, su.bytes);
  put("mlp.shared_expert.down_proj.weight", "q8_0", 64, E, sd.bytes);
  put("pre_fc_norm_embedding.weight", "f32", E, 1, f32(w_embed));
  put("pre_fc_norm_hidden.weight", "f32", E, 1, f32(w_hidden));
  put("attn_hyper_connection.hc_norm.weight", "f32", H * E, 1, f32(w_hc));
  put("self_attn.k_norm.weight", "f32", D, 1, f32(w_k));
  for (const Mix& m : mixes) {
    std::string bf16;
    for (double v : m.values) {
      uint32_t bits;
      const float f = static_cast<float>(v);
      std::memcpy(&bits, &f, 4);
      const uint16_t top = static_cast<uint16_t>(bits >> 16);  // exact: 7 code bits times a power of two
      bf16.append(reinterpret_cast<const char*>(&top), 2);
    }
    put(m.name, "bf16", m.rows, m.cols, bf16);
  }
  pk.tree.write("dense", dense);
  pk.tree.write("dense.index", pk.index);
  pk.tree.write("experts", std::string(4 * one_expert(), 'e'));
  pk.sections.dense = {pk.tree.path("dense"), 0, 0};
  pk.sections.dense_index = {pk.tree.path("dense.index"), 0, 0};
  pk.sections.experts = {pk.tree.path("experts"), 0, 0};

  // The embedding table: Q8_0 rows of 256 values.
  q4::NativeEmbedding emb;
  ASSERT_EQ(cudaMalloc(&emb.table_dev, table.bytes.size()), cudaSuccess);
  cudaMemcpy(emb.table_dev, table.bytes.data(), table.bytes.size(), cudaMemcpyHostToDevice);
  emb.bytes = table.bytes.size();
  emb.row_bytes = 272;
  emb.n_embd = E;
  emb.rows = V;
  emb.type = 8;

  Session s(64);
  q4::MtpDrafter d;
  trevik::core::LoadPlan plan;
  std::string error;
  ASSERT_TRUE(d.init(pk.sections, g, s.state, 4, plan, error)) << error;
  ASSERT_TRUE(trevik::pack::WeightLoader::create(2)->execute(plan, error)) << error;
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  d.embedding = &emb;

  // The window rows: H x E floats each.
  std::vector<float> rows(static_cast<size_t>(n) * H * E);
  for (float& f : rows) f = u(rng);
  float* rows_d = nullptr;
  ASSERT_EQ(cudaMalloc(&rows_d, rows.size() * 4), cudaSuccess);
  cudaMemcpy(rows_d, rows.data(), rows.size() * 4, cudaMemcpyHostToDevice);
  const int32_t ids[n] = {3, 100, 511};
  ASSERT_TRUE(d.prefill(rows_d, ids, n, p0, error)) << error;

  // Worst error of a step in units of its tolerance (at most 1 passes).
  const auto worst = [](const std::vector<float>& got, const std::vector<double>& want, const std::vector<double>& tol) {
    double w = 0;
    for (size_t i = 0; i < got.size(); ++i) w = std::max(w, std::fabs(got[i] - want[i]) / tol[i]);
    return w;
  };
  // Float rounding of a product: a few units of 2^-24 of the sum of |terms|.
  const auto product_tol = [](const std::vector<double>& mag) {
    std::vector<double> t(mag.size());
    for (size_t i = 0; i < t.size(); ++i) t[i] = 1e-6 * mag[i] + 1e-9;
    return t;
  };
  const auto norm_tol = [](const std::vector<double>& v) {
    std::vector<double> t(v.size());
    for (size_t i = 0; i < t.size(); ++i) t[i] = 1e-6 * std::fabs(v[i]) + 1e-7;
    return t;
  };
  const auto embed = device_read(d.embed, n * E), embed_norm = device_read(d.embed_norm, n * E),
             embed_fc = device_read(d.embed_fc, n * E), hidden_norm = device_read(d.hidden_norm, n * H * E),
             hidden_fc = device_read(d.hidden_fc, n * H * E), streams = device_read(d.streams_d, n * H * E),
             x = device_read(d.x_d, n * E), keys = device_read(d.k_d, n * D), values = device_read(d.v_d, n * D);
  for (int t = 0; t < n; ++t) {
    SCOPED_TRACE("row " + std::to_string(t));
    // The table rows exactly.
    for (int i = 0; i < E; ++i) ASSERT_EQ(embed[t * E + i], static_cast<float>(table.values[ids[t] * E + i]));
    std::vector<double> y, mag;
    const auto en = rms_norm(&embed[t * E], w_embed, E);
    EXPECT_LE(worst(std::vector<float>(&embed_norm[t * E], &embed_norm[t * E] + E), en, norm_tol(en)), 1.0);
    fc_e.apply(q81_of(&embed_norm[t * E], E), y, mag);
    EXPECT_LE(worst(std::vector<float>(&embed_fc[t * E], &embed_fc[t * E] + E), y, product_tol(mag)), 1.0);
    for (int h = 0; h < H; ++h) {
      const size_t at = (static_cast<size_t>(t) * H + h) * E;
      const auto hn = rms_norm(&rows[at], w_hidden, E);
      EXPECT_LE(worst(std::vector<float>(&hidden_norm[at], &hidden_norm[at] + E), hn, norm_tol(hn)), 1.0);
      fc_h.apply(q81_of(&hidden_norm[at], E), y, mag);
      EXPECT_LE(worst(std::vector<float>(&hidden_fc[at], &hidden_fc[at] + E), y, product_tol(mag)), 1.0);
      for (int i = 0; i < E; ++i) EXPECT_EQ(streams[at + i], hidden_fc[at + i] + embed_fc[t * E + i]);
    }
    trevik::kernels::hyper_test::ReadMatrices m{mixes[0].values, mixes[1].values, mixes[2].values};
    const auto read = trevik::kernels::hyper_test::read_model(
        std::vector<double>(&streams[t * H * E], &streams[t * H * E] + H * E), w_hc, m, E, H, M, 1e-6);
    // The read's float sums of 512 and 32 terms and its float sigmoids (seen: under 1e-7).
    std::vector<double> read_tol(E);
    for (int i = 0; i < E; ++i) read_tol[i] = 1e-6 * (1 + std::fabs(read.layer_in[i]));
    EXPECT_LE(worst(std::vector<float>(&x[t * E], &x[t * E] + E), read.layer_in, read_tol), 1.0);
    // Keys: W_k of the quantized read row, normed and turned by the row's position; values: W_v.
    const auto xq = q81_of(&x[t * E], E);
    std::vector<double> k, kmag, v, vmag;
    wk.apply(xq, k, kmag);
    wv.apply(xq, v, vmag);
    EXPECT_LE(worst(std::vector<float>(&values[t * D], &values[t * D] + D), v, product_tol(vmag)), 1.0);
    double ss = 0;
    for (double kv : k) ss += kv * kv;
    const double inv = 1.0 / std::sqrt(ss / D + 1e-6);
    for (int i = 0; i < D; ++i) k[i] *= inv * w_k[i];
    const int pos = p0 + t;
    for (int i = 0; i < 32; ++i) {
      const double a = pos * std::pow(1e7, -2.0 * i / 64);
      const double k0 = k[i], k1 = k[i + 32];
      k[i] = k0 * std::cos(a) - k1 * std::sin(a);
      k[i + 32] = k0 * std::sin(a) + k1 * std::cos(a);
    }
    // The norm amplifies the product's rounding by inv; the rotary adds float sin/cos error.
    std::vector<double> ktol(D);
    for (int i = 0; i < D; ++i) ktol[i] = 1e-6 * (1 + std::fabs(k[i]));
    EXPECT_LE(worst(std::vector<float>(&keys[t * D], &keys[t * D] + D), k, ktol), 1.0);
    // The stored cells: the device's keys and values rounded to fp16.
    std::vector<__half> kc(D), vc(D);
    cudaMemcpy(kc.data(), static_cast<const __half*>(d.kv_state.k_half) + pos * D, D * 2, cudaMemcpyDeviceToHost);
    cudaMemcpy(vc.data(), static_cast<const __half*>(d.kv_state.v_half) + pos * D, D * 2, cudaMemcpyDeviceToHost);
    for (int i = 0; i < D; ++i) {
      EXPECT_EQ(__half2float(kc[i]), __half2float(__float2half(keys[t * D + i]))) << i;
      EXPECT_EQ(__half2float(vc[i]), __half2float(__float2half(values[t * D + i]))) << i;
    }
  }
  d.release();
  emb.release();
  cudaFree(rows_d);
  pack::Hc8Table::install({});
}

namespace {

// A whole draft layer on the 2048-wide expert shape (2 streams of rank 32, 8 query heads on one
// K/V head of 256, 4 Q2_0 experts of 512 with 2 picks, a 512-row Q8_0 head): the dense section
// and its index, the 8-bit mix copies, the experts and the embedding table, each also in double.
struct LayerRig {
  static constexpr int E = 2048, H = 2, M = 32, D = 256, Hq = 8, F = 512, X = 4, V = 512;
  std::mt19937 rng{4072};
  std::uniform_real_distribution<float> u{-1.0f, 1.0f};
  Pack pk;
  std::string dense;
  std::map<std::string, Q80Rows> q8;
  std::map<std::string, std::vector<float>> f32;
  std::map<std::string, std::vector<double>> bf16;  // exact bf16 values
  std::vector<uint8_t> experts;
  q4::StateGeometry g;

  void put(const std::string& name, const std::string& type, int d0, int d1, const std::string& bytes) {
    pk.index += name + " " + type + " " + std::to_string(d0) + " " + std::to_string(d1) + " " +
                std::to_string(dense.size()) + " " + std::to_string(bytes.size()) + "\n";
    dense += bytes;
  }
  void add_q8(const std::string& name, int in, int out) {
    q8.emplace(name, Q80Rows(in, out, rng));
    put(name, "q8_0", in, out, q8.at(name).bytes);
  }
  void add_f32(const std::string& name, int count) {
    std::vector<float> v(count);
    for (float& f : v) f = 1.0f + 0.3f * u(rng);
    f32[name] = v;
    put(name, "f32", count, 1, std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4));
  }
  // BF16 values code x scale (codes of 7 bits, a power-of-two scale): exact in bf16 and in the
  // 8-bit copy `hc8` receives when asked.
  void add_bf16(const std::string& name, int rows, int cols, double scale, pack::Hc8Table::Map* hc8) {
    std::vector<double> values;
    std::string bytes;
    std::vector<uint8_t> data;
    const int stride = trevik::kernels::hc8_scale_stride(cols);
    if (hc8) data.resize(static_cast<size_t>(rows) * cols + static_cast<size_t>(rows) * stride * 2);
    for (int i = 0; i < rows * cols; ++i) {
      const int code = static_cast<int>(rng() % 255) - 127;
      values.push_back(code * scale);
      const float f = static_cast<float>(code * scale);
      uint32_t b;
      std::memcpy(&b, &f, 4);
      const uint16_t top = static_cast<uint16_t>(b >> 16);
      bytes.append(reinterpret_cast<const char*>(&top), 2);
      if (hc8) data[i] = static_cast<uint8_t>(static_cast<int8_t>(code));
    }
    if (hc8) {
      const uint16_t hs = __half_as_ushort(__float2half(static_cast<float>(scale)));
      for (int i = 0; i < rows * stride; ++i) std::memcpy(&data[rows * cols + 2 * i], &hs, 2);
      (*hc8)["mtp." + name] = pack::Hc8Entry{"mtp." + name, static_cast<uint32_t>(rows), static_cast<uint32_t>(cols),
                                             static_cast<uint32_t>(stride), data};
    }
    bf16[name] = values;
    put(name, "bf16", rows, cols, bytes);
  }

  LayerRig() {
    g = tiny();
    g.hidden = E, g.hc_count = H, g.hc_rank = M, g.heads = Hq, g.kv_heads = 1, g.head_dim = D;
    g.experts = X, g.expert_ffn = F, g.experts_used = 2, g.vocab = V;
    add_q8("fc_embedding.weight", E, E);
    add_q8("fc_hidden.weight", E, E);
    add_q8("self_attn.q_proj.weight", E, 2 * Hq * D);
    add_q8("self_attn.k_proj.weight", E, D);
    add_q8("self_attn.v_proj.weight", E, D);
    add_q8("self_attn.o_proj.weight", Hq * D, E);
    add_q8("mlp.shared_expert.gate_proj.weight", E, F);
    add_q8("mlp.shared_expert.up_proj.weight", E, F);
    add_q8("mlp.shared_expert.down_proj.weight", F, E);
    for (const char* n : {"pre_fc_norm_embedding.weight", "pre_fc_norm_hidden.weight"}) add_f32(n, E);
    for (const char* n : {"attn_hyper_connection.hc_norm.weight", "mlp_hyper_connection.hc_norm.weight",
                          "hyper_connection_mixer.hc_norm.weight"})
      add_f32(n, H * E);
    add_f32("self_attn.k_norm.weight", D);
    add_f32("self_attn.q_norm.weight", D);
    pack::Hc8Table::Map hc8;
    for (const char* pre : {"attn_hyper_connection.", "mlp_hyper_connection.", "hyper_connection_mixer."}) {
      add_bf16(std::string(pre) + "input_mix_weight_down.weight", M, H * E, 1.0 / 8192, &hc8);
      add_bf16(std::string(pre) + "input_mix_weight_up.weight", H * E, M, 1.0 / 1024, &hc8);
      if (std::string(pre) != "hyper_connection_mixer.")
        add_bf16(std::string(pre) + "block_inject_weight.weight", H, H * E, 1.0 / 8192, &hc8);
    }
    pack::Hc8Table::install(std::move(hc8));
    add_bf16("mlp.gate.weight", X, E, 1.0 / 2048, nullptr);
    add_bf16("mlp.shared_expert_gate.weight", 1, E, 1.0 / 4096, nullptr);
    // Experts: random 2-bit codes, half scales in [0.01, 0.05].
    const int64_t blob = trevik::kernels::s2_blob_bytes(E, F);
    const int64_t scales_at = 2LL * F * (E / 4) + static_cast<int64_t>(E) * (F / 4);
    experts.resize(static_cast<size_t>(X * blob));
    for (int e = 0; e < X; ++e)
      for (int64_t i = 0; i < blob; ++i) {
        uint8_t* b = experts.data() + e * blob;
        if (i < scales_at) {
          b[i] = static_cast<uint8_t>(rng());
        } else if ((i - scales_at) % 2 == 0) {
          const uint16_t h = __half_as_ushort(__float2half(0.01f + 0.04f * static_cast<float>(rng() % 1000) / 1000.0f));
          std::memcpy(b + i, &h, 2);
        }
      }
    pk.tree.write("dense", dense);
    pk.tree.write("dense.index", pk.index);
    pk.tree.write("experts", std::string(experts.begin(), experts.end()));
    pk.sections.dense = {pk.tree.path("dense"), 0, 0};
    pk.sections.dense_index = {pk.tree.path("dense.index"), 0, 0};
    pk.sections.experts = {pk.tree.path("experts"), 0, 0};
  }
};

// One S2 row's dot with Q8_0 activation blocks (their float scales), as the kernels sum it.
double s2_dot(const uint8_t* codes, const uint16_t* scales, const uint8_t* x, const float* xs, int blocks) {
  double s = 0;
  for (int b = 0; b < blocks; ++b) {
    const int8_t* q = reinterpret_cast<const int8_t*>(x + 34 * b + 2);
    int dot = 0;
    for (int i = 0; i < 32; ++i) dot += (((codes[8 * b + i / 4] >> (2 * (i % 4))) & 3) - 1) * q[i];
    s += static_cast<double>(xs[b]) * __half2float(__ushort_as_half(scales[b / 2])) * dot;
  }
  return s;
}

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// The process-wide native geometry set for a test and put back after it.
struct NativeGeometryScope {
  int32_t saved = trevik::kernels::native_geometry();
  explicit NativeGeometryScope(int32_t index) { trevik::kernels::set_native_geometry(index); }
  ~NativeGeometryScope() { trevik::kernels::set_native_geometry(saved); }
};

}  // namespace

namespace {

// The draft layer of a LayerRig in double, one row at a time, with its own K/V cache (keys and
// values rounded to fp16 as stored) and the 8-bit rounding of every activation the layer
// quantizes, modelled on its own values.
struct LayerModel {
  const LayerRig& rig;
  const Q80Rows& table;
  const Q80Rows& head;
  std::vector<std::vector<double>> keys, values;  // per position: D values
  static constexpr int E = LayerRig::E, H = LayerRig::H, M = LayerRig::M, D = LayerRig::D, Hq = LayerRig::Hq,
                       F = LayerRig::F, X = LayerRig::X, V = LayerRig::V;

  static std::vector<double> q81d(const std::vector<double>& x) {
    std::vector<float> f(x.begin(), x.end());
    return q81_of(f.data(), f.size());
  }
  std::vector<double> prod(const char* name, const std::vector<double>& x) const {
    std::vector<double> y, mag;
    rig.q8.at(name).apply(q81d(x), y, mag);
    return y;
  }
  static std::vector<double> norm(const std::vector<double>& x, const std::vector<float>& w, size_t at, int width) {
    double ss = 0;
    for (int i = 0; i < width; ++i) ss += x[at + i] * x[at + i];
    const double inv = 1.0 / std::sqrt(ss / width + 1e-6);
    std::vector<double> out(width);
    for (int i = 0; i < width; ++i) out[i] = x[at + i] * inv * w[i];
    return out;
  }
  static void rope(double* x, int pos) {
    for (int i = 0; i < 32; ++i) {
      const double a = pos * std::pow(1e7, -2.0 * i / 64), x0 = x[i], x1 = x[i + 32];
      x[i] = x0 * std::cos(a) - x1 * std::sin(a);
      x[i + 32] = x0 * std::sin(a) + x1 * std::cos(a);
    }
  }
  trevik::kernels::hyper_test::ReadMatrices mats(const std::string& pre, bool inject) const {
    auto& b = const_cast<LayerRig&>(rig).bf16;
    return {b[pre + "input_mix_weight_down.weight"], b[pre + "input_mix_weight_up.weight"],
            inject ? b[pre + "block_inject_weight.weight"] : std::vector<double>{}};
  }
  const std::vector<float>& f(const char* name) const { return const_cast<LayerRig&>(rig).f32[name]; }

  struct Out {
    int pick = -1;
    double prob = 0, gap = 0;  // the pick's probability; the top two logits' gap
    std::vector<double> streams;
  };
  // One row: its hidden rows (H x E), token id and position; appends its key and value.
  Out step(const std::vector<double>& hidden, int id, int pos) {
    using trevik::kernels::hyper_test::read_model;
    std::vector<double> e(table.values.begin() + static_cast<size_t>(id) * E, table.values.begin() + static_cast<size_t>(id + 1) * E);
    const auto ef = prod("fc_embedding.weight", norm(e, f("pre_fc_norm_embedding.weight"), 0, E));
    std::vector<double> st(H * E);
    for (int h = 0; h < H; ++h) {
      const auto hf = prod("fc_hidden.weight", norm(hidden, f("pre_fc_norm_hidden.weight"), static_cast<size_t>(h) * E, E));
      for (int i = 0; i < E; ++i) st[h * E + i] = hf[i] + ef[i];
    }
    const auto ar = read_model(st, f("attn_hyper_connection.hc_norm.weight"), mats("attn_hyper_connection.", true), E, H, M, 1e-6);
    auto k = prod("self_attn.k_proj.weight", ar.layer_in);
    auto v = prod("self_attn.v_proj.weight", ar.layer_in);
    k = norm(k, f("self_attn.k_norm.weight"), 0, D);
    rope(k.data(), pos);
    for (double& x : k) x = __half2float(__float2half(static_cast<float>(x)));
    for (double& x : v) x = __half2float(__float2half(static_cast<float>(x)));
    if (static_cast<int>(keys.size()) <= pos) keys.resize(pos + 1), values.resize(pos + 1);
    keys[pos] = k;
    values[pos] = v;
    const auto qg = prod("self_attn.q_proj.weight", ar.layer_in);
    std::vector<double> gated(Hq * D);
    for (int h = 0; h < Hq; ++h) {
      std::vector<double> qh(qg.begin() + h * 2 * D, qg.begin() + h * 2 * D + D);
      qh = norm(qh, f("self_attn.q_norm.weight"), 0, D);
      rope(qh.data(), pos);
      std::vector<double> w(pos + 1);
      double mx = -1e300, sum = 0;
      for (int c = 0; c <= pos; ++c) {
        double dot = 0;
        for (int i = 0; i < D; ++i) dot += qh[i] * keys[c][i];
        mx = std::max(mx, w[c] = dot / std::sqrt(static_cast<double>(D)));
      }
      for (double& x : w) sum += (x = std::exp(x - mx));
      for (int i = 0; i < D; ++i) {
        double o = 0;
        for (int c = 0; c <= pos; ++c) o += w[c] / sum * values[c][i];
        gated[h * D + i] = o * sigmoid(qg[h * 2 * D + D + i]);
      }
    }
    const auto ao = prod("self_attn.o_proj.weight", gated);
    for (int h = 0; h < H; ++h)
      for (int i = 0; i < E; ++i) st[h * E + i] += 2 * sigmoid(ar.post[h] / H) * ao[i];
    const auto mr = read_model(st, f("mlp_hyper_connection.hc_norm.weight"), mats("mlp_hyper_connection.", true), E, H, M, 1e-6);
    const auto& x = mr.layer_in;
    // Router: the top two of the softmax, renormalised.
    auto& b = const_cast<LayerRig&>(rig).bf16;
    std::vector<double> lg(X, 0.0);
    for (int e2 = 0; e2 < X; ++e2)
      for (int i = 0; i < E; ++i) lg[e2] += b["mlp.gate.weight"][e2 * E + i] * x[i];
    std::vector<int> order(X);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a2, int b2) { return lg[a2] > lg[b2]; });
    const double w1 = std::exp(lg[order[1]] - lg[order[0]]);
    const double wt[2] = {1 / (1 + w1), w1 / (1 + w1)};
    // The read row as Q8_0 (scale max |x| / 127 in float, codes rounded half away from zero).
    std::vector<double> xq(E), xs(E / 32);
    for (int bk = 0; bk < E / 32; ++bk) {
      float amax = 0;
      for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(static_cast<float>(x[bk * 32 + i])));
      xs[bk] = amax / 127.0f;
      for (int i = 0; i < 32; ++i)
        xq[bk * 32 + i] = xs[bk] == 0 ? 0 : std::round(static_cast<float>(x[bk * 32 + i]) / static_cast<float>(xs[bk]));
    }
    std::vector<double> moe(E, 0.0);
    const int64_t blob_bytes = trevik::kernels::s2_blob_bytes(E, F);
    const int64_t down_codes = 2LL * F * (E / 4), gu_scales = down_codes + static_cast<int64_t>(E) * (F / 4);
    const int64_t down_scales = gu_scales + 2LL * F * (E / 64) * 2;
    for (int p = 0; p < 2; ++p) {
      const uint8_t* blob = rig.experts.data() + order[p] * blob_bytes;
      const auto* gsc = reinterpret_cast<const uint16_t*>(blob + gu_scales);
      const auto row = [&](int r) {
        double s = 0;
        for (int i = 0; i < E; ++i) {
          const int code = (blob[static_cast<int64_t>(r) * (E / 4) + i / 4] >> (2 * (i % 4))) & 3;
          s += (code - 1) * static_cast<double>(__half2float(__ushort_as_half(gsc[static_cast<int64_t>(r) * (E / 64) + i / 64]))) *
               xq[i] * xs[i / 32];
        }
        return s;
      };
      std::vector<float> h(F);
      for (int j = 0; j < F; ++j) {
        const double gt = row(2 * j), up = row(2 * j + 1);
        h[j] = static_cast<float>(gt * sigmoid(gt) * up);
      }
      std::vector<double> hq(F);
      for (int bk = 0; bk < F / 32; ++bk) {
        float amax = 0;
        for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(h[bk * 32 + i]));
        const float dd = amax / 127.0f;
        for (int i = 0; i < 32; ++i) hq[bk * 32 + i] = dd == 0 ? 0 : std::round(h[bk * 32 + i] / dd) * dd;
      }
      const auto* dsc = reinterpret_cast<const uint16_t*>(blob + down_scales);
      for (int r = 0; r < E; ++r) {
        double o = 0;
        for (int j = 0; j < F; ++j)
          o += (((blob[down_codes + static_cast<int64_t>(r) * (F / 4) + j / 4] >> (2 * (j % 4))) & 3) - 1) *
               static_cast<double>(__half2float(__ushort_as_half(dsc[static_cast<int64_t>(r) * (F / 64) + j / 64]))) * hq[j];
        moe[r] += wt[p] * o;
      }
    }
    const auto gt = prod("mlp.shared_expert.gate_proj.weight", x), up = prod("mlp.shared_expert.up_proj.weight", x);
    std::vector<double> hs(F);
    for (int j = 0; j < F; ++j) hs[j] = static_cast<float>(gt[j] * sigmoid(gt[j]) * up[j]);
    const auto sh = prod("mlp.shared_expert.down_proj.weight", hs);
    double gd = 0;
    for (int i = 0; i < E; ++i) gd += b["mlp.shared_expert_gate.weight"][i] * x[i];
    for (int i = 0; i < E; ++i) moe[i] += sh[i] * sigmoid(gd);
    for (int h = 0; h < H; ++h)
      for (int i = 0; i < E; ++i) st[h * E + i] += 2 * sigmoid(mr.post[h] / H) * moe[i];
    const auto fr = read_model(st, f("hyper_connection_mixer.hc_norm.weight"), mats("hyper_connection_mixer.", false), E, H, M, 1e-6);
    std::vector<double> logits, mag;
    head.apply(q81d(fr.layer_in), logits, mag);
    Out out;
    double best = -1e300, second = -1e300, sum = 0;
    for (int v2 = 0; v2 < V; ++v2) {
      if (logits[v2] > best) {
        second = best;
        best = logits[v2];
        out.pick = v2;
      } else {
        second = std::max(second, logits[v2]);
      }
    }
    for (double l : logits) sum += std::exp(l - best);
    out.prob = 1 / sum;
    out.gap = best - second;
    out.streams = st;
    return out;
  }
};

}  // namespace

// The whole draft layer over 2 rows at positions 3 and 4 after a prompt pass over 0..2, each step
// against a plain double computation from the device's output of the step before: the query,
// causal attention over the stored cells, the gate and o_proj, the two stream writes and the
// MLP read, the router's logits and picks, the routed experts and the shared expert, their
// combine, the final mixer read, the head's logits and the greedy pick with its probability.
// Then (one rig for both: the 2048-wide layer is the costly part) drafts after a window of row 4
// equal the double model's greedy continuation: the first draft from the
// accepted row, each further one from the previous draft and the streams before it, with
// probabilities to 5e-5 (float head and softmax against double; seen: under 1e-5). A pick is
// compared while the model's top two logits lie more than 1e-3 apart (the float path differs by
// about 1e-5). Drafting stops at the continuation test (here after 2 of 3), on the card in the
// conditional graph and on the host; a conditional graph that fails falls back to per-step graphs
// that draft the same.
TEST(MtpDraftLayer, WholeLayerAndItsDraftsEqualThePlainComputation) {
  pack::HcFp8Table::clear();
  NativeGeometryScope geometry(1);  // the 2048-wide expert kernels
  LayerRig rig;
  constexpr int E = LayerRig::E, H = LayerRig::H, M = LayerRig::M, D = LayerRig::D, Hq = LayerRig::Hq,
                F = LayerRig::F, X = LayerRig::X, V = LayerRig::V, K = 2;
  Q80Rows table(E, V, rig.rng), head_rows(E, V, rig.rng);
  q4::NativeEmbedding emb;
  ASSERT_EQ(cudaMalloc(&emb.table_dev, table.bytes.size()), cudaSuccess);
  cudaMemcpy(emb.table_dev, table.bytes.data(), table.bytes.size(), cudaMemcpyHostToDevice);
  emb.bytes = table.bytes.size(), emb.row_bytes = E / 32 * 34, emb.n_embd = E, emb.rows = V, emb.type = 8;
  q4::NativeHead head;
  ASSERT_EQ(cudaMalloc(&head.weights, head_rows.bytes.size()), cudaSuccess);
  cudaMemcpy(head.weights, head_rows.bytes.data(), head_rows.bytes.size(), cudaMemcpyHostToDevice);
  head.bytes = head_rows.bytes.size(), head.n_embd = E, head.n_vocab = V, head.type = 8;
  pack::TensorMap tensors;
  tensors.emplace("output.weight", pack::TensorInfo{"output.weight", 8, {E, V}, 0, 0});

  q4::NativeState state;
  void* block = nullptr;
  ASSERT_EQ(cudaMalloc(&block, q4::native_session_bytes(rig.g, 64, K, 3, 4)), cudaSuccess);
  ASSERT_GT(q4::NativeState::carve(rig.g, 64, K, block, state, 3, 4), 0u);
  q4::MtpDrafter d;
  trevik::core::LoadPlan plan;
  std::string error;
  ASSERT_TRUE(d.init(rig.pk.sections, rig.g, state, 4, plan, error)) << error;
  ASSERT_TRUE(trevik::pack::WeightLoader::create(2)->execute(plan, error)) << error;
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  d.embedding = &emb;
  d.spec_log = 1;  // the head keeps a host copy of each one-row step's logits
  ASSERT_TRUE(d.load_head(tensors, head, nullptr, error)) << error;
  ASSERT_NE(d.spec_log_rows, nullptr);
  ASSERT_EQ(d.spec_log_n, V);

  std::vector<float> rows(5 * H * E);
  for (float& f : rows) f = rig.u(rig.rng);
  float* rows_dev = nullptr;
  ASSERT_EQ(cudaMalloc(&rows_dev, rows.size() * 4), cudaSuccess);
  cudaMemcpy(rows_dev, rows.data(), rows.size() * 4, cudaMemcpyHostToDevice);
  const int32_t ids[5] = {7, 300, 42, 511, 5};
  ASSERT_TRUE(d.prefill(rows_dev, ids, 3, 0, error)) << error;
  // Rows 3 and 4 staged as the draft graphs stage them, then one recorded pass of the layer.
  const int n = 2;
  std::vector<int32_t> quads, rope;
  for (int r = 0; r < n; ++r) {
    const int q = 3 + r;
    quads.insert(quads.end(), {q, q + 1, (q + 1) / 4, q + 1});
    rope.insert(rope.end(), static_cast<size_t>(Hq), q);
  }
  cudaMemcpy(d.ids_d, ids + 3, n * 4, cudaMemcpyHostToDevice);
  cudaMemcpy(d.quads_d, quads.data(), quads.size() * 4, cudaMemcpyHostToDevice);
  cudaMemcpy(d.rope_d, rope.data(), rope.size() * 4, cudaMemcpyHostToDevice);
  cudaMemcpy(d.rows_d, rows_dev + 3 * H * E, n * H * E * 4, cudaMemcpyDeviceToDevice);
  ASSERT_EQ(cudaStreamBeginCapture(d.stream, cudaStreamCaptureModeThreadLocal), cudaSuccess);
  const bool recorded = d.record_layer(n, error);
  cudaGraph_t graph = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(d.stream, &graph), cudaSuccess);
  ASSERT_TRUE(recorded) << error;
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, d.stream), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(d.stream), cudaSuccess);

  const auto rd = [](const auto* p, size_t count) { return device_read(p, count); };
  const auto qg = rd(d.qg_d, n * 2 * Hq * D), q = rd(d.q_d, n * Hq * D), attn = rd(d.attn_d, n * Hq * D),
             gated = rd(d.attn_gated, n * Hq * D), attn_out = rd(d.attn_out, n * E),
             embed_fc = rd(d.embed_fc, n * E), hidden_fc = rd(d.hidden_fc, n * H * E),
             attn_coef = rd(d.attn_coef, n * H), mlp_coef = rd(d.mlp_coef, n * H), x = rd(d.x_d, n * E),
             logits_r = rd(d.router_logits, n * X), ew = rd(d.expert_w, n * K), expert_out = rd(d.expert_out, n * K * E),
             shared = rd(d.shared_out, n * E), moe = rd(d.moe_out, n * E), streams = rd(d.streams_d, n * H * E),
             fin = rd(d.final_d, n * E), head_logits = rd(d.logits, n * V), act_scales = rd(d.act_scales, n * E / 32),
             probs = rd(d.pick_probs, n);
  const auto eids = rd(d.expert_ids, n * K), picks = rd(d.pick_ids, n);
  const auto act_q8 = rd(d.act_q8, n * E / 32 * 34);
  std::vector<__half> kc(5 * D), vc(5 * D);
  cudaMemcpy(kc.data(), d.kv_state.k_half, kc.size() * 2, cudaMemcpyDeviceToHost);
  cudaMemcpy(vc.data(), d.kv_state.v_half, vc.size() * 2, cudaMemcpyDeviceToHost);

  const auto close = [](double got, double want, double tol) { return std::fabs(got - want) <= tol; };
  int bad = 0;
  const auto check = [&](const char* what, int t, int i, double got, double want, double tol) {
    if (!close(got, want, tol) && bad++ < 8)
      ADD_FAILURE() << what << " row " << t << " [" << i << "]: " << got << " against " << want << " (tolerance " << tol
                    << ")";
  };
  using trevik::kernels::hyper_test::read_model;
  using trevik::kernels::hyper_test::ReadMatrices;
  const auto mats = [&](const std::string& pre, bool inject) {
    return ReadMatrices{rig.bf16[pre + "input_mix_weight_down.weight"], rig.bf16[pre + "input_mix_weight_up.weight"],
                        inject ? rig.bf16[pre + "block_inject_weight.weight"] : std::vector<double>{}};
  };
  for (int t = 0; t < n; ++t) {
    const int pos = 3 + t;
    // The query heads: the q half of each head normed and turned. Tolerances below: the float
    // arithmetic of each step, about ten times what was seen.
    for (int h = 0; h < Hq; ++h) {
      std::vector<double> qh(&qg[(t * Hq + h) * 2 * D], &qg[(t * Hq + h) * 2 * D] + D);
      double ss = 0;
      for (double v : qh) ss += v * v;
      const double inv = 1.0 / std::sqrt(ss / D + 1e-6);
      for (int i = 0; i < D; ++i) qh[i] *= inv * rig.f32["self_attn.q_norm.weight"][i];
      for (int i = 0; i < 32; ++i) {
        const double a = pos * std::pow(1e7, -2.0 * i / 64), a0 = qh[i], a1 = qh[i + 32];
        qh[i] = a0 * std::cos(a) - a1 * std::sin(a);
        qh[i + 32] = a0 * std::sin(a) + a1 * std::cos(a);
      }
      for (int i = 0; i < D; ++i) check("q", t, i, q[(t * Hq + h) * D + i], qh[i], 1e-6 * (1 + std::fabs(qh[i])));
      // Causal softmax attention over the stored cells 0..pos (scale 1/sqrt(D)) in double.
      std::vector<double> w(pos + 1);
      double mx = -1e300, sum = 0;
      for (int c = 0; c <= pos; ++c) {
        double dot = 0;
        for (int i = 0; i < D; ++i) dot += q[(t * Hq + h) * D + i] * static_cast<double>(__half2float(kc[c * D + i]));
        w[c] = dot / std::sqrt(static_cast<double>(D));
        mx = std::max(mx, w[c]);
      }
      for (double& v : w) sum += (v = std::exp(v - mx));
      for (int i = 0; i < D; ++i) {
        double o = 0;
        for (int c = 0; c <= pos; ++c) o += w[c] / sum * __half2float(vc[c * D + i]);
        check("attention", t, i, attn[(t * Hq + h) * D + i], o, 1e-6 * (1 + std::fabs(o)));
        const double gv = attn[(t * Hq + h) * D + i] * sigmoid(qg[(t * Hq + h) * 2 * D + D + i]);
        check("gate", t, i, gated[(t * Hq + h) * D + i], gv, 1e-6 * (1 + std::fabs(gv)));
      }
    }
    std::vector<double> y, mag;
    rig.q8.at("self_attn.o_proj.weight").apply(q81_of(&gated[t * Hq * D], Hq * D), y, mag);
    for (int i = 0; i < E; ++i) check("o_proj", t, i, attn_out[t * E + i], y[i], 1e-6 * mag[i] + 1e-9);
    // The streams: before the layer (hidden_fc + embed_fc), after the attention write, after the
    // MoE write (what the buffer holds at the end).
    std::vector<double> st(H * E), mid(H * E);
    for (int h = 0; h < H; ++h)
      for (int i = 0; i < E; ++i) {
        st[h * E + i] = static_cast<double>(hidden_fc[(t * H + h) * E + i] + embed_fc[t * E + i]);
        mid[h * E + i] = st[h * E + i] + 2 * sigmoid(attn_coef[t * H + h] / H) * attn_out[t * E + i];
        const double end = mid[h * E + i] + 2 * sigmoid(mlp_coef[t * H + h] / H) * moe[t * E + i];
        check("streams", t, h * E + i, streams[(t * H + h) * E + i], end, 1e-6 * (1 + std::fabs(end)));
      }
    const auto mlp = read_model(mid, rig.f32["mlp_hyper_connection.hc_norm.weight"], mats("mlp_hyper_connection.", true),
                                E, H, M, 1e-6);
    for (int i = 0; i < E; ++i) check("mlp read", t, i, x[t * E + i], mlp.layer_in[i], 1e-6 * (1 + std::fabs(mlp.layer_in[i])));
    for (int h = 0; h < H; ++h) check("mlp coefficients", t, h, mlp_coef[t * H + h], mlp.post[h], 1e-6 * (1 + std::fabs(mlp.post[h])));
    // The router: logits of the read row, the top 2 of their softmax, weights renormalised.
    std::vector<double> lg(X);
    for (int e = 0; e < X; ++e) {
      double v = 0, m = 0;
      for (int i = 0; i < E; ++i) v += rig.bf16["mlp.gate.weight"][e * E + i] * x[t * E + i], m += std::fabs(rig.bf16["mlp.gate.weight"][e * E + i] * x[t * E + i]);
      lg[e] = v;
      check("router", t, e, logits_r[t * X + e], v, 1e-6 * m + 1e-9);
    }
    std::vector<int> order(X);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return logits_r[t * X + a] > logits_r[t * X + b]; });
    const double w0 = 1, w1 = std::exp(logits_r[t * X + order[1]] - logits_r[t * X + order[0]]);
    EXPECT_EQ(eids[t * K], order[0]) << t;
    EXPECT_EQ(eids[t * K + 1], order[1]) << t;
    check("expert weight", t, 0, ew[t * K], w0 / (w0 + w1), 1e-7);
    check("expert weight", t, 1, ew[t * K + 1], w1 / (w0 + w1), 1e-7);
    // The routed experts: gate and up rows of the Q8_0 read row, the SwiGLU row as Q8_0 blocks
    // and the down rows over it.
    for (int p = 0; p < K; ++p) {
      const uint8_t* blob = rig.experts.data() + eids[t * K + p] * trevik::kernels::s2_blob_bytes(E, F);
      const int64_t down_codes = 2LL * F * (E / 4), gu_scales = down_codes + static_cast<int64_t>(E) * (F / 4);
      const int64_t down_scales = gu_scales + 2LL * F * (E / 64) * 2;
      std::vector<float> h(F);
      for (int j = 0; j < F; ++j) {
        const auto* sc = reinterpret_cast<const uint16_t*>(blob + gu_scales);
        const double gt = s2_dot(blob + (2LL * j) * (E / 4), sc + (2LL * j) * (E / 64), &act_q8[t * (E / 32) * 34],
                                 &act_scales[t * (E / 32)], E / 32);
        const double up = s2_dot(blob + (2LL * j + 1) * (E / 4), sc + (2LL * j + 1) * (E / 64),
                                 &act_q8[t * (E / 32) * 34], &act_scales[t * (E / 32)], E / 32);
        h[j] = static_cast<float>(gt * sigmoid(gt) * up);
      }
      // The SwiGLU row as Q8_0 blocks (scale max |h| / 127), then the down rows.
      std::vector<double> hq(F), hd(F / 32);
      for (int b = 0; b < F / 32; ++b) {
        float amax = 0;
        for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(h[b * 32 + i]));
        hd[b] = amax / 127.0f;
        for (int i = 0; i < 32; ++i) hq[b * 32 + i] = hd[b] == 0 ? 0 : std::round(h[b * 32 + i] / hd[b]) * hd[b];
      }
      for (int r = 0; r < E; ++r) {
        const uint8_t* codes = blob + down_codes + static_cast<int64_t>(r) * (F / 4);
        const auto* sc = reinterpret_cast<const uint16_t*>(blob + down_scales) + static_cast<int64_t>(r) * (F / 64);
        double o = 0;
        for (int j = 0; j < F; ++j)
          o += ((((codes[j / 4] >> (2 * (j % 4))) & 3)) - 1) * __half2float(__ushort_as_half(sc[j / 64])) * hq[j];
        // The block sums in float (seen: a tenth of this).
        check("routed expert", t, r, expert_out[(t * K + p) * E + r], o, 1e-6 * (1 + std::fabs(o)));
      }
    }
    // The shared expert: gate and up rows of the q8_1 read row, the SwiGLU row in q8_1, the down
    // rows, times the sigmoid of the gate vector's dot with the read row.
    {
      const auto xq = q81_of(&x[t * E], E);
      std::vector<double> gt, up, m1, m2;
      rig.q8.at("mlp.shared_expert.gate_proj.weight").apply(xq, gt, m1);
      rig.q8.at("mlp.shared_expert.up_proj.weight").apply(xq, up, m2);
      std::vector<float> hs(F);
      for (int j = 0; j < F; ++j) hs[j] = static_cast<float>(gt[j] * sigmoid(gt[j]) * up[j]);
      rig.q8.at("mlp.shared_expert.down_proj.weight").apply(q81_of(hs.data(), F), y, mag);
      double gdot = 0;
      for (int i = 0; i < E; ++i) gdot += rig.bf16["mlp.shared_expert_gate.weight"][i] * x[t * E + i];
      for (int i = 0; i < E; ++i)
        check("shared expert", t, i, shared[t * E + i], y[i] * sigmoid(gdot), 1e-6 * mag[i] + 1e-9);
    }
    // The combine of the device's expert rows and shared row.
    for (int i = 0; i < E; ++i) {
      const double want = ew[t * K] * expert_out[t * K * E + i] + ew[t * K + 1] * expert_out[(t * K + 1) * E + i] + shared[t * E + i];
      check("combine", t, i, moe[t * E + i], want, 1e-6 * (1 + std::fabs(want)));
    }
    // The final mixer read of the streams and the head over it.
    std::vector<double> end(&streams[t * H * E], &streams[t * H * E] + H * E);
    const auto mix = read_model(end, rig.f32["hyper_connection_mixer.hc_norm.weight"], mats("hyper_connection_mixer.", false),
                                E, H, M, 1e-6);
    for (int i = 0; i < E; ++i) check("final read", t, i, fin[t * E + i], mix.layer_in[i], 1e-6 * (1 + std::fabs(mix.layer_in[i])));
    head_rows.apply(q81_of(&fin[t * E], E), y, mag);
    int best = 0;
    double mx = -1e300, sum = 0;
    for (int v = 0; v < V; ++v) {
      check("head", t, v, head_logits[t * V + v], y[v], 1e-6 * mag[v] + 1e-9);
      if (head_logits[t * V + v] > mx) mx = head_logits[t * V + v], best = v;
    }
    for (int v = 0; v < V; ++v) sum += std::exp(head_logits[t * V + v] - mx);
    EXPECT_EQ(picks[t], best) << t;
    check("pick probability", t, 0, probs[t], 1 / sum, 1e-7);
  }
  (void)X;
  // The drafts after a window of row 4 alone: its row bound (a second head load keeps the head);
  // the catch-up pass rewrites cell 4 with the same values.
  ASSERT_TRUE(d.load_head(tensors, head, rows_dev + 4 * H * E, error)) << error;
  LayerModel model{rig, table, head_rows, {}, {}};
  const auto hidden = [&](int r) {
    return std::vector<double>(rows.begin() + static_cast<size_t>(r) * H * E, rows.begin() + static_cast<size_t>(r + 1) * H * E);
  };
  // Cells 0..3 as stored (checked above); the model runs the accepted row and the drafts.
  for (int c = 0; c < 4; ++c) {
    model.keys.emplace_back(), model.values.emplace_back();
    for (int i = 0; i < D; ++i) {
      model.keys[c].push_back(__half2float(kc[c * D + i]));
      model.values[c].push_back(__half2float(vc[c * D + i]));
    }
  }
  LayerModel::Out next = model.step(hidden(4), ids[4], 4);  // the accepted row
  EXPECT_EQ(next.pick, picks[1]);
  // Picks of probability near 0.004 score 0.12 each in the continuation table: a threshold of
  // 0.1 keeps drafting after the first draft (0.12) and stops after the second (0.0144), on the
  // card (the conditional graph) and on the host alike.
  d.threshold = 0.1f;
  int32_t drafts[3] = {-9, -9, -9}, count = -1;
  float dprobs[3] = {};
  ASSERT_TRUE(d.draft(1, ids + 4, 4, 0, drafts, error, dprobs, &count)) << error;
  ASSERT_FALSE(d.cond_failed);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(drafts[2], 0);
  EXPECT_EQ(dprobs[2], 0.0f);
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE("draft " + std::to_string(i));
    ASSERT_LT(dprobs[i], 0.3f);  // the table row the threshold above assumes
    if (next.gap < 1e-3) break;  // too close to call in float
    EXPECT_EQ(drafts[i], next.pick);
    EXPECT_NEAR(dprobs[i], next.prob, 5e-5);
    if (drafts[i] != next.pick || i + 1 == count) break;
    next = model.step(next.streams, next.pick, 5 + i);
  }
  // The host copy once the draft returns: the round's logits at slot 0 and the step's at slot 1
  // (the last the card ran, whose logits the draft logits still hold), each pick its best row.
  {
    const std::vector<float> last = rd(d.logits, V);
    EXPECT_TRUE(std::equal(last.begin(), last.end(), d.spec_log_rows + V)) << "the spec_log copy of step 1";
    for (int k = 0; k < 2; ++k) {
      const float* row = d.spec_log_rows + static_cast<size_t>(k) * V;
      EXPECT_EQ(std::max_element(row, row + V) - row, drafts[k]) << "slot " << k;
    }
  }
  const std::vector<int32_t> first(drafts, drafts + 3);
  // The card's test stops after the first draft while the host's would go on: the host sees the
  // next word stay unwritten once the stream is idle.
  d.threshold = 0.5f;
  d.host_threshold = 0.1f;
  ASSERT_TRUE(d.draft(1, ids + 4, 4, 0, drafts, error, dprobs, &count)) << error;
  EXPECT_EQ(count, 1);
  EXPECT_EQ(drafts[0], first[0]);
  // A conditional graph that cannot be instantiated is given up for good, with one warning; the
  // per-step graphs draft the same.
  d.threshold = 0.1f;
  d.host_threshold = -1.0f;
  d.max_drafts = 2;  // another step count: captured anew
  trevik::hostcuda::inject_fault(trevik::hostcuda::FaultSite::graph_instantiate, 1);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(d.draft(1, ids + 4, 4, 0, drafts, error, dprobs, &count)) << error;
  const std::string log = testing::internal::GetCapturedStderr();
  trevik::hostcuda::clear_faults();
  EXPECT_TRUE(d.cond_failed);
  EXPECT_NE(log.find("the conditional draft graph failed ("), std::string::npos) << log;
  EXPECT_NE(log.find("one graph per step from now on"), std::string::npos) << log;
  EXPECT_EQ(std::vector<int32_t>(drafts, drafts + 3), first);
  // So is one whose first step's body is captured into an invalidated capture (the second
  // capture: the round is the first), with the CUDA text in the warning.
  d.cond_failed = false;
  trevik::hostcuda::inject_fault(trevik::hostcuda::FaultSite::capture, 2);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(d.draft(1, ids + 4, 4, 0, drafts, error, dprobs, &count)) << error;
  const std::string body_log = testing::internal::GetCapturedStderr();
  trevik::hostcuda::clear_faults();
  EXPECT_TRUE(d.cond_failed);
  EXPECT_NE(body_log.find("the conditional draft graph failed (operation failed due to a previous "
                          "error during capture"),
            std::string::npos)
      << body_log;
  EXPECT_EQ(std::vector<int32_t>(drafts, drafts + 3), first);
  // A round graph of another window length that cannot be instantiated fails the draft with the
  // capture's text before anything is launched.
  trevik::hostcuda::inject_fault(trevik::hostcuda::FaultSite::graph_instantiate, 1);
  EXPECT_FALSE(d.draft(2, ids + 3, 3, 1, drafts, error, dprobs, &count));
  trevik::hostcuda::clear_faults();
  EXPECT_EQ(error.rfind("mtp: round capture: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("mtp: round capture: ").size()) << error;
  // Nothing launched with the drafts capped to 0; out-of-range arguments.
  d.max_drafts = 0;
  ASSERT_TRUE(d.draft(1, ids + 4, 4, 0, drafts, error, dprobs, &count)) << error;
  EXPECT_EQ(count, 0);
  EXPECT_EQ(std::vector<int32_t>(drafts, drafts + 3), (std::vector<int32_t>{0, 0, 0}));
  EXPECT_FALSE(d.draft(5, ids, 3, 0, drafts, error));
  EXPECT_EQ(error, "mtp: draft arguments out of range");
  cudaGraphExecDestroy(exec);
  cudaGraphDestroy(graph);
  d.release();
  state.release_layers();
  cudaFree(block);
  cudaFree(rows_dev);
  emb.release();
  head.release();
  pack::Hc8Table::install({});
}


// The MTP drafter behind the decode loop's interface: attached to an engine it reads the last
// stage's window rows; a prompt read as one window goes through the prompt pass, a decode window
// through the draft's round, and the drafts follow the last kept row at its position, each row
// paired with the token after it. Checked against the double model run over the same rows
// (picks where the top two logits lie 1e-3 apart or more, probabilities to 5e-5 as above); a
// window that does not start where the kept rows end, or keeps no row, is refused; rows bound
// anew are read by the graphs recorded again.
TEST(MtpWindowDrafter, DraftsFollowTheEnginesRowsAndItsKeptRows) {
  pack::HcFp8Table::clear();
  NativeGeometryScope geometry(1);
  LayerRig rig;
  constexpr int E = LayerRig::E, H = LayerRig::H, V = LayerRig::V, K = 2;
  Q80Rows table(E, V, rig.rng), head_rows(E, V, rig.rng);
  q4::NativeEmbedding emb;
  ASSERT_EQ(cudaMalloc(&emb.table_dev, table.bytes.size()), cudaSuccess);
  cudaMemcpy(emb.table_dev, table.bytes.data(), table.bytes.size(), cudaMemcpyHostToDevice);
  emb.bytes = table.bytes.size(), emb.row_bytes = E / 32 * 34, emb.n_embd = E, emb.rows = V, emb.type = 8;
  q4::NativeHead head;
  ASSERT_EQ(cudaMalloc(&head.weights, head_rows.bytes.size()), cudaSuccess);
  cudaMemcpy(head.weights, head_rows.bytes.data(), head_rows.bytes.size(), cudaMemcpyHostToDevice);
  head.bytes = head_rows.bytes.size(), head.n_embd = E, head.n_vocab = V, head.type = 8;
  pack::TensorMap tensors;
  tensors.emplace("output.weight", pack::TensorInfo{"output.weight", 8, {E, V}, 0, 0});
  q4::NativeState state;
  void* block = nullptr;
  ASSERT_EQ(cudaMalloc(&block, q4::native_session_bytes(rig.g, 64, K, 3, 4)), cudaSuccess);
  ASSERT_GT(q4::NativeState::carve(rig.g, 64, K, block, state, 3, 4), 0u);
  q4::MtpDrafter d;
  trevik::core::LoadPlan plan;
  std::string error;
  ASSERT_TRUE(d.init(rig.pk.sections, rig.g, state, 4, plan, error)) << error;
  ASSERT_TRUE(trevik::pack::WeightLoader::create(2)->execute(plan, error)) << error;
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  d.embedding = &emb;

  // The engine's last stage as the drafter sees it: its geometry and its window rows.
  float* rows_dev = nullptr;
  ASSERT_EQ(cudaMalloc(&rows_dev, 4 * H * E * 4), cudaSuccess);
  q4::VerifyEngine engine;
  engine.geometry = rig.g;
  engine.pieces.hc_rows = rows_dev;
  q4::MtpWindowDrafter wd(d);
  EXPECT_FALSE(wd.attach(engine, error));
  EXPECT_EQ(error, "mtp: the draft head is not loaded");
  ASSERT_TRUE(d.load_head(tensors, head, nullptr, error)) << error;
  engine.geometry.hc_count = H + 1;
  EXPECT_FALSE(wd.attach(engine, error));
  EXPECT_EQ(error, "mtp: the engine's window rows are not the draft layer's width");
  engine.geometry.hc_count = H;
  ASSERT_TRUE(wd.attach(engine, error)) << error;
  EXPECT_EQ(d.rows_src, rows_dev);

  LayerModel model{rig, table, head_rows, {}, {}};
  const auto random_rows = [&](int n) {
    std::vector<float> r(static_cast<size_t>(n) * H * E);
    for (float& f : r) f = rig.u(rig.rng);
    cudaMemcpy(rows_dev, r.data(), r.size() * 4, cudaMemcpyHostToDevice);
    return r;
  };
  const auto row = [&](const std::vector<float>& r, int i) {
    return std::vector<double>(r.begin() + static_cast<size_t>(i) * H * E, r.begin() + static_cast<size_t>(i + 1) * H * E);
  };
  // A prompt of four tokens read as one window of three rows (the fourth starts the next one).
  const int32_t prompt[4] = {7, 300, 42, 511};
  const std::vector<float> prompt_rows = random_rows(3);
  wd.start(0);
  ASSERT_TRUE(wd.keep(q4::WindowResult{prompt, prompt + 1, 3, 3, 0}, error)) << error;
  EXPECT_EQ(wd.kept_end(), 3);
  for (int r = 0; r < 3; ++r) model.step(row(prompt_rows, r), prompt[r + 1], r);

  // A window of two rows at position 3 whose draft was wrong: row 0 kept, its greedy id 99 the
  // token that follows. One draft asked for: the draft runs no more steps (threshold 0 would
  // keep drafting up to the drafter's two).
  const std::vector<float> window_rows = random_rows(2);
  const int32_t window_ids[2] = {511, 12}, greedy[2] = {99, 250};
  const q4::WindowResult w{window_ids, greedy, 2, 1, 3};
  d.threshold = 0.0f;
  d.max_drafts = 2;
  int32_t drafts[4] = {-9, -9, -9, -9}, count = -1;
  ASSERT_TRUE(wd.after_window(w, 1, drafts, count, error)) << error;
  EXPECT_EQ(count, 1);
  EXPECT_EQ(drafts[1], -9) << "only the drafts asked for are written";
  EXPECT_EQ(wd.kept_end(), 4);
  LayerModel::Out step = model.step(row(window_rows, 0), greedy[0], 3);
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE("draft " + std::to_string(i));
    if (step.gap < 1e-3) break;  // too close to call in float
    EXPECT_EQ(drafts[i], step.pick);
    if (drafts[i] != step.pick) break;
    step = model.step(step.streams, step.pick, 4 + i);
  }
  const int32_t first = drafts[0];

  // Refusals: the window must start where the kept rows end and keep a row.
  EXPECT_FALSE(wd.after_window(q4::WindowResult{window_ids, greedy, 2, 1, 7}, 2, drafts, count, error));
  EXPECT_EQ(error, "qwen4exp: drafts after a window the session did not keep");
  EXPECT_EQ(count, 0);
  wd.start(3);
  EXPECT_FALSE(wd.after_window(q4::WindowResult{window_ids, greedy, 2, 0, 3}, 2, drafts, count, error));
  EXPECT_EQ(error, "qwen4exp: a window result without its rows (0 kept of 2)");

  // No per-layer-embedding binding: nothing read ahead.
  EXPECT_TRUE(d.ple_ahead.empty());

  // Another engine buffer holding the same rows, the old one cleared: the round graphs are given
  // up and recorded over the new rows, which give the same drafts. This time the session's
  // per-layer embeddings are bound (a small table in memory; the other views only need to be
  // set): the draft reads ahead the keys of the token the next window starts with and of each
  // draft the continuation test keeps, each from the two tokens before it.
  namespace ngram = trevik::ngram;
  ngram::PleHash hash;
  hash.multipliers[0] = 0x9E3779B97F4A7C15ull, hash.multipliers[1] = 0xC2B2AE3D27D4EB4Full;
  hash.multipliers[2] = 0x165667B19E3779F9ull;
  uint64_t table_rows = 0;
  for (int h = 0; h < 16; ++h) {
    hash.head_vocab_sizes[h] = 17 + 3 * h, hash.head_offsets[h] = table_rows;
    table_rows += hash.head_vocab_sizes[h];
  }
  hash.eos_token_id = 2;
  ple_test::GgufWriter writer;
  ple_test::Tensor ple_rows{"per_layer_token_embd.weight", {128, table_rows}, 8, std::vector<uint8_t>(table_rows * 136)};
  ngram::PleTable ple;
  ngram::PleOpenOptions options;
  options.hash = hash;
  ASSERT_TRUE(ple.open(writer.write("ple.gguf", {}, {ple_rows}), error, options)) << error;
  q4::NativeState solo;
  int32_t word = 0;
  float view = 0;
  solo.ple_table = &ple;
  solo.ple_state_view = solo.ple_row = &view;
  solo.ple_work = &view;
  solo.ple_source = solo.ple_value = solo.ple_norm_key = solo.ple_norm_query = &view;
  solo.ple_norm_conv = solo.ple_conv1d = solo.ple_table_vram = &view;
  solo.hist_word_ptr = solo.token_hist_ptr = &word;
  solo.ple_params = hash;
  solo.token_hist = {prompt[2], window_ids[0]};  // the last two kept tokens
  ASSERT_TRUE(solo.ple_bound());
  d.solo_state = &solo;
  float* other_rows = nullptr;
  ASSERT_EQ(cudaMalloc(&other_rows, 4 * H * E * 4), cudaSuccess);
  cudaMemcpy(other_rows, rows_dev, 2 * H * E * 4, cudaMemcpyDeviceToDevice);
  cudaMemset(rows_dev, 0, 4 * H * E * 4);
  engine.pieces.hc_rows = other_rows;
  ASSERT_TRUE(wd.attach(engine, error)) << error;
  EXPECT_EQ(d.rows_src, other_rows);
  EXPECT_EQ(d.round_graphs[0][2], nullptr);
  EXPECT_EQ(d.cond_graphs[0][2], nullptr);
  wd.start(3);
  ASSERT_TRUE(wd.after_window(w, 2, drafts, count, error)) << error;
  ASSERT_EQ(count, 2);
  EXPECT_EQ(drafts[0], first);
  {
    const int32_t tokens[3] = {greedy[0], drafts[0], drafts[1]};
    const int32_t pairs[6] = {prompt[2], window_ids[0], window_ids[0], greedy[0], greedy[0], drafts[0]};
    ngram::PleRowKey want[3];
    ngram::ple_hash_rows(tokens, pairs, 3, hash, want);
    ASSERT_EQ(d.ple_ahead.size(), 3u);  // threshold 0: the last draft is kept too
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(std::memcmp(d.ple_ahead[static_cast<size_t>(i)].rows, want[i].rows, sizeof want[i].rows), 0) << i;
  }
  d.solo_state = nullptr;

  engine.pieces.hc_rows = nullptr;
  d.release();
  state.release_layers();
  cudaFree(block);
  cudaFree(rows_dev);
  cudaFree(other_rows);
  emb.release();
  head.release();
  pack::Hc8Table::install({});
}
