// Tensors given only at their two ends (Fill::ends): the writer puts the first bytes at the
// tensor's start and the last ones at its end, leaves the bytes between a hole, and refuses ends
// that would overlap.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pack/gguf.h"
#include "pack/pack_file.h"
#include "tests/support/temp_tree.h"
#include "tools/packgen/packgen.h"

namespace trevik::tools::packgen {
namespace {

// Bytes that differ from place to place, so that an end written at a wrong offset shows.
std::vector<uint8_t> marked(size_t n, uint8_t salt) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + salt) | 1u;
  return v;
}

// A Q8_0 tensor of 1,000,000 rows of 32 values (34 MB) with 2 rows given at its start and 3 at
// its end, beside a small tensor after it.
TensorSpec ends_tensor() {
  TensorSpec t;
  t.name = "w.ends";
  t.type = 8;
  t.shape = {32, 1000000};
  t.fill = Fill::ends;
  t.bytes = marked(2 * 34, 3);
  t.end_bytes = marked(3 * 34, 5);
  return t;
}

// The tensor's bytes: its ends as given, zeros between.
void expect_ends(const uint8_t* got, const TensorSpec& t) {
  const uint64_t size = 34ull * 1000000;
  EXPECT_EQ(std::memcmp(got, t.bytes.data(), t.bytes.size()), 0) << "the first rows";
  EXPECT_EQ(std::memcmp(got + size - t.end_bytes.size(), t.end_bytes.data(), t.end_bytes.size()), 0)
      << "the last rows";
  uint64_t nonzero = 0;
  for (uint64_t i = t.bytes.size(); i < size - t.end_bytes.size(); ++i) nonzero += got[i] != 0;
  EXPECT_EQ(nonzero, 0u) << "bytes between the ends were written";
}

TEST(PackgenEnds, PackAndGgufSectionHoldTheEndsAndAHoleBetween) {
  test::TempTree tree;
  PackSpec spec;
  spec.tensors.push_back(ends_tensor());
  TensorSpec after;
  after.name = "x.after";
  after.type = 0;
  after.shape = {8};
  after.bytes = marked(32, 9);
  spec.tensors.push_back(after);
  GgufSpec g;
  g.kv.emplace_back("general.architecture", kv_string("t"));
  g.tensors.push_back(ends_tensor());
  spec.gguf_sections.emplace_back("side/gguf", g);
  EXPECT_EQ(tensor_spec_bytes(spec.tensors[0]), 34000000u);

  const std::string path = tree.path("p.trevik");
  std::string error;
  WriteResult result;
  ASSERT_TRUE(write_pack(spec, path, error, &result)) << error;
  pack::PackFile pf;
  ASSERT_TRUE(pf.open(path, error)) << error;
  const std::map<std::string, uint64_t> at = tensor_offsets(spec);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(pf.read_section("gguf", bytes, error)) << error;
  ASSERT_GE(bytes.size(), at.at("x.after") + 32);
  expect_ends(bytes.data() + at.at("w.ends"), spec.tensors[0]);
  EXPECT_EQ(std::memcmp(bytes.data() + at.at("x.after"), after.bytes.data(), 32), 0);

  const pack::PackSection side = pf.section("side/gguf");
  pack::GgufFile f(path, side.offset, side.recorded_size);
  f.open();
  const pack::GgufTensor* t = f.find_tensor("w.ends");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->dims, (std::vector<uint64_t>{32, 1000000}));
  expect_ends(f.tensor_data(*t), g.tensors[0]);
  // The in-memory GGUF form has the same bytes (its one tensor last).
  const std::vector<uint8_t> whole = gguf_bytes(g);
  ASSERT_EQ(whole.size(), side.recorded_size);
  expect_ends(whole.data() + whole.size() - 34000000, g.tensors[0]);

  // The rows between are holes: the two 34 MB tensors cost the file little.
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 16u << 20);
}

TEST(PackgenEnds, EndsThatOverlapAreRefused) {
  test::TempTree tree;
  TensorSpec t;
  t.name = "w.small";
  t.type = 8;
  t.shape = {32, 4};
  t.fill = Fill::ends;
  t.bytes = marked(3 * 34, 1);
  t.end_bytes = marked(2 * 34, 2);
  const std::string want = "packgen: tensor w.small: its first and last bytes (170) are more than its 136 bytes";
  std::string error;
  PackSpec spec;
  spec.tensors.push_back(t);
  EXPECT_FALSE(write_pack(spec, tree.path("a.trevik"), error));
  EXPECT_EQ(error, want);
  GgufSpec g;
  g.tensors.push_back(t);
  error.clear();
  EXPECT_FALSE(write_gguf(g, tree.path("a.gguf"), error));
  EXPECT_EQ(error, want);
  PackSpec side;
  side.gguf_sections.emplace_back("s", g);
  error.clear();
  EXPECT_FALSE(write_pack(side, tree.path("b.trevik"), error));
  EXPECT_EQ(error, want);
  // Ends that meet are the whole tensor.
  t.end_bytes = marked(34, 2);
  PackSpec meet;
  meet.tensors.push_back(t);
  EXPECT_TRUE(write_pack(meet, tree.path("c.trevik"), error)) << error;
}

}  // namespace
}  // namespace trevik::tools::packgen
