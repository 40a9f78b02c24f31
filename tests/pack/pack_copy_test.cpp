#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/pack_copy.h"
#include "tests/support/temp_tree.h"
#include "tools/packgen/packgen.h"

namespace trevik::test {
namespace {

namespace fs = std::filesystem;
namespace pg = tools::packgen;

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The kept copy of `name` beside this binary.
fs::path kept_copy(const std::string& name) {
  const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path() / "pack_copies";
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string file = e.path().filename().string();
    if (file.rfind(name + ".", 0) == 0 && e.path().extension() == ".trevik") return e.path();
  }
  return {};
}

// A short copy left by a full disk is never handed out: the next caller gets the whole pack and
// the copy is kept whole again.
TEST(PackCopy, AShortKeptCopyIsWrittenAgain) {
  TempTree tree;
  pg::PackSpec spec;
  spec.tensors.push_back({});
  spec.tensors.back().name = "w";
  spec.tensors.back().type = 0;  // F32
  spec.tensors.back().shape = {64, 64};
  int described = 0;
  const auto describe = [&]() -> const pg::PackSpec& {
    ++described;
    return spec;
  };
  const std::string name = "pack-copy-test-" + std::to_string(getpid());
  std::string error;
  ASSERT_TRUE(pack_copy(name, describe, tree.path("a.trevik"), error)) << error;
  const std::string whole = bytes_of(tree.path("a.trevik"));
  ASSERT_GT(whole.size(), 4096u);
  const fs::path kept = kept_copy(name);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(bytes_of(kept.string()), whole);
  // A second process copies the kept pack without describing it.
  ASSERT_TRUE(pack_copy(name, describe, tree.path("b.trevik"), error)) << error;
  EXPECT_EQ(described, 1);
  EXPECT_EQ(bytes_of(tree.path("b.trevik")), whole);
  fs::resize_file(kept, whole.size() / 2);
  ASSERT_TRUE(pack_copy(name, describe, tree.path("c.trevik"), error)) << error;
  EXPECT_EQ(described, 2);
  EXPECT_EQ(bytes_of(tree.path("c.trevik")), whole);
  EXPECT_EQ(bytes_of(kept_copy(name).string()), whole);
  std::error_code ec;
  fs::remove(kept_copy(name), ec);
}

}  // namespace
}  // namespace trevik::test
