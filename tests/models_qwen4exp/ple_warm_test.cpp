// The prompt read's warm-up of the per-layer-embedding products: the row counts each chunk of a
// read runs its PLE passes at (a full pass and the remainder), left out where they are 0 or a
// width the card's start-up already warmed; and a read that adds PLE rows starting those row
// counts on its card before its first chunk, where a read without them starts none.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "../ngram_ple/ple_fixture.h"
#include "../support/device_vector.h"
#include "kernels/qsa/qsa_records.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/prefill/prefill_run.h"
#include "models/qwen4exp/state/native_state.h"
#include "ngram/ple_table.h"
#include "prefill/gemm/gemm.h"
#include "prefill/kernels/prefill_kernels.h"

namespace qwen4exp_ple_warm_test {

namespace q = trevik::models::qwen4exp;
using trevik::prefill::Gemm;

// The row counts of a read of `count` tokens in chunks of `chunk` (the first capped at `cap`)
// with PLE passes of `per_pass` tokens.
struct Case {
  int64_t count, cap, chunk, per_pass;
  std::vector<int64_t> widths;
  const char* what;
};

TEST(PleWarm, TheRowCountsOfEveryChunkOfARead) {
  const std::vector<Case> cases = {
      {10, 0, 4, 3, {1, 2, 3}, "chunks 4, 4, 2: passes of 3 and 1, then a pass of 2 and no remainder"},
      {5, 0, 8, 64, {5}, "one chunk below the pass"},
      {20, 3, 8, 64, {1, 3, 8}, "a capped first chunk, then chunks of 8 and the last token"},
      {6, 2, 8, 64, {6}, "a range within one chunk ignores the cap"},
      {150, 0, 70, 64, {6, 10, 64}, "chunks 70, 70, 10: one full pass of 64 and 6, then 10"},
      {8292, 0, 8192, 4096, {100}, "4096 is warmed at start-up, and 8192 splits into whole passes"},
      {12288, 0, 12288, 8192, {8192}, "a remainder of 4096 is left out"},
      {16389, 0, 16384, 20000, {5}, "16384 is warmed at start-up"},
      {40000, 0, 40000, 32768, {7232}, "32768 is warmed at start-up; its remainder is not"},
      {20, 0, 8, 0, {}, "no pass size: nothing"},
      {20, 0, 0, 64, {}, "no chunk size: no chunk, nothing"},
      {0, 0, 8, 64, {}, "an empty range: nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.widths, q::ple_warm_widths(q::chunk_plan(c.count, c.chunk, c.cap, true), c.per_pass));
  }
}

// A three-layer 2048-wide reader set up for chunks of `chunk` tokens with a session that adds
// PLE rows at layer 1 (a table of 16 rows of 128 values a token and the block's weights bound;
// its first such read lays out the PLE work area), and a second session without per-layer
// embeddings. Its reads are cancelled before the first
// chunk, after the warm-up was started, so no layer runs and the bound weights are never read
// (one small device block stands in for each of them).
struct WarmRig {
  struct Read {
    std::vector<int64_t> before, after;  // the card's warmed row counts around the read
    std::string error;
    bool ok = false;
  };

  q::ModelGeometry g;
  trevik::ngram::PleHash hash;
  ple_test::GgufWriter writer;
  trevik::ngram::PleTable table;
  trevik::testing_support::DeviceVector<float> weights{std::vector<float>(256, 0.0f)};
  q::NativeState ple, plain;
  struct Stream {  // outlives the reader, which never destroys its caller's stream
    cudaStream_t s = nullptr;
    ~Stream() {
      if (s) cudaStreamDestroy(s);
    }
  } stream;
  q::Prefill p;
  std::string error;
  bool ready = false;

  explicit WarmRig(int64_t chunk) {
    trevik::kernels::set_native_geometry(1);
    g.hidden = 2048;
    g.layers = 3;
    g.attn_interval = 4;
    g.gdn_value_heads = 32;
    g.conv_channels = 2 * 16 * 128 + 32 * 128;
    g.gdn_value_width = 32 * 128;
    g.hc_rank = trevik::prefill::current_geometry().rank;
    g.experts = 0;
    g.expert_width = 512;
    g.gate_silu = true;
    g.heads = 16;
    g.kv_heads = 2;
    g.head_width = 256;
    g.indexer_heads = 4;
    g.indexer_width = 256;
    hash.multipliers[0] = 0x9E3779B97F4A7C15ull;
    hash.multipliers[1] = 0xC2B2AE3D27D4EB4Full;
    hash.multipliers[2] = 0x165667B19E3779F9ull;
    hash.eos_token_id = 2;
    uint64_t rows = 0;
    for (int h = 0; h < 16; ++h) {
      hash.head_vocab_sizes[h] = 5;
      hash.head_offsets[h] = rows;
      rows += 5;
    }
    // Q8_0 rows of 128 values: four blocks of 34 bytes.
    ple_test::Tensor table_rows{"per_layer_token_embd.weight", {128, rows}, 8, std::vector<uint8_t>(rows * 4 * 34)};
    trevik::ngram::PleOpenOptions o;
    o.hash = hash;
    o.mode = 1;
    if (!table.open(writer.write("ple.gguf", {}, {table_rows}), error, o)) return;
    ple.ple_table = &table;
    ple.ple_params = hash;
    ple.ple_state_view = weights.p;
    ple.ple_key = weights.p;
    ple.ple_key_type = 30;  // BF16
    ple.ple_value = weights.p;
    ple.ple_norm_key = weights.p;
    ple.ple_norm_query = weights.p;
    ple.ple_norm_conv = weights.p;
    ple.ple_conv1d = weights.p;
    if (cudaStreamCreate(&stream.s) != cudaSuccess) return;
    p.set_layer_range(0, -1, nullptr);
    ready = p.check_layer_range(g.layers, error) && p.setup(nullptr, &g, &ple, nullptr, nullptr, chunk, stream.s, error);
    p.cancel_hook = [] { return true; };
  }
  ~WarmRig() { trevik::kernels::set_native_geometry(0); }
  Read read(int64_t count, int64_t cap) {
    Read r;
    p.first_chunk_cap = cap;
    const int device = p.state().device;
    std::vector<int64_t> ids(static_cast<size_t>(count), 3);
    r.before = Gemm::warmed_rows(device);
    r.ok = p.run(ids.data(), count, 0, r.error);
    r.after = Gemm::warmed_rows(device);
    return r;
  }
};

std::vector<int64_t> joined(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  std::set<int64_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  return {all.begin(), all.end()};
}

// The reader's PLE passes are those its work area is laid out for: min(chunk, 64) tokens.
TEST(PleWarm, AReadWithPerLayerEmbeddingsWarmsItsPassRowCountsBeforeItsFirstChunk) {
  struct Case {
    int64_t count, cap, chunk;
    std::vector<int64_t> widths;
    const char* what;
  } cases[] = {
      {13, 2, 5, {1, 2, 5}, "chunks 2, 5, 5, 1 in passes of 5"},
      {150, 0, 70, {6, 10, 64}, "chunks 70, 70, 10 in passes of 64: a chunk's remainder too"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WarmRig rig(c.chunk);
    ASSERT_TRUE(rig.ready) << rig.error;
    const WarmRig::Read r = rig.read(c.count, c.cap);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ("cancelled", r.error);
    EXPECT_EQ(joined(r.before, c.widths), r.after) << "the card's warm set after the read";
  }
  Gemm::wait_warm_tasks();
}

// A reader that warmed at its first read, once its session has no PLE table, and once its layers
// start past layer 1, adds no PLE rows and warms nothing, though its work area is still laid out
// for passes of 9. Each read's row counts are ones no other read of this file warms.
TEST(PleWarm, AReadThatAddsNoPerLayerEmbeddingsWarmsNothing) {
  WarmRig rig(9);
  ASSERT_TRUE(rig.ready) << rig.error;
  const WarmRig::Read first = rig.read(17, 0);  // chunks 9 and 8
  EXPECT_EQ("cancelled", first.error);
  EXPECT_EQ(joined(first.before, {8, 9}), first.after) << "the reader's first read, with PLE rows";
  rig.p.bind_state(&rig.plain);
  const WarmRig::Read plain = rig.read(25, 0);  // chunks 9, 9, 7
  EXPECT_EQ("cancelled", plain.error);
  EXPECT_EQ(plain.before, plain.after) << "a session without a PLE table";
  rig.p.bind_state(&rig.ple);
  rig.p.set_layer_range(2, -1, nullptr);
  ASSERT_TRUE(rig.p.check_layer_range(rig.g.layers, rig.error)) << rig.error;
  const WarmRig::Read later = rig.read(22, 0);  // chunks 9, 9, 4
  EXPECT_EQ("cancelled", later.error);
  EXPECT_EQ(later.before, later.after) << "a stage of layers 2 and up";
}

}  // namespace qwen4exp_ple_warm_test
