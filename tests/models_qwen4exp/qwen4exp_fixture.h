// What the qwen4exp start tests share: JSON texts read as the pack meta is, and the fixture of
// the tests that run the start's stages on a written pack.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/expert_profile.h"
#include "kernels/hyper/fused_gr.h"
#include "kernels/qsa/qsa_records.h"
#include "model/kv_cells.h"
#include "model/model_adapter.h"
#include "model/model_session.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/adapter.h"
#include "models/qwen4exp/kernels/hc_fp8_mix.h"
#include "models/qwen4exp/prefill/prompt_capture.h"
#include "models/qwen4exp/run_engine.h"
#include "models/qwen4exp/start/generation.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/start_checks.h"
#include "models/qwen4exp/state/native_state.h"
#include "pack/json.h"
#include "platform/gpu/gpu_cards.h"
#include "tests/models_qwen4exp/hc_read_kept.h"
#include "tests/support/device_vector.h"
#include "tests/support/qwen4exp/greedy_check.h"
#include "tests/support/qwen4exp_pack.h"

namespace trevik::test {

// A one-row window of `*token` at `position` on a served session, then that row kept; the
// window's pick (-1 when it failed, with the failure added to the test).
inline int32_t served_row_kept(model::ModelSession* s, const int32_t* token, int64_t position) {
  int32_t pick = -1;
  model::DecodeRequest w;
  w.tokens = token;
  w.count = 1;
  w.position = position;
  w.last_pick = &pick;
  const model::Result r = s->decode_window(w);
  EXPECT_TRUE(r.ok()) << r.message;
  int32_t one = 1;
  model::ModelSession* self = s;
  EXPECT_TRUE(s->keep_rows(&self, &one, 1).ok());
  return pick;
}

// Runs the family's start with `o` in this process (the serve entry the test set takes the
// sessions), its standard output dropped; the exit code and the standard error. The serve
// entry is cleared afterwards.
inline std::pair<int, std::string> run_family_in_process(models::qwen4exp::Options& o) {
  std::vector<core::GpuCard> gpus;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int code = models::qwen4exp::run_engine(o, gpus, models::qwen4exp::generate::family_stages());
  const std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  model::set_serve_entry(nullptr);
  // A check that failed inside the run printed its message into the captured text: show it.
  if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s%s", out.c_str(), err.c_str());
  return {code, std::move(err)};
}

// A served start with `o` in this process whose serve entry hands its first session to `read`,
// every FP8 read of the process captured into `reads` meanwhile (set before the start, so that the
// windows' graphs record them): the start's code and standard error, and what `read` returned
// (false when the start had no session).
struct ServedReads {
  int code = -1;
  std::string err;
  bool read = false;
};
inline ServedReads serve_first_session(models::qwen4exp::Options& o, std::vector<models::qwen4exp::HcFp8Capture>& reads,
                                       const std::function<bool(model::ModelSession&)>& read) {
  ServedReads r;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    if (loaded.sessions.empty()) return 1;
    r.read = read(*loaded.sessions.front());
    return 0;
  });
  models::qwen4exp::hc_fp8_capture(&reads);
  std::tie(r.code, r.err) = run_family_in_process(o);
  models::qwen4exp::hc_fp8_capture(nullptr);
  model::set_serve_entry(nullptr);
  return r;
}

// The 16-bit keys then values of the session's first attention layer at cells [0, count), in
// logical order (cell c, head h at row (ring_table[c / 4] x heads + h) x 4 + c % 4), as floats;
// empty when the session has no attention layer or a copy fails.
inline std::vector<float> session_attention_cells(const models::qwen4exp::NativeState& s, int64_t heads,
                                                  int64_t width, int64_t count) {
  std::vector<float> out;
  if (s.qsa_layers.empty()) return out;
  const models::qwen4exp::QsaLayerState& layer = s.qsa_layers.front();
  std::vector<int32_t> table(static_cast<size_t>(layer.blocks));
  const size_t rows = static_cast<size_t>(layer.blocks * heads * 4);
  std::vector<uint16_t> k(rows * static_cast<size_t>(width)), v(k.size());
  if (cudaMemcpy(table.data(), layer.ring_table, table.size() * 4, cudaMemcpyDeviceToHost) != cudaSuccess ||
      cudaMemcpy(k.data(), layer.k_half, k.size() * 2, cudaMemcpyDeviceToHost) != cudaSuccess ||
      cudaMemcpy(v.data(), layer.v_half, v.size() * 2, cudaMemcpyDeviceToHost) != cudaSuccess)
    return out;
  for (const std::vector<uint16_t>* plane : {&k, &v})
    for (int64_t c = 0; c < count; ++c)
      for (int64_t h = 0; h < heads; ++h) {
        const size_t row = static_cast<size_t>((table[static_cast<size_t>(c / 4)] * heads + h) * 4 + c % 4);
        for (int64_t d = 0; d < width; ++d)
          out.push_back(testing_support::half_value((*plane)[row * static_cast<size_t>(width) + static_cast<size_t>(d)]));
      }
  return out;
}

inline pack::JsonValue json_of(const std::string& text) {
  pack::JsonValue v;
  std::string error;
  EXPECT_TRUE(pack::parse_json(text.data(), text.size(), v, error)) << error;
  return v;
}

// The test vocabulary of 64 rows and the family's adapter registered; the native geometry the
// set-up stage chose is put back after each test. The card's check of the hyper-connection read
// variants (it picks the multi-token read) runs over windows of 1 token, not 8, in the test's
// process and in the engine processes it starts: some 4.5 s of a process's first card
// preparation here at 8, and still some 0.7 s of every card's at 2. The kernels' own tests run
// it over every size; these tests hold their windows' results, of every row count they run, to
// their own references, and the stand-in's variants agree at any size, so the check picks the
// same read. Card 0's check is the build's first process's, kept for the processes after it
// (hc_read_kept.h).
class StageTest : public testing::Test {
 protected:
  void SetUp() override {
    kernels::gr_check_tokens_for_test(1);
    setenv("TREVIK_HOST_GR_CHECK_TOKENS", "1", 1);
    setenv("TREVIK_HOST_VOCAB_ROWS", "64", 1);
    hc_read_kept::take_kept_variants();
    if (!model::find_adapter("qwen4exp")) model::register_adapter(std::make_unique<models::qwen4exp::Adapter>());
  }
  void TearDown() override {
    unsetenv("TREVIK_HOST_VOCAB_ROWS");
    unsetenv("TREVIK_HOST_GR_CHECK_TOKENS");
    kernels::set_native_geometry(0);
    kernels::gr_check_tokens_for_test(8);
  }
};

// The generate options the full-weight pack tests share: the prompt 7 22 41 30, 3 ids, greedy
// windows of 2 rows (--spec 2 --suffix-draft 0). A start on a pack with routed experts takes the
// PCIe share the probe finds for the emulated card's pinned copies (about 16 GB/s) without timing
// them: the probe moves 1.5 GB through the stand-in at every start (some 0.5 CPU-s), and the
// start's own tests (run_engine_test) run it.
inline models::qwen4exp::Options full_generate_options(const std::string& pack) {
  models::qwen4exp::Options o;
  o.model = pack;
  o.tokens = {7, 22, 41, 30};
  o.max_new = 3;
  o.spec = 2;
  o.spec_given = true;
  o.suffix_draft = 0;
  o.pcie_frac = models::qwen4exp::pcie_frac_of(16.0);
  return o;
}

// The served start over a full-weight pack: every expert kept in RAM (no card cache), one pool
// worker, and the expert profile the serve engine fills its tiers from, written to `profile`.
inline bool full_serve_options(const std::string& pack, const std::string& profile, int64_t layers,
                               int64_t experts, models::qwen4exp::Options& o, std::string& error) {
  o = full_generate_options(pack);
  o.serve = true;
  o.expert_cache = -1;
  o.expert_profile = profile;
  o.pool_workers = 1;
  return write_qwen4exp_profile(profile, layers, experts, error);
}

// The peer-mode options of the two-card runs over the full-weight pack: every expert profiled,
// experts 0 and 1 of each layer ranked before 2 and 3, 8 main-cache slots, the peer card card 1.
inline models::qwen4exp::Options peer_generate_options(const std::string& profile, const std::string& pack) {
  models::qwen4exp::Options o = full_generate_options(pack);
  o.expert_cache = 8;
  o.expert_profile = profile;
  o.pool_workers = 1;
  std::vector<core::ExpertPair> ranked;
  for (int32_t half : {0, 2})
    for (int32_t l = 0; l < 4; ++l)
      for (int32_t e = half; e < half + 2; ++e) ranked.emplace_back(l, e);
  std::string error;
  EXPECT_TRUE(core::write_expert_profile(o.expert_profile, 4, 4, ranked, error)) << error;
  o.cards.mode = core::kGpuModePeer;
  for (int i = 0; i < 2; ++i) {
    core::GpuCardEntry e;
    e.cuda = i;
    e.number = i;
    e.label = "GPU " + std::to_string(i);
    e.card.name = "RTX " + std::to_string(i);
    o.cards.cards.push_back(e);
  }
  return o;
}

// The load stages up to the prompt split, then `read`: a prompt read on the full-weight pack's
// loaded model and sessions.
inline models::qwen4exp::generate::StageList prompt_read_chain(models::qwen4exp::generate::StageFn read) {
  namespace gen = models::qwen4exp::generate;
  return gen::StageList{{{"setup", gen::setup},
                         {"layer plan", gen::layer_plan},
                         {"weights", gen::weights},
                         {"per-layer embeddings", gen::ple_vision},
                         {"sessions", gen::sessions},
                         {"prompt split", gen::prompt_split},
                         {"read", std::move(read)}}};
}

// The family's stages with the last, dispatch, run as usual (its ids into `generated`, its code
// into `code`), then, when it succeeded, `after` over the run's context: what `after` returns is
// the run's code.
inline models::qwen4exp::generate::StageList dispatch_then(
    std::vector<int64_t>& generated, int& code, models::qwen4exp::generate::StageFn after) {
  namespace gen = models::qwen4exp::generate;
  gen::StageList chain = gen::family_stages();
  EXPECT_EQ(chain.stages.back().name, "dispatch");
  chain.stages.back().run = [&generated, &code, after = std::move(after)](gen::Context& c) {
    auto* const was = c.generated;
    c.generated = &generated;
    code = gen::dispatch(c);
    c.generated = was;
    return code != 0 ? code : after(c);
  };
  return chain;
}

// One in-process run of the stages `chain`, with what it wrote to stderr.
struct StagesRun {
  int code = -1;
  std::string err;
  bool has(const std::string& text) const { return err.find(text) != std::string::npos; }
};
inline StagesRun run_stages(models::qwen4exp::Options& o, const models::qwen4exp::generate::StageList& chain) {
  StagesRun r;
  std::vector<core::GpuCard> gpus;
  testing::internal::CaptureStderr();
  r.code = models::qwen4exp::run_engine(o, gpus, chain);
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// The setup, layer plan and weights stages, then `last` on the context they filled.
inline StagesRun run_through_weights(models::qwen4exp::Options& o, models::qwen4exp::generate::StageFn last) {
  namespace gen = models::qwen4exp::generate;
  const gen::StageList chain{
      {{"setup", gen::setup}, {"layer plan", gen::layer_plan}, {"weights", gen::weights}, {"last", std::move(last)}}};
  return run_stages(o, chain);
}

// One in-process run of the family's stages with its output captured, and the ids of its
// "output  :" line.
struct GenerateRun {
  int code = -1;
  std::string out, err;
  std::vector<int32_t> ids;
};
inline GenerateRun generate_captured(models::qwen4exp::Options o) {
  GenerateRun r;
  std::vector<core::GpuCard> gpus;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.code = models::qwen4exp::run_engine(o, gpus, models::qwen4exp::generate::family_stages());
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  r.ids = qwen4exp_ref::output_ids(r.out);
  return r;
}

// The engine's side of one FP8 hyper-connection read, a row per token of its window, as the
// reference takes it: n's BF16 codes, the low-rank vector, the layer input's q8_1 blocks and the
// previous block's output it folds in (where the read folds in the MoE block's parts, its
// weighted expert rows and its shared row summed, and each part's row and weight kept).
inline std::vector<qwen4exp_ref::EngineRead> engine_reads(models::qwen4exp::HcFp8Capture& read) {
  const size_t tokens = static_cast<size_t>(std::max(read.tokens, 1)), parts = static_cast<size_t>(read.parts);
  const auto slice = [tokens](auto& all, size_t t) {
    using T = typename std::decay_t<decltype(all)>::value_type;
    const size_t n = all.size() / tokens;
    return std::vector<T>(all.begin() + static_cast<std::ptrdiff_t>(t * n),
                          all.begin() + static_cast<std::ptrdiff_t>((t + 1) * n));
  };
  std::vector<qwen4exp_ref::EngineRead> rows(tokens);
  for (size_t t = 0; t < tokens; ++t) {
    qwen4exp_ref::EngineRead& e = rows[t];
    e.bf16_n = slice(read.normalized, t);
    e.low_rank = slice(read.low_rank, t);
    e.q8 = slice(read.q8, t);
    const std::vector<float> previous = slice(read.previous, t);
    e.previous.assign(previous.begin(), previous.end());
    if (parts > 0) {
      const std::vector<float> part_rows = slice(read.part_rows, t), weights = slice(read.part_weights, t);
      const std::vector<float> shared = slice(read.shared, t);
      const size_t width = part_rows.size() / parts;
      e.previous.assign(width, 0.0);
      for (size_t k = 0; k < parts; ++k) {
        e.parts.emplace_back(part_rows.begin() + static_cast<std::ptrdiff_t>(k * width),
                             part_rows.begin() + static_cast<std::ptrdiff_t>((k + 1) * width));
        e.part_weights.push_back(weights.at(k));
        for (size_t j = 0; j < width; ++j)
          e.previous[j] += static_cast<double>(weights[k]) * part_rows[k * width + j];
      }
      for (size_t j = 0; j < shared.size(); ++j) e.previous[j] += shared[j];
    }
  }
  return rows;
}

// The counts of the engine's side a reference pass took, a line a kind.
inline void print_side_counts(const qwen4exp_ref::SideCounts& side) {
  const auto line = [](const char* kind, const qwen4exp_ref::SideCount& n,
                       double window = qwen4exp_ref::Forward::kSideWindow) {
    std::printf(
        "the engine's side of %s: %lld within %.2g of a midpoint, %lld taken the other way (widest %.3g), "
        "%lld apart outside it (nearest %.3g)\n",
        kind, static_cast<long long>(n.met), window, static_cast<long long>(n.taken), n.widest,
        static_cast<long long>(n.apart), n.nearest_apart);
  };
  line("the FP8 reads' codes", side.reads);
  line("the layer inputs' 8-bit codes and scales", side.inputs);
  line("the block outputs' 8-bit codes and scales", side.outputs);
  line("the fp16 cells", side.cells);
  line("the CPU pool's 8-bit codes and scales", side.pool);
  if (side.reader.met + side.reader.apart > 0)
    line("the prompt reader's 16-bit and 8-bit codes", side.reader, qwen4exp_ref::Forward::kReaderWindow);
  if (side.gdn_out.met + side.gdn_out.apart > 0)
    line("the prompt reader's GDN outputs' BF16 codes", side.gdn_out, qwen4exp_ref::Forward::kReaderWindow);
  if (side.gdn_state.met > 0)
    line("the BF16 rows the prompt reader writes into its GDN states", side.gdn_state,
         qwen4exp_ref::Forward::kReaderWindow);
  std::printf("the CPU pool's input codes off the card's q8_1 blocks: %lld (widest %.3g from a midpoint)\n",
              static_cast<long long>(side.pool_off_card), side.pool_off_widest);
}

// Lays the reads [begin, end) out per position from `side`'s next position on: windows of
// `per_window` reads each over the window's rows, the first read of each layer 0's (the first
// read's matrix); a window whose first row is at position `first` keeps `kept(first, rows)` of
// its rows (0: it does not lay out). False where the reads do not lay out so.
inline bool lay_out_windows(std::vector<models::qwen4exp::HcFp8Capture>& reads, size_t begin, size_t end,
                            size_t per_window, qwen4exp_ref::EngineSide& side,
                            const std::function<size_t(size_t first, size_t rows)>& kept) {
  bool whole = begin < end;
  for (size_t at = begin; whole && at < end; at += per_window) {
    const int32_t rows = reads[at].tokens;
    const size_t first = side.positions.size();
    const size_t keep = rows >= 1 ? kept(first, static_cast<size_t>(rows)) : 0;
    whole = keep >= 1 && keep <= static_cast<size_t>(rows) && at + per_window <= end &&
            reads[at].down == reads[begin].down;
    if (!whole) break;
    side.positions.resize(first + keep);
    for (size_t k = at; whole && k < at + per_window; ++k) {
      whole = reads[k].tokens == rows;
      std::vector<qwen4exp_ref::EngineRead> per_row = engine_reads(reads[k]);
      for (size_t t = 0; whole && t < keep; ++t) side.positions[first + t].push_back(std::move(per_row[t]));
    }
  }
  return whole;
}

// Row `row` of each of the reads [begin, end), one window's reads over its rows, as `side`'s next
// position: a batch window's row of one of its segments. False where a read has no such row.
inline bool lay_out_batch_row(std::vector<models::qwen4exp::HcFp8Capture>& reads, size_t begin, size_t end,
                              int32_t row, qwen4exp_ref::EngineSide& side) {
  std::vector<qwen4exp_ref::EngineRead> position;
  for (size_t k = begin; k < end; ++k) {
    if (row < 0 || row >= reads[k].tokens) return false;
    position.push_back(std::move(engine_reads(reads[k])[static_cast<size_t>(row)]));
  }
  side.positions.push_back(std::move(position));
  return begin < end;
}

// The reads of one window of `rows` rows read row by row (a dense pack's windows: each of its
// `per_row` reads once a row, the rows in turn) as `side`'s next `rows` positions. False where
// the reads do not lay out so.
inline bool lay_out_row_reads(std::vector<models::qwen4exp::HcFp8Capture>& reads, size_t per_row, size_t rows,
                              qwen4exp_ref::EngineSide& side) {
  if (rows < 1 || reads.size() != per_row * rows) return false;
  const size_t first = side.positions.size();
  side.positions.resize(first + rows);
  for (size_t k = 0; k < per_row; ++k)
    for (size_t r = 0; r < rows; ++r) {
      models::qwen4exp::HcFp8Capture& read = reads[k * rows + r];
      if (read.tokens != 1 || read.down != reads[k * rows].down) return false;
      side.positions[first + r].push_back(std::move(engine_reads(read).front()));
    }
  return true;
}

// One window of a run as its drafter saw it: its position, rows and the rows kept.
struct DraftedWindow {
  int64_t position = 0;
  int64_t rows = 0, kept = 0;
};

// The engine's side of a run's kept rows, position by position: each window's reads (the dense
// pack's windows read row by row, 9 reads a row: each layer's two and the output read) laid out
// over its rows, the first `kept` of them taken. False (with a failure added) where the reads do
// not lay out so.
inline bool kept_side(std::vector<models::qwen4exp::HcFp8Capture>& reads, const std::vector<DraftedWindow>& windows,
               qwen4exp_ref::EngineSide& side) {
  size_t at = 0;
  for (const DraftedWindow& w : windows) {
    const size_t count = static_cast<size_t>(9 * w.rows);
    if (w.position != static_cast<int64_t>(side.positions.size()) || w.kept < 1 || w.kept > w.rows ||
        at + count > reads.size()) {
      ADD_FAILURE() << "the window at " << w.position << " (" << w.kept << " of " << w.rows << " rows kept, "
                    << reads.size() - at << " reads left)";
      return false;
    }
    std::vector<models::qwen4exp::HcFp8Capture> own(reads.begin() + static_cast<std::ptrdiff_t>(at),
                                     reads.begin() + static_cast<std::ptrdiff_t>(at + count));
    qwen4exp_ref::EngineSide all;
    if (!lay_out_row_reads(own, 9, static_cast<size_t>(w.rows), all)) {
      ADD_FAILURE() << "the reads of the window at " << w.position << " do not lay out";
      return false;
    }
    for (int64_t i = 0; i < w.kept; ++i) side.positions.push_back(std::move(all.positions[static_cast<size_t>(i)]));
    at += count;
  }
  if (at != reads.size()) ADD_FAILURE() << reads.size() - at << " reads past the windows";
  return at == reads.size();
}

// A one-shot `trevik generate` run in this process with the engine's side of its windows: the
// FP8 reads of every window captured in order, and after the decode loop the cells of the
// session's one attention layer at every position the run read. A window's `reads_per_window`
// reads (every layer's two and the output read) each cover the window's rows: the fused reads of
// a pack with routed experts, which hand the layer inputs' q8_1 blocks too (a dense pack's
// windows read row by row and hand none). The prompt's windows keep every row. A run without a
// drafter, a lookup or an oracle drafts id 0 into a decode window's rows after its first; here
// none may be accepted (the run's report must say so), so each decode window keeps its first row
// only, the next window starts after it, and the cells of the rows dropped are written over.
struct SidedGenerate {
  int code = -1;
  std::string out, err;
  std::vector<int32_t> ids;
  qwen4exp_ref::EngineSide side;
};
inline SidedGenerate generate_with_side(models::qwen4exp::Options o, size_t reads_per_window) {
  namespace q = models::qwen4exp;
  namespace gen = models::qwen4exp::generate;
  SidedGenerate g;
  std::vector<int64_t> generated;
  int dispatched = -1;
  std::vector<float> cells;
  int64_t positions = 0;
  size_t attention_layers = 0;
  const gen::StageList chain = dispatch_then(generated, dispatched, [&](gen::Context& c) {
    const auto* s = static_cast<const q::NativeState*>(c.native_state);
    if (s == nullptr) return 1;
    // The positions the run read: the prompt's and every id's but the last.
    positions = static_cast<int64_t>(c.options->tokens.size() + generated.size()) - 1;
    attention_layers = s->qsa_layers.size();
    cells = session_attention_cells(*s, c.shape.kv_heads, c.shape.head_width, positions);
    return 0;
  });
  std::vector<q::HcFp8Capture> reads;
  q::hc_fp8_capture(&reads);
  testing::internal::CaptureStdout();
  const StagesRun r = run_stages(o, chain);
  g.out = testing::internal::GetCapturedStdout();
  q::hc_fp8_capture(nullptr);
  g.code = dispatched != 0 ? dispatched : r.code;
  g.err = r.err;
  g.ids.assign(generated.begin(), generated.end());
  if (g.code != 0) return g;
  EXPECT_EQ(qwen4exp_ref::output_ids(g.out), g.ids) << g.out;
  EXPECT_EQ(attention_layers, 1u) << "the cells are read of one attention layer";
  if (cells.empty() || positions <= 0) {
    ADD_FAILURE() << "the session's cells could not be read";
    g.code = 1;
    return g;
  }
  const auto half = static_cast<std::ptrdiff_t>(cells.size() / 2);
  g.side.keys.emplace_back(cells.begin(), cells.begin() + half);
  g.side.values.emplace_back(cells.begin() + half, cells.end());
  EXPECT_TRUE(o.drafter.empty() && o.suffix_draft == 0 && o.spec_oracle.empty()) << "a run with drafts of its own";
  const std::string report = g.out + g.err;
  if (report.find("drafts accepted 0 of") == std::string::npos) {
    ADD_FAILURE() << "the run accepted a draft: its windows' rows do not lay out one a position\n" << report;
    g.code = 1;
    return g;
  }
  const size_t prompt_rows = o.tokens.size() - 1;
  const bool whole = lay_out_windows(reads, 0, reads.size(), reads_per_window, g.side, [&](size_t first, size_t rows) {
    if (first >= prompt_rows) return size_t{1};
    return first + rows <= prompt_rows ? rows : size_t{0};
  });
  if (!whole || static_cast<int64_t>(g.side.positions.size()) != positions) {
    ADD_FAILURE() << reads.size() << " reads do not lay out as windows of " << reads_per_window << " reads over "
                  << positions << " positions";
    g.code = 1;
  }
  return g;
}

// The prompt reader's side of one read of a chunk (its layer steps' captures in order, two a
// layer) with `last` the rows it handed on (rows x hc x hidden), as the reference takes it.
inline qwen4exp_ref::Forward::ReaderSide reader_side_of(
    const std::vector<models::qwen4exp::PromptCapture>& captures, const std::vector<float>& last) {
  const auto bf16 = [](const std::vector<uint16_t>& codes) {
    std::vector<float> v(codes.size());
    for (size_t i = 0; i < codes.size(); ++i) v[i] = static_cast<float>(qwen4exp_ref::bf16_value(codes[i]));
    return v;
  };
  const auto half = [](const std::vector<uint16_t>& codes) {
    std::vector<float> v(codes.size());
    for (size_t i = 0; i < codes.size(); ++i) v[i] = static_cast<float>(qwen4exp_ref::half_value(codes[i]));
    return v;
  };
  qwen4exp_ref::Forward::ReaderSide side;
  for (const models::qwen4exp::PromptCapture& c : captures) {
    if (static_cast<size_t>(2 * c.layer + (c.ffn ? 1 : 0)) != side.sublayers.size()) {
      ADD_FAILURE() << "a capture of layer " << c.layer << " out of order";
      return {};
    }
    qwen4exp_ref::Forward::ReaderRows& r = side.sublayers.emplace_back();
    r.streams = bf16(c.streams);
    r.input = c.input;
    r.output = bf16(c.output);
    r.qkv = bf16(c.qkv);
    r.z = bf16(c.z);
    r.o = bf16(c.o);
    r.normed = half(c.normed);
    r.attended = half(c.attended);
    r.queries_keys = bf16(c.queries_keys);
    r.shared = bf16(c.shared);
    r.state = c.state;
  }
  side.last_streams = last;
  return side;
}

// The head's logits over the engine's head input at `count` positions from `first` on (the
// output read's q8_1 blocks times the head's rows, in double): the rows the engine's head makes,
// but for its float sums.
inline std::vector<std::vector<float>> head_rows_of(const qwen4exp_ref::Forward& f,
                                                    const qwen4exp_ref::EngineSide& side, size_t first,
                                                    size_t count) {
  const qwen4exp_ref::Matrix head = f.matrix("output.weight");
  const std::vector<float> w = head.all();
  const auto width = static_cast<size_t>(head.in());
  std::vector<std::vector<float>> rows;
  for (size_t p = first; p < first + count && p < side.positions.size(); ++p) {
    const std::vector<uint8_t>& q8 = side.positions[p].back().q8;
    if (q8.size() != width / 32 * 36) {
      ADD_FAILURE() << "the output read of position " << p << " handed no q8_1 blocks of the head input";
      return {};
    }
    std::vector<double> x(width, 0.0);
    for (size_t b = 0; b < width / 32; ++b) {
      const double d = qwen4exp_ref::half_value(static_cast<uint16_t>(q8[b * 36] | (q8[b * 36 + 1] << 8)));
      for (size_t i = 0; i < 32; ++i) x[b * 32 + i] = d * static_cast<int8_t>(q8[b * 36 + 4 + i]);
    }
    std::vector<float>& row = rows.emplace_back(static_cast<size_t>(head.out()));
    for (size_t v = 0; v < row.size(); ++v) {
      double sum = 0;
      for (size_t j = 0; j < width; ++j) sum += static_cast<double>(w[v * width + j]) * x[j];
      row[v] = static_cast<float>(sum);
    }
  }
  return rows;
}

// The session's stored key and value cells of positions 0 .. positions-1, per attention layer
// (fp16 cells only; a failure added otherwise): a layer's blocks of four cells, each head's
// four rows in turn.
inline bool stored_cells(model::ModelSession& s, int64_t positions, qwen4exp_ref::EngineSide& side) {
  std::vector<model::KvCells> layers;
  const model::Result r = s.read_cells(layers, positions);
  if (!r.ok()) {
    ADD_FAILURE() << r.message;
    return false;
  }
  for (const model::KvCells& c : layers) {
    if (c.layer != 0) {
      ADD_FAILURE() << "cells of storage form " << c.layer << ", not fp16";
      return false;
    }
    const uint64_t heads = c.word3, dim = c.word4;
    std::vector<double>* into[2] = {&side.keys.emplace_back(), &side.values.emplace_back()};
    for (size_t plane = 0; plane < 2; ++plane) {
      std::vector<uint16_t> raw(c.parts[plane].size() / 2);
      if (raw.size() < static_cast<uint64_t>(positions) * heads * dim ||
          !c.parts[plane].read(raw.data(), 0, raw.size() * 2)) {
        ADD_FAILURE() << "cells short of " << positions << " positions";
        return false;
      }
      into[plane]->resize(static_cast<size_t>(positions) * heads * dim);
      for (uint64_t p = 0; p < static_cast<uint64_t>(positions); ++p)
        for (uint64_t h = 0; h < heads; ++h)
          for (uint64_t d = 0; d < dim; ++d)
            (*into[plane])[(p * heads + h) * dim + d] =
                qwen4exp_ref::half_value(raw[((p / 4 * heads + h) * 4 + p % 4) * dim + d]);
    }
  }
  return true;
}

// What a served session's windows gave: the picks and logits of the rows from the prompt's last
// token on, and the engine's side of every position.
struct WindowedRows {
  std::vector<int32_t> picks;
  std::vector<std::vector<float>> rows;
  qwen4exp_ref::EngineSide side;
};

// `prompt` then greedy ids read in windows of `sizes` rows from position 0 on a served session of
// a dense pack, each window's rows kept: the logits (`vocab` of them) of each window's last row
// from the prompt's last token on (a window may hold that token and ones before it), the FP8
// reads of each window captured into `reads` (a dense pack's: 9 a row, read row by row) and the
// attention layer's cells read back after the last. False (with a failure added) where a window
// fails or its reads do not lay out.
inline bool read_in_windows(model::ModelSession& s, const std::vector<int32_t>& prompt,
                            const std::vector<int32_t>& sizes, int64_t vocab,
                            std::vector<models::qwen4exp::HcFp8Capture>& reads, WindowedRows& out) {
  std::vector<int32_t> ids = prompt;
  int64_t at = 0;
  for (const int32_t rows : sizes) {
    if (at + rows > static_cast<int64_t>(ids.size())) {
      ADD_FAILURE() << "a window of " << rows << " rows past the ids known at position " << at;
      return false;
    }
    std::vector<float> logits(static_cast<size_t>(vocab), 0.0f);
    std::vector<int32_t> picks(static_cast<size_t>(rows), -1);
    model::DecodeRequest w;
    w.tokens = ids.data() + at;
    w.count = rows;
    w.position = at;
    w.picks = picks.data();
    w.logits = logits.data();
    reads.clear();
    model::ModelSession* self = &s;
    model::Result r = s.decode_window(w);
    if (r.ok()) r = s.keep_rows(&self, &rows, 1);
    if (!r.ok()) {
      ADD_FAILURE() << r.message;
      return false;
    }
    if (!lay_out_row_reads(reads, 9, static_cast<size_t>(rows), out.side)) {
      ADD_FAILURE() << "the window at position " << at << ": " << reads.size() << " reads do not lay out";
      return false;
    }
    at += rows;
    if (at >= static_cast<int64_t>(prompt.size())) {
      out.picks.push_back(picks.back());
      out.rows.push_back(std::move(logits));
      if (at == static_cast<int64_t>(ids.size())) ids.push_back(picks.back());
    }
  }
  return stored_cells(s, at, out.side);
}

// The served rows `got` held to the reference `f` with the engine's side of their windows taken
// (expect_followed_rows over `vocab` logits a row at `bound`, `what` naming them), the side's
// counts printed.
inline void expect_served_rows_followed(const qwen4exp_ref::Forward& f, const std::vector<int32_t>& prompt,
                                        const WindowedRows& got, int64_t vocab, double bound,
                                        const std::string& what) {
  f.take_engine_side(&got.side);
  qwen4exp_ref::expect_followed_rows(f, prompt, got.picks, got.rows, vocab, bound, what);
  print_side_counts(f.side_counts());
  f.take_engine_side(nullptr);
}

// Whether the reference `f`, teacher-forced by `prompt` and the picks before each, picks another
// id than `picks` (rows of `vocab` logits) at one row at least: a part of the engine's pass that
// moves its picks, left out of `f`.
inline bool reference_picks_other(const qwen4exp_ref::Forward& f, const std::vector<int32_t>& prompt,
                                  const std::vector<int32_t>& picks, int64_t vocab) {
  if (picks.empty()) return false;
  std::vector<int32_t> forced = prompt;
  forced.insert(forced.end(), picks.begin(), picks.end() - 1);
  const std::vector<double> lg = f.logits(forced);
  for (size_t i = 0; i < picks.size(); ++i)
    if (qwen4exp_ref::top_two(lg.data() + (prompt.size() - 1 + i) * static_cast<size_t>(vocab), vocab).first !=
        picks[i])
      return true;
  return false;
}

// Greedy ids of the full-weight test pack held to the reference teacher-forced by them: each is
// the reference's largest logit at its row, or one of its two largest where they lie within 1e-2
// (the engine's fp32 sums, its FP8 hyper-connection read and its fast exponentials move these
// logits of order one by well under that).
inline void expect_reference(const std::vector<int32_t>& prompt, const std::vector<int32_t>& ids) {
  const qwen4exp_ref::Forward f(qwen4exp_full_description(), qwen4exp_ref::Shape{});
  qwen4exp_ref::expect_reference_ids(f, prompt, ids, 64, 1e-2);
}

// The reference's shape of the full-weight MoE test pack: its routed experts and picks a token.
inline qwen4exp_ref::Shape qwen4exp_full_moe_shape() {
  const Qwen4expPackSpec spec = qwen4exp_full_moe_spec();
  qwen4exp_ref::Shape s;
  s.experts = spec.experts;
  s.experts_used = spec.experts_used;
  return s;
}

}  // namespace trevik::test
