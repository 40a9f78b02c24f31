// The engine runs of the drafter tests: the 3-layer pack with its DSpark drafter section (kept for
// the next process of the same build, with the reference's greedy ids on it), a copy of the
// engine whose install tree ranks the drafter's experts, and the requests that verified drafts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/models_deepseek41/loaded_pack.h"
#include "tests/support/deepseek41/forward.h"
#include "tests/support/engine_run.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {

// A copy of the engine in `root`'s install tree, whose profile folder holds the drafter's ranking
// of 32 experts a stage: a load reads those experts of the drafter section, not all 128.
inline std::string engine_with_ranking(TempTree& root, int32_t experts, std::string& error) {
  std::filesystem::create_directories(root.path("units"));
  std::filesystem::create_directories(root.path("data/profiles"));
  std::filesystem::copy_file(TREVIK_ENGINE_BIN, root.path("units/trevik"));
  if (!Ds41LoadedPack::write_drafter_ranking(root.path("data/profiles/" + Ds41LoadedPack::drafter_profile_name(experts)),
                                             error))
    return "";
  return root.path("units/trevik");
}

// The 3-layer pack of a default load (`Ds41LoadedPack::loaded_shape`) with its drafter section:
// `pack.shape` becomes that shape and `pack.pack` and `path` the file. Seeding and writing it
// costs a process two seconds of CPU, and a copy would write out the section's 7.7 GB of holes,
// so the file is written once for each build of the test binary beside it and read in place by
// every test (the engine and the references only read it); written apart and renamed into
// place, so that tests side by side read whole files only (two that miss together both write the
// same bytes). Without a build to name it, the pack is written into the pack's own tree.
inline bool kept_drafter_pack(Ds41LoadedPack& pack, std::string& path, std::string& error) {
  pack.shape = Ds41LoadedPack::loaded_shape();
  pack.shape.drafter = true;
  const std::string name = "ds41-drafter";
  const std::string kept = pack_copy_kept_path(name);
  std::error_code ec;
  if (!kept.empty() && std::filesystem::is_regular_file(kept, ec)) {
    path = pack.pack = kept;
    return true;
  }
  if (kept.empty()) {
    path = pack.pack = pack.tree.path("weights.trevik");
    return write_ds41_pack(pack.shape, path, error);
  }
  std::filesystem::create_directories(std::filesystem::path(kept).parent_path(), ec);
  const std::string part = pack_copy_part_path(kept);
  if (!write_ds41_pack(pack.shape, part, error)) {
    std::filesystem::remove(part, ec);
    return false;
  }
  if (!pack_copy_keep(part, kept, name)) {
    // Not kept (another process may have kept its own meanwhile): this test writes its own.
    path = pack.pack = pack.tree.path("weights.trevik");
    return write_ds41_pack(pack.shape, path, error);
  }
  path = pack.pack = kept;
  return true;
}

// The double reference's greedy ids after `prompt` on the kept drafter pack at `path`: its first
// `count` (at most 3) of the 3 it draws. A test process reads them from the ids this build kept
// for the prompt (the first of the tests that ask computes and keeps them); the reference is run
// in full where the pack is not the kept one. Empty, with `error`, when the pack cannot be read.
inline std::vector<int32_t> drafter_reference_ids(const std::string& path, const std::vector<int32_t>& prompt,
                                                  int count, std::string& error) {
  constexpr int kDrawn = 3;
  std::string name = "ds41-drafter-ids";
  for (const int32_t id : prompt) name += "-" + std::to_string(id);
  const std::string kept = path == pack_copy_kept_path("ds41-drafter") ? pack_copy_kept_path(name) : "";
  std::vector<int32_t> ids;
  if (!kept.empty()) {
    std::ifstream in(kept);
    int n = 0;
    if (in >> n && n == kDrawn) {
      ids.resize(kDrawn);
      for (int32_t& id : ids) in >> id;
      if (!in) ids.clear();
    }
  }
  if (ids.empty()) {
    testing_support::deepseek41::ForwardRef forward;
    if (!forward.open(path, error)) return {};
    ids = forward.generate(prompt, kDrawn, nullptr);
    if (!kept.empty() && ids.size() == static_cast<size_t>(kDrawn)) {
      const std::string part = pack_copy_part_path(kept);
      bool written = false;
      {
        std::ofstream out(part, std::ios::trunc);
        out << kDrawn;
        for (const int32_t id : ids) out << ' ' << id;
        out << '\n';
        written = static_cast<bool>(out.flush());
      }
      std::error_code ec;
      if (!written || !pack_copy_keep(part, kept, name)) std::filesystem::remove(part, ec);
    }
  }
  if (count < static_cast<int>(ids.size())) ids.resize(static_cast<size_t>(count));
  return ids;
}

// The requests of a `--serve` run's stderr whose line says drafted ids were verified ("drafts
// accepted A of D" with D at least 1).
inline int requests_with_verified_drafts(const std::string& err) {
  int verified = 0;
  for (size_t at = err.find("drafts accepted "); at != std::string::npos; at = err.find("drafts accepted ", at + 1)) {
    int accepted = -1, drafted = -1;
    if (std::sscanf(err.c_str() + at, "drafts accepted %d of %d", &accepted, &drafted) == 2 && drafted >= 1) ++verified;
  }
  return verified;
}

}  // namespace trevik::test
