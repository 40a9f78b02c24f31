// The ids `trevik --serve` prints for hy4flash prompts: one slot (GEN, one prompt after another) or
// several slots at once (BGEN), on an engine the caller started or on one started here; and the
// check of a slot's ids against the CPU reference fed the same prompt and the engine's earlier
// draws. Tests including this define TREVIK_ENGINE_BIN (the engine program).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/hy4flash/picks.h"
#include "tests/support/hy4flash/reference.h"
#include "tests/support/pipe_client.h"
#include "tests/support/serve_bgen.h"

namespace trevik::test {

inline std::string hy4_ids_text(const std::vector<int32_t>& ids) { return ids_text(ids); }

// Greedy BGEN requests of `max_new` ids each to slots 0.. at once on a running server.
inline std::vector<std::vector<int32_t>> hy4_bgen_ids(PipeClient& engine,
                                                      const std::vector<std::vector<int32_t>>& prompts,
                                                      int max_new) {
  return bgen_ids(engine, prompts, std::vector<int>(prompts.size(), max_new));
}

// The ids of each prompt from `trevik --serve` on `pack` over `cards`: one slot (GEN, greedy, one
// prompt after another) or, with `slots` above 1, BGEN requests to slots 0.. at once.
inline std::vector<std::vector<int32_t>> hy4_serve_ids(const std::string& pack, const std::string& cards, int slots,
                                                       const std::vector<std::string>& extra,
                                                       const std::vector<std::vector<int32_t>>& prompts, int max_new,
                                                       const std::string& log_path) {
  std::vector<std::vector<int32_t>> ids(prompts.size());
  setenv("TREVIK_HOST_GPUS", cards.c_str(), 1);
  PipeClient engine;
  std::vector<std::string> args = {TREVIK_ENGINE_BIN, "--serve", "--model", pack, "--max-running",
                                   std::to_string(slots), "--eos-ids", "511", "--max-context", "1024",
                                   "--pool-workers", "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  const bool started = engine.start(args, log_path) && !engine.read_through("READY").empty();
  unsetenv("TREVIK_HOST_GPUS");
  EXPECT_TRUE(started) << engine.err();
  if (!started) {
    engine.close_input();
    engine.wait();
    std::printf("%s\n", engine.err().c_str());
    return ids;
  }
  if (slots == 1) {
    std::string line;
    for (size_t k = 0; k < prompts.size(); ++k) {
      engine.send("GEN " + std::to_string(max_new) + " temperature=0 " + hy4_ids_text(prompts[k]) + "\n");
      while (engine.read_line(line)) {
        EXPECT_NE(line.rfind("ERR ", 0), 0u) << line << engine.err();
        if (line.rfind("T ", 0) == 0) ids[k].push_back(std::stoi(line.substr(2)));
        if (line.rfind("DONE ", 0) == 0 || line.rfind("ERR ", 0) == 0) break;
      }
    }
  } else {
    ids = hy4_bgen_ids(engine, prompts, max_new);
  }
  engine.send("QUIT\n");
  engine.close_input();
  EXPECT_EQ(engine.wait(), 0) << engine.err();
  return ids;
}

// Holds each of `ids`, drawn after `prompt`, to the reference's logits of the row it was drawn
// from (the reference fed the engine's earlier draws; the rule of `hy4_pick_follows`). Returns
// how many draws' top two stood ten times the tolerance apart. `ref` is opened on the pack and not
// yet stepped; the second form opens one itself.
inline int hy4_ids_follow_reference(Hy4Reference& ref, const std::vector<int32_t>& prompt,
                                    const std::vector<int32_t>& ids) {
  std::string error;
  std::vector<double> logits;
  for (int32_t t : prompt) logits = ref.step(t, error);
  int clear = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_FALSE(logits.empty()) << error;
    if (logits.empty()) break;
    EXPECT_TRUE(hy4_pick_follows(logits, ids[i], &clear)) << "draw " << i;
    if (i + 1 < ids.size()) logits = ref.step(ids[i], error);
  }
  return clear;
}

inline int hy4_ids_follow_reference(const std::string& pack, const std::vector<int32_t>& prompt,
                                    const std::vector<int32_t>& ids) {
  Hy4Reference ref;
  std::string error;
  EXPECT_TRUE(ref.open(pack, error)) << error;
  return hy4_ids_follow_reference(ref, prompt, ids);
}

}  // namespace trevik::test
