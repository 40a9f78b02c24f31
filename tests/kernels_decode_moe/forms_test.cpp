// The decode MoE form checks.
#include <gtest/gtest.h>

#include "kernels/decode_moe/forms.h"

namespace {

namespace tk = trevik::kernels;

TEST(DecMoeForms, FormsSupported) {
  struct Case {
    int gate, down;
    int64_t hidden, width;
    int up;
    bool peer, want;
  } cases[] = {
      {8, 6, 2048, 640, -1, true, false},    {8, 6, 2048, 640, -1, false, false},  // uncovered pair
      {8, 8, 2048, 640, -1, true, true},     {22, 42, 2560, 640, 16, true, true},  // the mixed form
      {22, 42, 2560, 768, 16, false, false}, {22, 20, 2560, 640, 16, true, false},
      {22, 42, 2048, 640, 16, true, false},  {21, 8, 2112, 640, -1, false, false},  // hidden not 256k
      {21, 8, 2112, 640, -1, true, false},   {21, 8, 2560, 768, -1, true, false},   // peer needs 640
      {40, 40, 2048, 640, 40, true, true},   {40, 8, 2048, 640, -1, true, false},
      {12, 7, 4096, 640, 12, true, true},    {14, 8, 2560, 640, -1, true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.want, tk::dm_forms_supported(c.gate, c.down, c.hidden, c.width, c.up, c.peer))
        << c.gate << "/" << c.up << "/" << c.down << " " << c.hidden << "x" << c.width << " peer " << c.peer;
  // Without a peer the native shape test decides.
  EXPECT_EQ(tk::native_expert_types_ok(21, 8, 2560, 768), tk::dm_forms_supported(21, 8, 2560, 768, -1, false));
}

TEST(DecMoeForms, LayerFallsBackToTheGenericKernelsOnlyWithoutAPeer) {
  tk::cpu::ActivationFormat row{};
  row.gate_type = 8;
  row.down_type = 6;  // uncovered
  row.up_type = 8;
  row.n_in = 4096;
  row.n_ff = 768;
  EXPECT_TRUE(tk::dm_layer_supported(row, false));
  EXPECT_FALSE(tk::dm_layer_supported(row, true));
  row.gate_act_type = 8;  // q8_1-form inputs: no fallback
  EXPECT_FALSE(tk::dm_layer_supported(row, false));
  row.gate_act_type = 0;
  row.up_type = 13;  // gate != up: no fallback
  EXPECT_FALSE(tk::dm_layer_supported(row, false));
  row.up_type = 8;
  row.n_in = 4000;
  EXPECT_FALSE(tk::dm_layer_supported(row, false));
  row.down_type = 8;  // covered, peer width 768: no
  row.n_in = 4096;
  EXPECT_FALSE(tk::dm_layer_supported(row, true));
}

TEST(DecMoeForms, GlueEligibility) {
  struct Case {
    int gate, up, down;
    int64_t hidden, width;
    bool want;
  } cases[] = {
      {13, 13, 8, 2048, 640, true},   {16, 16, 42, 2048, 640, false},  // the 16-row family needs 2560
      {16, 16, 42, 2560, 640, true},  {22, 16, 42, 2560, 640, true},   {8, 8, 8, 2048, 512, false},
      {8, 13, 8, 2048, 640, false},  // the 8-row family computes gate and up of one type
      {22, 22, 12, 2560, 640, false}, {12, 12, 8, 2560, 640, false},
  };
  for (const auto& c : cases) {
    tk::NativeExpertLayout l;
    tk::native_expert_layout(l, c.gate, c.down, c.hidden, c.width, 0.0f, c.up);
    EXPECT_EQ(c.want, tk::dm_glue_eligible(l)) << c.gate << "/" << c.up << "/" << c.down << " " << c.hidden << "x"
                                              << c.width;
    // The packed path of the tail runs on these kernels: the same answer.
    EXPECT_EQ(c.want, tk::pk_moe_eligible(l)) << c.gate << "/" << c.up << "/" << c.down;
  }
}

}  // namespace
