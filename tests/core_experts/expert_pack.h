// A small pack with routed experts for the expert source tests: seeded random expert blobs in
// a raw "experts" section with its "experts.layout" text, written by the pack generator, and
// the process-wide expert layout loaded from it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pack/expert_layout.h"
#include "pack/pack_file.h"
#include "tests/support/temp_tree.h"
#include "tools/packgen/packgen.h"

namespace trevik::core::testing_support {

// Layer kinds with their blob sizes at 256 x 256.
inline constexpr int kQ4K = 0;  // Q4_K gate and up, Q6_K down: 127488 bytes
inline constexpr int kQ80 = 1;  // Q8_0 everywhere: 208896 bytes
inline constexpr uint64_t kBlobQ4K = 127488, kBlobQ80 = 208896;

class ExpertPack {
 public:
  // One entry of `kinds` per layer. `extra` bytes are appended to the experts section.
  ExpertPack(std::vector<int> kinds, int64_t experts, uint64_t extra = 0, uint32_t seed = 5)
      : layers_(static_cast<int64_t>(kinds.size())), experts_(experts) {
    std::string layout_text = "# experts v6 (n_expert " + std::to_string(experts) + ")\n";
    uint64_t offset = 0;
    for (size_t l = 0; l < kinds.size(); ++l) {
      const uint64_t blob = kinds[l] == kQ4K ? kBlobQ4K : kBlobQ80;
      layout_text += std::to_string(l) + (kinds[l] == kQ4K ? " 12 14 " : " 8 8 ") + std::to_string(offset) +
                     " " + std::to_string(blob) + "\n";
      offsets_.push_back(offset);
      blobs_.push_back(blob);
      offset += blob * static_cast<uint64_t>(experts);
    }
    total_ = offset;
    bytes_.resize(offset + extra);
    std::mt19937_64 gen(seed);
    for (size_t i = 0; i + 8 <= bytes_.size(); i += 8) {
      const uint64_t v = gen();
      std::memcpy(&bytes_[i], &v, 8);
    }
    tools::packgen::PackSpec spec;
    spec.sections.emplace_back("experts", bytes_);
    spec.sections.emplace_back("experts.layout",
                               std::vector<uint8_t>(layout_text.begin(), layout_text.end()));
    path_ = tree_.path("model.trevik");
    std::string error;
    EXPECT_TRUE(tools::packgen::write_pack(spec, path_, error)) << error;
    EXPECT_TRUE(file_.open(path_, error)) << error;
    section_ = file_.section("experts");
    EXPECT_TRUE(pack::load_expert_layout(layout_text, layers_, experts, error, 256, 256, 0)) << error;
  }

  const pack::PackSection& section() const { return section_; }
  pack::PackSection index_section() const { return file_.section("experts.layout"); }
  const std::string& path() const { return path_; }
  int64_t layers() const { return layers_; }
  int64_t experts() const { return experts_; }
  uint64_t total() const { return total_; }
  uint64_t blob_bytes(int64_t layer) const { return blobs_[static_cast<size_t>(layer)]; }
  // The pack's own bytes of one expert.
  const uint8_t* blob(int64_t layer, int64_t expert) const {
    return bytes_.data() + offsets_[static_cast<size_t>(layer)] +
           static_cast<uint64_t>(expert) * blobs_[static_cast<size_t>(layer)];
  }
  bool equals(int64_t layer, int64_t expert, const void* p) const {
    return p != nullptr && std::memcmp(p, blob(layer, expert), blob_bytes(layer)) == 0;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  const test::TempTree& tree() const { return tree_; }

 private:
  test::TempTree tree_;
  int64_t layers_, experts_;
  std::vector<uint64_t> offsets_, blobs_;
  uint64_t total_ = 0;
  std::vector<uint8_t> bytes_;
  std::string path_;
  pack::PackFile file_;
  pack::PackSection section_;
};

}  // namespace trevik::core::testing_support
