// A temporary folder for tests that read small file trees (sysfs, procfs and
// control-group layouts), removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace trevik::test {

class TempTree {
 public:
  TempTree() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
      root_ = base / ("trevik-tree-" + std::to_string(rd()));
      if (std::filesystem::create_directory(root_)) break;
    }
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // The absolute path of `rel` inside the tree ("" is the root itself).
  std::string path(const std::string& rel = "") const {
    return rel.empty() ? root_.string() : (root_ / rel).string();
  }
  // Writes `text` to `rel`, creating the folders on the way.
  void write(const std::string& rel, const std::string& text) const {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  void mkdir(const std::string& rel) const { std::filesystem::create_directories(root_ / rel); }
  // A symbolic link at `rel` pointing to `target` (taken as given).
  void symlink(const std::string& target, const std::string& rel) const {
    std::filesystem::create_directory_symlink(target, root_ / rel);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace trevik::test
