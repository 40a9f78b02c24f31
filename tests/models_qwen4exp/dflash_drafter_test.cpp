// The DFlash 2 block drafter on tiny weights: settings and tensor-table refusals, ring sets,
// binding, commits and drafts against the plain CPU model, ring wrap, batch drafts against
// each slot's own draft, and the draft vocabulary's map and context rows.
#include "models/qwen4exp/draft/dflash_drafter.h"

#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../support/device_vector.h"
#include "../support/dflash2_model.h"
#include "../support/dflash2_oracle.h"
#include "../support/follow_engine.h"
#include "../support/plane_refs.h"
#include "../support/temp_tree.h"
#include "dflash_follow.h"
#include "dflash_pack.h"
#include "hostcuda/testing.h"
#include "models/qwen4exp/draft/dflash_capture.h"
#include "models/qwen4exp/draft/window_drafter.h"
#include "models/qwen4exp/serve/native_embedding.h"
#include "models/qwen4exp/serve/native_head.h"
#include "pack/json.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::test::dflash2_drafter {
namespace {

namespace q4 = models::qwen4exp;
using testing_support::bf16_rn;
using testing_support::bf16_value;
using testing_support::DeviceVector;
using testing_support::Dflash2Model;
using testing_support::half_value;

constexpr int64_t kE = 256, kLayers = 4, kV = 512;

using dflash2_pack::Pack;
using dflash2_pack::PackShape;
using dflash2_pack::q8_0;

class Dflash2Test : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cudaStreamCreate(&stream_), cudaSuccess);
    section_path_ = tree_.path("dflash2.bin");
    write_section(pack_.section);
    target(pack_, false);
  }
  // The target's Q8_0 embedding table and its head (Q8_0 rows, or int8 rows with a scale each)
  // for the pack's width and vocabulary; the model takes the values they hold.
  void target(Pack& p, bool int8) {
    const int64_t E = p.m.E, V = p.m.V;
    e_ = E;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::normal_distribution<float> g(0.0f, 2.0f / std::sqrt(static_cast<float>(E)));
    std::vector<float> table(static_cast<size_t>(V * E)), head(static_cast<size_t>(V * E));
    for (float& x : table) x = u(rng);
    for (float& x : head) x = g(rng);
    std::vector<uint8_t> table_q, head_q;
    q8_0(table, table_q, p.m.embed);
    if (int8) {
      // V rows of E int8 values, then at the next 16 bytes V float scales.
      const int64_t body = (V * E + 15) / 16 * 16;
      head_q.assign(static_cast<size_t>(body + 4 * V), 0);
      p.m.head.resize(head.size());
      for (int64_t r = 0; r < V; ++r) {
        float amax = 0;
        for (int64_t i = 0; i < E; ++i) amax = std::max(amax, std::fabs(head[static_cast<size_t>(r * E + i)]));
        const float scale = amax / 127.0f;
        std::memcpy(head_q.data() + body + 4 * r, &scale, 4);
        for (int64_t i = 0; i < E; ++i) {
          const auto q = static_cast<int8_t>(std::lround(head[static_cast<size_t>(r * E + i)] / scale));
          head_q[static_cast<size_t>(r * E + i)] = static_cast<uint8_t>(q);
          p.m.head[static_cast<size_t>(r * E + i)] = scale * q;
        }
      }
    } else {
      q8_0(head, head_q, p.m.head);
    }
    p.m.int8_head = int8;
    table_dev_ = std::make_unique<DeviceVector<uint8_t>>(table_q);
    head_dev_ = std::make_unique<DeviceVector<uint8_t>>(head_q);
    embedding_ = q4::NativeEmbedding{};
    embedding_.table_dev = table_dev_->p;
    embedding_.row_bytes = static_cast<uint64_t>(E / 32 * 34);
    embedding_.rows = static_cast<uint64_t>(V);
    embedding_.n_embd = static_cast<uint64_t>(E);
    embedding_.type = 8;
    embedding_.bytes = table_q.size();
    q4::set_native_embedding(&embedding_);
    head_ = q4::NativeHead{};
    (int8 ? head_.w8a8 : head_.weights) = head_dev_->p;
    head_.type = int8 ? 0 : 8;
    head_.n_embd = static_cast<int32_t>(E);
    head_.n_vocab = static_cast<int32_t>(V);
  }
  void TearDown() override {
    q4::set_native_embedding(nullptr);
    cudaStreamDestroy(stream_);
  }
  void write_section(const std::vector<uint8_t>& bytes) {
    tree_.write("dflash2.bin", std::string(bytes.begin(), bytes.end()));
    section_.path = section_path_;
    section_.offset = 0;
    section_.recorded_size = bytes.size();
  }
  bool load(q4::Dflash2Drafter& d, const pack::JsonValue& meta, int64_t sessions, std::string& error,
            const pack::PackSection& vocab = {}) {
    return d.load(section_, vocab, meta, q4::Dflash2Geometry{e_, kLayers}, sessions, error);
  }
  // A loaded and bound drafter of `sessions` sessions with every ring set made.
  void ready(q4::Dflash2Drafter& d, int64_t sessions, const pack::PackSection& vocab = {}) {
    std::string error;
    ASSERT_TRUE(load(d, pack_.meta(), sessions, error, vocab)) << error;
    for (int64_t s = 0; s < sessions; ++s) ASSERT_TRUE(d.ensure_rings(s, error)) << error;
    ASSERT_TRUE(d.bind_target(&head_, pack_.m.V, error)) << error;
  }
  // Random captured rows for a commit, written into the lane's rows from `first_row`.
  std::vector<std::vector<float>> capture(q4::Dflash2Drafter& d, int32_t lane, int64_t first_row, int64_t rows,
                                          uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const int64_t L = d.hidden_width();
    std::vector<std::vector<float>> out(static_cast<size_t>(rows), std::vector<float>(static_cast<size_t>(L)));
    for (auto& row : out)
      for (float& x : row) x = u(rng);
    for (int64_t r = 0; r < rows; ++r)
      cudaMemcpy(d.lane_hidden(lane) + (first_row + r) * L, out[static_cast<size_t>(r)].data(), L * 4,
                 cudaMemcpyHostToDevice);
    return out;
  }
  // The largest difference of a session's rings from the model's over every cell, beyond one
  // FP16 step of the model's value (2^-24 at the least).
  double ring_excess(const q4::Dflash2Drafter& d, int64_t session, const Dflash2Model::Rings& r) {
    return ring_worst(d, session, r, true);
  }

  // The largest difference of a session's rings from the model's over every cell: 0 where the
  // model took the engine's side of every cell's rounding.
  double ring_apart(const q4::Dflash2Drafter& d, int64_t session, const Dflash2Model::Rings& r) {
    return ring_worst(d, session, r, false);
  }

  // The largest difference of a session's ring cells from the model's, less one FP16 step of the
  // model's value where `past_step`.
  double ring_worst(const q4::Dflash2Drafter& d, int64_t session, const Dflash2Model::Rings& r,
                    bool past_step) {
    cudaDeviceSynchronize();
    const int64_t cells = static_cast<int64_t>(d.ring_rows) * pack_.m.kvw();
    double worst = 0;
    for (size_t l = 0; l < d.rings[static_cast<size_t>(session)].size(); ++l)
      for (int kv = 0; kv < 2; ++kv) {
        std::vector<uint16_t> h(static_cast<size_t>(cells));
        const auto& pair = d.rings[static_cast<size_t>(session)][l];
        cudaMemcpy(h.data(), kv ? pair.value : pair.key, cells * 2, cudaMemcpyDeviceToHost);
        const auto& want = kv ? r.v[l] : r.k[l];
        for (size_t i = 0; i < h.size(); ++i) {
          double step = 0;
          if (past_step) {
            const double w = std::fabs(want[i]);
            step = w < std::ldexp(1.0, -14) ? std::ldexp(1.0, -24) : std::ldexp(1.0, std::ilogb(w) - 10);
          }
          worst = std::max(worst, std::fabs(half_value(h[i]) - want[i]) - step);
        }
      }
    return worst;
  }

  TempTree tree_;
  Pack pack_;
  std::string section_path_;
  pack::PackSection section_;
  cudaStream_t stream_ = nullptr;
  int64_t e_ = kE;
  std::unique_ptr<DeviceVector<uint8_t>> table_dev_, head_dev_;
  q4::NativeEmbedding embedding_;
  q4::NativeHead head_;
};

TEST_F(Dflash2Test, SettingsRefusals) {
  struct Case {
    std::string member, value;  // value "" removes the member
    uint64_t section;           // 0: the pack's own size
    std::string text;
  };
  const std::string t65 = [] {
    std::string s = "[";
    for (int i = 0; i < 65; ++i) s += std::string(i ? ", " : "") + "0";
    return s + "]";
  }();
  const std::vector<Case> cases = {
      {"block", "", 0, "dflash2: meta.dflash2 lacks a setting"},
      {"window", "\"16\"", 0, "dflash2: meta.dflash2 lacks a setting"},
      {"ff", "2147483648", 0, "dflash2: meta.dflash2 lacks a setting"},
      {"eps", "", 0, "dflash2: meta.dflash2 lacks a setting"},
      {"target_layers", "2", 0, "dflash2: meta.dflash2 lacks a setting"},
      {"target_layers", t65, 0, "dflash2: more target layers than the engine reads"},
      {"target_layers", "[0, 3]", 0, "dflash2: a target layer outside the model"},
      {"target_layers", "[-1]", 0, "dflash2: a target layer outside the model"},
      {"block", "1", 0, "dflash2: a drafter shape the engine does not run"},
      {"block", "17", 0, "dflash2: a drafter shape the engine does not run"},
      {"head_dim", "64", 0, "dflash2: a drafter shape the engine does not run"},
      {"top_k", "0", 0, "dflash2: a drafter shape the engine does not run"},
      {"top_k", "65", 0, "dflash2: a drafter shape the engine does not run"},
      {"kv_heads", "3", 0, "dflash2: a drafter shape the engine does not run"},
      {"conv_group", "48", 0, "dflash2: a drafter shape the engine does not run"},
      {"target_layers", "[]", 0, "dflash2: a drafter shape the engine does not run"},
      {"ff", "1048577", 0, "dflash2: a drafter shape past the engine's limits"},
      {"heads", "8193", 0, "dflash2: a drafter shape past the engine's limits"},
      // W = 256^2 x 2 + 2 x 256 x (2 x 256 + 2 x 128 + 3 x 256 + 8 x 4) = 933888 values: the
      // smallest form takes W x 9 / 16 = 525312 bytes.
      {"", "", 525311, "dflash2: the drafter's shapes do not fit its section"},
      {"", "", 525312, ""},
  };
  for (const Case& c : cases) {
    Pack p = pack_;
    if (!c.member.empty()) {
      if (c.value.empty())
        p.settings.erase(c.member);
      else
        p.settings[c.member] = c.value;
    }
    q4::Dflash2Settings s;
    std::string error;
    const bool ok = q4::Dflash2Drafter::read_settings(p.meta(), q4::Dflash2Geometry{kE, kLayers},
                                                      c.section ? c.section : p.section.size(), s, error);
    EXPECT_EQ(ok, c.text.empty()) << c.member << " " << c.value;
    EXPECT_EQ(error, c.text) << c.member << " " << c.value;
  }
  pack::JsonValue none;
  none.kind = pack::JsonValue::Object;
  q4::Dflash2Settings s;
  std::string error;
  EXPECT_FALSE(q4::Dflash2Drafter::read_settings(none, q4::Dflash2Geometry{kE, kLayers}, 1 << 20, s, error));
  EXPECT_EQ(error, "dflash2: the pack has no meta.dflash2");
  // The pack's own settings, an integer rotary base among them.
  ASSERT_TRUE(q4::Dflash2Drafter::read_settings(pack_.meta(), q4::Dflash2Geometry{kE, kLayers}, pack_.section.size(),
                                                s, error));
  EXPECT_EQ(s.target_layers, (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(s.rope_theta, 10000.0f);
  EXPECT_EQ(s.mask_token_id, 5);
  EXPECT_FALSE(s.causal);
}

TEST_F(Dflash2Test, TensorTableRefusals) {
  const std::string q0 = "layers.0.self_attn.q_proj.weight";
  struct Case {
    std::function<void(Pack&)> edit;
    std::string text;
  };
  const auto member = [](const std::string& name, const std::string& key, const std::string& value) {
    return [=](Pack& p) { p.tensors[name][key] = value; };
  };
  const auto missing = [](const std::string& name) {
    return "dflash2: tensor " + name + " is missing or has the wrong size or type";
  };
  const std::vector<Case> cases = {
      {[](Pack& p) { p.tensors.erase("layers.1.mlp.up_proj.weight"); }, missing("layers.1.mlp.up_proj.weight")},
      {member("fc.weight", "type", "\"F16\""), missing("fc.weight")},
      {[](Pack& p) {
         p.tensors["norm.weight"]["offset"] = std::to_string(std::stoul(p.tensors["norm.weight"]["offset"]) + 1);
       },
       missing("norm.weight")},
      {[](Pack& p) {
         p.tensors["hidden_norm.weight"]["bytes"] =
             std::to_string(std::stoul(p.tensors["hidden_norm.weight"]["bytes"]) - 1);
       },
       missing("hidden_norm.weight")},
      {[](Pack& p) {
         p.tensors["norm.weight"]["type"] = "\"Q8_0\"";
         p.tensors["norm.weight"]["bytes"] = std::to_string(kE / 32 * 34);
       },
       "dflash2: tensor norm.weight is not BF16"},
      // 16 rows of kernel taps are not a multiple of 128.
      {[](Pack& p) {
         const std::string n = "layers.0.attention_conv.kernel_projection.weight";
         p.tensors[n]["type"] = "\"NVFP4_PLANES\"";
         p.tensors[n]["bytes"] = std::to_string(16 * kE / 64 * 36);
         p.tensors[n]["scale"] = "0.5";
       },
       "dflash2: NVFP4 tensor layers.0.attention_conv.kernel_projection.weight lacks its scale or has a shape the "
       "engine does not run"},
      {[&](Pack& p) {
         p.tensors[q0]["type"] = "\"NVFP4_PLANES\"";
         p.tensors[q0]["bytes"] = std::to_string(256 * kE / 64 * 36);
       },
       "dflash2: NVFP4 tensor " + q0 + " lacks its scale or has a shape the engine does not run"},
      {[&](Pack& p) {
         p.tensors[q0]["type"] = "\"NVFP4_PLANES\"";
         p.tensors[q0]["bytes"] = std::to_string(256 * kE / 64 * 36);
         p.tensors[q0]["scale"] = "0.25";
       },
       "dflash2: layer 0's projections of one product are stored in different types"},
      {[](Pack& p) { p.tensors.clear(); }, missing("fc.weight")},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Pack p = pack_;
    cases[i].edit(p);
    q4::Dflash2Drafter d;
    std::string error;
    EXPECT_FALSE(load(d, p.meta(), 1, error)) << i;
    EXPECT_EQ(error, cases[i].text) << i;
  }
  // A meta without its tensor table.
  std::string text = pack_.meta_text();
  text = text.substr(0, text.find(", \"tensors\"")) + "}}";
  pack::JsonValue meta;
  std::string error;
  ASSERT_TRUE(pack::parse_json(text.data(), text.size(), meta, error)) << error;
  q4::Dflash2Drafter d;
  EXPECT_FALSE(load(d, meta, 1, error));
  EXPECT_EQ(error, "dflash2: meta.dflash2 has no tensor table");
}

TEST_F(Dflash2Test, RingSetsAndBinding) {
  q4::Dflash2Drafter d;
  std::string error;
  ASSERT_TRUE(load(d, pack_.meta(), 2, error)) << error;
  EXPECT_EQ(d.ring_bytes(), 80u * 128 * 2 * 4);
  EXPECT_TRUE(d.holds_session(0));
  EXPECT_FALSE(d.holds_session(1));
  EXPECT_FALSE(d.ensure_rings(2, error));
  EXPECT_EQ(error, "dflash2: rings for a session the drafter does not hold");
  ASSERT_TRUE(d.ensure_rings(1, error)) << error;
  EXPECT_TRUE(d.holds_session(1));
  EXPECT_EQ(static_cast<const uint8_t*>(d.rings[1][1].value) - static_cast<const uint8_t*>(d.rings[1][0].key),
            80 * 128 * 4 + 80 * 128 * 2);
  EXPECT_EQ(q4::Dflash2Drafter::batch_group(16), 20);
  EXPECT_EQ(q4::Dflash2Drafter::batch_group(2), 64);
  // Drafts before binding, and binding refusals.
  EXPECT_FALSE(d.draft(0, 1, 0, stream_, error));
  EXPECT_EQ(error, "dflash2: a draft for a session the drafter does not hold");
  EXPECT_FALSE(d.bind_target(nullptr, kV, error));
  EXPECT_EQ(error, "dflash2: the target's head is not in a form the drafter reads");
  q4::NativeHead odd = head_;
  odd.type = 0;
  EXPECT_FALSE(d.bind_target(&odd, kV, error));
  EXPECT_EQ(error, "dflash2: the target's head is not in a form the drafter reads");
  EXPECT_FALSE(d.bind_target(&head_, kV - 1, error));
  EXPECT_EQ(error, "dflash2: the selector's vocabulary is not the target's");
  q4::set_native_embedding(nullptr);
  EXPECT_FALSE(d.bind_target(&head_, kV, error));
  EXPECT_EQ(error, "dflash2: the target's embedding is not the native table");
  q4::set_native_embedding(&embedding_);
  ASSERT_TRUE(d.bind_target(&head_, kV, error)) << error;
  EXPECT_FALSE(d.draft(2, 1, 0, stream_, error));
  EXPECT_EQ(error, "dflash2: a draft for a session the drafter does not hold");
  std::vector<int64_t> sessions(65, 0), positions(65, 0);
  std::vector<int32_t> anchors(65, 1);
  EXPECT_FALSE(d.draft_batch(sessions.data(), anchors.data(), positions.data(), 65, stream_, error));
  EXPECT_EQ(error, "dflash2: a batch draft past the drafter's slots");
  // Three slots of blocks of 4 pass the 8 rows of a two-session drafter.
  EXPECT_FALSE(d.draft_batch(sessions.data(), anchors.data(), positions.data(), 3, stream_, error));
  EXPECT_EQ(error, "dflash2: a batch draft past the drafter's rows");
  // A mask token past the vocabulary would be embedded from outside the table.
  Pack p = pack_;
  p.settings["mask_token_id"] = std::to_string(kV);
  q4::Dflash2Drafter e;
  ASSERT_TRUE(load(e, p.meta(), 1, error)) << error;
  EXPECT_FALSE(e.bind_target(&head_, kV, error));
  EXPECT_EQ(error, "dflash2: the mask token is outside the vocabulary");
}

// Ring cells hold FP16 keys and values: the device's float value and the model's double one
// round to the same cell value or to the next, one FP16 step of the value. Before that, a BF16
// product input that rounds the other way (one BF16 step, 2^-6 at values below 4) moves a
// result by at most that step times the largest weight (0.11): 2e-3 beyond the FP16 step.
// Measured: 5e-4.
constexpr double kRingTolerance = 2e-3;

TEST_F(Dflash2Test, CommitsMatchTheModelAndWrapTheRing) {
  q4::Dflash2Drafter d;
  ready(d, 2);
  std::string error;
  EXPECT_TRUE(d.commit(0, 0, 0, 0, 0, stream_, error));
  EXPECT_FALSE(d.commit(0, 0, 2000, 49, 0, stream_, error));
  EXPECT_EQ(error, "dflash2: a commit outside the drafter's rows");
  EXPECT_FALSE(d.commit(2, 0, 0, 1, 0, stream_, error));
  EXPECT_EQ(error, "dflash2: a commit outside the drafter's rows");
  // Positions 0 .. 109 in two commits: the second wraps the 80-cell ring. The caller's launch
  // state comes back after each.
  Dflash2Model::Rings want = pack_.m.empty_rings();
  const auto a = capture(d, 0, 0, 60, 1);
  kernels::pdl_state().allowed = false;
  kernels::pdl_state().plain_left = 7;
  ASSERT_TRUE(d.commit(0, 0, 0, 60, 0, stream_, error)) << error;
  EXPECT_FALSE(kernels::pdl_state().allowed);
  EXPECT_EQ(kernels::pdl_state().plain_left, 7);
  kernels::pdl_state().plain_left = 0;
  pack_.m.commit(want, a, 0);
  EXPECT_LE(ring_excess(d, 0, want), kRingTolerance);
  const auto b = capture(d, 0, 5, 50, 2);
  ASSERT_TRUE(d.commit(0, 0, 5, 50, 60, stream_, error)) << error;
  pack_.m.commit(want, b, 60);
  EXPECT_LE(ring_excess(d, 0, want), kRingTolerance);
  // A prompt commit of 100 rows on lane 1 keeps the newest 80 (positions 20 .. 119).
  Dflash2Model::Rings want1 = pack_.m.empty_rings();
  const auto c = capture(d, 1, 0, 100, 3);
  ASSERT_TRUE(d.commit(1, 1, 0, 100, 20, nullptr, error)) << error;
  pack_.m.commit(want1, c, 20);
  EXPECT_LE(ring_excess(d, 1, want1), kRingTolerance);
  // A lane whose staging cursor stands at 8190 stages a 3-row commit from triplet 0.
  d.lanes[0].cursor = 8190;
  const auto f = capture(d, 0, 0, 3, 14);
  ASSERT_TRUE(d.commit(0, 0, 0, 3, 300, stream_, error)) << error;
  pack_.m.commit(want, f, 300);
  EXPECT_EQ(d.lanes[0].cursor, 3);
  EXPECT_LE(ring_excess(d, 0, want), kRingTolerance);
  // The same rows again through a batch commit: slot 0 rows 0..2 at 200, slot 1 rows 3..6 at 7.
  const auto e = capture(d, 0, 0, 7, 4);
  const int64_t sessions[2] = {0, 1}, firsts[2] = {0, 3}, counts[2] = {3, 4}, positions[2] = {200, 7};
  ASSERT_TRUE(d.batch_commit(sessions, firsts, counts, positions, 2, stream_, error)) << error;
  pack_.m.commit(want, {e.begin(), e.begin() + 3}, 200);
  pack_.m.commit(want1, {e.begin() + 3, e.end()}, 7);
  EXPECT_LE(ring_excess(d, 0, want), kRingTolerance);
  EXPECT_LE(ring_excess(d, 1, want1), kRingTolerance);
  // Slots without rows: nothing staged, nothing run.
  const int64_t zero[2] = {0, 0};
  const int64_t cursor = d.lanes[0].cursor;
  EXPECT_TRUE(d.batch_commit(sessions, firsts, zero, positions, 2, stream_, error));
  EXPECT_EQ(d.lanes[0].cursor, cursor);
}

// A commit of lane 0's rows `hidden` at `position` into session 0, the model's rings following
// it with the engine's side of its BF16 normed rows and FP16 cells (the drafter's capture).
void commit_as_engine(q4::Dflash2Drafter& d, const Dflash2Model& model, Dflash2Model::Rings& want,
                      const std::vector<std::vector<float>>& hidden, int64_t position, cudaStream_t stream) {
  std::vector<q4::DflashCapture> captures;
  std::string error;
  q4::dflash_capture(&captures);
  const bool ok = d.commit(0, 0, 0, static_cast<int64_t>(hidden.size()), position, stream, error);
  q4::dflash_capture(nullptr);
  ASSERT_TRUE(ok) << error;
  ASSERT_EQ(captures.size(), 1u);
  ASSERT_EQ(captures[0].steps.size(), 1u);
  // A commit of more rows than the ring holds writes (and captures) its newest rows only.
  const q4::DflashCapture& c = captures[0];
  const auto rows = static_cast<int64_t>(hidden.size());
  ASSERT_LE(c.rows, rows);
  ASSERT_EQ(c.position, position + rows - c.rows);
  model.commit(want, {hidden.end() - c.rows, hidden.end()}, c.position, &c.steps[0], &c.cells);
}

// The figures of a test's drafts against the model's.
struct DraftFigures {
  double worst = 0, logit_worst = 0, narrowest = 1e300, cut = 1e300;
  int turns = 0;
  // Prints the figures and the model's counts of the engine's side, none of which may lie apart.
  void print(const Dflash2Model& model, double prob_tolerance, double logit_tolerance) const {
    std::printf(
        "probabilities within %.3g (bound %.2g), logits within %.3g of their row's largest (bound %.2g), "
        "picks at least %.3g and the candidates' cut %.3g apart, %d near ties followed\n",
        worst, prob_tolerance, logit_worst, logit_tolerance, narrowest, cut, turns);
    dflash_follow::expect_side_kept(model);
  }
};

// The first n drafted rows of the engine (its ids and probabilities, its capture c) against the
// model's draft m: ids, probabilities at prob_tolerance and, where the head makes them, logits at
// logit_tolerance of their row's largest. The model's best score clears the next by `margin`
// (a fixture check), and by ten times the bound (of the row's largest logit) as the head's last
// candidate clears the next logit (over the ids the head screens), so that the ids compare.
void expect_draft(const Dflash2Model& model, const Dflash2Model::Draft& m, const q4::DflashCapture& c,
                  const int32_t* ids, const float* probs, int n, double prob_tolerance, double margin,
                  double logit_tolerance, DraftFigures& f) {
  const int64_t V = model.V;
  for (int i = 0; i < n; ++i) {
    const auto s = static_cast<size_t>(i);
    // The greedy choice is only comparable where the model's best score clears the next.
    EXPECT_GT(m.margins[s], margin) << "fixture: step " << i;
    EXPECT_EQ(ids[i], m.ids[s]) << i;
    EXPECT_NEAR(probs[i], m.probs[s], prob_tolerance) << i;
    f.worst = std::max(f.worst, std::fabs(probs[i] - m.probs[s]));
    double scale = 0;
    for (const double v : m.logits[s]) scale = std::max(scale, std::fabs(v));
    if (logit_tolerance > 0 && c.logits.size() == static_cast<size_t>(c.rows * V)) {
      double row = 0;
      for (int64_t v = 0; v < V; ++v)
        row = std::max(row, std::fabs(static_cast<double>(c.logits[static_cast<size_t>(i * V + v)]) -
                                      m.logits[s][static_cast<size_t>(v)]));
      EXPECT_LE(row / scale, logit_tolerance) << "drafted row " << i;
      f.logit_worst = std::max(f.logit_worst, row / scale);
    }
    std::vector<double> sorted;
    if (model.allowed.empty())
      sorted = m.logits[s];
    else
      for (const int32_t id : model.allowed) sorted.push_back(m.logits[s][static_cast<size_t>(id)]);
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    const double gap =
        (sorted.at(static_cast<size_t>(model.top_k) - 1) - sorted.at(static_cast<size_t>(model.top_k))) /
        scale;
    const double bound = logit_tolerance > 0 ? logit_tolerance : prob_tolerance;
    EXPECT_GE(m.margins[s] / scale, 10 * bound) << "fixture: step " << i;
    EXPECT_GE(gap, 10 * bound) << "fixture: step " << i;
    f.narrowest = std::min(f.narrowest, m.margins[s] / scale);
    f.cut = std::min(f.cut, gap);
  }
}

// Drafts session 0 after the given anchors and positions and compares ids, probabilities and
// (where the head makes them) logits with the model's, the model's rings following the
// drafter's. The model takes the engine's side of the draft's BF16 and FP16 rows and of the
// head's q8_1 codes (the drafter's capture of the draft); with `follow` it follows the engine
// through up to that many roundings no capture holds (the attention's FP16 weights), those that
// move a value most first. Logits are held at `logit_tolerance` of their row's largest, and the
// drafted ids are compared only where the selector's best score clears the next by ten times
// that (of the row's largest logit) and the head's last candidate clears the next logit as far.
// Returns the largest probability difference.
double draft_against_model(q4::Dflash2Drafter& d, Dflash2Model& model, Dflash2Model::Rings& want,
                           const std::vector<std::pair<int32_t, int64_t>>& drafts, double prob_tolerance,
                           double margin, cudaStream_t stream, int follow = 0, double logit_tolerance = 0) {
  DraftFigures f;
  std::string error;
  for (const auto& [anchor, position] : drafts) {
    SCOPED_TRACE("the draft at " + std::to_string(position));
    std::vector<q4::DflashCapture> captures;
    q4::dflash_capture(&captures);
    EXPECT_TRUE(d.draft(0, anchor, position, stream, error)) << error;
    q4::dflash_capture(nullptr);
    int32_t ids[16];
    float probs[16];
    EXPECT_EQ(d.read_draft_solo(stream, ids, probs, 16), 3);
    EXPECT_EQ(captures.size(), 1u);
    if (captures.size() != 1) return 1;
    const q4::DflashCapture& c = captures[0];
    model.head_side = &c.normed;
    model.side_steps = &c.steps;
    model.side_queries = &c.queries;
    model.side_cells = &c.cells;
    int turned = 0;
    const int64_t V = model.V;
    Dflash2Model::Draft m;
    if (follow > 0 && logit_tolerance > 0 && c.logits.size() == static_cast<size_t>(3 * V)) {
      // Followed by the logits: the ties no capture holds taken the engine's way.
      Dflash2BlockOracle oracle;
      oracle.model = &model;
      oracle.rings = &want;
      oracle.anchor = anchor;
      oracle.position = position;
      std::vector<float> got;
      for (int64_t s = 0; s < 3; ++s) {
        double top = 0;
        for (int64_t v = 0; v < V; ++v)
          top = std::max(top, std::fabs(static_cast<double>(c.logits[static_cast<size_t>(s * V + v)])));
        oracle.scales.push_back(top > 0 ? top : 1.0);
        for (int64_t v = 0; v < V; ++v)
          got.push_back(static_cast<float>(c.logits[static_cast<size_t>(s * V + v)] / oracle.scales.back()));
      }
      const std::function<std::vector<double>(Dflash2BlockOracle&)> run = [](Dflash2BlockOracle& o) {
        return o.run();
      };
      (void)follow_engine(oracle, run, got.data(), logit_tolerance, &turned, true);
      m = oracle.last;
      // The rings as the followed draft left them.
      model.turns = oracle.order;
      (void)model.draft(want, anchor, position);
      model.turns.clear();
    } else {
      m = follow > 0
              ? model.draft_as(want, anchor, position, ids, probs, prob_tolerance, &turned, follow, true)
              : model.draft(want, anchor, position);
    }
    f.turns += turned;
    model.head_side = nullptr;
    model.side_steps = nullptr;
    model.side_queries = nullptr;
    model.side_cells = nullptr;
    expect_draft(model, m, c, ids, probs, 3, prob_tolerance, margin, logit_tolerance, f);
  }
  std::printf("%zu drafts: ", drafts.size());
  f.print(model, prob_tolerance, logit_tolerance);
  return f.worst;
}

// A causal window of one position: each block row attends only to its own cell, so the
// attention is exact (one weight of 1 times an FP16 value). The model takes the engine's side of
// the commit's and the draft's BF16 and FP16 roundings and of the head's q8_1 codes (the
// drafter's captures; 55 taken here, none apart), and what is left is the float accumulation of
// the products against the model's double: probabilities within 9.3e-8, logits within 1.4e-7 of
// their row's largest, hence the bounds of 1e-6 (about seven times that; the picks clear the next
// score by 0.048 of the largest logit, the head's eighth logit the ninth by 2e-3). Without the
// engine's side the model rounds a few BF16 inputs the other way from within float error of a
// midpoint. Planted: layer 0's block value rows scaled by 1.01 in the engine's draft move the
// probabilities by 8.1e-3 and the logits by 1.2e-2 (in the model's: 5.8e-3 and 1.2e-2).
TEST_F(Dflash2Test, DraftsMatchTheModel) {
  // Float sums against double ones over the engine's roundings: 9.3e-8 and 1.4e-7 measured.
  constexpr double kProbabilities = 1e-6, kLogits = 1e-6;
  pack_.settings["window"] = "1";
  pack_.settings["causal"] = "true";
  pack_.m.window = 1;
  pack_.m.ring = 65;
  pack_.m.causal = true;
  q4::Dflash2Drafter d;
  ready(d, 1);
  std::string error;
  Dflash2Model::Rings want = pack_.m.empty_rings();
  const auto a = capture(d, 0, 0, 90, 5);
  commit_as_engine(d, pack_.m, want, a, 0, stream_);
  const double worst =
      draft_against_model(d, pack_.m, want, {{17, 90}, {300, 94}}, kProbabilities, 0.01, stream_, 0, kLogits);
  EXPECT_LT(worst, kProbabilities);
  EXPECT_LE(ring_excess(d, 0, want), kRingTolerance);
  EXPECT_EQ(ring_apart(d, 0, want), 0.0) << "the cells as the engine rounded them";
  EXPECT_EQ(d.drafts, 2u);
}

// The same with the feature projection and the selector in Q8_0 (Q8 planes after the load,
// through both the q8 MMA and the window GEMM) and layer 0's query, key and value projections
// in NVFP4 planes: the model holds the values the stored forms decode to. Bounds as above:
// probabilities within 6e-8, logits within 8e-8 of their row's largest (27 of the engine's
// codes taken, none apart); the planted 1% in layer 0's block value rows moves them by 5e-3 and
// 1.1e-2 (in the model: 4.8e-3 and 1.2e-2).
TEST_F(Dflash2Test, DraftsMatchTheModelOverQ8AndNvfp4Matrices) {
  // Float sums against double ones over the engine's roundings: 6e-8 and 8e-8 measured.
  constexpr double kProbabilities = 1e-6, kLogits = 1e-6;
  pack_.settings["window"] = "1";
  pack_.settings["causal"] = "true";
  pack_.m.window = 1;
  pack_.m.ring = 65;
  pack_.m.causal = true;
  Dflash2Model& m = pack_.m;
  pack_.requantize("fc.weight", kE, m.L(), false, m.fc);
  pack_.requantize("candidate_selector.hidden_projection.weight", m.rank, kE, false, m.selector);
  pack_.requantize("layers.0.self_attn.q_proj.weight", m.qw(), kE, true, m.layers[0].q);
  pack_.requantize("layers.0.self_attn.k_proj.weight", m.kvw(), kE, true, m.layers[0].k);
  pack_.requantize("layers.0.self_attn.v_proj.weight", m.kvw(), kE, true, m.layers[0].v);
  write_section(pack_.section);
  q4::Dflash2Drafter d;
  ready(d, 1);
  EXPECT_EQ(d.fc.form, 3);
  EXPECT_EQ(d.selector_proj.form, 3);
  EXPECT_EQ(d.layer_weights[0].q_proj.form, 1);
  EXPECT_EQ(d.layer_weights[1].q_proj.form, 2);
  std::string error;
  Dflash2Model::Rings want = pack_.m.empty_rings();
  // 60 rows take the q8 MMA for the feature projection, 6 the window GEMM.
  const auto a = capture(d, 0, 0, 60, 12);
  commit_as_engine(d, pack_.m, want, a, 0, stream_);
  EXPECT_LE(ring_excess(d, 0, want), kRingTolerance) << "q8 mma";
  const auto b = capture(d, 0, 0, 6, 13);
  commit_as_engine(d, pack_.m, want, b, 60, stream_);
  EXPECT_LE(ring_excess(d, 0, want), kRingTolerance);
  const double worst =
      draft_against_model(d, pack_.m, want, {{44, 66}}, kProbabilities, 0.01, stream_, 0, kLogits);
  EXPECT_LT(worst, kProbabilities);
  EXPECT_LE(ring_excess(d, 0, want), kRingTolerance);
  EXPECT_EQ(ring_apart(d, 0, want), 0.0) << "the cells as the engine rounded them";
}

// A 2048-wide target with an int8 head: drafts score through the head's top-k over the draft
// vocabulary's listed ids and its context rows only. One causal position of attention as
// above, but rows 2048 wide: among their many BF16 product inputs a few round the other way from
// the model's (one BF16 step, 2^-8 of a value), which moved a probability by 1.2e-4. The model
// takes the engine's side of those roundings, the int8 head's and the selector's BF16 rows among
// them (7 taken here, none apart), and the probabilities then agree to 7.2e-8: bound 1e-6 (the
// top-k path makes no logits to compare). The planted 1% in layer 0's block value rows moves a
// probability by 3.9e-3 (in the model: 3.8e-3); the earlier bound of 1e-3 caught it on two of
// the three steps.
TEST_F(Dflash2Test, Int8HeadDraftsOverTheDraftVocabulary) {
  // Float sums against double ones over the engine's roundings: 7.2e-8 measured.
  constexpr double kProbabilities = 1e-6;
  PackShape shape;
  shape.E = 2048;
  shape.layers = 1;
  shape.heads = 1;
  shape.ff = 128;
  shape.group = 512;
  shape.targets = {0};
  pack_ = Pack(shape);
  pack_.settings["window"] = "1";
  pack_.settings["causal"] = "true";
  pack_.m.window = 1;
  pack_.m.ring = 65;
  pack_.m.causal = true;
  target(pack_, true);
  write_section(pack_.section);
  std::vector<int32_t> listed;
  for (int32_t id = 0; id < 300; id += 3) listed.push_back(id);
  tree_.write("vocab.bin", std::string(reinterpret_cast<const char*>(listed.data()), listed.size() * 4));
  q4::Dflash2Drafter d;
  ready(d, 1, pack::PackSection{tree_.path("vocab.bin"), 0, listed.size() * 4});
  ASSERT_NE(d.head_rows, nullptr);
  ASSERT_NE(d.vocab_map, nullptr);
  std::vector<int32_t> prompt;
  for (int32_t id = 400; id < 450; ++id) prompt.push_back(id);
  d.note_tokens(prompt.data(), static_cast<int64_t>(prompt.size()));
  // The anchor joins the context rows with the draft.
  pack_.m.allowed = listed;
  pack_.m.allowed.insert(pack_.m.allowed.end(), prompt.begin(), prompt.end());
  pack_.m.allowed.push_back(301);
  Dflash2Model::Rings want = pack_.m.empty_rings();
  draft_against_model(d, pack_.m, want, {{301, 0}}, kProbabilities, 0.01, stream_);
  EXPECT_EQ(d.context_count, 51);
}

// Over 16 positions of context (15 committed, and the block's own rows both ways) the FP16
// queries, attention weights and block keys and values, computed from float inputs on the device
// and double ones in the model, round apart in the last place now and then; the BF16 product
// inputs that follow turn such differences of 1e-4 into whole BF16 steps (2^-8) on a few values,
// and two layers and the head carry them to the probabilities (up to 0.033 apart). The model
// takes the engine's side of every such rounding the captures hold (the commit's and the
// drafts', 71 taken here, none apart), weighs each key against its own block of 32 positions'
// largest score as the attention's splits do (the draft at 94 reads positions 79 .. 97, two
// blocks: weighed against the row's largest its logits lay 7.6e-3 apart), and follows the engine
// by its logits through up to 8 of the FP16 weights' near ties (none taken here): probabilities
// within 1e-7, logits within 1.1e-7 of their row's largest, bounds 1e-6 (the candidates' cut
// 2.4e-4). The planted 1% in layer 0's block value rows moves the probabilities by 7e-3 and the
// logits by 1e-2 (in the model: 3.6e-2 and 1e-2); the earlier bound of 1e-3 caught it on two of
// the six steps (1.5e-3 and 1.9e-3). A draft over another history moves them by about 0.2, so a
// context read from the wrong cells still shows.
TEST_F(Dflash2Test, DraftsReadTheirContext) {
  // Float sums against double ones over the engine's roundings: 1e-7 and 1.1e-7 measured.
  constexpr double kLogits = 1e-6;
  q4::Dflash2Drafter d;
  ready(d, 1);
  std::string error;
  Dflash2Model::Rings want = pack_.m.empty_rings();
  const auto a = capture(d, 0, 0, 90, 5);
  commit_as_engine(d, pack_.m, want, a, 0, stream_);
  constexpr double kTolerance = 1e-6;
  draft_against_model(d, pack_.m, want, {{17, 90}, {300, 94}}, kTolerance, 0.05, stream_, 8, kLogits);
  EXPECT_EQ(ring_apart(d, 0, want), 0.0) << "the cells as the engine rounded them";
  Dflash2Model::Rings other = pack_.m.empty_rings();
  pack_.m.commit(other, capture(d, 0, 0, 90, 8), 0);
  const Dflash2Model::Draft m = pack_.m.draft(want, 17, 90), n = pack_.m.draft(other, 17, 90);
  double moved = 0;
  for (int i = 0; i < 3; ++i) moved = std::max(moved, std::fabs(m.probs[static_cast<size_t>(i)] - n.probs[static_cast<size_t>(i)]));
  // 0.197 measured; held above twice the earlier bound of 1e-3, not the draft's bound of now.
  EXPECT_GT(moved, 2e-3) << "fixture: the context barely matters";
}

// The drafter behind the decode loop's interface: attached to an engine (a chain of two stages)
// it sets every stage's taps to the decode lane's rows, one block per target layer; a prompt read
// as one window commits its rows, a decode window its kept rows at the window's position, and the
// drafts follow the last kept row's greedy id at the position after it. The rings are checked
// against the model (kRingTolerance), the drafts against a second drafter driven by hand over
// the same rows, bit for bit. Refused: a session the drafter does not hold, another width, a
// target layer with no layer after it to tap, early commits over a chain of stages, a window
// that does not start at the kept end.
TEST_F(Dflash2Test, WindowDrafterCommitsTheKeptRowsAndDraftsAfterThem) {
  q4::Dflash2Drafter d, by_hand;
  ready(d, 1);
  ready(by_hand, 1);
  std::string error;
  q4::VerifyEngine first, second;
  first.next_stage = &second;
  for (q4::VerifyEngine* e : {&first, &second}) {
    e->geometry.hidden = kE;
    e->geometry.layers = kLayers;
  }
  first.stream = stream_;
  q4::Dflash2WindowDrafter stray(d, 1);
  EXPECT_FALSE(stray.attach(first, error));
  EXPECT_EQ(error, "dflash2: rings for a session the drafter does not hold");
  q4::Dflash2WindowDrafter wd(d, 0);
  second.geometry.hidden = 2 * kE;
  EXPECT_FALSE(wd.attach(first, error));
  EXPECT_EQ(error, "dflash2: the drafter's width is not the target's");
  second.geometry.hidden = kE;
  second.geometry.layers = 3;
  EXPECT_FALSE(wd.attach(first, error));
  EXPECT_EQ(error, "dflash2: target layer 2 has no layer after it whose input the window taps");
  EXPECT_EQ(first.tap_buffer, nullptr) << "a refused attach sets no taps";
  second.geometry.layers = kLayers;
  // Early commits wait for the body event, which only a single stage records.
  q4::Dflash2WindowDrafter early(d, 0, true);
  EXPECT_FALSE(early.attach(first, error));
  EXPECT_EQ(error, "dflash2: early commits need the window on one stage without a device-planned tail");
  EXPECT_EQ(first.body_event, nullptr);
  ASSERT_TRUE(wd.attach(first, error)) << error;
  for (q4::VerifyEngine* e : {&first, &second}) {
    EXPECT_EQ(e->tap_buffer, d.lane_hidden(0));
    EXPECT_EQ(e->tap_stride, 2 * kE);
    EXPECT_EQ(e->tap_layers, (std::vector<int32_t>{0, 2}));
  }
  // Both drafters see the same rows in their decode lanes, as the taps leave them.
  const auto rows_of = [&](int64_t rows, uint32_t seed) {
    const auto r = capture(d, 0, 0, rows, seed);
    capture(by_hand, 0, 0, rows, seed);
    return r;
  };
  Dflash2Model::Rings want = pack_.m.empty_rings();
  // Every ring cell of both drafters; the committed positions [0, end) against the model's, as
  // ring_excess does over all cells.
  const auto cells = [&](const q4::Dflash2Drafter& x) {
    cudaDeviceSynchronize();
    const int64_t n = static_cast<int64_t>(x.ring_rows) * pack_.m.kvw();
    std::vector<std::vector<uint16_t>> out;
    for (const auto& pair : x.rings[0])
      for (const void* plane : {pair.key, pair.value}) {
        out.emplace_back(static_cast<size_t>(n));
        cudaMemcpy(out.back().data(), plane, n * 2, cudaMemcpyDeviceToHost);
      }
    return out;
  };
  const auto same_rings = [&] { return cells(d) == cells(by_hand); };
  const auto committed_excess = [&](int64_t end) {
    const auto got = cells(d);
    const int64_t kvw = pack_.m.kvw();
    double worst = 0;
    for (size_t plane = 0; plane < got.size(); ++plane) {
      const auto& model = plane % 2 ? want.v[plane / 2] : want.k[plane / 2];
      for (int64_t q = 0; q < end; ++q)
        for (int64_t i = 0; i < kvw; ++i) {
          const size_t at = static_cast<size_t>((q % static_cast<int64_t>(d.ring_rows)) * kvw + i);
          const double w = std::fabs(model[at]);
          const double step = w < std::ldexp(1.0, -14) ? std::ldexp(1.0, -24) : std::ldexp(1.0, std::ilogb(w) - 10);
          worst = std::max(worst, std::fabs(half_value(got[plane][at]) - model[at]) - step);
        }
    }
    return worst;
  };
  // A prompt of 11 tokens read as one window of 10 rows.
  std::vector<int32_t> prompt(11);
  for (int i = 0; i < 11; ++i) prompt[static_cast<size_t>(i)] = 40 + 17 * i;
  const auto p = rows_of(10, 21);
  wd.start(0);
  ASSERT_TRUE(wd.keep(q4::WindowResult{prompt.data(), prompt.data() + 1, 10, 10, 0}, error)) << error;
  ASSERT_TRUE(by_hand.commit(0, 0, 0, 10, 0, stream_, error)) << error;
  pack_.m.commit(want, p, 0);
  EXPECT_LE(ring_excess(d, 0, want), kRingTolerance);
  struct Step {
    int32_t rows, kept;
    int64_t position;
    std::vector<int32_t> ids, greedy;
    uint32_t seed;
  };
  // Windows of 3 rows at position 10 keeping 2 (greedy 77 after the second), then of 4 rows at
  // 12 keeping all (greedy 310 after the last), then of 8 rows at 16 keeping one (greedy 9):
  // its rejected rows reach past the draft's block and must stay out of the rings.
  const Step steps[3] = {{3, 2, 10, {prompt[10], 5, 6}, {5, 77, 8}, 22},
                         {4, 4, 12, {77, 1, 2, 3}, {1, 2, 3, 310}, 23},
                         {8, 1, 16, {310, 1, 1, 1, 1, 1, 1, 1}, {9, 2, 2, 2, 2, 2, 2, 2}, 25}};
  for (const Step& s : steps) {
    SCOPED_TRACE("window at " + std::to_string(s.position));
    const auto r = rows_of(s.rows, s.seed);
    int32_t drafts[16], count = -1;
    ASSERT_TRUE(wd.after_window(q4::WindowResult{s.ids.data(), s.greedy.data(), s.rows, s.kept, s.position}, 16, drafts,
                                count, error))
        << error;
    EXPECT_EQ(wd.kept_end(), s.position + s.kept);
    ASSERT_TRUE(by_hand.commit(0, 0, 0, s.kept, s.position, stream_, error)) << error;
    const int32_t anchor = s.greedy[static_cast<size_t>(s.kept - 1)];
    ASSERT_TRUE(by_hand.draft(0, anchor, s.position + s.kept, stream_, error)) << error;
    int32_t ids[16];
    float probs[16];
    ASSERT_EQ(count, 3);  // block 4: three drafts
    ASSERT_EQ(by_hand.read_draft_solo(stream_, ids, probs, 16), 3);
    EXPECT_EQ(std::vector<int32_t>(drafts, drafts + 3), std::vector<int32_t>(ids, ids + 3));
    pack_.m.commit(want, {r.begin(), r.begin() + s.kept}, s.position);
    // The committed cells as the model's; every cell (the draft's block rows too) as the
    // drafter's driven by hand.
    EXPECT_LE(committed_excess(s.position + s.kept), kRingTolerance);
    EXPECT_TRUE(same_rings()) << "the rings differ from the drafter's driven by hand";
  }
  // Fewer asked for: fewer given.
  const auto r = rows_of(1, 24);
  int32_t drafts[16], count = -1;
  const int32_t one[1] = {9}, after[1] = {11};
  ASSERT_TRUE(wd.after_window(q4::WindowResult{one, after, 1, 1, 17}, 2, drafts, count, error)) << error;
  EXPECT_EQ(count, 2);
  EXPECT_FALSE(wd.after_window(q4::WindowResult{one, after, 1, 1, 30}, 2, drafts, count, error));
  EXPECT_EQ(error, "qwen4exp: drafts after a window the session did not keep");
  (void)r;
  first.stream = nullptr;  // the fixture's
}

TEST_F(Dflash2Test, BatchDraftsEqualSoloDraftsBitForBit) {
  q4::Dflash2Drafter d;
  ready(d, 3);
  std::string error;
  const int64_t sessions[3] = {0, 1, 2}, firsts[3] = {0, 40, 70}, counts[3] = {40, 30, 12},
                history[3] = {0, 0, 0};
  capture(d, 0, 0, 82, 6);
  ASSERT_TRUE(d.batch_commit(sessions, firsts, counts, history, 3, stream_, error)) << error;
  const int64_t positions[3] = {40, 30, 12};
  const int32_t anchors[3] = {9, 250, 511};
  int32_t solo_ids[3][3];
  float solo_probs[3][3];
  for (int j = 0; j < 3; ++j) {
    ASSERT_TRUE(d.draft(sessions[j], anchors[j], positions[j], stream_, error)) << error;
    ASSERT_EQ(d.read_draft_solo(stream_, solo_ids[j], solo_probs[j], 3), 3);
  }
  ASSERT_TRUE(d.draft_batch(sessions, anchors, positions, 3, stream_, error)) << error;
  int differ = 0;
  for (int j = 0; j < 3; ++j) {
    int32_t ids[8];
    float probs[8];
    ASSERT_EQ(d.read_draft(j, stream_, ids, probs, 8), 3);
    differ += std::memcmp(ids, solo_ids[j], sizeof ids[0] * 3) != 0 ||
              std::memcmp(probs, solo_probs[j], sizeof probs[0] * 3) != 0;
  }
  EXPECT_EQ(differ, 0) << differ << " of 3 drafts differ";
  EXPECT_EQ(d.drafts, 6u);
}

// Device failures end each operation with its own text, nothing half done reported as done.
TEST_F(Dflash2Test, DeviceFailures) {
  namespace hc = hostcuda;
  std::string error;
  {
    q4::Dflash2Drafter d;
    hc::inject_fault(hc::FaultSite::device_alloc, 1);
    EXPECT_FALSE(load(d, pack_.meta(), 1, error));
    EXPECT_EQ(error, "dflash2: the weights do not fit on the device");
  }
  {
    q4::Dflash2Drafter d;
    hc::inject_fault(hc::FaultSite::host_alloc, 1);
    EXPECT_FALSE(load(d, pack_.meta(), 1, error));
    EXPECT_EQ(error, "dflash2: out of device memory for its rings and scratch");
  }
  hc::clear_faults();
  q4::Dflash2Drafter d;
  ready(d, 2);
  capture(d, 1, 0, 4, 9);
  hc::inject_fault(hc::FaultSite::wait, 1);
  EXPECT_FALSE(d.commit(1, 0, 0, 4, 0, nullptr, error));
  EXPECT_EQ(error, "dflash2: a prompt commit failed");
  hc::clear_faults();
  // An early commit whose wait cannot be queued commits nothing; one that runs equals a commit.
  Dflash2Model::Rings want = pack_.m.empty_rings();
  const auto rows = capture(d, 0, 0, 6, 10);
  EXPECT_FALSE(d.join_early_commit(nullptr, 1, 6, 30, stream_, error));
  EXPECT_EQ(error, "dflash2: an early commit could not wait");
  EXPECT_LE(ring_excess(d, 1, want), kRingTolerance);
  cudaEvent_t body = nullptr;
  ASSERT_EQ(cudaEventCreateWithFlags(&body, cudaEventDisableTiming), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(body, stream_), cudaSuccess);
  ASSERT_TRUE(d.join_early_commit(body, 1, 6, 30, stream_, error)) << error;
  pack_.m.commit(want, rows, 30);
  cudaStreamSynchronize(stream_);
  EXPECT_LE(ring_excess(d, 1, want), kRingTolerance);
  hc::inject_fault(hc::FaultSite::event_record, 1);
  EXPECT_FALSE(d.join_early_commit(body, 1, 6, 30, stream_, error));
  EXPECT_EQ(error, "dflash2: an early commit could not be joined");
  hc::clear_faults();
  cudaEventDestroy(body);
}

TEST_F(Dflash2Test, DraftVocabulary) {
  namespace hc = hostcuda;
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  };
  const auto ids = [](std::vector<int32_t> v) {
    std::vector<uint8_t> b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
  };
  constexpr int64_t kVocab = 4096;
  std::vector<int32_t> listed;
  for (int32_t i = 0; i < 100; i += 2) listed.push_back(i);
  const std::vector<Case> cases = {
      {ids({5, 3}), "dflash2: the draft vocabulary lists fewer tokens than the head's candidates"},
      {std::vector<uint8_t>(6, 0), "dflash2: the draft vocabulary is not 1 .. n_vocab int32 token ids"},
      {{}, "dflash2: the draft vocabulary is not 1 .. n_vocab int32 token ids"},
      {ids({1, 2, 3, 3, 4, 5, 6, 7, 8}), "dflash2: the draft vocabulary repeats a token id"},
      {ids({-1, 2, 3, 4, 5, 6, 7, 8}), "dflash2: the draft vocabulary holds a token id outside the vocabulary"},
      {ids({1, 2, 3, 4, 5, 6, 7, 4096}), "dflash2: the draft vocabulary holds a token id outside the vocabulary"},
      // The list ends at the first id below its predecessor.
      {ids({1, 2, 3, 4, 5, 6, 7, 8, 0, 0}), ""},
      {ids(listed), ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    tree_.write("vocab.bin", std::string(cases[i].bytes.begin(), cases[i].bytes.end()));
    pack::PackSection vocab{tree_.path("vocab.bin"), 0, cases[i].bytes.size()};
    q4::Dflash2Drafter d;
    std::string error;
    ASSERT_TRUE(load(d, pack_.meta(), 1, error, vocab)) << error;
    EXPECT_EQ(d.open_draft_vocab(kVocab, error), cases[i].text.empty()) << i;
    EXPECT_EQ(error, cases[i].text) << i;
    if (i == 6) {
      EXPECT_EQ(d.listed_count, 8);
    }
    if (!cases[i].text.empty() || i == 6) continue;
    ASSERT_EQ(d.map_rows, 1152);
    // 1000 new distinct tokens (and listed ones, which stay out): the newest 768 join, oldest first.
    std::vector<int32_t> prompt;
    for (int32_t t = 0; t < 1000; ++t) {
      prompt.push_back(1000 + t);
      if (t % 10 == 0) prompt.push_back(2 * (t % 50));
    }
    d.note_tokens(prompt.data(), static_cast<int64_t>(prompt.size()));
    EXPECT_EQ(d.context_count, 768);
    EXPECT_EQ(d.token_state[1000 + 231], 0);
    EXPECT_EQ(d.token_state[1000 + 232], 2);
    EXPECT_EQ(d.token_state[1999], 2);
    EXPECT_EQ(d.token_state[0], 1);
    EXPECT_EQ(d.context_ring[0], 1232);
    // 257 more through a draft's upload: 1025 rows, the first back out, the map on the device.
    std::vector<int32_t> more;
    for (int32_t t = 0; t < 257; ++t) more.push_back(3000 + t);
    ASSERT_TRUE(d.upload_context_rows(more.data(), 257, stream_, error)) << error;
    EXPECT_EQ(d.context_count, 1025);
    EXPECT_EQ(d.token_state[1232], 0);
    EXPECT_EQ(d.context_ring[0], 3256);
    // A refused copy reports the failure and frees the staging for the next upload.
    const int32_t late = 3500;
    hc::inject_fault(hc::FaultSite::async_copy, 1);
    EXPECT_FALSE(d.upload_context_rows(&late, 1, stream_, error));
    EXPECT_EQ(error, "dflash2: the context rows' upload failed");
    hc::clear_faults();
    EXPECT_FALSE(d.staging_busy);
    ASSERT_TRUE(d.upload_context_rows(nullptr, 0, stream_, error)) << error;
    cudaStreamSynchronize(stream_);
    std::vector<int32_t> map(1152);
    cudaMemcpy(map.data(), d.vocab_map, map.size() * 4, cudaMemcpyDeviceToHost);
    std::vector<int32_t> expect(1152, -1);
    std::copy(listed.begin(), listed.end(), expect.begin());
    std::copy(d.context_ring.begin(), d.context_ring.end(), expect.begin() + 50);
    EXPECT_EQ(map, expect);
  }
}

// Blocks of 8 rows: a draft gives 7 tokens (read_draft_solo with most 16 returns 7, with most 5
// five), the model's ids (the causal window of one position of DraftsMatchTheModel), and a batch
// draft of two sessions gives each its solo draft bit for bit. Before a session's rings exist its
// commits and drafts are refused. Probabilities: the window GEMM sums rows 4 .. 7 in another
// order than rows 0 .. 3 (the down product of a row 4 .. 7 differs from the model's double by
// 1.8e-6 on values near 1.2, rows 0 .. 3 by 3e-7), so that now and then a BF16 product input
// downstream rounds the other way than in the model (one such flip moved a row by 2.2e-4 and its
// probability by 2.8e-3); the model takes the engine's side of such roundings (the draft's
// capture; 23 taken here, none apart, no near tie left to follow), and then every row agrees as
// at blocks of 4. The planted 1% in layer 0's block value rows moves the probabilities by 6.7e-3
// and the logits by 1.3e-2 (in the model: 6.2e-3 and 1.3e-2).
TEST_F(Dflash2Test, BlocksOfEightDraftSevenTokensAsTheModelAndAsAlone) {
  // Float sums where the model's are double, in every row: probabilities within 1.2e-7 and
  // logits within 1.4e-7 of their row's largest once the model rounds as the engine did.
  constexpr double kProbabilities = 1e-6, kLogits = 1e-6;
  PackShape shape;
  shape.block = 8;
  pack_ = Pack(shape);
  pack_.settings["window"] = "1";
  pack_.settings["causal"] = "true";
  pack_.m.window = 1;
  pack_.m.ring = 65;
  pack_.m.causal = true;
  write_section(pack_.section);
  target(pack_, false);
  q4::Dflash2Drafter d;
  std::string error;
  ASSERT_TRUE(load(d, pack_.meta(), 2, error)) << error;
  ASSERT_TRUE(d.bind_target(&head_, pack_.m.V, error)) << error;
  EXPECT_EQ(d.max_rows, 16);
  EXPECT_FALSE(d.mask_ready);  // the mask rows are embedded by the first draft after binding
  // Session 1 without its rings.
  capture(d, 0, 0, 40, 21);
  EXPECT_FALSE(d.commit(0, 1, 0, 4, 0, stream_, error));
  EXPECT_EQ(error, "dflash2: a commit for a session without its rings");
  EXPECT_FALSE(d.draft(1, 17, 4, stream_, error));
  EXPECT_EQ(error, "dflash2: a draft for a session without its rings");
  const int64_t sessions[2] = {0, 1}, firsts[2] = {0, 20}, counts[2] = {20, 20}, positions[2] = {0, 0};
  EXPECT_FALSE(d.batch_commit(sessions, firsts, counts, positions, 2, stream_, error));
  EXPECT_EQ(error, "dflash2: a commit for a session without its rings");
  const int64_t at[2] = {20, 20};
  const int32_t anchors[2] = {17, 300};
  EXPECT_FALSE(d.draft_batch(sessions, anchors, at, 2, stream_, error));
  EXPECT_EQ(error, "dflash2: a draft for a session without its rings");
  ASSERT_TRUE(d.ensure_rings(1, error)) << error;

  const auto rows = capture(d, 0, 0, 40, 22);
  ASSERT_TRUE(d.batch_commit(sessions, firsts, counts, positions, 2, stream_, error)) << error;
  Dflash2Model::Rings want[2] = {pack_.m.empty_rings(), pack_.m.empty_rings()};
  pack_.m.commit(want[0], {rows.begin(), rows.begin() + 20}, 0);
  pack_.m.commit(want[1], {rows.begin() + 20, rows.end()}, 0);
  int32_t solo_ids[2][16];
  float solo_probs[2][16];
  DraftFigures f;
  for (int j = 0; j < 2; ++j) {
    SCOPED_TRACE("session " + std::to_string(j));
    std::vector<q4::DflashCapture> captures;
    q4::dflash_capture(&captures);
    const bool drafted = d.draft(sessions[j], anchors[j], at[j], stream_, error);
    q4::dflash_capture(nullptr);
    ASSERT_TRUE(drafted) << error;
    ASSERT_EQ(captures.size(), 1u);
    const q4::DflashCapture& c = captures[0];
    ASSERT_EQ(d.read_draft_solo(stream_, solo_ids[j], solo_probs[j], 16), 7);
    EXPECT_TRUE(d.mask_ready);
    int32_t five[16];
    float five_probs[16];
    EXPECT_EQ(d.read_draft_solo(stream_, five, five_probs, 5), 5);
    // The model follows the engine through BF16 roundings whose inputs lie within float error of
    // a midpoint (the window products sum the rows past the fourth in another order, so such an
    // input rounds the other way there now and then), at most two of them.
    int turned = 0;
    pack_.m.head_side = &c.normed;
    pack_.m.side_steps = &c.steps;
    pack_.m.side_queries = &c.queries;
    pack_.m.side_cells = &c.cells;
    const Dflash2Model::Draft m =
        pack_.m.draft_as(want[j], anchors[j], at[j], solo_ids[j], solo_probs[j], kProbabilities, &turned);
    pack_.m.head_side = nullptr;
    pack_.m.side_steps = nullptr;
    pack_.m.side_queries = nullptr;
    pack_.m.side_cells = nullptr;
    EXPECT_LE(turned, 2);
    f.turns += turned;
    ASSERT_EQ(m.ids.size(), 7u);
    expect_draft(pack_.m, m, c, solo_ids[j], solo_probs[j], 7, kProbabilities, 0.01, kLogits, f);
  }
  f.print(pack_.m, kProbabilities, kLogits);
  ASSERT_TRUE(d.draft_batch(sessions, anchors, at, 2, stream_, error)) << error;
  int differ = 0;
  for (int j = 0; j < 2; ++j) {
    int32_t ids[16];
    float probs[16];
    ASSERT_EQ(d.read_draft(j, stream_, ids, probs, 16), 7);
    differ += std::memcmp(ids, solo_ids[j], sizeof ids[0] * 7) != 0 ||
              std::memcmp(probs, solo_probs[j], sizeof probs[0] * 7) != 0;
  }
  EXPECT_EQ(differ, 0) << differ << " of 2 drafts differ";
}

}  // namespace
}  // namespace trevik::test::dflash2_drafter
