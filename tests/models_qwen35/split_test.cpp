// The qwen35 families on several emulated cards: the gpu-mode check's refusals, the layer
// split's plan and log lines, and decode windows through 2, 3 and 8 cards, which must give the
// logits and picks of one card bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dense/session.h"
#include "dense/split.h"
#include "hostcuda/testing.h"
#include "kernels/attention/gqa_prompt.h"
#include "model/loaded_model.h"
#include "model/session_args.h"
#include "models/qwen35/adapter.h"
#include "models/qwen35/loaded.h"
#include "platform/device_caches.h"
#include "platform/gpu/card_choice.h"
#include "prefill/mmq/mmq_host.h"
#include "tests/models_qwen35/qwen35_fixture.h"

namespace trevik::test {
namespace {

// Emulated cards for a test's life (with the launchers' per-device caches cleared, and no plan
// device left by an earlier split: each split sets its own when it opens).
struct Cards {
  explicit Cards(const std::string& list) {
    hostcuda::configure_cards(list);
    platform::reset_device_caches();
    kernels::gqa_set_plan_device(-1);
    prefill::mmq::mmq_set_plan_device(-1);
  }
  ~Cards() {
    hostcuda::configure_cards("");
    platform::reset_device_caches();
  }
};

std::string card_list(int n, const std::string& memory = "4g", int sms = 12) {
  // Unequal SM counts: the far cards plan their kernels as the main card does. A dozen, not a real
  // card's 170: the kernels that size their grids by the card (stream-k products, per-SM blocks)
  // then run a dozen blocks on the stand-in instead of hundreds, and the prompt chunks' products
  // still take the stream-k form with its fix-up. At this count a far card that plans its MMQ
  // products by its own SM count gives other bits in the hybrid pack's windows and prompt reads
  // (at 48 and 44 it gave the same). The main card has `sms`, each further card a twelfth of that
  // fewer.
  std::string list;
  for (int i = 0; i < n; ++i)
    list += (i ? "," : "") + std::string("sm120:") + memory + ":sm" + std::to_string(sms - sms / 12 * i);
  return list;
}

model::GpuCards gpu_cards(int n, int32_t mode) {
  model::GpuCards g;
  g.mode = mode;
  for (int i = 0; i < n; ++i) {
    model::GpuCardEntry e;
    e.cuda = i;
    e.number = i;
    e.label = "GPU " + std::to_string(i);
    g.cards.push_back(e);
  }
  return g;
}

model::LoadRequest request_for(const std::string& path, int64_t context) {
  model::LoadRequest r;
  r.files = {path};
  r.max_context = context;
  r.slots = 1;
  r.kv_pool = 1;
  return r;
}

struct Start {
  model::LoadedSessions loaded;
  model::Result result;
  std::string log;
  Start(const model::LoadRequest& r) {
    testing::internal::CaptureStderr();
    result = models::qwen35::Adapter(0).start_model(r, loaded);
    log = testing::internal::GetCapturedStderr();
  }
  dense::Session& session() { return static_cast<dense::Session&>(*loaded.sessions.at(0)); }
  models::qwen35::Loaded& model() { return static_cast<models::qwen35::Loaded&>(*loaded.model); }
};

Qwen35Shape eight_layers() {
  Qwen35Shape s;
  s.layers = 8;
  return s;
}

TEST(Qwen35GpuModes, RefusalsOfTheCheck) {
  Cards cards(card_list(2));
  PackFolder folder;
  const std::string path = folder.write(qwen35_pack_spec(eight_layers()));
  struct Case {
    const char* what;
    int32_t mode;
    std::string kv;
    int64_t context;
    int64_t resident;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"split, nvfp4", core::kGpuModeSplit, "nvfp4", 4096, 0,
       "gpu-mode split: --kv nvfp4 keeps every cell on the main card, and the stage and the layer cut move fp16 "
       "and int8 cells; use one card (gpu 0) or --kv int8"},
      {"peer, k8v5", core::kGpuModePeer, "k8v5", 4096, 0,
       "gpu-mode peer: --kv k8v5 keeps every cell on the main card, and the stage and the layer cut move fp16 and "
       "int8 cells; use one card (gpu 0) or --kv int8"},
      {"peer, streamed cells", core::kGpuModePeer, "int8", 16384, 1024,
       "gpu-mode peer: GPU 1 would read nothing: K/V streaming (--kv-resident) keeps part of the cache in RAM"},
      {"peer, 8192 cells", core::kGpuModePeer, "", 8192, 0,
       "gpu-mode peer: GPU 1 would read nothing: a context of 8192 holds no prompt that a second card would read; "
       "raise --max-context"},
      {"split, int8", core::kGpuModeSplit, "int8", 4096, 0, ""},
  };
  for (const Case& c : cases) {
    model::LoadRequest r = request_for(path, c.context);
    r.gpus = gpu_cards(2, c.mode);
    r.kv = c.kv;
    r.kv_resident = c.resident;
    r.kv_pool = c.resident > 0 ? 0 : 1;
    const size_t before = device_free();
    {
      Start t(r);
      EXPECT_EQ(t.result.message, c.want) << c.what;
    }
    EXPECT_EQ(device_free(), before) << c.what;
  }
}

TEST(Qwen35GpuModes, PeerRoomAndALaterPartOnTheMainCard) {
  PackFolder folder;
  const std::string path = folder.write(qwen35_pack_spec(eight_layers()));
  {
    Cards cards(card_list(2, "1g"));
    model::LoadRequest r = request_for(path, 131072);
    r.gpus = gpu_cards(2, core::kGpuModePeer);
    Start t(r);
    EXPECT_EQ(t.result.message.rfind("gpu-mode peer: Qwen3.8-27B and its cells need ", 0), 0u) << t.result.message;
    EXPECT_NE(t.result.message.find(" GiB on GPU 0, "), std::string::npos) << t.result.message;
    EXPECT_NE(t.result.message.find(" free; use gpu-mode split or lower --max-context or --max-running"),
              std::string::npos);
  }
  Cards cards(card_list(2));
  model::LoadRequest r = request_for(path, 4096);
  r.gpus = gpu_cards(2, core::kGpuModeSplit);
  r.gpus.diag_same = true;
  r.gpus.diag_cut = 1;
  EXPECT_EQ(Start(r).result.message,
            "Qwen3.8-27B does not run a layer split with a later part on the main card (--diag-gpu-same)");
  r.gpus.diag_cut = 0;
  EXPECT_EQ(Start(r).result.message,
            "--diag-gpu-same needs two cards and --diag-gpu-cut L, the layer the second part starts at");
}

// The bytes of the split's main-card buffers and the prompt split's threshold.
TEST(Qwen35GpuModes, SplitBytes) {
  dense::Config c;
  c.n_embd = 256;
  EXPECT_EQ(c.layer_split_bytes(nullptr), 256u * 16384);
  dense::BlockDrafterWeights d;
  EXPECT_EQ(c.layer_split_bytes(&d), 256u * 16384);
  d.present = 1;
  d.sliding_window = 4096;
  EXPECT_EQ(dense::split_ring_length(&d), 3);
  EXPECT_EQ(c.layer_split_bytes(&d), 256u * 16384 * 5);
  EXPECT_EQ(c.prompt_split_bytes(nullptr, 8192), 0u);
  EXPECT_EQ(c.prompt_split_bytes(nullptr, 8193), 256u * 16384);
  EXPECT_EQ(c.prompt_split_bytes(&d, 8193), 256u * 16384 * 5);
  dense::PromptSplitSizes& sizes = dense::prompt_split_sizes();
  const dense::PromptSplitSizes kept = sizes;
  sizes = {256, 512};
  EXPECT_EQ(c.prompt_split_bytes(nullptr, 512), 0u);
  EXPECT_EQ(c.prompt_split_bytes(nullptr, 513), 256u * 16384);
  sizes = kept;
  EXPECT_EQ(dense::stage_link_bytes(256, 0), 256u + 2 * 256 * 256);
}

struct Window {
  std::vector<int32_t> tokens;
  int64_t position;
};

// A prompt read in pieces (at most one piece without tokens of its own: a window) or a window.
struct Step {
  std::vector<int32_t> tokens;
  int64_t position;
  bool prompt;
};

std::vector<int32_t> prompt_ids(int n, int salt) {
  std::vector<int32_t> ids;
  for (int i = 0; i < n; ++i) ids.push_back((31 * i + salt) % 512);
  return ids;
}

// Runs the steps and returns every window's last-row logits and all picks.
void run_steps(dense::Session& s, const std::vector<Step>& steps, std::vector<float>& logits,
               std::vector<int32_t>& picks) {
  const size_t V = static_cast<size_t>(s.geo_->n_vocab);
  for (const Step& w : steps) {
    if (w.prompt) {
      model::PrefillRequest p;
      p.ids = w.tokens.data();
      p.count = static_cast<int32_t>(w.tokens.size());
      p.start = w.position;
      const model::Result result = s.prefill_chunk(p);
      ASSERT_EQ(result.code, 0) << result.message;
      continue;
    }
    std::vector<float> row(V);
    std::vector<int32_t> p(w.tokens.size());
    model::DecodeRequest r;
    r.tokens = w.tokens.data();
    r.count = static_cast<int32_t>(w.tokens.size());
    r.position = w.position;
    r.logits = row.data();
    r.picks = p.data();
    const model::Result result = s.decode_window(r);
    ASSERT_EQ(result.code, 0) << result.message;
    logits.insert(logits.end(), row.begin(), row.end());
    picks.insert(picks.end(), p.begin(), p.end());
  }
}

// A fresh prompt of 20 tokens, then the main card's prompt residual rows.
std::vector<uint16_t> final_rows(dense::Session& s) {
  std::vector<float> unused;
  std::vector<int32_t> none;
  run_steps(s, {{prompt_ids(20, 9), 0, true}}, unused, none);
  std::vector<uint16_t> rows(static_cast<size_t>(20 * s.geo_->n_embd));
  EXPECT_EQ(cudaMemcpy(rows.data(), s.model_->pr.resid, rows.size() * 2, cudaMemcpyDeviceToHost), cudaSuccess);
  return rows;
}

struct SplitCase {
  const char* name;
  Qwen35Shape shape;
  std::vector<int> cards;
};

Qwen35Shape with_mtp(Qwen35Shape s) {
  s.mtp = true;
  return s;
}

// Two cards run the MTP pack: its steps are the plain pack's, with the MTP head's final rows on
// top. The plain pack runs the chain of eight; the hybrid pack two cards. (Windows hand their
// rows down a chain of any length the same way; the MTP head's final rows over a chain of three
// cards are held by the prompt reads' case below, whose cells they write.)
class Qwen35LayerSplitWindows : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Qwen35LayerSplitWindows, GiveTheBitsOfOneCard) {
  const Qwen35Shape shape = GetParam().shape;
  pg::PackSpec spec = qwen35_pack_spec(shape);
  randomize_weights(spec, shape);
  PackFolder folder;
  const std::string path = folder.write(spec);
  // Windows of 1 to 3 rows, each accepting some rows of the one before; then a prompt read in three
  // pieces from 0 (a new conversation) and windows after it.
  const std::vector<Step> steps = {
      {{5}, 0, false},          {{17, 3, 9}, 1, false},       {{44, 8}, 3, false},
      {{2}, 5, false},          {{31, 7, 1}, 6, false},       {prompt_ids(20, 3), 0, true},
      {prompt_ids(13, 5), 20, true}, {prompt_ids(30, 7), 33, true}, {{6}, 63, false},
      {{9, 4}, 64, false},
  };
  std::vector<float> want_logits;
  std::vector<int32_t> want_picks;
  std::vector<uint16_t> want_rows;
  {
    Cards cards(card_list(1));
    model::LoadRequest r = request_for(path, 256);
    r.use_drafter = shape.mtp;
    r.spec = shape.mtp ? 16 : 0;
    Start one(r);
    ASSERT_TRUE(one.result.ok()) << one.result.message;
    run_steps(one.session(), steps, want_logits, want_picks);
    if (shape.mtp) want_rows = final_rows(one.session());
  }
  for (int n : GetParam().cards) {
    Cards cards(card_list(n));
    model::LoadRequest r = request_for(path, 256);
    r.gpus = gpu_cards(n, core::kGpuModeSplit);
    r.use_drafter = shape.mtp;
    r.spec = shape.mtp ? 16 : 0;
    Start t(r);
    ASSERT_TRUE(t.result.ok()) << n << " cards: " << t.result.message;
    EXPECT_EQ(t.session().mtp_drafter, shape.mtp);
    // Every card holds a part, and the session has one card record per card.
    int further = 0;
    for (const dense::SessionCard* c = t.session().card.next; c != nullptr; c = c->next) ++further;
    EXPECT_EQ(further, n - 1);
    EXPECT_NE(t.log.find("trevik qwen35: layer split: layers 0-"), std::string::npos) << t.log;
    EXPECT_NE(t.log.find("trevik dense: layer split: CUDA" + std::to_string(n - 1) + " runs layers "),
              std::string::npos)
        << t.log;
    std::vector<float> logits;
    std::vector<int32_t> picks;
    run_steps(t.session(), steps, logits, picks);
    // The MTP head reads a chunk's final rows on the main card: they come back from the last card.
    if (shape.mtp) {
      EXPECT_EQ(final_rows(t.session()), want_rows) << n << " cards";
    }
    EXPECT_EQ(picks, want_picks) << n << " cards";
    ASSERT_EQ(logits.size(), want_logits.size());
    EXPECT_EQ(std::memcmp(logits.data(), want_logits.data(), logits.size() * 4), 0) << n << " cards";
  }
}

INSTANTIATE_TEST_SUITE_P(Packs, Qwen35LayerSplitWindows,
                         ::testing::Values(SplitCase{"tiny", eight_layers(), {8}},
                                           SplitCase{"tiny_mtp", with_mtp(eight_layers()), {2}},
                                           SplitCase{"hybrid", hybrid_shape(), {2}}),
                         [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

// The cells of every card's attention layers move to another session of the split model, which
// then continues with the logits of the first.
TEST(Qwen35LayerSplit, CellsOfEveryCardRoundTrip) {
  const Qwen35Shape shape = eight_layers();
  pg::PackSpec spec = qwen35_pack_spec(shape);
  randomize_weights(spec, shape);
  PackFolder folder;
  Cards cards(card_list(3));
  model::LoadRequest r = request_for(folder.write(spec), 64);
  r.gpus = gpu_cards(3, core::kGpuModeSplit);
  r.slots = 2;
  Start t(r);
  ASSERT_TRUE(t.result.ok()) << t.result.message;
  ASSERT_EQ(t.loaded.sessions.size(), 2u);
  auto& a = static_cast<dense::Session&>(*t.loaded.sessions[0]);
  auto& b = static_cast<dense::Session&>(*t.loaded.sessions[1]);
  std::vector<float> unused;
  std::vector<int32_t> none;
  run_steps(b, {{prompt_ids(9, 11), 0, true}}, unused, none);
  run_steps(a, {{prompt_ids(24, 2), 0, true}}, unused, none);
  std::vector<model::KvCells> cells;
  const model::Result read = a.read_cells(cells, 24);
  ASSERT_EQ(read.code, 0) << read.message;
  EXPECT_EQ(cells.size(), 8u) << "one record per attention layer of every card";
  const model::Result written = b.write_cells(cells, 24);
  ASSERT_EQ(written.code, 0) << written.message;
  std::vector<float> want, got;
  std::vector<int32_t> want_picks, got_picks;
  run_steps(a, {{{7, 1}, 24, false}}, want, want_picks);
  run_steps(b, {{{7, 1}, 24, false}}, got, got_picks);
  EXPECT_EQ(got_picks, want_picks);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * 4), 0);
}

// Lowers the split's chunk size and threshold for a test's life, so reads run many chunks.
struct SmallChunks {
  dense::PromptSplitSizes kept = dense::prompt_split_sizes();
  SmallChunks(int32_t rows, int64_t threshold) { dense::prompt_split_sizes() = {rows, threshold}; }
  ~SmallChunks() { dense::prompt_split_sizes() = kept; }
};

// Every attention cell of the first `n` positions, all cards' records in order.
std::vector<uint8_t> cell_bytes(dense::Session& s, int64_t n) {
  std::vector<model::KvCells> cells;
  const model::Result read = s.read_cells(cells, n);
  EXPECT_EQ(read.code, 0) << read.message;
  std::vector<uint8_t> bytes;
  for (const model::KvCells& c : cells)
    for (const core::ConversationBuffer& part : c.parts) {
      const size_t at = bytes.size();
      bytes.resize(at + part.size());
      EXPECT_TRUE(part.read(bytes.data() + at, 0, part.size()));
    }
  return bytes;
}

// A prompt read with a stop check answering true on its `stop_at`-th question (0: never); returns
// the rows the read reported last.
int64_t read_prompt(dense::Session& s, const std::vector<int32_t>& ids, int64_t start, int stop_at) {
  model::PrefillRequest p;
  p.ids = ids.data();
  p.count = static_cast<int32_t>(ids.size());
  p.start = start;
  int64_t reported = 0;
  int asked = 0;
  p.on_rows = [&](int64_t rows) { reported = rows; };
  p.stop_now = [&] { return stop_at > 0 && ++asked == stop_at; };
  const model::Result result = s.prefill_chunk(p);
  EXPECT_EQ(result.code, 0) << result.message;
  return reported;
}

// Reads a range in separate requests whose ends fall on multiples of `chunk`.
void read_pieces(dense::Session& s, const std::vector<int32_t>& ids, int64_t start, int64_t chunk) {
  for (int64_t at = 0; at < static_cast<int64_t>(ids.size());) {
    const int64_t end = std::min<int64_t>(static_cast<int64_t>(ids.size()), ((start + at) / chunk + 1) * chunk - start);
    const std::vector<int32_t> piece(ids.begin() + at, ids.begin() + end);
    read_prompt(s, piece, start + at, 0);
    at = end;
  }
}

class Qwen35LayerSplitImages : public ::testing::TestWithParam<SplitCase> {};

// Image rows (embeddings in a grid, not ids) between prompt pieces leave the cells and the next
// windows' logits of one card (with the MTP head, the far card's final rows come back for it).
TEST_P(Qwen35LayerSplitImages, GiveTheBitsOfOneCard) {
  const Qwen35Shape shape = GetParam().shape;
  pg::PackSpec spec = qwen35_pack_spec(shape);
  randomize_weights(spec, shape);
  PackFolder folder;
  const std::string path = folder.write(spec);
  auto request = [&](int cards) {
    model::LoadRequest r = request_for(path, 256);
    r.use_drafter = shape.mtp;
    r.spec = shape.mtp ? 16 : 0;
    if (cards > 1) r.gpus = gpu_cards(cards, core::kGpuModeSplit);
    return r;
  };
  const int32_t E = 256, count = 40;
  std::vector<float> image(static_cast<size_t>(E * count));
  for (size_t i = 0; i < image.size(); ++i) image[i] = 0.05f * static_cast<float>(static_cast<int>(i * 37 % 41) - 20);
  // The text after the image takes the next cells (its rotary positions follow the grid's longer side).
  const int64_t after = 10 + count;
  const std::vector<Step> windows = {{prompt_ids(5, 2), after, true}, {{6}, after + 5, false}, {{9, 4}, after + 6, false}};
  auto run = [&](dense::Session& s, std::vector<uint8_t>& cells, std::vector<float>& logits,
                 std::vector<int32_t>& picks) {
    run_steps(s, {{prompt_ids(10, 5), 0, true}}, logits, picks);
    ASSERT_EQ(s.geo_->n_embd, E);
    const model::Result read = s.prefill_embeddings(image.data(), count, 10, model::ImageGrid{8, 5});
    ASSERT_EQ(read.code, 0) << read.message;
    cells = cell_bytes(s, 10 + count - 1);
    run_steps(s, windows, logits, picks);
  };
  std::vector<uint8_t> want_cells, cells;
  std::vector<float> want_logits, logits;
  std::vector<int32_t> want_picks, picks;
  {
    Cards cards(card_list(1));
    Start one(request(1));
    ASSERT_TRUE(one.result.ok()) << one.result.message;
    run(one.session(), want_cells, want_logits, want_picks);
  }
  for (int n : GetParam().cards) {
    Cards cards(card_list(n));
    Start t(request(n));
    ASSERT_TRUE(t.result.ok()) << n << " cards: " << t.result.message;
    cells.clear();
    logits.clear();
    picks.clear();
    run(t.session(), cells, logits, picks);
    EXPECT_EQ(cells, want_cells) << n << " cards";
    EXPECT_EQ(picks, want_picks) << n << " cards";
    ASSERT_EQ(logits.size(), want_logits.size());
    EXPECT_EQ(std::memcmp(logits.data(), want_logits.data(), logits.size() * 4), 0) << n << " cards";
  }
}

INSTANTIATE_TEST_SUITE_P(Packs, Qwen35LayerSplitImages,
                         ::testing::Values(SplitCase{"tiny", eight_layers(), {2}},
                                           SplitCase{"tiny_mtp", with_mtp(eight_layers()), {2}}),
                         [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

struct PromptCase {
  const char* name;
  Qwen35Shape shape;
  std::vector<int> cards;  // each count is checked against the one one-card run
};

// Two cards hand a chunk's rows over on the hop's copy streams, more cards chain their hops: the
// plain pack reads over a chain of three cards (its four pipelined chunks wrap the ring of hop
// positions) and of eight (the longest chain); the two-card form runs on the MTP pack (its far
// card holds several layers) and the hybrid pack (its GDN states cross the cut).
class Qwen35LayerSplitPrompts : public ::testing::TestWithParam<PromptCase> {};

// Whole prompt ranges of several chunks, from 0 and from a later position not on a chunk edge,
// leave the cells and the next windows' logits of one card (pipelined, or chunk by chunk when the
// MTP head reads every chunk's final rows); a read stopped after three chunks reports their end
// and, resumed there, ends as the uninterrupted read: the same cells at the range's end. The
// states a stop leaves (GDN states, the MTP head's row that waits for the next token) are what the
// resumed chunk reads, so its cells show them; what the resumed chunk leaves is what a short read
// leaves, which the windows after the second range above (and the windows' case) follow.
TEST_P(Qwen35LayerSplitPrompts, ReadAsOneCard) {
  const Qwen35Shape shape = GetParam().shape;
  pg::PackSpec spec = qwen35_pack_spec(shape);
  randomize_weights(spec, shape);
  PackFolder folder;
  const std::string path = folder.write(spec);
  // Four chunks of 32 (the last one short) from 0, then 70 tokens from 100, off a chunk edge and
  // past the split's threshold of 64.
  constexpr int64_t kFirst = 100, kSecond = 70, kEnd = kFirst + kSecond;
  const std::vector<int32_t> first = prompt_ids(kFirst, 4), second = prompt_ids(kSecond, 8);
  const std::vector<Step> windows = {{{6}, kEnd, false}, {{9, 4}, kEnd + 1, false}};
  std::vector<float> want_logits;
  std::vector<int32_t> want_picks;
  std::vector<uint8_t> want_cells, want_first_cells;
  // The MTP head writes a row's cell when the next token arrives: the last one waits (and after
  // windows a later read leaves it as they wrote it).
  const int64_t settled = shape.mtp ? kEnd - 1 : kEnd, settled_first = shape.mtp ? kFirst - 1 : kFirst;
  auto request = [&](int cards) {
    model::LoadRequest r = request_for(path, 256);
    r.use_drafter = shape.mtp;
    r.spec = shape.mtp ? 16 : 0;
    if (cards > 1) r.gpus = gpu_cards(cards, core::kGpuModeSplit);
    return r;
  };
  {
    Cards cards(card_list(1));
    Start one(request(1));
    ASSERT_TRUE(one.result.ok()) << one.result.message;
    // One card's chunks of 32 tokens start on multiples of 32 (the GDN prompt form sums within a
    // chunk): pieces ending there give the same chunks.
    read_pieces(one.session(), first, 0, 32);
    want_first_cells = cell_bytes(one.session(), settled_first);
    read_pieces(one.session(), second, kFirst, 32);
    want_cells = cell_bytes(one.session(), settled);
    run_steps(one.session(), windows, want_logits, want_picks);
  }
  SmallChunks small(32, 64);
  for (int n : GetParam().cards) {
    Cards cards(card_list(n));
    Start t(request(n));
    ASSERT_TRUE(t.result.ok()) << n << " cards: " << t.result.message;
    dense::Session& s = t.session();
    EXPECT_EQ(read_prompt(s, first, 0, 0), kFirst) << n << " cards";
    EXPECT_EQ(read_prompt(s, second, kFirst, 0), kSecond) << n << " cards";
    EXPECT_EQ(cell_bytes(s, settled), want_cells) << n << " cards";
    std::vector<float> logits;
    std::vector<int32_t> picks;
    run_steps(s, windows, logits, picks);
    EXPECT_EQ(picks, want_picks) << n << " cards";
    ASSERT_EQ(logits.size(), want_logits.size());
    EXPECT_EQ(std::memcmp(logits.data(), want_logits.data(), logits.size() * 4), 0) << n << " cards";

    // Stopped on the third question: chunks 0 to 2 went through every card.
    testing::internal::CaptureStderr();
    const int64_t reported = read_prompt(s, first, 0, 3);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reported, 96) << n << " cards";
    EXPECT_NE(log.find("trevik dense: layer split: stopped, 96 of 100 tokens read"), std::string::npos)
        << n << " cards: " << log;
    const std::vector<int32_t> rest(first.begin() + reported, first.end());
    EXPECT_EQ(read_prompt(s, rest, reported, 0), kFirst - reported) << n << " cards";
    EXPECT_EQ(cell_bytes(s, settled_first), want_first_cells) << n << " cards: the resumed read";
  }
}

INSTANTIATE_TEST_SUITE_P(Packs, Qwen35LayerSplitPrompts,
                         ::testing::Values(PromptCase{"tiny", eight_layers(), {3, 8}},
                                           PromptCase{"tiny_mtp", with_mtp(eight_layers()), {2, 3}},
                                           PromptCase{"hybrid_two", hybrid_shape(), {2}}),
                         [](const ::testing::TestParamInfo<PromptCase>& info) { return std::string(info.param.name); });

// An 8-layer pack whose block drafter taps layers 1, 4 and 7: with two or three cards the later
// taps lie on far cards, the last one on the last card's last layer.
pg::PackSpec far_tap_pack(const Qwen35Shape& shape) {
  pg::PackSpec spec = qwen35_pack_spec(shape);
  set_key(spec, "qwen35.dflash.target_layers",
          pg::kv_array(pack::gguf_type::INT32, {pg::kv_i32(1), pg::kv_i32(4), pg::kv_i32(7)}));
  const pg::TensorSpec fc = *find_tensor(spec, "dflash.fc.0.weight");
  for (const char* name : {"dflash.fc.1.weight", "dflash.fc.2.weight"}) {
    spec.tensors.push_back(fc);
    spec.tensors.back().name = name;
  }
  randomize_weights(spec, shape);
  return spec;
}

// What a block-drafting session shows of its drafter: its context cells, its drafts and their
// probabilities, and the windows that verify them (a tree window's accepted path).
struct DrafterRecord {
  std::vector<uint8_t> context;
  std::vector<int32_t> drafts;
  std::vector<float> probs;
  std::vector<float> logits;
  std::vector<int32_t> picks;
  std::vector<int32_t> paths;
  int branching = 0;  // tree windows whose tree branched
  bool operator==(const DrafterRecord& o) const {
    return context == o.context && drafts == o.drafts && picks == o.picks && paths == o.paths &&
           branching == o.branching && logits.size() == o.logits.size() &&
           std::memcmp(logits.data(), o.logits.data(), logits.size() * 4) == 0 && probs.size() == o.probs.size() &&
           std::memcmp(probs.data(), o.probs.data(), probs.size() * 4) == 0;
  }
};

void read_context(dense::Session& s, DrafterRecord& out) {
  ASSERT_TRUE(s.sync_cards());
  const dense::SessionCard& c = s.card;
  ASSERT_EQ(c.block_k.size(), 1u);
  const size_t bytes = static_cast<size_t>(c.block_ctx_rows) * 256;
  for (const void* plane : {c.block_k[0], c.block_v[0]}) {
    const size_t at = out.context.size();
    out.context.resize(at + bytes);
    ASSERT_EQ(cudaMemcpy(out.context.data() + at, plane, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
  }
}

// The drafter's context cells, then rounds of a draft from `position` and the window that
// verifies it (a tree window when the drafter gives a tree), keeping the rows decoding keeps;
// then the context cells again.
void record_drafter(dense::Session& s, int32_t token, int64_t position, int rounds, DrafterRecord& out) {
  read_context(s, out);
  const size_t V = static_cast<size_t>(s.geo_->n_vocab);
  for (int round = 0; round < rounds; ++round) {
    model::DraftRequest request;
    request.last_token = token;
    request.position = position;
    request.most = 7;
    const model::Result drafted = s.draft(request);
    ASSERT_EQ(drafted.code, 0) << drafted.message;
    std::vector<int32_t> ids(7, -1);
    std::vector<float> probs(7, -1.0f);
    int32_t count = 0;
    ASSERT_EQ(s.draft_end(ids.data(), probs.data(), 7, &count).code, 0);
    ASSERT_GE(count, 1);
    ids.resize(static_cast<size_t>(count));
    probs.resize(static_cast<size_t>(count));
    out.drafts.insert(out.drafts.end(), ids.begin(), ids.end());
    out.probs.insert(out.probs.end(), probs.begin(), probs.end());
    const bool tree = s.tree_pending;
    if (tree) {
      for (int32_t i = 1; i <= count; ++i) out.branching += s.tree.parent[i] != i - 1;
    }
    std::vector<int32_t> window = {token};
    window.insert(window.end(), ids.begin(), ids.end());
    std::vector<float> row(V);
    std::vector<int32_t> picks(window.size(), -1);
    int32_t accepted = -1, last_pick = -1;
    model::DecodeRequest r;
    r.tokens = window.data();
    r.count = static_cast<int32_t>(window.size());
    r.position = position;
    r.logits = row.data();
    r.picks = picks.data();
    r.accepted = &accepted;
    r.last_pick = &last_pick;
    const model::Result ran = s.decode_window(r);
    ASSERT_EQ(ran.code, 0) << ran.message;
    out.logits.insert(out.logits.end(), row.begin(), row.end());
    int32_t kept = 1;
    if (tree) {
      ASSERT_GE(accepted, 0);
      kept = accepted + 1;
      out.paths.insert(out.paths.end(), s.path_rows, s.path_rows + kept);
      picks.resize(static_cast<size_t>(kept));
    } else {
      // Keep the rows up to the first miss, as decoding would.
      while (kept < static_cast<int32_t>(window.size()) &&
             window[static_cast<size_t>(kept)] == picks[static_cast<size_t>(kept) - 1])
        ++kept;
      last_pick = picks[static_cast<size_t>(kept) - 1];
    }
    out.picks.insert(out.picks.end(), picks.begin(), picks.end());
    token = last_pick;
    position += kept;
  }
  ASSERT_EQ(s.commit(position, false).code, 0);
  read_context(s, out);
}

// Chains run on two cards (both far taps on one far card); the UBTree drafter's trees on three (a
// tap on each far card, one on a middle card): the taps travel the same way for both, so trees on
// two cards would check nothing that these two runs leave out.
struct DrafterCase {
  const char* name;
  std::vector<int> cards;  // each count is checked against the one one-card run
  bool ubtree;
};

class Qwen35LayerSplitDrafter : public ::testing::TestWithParam<DrafterCase> {};

// Prompt reads (pipelined from 0 over more chunks than the drafter's window, then chunk by chunk
// beside decoding from a position off a chunk edge), drafts and their windows (chains, or the
// UBTree drafter's trees) through the split leave the drafter's context, drafts and windows of
// one card bit for bit, its taps on far cards included.
TEST_P(Qwen35LayerSplitDrafter, TapsOnFarCardsGiveTheBitsOfOneCard) {
  const DrafterCase param = GetParam();
  Qwen35Shape shape = eight_layers();
  shape.block_drafter = true;
  shape.selector_scales = param.ubtree;
  PackFolder folder;
  const std::string path = folder.write(far_tap_pack(shape));
  // 368 tokens: eleven and a half chunks of 32, past the drafter's 320 context rows and ending off
  // a chunk edge; then 70 more.
  constexpr int64_t kFirst = 368, kEnd = kFirst + 70;
  const std::vector<int32_t> first = prompt_ids(kFirst, 4), second = prompt_ids(kEnd - kFirst, 8);
  // Two rounds: the first draft after the reads, and one after a window whose drafts were cut
  // (this pack's chains and trees are cut after their first row; further rounds take the second
  // round's path again).
  constexpr int rounds = 2;
  auto request = [&](int cards) {
    model::LoadRequest r = request_for(path, 512);
    r.use_drafter = true;
    r.spec = 8;
    if (cards > 1) r.gpus = gpu_cards(cards, core::kGpuModeSplit);
    return r;
  };
  DrafterRecord want;
  std::vector<uint8_t> want_cells;
  {
    Cards cards(card_list(1));
    Start one(request(1));
    ASSERT_TRUE(one.result.ok()) << one.result.message;
    ASSERT_EQ(one.session().card.block_ctx_rows, 320);
    read_pieces(one.session(), first, 0, 32);
    read_prompt(one.session(), second, kFirst, 0);
    want_cells = cell_bytes(one.session(), kEnd);
    record_drafter(one.session(), 11, kEnd, rounds, want);
  }
  if (param.ubtree) {
    ASSERT_GT(want.branching, 0) << "the pack gives no branching tree";
  }
  SmallChunks small(32, 64);
  for (int n : param.cards) {
    Cards cards(card_list(n));
    // The main card's drafter buffers outweigh these small layers: with two cards the cut is
    // given, with three the main card's share is raised until it keeps layers 0 to 1 or more and
    // each far card holds a tap layer.
    std::unique_ptr<Start> started;
    for (int step = 0; step < 16 && !started; ++step) {
      model::LoadRequest r = request(n);
      if (n == 2) {
        r.gpus.diag_cut = 3;
      } else {
        const double main = 0.336 + 0.0005 * step;
        r.gpus.shares = {main, 0.67 - main, 0.33};
      }
      auto t = std::make_unique<Start>(r);
      if (!t->result.ok()) continue;
      const std::vector<int32_t>& at = t->model().split_plan.starts;
      if (at[1] >= 2 && at[1] <= 4 && (n == 2 || (at[2] > 4 && at[2] <= 7))) started = std::move(t);
    }
    ASSERT_TRUE(started) << n << " cards: no plan keeps a tap layer on every card";
    Start& t = *started;
    dense::Session& s = t.session();
    ASSERT_TRUE(s.block_drafter);
    // Layer 1 is tapped on the main card, layers 4 and 7 on far cards.
    EXPECT_EQ(s.model_->layer_split->link.taps, (std::vector<int32_t>{4, 7})) << n << " cards";
    EXPECT_EQ(read_prompt(s, first, 0, 0), kFirst) << n << " cards";
    model::PrefillRequest beside;
    beside.ids = second.data();
    beside.count = static_cast<int32_t>(second.size());
    beside.start = kFirst;
    beside.beside = true;
    const model::Result read = s.prefill_chunk(beside);
    ASSERT_EQ(read.code, 0) << n << " cards: " << read.message;
    EXPECT_EQ(cell_bytes(s, kEnd), want_cells) << n << " cards";
    DrafterRecord got;
    record_drafter(s, 11, kEnd, rounds, got);
    EXPECT_EQ(got.context, want.context) << n << " cards";
    EXPECT_EQ(got.drafts, want.drafts) << n << " cards";
    EXPECT_EQ(got.paths, want.paths) << n << " cards";
    EXPECT_TRUE(got == want) << n << " cards";
  }
}

INSTANTIATE_TEST_SUITE_P(Packs, Qwen35LayerSplitDrafter,
                         ::testing::Values(DrafterCase{"chain", {2}, false}, DrafterCase{"ubtree", {3}, true}),
                         [](const ::testing::TestParamInfo<DrafterCase>& info) { return std::string(info.param.name); });

// Rounds of batch windows over three sessions (compositions repeating, so that every stage
// replays its captured graphs), each member keeping one row per round; returns every member's
// picks and last-row logits and, with the block drafter, each session's drafter context after.
void run_batches(model::LoadedSessions& loaded, std::vector<int32_t>& picks, std::vector<float>& logits,
                 std::vector<uint8_t>& context) {
  ASSERT_EQ(loaded.sessions.size(), 3u);
  std::vector<dense::Session*> s;
  for (auto& p : loaded.sessions) s.push_back(static_cast<dense::Session*>(p.get()));
  const size_t V = static_cast<size_t>(s[0]->geo_->n_vocab);
  std::vector<int64_t> position;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(read_prompt(*s[static_cast<size_t>(i)], prompt_ids(3 + i, i), 0, 0), 3 + i);
    position.push_back(3 + i);
  }
  struct Round {
    std::vector<int> order, rows;
  };
  const std::vector<Round> rounds = {{{0, 1, 2}, {1, 3, 2}}, {{2, 0, 1}, {3, 1, 2}}, {{1, 2, 0}, {2, 3, 1}},
                                     {{0, 2}, {2, 2}},       {{0, 2}, {2, 2}},       {{1, 0, 2}, {1, 1, 1}}};
  for (const Round& round : rounds) {
    const size_t n = round.order.size();
    std::vector<std::vector<int32_t>> ids(n), got(n);
    std::vector<std::vector<float>> rows(n);
    std::vector<model::DecodeRequest> requests(n);
    std::vector<model::ModelSession*> group;
    for (size_t k = 0; k < n; ++k) {
      const size_t i = static_cast<size_t>(round.order[k]);
      ids[k] = prompt_ids(round.rows[k], 7 * round.order[k] + static_cast<int>(position[i]));
      got[k].assign(ids[k].size(), -1);
      rows[k].assign(V, 0.0f);
      requests[k].tokens = ids[k].data();
      requests[k].count = static_cast<int32_t>(ids[k].size());
      requests[k].position = position[i];
      requests[k].picks = got[k].data();
      requests[k].logits = rows[k].data();
      group.push_back(s[i]);
    }
    const model::Result r = group[0]->decode_batch(group.data(), requests.data(), static_cast<int32_t>(n));
    ASSERT_EQ(r.code, 0) << r.message;
    for (size_t k = 0; k < n; ++k) {
      picks.insert(picks.end(), got[k].begin(), got[k].end());
      logits.insert(logits.end(), rows[k].begin(), rows[k].end());
      position[static_cast<size_t>(round.order[k])] += 1;
    }
  }
  for (size_t i = 0; i < 3; ++i) {
    if (!s[i]->block_drafter) continue;
    DrafterRecord record;
    ASSERT_EQ(s[i]->commit(position[i], false).code, 0);
    read_context(*s[i], record);
    context.insert(context.end(), record.context.begin(), record.context.end());
  }
}

struct BatchCase {
  const char* name;
  Qwen35Shape shape;
  std::vector<int> cards;
  bool far_taps;
  int sms;  // the main card's SM count
};

Qwen35Shape with_block_drafter(Qwen35Shape s) {
  s.block_drafter = true;
  return s;
}

class Qwen35LayerSplitBatches : public ::testing::TestWithParam<BatchCase> {};

// Batch windows through 2 and 8 cards give one card's batch windows bit for bit (with the block
// drafter, its context rows from taps on a far card too). The hybrid pack runs on 24 and 22 SMs,
// where the MMQ products' stream-k split gives blocks more than one k-slice: a far card that
// planned by its own count would sum in another order. The plain 8-layer pack runs the chain of 8
// cards (its middle stages hand the rows on as a chain of any length does, each card with an SM
// count of its own); two cards run the 8-layer pack of the far taps (a far stage of five layers)
// and the hybrid pack.
TEST_P(Qwen35LayerSplitBatches, GiveTheBitsOfOneCard) {
  const BatchCase param = GetParam();
  pg::PackSpec spec = param.far_taps ? far_tap_pack(param.shape) : qwen35_pack_spec(param.shape);
  if (!param.far_taps) randomize_weights(spec, param.shape);
  PackFolder folder;
  const std::string path = folder.write(spec);
  auto request = [&](int cards) {
    model::LoadRequest r = request_for(path, 64);
    r.slots = 3;
    r.use_drafter = param.far_taps;
    r.spec = param.far_taps ? 4 : 0;
    if (cards > 1) r.gpus = gpu_cards(cards, core::kGpuModeSplit);
    if (cards == 2 && param.far_taps) r.gpus.diag_cut = 3;
    return r;
  };
  std::vector<int32_t> want_picks;
  std::vector<float> want_logits;
  std::vector<uint8_t> want_context;
  {
    Cards cards(card_list(1, "4g", param.sms));
    Start one(request(1));
    ASSERT_TRUE(one.result.ok()) << one.result.message;
    run_batches(one.loaded, want_picks, want_logits, want_context);
  }
  for (int n : param.cards) {
    Cards cards(card_list(n, "4g", param.sms));
    Start t(request(n));
    ASSERT_TRUE(t.result.ok()) << n << " cards: " << t.result.message;
    std::vector<int32_t> picks;
    std::vector<float> logits;
    std::vector<uint8_t> context;
    run_batches(t.loaded, picks, logits, context);
    EXPECT_EQ(picks, want_picks) << n << " cards";
    ASSERT_EQ(logits.size(), want_logits.size());
    EXPECT_EQ(std::memcmp(logits.data(), want_logits.data(), logits.size() * 4), 0) << n << " cards";
    EXPECT_EQ(context, want_context) << n << " cards";
    // Each stage keeps the graphs of the compositions it ran.
    for (const dense::Model* m = t.session().model_; m != nullptr; m = m->next_part)
      EXPECT_FALSE(m->graphs.graphs.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Packs, Qwen35LayerSplitBatches,
                         ::testing::Values(BatchCase{"tiny", eight_layers(), {8}, false, 12},
                                           BatchCase{"hybrid", hybrid_shape(), {2}, false, 24},
                                           BatchCase{"far_taps", with_block_drafter(eight_layers()), {2}, true, 12}),
                         [](const ::testing::TestParamInfo<BatchCase>& info) { return std::string(info.param.name); });

TEST(Qwen35LayerSplit, PlacementLogsAndPartTexts) {
  const Qwen35Shape shape = eight_layers();
  PackFolder folder;
  const std::string path = folder.write(qwen35_pack_spec(shape));
  for (int n : {2, 3}) {
    Cards cards(card_list(n));
    model::LoadRequest r = request_for(path, 256);
    r.gpus = gpu_cards(n, core::kGpuModeSplit);
    Start t(r);
    ASSERT_TRUE(t.result.ok()) << t.result.message;
    models::qwen35::Loaded& m = t.model();
    const std::vector<int32_t>& starts = m.split_plan.starts;
    ASSERT_EQ(starts.size(), static_cast<size_t>(n));
    EXPECT_EQ(m.split_at, starts[1]);
    if (n == 2) {
      EXPECT_TRUE(m.part_bounds.empty());
    } else {
      std::vector<int32_t> bounds = starts;
      bounds.push_back(8);
      EXPECT_EQ(m.part_bounds, bounds);
    }
    // One piece per part, a comma after every part but the last.
    std::string line = "trevik qwen35: layer split:";
    for (int j = 0; j < n; ++j) {
      char piece[96];
      std::snprintf(piece, sizeof piece, " layers %d-%d (%.2f GiB) on CUDA%d%s", starts[static_cast<size_t>(j)],
                    j + 1 < n ? starts[static_cast<size_t>(j) + 1] - 1 : 7,
                    static_cast<double>(m.part_bytes[static_cast<size_t>(j)]) / 1073741824.0, j, j + 1 < n ? "," : "");
      line += piece;
    }
    EXPECT_NE(t.log.find(line + "\n"), std::string::npos) << t.log;
    // Each hop names its far card's layers, the main card that plans its products and the card
    // that holds its buffers (the card before it).
    for (int j = 1; j < n; ++j) {
      const int32_t last = j + 1 < n ? starts[static_cast<size_t>(j) + 1] - 1 : 7;
      const std::string hop = "trevik dense: layer split: CUDA" + std::to_string(j) + " runs layers " +
                              std::to_string(starts[static_cast<size_t>(j)]) + "-" + std::to_string(last) +
                              " of every window and prompt chunk; its products planned as CUDA0's (buffers on CUDA" +
                              std::to_string(j - 1) + ")\n";
      EXPECT_NE(t.log.find(hop), std::string::npos) << hop << t.log;
    }
    // Two cards also report the far part's weights.
    char weights[128];
    std::snprintf(weights, sizeof weights, "trevik qwen35: layer split: %.2f GiB of layers %d-7 on CUDA1\n",
                  static_cast<double>(m.split_bytes) / 1073741824.0, starts[1]);
    EXPECT_EQ(t.log.find(weights) != std::string::npos, n == 2) << t.log;
    EXPECT_EQ(t.log.find(" GiB of layers ") != std::string::npos, n == 2);
    EXPECT_GT(m.split_bytes, 0u);
    EXPECT_EQ(m.part_text(0).rfind("head, drafter, their cells and state (", 0), 0u);
    EXPECT_EQ(m.part_text(1).rfind("their cells and state (", 0), 0u);
    EXPECT_EQ(m.card_text(1).rfind("layers " + std::to_string(starts[1]) + "-", 0), 0u) << m.card_text(1);
    // The far models plan their kernels as the main card and run their own layer ranges.
    dense::Model* far = t.session().model_->next_part;
    for (int j = 1; j < n; ++j, far = far->next_part) {
      ASSERT_NE(far, nullptr);
      EXPECT_EQ(far->home_device, 0);
      EXPECT_EQ(far->device, j);
      EXPECT_EQ(far->first_layer, starts[static_cast<size_t>(j)]);
    }
    EXPECT_EQ(far, nullptr);
  }
}

TEST(Qwen35LayerSplit, ANinthCardIsRefused) {
  const model::GpuModeLimits limits = models::qwen35::Adapter(0).gpu_modes();
  const std::vector<core::GpuCard> list(9);
  core::GpuChoice choice;
  choice.mode = core::kGpuModeSplit;
  for (int32_t i = 0; i < 8; ++i) choice.cards.push_back(i);
  EXPECT_EQ(core::check_gpu_mode(choice, "Qwen3.8-27B", limits, list), "");
  choice.cards.push_back(8);
  EXPECT_EQ(core::check_gpu_mode(choice, "Qwen3.8-27B", limits, list),
            "gpu-mode split: Qwen3.8-27B takes at most 8 cards; gpu names 9");
  choice.mode = core::kGpuModePeer;
  choice.cards.resize(3);
  EXPECT_EQ(core::check_gpu_mode(choice, "Qwen3.8-27B", limits, list),
            "gpu-mode peer: Qwen3.8-27B takes at most 2 cards (the main card and 1 peer); gpu names 3");
}

}  // namespace
}  // namespace trevik::test
