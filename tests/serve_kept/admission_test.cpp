// A BGEN request's end: the checkpoints its prompt read took go to the batch
// slot it is admitted to, and a request that is not admitted writes its
// slot's gap summary before BADM.
#include "kept_fixture.h"

namespace trevik::program::serve {
namespace {

// The request as the serve loop leaves a "BGEN <slot> <max_new> ..." line.
std::string bgen(KeptRuntime& f, int32_t slot, int64_t max_new, const std::vector<int32_t>& ids,
                 std::string* err = nullptr) {
  f.runtime->batch_target = slot;
  f.runtime->batch_max_new = max_new;
  return f.request("GEN 1 temperature=0 " + id_list(ids), err);
}

TEST_F(KeptRuntime, AdmissionHandsThePromptsCheckpointsToTheSlot) {
  options.slots = 2;
  ASSERT_EQ(make(2), 0) << log;
  const std::vector<int32_t> prompt = run_ids(1, 40);
  const std::string out = bgen(*this, 0, 5, prompt);
  ASSERT_TRUE(has(out, "BADM 0 1")) << out;
  const SlotState& slot = runtime->slots[0];
  ASSERT_TRUE(slot.running);
  ASSERT_FALSE(slot.checkpoints.empty()) << "the prompt read's checkpoints are on the slot";
  for (const core::ConversationCheckpoint& c : slot.checkpoints) {
    ASSERT_LE(c.tokens.size(), slot.ids.size());
    for (size_t i = 0; i < c.tokens.size(); ++i)
      ASSERT_EQ(c.tokens[i], static_cast<uint32_t>(slot.ids[i])) << "a checkpoint of the slot's conversation";
  }
  EXPECT_TRUE(runtime->live_checkpoints.empty()) << "moved, not copied";
}

TEST_F(KeptRuntime, ARequestNotAdmittedWritesItsSlotsGapSummary) {
  options.slots = 2;
  ASSERT_EQ(make(2), 0) << log;
  runtime->gap_meter.enabled = 1;
  runtime->gap_meter.slot_stats[0].counts[0] = 2;
  runtime->gap_meter.slot_stats[0].gap_max_ms = 80.0;
  std::string err;
  const std::string out = bgen(*this, 0, 1, run_ids(1, 40), &err);  // max_new 1: never admitted
  EXPECT_TRUE(has(out, "BADM 0 0")) << out;
  EXPECT_TRUE(has(err, "summary slot=0 over_bar=2 gap_max_ms=80.0")) << err;
  EXPECT_FALSE(runtime->slots[0].running);
}

}  // namespace
}  // namespace trevik::program::serve
