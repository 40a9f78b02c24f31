// What the measurement modes' tests share: the full-weight MoE pack with half of its experts
// profiled into the card's cache, device values read back, and a text's lines.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/expert_profile.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/start/measure_capture.h"
#include "models/qwen4exp/state/native_state.h"
#include "models/qwen4exp/state/replays.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"
#include "tests/support/qwen4exp_pack.h"
#include "tests/support/temp_tree.h"

namespace trevik::test {

class HalfProfiledTest : public StageTest {
 protected:
  // The MoE pack (its layer count is whole groups of 4: 4 is the least) and a profile of experts
  // 0 and 1 of each of its layers: the automatic cache holds those 8, experts 2 and 3 stay on the
  // CPU pool.
  models::qwen4exp::Options half_profiled() {
    const std::string pack = tree_.path("moe.trevik");
    std::string error;
    EXPECT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
    models::qwen4exp::Options o = full_generate_options(pack);
    o.max_new = 1;
    o.expert_cache = -1;
    o.expert_profile = tree_.path("experts.prof");
    o.pool_workers = 1;
    std::vector<core::ExpertPair> ranked;
    for (int32_t l = 0; l < 4; ++l)
      for (int32_t e : {0, 1}) ranked.emplace_back(l, e);
    EXPECT_TRUE(core::write_expert_profile(o.expert_profile, 4, 4, ranked, error)) << error;
    return o;
  }
  TempTree tree_;
};

// What a test runs in place of the start's token path, on the layers the capture left.
using CapturedPath =
    std::function<int(models::qwen4exp::generate::Context&, models::qwen4exp::generate::MeasureRig&,
                      models::qwen4exp::ReplayGraphs&, models::qwen4exp::NativeState&,
                      const models::qwen4exp::StateGeometry&)>;

// The family's stages with the token path replaced: the main session cleared, its layers captured
// for token `id` at `position` (a failure ends the stage with its code), then `body` on the
// capture, the session and its geometry. `replaced`: the chain had a token path.
inline models::qwen4exp::generate::StageList captured_token_path(int32_t id, int64_t position, CapturedPath body,
                                                                 bool& replaced) {
  namespace gen = models::qwen4exp::generate;
  gen::StageList chain = gen::family_stages();
  replaced = false;
  for (gen::Stage& st : chain.stages)
    if (st.name == "token path") {
      replaced = true;
      st.run = [id, position, body](gen::Context& c) {
        gen::MeasureRig rig;
        models::qwen4exp::ReplayGraphs graphs;
        auto& state = *static_cast<models::qwen4exp::NativeState*>(c.native_state);
        const models::qwen4exp::StateGeometry g = models::qwen4exp::state_geometry_from(c.shape, c.n_vocab);
        state.reset_layers(g, nullptr);
        const int code = gen::capture_measured_layers(c, rig, id, position, graphs);
        if (code != 0) return code;
        return body(c, rig, graphs, state, g);
      };
    }
  return chain;
}

// `n` values at device address `p`; none where `p` is null or the copy fails.
template <class T>
std::vector<T> device_values(const void* p, size_t n) {
  std::vector<T> v(n);
  if (p == nullptr || cudaMemcpy(v.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost) != cudaSuccess) v.clear();
  return v;
}

// The lines of `text`, without their ends ("a\n" is one line, "a\nb" two).
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

}  // namespace trevik::test
