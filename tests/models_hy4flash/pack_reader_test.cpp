/*
 * Builds small hy4flash packs on disk from a Hy4PackSpec, reads them back with read_hy4_pack and
 * compares the resulting Hy4Params, or the refusal text, with literal values. The fixture's read()
 * does this round trip, and a test changes a few members of the default spec to reach one form or
 * one refusal. The refusals sit in a table run by a single test. The drafter's description takes a
 * shorter way: its JSON is parsed from memory and given to read_dfly2_meta without a pack. The
 * last tests hold the default pack against a text description built by packgen and against the
 * adapter.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "models/hy4flash/pack_reader.h"
#include "models/hy4flash/tensor_check.h"
#include "tests/support/hy4flash/hy4flash_pack.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::hy4flash {
namespace {

using test::Hy4PackSpec;

// Outcome of one round trip. On a refusal ok is false and error holds the text; on success pack
// owns both the parameters and the opened file, so tests can still look up sections through
// pack.file while the Read lives.
struct Read {
  bool ok = false;
  std::string error;
  Hy4Pack pack;
};

class Hy4PackReader : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one directory and a file name used twice would
  // write over an earlier pack.
  static void SetUpTestSuite() { tree_ = new test::TempTree(); }
  static void TearDownTestSuite() {
    delete tree_;
    // gtest may set the suite up again when tests are repeated; the null keeps a stale pointer
    // from surviving in between.
    tree_ = nullptr;
  }
  std::string path_;
  // Writes the pack and reads it back; the error's pack path is replaced by "P".
  std::unique_ptr<Read> read(const Hy4PackSpec& spec) {
    // gtest makes a new fixture object for each test while tree_ is shared, so the counter is
    // static too: names run p0, p1, p2 and on across the tests instead of starting over at p0.
    path_ = tree_->path("p" + std::to_string(count_++) + ".trevik");
    std::string error;
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and this function
    // returns a pointer. A failed write is therefore reported and the read still runs.
    EXPECT_TRUE(test::write_hy4flash_pack(spec, path_, error)) << error;
    auto r = std::make_unique<Read>();
    r->ok = read_hy4_pack(path_, r->pack, r->error);
    // The path differs from run to run, so it is cut out to let tests compare whole messages:
    // "<path>: not a hy4flash pack" becomes "P: not a hy4flash pack". Messages that start
    // otherwise, such as "experts.layout: bad line ...", stay as they are. substr cannot go out of
    // range, since a matching prefix means the text is at least as long as the path.
    if (r->error.compare(0, path_.size(), path_) == 0) r->error = "P" + r->error.substr(path_.size());
    return r;
  }
  static test::TempTree* tree_;
  static int count_;
};
test::TempTree* Hy4PackReader::tree_ = nullptr;
int Hy4PackReader::count_ = 0;

// Pins what the default Hy4PackSpec reads as. Other tests change single members of that spec and
// rely on the rest staying valid, so a new default in the builder has to be matched here.
TEST_F(Hy4PackReader, ReadsTheTinyPack) {
  auto r = read(Hy4PackSpec{});
  ASSERT_TRUE(r->ok) << r->error;
  const Hy4Params& hp = r->pack.hp;
  EXPECT_EQ(hp.layers, 3);
  EXPECT_EQ(hp.n_embd, 256);
  EXPECT_EQ(hp.n_vocab, 512);
  EXPECT_EQ(hp.leading_dense, 1);
  EXPECT_EQ(hp.expert_count, 32);
  EXPECT_EQ(hp.expert_used, 4);
  EXPECT_FLOAT_EQ(hp.expert_weights_scale, 2.5f);
  EXPECT_FLOAT_EQ(hp.rope_base, 10000000.0f);  // defaults of absent members
  EXPECT_FLOAT_EQ(hp.hc_magnitude, 2.0f);
  EXPECT_TRUE(hp.kpool_select_tail);
  EXPECT_EQ(hp.context_length, 8192);
  EXPECT_EQ(hp.head_counts, (std::vector<int32_t>{8, 8, 8}));
  EXPECT_EQ(hp.window_layers, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(hp.indexed_layers, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(indexed_layer_count(hp), 1);
  // The bounds 0 and 2 take in layers 0 and 1. Layer 2, the one indexed layer, lies outside, hence
  // 0 where the call without bounds gives 1.
  EXPECT_EQ(indexed_layer_count(hp, 0, 2), 0);
  EXPECT_EQ(hp.swiglu_clamp, (std::vector<float>{7, 7, 7}));
  ASSERT_EQ(hp.expert_layout.size(), 3u);
  // Layer 0 is the leading dense layer. It keeps its slot in expert_layout, so the vector is
  // indexed by the model's layer number and present tells whether there are experts.
  EXPECT_FALSE(hp.expert_layout[0].present);
  // A Q8_0 block packs 32 values into 34 bytes, so 8 blocks make a row of 256 values. One expert
  // then takes 3 * 256 * 8 * 34 = 208896 bytes.
  const uint64_t blob = 3 * 256 * 8 * 34;  // gate, up and down: 256 rows of 8 Q8_0 blocks
  for (int l = 1; l < 3; ++l) {
    EXPECT_TRUE(hp.expert_layout[l].present);
    EXPECT_EQ(hp.expert_layout[l].gate_type, 8);
    EXPECT_EQ(hp.expert_layout[l].down_type, 8);
    EXPECT_EQ(hp.expert_layout[l].blob_bytes, blob);
    // A layer's 32 experts lie back to back and the layers follow without a gap: layer 1 starts at
    // 0, layer 2 at 32 * 208896 = 6684672. These offsets count from the start of the experts,
    // unlike the tensor offsets below.
    EXPECT_EQ(hp.expert_layout[l].offset, (l - 1) * 32 * blob);
  }
  EXPECT_FALSE(hp.experts_section.empty());
  EXPECT_TRUE(hp.mmproj_section.empty());
  // The directory: absolute offsets inside the "gguf" section.
  const pack::PackSectionEntry* gguf = r->pack.file.find_entry("gguf");
  // Has to stop the test here, as the pointer is dereferenced below.
  ASSERT_NE(gguf, nullptr);
  ASSERT_EQ(hp.tensors.count("output.weight"), 1u);
  const pack::TensorInfo& out = hp.tensors.at("output.weight");
  EXPECT_EQ(out.type, 30u);
  EXPECT_EQ(out.shape, (std::vector<uint64_t>{256, 512}));
  // BF16 takes 2 bytes a value: 256 * 512 * 2 = 262144.
  EXPECT_EQ(out.bytes, 256u * 512 * 2);
  EXPECT_GE(out.offset, gguf->offset);
  // The end of the tensor may touch the end of the section, so the comparison allows equality.
  EXPECT_LE(out.offset + out.bytes, gguf->offset + gguf->size);
  EXPECT_EQ(hp.tensors.count("blk.2.ffn_gate_inp.weight"), 1u);
  // Engram.
  EXPECT_TRUE(hp.has_engram);
  EXPECT_EQ(hp.engram_offset, static_cast<int64_t>(r->pack.file.find_entry("engram")->offset));
  EXPECT_EQ(hp.engram_rows, 1024u);
  EXPECT_EQ(hp.engram_row_bytes, 32u);
  EXPECT_EQ(hp.engram_layers, (std::vector<int32_t>{1}));
  EXPECT_EQ(hp.engram_head_sizes.size(), 8u);
  EXPECT_EQ(hp.engram_multipliers.size(), 3u);
  ASSERT_EQ(hp.engram_token_map.size(), 512u);  // past the 64 elements the JSON tree keeps
  EXPECT_EQ(hp.engram_token_map[511], 11);
}

// Each block starts from a fresh default spec, so a form accepted in one cannot lean on a change
// made in another.
TEST_F(Hy4PackReader, ReadsEdgeForms) {
  {  // next-n layers are not part of the model; the vocabulary count from vocab_size.
    Hy4PackSpec s;
    s.tokens_in_kv = false;
    s.layers = 3;
    // block_count counts the next-n layers too: 5 - 2 leaves 3 layers, which agrees with s.layers
    // and so with the per-layer lists the builder writes.
    s.geometry = {{"block_count", "5"}, {"nextn_predict_layers", "2"}, {"vocab_size", "700"}};
    auto r = read(s);
    ASSERT_TRUE(r->ok) << r->error;
    EXPECT_EQ(r->pack.hp.layers, 3);
    EXPECT_EQ(r->pack.hp.n_vocab, 700);
  }
  {  // clamp entries cut and extended; kpool_select_tail 0; top_k 4 passes without the tail.
    Hy4PackSpec s;
    // The lists are treated differently when their length is off. A short clamp list is filled up
    // with 10, so [1.5] gives 1.5, 10, 10. Head counts past the last layer are dropped, so 32
    // goes; a head count list that is too short is refused instead, as the "head counts short"
    // case shows.
    s.geometry = {{"swiglu_clamp_exp", "[1.5]"},
                  {"attention.indexer.kpool_select_tail", "0"},
                  {"attention.indexer.top_k", "4"},
                  {"attention.head_count", "[8,16,24,32]"}};
    auto r = read(s);
    ASSERT_TRUE(r->ok) << r->error;
    EXPECT_EQ(r->pack.hp.swiglu_clamp, (std::vector<float>{1.5f, 10.0f, 10.0f}));
    EXPECT_FALSE(r->pack.hp.kpool_select_tail);
    EXPECT_EQ(r->pack.hp.head_counts, (std::vector<int32_t>{8, 16, 24}));
  }
  {  // the tail read as true for a non-number; booleans as bits; no Engram at all.
    Hy4PackSpec s;
    s.engram = false;
    s.geometry = {{"attention.indexer.kpool_select_tail", "\"no\""},
                  {"attention.sliding_window_pattern", "[true,true,false]"},
                  {"attention.indexer.types", "[false,false,true]"}};
    auto r = read(s);
    ASSERT_TRUE(r->ok) << r->error;
    EXPECT_TRUE(r->pack.hp.kpool_select_tail);
    EXPECT_EQ(r->pack.hp.window_layers, (std::vector<bool>{true, true, false}));
    EXPECT_FALSE(r->pack.hp.has_engram);
  }
  {  // a layout without a version line: five fields; a BF16 layer with Q8_0 down is kept.
    Hy4PackSpec s;
    // The fields are layer, gate type, down type, offset and bytes per expert. With 32 experts of
    // 100 bytes, layer 1 fills 0 to 3199, which is why layer 2 starts at 3200. The comment line
    // and the blank line are skipped.
    s.layout_text = "# a comment\n\n1 30 8 0 100\n2 8 8 3200 100\n";
    auto r = read(s);
    ASSERT_TRUE(r->ok) << r->error;
    EXPECT_EQ(r->pack.hp.expert_layout[1].gate_type, 30);
    EXPECT_EQ(r->pack.hp.expert_layout[2].offset, 3200u);
  }
  {  // an Engram table without heads still needs its token map, and has it.
    Hy4PackSpec s;
    s.engram_layers = {};
    auto r = read(s);
    ASSERT_TRUE(r->ok) << r->error;
    EXPECT_TRUE(r->pack.hp.engram_head_sizes.empty());
  }
}

// One row of the refusal table. what labels the case in a failure's trace, and error is the
// complete expected message in the form read() returns it, with "P" for the path.
struct Refusal {
  const char* what;
  Hy4PackSpec spec;
  std::string error;
};

// Values are raw JSON text: numbers and lists stand bare, while a string needs its own escaped
// quotes. Cases built here include a width of 250, which 32 does not divide, 3e10 layers, which an
// int32 cannot hold, and 33 experts used out of 32.
Hy4PackSpec with_geometry(std::vector<std::pair<std::string, std::string>> g) {
  Hy4PackSpec s;
  s.geometry = std::move(g);
  return s;
}
// Works one level above with_geometry, on the members of meta itself. Setting "tensors" here puts
// a handwritten directory in place, which lets a case state offsets and byte counts that no real
// tensor has, up to 18446744073709551615, the largest 64-bit value.
Hy4PackSpec with_meta(std::vector<std::pair<std::string, std::string>> m) {
  Hy4PackSpec s;
  s.meta = std::move(m);
  return s;
}
// The default table has 1024 rows and a token map of 512 entries, which decides the limits: a head
// at offset 1000 with 25 rows ends at 1025, one row too far, and pad token 512 is one past the
// last index, 511.
Hy4PackSpec with_engram(std::vector<std::pair<std::string, std::string>> e) {
  Hy4PackSpec s;
  s.engram_members = std::move(e);
  return s;
}
// The default of 1 MiB leaves ample room for experts of 100 bytes, so cases about bad lines cannot
// fail on size. For the size check, layer 2 at 65536 needs 32 * 100 = 3200 bytes and gets a
// section of 65536 + 3199, one byte short. The overflow case uses 2^60 bytes per expert: times 32
// that is 2^65, which wraps to 0 in 64 bits and would pass a plain multiplication.
Hy4PackSpec with_layout(const std::string& text, uint64_t experts_bytes = 1u << 20) {
  Hy4PackSpec s;
  s.layout_text = text;
  s.experts_bytes = experts_bytes;
  return s;
}
// bytes is given apart from type and shape so that the two can disagree: [256][513] in BF16 needs
// 262656 bytes, while the case states 262144, enough for 512 rows.
Hy4PackSpec with_tensor(const std::string& name, uint32_t type, std::vector<uint64_t> shape, uint64_t bytes,
                        const std::string& section = "gguf") {
  Hy4PackSpec s;
  tools::packgen::TensorSpec t;
  t.name = name;
  t.type = type;
  t.shape = std::move(shape);
  t.byte_size = bytes;
  t.section = section;
  s.tensors.push_back(t);
  return s;
}

// Starts at the colon, so the cases put "P" in front. Several unrelated geometry values end in
// this one message, and a change to its wording has to be made here as well.
const char* const kLayout =
    ": a Hy4-flash layout this engine does not run (4 streams, MLA 192 + 64 over a 512 latent, a 1536 latent for the "
    "experts, indexer keys of 128 pooled by 4)";
const std::string kIncomplete = "P: meta.geometry is incomplete";
const std::string kIndexer = "P: meta.geometry has invalid indexer parameters";
const std::string kEngramTable = "P: meta.engram has no section, missing table geometry, or is not F8_E4M3 rows";
const std::string kEngramGeometry = "P: the Engram hash arrays or table geometry are invalid";
const std::string kHeads = "P: meta.engram has a zero prime or out-of-range head offset";

// Returns the text of a JSON array of 70 copies of value, for example "[8,8,...,8]". The text is
// the single element of the vector, hence the [0] at the calls.
std::vector<std::string> seventy(const char* value) {
  std::string a = "[";
  for (int i = 0; i < 70; ++i) a += std::string(i ? "," : "") + value;
  return {a + "]"};
}

std::vector<Refusal> refusals() {
  // 70 is chosen against the 64 elements the JSON tree keeps of an array. The values themselves
  // are valid, with 8 heads and each layer a window layer and not an indexed one, so the lost
  // entries are what makes the geometry incomplete.
  const std::string a70 = seventy("8")[0], w70 = seventy("1")[0], i70 = seventy("0")[0];
  // Where several rules share a message, the label tells the cases apart. A new case should break
  // one rule only, because the whole text is compared and an earlier check would answer with its
  // own words.
  return {
      {"arch hy_v4_flash", with_meta({{"arch", "\"hy_v4_flash\""}}), "P: not a hy4flash pack"},
      {"no arch", with_meta({{"arch", ""}}), "P: not a hy4flash pack"},
      {"no geometry", with_meta({{"geometry", ""}}), "P: meta has no geometry / tensors"},
      {"geometry not an object", with_meta({{"geometry", "[1]"}}), "P: meta has no geometry / tensors"},
      {"no layers", with_geometry({{"block_count", "2"}, {"nextn_predict_layers", "2"}}), kIncomplete},
      {"width not of 32", with_geometry({{"embedding_length", "250"}}), kIncomplete},
      {"layers past int", with_geometry({{"block_count", "3e10"}}), kIncomplete},
      {"all dense", with_geometry({{"leading_dense_block_count", "3"}}), kIncomplete},
      {"dense without ffn", with_geometry({{"feed_forward_length", ""}}), kIncomplete},
      {"used past count", with_geometry({{"expert_used_count", "33"}}), kIncomplete},
      {"head counts short", with_geometry({{"attention.head_count", "[8,8]"}}), kIncomplete},
      {"70 layers keep 64", with_geometry({{"block_count", "70"}, {"attention.head_count", a70},
                                           {"attention.sliding_window_pattern", w70}, {"attention.indexer.types", i70}}),
       kIncomplete},
      {"streams 2", with_geometry({{"hyper_connection.count", "2"}}), std::string("P") + kLayout},
      {"latent 1024", with_geometry({{"attention.kv_lora_rank", "1024"}}), std::string("P") + kLayout},
      {"expert widths differ", with_geometry({{"expert_feed_forward_length", "512"}}), std::string("P") + kLayout},
      {"17 used", with_geometry({{"expert_count", "600"}, {"expert_used_count", "17"}}), std::string("P") + kLayout},
      {"kpool 2", with_geometry({{"attention.indexer.kpool", "2"}}), std::string("P") + kLayout},
      {"head count 12", with_geometry({{"attention.head_count", "[8,12,8]"}}),
       "P: layer 1 has an invalid attention head count"},
      {"both kinds", with_geometry({{"attention.indexer.types", "[0,1,1]"}}),
       "P: layer 1 is neither a window layer nor an indexed one, or both"},
      {"neither kind", with_geometry({{"attention.sliding_window_pattern", "[0,1,0]"}}),
       "P: layer 0 is neither a window layer nor an indexed one, or both"},
      {"top_k 4 with the tail", with_geometry({{"attention.indexer.top_k", "4"}}), kIndexer},
      {"top_k 6", with_geometry({{"attention.indexer.top_k", "6"}}), kIndexer},
      {"no indexer heads", with_geometry({{"attention.indexer.head_count", "0"}}), kIndexer},
      {"missing section",
       with_meta({{"tensors", "{\"blk.1.x.weight\":{\"type_id\":0,\"bytes\":4,\"offset\":0,\"section\":\"nowhere\"}}"}}),
       "P: tensor blk.1.x.weight names a missing section nowhere"},
      {"no offset", with_meta({{"tensors", "{\"a.weight\":{\"type_id\":0,\"bytes\":4}}"}}),
       "P: tensor a.weight has no offset"},
      {"offset past the section",
       with_meta({{"tensors", "{\"a.weight\":{\"type_id\":0,\"bytes\":4,\"offset\":99999999999}}"}}),
       "P: tensor a.weight runs past its section gguf"},
      {"bytes past the section",
       with_meta({{"tensors", "{\"a.weight\":{\"type_id\":0,\"bytes\":18446744073709551615,\"offset\":0}}"}}),
       "P: tensor a.weight runs past its section gguf"},
      {"output head bytes short", with_tensor("output.weight", 30, {256, 513}, 256 * 512 * 2),
       "P: tensor output.weight holds 262144 bytes, not those of BF16 [256][513]"},
      {"no layout", [] {
         // No helper covers dropping a section, so a lambda called on the spot builds the spec.
         // The expected text has no colon after "P", unlike most others.
         Hy4PackSpec s;
         s.drop_sections = {"experts.layout"};
         return s;
       }(),
       "P has no 'experts.layout' section"},
      {"bad field", with_layout("1 8 8 x 100\n2 8 8 0 100\n"), "experts.layout: bad line '1 8 8 x 100'"},
      {"dense layer line", with_layout("0 8 8 0 100\n1 8 8 0 100\n2 8 8 0 100\n"), "experts.layout: bad line '0 8 8 0 100'"},
      {"layer past", with_layout("1 8 8 0 100\n3 8 8 0 100\n"), "experts.layout: bad line '3 8 8 0 100'"},
      {"zero blob", with_layout("1 8 8 0 0\n2 8 8 0 100\n"), "experts.layout: bad line '1 8 8 0 0'"},
      {"duplicate", with_layout("1 8 8 0 100\n1 8 8 0 100\n"), "experts.layout: bad line '1 8 8 0 100'"},
      {"v7 without up", with_layout("# experts v7\n1 8 8 0 100\n"), "experts.layout: bad line '1 8 8 0 100'"},
      {"v7 up differs", with_layout("# experts v7\n1 8 8 0 100 12\n"), "experts.layout: layer 1's gate and up differ in type"},
      {"a layer short", with_layout("1 8 8 0 100\n"), "experts.layout lists 1 layers, the model has 2 with experts"},
      {"layer leaves experts", with_layout("1 8 8 0 100\n2 8 8 65536 100\n", 65536 + 3199),
       "experts.layout: layer 2's experts run past the \"experts\" section"},
      {"layout offset overflow", with_layout("1 8 8 0 100\n2 8 8 0 1152921504606846976\n"),
       "experts.layout: layer 2's experts run past the \"experts\" section"},
      {"engram type 44", with_engram({{"type_id", "44"}}), kEngramTable},
      {"engram section missing", with_engram({{"section", "\"elsewhere\""}}), kEngramTable},
      {"engram rows negative", with_engram({{"rows", "-1"}}), kEngramTable},
      {"engram no rows", with_engram({{"rows", "0"}}), kEngramGeometry},
      {"row bytes differ", with_engram({{"row_bytes", "33"}}), kEngramGeometry},
      {"ngram 4", with_engram({{"ple.ngram_size", "4"}}), kEngramGeometry},
      {"heads too wide", with_engram({{"ple.heads_per_ngram", "5"}}), kEngramGeometry},
      {"multipliers short", with_engram({{"ple.layer_multipliers", "[1,2]"}}), kEngramGeometry},
      {"rows past the kernels", [] {
         // The three values belong together: the table has to satisfy the geometry rules, or the
         // pack would be refused with kEngramGeometry before the limit of 128 values is what
         // counts.
         Hy4PackSpec s;
         s.n_embd = 512;
         s.engram_row_values = 160;
         s.heads_per_ngram = 1;
         return s;
       }(),
       "P: Engram rows of 160 values are wider than the 128 the Engram kernels hold"},
      {"engram layer past", with_engram({{"ple.layers", "[3]"}}), "P: meta.engram names an out-of-range layer 3"},
      {"zero prime", with_engram({{"ple.head_vocab_sizes", "[1,1,0,1,1,1,1,1]"}}), kHeads},
      {"head past the rows", with_engram({{"ple.head_offsets", "[0,1,2,3,4,5,6,1000]"},
                                          {"ple.head_vocab_sizes", "[1,1,1,1,1,1,1,25]"}}),
       kHeads},
      {"pad past the map", with_engram({{"engram.pad_token_id", "512"}}), "P: the Engram token map is missing"},
  };
}

TEST_F(Hy4PackReader, RefusesBadPacksInTheirOwnWords) {
  for (const Refusal& c : refusals()) {
    SCOPED_TRACE(c.what);
    // read() itself expects the write to succeed, so a builder that fails shows up as its own
    // failure and is not mistaken for a refusal by the reader.
    auto r = read(c.spec);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->error, c.error);
  }
}

TEST_F(Hy4PackReader, RefusesAPackWithoutTheTokenMap) {
  Hy4PackSpec s;
  std::string error;
  path_ = tree_->path("nomap.trevik");
  // Hy4PackSpec is expanded to the packgen spec first, since the key is removed from the finished
  // GGUF key list and the pack is then written directly.
  auto spec = test::hy4flash_pack_spec(s);
  for (auto it = spec.gguf_kv.begin(); it != spec.gguf_kv.end(); ++it)
    if (it->first == "hy_v4_flash.engram.token_map") {
      // erase invalidates the iterator, so the loop has to end here.
      spec.gguf_kv.erase(it);
      break;
    }
  ASSERT_TRUE(tools::packgen::write_pack(spec, path_, error)) << error;
  Hy4Pack pack;
  EXPECT_FALSE(read_hy4_pack(path_, pack, error));
  // This test does not go through read(), so the message still carries the real path.
  EXPECT_EQ(error, path_ + ": the Engram token map is missing");
  // A file that does not exist must come back as a refusal naming it. The pack and error of the
  // previous call are used again, so the search for the name also shows that the old text was
  // replaced.
  EXPECT_FALSE(read_hy4_pack(tree_->path("absent.trevik"), pack, error));
  EXPECT_NE(error.find("absent.trevik"), std::string::npos) << error;
}

// The drafter's description.
struct DflyCase {
  const char* what;
  std::string json;
  bool ok;
  std::string error;
};

TEST(Hy4Dfly2Meta, ReadsAndRefuses) {
  // Members without the outer braces, so that a case can append its own and close the object. Both
  // lists have 2 entries because layers is 2; a list of another length is refused.
  const std::string base = "\"layers\":2,\"mask_token_id\":5,\"target_kv_layers\":[1,2],\"target_index_layers\":[2,2]";
  // An absent tensors member is refused, while an empty object passes. A missing dtype gets the
  // same answer as a wrong one.
  const std::vector<DflyCase> cases = {
      {"no tensors", "{" + base + "}", false, "meta.dfly2 has no tensors"},
      {"local window", "{" + base + ",\"context_local_window\":64,\"tensors\":{}}", false,
       "meta.dfly2: a local window of the context is not run"},
      {"9 layers", "{\"layers\":9,\"mask_token_id\":5,\"target_kv_layers\":[1],\"target_index_layers\":[1],\"tensors\":{}}",
       false, "meta.dfly2: layers, target_kv_layers, target_index_layers or mask_token_id are missing or disagree"},
      {"list short", "{\"layers\":2,\"mask_token_id\":5,\"target_kv_layers\":[1],\"target_index_layers\":[2,2],\"tensors\":{}}",
       false, "meta.dfly2: layers, target_kv_layers, target_index_layers or mask_token_id are missing or disagree"},
      {"no mask", "{\"layers\":2,\"target_kv_layers\":[1,2],\"target_index_layers\":[2,2],\"tensors\":{}}", false,
       "meta.dfly2: layers, target_kv_layers, target_index_layers or mask_token_id are missing or disagree"},
      {"not BF16", "{" + base + ",\"tensors\":{\"a\":{\"dtype\":\"F32\",\"offset\":0,\"bytes\":4,\"shape\":[2]}}}", false,
       "meta.dfly2: a is not BF16"},
      {"no dtype", "{" + base + ",\"tensors\":{\"a\":{\"offset\":0,\"bytes\":4,\"shape\":[2]}}}", false,
       "meta.dfly2: a is not BF16"},
      {"no shape", "{" + base + ",\"tensors\":{\"a\":{\"dtype\":\"BF16\",\"offset\":0,\"bytes\":4}}}", false,
       "meta.dfly2: a has no offset, bytes or shape"},
      {"empty tensors", "{" + base + ",\"tensors\":{}}", true, ""},
  };
  for (const DflyCase& c : cases) {
    SCOPED_TRACE(c.what);
    pack::JsonValue v;
    std::string error;
    ASSERT_TRUE(pack::parse_json(c.json.data(), c.json.size(), v, error)) << error;
    Dfly2Meta meta;
    // Set beforehand so that the check at the end of the loop proves a refusal clears it and does
    // not merely leave it alone.
    meta.valid = true;
    EXPECT_EQ(read_dfly2_meta(v, 1000, meta, error), c.ok);
    if (!c.ok) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(meta.valid, c.ok);
  }
  pack::JsonValue v;
  std::string error;
  // z.w is listed before a.w and starts at 24, past the 4 bytes of a.w, so neither sorted order
  // nor tight packing is needed. The byte counts fit BF16: 2 * 2 values take 8 bytes, 2 values
  // take 4.
  const std::string good = "{" + base +
                           ",\"target_index_topk\":8,\"tensors\":{\"z.w\":{\"dtype\":\"BF16\",\"offset\":24,\"bytes\":8,"
                           "\"shape\":[2,2]},\"a.w\":{\"dtype\":\"BF16\",\"offset\":0,\"bytes\":4,\"shape\":[2]}}}";
  ASSERT_TRUE(pack::parse_json(good.data(), good.size(), v, error));
  Dfly2Meta meta;
  // 1000 is the base that is added to the tensors' own offsets, so z.w at 24 ends up at 1000 + 24
  // = 1024.
  ASSERT_TRUE(read_dfly2_meta(v, 1000, meta, error)) << error;
  EXPECT_TRUE(meta.valid);
  EXPECT_EQ(meta.config.layers, 2);
  EXPECT_EQ(meta.config.mask_token, 5);
  EXPECT_EQ(meta.config.selection_width, 8);
  // The JSON names no epsilon, so this is the default.
  EXPECT_FLOAT_EQ(meta.config.rms_eps, 1e-5f);
  EXPECT_EQ(meta.target_kv_layers, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(meta.target_index_layers, (std::vector<int32_t>{2, 2}));
  ASSERT_EQ(meta.tensors.size(), 2u);
  EXPECT_EQ(meta.tensors.at("z.w").offset, 1024u);
  EXPECT_EQ(meta.tensors.at("z.w").shape, (std::vector<uint64_t>{2, 2}));
  // Not an object: nothing described, and the record reset.
  pack::JsonValue none;
  // meta still holds the good description from above, which makes the reset visible: the width
  // returns from 8 to its default of 2048. The call returns true although nothing was read, so a
  // caller has to look at valid to learn whether there is a drafter.
  EXPECT_TRUE(read_dfly2_meta(none, 0, meta, error));
  EXPECT_FALSE(meta.valid);
  EXPECT_TRUE(meta.tensors.empty());
  EXPECT_EQ(meta.config.selection_width, 2048);
}

}  // namespace
}  // namespace trevik::models::hy4flash

namespace trevik::models::hy4flash {
namespace {

// Keeps the example description in step with the builder: a change to the default Hy4PackSpec that
// alters the fields compared here needs the same change in the example file.
TEST_F(Hy4PackReader, TheExampleDescriptionReads) {
  const std::filesystem::path root =
      std::filesystem::path(TREVIK_TEST_DATA_DIR).parent_path().parent_path().parent_path();
  std::ifstream in(root / "tools/packgen/examples/hy4flash-tiny.txt");
  ASSERT_TRUE(in.good());
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  tools::packgen::PackSpec spec;
  std::string error;
  ASSERT_TRUE(tools::packgen::parse_description(text, spec, error)) << error;
  const std::string path = tree_->path("example.trevik");
  ASSERT_TRUE(tools::packgen::write_pack(spec, path, error)) << error;
  Hy4Pack pack;
  ASSERT_TRUE(read_hy4_pack(path, pack, error)) << error;
  // The builder's pack and the example describe the same model.
  auto r = read(Hy4PackSpec{});
  ASSERT_TRUE(r->ok) << r->error;
  const Hy4Params &a = pack.hp, &b = r->pack.hp;
  EXPECT_EQ(a.layers, b.layers);
  EXPECT_EQ(a.n_embd, b.n_embd);
  EXPECT_EQ(a.n_vocab, b.n_vocab);
  EXPECT_EQ(a.window_layers, b.window_layers);
  EXPECT_EQ(a.sliding_window, b.sliding_window);
  EXPECT_EQ(a.indexer_top_k, b.indexer_top_k);
  EXPECT_EQ(a.engram_row_values, 32);
  EXPECT_EQ(a.engram_token_map, b.engram_token_map);
  ASSERT_EQ(a.expert_layout.size(), b.expert_layout.size());
  for (size_t l = 0; l < a.expert_layout.size(); ++l) {
    EXPECT_EQ(a.expert_layout[l].present, b.expert_layout[l].present);
    EXPECT_EQ(a.expert_layout[l].blob_bytes, b.expert_layout[l].blob_bytes);
  }
  // Equal sizes plus the lookup of each name below prove that both directories hold the same
  // names. Offsets are not compared, so the two packs may place their tensors differently.
  EXPECT_EQ(a.tensors.size(), b.tensors.size());
  for (const auto& [name, t] : b.tensors) {
    ASSERT_EQ(a.tensors.count(name), 1u) << name;
    EXPECT_EQ(a.tensors.at(name).shape, t.shape) << name;
    EXPECT_EQ(a.tensors.at(name).type, t.type) << name;
  }
  EXPECT_TRUE(check_block_tensors(a, error)) << error;
}

}  // namespace
}  // namespace trevik::models::hy4flash

#include "models/hy4flash/adapter.h"
#include "pack/gguf_view.h"

namespace trevik::models::hy4flash {
namespace {

// The builder's pack is one the adapter takes: its check passes and its facts are the model's.
TEST_F(Hy4PackReader, TheAdapterTakesTheBuiltPack) {
  path_ = tree_->path("adapter.trevik");
  std::string error;
  ASSERT_TRUE(test::write_hy4flash_pack(Hy4PackSpec{}, path_, error)) << error;
  pack::PackFile file;
  // The steps run in this order and stop at the first that fails, so error belongs to that step.
  // Registration comes before GgufFile opens the same path, which names a pack and not a plain
  // GGUF file.
  ASSERT_TRUE(file.open(path_, error) && file.load_meta(error) && pack::register_virtual_gguf(file, error)) << error;
  pack::GgufFile gguf(path_);
  gguf.open();
  const Adapter adapter;
  EXPECT_EQ(adapter.check(gguf), "");
  const model::ModelFacts facts = adapter.model_info(gguf);
  // The same figures ReadsTheTinyPack expects from read_hy4_pack for this spec; both have to
  // follow if the default spec changes.
  EXPECT_EQ(facts.layers, 3);
  EXPECT_EQ(facts.hidden, 256);
  EXPECT_EQ(facts.experts, 32);
  EXPECT_EQ(facts.experts_per_token, 4);
  EXPECT_EQ(facts.vocab, 512);
}

}  // namespace
}  // namespace trevik::models::hy4flash
