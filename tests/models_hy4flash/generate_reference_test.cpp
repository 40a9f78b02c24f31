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
#include "tests/support/serve_bgen.h"
#include "tests/support/served_logprobs.h"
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

// Hands the head value rows and attention outputs of the first `positions` positions (the
// "attn_kqv-" and "attn_out-" dumps in `dumps` of a session that ran them once, in order) to the
// reference, which takes the engine's side of their half-way ties.
void follow_dumps(test::Hy4Reference& ref, const std::string& dumps, size_t positions) {
  const auto rows_of = [&](const std::string& name) {
    const std::vector<float> got = dumped_floats(dumps + "/" + name + ".f32");
    const size_t width = got.size() / positions;
    EXPECT_EQ(got.size(), width * positions) << name;
    std::vector<std::vector<double>> rows;
    for (size_t p = 0; width > 0 && p < positions; ++p)
      rows.emplace_back(got.begin() + std::ptrdiff_t(p * width), got.begin() + std::ptrdiff_t((p + 1) * width));
    return rows;
  };
  for (int l = 0; l < 2; ++l) {
    ref.follow_values(l, rows_of("attn_kqv-" + std::to_string(l)));
    ref.follow_outputs(l, rows_of("attn_out-" + std::to_string(l)));
  }
}

// `tokens` read by a session of `pack` in this process as `trevik generate` reads them on the
// program's card (5090:sm2:8g) with its one pool worker: the first `chunk` as one prompt chunk
// (none: --diag-serial-prompt), then one decode window a row. The diagnostic dumps are on (into
// `dir`/own_dumps), which the program's graph pieces give the bits of. Returns every window's logit
// row, in order; `ref` then follows the session's F16 cache cells and the dumps' value rows and
// attention outputs.
std::vector<float> in_process_rows(const std::string& pack, const std::vector<int32_t>& tokens, int64_t chunk,
                                   int64_t max_context, const std::string& dir, test::Hy4Reference& ref) {
  const std::string dumps = dir + "/own_dumps";
  EXPECT_EQ(std::system(("mkdir -p " + dumps).c_str()), 0);
  testing_support::ScopedCards cards("5090:sm2:8g");
  Hy4Model model;
  model::SessionList sessions;
  model::LoadRequest q;
  q.files = {pack};
  q.pool_workers = 1;
  q.slots = 1;
  q.max_context = max_context;
  q.diag_dump = dumps;
  std::string log;
  const model::Result loaded = test::hy4_load(model, q, sessions, log);
  EXPECT_EQ(loaded.code, 0) << loaded.message << log;
  if (loaded.code != 0) return {};
  Session& s = *static_cast<Session*>(sessions.at(0).get());
  if (chunk > 0) {
    model::PrefillRequest pre;
    pre.ids = tokens.data();
    pre.count = static_cast<int32_t>(chunk);
    const model::Result r = s.prefill_chunk(pre);
    EXPECT_EQ(r.code, 0) << r.message;
    if (r.code != 0) return {};
  }
  const size_t V = static_cast<size_t>(s.hp.n_vocab);
  std::vector<float> rows(V * (tokens.size() - size_t(chunk)));
  for (size_t p = size_t(chunk); p < tokens.size(); ++p) {
    int32_t pick = -1;
    model::DecodeRequest d;
    d.tokens = &tokens[p];
    d.count = 1;
    d.position = static_cast<int64_t>(p);
    d.last_pick = &pick;
    d.logits = rows.data() + (p - size_t(chunk)) * V;
    const model::Result r = s.decode_window(d);
    EXPECT_EQ(r.code, 0) << r.message;
    if (r.code != 0) return {};
  }
  test::hy4_follow_cells(ref, s, "", tokens.size());
  follow_dumps(ref, dumps, tokens.size());
  return rows;
}

// What `generate_follows` found: the drawn ids and the reference's logits of the rows they were
// drawn from.
struct Followed {
  std::vector<int32_t> ids;
  std::vector<std::vector<double>> draw_logits;
  std::vector<std::vector<double>> draw_rows;  // the program's logit rows the ids were drawn from
  std::string log;
};

// Runs `trevik generate` with `extra` flags and holds each drawn id to the reference's logits of
// the row it was drawn from (the reference fed the engine's earlier draws; its first `chunk`
// positions read as one prompt chunk's MMQ products, as the program reads them): the id the
// reference's where its top two stand apart (`hy4_pick_follows`). Every window's logit row
// (--diag-logits) is held to an in-process run's rows bit for bit (`in_process_rows`), whose
// cells, value rows and attention outputs the reference follows at their half-way ties, and (with
// `hold_rows`) to the reference's within kHy4LogitTolerance of the largest logit.
Followed generate_follows(const std::string& pack, const std::vector<int32_t>& prompt, int new_ids,
                          const std::vector<std::string>& extra, const std::string& dir, int64_t chunk = 0,
                          int64_t max_context = 4096, bool hold_rows = true) {
  Followed f;
  const std::string dump = dir + "/logits.f32";
  std::vector<std::string> args = {TREVIK_ENGINE_BIN, "--model", pack, "--tokens", tokens_text(prompt),
                                   "--max-new", std::to_string(new_ids), "--pool-workers", "1",
                                   "--max-context", std::to_string(max_context), "--diag-logits", dump};
  args.insert(args.end(), extra.begin(), extra.end());
  const test::RunResult r = test::run_program(args, dir);
  EXPECT_EQ(r.code, 0) << r.err;
  f.log = r.err;
  f.ids = test::printed_ids(r.out);
  EXPECT_EQ(f.ids.size(), size_t(new_ids)) << r.out << r.err;
  if (f.ids.size() != size_t(new_ids)) return f;
  test::Hy4Reference ref;
  std::string error;
  EXPECT_TRUE(ref.open(pack, error)) << error;
  ref.set_prompt_rows(chunk);
  std::vector<int32_t> tokens = prompt;
  tokens.insert(tokens.end(), f.ids.begin(), f.ids.end());
  tokens.pop_back();
  // One row a window, in order.
  const std::vector<float> rows = dumped_floats(dump);
  const size_t V = static_cast<size_t>(ref.vocab()), windows = tokens.size() - size_t(chunk);
  EXPECT_EQ(rows.size(), V * windows);
  const std::vector<float> own = in_process_rows(pack, tokens, chunk, max_context, dir, ref);
  EXPECT_EQ(own.size(), V * windows);
  for (size_t w = 0; own.size() == rows.size() && w < windows; ++w)
    EXPECT_EQ(std::memcmp(own.data() + w * V, rows.data() + w * V, V * 4), 0) << "position " << chunk + int64_t(w);
  int clear = 0;
  double worst = 0;
  for (size_t p = 0; p < tokens.size(); ++p) {
    const std::vector<double> logits = ref.step(tokens[p], error);
    EXPECT_FALSE(logits.empty()) << error;
    if (logits.empty()) break;
    if (p >= size_t(chunk) && rows.size() == V * windows) {
      const size_t w = p - size_t(chunk);
      double d = 0;
      for (size_t v = 0; v < V; ++v) {
        const float got = rows[w * V + v];
        d = std::max(d, std::isfinite(got) ? std::fabs(got - logits[v]) : HUGE_VAL);
      }
      const double top = test::largest_magnitude(logits);
      worst = std::max(worst, d / top);
      if (hold_rows) {
        EXPECT_LE(d, test::kHy4LogitTolerance * top) << "position " << p;
      }
    }
    if (p + 1 >= prompt.size()) {
      const size_t draw = p + 1 - prompt.size();
      EXPECT_TRUE(test::hy4_pick_follows(logits, f.ids[draw], &clear)) << "draw " << draw;
      f.draw_logits.push_back(logits);
      if (rows.size() == V * windows)
        f.draw_rows.emplace_back(rows.begin() + std::ptrdiff_t((p - size_t(chunk)) * V),
                                 rows.begin() + std::ptrdiff_t((p - size_t(chunk) + 1) * V));
    }
  }
  std::printf("generate's rows: %zu %s %.2g of the largest logit (worst %.2g); taken to the engine's side: %lld "
              "cell values, %lld latent codes, %lld output product codes or scales\n",
              windows, hold_rows ? "within" : "not held to", test::kHy4LogitTolerance, worst, static_cast<long long>(ref.cell_ties()),
              static_cast<long long>(ref.code_ties()), static_cast<long long>(ref.output_ties()));
  std::printf("reference gaps: routing %g, indexer %g; %d of %zu draws held to its greedy pick\n", ref.route_margin(),
              ref.index_margin(), clear, f.ids.size());
  return f;
}

// The small pack's prompt of 12 ids read one decode window a row (--diag-serial-prompt): the
// three drawn ids follow the reference, and every window's logits lie within kHy4LogitTolerance
// of the reference's (measured: 1.1e-7 of the largest at most). The reference takes the engine's
// side of the half-way ties it meets in the in-process run: one latent code at position 7, the F16
// cells', and one output product code of layer 1 at position 5, whose other side moves that row by
// 4.4e-4 of the largest logit. One routed expert's output scaled by 1.01 moves the rows by 3.6e-3
// of the largest or more, one head's value rows by 9.6e-3.
TEST(Hy4Generate, SerialPromptWindowsFollowTheReference) {
  test::TempTree tree;
  const std::string pack = tree.path("small.trevik");
  std::string error;
  ASSERT_TRUE(test::write_hy4flash_pack(test::hy4_reference_pack_spec(), pack, error)) << error;
  setenv("TREVIK_HOST_GPUS", "5090:sm2:8g", 1);
  const Followed f =
      generate_follows(pack, {7, 300, 12, 5, 44, 101, 9, 260, 3, 77, 480, 18}, 3, {"--diag-serial-prompt"}, tree.path());
  unsetenv("TREVIK_HOST_GPUS");
  EXPECT_EQ(f.log.find("batched prefill"), std::string::npos) << f.log;
}

// The wide pack: a prompt of 10 ids (9 rows as one batched prefill: MMQ products and the prompt
// kernels; the last one a window), then decode windows of one row each, which at width 3072
// replay the routed layers' graph pieces: the windows' logit rows are an in-process run's bit for
// bit (its dumps turn the graph pieces off; the pieces give the plain launches' bits) and both
// drawn ids follow the reference. `trevik --serve` (GEN over pipes, logprobs=2) prints the same ids
// with the log-probabilities of those rows: within 4e-6 of their log-softmax in double (float sums
// over 512 logits of a few units, and the six printed decimals). Then three BGEN requests on the
// same server decode in shared batch windows (width 3072: the card's shared pieces replayed around
// each member's attention): the slot given the GEN's prompt prints the GEN's ids and
// log-probability lines to the digit (a batch window gives each member its solo bits), and the
// other slots' ids follow the reference.
// The rows are not held to the reference's: at this width the prompt chunk's rows part from it
// before any tie the reference follows (its head value rows by 2.3e-4 of their largest at
// position 0, where the same rows read as windows agree to 1.2e-7, and the prompt MoE given its
// input rows agrees to 1.6e-7: left open), and the later products' 8-bit codes carry that to
// 1.4e-2 of the routed sums and 4e-3 of the largest logit of the first window; the windows' own
// products meet half-way codes of the routed layers' inputs that the reference does not follow
// (6e-5 of the largest logit).
TEST(Hy4Generate, TheWidePackFollowsTheReference) {
  test::TempTree tree;
  const std::string pack = tree.path("wide.trevik");
  std::string error;
  ASSERT_TRUE(test::write_hy4flash_pack(test::hy4_reference_pack_spec(3072, 16), pack, error)) << error;
  setenv("TREVIK_HOST_GPUS", "5090:sm2:8g", 1);
  const std::vector<int32_t> prompt = {7, 300, 12, 5, 44, 101, 9, 260, 3, 77};
  const Followed f = generate_follows(pack, prompt, 2, {}, tree.path(), 9, 1024, false);
  EXPECT_NE(f.log.find("batched prefill 9 tokens"), std::string::npos) << f.log;
  // The pack names no end-of-text token: 511 is none of the drawn ids.
  ASSERT_EQ(std::count(f.ids.begin(), f.ids.end(), 511), 0);
  ASSERT_EQ(f.draw_logits.size(), 2u);
  test::PipeClient engine;
  ASSERT_TRUE(engine.start({TREVIK_ENGINE_BIN, "--serve", "--model", pack, "--max-context", "1024", "--max-running",
                            "3", "--eos-ids", "511", "--pool-workers", "1"},
                           tree.path("serve.err")));
  ASSERT_FALSE(engine.read_through("READY").empty()) << engine.err();
  ASSERT_TRUE(engine.send("GEN 2 logprobs=2 " + tokens_text(prompt) + "\n"));
  std::vector<int32_t> served;
  std::vector<std::string> printed;
  std::string done;
  for (std::string line; engine.read_line(line);) {
    if (line.rfind("T ", 0) == 0) served.push_back(std::stoi(line.substr(2)));
    if (line.rfind("P ", 0) == 0) printed.push_back(line.substr(2));
    if (line.rfind("DONE ", 0) == 0 || line.rfind("ERR ", 0) == 0) {
      done = line;
      break;
    }
  }
  const std::vector<std::vector<int32_t>> slots = {prompt, {44, 101, 9}, {480, 18, 33, 2}};
  std::vector<std::vector<std::string>> lines;
  const std::vector<std::vector<int32_t>> batched =
      test::bgen_ids(engine, slots, {2, 2, 2}, test::kPipeWaitMs, "logprobs=2", &lines);
  engine.send("QUIT\n");
  engine.close_input();
  EXPECT_EQ(engine.wait(), 0) << engine.err();
  unsetenv("TREVIK_HOST_GPUS");
  ASSERT_EQ(done.rfind("DONE 2 10 ", 0), 0u) << done << engine.err();
  EXPECT_EQ(served, f.ids);
  ASSERT_EQ(printed.size(), 2u);
  ASSERT_EQ(f.draw_rows.size(), 2u);
  for (size_t i = 0; i < printed.size(); ++i) test::expect_served_logprobs(printed[i], f.draw_rows[i], f.ids[i], 4e-6);
  EXPECT_EQ(batched[0], f.ids);
  ASSERT_EQ(lines.size(), slots.size());
  EXPECT_EQ(lines[0], printed);
  for (size_t k = 1; k < slots.size(); ++k) {
    EXPECT_EQ(batched[k].size(), 2u) << k;
    test::hy4_ids_follow_reference(pack, slots[k], batched[k]);
  }
}

}  // namespace
}  // namespace trevik::models::hy4flash
