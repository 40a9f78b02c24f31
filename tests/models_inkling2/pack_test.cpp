// The inkling2 pack reader: the tiny pack's geometry, visits, tensors and expert layout, the
// defaults of absent keys, and every refusal in the order the reader meets them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernels/experts/native_expert_layout.h"
#include "models/inkling2/pack.h"
#include "tests/support/inkling2/inkling2_pack.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::inkling2 {
namespace {

namespace pg = tools::packgen;
using test::Inkling2PackSpec;

// What one read gave: whether the pack was accepted, the refusal's text, and the pack itself,
// which the tests look into only after ok.
struct Read {
  bool ok = false;
  std::string error;
  InklingPack pack;
};

// The tests share one temporary tree and one counter through statics, since gtest makes a new
// fixture object for each test. read() goes through tree_, so it works only between SetUpTestSuite
// and TearDownTestSuite.
class Inkling2PackReader : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tree_ = new test::TempTree(); }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
    // Dropping the cached pack with the tree makes a repeated run of the suite write it again into
    // the new tree, and frees it before static destruction.
    tiny_.reset();
  }
  // Writes the pack (its meta text edited when asked) and reads it back; the pack's path in
  // the error reads "P".
  static std::unique_ptr<Read> read(const Inkling2PackSpec& s,
                                    const std::function<void(std::string&)>& edit_meta = nullptr) {
    // The counter gives each call a file of its own, so a later read does not overwrite the file
    // of an earlier pack that a test still holds, such as the cached one.
    const std::string path = tree_->path("p" + std::to_string(count_++) + ".trevik");
    pg::PackSpec spec = test::inkling2_pack_spec(s);
    std::string error;
    // An edit takes two writes to the same path: the first gives the meta text as the writer makes
    // it, and the second writes the edited copy in its place through faults.meta_text. An edit
    // therefore starts from the real text of this spec.
    if (edit_meta) {
      pg::WriteResult written;
      EXPECT_TRUE(pg::write_pack(spec, path, error, &written)) << error;
      spec.faults.meta_text = written.meta_text;
      edit_meta(*spec.faults.meta_text);
    }
    // EXPECT and not ASSERT, because ASSERT returns void and this function returns a value. After
    // a failed write the read still runs, and its result is reported on top of the write's error.
    EXPECT_TRUE(pg::write_pack(spec, path, error)) << error;
    auto r = std::make_unique<Read>();
    r->ok = InklingPack::read(path, r->pack, r->error);
    // The temporary path differs from run to run. With each occurrence replaced, the tests can
    // compare whole messages for equality and not just search them for a part.
    for (size_t at; (at = r->error.find(path)) != std::string::npos;) r->error.replace(at, path.size(), "P");
    return r;
  }
  // The default pack, written once for the whole binary.
  static const Read& tiny() {
    // Read on first use, so a run that filters out its users does not write it. A refused read is
    // kept as well, so callers check ok first. The reference holds until TearDownTestSuite.
    if (!tiny_) tiny_ = read(Inkling2PackSpec{});
    return *tiny_;
  }
  static test::TempTree* tree_;
  static int count_;
  static std::unique_ptr<Read> tiny_;
};
test::TempTree* Inkling2PackReader::tree_ = nullptr;
int Inkling2PackReader::count_ = 0;
std::unique_ptr<Read> Inkling2PackReader::tiny_;

// Replaces the first occurrence only. A missing `from` fails the test here instead of leaving an
// unedited pack to be accepted for the wrong reason; the ASSERT leaves just this helper, so the
// caller goes on with the text unchanged.
void replace(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// The expected numbers are written out, not taken from the spec, so that a change of the tiny
// pack's defaults shows here too.
TEST_F(Inkling2PackReader, ReadsTheTinyPack) {
  const Read& r = tiny();
  ASSERT_TRUE(r.ok) << r.error;
  const InklingGeometry& g = r.pack.geometry;
  EXPECT_EQ(g.block_count, 4);
  EXPECT_EQ(g.width, 2304);
  EXPECT_EQ(g.n_vocab, 512);
  EXPECT_EQ(g.block_size, 1);
  EXPECT_EQ(g.expert_count, 32);
  EXPECT_EQ(g.expert_used, 2);
  EXPECT_EQ(g.expert_ff, 128);
  EXPECT_EQ(g.loop_gate_rank, 16);
  EXPECT_EQ(g.image_token, 200054);
  EXPECT_EQ(g.context_length, 32768);
  EXPECT_FLOAT_EQ(g.expert_weights_scale, 2.0f);
  EXPECT_FLOAT_EQ(g.gate_softcap, 10.0f);
  EXPECT_FLOAT_EQ(g.up_softcap, 12.0f);
  EXPECT_FLOAT_EQ(g.logit_softcap, 30.0f);
  EXPECT_EQ(g.window_pattern, (std::vector<bool>{true, false, true, false}));
  EXPECT_FALSE(g.has_dspark);
  EXPECT_FALSE(g.has_dflash2);
  EXPECT_FLOAT_EQ(g.dflash2_logit_softcap, 30.0f);  // drafter defaults stand unread

  // Prelude layer 0, loop layers 1 and 2 twice (the repeat's caches from 4 on), coda layer 3.
  ASSERT_EQ(g.visits.size(), 6u);
  // Each row is layer, pass, cache. A layer's first visit uses the cache of its own number, so the
  // coda's layer 3 has cache 3 though it runs last. The second pass takes new ones after the 4
  // layers: layer 2 gets 4 + (2 - 1) = 5.
  const int32_t want[6][3] = {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}, {1, 1, 4}, {2, 1, 5}, {3, 0, 3}};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(g.visits[i].layer, want[i][0]) << i;
    EXPECT_EQ(g.visits[i].pass, want[i][1]) << i;
    EXPECT_EQ(g.visits[i].cache, want[i][2]) << i;
  }

  // Tensors carry absolute offsets: the section's start plus their own.
  const pack::PackSectionEntry* gguf = r.pack.file.find_entry("gguf");
  ASSERT_NE(gguf, nullptr);
  ASSERT_EQ(g.tensors.count("blk.1.attn_q.weight"), 1u);
  const pack::TensorInfo& q = g.tensors.at("blk.1.attn_q.weight");
  EXPECT_EQ(q.type, 8u);
  EXPECT_EQ(q.shape, (std::vector<uint64_t>{2304, 3072}));
  // Type 8 is GGUF's Q8_0, which packs 32 values into 34 bytes. A row of 2304 values is 72 blocks,
  // 72 * 34 = 2448 bytes, and there are 3072 rows, 24 query heads of 128.
  EXPECT_EQ(q.bytes, 3072u * 2448u);
  // The two bounds catch an offset left relative to its section, which would fall before the
  // section's start, and one with the start added twice, which could run past its end.
  EXPECT_GE(q.offset, gguf->offset);
  EXPECT_LE(q.offset + q.bytes, gguf->offset + gguf->size);
  EXPECT_EQ(g.tensors.count("blk.0.attn_k_conv_proj.weight"), 0u);  // a window layer
  EXPECT_EQ(g.tensors.count("blk.1.attn_k_conv_proj.weight"), 1u);

  const uint64_t blob = test::inkling2_blob_bytes(Inkling2PackSpec{});
  // Three Q8_0 matrices of equal size: gate and up have 128 rows of 2448 bytes, down has 2304 rows
  // of 128 values at 136 bytes. Each comes to 313,344 bytes, and three times that is 940,032.
  EXPECT_EQ(blob, 940032u);
  ASSERT_EQ(g.expert_layout.size(), 4u);
  for (uint64_t l = 0; l < 4; ++l) {
    EXPECT_EQ(g.expert_layout[l].gate_up_type, 8);
    EXPECT_EQ(g.expert_layout[l].down_type, 8);
    // Layers follow each other without gaps, 32 blobs each, and offsets count from the start of
    // the experts section: layer 3 begins at 96 * 940,032 = 90,243,072.
    EXPECT_EQ(g.expert_layout[l].offset, l * 32 * blob);
    EXPECT_EQ(g.expert_layout[l].blob_bytes, blob);
  }
  EXPECT_EQ(g.experts_section.size(), 4 * 32 * blob);
  EXPECT_TRUE(g.mmproj_section.empty());
}

// Two packs tell a missing key from a key set to zero: the first must give the defaults, the
// second the given values even where they are 0.
TEST_F(Inkling2PackReader, AbsentKeysTakeTheirDefaults) {
  Inkling2PackSpec s;
  // A key paired with nullopt is left out of the pack's metadata; one paired with a value replaces
  // the spec's own.
  s.keys = {{"attention.qk_clip", std::nullopt},       {"attention.relative_clip", std::nullopt},
            {"attention.log_scale_floor", std::nullopt}, {"attention.log_scale_alpha", std::nullopt},
            {"attention.layer_norm_rms_epsilon", std::nullopt}, {"loop.count", std::nullopt},
            {"expert_weights_scale", std::nullopt},    {"image_token_id", std::nullopt}};
  s.dspark = true;
  auto r = read(s);
  ASSERT_TRUE(r->ok) << r->error;
  const InklingGeometry& g = r->pack.geometry;
  // A clip or floor of 0 would zero the keys or make the temperature NaN.
  EXPECT_FLOAT_EQ(g.qk_clip, 22.627417f);
  EXPECT_FLOAT_EQ(g.relative_clip, 8.0f);
  EXPECT_FLOAT_EQ(g.log_scale_floor, 8192.0f);
  EXPECT_FLOAT_EQ(g.log_scale_alpha, 0.1f);
  EXPECT_FLOAT_EQ(g.rms_eps, 1e-6f);
  EXPECT_FLOAT_EQ(g.expert_weights_scale, 1.0f);
  EXPECT_EQ(g.image_token, -1);
  EXPECT_EQ(g.loop_count, 1);
  // Without loop.count the loop runs once, so each of the 4 layers is visited once and no repeat
  // caches are added.
  EXPECT_EQ(g.visits.size(), 4u);
  EXPECT_TRUE(g.has_dspark);
  EXPECT_EQ(g.dspark_block_count, 2);
  EXPECT_EQ(g.dspark_block_size, 16);
  EXPECT_EQ(g.dspark_targets, (std::vector<int32_t>{1, 2}));
  EXPECT_FLOAT_EQ(g.dspark_rope_base, 1000000.0f);

  // Set ones are read as given, zero included.
  Inkling2PackSpec z;
  // The two values also differ in width: a floating key may be stored as f32 or f64. 0.25 is exact
  // in both, so narrowing it loses nothing.
  z.keys = {{"attention.qk_clip", pg::kv_f32(0.0f)}, {"attention.log_scale_alpha", pg::kv_f64(0.25)}};
  auto r2 = read(z);
  ASSERT_TRUE(r2->ok) << r2->error;
  EXPECT_EQ(r2->pack.geometry.qk_clip, 0.0f);
  EXPECT_FLOAT_EQ(r2->pack.geometry.log_scale_alpha, 0.25f);
}

// Each case is one pack and the exact message it must give. Packs with two faults pin down which
// check comes first, so moving a check in the reader can fail a case although every fault is still
// refused.
TEST_F(Inkling2PackReader, RefusesInOrder) {
  const uint64_t blob = test::inkling2_blob_bytes(Inkling2PackSpec{});
  // One text serves several geometry faults, as the reader names the layout it runs and not the
  // value that broke it. The cases put the path's "P" in front.
  const std::string layout =
      ": an Rizuvov 2 layout this engine does not run (width 2304, 24 query and 8 key/value heads of 128, relative "
      "states of 16 over 1,024 positions, the window 1,024, convolutions of 4, a loop on block boundaries)";
  // A spec with a single key changed, or left out when given nullopt, so that the refusal can only
  // come from that key.
  const auto key = [](const char* k, std::optional<pack::GgufValue> v) {
    Inkling2PackSpec s;
    s.keys = {{k, std::move(v)}};
    return s;
  };
  const auto u = [](uint32_t v) { return pg::kv_u32(v); };
  // A layout of layers 0 to 2 and the given text for layer 3. The layers share one run of
  // blobs (nothing forbids it), which keeps the section, written from memory, small.
  const auto lines = [&](const std::string& line_for_3, uint64_t section) {
    Inkling2PackSpec s;
    // The heading and the blank line are there to be skipped: a reader that parsed them would
    // refuse the packs these cases expect to be accepted.
    std::string text = "# layer gate/up down offset bytes\n\n";
    for (uint64_t l = 0; l < 3; ++l) text += std::to_string(l) + " 8 8 0 " + std::to_string(blob) + "\n";
    s.layout_text = text + line_for_3;
    s.experts_bytes = section;
    return s;
  };
  // One layer's run of 32 blobs, exactly enough for lines at offset 0. At offset 1 the same run
  // ends one byte past the section and is refused.
  const uint64_t full = 32 * blob;
  // A good line for layer 3. The cases add further words or a carriage return after its fifth
  // number, and both are accepted; with only four numbers the line is refused, and the message
  // shows the carriage return it kept.
  const std::string last = "3 8 8 0 " + std::to_string(blob);
  // Wrong in both width and arch. The message expected is the arch's, so the arch must be checked
  // before the geometry.
  Inkling2PackSpec two_faults = key("embedding_length", u(2048));
  two_faults.meta = {{"arch", "\"inkling2 \""}};
  // A pattern of two entries for four layers, together with a width the engine does not run. The
  // expected answer is the incomplete geometry, so the pattern's length is checked before the
  // width. The 7 is GGUF's type number for booleans.
  Inkling2PackSpec no_pattern_bad_width = key("embedding_length", u(2048));
  no_pattern_bad_width.window_layers = {true};
  no_pattern_bad_width.keys.emplace_back("attention.sliding_window_pattern",
                                         pg::kv_array(7, {pg::kv_bool(true), pg::kv_bool(false)}));
  Inkling2PackSpec no_tokens;
  no_tokens.vocab = 0;
  Inkling2PackSpec no_experts;
  no_experts.drop_sections = {"experts"};
  Inkling2PackSpec no_layout;
  no_layout.drop_sections = {"experts.layout"};

  struct Case {
    const char* name;
    Inkling2PackSpec spec;
    std::function<void(std::string&)> edit;
    // The whole message after the path has become "P".
    std::string error;  // empty: accepted
  };
  // The cases go from the meta through geometry and tensors to the expert layout. Some values sit
  // at an edge: a block_count of 4294967300 is 2^32 + 4, which cut to 32 bits would pass as the
  // valid 4. 544 experts fail the layout check, 512 pass it but exceed the routing kernels' 256,
  // and 256 are accepted.
  const Case cases[] = {
      {"arch with a blank", [] { Inkling2PackSpec s; s.meta = {{"arch", "\"inkling2 \""}}; return s; }(), nullptr,
       "P: not an inkling2 pack"},
      {"arch not a string", [] { Inkling2PackSpec s; s.meta = {{"arch", "2"}}; return s; }(), nullptr,
       "P: not an inkling2 pack"},
      {"the arch before the geometry", two_faults, nullptr, "P: not an inkling2 pack"},
      {"tensors not an object", Inkling2PackSpec{},
       [](std::string& m) { replace(m, "\"tensors\":{", "\"tensors\":5,\"was_tensors\":{"); },
       "P: meta has no gguf_kv / tensors"},
      {"block_count as a string", key("block_count", pg::kv_string("4")), nullptr,
       "P: meta.gguf_kv's inkling2 geometry is incomplete"},
      {"a pattern short of the layers", no_pattern_bad_width, nullptr,
       "P: meta.gguf_kv's inkling2 geometry is incomplete"},
      {"no tokens", no_tokens, nullptr, "P: meta.gguf_kv's inkling2 geometry is incomplete"},
      {"block_count past 32 bits", key("block_count", pg::kv_u64(4294967300ull)), nullptr,
       "P: meta.gguf_kv's inkling2 geometry is incomplete"},
      {"block_size 0", key("attn_res.block_size", u(0)), nullptr, "P: meta.gguf_kv's inkling2 geometry is incomplete"},
      {"width 2048", key("embedding_length", u(2048)), nullptr, "P" + layout},
      {"loop.count 0", key("loop.count", u(0)), nullptr, "P" + layout},
      {"48 experts", key("expert_count", u(48)), nullptr, "P" + layout},
      {"544 experts", key("expert_count", u(544)), nullptr, "P" + layout},
      {"17 used", key("expert_used_count", u(17)), nullptr, "P" + layout},
      {"the loop past the layers", key("loop.end", u(5)), nullptr, "P" + layout},
      {"no controller rank", key("loop.gate_rank", std::nullopt), nullptr, "P" + layout},
      {"512 experts", key("expert_count", u(512)), nullptr, "P: 512 experts a layer; the routing kernels take at most 256"},
      {"rank 24", key("loop.gate_rank", u(24)), nullptr,
       "P: loop controllers of rank 24; the controller kernels take ranks of 16 to 128 in steps of 16"},
      {"rank 144", key("loop.gate_rank", u(144)), nullptr,
       "P: loop controllers of rank 144; the controller kernels take ranks of 16 to 128 in steps of 16"},
      {"rank 128", key("loop.gate_rank", u(128)), nullptr, ""},
      {"256 experts", [] { Inkling2PackSpec s; s.experts = 256; return s; }(), nullptr, ""},
      {"no coda passes here", [] { Inkling2PackSpec s; s.loop_end = 4; s.keys = {{"loop.end", pg::kv_u32(4)}}; return s; }(),
       nullptr, ""},
      {"a tensor that is no object", Inkling2PackSpec{},
       [](std::string& m) { replace(m, "\"tensors\":{", "\"tensors\":{\"a\":5,"); }, "P: tensor a is not an object"},
      {"a missing section", Inkling2PackSpec{},
       [](std::string& m) { replace(m, "\"tensors\":{", "\"tensors\":{\"a\":{\"offset\":0,\"section\":\"nowhere\"},"); },
       "P: tensor a names a missing section nowhere"},
      {"a floating offset", Inkling2PackSpec{},
       [](std::string& m) { replace(m, "\"tensors\":{", "\"tensors\":{\"a\":{\"offset\":0.0},"); },
       "P: tensor a has no valid offset"},
      {"a negative offset", Inkling2PackSpec{},
       [](std::string& m) { replace(m, "\"tensors\":{", "\"tensors\":{\"a\":{\"offset\":-1},"); },
       "P: tensor a has no valid offset"},
      {"an offset of 0 and nothing else", Inkling2PackSpec{},
       [](std::string& m) { replace(m, "\"tensors\":{", "\"tensors\":{\"a\":{\"offset\":0},"); }, ""},
      {"a tensor past its section", Inkling2PackSpec{},
       [](std::string& m) {
         // The offset is valid and only the length is wrong: 2^40 bytes, far more than the section
         // holds.
         replace(m, "\"tensors\":{", "\"tensors\":{\"a\":{\"offset\":0,\"bytes\":1099511627776},");
       },
       "P: tensor a runs past the end of section gguf"},
      {"no layout", no_layout, nullptr, "P has no 'experts.layout' section"},
      {"comments, blanks and further words", lines(last + " more words\n", full), nullptr, ""},
      {"a second line for a layer", lines("2 8 8 0 " + std::to_string(blob) + "\n", full), nullptr,
       "experts.layout: bad line '2 8 8 0 " + std::to_string(blob) + "'"},
      {"the layer past the last", lines("4 8 8 0 1\n", full), nullptr, "experts.layout: bad line '4 8 8 0 1'"},
      {"blobs of 0 bytes", lines("3 8 8 0 0\n", full), nullptr, "experts.layout: bad line '3 8 8 0 0'"},
      {"a negative offset", lines("3 8 8 -1 5\n", full), nullptr, "experts.layout: bad line '3 8 8 -1 5'"},
      {"four numbers", lines("3 8 8 0\r\n", full), nullptr, "experts.layout: bad line '3 8 8 0\r'"},
      {"a carriage return stays in the line", lines(last + "\r\n", full), nullptr, ""},
      {"a layer left out", lines("", full), nullptr, "experts.layout lists no experts for layer 3"},
      {"no experts section", no_experts, nullptr, "P: the pack has no experts section"},
      {"blobs smaller than their types",
       lines("3 8 8 0 1000\n", full), nullptr,
       "experts.layout: layer 3: blobs of 1000 bytes are smaller than the " + std::to_string(blob) +
           " of gate/up type 8, down type 8"},
      {"blobs past the section", lines("3 8 8 1 " + std::to_string(blob) + "\n", full), nullptr,
       "experts.layout: layer 3: its 32 blobs run past the experts section"},
  };
  // EXPECT lets the remaining cases run after a failure, each named in its message. An accepted
  // pack must also leave the error empty.
  for (const Case& c : cases) {
    auto r = read(c.spec, c.edit);
    EXPECT_EQ(r->ok, c.error.empty()) << c.name << ": " << r->error;
    EXPECT_EQ(r->error, c.error) << c.name;
  }
}

// NVFP4 and MXFP8 experts at expert width 1152, four used: the blobs carry the NVFP4 tensor
// scales or the MXFP8 down rows' padding, and a blob one byte short of that is refused.
TEST_F(Inkling2PackReader, LowPrecisionExperts) {
  // 40 is NVFP4 and 46 is MXFP8, used for gate/up and down alike.
  for (const int32_t type : {40, 46}) {
    Inkling2PackSpec s;
    s.gate_up_type = type;
    s.down_type = type;
    s.expert_ff = 1152;
    s.experts_used = 4;
    const std::string t = std::to_string(type);
    const uint64_t blob = test::inkling2_blob_bytes(s);
    kernels::NativeExpertLayout native;
    kernels::native_expert_layout(native, type, type, 2304, 1152, 0.0f);
    // The pack writer's blob size is held to the engine's own layout. If the two drifted apart,
    // the packs would no longer test the size the kernels expect.
    EXPECT_EQ(blob, static_cast<uint64_t>(native.blob_bytes)) << t;
    // Two sizes of 0 would agree above, and blob - 1 below would wrap around to a huge unsigned
    // number.
    ASSERT_GT(blob, 0u) << t;
    auto r = read(s);
    ASSERT_TRUE(r->ok) << r->error;
    const InklingGeometry& g = r->pack.geometry;
    EXPECT_EQ(g.expert_ff, 1152);
    EXPECT_EQ(g.expert_used, 4);
    EXPECT_EQ(g.expert_layout[2].gate_up_type, type);
    EXPECT_EQ(g.expert_layout[2].down_type, type);
    EXPECT_EQ(g.expert_layout[2].blob_bytes, blob);

    Inkling2PackSpec short_blobs = s;
    // Gives the optional a value, which the loop needs before it can append through the
    // dereference.
    short_blobs.layout_text = "";
    // Only layer 0 is short: (l == 0) takes one byte off its blobs and none off the others, so the
    // refusal must name layer 0. All four layers start at offset 0, so no run reaches past the
    // section and the size check alone can refuse.
    for (int l = 0; l < 4; ++l)
      *short_blobs.layout_text += std::to_string(l) + " " + t + " " + t + " 0 " + std::to_string(blob - (l == 0)) + "\n";
    auto r2 = read(short_blobs);
    EXPECT_FALSE(r2->ok);
    EXPECT_EQ(r2->error, "experts.layout: layer 0: blobs of " + std::to_string(blob - 1) +
                             " bytes are smaller than the " + std::to_string(blob) + " of gate/up type " + t +
                             ", down type " + t);
  }
}

// Eight layers with the loop over layers 2 to 5 (the end, 6, is not in it) run three times: 2 + 3
// * 4 + 2 = 16 visits.
TEST(Inkling2Visits, EightLayersThreePasses) {
  const std::vector<Visit> v = make_visits(8, 2, 6, 3);
  ASSERT_EQ(v.size(), 16u);
  std::vector<int32_t> layers, caches, passes;
  for (const Visit& x : v) {
    layers.push_back(x.layer);
    caches.push_back(x.cache);
    passes.push_back(x.pass);
  }
  EXPECT_EQ(layers, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 2, 3, 4, 5, 2, 3, 4, 5, 6, 7}));
  // A repeat's cache is 8 + (pass - 1) * 4 + (layer - 2), so layer 3 in pass 2 has 8 + 4 + 1 = 13.
  // The coda keeps caches 6 and 7, and the 16 visits use each of 0 to 15 once.
  EXPECT_EQ(caches, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15, 6, 7}));
  EXPECT_EQ(passes, (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0}));
  // A loop that ends at the last layer leaves no coda, and one pass adds no repeats: one prelude
  // layer and three loop layers.
  EXPECT_EQ(make_visits(4, 1, 4, 1).size(), 4u);
}

}  // namespace
}  // namespace trevik::models::inkling2
