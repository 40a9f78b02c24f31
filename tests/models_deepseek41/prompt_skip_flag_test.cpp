// `--no-prompt-skip` from the command line to the session's prompt reads: the engine's own
// command-line parse, the load request the generic driver builds from its options and the
// family's start, in this process; then one short read of the loaded session. (The cut itself,
// and that a cut read gives the logits of reading every row, are Ds41PromptSkip's.)
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/loaded_model.h"
#include "model/model_adapter.h"
#include "models/deepseek41/model.h"
#include "models/deepseek41/prefill.h"
#include "models/deepseek41/session.h"
#include "program/startup.h"
#include "program/startup_generic.h"
#include "tests/models_deepseek41/loaded_pack.h"
#include "tests/support/deepseek41/pack/ds41_pack.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::deepseek41 {
namespace prompt_skip_flag {
namespace {

struct Started {
  std::string error;
  bool prompt_skip = false;  // the loaded model's switch
  int64_t left_out = -1;     // rows the read left out of the tail
  int64_t short_below = -1;  // the session's bound of rows left short
  std::string log;           // what the read wrote to stderr
};

// `trevik --model <pack> --tokens 42,300 --max-new 1` and `extra`, parsed and started as the
// engine does, then a read of the two prompt rows at 0 with 298 rows still to come: enough for
// the tail (layer 2) to leave both out, the read's target past the 255 rows the tail keeps.
Started start_and_read(const std::string& pack, const std::vector<std::string>& extra) {
  Started out;
  std::vector<std::string> args = {"trevik", "--model", pack, "--tokens", "42,300", "--max-new", "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  program::register_builtin_adapters();
  std::unique_ptr<program::CommonOptions> options;
  const model::ModelAdapter* adapter = nullptr;
  ::testing::internal::CaptureStderr();
  core::ExitStatus status = program::parse_command_line(args, options, adapter);
  std::vector<core::GpuCard> cards;
  if (!status.done) status = program::choose_cards(*options, adapter, cards);
  std::string log = ::testing::internal::GetCapturedStderr();
  if (status.done || adapter == nullptr) {
    out.error = "the command line ended the run: " + log;
    return out;
  }
  options->model_files = {options->model};
  const model::LoadRequest request = program::make_load_request(*options, "", "");
  model::LoadedSessions loaded;
  ::testing::internal::CaptureStderr();
  const model::Result r = adapter->start_model(request, loaded);
  log = ::testing::internal::GetCapturedStderr();
  if (r.code != 0 || loaded.sessions.empty()) {
    out.error = r.message + "\n" + log;
    return out;
  }
  DsModel& m = *static_cast<DsModel*>(loaded.model.get());
  Session& s = *static_cast<Session*>(loaded.sessions.front().get());
  out.prompt_skip = m.request.prompt_skip;
  m.prompt_chunk_rows = 2;
  const std::vector<int32_t> ids = {42, 300};
  model::PrefillRequest p;
  p.ids = ids.data();
  p.count = 2;
  p.start = 0;
  p.remaining = 300;
  p.after = 298;
  ::testing::internal::CaptureStderr();
  const model::Result read = s.prefill_chunk(p);
  out.log = ::testing::internal::GetCapturedStderr();
  if (read.code != 0) {
    out.error = read.message + "\n" + out.log;
    return out;
  }
  if (s.prefill() == nullptr) {
    out.error = "the read kept no prompt path";
    return out;
  }
  out.left_out = s.prefill()->tail_rows_left_out;
  out.short_below = s.short_rows_below();
  return out;
}

// Without the flag the read leaves both rows out of layer 2 (its chunk line names them) and the
// session records the rows short below 2 + 298 - 128; with it nothing is left out or short.
TEST(Ds41PromptSkipFlag, TheFlagReachesTheSessionsPromptReads) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  test::TempTree tree;
  const std::string path = tree.path("weights.trevik");
  test::Ds41PackSpec spec = test::Ds41LoadedPack::loaded_shape();
  spec.compress_ratios = {0, 0, 1};
  std::string error;
  ASSERT_TRUE(test::link_kept_ds41_pack(spec, path, error)) << error;

  const Started cut = start_and_read(path, {});
  ASSERT_EQ(cut.error, "");
  EXPECT_TRUE(cut.prompt_skip);
  EXPECT_EQ(cut.left_out, 2);
  EXPECT_EQ(cut.short_below, 2 + 298 - 128);
  EXPECT_NE(cut.log.find("prefill chunk of 2 tokens, 2 of them to layer 2: "), std::string::npos) << cut.log;

  const Started every = start_and_read(path, {"--no-prompt-skip"});
  ASSERT_EQ(every.error, "");
  EXPECT_FALSE(every.prompt_skip);
  EXPECT_EQ(every.left_out, 0);
  EXPECT_EQ(every.short_below, 0);
  EXPECT_NE(every.log.find("prefill chunk of 2 tokens: "), std::string::npos) << every.log;
}

}  // namespace
}  // namespace prompt_skip_flag
}  // namespace trevik::models::deepseek41
