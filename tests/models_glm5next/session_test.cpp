// The glm5next session and forward on emulated cards: the session's codes and texts, the kept
// build refusal, the forward's geometry and tensor refusals, the embedding rows and fp32 weight
// rows, the window buffers, the products, the KDA and MLA layers by rows and by windows, the
// greedy pick and sampled draws, checkpoints and parked cells, drafted windows, and the greedy ids
// and logits against the CPU reference forward.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <tuple>

#include "glm5next_fixture.h"
#include "kernel_refs.h"
#include "hostcuda/fp_bits.h"
#include "hostcuda/testing.h"
#include "kernels/signal_kernels.h"
#include "model/loaded_model.h"
#include "model/session_args.h"
#include "models/glm5next/adapter.h"
#include "models/glm5next/forward.h"
#include "models/glm5next/model.h"
#include "models/glm5next/session.h"
#include "platform/gpu/device_query.h"
#include "reference_rows.h"
#include "tests/support/glm5next/oracle.h"
#include "tests/support/held_stream.h"

namespace trevik::test {
namespace {

using models::glm5next::GlmForward;
using models::glm5next::GlmModel;
using models::glm5next::GlmSession;

struct OpenSession {
  model::LoadedSessions sessions;
  model::Result result;
  GlmModel* model() { return dynamic_cast<GlmModel*>(sessions.model.get()); }
  GlmSession* session() {
    return sessions.sessions.empty() ? nullptr : dynamic_cast<GlmSession*>(sessions.sessions[0].get());
  }
};

class GlmSessionTest : public GlmTest {
 protected:
  OpenSession load(const pg::PackSpec& spec, const std::string& name = "glm.trevik", int32_t drafts = 0) {
    OpenSession out = start(write(spec, name), drafts);
    EXPECT_TRUE(out.result.ok()) << out.result.message;
    return out;
  }
  // The pack at `path` started with its log swallowed; the caller checks the result.
  OpenSession start(const std::string& path, int32_t drafts = 0) {
    OpenSession out;
    model::LoadRequest request = glm_request(path, 256);
    request.spec = drafts;
    testing::internal::CaptureStderr();
    out.result = models::glm5next::Adapter().start_model(request, out.sessions);
    testing::internal::GetCapturedStderr();
    return out;
  }
  GlmShape shape_;
};

// Q8_0 row decode written out here: per block of 32 an fp16 scale then 32 int8 values.
std::vector<float> glm_q8_0_row(const std::vector<uint8_t>& bytes) {
  std::vector<float> out;
  for (size_t b = 0; b + 34 <= bytes.size(); b += 34) {
    uint16_t h;
    std::memcpy(&h, &bytes[b], 2);
    const float d = hostcuda::half_to_float(h);
    for (int i = 0; i < 32; ++i) out.push_back(d * static_cast<float>(static_cast<int8_t>(bytes[b + 2 + i])));
  }
  return out;
}

TEST_F(GlmSessionTest, WindowCodesAndTheKeptBuildRefusal) {
  OpenSession l = load(glm_pack_spec(shape_));
  GlmSession* s = l.session();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->max_context(), 2048);
  EXPECT_EQ(s->unit_count(), 4);
  const int32_t ids[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  int32_t picks[9];
  kernels::SamplerParams penalised;
  penalised.penalty_last_n = 1;
  penalised.temperature = 0.0f;
  struct Case {
    const char* name;
    model::DecodeRequest request;
    int32_t code;
    std::string text;
  };
  const Case cases[] = {
      {"empty", {ids, 0, 0}, 3, "glm5next: an empty decode window"},
      {"penalty", {ids, 1, 0, nullptr, nullptr, nullptr, &penalised}, 1,
       "glm5next: repetition penalties need the window's token history, which this session does not keep"},
      {"nine drafted rows", {ids, 9, 0, nullptr, picks}, 3,
       "glm5next: a drafted window of 9 rows; at most 8 are checked row by row"},
  };
  for (const Case& c : cases) {
    const model::Result r = s->decode_window(c.request);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.message, c.text) << c.name;
  }
  // None of these built the forward.
  EXPECT_EQ(s->forward(), nullptr);
  float logits[512];
  EXPECT_EQ(s->copy_logits(0, logits).message, "glm5next: no window has run, so there are no logits to read");
  EXPECT_EQ(s->prefill_chunk(model::PrefillRequest{}).message, "glm5next: an empty prompt chunk");
  // A window past the cache is the forward's refusal; a window inside it runs.
  model::Result r = s->decode_window({ids, 2, 255});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "glm5next forward: the window reaches position 257, past the 256-token cache");
  ASSERT_NE(s->forward(), nullptr);
  EXPECT_TRUE(s->forward()->usable);
  int32_t pick = -1;
  r = s->decode_window({ids, 1, 0, &pick});
  EXPECT_TRUE(r.ok()) << r.message;
  EXPECT_GE(pick, 0);
  EXPECT_EQ(s->copy_logits(1, logits).message, "glm5next: row 1 is outside the last window's 1 rows of logits");
  int32_t count = 7, drafted[1];
  EXPECT_TRUE(s->draft_end(drafted, nullptr, 1, &count).ok());
  EXPECT_EQ(count, 0);
  // No draft length asked for: one-row windows, no drafter and no draft.
  EXPECT_EQ(s->window_rows(), 1);
  EXPECT_FALSE(s->forward()->drafter_ready);
  EXPECT_TRUE(s->draft({pick, 1, 1}).ok());
  count = 7;
  EXPECT_TRUE(s->draft_end(drafted, nullptr, 1, &count).ok());
  EXPECT_EQ(count, 0);

  // A pack the kernels refuse: the first window reports it and every later one the same text.
  auto g = glm_geometry(shape_);
  glm_geometry_set(g, "kda.gate_lower_bound", "-4.999");
  pg::PackSpec spec = glm_pack_spec(shape_);
  glm_set_geometry(spec, g);
  l.sessions = {};
  OpenSession bad = load(spec, "bad.trevik");
  const std::string want =
      "glm5next forward: the pack's kda.gate_lower_bound is -4.999000, but the KDA kernel is built for -5.000000";
  for (int k = 0; k < 2; ++k) {
    r = bad.session()->decode_window({ids, 1, 0});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.message, want);
  }
  model::PrefillRequest chunk;
  chunk.ids = ids;
  chunk.count = 3;
  EXPECT_EQ(bad.session()->prefill_chunk(chunk).message, want);
  EXPECT_EQ(bad.session()->forward(), nullptr);
}

TEST_F(GlmSessionTest, TheForwardRefusesGeometriesTheKernelsMishandle) {
  struct Case {
    const char* key;
    const char* json;
    std::string text;
  };
  const std::string kernels = "glm5next forward: a geometry the kernels refuse - ";
  const Case cases[] = {
      {"attention.kv_lora_rank", "256",
       "glm5next forward: the sparse-MLA kernels want kv_lora_rank == 512 and head_count % 8 == 0"},
      {"ssm.conv_kernel", "3", kernels + "ssm.conv_kernel is 3, and the KDA front convolves with 4 taps"},
      {"attention.indexer.kpool", "16",
       kernels + "attention.indexer.kpool is 16, and the key compressor pools 1 to 8"},
      {"attention.indexer.head_count", "0", kernels + "the indexer has no heads"},
      {"hyper_connection.count", "2", kernels + "hyper_connection.count is 2, and the mixes run 4 streams"},
      {"hyper_connection.sinkhorn_iterations", "0",
       kernels + "hyper_connection.sinkhorn_iterations is 0, and the mixes need at least one Sinkhorn pass"},
      {"attention.indexer.key_length", "18",
       kernels + "kda head_dim at most 256 and a multiple of 4, index_head_dim/value_length_mla/"
                 "index_kpool-selected-pools all within the kernels' rows (top_k / kpool at most 2048)"},
  };
  int k = 0;
  for (const Case& c : cases) {
    auto g = glm_geometry(shape_);
    glm_geometry_set(g, c.key, c.json);
    pg::PackSpec spec = glm_pack_spec(shape_);
    glm_set_geometry(spec, g);
    OpenSession l = load(spec, "g" + std::to_string(k++) + ".trevik");
    if (l.session() == nullptr) {
      ADD_FAILURE() << c.key;
      continue;
    }
    std::string error;
    EXPECT_EQ(l.session()->ensure_forward(error), nullptr) << c.key;
    EXPECT_EQ(error, c.text) << c.key;
  }
  // A conv tap that is not fp32, and an fp32 weight shorter than its shape.
  pg::PackSpec spec = glm_pack_spec(shape_);
  glm_tensor(spec, "blk.2.ssm_conv1d_k.weight")->type = 1;  // F16
  OpenSession taps = load(spec, "taps.trevik");
  std::string error;
  EXPECT_EQ(taps.session()->ensure_forward(error), nullptr);
  // The dense tensor check comes first: F16 has no product kernel.
  EXPECT_EQ(error,
            "glm5next forward: dense tensor 'blk.2.ssm_conv1d_k.weight' is F16, which this engine has no product "
            "kernel for");
  spec = glm_pack_spec(shape_);
  glm_tensor(spec, "output_norm.weight")->byte_size = 512;
  OpenSession short_norm = load(spec, "short.trevik");
  error.clear();
  EXPECT_EQ(short_norm.session()->ensure_forward(error), nullptr);
  EXPECT_EQ(error, "glm5next forward: dense tensor 'output_norm.weight' holds 512 bytes, not the 1024 of its F32 shape");
}

TEST_F(GlmSessionTest, EmbeddingRowsAndFp32Weights) {
  pg::PackSpec spec = glm_pack_spec(shape_);
  OpenSession l = load(spec);
  GlmSession* s = l.session();
  std::string error;
  GlmForward* f = s->ensure_forward(error);
  ASSERT_NE(f, nullptr) << error;
  // The taps are the conv tensors transposed to tap-major.
  {
    const models::glm5next::DenseTensor* t = l.model()->dense_tensor("blk.2.ssm_conv1d_v.weight");
    std::vector<float> src(512), packed(512);
    cudaMemcpy(src.data(), t->device, 2048, cudaMemcpyDeviceToHost);
    cudaMemcpy(packed.data(), f->kda_taps + (3 * 1 + 2) * 512, 2048, cudaMemcpyDeviceToHost);
    for (int c = 0; c < 128; c += 37)
      for (int k = 0; k < 4; ++k) EXPECT_EQ(packed[k * 128 + c], src[c * 4 + k]) << c << " " << k;
  }
  const pack::TensorInfo& table = l.model()->pack.tensors.at("token_embd.weight");
  const uint64_t row = 256 / 32 * 34;
  const int32_t ids[3] = {511, 0, 7};
  float* out = nullptr;
  ASSERT_EQ(cudaMalloc(&out, 3 * 256 * 4), cudaSuccess);
  ASSERT_TRUE(f->embed(ids, 3, out, error)) << error;
  std::vector<float> got(3 * 256);
  cudaMemcpy(got.data(), out, got.size() * 4, cudaMemcpyDeviceToHost);
  for (int r = 0; r < 3; ++r) {
    const std::vector<float> want = glm_q8_0_row(file_bytes(l.model()->pack_path, table.offset + row * ids[r], row));
    ASSERT_EQ(want.size(), 256u);
    for (int j = 0; j < 256; ++j) ASSERT_EQ(got[r * 256 + j], want[j]) << r << " " << j;
  }
  for (int32_t bad : {512, -1}) {
    EXPECT_FALSE(f->embed(&bad, 1, out, error));
    EXPECT_EQ(error, "glm5next forward: token id " + std::to_string(bad) + " is outside the pack's vocab");
  }
  // fp32 rows: an fp32 weight is its own data, a Q8_0 one is brought up once.
  const float* norm = f->f32_tensor(-1, "output_norm.weight", error);
  EXPECT_EQ(norm, l.model()->dense_tensor("output_norm.weight")->device);
  const float* head = f->f32_tensor(-1, "output.weight", error);
  ASSERT_NE(head, nullptr) << error;
  EXPECT_EQ(f->f32_tensor(-1, "output.weight", error), head);
  EXPECT_EQ(f->copy_bytes, 256u * 512u * 4u);
  std::vector<float> up(256);
  cudaMemcpy(up.data(), head + 256 * 5, 1024, cudaMemcpyDeviceToHost);
  const pack::TensorInfo& ot = l.model()->pack.tensors.at("output.weight");
  EXPECT_EQ(up, glm_q8_0_row(file_bytes(l.model()->pack_path, ot.offset + row * 5, row)));
  EXPECT_EQ(f->f32_tensor(3, "ssm_a", error), nullptr);
  EXPECT_EQ(error, "glm5next forward: layer 3 is missing 'ssm_a' that the geometry describes");
  EXPECT_EQ(f->f32_tensor(-1, "nothing.weight", error), nullptr);
  EXPECT_EQ(error, "glm5next forward: the pack is missing 'nothing.weight'");
  EXPECT_EQ(f->f32_tensor(1, "exp_probs_b.bias", error, 33), nullptr);
  EXPECT_EQ(error, "glm5next forward: 'blk.1.exp_probs_b.bias' holds 32 values, fewer than the 33 its use reads");
  cudaFree(out);
}

TEST_F(GlmSessionTest, AShortEmbeddingTableRefusesIdsPastIt) {
  pg::PackSpec spec = glm_pack_spec(shape_);
  glm_tensor(spec, "token_embd.weight")->shape = {256, 300};
  OpenSession l = load(spec);
  std::string error;
  GlmForward* f = l.session()->ensure_forward(error);
  ASSERT_NE(f, nullptr) << error;
  float* out = nullptr;
  ASSERT_EQ(cudaMalloc(&out, 256 * 4), cudaSuccess);
  int32_t id = 299;
  EXPECT_TRUE(f->embed(&id, 1, out, error)) << error;
  id = 300;
  EXPECT_FALSE(f->embed(&id, 1, out, error));
  EXPECT_EQ(error, "glm5next forward: token id 300 is past the 300 rows of token_embd.weight");
  cudaFree(out);
}

TEST(GlmGreedyPick, FirstMaximumBiasAndNan) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> logits, bias;
    int32_t want;
  };
  const Case cases[] = {
      {{1, 3, 3, 2}, {}, 1},          // the first of two maxima
      {{1, 3, 3, 2}, {0, 0, 0, 2}, 3},  // the bias moves the pick
      {{nan, 5, 9}, {}, 0},           // a NaN at 0 keeps the pick at 0
      {{1, nan, 0.5f}, {}, 0},        // a NaN never replaces the best
      {{-2, -1, nan, -0.5f}, {}, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(models::glm5next::greedy_pick(c.logits.data(), c.bias.empty() ? nullptr : c.bias.data(),
                                            static_cast<int32_t>(c.logits.size())),
              c.want);
}

TEST_F(GlmSessionTest, CheckpointsAndParkedCells) {
  OpenSession l = load(glm_pack_spec(shape_));
  GlmSession* s = l.session();
  const auto& caches = s->caches();
  // Checkpoints list the running state's regions.
  core::RunningStateRegions regions;
  EXPECT_EQ(s->checkpoint(-1, true, regions).message, "glm5next: a negative checkpoint position");
  EXPECT_EQ(s->checkpoint(5, true, regions).message, "glm5next: a checkpoint past a conversation that never ran");
  ASSERT_TRUE(s->checkpoint(0, true, regions).ok());
  const auto want = caches.state_regions(0);
  ASSERT_EQ(regions.main.size(), want.size());
  int64_t bytes = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(regions.main[i].device, want[i].first);
    EXPECT_EQ(regions.main[i].bytes, static_cast<uint64_t>(want[i].second) * 4);
    bytes += want[i].second * 4;
  }
  EXPECT_EQ(regions.main_stream, s->stream());
  EXPECT_EQ(s->state_bytes(), bytes);
  EXPECT_EQ(s->restore(-1, {}).message, "glm5next: a negative restored position");
  // The forward's state stands nowhere yet: only position 0 can be saved; a restore moves it.
  std::string error;
  ASSERT_NE(s->ensure_forward(error), nullptr) << error;
  EXPECT_EQ(s->checkpoint(3, true, regions).message, "glm5next: the recurrent state stands at position -1, not 3");
  EXPECT_TRUE(s->restore(3, {}).ok());
  EXPECT_TRUE(s->checkpoint(3, true, regions).ok());

  // cells_bytes: two MLA layers (latent rows and pooled keys) and the next-n block's latents.
  EXPECT_EQ(s->cells_bytes(0), 2 * 4 * 16);
  EXPECT_EQ(s->cells_bytes(10), 2 * (4 * 10 * 512 + 4 * 16 * 3) + 4 * 10 * 512);
  std::vector<model::KvCells> cells;
  ASSERT_TRUE(s->read_cells(cells, 0).ok());
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[0].parts[0].size(), 0u);
  EXPECT_EQ(cells[0].compressed_rows, 1u);
  EXPECT_EQ(cells[0].parts[4].size(), 64u);
  EXPECT_EQ(s->read_cells(cells, 257).message, "glm5next: positions past the context");

  // A round trip of 10 positions: latent rows, pooled keys and the drafter's latents.
  const int64_t n = 10;
  std::vector<std::vector<float>> latent(3), pooled(2);
  for (int l2 = 0; l2 < 3; ++l2) {
    latent[l2] = random_floats(n * 512, 10 + l2);
    float* at = l2 < 2 ? caches.mla_latent(0, l2) : caches.drafter_latent(0, 0);
    cudaMemcpy(at, latent[l2].data(), latent[l2].size() * 4, cudaMemcpyHostToDevice);
    if (l2 < 2) {
      pooled[l2] = random_floats(3 * 16, 20 + l2);
      cudaMemcpy(caches.pooled_keys(0, l2), pooled[l2].data(), pooled[l2].size() * 4, cudaMemcpyHostToDevice);
    }
  }
  ASSERT_TRUE(s->read_cells(cells, n).ok());
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[0].layer, 2);
  EXPECT_EQ(cells[0].cells, 10u);
  EXPECT_EQ(cells[0].granularity, 1u);
  EXPECT_EQ(cells[0].compressed_rows, 3u);
  EXPECT_EQ(cells[0].word7, 16u);
  EXPECT_EQ(cells[2].compressed_rows, 0u);
  EXPECT_EQ(cells[2].parts[4].size(), 0u);
  for (int l2 = 0; l2 < 3; ++l2) {
    float* at = l2 < 2 ? caches.mla_latent(0, l2) : caches.drafter_latent(0, 0);
    cudaMemset(at, 0, n * 512 * 4);
    if (l2 < 2) cudaMemset(caches.pooled_keys(0, l2), 0, 3 * 16 * 4);
  }
  // Another geometry's records and a record short are refused before anything is written.
  std::vector<model::KvCells> other(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    other[i].layer = cells[i].layer;
    other[i].cells = cells[i].cells;
    other[i].granularity = cells[i].granularity;
    other[i].compressed_rows = cells[i].compressed_rows;
    other[i].word7 = cells[i].word7;
    other[i].parts[0].copy_from(cells[i].parts[0]);
    other[i].parts[4].copy_from(cells[i].parts[4]);
  }
  other[0].word7 = 32;
  EXPECT_EQ(s->write_cells(other, n).message, "glm5next: a parked conversation has other caches");
  other.pop_back();
  EXPECT_EQ(s->write_cells(other, n).message, "glm5next: a parked conversation has other caches");
  ASSERT_TRUE(s->write_cells(cells, n).ok());
  for (int l2 = 0; l2 < 3; ++l2) {
    std::vector<float> back(n * 512);
    const float* at = l2 < 2 ? caches.mla_latent(0, l2) : caches.drafter_latent(0, 0);
    cudaMemcpy(back.data(), at, back.size() * 4, cudaMemcpyDeviceToHost);
    EXPECT_EQ(back, latent[l2]) << l2;
    if (l2 < 2) {
      std::vector<float> keys(3 * 16);
      cudaMemcpy(keys.data(), caches.pooled_keys(0, l2), keys.size() * 4, cudaMemcpyDeviceToHost);
      EXPECT_EQ(keys, pooled[l2]) << l2;
    }
  }
}

TEST_F(GlmSessionTest, TheLogitBiasIsKeptOnTheHost) {
  OpenSession l = load(glm_pack_spec(shape_));
  GlmSession* s = l.session();
  std::vector<float> bias(512, 0.0f);
  bias[9] = 3.0f;
  EXPECT_TRUE(s->set_logit_bias(bias.data()).ok());
  EXPECT_TRUE(s->bias_on());
  EXPECT_TRUE(s->set_logit_bias(nullptr).ok());
  EXPECT_FALSE(s->bias_on());
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// The q8_1 product written out: each 32-value block of the input gets d = amax / 127 and
// q = round(x / d), d kept as fp16; the dot of a Q8_0 row is the sum over blocks of d_w x d_x x sum(q_w q_x).
// The wide product (9 rows or more) quantizes its input as inv = 127 / amax, d = 1 / inv and
// q = round(x x inv) in float, d kept in float; the narrow one as d = amax / 127, q = round(x / d),
// d kept as fp16.
std::vector<double> glm_q8_product(const std::vector<uint8_t>& w, const std::vector<float>& x, int64_t K,
                                   int64_t N, bool wide = false) {
  std::vector<float> dx(static_cast<size_t>(K / 32));
  std::vector<int32_t> qx(static_cast<size_t>(K));
  for (int64_t b = 0; b < K / 32; ++b) {
    float amax = 0.0f;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[static_cast<size_t>(b * 32 + i)]));
    if (wide) {
      const float inv = amax > 0.0f ? 127.0f / amax : 0.0f;
      dx[static_cast<size_t>(b)] = amax > 0.0f ? 1.0f / inv : 0.0f;
      for (int i = 0; i < 32; ++i)
        qx[static_cast<size_t>(b * 32 + i)] =
            amax > 0.0f ? std::clamp(static_cast<int32_t>(std::round(x[static_cast<size_t>(b * 32 + i)] * inv)), -127, 127)
                        : 0;
      continue;
    }
    const float d = amax / 127.0f;
    dx[static_cast<size_t>(b)] = hostcuda::half_to_float(hostcuda::float_to_half(d));  // stored as fp16
    for (int i = 0; i < 32; ++i)
      qx[static_cast<size_t>(b * 32 + i)] = d == 0.0f ? 0 : static_cast<int32_t>(std::round(x[static_cast<size_t>(b * 32 + i)] / d));
  }
  std::vector<double> out(static_cast<size_t>(N));
  const int64_t row = K / 32 * 34;
  for (int64_t r = 0; r < N; ++r) {
    double sum = 0.0;
    for (int64_t b = 0; b < K / 32; ++b) {
      const uint8_t* blk = w.data() + r * row + b * 34;
      uint16_t h;
      std::memcpy(&h, blk, 2);
      int32_t dot = 0;
      for (int i = 0; i < 32; ++i) dot += static_cast<int8_t>(blk[2 + i]) * qx[static_cast<size_t>(b * 32 + i)];
      sum += static_cast<double>(hostcuda::half_to_float(h)) * dx[static_cast<size_t>(b)] * dot;
    }
    out[static_cast<size_t>(r)] = sum;
  }
  return out;
}

TEST_F(GlmSessionTest, WindowBuffersForOneToThreeHundredRows) {
  OpenSession l = load(glm_pack_spec(shape_));
  std::string error;
  GlmForward* f = l.session()->ensure_forward(error);
  ASSERT_NE(f, nullptr) << error;
  const auto& g = l.model()->pack.geometry;
  // Top-k 8 over pools of 4 chooses two pools a row: 2 x 4 cells and 3 tail cells.
  EXPECT_EQ(models::glm5next::glm_attended_cells(g, 256), 11);
  auto small = g;
  small.indexer_top_k = 4;  // below two pools: one pool a row, 2P - 1 cells
  EXPECT_EQ(models::glm5next::glm_attended_cells(small, 256), 7);
  const int64_t HD = 128;
  for (int32_t rows : {1, 8, 9, 300}) {
    ASSERT_TRUE(f->size_window(rows, error)) << error;
    const std::vector<uint64_t> want = models::glm5next::glm_window_slot_floats(g, 256, rows, false);
    uint64_t total = 0;
    for (uint64_t v : want) total += v;
    // Windows of 9 rows or more add the prompt experts' nine buffers.
    ASSERT_NE(f->prompt_moe(), nullptr);
    if (rows > 8)
      for (uint64_t v : models::glm5next::PromptMoe::buffer_sizes(g, rows)) total += v;
    EXPECT_EQ(f->buffer_floats, total) << rows;
    EXPECT_EQ(f->prompt_moe()->capacity(), rows > 8 ? rows : 0) << rows;
    EXPECT_EQ(f->rows_sized, rows);
    const int64_t chunk = std::min(rows, 256);
    EXPECT_EQ(want[models::glm5next::kKdaConvRows], rows > 1 ? static_cast<uint64_t>((chunk + 3) * 3 * HD) : 0u);
    EXPECT_EQ(want[models::glm5next::kKdaFronts], rows > 1 ? static_cast<uint64_t>(2 * chunk * (2 * HD + 8)) : 0u);
    EXPECT_EQ(f->slot(models::glm5next::kKdaConvRows) == nullptr, rows == 1);
    EXPECT_EQ(want[models::glm5next::kCells], static_cast<uint64_t>(rows) * 11);
    EXPECT_EQ(want[models::glm5next::kPoolMembers], 4u * 64u);
    EXPECT_EQ(f->slot(models::glm5next::kDraftEmbed), nullptr);
    std::vector<float> quarter(static_cast<size_t>(rows) * 4);
    cudaMemcpy(quarter.data(), f->slot(models::glm5next::kHeadWeights), quarter.size() * 4, cudaMemcpyDeviceToHost);
    EXPECT_EQ(quarter, std::vector<float>(quarter.size(), 0.25f));
  }
  // warm_up drops a wide table and keeps a decode-sized one.
  l.session()->warm_up();
  EXPECT_EQ(f->rows_sized, 0);
  EXPECT_EQ(f->buffer_floats, 0u);
  EXPECT_EQ(f->prompt_moe()->capacity(), 0);
  ASSERT_TRUE(f->size_window(8, error)) << error;
  l.session()->warm_up();
  EXPECT_EQ(f->rows_sized, 8);
}

TEST_F(GlmSessionTest, ProjectionAndPerHeadProducts) {
  OpenSession l = load(glm_pack_spec(shape_));
  std::string error;
  GlmForward* f = l.session()->ensure_forward(error);
  ASSERT_NE(f, nullptr) << error;
  ASSERT_TRUE(f->size_window(2, error)) << error;
  // Nine rows take the wide-window product, whose buffers come with a table of nine rows or more.
  const models::glm5next::DenseTensor* q = l.model()->dense_tensor("blk.4.attn_q_a.weight");
  ASSERT_NE(q, nullptr);
  EXPECT_FALSE(f->project(q, nullptr, nullptr, 9, 64, 256, error));
  EXPECT_EQ(error,
            "glm5next forward: 'blk.4.attn_q_a.weight' wants the wide-window product and its buffers were never sized");
  EXPECT_EQ(f->wide_rows(), 0);
  ASSERT_TRUE(f->size_window(9, error)) << error;
  const cudaStream_t stream = l.session()->stream();
  const models::glm5next::DenseTensor* kb = l.model()->dense_tensor("blk.4.attn_k_b.weight");
  ASSERT_NE(kb, nullptr);
  const std::vector<uint8_t> wbytes = device_bytes(kb->device, kb->bytes);
  const int64_t K = 32, N = 512, h = 8;
  const uint64_t per = kb->bytes / h;
  float *in = nullptr, *out = nullptr;
  ASSERT_EQ(cudaMalloc(&in, 9 * h * K * 4), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&out, 9 * h * N * 4), cudaSuccess);
  const std::vector<float> x = random_floats(9 * h * K, 77);
  cudaMemcpy(in, x.data(), x.size() * 4, cudaMemcpyHostToDevice);
  // The 3-D and the 2-D forms, over one row (one launch for all heads), two rows (head by head)
  // and nine (head by head through the wide product).
  models::glm5next::DenseTensor flat = *kb;
  flat.shape = {K, N * h};
  for (const models::glm5next::DenseTensor* w : {kb, static_cast<const models::glm5next::DenseTensor*>(&flat)})
    for (int32_t n : {1, 2, 9}) {
      cudaMemset(out, 0, 9 * h * N * 4);
      ASSERT_TRUE(f->per_head_product(w, in, out, n, K, N, h, error)) << error;
      cudaStreamSynchronize(stream);
      std::vector<float> got(static_cast<size_t>(n * h * N));
      cudaMemcpy(got.data(), out, got.size() * 4, cudaMemcpyDeviceToHost);
      for (int32_t r = 0; r < n; ++r)
        for (int64_t j = 0; j < h; ++j) {
          const std::vector<uint8_t> head(wbytes.begin() + j * per, wbytes.begin() + (j + 1) * per);
          const std::vector<float> slice(x.begin() + (r * h + j) * K, x.begin() + (r * h + j + 1) * K);
          const std::vector<double> want = glm_q8_product(head, slice, K, N, n > 8);
          // The kernels sum the same integer dots, scaled per block, in float: one block's float
          // roundings of the running sum (K = 32 is a single block).
          for (int64_t o = 0; o < N; ++o)
            ASSERT_NEAR(got[static_cast<size_t>((r * h + j) * N + o)], want[static_cast<size_t>(o)],
                        1e-6 * (1.0 + std::fabs(want[static_cast<size_t>(o)])))
                << w->shape.size() << "-D n " << n << " r " << r << " head " << j << " out " << o;
        }
    }
  // Heads wider than the staged rows: refused over two rows, run over one.
  models::glm5next::DenseTensor wide = *kb;
  wide.shape = {K, 1024, 4};
  EXPECT_FALSE(f->per_head_product(&wide, in, out, 2, K, 1024, 4, error));
  EXPECT_EQ(error,
            "glm5next forward: a per-head product of 'blk.4.attn_k_b.weight' wants 1024 outputs a head, wider than "
            "the 512 the scratch stages for one");
  EXPECT_TRUE(f->per_head_product(&wide, in, out, 1, K, 1024, 4, error)) << error;
  EXPECT_FALSE(f->per_head_product(kb, in, out, 1, K, N, 4, error));
  EXPECT_EQ(error, "glm5next forward: 'blk.4.attn_k_b.weight' is 32x512x8, the geometry wants 32x512x4 for its "
                   "per-head product");
  // Plain projections: the shape check, the narrow product's row limit, the fp32 input width.
  EXPECT_FALSE(f->project(q, in, out, 1, 64, 128, error));
  EXPECT_EQ(error, "glm5next forward: 'blk.4.attn_q_a.weight' is 256x64 (2-D), the geometry wants 64 rows over 128 inputs");
  // Wide windows of 9 and 300 rows against the reference of each row.
  for (int32_t n : {9, 300}) {
    ASSERT_TRUE(f->size_window(n, error)) << error;
    EXPECT_EQ(f->wide_rows(), n);
    const std::vector<float> rows = random_floats(static_cast<size_t>(n) * 256, 91 + n);
    float *wide_in = nullptr, *wide_out = nullptr;
    ASSERT_EQ(cudaMalloc(&wide_in, rows.size() * 4), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&wide_out, static_cast<size_t>(n) * 64 * 4), cudaSuccess);
    cudaMemcpy(wide_in, rows.data(), rows.size() * 4, cudaMemcpyHostToDevice);
    ASSERT_TRUE(f->project(q, wide_in, wide_out, n, 64, 256, error)) << error;
    cudaStreamSynchronize(stream);
    std::vector<float> got(static_cast<size_t>(n) * 64);
    cudaMemcpy(got.data(), wide_out, got.size() * 4, cudaMemcpyDeviceToHost);
    const std::vector<uint8_t> qbytes = device_bytes(q->device, q->bytes);
    for (int32_t r = 0; r < n; ++r) {
      const std::vector<float> x(rows.begin() + r * 256, rows.begin() + (r + 1) * 256);
      const std::vector<double> want = glm_q8_product(qbytes, x, 256, 64, true);
      // The same 8-bit input blocks and integer dots as the reference; the product scales and sums
      // the eight blocks of a row in float: a few float roundings of sums near 1.
      for (int64_t o = 0; o < 64; ++o)
        ASSERT_NEAR(got[static_cast<size_t>(r * 64 + o)], want[static_cast<size_t>(o)],
                    2e-6 * (1.0 + std::fabs(want[static_cast<size_t>(o)])))
            << "n " << n << " row " << r << " out " << o;
    }
    cudaFree(wide_in);
    cudaFree(wide_out);
  }
  // Every packed 2-D weight of the pack over a wide window of 9 rows, against the reference.
  ASSERT_TRUE(f->size_window(9, error)) << error;
  int checked = 0;
  for (const auto& [name, t] : l.model()->dense) {
    if (t.type != 8 || t.shape.size() != 2) continue;
    const int64_t tk = t.shape[0], tn = t.shape[1];
    const std::vector<float> rows = random_floats(static_cast<size_t>(9 * tk), 123);
    float *wide_in = nullptr, *wide_out = nullptr;
    ASSERT_EQ(cudaMalloc(&wide_in, rows.size() * 4), cudaSuccess);
    // The output rows with a guard of 1024 floats behind them, which the product must not touch.
    ASSERT_EQ(cudaMalloc(&wide_out, static_cast<size_t>(9 * tn + 1024) * 4), cudaSuccess);
    const std::vector<float> guard(static_cast<size_t>(9 * tn + 1024), 7.5f);
    cudaMemcpy(wide_out, guard.data(), guard.size() * 4, cudaMemcpyHostToDevice);
    cudaMemcpy(wide_in, rows.data(), rows.size() * 4, cudaMemcpyHostToDevice);
    ASSERT_TRUE(f->project(&t, wide_in, wide_out, 9, tn, tk, error)) << error;
    cudaStreamSynchronize(stream);
    std::vector<float> got(static_cast<size_t>(9 * tn + 1024));
    cudaMemcpy(got.data(), wide_out, got.size() * 4, cudaMemcpyDeviceToHost);
    for (size_t k = static_cast<size_t>(9 * tn); k < got.size(); ++k)
      ASSERT_EQ(got[k], 7.5f) << name << " wrote past its rows at " << k;
    const std::vector<uint8_t> tbytes = device_bytes(t.device, t.bytes);
    for (int32_t r = 0; r < 9; ++r) {
      const std::vector<float> x(rows.begin() + r * tk, rows.begin() + (r + 1) * tk);
      const std::vector<double> want = glm_q8_product(tbytes, x, tk, tn, true);
      // As above, with up to 32 blocks a row (K up to 1024).
      for (int64_t o = 0; o < tn; ++o)
        ASSERT_NEAR(got[static_cast<size_t>(r * tn + o)], want[static_cast<size_t>(o)],
                    4e-6 * (1.0 + std::fabs(want[static_cast<size_t>(o)])))
            << name << " " << tk << "x" << tn << " row " << r << " out " << o;
    }
    cudaFree(wide_in);
    cudaFree(wide_out);
    ++checked;
  }
  EXPECT_GT(checked, 10);
  // A smaller table keeps the wide buffers; trimming after a prompt frees both.
  ASSERT_TRUE(f->size_window(8, error)) << error;
  EXPECT_EQ(f->wide_rows(), 300);
  f->trim();
  EXPECT_EQ(f->wide_rows(), 0);
  models::glm5next::DenseTensor f32 = *l.model()->dense_tensor("blk.1.ffn_gate_inp.weight");
  f32.shape = {24, 32};
  EXPECT_FALSE(f->project(&f32, in, out, 1, 32, 24, error));
  EXPECT_EQ(error, "glm5next forward: 'blk.1.ffn_gate_inp.weight' has an input width of 24, which the fp32 product "
                   "does not take");
  EXPECT_FALSE(f->project(nullptr, in, out, 1, 32, 24, error));
  EXPECT_EQ(error, "glm5next forward: the pack is missing a projection the geometry describes");
  cudaFree(in);
  cudaFree(out);
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// The dense MLP of the first layer over a wide window: gate and up over the rows, SwiGLU, down,
// each product through the wide path, against the reference of each row.
TEST_F(GlmSessionTest, ADenseMlpOverAWideWindow) {
  OpenSession l = load(glm_pack_spec(shape_));
  std::string error;
  GlmForward* f = l.session()->ensure_forward(error);
  ASSERT_NE(f, nullptr) << error;
  const int32_t n = 10;
  ASSERT_TRUE(f->size_window(n, error)) << error;
  const int64_t E = 256, F = 512;
  const std::vector<float> rows = random_floats(static_cast<size_t>(n * E), 5);
  DeviceVector<float> x(rows);
  ASSERT_TRUE(f->ffn_layer(0, x.p, n, error)) << error;
  cudaStreamSynchronize(l.session()->stream());
  std::vector<float> got(static_cast<size_t>(n * E));
  cudaMemcpy(got.data(), f->slot(models::glm5next::kFfnOut), got.size() * 4, cudaMemcpyDeviceToHost);
  const auto bytes = [&](const char* name) {
    const models::glm5next::DenseTensor* t = l.model()->dense_tensor(name);
    return device_bytes(t->device, t->bytes);
  };
  const std::vector<uint8_t> gate = bytes("blk.0.ffn_gate.weight"), up = bytes("blk.0.ffn_up.weight"),
                             down = bytes("blk.0.ffn_down.weight");
  for (int32_t r = 0; r < n; ++r) {
    const std::vector<float> xr(rows.begin() + r * E, rows.begin() + (r + 1) * E);
    const std::vector<double> g = glm_q8_product(gate, xr, E, F, true), u = glm_q8_product(up, xr, E, F, true);
    std::vector<float> a(static_cast<size_t>(F));
    for (int64_t c = 0; c < F; ++c) {
      const float gc = static_cast<float>(g[static_cast<size_t>(c)]);
      a[static_cast<size_t>(c)] = gc / (1.0f + std::exp(-gc)) * static_cast<float>(u[static_cast<size_t>(c)]);
    }
    const std::vector<double> want = glm_q8_product(down, a, F, E, true);
    double top = 0;
    for (double v : want) top = std::max(top, std::fabs(v));
    // Within 1e-5 of the row's largest output (hundreds here): the products sum in float, and a
    // SwiGLU value that lands on an 8-bit rounding boundary may take the other code. Blocks
    // quantized the narrow way (fp16 scales) miss by about 2e-3 of it.
    for (int64_t c = 0; c < E; ++c)
      ASSERT_NEAR(got[static_cast<size_t>(r * E + c)], want[static_cast<size_t>(c)], 1e-5 * top)
          << "row " << r << " column " << c;
  }
}

TEST_F(GlmSessionTest, TheWindowCheckCapsByContextAndRows) {
  OpenSession l = load(glm_pack_spec(shape_));
  GlmSession* s = l.session();
  constexpr uint64_t MiB = uint64_t{1} << 20;
  // Nothing fits within the 64 MiB kept free; windows stop at 8192 rows and at the context.
  EXPECT_EQ(s->tokens_that_fit(256, 64 * MiB, 0), 0);
  EXPECT_EQ(s->tokens_that_fit(100000, 4096 * MiB, 0), 8192);
  EXPECT_EQ(s->max_window_tokens(256, 4096 * MiB), 256);
  const uint64_t s0 = l.model()->pack.geometry.workspace_floats(100000, 0);
  const uint64_t s1 = l.model()->pack.geometry.workspace_floats(100000, 1);
  // Room for exactly two rows beside the fixed part, and one float short of it.
  const uint64_t two = 64 * MiB + 4 * (s0 + 2 * (s1 - s0));
  EXPECT_EQ(s->tokens_that_fit(100000, two, 0), 2);
  EXPECT_EQ(s->tokens_that_fit(100000, two - 4, 0), 1);
  EXPECT_EQ(s->window_tokens_now(), 256);
  EXPECT_EQ(s->prompt_window_rows(), 256);
  std::vector<int32_t> ids(300, 1);
  const model::Result r = s->decode_window({ids.data(), 300, 0});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.message, "glm5next: a window of 300 tokens does not fit in the free device memory; about 256 fits right now");
  EXPECT_EQ(s->forward(), nullptr);  // refused before the forward is built
  // Free memory that cannot be read sets no limit of its own, but a prompt window still stops at
  // the 8192 rows the prompt MoE's host tables hold (9000 tokens read as 8192 and 808).
  hostcuda::inject_fault(hostcuda::FaultSite::mem_get_info, 1);
  EXPECT_EQ(s->window_tokens_now(), 2147483647);
  hostcuda::inject_fault(hostcuda::FaultSite::mem_get_info, 1);
  const int64_t rows = s->prompt_window_rows();
  hostcuda::clear_faults();
  EXPECT_EQ(rows, 8192);
  EXPECT_EQ(models::glm5next::prompt_chunks(9000, rows), (std::vector<int32_t>{8192, 808}));
  EXPECT_EQ(s->prompt_window_rows(), 256);  // read again
}

// The chunking rule: a part of 3000 tokens where 700 fit a window reads 700, 700, 700, 700 and
// 200 tokens, and the session log names both numbers; what fits in one window reads at once.
TEST(GlmPromptChunks, FullWindowsThenTheRest) {
  using models::glm5next::chunking_line;
  using models::glm5next::prompt_chunks;
  EXPECT_EQ(prompt_chunks(3000, 700), (std::vector<int32_t>{700, 700, 700, 700, 200}));
  EXPECT_EQ(prompt_chunks(1400, 700), (std::vector<int32_t>{700, 700}));
  EXPECT_EQ(prompt_chunks(1, 700), (std::vector<int32_t>{1}));
  EXPECT_EQ(prompt_chunks(20, 9), (std::vector<int32_t>{9, 9, 2}));
  EXPECT_TRUE(prompt_chunks(0, 700).empty());
  EXPECT_TRUE(prompt_chunks(3000, 0).empty());
  EXPECT_EQ(chunking_line(3000, 700, false), "a 3000-token prompt part reads in chunks of 700 tokens");
  EXPECT_EQ(chunking_line(3000, 700, true),
            "a 3000-token prompt part reads in chunks of 700 tokens, its experts through the ring");
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// One KDA layer's outputs and caches after a window.
struct KdaRun {
  std::vector<float> out, state, conv;
};

TEST_F(GlmSessionTest, KdaRowsByStepAndByScanAndTheFirstRowSnapshot) {
  OpenSession l = load(glm_pack_spec(shape_), "glm.trevik", 2);
  GlmSession* s = l.session();
  std::string error;
  GlmForward* f = s->ensure_forward(error);
  ASSERT_NE(f, nullptr) << error;
  ASSERT_NE(f->snapshot, nullptr);
  ASSERT_TRUE(f->size_window(2, error)) << error;
  const int64_t E = 256, HD = 128, state_floats = 16 * 16 * 8, conv_floats = 3 * 3 * HD;
  const std::vector<float> x = random_floats(2 * E, 91);
  float* in = f->slot(models::glm5next::kNormed);
  cudaMemcpy(in, x.data(), x.size() * 4, cudaMemcpyHostToDevice);
  const auto read = [&](const float* p, int64_t n) {
    std::vector<float> v(static_cast<size_t>(n));
    cudaStreamSynchronize(s->stream());
    cudaMemcpy(v.data(), p, v.size() * 4, cudaMemcpyDeviceToHost);
    return v;
  };
  const auto caches = [&](KdaRun& r) {
    r.state = read(s->caches().kda_state(0, 1), state_floats);
    r.conv = read(s->caches().kda_conv(0, 1), conv_floats);
  };
  // Layer 2 is KDA ordinal 1. Two one-row windows: the step kernel.
  s->caches().reset_sequence(0, s->stream());
  KdaRun step, first, scan;
  ASSERT_TRUE(f->kda_layer(2, 1, in, 1, error)) << error;
  first.out = read(f->slot(models::glm5next::kAttnOut), E);
  caches(first);
  ASSERT_TRUE(f->kda_layer(2, 1, in + E, 1, error)) << error;
  step.out = first.out;
  const std::vector<float> second = read(f->slot(models::glm5next::kAttnOut), E);
  step.out.insert(step.out.end(), second.begin(), second.end());
  caches(step);
  // One two-row window: the front rows and the scan, with the first row kept.
  s->caches().reset_sequence(0, s->stream());
  ASSERT_TRUE(f->kda_layer(2, 1, in, 2, error)) << error;
  scan.out = read(f->slot(models::glm5next::kAttnOut), 2 * E);
  caches(scan);
  // The conv windows are copies of the same pre-conv rows: equal bit for bit.
  EXPECT_EQ(scan.conv, step.conv);
  EXPECT_EQ(read(f->snapshot_conv(1), conv_floats), first.conv);
  // The step and the scan run the same recurrence; on the stand-in (the flavour these tests run
  // in) both accumulate each head's products in the same order, so states, kept first-row state
  // and outputs agree bit for bit.
  EXPECT_EQ(scan.state, step.state);
  EXPECT_EQ(read(f->snapshot_state(1), state_floats), first.state);
  EXPECT_EQ(scan.out, step.out);
  // A rejected draft: the snapshot goes back into the caches bit for bit.
  const std::vector<float> snap_state = read(f->snapshot_state(1), state_floats);
  const std::vector<float> snap_conv = read(f->snapshot_conv(1), conv_floats);
  ASSERT_TRUE(f->restore_snapshot(error)) << error;
  KdaRun back;
  caches(back);
  EXPECT_EQ(back.state, snap_state);
  EXPECT_EQ(back.conv, snap_conv);
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// One MLA layer's caches and outputs after windows at positions 0 to 5 (pools of 4: pool 0
// completes at position 3).
struct MlaRun {
  std::vector<float> latent, pooled, pending, out;
  std::vector<int32_t> cells;
};

TEST_F(GlmSessionTest, MlaRowsOneByOneAndInWindowsAgree) {
  OpenSession l = load(glm_pack_spec(shape_));
  GlmSession* s = l.session();
  std::string error;
  GlmForward* f = s->ensure_forward(error);
  ASSERT_NE(f, nullptr) << error;
  ASSERT_TRUE(f->size_window(4, error)) << error;
  const int64_t E = 256;
  const std::vector<float> x = random_floats(6 * E, 93);
  float* in = f->slot(models::glm5next::kFfnOut);  // any E-wide rows the layer does not write
  const auto read = [&](const float* p, int64_t n) {
    std::vector<float> v(static_cast<size_t>(n));
    cudaStreamSynchronize(s->stream());
    cudaMemcpy(v.data(), p, v.size() * 4, cudaMemcpyDeviceToHost);
    return v;
  };
  const auto window = [&](MlaRun& run, int64_t p, int32_t n) {
    cudaMemcpy(in, x.data() + p * E, static_cast<size_t>(n * E) * 4, cudaMemcpyHostToDevice);
    ASSERT_TRUE(f->set_window_positions(p, n, error)) << error;
    ASSERT_TRUE(f->mla_layer(3, 1, in, n, p, error)) << error;  // layer 3 is MLA ordinal 1
    const std::vector<float> out = read(f->slot(models::glm5next::kAttnOut), n * E);
    run.out.insert(run.out.end(), out.begin(), out.end());
    const std::vector<float> c = read(f->slot(models::glm5next::kCells), static_cast<int64_t>(n) * f->last_cells);
    for (int32_t r = 0; r < n; ++r) {
      std::vector<int32_t> row(static_cast<size_t>(f->last_cells));
      std::memcpy(row.data(), c.data() + r * f->last_cells, row.size() * 4);
      std::sort(row.begin(), row.end());
      for (int32_t cell : row)
        if (cell >= 0) run.cells.push_back(cell);  // windows of other widths pad with other counts
      run.cells.push_back(-100);  // row end
    }
  };
  const auto caches = [&](MlaRun& run) {
    run.latent = read(s->caches().mla_latent(0, 1), 6 * 512);
    run.pooled = read(s->caches().pooled_keys(0, 1), 16);
    run.pending = read(s->caches().pending_rows(0, 1), 2 * 3 * 16);
  };
  MlaRun single, windows;
  for (int64_t p = 0; p < 6; ++p) window(single, p, 1);
  caches(single);
  s->caches().reset_sequence(0, s->stream());
  window(windows, 0, 2);
  window(windows, 2, 4);
  caches(windows);
  // Each row's latent, the pooled key of pool 0 and the pending rows of pool 1 come from per-row
  // products and the same compressor: equal bit for bit. Every row attends the same cells: the
  // positions up to its own, pool 0 whole once it is complete.
  EXPECT_EQ(windows.latent, single.latent);
  EXPECT_EQ(windows.pooled, single.pooled);
  EXPECT_EQ(windows.pending, single.pending);
  EXPECT_EQ(windows.cells, single.cells);
  const std::vector<int32_t> want = {0, -100, 0, 1, -100, 0, 1, 2, -100, 0, 1, 2, 3, -100, 0, 1, 2, 3, 4, -100,
                                     0, 1, 2, 3, 4, 5, -100};
  EXPECT_EQ(single.cells, want);
  // One row takes the one-launch Q8_0 heads, several rows the head-by-head products; on the
  // stand-in both sum each column's blocks in the same order, so the outputs agree bit for bit.
  EXPECT_EQ(windows.out, single.out);
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// A drafted window checks its rows as single windows would, and a rejected draft rolls the
// recurrent state back to the window's first row.
TEST_F(GlmSessionTest, DraftedWindowsAndARejectedDraft) {
  OpenSession l = load(glm_pack_spec(shape_), "glm.trevik", 2);
  GlmSession* s = l.session();
  const std::vector<int32_t> prompt = {5, 17, 300, 42, 7, 99, 511, 0, 3, 250};  // windows of 8 and 2
  const int64_t p = static_cast<int64_t>(prompt.size());
  const auto read_prompt = [&] {
    model::PrefillRequest chunk;
    chunk.ids = prompt.data();
    chunk.count = static_cast<int32_t>(prompt.size());
    const model::Result r = s->prefill_chunk(chunk);
    ASSERT_TRUE(r.ok()) << r.message;
  };
  // The single windows: the prompt's pick, then two steps.
  read_prompt();
  std::vector<float> logits(512), first(512);
  ASSERT_TRUE(s->copy_logits(0, logits.data()).ok());
  int32_t ids[3] = {models::glm5next::greedy_pick(logits.data(), nullptr, 512), -1, -1};
  model::Result r = s->decode_window({&ids[0], 1, p, &ids[1], nullptr, first.data()});
  ASSERT_TRUE(r.ok()) << r.message;
  r = s->decode_window({&ids[1], 1, p + 1, &ids[2]});
  ASSERT_TRUE(r.ok()) << r.message;
  // The prompt again (position 0 starts afresh), then a window of the pick and a wrong guess.
  read_prompt();
  const int32_t pair[2] = {ids[0], ids[1] == 77 ? 78 : 77};
  int32_t picks[2] = {-1, -1};
  r = s->decode_window({pair, 2, p, nullptr, picks});
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(picks[0], ids[1]);
  std::vector<float> row0(512);
  ASSERT_TRUE(s->copy_logits(0, row0.data()).ok());
  // The two-row window's first row runs the same per-row products and scan as the single window.
  EXPECT_EQ(row0, first);
  EXPECT_EQ(s->copy_logits(2, row0.data()).message, "glm5next: row 2 is outside the last window's 2 rows of logits");
  // The guess is rejected: the next window starts after row 0 and runs on row 0's state.
  int32_t next = -1;
  r = s->decode_window({&ids[1], 1, p + 1, &next});
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(next, ids[2]);
  // Any other start is refused: the recurrent state cannot move there.
  r = s->decode_window({&ids[1], 1, p + 5, &next});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "glm5next: the recurrent state stands at position " + std::to_string(p + 2) + ", not " +
                           std::to_string(p + 5));
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// The greedy ids of the engine and of the CPU reference forward over a prompt and a few steps:
// the prompt read in one window of ten rows (whose packed products take the wide product), then
// `steps` one-row decode windows, each row's logits held to the reference's
// (expect_reference_row). A top-k of 64 over pools of 4 chooses every pool the conversation
// fills, which the reference takes as attending every position.
void expect_reference_steps(GlmSession* s, GlmOracle& oracle, const std::vector<int32_t>& prompt, int steps) {
  model::PrefillRequest chunk;
  chunk.ids = prompt.data();
  chunk.count = static_cast<int32_t>(prompt.size());
  ASSERT_TRUE(s->prefill_chunk(chunk).ok());
  {
    // The wide window's routed experts ran through the grouped products, RAM experts staged.
    std::string error;
    const models::glm5next::PromptMoe* moe = s->ensure_forward(error)->prompt_moe();
    ASSERT_NE(moe, nullptr);
    EXPECT_GT(moe->last_groups, 0);
    EXPECT_GT(moe->last_staged, 0);
  }
  std::vector<float> got(512);
  ASSERT_TRUE(s->copy_logits(0, got.data()).ok());
  ReferenceRows rows;
  int32_t pick = expect_reference_row(oracle, prompt_run(prompt, prompt.size()), got, rows, "the prompt");
  for (int k = 0; k < steps; ++k) {
    const model::Result r =
        s->decode_window({&pick, 1, static_cast<int64_t>(prompt.size()) + k, nullptr, nullptr, got.data()});
    ASSERT_TRUE(r.ok()) << r.message;
    pick = expect_reference_row(oracle, step_run(pick), got, rows, "step " + std::to_string(k));
  }
  rows.report("reference rows");
}

int experts_on_card(core::ExpertTier& tier) {
  int n = 0;
  for (int32_t layer = 0; layer < tier.layers; ++layer)
    for (int32_t e = 0; e < tier.experts; ++e) n += tier.vram_slot(layer, e) >= 0;
  return n;
}

// The greedy ids of the engine and of the CPU reference forward over a prompt and a few steps,
// with the routed experts partly on the card and partly in RAM: the decode windows copy misses
// over the bus and promote them. A top-k of 64 over pools of 4 chooses every pool the
// conversation fills, which the reference takes as attending every position.
TEST_F(GlmSessionTest, GreedyIdsOfTheReferenceForward) {
  shape_.top_k = 64;
  shape_.conditioned = true;  // whole experts, so that routing counts
  const std::string path = write(glm_pack_spec(shape_), "ref.trevik");
  GlmOracle oracle;
  std::string error;
  ASSERT_TRUE(oracle.open(path, error)) << error;
  OpenSession l = start(path);
  ASSERT_TRUE(l.result.ok()) << l.result.message;
  GlmSession* s = l.session();
  // Twelve experts of each layer stay on the card; the others are computed by the CPU pool.
  core::ExpertTier& tier = *l.model()->tier;
  tier.keep(std::vector<int64_t>(static_cast<size_t>(tier.layers), 12));
  const int on_card = experts_on_card(tier);
  ASSERT_GT(on_card, 0);
  ASSERT_LT(on_card, 96);
  // A prompt that repeats three tokens routes to the same experts again, so that CPU misses
  // earn promotions by their use.
  expect_reference_steps(s, oracle, {12, 400, 33, 12, 400, 33, 12, 400, 33, 2}, 4);
  // Both homes served lookups: card hits, and misses the CPU pool computed.
  const std::array<uint64_t, 4> stats = s->tier_stats();
  EXPECT_GT(stats[0], 0u);
  EXPECT_GT(stats[1], stats[0]);
  // The decode windows brought RAM experts onto the card: misses copied over the bus during the
  // step (their products queued behind the copies, the logits above the reference's), and
  // promotions of the misses the CPU pool computed. More experts are on the card than at first.
  EXPECT_GT(tier.counters[4], 0u);
  EXPECT_GT(tier.counters[3], tier.counters[4]);
  tier.settle();
  EXPECT_GT(experts_on_card(tier), on_card);
}

// Experts that only the pack file holds: the tier reads them into RAM places during the step,
// and the CPU pool computes them once the reads are in (its second pass). The same reference
// logits and picks.
TEST_F(GlmSessionTest, GreedyIdsWithExpertsReadFromThePackDuringTheStep) {
  shape_.top_k = 64;
  shape_.conditioned = true;
  const std::string path = write(glm_pack_spec(shape_), "file.trevik");
  GlmOracle oracle;
  std::string error;
  ASSERT_TRUE(oracle.open(path, error)) << error;
  OpenSession l;
  {
    model::LoadRequest request = glm_request(path, 256);
    request.diag_tier_vram = 4;
    request.diag_tier_ram = 12;
    testing::internal::CaptureStderr();
    l.result = models::glm5next::Adapter().start_model(request, l.sessions);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(l.result.ok()) << l.result.message << log;
  }
  core::ExpertTier& tier = *l.model()->tier;
  ASSERT_NE(tier.reader, nullptr);
  expect_reference_steps(l.session(), oracle, {12, 400, 33, 7, 250, 91, 5, 18, 300, 2}, 3);
  EXPECT_GT(tier.counters[7], 0u);  // lookups that read the file
  EXPECT_GT(tier.experts_read, 0u);
}

// The expert ring: at the 1024-token floor a 1000-token part gets none and a 1024-token one does;
// with the floor lowered to 10 tokens for a short prompt, a 9-token part reads
// without it; a 10-token part gets it, reads its experts through it and ends with the
// reference's logits; warm_up gives it back, and a second warm_up changes nothing.
TEST_F(GlmSessionTest, ALongPromptPartReadsItsExpertsThroughTheRing) {
  shape_.top_k = 64;
  shape_.conditioned = true;
  const std::string path = write(glm_pack_spec(shape_), "ring.trevik");
  GlmOracle oracle;
  std::string error;
  ASSERT_TRUE(oracle.open(path, error)) << error;
  OpenSession l;
  {
    testing::internal::CaptureStderr();
    l.result = models::glm5next::Adapter().start_model(glm_request(path, 256), l.sessions);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(l.result.ok()) << l.result.message;
  }
  GlmSession* s = l.session();
  core::ExpertTier& tier = *l.model()->tier;
  tier.keep(std::vector<int64_t>(static_cast<size_t>(tier.layers), 12));
  // At the engine's floor a part of 1000 tokens never gets a ring; one of 1024 does (the card
  // has room for it).
  GlmForward* f = s->ensure_forward(error);
  ASSERT_NE(f, nullptr) << error;
  ASSERT_NE(f->prompt_moe(), nullptr);
  EXPECT_EQ(s->ring_floor, 1024);
  s->prepare_ring(*f, 1000);
  EXPECT_FALSE(f->prompt_moe()->has_ring());
  s->prepare_ring(*f, 1024);
  EXPECT_TRUE(f->prompt_moe()->has_ring());
  s->warm_up();
  EXPECT_FALSE(f->prompt_moe()->has_ring());
  tier.keep(std::vector<int64_t>(static_cast<size_t>(tier.layers), 12));
  s->ring_floor = 10;
  const std::vector<int32_t> prompt = {12, 400, 33, 7, 250, 91, 5, 18, 300, 2};
  model::PrefillRequest chunk;
  chunk.ids = prompt.data();
  chunk.count = 9;
  ASSERT_TRUE(s->prefill_chunk(chunk).ok());
  const models::glm5next::PromptMoe* moe = s->forward()->prompt_moe();
  ASSERT_NE(moe, nullptr);
  EXPECT_FALSE(moe->has_ring());
  s->warm_up();
  tier.keep(std::vector<int64_t>(static_cast<size_t>(tier.layers), 12));
  chunk.count = 10;
  ASSERT_TRUE(s->prefill_chunk(chunk).ok());
  ASSERT_TRUE(moe->has_ring());
  EXPECT_GT(moe->last_groups, 0);
  EXPECT_NE(moe->half_layer(3), -1);
  std::vector<float> got(512);
  ASSERT_TRUE(s->copy_logits(0, got.data()).ok());
  ReferenceRows rows;
  expect_reference_row(oracle, prompt_run(prompt, prompt.size()), got, rows, "the prompt");
  rows.report("reference rows");
  s->warm_up();
  EXPECT_FALSE(moe->has_ring());
  const int64_t slots = tier.vram_slots;
  s->warm_up();
  EXPECT_FALSE(moe->has_ring());
  EXPECT_EQ(tier.vram_slots, slots);
}

// Before the ring the session asks the tier to lend room for the widest window from 8192 rows,
// halving: with the card filled so that only a 1024-row window's need can be met, and only by
// giving up card slots, a part of 8192 tokens makes the tier lend (fewer slots stay), the ring
// is set up, and warm_up takes the slots back.
TEST_F(GlmSessionTest, TheRingsLendingHalvesTheWindowUntilTheTierCanGiveRoom) {
  OpenSession l = load(glm_pack_spec(shape_));
  GlmSession* s = l.session();
  GlmModel* m = l.model();
  std::string error;
  GlmForward* f = s->ensure_forward(error);
  ASSERT_NE(f, nullptr) << error;
  ASSERT_NE(f->prompt_moe(), nullptr);
  core::ExpertTier& tier = *m->tier;
  ASSERT_FALSE(tier.slot_starts.empty());
  ASSERT_TRUE(tier.cache.segmented());
  const auto& g = m->pack.geometry;
  const uint64_t main = static_cast<uint64_t>(tier.cache.used_bytes());
  const uint64_t side = tier.side_slots > 0 ? static_cast<uint64_t>(tier.side_cache.used_bytes()) : 0;
  ASSERT_GT(main, 0u);
  const uint64_t kept = f->fixed_bytes + f->copy_bytes;
  const uint64_t O = m->forward_fixed_bytes > kept ? m->forward_fixed_bytes - kept : 0;
  const uint64_t W = f->buffer_floats * 4;
  const auto asked = [&](int64_t e) {  // what the session asks the tier for, for e rows
    const uint64_t need = f->prompt_moe()->ring_bytes() + 64 * (uint64_t{1} << 20) + O +
                          4 * (g.workspace_floats(s->context(), e) + s->prompt_extra_floats(s->context(), e));
    return need > W ? need - W : 0;
  };
  // Free memory that meets 1024 rows' ask only once half the card slots go; 2048 rows ask more
  // than all of them.
  ASSERT_GT(asked(2048) - asked(1024), main);
  const uint64_t target = asked(1024) + tier.reserve_bytes - side - main / 2;
  size_t free = 0, total = 0;
  cudaMemGetInfo(&free, &total);
  ASSERT_GT(free, target);
  void* filler = nullptr;
  ASSERT_EQ(cudaMalloc(&filler, free - target), cudaSuccess);
  const int64_t before = tier.vram_slots_in_use();
  s->prepare_ring(*f, 8192);
  EXPECT_LT(tier.vram_slots_in_use(), before);
  EXPECT_TRUE(f->prompt_moe()->has_ring());
  cudaFree(filler);
  s->warm_up();
  EXPECT_FALSE(f->prompt_moe()->has_ring());
  EXPECT_EQ(tier.vram_slots_in_use(), before);
}

// The free device memory (by a filler allocation) such that a prompt window of `rows` rows fits
// and one more does not; returns the filler (freed by the caller).
void* leave_room_for(GlmSession* s, GlmModel* m, int32_t rows) {
  const auto fits = [&](uint64_t bytes) { return s->max_window_tokens(s->context(), bytes); };
  const auto least = [&](int64_t tokens) {  // the fewest bytes that carry `tokens` rows
    uint64_t lo = 0, hi = uint64_t{1} << 34;
    while (lo + 1 < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      (fits(mid) >= tokens ? hi : lo) = mid;
    }
    return hi;
  };
  const uint64_t a = (least(rows) + least(rows + 1)) / 2;  // halfway between two row counts
  std::string error;
  GlmForward* f = s->ensure_forward(error);
  EXPECT_NE(f, nullptr) << error;
  // What the session counts beside the window: the pass's fixed part not yet held by the forward.
  const uint64_t kept = f->fixed_bytes + f->copy_bytes;
  const uint64_t outside = m->forward_fixed_bytes > kept ? m->forward_fixed_bytes - kept : 0;
  size_t free = 0, total = 0;
  cudaMemGetInfo(&free, &total);
  const uint64_t want_free = a + outside - f->buffer_floats * 4;
  void* filler = nullptr;
  EXPECT_GT(free, want_free);
  EXPECT_EQ(cudaMalloc(&filler, free - want_free), cudaSuccess);
  return filler;
}

// A prompt part longer than what fits in one window reads in chunks of what fits, the last one
// shorter: 20 tokens where 9 fit read as 9, 9 and 2 (two wide windows and a narrow one), with
// the chunking logged, the progress after every chunk, and the prompt's logits those of
// the reference, which rounds each step as its window does. A stop check that says stop after the
// first chunk ends the read there, successfully.
TEST_F(GlmSessionTest, APromptPartReadsInChunksOfWhatFits) {
  shape_.top_k = 64;  // every pool of the 20 positions is chosen
  shape_.conditioned = true;
  const std::string path = write(glm_pack_spec(shape_), "chunks.trevik");
  GlmOracle oracle;
  std::string error;
  ASSERT_TRUE(oracle.open(path, error)) << error;
  OpenSession l = start(path);
  ASSERT_TRUE(l.result.ok()) << l.result.message;
  GlmSession* s = l.session();
  void* filler = leave_room_for(s, l.model(), 9);
  ASSERT_EQ(s->window_tokens_now(), 9);
  std::vector<int32_t> prompt(20);
  for (size_t k = 0; k < prompt.size(); ++k) prompt[k] = static_cast<int32_t>((k * 61 + 5) % 512);
  std::vector<int64_t> progress;
  model::PrefillRequest chunk;
  chunk.ids = prompt.data();
  chunk.count = static_cast<int32_t>(prompt.size());
  chunk.on_rows = [&](int64_t rows) { progress.push_back(rows); };
  testing::internal::CaptureStderr();
  const model::Result r = s->prefill_chunk(chunk);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_NE(log.find("trevik glm5next session: a 20-token prompt part reads in chunks of 9 tokens\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(progress, (std::vector<int64_t>{9, 18, 20}));
  std::vector<float> got(512);
  ASSERT_TRUE(s->copy_logits(0, got.data()).ok());
  ReferenceRows rows;
  expect_reference_row(oracle, prompt_run(prompt, 18), got, rows, "the prompt");
  rows.report("reference rows");
  // Stopped after the first chunk: one progress call, success. (The first read's buffers took
  // memory: the room is left again.)
  cudaFree(filler);
  filler = leave_room_for(s, l.model(), 9);
  progress.clear();
  chunk.stop_now = [] { return true; };
  testing::internal::CaptureStderr();
  const model::Result stopped = s->prefill_chunk(chunk);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stopped.ok()) << stopped.message;
  EXPECT_EQ(progress, (std::vector<int64_t>{9}));
  cudaFree(filler);
}

// A prompt read in two parts: the part at position 0 starts the sequence afresh (KDA state and
// the tier's use counters zeroed), the part after it goes on from the first one's state and keeps
// the counters. The first part is one wide window of 9 rows, the second a narrow one of 3; the
// logits are the reference's over the whole prompt.
TEST_F(GlmSessionTest, ALaterPromptPartGoesOnFromTheFirst) {
  shape_.top_k = 64;
  shape_.conditioned = true;
  const std::string path = write(glm_pack_spec(shape_), "parts.trevik");
  GlmOracle oracle;
  std::string error;
  ASSERT_TRUE(oracle.open(path, error)) << error;
  OpenSession l = start(path);
  ASSERT_TRUE(l.result.ok()) << l.result.message;
  GlmSession* s = l.session();
  core::ExpertTier& tier = *l.model()->tier;
  const std::vector<int32_t> prompt = {12, 400, 33, 7, 250, 91, 5, 18, 300, 2, 77, 140};
  // A sequence read before, so that a state left over would show.
  const std::vector<int32_t> before = {300, 301, 302};
  ASSERT_TRUE(s->decode_window({before.data(), 3, 0, nullptr}).ok());
  const auto read = [&](int64_t start, int32_t count) {
    model::PrefillRequest part;
    part.ids = prompt.data() + start;
    part.count = count;
    part.start = start;
    const model::Result r = s->prefill_chunk(part);
    ASSERT_TRUE(r.ok()) << r.message;
  };
  tier.use_counts.assign(4, 9);
  read(0, 9);
  EXPECT_EQ(tier.use_counts, std::vector<uint16_t>(4, 0));
  tier.use_counts.assign(4, 9);
  read(9, 3);
  EXPECT_EQ(tier.use_counts, std::vector<uint16_t>(4, 9));
  std::vector<float> got(512);
  ASSERT_TRUE(s->copy_logits(0, got.data()).ok());
  ReferenceRows rows;
  expect_reference_row(oracle, prompt_run(prompt, 9), got, rows, "the prompt");
  rows.report("reference rows");
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// Sampled draws on the card, the masked redraw of a row, and the bias only in the window's draw.
TEST_F(GlmSessionTest, SampledDrawsAndMaskedRedraws) {
  OpenSession l = load(glm_pack_spec(shape_));
  GlmSession* s = l.session();
  int32_t id = -1;
  float mask[512] = {};
  EXPECT_EQ(s->resample_row(0, mask, &id).message, "glm5next: no window has run, so there is nothing to draw again");
  const int32_t token = 42;
  std::vector<float> logits(512);
  int32_t greedy = -1;
  ASSERT_TRUE(s->decode_window({&token, 1, 0, &greedy, nullptr, logits.data()}).ok());
  // A sampler that keeps one candidate draws the argmax; the host's wait for its pick is booked
  // as time waiting for the GPU.
  kernels::SamplerParams one;
  one.top_k = 1;
  int32_t sampled = -1;
  const int64_t waited = core::span_total_ns(0) + core::side_gpu_wait_ns();
  ASSERT_TRUE(s->decode_window({&token, 1, 0, &sampled, nullptr, nullptr, &one}).ok());
  EXPECT_EQ(sampled, greedy);
  EXPECT_GT(core::span_total_ns(0) + core::side_gpu_wait_ns(), waited);
  // With a bias on the runner-up the greedy window takes it; the redraw ignores the bias and
  // applies only its mask, here closing the argmax off.
  std::vector<float> bias(512, 0.0f);
  const int32_t second = [&] {
    std::vector<float> rest(logits);
    rest[static_cast<size_t>(greedy)] = -1e30f;
    return models::glm5next::greedy_pick(rest.data(), nullptr, 512);
  }();
  bias[static_cast<size_t>(second)] = 1e3f;
  ASSERT_TRUE(s->set_logit_bias(bias.data()).ok());
  int32_t biased = -1;
  ASSERT_TRUE(s->decode_window({&token, 1, 0, &biased}).ok());
  EXPECT_EQ(biased, second);
  EXPECT_TRUE(s->resample_row(0, mask, &id).ok());
  EXPECT_EQ(id, greedy);
  mask[greedy] = -1e30f;
  EXPECT_TRUE(s->resample_row(0, mask, &id).ok());
  EXPECT_EQ(id, second);
  EXPECT_EQ(s->resample_row(1, mask, &id).message, "glm5next: row 1 is outside the last window's 1 rows of logits");
}

// Every host wait of a window, a prompt chunk, a logits read and a redraw is booked as time
// waiting for the GPU, so the serve instruments see it: with the session's stream held up (see
// held_stream.h for the figures), the operation's booked waits hold most of that time; the bound
// leaves most of the hold for the host work before the operation's first wait (well under a
// millisecond here, unloaded); a wait that is not booked leaves the total near 0.
TEST_F(GlmSessionTest, TheHostsWaitsAreBookedAsWaitingForTheGpu) {
  OpenSession l = load(glm_pack_spec(shape_));
  GlmSession* s = l.session();
  const int32_t ids[3] = {42, 7, 300};
  int32_t pick = -1;
  ASSERT_TRUE(s->decode_window({ids, 1, 0, &pick}).ok());  // builds the forward
  kernels::SamplerParams one;
  one.top_k = 1;
  std::vector<float> logits(512), mask(512, 0.0f);
  struct Case {
    const char* name;
    std::function<bool()> op;
  };
  const Case cases[] = {
      {"greedy window", [&] { return s->decode_window({ids, 1, 1, &pick}).ok(); }},
      {"sampled window", [&] { return s->decode_window({ids, 1, 2, &pick, nullptr, nullptr, &one}).ok(); }},
      {"logits read", [&] { return s->copy_logits(0, logits.data()).ok(); }},
      {"redraw", [&] { return s->resample_row(0, mask.data(), &pick).ok(); }},
      {"prompt chunk",
       [&] {
         model::PrefillRequest chunk;
         chunk.ids = ids;
         chunk.count = 3;
         chunk.start = 3;
         return s->prefill_chunk(chunk).ok();
       }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(testing_support::hold_stream(s->stream(), testing_support::kHeldStreamMs)) << c.name;
    bool ok = false;
    const double booked = testing_support::booked_gpu_wait_ms(*s, [&] { ok = c.op(); });
    EXPECT_TRUE(ok) << c.name;
    EXPECT_GE(booked, testing_support::kLeastBookedMs) << c.name;
  }
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// The next-n drafter against the CPU reference: its logits at every draft, its refusals, and
// decoding with drafted windows keeping the greedy ids.
class GlmDrafterTest : public GlmSessionTest {
 protected:
  // The drafter's logits are one block past the stack's hidden row, whose own logits sit within
  // kLogitBound of the reference; the block adds its own products of the same kind, about as
  // many again, so twice that bound (the prompt rows and drafts within 1.2e-7 seen). The drafter
  // block's FFN output taken x1.01 in the reference moves the draft logits by 5.8e-3 of the
  // largest, its attention output x1.01 by 2.2e-2.
  static constexpr double kDraftBound = 2 * kLogitBound;

  void SetUp() override {
    GlmSessionTest::SetUp();
    shape_.top_k = 64;  // every pool is chosen, as the reference takes it
    shape_.conditioned = true;
    path_ = write(glm_pack_spec(shape_), "draft.trevik");
    std::string error;
    ASSERT_TRUE(oracle_.open(path_, error)) << error;
    model::LoadRequest request = glm_request(path_, 256);
    request.spec = 2;
    request.use_drafter = true;
    testing::internal::CaptureStderr();
    l_.result = models::glm5next::Adapter().start_model(request, l_.sessions);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(l_.result.ok()) << l_.result.message;
  }
  static int32_t argmax(const std::vector<double>& v) {
    return static_cast<int32_t>(std::max_element(v.begin(), v.end()) - v.begin());
  }
  // The engine's last draft after `next` against the reference's logits of the same draft (its
  // near ties taken to the engine's side); the reference's logits in `want`.
  void expect_draft(GlmForward* f, int32_t next, int32_t token, const std::string& where, std::vector<double>* want) {
    const auto run = [next](GlmOracle& o) { return o.draft(next); };
    EXPECT_EQ(token, expect_reference_row(oracle_, run, f->drafter_logits_host, rows_, where, kDraftBound, want));
  }
  void read_prompt(GlmSession* s) {
    model::PrefillRequest chunk;
    chunk.ids = prompt_.data();
    chunk.count = static_cast<int32_t>(prompt_.size());
    const model::Result r = s->prefill_chunk(chunk);
    ASSERT_TRUE(r.ok()) << r.message;
  }
  std::string path_;
  GlmOracle oracle_;
  OpenSession l_;
  ReferenceRows rows_;
  const std::vector<int32_t> prompt_ = {12, 400, 33, 7, 250, 91, 5, 18, 300, 2};  // one window of ten rows
};

TEST_F(GlmDrafterTest, DraftsOfTheReferenceAndTheirRefusals) {
  GlmSession* s = l_.session();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->window_rows(), 2);
  std::string error;
  GlmForward* f = s->ensure_forward(error);
  ASSERT_NE(f, nullptr) << error;
  ASSERT_TRUE(f->drafter_ready);
  int32_t token = -1;
  float probability = -1;
  EXPECT_FALSE(f->draft(1, 1, token, probability, error));
  EXPECT_EQ(error, "glm5next forward: a draft needs a window before it");
  // The kept hidden row of a position, handed to the reference: its block then runs on the
  // stack's very rows (the stack's own 8-bit edges are the stack's tests' business).
  const auto hand_over = [&](int32_t row, int64_t position) {
    std::vector<float> kept(256);
    ASSERT_EQ(cudaMemcpy(kept.data(), f->drafter_hidden + row * 256, 1024, cudaMemcpyDeviceToHost), cudaSuccess);
    oracle_.use_hidden(position, std::vector<double>(kept.begin(), kept.end()));
  };
  // The prompt in one-row windows: every window's block pass writes its position's latent.
  std::vector<float> got(512);
  int32_t pick = -1, next = -1;
  for (size_t k = 0; k < prompt_.size(); ++k) {
    ASSERT_TRUE(s->decode_window({&prompt_[k], 1, static_cast<int64_t>(k), &pick, nullptr, got.data()}).ok());
    next = expect_reference_row(oracle_, step_run(prompt_[k]), got, rows_, "row " + std::to_string(k));
    ASSERT_EQ(pick, next);
    ASSERT_EQ(f->saved_rows, 1);
    ASSERT_EQ(f->saved_last_position, static_cast<int64_t>(k));
    hand_over(0, static_cast<int64_t>(k));
  }
  ASSERT_TRUE(f->draft(next, 10, token, probability, error)) << error;
  std::vector<double> want;
  expect_draft(f, next, token, "anchor 9", &want);
  rows_.report("reference rows");
  double sum = 0;
  for (double v : want) sum += std::exp(v - want[static_cast<size_t>(argmax(want))]);
  EXPECT_NEAR(probability, 1.0 / sum, 1e-5);  // float softmax of logits within kDraftBound
  struct Case {
    int64_t q;
    std::string text;
  };
  const Case cases[] = {
      {0, "glm5next forward: the draft anchor sits at position 0, outside the cache"},
      {256, "glm5next forward: the draft anchor sits at position 256, outside the cache"},
      {9, "glm5next forward: the draft needs the hidden of position 8, and the last pass left its tail at position 9"},
      {12, "glm5next forward: the draft needs the hidden of position 11, and the last pass left its tail at position 9"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(f->draft(next, c.q, token, probability, error)) << c.q;
    EXPECT_EQ(error, c.text);
  }
  // A draft from a two-row window's first row is the draft from the same position's one-row
  // window, bit for bit (the first row runs the same products and scan as a single window), and
  // both of the window's positions anchor.
  const auto draft_after = [&](int32_t rows, std::vector<float>& got, int32_t& guess) {
    read_prompt(s);
    const int32_t pair[2] = {next, next == 77 ? 78 : 77};
    int32_t picks[2] = {-1, -1};
    ASSERT_TRUE(s->decode_window({pair, rows, 10, rows == 1 ? &picks[0] : nullptr, rows == 2 ? picks : nullptr}).ok());
    ASSERT_EQ(f->saved_rows, rows);
    ASSERT_EQ(f->saved_last_position, 9 + rows);
    EXPECT_FALSE(f->draft(picks[0], 10, token, probability, error));
    EXPECT_EQ(error, "glm5next forward: the draft needs the hidden of position 9, and the last pass left its tail at "
                     "position " + std::to_string(9 + rows));
    ASSERT_TRUE(f->draft(picks[0], 11, token, probability, error)) << error;
    got = f->drafter_logits_host;
    guess = token;
    pick = picks[0];
  };
  std::vector<float> single, pair_row;
  int32_t single_guess = -1, pair_guess = -2;
  draft_after(1, single, single_guess);
  draft_after(2, pair_row, pair_guess);
  EXPECT_EQ(single, pair_row);
  EXPECT_EQ(single_guess, pair_guess);
  ASSERT_TRUE(f->draft(pick, 12, token, probability, error)) << error;
  // The session's hookup: nothing wanted, nothing drafted; a draft is handed over once.
  int32_t ids[1] = {-1}, count = -1;
  float probs[1] = {0};
  ASSERT_TRUE(s->draft({pick, 11, 0}).ok());
  ASSERT_TRUE(s->draft_end(ids, probs, 1, &count).ok());
  EXPECT_EQ(count, 0);
  ASSERT_TRUE(s->draft({pick, 12, 1}).ok());  // the forward's last draft again: same inputs, same guess
  ASSERT_TRUE(s->draft_end(ids, probs, 1, &count).ok());
  EXPECT_EQ(count, 1);
  EXPECT_EQ(ids[0], token);
  EXPECT_EQ(probs[0], probability);
  ASSERT_TRUE(s->draft_end(ids, probs, 1, &count).ok());
  EXPECT_EQ(count, 0);
  // Capacity 0 hands nothing over and still clears the waiting draft.
  ASSERT_TRUE(s->draft({pick, 12, 1}).ok());
  ASSERT_TRUE(s->draft_end(ids, probs, 0, &count).ok());
  EXPECT_EQ(count, 0);
  ASSERT_TRUE(s->draft_end(ids, probs, 1, &count).ok());
  EXPECT_EQ(count, 0);
  // An anchor the forward does not keep is no draft and no failure.
  ASSERT_TRUE(s->draft({pick, 13, 1}).ok());
  ASSERT_TRUE(s->draft_end(ids, probs, 1, &count).ok());
  EXPECT_EQ(count, 0);
}

// Decoding with drafted two-row windows prints the reference's greedy ids, and every row a window
// keeps (its first, and its second where the draft is accepted) has the reference's logits
// (`expect_reference_row`, kLogitBound). Every other window carries the reference's own next
// token as its draft, so that both the accepted and the rejected path run (this pack's drafter,
// random weights, rarely agrees with the stack).
TEST_F(GlmDrafterTest, DraftedDecodingKeepsTheGreedyIds) {
  GlmSession* s = l_.session();
  ASSERT_NE(s, nullptr);
  // The reference's greedy continuation of the prompt.
  std::vector<double> logits;
  oracle_.set_wide(true);  // the prompt reads in one wide window
  for (int32_t t : prompt_) logits = oracle_.step(t);
  oracle_.set_wide(false);
  std::vector<int32_t> want;
  for (int k = 0; k < 8; ++k) {
    want.push_back(argmax(logits));
    if (k + 1 < 8) logits = oracle_.step(want.back());
  }
  read_prompt(s);
  std::vector<float> first(512);
  ASSERT_TRUE(s->copy_logits(0, first.data()).ok());
  std::vector<int32_t> got = {models::glm5next::greedy_pick(first.data(), nullptr, 512)};
  oracle_.reset();
  expect_reference_row(oracle_, prompt_run(prompt_, prompt_.size()), first, rows_, "the prompt");
  int64_t position = static_cast<int64_t>(prompt_.size());
  int accepted = 0, rejected = 0;
  for (int w = 0; got.size() < want.size(); ++w) {
    const int32_t last = got.back();
    ASSERT_TRUE(s->draft({last, position, 1}).ok());
    int32_t drafted = -1, count = 0;
    float probability = 0;
    ASSERT_TRUE(s->draft_end(&drafted, &probability, 1, &count).ok());
    ASSERT_EQ(count, 1) << "window " << w;
    ASSERT_GE(drafted, 0);
    ASSERT_LT(drafted, 512);
    const int32_t guess = w % 2 == 1 ? want[got.size()] : drafted;
    const int32_t pair[2] = {last, guess};
    int32_t picks[2] = {-1, -1};
    const model::Result r = s->decode_window({pair, 2, position, nullptr, picks});
    ASSERT_TRUE(r.ok()) << r.message;
    got.push_back(picks[0]);
    const std::string where = "window " + std::to_string(w);
    ASSERT_TRUE(s->copy_logits(0, first.data()).ok());
    expect_reference_row(oracle_, step_run(last), first, rows_, where + ", row 0");
    if (picks[0] == guess) {
      got.push_back(picks[1]);
      ASSERT_TRUE(s->copy_logits(1, first.data()).ok());
      expect_reference_row(oracle_, step_run(guess), first, rows_, where + ", row 1");
      position += 2;
      ++accepted;
    } else {
      position += 1;
      ++rejected;
    }
  }
  rows_.report("drafted windows' rows");
  EXPECT_GT(accepted, 0);
  EXPECT_GT(rejected, 0);
  got.resize(want.size());
  EXPECT_EQ(got, want);
  // The drafter's host waits are booked as waiting for the GPU too (see
  // TheHostsWaitsAreBookedAsWaitingForTheGpu for the bound).
  ASSERT_TRUE(testing_support::hold_stream(s->stream(), testing_support::kHeldStreamMs));
  bool drafted = false;
  const double booked =
      testing_support::booked_gpu_wait_ms(*s, [&] { drafted = s->draft({got.back(), position, 1}).ok(); });
  EXPECT_TRUE(drafted);
  EXPECT_GE(booked, testing_support::kLeastBookedMs);
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// A conversation parked (its cells and running state copied out), another conversation run on
// the same session, and the first one written back: its next windows give the very logits, bit
// for bit, of the conversation that was never parked.
TEST_F(GlmSessionTest, AParkedConversationResumesWithTheSameLogits) {
  OpenSession l = load(glm_pack_spec(shape_));
  GlmSession* s = l.session();
  const std::vector<int32_t> prompt = {5, 17, 300, 42};
  const std::vector<int32_t> other = {400, 3, 8};
  const int64_t n = static_cast<int64_t>(prompt.size());
  const auto read = [&](const std::vector<int32_t>& ids) {
    model::PrefillRequest chunk;
    chunk.ids = ids.data();
    chunk.count = static_cast<int32_t>(ids.size());
    const model::Result r = s->prefill_chunk(chunk);
    ASSERT_TRUE(r.ok()) << r.message;
  };
  // A greedy step after the prompt; the logits before and after it.
  const auto continue_from = [&](int64_t at) {
    std::vector<std::vector<float>> out;
    std::vector<float> logits(512);
    EXPECT_TRUE(s->copy_logits(0, logits.data()).ok());
    for (int k = 0; k < 1; ++k) {
      int32_t pick = models::glm5next::greedy_pick(logits.data(), nullptr, 512);
      out.push_back(logits);
      const model::Result r = s->decode_window({&pick, 1, at + k, nullptr, nullptr, logits.data()});
      EXPECT_TRUE(r.ok()) << r.message;
    }
    out.push_back(logits);
    return out;
  };
  read(prompt);
  const std::vector<std::vector<float>> want = continue_from(n);

  read(prompt);
  core::RunningStateRegions regions;
  ASSERT_TRUE(s->checkpoint(n, true, regions).ok());
  std::vector<std::vector<uint8_t>> state;
  for (const auto& r : regions.main) {
    state.emplace_back(r.bytes);
    ASSERT_EQ(cudaMemcpy(state.back().data(), r.device, r.bytes, cudaMemcpyDeviceToHost), cudaSuccess);
  }
  std::vector<model::KvCells> cells;
  ASSERT_TRUE(s->read_cells(cells, n).ok());
  std::vector<float> parked_logits(512);
  ASSERT_TRUE(s->copy_logits(0, parked_logits.data()).ok());

  read(other);  // overwrites the caches and the recurrent state
  const std::vector<std::vector<float>> detour = continue_from(static_cast<int64_t>(other.size()));
  EXPECT_NE(detour[1], want[1]);

  ASSERT_TRUE(s->write_cells(cells, n).ok());
  for (size_t k = 0; k < regions.main.size(); ++k)
    ASSERT_EQ(cudaMemcpy(regions.main[k].device, state[k].data(), state[k].size(), cudaMemcpyHostToDevice),
              cudaSuccess);
  ASSERT_TRUE(s->restore(n, {}).ok());
  // The resumed conversation's first pick comes from the parked logits.
  std::vector<std::vector<float>> got;
  std::vector<float> logits = parked_logits;
  for (int k = 0; k < 1; ++k) {
    int32_t pick = models::glm5next::greedy_pick(logits.data(), nullptr, 512);
    got.push_back(logits);
    const model::Result r = s->decode_window({&pick, 1, n + k, nullptr, nullptr, logits.data()});
    ASSERT_TRUE(r.ok()) << r.message;
  }
  got.push_back(logits);
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(got[k], want[k]) << "step " << k;
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// A decode window whose routed experts are all on the card queues no join wait; with every
// expert in RAM each MoE layer's group waits once, and the host publishes its count.
TEST_F(GlmSessionTest, TheJoinWaitsOnlyForHostWork) {
  OpenSession l = load(glm_pack_spec(shape_));
  GlmSession* s = l.session();
  ASSERT_NE(s, nullptr);
  core::ExpertTier& tier = *l.model()->tier;
  const int32_t ids[2] = {5, 17};
  ASSERT_TRUE(s->decode_window({ids, 1, 0}).ok());
  GlmForward* f = s->forward();
  ASSERT_NE(f, nullptr);
  ASSERT_NE(f->join_word, nullptr);
  EXPECT_EQ(f->join_count, 0u);
  EXPECT_EQ(*f->join_word, 0u);
  // No expert stays on the card: the three MoE layers' groups go to the CPU pool.
  tier.keep(std::vector<int64_t>(static_cast<size_t>(tier.layers), 0));
  for (int32_t layer = 1; layer < 4; ++layer)
    for (int32_t e = 0; e < 32; ++e) ASSERT_LT(tier.vram_slot(layer, e), 0) << layer << " " << e;
  ASSERT_TRUE(s->decode_window({ids + 1, 1, 1}).ok());
  EXPECT_EQ(f->join_count, 3u);
  EXPECT_EQ(*f->join_word, 3u);
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// Creation refusals beyond the cases above: a geometry no kernel takes, the router's and fp32
// product's widths, the scan's head widths, the row norms' and key norm's limits, a dense tensor
// without a shape or with other bytes, and KDA conv taps of another shape; each named in its own
// words.
TEST_F(GlmSessionTest, TheForwardsOtherCreationRefusals) {
  const std::string kernels = "glm5next forward: a geometry the kernels refuse - ";
  struct Case {
    const char* name;
    const char* key;  // a geometry member, or null for a tensor change
    const char* json;
    std::function<void(pg::PackSpec&)> tensor;
    std::string text;
    int32_t experts = 0;  // > 0: a pack of that many experts a layer
  };
  const Case cases[] = {
      {"two-tap conv", "ssm.conv_kernel", "1", nullptr, "glm5next forward: the pack's geometry is not usable"},
      {"no top-k", "attention.indexer.top_k", "0", nullptr, "glm5next forward: the pack's geometry is not usable"},
      {"48 experts", nullptr, nullptr, nullptr,
       kernels + "the router wants n_embd % 128 and n_expert % 32, the fp32 product wants every input width a "
                 "multiple of 16",
       48},
      {"head width 24", "kda.head_dim", "24", nullptr,
       kernels + "kda.head_dim is 24, and the KDA scan runs heads of 16, 32, 64 or 128"},
      {"q rank 66", "attention.q_lora_rank", "66", nullptr,
       kernels + "attention.q_lora_rank is 66, and the row norms take multiples of 4 up to 8192"},
      {"index keys 4100", "attention.indexer.key_length", "4100", nullptr,
       kernels + "attention.indexer.key_length is 4100, and the key norm takes at most 4096"},
      {"no shape", nullptr, nullptr, [](pg::PackSpec& s) { glm_tensor(s, "blk.1.attn_q_a.weight")->shape = {}; },
       "glm5next forward: dense tensor 'blk.1.attn_q_a.weight' carries no shape"},
      {"other bytes", nullptr, nullptr,
       [](pg::PackSpec& s) {
         glm_tensor(s, "output.weight")->byte_size = 139264 + 34;  // one Q8_0 block more
       },
       "glm5next forward: dense tensor 'output.weight' is Q8_0 256x512 in 139298 bytes, the product kernel wants "
       "139264"},
      {"conv taps", nullptr, nullptr,
       [](pg::PackSpec& s) { glm_tensor(s, "blk.2.ssm_conv1d_q.weight")->shape = {4, 2, 64}; },
       "glm5next forward: layer 2 does not carry the KDA conv taps the geometry describes"},
  };
  int k = 0;
  for (const Case& c : cases) {
    GlmShape shape = shape_;
    if (c.experts > 0) shape.experts = c.experts;
    pg::PackSpec spec = glm_pack_spec(shape);
    if (c.key != nullptr) {
      auto g = glm_geometry(shape);
      glm_geometry_set(g, c.key, c.json);
      glm_set_geometry(spec, g);
    }
    if (c.tensor) c.tensor(spec);
    OpenSession l = load(spec, "c" + std::to_string(k++) + ".trevik");
    if (l.session() == nullptr) {
      ADD_FAILURE() << c.name << ": " << l.result.message;
      continue;
    }
    std::string error;
    EXPECT_EQ(l.session()->ensure_forward(error), nullptr) << c.name;
    EXPECT_EQ(error, c.text) << c.name;
  }
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// Q8_0 rows of `width` with every block's scale 2^-8 and quants from the seed.
std::vector<uint8_t> big_q8_0(int64_t width, int64_t rows, uint32_t seed) {
  std::vector<uint8_t> bytes(static_cast<size_t>(width / 32 * 34 * rows));
  std::mt19937 g(seed);
  for (auto& b : bytes) b = static_cast<uint8_t>(g());
  for (size_t at = 0; at < bytes.size(); at += 34) {
    bytes[at] = 0x00;
    bytes[at + 1] = 0x1c;
  }
  return bytes;
}

// Weights above 4,194,303 values share one fp32 slot: asked for alternately they are brought
// up again each time, the second time into the same slot, and only after the kernels already
// queued on the session's stream have read the weight the slot held.
TEST_F(GlmSessionTest, BigWeightsShareOneSlotAndWaitForTheStream) {
  constexpr int64_t W = 4096, Ra = 1025, Rb = 1026;  // 4,198,400 and 4,202,496 values
  const uint64_t row = W / 32 * 34;
  pg::PackSpec spec = glm_pack_spec(shape_);
  const std::vector<uint8_t> a = big_q8_0(W, Ra, 1), b = big_q8_0(W, Rb, 2);
  for (const auto& [name, rows, bytes] : {std::tuple{"big_a.weight", Ra, &a}, std::tuple{"big_b.weight", Rb, &b}}) {
    pg::TensorSpec t;
    t.name = name;
    t.type = 8;
    t.shape = {static_cast<uint64_t>(W), static_cast<uint64_t>(rows)};
    t.bytes = *bytes;
    spec.tensors.push_back(t);
  }
  OpenSession l = load(spec, "big.trevik");
  GlmSession* s = l.session();
  ASSERT_NE(s, nullptr);
  std::string error;
  GlmForward* f = s->ensure_forward(error);
  ASSERT_NE(f, nullptr) << error;
  const auto row_of = [&](const std::vector<uint8_t>& t, int64_t r) {
    return glm_q8_0_row(std::vector<uint8_t>(t.begin() + static_cast<std::ptrdiff_t>(row * r),
                                             t.begin() + static_cast<std::ptrdiff_t>(row * (r + 1))));
  };
  const auto device_row = [&](const float* p, int64_t r) {
    std::vector<float> out(static_cast<size_t>(W));
    cudaMemcpy(out.data(), p + r * W, static_cast<size_t>(W) * 4, cudaMemcpyDeviceToHost);
    return out;
  };
  const uint64_t before = f->copy_bytes;
  const float* first = f->f32_tensor(-1, "big_a.weight", error);
  ASSERT_NE(first, nullptr) << error;
  EXPECT_EQ(device_row(first, Ra - 1), row_of(a, Ra - 1));
  EXPECT_EQ(f->f32_tensor(-1, "big_a.weight", error), first);  // asked again: no new copy
  EXPECT_EQ(f->copy_bytes, before + 4 * W * Ra);
  const float* slot = f->f32_tensor(-1, "big_b.weight", error);  // larger: a new slot
  ASSERT_NE(slot, nullptr) << error;
  EXPECT_EQ(device_row(slot, Rb - 1), row_of(b, Rb - 1));
  EXPECT_EQ(f->copy_bytes, before + 4 * W * (Ra + Rb));

  // A read of big_b's first row queued behind a wait the host releases later: big_a goes into
  // the same slot only once that read has run.
  void* word = nullptr;
  ASSERT_EQ(cudaHostAlloc(&word, 64, cudaHostAllocMapped), cudaSuccess);
  std::memset(word, 0, 64);
  void* word_device = nullptr;
  ASSERT_EQ(cudaHostGetDevicePointer(&word_device, word, 0), cudaSuccess);
  float* seen = nullptr;  // pinned, so that the read is queued and not run at once
  ASSERT_EQ(cudaMallocHost(reinterpret_cast<void**>(&seen), static_cast<size_t>(W) * 4), cudaSuccess);
  // Started first: a copy the stand-in cannot queue would otherwise wait for it forever.
  std::thread release([word] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(word)).store(1, std::memory_order_release);
  });
  kernels::wait_flag_ge(static_cast<const unsigned*>(word_device), 1, s->stream());
  cudaMemcpyAsync(seen, slot, static_cast<size_t>(W) * 4, cudaMemcpyDeviceToHost, s->stream());
  const float* again = f->f32_tensor(-1, "big_a.weight", error);
  release.join();
  ASSERT_EQ(cudaStreamSynchronize(s->stream()), cudaSuccess);
  cudaFreeHost(word);
  EXPECT_EQ(again, slot);
  EXPECT_EQ(std::vector<float>(seen, seen + W), row_of(b, 0));
  cudaFreeHost(seen);
  EXPECT_EQ(device_row(again, Ra - 1), row_of(a, Ra - 1));
  EXPECT_EQ(f->copy_bytes, before + 4 * W * (Ra + Rb));
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// With less free memory than one token's window beside the pass, the window check asks the
// expert tier for room; a tier whose card copies cannot cover the reserve it keeps says so, the
// decode window and the prompt part are refused with code 3 and their texts, and nothing of the
// tier changes. A pack without experts is refused the same way without asking. Once memory is
// free again, the window runs.
TEST_F(GlmSessionTest, WhenNoWindowFitsTheWindowsAreRefused) {
  constexpr uint64_t MiB = uint64_t{1} << 20;
  const int32_t ids[3] = {5, 17, 300};
  for (const bool experts : {true, false}) {
    pg::PackSpec spec = glm_pack_spec(shape_);
    if (!experts) glm_set_section(spec, "experts.layout", "# experts v7\n");
    OpenSession l = load(spec, experts ? "e.trevik" : "z.trevik");
    GlmSession* s = l.session();
    ASSERT_NE(s, nullptr);
    GlmModel* m = l.model();
    ASSERT_EQ(m->tier != nullptr, experts);
    std::string error;
    GlmForward* f = s->ensure_forward(error);
    ASSERT_NE(f, nullptr) << error;
    const int64_t slots = experts ? m->tier->vram_slots_in_use() : 0;
    // 32 MiB beside what the pass still takes outside a window: less than the 64 MiB kept free.
    const uint64_t kept = f->fixed_bytes + f->copy_bytes;
    const uint64_t outside = m->forward_fixed_bytes > kept ? m->forward_fixed_bytes - kept : 0;
    size_t free = 0, total = 0;
    cudaMemGetInfo(&free, &total);
    ASSERT_GT(free, outside + 32 * MiB);
    void* filler = nullptr;
    ASSERT_EQ(cudaMalloc(&filler, free - outside - 32 * MiB), cudaSuccess);
    testing::internal::CaptureStderr();
    const model::Result r = s->decode_window({ids, 1, 0});
    model::PrefillRequest chunk;
    chunk.ids = ids;
    chunk.count = 3;
    const model::Result p = s->prefill_chunk(chunk);
    const std::string log = testing::internal::GetCapturedStderr();
    cudaFree(filler);
    EXPECT_EQ(r.code, 3) << experts;
    EXPECT_EQ(r.message,
              "glm5next: a window of 1 tokens does not fit in the free device memory; about 0 fits right now");
    EXPECT_EQ(p.code, 3) << experts;
    EXPECT_EQ(p.message,
              "glm5next: the free device memory does not carry even one prompt token's window; the glm5next "
              "session log says what the card has left and what the pass needs of it");
    EXPECT_EQ(log.find("MiB short of a window, and the expert tier cannot give up that much of its card copies") !=
                  std::string::npos,
              experts)
        << log;
    if (!experts) continue;  // (its MoE layers have no tier to run on)
    EXPECT_EQ(m->tier->vram_slots_in_use(), slots);
    const model::Result again = s->decode_window({ids, 1, 0});
    EXPECT_TRUE(again.ok()) << again.message;
  }
}

// The tier lends until its argument is free beyond its reserve, so the window check asks for the
// window's whole need less the reserve, not the shortfall. With a card that has more free than
// the tier's reserve but 1 MiB too little for one token's window, the shortfall would have been
// free already: nothing lent, and the window refused after "gives up". Now the tier gives up card
// copies and the window runs; the ask leaves a reserve the window needs anyway unasked.
TEST_F(GlmSessionTest, TheWindowCheckAsksTheTierForTheWindowsNeedBeyondItsReserve) {
  constexpr uint64_t MiB = uint64_t{1} << 20;
  EXPECT_EQ(models::glm5next::lend_ask(10 * MiB, 100 * MiB, 30 * MiB), 60 * MiB);
  EXPECT_EQ(models::glm5next::lend_ask(10 * MiB, 100 * MiB, 95 * MiB), 0u);
  EXPECT_EQ(models::glm5next::lend_ask(200 * MiB, 100 * MiB, 0), 0u);
  OpenSession l = load(glm_pack_spec(shape_));
  GlmSession* s = l.session();
  GlmModel* m = l.model();
  std::string error;
  GlmForward* f = s->ensure_forward(error);
  ASSERT_NE(f, nullptr) << error;
  core::ExpertTier& tier = *m->tier;
  ASSERT_FALSE(tier.slot_starts.empty());
  ASSERT_TRUE(tier.cache.segmented());
  tier.reserve_bytes = 4 * MiB;  // a reserve below what the card has free
  const int64_t slots = tier.vram_slots_in_use();
  const auto& g = m->pack.geometry;
  const uint64_t kept = f->fixed_bytes + f->copy_bytes;
  const uint64_t outside = m->forward_fixed_bytes > kept ? m->forward_fixed_bytes - kept : 0;
  const uint64_t token = 4 * (g.workspace_floats(s->context(), 1) +
                              static_cast<uint64_t>(models::glm5next::mla_partial_floats(1, g.head_count,
                                                                                          s->check_cells())));
  const uint64_t need = outside + 64 * MiB + token - f->buffer_floats * 4;
  size_t free = 0, total = 0;
  cudaMemGetInfo(&free, &total);
  ASSERT_GT(free, need);
  void* filler = nullptr;
  ASSERT_EQ(cudaMalloc(&filler, free - need + MiB), cudaSuccess);
  const int32_t ids[1] = {5};
  testing::internal::CaptureStderr();
  const model::Result r = s->decode_window({ids, 1, 0});
  const std::string log = testing::internal::GetCapturedStderr();
  cudaFree(filler);
  EXPECT_TRUE(r.ok()) << r.message << log;
  EXPECT_NE(log.find("the expert tier gives up 1 MiB of card copies so a window fits"), std::string::npos) << log;
  EXPECT_LT(tier.vram_slots_in_use(), slots);
  s->warm_up();  // the lent slots come back
  EXPECT_EQ(tier.vram_slots_in_use(), slots);
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// A logit bias or grammar mask that cannot reach the card is refused with its text and installs
// nothing: the next greedy window picks as without a bias. (A failed upload used to leave the
// bias switched on over the host copy of the one before, which the picks then took.) The room
// is taken at first use, so each room case comes first.
TEST_F(GlmSessionTest, ABiasOrMaskThatCannotReachTheCard) {
  OpenSession l = load(glm_pack_spec(shape_));
  GlmSession* s = l.session();
  ASSERT_NE(s, nullptr);
  const int32_t token = 42;
  int32_t plain = -1;
  ASSERT_TRUE(s->decode_window({&token, 1, 0, &plain}).ok());
  std::vector<float> bias(512, 0.0f);
  bias[static_cast<size_t>((plain + 1) % 512)] = 1e3f;
  float mask[512] = {};
  int32_t id = -1;
  const auto greedy = [&] {
    int32_t pick = -1;
    EXPECT_TRUE(s->decode_window({&token, 1, 0, &pick}).ok());
    return pick;
  };
  struct Case {
    const char* name;
    hostcuda::FaultSite site;
    bool mask;
    std::string text;
  };
  const Case cases[] = {
      {"bias room", hostcuda::FaultSite::device_alloc, false, "glm5next: out of device memory for a logit bias"},
      {"bias upload", hostcuda::FaultSite::async_copy, false, "glm5next: the logit bias upload failed"},
      {"mask room", hostcuda::FaultSite::device_alloc, true, "glm5next: out of device memory for a grammar mask"},
      {"mask upload", hostcuda::FaultSite::async_copy, true, "glm5next: the grammar mask upload failed"},
  };
  for (const Case& c : cases) {
    if (c.site == hostcuda::FaultSite::async_copy && !c.mask) {
      // A bias installed and switched off again: its host copy stays behind.
      ASSERT_TRUE(s->set_logit_bias(bias.data()).ok());
      EXPECT_EQ(greedy(), (plain + 1) % 512);
      ASSERT_TRUE(s->set_logit_bias(nullptr).ok());
    }
    hostcuda::inject_fault(c.site, 1);
    const model::Result r = c.mask ? s->resample_row(0, mask, &id) : s->set_logit_bias(bias.data());
    hostcuda::clear_faults();
    EXPECT_EQ(r.code, 2) << c.name;
    EXPECT_EQ(r.message, c.text) << c.name;
    EXPECT_EQ(greedy(), plain) << c.name;
  }
  EXPECT_TRUE(s->resample_row(0, mask, &id).ok());
  EXPECT_EQ(id, plain);
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

class GlmPeerSessionTest : public GlmSessionTest {
 protected:
  const char* cards() const override { return "sm120:8g,sm120:8g"; }
};

// Two cards in peer mode, every routed expert on the second card: the prompt's wide window runs
// them in the second card's share, each decode group on the second card through its pinned rows
// behind the join word; the logits are the reference's at every step.
TEST_F(GlmPeerSessionTest, DecodeWindowsComputeTheSecondCardsExpertsThere) {
  shape_.top_k = 64;
  shape_.conditioned = true;
  const std::string path = write(glm_pack_spec(shape_), "peer.trevik");
  GlmOracle oracle;
  std::string error;
  ASSERT_TRUE(oracle.open(path, error)) << error;
  OpenSession l;
  {
    model::LoadRequest request = glm_request(path, 256);
    request.gpus.mode = core::kGpuModePeer;
    core::GpuCardEntry second;
    second.cuda = 1;
    request.gpus.cards.push_back(second);
    request.peer_reserve_mib = 0;
    testing::internal::CaptureStderr();
    l.result = models::glm5next::Adapter().start_model(request, l.sessions);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(l.result.ok()) << l.result.message;
  }
  GlmSession* s = l.session();
  ASSERT_NE(l.model()->tier->layer_second_card(1), nullptr);
  const std::vector<int32_t> prompt = {12, 400, 33, 7, 250, 91, 5, 18, 300, 2};
  model::PrefillRequest chunk;
  chunk.ids = prompt.data();
  chunk.count = static_cast<int32_t>(prompt.size());
  ASSERT_TRUE(s->prefill_chunk(chunk).ok());
  std::vector<float> got(512);
  ASSERT_TRUE(s->copy_logits(0, got.data()).ok());
  const uint32_t joins = s->forward()->join_count;
  ReferenceRows rows;
  int32_t pick = expect_reference_row(oracle, prompt_run(prompt, prompt.size()), got, rows, "the prompt");
  for (int k = 0; k < 3; ++k) {
    const model::Result r =
        s->decode_window({&pick, 1, static_cast<int64_t>(prompt.size()) + k, nullptr, nullptr, got.data()});
    ASSERT_TRUE(r.ok()) << r.message;
    if (k + 1 < 3) pick = expect_reference_row(oracle, step_run(pick), got, rows, "step " + std::to_string(k));
  }
  rows.report("reference rows");
  // One wait a MoE layer a decode window, and the lookups found the experts on the second card.
  EXPECT_EQ(s->forward()->join_count, joins + 3 * 3);
  const std::array<uint64_t, 4> stats = s->tier_stats();
  EXPECT_GT(stats[2], 0u);
}

}  // namespace
}  // namespace trevik::test
