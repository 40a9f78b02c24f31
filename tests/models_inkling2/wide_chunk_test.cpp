// The prompt reader's chunk widths, its chunk loop against a stand-in card that completes a
// chunk only when its event is waited for, and its wider chunk: every answer of widen and narrow
// against stand-ins for the model's loans and lane 0's reservation.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "models/inkling2/prompt_lane.h"
#include "models/inkling2/prompt_reads.h"
#include "models/inkling2/wide_chunk.h"
#include "platform/fatal.h"
#include "platform/gpu/vmm.h"

namespace trevik::models::inkling2 {
namespace {

TEST(Inkling2ChunkWidth, EqualChunksAndHints) {
  // 10,000 rows in 4096-row chunks: three chunks of 3,334, 3,334 and 3,332; at 8192: two of 5,000.
  EXPECT_EQ(prompt_chunk_width(10000, 0, 4096), 3334);
  EXPECT_EQ(prompt_chunk_width(10000, 0, 8192), 5000);
  EXPECT_EQ(prompt_chunk_width(4096, 0, 4096), 4096);
  EXPECT_EQ(prompt_chunk_width(4097, 0, 4096), 2049);
  EXPECT_EQ(prompt_chunk_width(4097, 0, 8192), 4097);
  EXPECT_EQ(prompt_chunk_width(20, 0, 4096), 20);
  // A hint in 1..chunk_rows wins; 0 or above chunk_rows is ignored.
  EXPECT_EQ(prompt_chunk_width(10000, 512, 4096), 512);
  EXPECT_EQ(prompt_chunk_width(10000, 1, 4096), 1);
  EXPECT_EQ(prompt_chunk_width(10000, 4096, 4096), 4096);
  EXPECT_EQ(prompt_chunk_width(10000, 4097, 4096), 3334);
  EXPECT_EQ(prompt_chunk_width(10000, -3, 4096), 3334);
}

// A card that completes a chunk's work only when the host waits for the chunk's event (or at
// the final synchronisation), and a request that records what it was told.
struct FakeRead {
  std::vector<std::pair<int64_t, int>> chunks;  // (row, rows) queued
  std::vector<int> events;                      // the event of each queued chunk
  std::vector<bool> wides;
  int64_t complete = 0;                         // rows whose work has finished
  std::vector<int64_t> progress;
  int stop_after = -1;                          // stop asks answered false before true
  int stops = 0;
  int64_t yield_at = -1;
  int64_t fail_read_at = -1;
  cudaError_t wait_error = cudaSuccess, record_error = cudaSuccess;
  std::string finish_error;
  bool finished = false;
  ChunkLoopHooks hooks() {
    ChunkLoopHooks h;
    h.stop = [this] { return stop_after >= 0 && stops++ >= stop_after; };
    h.yield = [this](int64_t row, int) { return row == yield_at; };
    h.read = [this](int64_t row, int rows, bool wide) -> std::string {
      if (row == fail_read_at) return "a layer failed";
      chunks.push_back({row, rows});
      wides.push_back(wide);
      return "";
    };
    h.record = [this](int e) {
      events.push_back(e);
      return record_error;
    };
    h.wait = [this](int e) {
      if (wait_error != cudaSuccess) return wait_error;
      // The newest chunk recorded on event e before the last one is now complete.
      for (size_t c = events.size() - 1; c-- > 0;)
        if (events[c] == e) {
          complete = std::max(complete, chunks[c].first + chunks[c].second);
          break;
        }
      return cudaSuccess;
    };
    h.finish = [this] {
      finished = true;
      if (finish_error.empty() && !chunks.empty()) complete = chunks.back().first + chunks.back().second;
      return finish_error;
    };
    h.progress = [this](int64_t rows) {
      EXPECT_LE(rows, complete) << "progress ahead of the card";
      progress.push_back(rows);
    };
    return h;
  }
};

TEST(Inkling2ChunkLoop, ChunksProgressAndEvents) {
  FakeRead f;
  cudaError_t first = cudaSuccess;
  const ChunkLoopResult r = read_chunks(10, 3, f.hooks(), first);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.rows_read, 10);
  EXPECT_EQ(f.chunks, (std::vector<std::pair<int64_t, int>>{{0, 3}, {3, 3}, {6, 3}, {9, 1}}));
  EXPECT_EQ(f.events, (std::vector<int>{0, 1, 0, 1}));
  EXPECT_EQ(f.progress, (std::vector<int64_t>{3, 6, 9, 10}));
  EXPECT_TRUE(f.finished);
  // A further chunk of more than 1024 rows follows only the first chunk here.
  FakeRead g;
  read_chunks(5000, 2000, g.hooks(), first);
  EXPECT_EQ(g.wides, (std::vector<bool>{true, false, false}));
}

// 10,000 rows at 4,096 a chunk are planned as 3,334, 3,334 and 3,332 (the card stand-in reads
// nothing): each chunk queued before the previous one is waited for, progress in whole chunks, a
// further wide chunk announced only while one follows.
TEST(Inkling2ChunkLoop, TenThousandRowsInThreeChunks) {
  FakeRead f;
  cudaError_t first = cudaSuccess;
  const ChunkLoopResult r = read_chunks(10000, prompt_chunk_width(10000, 0, kNarrowChunkRows), f.hooks(), first);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.rows_read, 10000);
  EXPECT_EQ(f.chunks, (std::vector<std::pair<int64_t, int>>{{0, 3334}, {3334, 3334}, {6668, 3332}}));
  EXPECT_EQ(f.events, (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(f.progress, (std::vector<int64_t>{3334, 6668, 10000}));
  EXPECT_EQ(f.wides, (std::vector<bool>{true, true, false}));
}

TEST(Inkling2ChunkLoop, StopYieldAndFailures) {
  cudaError_t first = cudaSuccess;
  {  // Stopped before the first chunk: nothing read, success.
    FakeRead f;
    f.stop_after = 0;
    const ChunkLoopResult r = read_chunks(10, 3, f.hooks(), first);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(f.chunks.empty());
    EXPECT_TRUE(f.progress.empty());
    EXPECT_TRUE(f.finished);
  }
  {  // Stopped before the third chunk (asked before the read and before every later chunk).
    FakeRead f;
    f.stop_after = 2;
    const ChunkLoopResult r = read_chunks(10, 3, f.hooks(), first);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.rows_read, 6);
    EXPECT_EQ(f.progress, (std::vector<int64_t>{3, 6}));
  }
  {  // Yield at row 6: the record gets the row and the width.
    FakeRead f;
    f.yield_at = 6;
    const ChunkLoopResult r = read_chunks(10, 3, f.hooks(), first);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.yielded);
    EXPECT_EQ(r.yield_row, 6);
    EXPECT_EQ(r.yield_width, 3);
    EXPECT_EQ(r.rows_read, 6);
  }
  {  // A failed chunk returns its text at once, without the final synchronisation.
    FakeRead f;
    f.fail_read_at = 3;
    const ChunkLoopResult r = read_chunks(10, 3, f.hooks(), first);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.message, "inkling2: a layer failed");
    EXPECT_FALSE(f.finished);
  }
  {  // A failed wait names the first error held.
    FakeRead f;
    f.wait_error = cudaErrorLaunchFailure;
    first = cudaSuccess;
    ChunkLoopResult r = read_chunks(10, 3, f.hooks(), first);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(first, cudaErrorLaunchFailure);
    EXPECT_EQ(r.message, std::string("inkling2: a prompt chunk's completion could not be waited for: ") +
                             cudaGetErrorString(cudaErrorLaunchFailure));
    first = cudaErrorIllegalAddress;
    r = read_chunks(10, 3, f.hooks(), first);
    EXPECT_EQ(first, cudaErrorIllegalAddress);
    EXPECT_EQ(r.message, std::string("inkling2: a prompt chunk's completion could not be waited for: ") +
                             cudaGetErrorString(cudaErrorIllegalAddress));
  }
  {  // A failed final synchronisation: its message, no final progress, no yield.
    FakeRead f;
    f.finish_error = "inkling2: the prompt failed";
    f.yield_at = 6;
    const ChunkLoopResult r = read_chunks(10, 3, f.hooks(), first);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.message, "inkling2: the prompt failed");
    EXPECT_FALSE(r.yielded);
    EXPECT_EQ(f.progress, (std::vector<int64_t>{3}));
  }
}

// Every lane is drained even after one failed, then the restore step; a failure raises the
// process-wide busy flag (in a child process: the flag never clears) and logs its line.
TEST(Inkling2ChunkLoop, DrainRaisesTheBusyFlagOnFailure) {
  std::vector<int> order;
  auto lane = [&](int i, bool ok) { return std::function<bool()>([&order, i, ok] { order.push_back(i); return ok; }); };
  EXPECT_TRUE(drain_prompt_lanes({lane(1, true), lane(0, true)}, [&] { order.push_back(-1); }));
  EXPECT_EQ(order, (std::vector<int>{1, 0, -1}));
  EXPECT_EQ(platform::gpu_busy(), 0);
  // A real lane with nothing queued drains.
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  EXPECT_TRUE(sync_prompt_lane(0, nullptr, s));
  EXPECT_TRUE(sync_prompt_lane(0, s, s));
  cudaStreamDestroy(s);
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the stand-in's workers run beside the test
  EXPECT_EXIT(
      {
        std::vector<int> seen;
        auto l = [&](int i, bool ok) { return std::function<bool()>([&seen, i, ok] { seen.push_back(i); return ok; }); };
        const bool drained = drain_prompt_lanes({l(1, false), l(0, true)}, [&] { seen.push_back(-1); });
        _exit(!drained && seen == std::vector<int>{1, 0, -1} && platform::gpu_busy() == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "trevik inkling2: error: a failed prompt read's work could not be run out");
}

// A stand-in model and reservation that count every call.
struct Fake {
  bool reserved = true, arena_copies = false, back_ok = true, back_oom = false, release_ok = true;
  bool release_throws = false, give_back_ok = true;
  int32_t lend_answer = 0;
  uint64_t extension = 1u << 26, lent = 0, given_back = 0;
  int backs = 0, releases = 0, recarves = 0, last_recarve = 0;
  std::vector<std::string> wedges;
  WideChunkHooks hooks() {
    WideChunkHooks h;
    h.reserved = [this] { return reserved; };
    h.extension_bytes = [this] { return extension; };
    h.arena_copies = [this] { return arena_copies; };
    h.lend = [this](uint64_t b) {
      if (lend_answer == 0) lent += b;
      return lend_answer;
    };
    h.give_back = [this](uint64_t b) {
      given_back += b;
      return give_back_ok;
    };
    h.back = [this](bool& oom) {
      ++backs;
      oom = back_oom;
      return back_ok;
    };
    h.release = [this] {
      ++releases;
      if (release_throws) throw std::runtime_error("unmap");
      return release_ok;
    };
    h.wedge = [this](const char* m) { wedges.emplace_back(m); };
    h.recarve = [this](int rows) {
      ++recarves;
      last_recarve = rows;
    };
    return h;
  }
};

constexpr const char* kWedged = "the wide prompt chunk's memory could not be released; restart the engine";

TEST(Inkling2WideChunk, WidensOnlyWhenItMayAndGivesTheLoanBack) {
  Fake f;
  WideChunk w(f.hooks());
  int rows = kNarrowChunkRows;
  bool stale = false;
  // Never for 4096 rows, a plain allocation, copies in the arena or a chunk already changed.
  EXPECT_EQ(w.widen(4096, rows), 1);
  f.reserved = false;
  EXPECT_EQ(w.widen(4097, rows), 1);
  f.reserved = true;
  f.arena_copies = true;
  EXPECT_EQ(w.widen(4097, rows), 1);
  f.arena_copies = false;
  int other = 2048;
  EXPECT_EQ(w.widen(4097, other), 1);
  EXPECT_EQ(f.lent, 0u);
  EXPECT_EQ(f.backs, 0);
  // 4097 rows: lent, backed, 8192 rows a chunk and recarved.
  EXPECT_EQ(w.widen(4097, rows), 0);
  EXPECT_EQ(rows, kWideChunkRows);
  EXPECT_EQ(w.state(), 1);
  EXPECT_EQ(f.lent, f.extension);
  EXPECT_EQ(f.last_recarve, kWideChunkRows);
  // Narrowing after a drained read releases and gives back exactly what was lent.
  EXPECT_TRUE(w.narrow(true, rows, stale));
  EXPECT_EQ(rows, kNarrowChunkRows);
  EXPECT_TRUE(stale);
  EXPECT_EQ(w.state(), 0);
  EXPECT_EQ(f.releases, 1);
  EXPECT_EQ(f.given_back, f.extension);
  EXPECT_TRUE(f.wedges.empty());
  // Narrow when narrow: nothing to do.
  stale = false;
  EXPECT_TRUE(w.narrow(true, rows, stale));
  EXPECT_FALSE(stale);
  EXPECT_EQ(f.releases, 1);
  // The model cannot lend now, or fails to.
  f.lend_answer = 1;
  EXPECT_EQ(w.widen(5000, rows), 1);
  f.lend_answer = 2;
  EXPECT_EQ(w.widen(5000, rows), 2);
  EXPECT_EQ(w.state(), 0);
  EXPECT_EQ(rows, kNarrowChunkRows);
}

// Backing out of memory gives the loan back and reads narrow; the warning comes once per
// runner; a model that does not take the loan back fails the read without wedging.
TEST(Inkling2WideChunk, OutOfMemoryWarnsOnce) {
  Fake f;
  f.back_ok = false;
  f.back_oom = true;
  WideChunk w(f.hooks());
  int rows = kNarrowChunkRows;
  testing::internal::CaptureStderr();
  EXPECT_EQ(w.widen(9000, rows), 1);
  EXPECT_TRUE(w.out_of_memory());
  EXPECT_EQ(w.widen(9000, rows), 1);
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string line =
      "trevik inkling2: warning: a long prompt read found no memory for its wider chunk: 4096 rows at a time\n";
  EXPECT_EQ(log, line);
  EXPECT_EQ(f.given_back, 2 * f.extension);
  EXPECT_EQ(rows, kNarrowChunkRows);
  EXPECT_EQ(f.recarves, 0);
  f.give_back_ok = false;
  EXPECT_EQ(w.widen(9000, rows), 2);
  EXPECT_EQ(w.state(), 0);
  EXPECT_TRUE(f.wedges.empty());
  // Memory back again: widens.
  f.back_ok = true;
  EXPECT_EQ(w.widen(9000, rows), 0);
  EXPECT_FALSE(w.out_of_memory());
}

// State 2 from each of its three causes wedges the model once and never widens again; the
// extension stays mapped when the read's work did not drain.
TEST(Inkling2WideChunk, FailuresWedge) {
  struct Case {
    const char* name;
    bool back_fails, undrained, release_fails, release_throws;
  };
  const Case cases[] = {{"backing fails", true, false, false, false},
                        {"work not drained", false, true, false, false},
                        {"unmap fails", false, false, true, false},
                        {"unmap throws", false, false, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    f.back_ok = !c.back_fails;
    f.release_ok = !c.release_fails;
    f.release_throws = c.release_throws;
    WideChunk w(f.hooks());
    int rows = kNarrowChunkRows;
    bool stale = false;
    const int first = w.widen(5000, rows);
    if (c.back_fails) {
      EXPECT_EQ(first, 2);
    } else {
      EXPECT_EQ(first, 0);
      EXPECT_FALSE(w.narrow(!c.undrained, rows, stale));
      EXPECT_EQ(f.releases, c.undrained ? 0 : 1);  // not drained: left mapped
      EXPECT_EQ(f.given_back, 0u);
    }
    EXPECT_EQ(w.state(), 2);
    ASSERT_EQ(f.wedges.size(), 1u);
    EXPECT_EQ(f.wedges[0], kWedged);
    int again = kNarrowChunkRows;
    EXPECT_EQ(w.widen(5000, again), 2);
    EXPECT_FALSE(w.narrow(true, again, stale));
    EXPECT_EQ(f.wedges.size(), 1u);
  }
}

// A model that does not take every copy back: narrow, stale, but false with its error line.
TEST(Inkling2WideChunk, CopiesNotAllBack) {
  Fake f;
  WideChunk w(f.hooks());
  int rows = kNarrowChunkRows;
  bool stale = false;
  ASSERT_EQ(w.widen(5000, rows), 0);
  f.give_back_ok = false;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(w.narrow(true, rows, stale));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "trevik inkling2: error: the copies a long prompt read lent did not all come back\n");
  EXPECT_EQ(w.state(), 0);
  EXPECT_EQ(rows, kNarrowChunkRows);
  EXPECT_TRUE(stale);
  EXPECT_TRUE(f.wedges.empty());
}

// Lane memory on the stand-in's card: a reservation backs only its first part until widened,
// the extension holds bytes while backed and goes again at narrow; a plain allocation has no
// extension.
TEST(Inkling2LaneMemory, ReservationWidensAndNarrows) {
  if (!core::vmm_supported()) GTEST_SKIP() << "no virtual memory management";
  const uint64_t g = core::vmm_granularity();
  LaneMemory m;
  std::string error;
  ASSERT_TRUE(lane_memory_setup(m, true, g + 1, 3 * g, error)) << error;
  EXPECT_EQ(m.backed, 2 * g);
  EXPECT_EQ(m.reserved, 3 * g);
  EXPECT_EQ(cudaMemset(m.base, 1, m.backed), cudaSuccess);
  bool oom = true;
  ASSERT_TRUE(lane_memory_widen(m, oom));
  EXPECT_FALSE(oom);
  uint8_t* ext = static_cast<uint8_t*>(m.base) + m.backed;
  ASSERT_EQ(cudaMemset(ext, 7, g), cudaSuccess);
  uint8_t back = 0;
  ASSERT_EQ(cudaMemcpy(&back, ext + g - 1, 1, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, 7);
  EXPECT_TRUE(lane_memory_widen(m, oom));  // already wide
  EXPECT_TRUE(lane_memory_narrow(m));
  EXPECT_EQ(m.wide, 0u);
  EXPECT_TRUE(lane_memory_narrow(m));
  ASSERT_EQ(cudaMemcpy(&back, m.base, 1, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, 1);  // the first part kept its bytes
  lane_memory_free(m);
  EXPECT_EQ(m.base, nullptr);

  ASSERT_TRUE(lane_memory_setup(m, false, 4096, 8192, error)) << error;
  EXPECT_EQ(m.reserved, 0u);
  EXPECT_FALSE(lane_memory_widen(m, oom));
  lane_memory_free(m);
  // A plain allocation the card cannot hold: the message in whole MiB.
  EXPECT_FALSE(lane_memory_setup(m, false, uint64_t{1} << 50, 0, error));
  EXPECT_EQ(error, "out of device memory for the prompt path (1073741824 MiB)");
  cudaGetLastError();
}

}  // namespace
}  // namespace trevik::models::inkling2
