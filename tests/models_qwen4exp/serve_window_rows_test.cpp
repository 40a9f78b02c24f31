// A serve slot's rows in batch windows on the full-weight MoE pack keep their bits whatever the
// window's row count: a 4-row segment alone (the FP8 hyper-connection read's one-kernel path)
// and beside neighbours' segments (5 and 8 rows: its encoded path) give the slot the same picks
// and the same logit hashes (the LH lines) at every position. (The MoE layers read a window's
// rows in one FP8 read; the dense pack reads them one token at a time.)
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/run_engine.h"
#include "platform/trace_settings.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace serve_window_rows {
namespace {

class ServeWindowRows : public StageTest {
 protected:
  TempTree tree_;
};

// One run of batch windows from position 0: window 0 holds each slot's prompt, window 1 each
// slot's pick. Returns slot 0's picks (4 prompt rows, then its window-1 row), or empty on failure.
std::vector<int32_t> run_windows(model::LoadedSessions& loaded, const std::vector<std::vector<int32_t>>& prompts,
                                 const char* label) {
  const int32_t n = static_cast<int32_t>(prompts.size());
  std::vector<model::ModelSession*> group;
  for (int32_t i = 0; i < n; ++i) group.push_back(loaded.sessions[static_cast<size_t>(i)].get());
  std::vector<std::vector<int32_t>> rows = prompts, picks(prompts.size());
  std::vector<model::DecodeRequest> w(prompts.size());
  std::vector<int32_t> kept(prompts.size()), out;
  std::fprintf(stderr, "RUN %s\n", label);
  for (int window = 0; window < 2; ++window) {
    for (int32_t i = 0; i < n; ++i) {
      const size_t k = static_cast<size_t>(i);
      picks[k].assign(rows[k].size(), -1);
      w[k].position = window == 0 ? 0 : static_cast<int64_t>(prompts[k].size());
      w[k].tokens = rows[k].data();
      w[k].count = static_cast<int32_t>(rows[k].size());
      w[k].picks = picks[k].data();
      kept[k] = w[k].count;
    }
    const model::Result ran = group[0]->decode_batch(group.data(), w.data(), n);
    EXPECT_TRUE(ran.ok()) << label << ": " << ran.message;
    if (!ran.ok()) return {};
    const model::Result kept_ok = group[0]->keep_rows(group.data(), kept.data(), n);
    EXPECT_TRUE(kept_ok.ok()) << label << ": " << kept_ok.message;
    if (!kept_ok.ok()) return {};
    out.insert(out.end(), picks[0].begin(), picks[0].end());
    for (int32_t i = 0; i < n; ++i) rows[static_cast<size_t>(i)] = {picks[static_cast<size_t>(i)].back()};
  }
  std::fflush(stderr);
  return out;
}

// Slot 0's LH lines of each run: position -> hash.
std::map<std::string, std::map<long long, std::string>> slot0_hashes(const std::string& err) {
  std::map<std::string, std::map<long long, std::string>> runs;
  std::string run;
  std::istringstream in(err);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("RUN ", 0) == 0) run = l.substr(4);
    if (l.rfind("LH 0 ", 0) != 0 || run.empty()) continue;
    std::istringstream f(l.substr(5));
    long long pos = -1;
    std::string h;
    f >> pos >> h;
    EXPECT_EQ(runs[run].count(pos), 0u) << run << ": position " << pos << " hashed twice";
    runs[run][pos] = h;
  }
  return runs;
}

// Slot 0's 4-token prompt alone (a 4-row window), beside a 1-token neighbour (5 rows) and beside
// a 3-token and a 1-token neighbour (8 rows), each from position 0 on the same sessions, then one
// row a slot: slot 0's picks and its LH lines at positions 0..4 are the same in all three runs.
TEST_F(ServeWindowRows, ASlotsRowsKeepTheirBitsWhateverTheWindowsRowCount) {
  namespace q = models::qwen4exp;
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
  // One card caching all 16 experts, three slots.
  q::Options o = peer_generate_options(tree_.path("experts.prof"), pack);
  o.cards.mode = core::kGpuModeNone;
  o.cards.cards.resize(1);
  o.expert_cache = 16;
  o.tokens = {1};
  o.spec = 4;  // batch segments of up to 4 rows
  o.serve = true;
  o.max_context = 64;
  o.max_running = 3;
  o.slots = 3;
  o.reproducible = true;
  o.prefill_cpu_share = 0;
  const std::vector<int32_t> prompt = {7, 22, 41, 30};
  std::vector<int32_t> alone, beside_one, beside_two;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    if (loaded.sessions.size() < 3) {
      ADD_FAILURE() << loaded.sessions.size() << " sessions";
      return 1;
    }
    alone = run_windows(loaded, {prompt}, "alone");
    beside_one = run_windows(loaded, {prompt, {5}}, "beside one");
    beside_two = run_windows(loaded, {prompt, {3, 14, 15}, {11}}, "beside two");
    return 0;
  });
  platform::trace_settings().exp["concur9_logit_hash"] = 1.0;
  const auto [code, err] = test::run_family_in_process(o);
  platform::trace_settings().exp.erase("concur9_logit_hash");
  ASSERT_EQ(code, 0) << err;
  ASSERT_EQ(alone.size(), 5u) << err;
  EXPECT_EQ(beside_one, alone);
  EXPECT_EQ(beside_two, alone);
  const auto runs = slot0_hashes(err);
  ASSERT_EQ(runs.size(), 3u) << err;
  const auto& want = runs.at("alone");
  ASSERT_EQ(want.size(), 5u) << err;  // positions 0..4
  for (const char* run : {"beside one", "beside two"}) {
    const auto& got = runs.at(run);
    for (const auto& [pos, hash] : want) {
      ASSERT_EQ(got.count(pos), 1u) << run << ": no hash at position " << pos;
      EXPECT_EQ(got.at(pos), hash) << run << ": position " << pos;
    }
  }
}

}  // namespace
}  // namespace serve_window_rows
}  // namespace trevik::test
