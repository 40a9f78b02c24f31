// The glm5next pack readers: the geometry and tables of a built pack, the expert layout and
// drafter pool index lines, and the meta refusals in the order they are checked.
#include "models/glm5next/pack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "glm5next_fixture.h"

namespace trevik::test {
namespace {

using models::glm5next::GlmExpertLayer;
using models::glm5next::GlmPack;

using Geometry = std::vector<std::pair<std::string, std::string>>;

// Builds packs with one chosen property or fault, writes them out and checks what the readers
// return or the exact message they refuse with. GlmPack::read takes in a whole pack, while
// read_expert_layout and read_pool_index are also called directly on extra sections, so that one
// written pack serves a whole table of cases. Most tables give the expected text without the part
// that varies, the section name or the path, and the loop puts it in. A reader that succeeds must
// leave its message empty.
TEST_F(GlmTest, ReadsTheBuiltPack) {
  const GlmShape shape;
  const std::string path = write(glm_pack_spec(shape), "p.trevik");
  GlmPack pack;
  std::string error;
  ASSERT_TRUE(GlmPack::read(path, pack, error)) << error;
  const auto& g = pack.geometry;
  EXPECT_EQ(g.block_count, 5);
  // The next-n block counts in block_count and in the kind list but not in main_layers, hence 5
  // kinds for 4 main layers.
  EXPECT_EQ(g.main_layers(), 4);
  EXPECT_EQ(g.layer_kinds, (std::vector<int32_t>{0, 1, 0, 1, 1}));
  EXPECT_EQ(g.kv_lora_rank, 512);
  EXPECT_EQ(g.indexer_top_k, 8);
  EXPECT_EQ(g.kda_gate_lower_bound, -5.0f);
  EXPECT_EQ(g.norm_epsilon, 1e-5f);  // absent: the default
  EXPECT_TRUE(g.index_share_mtp);    // absent: the default
  EXPECT_EQ(g.expert_shared_ff, 0);
  EXPECT_TRUE(g.swiglu_clamp_exp.empty());
  // Layer 0 has no experts: its entry is zero; layers 1 to 3 follow each other.
  const uint64_t blob = glm_expert_blob(shape);
  ASSERT_EQ(pack.expert_layout.size(), 4u);
  EXPECT_EQ(pack.expert_layout[0].blob_bytes, 0u);
  // The offsets are relative to the experts section and packed without gaps: with 32 experts a
  // layer, layers 1, 2 and 3 start 0, 32 and 64 blobs in.
  for (int l = 1; l < 4; ++l) {
    EXPECT_EQ(pack.expert_layout[l].gate_up_type, 8);
    EXPECT_EQ(pack.expert_layout[l].offset, (l - 1) * 32 * blob);
    EXPECT_EQ(pack.expert_layout[l].blob_bytes, blob);
  }
  // The drafter's layout is indexed by the pack's block number, so it needs five entries to reach
  // block 4.
  ASSERT_EQ(pack.drafter_layout.size(), 5u);
  EXPECT_EQ(pack.drafter_layout[4].blob_bytes, blob);
  EXPECT_FALSE(pack.experts.empty());
  EXPECT_FALSE(pack.mtp_experts.empty());
  // The pool rows lie inside "mtp/dense" and carry their two-dimensional shape.
  const auto* dense = pack.file.find_entry("mtp/dense");
  ASSERT_NE(dense, nullptr);
  const auto pooled = glm_pool_tensors(shape);
  ASSERT_EQ(pack.pool.size(), pooled.size());
  // Offsets in the pool table count from the start of the file. The walk begins at the section and
  // moves on by each tensor's bytes, so a gap or another order would show at the first row it
  // touches.
  uint64_t at = dense->offset;
  for (const auto& [name, floats] : pooled) {
    ASSERT_EQ(pack.pool.count(name), 1u) << name;
    const pack::TensorInfo& t = pack.pool.at(name);
    EXPECT_EQ(t.type, 0u);
    EXPECT_EQ(t.shape, (std::vector<uint64_t>{floats, 1}));
    EXPECT_EQ(t.offset, at);
    EXPECT_EQ(t.bytes, floats * 4);
    at += floats * 4;
  }
  // The pool and the main table are looked up separately: the norm is found only in the pool,
  // while the block's eh_proj lies in the main table.
  ASSERT_NE(pack.find_pool_tensor(4, "nextn.enorm.weight"), nullptr);
  EXPECT_EQ(pack.find_block_tensor(4, "nextn.enorm.weight"), nullptr);
  ASSERT_NE(pack.find_block_tensor(4, "nextn.eh_proj.weight"), nullptr);
  // Q8_0 blocks are 34 bytes: the place rounds the blob up to a multiple of 16 x 17.
  EXPECT_EQ(pack.expert_stride(), (blob + 271) / 272 * 272);
}

// A kind list longer than the parsed meta keeps is read in full from the meta's text; so is a
// clamp list.
TEST_F(GlmTest, LongListsOfTheGeometry) {
  GlmShape shape;
  // The list is set to 70 kinds alternating 0 and 1, so a cut or shifted list would not equal the
  // shape's own.
  shape.kinds.assign(70, 0);
  for (size_t i = 1; i < 70; i += 2) shape.kinds[i] = 1;
  shape.leading_dense = 69;  // no routed experts: a small pack
  pg::PackSpec spec = glm_pack_spec(shape);
  Geometry g = glm_geometry(shape);
  std::string clamps = "[";
  // Builds 0.5, 1.5 up to 69.5, values a float holds exactly, so the comparison below can be exact
  // and each position has a value of its own.
  for (int i = 0; i < 70; ++i) clamps += (i ? "," : "") + std::to_string(i) + ".5";
  glm_geometry_set(g, "swiglu_clamp_exp", clamps + "]");
  glm_set_geometry(spec, g);
  GlmPack pack;
  std::string error;
  ASSERT_TRUE(GlmPack::read(write(spec, "long.trevik"), pack, error)) << error;
  EXPECT_EQ(pack.geometry.layer_kinds, shape.kinds);
  ASSERT_EQ(pack.geometry.swiglu_clamp_exp.size(), 70u);
  EXPECT_EQ(pack.geometry.clamp_exp(69), 69.5f);
  // An index past the end of the list gives 0 rather than reading outside it.
  EXPECT_EQ(pack.geometry.clamp_exp(70), 0.0f);
  EXPECT_TRUE(pack.expert_layout.empty());
}

// In error, a leading "t:" stands for the section name, which is known only once the case has its
// number. entries lists the result by layer number, with empty entries for layers that have no
// line.
struct LayoutCase {
  const char* name;
  std::string text;
  int32_t layers;
  int32_t experts;
  std::string error;                    // empty: read
  std::vector<GlmExpertLayer> entries;  // when read
};

TEST_F(GlmTest, ExpertLayoutLines) {
  // Without a version line a row has five fields: layer, gate/up type, down type, offset, blob
  // bytes. Version 7 adds the up type as a sixth, which must equal the gate type. The result is as
  // long as the highest layer plus one, so a single line for layer 3 gives four entries. In the
  // case with gaps, comments, blank lines and carriage returns are passed over, and the second
  // line for layer 3 replaces the first.
  const std::vector<LayoutCase> cases = {
      {"no version line: five fields", "3 12 14 100 7\n", 48, 32, "", {{}, {}, {}, {12, 14, 100, 7}}},
      {"v7 needs the up type", "# experts v7\n3 12 12 100 7\n", 48, 32, "t: bad line '3 12 12 100 7'", {}},
      {"v7 gate and up differ",
       "# experts v7\n3 12 14 100 7 13\n",
       48,
       32,
       "t: layer 3's gate and up differ in type",
       {}},
      {"a layer past the stack", "60 12 14 0 7\n", 48, 32, "t: bad line '60 12 14 0 7'", {}},
      {"a negative offset", "2 12 14 -1 7\n", 48, 32, "t: bad line '2 12 14 -1 7'", {}},
      {"a word for a number", "2 12 x 0 7\n", 48, 32, "t: bad line '2 12 x 0 7'", {}},
      {"F32 gate/up",
       "3 0 12 0 7\n",
       48,
       32,
       "t: layer 3's experts are F32 (gate/up) and Q4_K (down); glm5next computes them in their packed "
       "formats",
       {}},
      {"no expert count",
       "3 12 14 0 7\n",
       48,
       0,
       "t: the layout has experts but the geometry has no expert count",
       {}},
      {"gaps and a later line",
       "# a comment\n\r\n3 12 14 0 7\r\n5 12 14 9 7\n3 13 14 1 8\n",
       48,
       32,
       "",
       {{}, {}, {}, {13, 14, 1, 8}, {}, {12, 14, 9, 7}}},
      {"no data line", "# experts v7\n", 48, 32, "", {}},
  };
  pg::PackSpec spec = glm_pack_spec(GlmShape{});
  // Each text becomes a section of its own, t0, t1 and so on, and the pack must still read in full
  // with these extra sections in it.
  for (size_t i = 0; i < cases.size(); ++i) glm_set_section(spec, "t" + std::to_string(i), cases[i].text);
  const std::string path = write(spec, "p.trevik");
  GlmPack pack;
  std::string error;
  ASSERT_TRUE(GlmPack::read(path, pack, error)) << error;
  for (size_t i = 0; i < cases.size(); ++i) {
    const LayoutCase& c = cases[i];
    std::vector<GlmExpertLayer> out;
    std::string why;
    const std::string section = "t" + std::to_string(i);
    const bool ok = pack.read_expert_layout(section, c.layers, c.experts, out, why);
    std::string want = c.error;
    // substr(1) keeps the colon, so for case 1 "t: bad line" becomes "t1: bad line".
    if (want.rfind("t:", 0) == 0) want = section + want.substr(1);
    EXPECT_EQ(ok, c.error.empty()) << c.name;
    EXPECT_EQ(why, want) << c.name;
    // After a refusal only the message matters; what is left in out is not looked at.
    if (!ok) continue;
    ASSERT_EQ(out.size(), c.entries.size()) << c.name;
    for (size_t l = 0; l < out.size(); ++l) {
      EXPECT_EQ(out[l].gate_up_type, c.entries[l].gate_up_type) << c.name << l;
      EXPECT_EQ(out[l].down_type, c.entries[l].down_type) << c.name << l;
      EXPECT_EQ(out[l].offset, c.entries[l].offset) << c.name << l;
      EXPECT_EQ(out[l].blob_bytes, c.entries[l].blob_bytes) << c.name << l;
    }
  }
  std::vector<GlmExpertLayer> out;
  // A section that is not in the pack is a failure with a message, unlike a section without data
  // lines, which reads as an empty layout.
  EXPECT_FALSE(pack.read_expert_layout("nosuch", 48, 32, out, error));
  EXPECT_FALSE(error.empty());
}

// entries is the size of the resulting table and is compared only for a case that reads; the
// refused cases leave it at 0.
struct IndexCase {
  const char* name;
  std::string rows;  // after the version and header lines unless the text says otherwise
  std::string error;
  size_t entries = 0;
};

TEST_F(GlmTest, PoolIndexLines) {
  const GlmShape shape;
  pg::PackSpec spec = glm_pack_spec(shape);
  // A pool of 64 bytes with rows of our own.
  for (auto& [name, bytes] : spec.sections)
    if (name == "mtp/dense") bytes.assign(64, 1);
  // Ends just before the tensor count, so each case adds its own count and its rows.
  const std::string head = "# dense index v3\n# align 16 pool 64 tensors ";
  const std::string max = std::to_string(UINT64_MAX);
  // In a row the third field is the kind, then come offset and byte count, and the eighth field is
  // the first dimension. Kind 2 is kept, kind 0 is counted by the header but left out of the
  // table, and kind 1 is refused. A first dimension of 0 gets the same message as a range past the
  // pool, although 0 + 16 fits in 64. For the range itself, 60 + 16 = 76 is past the end.
  const std::vector<IndexCase> cases = {
      {"two rows, one not a pool tensor", head + "2\na 0 2 0 16 0 0 4 0 0 0 0\nb 0 0 16 16 0 0 4 0 0 0 0\n",
       "", 1},
      {"no version line", "# align 16 pool 64 tensors 1\na 0 2 0 16 0 0 4 0 0 0 0\n",
       "i: index version 0, expected 3"},
      {"no header", "# dense index v3\na 0 2 0 16 0 0 4 0 0 0 0\n",
       "i: the header names -1 tensors, the index holds 1"},
      {"pool bytes disagree", "# dense index v3\n# align 16 pool 60 tensors 0\n",
       "i: the index counts 60 pool bytes, the mtp/dense section holds 64"},
      {"a bad header", "# align 16 pool 64 rows 1\n", "i: bad header '# align 16 pool 64 rows 1'"},
      {"a short row", head + "1\na 0 2 0 16\n", "i: bad row 'a 0 2 0 16'"},
      {"first dimension 0", head + "1\na 0 2 0 16 0 0 0 0 0 0 0\n",
       "i: a (0 +16) lies outside the mtp/dense section's 64 bytes"},
      {"past the pool", head + "1\na 0 2 60 16 0 0 4 0 0 0 0\n",
       "i: a (60 +16) lies outside the mtp/dense section's 64 bytes"},
      // offset + bytes wraps to 15: still outside.
      {"a wrapping sum", head + "1\na 0 2 16 " + max + " 0 0 4 0 0 0 0\n",
       "i: a (16 +" + max + ") lies outside the mtp/dense section's 64 bytes"},
      {"another kind", head + "1\na 0 1 0 16 0 0 4 0 0 0 0\n",
       "i: a is pool kind 1; glm5next reads the drafter's pool tensors as fp32 rows"},
  };
  for (size_t i = 0; i < cases.size(); ++i) glm_set_section(spec, "i" + std::to_string(i), cases[i].rows);
  const std::string path = write(spec, "p.trevik");
  GlmPack pack;
  std::string error;
  // The builder's own index no longer matches the pool; read the tables by hand.
  ASSERT_TRUE(pack.file.open(path, error) && pack.file.load_meta(error)) << error;
  // The base for the offset check below: a row's offset is relative to the pool, while the table
  // holds the position in the file.
  const uint64_t pool_at = pack.file.find_entry("mtp/dense")->offset;
  for (size_t i = 0; i < cases.size(); ++i) {
    const IndexCase& c = cases[i];
    const std::string section = "i" + std::to_string(i);
    pack::TensorMap out;
    std::string why;
    const bool ok = pack.read_pool_index(section, "mtp/dense", out, why);
    std::string want = c.error;
    // Puts the real section name in place of the leading "i", so "i: bad row" is compared as "i5:
    // bad row" for case 5.
    if (want.rfind("i:", 0) == 0) want = section + want.substr(1);
    EXPECT_EQ(ok, c.error.empty()) << c.name;
    EXPECT_EQ(why, want) << c.name;
    if (ok) {
      // The one case that reads has two rows and one entry, which shows that the row of kind 0 was
      // left out.
      ASSERT_EQ(out.size(), c.entries) << c.name;
      EXPECT_EQ(out.at("a").offset, pool_at);
      EXPECT_EQ(out.at("a").shape, std::vector<uint64_t>{4});  // second dimension 0: one dimension
    }
  }
  pack::TensorMap out;
  // The index section i0 exists here and only the pool is missing, so the message has to name
  // both.
  EXPECT_FALSE(pack.read_pool_index("i0", "nopool", out, error));
  EXPECT_EQ(error, "nopool: the pack holds i0, but no pool for it to point at");
}

// One edit and the message it must cause; an empty error means that the pack still reads. The edit
// gets both the geometry and the spec, since some faults lie in sections or in other members of
// the meta.
struct MetaCase {
  const char* name;
  std::function<void(Geometry&, pg::PackSpec&)> edit;
  std::string error;  // after the path; "=" + text: the whole message
};

TEST_F(GlmTest, MetaRefusalsInOrder) {
  const GlmShape shape;
  // Adapts an edit of the geometry alone to the two-argument form. f is captured by value because
  // the returned function runs later, in the loop.
  const auto geo = [](std::function<void(Geometry&)> f) { return [f](Geometry& g, pg::PackSpec&) { f(g); }; };
  const auto set = [&](const std::string& k, const std::string& v) {
    // k and v are copied into the edit: they refer to temporaries that are gone by the time the
    // loop calls it.
    return geo([k, v](Geometry& g) { glm_geometry_set(g, k, v); });
  };
  const std::vector<MetaCase> cases = {
      {"as built", set("attention.indexer.top_k", "8"), ""},
      {"two members missing", geo([](Geometry& g) {
         // The members are dropped in one order and reported in the other, so the message follows
         // the reader's own order of checks.
         glm_geometry_drop(g, "kda.head_dim");
         glm_geometry_drop(g, "vocab_size");
       }),
       ": meta.geometry lacks vocab_size, kda.head_dim"},
      {"a text for a number", set("context_length", "\"4k\""), ": meta.geometry lacks context_length"},
      {"the kinds as a number", set("attention.head_count_kv", "1"),
       ": meta.geometry lacks attention.head_count_kv"},
      {"a clamp list one short", set("swiglu_clamp_exp", "[1,2,3,4]"),
       "=meta.geometry: swiglu_clamp_exp wants exactly 5 values"},
      {"a clamp list of the blocks", set("swiglu_clamp_shexp", "[1,2,3,4,\"x\"]"), ""},
      {"vocabulary disagrees", set("vocab_size", "500"),
       ": geometry vocab_size 500 disagrees with the vocabulary's 512 tokens"},
      {"kinds shorter than the blocks", set("attention.head_count_kv", "[0,1,0,1]"),
       ": meta.geometry is incomplete (block_count / embedding_length / attention.head_count_kv)"},
      {"block_count 5.9 reads as 5", set("block_count", "5.9"), ""},
      {"gating", set("expert_gating_func", "1"),
       ": expert_gating_func is 1; glm5next routes with the sigmoid gate (2)"},
      {"gating as a text", set("expert_gating_func", "\"sigmoid\""), ""},
      {"weights not renormalised", set("expert_weights_norm", "false"),
       ": expert_weights_norm is false; glm5next renormalises the chosen experts' weights"},
      {"rotary 0", set("rope.dimension_count", "0"), ""},
      {"rotary 64", set("rope.dimension_count", "64"),
       ": rope.dimension_count is 64; glm5next's MLA heads carry no rotary part"},
      {"groups", set("expert_group_used_count", "4"),
       ": expert_group_used_count is 4; glm5next selects its experts across all of them at once"},
      {"arch with a hyphen",
       [](Geometry&, pg::PackSpec& s) {
         for (auto& [n, json] : s.meta_members)
           if (n == "arch") json = "\"glm5-next\"";
       },
       ": not a glm5next pack"},
      {"mtp/experts alone", [](Geometry&, pg::PackSpec& s) { glm_drop_section(s, "mtp/dense"); },
       ": the pack carries mtp/experts but no mtp/dense"},
      {"no drafter pool",
       [](Geometry&, pg::PackSpec& s) {
         // With all four sections gone the pack is a plain one without a drafter pool and reads;
         // dropping only mtp/dense, as in the case before, leaves experts without their pool and
         // is refused.
         for (const char* n : {"mtp/dense", "mtp/experts", "mtp/dense.index", "mtp/experts.layout"})
           glm_drop_section(s, n);
       },
       ""},
      {"no expert layout", [](Geometry&, pg::PackSpec& s) { glm_drop_section(s, "experts.layout"); }, "?"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const MetaCase& c = cases[i];
    pg::PackSpec spec = glm_pack_spec(shape);
    Geometry g = glm_geometry(shape);
    c.edit(g, spec);
    // The geometry is put back after the edit, since the edit worked on a copy. Changes a case
    // made to other members or sections of the spec stay as they are.
    glm_set_geometry(spec, g);
    const std::string path = write(spec, "m" + std::to_string(i) + ".trevik");
    GlmPack pack;
    std::string error;
    const bool ok = GlmPack::read(path, pack, error);
    EXPECT_EQ(ok, c.error.empty()) << c.name << ": " << error;
    if (c.error == "?") {
      EXPECT_FALSE(error.empty()) << c.name;
    } else if (!c.error.empty()) {
      // Messages normally begin with the pack's path. The "=" form is for the one that does not:
      // the short clamp list is reported as "meta.geometry: ..." with nothing before it.
      EXPECT_EQ(error, c.error[0] == '=' ? c.error.substr(1) : path + c.error) << c.name;
    }
    if (std::string(c.name) == "a clamp list of the blocks") {
      // The text "x" in fifth place reads as 0 and the pack is still accepted: the length of the
      // list is checked, not the type of each value.
      EXPECT_EQ(pack.geometry.swiglu_clamp_shexp, (std::vector<float>{1, 2, 3, 4, 0}));
    }
  }
}

TEST_F(GlmTest, ATensorWithoutAnOffsetOrItsSection) {
  pg::PackSpec spec = glm_pack_spec(GlmShape{});
  pg::WriteResult written;
  // This first write is only there to get the builder's meta text in written, which the cases
  // below then alter.
  const std::string first = write(spec, "a.trevik", &written);
  for (const auto& [from, to, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"\"output_norm.weight\":{\"type_id\":0,",
            "\"output_norm.weight\":{\"type_id\":0,\"section\":\"nosuch\",",
            ": tensor output_norm.weight names a missing section nosuch"},
           {"\"output_norm.weight\":{\"type_id\":0,\"type\":\"F32\",\"shape\":[256],\"offset\":",
            "\"output_norm.weight\":{\"type_id\":0,\"type\":\"F32\",\"shape\":[256],\"at\":",
            ": tensor output_norm.weight has no offset"}}) {
    // Each case starts from the untouched text, so the first edit is not carried into the second.
    std::string meta = written.meta_text;
    const size_t at = meta.find(from);
    // The search text must match the builder's output to the letter. Without this check a change
    // in how the meta is written would make replace throw instead of naming the text that was not
    // found.
    ASSERT_NE(at, std::string::npos) << from;
    meta.replace(at, from.size(), to);
    // Makes the next write use the altered text as the meta, while the sections still come from
    // the spec.
    spec.faults.meta_text = meta;
    const std::string path = write(spec, "b.trevik");
    GlmPack pack;
    std::string error;
    EXPECT_FALSE(GlmPack::read(path, pack, error));
    EXPECT_EQ(error, path + want);
  }
}

// The packgen example describes the builder's model without the drafter's pool.
TEST_F(GlmTest, TheExampleDescriptionReads) {
  // The examples lie outside the test data, so the path goes three levels up from the data
  // directory and down again from there.
  const std::filesystem::path root =
      std::filesystem::path(TREVIK_TEST_DATA_DIR).parent_path().parent_path().parent_path();
  std::ifstream in(root / "tools/packgen/examples/glm5next-tiny.txt");
  ASSERT_TRUE(in.good());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  pg::PackSpec spec;
  std::string error;
  ASSERT_TRUE(pg::parse_description(text, spec, error)) << error;
  GlmPack example, built;
  ASSERT_TRUE(GlmPack::read(write(spec, "example.trevik"), example, error)) << error;
  GlmShape shape;
  // The example has no drafter pool, so the built pack is made without one as well; otherwise the
  // two could not be compared table by table.
  shape.drafter_pool = false;
  ASSERT_TRUE(GlmPack::read(write(glm_pack_spec(shape), "built.trevik"), built, error)) << error;
  EXPECT_EQ(glm_geometry(shape).size(), 31u);
  const auto& a = example.geometry;
  const auto& b = built.geometry;
  EXPECT_EQ(a.block_count, b.block_count);
  EXPECT_EQ(a.layer_kinds, b.layer_kinds);
  EXPECT_EQ(a.embedding_length, b.embedding_length);
  EXPECT_EQ(a.vocab_size, b.vocab_size);
  EXPECT_EQ(a.indexer_top_k, b.indexer_top_k);
  EXPECT_EQ(a.expert_ff, b.expert_ff);
  // Asserted, not just expected, because the loop indexes both layouts by the same number.
  ASSERT_EQ(example.expert_layout.size(), built.expert_layout.size());
  for (size_t l = 0; l < built.expert_layout.size(); ++l) {
    EXPECT_EQ(example.expert_layout[l].blob_bytes, built.expert_layout[l].blob_bytes) << l;
    EXPECT_EQ(example.expert_layout[l].offset, built.expert_layout[l].offset) << l;
  }
  // Without a pool, the example's table holds the next-n block's fp32 rows as well.
  EXPECT_EQ(example.tensors.size(), built.tensors.size() + glm_pool_tensors(shape).size());
  // Accounts for the surplus in the count above by name: each pool tensor must be in the example's
  // main table, with 4 bytes for each float.
  for (const auto& [name, floats] : glm_pool_tensors(shape)) {
    ASSERT_EQ(example.tensors.count(name), 1u) << name;
    EXPECT_EQ(example.tensors.at(name).bytes, floats * 4) << name;
  }
  for (const auto& [name, t] : built.tensors) {
    ASSERT_EQ(example.tensors.count(name), 1u) << name;
    EXPECT_EQ(example.tensors.at(name).shape, t.shape) << name;
    EXPECT_EQ(example.tensors.at(name).type, t.type) << name;
  }
  EXPECT_TRUE(example.pool.empty());
}

}  // namespace
}  // namespace trevik::test
