// The prompt split of gpu-mode peer on emulated cards: its set-up lines, which reads it takes,
// and reads through it that leave the cells, recurrent states and next logits of one card bit
// for bit, also when a read is stopped and resumed from the position it reported.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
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
    const int step = 4;
    for (int i = 0; i < n; ++i) list += (i ? "," : "") + std::string("sm120:4g:sm") + std::to_string(12 - step * i);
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

// GDN, attention, GDN: both cards hold recurrent states.
Qwen35Shape alternating() {
  Qwen35Shape s = hybrid_shape();
  s.layers = 3;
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

// A second card too small for the cells of the whole context fails the load with the split's own
// message and leaves no device memory taken on either card.
TEST(Qwen35PromptSplit, CellsThatDoNotFitTheSecondCard) {
  hostcuda::configure_cards("sm120:4g:sm24,sm120:512m:sm20");
  platform::reset_device_caches();
  PackFolder folder;
  const std::string path = folder.write(qwen35_pack_spec(attention_layers(8)));
  auto free_on = [](int device) {
    cudaSetDevice(device);
    const size_t bytes = device_free();
    cudaSetDevice(0);
    return bytes;
  };
  const size_t before[2] = {free_on(0), free_on(1)};
  {
    Started t(peer_request(path, 200000, 2));
    // Layers 4-7: 4 x 1024 bytes x 200000 positions, 8 x 1024 bytes of alignment, two 4096-row
    // landing buffers of 256-wide bf16 rows and 4096 bytes: 823406592 bytes.
    EXPECT_EQ(t.result.message, "gpu-mode peer: CUDA1: 785 MiB of cells do not fit");
  }
  EXPECT_EQ(free_on(0), before[0]);
  EXPECT_EQ(free_on(1), before[1]);
  hostcuda::configure_cards("");
  platform::reset_device_caches();
}

struct ReadCase {
  const char* name;
  Qwen35Shape shape;
  std::string kv;
  int64_t chunk;
  bool every_read;  // also whole reads from 0 and from a later position, and a stop in the tail
};

class Qwen35PromptSplitReads : public ::testing::TestWithParam<ReadCase> {};

// A range of 4 chunks and a bit from 0 and 2 chunks and a bit from a later position off a chunk
// edge; then the first range stopped between pipelined chunks and after the first tail chunk,
// each resumed where it reported (a read from a later position again), ending as the
// uninterrupted reads.
TEST_P(Qwen35PromptSplitReads, LeaveWhatOneCardHolds) {
  const ReadCase& rc = GetParam();
  const int64_t c = rc.chunk, n1 = 4 * c + c / 4 + 4, n2 = 2 * c + 6;
  pg::PackSpec spec = qwen35_pack_spec(rc.shape);
  randomize_weights(spec, rc.shape);
  PackFolder folder;
  const std::string path = folder.write(spec);
  const std::vector<int32_t> first = ids_for(n1, 4), second = ids_for(n2, 9);
  Sizes small(static_cast<int32_t>(c), 2 * c);
  Held want_first, want_both;
  {
    PeerCards one(1);
    Started t(peer_request(path, 256, 1, rc.kv));
    ASSERT_TRUE(t.result.ok()) << t.result.message;
    // One card reads the same chunks.
    for (size_t at = 0; at < first.size(); at += static_cast<size_t>(c))
      read(t.session(), {first.begin() + at, first.begin() + std::min(first.size(), at + c)}, at);
    want_first = held(t.session(), n1);
    if (rc.every_read) {
      for (size_t at = 0; at < second.size(); at += static_cast<size_t>(c))
        read(t.session(), {second.begin() + at, second.begin() + std::min(second.size(), at + c)}, n1 + at);
      want_both = held(t.session(), n1 + n2);
    }
  }
  PeerCards cards(2);
  Started t(peer_request(path, 256, 2, rc.kv));
  ASSERT_TRUE(t.result.ok()) << t.result.message;
  dense::Session& s = t.session();
  const int32_t m = t.model().prompt_split->first_layer;
  const std::string layers = std::to_string(m) + "-" + std::to_string(rc.shape.layers - 1);
  auto line = [](const std::string& text, int64_t a, int64_t b) {
    return "trevik dense: prompt split: " + std::to_string(a) + text + std::to_string(b);
  };

  if (rc.every_read) {
    Read a = read(s, first, 0);
    EXPECT_EQ(a.reports, (std::vector<int64_t>{c, 2 * c, 3 * c, 4 * c, n1}));
    EXPECT_NE(a.log.find(line(" tokens, layers " + layers + " of chunks 1-", n1, 3) + " on CUDA1"),
              std::string::npos)
        << a.log;
    expect_same(held(s, n1), want_first, "from 0");
    // The window at n1 wrote cells there; the next range reads over them.
    Read b = read(s, second, n1);
    EXPECT_EQ(b.reported, n2);
    EXPECT_NE(b.log.find(line(" tokens, layers " + layers + " of chunks 1-", n2, 1) + " on CUDA1"),
              std::string::npos)
        << b.log;
    expect_same(held(s, n1 + n2), want_both, "from a later position");
  }

  struct Stop {
    int at;
    int64_t reported;
    std::string line;
  };
  std::vector<Stop> stops = {{1, 2 * c,
                              "trevik dense: prompt split: stopped, " + std::to_string(2 * c) + " of " +
                                  std::to_string(n1) + " tokens read"}};
  if (rc.every_read)
    stops.push_back({2, 4 * c,
                     "trevik dense: prompt split: stopped after " + std::to_string(4 * c) + " of " +
                         std::to_string(n1) + " tokens"});
  for (const Stop& stop : stops) {
    Read d = read(s, first, 0, stop.at);
    EXPECT_EQ(d.reported, stop.reported) << stop.line;
    EXPECT_NE(d.log.find(stop.line), std::string::npos) << d.log;
    const std::vector<int32_t> rest(first.begin() + d.reported, first.end());
    const Read resumed = read(s, rest, d.reported);
    EXPECT_EQ(resumed.reported, n1 - d.reported) << stop.line;
    // More than two chunks are left after a stop in the pipelined part: the split reads them too.
    EXPECT_EQ(resumed.log.find(line(" tokens, layers ", n1 - d.reported, m)) != std::string::npos, stop.at == 1)
        << resumed.log;
    expect_same(held(s, n1), want_first, stop.line);
  }
}

INSTANTIATE_TEST_SUITE_P(Packs, Qwen35PromptSplitReads,
                         ::testing::Values(ReadCase{"attention_fp16", attention_layers(4), "", 16, true},
                                           ReadCase{"attention_int8", attention_layers(4), "int8", 16, false},
                                           // A GDN pack's read costs about the same for each chunk, whatever its rows.
                                           ReadCase{"alternating", alternating(), "", 8, false}),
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

// Every cell of the block drafter's context.
std::vector<uint8_t> drafter_context(dense::Session& s) {
  EXPECT_TRUE(s.sync_cards());
  const dense::SessionCard& c = s.card;
  std::vector<uint8_t> out;
  const size_t bytes = static_cast<size_t>(c.block_ctx_rows) * 256;
  for (size_t j = 0; j < c.block_k.size(); ++j)
    for (const void* plane : {c.block_k[j], c.block_v[j]}) {
      const size_t at = out.size();
      out.resize(at + bytes);
      EXPECT_EQ(cudaMemcpy(out.data() + at, plane, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    }
  return out;
}

// A block drafter tapping layers 0 and 3 of four: one tap below the second card's first layer,
// one on its last layer. A read longer than the drafter's window leaves the drafter's context of
// one card (only the chunks reaching into the window are projected), also when it is stopped
// between pipelined chunks and resumed where it reported.
TEST(Qwen35PromptSplit, BlockDrafterContextOfOneCard) {
  const int64_t c = 32, n = 12 * c + 10;
  Qwen35Shape shape = attention_layers(4);
  shape.block_drafter = true;
  pg::PackSpec spec = qwen35_pack_spec(shape);
  set_key(spec, "qwen35.dflash.target_layers", pg::kv_array(pack::gguf_type::INT32, {pg::kv_i32(0), pg::kv_i32(3)}));
  spec.tensors.push_back(*find_tensor(spec, "dflash.fc.0.weight"));
  spec.tensors.back().name = "dflash.fc.1.weight";
  randomize_weights(spec, shape);
  PackFolder folder;
  const std::string path = folder.write(spec);
  auto request = [&](int cards) {
    model::LoadRequest r = peer_request(path, 512, cards);
    r.use_drafter = true;
    r.spec = 8;
    return r;
  };
  const std::vector<int32_t> ids = ids_for(n, 3);
  Sizes small(static_cast<int32_t>(c), 2 * c);
  std::vector<uint8_t> want_context;
  Held want;
  {
    PeerCards one(1);
    Started t(request(1));
    ASSERT_TRUE(t.result.ok()) << t.result.message;
    ASSERT_TRUE(t.session().block_drafter);
    ASSERT_LT(t.session().card.block_ctx_rows, n - 2 * c);
    for (size_t at = 0; at < ids.size(); at += static_cast<size_t>(c))
      read(t.session(), {ids.begin() + at, ids.begin() + std::min(ids.size(), at + c)}, at);
    want_context = drafter_context(t.session());
    want = held(t.session(), n);
  }
  PeerCards cards(2);
  Started t(request(2));
  ASSERT_TRUE(t.result.ok()) << t.result.message;
  dense::Session& s = t.session();
  ASSERT_TRUE(s.block_drafter);
  ASSERT_EQ(t.model().prompt_split->far_taps, (std::vector<int32_t>{3}));
  const Read whole = read(s, ids, 0);
  EXPECT_NE(whole.log.find("trevik dense: prompt split: " + std::to_string(n) + " tokens"), std::string::npos)
      << whole.log;
  EXPECT_EQ(drafter_context(s), want_context) << "whole read";
  expect_same(held(s, n), want, "whole read");
  const Read stopped = read(s, ids, 0, 2);
  EXPECT_EQ(stopped.reported, 3 * c);
  EXPECT_NE(stopped.log.find("prompt split: stopped, "), std::string::npos) << stopped.log;
  const Read resumed = read(s, {ids.begin() + stopped.reported, ids.end()}, stopped.reported);
  EXPECT_NE(resumed.log.find("trevik dense: prompt split: " + std::to_string(n - 3 * c) + " tokens"),
            std::string::npos)
      << resumed.log;
  EXPECT_EQ(drafter_context(s), want_context) << "stopped and resumed";
  expect_same(held(s, n), want, "stopped and resumed");
}

// At the real sizes: a context of 8193 and one of 16384 with every int8 cell resident pass the
// check, a read of 8192 tokens stays on the main card, and both cards read chunks of 4096 rows.
// A read through the split costs its attention over every position before it, so the read of
// one token past the threshold runs at sizes lowered together: it goes through the split once,
// in chunks of the split's rows.
TEST(Qwen35PromptSplit, RealSizes) {
  ASSERT_EQ(dense::prompt_split_sizes().chunk_rows, 4096);
  ASSERT_EQ(dense::prompt_split_sizes().threshold, 8192);
  PeerCards cards(2);
  PackFolder folder;
  const std::string path = folder.write(qwen35_pack_spec(attention_layers(2)));
  {
    model::LoadRequest r = peer_request(path, 16384, 2, "int8");
    r.kv_resident = 16384;
    r.kv_pool = 0;
    Started resident(r);
    EXPECT_TRUE(resident.result.ok()) << resident.result.message;
  }
  // A context one past the threshold, in which a read of the threshold's tokens stays on the main
  // card.
  auto past_threshold = [&](std::unique_ptr<Started>& t) {
    const int64_t n = dense::prompt_split_sizes().threshold;
    t = std::make_unique<Started>(peer_request(path, n + 1, 2));
    ASSERT_TRUE(t->result.ok()) << t->result.message;
    const std::vector<int32_t> ids = ids_for(n, 5);
    std::string error;
    EXPECT_FALSE(dense::prompt_split_read(*t->model().prompt_split, t->model(), t->session().card, ids.data(), n, 0,
                                          nullptr, nullptr, error));
    EXPECT_EQ(error, "");
  };
  {
    std::unique_ptr<Started> t;
    past_threshold(t);
    if (HasFatalFailure()) return;
    // A read takes chunks of the fewest rows of the split and of either card's prompt chunk.
    std::string error;
    ASSERT_TRUE(t->model().prepare_prompt(error)) << error;
    EXPECT_EQ(t->model().prompt_split->chunk_rows, 4096);
    EXPECT_EQ(t->model().prompt_chunk, 4096);
    EXPECT_EQ(t->model().prompt_split->model->prompt_chunk, 4096);
  }
  Sizes small(64, 128);
  std::unique_ptr<Started> t;
  past_threshold(t);
  if (HasFatalFailure()) return;
  const std::vector<int32_t> ids = ids_for(129, 5);
  const Read a = read(t->session(), ids, 0);
  EXPECT_EQ(a.reports, (std::vector<int64_t>{64, 128, 129}));
  EXPECT_NE(a.log.find("trevik dense: prompt split: 129 tokens, layers 1-1 of chunks 1-1 on CUDA1"),
            std::string::npos)
      << a.log;
}

}  // namespace
}  // namespace trevik::test
