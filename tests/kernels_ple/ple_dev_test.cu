// The device-resident PLE gather against the host table's gather, and its refusals.
#include <gtest/gtest.h>

#include <random>

#include "../ngram_ple/ple_fixture.h"
#include "../support/device_vector.h"
#include "kernels/cpu/block_format.h"
#include "kernels/ple/ple_dev.h"
#include "ngram/ple_table.h"

namespace ng = trevik::ngram;
namespace tk = trevik::kernels;
template <class T>
using DevVec = trevik::testing_support::DeviceVector<T>;

namespace {

ng::PleHash hash_for(uint64_t R) {
  ng::PleHash h;
  h.multipliers[0] = 0x9E3779B97F4A7C15ull;
  h.multipliers[1] = 0xC2B2AE3D27D4EB4Full;
  h.multipliers[2] = 0x165667B19E3779F9ull;
  // Heads of R / 16 rows, the last heads reaching past the table (those keys decode to zeros).
  for (int k = 0; k < 16; ++k) {
    h.head_vocab_sizes[k] = R / 16 + 3;
    h.head_offsets[k] = k * (R / 16);
  }
  h.eos_token_id = 11;
  return h;
}

std::string table_file(ple_test::GgufWriter& w, uint32_t type, int W, int rb, uint64_t R, std::mt19937& g) {
  ple_test::Tensor t{"per_layer_token_embd.weight", {static_cast<uint64_t>(W), R}, type, std::vector<uint8_t>(rb * R)};
  for (auto& b : t.bytes) b = static_cast<uint8_t>(g());
  const bool exl3r = type >= 181;
  const int bb = exl3r ? rb : (type == 30 ? 0 : rb / (W / 32));
  if (bb)
    for (uint64_t r = 0; r < R; ++r)
      for (int b = 0; b < rb / bb; ++b) t.bytes[r * rb + bb * b + 1] = static_cast<uint8_t>(0x20 + g() % 8);
  std::vector<ple_test::Tensor> ts = {t};
  if (exl3r) {
    ple_test::Tensor bias{"per_layer_token_embd.head_bias", {static_cast<uint64_t>(W), 16}, 1, std::vector<uint8_t>(W * 32)};
    for (size_t i = 0; i < bias.bytes.size(); i += 2) bias.bytes[i + 1] = static_cast<uint8_t>(0x10 + i % 32);
    ts.push_back(bias);
  }
  return w.write("dev" + std::to_string(type) + ".gguf", {}, ts);
}

}  // namespace

TEST(PleDev, TablesWithoutADeviceDecodeAreRefused) {
  ple_test::GgufWriter w;
  std::mt19937 g(6);
  // Refusals first: a Q5_0 table in memory, and a Q8_0 table read from the SSD.
  {
    ng::PleTable t;
    std::string error;
    ASSERT_TRUE(t.open(table_file(w, 6, 64, 44, 100, g), error, ng::PleOpenOptions{})) << error;
    EXPECT_EQ(tk::ple_dev_register(t, hash_for(100), error), nullptr);
    EXPECT_EQ(error, "the table (Q5_0, in memory) has no device decode");
    ng::PleTable d;
    ng::PleOpenOptions o;
    o.mode = 0;
    ASSERT_TRUE(d.open(table_file(w, 8, 64, 68, 100, g), error, o)) << error;
    EXPECT_EQ(tk::ple_dev_register(d, hash_for(100), error), nullptr);
    EXPECT_EQ(error, "the table (Q8_0, read from the SSD) has no device decode");
  }
}

namespace {

// A gather of 10,000 tokens on the device against the host table's gather of the same keys.
void check_kind(uint32_t type, int W, int rb, int T) {
  ple_test::GgufWriter w;
  std::mt19937 g(type);
  const struct {
    uint32_t type;
    int W, rb;
  } c{type, W, rb};
  const uint64_t R = 4000;
  const std::string path = table_file(w, c.type, c.W, c.rb, R, g);
  ng::PleOpenOptions o;
  o.hash = hash_for(R);
  o.stage_in_ram = true;
  // Registrations last for the process: each table stays open so that no later table's rows land
  // in pages registered for an earlier one.
  ng::PleTable& t = *new ng::PleTable;
  std::string error;
  ASSERT_TRUE(t.open(path, error, o)) << error;
  const tk::PleDev* dev = tk::ple_dev_register(t, o.hash, error);
  ASSERT_NE(dev, nullptr) << error;
  EXPECT_EQ(tk::ple_dev_register(t, o.hash, error), dev);
  std::vector<int32_t> tokens(T);
  for (int i = 0; i < T; ++i) tokens[i] = (i % 97 == 0) ? 11 : static_cast<int32_t>(g() % 200000);
  const int32_t prev_host[2] = {5, 11};  // the token before the first is EOS
  DevVec<int32_t> dt(tokens), dprev(std::vector<int32_t>(prev_host, prev_host + 2));
  const size_t values = static_cast<size_t>(T) * 16 * c.W;
  DevVec<float> out(values, -1.f);
  tk::ple_dev_gather(dev, dt.p, dprev.p, T, out.p, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<int32_t> pairs(2 * T);
  for (int i = 0; i < T; ++i) {
    pairs[2 * i] = i >= 2 ? tokens[i - 2] : prev_host[i];
    pairs[2 * i + 1] = i >= 1 ? tokens[i - 1] : prev_host[1];
  }
  std::vector<ng::PleRowKey> keys(T);
  ng::ple_hash_rows(tokens.data(), pairs.data(), T, o.hash, keys.data());
  std::vector<float> want(values);
  ASSERT_TRUE(t.gather_batch(keys.data(), T, want.data(), error)) << error;
  const auto got = out.get();
  int past = 0;
  for (const auto& k : keys)
    for (uint32_t r : k.rows) past += r >= R;
  EXPECT_GT(past, 0) << "no key past the table";
  ASSERT_EQ(std::memcmp(got.data(), want.data(), 4 * got.size()), 0);
  EXPECT_THROW(tk::ple_dev_gather(dev, dt.p, dprev.p, 0, out.p, nullptr), std::invalid_argument);
}

}  // namespace

TEST(PleDev, DeviceGatherEqualsTheHostGather) {
  check_kind(20, 128, 128 / 32 * 18, 2500);     // IQ4_NL
  check_kind(8, 96, 96 / 32 * 34, 2500);        // Q8_0
  check_kind(184, 160, 160 * 4 / 8 + 2, 10000);  // EXL3R_4
}
