/*
 * Checks how pack metadata becomes a dense::Config and which geometries that config accepts. The
 * Qwen35Config tests write a small pack, change its keys and pass it to read_config, which returns
 * the config and reports the first problem through error. The DenseConfig tests skip the pack and
 * call check() on a config filled by hand. Both meet in the geometry rules, whose messages also
 * come out of read_config once the keys themselves are in order. In layer_kinds a 1 is an
 * attention layer and a 0 a GDN layer.
 */
#include "dense/config.h"

#include <gtest/gtest.h>

#include <functional>

#include "models/qwen35/config_reader.h"
#include "tests/models_qwen35/qwen35_fixture.h"

namespace trevik::models::qwen35 {
namespace {

namespace pg = tools::packgen;
using test::qwen35_pack_spec;
using test::Qwen35Shape;

// Wraps plain numbers as the typed elements that pg::kv_array takes.
std::vector<pg::GgufValue> ints(std::vector<int32_t> v) {
  std::vector<pg::GgufValue> out;
  for (int32_t x : v) out.push_back(pg::kv_i32(x));
  return out;
}

TEST(Qwen35Config, TheTinyPackReadsWhole) {
  test::PackFolder folder;
  Qwen35Shape shape;
  shape.ctx_train = 40960;
  auto gguf = folder.open(qwen35_pack_spec(shape));
  std::string error;
  const dense::Config c = read_config(*gguf, error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(c.n_layer, 1);
  EXPECT_EQ(c.n_embd, 256);
  EXPECT_EQ(c.n_ff, 256);
  EXPECT_EQ(c.n_vocab, 512);
  EXPECT_EQ(c.n_expert, 0);
  EXPECT_EQ(c.head_dim, 256);
  EXPECT_EQ(c.n_rot, 64);
  EXPECT_EQ(c.n_ctx_train, 40960);
  EXPECT_FLOAT_EQ(c.rope_freq_base, 1e7f);
  EXPECT_EQ(c.gdn_fixed_one, 1);
  EXPECT_EQ(c.layer_kinds, std::vector<int32_t>{1});
  EXPECT_DOUBLE_EQ(c.rope_scaling.freq_base, 1e7);
  // The pack's training context is 40960, so this value must not be taken from it.
  EXPECT_DOUBLE_EQ(c.rope_scaling.orig_ctx, 262144.0);
  // Sections 11/11/10 over 32 pairs: 0,1,2 repeating until section 2's ten pairs are used
  // (pair 29), then pair 30 goes to section 0 and pair 31 to section 1.
  std::array<uint8_t, 64> want{};
  for (int i = 0; i < 30; ++i) want[static_cast<size_t>(i)] = static_cast<uint8_t>(i % 3);
  want[30] = 0;
  want[31] = 1;
  // The whole 64-entry array is compared, so the places behind the 32 pairs must be 0 as well.
  EXPECT_EQ(c.rope_sections, want);
}

// Each case compares the error and the layer kinds, because read_config returns a config even when
// it fails. After a section error the kinds are still worked out, so they are {1}; they stay empty
// when neither the flags nor the interval can give them.
TEST(Qwen35Config, KeysAndTheirFirstError) {
  struct Case {
    const char* what;
    std::function<void(Qwen35Shape&, pg::PackSpec&)> change;
    std::string error;
    std::vector<int32_t> kinds;
  };
  const Case cases[] = {
      {"a fourth section changes nothing",
       [](Qwen35Shape&, pg::PackSpec& s) {
         test::set_key(s, "qwen35.rope.dimension_sections",
                       pg::kv_array(pack::gguf_type::INT32, ints({11, 11, 10, 0})));
       },
       "",
       {1}},
      {"sections short of the pairs",
       [](Qwen35Shape&, pg::PackSpec& s) {
         // 11 + 11 + 9 covers 31 pairs, one short of the 32 that a rotary width of 64 needs.
         test::set_key(s, "qwen35.rope.dimension_sections",
                       pg::kv_array(pack::gguf_type::INT32, ints({11, 11, 9})));
       },
       "rope.dimension_sections do not cover the rotary width",
       {1}},
      {"no sections",
       [](Qwen35Shape&, pg::PackSpec& s) { test::drop_key(s, "qwen35.rope.dimension_sections"); },
       "rope.dimension_sections do not cover the rotary width",
       {1}},
      {"the section error wins over a missing interval",
       [](Qwen35Shape&, pg::PackSpec& s) {
         // Both keys are missing: the section error is found first and kept, and the empty kinds
         // show that the interval was missing too.
         test::drop_key(s, "qwen35.rope.dimension_sections");
         test::drop_key(s, "qwen35.full_attention_interval");
       },
       "rope.dimension_sections do not cover the rotary width",
       {}},
      {"no interval",
       [](Qwen35Shape&, pg::PackSpec& s) { test::drop_key(s, "qwen35.full_attention_interval"); },
       "missing or zero full_attention_interval",
       {}},
      {"recurrent layers win over the interval",
       [](Qwen35Shape&, pg::PackSpec& s) {
         test::set_key(s, "qwen35.block_count", pg::kv_u32(2));
         // The flags are the reverse of the kinds: 0 means not recurrent, which becomes kind 1,
         // attention.
         test::set_key(s, "qwen35.attention.recurrent_layers",
                       pg::kv_array(pack::gguf_type::INT32, ints({0, 0})));
       },
       "",
       {1, 1}},
      {"recurrent layers one short leave it to the interval",
       [](Qwen35Shape&, pg::PackSpec& s) {
         test::set_key(s, "qwen35.block_count", pg::kv_u32(2));
         // One flag for two layers is not used even for the layer it covers. It says recurrent, so
         // using it would make the first kind 0; the expected {1, 1} comes from the interval.
         test::set_key(s, "qwen35.attention.recurrent_layers",
                       pg::kv_array(pack::gguf_type::INT32, ints({1})));
       },
       "",
       {1, 1}},
      {"recurrent layers one short and no interval",
       [](Qwen35Shape&, pg::PackSpec& s) {
         test::set_key(s, "qwen35.block_count", pg::kv_u32(2));
         test::drop_key(s, "qwen35.full_attention_interval");
         test::set_key(s, "qwen35.attention.recurrent_layers",
                       pg::kv_array(pack::gguf_type::INT32, ints({0})));
       },
       "missing or zero full_attention_interval",
       {}},
      {"an interval of 4 over 8 layers",
       [](Qwen35Shape&, pg::PackSpec& s) {
         test::set_key(s, "qwen35.block_count", pg::kv_u32(8));
         // Each fourth layer is attention, counted from 1, so indexes 3 and 7 get kind 1. The
         // other layers are GDN, which this pack's width of 256 does not support, hence the error
         // beside complete kinds.
         test::set_key(s, "qwen35.full_attention_interval", pg::kv_u32(4));
       },
       "GDN window kernel not built for this width",
       {0, 0, 0, 1, 0, 0, 0, 1}},
      {"an interval past the layers makes GDN layers only",
       [](Qwen35Shape&, pg::PackSpec& s) {
         // With one layer and an interval of 3 the first attention layer would be index 2, so the
         // single layer is GDN.
         test::set_key(s, "qwen35.full_attention_interval", pg::kv_u32(3));
       },
       "GDN window kernel not built for this width",
       {0}},
      {"the geometry rules run last",
       [](Qwen35Shape&, pg::PackSpec& s) {
         test::set_key(s, "qwen35.attention.key_length", pg::kv_u32(128));
       },
       "attention heads must be 256 wide",
       {1}},
  };
  test::PackFolder folder;
  int n = 0;
  for (const Case& c : cases) {
    Qwen35Shape shape;
    pg::PackSpec spec = qwen35_pack_spec(shape);
    c.change(shape, spec);
    auto gguf = folder.open(spec, "keys" + std::to_string(n++) + ".trevik");
    std::string error;
    const dense::Config config = read_config(*gguf, error);
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(config.layer_kinds, c.kinds) << c.what;
  }
}

TEST(Qwen35Config, RecurrentLayersBeyondWhatMetadataHolds) {
  // 70 layers: the array keeps only its first 64 elements, so the interval decides.
  test::PackFolder folder;
  pg::PackSpec spec = qwen35_pack_spec(Qwen35Shape{});
  test::set_key(spec, "qwen35.block_count", pg::kv_u32(70));
  test::set_key(spec, "qwen35.full_attention_interval", pg::kv_u32(1));
  // Were these flags used, each layer would be GDN. The interval of 1 makes each layer attention,
  // so the result shows which source decided.
  std::vector<int32_t> all_gdn(70, 1);
  test::set_key(spec, "qwen35.attention.recurrent_layers",
                pg::kv_array(pack::gguf_type::INT32, ints(all_gdn)));
  auto gguf = folder.open(spec);
  std::string error;
  const dense::Config c = read_config(*gguf, error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(c.layer_kinds, std::vector<int32_t>(70, 1));
}

TEST(Qwen35Config, DefaultsAndFamilyDifferences) {
  test::PackFolder folder;
  Qwen35Shape shape;
  pg::PackSpec spec = qwen35_pack_spec(shape);
  test::drop_key(spec, "qwen35.attention.layer_norm_rms_epsilon");
  // The two dropped keys behave differently: the epsilon falls back to 1e-6, while the rope base
  // stays 0 with no default filled in.
  test::drop_key(spec, "qwen35.rope.freq_base");
  // A dense pack ignores this key, so n_expert must still read 0.
  test::set_key(spec, "qwen35.expert_count", pg::kv_u32(8));
  auto gguf = folder.open(spec, "dense.trevik");
  std::string error;
  dense::Config c = read_config(*gguf, error);
  EXPECT_FLOAT_EQ(c.rms_eps, 1e-6f);
  EXPECT_EQ(c.rope_freq_base, 0.0f);
  EXPECT_EQ(c.n_expert, 0);

  shape.moe = true;
  shape.ff = 512;
  shape.expert_ff = 128;
  auto moe = folder.open(qwen35_pack_spec(shape), "moe.trevik");
  // Emptied so that the check below sees what the second read reports and nothing left from the
  // first.
  error.clear();
  c = read_config(*moe, error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(c.n_ff, 512);
  EXPECT_EQ(c.n_expert, 4);
  EXPECT_EQ(c.n_expert_used, 2);
  EXPECT_EQ(c.n_ff_exp, 128);
}

// A config that check() accepts, as the base for the cases: 10 blocks of 256 values, 8 query heads
// per key/value head and two attention layers. The ssm fields are left alone, so a case that needs
// valid GDN layers has to set them itself.
dense::Config attention_config() {
  dense::Config c;
  c.n_layer = 2;
  c.layer_kinds = {1, 1};
  c.n_embd = 2560;
  c.n_ff = 256;
  c.n_head = 16;
  c.n_head_kv = 2;
  c.head_dim = 256;
  c.n_rot = 64;
  return c;
}

TEST(DenseConfig, GeometryRules) {
  struct Case {
    const char* what;
    std::function<void(dense::Config&)> change;
    std::string want;
  };
  // The limits are tested from both sides: 32 / 2 = 16 heads per group pass and 34 / 2 = 17 fail,
  // and a rotary width must be even and from 2 to 128.
  const Case cases[] = {
      {"accepted", [](dense::Config&) {}, ""},
      {"no layers",
       [](dense::Config& c) {
         c.n_layer = 0;
         c.layer_kinds.clear();
         // This width is wrong as well, but the layer rule has to speak first. The next case does
         // the same with head_dim.
         c.n_embd = 100;
       },
       "the layer kinds do not cover the layers"},
      {"kinds one short",
       [](dense::Config& c) {
         c.layer_kinds = {1};
         c.head_dim = 5;
       },
       "the layer kinds do not cover the layers"},
      {"width 2600", [](dense::Config& c) { c.n_embd = 2600; }, "widths must be whole 256-value blocks"},
      {"head 128", [](dense::Config& c) { c.head_dim = 128; }, "attention heads must be 256 wide"},
      {"16 per group", [](dense::Config& c) { c.n_head = 32; }, ""},
      {"17 per group", [](dense::Config& c) { c.n_head = 34; }, "attention head grouping not supported"},
      {"no kv heads", [](dense::Config& c) { c.n_head_kv = 0; }, "attention head grouping not supported"},
      {"rot 128", [](dense::Config& c) { c.n_rot = 128; }, ""},
      {"rot 2", [](dense::Config& c) { c.n_rot = 2; }, ""},
      {"rot 130", [](dense::Config& c) { c.n_rot = 130; }, "rotary width not supported"},
      {"rot 129", [](dense::Config& c) { c.n_rot = 129; }, "rotary width not supported"},
      {"rot 0", [](dense::Config& c) { c.n_rot = 0; }, "rotary width not supported"},
      {"experts 16 of 512",
       [](dense::Config& c) {
         // Both counts sit at their upper limit and the expert width is a single 64-value block.
         c.n_expert = 512;
         c.n_expert_used = 16;
         c.n_ff_exp = 64;
       },
       ""},
      {"17 used",
       [](dense::Config& c) {
         c.n_expert = 512;
         c.n_expert_used = 17;
         c.n_ff_exp = 64;
       },
       "routed experts: used 1-16 of at most 512, widths in 64-value blocks"},
      {"513 experts",
       [](dense::Config& c) {
         c.n_expert = 513;
         c.n_expert_used = 8;
         c.n_ff_exp = 64;
       },
       "routed experts: used 1-16 of at most 512, widths in 64-value blocks"},
      {"gdn shape",
       [](dense::Config& c) {
         c.layer_kinds = {0, 1};
         c.ssm_d_state = 128;
         c.ssm_n_group = 16;
         // The rank is the odd one out: the accepted case below has the same other three values
         // with a rank of 32.
         c.ssm_dt_rank = 40;
         c.ssm_d_conv = 4;
       },
       "GDN geometry not supported"},
      {"gdn width",
       [](dense::Config& c) {
         c.layer_kinds = {0, 1};
         // 4096 is a whole number of 256-value blocks, so the general width rule passes and the
         // GDN width rule has to refuse it.
         c.n_embd = 4096;
         c.ssm_d_state = 128;
         c.ssm_n_group = 16;
         c.ssm_dt_rank = 48;
         c.ssm_d_conv = 4;
       },
       "GDN window kernel not built for this width"},
      {"gdn accepted",
       [](dense::Config& c) {
         c.layer_kinds = {0, 1};
         c.ssm_d_state = 128;
         c.ssm_n_group = 16;
         c.ssm_dt_rank = 32;
         c.ssm_d_conv = 4;
       },
       ""},
      {"no attention: heads unchecked",
       [](dense::Config& c) {
         // With no attention layer, the bad head width of 5 and rotary width of 3 must not matter.
         c.layer_kinds = {0, 0};
         c.head_dim = 5;
         c.n_rot = 3;
         c.ssm_d_state = 128;
         c.ssm_n_group = 16;
         c.ssm_dt_rank = 32;
         c.ssm_d_conv = 4;
       },
       ""},
      {"all attention: GDN unchecked",
       [](dense::Config& c) {
         // The mirror case: this width and rank would be refused with a GDN layer, but both layers
         // are attention.
         c.n_embd = 4096;
         c.ssm_dt_rank = 7;
       },
       ""},
  };
  for (const Case& c : cases) {
    dense::Config config = attention_config();
    c.change(config);
    EXPECT_EQ(config.check(), c.want) << c.what;
  }
}

TEST(DenseConfig, CellBytes) {
  dense::Config c = attention_config();
  // A cell holds a key and a value for 2 heads of 256, so 1024 numbers: 2048 bytes as fp16. int8
  // takes 1024 bytes of codes plus 32, nvfp4 512 plus 64.
  EXPECT_EQ(c.cell_bytes(dense::kKvFp16), 2048u);
  EXPECT_EQ(c.cell_bytes(dense::kKvInt8), 1056u);
  EXPECT_EQ(c.cell_bytes(dense::kKvNvfp4), 576u);
  EXPECT_EQ(c.cell_bytes(dense::kKvK8v5), 928u);
  // A limit of 0 means that all cells are resident, and a limit above the cell count is cut down
  // to it.
  EXPECT_EQ(dense::resident_cells(8192, 0), 8192);
  EXPECT_EQ(dense::resident_cells(8192, 2048), 2048);
  EXPECT_EQ(dense::resident_cells(8192, 9000), 8192);
  // 8192 - 2048 = 6144 cells are streamed, for each of 2 attention layers, at 2048 bytes a cell.
  EXPECT_EQ(c.streamed_kv_bytes(8192, dense::kKvFp16, 2048), 6144u * 2 * 2048);
  // GDN layers keep no cells, so nothing is left to stream.
  c.layer_kinds = {0, 0};
  EXPECT_EQ(c.streamed_kv_bytes(8192, dense::kKvFp16, 2048), 0u);
}

}  // namespace
}  // namespace trevik::models::qwen35
