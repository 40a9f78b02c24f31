// The decode windows' layer hooks: each call serves the layer's host side once and books it, the
// routing dump holds one record per row for layers below 48, and the staged hook points the pool
// window at the stage that runs the layer.
#include "models/qwen4exp/serve/window_hooks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace trevik::test {
namespace window_hooks_cases {
namespace {

namespace q = models::qwen4exp;
using models::qwen4exp::PoolWindow;

struct Served {
  int64_t layer, tokens, k;
  uint8_t* base;
  int32_t share;
};
std::vector<Served>* g_served = nullptr;

void record(PoolWindow& w, const float*, const int32_t*, int64_t tokens, int64_t k, float*) {
  g_served->push_back({w.layer, tokens, k, w.vram_base, w.pcie_share});
}

TEST(WindowHooks, ServesBooksAndDumpsTheRows) {
  std::vector<Served> served;
  g_served = &served;
  PoolWindow pool;
  q::WindowHookContext c;
  c.pool = &pool;
  c.serve_layer = record;
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  c.routing_dump = f;
  const int32_t ids[6] = {3, 9, 11, 2, 7, 5};
  q::window_layer_hook(c, nullptr, ids, 2, 3, nullptr, 7);
  q::window_layer_hook(c, nullptr, ids, 1, 3, nullptr, 48);  // booked, not dumped
  q::window_layer_hook(c, nullptr, ids, 0, 3, nullptr, 9);   // no rows
  EXPECT_EQ(c.calls, 3);
  EXPECT_EQ(c.layer, 9);
  EXPECT_GE(c.ms, 0.0);
  ASSERT_EQ(served.size(), 3u);
  EXPECT_EQ(served[0].tokens, 2);
  EXPECT_EQ(served[0].k, 3);
  // Two records of 4 + 4 + 3 x 4 + 3 x 4 bytes.
  std::fflush(f);
  std::rewind(f);
  std::vector<uint8_t> bytes(64);
  ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), 64u);
  EXPECT_EQ(std::fgetc(f), EOF);
  std::fclose(f);
  int32_t words[16];
  std::memcpy(words, bytes.data(), 64);
  EXPECT_EQ(words[0], 7);
  EXPECT_EQ(words[1], 3);
  EXPECT_EQ(words[2], 3);
  EXPECT_EQ(words[3], 9);
  EXPECT_EQ(words[4], 11);
  for (int i = 5; i < 8; ++i) EXPECT_EQ(words[i], 0) << i;  // weights written as 0.0
  EXPECT_EQ(words[8], 7);
  EXPECT_EQ(words[10], 2);
  EXPECT_EQ(words[12], 5);
  g_served = nullptr;
}

TEST(WindowHooks, TheStagedHookPicksTheLayersStage) {
  std::vector<Served> served;
  g_served = &served;
  PoolWindow pool;
  q::WindowHookContext c;
  c.pool = &pool;
  c.serve_layer = record;
  uint8_t slots[3] = {};
  q::StageHookTable t;
  t.context = &c;
  t.count = 3;
  t.first_layer[1] = 10;
  t.first_layer[2] = 30;
  for (int s = 0; s < 3; ++s) t.stages[s] = {static_cast<uint64_t>(100 + s), &slots[s], nullptr, 64 * s};
  const int32_t ids[1] = {0};
  const int64_t layers[] = {0, 9, 10, 29, 30, 47};
  const int stage_of[] = {0, 0, 1, 1, 2, 2};
  for (size_t i = 0; i < 6; ++i) {
    q::staged_window_layer_hook(t, nullptr, ids, 1, 1, nullptr, layers[i]);
    EXPECT_EQ(c.stage_value, 100u + static_cast<uint64_t>(stage_of[i])) << layers[i];
    EXPECT_EQ(served.back().base, &slots[stage_of[i]]) << layers[i];
    EXPECT_EQ(served.back().share, 64 * stage_of[i]) << layers[i];
  }
  EXPECT_EQ(c.calls, 6);
  g_served = nullptr;
}

}  // namespace
}  // namespace window_hooks_cases
}  // namespace trevik::test
