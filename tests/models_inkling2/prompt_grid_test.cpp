// How an inkling2 session with two serve slots cuts prompt chunks: the grid of 4,096 positions
// (pieces never cross a multiple of it; progress after each piece; stop and yield asked between
// pieces, never inside one), the road each piece takes (the prompt reader above 16 rows, decode
// windows otherwise), the read beside other sessions' windows (one piece, long enough for the
// reader), and the answers that tell the serve runtime how to cut. The reader and the forward are
// stood in for (their arithmetic is held to the reference in window_test), on the tiny pack of
// holes.
#include <gtest/gtest.h>

#include <cuda_runtime.h>
#include <hostcuda/testing.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "model/loaded_model.h"
#include "models/inkling2/adapter.h"
#include "models/inkling2/model.h"
#include "models/inkling2/prompt.h"
#include "models/inkling2/session.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/inkling2/inkling2_pack.h"
#include "tests/support/inkling2/start.h"
#include "tests/support/temp_tree.h"

// A named namespace: this file shares a compile batch with the other tests of the folder.
namespace trevik::models::inkling2::prompt_grid {

// One read handed to the reader: where, how many rows, and what the request carried.
struct ReaderCall {
  int64_t first, count;
  bool beside, progress, yield, stop;
  bool operator==(const ReaderCall&) const = default;
};

// Records its reads and appends their ids to the history as the reader does; the read numbered
// `fail_at` (from 1) appends its rows and then fails.
class StandInReader final : public PromptRunner {
 public:
  model::Result run(const PromptRequest& request, const int32_t* ids, int64_t count,
                    const PromptBinding& binding) override {
    calls.push_back({request.first, count, request.beside, static_cast<bool>(request.progress),
                     static_cast<bool>(request.yield), static_cast<bool>(request.stop)});
    binding.history->insert(binding.history->end(), ids, ids + count);
    if (static_cast<int>(calls.size()) == fail_at) return {model::Result::kFailed, "inkling2: the stand-in failed"};
    return {};
  }
  model::Result run_rows(const PromptRequest& request, const float*, int32_t placeholder, int64_t count,
                         const PromptBinding& binding) override {
    calls.push_back({request.first, count, request.beside, static_cast<bool>(request.progress),
                     static_cast<bool>(request.yield), static_cast<bool>(request.stop)});
    binding.history->insert(binding.history->end(), static_cast<size_t>(count), placeholder);
    return {};
  }
  std::vector<ReaderCall> calls;
  int fail_at = -1;
};

// The rows of each forward the windows ran.
std::vector<int32_t>& window_rows() {
  static std::vector<int32_t> rows;
  return rows;
}
// Enqueues one small fill on the stream, so that a window's graph has work to capture.
void stand_in_forward(Session& s, int32_t n, int32_t, int64_t) {
  window_rows().push_back(n);
  ASSERT_EQ(cudaMemsetAsync(s.scratch().entry[47], 0, 4, s.stream()), cudaSuccess);
}

class Inkling2PromptGrid : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new test::TempTree();
    path_ = tree_->path("tiny.trevik");
    std::string error;
    ASSERT_TRUE(test::write_inkling2_pack(test::Inkling2PackSpec{}, path_, error)) << error;
    cards_ = new testing_support::ScopedCards("5090");
    loaded_ = new model::LoadedSessions();
    result_ = test::inkling2_start(test::inkling2_request(path_, 2), *loaded_, log_);
  }
  // The one-slot model, started at the first case that reads it (most cases read only the
  // two-slot one, and a start is most of such a case's CPU), as the suite's start starts a model:
  // without the stand-ins of the forward and the reader.
  static void start_one_slot() {
    if (one_slot_ == nullptr) {
      Session::set_prompt_for_tests(nullptr);
      Session::set_forward_for_tests(nullptr);
      one_slot_ = new model::LoadedSessions();
      one_slot_result_ = test::inkling2_start(test::inkling2_request(path_, 1), *one_slot_, log_);
      Session::set_forward_for_tests(stand_in_forward);
      Session::set_prompt_for_tests(&reader_);
    }
    ASSERT_TRUE(one_slot_result_.ok()) << one_slot_result_.message << "\n" << log_;
  }
  static void TearDownTestSuite() {
    delete one_slot_;
    one_slot_ = nullptr;
    delete loaded_;
    loaded_ = nullptr;
    delete cards_;
    cards_ = nullptr;
    delete tree_;
    tree_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(result_.ok()) << result_.message << "\n" << log_;
    Session::set_forward_for_tests(stand_in_forward);
    Session::set_prompt_for_tests(&reader_);
    window_rows().clear();
    reader_ = StandInReader();
    std::string error;
    s_ = Session::make(model(), error);
    ASSERT_TRUE(s_) << error;
  }
  void TearDown() override {
    if (s_) s_->release_positions(0);
    s_.reset();
    Session::set_prompt_for_tests(nullptr);
    Session::set_forward_for_tests(nullptr);
  }
  static InklingModel& model() { return *dynamic_cast<InklingModel*>(loaded_->model.get()); }

  // Ids 1, 2, 3, ... from position `start` on: the history shows which rows were read.
  static std::vector<int32_t> ids_from(int64_t start, int32_t count) {
    std::vector<int32_t> ids(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) ids[static_cast<size_t>(i)] = static_cast<int32_t>((start + i) % 500 + 1);
    return ids;
  }
  // `chunk` receives what the session writes back (the rows read before a yield).
  model::Result read(const std::vector<int32_t>& ids, int64_t start, model::PrefillRequest& chunk) {
    chunk.ids = ids.data();
    chunk.count = static_cast<int32_t>(ids.size());
    chunk.start = start;
    return s_->prefill_chunk(chunk);
  }
  model::Result read(const std::vector<int32_t>& ids, int64_t start) {
    model::PrefillRequest chunk;
    return read(ids, start, chunk);
  }
  // The history of a conversation read up to `positions` through the reader stand-in.
  void read_up_to(int64_t positions) {
    const std::vector<int32_t> ids = ids_from(0, static_cast<int32_t>(positions));
    ASSERT_TRUE(read(ids, 0).ok());
    reader_.calls.clear();
    window_rows().clear();
  }

  static test::TempTree* tree_;
  static std::string path_;
  static testing_support::ScopedCards* cards_;
  static model::LoadedSessions* loaded_;
  static model::Result result_;
  static model::LoadedSessions* one_slot_;
  static model::Result one_slot_result_;
  static std::string log_;
  static StandInReader reader_;
  std::unique_ptr<Session> s_;
};
test::TempTree* Inkling2PromptGrid::tree_ = nullptr;
std::string Inkling2PromptGrid::path_;
testing_support::ScopedCards* Inkling2PromptGrid::cards_ = nullptr;
model::LoadedSessions* Inkling2PromptGrid::loaded_ = nullptr;
model::Result Inkling2PromptGrid::result_;
model::LoadedSessions* Inkling2PromptGrid::one_slot_ = nullptr;
model::Result Inkling2PromptGrid::one_slot_result_;
std::string Inkling2PromptGrid::log_;
StandInReader Inkling2PromptGrid::reader_;

constexpr const char* kUnknown =
    "inkling2: a failed read left the conversation's state unknown: start it over or restore a checkpoint";
constexpr const char* kBesideRefused = "inkling2: a read beside the windows is one prompt-path piece of the grid";

// Two slots on one card with every expert there: a grid of 4,096, reads beside the windows from 17
// rows on, short tails read 16 rows a window.
TEST_F(Inkling2PromptGrid, AnswersOfATwoSlotModel) {
  EXPECT_EQ(s_->chunk_align(), 4096);
  EXPECT_EQ(s_->chunk_align_other(), 4096);
  EXPECT_EQ(s_->min_chunk_rows(6000, 0), 17);
  EXPECT_TRUE(s_->read_beside_ok());
  EXPECT_EQ(s_->embed_rows(), 16);
}

// 16 rows go through a decode window, 17 through the reader.
TEST_F(Inkling2PromptGrid, SixteenRowsByWindowsSeventeenByTheReader) {
  const std::vector<int32_t> ids = ids_from(0, 17);
  ASSERT_TRUE(read(std::vector<int32_t>(ids.begin(), ids.begin() + 16), 0).ok());
  EXPECT_EQ(window_rows(), std::vector<int32_t>{16});
  EXPECT_TRUE(reader_.calls.empty());
  window_rows().clear();
  ASSERT_TRUE(read(ids, 0).ok());
  EXPECT_TRUE(window_rows().empty());
  EXPECT_EQ(reader_.calls, (std::vector<ReaderCall>{{0, 17, false, false, false, false}}));
  EXPECT_EQ(s_->tokens(), ids);
}

// 6,000 rows at position 1,000 are read as 3,096 and 2,904 (the second piece starts at 4,096); the
// progress hears each piece's end, the pieces carry the stop but neither the progress nor the
// yield, and the history holds every row once.
TEST_F(Inkling2PromptGrid, SixThousandRowsAtAThousandAreTwoPieces) {
  read_up_to(1000);
  const std::vector<int32_t> ids = ids_from(1000, 6000);
  std::vector<int64_t> progress;
  model::PrefillRequest chunk;
  chunk.on_rows = [&](int64_t rows) { progress.push_back(rows); };
  chunk.stop_now = [] { return false; };
  chunk.give_way = [](int64_t, int32_t) { return false; };
  ASSERT_TRUE(read(ids, 1000, chunk).ok());
  EXPECT_EQ(reader_.calls,
            (std::vector<ReaderCall>{{1000, 3096, false, false, false, true}, {4096, 2904, false, false, false, true}}));
  EXPECT_EQ(progress, (std::vector<int64_t>{3096, 6000}));
  EXPECT_EQ(s_->tokens(), ids_from(0, 7000));
  EXPECT_EQ(chunk.gave_way_rows, 0);
}

// A piece of 16 rows or fewer takes the windows, whatever the chunk: 20 rows at 4,090 are 6 rows
// before the grid line and 14 after, each a window of its own.
TEST_F(Inkling2PromptGrid, ShortPiecesEitherSideOfAGridLineTakeWindows) {
  read_up_to(4090);
  std::vector<int64_t> progress;
  model::PrefillRequest chunk;
  chunk.on_rows = [&](int64_t rows) { progress.push_back(rows); };
  ASSERT_TRUE(read(ids_from(4090, 20), 4090, chunk).ok());
  EXPECT_EQ(window_rows(), (std::vector<int32_t>{6, 14}));
  EXPECT_TRUE(reader_.calls.empty());
  EXPECT_EQ(progress, (std::vector<int64_t>{6, 20}));
  EXPECT_EQ(s_->tokens(), ids_from(0, 4110));
}

// A stop asked before the second piece ends the read well with the first piece alone; a yield there
// ends it well too, with the rows read and no resume point written back.
TEST_F(Inkling2PromptGrid, StopAndYieldComeBetweenPieces) {
  read_up_to(4090);
  int asked = 0;
  model::PrefillRequest chunk;
  chunk.stop_now = [&] { return ++asked >= 1; };
  const model::Result stopped = read(ids_from(4090, 20), 4090, chunk);
  ASSERT_TRUE(stopped.ok()) << stopped.message;
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(window_rows(), std::vector<int32_t>{6});
  EXPECT_EQ(s_->tokens(), ids_from(0, 4096));

  window_rows().clear();
  std::vector<std::pair<int64_t, int32_t>> offered;
  model::PrefillRequest yielding;
  yielding.give_way = [&](int64_t done, int32_t next) {
    offered.push_back({done, next});
    return true;
  };
  yielding.resume_out = 9;
  const model::Result yielded = read(ids_from(4090, 20), 4090, yielding);
  ASSERT_TRUE(yielded.ok()) << yielded.message;
  EXPECT_EQ(offered, (std::vector<std::pair<int64_t, int32_t>>{{6, 14}}));
  EXPECT_EQ(yielding.gave_way_rows, 6);
  EXPECT_EQ(yielding.resume_out, 0);
  EXPECT_EQ(s_->tokens(), ids_from(0, 4096));
}

// A read beside the windows must be one piece that the reader takes: 500 rows at 4,000 cross the
// grid line and 16 rows are the windows', both refused before anything runs; 500 at 4,096 go to the
// reader as a read beside.
TEST_F(Inkling2PromptGrid, AReadBesideIsOnePieceOfTheGrid) {
  model::PrefillRequest beside;
  beside.beside = true;
  model::Result r = read(ids_from(4000, 500), 4000, beside);
  EXPECT_EQ(r.code, model::Result::kFailed);
  EXPECT_EQ(r.message, kBesideRefused);
  r = read(ids_from(4096, 16), 4096, beside);
  EXPECT_EQ(r.message, kBesideRefused);
  EXPECT_TRUE(reader_.calls.empty());
  EXPECT_TRUE(window_rows().empty());
  r = read(ids_from(4096, 500), 4096, beside);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(reader_.calls, (std::vector<ReaderCall>{{4096, 500, true, false, false, false}}));
}

// A second piece that fails cuts the history back to the chunk's start and leaves the state
// unknown: a chunk at position 1,200 is refused, one at 0 is read.
TEST_F(Inkling2PromptGrid, AFailedPieceLeavesTheStateUnknown) {
  read_up_to(1000);
  reader_.fail_at = 2;
  const model::Result r = read(ids_from(1000, 6000), 1000);
  EXPECT_EQ(r.code, model::Result::kFailed);
  EXPECT_EQ(r.message, "inkling2: the stand-in failed");
  EXPECT_EQ(reader_.calls.size(), 2u);
  EXPECT_EQ(s_->tokens(), ids_from(0, 1000));
  EXPECT_EQ(read(ids_from(1200, 20), 1200).message, kUnknown);
  reader_.fail_at = -1;
  ASSERT_TRUE(read(ids_from(0, 20), 0).ok());
  EXPECT_EQ(s_->tokens(), ids_from(0, 20));
}

// A chunk of two pieces the KV pool cannot hold as a whole is refused for room before its first
// piece is read (the first piece alone would fit); nothing is marked unknown, so the same chunk is
// read once the pool has room.
TEST_F(Inkling2PromptGrid, NoRoomForTheWholeChunkRefusesItBeforeAnyPiece) {
  read_up_to(1000);
  KvPool& pool = model().kv_pools[0];
  const uint64_t limit = pool.limit.load();
  // Room for the growth to 4,096 positions (and a MiB), short of 7,000.
  const uint64_t MiB = 1 << 20;
  ASSERT_GT(s_->kv_need_bytes(7000), s_->kv_need_bytes(4096) + MiB);
  pool.limit.store(pool.used + s_->kv_need_bytes(4096) + MiB);
  const model::Result r = read(ids_from(1000, 6000), 1000);
  pool.limit.store(limit);
  EXPECT_EQ(r.code, model::Result::kNoFit) << r.message;
  EXPECT_TRUE(reader_.calls.empty());
  EXPECT_EQ(s_->tokens(), ids_from(0, 1000));
  const model::Result again = read(ids_from(1000, 6000), 1000);
  ASSERT_TRUE(again.ok()) << again.message;
  EXPECT_EQ(reader_.calls.size(), 2u);
}

// With one slot there is no grid: 6,000 rows at 1,000 go to the reader in one call, which keeps the
// progress and the yield; a read that fails there keeps none of the rows it queued.
TEST_F(Inkling2PromptGrid, OneSlotReadsAChunkInOneCall) {
  ASSERT_NO_FATAL_FAILURE(start_one_slot());
  std::string error;
  std::unique_ptr<Session> one = Session::make(*dynamic_cast<InklingModel*>(one_slot_->model.get()), error);
  ASSERT_TRUE(one) << error;
  EXPECT_EQ(one->chunk_align(), 0);
  EXPECT_TRUE(one->read_beside_ok());
  EXPECT_EQ(one->embed_rows(), 16);
  const std::vector<int32_t> head = ids_from(0, 1000);
  model::PrefillRequest chunk;
  chunk.ids = head.data();
  chunk.count = 1000;
  ASSERT_TRUE(one->prefill_chunk(chunk).ok());
  const std::vector<int32_t> ids = ids_from(1000, 6000);
  chunk.ids = ids.data();
  chunk.count = 6000;
  chunk.start = 1000;
  chunk.on_rows = [](int64_t) {};
  chunk.give_way = [](int64_t, int32_t) { return false; };
  ASSERT_TRUE(one->prefill_chunk(chunk).ok());
  EXPECT_EQ(reader_.calls,
            (std::vector<ReaderCall>{{0, 1000, false, false, false, false}, {1000, 6000, false, true, true, false}}));
  EXPECT_EQ(one->tokens(), ids_from(0, 7000));

  reader_.fail_at = 3;
  const model::Result r = one->prefill_chunk(chunk);
  EXPECT_EQ(r.message, "inkling2: the stand-in failed");
  EXPECT_EQ(one->tokens(), ids_from(0, 1000));
  chunk.start = 1200;
  EXPECT_EQ(one->prefill_chunk(chunk).message, kUnknown);
  one->release_positions(0);
}

// Embedding rows: 16 or fewer through windows (the history takes the image token once a row), 17
// through the reader; rows past the context are refused in the picture's words.
TEST_F(Inkling2PromptGrid, EmbeddingRowsByWindowsOrTheReader) {
  const int32_t image = std::max(model().pack.geometry.image_token, 0);
  const uint64_t W = static_cast<uint64_t>(model().pack.geometry.width);
  std::vector<float> rows(17 * W, 0.25f);
  model::Result r = s_->prefill_embeddings(rows.data(), 16, 0, model::ImageGrid{});
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(window_rows(), std::vector<int32_t>{16});
  EXPECT_TRUE(reader_.calls.empty());
  EXPECT_EQ(s_->tokens(), std::vector<int32_t>(16, image));
  r = s_->prefill_embeddings(rows.data(), 17, 16, model::ImageGrid{});
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(reader_.calls, (std::vector<ReaderCall>{{16, 17, false, false, false, false}}));
  EXPECT_EQ(s_->tokens(), std::vector<int32_t>(33, image));
  r = s_->prefill_embeddings(rows.data(), 16, 8180, model::ImageGrid{});
  EXPECT_EQ(r.code, model::Result::kNoFit);
  EXPECT_EQ(r.message, "inkling2: the picture runs past the context");
  EXPECT_EQ(window_rows(), std::vector<int32_t>{16});
}

// The server's last preparation on a wedged model fails with the wedged text, not a success.
TEST_F(Inkling2PromptGrid, SettleOfAWedgedModelSaysSo) {
  ASSERT_NO_FATAL_FAILURE(start_one_slot());
  InklingModel& m = *dynamic_cast<InklingModel*>(one_slot_->model.get());
  model::ModelSession& s = *one_slot_->sessions.at(0);
  ASSERT_TRUE(s.settle().ok());
  m.wedged = true;
  const model::Result r = s.settle();
  m.wedged = false;
  EXPECT_EQ(r.code, model::Result::kFailed);
  EXPECT_EQ(r.message, "inkling2: the model is wedged; restart the engine");
}

}  // namespace trevik::models::inkling2::prompt_grid
