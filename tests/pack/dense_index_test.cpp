/*
 * Writes small pack files with hand-made index texts and checks what the dense index makes of
 * them: a map of tensors with device addresses, a plan of copies, size sums, or an exact error
 * text. A text line from row() goes into an IndexPack, which writes the pack, opens it again and
 * keeps its two sections as sources. load() then runs the loader on these sources and returns the
 * result, the error, the map and the plan together. The checks look at the planned copies and not
 * at copied data, so the device base address is just a number.
 */
#include <gtest/gtest.h>

#include "pack/dense_index.h"
#include "test_util.h"
#include "tools/packgen/packgen.h"

namespace trevik::pack {
namespace {

namespace pg = trevik::tools::packgen;
using core::CopyItem;
using core::LoadPlan;
using testing::TempDir;

// A pack with a source section "src" of `source_bytes` and an index text.
struct IndexPack {
  TempDir dir;
  std::string path;
  DenseIndexSources sources;

  // The constructor uses EXPECT because the ASSERT macros return from the function, which a
  // constructor does not allow. The source section is filled with ones; the tests check its
  // offsets and sizes, not its content.
  IndexPack(const std::string& index, uint64_t source_bytes = 1 << 20) {
    pg::PackSpec spec;
    spec.sections.emplace_back("dense.index", std::vector<uint8_t>(index.begin(), index.end()));
    spec.sections.emplace_back("src", std::vector<uint8_t>(source_bytes, 1));
    path = dir.file("d.trevik");
    std::string error;
    EXPECT_TRUE(pg::write_pack(spec, path, error)) << error;
    PackFile pack;
    EXPECT_TRUE(pack.open(path, error)) << error;
    sources.index = pack.section("dense.index");
    // Just source 0 is filled in, so an index row that names another file has nothing to read
    // from.
    sources.sources[0] = pack.section("src");
  }
};

// Writes one index line of 19 fields: the name, file number 0, the seven numbers passed in, and
// ten more in `rest`. The default `rest` is all zeros, a tensor without quantized planes.
std::string row(const std::string& name, int form, uint64_t src_off, uint64_t src_bytes, uint64_t arena_off,
                uint64_t bytes, int64_t ne0, int64_t ne1, const std::string& rest = "0 0 0 0 0 0 0 0 0 0") {
  return name + " 0 " + std::to_string(form) + " " + std::to_string(src_off) + " " + std::to_string(src_bytes) + " " +
         std::to_string(arena_off) + " " + std::to_string(bytes) + " " + std::to_string(ne0) + " " +
         std::to_string(ne1) + " " + rest + "\n";
}

struct LoadOutcome {
  bool ok;
  std::string error;
  DenseTensors tensors;
  LoadPlan plan;
};

// The arena size is passed apart from the pool size in the header, so a test can offer an arena
// that is one byte too small.
LoadOutcome load(IndexPack& p, uint64_t arena_bytes, const SkipSet* skip = nullptr, uint64_t base = 0x100000) {
  LoadOutcome out;
  out.ok = DenseIndex::load(out.tensors, p.sources, base, arena_bytes, out.error, skip, true, &out.plan);
  return out;
}

TEST(DenseIndex, LoadsRowsIntoTheMapAndThePlan) {
  IndexPack p("# align 256 pool 4096 tensors 3\n" + row("a", 0, 0, 100, 0, 100, 100, 1) +
              row("blk.0.b", 3, 128, 40, 256, 20, 10, 0) + row("blk.1.c", 5, 256, 20, 512, 20, 10, 1));
  LoadOutcome r = load(p, 4096);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.tensors.arena_bytes, 4096u);
  // Only "blk.0.b" is converted during the load, from 40 to 20 bytes, hence one promotion and 20
  // bytes saved. "blk.1.c" is stored as 20 bytes already and does not count.
  EXPECT_EQ(r.tensors.promoted, 1);
  EXPECT_EQ(r.tensors.promoted_saved_bytes, 20u);
  const DenseTensor* b = r.tensors.find("blk.0.b");
  ASSERT_NE(b, nullptr);
  // Without a skip set, a tensor's address is the base plus the arena offset in its row.
  EXPECT_EQ(b->address, 0x100000u + 256);
  EXPECT_EQ(b->form, 3);
  // The row says 10 by 0; a zero second dimension counts as one, otherwise the tensor would have
  // no elements.
  EXPECT_EQ(b->elements, 10);
  EXPECT_TRUE(b->loaded);
  EXPECT_EQ(r.tensors.find("blk.1.c")->form, 3);  // form 5: already converted
  ASSERT_EQ(r.plan.files().size(), 1u);
  EXPECT_EQ(r.plan.files()[0].path, p.path);
  ASSERT_EQ(r.plan.items().size(), 3u);
  const CopyItem& promoted = r.plan.items()[1];
  // The row's offset is relative to its section, while the plan needs a position in the file, so
  // the section's own offset is added.
  EXPECT_EQ(promoted.source_offset, p.sources.sources[0].offset + 128);
  EXPECT_EQ(promoted.length, 40u);
  EXPECT_EQ(promoted.conversion, static_cast<uint8_t>(core::LoadConversion::f32_to_f16));
  EXPECT_EQ(promoted.output_bytes, 20u);
  EXPECT_EQ(promoted.device_destination, 0x100000u + 256);
  // The bytes of "blk.1.c" are in their final form, so they are copied without conversion.
  EXPECT_EQ(r.plan.items()[2].conversion, 0);
}

TEST(DenseIndex, CompactsWithASkipSet) {
  // The header gives an alignment of 0, and the addresses below show that 256 is used in its
  // place.
  IndexPack p("# align 0 pool 4096 tensors 3\n" + row("a", 0, 0, 100, 0, 100, 100, 1) +
              row("s", 0, 0, 100, 1000, 100, 100, 1) + row("b", 0, 0, 300, 2000, 300, 300, 1));
  SkipSet skip{"s"};
  // With a skip set the arena offsets in the rows no longer count and the kept tensors are packed
  // in order: "a" takes 100 rounded up to 256, "b" takes 300 rounded up to 512, together 768.
  LoadOutcome r = load(p, 768, &skip);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.tensors.arena_bytes, 768u);
  EXPECT_EQ(r.tensors.find("a")->address, 0x100000u);
  EXPECT_EQ(r.tensors.find("b")->address, 0x100000u + 256);
  // A skipped tensor stays in the map, with address 0 and not loaded, so a lookup still finds it.
  EXPECT_FALSE(r.tensors.find("s")->loaded);
  EXPECT_EQ(r.tensors.find("s")->address, 0u);
  EXPECT_EQ(load(p, 767, &skip).error, "arena is 767 B but the index needs 768");
  // Without a skip set the rows keep their offsets and the pool is needed.
  EXPECT_EQ(load(p, 4095).error, "arena is 4095 B but the index needs 4096");
}

TEST(DenseIndex, BitPlanes) {
  // 1000 code bytes, 64 scale bytes kept as fp16 in the source, no offset plane.
  IndexPack p("# align 256 pool 2048 tensors 1\n" +
              row("q", 0, 0, 1032, 0, 1064, 1000, 1, "4 0 32 0 0 1000 64 0 1 0"));
  LoadOutcome r = load(p, 2048);
  ASSERT_TRUE(r.ok) << r.error;
  // The code plane and the scale plane become separate copies, because only the scales change
  // their format on the way.
  ASSERT_EQ(r.plan.items().size(), 2u);
  EXPECT_EQ(r.plan.items()[1].conversion, static_cast<uint8_t>(core::LoadConversion::f16_to_f32));
  // Sixteen scales are 32 bytes as halves and 64 as floats, so the source holds 1000 + 32 = 1032
  // bytes and the arena 1000 + 64 = 1064.
  EXPECT_EQ(r.plan.items()[1].length, 32u);
  EXPECT_EQ(r.plan.items()[1].device_destination, 0x100000u + 1000);

  IndexPack odd("# align 256 pool 2048 tensors 1\n" + row("q", 0, 0, 1032, 0, 1065, 1000, 1, "4 0 32 0 0 1000 65 0 1 0"));
  // A source plane of halves is half as long as its arena plane, and 65 bytes cannot be halved.
  EXPECT_EQ(load(odd, 2048).error, "q: an fp16 scale plane of an odd byte count");
}

struct ErrorCase {
  std::string index;
  std::string error;
  uint64_t arena = 1 << 20;
};

class DenseIndexErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DenseIndexErrors, Refused) {
  // The source section has 4096 bytes here, so the case that reads 10 bytes at offset 4090 ends at
  // 4100, past its end.
  IndexPack p(GetParam().index, 4096);
  LoadOutcome r = load(p, GetParam().arena);
  EXPECT_FALSE(r.ok);
  // The whole text is compared, so a change of wording in the loader has to be made here too.
  EXPECT_EQ(r.error, GetParam().error);
}

const std::string kHead = "# align 256 pool 8192 tensors 1\n";

// Several cases use sums or products that wrap in 64 bits and would pass a careless check:
// 4294967296 squared becomes 0, and 18446744073709551610 + 10 becomes 4. The cut line keeps "a",
// 1010 spaces and 12 more characters, which hold six numbers, so 7 fields are read. A blank line
// counts as -1 fields, since the scan meets the end of the text before any field.
INSTANTIATE_TEST_SUITE_P(
    Cases, DenseIndexErrors,
    ::testing::Values(
        ErrorCase{kHead + "\n" + row("a", 0, 0, 10, 0, 10, 10, 1), "dense index: could not parse a row (-1 of 19 fields)"},
        ErrorCase{kHead + "a 0 0 1 2\n", "dense index: could not parse a row (5 of 19 fields)"},
        // A line is read as its first 1023 characters: the fields after them are lost.
        ErrorCase{kHead + "a" + std::string(1010, ' ') + "0 0 0 0 0 0 1 1 0 0 0 0 0 0 0 0 0 0\n",
                  "dense index: could not parse a row (7 of 19 fields)"},
        ErrorCase{"# nothing\n" + row("a", 0, 0, 10, 0, 10, 10, 1), "the dense index has no header or no rows"},
        ErrorCase{kHead, "the dense index has no header or no rows"},
        ErrorCase{kHead + row("a", 0, 0, 10, 0, 10, -1, 1), "a: invalid tensor dimensions in dense index"},
        ErrorCase{kHead + row("a", 0, 0, 10, 0, 10, 4294967296, 4294967296),
                  "a: invalid tensor dimensions in dense index"},
        ErrorCase{kHead + row("a", 0, 0, 10, 8190, 10, 10, 1), "a: runs past the end of the arena", 8192},
        ErrorCase{kHead + row("a", 0, 0, 10, 0, 0, 10, 1, "4 0 32 0 0 0 0 0 0 0"),
                  "a: the pack is incomplete: it indexes this tensor but holds no copy the engine reads (only its GGUF "
                  "form's shape). Rebuild the pack with tools/convert/convert, or use one that loads"},
        ErrorCase{kHead + "a 2 0 0 10 0 10 10 1 0 0 0 0 0 0 0 0 0 0\n",
                  "a: the index names file 2, which this pack does not have"},
        ErrorCase{kHead + "a -1 0 0 10 0 10 10 1 0 0 0 0 0 0 0 0 0 0\n",
                  "a: the index names file -1, which this pack does not have"},
        ErrorCase{kHead + row("a", 1, 0, 40, 0, 21, 10, 1),
                  "a: a promoted tensor of 10 elements is 40 B in and 21 B out, not 40/20"},
        ErrorCase{kHead + row("a", 0, 0, 1000, 0, 1064, 1000, 1, "4 0 32 0 0 1000 64 0 1 0"),
                  "a: the segments cover 1032/1064 B but the index says 1000/1064 - the plane layout this loader built "
                  "is not the one the index describes"},
        ErrorCase{kHead + row("a", 0, 4090, 10, 0, 10, 10, 1), "a: runs past the end of its section"},
        ErrorCase{kHead + row("a", 0, 18446744073709551610ull, 10, 0, 10, 10, 1), "a: runs past the end of its section"},
        ErrorCase{kHead + row("a", 0, 0, 10, 0, 10, 10, 1, "0 0 0 0 0 18446744073709551615 18446744073709551615 5 0 0"),
                  "a: quantized plane offset overflows"}));

TEST(DenseIndex, NeedsAnIndex) {
  IndexPack p(kHead + row("a", 0, 0, 10, 0, 10, 10, 1));
  DenseTensors tensors;
  std::string error;
  // The pack on disk has an index, but these sources are left empty, so the loader must refuse
  // before it looks at any row.
  DenseIndexSources none;
  LoadPlan plan;
  EXPECT_FALSE(DenseIndex::load(tensors, none, 0x1000, 8192, error, nullptr, true, &plan));
  EXPECT_EQ(error, "no pack index");
}

TEST(DenseIndex, Sums) {
  // The sums pass over the blank line and the short line, which the loader would refuse. The
  // second header changes the alignment to 64 for all rows, those before it included.
  IndexPack p("# align 256 pool 9999 tensors 4\n" + row("blk.0.a", 0, 0, 10, 0, 100, 1, 1) + "\n" +
              row("blk.7.attn_q.weight", 0, 0, 10, 0, 300, 1, 1) + "short line\n" + "# align 64 pool 9999 tensors 4\n" +
              row("out", 0, 0, 10, 0, 100, 1, 1) + row("blk.x", 0, 0, 10, 0, 10, 1, 1));
  uint64_t total = 0;
  std::string error;
  ASSERT_TRUE(DenseIndex::total_bytes(p.sources.index, total, error, nullptr)) << error;
  // Without a skip set the total is the pool size from the header, not a sum over the rows.
  EXPECT_EQ(total, 9999u);
  SkipSet skip{"out"};
  ASSERT_TRUE(DenseIndex::total_bytes(p.sources.index, total, error, &skip)) << error;
  // Every row rounds with the last header's alignment, as the placement does.
  EXPECT_EQ(total, 128u + 320u + 64u);

  std::vector<uint64_t> layers;
  uint64_t other = 0;
  ASSERT_TRUE(DenseIndex::layer_rows(p.sources.index, 8, layers, other, error, nullptr));
  EXPECT_EQ(layers[0], 128u + 64u);  // "blk.x" has no digits: layer 0
  EXPECT_EQ(layers[7], 320u);
  EXPECT_EQ(other, 128u);
  // With four layers, layer 7 is out of range and its 320 bytes go to `other`. The result is 448
  // and not 576, so `other` is set afresh by each call.
  ASSERT_TRUE(DenseIndex::layer_rows(p.sources.index, 4, layers, other, error, nullptr));
  EXPECT_EQ(other, 320u + 128u);
  EXPECT_FALSE(DenseIndex::layer_rows(p.sources.index, -1, layers, other, error, nullptr));
  EXPECT_EQ(error, "negative layer count");

  int32_t bits = 0;
  // A name that is not in the index is no error: the call succeeds and reports -1, while the row
  // that exists gives 0.
  ASSERT_TRUE(DenseIndex::find_row(p.sources.index, "nothing", bits, error));
  EXPECT_EQ(bits, -1);
  ASSERT_TRUE(DenseIndex::find_row(p.sources.index, "out", bits, error));
  EXPECT_EQ(bits, 0);

  IndexPack headless(row("a", 0, 0, 10, 0, 10, 1, 1));
  EXPECT_FALSE(DenseIndex::total_bytes(headless.sources.index, total, error, nullptr));
  EXPECT_EQ(error, "no '# align ... pool ...' header in " + headless.path);
}

TEST(DenseTensors, LaterFacts) {
  DenseTensors t;
  // The entry is put into the map by hand, so these setters are tested without a pack or a load.
  t.entries["w"] = DenseTensor{};
  EXPECT_FALSE(t.attach_i8("x", 5));
  // An address of 0 stands for no copy and is refused, as is a name that is not in the map.
  EXPECT_FALSE(t.attach_i8("w", 0));
  EXPECT_TRUE(t.attach_i8("w", 5));
  EXPECT_TRUE(t.find("w")->loaded);
  EXPECT_FALSE(t.set_i8_copy("w", 5, 0));
  EXPECT_TRUE(t.set_i8_copy("w", 5, 7));
  EXPECT_TRUE(t.set_alt_form("w", 9, 1001, 3));
  // An alternative form can be set once; the second call fails even with the same values, and the
  // first form stays.
  EXPECT_FALSE(t.set_alt_form("w", 9, 1001, 3));
  EXPECT_EQ(t.find("w")->alt_form, 1001);
}

}  // namespace
}  // namespace trevik::pack
