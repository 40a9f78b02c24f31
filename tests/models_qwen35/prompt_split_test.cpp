// The prompt split of gpu-mode peer on emulated cards: its set-up lines, which reads it takes,
// and reads through it that leave the cells, recurrent states and next logits of one card bit
// for bit, also when a read is stopped and resumed from the position it reported.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dense/prompt_split.h"
#include "dense/session.h"
#include "dense/split.h"
#include "hostcuda/testing.h"
#include "model/loaded_model.h"
#include "models/qwen35/adapter.h"
#include "models/qwen35/loaded.h"
#include "platform/device_caches.h"
#include "tests/models_qwen35/qwen35_fixture.h"

namespace trevik::test {
namespace {

// Emulated cards with unequal SM counts for a test's life.
struct PeerCards {
  explicit PeerCards(int n) {
    std::string list;
    for (int i = 0; i < n; ++i) list += (i ? "," : "") + std::string("sm120:4g:sm") + std::to_string(170 - 20 * i);
    hostcuda::configure_cards(list);
    platform::reset_device_caches();
  }
  ~PeerCards() {
    hostcuda::configure_cards("");
    platform::reset_device_caches();
  }
};

// The chunk and threshold pair for a test's life.
struct Sizes {
  dense::PromptSplitSizes kept = dense::prompt_split_sizes();
  Sizes(int32_t rows, int64_t threshold) { dense::prompt_split_sizes() = {rows, threshold}; }
  ~Sizes() { dense::prompt_split_sizes() = kept; }
};

model::LoadRequest peer_request(const std::string& path, int64_t context, int cards, const std::string& kv = "") {
  model::LoadRequest r;
  r.files = {path};
  r.max_context = context;
  r.slots = 1;
  r.kv_pool = 1;
  r.kv = kv;
  r.gpus.mode = core::kGpuModePeer;
  for (int i = 0; i < cards; ++i) {
    model::GpuCardEntry e;
    e.cuda = i;
    e.number = i;
    e.label = "GPU " + std::to_string(i);
    r.gpus.cards.push_back(e);
  }
  return r;
}

struct Started {
  model::LoadedSessions loaded;
  model::Result result;
  std::string log;
  explicit Started(const model::LoadRequest& r) {
    testing::internal::CaptureStderr();
    result = models::qwen35::Adapter(0).start_model(r, loaded);
    log = testing::internal::GetCapturedStderr();
  }
  dense::Session& session() { return static_cast<dense::Session&>(*loaded.sessions.at(0)); }
  dense::Model& model() { return *static_cast<models::qwen35::Loaded&>(*loaded.model).model; }
};

std::vector<int32_t> ids_for(int64_t n, int salt) {
  std::vector<int32_t> ids;
  for (int64_t i = 0; i < n; ++i) ids.push_back(static_cast<int32_t>((37 * i + salt) % 512));
  return ids;
}

// A prompt read through the session: the last progress report, the log, and whether it succeeded.
struct Read {
  int64_t reported = 0;
  std::vector<int64_t> reports;
  std::string log;
};
Read read(dense::Session& s, const std::vector<int32_t>& ids, int64_t start, int stop_at = 0) {
  Read out;
  model::PrefillRequest p;
  p.ids = ids.data();
  p.count = static_cast<int32_t>(ids.size());
  p.start = start;
  int asked = 0;
  p.on_rows = [&](int64_t rows) {
    out.reported = rows;
    out.reports.push_back(rows);
  };
  p.stop_now = [&] { return stop_at > 0 && ++asked == stop_at; };
  testing::internal::CaptureStderr();
  const model::Result result = s.prefill_chunk(p);
  out.log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.code, 0) << result.message;
  return out;
}

// What a session holds after reading: every cell of the first n positions, the recurrent
// states, and the logits and pick of a two-row window after them.
struct Held {
  std::vector<uint8_t> cells;
  std::vector<float> states;
  std::vector<float> logits;
  std::vector<int32_t> picks;
};
Held held(dense::Session& s, int64_t n) {
  Held h;
  std::vector<model::KvCells> cells;
  const model::Result r = s.read_cells(cells, n);
  EXPECT_EQ(r.code, 0) << r.message;
  for (const model::KvCells& c : cells)
    for (const core::ConversationBuffer& part : c.parts) {
      const size_t at = h.cells.size();
      h.cells.resize(at + part.size());
      EXPECT_TRUE(part.read(h.cells.data() + at, 0, part.size()));
    }
  const dense::SessionCard& card = s.card;
  h.states.resize(static_cast<size_t>(card.rec_layers) * static_cast<size_t>(card.rec_floats));
  if (!h.states.empty()) {
    EXPECT_EQ(cudaMemcpy(h.states.data(), card.rec_state, h.states.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  }
  const int32_t tokens[2] = {6, 9};
  h.logits.resize(static_cast<size_t>(s.geo_->n_vocab));
  h.picks.resize(2);
  model::DecodeRequest w;
  w.tokens = tokens;
  w.count = 2;
  w.position = n;
  w.logits = h.logits.data();
  w.picks = h.picks.data();
  const model::Result d = s.decode_window(w);
  EXPECT_EQ(d.code, 0) << d.message;
  return h;
}

void expect_same(const Held& got, const Held& want, const std::string& what) {
  EXPECT_EQ(got.cells, want.cells) << what << ": cells";
  EXPECT_EQ(got.states.size(), want.states.size()) << what;
  EXPECT_TRUE(got.states.size() == want.states.size() &&
              std::memcmp(got.states.data(), want.states.data(), got.states.size() * 4) == 0)
      << what << ": recurrent states";
  EXPECT_EQ(got.picks, want.picks) << what << ": picks";
  EXPECT_TRUE(got.logits.size() == want.logits.size() &&
              std::memcmp(got.logits.data(), want.logits.data(), got.logits.size() * 4) == 0)
      << what << ": logits";
}

Qwen35Shape attention_layers(int n) {
  Qwen35Shape s;
  s.layers = n;
  return s;
}

// GDN and attention layers alternating, so both cards hold recurrent states.
Qwen35Shape alternating() {
  Qwen35Shape s = hybrid_shape();
  s.layers = 4;
  return s;
}

TEST(Qwen35PromptSplit, ChunksOfARead) {
  struct Case {
    int64_t n, chunk, chunks, last_rows, pipelined;
  };
  const std::vector<Case> cases = {
      {8193, 4096, 3, 1, 1},   {12288, 4096, 3, 4096, 2}, {12289, 4096, 4, 1, 2},
      {300, 64, 5, 44, 3},     {129, 64, 3, 1, 1},        {4096, 4096, 1, 4096, 0},
  };
  for (const Case& c : cases) {
    const dense::PromptSplitPlan p = dense::prompt_split_plan(c.n, c.chunk);
    EXPECT_EQ(p.chunks, c.chunks) << c.n;
    EXPECT_EQ(p.last_rows, c.last_rows) << c.n;
    EXPECT_EQ(p.pipelined, c.pipelined) << c.n;
  }
}

// The set-up's lines on the main card's log, and the far card's cells in both layouts.
TEST(Qwen35PromptSplit, SetUpLines) {
  Sizes small(64, 128);
  PeerCards cards(2);
  PackFolder folder;
  pg::PackSpec spec = qwen35_pack_spec(attention_layers(8));
  const std::string path = folder.write(spec);
  struct Case {
    const char* what;
    std::string kv;
    uint64_t position_bytes;  // one position of one far attention layer
  };
  const std::vector<Case> cases = {{"fp16", "", 4 * 256}, {"int8", "int8", 2 * 256 + 4 * 4}};
  for (const Case& c : cases) {
    Started t(peer_request(path, 512, 2, c.kv));
    ASSERT_TRUE(t.result.ok()) << c.what << ": " << t.result.message;
    EXPECT_NE(t.log.find("trevik dense: prompt split: CUDA1 reads layers 4-7 of prompts over 128 tokens; 0.03 GiB of "
                         "page-locked hand-off buffers"),
              std::string::npos)
        << c.what << t.log;
    EXPECT_NE(t.log.find("trevik qwen35: prompt split: layers 4-7 on CUDA1 ("), std::string::npos) << t.log;
    const dense::PromptSplit* p = t.model().prompt_split.get();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->cell_bytes, 4 * c.position_bytes * 64) << c.what;
    EXPECT_EQ(p->state_bytes, 0u) << c.what;
    EXPECT_EQ(p->state_buffer, nullptr) << c.what;
    ASSERT_EQ(p->card.kv_planes.size(), 8u);
    for (size_t j = 0; j < 8; ++j) {
      const bool far = j >= 4;
      if (c.kv == "int8") {
        EXPECT_EQ(p->card.kv_planes[j].k_scale != nullptr, far) << c.what << " layer " << j;
        EXPECT_EQ(p->card.k_layers[j], nullptr);
      } else {
        EXPECT_EQ(p->card.v_layers[j] != nullptr, far) << c.what << " layer " << j;
        EXPECT_EQ(p->card.kv_planes[j].k, nullptr);
      }
    }
  }
  // A context that holds no prompt over the threshold sets nothing up.
  PeerCards one(1);
  model::LoadRequest r = peer_request(path, 128, 1);
  Started t(r);
  ASSERT_TRUE(t.result.ok()) << t.result.message;
  std::string error;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(t.model().enable_prompt_split(0, 4, dense::Weights{}, error)) << error;
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("trevik dense: prompt split: off (a context of 128 holds no prompt over 128 tokens)"),
            std::string::npos)
      << log;
  EXPECT_EQ(t.model().prompt_split, nullptr);
}

struct ReadCase {
  const char* name;
  Qwen35Shape shape;
  std::string kv;
};

class Qwen35PromptSplitReads : public ::testing::TestWithParam<ReadCase> {};

// Ranges of several chunks from 0 and from a later position off a chunk edge; then the first
// range stopped between pipelined chunks and after the first tail chunk, each resumed where it
// reported, ending as the uninterrupted reads.
TEST_P(Qwen35PromptSplitReads, LeaveWhatOneCardHolds) {
  const Qwen35Shape shape = GetParam().shape;
  pg::PackSpec spec = qwen35_pack_spec(shape);
  randomize_weights(spec, shape);
  PackFolder folder;
  const std::string path = folder.write(spec);
  const std::vector<int32_t> first = ids_for(300, 4), second = ids_for(200, 9);
  constexpr int64_t kChunk = 64;
  Sizes small(kChunk, 128);
  Held want_first, want_both;
  {
    PeerCards one(1);
    model::LoadRequest r = peer_request(path, 1024, 1, GetParam().kv);
    Started t(r);
    ASSERT_TRUE(t.result.ok()) << t.result.message;
    // One card reads the same chunks.
    for (const auto& [ids, start] : {std::pair{&first, 0}, std::pair{&second, 300}})
      for (size_t at = 0; at < ids->size(); at += kChunk) {
        const std::vector<int32_t> piece(ids->begin() + at, ids->begin() + std::min(ids->size(), at + kChunk));
        read(t.session(), piece, start + static_cast<int64_t>(at));
        if (ids == &first && at + kChunk >= ids->size()) want_first = held(t.session(), 300);
      }
    want_both = held(t.session(), 500);
  }
  PeerCards cards(2);
  Started t(peer_request(path, 1024, 2, GetParam().kv));
  ASSERT_TRUE(t.result.ok()) << t.result.message;
  dense::Session& s = t.session();
  const int32_t m = t.model().prompt_split->first_layer;
  const std::string layers = std::to_string(m) + "-" + std::to_string(shape.layers - 1);

  Read a = read(s, first, 0);
  EXPECT_EQ(a.reports, (std::vector<int64_t>{64, 128, 192, 256, 300}));
  EXPECT_NE(a.log.find("trevik dense: prompt split: 300 tokens, layers " + layers + " of chunks 1-3 on CUDA1"),
            std::string::npos)
      << a.log;
  expect_same(held(s, 300), want_first, "from 0");
  // The window at 300 wrote cells there; the next range reads over them.
  Read b = read(s, second, 300);
  EXPECT_EQ(b.reported, 200);
  EXPECT_NE(b.log.find("trevik dense: prompt split: 200 tokens, layers " + layers + " of chunks 1-2 on CUDA1"),
            std::string::npos)
      << b.log;
  expect_same(held(s, 500), want_both, "from 300");

  struct Stop {
    int at;
    int64_t reported;
    std::string line;
  };
  const std::vector<Stop> stops = {
      {1, 128, "trevik dense: prompt split: stopped, 128 of 300 tokens read"},
      {2, 256, "trevik dense: prompt split: stopped after 256 of 300 tokens"},
  };
  for (const Stop& stop : stops) {
    Read c = read(s, first, 0, stop.at);
    EXPECT_EQ(c.reported, stop.reported) << stop.line;
    EXPECT_NE(c.log.find(stop.line), std::string::npos) << c.log;
    const std::vector<int32_t> rest(first.begin() + c.reported, first.end());
    EXPECT_EQ(read(s, rest, c.reported).reported, 300 - c.reported) << stop.line;
    expect_same(held(s, 300), want_first, stop.line);
  }
}

INSTANTIATE_TEST_SUITE_P(Packs, Qwen35PromptSplitReads,
                         ::testing::Values(ReadCase{"attention_fp16", attention_layers(8), ""},
                                           ReadCase{"attention_int8", attention_layers(8), "int8"},
                                           ReadCase{"alternating", alternating(), ""}),
                         [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// With the MTP head the main card reads every chunk itself.
TEST(Qwen35PromptSplit, NotTakenWithTheMtpHead) {
  Sizes small(64, 128);
  Qwen35Shape shape = attention_layers(4);
  shape.mtp = true;
  pg::PackSpec spec = qwen35_pack_spec(shape);
  randomize_weights(spec, shape);
  PackFolder folder;
  PeerCards cards(2);
  model::LoadRequest r = peer_request(folder.write(spec), 512, 2);
  r.use_drafter = true;
  r.spec = 4;
  Started t(r);
  ASSERT_TRUE(t.result.ok()) << t.result.message;
  ASSERT_TRUE(t.session().mtp_drafter);
  ASSERT_NE(t.model().prompt_split, nullptr);
  const Read a = read(t.session(), ids_for(300, 2), 0);
  EXPECT_EQ(a.reported, 300);
  EXPECT_EQ(a.log.find("prompt split:"), std::string::npos) << a.log;
}

// At the real sizes: 8192 tokens stay on the main card, 8193 go through the split once.
TEST(Qwen35PromptSplit, RealSizes) {
  ASSERT_EQ(dense::prompt_split_sizes().chunk_rows, 4096);
  ASSERT_EQ(dense::prompt_split_sizes().threshold, 8192);
  PeerCards cards(2);
  PackFolder folder;
  Started t(peer_request(folder.write(qwen35_pack_spec(attention_layers(2))), 8200, 2));
  ASSERT_TRUE(t.result.ok()) << t.result.message;
  dense::Session& s = t.session();
  const std::vector<int32_t> ids = ids_for(8193, 5);
  std::string error;
  EXPECT_FALSE(dense::prompt_split_read(*t.model().prompt_split, t.model(), s.card, ids.data(), 8192, 0, nullptr,
                                        nullptr, error));
  EXPECT_EQ(error, "");
  const Read a = read(s, ids, 0);
  EXPECT_EQ(a.reports, (std::vector<int64_t>{4096, 8192, 8193}));
  EXPECT_NE(a.log.find("trevik dense: prompt split: 8193 tokens, layers 1-1 of chunks 1-1 on CUDA1"),
            std::string::npos)
      << a.log;
}

}  // namespace
}  // namespace trevik::test
