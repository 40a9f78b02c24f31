#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gpu/device_query.h"
#include "platform/gpu/device_scope.h"
#include "runtime_fixture.h"

namespace trevik::program::serve::testing {
namespace {

int64_t free_mib() {
  size_t free = 0, total = 0;
  return core::cuda_mem_get_info(free, total) == 0 ? static_cast<int64_t>(free >> 20) : 0;
}

std::string reply(int64_t reserve, const char* slots) {
  return "VRAM reserve_mib=" + std::to_string(reserve) + slots + " vram_free_mib=" + std::to_string(free_mib()) + "\n";
}

TEST_F(RuntimeTest, VramLines) {
  struct Case {
    const char* line;
    int32_t code;       // the model's answer
    int64_t slots_out;  // -100: the model leaves the count alone
    std::vector<int64_t> asked;
    std::string out;
  };
  const std::string below = "ERR VRAM reserve is below 256 MiB\n";
  const std::string expected = "ERR expected: VRAM [reserve_mib]\n";
  const std::string large = "ERR VRAM reserve is too large\n";
  const Case cases[] = {
      {"VRAM", 0, -100, {-1}, reply(-1, " expert_slots=0")},
      {"VRAM 255", 0, -100, {}, below},
      {"VRAM 256", 0, 40, {256}, reply(256, " expert_slots=40")},
      {"VRAM   900 and more", 0, 7, {900}, reply(900, " expert_slots=7")},
      {"VRAM900", 0, -1, {900}, reply(900, "")},
      {"VRAMX", 0, -100, {}, expected},
      {"VRAM x", 0, -100, {}, expected},
      {"VRAM -5", 0, -100, {}, expected},
      {"VRAM -300", 0, -100, {}, expected},
      {"VRAM 17592186044415", 0, -100, {17592186044415LL}, reply(17592186044415LL, " expert_slots=0")},
      {"VRAM 17592186044416", 0, -100, {}, large},
      {"VRAM 99999999999999999999999", 0, -100, {}, large},
      {"VRAM 1000", 1, -100, {1000}, "ERR this model cannot give VRAM back\n"},
  };
  for (const Case& c : cases) {
    script.reserves.clear();
    script.vram_code = c.code;
    script.slots_out = c.slots_out;
    EXPECT_EQ(c.out, run({c.line})) << c.line;
    EXPECT_EQ(c.asked, script.reserves) << c.line;
  }
  EXPECT_FALSE(guard_held());
}

TEST_F(RuntimeTest, SleepHoldsTheRamGuardUntilWake) {
  script.vram_code = 0;
  EXPECT_EQ(reply(-1, ""), run({"SLEEP"}));  // the count starts at -1: no expert_slots field
  EXPECT_TRUE(guard_held());
  script.slots_out = 12;
  EXPECT_EQ(reply(-1, " expert_slots=12"), run({"WAKE"}));
  EXPECT_FALSE(guard_held());
  EXPECT_EQ((std::vector<int>{1, 0}), script.sleeps);
}

TEST_F(RuntimeTest, AFailedSleepHoldsNothingAndAFailedWakeStillReleases) {
  script.vram_code = 2;
  script.vram_message = "the expert cache cannot shrink";
  EXPECT_EQ("ERR the expert cache cannot shrink\n", run({"SLEEP"}));
  EXPECT_FALSE(guard_held());
  core::ram_guard_hold(true);
  EXPECT_EQ("ERR the expert cache cannot shrink\n", run({"WAKE"}));
  EXPECT_FALSE(guard_held());
  // A WAKE without a SLEEP still asks the model.
  EXPECT_EQ((std::vector<int>{1, 0}), script.sleeps);
}

TEST_F(RuntimeTest, RefusedWhileABatchSlotDecodes) {
  script.vram_code = 0;
  runtime->slots.resize(2);
  runtime->slots[1].running = true;
  EXPECT_EQ("ERR VRAM: not while batch slots are decoding\nERR SLEEP: not while batch slots are decoding\n",
            run({"VRAM 900", "SLEEP"}));
  EXPECT_FALSE(guard_held());
  core::ram_guard_hold(true);
  EXPECT_EQ("ERR WAKE: not while batch slots are decoding\n", run({"WAKE"}));
  EXPECT_FALSE(guard_held());  // released all the same
  EXPECT_EQ("ERR PROBE: not while batch slots are decoding\n", run({"PROBE rates"}));
  EXPECT_TRUE(script.reserves.empty());
  EXPECT_TRUE(script.sleeps.empty());
}

TEST_F(RuntimeTest, TheCardsLineFollowsEachCommandWhenItChanged) {
  script.vram_code = 0;
  script.slots_out = 5;
  script.cards = {{77, 1, 1u << 20}, {0, 5, 3u << 20}};  // card 77 has no bus id
  script.kv_bytes = 9 << 20;
  std::string bus0;
  ASSERT_TRUE(core::device_label(0, bus0));
  const std::string cards = "INFO cards=" + bus0 + "/5/-/3/0\n";
  // Before STATS: no status lines at all.
  EXPECT_EQ(reply(-1, " expert_slots=5"), run({"VRAM"}));
  std::string out = run({"STATS"});
  EXPECT_EQ(0u, out.rfind("XGAP v=1 ", 0)) << out;
  EXPECT_NE(std::string::npos, out.find("\n" + cards)) << out;
  // Unchanged cards: no line; any change: one line.
  EXPECT_EQ(reply(-1, " expert_slots=5"), run({"VRAM"}));
  script.cards = {{0, 5, 3u << 20}, {77, 1, 1u << 20}};  // the first row carries the KV figure
  EXPECT_EQ(reply(-1, " expert_slots=5") + "INFO cards=" + bus0 + "/5/-/3/9\n", run({"VRAM"}));
  script.kv_bytes = -1;
  EXPECT_EQ(reply(-1, " expert_slots=5") + "INFO cards=" + bus0 + "/5/-/3/-\n", run({"VRAM"}));
  script.vram_code = 1;
  script.cards[0].expert_slots = 4;
  EXPECT_EQ("ERR this model cannot give VRAM back\nINFO cards=" + bus0 + "/4/-/3/-\n", run({"SLEEP"}));
  // With every card left out there is no cards line.
  script.cards = {{77, 1, 1u << 20}};
  EXPECT_EQ("ERR this model cannot give VRAM back\n", run({"WAKE"}));
}

}  // namespace
}  // namespace trevik::program::serve::testing
