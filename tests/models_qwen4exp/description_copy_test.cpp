// The kept copy of a pack description (tests/support/description_copy.h), which the full-weight
// packs' references read in place of describing again: a copy writes the pack its description
// writes, byte for byte; a copy cut short or spoilt is described again; a description the copy
// cannot hold is described every time.
#include "tests/support/description_copy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/temp_tree.h"
#include "tests/support/pack_copy.h"
#include "tools/packgen/packgen.h"

namespace trevik::test {
namespace description_copy_cases {
namespace {

namespace fs = std::filesystem;
namespace pg = tools::packgen;

// A small description with every member a copy keeps set to something other than its default.
pg::PackSpec every_member() {
  pg::PackSpec s;
  s.seed = 77;
  s.gguf_kv.emplace_back("general.architecture", pg::kv_string("qwen4exp"));
  s.gguf_kv.emplace_back("qwen4exp.block_count", pg::kv_u32(3));
  pack::GgufValue list;
  list.type = pack::gguf_type::ARRAY;
  list.element_type = pack::gguf_type::INT32;
  for (int64_t v : {-4, 9, 1 << 20}) {
    pack::GgufValue e;
    e.type = pack::gguf_type::INT32;
    e.integer = v;
    list.elements.push_back(e);
  }
  list.length = 3;
  s.gguf_kv.emplace_back("qwen4exp.layer_kinds", list);
  pack::GgufValue f;
  f.type = pack::gguf_type::FLOAT32;
  f.floating = 0.15625;
  s.gguf_kv.emplace_back("qwen4exp.rope_scale", f);
  pg::TensorSpec given;
  given.name = "blk.0.given.weight";
  given.type = 0;  // F32
  given.shape = {4, 2};
  for (int i = 0; i < 32; ++i) given.bytes.push_back(static_cast<uint8_t>(3 * i + 1));
  s.tensors.push_back(given);
  pg::TensorSpec seeded;
  seeded.name = "blk.1.seeded.weight";
  seeded.type = 8;  // Q8_0
  seeded.shape = {64, 3};
  s.tensors.push_back(seeded);
  pg::TensorSpec ends;
  ends.name = "token_embd.weight";
  ends.type = 1;  // F16
  ends.shape = {8, 64};
  ends.fill = pg::Fill::ends;
  ends.bytes.assign(16, 0x3C);
  ends.end_bytes.assign(16, 0x40);
  s.tensors.push_back(ends);
  pg::DenseSpec row;
  row.name = "blk.0.attn_norm.weight";
  row.form = 2;
  row.ne0 = 8;
  row.ne1 = 1;
  for (int i = 0; i < 32; ++i) row.bytes.push_back(static_cast<uint8_t>(i * 7));
  s.dense.push_back(row);
  pg::DenseSpec hole;
  hole.name = "blk.1.seeded.weight";
  hole.type = 8;
  hole.ne0 = 64;
  hole.ne1 = 3;
  hole.code_bits = 1;
  hole.hole = true;
  s.dense.push_back(hole);
  s.dense_align = 128;
  pg::ExpertsSpec e;
  e.layers = 2;
  e.first_layer = 1;
  e.experts = 2;
  e.hidden = 32;
  e.feed_forward = 32;
  e.gate_type = 8;
  e.down_type = 8;
  e.random_bytes_per_blob = 40;
  s.experts = e;
  s.hc8.push_back(pg::Hc8Spec{"blk.0.hc8", 4, 64, 2});
  pg::HcFp8Spec hc;
  hc.name = "blk.0.hc_fp8";
  hc.rows = 2;
  hc.cols = 4;
  hc.codes = {1, 2, 3, 4, 5, 6, 7, 8};
  hc.scales = {0x3C00, 0x4000};
  s.hc_fp8.push_back(hc);
  s.sections.emplace_back("dflash2", std::vector<uint8_t>{9, 8, 7});
  s.meta_members.emplace_back("dflash2", "{\"block\": 8}");
  s.unlisted_sections.push_back("dflash2");
  s.random_cap = 4096;
  return s;
}

std::vector<uint8_t> written(const pg::PackSpec& s, const std::string& path) {
  std::string error;
  EXPECT_TRUE(pg::write_pack(s, path, error)) << error;
  std::error_code ec;
  std::vector<uint8_t> bytes(static_cast<size_t>(fs::file_size(path, ec)));
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(in && !ec) << path;
  return bytes;
}

// Where this build keeps the copy of `name`, removed so that a case starts without one.
fs::path fresh_copy(const std::string& name) {
  const PackCopyBuild build = pack_copy_build();
  EXPECT_FALSE(build.dir.empty());
  const fs::path kept = build.dir / (name + "." + build.stamp + ".description");
  std::error_code ec;
  fs::remove(kept, ec);
  return kept;
}

TEST(DescriptionCopy, ACopyWritesThePackItsDescriptionWrites) {
  const std::string name = "description_copy_test." + std::to_string(getpid());
  const fs::path kept = fresh_copy(name);
  int described = 0;
  const auto describe = [&] {
    ++described;
    return every_member();
  };
  TempTree tree;
  const std::vector<uint8_t> want = written(every_member(), tree.path("want.trevik"));
  ASSERT_FALSE(want.empty());
  // The first call describes and keeps the copy; the second reads it.
  const pg::PackSpec first = description_copy(name, describe);
  EXPECT_EQ(described, 1);
  ASSERT_TRUE(fs::exists(kept));
  const pg::PackSpec second = description_copy(name, describe);
  EXPECT_EQ(described, 1) << "the kept copy was not read";
  EXPECT_TRUE(written(first, tree.path("first.trevik")) == want);
  EXPECT_TRUE(written(second, tree.path("second.trevik")) == want);
  // What the writer does not show of the description is kept as well.
  ASSERT_TRUE(second.experts.has_value());
  EXPECT_EQ(second.experts->random_bytes_per_blob, 40u);
  ASSERT_EQ(second.gguf_kv.size(), 4u);
  EXPECT_EQ(second.gguf_kv[2].second.elements.size(), 3u);
  EXPECT_EQ(second.gguf_kv[2].second.elements[2].integer, 1 << 20);
  EXPECT_EQ(second.gguf_kv[3].second.floating, 0.15625);
  ASSERT_EQ(second.tensors.size(), 3u);
  EXPECT_EQ(second.tensors[2].fill, pg::Fill::ends);
  EXPECT_EQ(second.tensors[2].end_bytes, std::vector<uint8_t>(16, 0x40));
  ASSERT_EQ(second.hc8.size(), 1u);
  EXPECT_EQ(second.hc8[0].groups, 2u);
  ASSERT_EQ(second.dense.size(), 2u);
  EXPECT_TRUE(second.dense[1].hole);
  EXPECT_EQ(second.dense[1].code_bits, 1);

  // A copy cut short, then one with a byte of its counts spoilt: each is described again, and
  // the copy kept in its place reads as the description.
  const uintmax_t size = fs::file_size(kept);
  fs::resize_file(kept, size - 9);
  EXPECT_TRUE(written(description_copy(name, describe), tree.path("short.trevik")) == want);
  EXPECT_EQ(described, 2);
  EXPECT_EQ(fs::file_size(kept), size);
  {
    std::fstream f(kept, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(16 + 7);  // the top byte of the key count (past the mark and the seed)
    f.put(static_cast<char>(0x7F));
  }
  EXPECT_TRUE(written(description_copy(name, describe), tree.path("spoilt.trevik")) == want);
  EXPECT_EQ(described, 3);
  EXPECT_TRUE(written(description_copy(name, describe), tree.path("again.trevik")) == want);
  EXPECT_EQ(described, 3);
  std::error_code ec;
  fs::remove(kept, ec);
}

TEST(DescriptionCopy, ADescriptionWithWriterFaultsIsNotKept) {
  const std::string name = "description_copy_faults." + std::to_string(getpid());
  const fs::path kept = fresh_copy(name);
  int described = 0;
  const auto describe = [&] {
    ++described;
    pg::PackSpec s = every_member();
    s.faults.version = 99;
    return s;
  };
  for (int i = 0; i < 2; ++i) {
    const pg::PackSpec s = description_copy(name, describe);
    ASSERT_TRUE(s.faults.version.has_value());
    EXPECT_EQ(*s.faults.version, 99u);
  }
  EXPECT_EQ(described, 2);
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace description_copy_cases
}  // namespace trevik::test
