// Combining plans: append, merge into card-to-card copies, relocation into
// host memory and the per-destination shares.
#include <gtest/gtest.h>

#include "pack/load_plan.h"

namespace trevik::core {
namespace {

// Checks how items change when plans are combined or moved, by building small plans and reading
// the resulting fields. The plans are never executed, so "pack" need not exist and card addresses
// such as 0xA000 are plain numbers. Merge looks for a card destination that already receives the
// same file range with the same conversion and turns the repeated read into a copy from there,
// which is why relocation has to come before it.
CopyItem card_item(int32_t file, uint64_t offset, uint64_t length, uint64_t dst, int32_t device,
                   uint8_t conv = 0) {
  CopyItem i;
  i.file = file;
  i.source_offset = offset;
  i.length = length;
  i.device_destination = dst;
  i.destination_device = device;
  i.conversion = conv;
  i.output_bytes = kDeriveOutputBytes;
  return i;
}

CopyItem ram_item(int32_t file, uint64_t offset, uint64_t length, uint8_t* dst) {
  CopyItem i;
  i.file = file;
  i.source_offset = offset;
  i.length = length;
  i.host_destination = dst;
  i.output_bytes = kDeriveOutputBytes;
  return i;
}

TEST(LoadPlanCombine, AppendRenumbersFilesAndKeepsStepOrder) {
  static uint8_t h[1 << 14];
  LoadPlan a;
  a.file_index("x");
  a.add_step([](std::string&) { return true; });
  a.add_item(ram_item(0, 0, 4096, h));
  LoadPlan b;
  // Plan a already holds x as file 0, and b numbers y as 0 and x as 1. Append has to map these to
  // 1 and 0, and the descriptor to 2.
  const int32_t y = b.file_index("y");
  const int32_t x = b.file_index("x");
  const int32_t fd = b.fd_index(9);
  b.add_step([](std::string& e) {
    e = "second";
    return false;
  });
  b.add_item(ram_item(x, 4096, 4096, h + 4096));  // continues a's item: merges
  b.add_item(ram_item(y, 0, 100, h + 9000));
  b.add_item(ram_item(fd, 0, 100, h + 10000));
  a.append(b);
  ASSERT_EQ(a.files().size(), 3u);
  EXPECT_EQ(a.files()[1].path, "y");
  EXPECT_EQ(a.files()[2].descriptor, 9);
  ASSERT_EQ(a.items().size(), 3u);
  // Once b's x is renumbered to 0, its range starts at 4096 and its destination at h + 4096, just
  // where a's item ends in both, so the two become one.
  EXPECT_EQ(a.items()[0].length, 8192u);
  EXPECT_EQ(a.items()[1].file, 1);
  EXPECT_EQ(a.items()[2].file, 2);
  ASSERT_EQ(a.steps().size(), 2u);
  std::string e;
  // Step functions cannot be compared, so b's step is known by its result and message.
  EXPECT_FALSE(a.steps()[1](e));
  EXPECT_EQ(e, "second");
}

TEST(LoadPlanCombine, MergeTurnsRepeatedCardReadsIntoCardCopies) {
  static uint8_t h[1 << 14];
  LoadPlan card0;
  const int32_t f = card0.file_index("pack");
  card0.add_item(card_item(f, 0, 4096, 0xA000, 0, 1));
  card0.add_item(card_item(f, 8192, 4096, 0xB000, 0, 0));

  LoadPlan card1;
  // Takes index 0 here, so "pack" is 1 in this plan and 0 in card0. Files must therefore be
  // matched by path and not by index.
  card1.file_index("other");
  const int32_t g = card1.file_index("pack");
  card1.add_item(card_item(g, 0, 4096, 0xC000, 1, 1));     // same range, same conversion: copied from card 0
  card1.add_item(card_item(g, 8192, 4096, 0xD000, 1, 2));  // other conversion: read again
  card1.add_item(ram_item(g, 8192, 4096, h));              // a RAM item of a range on card 0
  card0.merge(card1);

  ASSERT_EQ(card0.items().size(), 5u);
  const CopyItem& copy = card0.items()[2];
  EXPECT_EQ(copy.source, reinterpret_cast<const void*>(uintptr_t{0xA000}));
  EXPECT_EQ(copy.source_device, 0);
  EXPECT_EQ(copy.length, 2048u);  // the converted bytes
  // Card 0 already holds converted bytes, so the copy must not convert them a second time.
  EXPECT_EQ(copy.conversion, 0);
  EXPECT_EQ(copy.output_bytes, 0u);
  EXPECT_EQ(copy.device_destination, 0xC000u);
  EXPECT_EQ(copy.destination_device, 1);

  const CopyItem& reread = card0.items()[3];
  EXPECT_EQ(reread.source, nullptr);
  EXPECT_EQ(reread.file, 0);  // renumbered to this plan's "pack"
  EXPECT_EQ(reread.output_bytes, 2048u);

  const CopyItem& to_ram = card0.items()[4];
  EXPECT_EQ(to_ram.source, reinterpret_cast<const void*>(uintptr_t{0xB000}));
  EXPECT_EQ(to_ram.host_destination, h);
  EXPECT_EQ(to_ram.output_bytes, 0u);
  // The three file reads count with their converted sizes. The two copies carry 0, so bytes that
  // were counted when read are not counted again.
  EXPECT_EQ(card0.total_output_bytes(), 2048u + 4096u + 2048u);
}

TEST(LoadPlanCombine, RelocateBeforeMergeKeepsCopiesAtLiveAddresses) {
  // The card-0 arena moves to host memory first; a later merge then finds no
  // card read of that range and reads it again instead of copying from the
  // address that no longer receives it.
  static uint8_t host[1 << 21];
  const uint64_t base = 0x10000000;
  LoadPlan a;
  const int32_t f = a.file_index("pack");
  a.add_item(card_item(f, 0, 4096, base + 4096, 0));
  a.add_item(card_item(f, 4096, 4096, base + (1 << 20), 0));
  // The range covers base up to but not including base + 1 MiB. The first destination lies 4096
  // bytes inside it and moves to host + 4096; the second starts exactly at the end and stays on
  // the card.
  a.relocate(base, 1 << 20, host);
  EXPECT_EQ(a.items()[0].device_destination, 0u);
  EXPECT_EQ(a.items()[0].host_destination, host + 4096);
  EXPECT_EQ(a.items()[1].device_destination, base + (1 << 20));  // just past the range
  EXPECT_EQ(a.items()[1].host_destination, nullptr);

  LoadPlan b;
  b.add_item(card_item(b.file_index("pack"), 0, 4096, 0x9000, 1));
  b.add_item(card_item(b.file_index("pack"), 4096, 4096, 0xA000, 1));
  a.merge(b);
  ASSERT_EQ(a.items().size(), 4u);
  EXPECT_EQ(a.items()[2].source, nullptr);
  // The second range still lands on card 0, so this one can be copied from there.
  EXPECT_EQ(a.items()[3].source, reinterpret_cast<const void*>(uintptr_t{base + (1 << 20)}));
}

TEST(LoadPlanCombine, SharesListTheCurrentCardFirst) {
  static uint8_t h[64];
  LoadPlan p;
  const int32_t f = p.file_index("pack");
  p.add_item(card_item(f, 0, 100, 0x1000, 0));
  p.add_item(card_item(f, 200, 300, 0x2000, 2));
  p.add_item(card_item(f, 600, 40, 0x3000, 1, 1));
  p.add_item(card_item(f, 700, 10, 0x4000, 0));
  CopyItem zero = ram_item(f, 900, 8, h);
  // A size set by hand is kept; only kDeriveOutputBytes asks the plan to work it out.
  zero.output_bytes = 0;
  p.add_item(zero);
  struct Want {
    std::string name;
    uint64_t bytes;
  };
  auto check = [&](int32_t current, const std::vector<Want>& want) {
    std::vector<LoadShare> s = p.shares(current);
    ASSERT_EQ(s.size(), want.size()) << current;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(s[i].name, want[i].name) << current << " " << i;
      EXPECT_EQ(s[i].bytes, want[i].bytes) << current << " " << i;
    }
  };
  // The current card comes first, the other cards follow by number and RAM comes last. Card 0 sums
  // its two items, 100 + 10, and card 1 gets 20 because conversion 1 halves its 40 bytes.
  check(1, {{"cuda1", 20}, {"cuda0", 110}, {"cuda2", 300}, {"ram", 0}});  // RAM counts even at 0 bytes
  check(0, {{"cuda0", 110}, {"cuda1", 20}, {"cuda2", 300}, {"ram", 0}});
  LoadPlan cards_only;
  cards_only.add_item(card_item(0, 0, 10, 0x1000, 3));
  // Card 0 is the current one but receives nothing, so it gets no entry, and without a RAM item
  // there is no "ram" either.
  ASSERT_EQ(cards_only.shares(0).size(), 1u);
  EXPECT_EQ(cards_only.shares(0)[0].name, "cuda3");
}

TEST(LoadPlanCombine, ElementSizes) {
  // Indexed by conversion code, in source bytes: 4 for one fp32 value, 2 for one 16-bit value, 64
  // for a block of 32 bf16 values. The plain copy and the unknown code 7 give 1.
  const uint64_t want[] = {1, 4, 4, 2, 2, 64, 64, 1};
  for (uint8_t c = 0; c < 8; ++c) EXPECT_EQ(LoadPlan::element_size(c), want[c]) << int{c};
}

}  // namespace
}  // namespace trevik::core
