// A prompt read beside running batch slots, in-process: the chunk is read on
// a worker thread that takes credit per piece while the main thread runs
// batch windows, which earn the credit and raise the commit flag.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/serve_family.h"
#include "model/beside_credit.h"
#include "program/serve/request.h"
#include "program/serve/session_runtime.h"

namespace trevik::program::serve {
namespace {

using test::ServeFamilyConfig;
using test::ServeModel;
using test::ServePool;
using test::ServeSession;

// Batch windows that do nothing but raise the commit flag for a moment.
class BesideRuntime : public SessionRuntime {
 public:
  using SessionRuntime::SessionRuntime;
  bool batch_window() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The rows' commit: the read must not take credit while the flag is up.
    model::batch_commit_flag().store(true);
    const int64_t before = model::prompt_read_credit().load();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (model::prompt_read_credit().load() < before) taken_under_flag.store(true);
    model::batch_commit_flag().store(false);
    ++windows;
    last_window_rows = rows;
    return windows != fail_at;
  }
  std::atomic<bool> taken_under_flag{false};
  int64_t windows = 0;
  int64_t rows = 2044;  // each window earns 4 rows of credit
  int64_t fail_at = -1;
};

class Beside : public testing::Test {
 protected:
  CommonOptions options;
  std::string error;
  ServeFamilyConfig config;
  std::unique_ptr<ServeModel> model;
  std::unique_ptr<BesideRuntime> runtime;

  void make(bool slot_runs) {
    options.slots = 2;
    options.end_ids = {259};
    config.chunk_align = 16;
    config.piece_rows = 8;
    model = std::make_unique<ServeModel>(config);
    auto pool = std::make_shared<ServePool>();
    pool->capacity = 1024;
    model::SessionList list;
    for (int32_t i = 0; i < 2; ++i) list.push_back(std::make_unique<ServeSession>(config, pool));
    runtime = std::make_unique<BesideRuntime>(options, nullptr, error, model.get(), std::move(list));
    runtime->slots.resize(2);
    runtime->slots[1].running = slot_runs;
    runtime->last_window_rows = runtime->rows;
  }

  std::string request(const std::string& line) {
    runtime->line = line;
    testing::internal::CaptureStdout();
    runtime->run_request();
    return testing::internal::GetCapturedStdout();
  }
};

std::string t_lines(const std::string& out) {
  std::string t;
  size_t at = 0;
  while ((at = out.find("\nT ", at)) != std::string::npos) {
    const size_t end = out.find('\n', at + 1);
    t += out.substr(at + 1, end - at);
    at = end;
  }
  return t;
}

std::string line_of(int n) {
  std::string ids;
  for (int i = 0; i < n; ++i) {
    if (i > 0) ids += ',';
    ids += std::to_string(1 + (i * 13) % 250);
  }
  return "GEN 3 seed=5 temperature=0.8 " + ids;
}

TEST_F(Beside, ReadBesideRunningSlotsGivesTheColdStream) {
  make(false);
  const std::string cold = request(line_of(40));
  ASSERT_NE(t_lines(cold), "");
  EXPECT_EQ(runtime->windows, 0);
  make(true);
  {
    std::lock_guard<std::mutex> lock(runtime->queue_mutex);
    runtime->queue = {"TRACE", "BYIELD 3", "BSTOP 1", "PFREE 2"};
  }
  const std::string out = request(line_of(40));
  EXPECT_EQ(t_lines(out), t_lines(cold));
  // Chunks end at the alignment: a PP line for each chunk end.
  EXPECT_NE(out.find("PP 16 40 "), std::string::npos) << out;
  EXPECT_NE(out.find("PP 32 40 "), std::string::npos);
  // Two windows earn one piece of 8 rows; 39 rows are 5 pieces beside.
  EXPECT_GE(runtime->windows, 8);
  EXPECT_EQ(runtime->beside_windows, runtime->windows);
  EXPECT_FALSE(runtime->taken_under_flag.load());
  EXPECT_FALSE(model::beside_read_running().load());
  EXPECT_EQ(model::prompt_read_credit().load(), 0);
  // The running slot's BSTOP took effect; the other lines stay queued.
  EXPECT_TRUE(runtime->slots[1].stop_requested);
  EXPECT_EQ(runtime->queue, (std::deque<std::string>{"TRACE", "BYIELD 3", "PFREE 2"}));
}

TEST_F(Beside, AFailedBatchWindowEndsTheEngine) {
  make(true);
  runtime->fail_at = 2;
  const std::string out = request(line_of(40));
  EXPECT_EQ(out.find("DONE"), std::string::npos) << out;
  EXPECT_EQ(runtime->windows, 2);
}

TEST_F(Beside, AnotherLineEndsTheInterleave) {
  make(true);
  {
    std::lock_guard<std::mutex> lock(runtime->queue_mutex);
    runtime->queue = {"BSTOP 0", "GEN 1 1"};
    EXPECT_FALSE(runtime->apply_queued_bstops());
    EXPECT_EQ(runtime->queue.size(), 2u);  // slot 0 does not run: its BSTOP stays
    runtime->queue = {"BSTOP 1", "TRACE"};
    EXPECT_TRUE(runtime->apply_queued_bstops());
    EXPECT_EQ(runtime->queue, std::deque<std::string>{"TRACE"});
  }
}

}  // namespace
}  // namespace trevik::program::serve
