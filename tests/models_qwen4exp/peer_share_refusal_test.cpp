// The prompt reader's peer share needs layers on the MMQ products: a pack whose expert layers all
// take another path gets no share, and says so. The case reconfigures the cards to blocks of
// little shared memory, so it runs in a process of its own.
#include <gtest/gtest.h>

#if TREVIK_FLAVOUR_HOST

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/peer_experts.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "kernels/experts/native_expert_layout.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/prefill/prompt_paths.h"
#include "pack/expert_layout.h"
#include "prefill/kernels/prefill_kernels.h"

namespace qwen4exp_peer_share_refusal_test {

namespace q = trevik::models::qwen4exp;

TEST(PeerShareRefusalDeathTest, APackWithoutMmqLayersGetsNoPeerShare) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Two layers of Q8_0 experts on a card whose blocks opt in to too little shared memory
        // for any MMQ tile of them.
        trevik::hostcuda::configure_cards("5090:optin=8k");
        trevik::platform::reset_device_caches();
        const trevik::prefill::Geometry g = trevik::prefill::current_geometry();
        trevik::kernels::NativeExpertLayout l;
        trevik::kernels::native_expert_layout(l, 8, 8, g.width, g.ffn, 0.0f);
        std::string text = "# experts v6 (n_expert 4)\n";
        for (int layer = 0; layer < 2; ++layer)
          text += std::to_string(layer) + " 8 8 " + std::to_string(layer * 4 * l.blob_bytes) + " " +
                  std::to_string(l.blob_bytes) + "\n";
        std::string error;
        if (!trevik::pack::load_expert_layout(text, 2, 4, error, g.width, g.ffn, 0)) {
          std::fprintf(stderr, "layout: %s\n", error.c_str());
          std::exit(3);
        }
        if (q::mmq_prompt_path().any_layer) std::exit(4);
        q::Prefill p;
        trevik::core::PeerExperts peer;
        peer.device = 1;
        const bool ok = p.enable_peer_share(&peer, error);
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(ok || p.state().peer_share ? 2 : 0);
      },
      testing::ExitedWithCode(0), "prefill peer: needs the MMQ prompt path");
}

}  // namespace qwen4exp_peer_share_refusal_test

#endif  // TREVIK_FLAVOUR_HOST
