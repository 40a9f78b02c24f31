// The gemma4 pack meta: the hyper-parameters and per-layer geometry read from a built pack, and
// every refusal of the read in its order, with its exact text.
#include <gtest/gtest.h>

#include <functional>

#include "../support/temp_tree.h"
#include "models/gemma4/pack_meta.h"
#include "tests/support/gemma4/gemma4_pack.h"

namespace trevik::test {
namespace {

namespace pg = tools::packgen;
using models::gemma4::Gemma4Pack;

// Builds small gemma4 packs from a description, writes them to a temporary tree and checks what
// `Gemma4Pack::read` takes from them or how it refuses them. A test starts from a `Gemma4Shape`,
// turns it into a `PackSpec`, may damage that description, and hands it to `read`, which does both
// the writing and the reading. An empty return means the pack was accepted, so a test compares the
// result with "" or with the whole refusal text. Most refusals begin with the pack's path, which
// `path` gives for the same name.
class Gemma4Meta : public ::testing::Test {
 protected:
  // Writes the pack description and reads it; the error text on failure.
  std::string read(const pg::PackSpec& spec, Gemma4Pack& pack, const std::string& name = "g.trevik") {
    const std::string path = tree_.path(name);
    std::string error;
    // EXPECT and not ASSERT, since gtest's ASSERT macros need a function that returns void; a
    // failed write is recorded and the read is still tried.
    EXPECT_TRUE(pg::write_pack(spec, path, error)) << error;
    if (pack.read(path, error)) return "";
    return error;
  }
  std::string path(const std::string& name = "g.trevik") const { return tree_.path(name); }

  TempTree tree_;
};

TEST_F(Gemma4Meta, ReadsTheBuiltShape) {
  Gemma4Shape s;
  s.random_weights = false;
  Gemma4Pack pack;
  ASSERT_EQ(read(gemma4_pack_spec(s), pack), "");
  const auto& p = pack.params;
  EXPECT_EQ(p.n_layer, 4);
  EXPECT_EQ(p.n_embd, 256);
  EXPECT_EQ(p.n_vocab, 512);
  EXPECT_EQ(p.n_ff, 512);
  EXPECT_EQ(p.n_head, 2);
  EXPECT_EQ(p.window, 32);
  // The pack-wide flag does not reach every layer: below, sliding layer 0 reports false and global
  // layer 3 true.
  EXPECT_TRUE(p.shared_kv);
  EXPECT_EQ(p.sliding, (std::vector<bool>{true, true, true, false}));
  EXPECT_FLOAT_EQ(p.rms_eps, 1e-6f);
  EXPECT_FLOAT_EQ(p.rope_base, 1e6f);
  EXPECT_FLOAT_EQ(p.rope_base_swa, 1e4f);
  EXPECT_FLOAT_EQ(p.softcap, 30.0f);
  EXPECT_FLOAT_EQ(p.embed_scale, 16.0f);
  EXPECT_EQ(p.n_expert, 32);
  EXPECT_EQ(p.n_expert_used, 2);
  EXPECT_EQ(p.n_ff_expert, 128);
  EXPECT_EQ(p.image_tokens, 280);
  EXPECT_EQ(p.image_token_id, 258880);
  EXPECT_TRUE(p.has_assistant);
  EXPECT_EQ(p.a_n_layer, 1);
  EXPECT_EQ(p.a_n_embd, 128);
  EXPECT_EQ(p.a_n_head, 2);
  EXPECT_EQ(p.a_draft_tokens, 3);
  EXPECT_EQ(p.a_sliding, std::vector<bool>{true});
  // A sliding layer rotates all of its 256-wide head; a global one a quarter of 512.
  const auto g0 = p.layer(0), g3 = p.layer(3);
  EXPECT_EQ(g0.head_dim, 256);
  EXPECT_EQ(g0.rope_pairs, 128);
  EXPECT_EQ(g0.window, 32);
  EXPECT_FALSE(g0.shared_kv);
  EXPECT_EQ(g3.head_dim, 512);
  // A pair is two rotated values: 512 / 4 = 128 values make 64 pairs, as the sliding layer's 256
  // make 128.
  EXPECT_EQ(g3.rope_pairs, 64);
  // 0 stands for no window, as layer 3 is the global one in the `sliding` list above.
  EXPECT_EQ(g3.window, 0);
  EXPECT_TRUE(g3.shared_kv);
  // The tensor table: file offsets inside the pack, the experts' layout row by row.
  const pack::TensorInfo* q = pack.find_tensor("blk.3.attn_q.weight");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->type, 44u);
  // 1024 is 2 query heads of 512, and the size below comes to one byte an element.
  EXPECT_EQ(q->shape, (std::vector<uint64_t>{256, 1024}));
  EXPECT_EQ(q->bytes, 256u * 1024u);
  const pack::PackSectionEntry* gguf = pack.pack.find_entry("gguf");
  ASSERT_NE(gguf, nullptr);
  EXPECT_GE(q->offset, gguf->offset);
  // The global layer uses its keys as values, so its table has no value product and the lookup
  // gives null.
  EXPECT_EQ(pack.find_tensor("blk.3.attn_v.weight"), nullptr);
  ASSERT_EQ(pack.expert_layout.size(), 4u);
  const uint64_t nv = gemma4_expert_blob(s, 40), mx = gemma4_expert_blob(s, 46);
  EXPECT_EQ(pack.expert_layout[2].gate_type, 46);
  EXPECT_EQ(pack.expert_layout[2].blob_bytes, mx);
  // Offsets run on from layer to layer, 32 blobs each: layers 0 and 1 hold blobs of `nv` bytes and
  // layer 2 blobs of `mx`, so layer 3 starts after 32 * (nv + nv + mx) bytes.
  EXPECT_EQ(pack.expert_layout[3].offset, 32 * (2 * nv + mx));
  EXPECT_FALSE(pack.experts.empty());
  EXPECT_TRUE(pack.projector.empty());
}

TEST_F(Gemma4Meta, NumbersAndLayoutLines) {
  // The fraction is cut toward zero, so -3.9 gives -3 and not -4, and 2147483647.5 still fits.
  // Past either end the result is INT32_MIN, where a plain cast to int would be undefined.
  EXPECT_EQ(models::gemma4::meta_int(-3.9), -3);
  EXPECT_EQ(models::gemma4::meta_int(2147483647.5), 2147483647);
  EXPECT_EQ(models::gemma4::meta_int(2147483648.0), INT32_MIN);
  EXPECT_EQ(models::gemma4::meta_int(-2147483649.0), INT32_MIN);
  // A trailing number after the fifth is ignored; comment and empty lines are skipped.
  Gemma4Shape s;
  s.random_weights = false;
  // One layer and one expert type, so that the single layout row below covers the whole model.
  s.sliding = {true};
  s.a_layers = 0;
  s.expert_types = {40};
  pg::PackSpec spec = gemma4_pack_spec(s);
  // The row gives layer 0, then 40 twice, offset 64 and blob size 1234; the sixth number, 46,
  // changes nothing.
  gemma4_set_section(spec, "experts.layout", "# experts v7\n\n# a note\n0 40 40 64 1234 46\n");
  Gemma4Pack pack;
  ASSERT_EQ(read(spec, pack), "");
  ASSERT_EQ(pack.expert_layout.size(), 1u);
  EXPECT_EQ(pack.expert_layout[0].offset, 64u);
  EXPECT_EQ(pack.expert_layout[0].blob_bytes, 1234u);
  EXPECT_FALSE(pack.params.has_assistant);
  // A dense pack reads no layout at all.
  s.experts = 0;
  Gemma4Pack dense;
  // Another file name, so that the file `pack` was read from is not written over.
  ASSERT_EQ(read(gemma4_pack_spec(s), dense, "dense.trevik"), "");
  EXPECT_TRUE(dense.expert_layout.empty());
  EXPECT_TRUE(dense.experts.empty());
}

// One refusal. `shape` runs before the description is built, so its change reaches everything
// derived from the shape; `edit` runs on the finished description and can make one key or section
// disagree with the rest.
struct MetaCase {
  const char* what;
  std::function<void(Gemma4Shape&)> shape;
  std::function<void(pg::PackSpec&)> edit;
  std::string error;  // after "<path>: " when `with_path`
  // False for the errors about the text of experts.layout, which come without the path.
  bool with_path = true;
};

TEST_F(Gemma4Meta, RefusalsInOrder) {
  // The returned editor runs later, in the loop, so it holds its key and value by copy.
  const auto key = [](const char* k, pg::GgufValue v) {
    return [k, v](pg::PackSpec& p) { gemma4_set_key(p, std::string("gemma4.") + k, v); };
  };
  const std::string layout_err =
      "a Gemma 4 attention layout this engine does not run (heads of 256 or 512, at most 32 query heads, a power "
      "of two up to 16 per key head)";
  const std::string experts_err =
      "a Gemma 4 expert layout this engine does not run (up to 256 experts, 16 a token, widths of 64s)";
  // The loop calls both functions of a case unchecked, and an empty std::function would throw, so
  // a case with nothing to change passes one of these two.
  const auto none = [](Gemma4Shape&) {};
  const auto keep = [](pg::PackSpec&) {};
  // Values sit just past a rule: 24 query heads on 8 key heads make groups of 3, no power of two;
  // a width of 320 is two and a half 128s; 700 lies between 640 and 704, the nearest 64s; five
  // pattern bits meet four layers; and a drafter of two layers has a pattern for one.
  const std::vector<MetaCase> cases = {
      {"arch gemma4v", none, [](pg::PackSpec& p) { gemma4_set_meta(p, "arch", "\"gemma4v\""); },
       "not a gemma4 pack"},
      {"arch a number", none, [](pg::PackSpec& p) { gemma4_set_meta(p, "arch", "4"); }, "not a gemma4 pack"},
      {"no arch", none, [](pg::PackSpec& p) { std::erase_if(p.meta_members, [](auto& m) { return m.first == "arch"; }); },
       "not a gemma4 pack"},
      {"first of two missing keys", none,
       [](pg::PackSpec& p) {
         // The scale is dropped first, yet the message names the rope base: the reader's own order
         // of checks decides which missing key is reported.
         gemma4_drop_key(p, "gemma4.embedding_scale");
         gemma4_drop_key(p, "gemma4.rope.freq_base");
       },
       "meta.gguf_kv lacks gemma4.rope.freq_base"},
      {"expert keys needed once experts are counted", none,
       [](pg::PackSpec& p) { gemma4_drop_key(p, "gemma4.expert_feed_forward_length"); },
       "meta.gguf_kv lacks gemma4.expert_feed_forward_length"},
      {"assistant keys needed once it has layers", none,
       [](pg::PackSpec& p) { gemma4_drop_key(p, "gemma4.assistant.draft_tokens"); },
       "meta.gguf_kv lacks gemma4.assistant.draft_tokens"},
      {"window a string", none, key("attention.sliding_window", pg::kv_string("32")),
       "meta.gguf_kv's gemma4 geometry is incomplete"},
      {"one pattern bit too many", [](Gemma4Shape& s) { s.sliding = {true, true, true, false}; },
       key("attention.sliding_window_pattern",
           pg::kv_array(pack::gguf_type::BOOL,
                        {pg::kv_bool(true), pg::kv_bool(true), pg::kv_bool(true), pg::kv_bool(false), pg::kv_bool(true)})),
       "meta.gguf_kv's gemma4 geometry is incomplete"},
      {"width not of 128s", none, key("embedding_length", pg::kv_u32(320)),
       "meta.gguf_kv's gemma4 geometry is incomplete"},
      {"no vocabulary", none, [](pg::PackSpec& p) { gemma4_drop_key(p, "tokenizer.ggml.tokens"); },
       "meta.gguf_kv's gemma4 geometry is incomplete"},
      {"soft cap 0", none, key("final_logit_softcapping", pg::kv_f32(0)),
       "meta.gguf_kv's gemma4 geometry is incomplete"},
      {"group of 3", [](Gemma4Shape& s) { s.heads = 24; s.kv_heads = 8; s.kv_heads_full = 8; }, keep, layout_err},
      {"48 query heads", [](Gemma4Shape& s) { s.heads = 48; s.kv_heads = 8; s.kv_heads_full = 8; }, keep, layout_err},
      {"global head of 384", none, key("attention.key_length_full", pg::kv_u32(384)), layout_err},
      {"no global key heads", none, key("attention.head_count_kv_full", pg::kv_u32(0)), layout_err},
      {"257 experts", none, key("expert_count", pg::kv_u32(257)), experts_err},
      {"17 a token", none, key("expert_used_count", pg::kv_u32(17)), experts_err},
      {"width 700", none, key("expert_feed_forward_length", pg::kv_u32(700)), experts_err},
      {"drafter pattern short", none, key("assistant.block_count", pg::kv_u32(2)),
       "the assistant drafter's geometry is incomplete"},
      {"layout line of letters", none,
       [](pg::PackSpec& p) { gemma4_set_section(p, "experts.layout", "# experts v7\n0 40 40 0 x\n"); },
       "experts.layout: bad line '0 40 40 0 x'", false},
      {"layout layer out of range", none,
       [](pg::PackSpec& p) { gemma4_set_section(p, "experts.layout", "4 40 40 0 10\n"); },
       "experts.layout: bad line '4 40 40 0 10'", false},
      {"layout layer twice", none,
       [](pg::PackSpec& p) {
         // Layers 2 and 3 are absent here too, but the repeated row is what gets reported: rows
         // are checked before the list is tested for missing layers.
         gemma4_set_section(p, "experts.layout", "0 40 40 0 10\n1 40 40 0 10\n1 40 40 0 10\n");
       },
       "experts.layout: bad line '1 40 40 0 10'", false},
      {"layout without layer 2", none,
       [](pg::PackSpec& p) { gemma4_set_section(p, "experts.layout", "0 40 40 0 10\n1 40 40 0 10\n3 40 40 0 10\n"); },
       "experts.layout lists no experts for layer 2", false},
  };
  // Numbers the files, so each case reads a pack of its own.
  int n = 0;
  for (const MetaCase& c : cases) {
    SCOPED_TRACE(c.what);
    Gemma4Shape s;
    s.random_weights = false;
    c.shape(s);
    pg::PackSpec spec = gemma4_pack_spec(s);
    c.edit(spec);
    const std::string name = "r" + std::to_string(n++) + ".trevik";
    Gemma4Pack pack;
    // A pack accepted by mistake returns "" and fails here too; EXPECT lets the remaining cases
    // run.
    EXPECT_EQ(read(spec, pack, name), (c.with_path ? path(name) + ": " : std::string()) + c.error);
  }
}

TEST_F(Gemma4Meta, TensorInAMissingSection) {
  // The writer makes a section for every tensor it places, so the entry is added to the meta.
  Gemma4Shape s;
  s.random_weights = false;
  pg::PackSpec spec = gemma4_pack_spec(s);
  // The first write only serves to get the meta text, which is then changed and written in a
  // second pack.
  pg::WriteResult written;
  std::string error;
  ASSERT_TRUE(pg::write_pack(spec, path("first.trevik"), error, &written)) << error;
  std::string meta = written.meta_text;
  const size_t at = meta.find("\"tensors\":{");
  ASSERT_NE(at, std::string::npos);
  // The searched text is 11 characters long, so the entry lands right behind the opening brace;
  // its closing comma relies on another tensor following. Its 16 bytes suit 4 elements of 4 bytes.
  meta.insert(at + 11, "\"zz.weight\":{\"type_id\":0,\"shape\":[4],\"bytes\":16,\"section\":\"dense\",\"offset\":0},");
  spec.faults.meta_text = meta;
  Gemma4Pack pack;
  // `read` writes under the default name, so the message carries that path and not the one of
  // first.trevik.
  EXPECT_EQ(read(spec, pack), path() + ": tensor zz.weight names a missing section dense");
}

}  // namespace
}  // namespace trevik::test
