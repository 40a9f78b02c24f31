/*
 * Builds small synthetic packs from a Ds41PackSpec description, reads them back with DsPack::read,
 * and compares the parsed fields or the exact error text. The fixture's read() carries most of
 * this: it writes the file, can rewrite it with altered meta text, then parses it. Reading and
 * kernel_fit_error are separate gates, so a pack may read well and still not fit the kernels; the
 * fit test therefore edits copies of a parsed pack in memory. The remaining tests need no pack
 * file: they check the row size arithmetic, the generated weights and the names under which packs
 * are kept.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "kernels/cpu/scalar_numbers.h"
#include "models/deepseek41/pack_reader.h"
#include "tests/support/deepseek41/pack/ds41_pack.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::deepseek41 {
namespace {

using test::Ds41PackSpec;
namespace pg = tools::packgen;

// What one read produced. The pack can be looked at even when ok is false, so a test that relies
// on its fields should assert ok first to get the reader's message instead of a puzzling value
// mismatch.
struct Read {
  bool ok = false;
  std::string error;
  DsPack pack;
};

// All tests of the suite share one temporary tree, and the counter gives each read a file of its
// own in it. Neither static is guarded, so read() is meant to be called from one thread at a time.
class Ds41PackReader : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tree_ = new test::TempTree(); }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  // Writes the pack (its meta text edited by `edit` when given) and reads it back; the error's
  // pack path is replaced by "P".
  std::unique_ptr<Read> read(const Ds41PackSpec& spec,
                             const std::function<std::string(const std::string&, const pg::WriteResult&)>& edit = {}) {
    // The counter moves on with each call, giving p0.trevik, p1.trevik and so on, so two reads in
    // one test never share a file.
    const std::string path = tree_->path("p" + std::to_string(count_++) + ".trevik");
    std::string error;
    pg::PackSpec ps = test::ds41_pack_spec(spec);
    pg::WriteResult written;
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns one. After a failed write the read still runs, and its own error
    // follows in the log.
    EXPECT_TRUE(pg::write_pack(ps, path, error, &written)) << error;
    // An edit needs the finished meta text and the section sizes, which are known only after a
    // first write. The pack is therefore written twice to the same path, the second time with the
    // edited text as the meta. The WriteResult given to the edit describes the first write.
    if (edit) {
      ps.faults.meta_text = edit(written.meta_text, written);
      EXPECT_TRUE(pg::write_pack(ps, path, error)) << error;
    }
    auto r = std::make_unique<Read>();
    r->ok = DsPack::read(path, r->pack, r->error);
    // Only a leading path is replaced, since the path differs from run to run. Layout errors begin
    // with "experts.layout" and pass through unchanged, which is why some expected texts below
    // have no "P".
    if (r->error.compare(0, path.size(), path) == 0) r->error = "P" + r->error.substr(path.size());
    return r;
  }
  // Static because the suite hooks run without a fixture object, and gtest builds a new fixture
  // object for each test.
  static test::TempTree* tree_;
  static int count_;
};
test::TempTree* Ds41PackReader::tree_ = nullptr;
int Ds41PackReader::count_ = 0;

// The meta text with one member of one tensor's record replaced (or, for "section", added).
std::function<std::string(const std::string&, const pg::WriteResult&)> tensor_member(const std::string& tensor,
                                                                                      const std::string& member,
                                                                                      const std::string& value) {
  // Captured by copy: the returned function is called later, inside read(), when the caller's
  // temporary strings are gone.
  return [=](const std::string& meta, const pg::WriteResult&) {
    // This is regex text, so the opening brace is escaped; the replacement string below uses a
    // plain one.
    const std::string head = "\"" + tensor + "\":\\{";
    // A section is put in as the first member of the record, so that "t":{ becomes
    // "t":{"section":"nowhere", with the old members following. The value must bring its own JSON
    // quotes.
    if (member == "section")
      return std::regex_replace(meta, std::regex(head), "\"" + tensor + "\":{\"section\":" + value + ",");
    std::smatch m;
    // The [^}]* keeps the search from running past the first closing brace, so a member of a later
    // record is not hit. Only a run of digits is replaced, so the old value must be a plain
    // unsigned number. With no match the text comes back unchanged, and a refusal case then fails
    // because the read reports no such error.
    if (!std::regex_search(meta, m, std::regex("(" + head + "[^}]*\"" + member + "\":)[0-9]+"))) return meta;
    // Joins the text before the match, group 1 up to the colon, the new value and the rest;
    // "offset":1234 with the value -4 gives "offset":-4. Cutting by position avoids a replacement
    // string in which digits after $1 could be taken as part of the group number.
    return meta.substr(0, static_cast<size_t>(m.position(0))) + m.str(1) + value +
           meta.substr(static_cast<size_t>(m.position(0) + m.length(0)));
  };
}

// An unknown name gives 0. A caller that subtracts from the result must name a section that
// exists, because the unsigned difference would wrap around.
uint64_t section_size(const pg::WriteResult& w, const std::string& name) {
  for (const auto& s : w.sections)
    if (s.name == name) return s.size;
  return 0;
}

TEST_F(Ds41PackReader, ReadsTheTinyPack) {
  auto r = read(Ds41PackSpec{});
  ASSERT_TRUE(r->ok) << r->error;
  const DsPack& p = r->pack;
  EXPECT_EQ(p.layers, 3);
  EXPECT_EQ(p.width, 5120);
  EXPECT_EQ(p.vocab, 512);
  EXPECT_EQ(p.head_count, 64u);
  EXPECT_EQ(p.q_lora_rank, 1280u);
  EXPECT_EQ(p.experts, 32);
  EXPECT_EQ(p.experts_used, 4);
  EXPECT_EQ(p.expert_ffn, 256);
  EXPECT_EQ(p.shared_experts, 1);
  EXPECT_FLOAT_EQ(p.expert_weights_scale, 1.5f);
  EXPECT_FLOAT_EQ(p.rms_eps, 1e-6f);
  // Defaults of absent keys.
  EXPECT_FLOAT_EQ(p.hc_eps, 1e-6f);
  EXPECT_EQ(p.sinkhorn_iters, 20u);
  EXPECT_FLOAT_EQ(p.compress_rope_freq_base, 160000.0f);
  EXPECT_FLOAT_EQ(p.rope_scale, 16.0f);
  EXPECT_EQ(p.rope_train_context, 65536);
  EXPECT_EQ(p.context_length, 65536);
  // Per-layer lists brought to the layer count: clamps padded with 10.
  EXPECT_EQ(p.swiglu_clamp_exp, (std::vector<float>{7, 7, 7}));
  EXPECT_EQ(p.swiglu_clamp_shexp, (std::vector<float>{9.5f, 10, 10}));
  EXPECT_EQ(p.compress_ratios, (std::vector<int32_t>{0, 0, 1}));
  // Tensors at their absolute offsets inside their sections.
  const pack::TensorInfo* router = p.find_tensor("blk.0.ffn_gate_inp.weight");
  ASSERT_NE(router, nullptr);
  EXPECT_EQ(router->type, 30u);
  EXPECT_EQ(router->shape, (std::vector<uint64_t>{5120, 32}));
  // BF16 takes two bytes a value: 5120 * 32 * 2 = 327680.
  EXPECT_EQ(router->bytes, 5120u * 32 * 2);
  const pack::PackSectionEntry* gguf = p.pack.find_entry("gguf");
  ASSERT_NE(gguf, nullptr);
  // The two bounds together show that the offset counts from the start of the file and not from
  // the section. The end may equal the section's end.
  EXPECT_GE(router->offset, gguf->offset);
  EXPECT_LE(router->offset + router->bytes, gguf->offset + gguf->size);
  EXPECT_EQ(p.find_tensor("blk.9.attn_norm.weight"), nullptr);
  // The layout of the experts: Q8_0 gate, up and down of 256 x 5120 back to back.
  const int64_t blob = 3 * 256 * 160 * 34;
  ASSERT_EQ(p.layer_experts.size(), 3u);
  for (int l = 0; l < 3; ++l) {
    EXPECT_EQ(p.layer_experts[l].gate_up_type, 8u);
    EXPECT_EQ(p.layer_experts[l].down_type, 8u);
    EXPECT_EQ(p.layer_experts[l].blob_bytes, blob);
    // Layers follow one another, each holding 32 blobs: layer 1 starts at 32 * 4177920 =
    // 133693440. These offsets count from the start of the experts section, so layer 0 is at 0,
    // unlike the tensor offsets above.
    EXPECT_EQ(p.layer_experts[l].offset, static_cast<uint64_t>(l) * 32 * blob);
  }
  EXPECT_FALSE(p.experts_section.empty());
  EXPECT_TRUE(p.vision_section.empty());
  EXPECT_TRUE(p.drafter_section.empty());
  // The Engram description.
  const EngramSpec& e = p.engram;
  EXPECT_TRUE(e.present);
  // The table's offset is absolute in the file, like those of the tensors.
  EXPECT_EQ(e.offset, p.pack.find_entry("engram")->offset);
  EXPECT_EQ(e.rows, 4096u);
  EXPECT_EQ(e.type, 20u);
  // IQ4_NL packs 32 values in 18 bytes, so a row of 256 values takes 8 * 18 = 144.
  EXPECT_EQ(e.row_bytes, 144u);
  EXPECT_EQ(e.engram_layers, (std::vector<int32_t>{1}));
  // The hash lists here cover a single Engram layer. Their lengths are tied to the layer count:
  // Refusals names two layers over the same lists and gets an error.
  EXPECT_EQ(e.layer_multipliers.size(), 4u);
  EXPECT_EQ(e.head_vocab_sizes.size(), 24u);
  // Integer division gives each of the 24 heads a step of 170 rows, so the last one starts at row
  // 3910.
  EXPECT_EQ(e.head_offsets[23], 23 * (4096 / 24));
  EXPECT_EQ(e.token_map.size(), 512u);
  // 700 % 509 is 191, so a map that merely returned the token's own index would not pass.
  EXPECT_EQ(e.token_map[100], 700 % 509);
  EXPECT_EQ(e.pad_token, 2);
  // An empty text means the pack fits the kernels.
  EXPECT_EQ(kernel_fit_error(p), "");
}

// Lists longer than the 64 elements the parsed meta keeps are read whole from the meta text.
TEST_F(Ds41PackReader, ReadsListsPastSixtyFourEntries) {
  Ds41PackSpec s;
  s.layers = 70;
  s.compress_ratios.assign(70, 2);
  s.compress_ratios[0] = s.compress_ratios[1] = 0;
  // The last ratio differs from its neighbours, so a list cut at 64 entries and then padded cannot
  // give the values checked at 68 and 69.
  s.compress_ratios[69] = 1;
  std::string clamps = "[";
  // Builds [0.5,1.5,...,69.5]. Each entry tells its own index, so a shifted list shows up as well
  // as a short one; a cut one would end in the padding value 10.
  for (int l = 0; l < 70; ++l) clamps += (l ? "," : "") + std::to_string(l) + ".5";
  s.geometry = {{"swiglu_clamp_exp", clamps + "]"}};
  std::string layout = "# experts v7\n";
  // The reader wants one line for each layer. It accepts a blob size of 1 and the same offset for
  // all of them, because the match of blob size and types is checked only by kernel_fit_error.
  for (int l = 0; l < 70; ++l) layout += std::to_string(l) + " 8 8 0 1 8\n";
  s.layout_text = layout;
  s.heads_per_ngram = 32;  // 96 heads of hash lists
  auto r = read(s);
  ASSERT_TRUE(r->ok) << r->error;
  ASSERT_EQ(r->pack.compress_ratios.size(), 70u);
  EXPECT_EQ(r->pack.compress_ratios[68], 2);
  EXPECT_EQ(r->pack.compress_ratios[69], 1);
  ASSERT_EQ(r->pack.swiglu_clamp_exp.size(), 70u);
  EXPECT_FLOAT_EQ(r->pack.swiglu_clamp_exp[69], 69.5f);
  ASSERT_EQ(r->pack.engram.head_offsets.size(), 96u);
  // The step is 4096 / 96 = 42 rows, so the last head starts at 3990.
  EXPECT_EQ(r->pack.engram.head_offsets[95], 95 * (4096 / 96));
}

TEST_F(Ds41PackReader, CutsAndPadsTheRatios) {
  Ds41PackSpec s;
  // Five ratios for three layers: the first three are kept and the surplus is dropped without an
  // error.
  s.compress_ratios = {0, 0, 1, 2, 2};
  EXPECT_EQ(read(s)->pack.compress_ratios, (std::vector<int32_t>{0, 0, 1}));
  // A short list is filled up with 0, and an empty clamp list is no error either: it is filled
  // with 10 for each layer, just as a short one is.
  s.compress_ratios = {0};
  s.geometry = {{"swiglu_clamp_exp", "[]"}};
  auto r = read(s);
  ASSERT_TRUE(r->ok) << r->error;
  EXPECT_EQ(r->pack.compress_ratios, (std::vector<int32_t>{0, 0, 0}));
  EXPECT_EQ(r->pack.swiglu_clamp_exp, (std::vector<float>{10, 10, 10}));
}

TEST_F(Ds41PackReader, TensorsEndingAtTheirSectionsEnd) {
  // output_norm.weight (5120 floats) moved to the very end of the "gguf" section is accepted;
  // one byte further is refused.
  for (uint64_t extra : {0, 1}) {
    auto r = read(Ds41PackSpec{}, [extra](const std::string& meta, const pg::WriteResult& w) {
      // Offsets in the meta text count from the section's start, so the last one that fits is the
      // section size less the tensor's 20480 bytes. The size comes from the first write; the edit
      // changes only the meta text.
      const uint64_t end = section_size(w, "gguf") - 5120 * 4 + extra;
      return tensor_member("output_norm.weight", "offset", std::to_string(end))(meta, w);
    });
    if (extra == 0) {
      EXPECT_TRUE(r->ok) << r->error;
    } else {
      EXPECT_EQ(r->error, "P: tensor output_norm.weight runs past the end of section gguf");
    }
  }
}

// One pack that must be refused. `change` alters the description before the pack is written, and
// `edit` alters the meta text afterwards, for faults made directly in the JSON. The default for
// `edit` lets most cases leave it out.
struct Refusal {
  const char* what;
  std::function<void(Ds41PackSpec&)> change;
  std::string error;
  std::function<std::string(const std::string&, const pg::WriteResult&)> edit = {};
};

// Each refusal of the read, in the order the read makes them.
TEST_F(Ds41PackReader, Refusals) {
  // A layout line holds the layer, two types, the offset, the blob size and, in version 7, the up
  // type as a sixth number; the version comes from the header line. Blank lines and lines starting
  // with # do not count as layers: the duplicate is still found across them, and the commented-out
  // layer 1 leaves two of three.
  const std::string v7 = "# experts v7 (n_expert 32)\n";
  // The first failed check gives the error, so a case must satisfy the checks made before the one
  // it aims at. Several cases sit one step past a limit: 32769 where 32768 fits, 4097 rows where
  // the section holds 4096, and 143 and 145 bytes around the 144 of a valid row.
  const std::vector<Refusal> cases = {
      {"another arch", [](Ds41PackSpec& s) { s.meta = {{"arch", "\"deepseek4\""}}; }, "P: not a deepseek41 pack"},
      {"no geometry", [](Ds41PackSpec& s) { s.meta = {{"geometry", ""}}; }, "P: meta has no geometry / tensors"},
      {"rope scale below 1", [](Ds41PackSpec& s) { s.geometry = {{"rope.scaling.factor", "0.5"}}; },
       "P: meta.geometry has an invalid rope scaling"},
      {"no training context", [](Ds41PackSpec& s) { s.geometry = {{"rope.scaling.original_context_length", "0"}}; },
       "P: meta.geometry has an invalid rope scaling"},
      {"width not a multiple of 32", [](Ds41PackSpec& s) { s.geometry = {{"embedding_length", "4100"}}; },
       "P: meta.geometry is incomplete or invalid"},
      {"9 experts used", [](Ds41PackSpec& s) { s.geometry = {{"expert_used_count", "9"}}; },
       "P: meta.geometry is incomplete or invalid"},
      {"no layers", [](Ds41PackSpec& s) { s.geometry = {{"block_count", ""}}; },
       "P: meta.geometry is incomplete or invalid"},
      {"ffn not a multiple of 32", [](Ds41PackSpec& s) { s.geometry = {{"expert_feed_forward_length", "100"}}; },
       "P: meta.geometry is incomplete or invalid"},
      {"negative ratio", [](Ds41PackSpec& s) { s.compress_ratios = {0, 0, -1}; },
       "P: meta.geometry has a negative compress ratio"},
      {"no vocabulary", [](Ds41PackSpec& s) { s.tokens_in_kv = false; }, "P: meta has no vocabulary size"},
      {"tensor not an object", [](Ds41PackSpec&) {}, "P: tensor output_norm.weight is not an object",
       [](const std::string& m, const pg::WriteResult&) {
         // The name gets an empty array, and the old record goes on under the key "x". The text
         // stays valid JSON this way, so the read fails on the kind of value and not on parsing.
         return std::regex_replace(m, std::regex("\"output_norm.weight\":\\{"), "\"output_norm.weight\":[],\"x\":{");
       }},
      {"negative offset", [](Ds41PackSpec&) {}, "P: tensor output_norm.weight has no valid offset",
       tensor_member("output_norm.weight", "offset", "-4")},
      {"fractional offset", [](Ds41PackSpec&) {}, "P: tensor output_norm.weight has no valid offset",
       tensor_member("output_norm.weight", "offset", "4.5")},
      {"negative bytes", [](Ds41PackSpec&) {}, "P: tensor output_norm.weight has an invalid byte size",
       tensor_member("output_norm.weight", "bytes", "-1")},
      {"missing section", [](Ds41PackSpec&) {}, "P: tensor output_norm.weight names a missing section nowhere",
       tensor_member("output_norm.weight", "section", "\"nowhere\"")},
      {"no experts", [](Ds41PackSpec& s) { s.drop_sections = {"experts"}; }, "P: missing experts section"},
      {"no layout", [](Ds41PackSpec& s) {
         s.layout_text = "";
         s.drop_sections = {"experts.layout"};
         // An experts section supplied by hand gets the read past the "missing experts section"
         // check, so that the absent layout is what it reports.
         s.sections = {{"experts", std::vector<uint8_t>(1024)}};
       },
       "P has no 'experts.layout' section"},
      {"a missing number", [=](Ds41PackSpec& s) { s.layout_text = v7 + "0 8 8 0\n"; },
       "experts.layout: bad line '0 8 8 0'"},
      {"a malformed number", [=](Ds41PackSpec& s) { s.layout_text = v7 + "0 8 8 0 4x 8\n"; },
       "experts.layout: bad line '0 8 8 0 4x 8'"},
      {"layer out of range", [=](Ds41PackSpec& s) { s.layout_text = v7 + "3 8 8 0 1 8\n"; },
       "experts.layout: bad line '3 8 8 0 1 8'"},
      {"zero blob", [=](Ds41PackSpec& s) { s.layout_text = v7 + "0 8 8 0 0 8\n"; },
       "experts.layout: bad line '0 8 8 0 0 8'"},
      // 1 MiB over 32 experts holds blobs of 32768 bytes.
      {"a blob past the section", [=](Ds41PackSpec& s) { s.layout_text = v7 + "0 8 8 0 32769 8\n"; },
       "experts.layout: bad line '0 8 8 0 32769 8'"},
      {"an offset past the section", [=](Ds41PackSpec& s) { s.layout_text = v7 + "0 8 8 1048577 1 8\n"; },
       "experts.layout: bad line '0 8 8 1048577 1 8'"},
      {"version 7 without the up type", [=](Ds41PackSpec& s) { s.layout_text = v7 + "0 8 8 0 1\n"; },
       "experts.layout: bad line '0 8 8 0 1'"},
      {"gate and up differ", [=](Ds41PackSpec& s) { s.layout_text = v7 + "0 8 8 0 1 12\n"; },
       "experts.layout: layer 0's gate and up differ in type"},
      {"a duplicate layer", [=](Ds41PackSpec& s) { s.layout_text = v7 + "0 8 8 0 1 8\n\n# note\n0 8 8 0 1 8\n"; },
       "experts.layout: duplicate layer 0"},
      {"a layer missing", [=](Ds41PackSpec& s) { s.layout_text = v7 + "0 8 8 0 1 8\n# 1 8 8 0 1 8\n2 8 8 0 1 8\n"; },
       "experts.layout lists 2 layers, the model has 3"},
      {"engram section missing", [](Ds41PackSpec& s) { s.engram_members = {{"section", "\"nowhere\""}}; },
       "P: meta.engram names a missing section"},
      {"engram rows missing", [](Ds41PackSpec& s) { s.engram_members = {{"rows", ""}}; },
       "P: meta.engram is missing rows, row_bytes or row_values"},
      {"engram row bytes negative", [](Ds41PackSpec& s) { s.engram_members = {{"row_bytes", "-144"}}; },
       "P: meta.engram is missing rows, row_bytes or row_values"},
      {"rows of 128 values", [](Ds41PackSpec& s) { s.engram_members = {{"row_values", "128"}}; },
       "P: the Engram rows hold 128 values; rows of 256 values are read"},
      {"IQ4_NL of 143 bytes", [](Ds41PackSpec& s) { s.engram_members = {{"row_bytes", "143"}}; },
       "P: the Engram rows are type 20 of 143 bytes; IQ4_NL, Q5_K, Q6_K, MXFP4 and MXFP8 rows are read"},
      {"IQ4_NL of 145 bytes", [](Ds41PackSpec& s) { s.engram_members = {{"row_bytes", "145"}}; },
       "P: the Engram rows are type 20 of 145 bytes; IQ4_NL, Q5_K, Q6_K, MXFP4 and MXFP8 rows are read"},
      {"type 12", [](Ds41PackSpec& s) { s.engram_members = {{"type_id", "12"}}; },
       "P: the Engram rows are type 12 of 144 bytes; IQ4_NL, Q5_K, Q6_K, MXFP4 and MXFP8 rows are read"},
      {"rows past the section", [](Ds41PackSpec& s) { s.engram_members = {{"rows", "4097"}}; },
       "P: meta.engram rows exceed its section size"},
      {"engram layer out of range", [](Ds41PackSpec& s) { s.engram_layers = {3}; },
       "P: meta.engram layer out of range"},
      {"an n-gram of 10", [](Ds41PackSpec& s) { s.engram_members = {{"ple.ngram_size", "10"}}; },
       "P: meta.engram has invalid n-gram geometry"},
      {"no heads", [](Ds41PackSpec& s) { s.engram_members = {{"ple.heads_per_ngram", "0"}}; },
       "P: meta.engram has invalid n-gram geometry"},
      {"hash lists of one layer for two", [](Ds41PackSpec& s) { s.engram_members = {{"ple.layers", "[1, 2]"}}; },
       "P: the Engram hash arrays do not match its layer count"},
      {"a zero head vocabulary",
       [](Ds41PackSpec& s) {
         std::string sizes = "[0";
         // Fills the list up to 24 entries, the number of heads, so that the zero is refused and
         // not the list's length.
         for (int j = 1; j < 24; ++j) sizes += ",1";
         s.engram_members = {{"ple.head_vocab_sizes", sizes + "]"}};
       },
       "P: meta.engram has a zero head vocab size"},
      {"a head past the rows",
       [](Ds41PackSpec& s) {
         // Even a head that starts at row 0 would run past the table's 4096 rows with 4097 of its
         // own.
         std::string sizes = "[4097";
         for (int j = 1; j < 24; ++j) sizes += ",1";
         s.engram_members = {{"ple.head_vocab_sizes", sizes + "]"}};
       },
       "P: meta.engram head range exceeds table rows"},
      {"no token map", [](Ds41PackSpec& s) { s.token_map_size = -1; }, "P: the Engram token map is missing"},
      {"pad past the map",
       [](Ds41PackSpec& s) {
         // A map of 1000 tokens has the indices 0 to 999, so a pad of 1000 is the first one
         // refused; Acceptances reads the same map with 999.
         s.token_map_size = 1000;
         s.engram_members = {{"engram.pad_token_id", "1000"}};
       },
       "P: meta.engram pad_token_id is out of range"},
  };
  for (const Refusal& c : cases) {
    // A new description for each case keeps one case's changes out of the next.
    Ds41PackSpec s;
    c.change(s);
    auto r = read(s, c.edit);
    EXPECT_FALSE(r->ok) << c.what;
    // The whole text is compared, which shows that the intended check refused the pack and not an
    // earlier one.
    EXPECT_EQ(r->error, c.error) << c.what;
  }
}

// The accepted side of the limits in Refusals. Only the read is tested: a pack of 8 experts reads
// well, though kernel_fit_error takes only multiples of 32.
TEST_F(Ds41PackReader, Acceptances) {
  const std::vector<std::pair<const char*, std::function<void(Ds41PackSpec&)>>> cases = {
      {"8 of 8 experts used",
       [](Ds41PackSpec& s) {
         // The number used may equal the number present, and 8 is allowed where Refusals shows 9
         // refused even with 32 experts.
         s.experts = 8;
         s.experts_used = 8;
       }},
      {"a version 6 layout of five numbers",
       [](Ds41PackSpec& s) { s.layout_text = "# experts v6\n0 8 8 0 1\n1 8 8 0 1\n2 8 12 0 1\n"; }},
      {"no Engram table", [](Ds41PackSpec& s) { s.engram = false; }},
      {"pad just inside the map",
       [](Ds41PackSpec& s) {
         s.token_map_size = 1000;
         s.engram_members = {{"engram.pad_token_id", "999"}};
       }},
  };
  for (const auto& [what, change] : cases) {
    Ds41PackSpec s;
    change(s);
    auto r = read(s);
    EXPECT_TRUE(r->ok) << what << ": " << r->error;
  }
  // A pack without the table is no error; the reader tells of it only through the present flag, so
  // users of the Engram fields have to check that first.
  Ds41PackSpec s;
  s.engram = false;
  EXPECT_FALSE(read(s)->pack.engram.present);
}

TEST(Ds41EngramRows, BytesOfAType) {
  // Sizes go by whole blocks: 64 values of type 20 are 2 blocks of 18 bytes, or 36. A count that
  // leaves a partial block gives 0, as 33 does for type 20 and 128 for type 13, whose block holds
  // 256 values. Zero and negative counts and types not accepted for Engram rows, such as 12, give
  // 0 too.
  const struct {
    uint32_t type;
    int64_t n;
    uint64_t bytes;
  } cases[] = {{13, 256, 176}, {14, 256, 210}, {20, 256, 144}, {39, 256, 136}, {43, 256, 264}, {20, 64, 36},
               {13, 128, 0},   {20, 33, 0},    {20, 0, 0},     {20, -32, 0},   {12, 256, 0}};
  for (const auto& c : cases) EXPECT_EQ(engram_row_bytes(c.type, c.n), c.bytes) << c.type << " " << c.n;
}

}  // namespace
}  // namespace trevik::models::deepseek41

namespace trevik::models::deepseek41 {
namespace {

// The fit of a read pack to the layer kernels: each misfit named with its value and the
// expected one.
TEST_F(Ds41PackReader, KernelFit) {
  // One pack is read and proven good, and each case then changes a single thing in a copy, so a
  // message can only come from that change.
  auto r = read(Ds41PackSpec{});
  ASSERT_TRUE(r->ok) << r->error;
  // The last cases compare stored sizes with computed ones: 5120 F32 values need 20480 bytes, so 4
  // fewer gives 20476, and taking one 34-byte Q8_0 block from a blob of 4177920 leaves 4177886. An
  // unknown type is printed as ? and counts as 0 bytes.
  const struct {
    const char* what;
    std::function<void(DsPack&)> change;
    std::string error;
  } cases[] = {
      {"width", [](DsPack& p) { p.width = 4096; }, "meta.geometry embedding_length is 4096, the kernels take 5120"},
      {"heads", [](DsPack& p) { p.head_count = 32; }, "meta.geometry attention.head_count is 32, the kernels take 64"},
      {"head width", [](DsPack& p) { p.key_length = 576; },
       "meta.geometry attention.key_length is 576, the kernels take 512"},
      {"query latent", [](DsPack& p) { p.q_lora_rank = 1536; },
       "meta.geometry attention.q_lora_rank is 1536, the kernels take 1280"},
      {"output groups", [](DsPack& p) { p.output_group_count = 16; },
       "meta.geometry attention.output_group_count is 16, the kernels take 8"},
      {"output latent", [](DsPack& p) { p.output_lora_rank = 512; },
       "meta.geometry attention.output_lora_rank is 512, the kernels take 1024"},
      {"indexer heads", [](DsPack& p) { p.indexer_heads = 64; },
       "meta.geometry attention.indexer.head_count is 64, the kernels take 32"},
      {"indexer keys", [](DsPack& p) { p.indexer_key_length = 64; },
       "meta.geometry attention.indexer.key_length is 64, the kernels take 128"},
      {"indexer top-k", [](DsPack& p) { p.indexer_top_k = 2048; },
       "meta.geometry attention.indexer.top_k is 2048, the kernels take 512"},
      {"48 experts", [](DsPack& p) { p.experts = 48; },
       "meta.geometry expert_count is 48, the kernels take a multiple of 32 up to 512"},
      {"544 experts", [](DsPack& p) { p.experts = 544; },
       "meta.geometry expert_count is 544, the kernels take a multiple of 32 up to 512"},
      {"ratio 4", [](DsPack& p) { p.compress_ratios[2] = 4; },
       "meta.geometry attention.compress_ratios[2] is 4, the kernels take 0, 1 or 2"},
      {"a ratio on layer 1", [](DsPack& p) { p.compress_ratios[1] = 1; },
       "meta.geometry attention.compress_ratios[1] is 1, the kernels take 0 on layers 0 and 1"},
      {"two ratios in a group",
       [](DsPack& p) {
         // The pack still has tensors and experts for three layers only, so this case relies on
         // the ratios being checked before anything is looked up by layer. Layer 8 may differ from
         // layer 7 because it begins a group; layer 9 must then follow it.
         p.layers = 10;
         p.compress_ratios = {0, 0, 1, 1, 1, 1, 1, 1, 2, 1};
       },
       "meta.geometry attention.compress_ratios[9] is 1, the kernels take 2, the ratio of its layer group from "
       "layer 8"},
      {"a Q8_0 router", [](DsPack& p) { p.tensors["blk.1.ffn_gate_inp.weight"].type = 8; },
       "tensor blk.1.ffn_gate_inp.weight is Q8_0 [5120, 32], the kernels take F32 or BF16 [5120, 32]"},
      {"a router over 64 experts", [](DsPack& p) { p.tensors["blk.2.ffn_gate_inp.weight"].shape = {5120, 64}; },
       "tensor blk.2.ffn_gate_inp.weight is F32 [5120, 64], the kernels take F32 or BF16 [5120, 32]"},
      {"bytes short of the shape", [](DsPack& p) { p.tensors["output_norm.weight"].bytes -= 4; },
       "tensor output_norm.weight has 20476 bytes, its type F32 and shape [5120] give 20480"},
      {"a type without a size", [](DsPack& p) { p.tensors["output_norm.weight"].type = 9999; },
       "tensor output_norm.weight has 20480 bytes, its type ? and shape [5120] give 0"},
      {"a blob short of its types", [](DsPack& p) { p.layer_experts[1].blob_bytes -= 34; },
       "experts.layout layer 1 has blobs of 4177886 bytes, its types give 4177920"},
  };
  for (const auto& c : cases) {
    // A copy, so that changes do not add up from case to case.
    DsPack p = r->pack;
    c.change(p);
    EXPECT_EQ(kernel_fit_error(p), c.error) << c.what;
  }
}

}  // namespace
}  // namespace trevik::models::deepseek41

namespace trevik::models::deepseek41 {
namespace {

// A conditioned description's weights, as the writer gives them (one layer, a few experts): every
// F32 value finite, norms within 1 +- 0.1 and router biases within +- 0.1; each Q8_0 matrix's
// block scales finite and varying (the largest over the smallest at least 1.5 of the seeded
// [0.5, 1.5] factor's 3) around its gain over 127 (1 / sqrt(fan-in), 3 / sqrt(width) for the
// shared expert's gate and up rows); BF16 matrices within their gain and reaching 0.9 of it; the
// experts' blobs conditioned.
TEST(Ds41ConditionedPack, GainsNearOneOverTheRootOfTheFanInAndScalesThatVary) {
  // Small counts keep the generated weights few, while the width stays at its default. Nothing is
  // written or read here: the test looks straight at the bytes the builder puts into each tensor's
  // spec.
  test::Ds41PackSpec d;
  d.weights = true;
  d.conditioned = true;
  d.layers = 1;
  // kernel_fit_error would refuse a ratio on layer 0, but this test never calls it.
  d.compress_ratios = {1};
  d.experts = 4;
  d.experts_used = 2;
  d.expert_ffn = 64;
  d.vocab = 64;
  d.engram = false;
  const pg::PackSpec spec = test::ds41_pack_spec(d);
  ASSERT_TRUE(spec.experts.has_value());
  // For the experts only the request for conditioned blobs is checked; their bytes are not among
  // the tensors looped over below.
  EXPECT_TRUE(spec.experts->conditioned);
  // Counts of the tensors looked at in each branch. Without them, a renamed or retyped tensor
  // could slip past the checks and the test would still pass.
  int q8 = 0, bf16 = 0, f32 = 0;
  for (const pg::TensorSpec& t : spec.tensors) {
    SCOPED_TRACE(t.name);
    const std::string& n = t.name;
    // The length is compared first because the unsigned subtraction would wrap around for a name
    // shorter than the tail.
    const auto ends = [&](const std::string& tail) { return n.size() >= tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0; };
    // The first dimension is the row length, which is the number of inputs summed into one output.
    const double fan_in = static_cast<double>(t.shape[0]);
    if (t.type == 0) {
      ASSERT_FALSE(t.bytes.empty());
      ++f32;
      for (size_t i = 0; i + 4 <= t.bytes.size(); i += 4) {
        float v;
        // The bytes are copied into a float because reading them through a cast pointer would
        // break the aliasing rules and might be misaligned.
        std::memcpy(&v, t.bytes.data() + i, 4);
        ASSERT_TRUE(std::isfinite(v));
        if (ends("norm.weight")) {
          ASSERT_LE(std::fabs(v - 1.0f), 0.1f);
        }
        if (ends(".bias")) {
          ASSERT_LE(std::fabs(v), 0.1f);
        }
      }
    } else if (t.type == 8 && n != "token_embd.weight") {
      ASSERT_FALSE(t.bytes.empty());
      ++q8;
      const bool shared_in = n.find("gate_shexp") != std::string::npos || n.find("up_shexp") != std::string::npos;
      // For rows of 5120 values this is about 0.0140, and about 0.0419 for the shared expert's
      // gate and up.
      const double gain = (shared_in ? 3.0 : 1.0) / std::sqrt(fan_in);
      double lo = 1e300, hi = 0, sum = 0;
      size_t blocks = 0;
      for (size_t b = 0; b + 34 <= t.bytes.size(); b += 34, ++blocks) {
        // A Q8_0 block opens with its scale as a little-endian half float, followed by 32 signed
        // bytes; only the scale is read here.
        const double scale = kernels::cpu::half_to_float(static_cast<uint16_t>(t.bytes[b] | (t.bytes[b + 1] << 8)));
        ASSERT_TRUE(std::isfinite(scale));
        lo = std::min(lo, scale);
        hi = std::max(hi, scale);
        sum += scale;
      }
      EXPECT_GE(hi / lo, 1.5);
      // A block's largest value is about 127 times its scale, so the mean scale times 127 should
      // come back to the gain, as the seeded factor averages 1. With a gain of 0.0140 the mean
      // scale is near 0.00011.
      EXPECT_NEAR(sum / static_cast<double>(blocks) * 127 / gain, 1.0, 0.05);
    } else if (t.type == 30 && t.shape.size() >= 2) {
      ASSERT_FALSE(t.bytes.empty());
      ++bf16;
      const double gain = 1 / std::sqrt(fan_in);
      float top = 0;
      for (size_t i = 0; i + 2 <= t.bytes.size(); i += 2) {
        // BF16 is the upper half of an F32, so a shift by 16 restores it: 0x3F80 becomes
        // 0x3F800000, which is 1.0. The cast to unsigned comes before the shift, since a set sign
        // bit would overflow a signed int.
        const uint32_t u = static_cast<uint32_t>(t.bytes[i] | (t.bytes[i + 1] << 8)) << 16;
        float v;
        std::memcpy(&v, &u, 4);
        ASSERT_TRUE(std::isfinite(v));
        top = std::max(top, std::fabs(v));
      }
      // The margin of 1/128 allows for rounding to the 7 fraction bits of BF16, which can lift a
      // value slightly above the gain. The lower bound catches a matrix scaled far too small.
      EXPECT_LE(top, gain * (1 + 1.0 / 128));
      EXPECT_GE(top, 0.9 * gain);
    }
  }
  // The attention's, the head's and the shared expert's Q8_0 matrices; the router (BF16 on layer
  // 0), the compressor and the indexer; norms, biases, hyper-connections and sinks.
  EXPECT_EQ(q8, 9);
  EXPECT_EQ(bf16, 5);
  EXPECT_GE(f32, 12);
}

// The kept packs' names: each field of a full-weight description, changed alone, names another
// pack (a field the name missed would hand one description's pack to another's test); the same
// description names the same one; a description without its weights, with the drafter's section
// or with tensors of its own is never kept.
TEST(Ds41PackKey, EachFieldOfADescriptionNamesAPackOfItsOwn) {
  test::Ds41PackSpec base;
  // Weights are switched on first because a description without them has an empty key, and the
  // edits below would then have nothing to tell apart.
  base.weights = true;
  const std::string key = test::ds41_pack_key(base);
  // rfind with position 0 tests for the prefix without searching further.
  ASSERT_EQ(key.rfind("ds41-", 0), 0u) << key;
  EXPECT_EQ(test::ds41_pack_key(base), key);
  using Edit = std::function<void(test::Ds41PackSpec&)>;
  // Each edit must set a value other than the default, or its key equals the base key and the case
  // fails. The list is kept by hand: a field added to Ds41PackSpec is covered only once it has an
  // entry here.
  const std::vector<std::pair<const char*, Edit>> edits = {
      {"layers", [](auto& d) { d.layers = 2; }},
      {"width", [](auto& d) { d.width = 4096; }},
      {"experts", [](auto& d) { d.experts = 64; }},
      {"experts_used", [](auto& d) { d.experts_used = 2; }},
      {"expert_ffn", [](auto& d) { d.expert_ffn = 64; }},
      {"vocab", [](auto& d) { d.vocab = 1024; }},
      {"context_length", [](auto& d) { d.context_length = 0; }},
      {"compress_ratios", [](auto& d) { d.compress_ratios = {0, 0, 2}; }},
      {"expert_type", [](auto& d) { d.expert_type = 39; }},
      {"embedding_type", [](auto& d) { d.embedding_type = 14; }},
      {"layer0_router_type", [](auto& d) { d.layer0_router_type = 0; }},
      {"engram", [](auto& d) { d.engram = false; }},
      {"engram_rows", [](auto& d) { d.engram_rows = 2048; }},
      {"engram_layers", [](auto& d) { d.engram_layers = {2, 1}; }},
      {"ngram_size", [](auto& d) { d.ngram_size = 3; }},
      {"heads_per_ngram", [](auto& d) { d.heads_per_ngram = 2; }},
      {"token_map_size", [](auto& d) { d.token_map_size = -1; }},
      {"tokens_in_kv", [](auto& d) { d.tokens_in_kv = false; }},
      {"conditioned", [](auto& d) { d.conditioned = true; }},
      {"drafter_targets", [](auto& d) { d.drafter_targets = {0, 1}; }},
      {"drafter_random_cap", [](auto& d) { d.drafter_random_cap = 1; }},
      {"projector", [](auto& d) { d.projector = true; }},
      {"projector_dim", [](auto& d) { d.projector_dim = 2048; }},
      {"projector_min_pixels", [](auto& d) { d.projector_min_pixels = 1024; }},
      {"geometry", [](auto& d) { d.geometry = {{"swiglu_clamp_shexp", "[9.5, 9.5, 9.5]"}}; }},
      {"engram_members", [](auto& d) { d.engram_members = {{"pad_id", "3"}}; }},
      {"meta", [](auto& d) { d.meta = {{"version", "2"}}; }},
      {"layout_text", [](auto& d) { d.layout_text = "{}"; }},
      {"experts_bytes", [](auto& d) { d.experts_bytes = 1; }},
      {"sections", [](auto& d) { d.sections = {{"extra", {1, 2}}}; }},
      {"drop_sections", [](auto& d) { d.drop_sections = {"experts"}; }},
      {"drop_tensors", [](auto& d) { d.drop_tensors = {"output.weight"}; }},
  };
  // The base key goes in first, so each edit is compared with the unedited description as well as
  // with all edits before it.
  std::vector<std::string> seen = {key};
  for (const auto& [field, edit] : edits) {
    test::Ds41PackSpec d = base;
    edit(d);
    const std::string k = test::ds41_pack_key(d);
    // An empty key means that the pack is not kept, so it must not pass as a name of its own.
    EXPECT_FALSE(k.empty()) << field;
    EXPECT_EQ(std::find(seen.begin(), seen.end(), k), seen.end()) << field << " names a pack already named";
    seen.push_back(k);
  }
  // A section's bytes name their pack too.
  test::Ds41PackSpec a = base, b = base;
  // The same section name and length with only the last byte different, so a key made from names
  // and sizes alone would fail here.
  a.sections = {{"extra", {1, 2}}};
  b.sections = {{"extra", {1, 3}}};
  EXPECT_NE(test::ds41_pack_key(a), test::ds41_pack_key(b));
  // Each of these edits alone must turn a description that has a key into one with an empty key. A
  // single default-made tensor is enough for the last, whatever it contains.
  for (const auto& [what, edit] : std::vector<std::pair<const char*, Edit>>{
           {"no weights", [](auto& d) { d.weights = false; }},
           {"the drafter", [](auto& d) { d.drafter = true; }},
           {"tensors of its own", [](auto& d) { d.tensors.emplace_back(); }}}) {
    test::Ds41PackSpec d = base;
    edit(d);
    EXPECT_EQ(test::ds41_pack_key(d), "") << what;
  }
}

}  // namespace
}  // namespace trevik::models::deepseek41
