// The ernie55 pack reader: what it reads from the builder's packs, where it finds a tensor's
// bytes, and its refusals in their order and words.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "ernie55_fixture.h"
#include "models/ernie55/config.h"

namespace trevik::test {
namespace {

namespace pg = tools::packgen;
using models::ernie55::ErnieConfig;
using models::ernie55::read_pack;

// An MXFP4 block packs 32 values into 17 bytes, and an expert has three matrices of 1,024 x 64
// values: 3 * 65,536 / 32 * 17 = 104,448 bytes. The expected strides, offsets and section sizes
// below are multiples of it.
constexpr uint64_t kBlob = 104448;  // one MXFP4 expert of latent 1,024 and width 64

// Reads straight from the file at an absolute offset, so the result does not depend on the pack
// reader under test. The checks are EXPECT because gtest's ASSERT macros need a function returning
// void; after a failed open the caller therefore still gets n zero bytes beside the recorded
// failure.
std::vector<uint8_t> file_bytes(const std::string& path, uint64_t offset, uint64_t n) {
  std::vector<uint8_t> out(n);
  const int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, out.data(), n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
  ::close(fd);
  return out;
}

TEST(Ernie55PackReader, ReadsTheBuilderPack) {
  ErnieConfig cfg;
  std::string error;
  const std::string& path = Ernie55Packs::plain();
  // ASSERT, since every check after it would otherwise look at a config the reader refused to
  // fill.
  ASSERT_TRUE(read_pack(path, cfg, error)) << error;
  EXPECT_EQ(cfg.block_count, 4);
  EXPECT_EQ(cfg.first_k_dense_replace, 1);
  EXPECT_EQ(cfg.n_embd, 1024);
  EXPECT_EQ(cfg.n_ff, 96);
  EXPECT_EQ(cfg.n_vocab, 2048);  // all 2,048 tokens, though the JSON reader keeps 64
  EXPECT_EQ(cfg.n_ctx_train, 65536);
  // One entry a layer. Zeros may stand between the others, but the nonzero ratios must agree: {4,
  // 0, 8, 0} is refused further down.
  EXPECT_EQ(cfg.compress_ratios, (std::vector<int32_t>{4, 0, 4, 0}));
  EXPECT_EQ(cfg.n_head, 8);
  // The 8 heads split into 2 whole groups of 4; a count of 3 does not divide them and is refused
  // below.
  EXPECT_EQ(cfg.output_group_count, 2);
  EXPECT_EQ(cfg.output_lora_rank, 256);
  EXPECT_EQ(cfg.sliding_window, 8);
  EXPECT_EQ(cfg.indexer_top_k, 8);
  EXPECT_EQ(cfg.n_expert_used, 4);
  EXPECT_EQ(cfg.expert_ff_length, 64);
  EXPECT_FLOAT_EQ(cfg.expert_gate_softcap, 4.0f);
  EXPECT_FALSE(cfg.dspark.present);
  // The layout is indexed by layer number and has an entry for the dense layer 0 too, marked as
  // not present. The size is asserted first because the loop below indexes up to 3.
  ASSERT_EQ(cfg.expert_layout.size(), 4u);
  EXPECT_FALSE(cfg.expert_layout[0].present);
  for (int l = 1; l < 4; ++l) {
    SCOPED_TRACE(l);
    EXPECT_TRUE(cfg.expert_layout[l].present);
    EXPECT_EQ(cfg.expert_layout[l].gate_up_type, 39);
    EXPECT_EQ(cfg.expert_layout[l].stride, kBlob);
    // Offsets count from the start of the experts section, with 512 blobs a layer from layer 1 on:
    // layer 1 at 0, layer 2 at 53,477,376, layer 3 at 106,954,752.
    EXPECT_EQ(cfg.expert_layout[l].offset, static_cast<uint64_t>(l - 1) * 512 * kBlob);
  }
  // Three MoE layers fill the section exactly; the dense layer takes no bytes in it.
  EXPECT_EQ(cfg.experts_section.size(), 3 * 512 * kBlob);
  ASSERT_EQ(cfg.tensors.count("token_embd.weight"), 1u);
  const auto& embd = cfg.tensors.at("token_embd.weight");
  EXPECT_EQ(embd.type, 30u);
  EXPECT_EQ(embd.shape, (std::vector<uint64_t>{1024, 2048}));
  // Two bytes a value: 1,024 * 2,048 * 2 = 4,194,304.
  EXPECT_EQ(embd.bytes, 1024u * 2048 * 2);
  const pack::PackSectionEntry* gguf = cfg.pack.find_entry("gguf");
  ASSERT_NE(gguf, nullptr);
  // The builder gives offsets within a section, the reader gives offsets within the file, so the
  // section's own offset has to be added before the two can be compared.
  EXPECT_EQ(embd.offset, gguf->offset + pg::tensor_offsets(ernie55_pack_spec({})).at("token_embd.weight"));
}

// A tensor kept in another section than "gguf" is read from that section, not from "gguf" at
// the same offset.
TEST(Ernie55PackReader, TensorSectionIsHonoured) {
  Ernie55PackSpec spec;
  pg::TensorSpec side;
  side.name = "blk.0.side.weight";
  side.type = 0;
  // 64 values in the 256 bytes filled in below, which makes four bytes a value; shape and byte
  // count must agree.
  side.shape = {64};
  side.section = "side";
  // As 13 is odd, i * 13 + 1 modulo 256 takes each byte value once (1, 14, 27, ...), so bytes read
  // from a shifted position cannot match.
  for (int i = 0; i < 256; ++i) side.bytes.push_back(static_cast<uint8_t>(i * 13 + 1));
  spec.tensors.push_back(side);
  Ernie55Variant v;
  const std::string path = v.write(spec);
  ErnieConfig cfg;
  std::string error;
  ASSERT_TRUE(read_pack(path, cfg, error)) << error;
  const auto& t = cfg.tensors.at("blk.0.side.weight");
  // It is the section's sole tensor, so it starts where the section does.
  EXPECT_EQ(t.offset, cfg.pack.find_entry("side")->offset);
  // Compares content as well as position: the reader's offset and length must lead back to the
  // very bytes handed to the builder.
  EXPECT_EQ(file_bytes(path, t.offset, t.bytes), side.bytes);
}

TEST(Ernie55PackReader, ReadsTheDrafter) {
  ErnieConfig cfg;
  std::string error;
  const std::string& path = Ernie55Packs::with_dspark();
  ASSERT_TRUE(read_pack(path, cfg, error)) << error;
  const auto& d = cfg.dspark;
  EXPECT_TRUE(d.present);
  EXPECT_EQ(d.layers, 1);
  EXPECT_EQ(d.target_layers, (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(d.blob_bytes, kBlob);
  // A stage is one drafter layer's 512 blobs. With a single layer the stride and the whole expert
  // size are the same number.
  EXPECT_EQ(d.stage_stride, 512 * kBlob);
  EXPECT_EQ(d.experts_bytes, 512 * kBlob);
  Ernie55PackSpec spec;
  // This spec must describe the same pack as the shared drafter fixture, because the expected
  // offsets are computed from it rather than read from the file.
  spec.dspark = true;
  const auto at = pg::tensor_offsets(ernie55_pack_spec(spec));
  const uint64_t base = cfg.pack.find_entry("dspark")->offset;
  // Drafter offsets are also absolute in the file, but counted from the "dspark" section instead
  // of "gguf".
  EXPECT_EQ(d.experts_offset, base + at.at("dspark.experts"));
  ASSERT_EQ(d.tensors.size(), 36u);  // 27 a stage and 9 drafter-wide
  EXPECT_EQ(d.tensors.at("feature_norm.weight").offset, base + at.at("feature_norm.weight"));
  EXPECT_EQ(d.tensors.at("markov_w1.weight").bytes, 256u * 2048 * 2);
  // The drafter's tensors stay out of the main table.
  EXPECT_EQ(cfg.tensors.count("blk.0.attn_kv.weight"), 0u);
  // Both tables have a tensor of this name. Different offsets show that neither entry has
  // overwritten or borrowed the other.
  EXPECT_NE(cfg.tensors.at("output_norm.weight").offset, d.tensors.at("output_norm.weight").offset);
}

TEST(Ernie55PackReader, VocabularyFromVocabSize) {
  Ernie55Variant v;
  Ernie55PackSpec spec;
  spec.tokens = false;
  // 3,000 differs from the fixture's 2,048 tokens, so the value can have come from this key alone.
  spec.extra_keys = {{"ernie55.vocab_size", pg::kv_u32(3000)}};
  ErnieConfig cfg;
  std::string error;
  ASSERT_TRUE(read_pack(v.write(spec), cfg, error)) << error;
  EXPECT_EQ(cfg.n_vocab, 3000);
}

struct Refusal {
  const char* what;
  // Edits a default spec, which would read without error, so that the case's own change causes the
  // refusal.
  std::function<void(Ernie55PackSpec&)> change;
  std::string message;  // after the pack path
};

std::string layout_lines(const std::string& extra) {
  // Valid lines for MoE layers 1 to 3, so a refusal comes from the extra line. Layer 3 ends at
  // 106,954,752 + 53,477,376 = 160,432,128, exactly the section's size, which is why an offset one
  // byte higher is out of bounds.
  return "# experts v7\n1 39 39 0 104448\n2 39 39 53477376 104448\n3 39 39 106954752 104448\n" + extra;
}

TEST(Ernie55PackReader, RefusesInOrder) {
  const auto key = [](const std::string& name, pack::GgufValue v) {
    // Captures by value: the returned function runs in the loop below, long after the arguments of
    // this call are gone.
    return [name, v](Ernie55PackSpec& s) { s.extra_keys.emplace_back("ernie55." + name, v); };
  };
  // Many limits share this text, so a failure is told apart by the case's trace and not by the
  // message.
  const std::string geometry = ": incomplete or unsupported ernie55 geometry";
  const std::vector<Refusal> cases = {
      {"arch with a blank", [](Ernie55PackSpec& s) { s.meta_members = {{"arch", "\"ernie55 \""}}; },
       ": not an ernie55 pack"},
      {"no arch", [](Ernie55PackSpec& s) { s.meta_members = {{"arch", "1"}}; }, ": not an ernie55 pack"},
      {"a missing key", [](Ernie55PackSpec& s) { s.drop_keys = {"ernie55.mla.v_head_dim"}; },
       ": missing or non-numeric meta key ernie55.mla.v_head_dim"},
      {"a text flag", key("expert_weights_norm", pg::kv_string("yes")),
       ": missing or non-boolean meta key ernie55.expert_weights_norm"},
      {"the earlier of two missing keys",
       [](Ernie55PackSpec& s) { s.drop_keys = {"ernie55.expert_up_softcap", "ernie55.feed_forward_length"}; },
       ": missing or non-numeric meta key ernie55.feed_forward_length"},
      {"no tokens and no vocab_size", [](Ernie55PackSpec& s) { s.tokens = false; },
       ": missing or non-numeric meta key ernie55.vocab_size"},
      {"vocab_size 0", [](Ernie55PackSpec& s) {
         // Without tokens the count is taken from vocab_size. The key is there and numeric, so 0
         // gets past the missing-key check and fails as geometry.
         s.tokens = false;
         s.extra_keys = {{"ernie55.vocab_size", pg::kv_u32(0)}};
       }, geometry},
      {"ratios shorter than the layers", [](Ernie55PackSpec& s) { s.ratios = {4, 0, 4}; }, geometry},
      {"heads not whole groups", [](Ernie55PackSpec& s) { s.groups = 3; }, geometry},
      {"33 experts a token", [](Ernie55PackSpec& s) { s.experts_used = 33; }, geometry},
      {"first dense past the layers", key("first_k_dense_replace", pg::kv_u32(5)), geometry},
      {"65 indexer heads", key("attention.indexer.head_count", pg::kv_u32(65)), geometry},
      // Widths the kernels refuse at the first forward are refused here.
      {"width 1,536", key("embedding_length", pg::kv_u32(1536)), geometry},
      {"width 9,216", key("embedding_length", pg::kv_u32(9216)), geometry},
      {"query rank 1,000", key("attention.q_lora_rank", pg::kv_u32(1000)), geometry},
      {"mla query rank 512", key("mla.q_lora_rank", pg::kv_u32(512)), geometry},
      {"latent 1,040", key("expert_latent_length", pg::kv_u32(1040)), geometry},
      {"output rank 250", [](Ernie55PackSpec& s) { s.output_rank = 250; }, geometry},
      {"dense width 100", [](Ernie55PackSpec& s) { s.dense_ff = 100; }, geometry},
      {"expert width 48", key("expert_feed_forward_length", pg::kv_u32(48)), geometry},
      {"gate softcap 0", key("expert_gate_softcap", pg::kv_f32(0.0f)), geometry},
      {"key length 256", key("attention.key_length", pg::kv_u32(256)),
       ": unsupported attention.key_length=256 (kernels require 512)"},
      {"hyper-connection count first", [](Ernie55PackSpec& s) {
         // Both values are unsupported; the expected message names the count, which fixes that
         // check before the one on key_length.
         s.extra_keys = {{"ernie55.hyper_connection.count", pg::kv_u32(2)},
                         {"ernie55.attention.key_length", pg::kv_u32(256)}};
       }, ": unsupported hyper_connection.count=2 (kernels require 4)"},
      {"256 experts", [](Ernie55PackSpec& s) { s.experts = 256; },
       ": unsupported expert_count=256 (kernels require 512)"},
      {"two ratios", [](Ernie55PackSpec& s) { s.ratios = {4, 0, 8, 0}; },
       ": non-uniform HCA compress_ratios (8 vs 4)"},
      {"a tensor of no bytes", [](Ernie55PackSpec& s) {
         pg::TensorSpec t;
         t.name = "blk.0.empty.weight";
         t.shape = {0};
         s.tensors.push_back(t);
       }, ": malformed tensor entry blk.0.empty.weight"},
      {"a blank before #", [](Ernie55PackSpec& s) { s.layout_text = layout_lines(" # note\n"); },
       ": malformed experts.layout line:  # note"},
      {"layer 4 of 4", [](Ernie55PackSpec& s) { s.layout_text = layout_lines("4 39 39 0 104448\n"); },
       ": experts.layout layer out of range: 4"},
      {"Q4_K gates", [](Ernie55PackSpec& s) { s.layout_text = layout_lines("2 12 39 0 104448\n"); },
       ": ernie55 expects MXFP4 experts (type 39), got 12/39"},
      {"past the section", [](Ernie55PackSpec& s) { s.layout_text = layout_lines("3 39 39 106954753 104448\n"); },
       ": experts.layout exceeds experts section at layer 3"},
      {"a stride below one expert", [](Ernie55PackSpec& s) { s.layout_text = layout_lines("2 39 39 0 104447\n"); },
       ": experts.layout stride 104447 at layer 2 is below one MXFP4 expert (104448 bytes)"},
      {"a missing MoE layer", [](Ernie55PackSpec& s) { s.layout_text = "1 39 39 0 104448\n3 39 39 0 104448\n"; },
       ": experts.layout misses MoE layer 2"},
      {"meta.dspark without its section", [](Ernie55PackSpec& s) { s.meta_members = {{"dspark", "{}"}}; },
       ": dspark section and meta.dspark must both be present"},
      {"no target layers", [](Ernie55PackSpec& s) {
         // The drafter has to be present, or the empty target list would not be looked at.
         s.dspark = true;
         s.dspark_targets = {};
       }, ": malformed meta.dspark"},
      {"target layer 4 of 4", [](Ernie55PackSpec& s) {
         s.dspark = true;
         // Layers run from 0 to 3, so 1 is valid and 4 is the first value out of range.
         s.dspark_targets = {1, 4};
       }, ": meta.dspark target_layer out of range"},
      {"drafter blobs below one expert", [](Ernie55PackSpec& s) {
         s.dspark = true;
         // The sizes agree with each other (512 experts * 1 byte = 512), leaving the blob size,
         // far below 104,448, as the fault.
         s.dspark_experts_json = "{\"offset\":0,\"bytes\":512,\"n_expert\":512,\"blob_bytes\":1,"
                                 "\"stage_stride\":512,\"gu_type\":39,\"d_type\":39}";
       }, ": malformed meta.dspark.experts"},
      {"drafter of 256 experts", [](Ernie55PackSpec& s) {
         s.dspark = true;
         // Again consistent in itself, 256 * 104,448 = 26,738,688, so the expert count is what
         // gets refused.
         s.dspark_experts_json = "{\"offset\":0,\"bytes\":26738688,\"n_expert\":256,\"blob_bytes\":104448,"
                                 "\"stage_stride\":26738688,\"gu_type\":39,\"d_type\":39}";
       }, ": malformed meta.dspark.experts"},
      {"a fractional drafter offset", [](Ernie55PackSpec& s) {
         s.dspark = true;
         // Everything but the offset is valid. A fraction is refused here, not cut to 1, unlike
         // the 32-bit reader in MetaReaders, which turns 2.75 into 2.
         s.dspark_experts_json = "{\"offset\":1.5,\"bytes\":53477376,\"n_expert\":512,\"blob_bytes\":104448,"
                                 "\"stage_stride\":53477376,\"gu_type\":39,\"d_type\":39}";
       }, " (meta.dspark.experts): missing or non-numeric meta key offset"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    Ernie55PackSpec spec;
    c.change(spec);
    Ernie55Variant v;
    const std::string path = v.write(spec);
    ErnieConfig cfg;
    std::string error;
    EXPECT_FALSE(read_pack(path, cfg, error));
    // Compares the whole text, path included. As each pack is refused with one exact message, this
    // also pins the order of the checks.
    EXPECT_EQ(error, path + c.message);
  }
}

// What the layout admits: a line with a sixth field is read from its first five, a dense layer
// may have a line, and a later line replaces an earlier one.
TEST(Ernie55PackReader, LayoutLinesAdmitted) {
  Ernie55PackSpec spec;
  // Layer 2 appears twice, first at offset 0 and then at 104,448. Layers 1 and 3 both stay at 0,
  // so overlapping ranges are admitted as well.
  spec.layout_text = "# header\n\n0 39 39 0 104448\n1 39 39 0 104448 39 extra\n2 39 39 0 104448\n"
                     "3 39 39 0 104448\n2 39 39 104448 104448\n";
  Ernie55Variant v;
  ErnieConfig cfg;
  std::string error;
  ASSERT_TRUE(read_pack(v.write(spec), cfg, error)) << error;
  EXPECT_TRUE(cfg.expert_layout[0].present);
  EXPECT_EQ(cfg.expert_layout[1].stride, kBlob);
  EXPECT_EQ(cfg.expert_layout[2].offset, kBlob);
}

TEST(Ernie55PackReader, MetaReaders) {
  pack::JsonValue object;
  std::string error;
  const std::string text =
      R"({"big":9007199254740993,"neg":-3,"frac":2.75,"flag":0,"list":[1,2.9,-3],"bad":[1,"x"],"s":"t"})";
  ASSERT_TRUE(pack::parse_json(text.data(), text.size(), object, error))
      << error;
  uint64_t u = 0;
  EXPECT_TRUE(models::ernie55::meta_u64(object, "big", u, "ctx", error));
  // This is 2^53 + 1, which a double would round to 9007199254740992; the reader must not pass
  // through floating point.
  EXPECT_EQ(u, 9007199254740993ull);  // exact past 2^53
  EXPECT_FALSE(models::ernie55::meta_u64(object, "neg", u, "ctx", error));
  EXPECT_EQ(error, "ctx: missing or non-numeric meta key neg");
  int32_t i = 0;
  EXPECT_TRUE(models::ernie55::meta_i32(object, "frac", i, "ctx", error));
  EXPECT_EQ(i, 2);
  // Starts as true so that the false expected below proves the reader wrote it. The number 0 is
  // accepted as a flag, text is not.
  bool b = true;
  EXPECT_TRUE(models::ernie55::meta_bool(object, "flag", b, "ctx", error));
  EXPECT_FALSE(b);
  EXPECT_FALSE(models::ernie55::meta_bool(object, "s", b, "ctx", error));
  EXPECT_EQ(error, "ctx: missing or non-boolean meta key s");
  std::vector<int32_t> list;
  EXPECT_TRUE(models::ernie55::meta_i32_list(object, "list", list, "ctx", error));
  // Fractions are cut toward zero, 2.9 to 2, and negative elements are kept.
  EXPECT_EQ(list, (std::vector<int32_t>{1, 2, -3}));
  EXPECT_FALSE(models::ernie55::meta_i32_list(object, "bad", list, "ctx", error));
  EXPECT_EQ(error, "ctx: non-numeric element in meta key bad");
  EXPECT_FALSE(models::ernie55::meta_i32_list(object, "s", list, "ctx", error));
  // The error string is reused between calls; equality shows each refusal replaces the earlier
  // text instead of adding to it.
  EXPECT_EQ(error, "ctx: missing or non-array meta key s");
  EXPECT_FALSE(models::ernie55::check_equal(256, 512, "expert_count", "p", error));
  EXPECT_EQ(error, "p: unsupported expert_count=256 (kernels require 512)");
}

}  // namespace
}  // namespace trevik::test
