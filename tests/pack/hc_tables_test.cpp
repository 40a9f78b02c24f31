/*
 * Tests two table readers for pack sections: hc8, a binary section with its own entry directory,
 * and hc_fp8, raw bytes described by the pack's JSON meta. Hc8Table::read() fills a map that the
 * caller hands to install(), so a failed read leaves the installed table alone. HcFp8Table::read()
 * publishes directly and leaves its table empty on failure. Both tables outlive the test that
 * fills them, so those tests empty them at the end.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "pack/hc_tables.h"
#include "test_util.h"
#include "tools/packgen/packgen.h"

namespace trevik::pack {
namespace {

namespace pg = trevik::tools::packgen;
using testing::TempDir;

struct Entry {
  std::string name;
  uint32_t rows, cols, groups;
  uint64_t offset, bytes;  // offset 0: placed after the previous entry
};

// An hc8 section built by hand: header, entries, then each entry's data.
std::vector<uint8_t> hc8_section(const std::vector<Entry>& entries, uint32_t version = 1, int64_t count = -1,
                                 uint64_t extra = 0) {
  // The header takes 16 bytes: 8 of magic, then version and count. An entry takes 160: the name in
  // the first 128, rows, cols and groups at 128, 132 and 136, the offset at 144 and the size at
  // 152.
  std::vector<uint8_t> s(16 + entries.size() * 160, 0);
  std::memcpy(s.data(), "TREVIKH8", 8);
  std::memcpy(s.data() + 8, &version, 4);
  // A negative count stands for the true number of entries; other values let the header disagree
  // with them.
  uint32_t n = count < 0 ? static_cast<uint32_t>(entries.size()) : static_cast<uint32_t>(count);
  std::memcpy(s.data() + 12, &n, 4);
  uint64_t data_at = s.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    uint8_t* p = s.data() + 16 + i * 160;
    std::memcpy(p, e.name.data(), std::min<size_t>(e.name.size(), 128));
    std::memcpy(p + 128, &e.rows, 4);
    std::memcpy(p + 132, &e.cols, 4);
    std::memcpy(p + 136, &e.groups, 4);
    uint64_t off = e.offset != 0 ? e.offset : data_at;
    std::memcpy(p + 144, &off, 8);
    std::memcpy(p + 152, &e.bytes, 8);
    if (e.offset == 0) data_at = off + e.bytes;  // explicit offsets add no data
  }
  uint64_t end = data_at + extra;
  s.resize(std::max<uint64_t>(s.size(), end), 0);
  // A data byte holds the low byte of its own position, so its value tells which offset it was
  // read from.
  for (size_t i = 16 + entries.size() * 160; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
  return s;
}

PackSection section_in_pack(const TempDir& dir, std::vector<uint8_t> bytes, const std::string& file = "h.trevik") {
  pg::PackSpec spec;
  spec.sections.emplace_back("hc8", std::move(bytes));
  std::string path = dir.file(file);
  std::string error;
  EXPECT_TRUE(pg::write_pack(spec, path, error)) << error;
  PackFile pack;
  EXPECT_TRUE(pack.open(path, error)) << error;
  // The PackFile is destroyed on return, so the section must stay readable without it.
  return pack.section("hc8");
}

std::string read_error(const TempDir& dir, const std::vector<uint8_t>& bytes) {
  Hc8Table::Map table;
  std::string error;
  if (Hc8Table::read(section_in_pack(dir, bytes), table, error)) return "";
  return error;
}

TEST(Hc8, EntryChecks) {
  TempDir dir;
  struct Case {
    Entry entry;
    bool ok;
  };
  const uint32_t r = 4;
  // An entry's size must be rows * cols + 2 * rows * groups: for 4 x 64 with 2 groups, 256 + 16 =
  // 272. The cases with 48 columns or too few groups state the size that matches this formula, so
  // the size check cannot be what refuses them. More groups than cols / 32 are allowed.
  std::vector<Case> cases = {
      {{"a", r, 48, 2, 0, r * 48 + 4 * r}, false},      // cols not a multiple of 32
      {{"a", r, 64, 1, 0, r * 64 + 2 * r}, false},      // groups below cols / 32
      {{"a", r, 64, 2, 0, r * 64 + 4 * r}, true},
      {{"a", r, 64, 3, 0, r * 64 + 6 * r}, true},
      {{"a", r, 64, 2, 0, r * 64 + 4 * r + 1}, false},  // data bytes not the formula
      {{"a", 1u << 31, 1u << 31, 2, 0, 0}, false},      // sizes far beyond the section
      {{"a", r, 64, 2, 1ull << 62, r * 64 + 4 * r}, false},
  };
  for (const Case& c : cases) {
    std::string e = read_error(dir, hc8_section({c.entry}));
    if (c.ok) {
      EXPECT_EQ(e, "") << c.entry.cols << " " << c.entry.groups;
    } else {
      EXPECT_EQ(e, "hc8: entry a is malformed") << c.entry.cols << " " << c.entry.groups;
    }
  }
}

TEST(Hc8, HeaderChecksAndCounts) {
  TempDir dir;
  std::vector<uint8_t> v2 = hc8_section({}, 2);
  PackSection s = section_in_pack(dir, v2);
  Hc8Table::Map table;
  std::string error;
  EXPECT_FALSE(Hc8Table::read(s, table, error));
  EXPECT_EQ(error, "hc8: bad magic or version in " + s.path);

  // 4096 is the largest count accepted. An entry of 1 x 32 with 1 group needs 32 + 2 = 34 bytes.
  std::vector<Entry> many(4096, Entry{"x", 1, 32, 1, 0, 34});
  for (size_t i = 0; i < many.size(); ++i) many[i].name = "t" + std::to_string(i);
  EXPECT_EQ(read_error(dir, hc8_section(many)), "");
  EXPECT_EQ(read_error(dir, hc8_section({}, 1, 4097)), "hc8: implausible entry count");
  // A count larger than the entries present: the table read runs past the section.
  std::string e = read_error(dir, hc8_section({}, 1, 3));
  // Three entries would need 480 bytes after the 16-byte header, where the section already ends.
  EXPECT_EQ(e.rfind("read past the end of a section of ", 0), 0u) << e;
}

TEST(Hc8, DataAtTheSectionEnd) {
  TempDir dir;
  // These 68 bytes run from 176 to 244, the exact end of the section.
  const uint64_t bytes = 2 * 32 + 2 * 2;
  std::vector<uint8_t> s = hc8_section({{"a", 2, 32, 1, 0, bytes}});
  EXPECT_EQ(read_error(dir, s), "");
  // Point the entry one byte further: it now ends past the section.
  uint64_t off = 16 + 160 + 1;
  std::memcpy(s.data() + 16 + 144, &off, 8);
  EXPECT_EQ(read_error(dir, s), "hc8: entry a is malformed");
}

TEST(Hc8, EntriesMayNotCopyMoreThanTheSection) {
  TempDir dir;
  // Two entries over the same bytes: together they would copy more than the section holds.
  const uint64_t bytes = 64 * 32 + 2 * 64;
  std::vector<uint8_t> s = hc8_section({{"a", 64, 32, 1, 0, bytes}, {"b", 64, 32, 1, 16 + 320, bytes}});
  s.resize(16 + 320 + bytes);
  EXPECT_EQ(read_error(dir, s), "hc8: entry b is malformed");
}

TEST(Hc8, InstallFindAndDuplicates) {
  TempDir dir;
  const uint64_t bytes = 2 * 32 + 2 * 2;
  std::vector<uint8_t> s = hc8_section({{"a", 2, 32, 1, 0, bytes}, {"a", 2, 32, 1, 0, bytes}}, 1, -1, 0);
  Hc8Table::Map table;
  std::string error;
  ASSERT_TRUE(Hc8Table::read(section_in_pack(dir, s), table, error)) << error;
  ASSERT_EQ(table.size(), 1u);
  // The second entry's data (placed after the first) is the one kept.
  EXPECT_EQ(table["a"].data[0], s[16 + 320 + bytes]);
  Hc8Table::install(std::move(table));
  // Name, rows and cols must agree, so a request with the dimensions swapped finds nothing.
  ASSERT_NE(Hc8Table::find("a", 2, 32), nullptr);
  EXPECT_EQ(Hc8Table::find("a", 32, 2), nullptr);
  EXPECT_EQ(Hc8Table::find("b", 2, 32), nullptr);
  // A failed read leaves the installed table alone.
  Hc8Table::Map other;
  EXPECT_FALSE(Hc8Table::read(section_in_pack(dir, hc8_section({}, 9), "g.trevik"), other, error));
  EXPECT_NE(Hc8Table::find("a", 2, 32), nullptr);
  // Leaves an empty table for the tests that follow.
  Hc8Table::install({});
}

std::string fp8_error(const TempDir& dir, const std::string& hc_meta, uint64_t section_bytes, bool with_section = true) {
  pg::PackSpec spec;
  if (with_section) spec.sections.emplace_back("hc_fp8", std::vector<uint8_t>(section_bytes, 3));
  spec.faults.meta_text = "{" + hc_meta + "}";
  std::string path = dir.file("f.trevik");
  std::string error;
  EXPECT_TRUE(pg::write_pack(spec, path, error)) << error;
  PackFile pack;
  EXPECT_TRUE(pack.open(path, error)) << error;
  EXPECT_TRUE(pack.load_meta(error)) << error;
  if (HcFp8Table::read(pack, error)) return "";
  return error;
}

TEST(HcFp8, Table) {
  TempDir dir;
  // A meta without an hc_fp8 member simply means no table, even when the section exists.
  EXPECT_EQ(fp8_error(dir, "\"gguf_kv\":{}", 100), "");
  EXPECT_FALSE(HcFp8Table::present());
  EXPECT_EQ(fp8_error(dir, "\"hc_fp8\":{\"tensors\":{}}", 0, false), "meta.hc_fp8 does not describe the hc_fp8 section");
  EXPECT_EQ(fp8_error(dir, "\"hc_fp8\":{\"x\":1}", 100), "meta.hc_fp8 does not describe the hc_fp8 section");
  // 4 x 16 codes at 36 end exactly at 100; 4 scales at 92 end at 100.
  EXPECT_EQ(fp8_error(dir, "\"hc_fp8\":{\"tensors\":{\"m\":{\"rows\":4,\"cols\":16,\"codes\":36,\"scales\":92}}}", 100), "");
  ASSERT_TRUE(HcFp8Table::present());
  const HcFp8Entry* m = HcFp8Table::find("m", 4, 16);
  ASSERT_NE(m, nullptr);
  // The stored offset is the meta's 36 with 4194304 added, not the number relative to the section.
  EXPECT_EQ(m->codes_offset, 2097152u * 2 + 36);
  EXPECT_EQ(HcFp8Table::find("m", 16, 4), nullptr);
  const std::string outside = "meta.hc_fp8: m lies outside the section";
  EXPECT_EQ(fp8_error(dir, "\"hc_fp8\":{\"tensors\":{\"m\":{\"rows\":4,\"cols\":16,\"codes\":37,\"scales\":0}}}", 100), outside);
  EXPECT_FALSE(HcFp8Table::present());  // emptied again on failure
  // A scale takes 2 bytes, so 4 of them from 93 end at 101, one past the section.
  EXPECT_EQ(fp8_error(dir, "\"hc_fp8\":{\"tensors\":{\"m\":{\"rows\":4,\"cols\":16,\"codes\":0,\"scales\":93}}}", 100), outside);
  EXPECT_EQ(fp8_error(dir, "\"hc_fp8\":{\"tensors\":{\"m\":{\"rows\":4,\"cols\":16,\"codes\":0}}}", 100), outside);
  // A negative offset is refused, not read as its magnitude.
  EXPECT_EQ(fp8_error(dir, "\"hc_fp8\":{\"tensors\":{\"m\":{\"rows\":1,\"cols\":1,\"codes\":-5,\"scales\":0}}}", 100), outside);
  // 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits and would seem to fit.
  EXPECT_EQ(fp8_error(dir,
                      "\"hc_fp8\":{\"tensors\":{\"m\":{\"rows\":4294967296,\"cols\":4294967296,\"codes\":0,\"scales\":0}}}",
                      100),
            outside);
  HcFp8Table::clear();
}

}  // namespace
}  // namespace trevik::pack
