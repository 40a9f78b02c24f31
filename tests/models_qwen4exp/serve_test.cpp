// `trevik --serve` on the full-weight qwen4exp pack: the reference forward pass holds the served
// greedy ids; a prompt that
// continues the previous conversation, and a conversation parked for another and resumed,
// keep their ids. One pack for the binary; each engine start costs some seconds here.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "../support/engine_run.h"
#include "../support/pipe_client.h"
#include "../support/qwen4exp/forward_ref.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/checkpoint_transfer.h"
#include "model/serve_entry.h"
#include "model/session_args.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/run_engine.h"
#include "models/qwen4exp/serve/engine/draft_calibration.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "models/qwen4exp/start/load_stages.h"

#include "platform/trace_settings.h"
#include "tests/models_qwen4exp/full_pack_suite.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace serve_cases {
namespace {

class Serve : public FullPackSuite {
 protected:
  // The in-process serve start of the session tests: the full pack, drafts of 2 without the
  // suffix drafter.
  static models::qwen4exp::Options in_process_options() {
    models::qwen4exp::Options o;
    o.model = pack_;
    o.tokens = {1};
    o.spec = 2;
    o.spec_given = true;
    o.suffix_draft = 0;
    o.serve = true;
    return o;
  }

  static std::string ids_text(const std::vector<int32_t>& ids) {
    std::string s;
    for (int32_t t : ids) s += (s.empty() ? "" : ",") + std::to_string(t);
    return s;
  }

  // The ids of `trevik generate`'s "output  :" line.
  static std::vector<int32_t> generated(const std::vector<int32_t>& prompt, int32_t n, std::string& log) {
    const RunResult r = run_program({TREVIK_ENGINE_BIN, "--model", pack_, "--tokens", ids_text(prompt), "--max-new",
                                     std::to_string(n), "--spec", "2", "--suffix-draft", "0"},
                                    tree_->path());
    log = r.err + r.out;
    std::vector<int32_t> ids;
    if (r.code != 0) return ids;
    const size_t at = r.out.find("output  :");
    if (at == std::string::npos) return ids;
    std::istringstream line(r.out.substr(at + 9, r.out.find('\n', at) - at - 9));
    for (int32_t v; line >> v;) ids.push_back(v);
    return ids;
  }

};

// One served request: its T ids and its DONE (or ERR) line.
struct Reply {
  std::vector<int32_t> ids;
  std::string end;
  int64_t reused = -1;    // REUSED: the prompt tokens not read again
  bool restored = false;  // a CONV line reported a restored conversation
  std::string lines;      // every line of the reply
};

Reply request(PipeClient& engine, const std::string& line) {
  Reply r;
  engine.send(line + "\n");
  std::string got;
  while (engine.read_line(got, 60000)) {
    r.lines += got + "\n";
    if (got.rfind("T ", 0) == 0) r.ids.push_back(std::stoi(got.substr(2)));
    if (got.rfind("REUSED ", 0) == 0) r.reused = std::stoll(got.substr(7));
    if (got.rfind("CONV ", 0) == 0 && got.find(" restored=") != std::string::npos) r.restored = true;
    if (got.rfind("DONE", 0) == 0 || got.rfind("ERR", 0) == 0) {
      r.end = got;
      break;
    }
  }
  return r;
}

// One started engine: the served ids of a prompt are the reference's (generate's ids are held to
// the same reference by the full pack's generate tests); the start prints the serve settings
// line. A prompt that continues the conversation
// reads from its kept prefix and gives the ids a fresh read gives (the generated third id, then
// one the reference holds); a second conversation parks the first, and the first, resumed from
// the conversation cache, goes on with the same ids. Both prompts at once on the two slots
// (BGEN, batch windows) give each slot's solo ids.
TEST_F(Serve, GreedyGenGivesTheReferencesIds) {
  const models::qwen4exp::Options options = full_generate_options(pack_);
  // Prompts of two tokens: each prompt row a request reads costs about a window's share of the
  // test, and what the requests show comes after them.
  const std::vector<int32_t> prompt = {7, 22};
  // The pack names no end-of-text id: one past the vocabulary, which no draw gives.
  const int32_t eos = 64;
  PipeClient engine;
  ASSERT_TRUE(engine.start({TREVIK_ENGINE_BIN, "--serve", "--model", pack_, "--spec", "2", "--suffix-draft", "0",
                            "--eos-ids", std::to_string(eos), "--prompt-cache", "4", "--conversation-cache-mib", "64",
                            "--max-running", "2", "--exp", "concur9_logit_hash=1"},
                           tree_->path("serve.err")));
  const std::vector<std::string> head = engine.read_through("READY", 60000);
  ASSERT_FALSE(head.empty()) << engine.err();
  ASSERT_EQ(head.back().rfind("READY", 0), 0u) << engine.err();
  bool settings = false;
  for (const std::string& l : head)
    settings = settings || (l.find(" kv=") != std::string::npos && l.find(" spec=2 ") != std::string::npos &&
                            l.find(" ram_experts_mib=0 ") != std::string::npos);
  EXPECT_TRUE(settings) << engine.err();
  // The start's spill record: nothing of this pack spills.
  EXPECT_NE(std::find(head.begin(), head.end(), "INFO spill_experts=0 spill_total=0 spill_bytes=0"), head.end())
      << engine.err();

  const Reply first = request(engine, "GEN " + std::to_string(options.max_new) + " " + ids_text(prompt));
  ASSERT_EQ(first.end.rfind("DONE", 0), 0u) << first.end << engine.err();
  // The first GEN's ids, held to the reference below with the continuation's.
  const std::vector<int32_t> want = first.ids;
  ASSERT_EQ(want.size(), 3u) << first.lines;

  // The continuation: the prompt and the first two ids.
  std::vector<int32_t> longer = prompt;
  longer.insert(longer.end(), want.begin(), want.begin() + 2);
  const Reply second = request(engine, "GEN 2 " + ids_text(longer));
  ASSERT_EQ(second.end.rfind("DONE", 0), 0u) << second.end << engine.err();
  EXPECT_NE(second.reused, 0) << "the kept prefix was not reused";
  ASSERT_EQ(second.ids.size(), 2u);
  EXPECT_EQ(second.ids[0], want[2]);

  // Another conversation parks the first one.
  const Reply other = request(engine, "GEN 3 1,2");
  ASSERT_EQ(other.end.rfind("DONE", 0), 0u) << other.end << engine.err();
  ASSERT_EQ(other.ids.size(), 3u) << other.lines;

  // The first resumed: its next id is the one it gave before it was parked.
  std::vector<int32_t> resumed = longer;
  resumed.push_back(want[2]);
  const Reply back = request(engine, "GEN 1 " + ids_text(resumed));
  ASSERT_EQ(back.end.rfind("DONE", 0), 0u) << back.end << engine.err();
  EXPECT_TRUE(back.restored) << "the parked conversation was not restored";
  EXPECT_GT(back.reused, 0);
  EXPECT_EQ(back.ids, std::vector<int32_t>{second.ids[1]});

  // Both prompts at once on the two slots, in batch windows: each slot gives its solo ids. A
  // request's own T lines come before its DONE; the slot's later ids are its BT lines. Slot 1
  // runs its prompt alone first: its rows' logit hashes (the LH lines) are the same beside slot 0.
  std::string got;
  engine.send("BGEN 1 1 1,2\n");
  while (engine.read_line(got, 60000) && got.rfind("BDONE ", 0) != 0) ASSERT_NE(got.rfind("ERR", 0), 0u) << got;
  engine.send("BGEN 0 3 " + ids_text(prompt) + "\nBGEN 1 3 1,2\n");
  std::vector<int32_t> slot_ids[2];
  int dones = 0, bdones = 0;
  while (bdones < 2 && engine.read_line(got, 60000)) {
    if (got.rfind("T ", 0) == 0 && dones < 2) slot_ids[dones].push_back(std::stoi(got.substr(2)));
    if (got.rfind("DONE", 0) == 0) ++dones;
    if (got.rfind("BT ", 0) == 0) {
      std::istringstream bt(got.substr(3));
      int slot = -1;
      bt >> slot;
      ASSERT_TRUE(slot == 0 || slot == 1) << got;
      for (int32_t v; bt >> v;) slot_ids[slot].push_back(v);
    }
    if (got.rfind("BDONE ", 0) == 0) ++bdones;
    ASSERT_NE(got.rfind("ERR", 0), 0u) << got << engine.err();
  }
  EXPECT_EQ(slot_ids[0], want);
  EXPECT_EQ(slot_ids[1], other.ids);
  engine.send("QUIT\n");
  engine.close_input();
  EXPECT_EQ(engine.wait(60000), 0) << engine.err();
  // Slot 1's LH lines: one hash a position, whichever window held it.
  std::map<long long, std::set<std::string>> hashes;
  std::map<long long, int> seen;
  std::istringstream err(engine.err());
  for (std::string l; std::getline(err, l);) {
    if (l.rfind("LH 1 ", 0) != 0) continue;
    std::istringstream f(l.substr(5));
    long long pos = -1;
    std::string h;
    f >> pos >> h;
    hashes[pos].insert(h);
    ++seen[pos];
  }
  int twice = 0;
  for (const auto& [pos, set] : hashes) {
    EXPECT_EQ(set.size(), 1u) << "position " << pos;
    twice += seen[pos] >= 2 ? 1 : 0;
  }
  EXPECT_GE(twice, 1) << "no position of slot 1 was hashed alone and beside slot 0";

  // The reference holds the generated ids and the continuation's, and the other prompt's.
  std::vector<int32_t> all = want;
  all.push_back(second.ids[1]);
  expect_reference(prompt, all);
  expect_reference({1, 2}, other.ids);
}

// The sessions as the serve runtime receives them, driven in process through the serve entry:
// a prompt chunk and a window give the reference's id; the window's refusals, the kept-row and
// logits checks, the bias, the running-state header (marks, the short header refused), the
// history marks, a cells image of another layout refused.
int session_face(const model::ModelAdapter& adapter, model::LoadedSessions& loaded, const std::vector<int32_t>& prompt,
                 int32_t& pick, int32_t& biased) {
  namespace qs = models::qwen4exp::serve;
  EXPECT_STREQ(adapter.name(), "qwen4exp");
  EXPECT_EQ(loaded.model->info().arch, "qwen4exp");
  model::LoadPlan plan;
  model::SessionList none;
  EXPECT_EQ(loaded.model->plan({}, plan, none).message, "qwen4exp starts through its own load");
  EXPECT_EQ(loaded.sessions.size(), 1u);
  auto* s = dynamic_cast<qs::QfnSession*>(loaded.sessions.front().get());
  if (s == nullptr) {
    ADD_FAILURE() << "not a qwen4exp session";
    return 1;
  }
  EXPECT_EQ(s->batch_rows(), 0);
  EXPECT_EQ(s->window_rows(), 1);  // no drafter
  EXPECT_EQ(s->adaptive_draft(nullptr, 0), 1);
  const std::string line = s->settings_line();
  EXPECT_EQ(line.rfind("kv=", 0), 0u) << line;
  EXPECT_NE(line.find(" spec=2 mtp_max=0 lookup=0 "), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" vram_elastic=0 ram_experts_mib=0 ")) << line;
  // Windows outside 1..8 rows.
  int32_t out[9] = {};
  for (const int32_t rows : {0, 9}) {
    model::DecodeRequest w;
    w.tokens = out;
    w.count = rows;
    w.picks = out;
    const model::Result r = s->decode_window(w);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.message, "a window of " + std::to_string(rows) + " rows");
  }
  // The prompt but its last token, then the window of the last token.
  model::PrefillRequest chunk;
  chunk.ids = prompt.data();
  chunk.count = 3;
  chunk.start = 0;
  chunk.remaining = 3;
  int64_t progress = 0;
  chunk.on_rows = [&](int64_t done) { progress = done; };
  const model::Result read = s->prefill_chunk(chunk);
  EXPECT_TRUE(read.ok()) << read.message;
  EXPECT_EQ(progress, 3);
  // A window whose penalty histories cannot be staged (rows x history above 1,048,576) is
  // refused before any GPU work: at position 0 the slot is not zeroed, and the next window
  // still gives the reference's id.
  const int32_t seen = 7;
  model::DecodeRequest too_long;
  too_long.tokens = prompt.data();
  too_long.count = 1;
  too_long.position = 0;
  too_long.picks = out;
  too_long.history = &seen;
  too_long.history_count = static_cast<int32_t>(qs::kPenaltyEntries) + 1;
  EXPECT_EQ(s->decode_window(too_long).message, "the penalty histories could not be staged");
  std::vector<float> logits(64, 0.0f);
  model::DecodeRequest w;
  w.tokens = &prompt[3];
  w.count = 1;
  w.position = 3;
  w.last_pick = &pick;
  w.logits = logits.data();
  const model::Result ran = s->decode_window(w);
  EXPECT_TRUE(ran.ok()) << ran.message;
  EXPECT_EQ(std::max_element(logits.begin(), logits.end()) - logits.begin(), pick);
  EXPECT_EQ(s->copy_logits(1, logits.data()).message, "qwen4exp: the logits read failed");
  std::vector<model::TokenLogprob> rows(model::kLogprobPairs);
  EXPECT_TRUE(s->row_logprobs(0, 1, &pick, 2, rows.data()).ok());
  EXPECT_EQ(rows[0].id, pick);
  EXPECT_EQ(rows[1].id, pick);  // the likeliest alternative is the greedy pick
  EXPECT_EQ(s->row_logprobs(0, 2, &pick, 2, rows.data()).message,
            "qwen4exp: logprobs of rows outside the slot's window");
  int32_t drawn = -1;
  std::vector<float> zero(64, 0.0f);
  EXPECT_EQ(s->resample_row(1, zero.data(), &drawn).message, "qwen4exp: a draw outside the slot's window");
  model::ModelSession* self = s;
  for (const int32_t bad : {0, 2}) {
    EXPECT_EQ(s->keep_rows(&self, &bad, 1).message, "qwen4exp: a kept row count out of range") << bad;
  }
  const int32_t one = 1;
  EXPECT_TRUE(s->keep_rows(&self, &one, 1).ok());
  // The running state: its header carries the last two tokens; the regions and the header
  // make up state_bytes.
  core::RunningStateRegions regions;
  EXPECT_TRUE(s->checkpoint(4, true, regions).ok());
  EXPECT_EQ(regions.leading.size(), qs::kStateHeaderBytes);
  qs::StateHeader h;
  std::string error;
  EXPECT_TRUE(qs::read_state_header(regions.leading, h, error)) << error;
  EXPECT_EQ(h.before_last, 41);
  EXPECT_EQ(h.last, 30);
  EXPECT_EQ(static_cast<uint64_t>(s->state_bytes()), qs::kStateHeaderBytes + regions.device_bytes());
  EXPECT_GT(regions.device_bytes(), 0u);
  // A short header is refused before anything is read.
  core::StateBytes little;
  little.resize(100);
  EXPECT_EQ(s->restore(4, little).message, "running state: a header of 100 bytes");
  // The history marks.
  const int32_t last[2] = {5, 9};
  for (int64_t n : {2, 1, 0}) {
    EXPECT_TRUE(s->set_history(last + 2 - n, n).ok());
    EXPECT_TRUE(s->checkpoint(4, true, regions).ok());
    EXPECT_TRUE(qs::read_state_header(regions.leading, h, error));
    EXPECT_EQ(h.before_last, n >= 2 ? 5 : -1) << n;
    EXPECT_EQ(h.last, n >= 1 ? 9 : -1) << n;
  }
  // Cells: one record a attention layer; an image with one record fewer is refused.
  std::vector<model::KvCells> cells;
  EXPECT_TRUE(s->read_cells(cells, 4).ok());
  EXPECT_EQ(cells.size(), 1u);  // one attention layer
  EXPECT_EQ(static_cast<int64_t>(s->cells_bytes(4)) > 0, true);
  std::vector<model::KvCells> fewer;
  EXPECT_EQ(s->write_cells(fewer, 4).message, "cells of another layout");
  EXPECT_TRUE(s->write_cells(cells, 4).ok());
  // A bias that lifts one id far above the others draws it; a null bias clears it.
  std::vector<float> bias(64, 0.0f);
  const int32_t lifted = pick == 5 ? 6 : 5;
  bias[static_cast<size_t>(lifted)] = 1e4f;
  EXPECT_TRUE(s->set_logit_bias(bias.data()).ok());
  w.tokens = &pick;
  w.position = 4;
  w.last_pick = &biased;
  w.logits = nullptr;
  EXPECT_TRUE(s->decode_window(w).ok());
  EXPECT_TRUE(s->set_logit_bias(nullptr).ok());
  return 0;
}

// A prompt chunk longer than --short-read goes through the prompt reader into the slot: read in
// one chunk, in chunks of --prefill, and from a kept prefix (in a prompt card's buffers), the window of the prompt's last token
// gives the reference's id each time (the window read of the same prompt is held to the same
// reference in the session face above). The reader's statistics lines show the chunks; a read
// whose request is cancelled before its first chunk reports success without reading (a chunk of
// exactly --short-read tokens keeps the decode windows: the session face's). The engine keeps one reader from read to
// read: a read of another chunk or into other buffers lays it out again, the rest of a prompt
// read into the same buffers reads on its layout, and freeing the buffers drops the layout.
int long_chunk_reads(model::LoadedSessions& loaded, models::qwen4exp::Options& o, const std::vector<int32_t>& prompt,
                     std::vector<int32_t>& picks) {
  namespace q = models::qwen4exp;
  namespace qs = models::qwen4exp::serve;
  auto* s = dynamic_cast<qs::QfnSession*>(loaded.sessions.front().get());
  if (s == nullptr) {
    ADD_FAILURE() << "not a qwen4exp session";
    return 1;
  }
  const auto read = [&](int64_t start, int64_t count, bool cancel) {
    model::PrefillRequest chunk;
    chunk.ids = prompt.data() + start;
    chunk.count = static_cast<int32_t>(count);
    chunk.start = start;
    chunk.remaining = static_cast<int32_t>(count);
    int64_t progress = 0;
    chunk.on_rows = [&](int64_t done) { progress = done; };
    if (cancel) chunk.stop_now = [] { return true; };
    const model::Result r = s->prefill_chunk(chunk);
    EXPECT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(progress, cancel ? 0 : count) << start;
  };
  const auto last_window = [&]() { picks.push_back(served_row_kept(s, &prompt[8], 8)); };
  // The engine's reader is laid out by a read whose chunk or buffers differ from the layout it
  // holds, and reads on that layout otherwise.
  const int64_t& layouts = s->engine->reader_layouts;
  const int64_t before = layouts;
  o.prefill_chunk = 8;  // one chunk
  read(0, 8, false);
  last_window();
  EXPECT_EQ(layouts - before, 1);
  o.prefill_chunk = 4;  // two chunks
  read(0, 8, false);
  last_window();
  EXPECT_EQ(layouts - before, 2);
  read(0, 8, true);
  EXPECT_EQ(layouts - before, 2);
  // A prompt card of the main cache with room beside it: a prefix read keeps its buffers in
  // memory of its own of exactly the measured bytes (the reader refuses a block it does not
  // fit); the rest, read from the prefix in the same chunk, reuses them (the pattern written over
  // them is overwritten by the read) and the settling prompt frees them.
  qs::QfnEngine& engine = *s->engine;
  if (engine.refs.cache == nullptr) {
    ADD_FAILURE() << "no expert cache";
    return 1;
  }
  qs::PromptCard card;
  card.cache = engine.refs.cache;
  card.lent_first = 0;
  card.layer_end = engine.refs.shape.layers;
  card.chunk_bytes = [&engine](int64_t tokens) {
    return q::prefill_chunk_bytes(engine.refs.shape, *engine.refs.main_state, tokens);
  };
  engine.prompt_cards.push_back(card);
  // Reads are laid out for their length rounded up to 256 tokens, at most the chunk: 8 here.
  const uint64_t need = q::prefill_chunk_bytes(engine.refs.shape, *engine.refs.main_state, 8);
  o.prefill_chunk = 8;
  read(0, 4, false);
  qs::PromptCard& laid = engine.prompt_cards.front();
  EXPECT_TRUE(laid.laid_own);
  EXPECT_EQ(laid.own_bytes, need);
  void* const own = laid.own_buffer;
  EXPECT_NE(own, nullptr);
  if (own == nullptr) return 1;
  EXPECT_EQ(cudaMemset(own, 0xA5, need), cudaSuccess);
  EXPECT_EQ(layouts - before, 3);
  read(4, 4, false);
  // The rest reads on the reader's layout in the same buffer.
  EXPECT_EQ(layouts - before, 3);
  EXPECT_EQ(laid.own_buffer, own);
  std::vector<uint8_t> after(need);
  EXPECT_EQ(cudaMemcpy(after.data(), own, need, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](uint8_t v) { return v != 0xA5; }))
      << "the read left its own buffer untouched";
  last_window();
  s->warm_up();
  EXPECT_EQ(engine.prompt_cards.front().own_buffer, nullptr);
  // The freed buffer held the reader's layout: the next read lays it out again.
  EXPECT_FALSE(engine.reader.laid);
  engine.prompt_cards.clear();
  return 0;
}

// One start for the two: the session face first (its chunk of three tokens, --short-read here,
// reads through windows as it would at the default: no reader line counts 3 tokens), then the
// long chunks from position 0.
TEST_F(Serve, TheSessionFaceAndALongChunkThroughThePromptReader) {
  namespace q = models::qwen4exp;
  q::Options o = in_process_options();
  o.short_read = 3;  // low, so that the cheap test chunks take the prompt reader
  const std::vector<int32_t> face_prompt = {7, 22, 41, 30};
  const std::vector<int32_t> prompt = {7, 22, 41, 30, 12, 3, 55, 18, 9};
  bool reached = false;
  int32_t pick = -1, biased = -1;
  std::vector<int32_t> picks;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter& adapter,
                             model::LoadedSessions& loaded) -> int {
    reached = true;
    const int face = session_face(adapter, loaded, face_prompt, pick, biased);
    return face != 0 ? face : long_chunk_reads(loaded, o, prompt, picks);
  });
  const auto [code, err] = test::run_family_in_process(o);
  ASSERT_EQ(code, 0) << err;
  ASSERT_TRUE(reached) << err;
  expect_reference(face_prompt, {pick});
  EXPECT_EQ(biased, pick == 5 ? 6 : 5);
  ASSERT_EQ(picks.size(), 3u) << err;
  const auto count = [&err](const std::string& text) {
    size_t n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("prefill 8 tokens in 1 chunks"), 1u) << err;
  EXPECT_EQ(count("a read keeps its buffers in"), 1u) << err;
  EXPECT_EQ(count("prefill 8 tokens in 2 chunks"), 1u) << err;
  EXPECT_EQ(count("prefill 4 tokens in 1 chunks"), 2u) << err;
  EXPECT_EQ(count("prefill 3 tokens"), 0u) << err;
  // The reference's row after the prompt depends on the prompt alone: a pick equal to the first
  // is held by the first's check.
  expect_reference(prompt, {picks[0]});
  for (const int32_t again : {picks[1], picks[2]})
    if (again != picks[0]) expect_reference(prompt, {again});
  EXPECT_EQ(picks[1], picks[0]);
  EXPECT_EQ(picks[2], picks[0]);
}

// The engine's switches from the --exp settings: a value other than 0 (NaN too) turns one on;
// mtp_skip and mtp_top1 count only with mtp_rule.
TEST(ServeRules, Tunables) {
  namespace qs = models::qwen4exp::serve;
  struct Case {
    std::map<std::string, double> set;
    bool hash, rule, skip, top1, batch_check = false;
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {{}, false, false, false, false},
      {{{"concur9_logit_hash", 1}}, true, false, false, false},
      {{{"concur9_logit_hash", nan}}, true, false, false, false},
      {{{"concur9_logit_hash", 0}}, false, false, false, false},
      {{{"mtp_skip", 1}, {"mtp_top1", 1}}, false, false, false, false},
      {{{"mtp_rule", 1}, {"mtp_skip", 1}}, false, true, true, false},
      {{{"mtp_rule", -2}, {"mtp_top1", 0.5}}, false, true, false, true},
      {{{"dflash2_batch_check", 1}}, false, false, false, false, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const qs::EngineTunables t = qs::engine_tunables([&](const char* name, double fallback) {
      const auto it = c.set.find(name);
      return it == c.set.end() ? fallback : it->second;
    });
    EXPECT_EQ(t.logit_hash, c.hash) << i;
    EXPECT_EQ(t.mtp_rule, c.rule) << i;
    EXPECT_EQ(t.mtp_skip, c.skip) << i;
    EXPECT_EQ(t.mtp_top1, c.top1) << i;
    EXPECT_EQ(t.dflash2_batch_check, c.batch_check) << i;
  }
}

// The solo session's drafted windows with each drafter are checked in the start of that drafter's
// batch drafts (serve_batch_test).

// A batch window's penalty table: as wide as the longest history a window carries, each row's
// history right-aligned after -1, a window without one all -1; none without any history, and a
// refusal when the rows would not fit the stage.
TEST(ServeRules, BatchPenaltyHistories) {
  namespace qs = models::qwen4exp::serve;
  const int32_t ids[2] = {5, 6};
  const int32_t a[8] = {1, 2, 3, 4, 11, 12, 13, 14}, b[2] = {7, 8};
  model::DecodeRequest w[3];
  for (model::DecodeRequest& r : w) r.tokens = ids;
  w[0].count = 2, w[0].history = a, w[0].history_count = 4;
  w[1].count = 1;  // no history
  w[2].count = 2, w[2].history = b, w[2].history_count = 1;
  std::vector<int32_t> table(qs::kPenaltyEntries, 99);
  ASSERT_EQ(qs::compose_batch_histories(w, 3, table), 4);
  EXPECT_EQ(std::vector<int32_t>(table.begin(), table.begin() + 20),
            (std::vector<int32_t>{1, 2, 3, 4, 11, 12, 13, 14, -1, -1, -1, -1, -1, -1, -1, 7, -1, -1, -1, 8}));
  EXPECT_EQ(table[20], 99) << "past the window's rows";
  EXPECT_EQ(qs::compose_batch_histories(&w[1], 1, table), 0);
  std::vector<int32_t> small(19, 99);
  EXPECT_EQ(qs::compose_batch_histories(w, 3, small), -1);
  EXPECT_EQ(small, std::vector<int32_t>(19, 99));
}

// A window counts as drafted (its acceptance moves the draft-length scale) only when its rows
// after the first are the first drafts the drafter gave: a prompt's rows, other ids, or more
// rows than drafts are not.
TEST(ServeRules, DraftedWindows) {
  namespace qs = models::qwen4exp::serve;
  const int32_t drafts[3] = {7, 9, 11};
  struct Case {
    std::vector<int32_t> window;
    int32_t count;
    bool want;
  };
  const std::vector<Case> cases = {
      {{5, 7, 9}, 3, true}, {{5, 7}, 3, true},  {{5, 7, 9, 11}, 3, true}, {{5, 7, 9, 11, 13}, 3, false},
      {{5, 7, 8}, 3, false}, {{5, 9}, 3, false}, {{5}, 3, false},          {{5, 7}, 0, false}};
  for (const Case& c : cases)
    EXPECT_EQ(qs::window_drafted(c.window.data(), static_cast<int32_t>(c.window.size()), drafts, c.count), c.want)
        << c.window.size() << " rows, " << c.count << " drafts";
  const int32_t two[2] = {5, 7};
  EXPECT_FALSE(qs::window_drafted(two, 2, nullptr, 3));
}

// The warm-up prompts, the batch row counts captured at the start, the graph rows, the rows a
// batch asks for and the VRAM request's reserve.
TEST(ServeRules, StartAndBatchRules) {
  namespace qs = models::qwen4exp::serve;
  // The warm-up ids begin 3300, 2626, 1642 on every run and stay in 1000..4999.
  const std::vector<int32_t> ids = qs::warm_up_ids(1000);
  ASSERT_EQ(ids.size(), 1000u);
  EXPECT_EQ(std::vector<int32_t>(ids.begin(), ids.begin() + 3), (std::vector<int32_t>{3300, 2626, 1642}));
  EXPECT_EQ(qs::warm_up_ids(3), std::vector<int32_t>(ids.begin(), ids.begin() + 3));
  EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [](int32_t v) { return v >= 1000 && v <= 4999; }));
  EXPECT_EQ(qs::warm_up_lengths(1000, 8192), (std::pair<int64_t, int64_t>{998, 998}));
  EXPECT_EQ(qs::warm_up_lengths(32768, 512), (std::pair<int64_t, int64_t>{513, 513}));
  EXPECT_EQ(qs::warm_up_lengths(32768, 4096), (std::pair<int64_t, int64_t>{4097, 2305}));
  // A capacity of 100 captures 1..64, 80 and 96, which covers it; 70 stops at 64, which does too;
  // 200 stops at 192, which does not (193..199 are not multiples of 16 and 200 is missing).
  std::vector<int32_t> want;
  for (int32_t i = 1; i <= 64; ++i) want.push_back(i);
  want.push_back(80);
  want.push_back(96);
  EXPECT_EQ(qs::start_batch_row_counts(100), want);
  EXPECT_TRUE(qs::batch_counts_cover(96, 100));
  EXPECT_TRUE(qs::batch_counts_cover(64, 70));
  EXPECT_TRUE(qs::batch_counts_cover(8, 8));
  EXPECT_FALSE(qs::batch_counts_cover(6, 8));
  EXPECT_EQ(qs::start_batch_row_counts(200).back(), 192);
  EXPECT_TRUE(qs::batch_counts_cover(192, 200));
  EXPECT_FALSE(qs::batch_counts_cover(192, 208));
  struct Rows {
    int32_t n;
    bool all;
    int32_t want;
  };
  for (const Rows& r : std::vector<Rows>{{80, true, 80}, {79, true, 64}, {64, true, 64}, {79, false, 79}, {3, true, 3}})
    EXPECT_EQ(qs::graph_rows_for(r.n, r.all), r.want) << r.n;
  struct ForSlots {
    int32_t slots, rows;
    bool zero, draft;
    int32_t spec, want;
  };
  for (const ForSlots& f : std::vector<ForSlots>{{3, 64, false, false, 1, 12},
                                                 {20, 64, false, false, 1, 20},
                                                 {90, 64, false, false, 1, 64},
                                                 {5, 0, true, false, 1, 0},
                                                 {3, 16, true, false, 1, 16},
                                                 {40, 16, true, false, 1, 32},
                                                 {10, 16, true, true, 4, 32},
                                                 {7, 16, true, true, 4, 16}})
    EXPECT_EQ(qs::batch_rows_for_slots(f.slots, f.rows, f.zero, 0, f.draft, f.spec), f.want)
        << f.slots << " " << f.rows << " " << f.zero;
  // The VRAM request's reserve.
  struct Vram {
    const char* text;
    int64_t want;  // -1: refused with `error`
    const char* error;
  };
  const std::string small =
      "VRAM: a reserve below 256 MiB is too small for what is allocated after loading; the smallest safe value is 256";
  for (const Vram& v : std::vector<Vram>{{"VRAM", 2048, ""},
                                         {"VRAM   ", 2048, ""},
                                         {"VRAM 4096", 4096, ""},
                                         {"VRAM 256", 256, ""},
                                         {"VRAM 255", -1, small.c_str()},
                                         {"VRAM -4", -1, "expected: VRAM [reserve_mib]"},
                                         {"VRAM lots", -1, "expected: VRAM [reserve_mib]"},
                                         {"VRAM 12 more", -1, "expected: VRAM [reserve_mib]"},
                                         {"VRAM 99999999999999", int64_t{1} << 30, ""},
                                         {"VRAM 99999999999999999999999", int64_t{1} << 30, ""}}) {
    int64_t r = -1;
    std::string error;
    const bool ok = qs::vram_request_reserve(v.text, 2048, r, error);
    EXPECT_EQ(ok, v.want >= 0) << v.text;
    if (ok) EXPECT_EQ(r, v.want) << v.text;
    else EXPECT_EQ(error, v.error) << v.text;
  }
  int64_t r = -1;
  std::string error;
  EXPECT_FALSE(qs::vram_request_reserve("VRAM", 100, r, error));  // the default is checked too
  EXPECT_EQ(error, small);
}

// Window rows, the window capacity, the draft length rule and the running-state header.
TEST(ServeRules, Tables) {
  namespace qs = models::qwen4exp::serve;
  for (int32_t rows = -1; rows <= 10; ++rows)
    EXPECT_EQ(qs::window_rows_error(rows), rows >= 1 && rows <= 8 ? "" : "a window of " + std::to_string(rows) + " rows");
  struct Capacity {
    int32_t sized, spec, running, want;
  };
  for (const Capacity& c : std::vector<Capacity>{{0, 0, 0, 2}, {0, 1, 0, 2}, {0, 4, 0, 4}, {0, 2, 1, 8},
                                                 {0, 2, 40, 256}, {12, 2, 64, 12}, {0, 300, 0, 300}, {0, 2, -3, 2}})
    EXPECT_EQ(qs::QfnEngine::window_capacity(c.sized, c.spec, c.running), c.want) << c.sized << " " << c.spec << " " << c.running;
  // The chance bands of the two tables.
  struct Chance {
    float p, mtp, dflash;
  };
  for (const Chance& c : std::vector<Chance>{{0.1f, 0.12f, 0.12f}, {0.3f, 0.26f, 0.32f}, {0.6f, 0.43f, 0.5f},
                                             {0.75f, 0.51f, 0.64f}, {0.85f, 0.59f, 0.75f}, {0.92f, 0.66f, 0.85f},
                                             {0.97f, 0.79f, 0.93f}, {0.995f, 0.96f, 0.99f}}) {
    EXPECT_FLOAT_EQ(qs::draft_chance(c.p, 0), c.mtp) << c.p;
    EXPECT_FLOAT_EQ(qs::draft_chance(c.p, 1), c.dflash) << c.p;
  }
  const float sure[3] = {0.995f, 0.995f, 0.995f};
  EXPECT_EQ(qs::draft_window_length(sure, 0, 4, 0.5f, 0), 1);   // no drafts
  EXPECT_EQ(qs::draft_window_length(sure, 3, 4, 0.9f, 0), 3);   // 0.96, 0.9216 kept; 0.885 not
  EXPECT_EQ(qs::draft_window_length(sure, 3, 4, 0.95f, 0), 2);  // 0.96 kept; 0.9216 not
  EXPECT_EQ(qs::draft_window_length(sure, 3, 4, 0.95f, 1), 4);  // 0.99, 0.98, 0.97 kept
  EXPECT_EQ(qs::draft_window_length(sure, 3, 2, 0.1f, 1), 2);   // at most the longest window
  // The header: marks back, the span count clamped, a short one refused.
  const std::vector<uint8_t> header = qs::state_header(5, 9);
  ASSERT_EQ(header.size(), 4108u);
  qs::StateHeader h;
  std::string error;
  EXPECT_TRUE(qs::read_state_header(header, h, error));
  EXPECT_EQ(h.before_last, 5);
  EXPECT_EQ(h.last, 9);
  EXPECT_EQ(h.spans, 0);
  for (const int32_t spans : {300, -4, 7}) {
    std::vector<uint8_t> b = header;
    std::memcpy(b.data() + 8, &spans, 4);
    EXPECT_TRUE(qs::read_state_header(b, h, error));
    EXPECT_EQ(h.spans, std::clamp(spans, 0, 256));
  }
  for (const size_t n : {size_t{0}, size_t{8}, size_t{4107}}) {
    EXPECT_FALSE(qs::read_state_header(std::vector<uint8_t>(n, 0), h, error));
    EXPECT_EQ(error, "running state: a header of " + std::to_string(n) + " bytes");
  }
}

// The solo drafts' calibration: without samples the cost line is 1 + 0.17 (i - 1) with base 1
// and every rate 2.4 / 3.4; the prior of the later positions follows the first one's rate (capped
// at 2.4); the weighted cost line, its floors and the measured base; the timing's warm-up, decay
// and limits; the shift toward the recent top-1 probability; a window's counts.
TEST(ServeRules, DraftCalibration) {
  namespace qs = models::qwen4exp::serve;
  // The rates are single-precision quotients whose prior was rounded once: 1e-6 holds them.
  constexpr double kRate = 1e-6;
  qs::DraftCalibration d;
  qs::CalibrationBlock b;
  d.build(b);
  EXPECT_EQ(b.flag, 1.0f);
  for (int i = 1; i <= 17; ++i)
    EXPECT_EQ(b.cost[static_cast<size_t>(i - 1)], static_cast<float>(1.0 + 0.17 * (i - 1)));
  EXPECT_EQ(b.base, 1.0f);
  for (const float r : b.rate) EXPECT_NEAR(r, 2.4 / 3.4, kRate);

  // The first position's rate sets the later ones' prior: 0.9 caps it at 2.4, 0.5 gives 1.7.
  for (const auto& [offered, accepted, later] :
       {std::tuple{10.0f, 9.66f, 2.4 / 3.4}, std::tuple{1.4f, 0.0f, 0.5}}) {
    qs::DraftCalibration c;
    c.offered[0] = offered;
    c.accepted[0] = accepted;
    c.build(b);
    EXPECT_NEAR(b.rate[0], offered == 10.0f ? 0.9 : 0.5, kRate);
    EXPECT_NEAR(b.rate[1], later, kRate);
  }
  // A first position accepted far more than offered is stored at 0.98.
  qs::DraftCalibration high;
  high.accepted[0] = 1000.0f;
  high.build(b);
  EXPECT_EQ(b.rate[0], 0.98f);

  // Timing: the first two samples of a length are dropped, the third is the time, the fourth
  // blends in a tenth; every kept sample decays the counts by 0.995. 50 ms or more, a length past
  // 17 and no time are never timed.
  qs::DraftCalibration t;
  EXPECT_FALSE(t.time_window(2, 10.0));
  EXPECT_FALSE(t.time_window(2, 10.0));
  EXPECT_TRUE(t.time_window(2, 10.0));
  EXPECT_EQ(t.times[2], 10.0);
  EXPECT_EQ(t.counts[2], 1.0);
  EXPECT_TRUE(t.time_window(2, 20.0));
  EXPECT_EQ(t.times[2], 0.9 * 10.0 + 0.1 * 20.0);
  EXPECT_EQ(t.counts[2], 0.995 + 1.0);
  for (const auto& [index, ms] :
       {std::pair{2, 50.0}, std::pair{18, 5.0}, std::pair{2, 0.0}, std::pair{-1, 5.0}}) {
    const qs::DraftCalibration before = t;
    EXPECT_FALSE(t.time_window(index, ms)) << index << " " << ms;
    EXPECT_EQ(t.times, before.times);
    EXPECT_EQ(t.counts, before.counts);
    EXPECT_EQ(t.warmup, before.warmup);
  }

  // The cost line through the samples: double arithmetic stored as float, held within 4 float
  // ulps (EXPECT_FLOAT_EQ) since the test's sums run in another order than the engine's.
  struct Line {
    std::vector<std::pair<int, double>> samples;  // (rows, ms), one count each
    double base_ms;                               // < 0: no sample after a skipped draft
    std::vector<std::pair<int, double>> want;     // (rows, cost)
    double base;
  };
  const Line lines[] = {
      // Two lengths: the line through them (slope 2).
      {{{1, 10.0}, {2, 12.0}}, -1.0, {{1, 10.0}, {2, 12.0}, {17, 42.0}}, 10.0},
      // A falling line keeps a slope of 0.02 of the mean time; a measured base replaces cost[0].
      {{{1, 10.0}, {2, 8.0}}, 7.0, {{1, 9.0 - 0.18 * 0.5}, {17, 9.0 + 0.18 * 15.5}}, 7.0},
      // One length: the slope from the mean time and the default proportions.
      {{{3, 5.0}}, -1.0, {{1, 5.0 - 2 * 0.85 / 1.34}, {17, 5.0 + 14 * 0.85 / 1.34}}, 5.0 - 2 * 0.85 / 1.34},
      // A steep line keeps 0.05 of the mean time where it would fall below it.
      {{{16, 1.0}, {17, 10.0}}, -1.0, {{1, 0.05 * 5.5}, {17, 5.5 + 9 * 0.5}}, 0.05 * 5.5},
  };
  for (const Line& l : lines) {
    qs::DraftCalibration c;
    for (const auto& [rows, ms] : l.samples) {
      c.counts[static_cast<size_t>(rows)] = 1.0;
      c.times[static_cast<size_t>(rows)] = ms;
    }
    if (l.base_ms >= 0) {
      c.counts[0] = 1.0;
      c.times[0] = l.base_ms;
    }
    c.build(b);
    for (const auto& [rows, cost] : l.want)
      EXPECT_FLOAT_EQ(b.cost[static_cast<size_t>(rows - 1)], static_cast<float>(cost)) << rows;
    EXPECT_FLOAT_EQ(b.base, static_cast<float>(l.base));
  }

  // The recent top-1 probability moves the rates halfway toward it in logits, less by 0.85 a
  // position; only when it is switched on and set.
  qs::DraftCalibration r;
  r.recent = 0.9f;
  r.build(b);
  EXPECT_NEAR(b.rate[0], 2.4 / 3.4, kRate);
  r.recent_on = true;
  r.build(b);
  const auto logit = [](double x) { return std::log(x / (1 - x)); };
  const double e = 0.5 * (logit(0.9) - logit(2.4 / 3.4));
  // Single precision throughout: a few float roundings of values near 0.8.
  EXPECT_NEAR(b.rate[0], 1 / (1 + std::exp(-(logit(2.4 / 3.4) + e))), 1e-5);
  EXPECT_NEAR(b.rate[1], 1 / (1 + std::exp(-(logit(2.4 / 3.4) + 0.85 * e))), 1e-5);
  EXPECT_GT(b.rate[0], b.rate[1]);

  // A window: 3 offered, 1 accepted tests positions 0 and 1 and accepts position 0; earlier counts
  // decay by 0.92 (0.95 without drafts), and a drafted window forgets the recent probability.
  qs::DraftCalibration w;
  w.offered[5] = 1.0f;
  w.recent = 0.5f;
  w.record_window(3, 1);
  EXPECT_EQ(w.offered[0], 1.0f);
  EXPECT_EQ(w.offered[1], 1.0f);
  EXPECT_EQ(w.offered[2], 0.0f);
  EXPECT_EQ(w.accepted[0], 1.0f);
  EXPECT_EQ(w.accepted[1], 0.0f);
  EXPECT_EQ(w.offered[5], 0.92f);
  EXPECT_EQ(w.recent, -1.0f);
  w.recent = 0.5f;
  w.record_window(0, 0);
  EXPECT_EQ(w.offered[0], 0.95f);
  EXPECT_EQ(w.recent, 0.5f);
  // Every position accepted: the 16 tested and accepted.
  qs::DraftCalibration all;
  all.record_window(20, 20);
  for (size_t k = 0; k < 16; ++k) EXPECT_EQ(all.accepted[k], 1.0f) << k;
}

// Which batch slots draft: 200 slots asking, only 56 (256 - 200) draft; the others keep their rows
// and their skipped rounds move them forward in the next round; the highest key goes first and
// equal keys keep their order; DFlash 2 drafts at most 64 slots at once.
TEST(ServeRules, WhichSlotsDraft) {
  namespace qs = models::qwen4exp::serve;
  EXPECT_EQ(qs::batch_draft_order({0.1, 0.5, 0.1, 0.7}), (std::vector<int32_t>{3, 1, 0, 2}));
  const struct {
    int32_t count;
    bool dflash2;
    int32_t most;
  } limits[] = {{1, false, 1},   {128, false, 128}, {129, false, 127}, {200, false, 56},
                {256, false, 0}, {100, true, 64},   {200, true, 56}};
  for (const auto& l : limits) EXPECT_EQ(qs::batch_drafters(l.count, l.dflash2), l.most) << l.count;

  // Two rounds of 200 slots, all accepting alike: the first 56 draft, then the next round's first
  // 56 are the slots that skipped (in their order).
  std::vector<int64_t> skipped(200, 0);
  std::vector<int32_t> drafted;
  for (int round = 0; round < 2; ++round) {
    std::vector<double> keys;
    for (const int64_t s : skipped) keys.push_back(static_cast<double>(s) * 0.05 + 0.5);
    const std::vector<int32_t> order = qs::batch_draft_order(keys);
    const int32_t most = qs::batch_drafters(200, false);
    drafted.assign(order.begin(), order.begin() + most);
    for (size_t k = 0; k < order.size(); ++k) {
      int64_t& s = skipped[static_cast<size_t>(order[k])];
      s = static_cast<int32_t>(k) < most ? 0 : s + 1;
    }
    EXPECT_EQ(drafted.front(), round == 0 ? 0 : 56) << round;
    EXPECT_EQ(drafted.back(), round == 0 ? 55 : 111) << round;
  }
}
}  // namespace
}  // namespace serve_cases
}  // namespace trevik::test
