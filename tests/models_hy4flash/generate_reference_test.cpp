// `trevik generate` against the independent CPU reference of tests/support/hy4flash/reference.cpp:
// the prompt read as serial decode windows on the small pack, and the wide pack (width 3072, two
// routed layers of 16 heads) whose prompt goes through the tensor-core prompt paths and whose
// decode windows replay graph pieces. Each prompt passes the sliding window (8) and the indexer's
// selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/engine_run.h"
#include "tests/support/hy4flash/engine_cells.h"
#include "tests/support/hy4flash/hy4flash_pack.h"
#include "tests/support/hy4flash/load.h"
#include "tests/support/hy4flash/picks.h"
#include "tests/support/hy4flash/reference.h"
#include "tests/support/hy4flash/serve_ids.h"
#include "tests/support/pipe_client.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::hy4flash {
namespace {

std::string tokens_text(const std::vector<int32_t>& ids) {
  std::string s;
  for (int32_t t : ids) s += (s.empty() ? "" : ",") + std::to_string(t);
  return s;
}

// The float32 values of a dump file (empty when there is none).
std::vector<float> dumped_floats(const std::string& path) {
  const std::string bytes = test::slurp(path);
  std::vector<float> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// `tokens` read one decode window a row, as --diag-serial-prompt and the decode windows after it
// read them, by a session of `pack` in this process on the program's card (5090:sm2:8g) with its
// one pool worker and the diagnostic dumps on (into `dumps`): every window's logit row, in order.
// The session's F16 cache cells then go to `ref`.
std::vector<float> in_process_rows(const std::string& pack, const std::vector<int32_t>& tokens,
                                   const std::string& dumps, test::Hy4Reference& ref) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  Hy4Model model;
  model::SessionList sessions;
  model::LoadRequest q;
  q.files = {pack};
  q.pool_workers = 1;
  q.slots = 1;
  q.diag_dump = dumps;
  std::string log;
  const model::Result loaded = test::hy4_load(model, q, sessions, log);
  EXPECT_EQ(loaded.code, 0) << loaded.message << log;
  if (loaded.code != 0) return {};
  Session& s = *static_cast<Session*>(sessions.at(0).get());
  const size_t V = static_cast<size_t>(s.hp.n_vocab);
  std::vector<float> rows(V * tokens.size());
  for (size_t p = 0; p < tokens.size(); ++p) {
    int32_t pick = -1;
    model::DecodeRequest d;
    d.tokens = &tokens[p];
    d.count = 1;
    d.position = static_cast<int64_t>(p);
    d.last_pick = &pick;
    d.logits = rows.data() + p * V;
    const model::Result r = s.decode_window(d);
    EXPECT_EQ(r.code, 0) << r.message;
    if (r.code != 0) return {};
  }
  test::hy4_follow_cells(ref, s, "", tokens.size());
  return rows;
}

// Runs `trevik generate` with `extra` flags and holds each drawn id to the reference's logits of
// the row it was drawn from (the reference fed the engine's earlier draws; its first
// `prompt_rows` positions read as the prompt chunk's MMQ products): the id the reference's where
// its top two stand apart (`hy4_pick_follows`). With `dumps`, the run's --diag-dump folder, the
// reference takes the engine's head value rows and attention outputs at their half-way ties
// (`follow_values`, `follow_outputs`) and every window's logit
// row (--diag-logits) is held to the reference's within `bound` of the largest logit; with
// `cells` too, those rows are first held to an in-process run's rows bit for bit
// (`in_process_rows`), whose F16 cache cells the reference then follows. Returns the run's log;
// `drawn` gets the ids.
std::string generate_follows(const std::string& pack, const std::vector<int32_t>& prompt, int new_ids,
                             const std::vector<std::string>& extra, const std::string& dir,
                             std::vector<int32_t>* drawn = nullptr, int64_t prompt_rows = 0,
                             const std::string& dumps = "", double bound = 0, bool cells = false) {
  const std::string dump = dir + "/logits.f32";
  std::vector<std::string> args = {TREVIK_ENGINE_BIN, "--model", pack, "--tokens", tokens_text(prompt),
                                   "--max-new", std::to_string(new_ids), "--pool-workers", "1"};
  if (!dumps.empty()) args.insert(args.end(), {"--diag-dump", dumps, "--diag-logits", dump});
  args.insert(args.end(), extra.begin(), extra.end());
  const test::RunResult r = test::run_program(args, dir);
  EXPECT_EQ(r.code, 0) << r.err;
  const std::vector<int32_t> ids = test::printed_ids(r.out);
  EXPECT_EQ(ids.size(), size_t(new_ids)) << r.out << r.err;
  test::Hy4Reference ref;
  std::string error;
  EXPECT_TRUE(ref.open(pack, error)) << error;
  ref.set_prompt_rows(prompt_rows);
  std::vector<int32_t> tokens = prompt;
  tokens.insert(tokens.end(), ids.begin(), ids.end());
  tokens.pop_back();
  if (!dumps.empty()) {
    for (int l = 0; l < 2; ++l) {
      const std::vector<float> got = dumped_floats(dumps + "/attn_kqv-" + std::to_string(l) + ".f32");
      const size_t width = got.size() / tokens.size();
      std::vector<std::vector<double>> rows;
      for (size_t p = 0; width > 0 && p < tokens.size(); ++p)
        rows.emplace_back(got.begin() + std::ptrdiff_t(p * width), got.begin() + std::ptrdiff_t((p + 1) * width));
      ref.follow_values(l, std::move(rows));
      const std::vector<float> outs = dumped_floats(dumps + "/attn_out-" + std::to_string(l) + ".f32");
      const size_t n = outs.size() / tokens.size();
      std::vector<std::vector<double>> out_rows;
      for (size_t p = 0; n > 0 && p < tokens.size(); ++p)
        out_rows.emplace_back(outs.begin() + std::ptrdiff_t(p * n), outs.begin() + std::ptrdiff_t((p + 1) * n));
      ref.follow_outputs(l, std::move(out_rows));
    }
  }
  // One row a window, in order.
  const std::vector<float> rows = dumped_floats(dump);
  const size_t V = static_cast<size_t>(ref.vocab());
  if (!dumps.empty()) {
    EXPECT_EQ(rows.size(), V * tokens.size());
  }
  if (cells) {
    const std::string own_dumps = dir + "/own_dumps";
    EXPECT_EQ(std::system(("mkdir -p " + own_dumps).c_str()), 0);
    const std::vector<float> own = in_process_rows(pack, tokens, own_dumps, ref);
    EXPECT_EQ(own.size(), rows.size());
    for (size_t p = 0; own.size() == rows.size() && p < tokens.size(); ++p)
      EXPECT_EQ(std::memcmp(own.data() + p * V, rows.data() + p * V, V * 4), 0) << "position " << p;
  }
  int clear = 0;
  double worst = 0;
  for (size_t p = 0; p < tokens.size(); ++p) {
    const std::vector<double> logits = ref.step(tokens[p], error);
    EXPECT_FALSE(logits.empty()) << error;
    if (logits.empty()) break;
    if (rows.size() >= V * (p + 1)) {
      double top = 0, d = 0;
      for (size_t v = 0; v < V; ++v) {
        top = std::max(top, std::fabs(logits[v]));
        const float got = rows[p * V + v];
        d = std::max(d, std::isfinite(got) ? std::fabs(got - logits[v]) : HUGE_VAL);
      }
      worst = std::max(worst, d / top);
      EXPECT_LE(d, bound * top) << "position " << p;
    }
    if (p + 1 >= prompt.size()) {
      const size_t draw = p + 1 - prompt.size();
      EXPECT_TRUE(test::hy4_pick_follows(logits, ids[draw], &clear)) << "draw " << draw;
    }
  }
  if (!dumps.empty())
    std::printf("generate's rows: %zu within %.2g of the largest logit (worst %.2g); taken to the engine's side: %lld "
                "cell values, %lld latent codes, %lld output product codes or scales\n",
                tokens.size(), bound, worst, static_cast<long long>(ref.cell_ties()),
                static_cast<long long>(ref.code_ties()), static_cast<long long>(ref.output_ties()));
  std::printf("reference gaps: routing %g, indexer %g; %d of %zu draws held to its greedy pick\n", ref.route_margin(),
              ref.index_margin(), clear, ids.size());
  if (drawn != nullptr) *drawn = ids;
  return r.err;
}

// The small pack's prompt of 12 ids read one decode window a row (--diag-serial-prompt): the
// three drawn ids follow the reference, and every window's logits lie within kHy4LogitTolerance
// of the reference's (measured: 1.1e-7 of the largest at most). The reference takes the engine's
// side of the half-way ties it meets: the head value rows' and attention outputs' from the run's
// dumps (one latent code at position 7; one output product code of layer 1 at position 5, whose
// other side moves that row by 4.4e-4 of the largest logit), and the F16 cache cells' from a run
// of the same windows in this process (the program's cells stay in its process), whose logit rows
// are the program's bit for bit. One routed expert's output scaled by 1.01 moves the rows by
// 3.6e-3 of the largest or more, one head's value rows by 9.6e-3.

TEST(Hy4Generate, SerialPromptWindowsFollowTheReference) {
  test::TempTree tree;
  const std::string pack = tree.path("small.trevik");
  std::string error;
  ASSERT_TRUE(test::write_hy4flash_pack(test::hy4_reference_pack_spec(), pack, error)) << error;
  setenv("TREVIK_HOST_GPUS", "5090:sm2:8g", 1);
  const std::string dumps = tree.path("dumps");
  ASSERT_EQ(std::system(("mkdir -p " + dumps).c_str()), 0);
  const std::string log = generate_follows(pack, {7, 300, 12, 5, 44, 101, 9, 260, 3, 77, 480, 18}, 3,
                                           {"--diag-serial-prompt"}, tree.path(), nullptr, 0, dumps, test::kHy4LogitTolerance, true);
  unsetenv("TREVIK_HOST_GPUS");
  EXPECT_EQ(log.find("batched prefill"), std::string::npos) << log;
}

// The wide pack: a prompt of 10 ids (9 rows as one batched prefill: MMQ products and the
// tensor-core prompt attention; the last one a window), then decode windows of one row each,
// which at width 3072 replay the routed layers' graph pieces: both drawn ids follow the
// reference; `trevik --serve` (GEN over pipes) prints the same ids. Then three BGEN requests on the
// same server decode in shared batch windows (width 3072: the card's shared pieces replayed around
// each member's attention): the slot given the GEN's prompt prints the GEN's ids, and every slot's
// ids follow the reference. Its rows are not held here: the dumps that would hand the reference
// the engine's head value rows turn the graph pieces off, and without them one latent code at a
// half-way point moves the first draw's row by 4.5e-3 of the largest logit (the prompt chunk and
// the wide windows are held in process: reference_forward_test.cpp).
TEST(Hy4Generate, TheWidePackFollowsTheReference) {
  test::TempTree tree;
  const std::string pack = tree.path("wide.trevik");
  std::string error;
  ASSERT_TRUE(test::write_hy4flash_pack(test::hy4_reference_pack_spec(3072, 16), pack, error)) << error;
  setenv("TREVIK_HOST_GPUS", "5090:sm2:8g", 1);
  const std::vector<int32_t> prompt = {7, 300, 12, 5, 44, 101, 9, 260, 3, 77};
  std::vector<int32_t> got;
  const std::string log = generate_follows(pack, prompt, 2, {"--max-context", "1024"}, tree.path(), &got, 9);
  EXPECT_NE(log.find("batched prefill 9 tokens"), std::string::npos) << log;
  // The pack names no end-of-text token: 511 is none of the drawn ids.
  ASSERT_EQ(std::count(got.begin(), got.end(), 511), 0);
  test::PipeClient engine;
  ASSERT_TRUE(engine.start({TREVIK_ENGINE_BIN, "--serve", "--model", pack, "--max-context", "1024", "--max-running",
                            "3", "--eos-ids", "511", "--pool-workers", "1"},
                           tree.path("serve.err")));
  ASSERT_FALSE(engine.read_through("READY").empty()) << engine.err();
  std::string done;
  const std::vector<int32_t> served = engine.gen("GEN 2 " + tokens_text(prompt) + "\n", done);
  const std::vector<std::vector<int32_t>> slots = {prompt, {44, 101, 9}, {480, 18, 33, 2}};
  const std::vector<std::vector<int32_t>> batched = test::hy4_bgen_ids(engine, slots, 2);
  engine.send("QUIT\n");
  engine.close_input();
  EXPECT_EQ(engine.wait(), 0) << engine.err();
  unsetenv("TREVIK_HOST_GPUS");
  ASSERT_EQ(done.rfind("DONE 2 10 ", 0), 0u) << done << engine.err();
  EXPECT_EQ(served, got);
  EXPECT_EQ(batched[0], got);
  for (size_t k = 1; k < slots.size(); ++k) {
    EXPECT_EQ(batched[k].size(), 2u) << k;
    test::hy4_ids_follow_reference(pack, slots[k], batched[k]);
  }
}

}  // namespace
}  // namespace trevik::models::hy4flash
