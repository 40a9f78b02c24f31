// The tests that hold a drafter's state after a prompt read through the prompt reader to the
// state a read through decode windows leaves: the MTP draft layer's live 16-bit keys and values,
// the comparison of two reads' keys and values head row by head row, and the two runs of a
// one-shot start and of a served start that read the same prompt both ways.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "../support/device_vector.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/draft/mtp_drafter.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "models/qwen4exp/stages.h"
#include "models/qwen4exp/start/generation.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/state/native_state.h"
#include "platform/trace_settings.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"

namespace trevik::test::prompt_reads {

// The draft layer's 16-bit keys then values at positions [0, count), in logical order (position
// c, head h at row (ring_table[c / 4] x heads + h) x 4 + c % 4), as floats; empty when its K/V is
// not of the 16-bit form or cannot be read.
inline std::vector<float> draft_cells(const models::qwen4exp::MtpDrafter& d, int64_t count) {
  std::vector<float> out;
  const models::qwen4exp::QsaLayerState& l = d.kv_state;
  if (l.k_half == nullptr || l.v_half == nullptr || l.ring_table == nullptr || l.blocks * 4 < count) return out;
  const int64_t heads = d.g.kv_heads, width = d.g.head_dim;
  std::vector<int32_t> table(static_cast<size_t>(l.blocks));
  std::vector<uint16_t> k(static_cast<size_t>(l.blocks * heads * 4 * width)), v(k.size());
  if (cudaDeviceSynchronize() != cudaSuccess ||
      cudaMemcpy(table.data(), l.ring_table, table.size() * 4, cudaMemcpyDeviceToHost) != cudaSuccess ||
      cudaMemcpy(k.data(), l.k_half, k.size() * 2, cudaMemcpyDeviceToHost) != cudaSuccess ||
      cudaMemcpy(v.data(), l.v_half, v.size() * 2, cudaMemcpyDeviceToHost) != cudaSuccess)
    return out;
  for (const std::vector<uint16_t>* plane : {&k, &v})
    for (int64_t c = 0; c < count; ++c)
      for (int64_t h = 0; h < heads; ++h) {
        const int64_t row = (table[static_cast<size_t>(c / 4)] * heads + h) * 4 + c % 4;
        for (int64_t j = 0; j < width; ++j)
          out.push_back(testing_support::half_value((*plane)[static_cast<size_t>(row * width + j)]));
      }
  return out;
}

// Zeroes the draft layer's live 16-bit keys and values.
inline bool clear_cells(const models::qwen4exp::MtpDrafter& d) {
  const models::qwen4exp::QsaLayerState& l = d.kv_state;
  const size_t bytes = static_cast<size_t>(l.blocks * d.g.kv_heads * 4 * d.g.head_dim) * 2;
  return cudaDeviceSynchronize() == cudaSuccess && cudaMemset(l.k_half, 0, bytes) == cudaSuccess &&
         cudaMemset(l.v_half, 0, bytes) == cudaSuccess && cudaDeviceSynchronize() == cudaSuccess;
}

// The largest difference of a key or value of `got` from `want`'s, against the largest value of
// its `width`-wide row of `want` (one head); a row `want` left at 0 fails the test.
inline double cell_error_of(const std::vector<float>& got, const std::vector<float>& want, size_t width) {
  double error = 0;
  for (size_t row = 0; row < want.size() / width; ++row) {
    double top = 0, e = 0;
    for (size_t j = 0; j < width; ++j) {
      const double w = want[row * width + j];
      top = std::max(top, std::fabs(w));
      e = std::max(e, std::fabs(got[row * width + j] - w));
    }
    EXPECT_GT(top, 0.0) << "row " << row << " was never written by the windows";
    if (top > 0) error = std::max(error, e / top);
  }
  return error;
}

// One one-shot start with `o` (a prompt longer than a window, --prefill set): its dispatch as
// usual, the prompt read through the reader; `cells` of the drafter after it; the session reset,
// the drafter's state cleared by `clear`, and the same prompt decoded through windows only,
// `cells` again. A draft-confidence scale of 0: each window carries the drafter's draft.
struct OneShotReads {
  StagesRun run;
  int chunked_code = -1;
  std::string out;
  std::vector<int64_t> chunked, windows;
  std::vector<float> chunked_cells, window_cells;
};
inline OneShotReads one_shot_reads(models::qwen4exp::Options& o,
                                   const std::function<std::vector<float>(models::qwen4exp::generate::Context&,
                                                                          int64_t)>& cells,
                                   const std::function<bool(models::qwen4exp::generate::Context&)>& clear) {
  namespace q = models::qwen4exp;
  namespace gen = models::qwen4exp::generate;
  OneShotReads r;
  const int64_t read = static_cast<int64_t>(o.tokens.size()) - 1;
  gen::StageList chain = gen::family_stages();
  EXPECT_EQ(chain.stages.back().name, "dispatch");
  chain.stages.back().run = [&](gen::Context& c) {
    auto* const was = c.generated;
    c.generated = &r.chunked;
    r.chunked_code = gen::dispatch(c);
    r.chunked_cells = cells(c, read);
    const q::StateGeometry g = q::state_geometry_from(c.shape, c.n_vocab);
    static_cast<q::NativeState*>(c.native_state)->reset_layers(g, nullptr);
    if (!clear(c)) return 1;
    c.generated = &r.windows;
    const int code = gen::decode(c, read, static_cast<int32_t>(c.options->tokens[static_cast<size_t>(read)]), false);
    r.window_cells = cells(c, read);
    c.generated = was;
    return code;
  };
  platform::trace_settings().exp["cum_scale"] = 0.0;
  testing::internal::CaptureStdout();
  r.run = run_stages(o, chain);
  r.out = testing::internal::GetCapturedStdout();
  platform::trace_settings().exp.erase("cum_scale");
  return r;
}

// Both runs end well and decode the reference's 2 ids, the reader read the prompt once (the
// line `read_line`: its tokens and chunks) and the windows-only run did not use it, and both
// left cells of the same size.
inline void expect_one_shot_reads(const OneShotReads& r, const models::qwen4exp::Options& o,
                                  const std::string& read_line) {
  ASSERT_EQ(r.chunked_code, 0) << r.run.err;
  ASSERT_EQ(r.run.code, 0) << r.run.err;
  const size_t line = r.run.err.find(read_line);
  EXPECT_NE(line, std::string::npos) << r.run.err;
  EXPECT_EQ(r.run.err.find("trevik generate: prefill ", line + 1), std::string::npos) << r.run.err;
  ASSERT_EQ(r.chunked.size(), 2u) << r.out;
  const std::vector<int32_t> prompt(o.tokens.begin(), o.tokens.end());
  expect_reference(prompt, std::vector<int32_t>(r.chunked.begin(), r.chunked.end()));
  EXPECT_EQ(r.windows, r.chunked) << "the prompt read through decode windows only";
  ASSERT_FALSE(r.chunked_cells.empty()) << "the drafter's state could not be read";
  ASSERT_EQ(r.chunked_cells.size(), r.window_cells.size());
}

// The served reads' prompt: its first 4 tokens are the chunk (more than --short-read 3), the
// first 3 read in chunks of 2 and 1 (the second a partial chunk at positions of its own), then
// the chunk's last token as a window and a window of the prompt's last token kept. The
// windows-only read takes 2 windows of 2 rows; each further token adds half a window to it and a
// row to every read.
inline const std::vector<int32_t> kServedPrompt = {7, 22, 41, 30, 40};
inline constexpr int64_t kServedChunk = 4;

// One served start on `pack` with `drafter` at --spec 2 (`slots` batch slots, 0: none): the last
// session reads the prompt but its last token from 0 in one chunk with --short-read 3 through
// the prompt reader (in chunks of 2 with the drafter fed from each, then the chunk's last token
// as a window) and keeps a window of the prompt's last token; its drafter state cleared
// (`clear`), the same chunk and window through windows only (--short-read 64). `cells` reads the
// session's drafter state after each.
struct ServedReads {
  int code = -1;
  std::string err;
  int32_t slot = -1;
  std::vector<int32_t> picks;
  std::vector<float> reader_cells, window_cells;
};
inline ServedReads served_reads(const std::string& pack, const char* drafter, int32_t slots,
                                const std::vector<int32_t>& prompt,
                                const std::function<std::vector<float>(models::qwen4exp::serve::QfnSession&)>& cells,
                                const std::function<bool(models::qwen4exp::serve::QfnSession&)>& clear) {
  namespace q = models::qwen4exp;
  const int64_t count = static_cast<int64_t>(prompt.size()) - 1;
  q::Options o;
  o.model = pack;
  o.tokens = {1};
  o.spec = 2;
  o.spec_given = true;
  o.suffix_draft = 0;
  o.serve = true;
  o.drafter = drafter;
  o.prefill_chunk = 2;
  o.prefill_given = true;
  if (slots > 0) {
    o.slots = slots;
    o.max_running = slots;
    o.max_context = 64;
  }
  ServedReads got;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    auto* s = loaded.sessions.empty() ? nullptr : dynamic_cast<q::serve::QfnSession*>(loaded.sessions.back().get());
    if (s == nullptr) return 1;
    got.slot = s->slot;
    const auto read = [&](std::vector<float>& out) {
      model::PrefillRequest chunk;
      chunk.ids = prompt.data();
      chunk.count = static_cast<int32_t>(count);
      chunk.start = 0;
      chunk.remaining = count;
      const model::Result r = s->prefill_chunk(chunk);
      EXPECT_TRUE(r.ok()) << r.message;
      got.picks.push_back(served_row_kept(s, &prompt[static_cast<size_t>(count)], count));
      out = cells(*s);
    };
    o.short_read = 3;
    read(got.reader_cells);
    if (!clear(*s)) return 1;
    o.short_read = 64;
    read(got.window_cells);
    return 0;
  });
  std::tie(got.code, got.err) = run_family_in_process(o);
  return got;
}

// The start ended well, the reader read the chunk but its last token in 2 chunks, both picks
// are the reference's and both reads left state of the same size.
inline void expect_served_reads(const ServedReads& r, const std::vector<int32_t>& prompt) {
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("prefill " + std::to_string(prompt.size() - 2) + " tokens in 2 chunks"), std::string::npos)
      << r.err;
  ASSERT_EQ(r.picks.size(), 2u) << r.err;
  expect_reference(prompt, {r.picks[0]});
  EXPECT_EQ(r.picks[1], r.picks[0]);
  ASSERT_FALSE(r.reader_cells.empty()) << "the read session's drafter state could not be read";
  ASSERT_EQ(r.reader_cells.size(), r.window_cells.size());
}

}  // namespace trevik::test::prompt_reads
