// The tensor dumps of deepseek41's decode windows: a model loaded with a dump folder reads a short
// prompt and decodes through one-row windows, each writing every tensor it passes through, and
// refuses a window of two rows with the system's own text.
#include <gtest/gtest.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "models/deepseek41/model.h"
#include "models/deepseek41/session.h"
#include "pack/weight_loader.h"
#include "platform/gpu/device_scope.h"
#include "tests/support/deepseek41/pack/ds41_pack.h"
#include "tests/support/deepseek41/reference.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/engine_run.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::deepseek41::window_dumps_test {
namespace {

namespace ref = testing_support::deepseek41;

constexpr size_t kWidth = 5120;

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<float> file_floats(const std::string& path) {
  const std::vector<uint8_t> b = file_bytes(path);
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

std::vector<float> device_floats(const float* p, size_t n) {
  std::vector<float> v(n);
  EXPECT_EQ(cudaMemcpy(v.data(), p, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  return v;
}

// A decode window of `count` tokens at `pos` run one row at a time, the last row's pick and
// logits out.
model::Result rows_window(Session& s, const int32_t* tokens, int32_t count, int64_t pos, int32_t* pick,
                          float* logits) {
  model::DecodeRequest d;
  d.tokens = tokens;
  d.count = count;
  d.position = pos;
  d.last_pick = pick;
  d.logits = logits;
  return s.decode_window(d);
}

// ||got - want|| / ||want||.
double relative_error(const std::vector<float>& got, const ref::Vec& want) {
  double d = 0, w = 0;
  for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
    d += (got[i] - want[i]) * (got[i] - want[i]);
    w += want[i] * want[i];
  }
  return got.size() == want.size() && w > 0 ? std::sqrt(d / w) : 1.0;
}

// The 3-layer pack with all its weights, Engram on layers 1 and 2, loaded once for the suite
// with a dump folder on one emulated card.
class Ds41WindowDumps : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    cards_ = new testing_support::ScopedCards("5090:sm2:8g");
    tree_ = new test::TempTree();
    dumps_ = tree_->path("dumps");
    std::filesystem::create_directories(dumps_);
    path_ = tree_->path("weights.trevik");
    const std::string& path = path_;
    test::Ds41PackSpec spec = test::ds41_engram_model();
    std::string error;
    ASSERT_TRUE(test::link_kept_ds41_pack(spec, path, error)) << error;
    model_ = new DsModel();
    sessions_ = new model::SessionList();
    ASSERT_TRUE(load(*model_, *sessions_, dumps_, error)) << error;
  }
  static bool load(DsModel& m, model::SessionList& sessions, const std::string& dumps, std::string& error) {
    core::LoadPlan plan;
    model::LoadRequest r;
    r.files = {path_};
    r.max_context = 8192;
    r.kv = "fp16";
    r.diag_tier_frozen = true;
    r.diag_dump = dumps;
    testing::internal::CaptureStderr();
    model::Result res = m.plan(r, plan, sessions);
    if (res.code == 0) {
      pack::WeightLoaderPtr loader = pack::WeightLoader::create(1);
      if (!pack::load_weights(*loader, plan, error)) res = {model::Result::kFailed, error};
    }
    if (res.code == 0) res = m.finish_load(r, sessions);
    error = res.message + "\n" + testing::internal::GetCapturedStderr();
    return res.code == 0 && sessions.size() == 1;
  }
  static void TearDownTestSuite() {
    delete sessions_;
    delete model_;
    delete tree_;
    delete cards_;
    sessions_ = nullptr;
    model_ = nullptr;
    tree_ = nullptr;
    cards_ = nullptr;
  }
  static Session& session() { return *static_cast<Session*>((*sessions_)[0].get()); }
  static std::string dump(const char* name, int32_t layer, int64_t pos) {
    return dumps_ + "/" + name + "." + std::to_string(layer) + "." + std::to_string(pos) + ".bin";
  }
  // The prompt read (positions 0 and 1, through windows of one row) and the window of position
  // 2 with its logits, once for the suite.
  static void read_prompt() {
    if (read_) return;
    read_ = true;
    Session& s = session();
    model::PrefillRequest p;
    p.ids = kPrompt;
    p.count = 2;
    p.start = 0;
    p.remaining = 2;
    const model::Result read = s.prefill_chunk(p);
    ASSERT_EQ(read.code, 0) << read.message;
    logits_.assign(static_cast<size_t>(model_->pack.vocab), 0.0f);
    const model::Result window = rows_window(s, kPrompt + 2, 1, 2, &pick_, logits_.data());
    ASSERT_EQ(window.code, 0) << window.message;
    // The rows the session holds after it: the last layer's residual streams, the head's input
    // and its norm.
    core::DeviceScope scope(s.ops().device());
    const WindowRows& w = s.rows();
    held_x_ = device_floats(w.x, 4 * kWidth);
    held_in_ = device_floats(w.in, kWidth);
    held_norm_ = device_floats(w.in_norm, kWidth);
  }

  static constexpr int32_t kPrompt[3] = {42, 300, 7};
  static inline testing_support::ScopedCards* cards_ = nullptr;
  static inline test::TempTree* tree_ = nullptr;
  static inline std::string dumps_, path_;
  static inline DsModel* model_ = nullptr;
  static inline model::SessionList* sessions_ = nullptr;
  static inline bool read_ = false;
  static inline std::vector<float> logits_;
  static inline int32_t pick_ = -1;
  static inline std::vector<float> held_x_, held_in_, held_norm_;
};

TEST_F(Ds41WindowDumps, OneRowWindowsDumpEveryTensorTheyComputeAndALongerWindowIsRefused) {
  read_prompt();
  ASSERT_FALSE(HasFatalFailure());
  Session& s = session();
  const DsModel& m = *model_;
  const int32_t L = m.pack.layers;
  // The dumped windows ran their layers by direct launches.
  EXPECT_EQ(s.graphs_captured(), 0u);
  EXPECT_EQ(s.graphs_replayed(), 0u);

  // Every file of every position, at its tensor's size.
  const size_t row = kWidth * 4, streams = 4 * row;
  const size_t engram_rows = static_cast<size_t>(2 * 2) * 256 * 4;  // (n-gram size - 1) x heads rows of 256
  struct Named {
    const char* name;
    size_t bytes;
  };
  const std::vector<Named> layer_files = {
      {"hc_attn_pre", row}, {"attn_out", row}, {"hc_attn_post", streams}, {"hc_ffn_pre", row},
      {"ffn_moe_logits", static_cast<size_t>(m.pack.experts) * 4}, {"ffn_moe_topk", static_cast<size_t>(m.pack.experts_used) * 4},
      {"ffn_moe_weights_scaled", static_cast<size_t>(m.pack.experts_used) * 4}, {"ffn_moe_out", row},
      {"ffn_shexp", row}, {"l_out", streams}};
  const std::vector<Named> engram_files = {{"engram_rows", engram_rows}, {"engram_kv", 5 * row}, {"engram_out", streams}};
  for (int64_t p = 0; p < 3; ++p) {
    EXPECT_EQ(file_bytes(dump("hc_init", -1, p)).size(), streams) << p;
    for (int32_t l = 0; l < L; ++l) {
      for (const Named& f : layer_files) EXPECT_EQ(file_bytes(dump(f.name, l, p)).size(), f.bytes) << f.name << " " << l << " " << p;
      for (const Named& f : engram_files)
        EXPECT_EQ(std::filesystem::exists(dump(f.name, l, p)), l >= 1) << f.name << " " << l << " " << p;
      if (l == 0) continue;
      for (const Named& f : engram_files) EXPECT_EQ(file_bytes(dump(f.name, l, p)).size(), f.bytes) << f.name << " " << p;
    }
    // The head ran only for the window that drew a token.
    EXPECT_EQ(std::filesystem::exists(dump("hc_out", -1, p)), p == 2) << p;
    EXPECT_EQ(std::filesystem::exists(dump("result_norm", -1, p)), p == 2) << p;
  }

  // The rows the window began with: the token's embedding row in each of the four streams; layer
  // 0's attention input is the first of them.
  for (int64_t p = 0; p < 3; ++p) {
    std::vector<float> emb;
    std::string error;
    ASSERT_TRUE(read_embedding_row(m, kPrompt[p], emb, error)) << error;
    const std::vector<float> init = file_floats(dump("hc_init", -1, p));
    ASSERT_EQ(init.size(), 4 * kWidth);
    for (size_t k = 0; k < 4; ++k)
      EXPECT_EQ(std::memcmp(init.data() + k * kWidth, emb.data(), row), 0) << "stream " << k << " at " << p;
    EXPECT_EQ(std::memcmp(file_floats(dump("hc_attn_pre", 0, p)).data(), emb.data(), row), 0) << p;
    // The routed picks are distinct experts of the layer.
    for (int32_t l = 0; l < L; ++l) {
      const std::vector<uint8_t> b = file_bytes(dump("ffn_moe_topk", l, p));
      std::vector<int32_t> ids(b.size() / 4);
      std::memcpy(ids.data(), b.data(), b.size());
      for (int32_t id : ids) EXPECT_TRUE(id >= 0 && id < m.pack.experts) << id;
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << l << " " << p;
    }
  }

  // The hyper-connection halves of every layer from the dumped rows around them: each half's
  // coefficients in double from its input streams, its read (the attention or FFN input) and its
  // write-back of the attention output or of the routed sum plus the shared expert's row. The
  // engine mixes in float with float coefficients from the same rows: a few float roundings of
  // each value (up to 3e-7 of a mix's norm on these rows), so 1e-6; a file that holds another
  // tensor, another row or the rows before or after a step is off by tens of percent.
  const auto host_floats = [&](int32_t l, const char* name) {
    const DeviceTensor* t = layer_tensor(m, l, name);
    EXPECT_NE(t, nullptr) << name;
    return t ? device_floats(static_cast<const float*>(t->ptr), static_cast<size_t>(t->bytes) / 4) : std::vector<float>();
  };
  for (int32_t l = 0; l < L; ++l) {
    const std::vector<float> afn = host_floats(l, "hc_attn_fn.weight"), asc = host_floats(l, "hc_attn_scale.weight"),
                             aba = host_floats(l, "hc_attn_base.weight"), ffn = host_floats(l, "hc_ffn_fn.weight"),
                             fsc = host_floats(l, "hc_ffn_scale.weight"), fba = host_floats(l, "hc_ffn_base.weight");
    ASSERT_FALSE(HasFailure());
    const int n = static_cast<int>(kWidth);
    const auto coef = [&](const std::vector<float>& x, const std::vector<float>& fn, const std::vector<float>& sc,
                          const std::vector<float>& ba) {
      return ref::hc_coefficients(x.data(), n, fn.data(), sc.data(), ba.data(), 1e-20, m.pack.hc_eps,
                                  static_cast<int>(m.pack.sinkhorn_iters));
    };
    for (int64_t p = 0; p < 3; ++p) {
      const std::string at = "layer " + std::to_string(l) + " at " + std::to_string(p) + ": ";
      // The layer's input streams: the previous layer's output (or the window's first rows),
      // with the Engram rows added on an Engram layer.
      const std::vector<float> x = file_floats(l >= 1 ? dump("engram_out", l, p) : dump("hc_init", -1, p));
      const std::vector<float> mid = file_floats(dump("hc_attn_post", l, p));
      const std::vector<float> attn = file_floats(dump("attn_out", l, p));
      const std::vector<float> moe = file_floats(dump("ffn_moe_out", l, p));
      const std::vector<float> shexp = file_floats(dump("ffn_shexp", l, p));
      ASSERT_EQ(x.size(), 4 * kWidth) << at;
      ASSERT_EQ(mid.size(), 4 * kWidth) << at;
      const ref::Vec attn_coef = coef(x, afn, asc, aba), ffn_coef = coef(mid, ffn, fsc, fba);
      if (l > 0) {
        const std::vector<float> prev = file_floats(dump("hc_attn_post", l - 1, p));
        const std::vector<float> pfn = host_floats(l - 1, "hc_ffn_fn.weight"),
                                 psc = host_floats(l - 1, "hc_ffn_scale.weight"),
                                 pba = host_floats(l - 1, "hc_ffn_base.weight");
        const ref::Vec prev_coef = coef(prev, pfn, psc, pba);
        // The attention input: the pre-mix of the layer's input streams by the previous layer's
        // FFN coefficients.
        EXPECT_LT(relative_error(file_floats(dump("hc_attn_pre", l, p)), ref::hc_pre_mix(x.data(), n, prev_coef.data())),
                  1e-6)
            << at << "hc_attn_pre";
      }
      EXPECT_LT(relative_error(mid, ref::hc_post_mix(attn.data(), x.data(), n, attn_coef.data())), 1e-6)
          << at << "hc_attn_post";
      EXPECT_LT(relative_error(file_floats(dump("hc_ffn_pre", l, p)), ref::hc_pre_mix(mid.data(), n, attn_coef.data())),
                1e-6)
          << at << "hc_ffn_pre";
      std::vector<float> sum(kWidth);
      for (size_t i = 0; i < kWidth; ++i) sum[i] = moe[i] + shexp[i];
      EXPECT_LT(relative_error(file_floats(dump("l_out", l, p)), ref::hc_post_mix(sum.data(), mid.data(), n, ffn_coef.data())),
                1e-6)
          << at << "l_out";
    }
  }

  // Each layer's routing from the dumped FFN input: the router's logits of its norm (float
  // products of 5,120 terms against double: 1e-5 of the largest logit), and where the k-th pick
  // leads the best left out by more than 1e-4 the same picks with their weights (1e-5).
  int32_t firm = 0;
  for (int32_t l = 0; l < L; ++l) {
    const std::vector<float> norm = host_floats(l, "ffn_norm.weight"), router = host_floats(l, "ffn_gate_inp.weight"),
                             bias = host_floats(l, "exp_probs_b.bias");
    const DeviceTensor* rt = layer_tensor(m, l, "ffn_gate_inp.weight");
    ASSERT_TRUE(rt != nullptr && rt->type == 0u) << "layer " << l << " routes with F32 rows";
    for (int64_t p = 0; p < 3; ++p) {
      const std::vector<float> in = file_floats(dump("hc_ffn_pre", l, p));
      const ref::Vec in_d(in.begin(), in.end());
      const ref::Vec normed_d = ref::rms_norm(in_d.data(), static_cast<int>(kWidth), norm.data(), m.pack.rms_eps);
      const std::vector<float> x(normed_d.begin(), normed_d.end());
      std::vector<int32_t> ids;
      ref::Vec weights, logits;
      double gap = 0;
      ref::route_row(x.data(), static_cast<int>(kWidth), router.data(), bias.data(), m.pack.experts,
                     m.pack.experts_used, m.pack.expert_weights_scale, ids, weights, logits, gap);
      const std::vector<float> got_logits = file_floats(dump("ffn_moe_logits", l, p));
      ASSERT_EQ(got_logits.size(), logits.size());
      double top = 0;
      for (double v : logits) top = std::max(top, std::fabs(v));
      for (size_t e = 0; e < logits.size(); ++e) EXPECT_NEAR(got_logits[e], logits[e], 1e-5 * top) << l << " " << p;
      if (gap <= 1e-4) continue;
      ++firm;
      const std::vector<uint8_t> id_bytes = file_bytes(dump("ffn_moe_topk", l, p));
      const std::vector<float> got_w = file_floats(dump("ffn_moe_weights_scaled", l, p));
      std::vector<int32_t> got_ids(id_bytes.size() / 4);
      std::memcpy(got_ids.data(), id_bytes.data(), id_bytes.size());
      ASSERT_EQ(got_ids.size(), ids.size());
      for (size_t k = 0; k < ids.size(); ++k) {
        const auto at = std::find(got_ids.begin(), got_ids.end(), ids[k]);
        ASSERT_NE(at, got_ids.end()) << "layer " << l << " at " << p << " misses expert " << ids[k];
        EXPECT_NEAR(got_w[static_cast<size_t>(at - got_ids.begin())], weights[k], 1e-5 * std::fabs(weights[k])) << l;
      }
    }
  }
  EXPECT_GE(firm, 6) << "too few rows route clear of a tie to test the picks";

  // The last window's rows as the session held them after it, bit for bit.
  EXPECT_EQ(file_floats(dump("l_out", L - 1, 2)), held_x_);
  EXPECT_EQ(file_floats(dump("hc_out", -1, 2)), held_in_);
  EXPECT_EQ(file_floats(dump("result_norm", -1, 2)), held_norm_);

  // The head's norm of the dumped input: float sums of 5,120 squares against double, a few units
  // in the last place of the row's values.
  const std::vector<float> hc_out = file_floats(dump("hc_out", -1, 2));
  const std::vector<float> normed = file_floats(dump("result_norm", -1, 2));
  const DeviceTensor* norm_w = tensor(m, "output_norm.weight");
  ASSERT_NE(norm_w, nullptr);
  const std::vector<float> gamma = device_floats(static_cast<const float*>(norm_w->ptr), kWidth);
  const ref::Vec hc_d(hc_out.begin(), hc_out.end());
  const ref::Vec want_norm = ref::rms_norm(hc_d.data(), static_cast<int>(kWidth), gamma.data(), m.pack.rms_eps);
  double scale = 0;
  for (double v : want_norm) scale = std::max(scale, std::fabs(v));
  for (size_t i = 0; i < kWidth; ++i) EXPECT_NEAR(normed[i], want_norm[i], 1e-5 * scale) << i;

  // The window's logits from the dumped norm: its q8_1 grid times each Q8_0 row of the output
  // matrix. The engine sums each block's integer products exactly and the blocks in float, so a
  // logit lies within float rounding of the 160 blocks' sum (1e-5 of the largest logit).
  const DeviceTensor* out = tensor(m, "output.weight");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->type, 8u);  // Q8_0
  std::vector<uint8_t> matrix(static_cast<size_t>(out->bytes));
  ASSERT_EQ(cudaMemcpy(matrix.data(), out->ptr, matrix.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  const ref::Vec grid = ref::q8_1_round(ref::Vec(normed.begin(), normed.end()));
  const size_t row_bytes = kWidth / 32 * 34;
  ASSERT_EQ(logits_.size() * row_bytes, matrix.size());
  ref::Vec want(logits_.size());
  double top = 0;
  for (size_t v = 0; v < want.size(); ++v) {
    want[v] = ref::q8_0_dot(matrix.data() + v * row_bytes, grid.data(), static_cast<int>(kWidth));
    top = std::max(top, std::fabs(want[v]));
  }
  for (size_t v = 0; v < want.size(); ++v) EXPECT_NEAR(logits_[v], want[v], 1e-5 * top) << v;
  EXPECT_EQ(pick_, static_cast<int32_t>(std::max_element(logits_.begin(), logits_.end()) - logits_.begin()));

  // `trevik generate` with `--diag-dump`: the engine's own start writes the same files for the same
  // rows (its prompt read in one-row windows, then the draw), bit for bit, and prints the id the
  // session drew.
  {
    const std::string dir = tree_->path("generate-dumps");
    std::filesystem::create_directories(dir);
    const test::RunResult r =
        test::run_program({TREVIK_ENGINE_BIN, "generate", "--model", path_, "--tokens", "42,300,7", "--max-new", "1",
                           "--greedy", "--kv", "fp16", "--diag-tier-frozen", "--diag-dump", dir},
                          tree_->path(""));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(test::printed_ids(r.out), std::vector<int32_t>{pick_}) << r.out;
    const auto same = [&](const char* name, int32_t layer, int64_t pos) {
      const std::string a = dump(name, layer, pos);
      const std::string b = dir + a.substr(dumps_.size());
      const std::vector<uint8_t> want = file_bytes(a);
      EXPECT_FALSE(want.empty()) << a;
      EXPECT_EQ(file_bytes(b), want) << b;
    };
    for (int64_t p = 0; p < 3; ++p) {
      same("hc_init", -1, p);
      for (int32_t l = 0; l < model_->pack.layers; ++l) same("l_out", l, p);
    }
    same("engram_kv", 2, 2);
    same("ffn_moe_topk", 1, 2);
    same("result_norm", -1, 2);
  }

  // A window of two rows is refused in the system's words before anything of it runs, and the
  // engine goes on: the same position as a window of one row runs and dumps.
  {
    const int32_t tokens[2] = {pick_, 11};
    int32_t picks[2] = {-1, -1};
    model::DecodeRequest d;
    d.tokens = tokens;
    d.count = 2;
    d.position = 3;
    d.picks = picks;
    const model::Result refused = s.decode_window(d);
    EXPECT_EQ(refused.code, model::Result::kFailed);
    EXPECT_EQ(refused.message, "deepseek41: a decode window cannot run with tensor dumps");
    // Nothing of the window ran: no row of position 3, the history as it was.
    EXPECT_FALSE(std::filesystem::exists(dump("hc_init", -1, 3)));
    EXPECT_EQ(s.history_len(), 3);
    d.count = 1;
    const model::Result ran = s.decode_window(d);
    ASSERT_EQ(ran.code, 0) << ran.message;
    EXPECT_EQ(s.history_len(), 4);
    EXPECT_TRUE(std::filesystem::exists(dump("l_out", model_->pack.layers - 1, 3)));
    EXPECT_TRUE(std::filesystem::exists(dump("result_norm", -1, 3)));
    EXPECT_GE(picks[0], 0);
  }
}

// The same rows without a dump folder, on a second load of the pack: one-row windows replaying
// their layer graphs, layer 2's Engram rows projected on the Engram stream beside layer 1's
// experts and added inside layer 2's graph (layer 1's, the first card's second layer, before its
// graph). The dumped run's direct launches, its Engram rows added before each layer and its
// shared expert's row added apart draw from the same logits, bit for bit.
TEST_F(Ds41WindowDumps, TheGraphsAndTheEngramStreamDrawWhatTheDumpedRunDraws) {
  read_prompt();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(session().engram_beside_runs(), 0u);
  DsModel m;
  model::SessionList sessions;
  std::string error;
  ASSERT_TRUE(load(m, sessions, "", error)) << error;
  Session& s = *static_cast<Session*>(sessions[0].get());
  EXPECT_FALSE(s.engram_beside(1));
  EXPECT_TRUE(s.engram_beside(2));
  std::vector<float> logits(logits_.size(), 0.0f);
  int32_t pick = -1;
  const model::Result ran = rows_window(s, kPrompt, 3, 0, &pick, logits.data());
  ASSERT_EQ(ran.code, 0) << ran.message;
  EXPECT_EQ(s.engram_beside_runs(), 3u);  // one a row
  EXPECT_EQ(s.graphs_captured() + s.graphs_replayed(), 3u * static_cast<uint64_t>(m.pack.layers + 2));
  EXPECT_GT(s.graphs_replayed(), 0u);
  EXPECT_EQ(pick, pick_);
  EXPECT_EQ(std::memcmp(logits.data(), logits_.data(), logits.size() * 4), 0);
}

}  // namespace
}  // namespace trevik::models::deepseek41::window_dumps_test
