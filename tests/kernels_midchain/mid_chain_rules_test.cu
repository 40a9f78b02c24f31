#include <gtest/gtest.h>

#include <string>

#include "hostcuda/testing.h"
#include "kernels/midchain/mid_chain.h"
#include "platform/device_caches.h"

namespace mc = trevik::kernels::midchain;

namespace {

void card(const char* spec) {
  trevik::hostcuda::configure_cards(spec);
  trevik::platform::reset_device_caches();
}

int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(MidChainRules, UncoveredCardsWarnOnce) {
  struct Case {
    const char* card;
    const char* text;
  };
  // The last card has the SMs and the shared memory but no fused hyper-connection read (8.9).
  const Case cases[] = {
      {"5090:sm8", "mid_chain: device not covered (8 SMs, 101376 B optin smem; need 16, 101376)"},
      {"5090:sm15", "mid_chain: device not covered (15 SMs"},
      {"5090:sm16:optin=101375", "(16 SMs, 101375 B optin smem"},
      {"sm89:sm16:optin=101376", "mid_chain: device not covered (16 SMs, 101376 B optin smem"},
  };
  for (const auto& c : cases) {
    card(c.card);
    testing::internal::CaptureStderr();
    mc::mid_chain_init();
    mc::mid_chain_init();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "device not covered"), 2) << c.card << ": " << err;  // once per geometry
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    EXPECT_FALSE(mc::mid_chain_device(2560).ready);
    mc::MidChainArgs a;
    a.tokens = 1;
    EXPECT_FALSE(mc::mid_chain_ok(a));
  }
}

// A fully valid record on a covered 16-SM card; each case breaks one thing.
TEST(MidChainRules, Acceptance) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // covering the card starts the stand-in's worker threads
  card("5090:sm16");
  mc::mid_chain_init();
  ASSERT_TRUE(mc::mid_chain_device(2560).ready);
  EXPECT_EQ(mc::mid_chain_device(2560).block_count, 16);
  alignas(16) static char buf[64];
  mc::MidChainArgs ok;
  ok.tokens = 2;
  ok.x_q8 = ok.w_qkv = ok.w_z = ok.w_out = buf;
  ok.type_qkv = ok.type_z = ok.type_out = 12;
  ok.out = reinterpret_cast<float*>(buf);
  ok.rec.state = reinterpret_cast<float*>(buf);
  ok.rec.qkv = ok.rec.z = reinterpret_cast<float*>(buf);
  ok.rec.out_q8 = reinterpret_cast<trevik::kernels::Q81Block*>(buf);
  ok.rec.width = 2560;
  ok.rec.k_heads = 16;
  ok.rec.v_heads = 48;
  ok.rec.qkv_cols = 10240;
  EXPECT_TRUE(mc::mid_chain_ok(ok));
  auto with = [&](auto change) {
    mc::MidChainArgs a = ok;
    change(a);
    return mc::mid_chain_ok(a);
  };
  EXPECT_FALSE(with([](auto& a) { a.blocks = 8; }));
  EXPECT_TRUE(with([](auto& a) { a.blocks = 16; }));
  EXPECT_FALSE(with([](auto& a) { a.blocks = 17; }));
  EXPECT_FALSE(with([](auto& a) { a.tokens = 9; }));
  EXPECT_FALSE(with([](auto& a) { a.type_qkv = a.type_z = 8, a.type_out = 14; }));
  EXPECT_TRUE(with([](auto& a) { a.type_qkv = a.type_z = a.type_out = 8; }));
  static uint64_t stamps[8];
  EXPECT_FALSE(with([](auto& a) { a.type_qkv = a.type_z = a.type_out = 8, a.stamps = stamps; }));
  EXPECT_TRUE(with([](auto& a) { a.stamps = stamps; }));
  EXPECT_FALSE(with([](auto& a) { a.type_qkv = a.type_z = a.type_out = 1001; }));
  EXPECT_FALSE(with([&](auto& a) { a.w_z = buf + 4; }));
  EXPECT_FALSE(with([](auto& a) { a.out = nullptr; }));
  EXPECT_FALSE(with([](auto& a) { a.rec.split_heads = 2; }));
  // The a3b copy takes int8 rows in all three positions.
  mc::MidChainArgs a3b = ok;
  a3b.rec.width = 2048;
  a3b.rec.v_heads = 32;
  a3b.rec.qkv_cols = 8192;
  a3b.type_qkv = a3b.type_z = a3b.type_out = 1001;
  EXPECT_TRUE(mc::mid_chain_ok(a3b));
  EXPECT_EXIT(
      {
        mc::MidChainArgs bad = ok;
        bad.tokens = 0;
        mc::mid_chain(bad, nullptr);
      },
      ::testing::ExitedWithCode(1), "mid_chain: unsupported arguments or device");
}

TEST(MidChainRules, PlanAndInstanceChoice) {
  const auto q8 = mc::mid_chain_plan(8, 8, 8, 4, 2560);
  EXPECT_EQ(q8.unit_qkv, 43520);
  EXPECT_EQ(q8.stages, 2);
  EXPECT_EQ(q8.out_staged, 4896);
  EXPECT_EQ(q8.out_stride, 6528);
  EXPECT_EQ(q8.out_pitch, 4896 + 16);  // bit 4 of 4896 is clear
  const auto iq = mc::mid_chain_plan(21, 21, 12, 8, 2560);
  EXPECT_EQ(iq.stages, 4);
  EXPECT_EQ(iq.out_staged, 3456);
  EXPECT_EQ(iq.out_pitch, 3456 + 16);
  EXPECT_EQ(iq.tail_offset, 8 * 1536 + 16 * iq.out_pitch);
  const auto q6 = mc::mid_chain_plan(14, 14, 14, 4, 2560);
  EXPECT_EQ(q6.out_pitch, 5040);  // bit 4 set: no padding
  EXPECT_EQ(mc::mid_chain_plan(14, 14, 14, 4, 2048).out_pitch, 3360 + 16);
  EXPECT_EQ(mc::mid_chain_plan(12, 12, 12, 4, 2048).tail_offset, 4 * 1536 + 16 * (2304 + 16) + 256);
  int tc = 0;
  EXPECT_EQ(mc::mid_chain_kernel_for(8, 8, 8, false, 5, &tc), 2);
  EXPECT_EQ(tc, 8);
  EXPECT_EQ(mc::mid_chain_kernel_for(14, 14, 14, false, 3, &tc), 5);
  EXPECT_EQ(tc, 3);
  EXPECT_EQ(mc::mid_chain_kernel_for(14, 14, 14, true, 1, &tc), 6);
  EXPECT_EQ(mc::mid_chain_kernel_for(12, 14, 14, true, 1, &tc), 1);
  EXPECT_EQ(mc::mid_chain_kernel_for(1001, 1001, 1001, false, 8, &tc), 4);
  EXPECT_EQ(mc::mid_chain_kernel_for(23, 21, 12, false, 2, &tc), 3);
  EXPECT_EQ(mc::mid_chain_kernel_for(23, 21, 13, false, 2, &tc), 0);
}

}  // namespace

namespace {

// The output projection runs inside the chain when the dense products would take the pipelined
// 256-thread plan for Q8_0, the one-tile plan otherwise.
TEST(MidChainRules, OutputProjectionPlan) {
  alignas(16) static char w[32];
  card("5090:sm170");
  EXPECT_TRUE(mc::dense_tc_plan_ok(8, w));
  EXPECT_TRUE(mc::dense_tc_plan_ok(12, w));
  EXPECT_FALSE(mc::dense_tc_plan_ok(12, w + 4));  // only 4-byte aligned: pipelined
  card("5090:sm16");
  EXPECT_FALSE(mc::dense_tc_plan_ok(12, w));  // 160 tiles on 16 SMs: whole-tile
}

}  // namespace
