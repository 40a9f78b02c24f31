// Test packs described and written once for each build of a test binary. Describing a pack
// costs seconds of CPU (a qwen4exp full-weight pack some 3 s, a random inkling2 pack more),
// writing it a tenth of that or more; CTest runs every test in a process of its own, so a test
// whose engine reads the pack as written copies the pack a process before it wrote instead of
// describing and writing it again. A test that needs the description as well (for a CPU
// reference) still builds it; it saves the write only.
//
// The written packs live beside the binary, in "pack_copies/", under names that carry the
// binary's size and modification time and end in the pack's own size: a rebuilt binary (whose
// descriptions may have changed) never reads the packs of another build, and its first write
// removes them. Within one build a
// name stands for one description: a caller whose spec, options or seeds vary puts them in the
// name. A process writes into a file of its own and renames it into place, so parallel tests
// read whole packs only; two that miss together both write the same bytes. A test's pack is a
// hard link to the kept one (a symbolic link when its tree lies on another file system, a copy
// when neither can be made): the engine only reads its pack, and copying hundreds of megabytes
// for every test cost the suite more kernel time and disk writes than any other step of a start.
// A test that changes its pack's bytes writes a pack of its own (packgen's write_pack) instead.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "tools/packgen/packgen.h"

namespace trevik::test {

// Where this build keeps its copies ("pack_copies/" beside the binary) and the build's name in
// them (the binary's size and modification time); an empty dir when the binary cannot be found.
struct PackCopyBuild {
  std::filesystem::path dir;
  std::string stamp;
};
inline PackCopyBuild pack_copy_build() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  struct stat st {};
  if (ec || stat(self.c_str(), &st) != 0) return {};
  const std::string stamp = std::to_string(static_cast<long long>(st.st_size)) + "-" +
                            std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) + "-" +
                            std::to_string(static_cast<long long>(st.st_mtim.tv_nsec));
  return {self.parent_path() / "pack_copies", stamp};
}

// Removes the copies of `prefix` ("name.") that other builds kept.
inline void pack_copy_drop_other_builds(const PackCopyBuild& build, const std::string& prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(build.dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.rfind(prefix, 0) == 0 && file.find(build.stamp, prefix.size()) != prefix.size()) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// A small file this build keeps under `name` beside its packs (figures a test measured or
// computed once, for the processes after it): its path, empty when the binary's build cannot be
// named.
inline std::string pack_copy_kept_path(const std::string& name) {
  const PackCopyBuild build = pack_copy_build();
  if (build.dir.empty()) return "";
  return (build.dir / (name + "." + build.stamp)).string();
}

// The file a process writes such a kept file into before it renames it into place.
inline std::string pack_copy_part_path(const std::string& kept) {
  return kept + "." + std::to_string(static_cast<long long>(getpid())) + ".part";
}

// Renames the finished file `part` to `kept` (a process reads whole files only) and removes the
// files other builds kept under `name`; false (and `part` removed) when it could not.
inline bool pack_copy_keep(const std::string& part, const std::string& kept, const std::string& name) {
  std::error_code ec;
  std::filesystem::rename(part, kept, ec);
  if (ec) {
    std::filesystem::remove(part, ec);
    return false;
  }
  pack_copy_drop_other_builds(pack_copy_build(), name + ".");
  return true;
}

// Makes `at` name the kept pack `kept`: a hard link, else a symbolic link, else a copy of its
// `bytes`. False when none of them could be made whole.
inline bool pack_copy_link(const std::filesystem::path& kept, const std::string& at, uintmax_t bytes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove(at, ec);
  ec.clear();
  fs::create_hard_link(kept, at, ec);
  if (ec) {
    ec.clear();
    fs::create_symlink(fs::absolute(kept), at, ec);
  }
  if (ec) {
    ec.clear();
    fs::copy_file(kept, at, fs::copy_options::overwrite_existing, ec);
  }
  std::error_code size_ec;
  return !ec && fs::file_size(at, size_ec) == bytes && !size_ec;
}

// `at` names the pack `name` describes (one name, one description: a pack of a spec with another
// expert count, type or seed carries it in its name): a link to the one this build wrote, else
// written from `describe()` (called only then), and kept for the next process. False, with
// `error`, when it could not be written.
inline bool pack_copy(const std::string& name, const std::function<const tools::packgen::PackSpec&()>& describe,
                      const std::string& at, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const PackCopyBuild here = pack_copy_build();
  if (here.dir.empty()) return tools::packgen::write_pack(describe(), at, error);
  const fs::path& dir = here.dir;
  const std::string prefix = name + ".";
  const std::string& build = here.stamp;
  // A kept pack's name carries its size as well: a file a full disk left short is never handed
  // out (it is dropped, and this process writes the pack again).
  const std::string stem = prefix + build + ".";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.rfind(stem, 0) != 0 || !file.ends_with(".trevik")) continue;
    const std::string digits = file.substr(stem.size(), file.size() - stem.size() - 7);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const uintmax_t bytes = std::stoull(digits);
    std::error_code e1, e2;
    if (fs::file_size(it->path(), e2) == bytes && !e2 && pack_copy_link(it->path(), at, bytes)) return true;
    fs::remove(it->path(), e1);
    fs::remove(at, e1);
    break;
  }
  if (!tools::packgen::write_pack(describe(), at, error)) return false;
  // Kept for the next process: linked (or copied) apart, then renamed into place. A pack that
  // cannot be kept only costs the next process its own write.
  fs::create_directories(dir, ec);
  const uintmax_t bytes = fs::file_size(at, ec);
  if (ec) return true;
  const fs::path part = dir / (stem + std::to_string(static_cast<long long>(getpid())) + ".part");
  const fs::path kept = dir / (stem + std::to_string(bytes) + ".trevik");
  fs::remove(part, ec);
  ec.clear();
  fs::create_hard_link(at, part, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(at, part, fs::copy_options::overwrite_existing, ec);
  }
  if (ec || fs::file_size(part, ec) != bytes || ec) {
    fs::remove(part, ec);
    return true;
  }
  fs::rename(part, kept, ec);
  if (ec) {
    fs::remove(part, ec);
    return true;
  }
  // The packs of other builds.
  pack_copy_drop_other_builds(here, prefix);
  return true;
}

}  // namespace trevik::test
