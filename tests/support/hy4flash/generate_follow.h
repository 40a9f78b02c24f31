// `trevik generate` held to the CPU reference of reference.h: the program's logit rows
// (--diag-logits) against an in-process run of the same rows bit for bit, whose F16 cache cells,
// head value rows and attention outputs the reference follows at their half-way ties, and the
// drawn ids against the reference's picks. Tests including this define TREVIK_ENGINE_BIN (the
// engine program).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/engine_run.h"
#include "tests/support/hy4flash/engine_cells.h"
#include "tests/support/hy4flash/load.h"
#include "tests/support/hy4flash/picks.h"
#include "tests/support/hy4flash/reference.h"
#include "tests/support/hy4flash/serve_ids.h"
#include "tests/support/served_logprobs.h"

namespace trevik::test {

// The float32 values of a dump file (empty when there is none).
inline std::vector<float> hy4_dumped_floats(const std::string& path) {
  const std::string bytes = slurp(path);
  std::vector<float> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// Hands the head value rows, attention outputs and FFN outputs of the first `positions` positions
// (the "attn_kqv-", "attn_out-" and "ffn_out-" dumps in `dumps` of a session that ran them once, in
// order) to the reference, which takes the engine's side of their half-way ties.
inline void hy4_follow_dumps(Hy4Reference& ref, const std::string& dumps, size_t positions) {
  const auto rows_of = [&](const std::string& name) {
    const std::vector<float> got = hy4_dumped_floats(dumps + "/" + name + ".f32");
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
    ref.follow_ffn_outputs(l, rows_of("ffn_out-" + std::to_string(l)));
  }
}

// `tokens` read by a session of `pack` in this process as `trevik generate` reads them on the
// program's card (5090:sm2:8g) with its one pool worker: the first `chunk` as one prompt chunk
// (none: --diag-serial-prompt), then one decode window a row. The diagnostic dumps are on (into
// `dir`/own_dumps), which the program's graph pieces give the bits of. Returns every window's logit
// row, in order; `ref` then follows the session's F16 cache cells and the dumps' value rows,
// attention outputs and FFN outputs.
inline std::vector<float> hy4_in_process_rows(const std::string& pack, const std::vector<int32_t>& tokens,
                                              int64_t chunk, int64_t max_context, const std::string& dir,
                                              Hy4Reference& ref) {
  const std::string dumps = dir + "/own_dumps";
  EXPECT_EQ(std::system(("mkdir -p " + dumps).c_str()), 0);
  testing_support::ScopedCards cards("5090:sm2:8g");
  models::hy4flash::Hy4Model model;
  model::SessionList sessions;
  model::LoadRequest q;
  q.files = {pack};
  q.pool_workers = 1;
  q.slots = 1;
  q.max_context = max_context;
  q.diag_dump = dumps;
  std::string log;
  const model::Result loaded = hy4_load(model, q, sessions, log);
  EXPECT_EQ(loaded.code, 0) << loaded.message << log;
  if (loaded.code != 0) return {};
  models::hy4flash::Session& s = *static_cast<models::hy4flash::Session*>(sessions.at(0).get());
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
  hy4_follow_cells(ref, s, "", tokens.size());
  hy4_follow_dumps(ref, dumps, tokens.size());
  return rows;
}

// What `hy4_generate_follows` found: the drawn ids and the reference's logits of the rows they were
// drawn from.
struct Hy4Followed {
  std::vector<int32_t> ids;
  std::vector<std::vector<double>> draw_logits;
  std::vector<std::vector<double>> draw_rows;  // the program's logit rows the ids were drawn from
  std::string log;
};

// Runs `trevik generate` with `extra` flags and holds each drawn id to the reference's logits of
// the row it was drawn from (the reference fed the engine's earlier draws; its first `chunk`
// positions read as one prompt chunk, as the program reads them: MMQ products from 9 rows on): the id the
// reference's greedy pick (`hy4_pick_follows`). Every window's logit row
// (--diag-logits) is held to an in-process run's rows bit for bit (`hy4_in_process_rows`), whose
// cells, value rows and attention outputs the reference follows at their half-way ties, and to the
// reference's within kHy4LogitTolerance of the largest logit.
inline Hy4Followed hy4_generate_follows(const std::string& pack, const std::vector<int32_t>& prompt,
                                        int new_ids, const std::vector<std::string>& extra,
                                        const std::string& dir, int64_t chunk = 0,
                                        int64_t max_context = 4096) {
  Hy4Followed f;
  const std::string dump = dir + "/logits.f32";
  std::vector<std::string> args = {TREVIK_ENGINE_BIN, "--model", pack, "--tokens", hy4_ids_text(prompt),
                                   "--max-new", std::to_string(new_ids), "--pool-workers", "1",
                                   "--max-context", std::to_string(max_context), "--diag-logits", dump};
  args.insert(args.end(), extra.begin(), extra.end());
  const RunResult r = run_program(args, dir);
  EXPECT_EQ(r.code, 0) << r.err;
  f.log = r.err;
  f.ids = printed_ids(r.out);
  EXPECT_EQ(f.ids.size(), size_t(new_ids)) << r.out << r.err;
  if (f.ids.size() != size_t(new_ids)) return f;
  Hy4Reference ref;
  std::string error;
  EXPECT_TRUE(ref.open(pack, error)) << error;
  ref.set_prompt_rows(chunk > 8 ? chunk : 0);
  std::vector<int32_t> tokens = prompt;
  tokens.insert(tokens.end(), f.ids.begin(), f.ids.end());
  tokens.pop_back();
  // One row a window, in order.
  const std::vector<float> rows = hy4_dumped_floats(dump);
  const size_t V = static_cast<size_t>(ref.vocab()), windows = tokens.size() - size_t(chunk);
  EXPECT_EQ(rows.size(), V * windows);
  const std::vector<float> own = hy4_in_process_rows(pack, tokens, chunk, max_context, dir, ref);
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
      const double top = largest_magnitude(logits);
      worst = std::max(worst, d / top);
      EXPECT_LE(d, kHy4LogitTolerance * top) << "position " << p;
    }
    if (p + 1 >= prompt.size()) {
      const size_t draw = p + 1 - prompt.size();
      EXPECT_TRUE(hy4_pick_follows(logits, f.ids[draw], &clear)) << "draw " << draw;
      f.draw_logits.push_back(logits);
      if (rows.size() == V * windows)
        f.draw_rows.emplace_back(rows.begin() + std::ptrdiff_t((p - size_t(chunk)) * V),
                                 rows.begin() + std::ptrdiff_t((p - size_t(chunk) + 1) * V));
    }
  }
  std::printf(
      "generate's rows: %zu within %.2g of the largest logit (worst %.2g); taken to the engine's side: %lld "
      "cell values, %lld attention input codes or scales, %lld latent codes, %lld output product codes or "
      "scales, %lld tensor-core query values, %lld tensor-core weights, %lld FFN codes or scales\n",
      windows, kHy4LogitTolerance, worst, static_cast<long long>(ref.cell_ties()),
      static_cast<long long>(ref.input_ties()),
      static_cast<long long>(ref.code_ties()), static_cast<long long>(ref.output_ties()),
      static_cast<long long>(ref.query_ties()), static_cast<long long>(ref.weight_ties()),
      static_cast<long long>(ref.ffn_ties()));
  std::printf("reference gaps: routing %g, indexer %g; %d of %zu draws its greedy pick by ten times the tolerance\n",
              ref.route_margin(), ref.index_margin(), clear, f.ids.size());
  return f;
}

// A served draw's log-probability line (logprobs=2) against the reference's logits `l` of its row:
// the logits lie within kHy4LogitTolerance of the largest, so a log-probability (a logit less the
// log of the sum of exponentials, which moves no more than the largest logit does) within twice
// that, and the six printed decimals add 5e-7; the reference's top two stand ten times that apart.
inline void expect_served_draw(const std::string& words, const std::vector<double>& l, int32_t want) {
  const double bound = 2 * kHy4LogitTolerance * largest_magnitude(l) + 5e-7;
  expect_served_logprobs(words, l, want, bound, 10 * bound);
}

}  // namespace trevik::test
