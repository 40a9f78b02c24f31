/*
 * Exercises the pack reader against files produced by the pack writer, both well formed and
 * deliberately damaged. A test describes a pack in a PackSpec, optionally sets faults that the
 * writer puts into the file, writes it to a temporary directory and opens it with PackFile.
 * Opening checks the header, the recorded size and the section table; metadata is parsed only by
 * the later load_meta call, and section bytes are fetched through read_section or a PackSection.
 * Refusals are compared by their whole message, so rewording an error in the reader breaks these
 * tests.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "pack/pack_file.h"
#include "test_util.h"
#include "tools/packgen/packgen.h"

namespace trevik::pack {
namespace {

namespace pg = trevik::tools::packgen;
using testing::TempDir;

// Since 131 is odd, the low byte runs through 256 different values before repeating, and i >> 12
// shifts the sequence by one every 4096 bytes. With seed 1, byte 0 is 1 and byte 4096 is 2, so
// data read from one page too far does not compare equal.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + seed + (i >> 12));
  return v;
}

pg::PackSpec small_spec() {
  pg::PackSpec spec;
  spec.gguf_kv.emplace_back("general.architecture", pg::kv_string("qwen4exp"));
  spec.sections.emplace_back("empty", std::vector<uint8_t>{});
  spec.sections.emplace_back("blob", pattern(5000, 1));
  return spec;
}

// The path is returned even when writing fails, with the failure already recorded. Tests that
// write more than one pack into the same directory pass different names to keep the files apart.
std::string write(const TempDir& dir, const pg::PackSpec& spec, const std::string& name = "m.trevik",
                  pg::WriteResult* result = nullptr) {
  std::string path = dir.file(name);
  std::string error;
  EXPECT_TRUE(pg::write_pack(spec, path, error, result)) << error;
  return path;
}

// If the pack opens after all, the returned text is normally empty, so the caller's comparison
// fails as well as the check in here.
std::string open_error(const std::string& path) {
  PackFile pack;
  std::string error;
  EXPECT_FALSE(pack.open(path, error));
  return error;
}

TEST(PackFile, ReadsBackWhatPackgenWrote) {
  TempDir dir;
  pg::WriteResult written;
  std::string path = write(dir, small_spec(), "m.trevik", &written);
  PackFile pack;
  std::string error;
  ASSERT_TRUE(pack.open(path, error)) << error;
  EXPECT_EQ(pack.recorded_size(), written.file_size);
  // The counts must agree before the loop, which indexes both lists with the same i.
  ASSERT_EQ(pack.entries().size(), written.sections.size());
  for (size_t i = 0; i < written.sections.size(); ++i) {
    EXPECT_EQ(pack.entries()[i].name, written.sections[i].name);
    EXPECT_EQ(pack.entries()[i].offset, written.sections[i].offset);
    EXPECT_EQ(pack.entries()[i].size, written.sections[i].size);
  }
  std::vector<uint8_t> blob;
  ASSERT_TRUE(pack.read_section("blob", blob, error)) << error;
  EXPECT_EQ(blob, pattern(5000, 1));
  ASSERT_TRUE(pack.load_meta(error)) << error;
  EXPECT_EQ(pack.meta().member("gguf_kv")->member("general.architecture")->text, "qwen4exp");
}

TEST(PackFile, EmptyAndAbsentSections) {
  TempDir dir;
  std::string path = write(dir, small_spec());
  PackFile pack;
  std::string error;
  ASSERT_TRUE(pack.open(path, error)) << error;
  // Starts non-empty so that the read has to clear old contents, not merely append nothing.
  std::vector<uint8_t> bytes{1, 2};
  EXPECT_TRUE(pack.read_section("empty", bytes, error));
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(pack.section("empty").empty());
  // section() answers alike for a section of no bytes and for an unknown name; read_section is
  // what tells them apart, by failing for the unknown one.
  EXPECT_TRUE(pack.section("nothing").empty());
  EXPECT_FALSE(pack.read_section("nothing", bytes, error));
  EXPECT_EQ(error, path + " has no 'nothing' section");
  PackSection blob = pack.section("blob");
  EXPECT_EQ(blob.size(), 5000u);
  EXPECT_TRUE(blob.valid());
  PackSections set = pack.section_set();
  EXPECT_TRUE(set.dense.empty());
  EXPECT_EQ(set.path, path);
}

TEST(PackFile, SizeBoundaries) {
  TempDir dir;
  std::string short_path = dir.file("short.trevik");
  // One byte below 64 KiB. The magic is correct, so the refusal can come only from the length.
  std::vector<uint8_t> bytes(65535, 0);
  std::memcpy(bytes.data(), "TREVIKMF", 8);
  testing::write_bytes(short_path, bytes);
  EXPECT_EQ(open_error(short_path), short_path + ": not a .trevik model file (too short)");

  // Exactly 64 KiB with a valid header and no sections opens.
  std::string exact = dir.file("exact.trevik");
  bytes.assign(65536, 0);
  std::memcpy(bytes.data(), "TREVIKMF", 8);
  // The version, stored with its low byte first. The recorded size follows the same order from
  // byte 16, so a 1 in byte 18 means 1 << 16 = 65536; the section count stays zero.
  bytes[8] = 2;
  bytes[16] = 0x00;
  bytes[17] = 0x00;
  bytes[18] = 0x01;  // recorded size 65536
  testing::write_bytes(exact, bytes);
  PackFile pack;
  std::string error;
  EXPECT_TRUE(pack.open(exact, error)) << error;
  EXPECT_TRUE(pack.entries().empty());

  EXPECT_EQ(open_error(dir.file("missing.trevik")), "cannot open " + dir.file("missing.trevik"));
}

struct FaultCase {
  const char* label;
  pg::PackFaults faults;
  std::string expected;  // after "<path>"
};

class PackFaultForms : public ::testing::TestWithParam<FaultCase> {};

// Writing must succeed even with faults set, because they are meant to end up in the file; only
// opening may refuse it.
TEST_P(PackFaultForms, Refused) {
  TempDir dir;
  pg::PackSpec spec = small_spec();
  spec.faults = GetParam().faults;
  pg::WriteResult written;
  std::string path = write(dir, spec, "f.trevik", &written);
  EXPECT_EQ(open_error(path), path + GetParam().expected) << GetParam().label;
}

// Each of these builders changes a single field and leaves the rest at their defaults, so a
// refusal can be traced to that one fault.
pg::PackFaults fault_magic() {
  pg::PackFaults f;
  f.magic = "TREVIKMX";
  return f;
}
pg::PackFaults fault_version(uint32_t v) {
  pg::PackFaults f;
  f.version = v;
  return f;
}
pg::PackFaults fault_count(uint32_t n) {
  pg::PackFaults f;
  f.section_count = n;
  return f;
}
pg::PackFaults fault_offset(const std::string& name, uint64_t offset) {
  pg::PackFaults f;
  f.section_offset[name] = offset;
  return f;
}
pg::PackFaults fault_size(const std::string& name, uint64_t size) {
  pg::PackFaults f;
  f.section_size[name] = size;
  return f;
}
pg::PackFaults fault_cut(uint64_t end) {
  pg::PackFaults f;
  f.truncate_to = end;
  return f;
}

// The small pack: meta at 2 MiB, then an empty section and the blob (5000 bytes) at 4 MiB.
constexpr uint64_t kEnd = 4194304 + 5000;

// The offsets probe different rules: 65536 and 3145728 lie inside the file but not on a 2 MiB
// boundary, while 6291456 is aligned but past the end at 4199304, and is refused even though that
// section is empty. A size of 5001 overshoots the end by one byte. Versions below 2 get the
// upgrade hint, version 3 does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackFaultForms,
    ::testing::Values(
        FaultCase{"magic", fault_magic(), ": not a .trevik model file (bad magic)"},
        FaultCase{"v1", fault_version(1),
                  ": .trevik version 1, this build reads version 2; upgrade it with tools/migrations/trevik_v1_to_v2"},
        FaultCase{"v0", fault_version(0),
                  ": .trevik version 0, this build reads version 2; upgrade it with tools/migrations/trevik_v1_to_v2"},
        FaultCase{"v3", fault_version(3), ": .trevik version 3, this build reads version 2"},
        FaultCase{"count", fault_count(512), ": the section table is too long"},
        FaultCase{"cut", fault_cut(kEnd - 1), ": truncated (" + std::to_string(kEnd - 1) + " of " + std::to_string(kEnd) + " bytes)"},
        FaultCase{"offset0", fault_offset("blob", 0), ": section 'blob' lies outside the file or is misaligned"},
        FaultCase{"offset64k", fault_offset("blob", 65536), ": section 'blob' lies outside the file or is misaligned"},
        FaultCase{"offset3m", fault_offset("blob", 3145728), ": section 'blob' lies outside the file or is misaligned"},
        FaultCase{"past end", fault_size("blob", 5001), ": section 'blob' lies outside the file or is misaligned"},
        FaultCase{"offset past", fault_offset("empty", 6291456),
                  ": section 'empty' lies outside the file or is misaligned"}));

// The upper bound is inclusive: 4194304 + 5000 equals the recorded size and is accepted, where
// 5001 is refused in the cases above.
TEST(PackFile, SectionEndingAtTheRecordedSizeOpens) {
  TempDir dir;
  pg::PackSpec spec = small_spec();
  spec.faults.section_size["blob"] = 4999;  // ends one byte before the end: fine
  std::string error;
  PackFile pack;
  EXPECT_TRUE(pack.open(write(dir, spec), error)) << error;
  spec.faults.section_size["blob"] = 5000;  // ends exactly at the recorded size
  EXPECT_TRUE(pack.open(write(dir, spec, "b.trevik"), error)) << error;
}

// Opening checks each section against the file, not against the other sections, so 2097152 passes
// as an aligned offset with room for 5000 bytes after it.
TEST(PackFile, OverlappingSectionsOpenAndReadWithinTheirOwnBounds) {
  TempDir dir;
  pg::PackSpec spec = small_spec();
  spec.faults.section_offset["blob"] = 2097152;  // laid over the meta section
  PackFile pack;
  std::string error;
  ASSERT_TRUE(pack.open(write(dir, spec), error)) << error;
  std::vector<uint8_t> blob, meta;
  ASSERT_TRUE(pack.read_section("blob", blob, error)) << error;
  ASSERT_TRUE(pack.read_section("meta", meta, error)) << error;
  ASSERT_EQ(blob.size(), 5000u);
  ASSERT_GE(meta.size(), 16u);
  // Both read the same bytes at the shared offset, each only as far as its own size.
  EXPECT_TRUE(std::equal(meta.begin(), meta.begin() + 16, blob.begin()));
}

// The recorded size becomes 4199304 - 1000 = 4198304. The blob is cut to 4000 bytes so that it
// ends exactly there; at 5000 it would run past the recorded size and be refused for that instead.
TEST(PackFile, LongerFileThanRecordedOpens) {
  TempDir dir;
  pg::PackSpec spec = small_spec();
  spec.faults.recorded_size_delta = -1000;
  spec.faults.section_size["blob"] = 4000;
  PackFile pack;
  std::string error;
  EXPECT_TRUE(pack.open(write(dir, spec), error)) << error;
}

// The 510 sections plus the meta section make 511, one below the count of 512 that is refused.
TEST(PackFile, FiveHundredElevenSectionsOpen) {
  TempDir dir;
  pg::PackSpec spec;
  for (int i = 0; i < 510; ++i) spec.sections.emplace_back(testing::numbered("s", i), std::vector<uint8_t>{});
  spec.sections.back().second = {7};
  PackFile pack;
  std::string error;
  ASSERT_TRUE(pack.open(write(dir, spec), error)) << error;
  EXPECT_EQ(pack.entries().size(), 511u);
}

TEST(PackFile, SixtyFourByteNameWithoutNul) {
  TempDir dir;
  pg::PackSpec spec;
  const std::string name(64, 'n');
  // The name is 68 characters long but its table entry keeps the first 64, leaving no room for a
  // terminator. The reader must stop at the field's width rather than look for a NUL.
  spec.sections.emplace_back(name + "tail", std::vector<uint8_t>{1});
  PackFile pack;
  std::string error;
  ASSERT_TRUE(pack.open(write(dir, spec), error)) << error;
  EXPECT_NE(pack.find_entry(name), nullptr);
}

TEST(PackFile, MetaErrors) {
  TempDir dir;
  pg::PackSpec spec = small_spec();
  spec.faults.meta_text = "[1,2]";
  std::string path = write(dir, spec);
  PackFile pack;
  std::string error;
  // Opening succeeds with unusable metadata; the error appears only on load_meta. The text is
  // valid JSON, but an array where an object is required.
  ASSERT_TRUE(pack.open(path, error)) << error;
  EXPECT_FALSE(pack.load_meta(error));
  EXPECT_EQ(error, path + ": meta is not a JSON object");

  spec.faults.meta_text = "{\"a\":";
  path = write(dir, spec, "b.trevik");
  // Opens another file with the same object, so the failed load before it must leave nothing
  // behind that affects this one. The text is five characters long, hence the end at byte 5.
  ASSERT_TRUE(pack.open(path, error)) << error;
  EXPECT_FALSE(pack.load_meta(error));
  EXPECT_EQ(error, path + ": meta: json: unexpected end at byte 5");

  pg::PackSpec none;
  none.faults.meta_text = "{}";
  none.sections.emplace_back("x", std::vector<uint8_t>{1});
  path = write(dir, none, "c.trevik");
  ASSERT_TRUE(pack.open(path, error)) << error;
  ASSERT_TRUE(pack.load_meta(error)) << error;
}

TEST(PackFile, MetaIsReadOnce) {
  TempDir dir;
  std::string path = write(dir, small_spec());
  PackFile pack;
  std::string error;
  ASSERT_TRUE(pack.open(path, error));
  ASSERT_TRUE(pack.load_meta(error));
  // Damage the meta on disk: a second load must not read it again.
  std::vector<uint8_t> junk(16, '!');
  {
    // Mode r+b overwrites in place without truncating, so the file keeps its size and only the
    // start of the meta section at 2 MiB changes. The junk cannot begin a JSON value, so a second
    // parse would fail.
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    std::fseek(f, 2097152, SEEK_SET);
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  EXPECT_TRUE(pack.load_meta(error));
  EXPECT_TRUE(pack.meta().is_object());
}

TEST(PackSection, ReadBoundsAndPaths) {
  TempDir dir;
  const size_t n = 40u << 20;  // crosses 16 MiB chunk boundaries
  pg::PackSpec spec;
  spec.sections.emplace_back("big", pattern(n, 9));
  std::string path = write(dir, spec);
  PackFile pack;
  std::string error;
  ASSERT_TRUE(pack.open(path, error));
  PackSection s = pack.section("big");
  std::vector<uint8_t> expected = pattern(n, 9);
  struct Read {
    uint64_t offset, length;
  };
  // The lengths sit just below and at 256 KiB, at an odd offset, beyond one 16 MiB chunk, up to
  // the very end, and over nearly the whole section, so that the first and last partial pieces are
  // compared too.
  for (Read r : {Read{0, 262143}, Read{0, 262144}, Read{4097, 262144}, Read{12345, (17u << 20) + 3},
                 Read{n - 300000, 300000}, Read{1, n - 1}}) {
    std::vector<uint8_t> out(r.length);
    ASSERT_TRUE(s.read_at(r.offset, out.data(), r.length, error)) << error;
    EXPECT_EQ(0, std::memcmp(out.data(), expected.data() + r.offset, r.length)) << r.offset << "+" << r.length;
  }
  uint8_t byte = 0;
  // Offset n is already outside the section, while n - 1 is the last readable byte.
  EXPECT_FALSE(s.read_at(n, &byte, 1, error));
  EXPECT_EQ(error, "read past the end of a section of " + path);
  EXPECT_TRUE(s.read_at(n - 1, &byte, 1, error));
  EXPECT_EQ(byte, expected[n - 1]);

  // The offsets add up to UINT64_MAX - 10 + 5 + 20, which wraps around to 14. Size 0 sets no
  // section limit, so the overflow has to be caught by a check of its own instead of reading near
  // the start of the file.
  PackSection huge{path, UINT64_MAX - 10, 0};
  EXPECT_FALSE(huge.read_at(5, &byte, 20, error));
  EXPECT_EQ(error, "read offset overflows in " + path);

  // A range of size 0 runs to the end of the file.
  PackSection tail{path, pack.section("big").offset + n - 10, 0};
  EXPECT_EQ(tail.size(), 10u);
  std::vector<uint8_t> all;
  ASSERT_TRUE(tail.read_all(all, error)) << error;
  EXPECT_EQ(all.size(), 10u);
  // Asks for bytes 5 to 14 of a range that has 10. With no recorded size to compare against, this
  // shows up as a short read and not as a read past the section.
  EXPECT_FALSE(tail.read_at(5, all.data(), 10, error));
  EXPECT_EQ(error, "short read from " + path);

  PackSection beyond{path, 1ull << 40, 0};
  // Size reports 0 here instead of a wrapped difference, so valid() is needed to tell this range
  // from one that is merely empty.
  EXPECT_FALSE(beyond.valid());
  EXPECT_EQ(beyond.size(), 0u);
  EXPECT_FALSE(beyond.read_all(all, error));
  EXPECT_EQ(error, path + ": the section runs past the end of the file");
  PackSection nowhere;
  EXPECT_FALSE(nowhere.read_all(all, error));
  EXPECT_EQ(error, "cannot open ");
}

}  // namespace
}  // namespace trevik::pack

namespace trevik::pack {
namespace {

TEST(PackFile, EveryTruncationIsRefused) {
  TempDir dir;
  const uint64_t end = 4194304 + 5000;
  // The values 65535 and 65536 straddle the point where the message changes: below 64 KiB the file
  // is too short to be judged further, and from there on the header is whole and its recorded size
  // can be quoted. The cut at 4194304 removes just the blob.
  for (uint64_t cut : {uint64_t{0}, uint64_t{100}, uint64_t{65535}, uint64_t{65536}, uint64_t{2097152},
                       uint64_t{2097152 + 10}, uint64_t{4194304}, end - 1}) {
    pg::PackSpec spec = small_spec();
    spec.faults.truncate_to = cut;
    std::string path = write(dir, spec, "t" + std::to_string(cut) + ".trevik");
    std::string expected = cut < 65536 ? path + ": not a .trevik model file (too short)"
                                       : path + ": truncated (" + std::to_string(cut) + " of " + std::to_string(end) +
                                             " bytes)";
    EXPECT_EQ(open_error(path), expected) << cut;
  }
}

}  // namespace
}  // namespace trevik::pack
