// A prompt of 66 tokens on the full-weight test pack, read in chunks of 64 (a whole chunk, then a
// short one): `trevik generate --prefill 64` reads the 65 tokens before the last through the
// prompt reader (64 and 1) and prints the reference's greedy ids; on the same start the prompt
// reader then reads the whole prompt into the cleared session (64 and 2), and every position's
// streams and the attention layer's keys and values follow the reference forward pass. `trevik
// --serve --prefill 64` reads the same prompt for a GEN through its slot's prompt reader and gives
// the same ids. Two starts, one per program. 66 tokens is the shortest prompt whose read holds a
// whole chunk of 64 and a boundary after it; each further token costs some 0.2 s of reading per
// read here, and a prompt of 130 (two whole chunks) about 60 CPU-seconds more in all.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "../support/pipe_client.h"
#include "../support/qwen4exp/forward_ref.h"
#include "../support/qwen4exp/greedy_check.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/start/generation.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/state/native_state.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace long_prompt_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;

class LongPrompt : public StageTest {
 protected:
  TempTree tree_;
};

// The prompt: 66 ids spread over the test vocabulary.
std::vector<int32_t> long_prompt() {
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < 66; ++i) ids.push_back((7 + 37 * i + (i * i) / 3) % 64);
  return ids;
}

// The largest distance of a stored key or value from the reference's, against its row's largest
// value, over `cells` (keys then values of `count` positions, each position's heads in order of
// 256 values) and the reference's planes; where it lies in `at` (a row of the key plane, then of
// the value plane). A cell not written, or a NaN, counts as far off.
double cell_error(const std::vector<float>& cells, const std::vector<double>& keys, const std::vector<double>& values,
                  size_t count, size_t& at) {
  const size_t dh = 256, plane_rows = count * 2;
  at = 0;
  if (cells.size() != 2 * plane_rows * dh || keys.size() < plane_rows * dh || values.size() < plane_rows * dh)
    return 1e9;
  double worst = 0;
  for (size_t r = 0; r < 2 * plane_rows; ++r) {
    const double* want = (r < plane_rows ? keys : values).data() + (r % plane_rows) * dh;
    double top = 0, e = 0;
    for (size_t d = 0; d < dh; ++d) {
      top = std::max(top, std::fabs(want[d]));
      const double diff = std::fabs(static_cast<double>(cells[r * dh + d]) - want[d]);
      e = std::max(e, std::isnan(diff) ? 1e9 : diff);
    }
    if (e / top > worst) {
      worst = e / top;
      at = r;
    }
  }
  return worst;
}

std::string ids_text(const std::vector<int32_t>& ids) {
  std::string s;
  for (int32_t t : ids) s += (s.empty() ? "" : ",") + std::to_string(t);
  return s;
}

TEST_F(LongPrompt, ReadInChunksOf64FollowsTheReferenceInGenerateAndServe) {
  const std::string pack = tree_.path("full.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full", qwen4exp_full_description, pack, error)) << error;
  const std::vector<int32_t> prompt = long_prompt();
  const int64_t n = static_cast<int64_t>(prompt.size());
  q::Options o = full_generate_options(pack);
  o.tokens.assign(prompt.begin(), prompt.end());
  o.max_new = 2;
  o.prefill_chunk = 64;
  o.prefill_given = true;

  std::vector<int64_t> generated;
  int generate_code = -1;
  std::vector<float> rows;
  std::vector<std::pair<int64_t, int64_t>> chunks;  // each handed-on chunk's position and rows
  std::vector<float> cells, generate_cells;
  std::string why;
  const gen::StageList chain = dispatch_then(generated, generate_code, [&](gen::Context& c) {
    if (c.native_state == nullptr || c.tensors == nullptr) {
      why = "no session";
      return 1;
    }
    // The cells the generate run's prompt read left (the decode windows write those after it).
    auto& state = *static_cast<q::NativeState*>(c.native_state);
    generate_cells = session_attention_cells(state, c.shape.kv_heads, c.shape.head_width, n - 1);
    // The session cleared, the whole prompt through the prompt reader in chunks of 64.
    const q::StateGeometry g = q::state_geometry_from(c.shape, c.n_vocab);
    cudaStream_t stream = nullptr;
    if (cudaStreamCreate(&stream) != cudaSuccess) return 1;
    state.reset_layers(g, stream);
    const int64_t width = 4 * c.shape.hidden;
    rows.assign(static_cast<size_t>(n * width), std::nanf(""));
    q::Prefill p;
    p.set_layer_range(0, -1, nullptr);
    p.rows_hook = [&](const float* d, int64_t count, int64_t pos, std::string&) {
      chunks.emplace_back(pos, count);
      if (pos < 0 || count < 0 || pos + count > n) return false;
      return cudaMemcpy(rows.data() + pos * width, d, static_cast<size_t>(count * width) * 4,
                        cudaMemcpyDeviceToHost) == cudaSuccess;
    };
    const std::vector<int64_t> ids(prompt.begin(), prompt.end());
    bool ok = cudaStreamSynchronize(stream) == cudaSuccess && p.check_layer_range(c.shape.layers, why) &&
              p.setup(c.tensors, &c.shape, &state, nullptr, nullptr, 64, stream, why, nullptr, 0) &&
              p.run(ids.data(), n, 0, why) && cudaStreamSynchronize(stream) == cudaSuccess;
    p.stop();
    cudaStreamDestroy(stream);
    if (ok) cells = session_attention_cells(state, c.shape.kv_heads, c.shape.head_width, n);
    return ok ? 0 : 1;
  });
  testing::internal::CaptureStdout();
  const StagesRun r = run_stages(o, chain);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(generate_code, 0) << r.err << out;
  ASSERT_EQ(r.code, 0) << why << "\n" << r.err;
  EXPECT_TRUE(r.has("trevik generate: prefill 65 tokens in 2 chunks")) << r.err;
  ASSERT_EQ(generated.size(), 2u) << out;
  const std::vector<int32_t> ids(generated.begin(), generated.end());
  EXPECT_EQ(qwen4exp_ref::output_ids(out), ids) << out;
  // The served read of the same prompt: a slot reads it through its prompt reader in chunks of
  // 64 (more than --short-read's 64 tokens) and gives the generate run's ids. One slot and one
  // kept prompt: the engine's defaults hold some 3.5 GB here.
  PipeClient engine;
  ASSERT_TRUE(engine.start({TREVIK_ENGINE_BIN, "--serve", "--model", pack, "--spec", "2", "--suffix-draft", "0",
                            "--prefill", "64", "--eos-ids", "64", "--max-running", "1", "--prompt-cache", "1",
                            "--conversation-cache-mib", "64"},
                           tree_.path("serve.err")));
  const std::vector<std::string> head = engine.read_through("READY", 60000);
  ASSERT_FALSE(head.empty()) << engine.err();
  ASSERT_EQ(head.back().rfind("READY", 0), 0u) << engine.err();
  std::string end;
  const std::vector<int32_t> served = engine.gen("GEN 2 " + ids_text(prompt) + "\n", end, 120000);
  engine.send("QUIT\n");
  engine.close_input();
  EXPECT_EQ(engine.wait(60000), 0) << engine.err();
  const std::string served_err = engine.err();
  EXPECT_EQ(end.rfind("DONE", 0), 0u) << end << served_err;
  EXPECT_EQ(served, ids) << served_err;
  EXPECT_NE(served_err.find("prefill 65 tokens in 2 chunks"), std::string::npos) << served_err;
  // The reference over the prompt and the first id: its logits at the prompt's last two rows hold
  // the generated ids (the tie tolerance of the full pack's generate runs), its streams and cells
  // of the prompt's positions hold the reader's.
  qwen4exp_ref::Forward f(qwen4exp_full_description(), qwen4exp_ref::Shape{});
  std::vector<double> want, keys, values;
  f.set_taps({&want, &keys, &values});
  std::vector<int32_t> teacher = prompt;
  teacher.push_back(ids[0]);
  const std::vector<double> lg = f.logits(teacher);
  for (size_t i = 0; i < ids.size(); ++i)
    qwen4exp_ref::expect_reference_id(lg.data() + (prompt.size() - 1 + i) * 64, 64, ids[i], 1e-2,
                                      "generated id " + std::to_string(i));
  // Three chunks handed on: 64, 64 and the last 2 rows, at their positions.
  const std::vector<std::pair<int64_t, int64_t>> planned = {{0, 64}, {64, 2}};
  EXPECT_EQ(chunks, planned);
  const size_t width = static_cast<size_t>(4 * 2048);
  ASSERT_EQ(rows.size(), static_cast<size_t>(n) * width);
  ASSERT_GE(want.size(), rows.size());
  double worst_mean = 0, worst = 0;
  int64_t worst_at = -1;
  for (int64_t t = 0; t < n; ++t) {
    double sum = 0;
    for (size_t i = 0; i < width; ++i) {
      const double w = want[static_cast<size_t>(t) * width + i], e = std::fabs(rows[static_cast<size_t>(t) * width + i] - w);
      sum += std::isnan(e) ? 1e9 : e;
      worst = std::max(worst, e / std::max(std::fabs(w), 0.125));
    }
    if (sum / static_cast<double>(width) > worst_mean) {
      worst_mean = sum / static_cast<double>(width);
      worst_at = t;
    }
  }
  // As in the one-chunk read of this pack: the reference rounds the products' inputs to 8-bit
  // blocks where the prompt reader reads f16 rows and its hyper-connection inputs through E4M3
  // planes, about 1% of the streams' mean size (0.6) on every position (8e-3 at worst here), up
  // to 0.28 of max(|value|, 1/8). A second chunk that embeds its tokens from one before its first
  // is 0.8 away on average at its last position.
  EXPECT_LT(worst_mean, 2e-2) << "the mean error of position " << worst_at << "'s streams";
  EXPECT_LT(worst, 0.5) << "of max(|value|, 1/8), the streams";

  // The attention layer's keys and values of every prompt position, and those of the generate
  // run's read of the positions before the last: each stored key and value carries the three
  // layers' 1% on, within 3e-2 of its row's largest (1.9e-2 here); a cell at another position,
  // or never written, is off by the row's size.
  size_t at = 0;
  EXPECT_LT(cell_error(cells, keys, values, static_cast<size_t>(n), at), 3e-2)
      << "the read's cell row " << at << " (a position's head) against its row's largest";
  EXPECT_LT(cell_error(generate_cells, keys, values, static_cast<size_t>(n - 1), at), 3e-2)
      << "the generate run's cell row " << at << " (a position's head) against its row's largest";
}

}  // namespace
}  // namespace long_prompt_cases
}  // namespace trevik::test
