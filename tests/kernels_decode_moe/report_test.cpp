// The wait statistics report and the aborted-ring text.
#include <gtest/gtest.h>

#include <string>

#include "kernels/decode_moe/dec_moe_report.h"

namespace {

namespace tk = trevik::kernels;

// The report is for 2.0 windows, so counts are halved while times are divided by the layers
// counted. From word 8 come 16 buckets of eight words by number of peer entries, from 136 eight
// words per layer, and from 648 a count and a time per number of CPU entries.
TEST(DecMoeReport, WaitReportLines) {
  tk::DmWaitStats s{};
  uint64_t* b0 = s.w + 8;
  b0[0] = 1;
  uint64_t* b15 = s.w + 8 + 8 * 15;
  // 2 layers of which 1 waited give 50.0%, and 6000000 ns over 2 layers gives 3000.00 us. Peer
  // done (8000) stands before CUDA0 done (2000), and the peer's lateness before the CPU's.
  const uint64_t bucket[8] = {2, 1, 6000000, 8000, 2000, 1, 2000000, 1000000};
  for (int i = 0; i < 8; ++i) b15[i] = bucket[i];
  uint64_t* l0 = s.w + 136;
  // The order differs from the bucket's: CPU lateness comes before the peer's, and CUDA0 done
  // before peer done.
  const uint64_t layer[8] = {40, 2, 6000000, 1000000, 2000000, 2000, 8000, 2};
  for (int i = 0; i < 8; ++i) l0[i] = layer[i];
  // The count alone earns layer 5 a 0.0 in each per layer list, while layers 1 to 4, with no
  // count, are skipped. The 10.00 entries/layer is the mean of 20.0 and 0.0, not 40 over 3.
  s.w[136 + 8 * 5 + 1] = 1;  // layer 5: one layer, nothing else
  s.w[648 + 2 * 2] = 2;
  s.w[648 + 2 * 2 + 1] = 4000;
  s.w[648 + 2 * 7] = 1;
  s.w[648 + 2 * 7 + 1] = 2500;
  const std::string want =
      "  peer  0 :   0.50 layers/window,   0.0% waited, wait   0.00 us/layer (past CUDA0: peer  0.00, CPU  0.00), "
      "peer done   0.00 us, CUDA0 done   0.00 us after the doorbell,  0.0% with CPU entries\n"
      "  peer 15+:   1.00 layers/window,  50.0% waited, wait 3000.00 us/layer (past CUDA0: peer 1000.00, CPU "
      "500.00), peer done   4.00 us, CUDA0 done   1.00 us after the doorbell, 50.0% with CPU entries\n"
      "  total: 3.000 ms/window waited (the peer past CUDA0 1.000, the CPU pool 0.500), 10.00 peer entries/layer\n"
      "  per layer peer entries: 20.0 0.0\n"
      "  per layer wait us: 3000.0 0.0\n"
      "  per layer CPU-late us: 500.0 0.0\n"
      "  per layer peer-late us: 1000.0 0.0\n"
      "  first layers (CUDA0 done / peer done after the doorbell, us): L0 1.0 / 4.0;\n"
      "  CPU entries -> landed after the doorbell: 2: 1.00/window 2.0 us; 7+: 0.50/window 2.5 us;\n";
  EXPECT_EQ(want, tk::dm_wait_report(s, 2.0));
}

// With no counts the bucket lines vanish, the headings stay without values and the averages print
// as 0 instead of 0 / 0.
TEST(DecMoeReport, EmptyStatisticsStillGiveTheFrame) {
  const tk::DmWaitStats s{};
  EXPECT_EQ(
      "  total: 0.000 ms/window waited (the peer past CUDA0 0.000, the CPU pool 0.000), 0.00 peer entries/layer\n"
      "  per layer peer entries:\n  per layer wait us:\n  per layer CPU-late us:\n  per layer peer-late us:\n"
      "  first layers (CUDA0 done / peer done after the doorbell, us):\n"
      "  CPU entries -> landed after the doorbell:\n",
      tk::dm_wait_report(s, 200.0));
}

TEST(DecMoeReport, AbortTexts) {
  tk::DmAbortRecord r{{4, 3, 7, 2, 1, 1, 2, 5, 6, 3, 9, 4, 0xdeadbeefu, 0x12u}};
  EXPECT_EQ(
      "aborted ring 3 (an entry the peer cannot serve): layer 7, 2 tokens; block 1 waiting for a group's gate/up "
      "items (group 2: 5 of 6; the block has 3 groups, 9 entries, this group 4; ids checksum deadbeef, header "
      "00000012)",
      tk::dm_abort_report(&r));
  struct Case {
    uint32_t reason, where, layer, group;
    const char* text;
  } cases[] = {
      {1, 2, 0xFFFFFFFFu, 0xFFFFFFFFu, "aborted ring 3 (a wait past the limit): layer -1, 2 tokens; block 1 at a grid barrier (group -1:"},
      {2, 0, 4, 0, "aborted ring 3 (a group of more entries than tokens): layer 4, 2 tokens; block 1 planning (group 0:"},
      {3, 9, 4, 0, "aborted ring 3 (released by the host): layer 4, 2 tokens; block 1 planning (group 0:"},
      {7, 1, 4, 0, "aborted ring 3 (unknown): layer 4"},
  };
  // Four words change per case and the others keep their values; rfind at 0 compares the start of
  // the text only. All ones prints as -1, and place 9 falls back to planning.
  for (const auto& c : cases) {
    r.w[0] = c.reason;
    r.w[5] = c.where;
    r.w[2] = c.layer;
    r.w[6] = c.group;
    EXPECT_EQ(0u, tk::dm_abort_report(&r).rfind(c.text, 0)) << tk::dm_abort_report(&r);
  }
  // Reason 0 and a null record both give an empty text.
  r.w[0] = 0;
  EXPECT_EQ("", tk::dm_abort_report(&r));
  EXPECT_EQ("", tk::dm_abort_report(nullptr));
}

}  // namespace
