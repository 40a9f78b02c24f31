// The .tcs layout over memory: names, keys, layout, header and table checks,
// cutting K/V data into blocks, and the records' buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "core/conv_format.h"

namespace trevik::core {
namespace {

TEST(ConvFormat, Xxh64MatchesPublishedVectors) {
  // Published XXH64 values: empty input with seed 0, and "a" with seed 0.
  EXPECT_EQ(xxh64("", 0, 0), 0xEF46DB3751D8E999ull);
  EXPECT_EQ(xxh64("a", 1, 0), 0xD24EC4F1A98C6E5Bull);
}

TEST(ConvFormat, NamesAndTheirClassification) {
  EXPECT_EQ(hex16(0xABCull), "0000000000000abc");
  // A job name is 16 hex digits, a dash, 16 more and ".tcs", so 16 + 1 + 16 + 4 = 37 characters.
  // The block name below puts a kind letter after the dash and is one longer. Numbers are
  // zero-padded, so every name of a kind has the same length.
  const std::string conv = conversation_job_name(0x1234, 0xfedcba9876543210ull);
  EXPECT_EQ(conv, "0000000000001234-fedcba9876543210.tcs");
  EXPECT_EQ(conv.size(), 37u);
  const std::string block = conversation_file_name(0x1234, 'b', 7);
  EXPECT_EQ(block, "0000000000001234-b0000000000000007.tcs");
  EXPECT_EQ(block.size(), 38u);

  struct Case {
    std::string name;
    StoreName kind;
  };
  // A temporary name is a valid store name followed by a dot, decimal digits and ".tmp". A missing
  // number or a letter among the digits makes it kOther, and so do upper-case hex, a field of 15
  // digits or an unlisted kind letter such as 'x'.
  const Case cases[] = {
      {conv, StoreName::kConversation},
      {block, StoreName::kShared},
      {conversation_file_name(1, 's', 2), StoreName::kShared},
      {conv + ".4711.tmp", StoreName::kTemporary},
      {block + ".1.tmp", StoreName::kTemporary},
      {conversation_file_name(1, 'x', 2), StoreName::kOther},
      {conv + ".tmp", StoreName::kOther},
      {conv + ".12a.tmp", StoreName::kOther},
      {"notes.tcs", StoreName::kOther},
      {"build.tmp", StoreName::kOther},
      {"0000000000001234-FEDCBA9876543210.tcs", StoreName::kOther},
      {"0000000000001234-fedcba987654321.tcs", StoreName::kOther},
      {"conversation-cache.lock", StoreName::kOther},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_store_name(c.name), c.kind) << c.name;
  // The optional second argument receives the first hex field of the name, here 0x1234, not the
  // key after the dash.
  std::uint64_t id = 0;
  EXPECT_EQ(classify_store_name(conv, &id), StoreName::kConversation);
  EXPECT_EQ(id, 0x1234u);
}

TEST(ConvFormat, PrefixKeyFollowsTokensMarksAndKindFlag) {
  std::vector<std::uint32_t> t(100);
  std::iota(t.begin(), t.end(), 5u);
  const std::vector<MediaMark> none;
  const std::uint64_t plain = prefix_key_hash(t.data(), 100, none, false);
  // The base hash covers the raw tokens, 100 * 4 = 400 bytes. The kind flag only picks the seed, 2
  // for false and 1 for true, so equal tokens of different kinds get different keys.
  EXPECT_EQ(plain, xxh64(t.data(), 400, 2));
  EXPECT_EQ(prefix_key_hash(t.data(), 100, none, true), xxh64(t.data(), 400, 1));
  // A mark at or beyond the length takes no part; one below does.
  const std::vector<MediaMark> at_end = {{100, 9}};
  EXPECT_EQ(prefix_key_hash(t.data(), 100, at_end, false), plain);
  const std::vector<MediaMark> inside = {{10, 9}};
  // Marks are chained onto the token hash: the position and then the mark's hash are each hashed
  // as 8 bytes, with the previous result as the seed. Swapping the two steps would give another
  // key.
  std::uint64_t h = plain;
  const std::int64_t pos = 10;
  const std::uint64_t mh = 9;
  h = xxh64(&pos, 8, h);
  h = xxh64(&mh, 8, h);
  EXPECT_EQ(prefix_key_hash(t.data(), 100, inside, false), h);
}

TEST(ConvFormat, ContentKeyDependsOnPrefixKeyAndShapeNotOffsets) {
  std::vector<Section> table(2);
  table[0].kind = 21;
  table[0].bytes = 10;
  table[1].kind = 22;
  table[1].bytes = 20;
  const std::vector<std::uint64_t> hashes = {1, 2};
  const std::uint64_t k = file_content_key(table, hashes, 99);
  EXPECT_NE(k, file_content_key(table, hashes, 98));
  // Moving a payload or setting this extra word leaves the key as it was, so the same content laid
  // out differently keeps its key. Section sizes, block hashes and the prefix key do change it, as
  // the other checks show.
  auto moved = table;
  moved[1].offset = 8192;
  moved[1].set_word(40, 5);
  EXPECT_EQ(k, file_content_key(moved, hashes, 99));
  auto resized = table;
  resized[1].bytes = 21;
  EXPECT_NE(k, file_content_key(resized, hashes, 99));
  EXPECT_NE(k, file_content_key(table, {1, 3}, 99));
}

// Builds one section per payload, with its position in the list as its index. Each fill keeps a
// pointer to its vector, so the payloads must outlive the returned list and must not be
// reallocated.
SrcList bytes_sections(const std::vector<std::vector<std::uint8_t>>& payloads, const std::vector<std::uint32_t>& kinds) {
  SrcList list;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const auto* p = &payloads[i];
    add_section(list, kinds[i], static_cast<std::uint32_t>(i), p->size(),
                [p](std::uint64_t off, void* dst, std::uint64_t n) {
                  // An empty vector may return a null data pointer, which memcpy must not be given
                  // even for zero bytes.
                  if (n) std::memcpy(dst, p->data() + off, n);
                  return true;
                });
  }
  return list;
}

TEST(ConvFormat, LayoutGivesHashIndexesAndAlignedOffsets) {
  // Sizes chosen for the edges: exactly 1 MiB takes one hash, an empty section none, and one byte
  // over 1 MiB takes two.
  const std::vector<std::vector<std::uint8_t>> payloads = {
      std::vector<std::uint8_t>(kMiB, 1), {}, std::vector<std::uint8_t>(kMiB + 1, 2), std::vector<std::uint8_t>(5, 3)};
  SrcList list = bytes_sections(payloads, {21, 3, 22, 1});
  ConversationFileHeader h;
  lay_out(h, list);
  EXPECT_EQ(h.section_count, 4u);
  // The table starts at 4096 and its four 96-byte entries take 384 bytes, so the hashes start on
  // the next page. Their 32 bytes fill another page, which puts the first payload at 12288.
  EXPECT_EQ(h.hash_table_offset, 8192u);
  EXPECT_EQ(h.hash_count, 4u);  // 1 + 0 + 2 + 1
  EXPECT_EQ(list[0].entry.first_hash, 0u);
  // The empty section owns no hashes, so it and the section after it both carry index 1.
  EXPECT_EQ(list[1].entry.first_hash, 1u);
  EXPECT_EQ(list[2].entry.first_hash, 1u);
  EXPECT_EQ(list[3].entry.first_hash, 3u);
  EXPECT_EQ(list[0].entry.offset, 12288u);
  // The empty section shares its offset with the next one.
  EXPECT_EQ(list[1].entry.offset, 12288u + kMiB);
  EXPECT_EQ(list[2].entry.offset, 12288u + kMiB);
  // The third section holds 1 MiB + 1 byte, and padding to whole pages makes that 1 MiB + 4096.
  // The last 5 bytes likewise take a full page, which sets the file size below.
  EXPECT_EQ(list[3].entry.offset, 12288u + 2 * kMiB + 4096);
  EXPECT_EQ(h.file_size, 12288u + 2 * kMiB + 8192);

  std::vector<std::uint64_t> hashes;
  std::vector<std::uint8_t> buffer(kMiB);
  ASSERT_TRUE(compute_block_hashes(list, buffer.data(), hashes));
  ASSERT_EQ(hashes.size(), 4u);
  // Each MiB is hashed on its own with the seed kind * 131 + index. The second hash of a section
  // uses the same seed and covers only what is left, here a single byte.
  EXPECT_EQ(hashes[0], xxh64(payloads[0].data(), kMiB, 21 * 131 + 0));
  EXPECT_EQ(hashes[2], xxh64(payloads[2].data() + kMiB, 1, 22 * 131 + 2));
}

TEST(ConvFormat, OwnStateSeedWrapsIn32Bits) {
  Section s;
  s.kind = 10;
  s.index = kOwnStateIndex;
  // 10 * 131 is 1310, and the result is one less because kOwnStateIndex adds as 2^32 - 1 and the
  // sum wraps.
  EXPECT_EQ(s.hash_seed(), 1309u);
}

// A small file image built in memory, checked as the reader would.
struct Image {
  ConversationFileHeader header;
  std::vector<std::uint8_t> bytes;
};

// The order matters: lay_out sets the offsets and counts, the hashes need the sections, and the
// seal covers the finished table and hashes, so it comes last. The result is 24576 bytes: the
// table at 4096, the hashes at 8192, and payloads at 12288 and 16384, the empty section sharing
// the latter.
Image build_image() {
  static const std::vector<std::vector<std::uint8_t>> payloads = {std::vector<std::uint8_t>(3000, 7), {},
                                                                  std::vector<std::uint8_t>(5000, 9)};
  SrcList list = bytes_sections(payloads, {1, 3, 2});
  Image img;
  img.header.file_kind = kConversationFile;
  img.header.token_count = 750;
  lay_out(img.header, list);
  std::vector<std::uint64_t> hashes;
  std::vector<std::uint8_t> buffer(kMiB);
  EXPECT_TRUE(compute_block_hashes(list, buffer.data(), hashes));
  const auto table = section_table(list);
  seal_header(img.header, table, hashes);
  // Zero-filling first gives the padding between the parts a defined value.
  img.bytes.assign(img.header.file_size, 0);
  std::memcpy(img.bytes.data(), &img.header, sizeof img.header);
  std::memcpy(img.bytes.data() + 4096, table.data(), 96 * table.size());
  std::memcpy(img.bytes.data() + img.header.hash_table_offset, hashes.data(), 8 * hashes.size());
  for (const Src& s : list) s.fill(0, img.bytes.data() + s.entry.offset, s.entry.bytes);
  return img;
}

// Runs the two checks in the reader's order and returns the first error, or "ok". The size is
// passed apart from the bytes, so a test can claim a shorter file without cutting the buffer.
std::string check(const std::vector<std::uint8_t>& bytes, std::uint64_t size) {
  ConversationFileHeader h;
  std::uint64_t end = 0;
  std::string error;
  if (!check_header_page(bytes.data(), size, h, end, error)) return error;
  std::vector<Section> table;
  std::vector<std::uint64_t> hashes;
  if (!check_tables(h, bytes.data() + 4096, size, table, hashes, error)) return error;
  return "ok";
}

TEST(ConvFormat, HeaderAndTableChecksNameTheFault) {
  const Image img = build_image();
  EXPECT_EQ(check(img.bytes, img.bytes.size()), "ok");
  // Any header byte changed: not a conversation file.
  for (std::size_t at : {0ul, 9ul, 20ul, 56ul, 215ul, 300ul, 335ul}) {
    auto b = img.bytes;
    b[at] ^= 0x10;
    EXPECT_EQ(check(b, b.size()), "not a conversation file") << at;
  }
  // A section table byte: the table hash no longer matches.
  {
    auto b = img.bytes;
    // Entries are 96 bytes, so this byte lies in the second one. The header page is untouched and
    // passes, and the fault shows only when the tables are checked.
    b[4096 + 100] ^= 1;
    EXPECT_EQ(check(b, b.size()), "section table hash mismatch");
  }
  {
    auto b = img.bytes;
    // The block hashes are covered by the same hash as the section table, hence the same message.
    b[img.header.hash_table_offset] ^= 1;
    EXPECT_EQ(check(b, b.size()), "section table hash mismatch");
  }
  // Cut short: the size field no longer matches.
  EXPECT_EQ(check(img.bytes, img.bytes.size() - 4096), "inconsistent header");
}

// Rewrites header fields and reseals, so the finer checks are reached.
std::string check_with(const Image& img, const std::function<void(ConversationFileHeader&, std::vector<Section>&)>& edit,
                       std::uint64_t size = 0) {
  // Works on a copy, so one image serves many cases. The tables are read with the original counts
  // before the edit runs, so a changed hash_count alters the header but not how many hashes are
  // copied or sealed.
  auto b = img.bytes;
  ConversationFileHeader h = img.header;
  std::vector<Section> table(h.section_count);
  std::memcpy(table.data(), b.data() + 4096, 96 * table.size());
  std::vector<std::uint64_t> hashes(h.hash_count);
  std::memcpy(hashes.data(), b.data() + h.hash_table_offset, 8 * hashes.size());
  edit(h, table);
  std::memcpy(b.data() + 4096, table.data(), 96 * table.size());
  // Sealing after the edit makes the hashes agree again; otherwise each case would stop at a hash
  // mismatch and never reach the check it is meant for.
  seal_header(h, table, hashes);
  std::memcpy(b.data(), &h, sizeof h);
  return check(b, size ? size : b.size());
}

TEST(ConvFormat, FinerChecksOfResealedFiles) {
  const Image img = build_image();
  struct Case {
    const char* what;
    std::function<void(ConversationFileHeader&, std::vector<Section>&)> edit;
    const char* expect;
  };
  // The numbers come from the 24576-byte image. 3072 hashes from 8192 would end at 32768, past the
  // file. Moving the last payload back a page puts it at 12288, on top of the first. 9000 bytes
  // from 16384 need three pages and would end at 28672. Emptying the last section leaves the
  // second hash with no owner, which is reported as a fault of the hashes, not the table.
  const Case cases[] = {
      {"kind 3", [](auto& h, auto&) { h.file_kind = 3; }, "inconsistent header"},
      {"no tokens", [](auto& h, auto&) { h.token_count = 0; }, "inconsistent header"},
      {"negative marks", [](auto& h, auto&) { h.mark_count = -1; }, "inconsistent header"},
      {"too many checkpoints", [](auto& h, auto&) { h.checkpoint_count = 4; }, "inconsistent header"},
      {"hashes past the end",
       [](auto& h, auto&) { h.hash_count = h.file_size / 8; },
       "truncated file"},
      {"misaligned payload", [](auto&, auto& t) { t[2].offset += 8; }, "inconsistent section table"},
      {"overlapping payloads", [](auto&, auto& t) { t[2].offset -= 4096; }, "inconsistent section table"},
      {"hash index gap", [](auto&, auto& t) { t[2].first_hash = 2; }, "inconsistent section table"},
      {"payload past the end", [](auto&, auto& t) { t[2].bytes = 9000; }, "inconsistent section table"},
      {"hash left over", [](auto&, auto& t) { t[2].bytes = 0; t[2].offset = t[1].offset; }, "inconsistent block hashes"},
  };
  for (const Case& c : cases) EXPECT_EQ(check_with(img, c.edit), c.expect) << c.what;
  // A file whose size is not whole pages: its last payload's page runs past the end.
  EXPECT_EQ(check_with(img, [](auto& h, auto&) { h.file_size -= 100; }, img.bytes.size() - 100), "truncated payload");
}

KvCells layer_with(std::uint64_t cells, std::uint64_t rows, std::uint64_t gran, const std::uint64_t rates[5]) {
  KvCells k;
  k.cells = cells;
  k.compressed_rows = rows;
  k.granularity = gran;
  // Parts 0 to 3 hold a fixed number of bytes per cell, part 4 per compressed row.
  for (int j = 0; j < 4; ++j) k.parts[j].resize(rates[j] * cells);
  k.parts[4].resize(rates[4] * rows);
  return k;
}

TEST(ConvFormat, CuttingKvIntoBlocks) {
  const std::uint64_t rates[5] = {2, 3, 0, 1, 4};
  std::vector<KvCells> kv;
  kv.push_back(layer_with(10000, 10000 / 64 + 1, 256, rates));
  // 9000 tokens give two whole blocks of 4096, and the other 808 are the tail. Rates are found by
  // division: part 1 has 30000 bytes for 10000 cells, so 3, and part 4 has 628 bytes for 157 rows,
  // so 4.
  KvCut cut = cut_kv_blocks(9000, kv, 64);
  EXPECT_EQ(cut.blocks, 2);
  EXPECT_EQ(cut.rates[0].r[1], 3u);
  EXPECT_EQ(cut.rates[0].r[4], 4u);
  EXPECT_EQ(cut.block_begin(0, 0, 1), 2u * 4096);
  // At stride 64 a block of 4096 tokens spans 64 compressed rows, at 4 bytes each.
  EXPECT_EQ(cut.block_bytes(0, 4), 4u * 64);
  EXPECT_EQ(cut.block_begin(0, 4, 1), 4u * 64);
  EXPECT_EQ(cut.tail_begin(0, 1), 3u * 8192);

  struct Case {
    const char* what;
    std::int64_t n;
    std::int64_t stride;
    std::function<void(KvCells&)> edit;
    std::int64_t blocks;
  };
  // Data that cannot be cut evenly is not an error: the cut just reports zero blocks. In the
  // ragged case 30001 bytes do not divide by 10000 cells, so there is no whole rate.
  const Case cases[] = {
      {"fewer than a block", 4095, 64, [](KvCells&) {}, 0},
      {"stride not dividing 4096", 9000, 3, [](KvCells&) {}, 0},
      {"cells below the tokens", 10001, 64, [](KvCells&) {}, 0},
      {"ragged part", 9000, 64, [](KvCells& k) { k.parts[1].resize(k.parts[1].size() + 1); }, 0},
      {"granularity not dividing 4096", 9000, 64, [](KvCells& k) { k.granularity = 3; }, 0},
      {"no compressed rows but part 4 bytes", 9000, 64, [](KvCells& k) { k.compressed_rows = 0; }, 0},
      {"no compressed rows, no part 4", 9000, 64,
       [](KvCells& k) {
         k.compressed_rows = 0;
         k.parts[4].resize(0);
       },
       2},
  };
  for (const Case& c : cases) {
    std::vector<KvCells> v;
    // A fresh layer for each case, since the edit changes it in place.
    v.push_back(layer_with(10000, 10000 / 64 + 1, 256, rates));
    c.edit(v[0]);
    EXPECT_EQ(cut_kv_blocks(c.n, v, c.stride).blocks, c.blocks) << c.what;
  }
  EXPECT_EQ(cut_kv_blocks(9000, {}, 64).blocks, 0);
}

TEST(ConversationBufferTest, GrowsInChunksAndShrinks) {
  ConversationBuffer b;
  // Large sizes are split into chunks of at most 16 MiB: 16 + 16 + 8. Shrinking to 20 MiB drops
  // the third and cuts the second's use to 4 MiB.
  b.resize(40ull << 20);
  ASSERT_EQ(b.chunks().size(), 3u);
  EXPECT_EQ(b.chunks()[0].capacity, 16ull << 20);
  EXPECT_EQ(b.chunks()[2].capacity, 8ull << 20);
  b.resize(20ull << 20);
  ASSERT_EQ(b.chunks().size(), 2u);
  EXPECT_EQ(b.chunks()[1].used, 4ull << 20);

  ConversationBuffer small;
  small.resize(64 << 10);
  // Growth adds a chunk beside the full one. A small step gets 128 KiB of capacity, leaving 118
  // KiB spare here, while the 1 MiB step below gets exactly what it asks for.
  small.resize((64 << 10) + (10 << 10));
  ASSERT_EQ(small.chunks().size(), 2u);
  EXPECT_EQ(small.chunks()[1].capacity, 128u << 10);
  EXPECT_EQ(small.chunks()[1].used, 10u << 10);
  ConversationBuffer big;
  big.resize(64 << 10);
  big.resize((64 << 10) + (1 << 20));
  ASSERT_EQ(big.chunks().size(), 2u);
  EXPECT_EQ(big.chunks()[1].capacity, 1u << 20);
}

TEST(ConversationBufferTest, ReadWriteAndViewAcrossChunks) {
  ConversationBuffer b;
  // Two resizes, so that a chunk edge falls at 64 KiB. The write from 30 KiB to 130 KiB then has
  // to cross it.
  b.resize(64 << 10, 0);
  b.resize(200 << 10, 0);
  std::vector<std::uint8_t> src(100 << 10);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(b.write(30 << 10, src.data(), src.size()));
  std::vector<std::uint8_t> back(src.size());
  ASSERT_TRUE(b.read(back.data(), 30 << 10, back.size()));
  EXPECT_EQ(back, src);
  // The range ends one byte past the buffer, and the whole read is refused. A view needs
  // contiguous memory, so it returns null for a range that is in bounds but spans two chunks.
  EXPECT_FALSE(b.read(back.data(), (200 << 10) - 10, 11));
  EXPECT_EQ(b.view(60 << 10, 8 << 10), nullptr);  // crosses a chunk edge
  EXPECT_NE(b.view(70 << 10, 8 << 10), nullptr);
}

TEST(SavedConversationTest, NewRecordAndMove) {
  SavedConversation c;
  EXPECT_EQ(c.kind_flag, 1);
  EXPECT_EQ(c.bytes(), 0u);
  c.main.tokens = {1, 2, 3};
  c.kv.resize(1);
  c.kv[0].parts[0].resize(1000);
  const std::uint64_t bytes = c.bytes();
  EXPECT_GT(bytes, 1000u);
  // The move carries the whole byte count over and leaves the source without tokens or layers.
  SavedConversation d(std::move(c));
  EXPECT_EQ(d.bytes(), bytes);
  EXPECT_TRUE(c.main.tokens.empty());
  EXPECT_TRUE(c.kv.empty());
}

}  // namespace
}  // namespace trevik::core
