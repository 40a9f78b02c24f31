// The routed experts of qwen35moe on loaded packs: the prompt form (rows and expert rows in
// two-term NVFP4 through the expert products) and the window form (the expert tiles, with fp32
// or fp16 activations) against the forward pass's experts; passes of rows; prompts read in
// chunks against the forward pass; the MTP head's expert table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "dense/session.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "kernels/moe/moe_bytes.h"
#include "model/loaded_model.h"
#include "model/session_args.h"
#include "models/qwen35/adapter.h"
#include "tests/models_qwen35/qwen35_fixture.h"
#include "tests/support/device_vector.h"
#include "tests/support/qwen35/oracle.h"
#include "tests/support/emulated_cards.h"

namespace trevik::test {
namespace {

using testing_support::bf16_rn;
using testing_support::bf16_value;
using testing_support::DeviceVector;

// A loaded pack of random weights with one session.
struct MoeStarted {
  PackFolder folder;
  Qwen35Shape shape;
  pg::PackSpec spec;
  model::LoadedSessions loaded;
  model::Result result;

  explicit MoeStarted(const Qwen35Shape& s, bool drafter = false) : shape(s) {
    spec = qwen35_pack_spec(shape);
    randomize_weights(spec, shape);
    model::LoadRequest r;
    r.files = {folder.write(spec)};
    r.max_context = 256;
    r.slots = 1;
    r.use_drafter = drafter;
    r.spec = drafter ? 4 : 0;
    r.kv_pool = 1;
    ::testing::internal::CaptureStderr();
    result = models::qwen35::Adapter(0).start_model(r, loaded);
    ::testing::internal::GetCapturedStderr();
  }
  dense::Session& session() { return static_cast<dense::Session&>(*loaded.sessions.at(0)); }
  dense::Model& model() { return *session().model_; }
};

// One attention layer at width 2048 followed by eight routed experts 512 wide, two used.
Qwen35Shape eight_experts() {
  Qwen35Shape s = moe_shape();
  s.layers = 1;
  s.interval = 1;
  return s;
}

class RoutedExperts : public ::testing::Test {
 protected:
  // The emulated cards for the test, the device caches reset on the way in and out.
  trevik::testing_support::ScopedCards cards_{"sm120:8g"};
};

// The inputs of a routed-experts call: normalized rows at the scale the pack's norms give (rms
// about 1; row r a copy of row source(r), so that rows route alike and the expert products stay
// few), bf16 residual rows and the shared expert's rows.
struct Inputs {
  std::vector<float> normed, shared;
  std::vector<uint16_t> resid;
  template <class Source>
  Inputs(int32_t rows, int64_t width, uint64_t seed, Source source) {
    uint64_t state = seed * 0x9e3779b97f4a7c15ull + 1;
    auto uniform = [&]() {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<double>(state >> 11) / 9007199254740992.0 * 2.0 - 1.0;
    };
    const size_t W = static_cast<size_t>(width);
    for (int32_t r = 0; r < rows; ++r) {
      const int32_t from = source(r);
      for (size_t i = 0; i < W; ++i) {
        normed.push_back(from < r ? normed[static_cast<size_t>(from) * W + i] : static_cast<float>(1.7 * uniform()));
        shared.push_back(static_cast<float>(0.5 * uniform()));
        resid.push_back(bf16_rn(static_cast<float>(uniform())));
      }
    }
  }
};

// The residual rows after one routed-experts call of the model's first layer.
std::vector<uint16_t> run_routed(dense::Model& m, const Inputs& in, int32_t rows, bool prompt) {
  DeviceVector<uint16_t> resid(in.resid);
  DeviceVector<float> normed(in.normed), shared(in.shared);
  cudaStream_t stream = nullptr;
  EXPECT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
  // The inputs' copies went on the default stream, which a non-blocking stream does not wait for.
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  m.routed_experts(m.weights.layers[0], resid.p, normed.p, shared.p, rows, prompt, stream, nullptr);
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  cudaStreamDestroy(stream);
  return resid.get();
}

struct FormCase {
  const char* name;
  bool prompt;
  int32_t rows;
  int32_t shared;  // the first rows that copy row 0's normalized values
  double bound;    // share of the routed rows' largest magnitude (prompt calls)
};

// Every checked row of a prompt call is the input row plus the forward pass's routed experts and
// the gated shared row, within the case's bound of the row's largest routed value plus one bf16
// step of the result (rows whose routing is too close to call are not checked): the prompt form
// carries each activation and each SwiGLU value in two 4-bit terms under E4M3 group scales,
// whose rounding leaves about 1% of a group's largest value (3e-2 over a row of sums). A window
// call's rows are the engine's bits: the forward pass's window form takes the routing, the expert
// tiles and the combine with every float sum in the kernels' order (the gate and up tiles read
// fp32 rows under 256 pairs, fp16 rows from 256 on).
TEST_F(RoutedExperts, BothFormsFollowTheForwardPassesExperts) {
  const Qwen35Shape shape = eight_experts();
  MoeStarted t(shape);
  ASSERT_EQ(t.result.code, 0) << t.result.message;
  dense::Model& m = t.model();
  const FormCase cases[] = {
      // The same row 129 times: its two experts take two 128-row blocks each, the second holding
      // one row in a partly filled tile.
      {"prompt, experts over two row blocks", true, 129, 129, 3e-2},
      {"window, fp32 activations", false, 5, 0, 0.0},
      {"window, 256 pairs of fp16 activations", false, 128, 0, 0.0},
  };
  const int64_t E = shape.embd;
  const Qwen35Oracle oracle(shape, t.spec);
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Inputs in(c.rows, E, static_cast<uint64_t>(c.rows),
                    [&](int32_t r) { return r < c.shared ? 0 : r; });
    const std::vector<uint16_t> got = run_routed(m, in, c.rows, c.prompt);
    // About a dozen rows spread over the call, the last one among them.
    std::vector<int32_t> rows;
    for (int32_t r = 0; r < c.rows; r += std::max(1, c.rows / 12)) rows.push_back(r);
    if (rows.back() != c.rows - 1) rows.push_back(c.rows - 1);
    int checked = 0;
    for (int32_t r : rows) {
      const size_t at = static_cast<size_t>(r) * static_cast<size_t>(E);
      const auto row_of = [&](const auto& v) {
        return std::vector<typename std::decay_t<decltype(v)>::value_type>(
            v.begin() + static_cast<ptrdiff_t>(at), v.begin() + static_cast<ptrdiff_t>(at + static_cast<size_t>(E)));
      };
      if (!c.prompt) {
        std::vector<double> resid(static_cast<size_t>(E));
        for (int64_t i = 0; i < E; ++i) resid[static_cast<size_t>(i)] = bf16_value(in.resid[at + static_cast<size_t>(i)]);
        const std::vector<double> bits = oracle.window_experts(0, row_of(in.normed), resid, row_of(in.shared),
                                                               nullptr, c.rows * shape.experts_used >= 256);
        int differ = 0;
        for (int64_t i = 0; i < E; ++i)
          differ += bits[static_cast<size_t>(i)] != bf16_value(got[at + static_cast<size_t>(i)]);
        EXPECT_EQ(differ, 0) << "row " << r;
        ++checked;
        continue;
      }
      const std::vector<float> normed = row_of(in.normed);
      const std::vector<double> x(normed.begin(), normed.end());
      const Qwen35Oracle::Route route = oracle.route(0, x);
      if (route.margin < 1e-3) continue;
      const std::vector<double> y = oracle.routed_sum(0, x, route);
      double scale = 0;
      for (double v : y) scale = std::max(scale, std::fabs(v));
      const double gate = 1.0 / (1.0 + std::exp(-route.gate_logit));
      double worst = 0;
      for (int64_t i = 0; i < E; ++i) {
        const size_t j = at + static_cast<size_t>(i);
        const double want = bf16_value(in.resid[j]) + y[static_cast<size_t>(i)] + gate * in.shared[j];
        const double ulp = std::ldexp(1.0, std::ilogb(std::max(std::fabs(want), 1e-30)) - 7);
        worst = std::max(worst, std::fabs(bf16_value(got[j]) - want) - ulp);
      }
      EXPECT_LE(worst, c.bound * scale) << "row " << r;
      ++checked;
    }
    EXPECT_GE(checked, std::min(static_cast<int>(rows.size()), 8)) << "too few rows with a clear routing";
  }
}

// A chunk cut into passes of a few rows writes the bits of one pass: every row's routing,
// quantization, products and combine are its own.
TEST_F(RoutedExperts, PassesOfAFewRowsGiveTheBitsOfOnePass) {
  const Qwen35Shape shape = eight_experts();
  MoeStarted t(shape);
  ASSERT_EQ(t.result.code, 0) << t.result.message;
  dense::Model& m = t.model();
  // One pick a row and two alternating rows: a pass that read the wrong rows would route them
  // elsewhere or add them to the wrong residual.
  m.n_expert_used = 1;
  const Inputs in(5, shape.embd, 5, [](int32_t r) { return r % 2; });
  const std::vector<uint16_t> whole = run_routed(m, in, 5, true);
  EXPECT_NE(whole, in.resid);
  m.expert_prompt_rows = 3;
  EXPECT_EQ(run_routed(m, in, 5, true), whole);
  m.expert_prompt_rows = dense::kPromptExpertRows;

  // Rows of one pass: a window is one pass; a prompt pass holds what the grouping holds (32768
  // pairs) and the scratch's 4096 rows.
  struct Limit {
    int32_t used;
    bool prompt;
    int64_t rows;
  };
  for (const Limit& l : {Limit{2, true, 4096}, Limit{8, true, 4096}, Limit{9, true, 3640}, Limit{16, true, 2048},
                         Limit{16, false, 128}})
    EXPECT_EQ(m.expert_pass_rows(l.used, l.prompt), l.rows) << l.used << (l.prompt ? " prompt" : " window");
}

// Two routed experts, both used (no routing is close to call), behind a GDN and an attention
// layer; with the MTP head on request.
Qwen35Shape two_experts(bool mtp) {
  Qwen35Shape s = moe_shape();
  s.experts = 2;
  s.experts_used = 2;
  s.mtp = mtp;
  return s;
}

// A prompt read in chunks of four rows (its GDN state and cells cross the chunk edges, every
// chunk's routed experts in the prompt form), then one-row windows: each window's logits follow
// the forward pass within 1e-6 of the largest |logit|. The forward pass reads the prompt as
// chunks (the prompt form's two-term NVFP4 rows, the GDN chunk kernels' roundings), the windows
// as windows, and takes the engine's side of its prompt's near ties that the windows' logits
// cannot tell apart: K and V cells near an fp16 midpoint (engine_cells; a K value on its
// midpoint, a V value 6e-8 from it at position 3) and u values near a TF32 midpoint where the
// engine's state says so (engine_state; one u value of the second call's first row, 8.2e-7 of
// itself from a midpoint, moves a Delta value a bf16 step). So taken, the windows are 1.7e-7 to
// 2.0e-7 apart, a few float roundings of the windows' own sums; 1e-6 leaves room for those and
// lies far below the 4.4e-3 to 5.4e-3 that one GDN head's write strength scaled by 1.01 moves
// the windows by.
TEST_F(RoutedExperts, APromptReadInChunksFollowsTheForwardPass) {
  constexpr double kBound = 1e-6;
  const Qwen35Shape shape = two_experts(false);
  MoeStarted t(shape);
  ASSERT_EQ(t.result.code, 0) << t.result.message;
  dense::Session& s = t.session();
  s.model_->prompt_chunk = 4;
  std::vector<int32_t> prompt;
  for (int32_t i = 0; i < 6; ++i) prompt.push_back((37 * i + 11) % shape.vocab);
  ASSERT_EQ(prefill(s, prompt, 0).code, 0);
  Qwen35Oracle oracle(shape, t.spec);
  // The engine's prompt cells and the GDN states its prompt leaves, for the forward pass to take
  // the engine's side of their near ties (engine_cells, engine_state).
  EnginePrompt engine;
  read_engine_prompt(t.model(), s.card, shape, prompt.size(), true, engine);
  if (HasFatalFailure()) return;
  engine.cells_to(oracle);
  oracle.set_phase(Phase::chunk);
  for (size_t i = 0; i < prompt.size(); ++i) {
    if (i > 0 && i % 4 == 0) {
      oracle.end_prompt_call();
      // The last prompt call's chunk closes on the state the engine's prompt leaves.
      engine.states_to(oracle);
    }
    oracle.step(prompt[i]);
  }
  oracle.set_phase(Phase::window);
  int32_t next = 300;
  for (int64_t p = 6; p < 9; ++p) {
    std::vector<float> logits(static_cast<size_t>(shape.vocab));
    int32_t pick = -1;
    model::DecodeRequest r;
    r.tokens = &next;
    r.count = 1;
    r.position = p;
    r.picks = &pick;
    r.logits = logits.data();
    ASSERT_EQ(s.decode_window(r).code, 0);
    const std::vector<double> want = oracle.step(next);
    double scale = 0, worst = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      scale = std::max(scale, std::fabs(want[i]));
      worst = std::max(worst, std::fabs(want[i] - logits[i]));
    }
    EXPECT_LE(worst, kBound * scale) << "position " << p << ", engine's sides taken " << oracle.engine_sides();
    next = pick;
  }
}

// The MTP layer's routed experts get their own table of blob addresses, in the loaded and the
// decode weights alike.
TEST_F(RoutedExperts, TheMtpLayerHasItsExpertTable) {
  const Qwen35Shape shape = two_experts(true);
  MoeStarted t(shape, true);
  ASSERT_EQ(t.result.code, 0) << t.result.message;
  dense::Model& m = t.model();
  const dense::Layer& y = m.weights.mtp_layer;
  ASSERT_NE(y.experts_base, nullptr);
  ASSERT_NE(y.expert_table, nullptr);
  EXPECT_EQ(m.decode_weights.mtp_layer.expert_table, y.expert_table);
  EXPECT_NE(y.expert_table, m.weights.layers[0].expert_table);
  std::vector<uint64_t> table(static_cast<size_t>(shape.experts));
  ASSERT_EQ(cudaMemcpy(table.data(), y.expert_table, table.size() * 8, cudaMemcpyDeviceToHost), cudaSuccess);
  const uint64_t stride = static_cast<uint64_t>(kernels::moe_expert_stride(shape.embd, shape.expert_ff));
  for (size_t i = 0; i < table.size(); ++i)
    EXPECT_EQ(table[i], reinterpret_cast<uint64_t>(y.experts_base) + i * stride) << "expert " << i;
}

}  // namespace
}  // namespace trevik::test
