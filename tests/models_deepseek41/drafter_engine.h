// The engine runs of the drafter tests: the 3-layer pack with its DSpark drafter section, a copy
// of the engine whose install tree ranks the drafter's experts, and the requests that verified
// drafts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/models_deepseek41/loaded_pack.h"
#include "tests/support/engine_run.h"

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

// Writes the 3-layer pack with its drafter section into the pack's tree; `path` is the file.
inline bool write_drafter_pack(Ds41LoadedPack& pack, std::string& path, std::string& error) {
  pack.shape.drafter = true;
  path = pack.tree.path("weights.trevik");
  return write_ds41_pack(pack.shape, path, error);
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
