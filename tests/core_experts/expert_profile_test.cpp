/*
 * Pins down the expert profile's file format, its refusals, the way a new profile replaces an old
 * one, and the ranking of pairs. The round trip writes with write_expert_profile and checks both
 * the decoded pairs and the raw bytes, while the refusal test builds files with header and
 * add_pair so that a header can claim more than the bytes hold. The layout is five 32-bit header
 * fields, then four bytes per ranked pair, then one 32-bit rank per layer and expert, low byte
 * first throughout. Tests that touch files work in their own TempTree, where leftovers looks for
 * temporary files that were not removed.
 */
#include "core/expert_profile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/temp_tree.h"

namespace trevik::core {
namespace {

// The stream is a temporary, so it is closed at the end of the statement and a read right after
// the call sees the whole content. An existing file is truncated first, which lets the cases reuse
// one path.
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Gives 20 bytes: version at 0, layers at 4, experts at 8, slots at 12, pairs at 16. The pair
// count is only a claim; the caller appends the pairs and may append fewer.
std::vector<uint8_t> header(uint32_t version, uint32_t layers, uint32_t experts, uint32_t slots,
                            uint32_t pairs) {
  std::vector<uint8_t> b;
  for (uint32_t v : {version, layers, experts, slots, pairs})
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

// The layer comes before the expert: (1, 2) becomes the bytes 1, 0, 2, 0. The pair count in the
// header is not updated.
void add_pair(std::vector<uint8_t>& b, uint16_t layer, uint16_t expert) {
  for (uint16_t v : {layer, expert}) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  }
}

std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp") != std::string::npos) out.push_back(e.path().string());
  return out;
}

TEST(ExpertProfile, RoundTripKeepsOrderAndTheRankTable) {
  test::TempTree dir;
  const std::string path = dir.path() + "/p.bin";
  const std::vector<ExpertPair> ranked = {{1, 2}, {0, 0}, {2, 3}, {1, 2}};
  std::string error;
  ASSERT_TRUE(write_expert_profile(path, 3, 4, ranked, error)) << error;
  std::vector<ExpertPair> got;
  uint64_t slots = 99;
  ASSERT_TRUE(read_expert_profile(path, 3, 4, got, slots, error)) << error;
  EXPECT_EQ(got, ranked);
  EXPECT_EQ(slots, 4u);
  // The rank table follows the pairs: a pair listed twice keeps its last position.
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 20u + 4 * 4 + 4 * 12);
  // Reads the rank at index layer * 4 + expert. The table starts at 36, after 20 header bytes and
  // four pairs of 4 bytes.
  auto table = [&](size_t i) {
    size_t at = 36 + 4 * i;
    return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
           uint32_t{bytes[at + 3]} << 24;
  };
  // Pair (1, 2) is listed at positions 0 and 3, so index 6 holds 3. Index 5 below is pair (1, 1),
  // which is not ranked and holds all ones.
  EXPECT_EQ(table(1 * 4 + 2), 3u);
  EXPECT_EQ(table(0), 1u);
  EXPECT_EQ(table(2 * 4 + 3), 2u);
  EXPECT_EQ(table(5), 0xFFFFFFFFu);
  EXPECT_EQ(bytes[0], 1u);
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

struct ReadCase {
  const char* name;
  std::vector<uint8_t> bytes;
  int64_t layers, experts;
  std::string error;  // "%s" stands for the path; empty: success
};

TEST(ExpertProfile, ReadRefusals) {
  test::TempTree dir;
  const std::string path = dir.path() + "/p.bin";
  std::vector<uint8_t> good = header(1, 2, 3, 2, 2);
  add_pair(good, 1, 2);
  add_pair(good, 0, 1);
  std::vector<uint8_t> bad_pair = header(1, 2, 3, 2, 2);
  add_pair(bad_pair, 1, 2);
  add_pair(bad_pair, 2, 0);
  std::vector<uint8_t> cut = header(1, 2, 3, 2, 2);
  add_pair(cut, 1, 2);
  // Slots equal pairs here, so the claim gets past the check of pairs against slots and has to be
  // stopped by the missing bytes. At four bytes a pair it stands for almost 16 GiB.
  std::vector<uint8_t> huge = header(1, 2, 3, 0xFFFFFFFFu, 0xFFFFFFFFu);
  // The geometry passed to the reader is 2 x 3 except in the 48 x 256 case. In bad_pair, layer 2
  // is the first index past the two layers, and the text counts pairs from 0. The last case ends
  // right after its pairs and still succeeds, so the reader does not need the rank table.
  const std::vector<ReadCase> cases = {
      {"19 bytes", std::vector<uint8_t>(19), 2, 3, "read_expert_profile: %s is too short to hold a header"},
      {"empty profile", header(1, 2, 3, 0, 0), 2, 3, ""},
      {"other artifact", header(7, 48, 128, 0, 0), 48, 256,
       "read_expert_profile: %s is 48x128 but this model is 48x256 - it is a profile for a different "
       "artifact"},
      {"more pairs than slots", header(1, 2, 3, 1, 2), 2, 3,
       "read_expert_profile: the header claims more ranked pairs than slots"},
      {"cut in the pairs", cut, 2, 3, "read_expert_profile: the ranked list is truncated"},
      {"2^32 - 1 claimed pairs", huge, 2, 3, "read_expert_profile: the ranked list is truncated"},
      {"pair out of range", bad_pair, 2, 3,
       "read_expert_profile: pair 1 is (layer 2, expert 0), out of range"},
      {"no rank table", good, 2, 3, ""},
  };
  for (const ReadCase& c : cases) {
    write_bytes(path, c.bytes);
    std::vector<ExpertPair> pairs;
    // 77 marks the variable as untouched: a refused read must leave it alone.
    uint64_t slots = 77;
    std::string error;
    const bool ok = read_expert_profile(path, c.layers, c.experts, pairs, slots, error);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << c.name << ": " << error;
      // Byte 12 is the low byte of the slot field, enough for the counts 0 and 2 of the successful
      // cases.
      EXPECT_EQ(slots, c.bytes[12]) << c.name;
    } else {
      std::string want = c.error;
      if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path);
      EXPECT_FALSE(ok) << c.name;
      EXPECT_EQ(error, want) << c.name;
      EXPECT_EQ(slots, 77u) << c.name;
      EXPECT_LE(pairs.capacity(), 2u) << c.name;  // no room made for claimed pairs
    }
  }
  std::vector<ExpertPair> pairs;
  uint64_t slots = 0;
  std::string error;
  write_bytes(path, good);
  ASSERT_TRUE(read_expert_profile(path, 2, 3, pairs, slots, error));
  EXPECT_EQ(pairs, (std::vector<ExpertPair>{{1, 2}, {0, 1}}));
  EXPECT_FALSE(read_expert_profile(dir.path() + "/missing", 2, 3, pairs, slots, error));
  EXPECT_EQ(error, "read_expert_profile: cannot open " + dir.path() + "/missing");
}

TEST(ExpertProfile, WriteRefusalsLeaveNothingBehind) {
  test::TempTree dir;
  const std::string path = dir.path() + "/p.bin";
  std::string error;
  // A valid profile goes in first, so that the refusals below have something they could damage.
  ASSERT_TRUE(write_expert_profile(path, 2, 2, {{0, 1}}, error));
  // The file stores an expert index in 16 bits, which cannot cover 70000 experts.
  EXPECT_FALSE(write_expert_profile(path, 2, 70000, {}, error));
  EXPECT_EQ(error, "write_expert_profile: the model's layout does not fit the format");
  EXPECT_FALSE(write_expert_profile(path, 0, 2, {}, error));
  EXPECT_EQ(error, "write_expert_profile: the model's layout does not fit the format");
  // The first pair is valid: one bad pair refuses the whole list. The next call uses expert 2 of
  // 2, the first index past the end.
  EXPECT_FALSE(write_expert_profile(path, 2, 2, {{1, 1}, {-1, 3}}, error));
  EXPECT_EQ(error, "write_expert_profile: a ranked pair is out of range");
  EXPECT_FALSE(write_expert_profile(path, 2, 2, {{0, 2}}, error));
  EXPECT_EQ(error, "write_expert_profile: a ranked pair is out of range");
  EXPECT_TRUE(leftovers(dir.path()).empty());
  std::vector<ExpertPair> pairs;
  uint64_t slots = 0;
  ASSERT_TRUE(read_expert_profile(path, 2, 2, pairs, slots, error)) << error;
  EXPECT_EQ(pairs, (std::vector<ExpertPair>{{0, 1}}));  // the old profile stands
  // A destination that cannot be created: the temporary name is in the text.
  EXPECT_FALSE(write_expert_profile(dir.path() + "/no/such/p.bin", 2, 2, {{0, 1}}, error));
  // Only the start of the text is compared, because the temporary name goes on after ".tmp." with
  // a part the test does not fix.
  EXPECT_EQ(error.rfind("write_expert_profile: cannot create " + dir.path() + "/no/such/p.bin.tmp.", 0), 0u)
      << error;
  // A destination that is a folder: the rename fails, the temporary file goes.
  std::filesystem::create_directories(dir.path() + "/folder/inside");
  EXPECT_FALSE(write_expert_profile(dir.path() + "/folder", 2, 2, {{0, 1}}, error));
  EXPECT_EQ(error, "write_expert_profile: cannot write " + dir.path() + "/folder");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(ExpertProfile, TwoWritersLoopingNeverShowAHalfProfile) {
  test::TempTree dir;
  const std::string path = dir.path() + "/p.bin";
  const int64_t layers = 8, experts = 64;
  // Two whole profiles that differ in every pair.
  std::vector<ExpertPair> a, b;
  // Entry i of a is pair i and entry i of b is pair 511 - i. With 512 entries the two never meet,
  // so a mixture of both files equals neither list.
  for (int l = 0; l < layers; ++l)
    for (int e = 0; e < experts; ++e) {
      a.emplace_back(l, e);
      b.emplace_back(static_cast<int32_t>(layers - 1 - l), static_cast<int32_t>(experts - 1 - e));
    }
  std::string error;
  ASSERT_TRUE(write_expert_profile(path, layers, experts, a, error));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  auto writer = [&](const std::vector<ExpertPair>& ranked) {
    // Each writer keeps its own error string; sharing one would be a data race.
    std::string e;
    while (!stop.load())
      if (!write_expert_profile(path, layers, experts, ranked, e)) failures.fetch_add(1);
  };
  std::thread w1(writer, std::cref(a)), w2(writer, std::cref(b));
  int reads = 0, bad = 0;
  // Problems are only counted in this loop. An ASSERT that returned here would destroy two
  // joinable threads and end the process.
  for (; reads < 300; ++reads) {
    std::vector<ExpertPair> got;
    uint64_t slots = 0;
    std::string e;
    if (!read_expert_profile(path, layers, experts, got, slots, e) || (got != a && got != b)) ++bad;
  }
  // Must come before the joins, since the writers loop until they see it. The folder is checked
  // after the joins because a running writer may still have a temporary file there.
  stop = true;
  w1.join();
  w2.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(ExpertProfile, RankingOrdersFlagsScoresThenThePreviousOrder) {
  // Scores are indexed by layer * 2 + expert. Pairs (0, 1) and (1, 0) tie at 5 and fall back to
  // index order, then (1, 1) with 1 and (0, 0) with 0.
  EXPECT_EQ(rank_expert_pairs(2, 2, {}, {0, 5, 5, 1}, {}),
            (std::vector<ExpertPair>{{0, 1}, {1, 0}, {1, 1}, {0, 0}}));
  // The flag at index 2 lifts (1, 0) above (0, 1) despite equal scores. The list is one short, and
  // the pair without an entry, (1, 1), ranks as unflagged.
  EXPECT_EQ(rank_expert_pairs(2, 2, {0, 0, 1}, {0, 5, 5, 1}, {}),
            (std::vector<ExpertPair>{{1, 0}, {0, 1}, {1, 1}, {0, 0}}));
  // Equal scores: the first occurrence in the previous order decides; pairs outside the
  // geometry and repeats are ignored; pairs missing from it come last by index.
  EXPECT_EQ(rank_expert_pairs(2, 2, {}, {}, {{5, 0}, {1, 1}, {0, 1}, {1, 1}, {-1, 0}}),
            (std::vector<ExpertPair>{{1, 1}, {0, 1}, {0, 0}, {1, 0}}));
  EXPECT_TRUE(rank_expert_pairs(0, 2, {}, {}, {}).empty());
}

}  // namespace
}  // namespace trevik::core
