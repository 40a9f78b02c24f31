// The prompt split end to end in a served start on two emulated cards (the full-weight MoE pack,
// 8 experts in the main cache and 8 on the peer card): the start builds the peer card's stage
// image for layers 2-3 and reads it into page-locked RAM in its load pass; a served prompt read
// in chunks of 2 then runs layers 2-3 of its first chunks on CUDA1 in the top of the peer cache
// (lent and given back refilled) and leaves the session of a read on CUDA0 alone, byte for byte,
// and the same next pick. A stage that cannot take the read falls back to CUDA0.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/expert_profile.h"
#include "core/peer_experts.h"
#include "hostcuda/testing.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/run_engine.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/prompt_split.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "models/qwen4exp/split_rules.h"
#include "models/qwen4exp/start/prompt_stages.h"
#include "core/expert_cache.h"
#include "models/qwen4exp/state/native_state.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/models_qwen4exp/split_serve_read.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace served_split_cases {
namespace {

namespace q = models::qwen4exp;

// Two 8 GB emulated cards, split chunks of 2 tokens allowed.
class ServedSplit : public split_serve_read::SplitServeRead {};

q::Options served_options(const TempTree& tree, const std::string& pack) {
  q::Options o = peer_generate_options(tree.path("experts.prof"), pack);
  o.serve = true;
  o.max_context = 64;
  o.prefill_chunk = 2;
  o.prefill_given = true;
  o.short_read = 0;  // every read through the prompt reader
  o.prefill_cpu_share = 0;  // every prompt expert on a card
  o.reproducible = true;    // both links at the cards' link rate: the placement's layers stand
  return o;
}

// What a served read left: the first attention layer's K and V planes, the GDN states, the next
// pick, and whether every peer slot holds its expert's bytes again.
struct Served {
  int code = -1;
  std::string err;
  std::vector<uint8_t> k, v, gdn;
  int32_t pick = -1;
  size_t stages = 0;
  int64_t split_reads = -1;
  int32_t peer_held = 0;
  int32_t peer_bytes_right = 0;
  bool counting = false;
  std::vector<int32_t> routes;  // the engine's routing counts of the read's split
  int64_t route_max = -1;
};

// Reads all but the prompt's last token from position 0, runs a window of the last one and keeps
// what the read left (0), else 1.
int read_and_keep(q::serve::QfnSession& session, const std::vector<int32_t>& prompt, Served& out) {
  q::serve::QfnEngine& e = *session.engine;
  q::serve::QfnSession* s = &session;
  out.stages = e.refs.prompt_stages.size();
  const int64_t reads_before = e.split_reads;
  const int32_t n = static_cast<int32_t>(prompt.size()) - 1;
  model::PrefillRequest read;
  read.ids = prompt.data();
  read.count = n;
  read.start = 0;
  read.remaining = n + 1;
  read.last_row = n;
  read.more = true;
  model::Result ran = s->prefill_chunk(read);
  out.counting = e.counts_prompt_routes();
  out.routes = e.prompt_route_counts;
  out.route_max = e.prompt_route_max;
  int32_t last = -1;
  model::ModelSession* self = s;
  const int32_t one = 1;
  if (ran.ok()) {
    model::DecodeRequest w;
    w.tokens = prompt.data() + n;
    w.count = 1;
    w.position = n;
    w.picks = &last;
    ran = s->decode_window(w);
  }
  if (ran.ok()) ran = s->keep_rows(&self, &one, 1);
  if (!ran.ok()) {
    ADD_FAILURE() << ran.message;
    return 1;
  }
  out.pick = last;
  out.split_reads = e.split_reads - reads_before;
  const q::NativeState& st = *e.refs.main_state;
  const q::StateGeometry g = q::state_geometry_from(e.refs.shape, e.refs.n_vocab);
  const q::QsaLayerState& a = st.qsa_layers.front();
  const size_t plane = static_cast<size_t>(a.blocks * g.kv_heads * 4 * g.head_dim) * 2;
  out.k.resize(plane);
  out.v.resize(plane);
  out.gdn.resize(static_cast<size_t>(g.gdn_state_bytes() * st.gdn_count));
  if (cudaMemcpy(out.k.data(), a.k_half, plane, cudaMemcpyDeviceToHost) != cudaSuccess ||
      cudaMemcpy(out.v.data(), a.v_half, plane, cudaMemcpyDeviceToHost) != cudaSuccess ||
      cudaMemcpy(out.gdn.data(), st.gdn_states, out.gdn.size(), cudaMemcpyDeviceToHost) != cudaSuccess)
    return 1;
  // The peer card's experts, each slot against the expert source's bytes.
  core::PeerExperts* peer = e.refs.second_card;
  if (peer != nullptr)
    for (int32_t l = 0; l < 4; ++l)
      for (int32_t x = 0; x < 4; ++x) {
        const int32_t slot = peer->slot_for(l, x);
        if (slot < 0) continue;
        ++out.peer_held;
        const uint64_t from = peer->slots.slot_offsets.empty()
                                  ? static_cast<uint64_t>(slot * peer->slots.slot_bytes)
                                  : peer->slots.slot_offsets[static_cast<size_t>(slot)];
        const uint64_t to = peer->slots.slot_offsets.empty()
                                ? from + static_cast<uint64_t>(peer->slots.slot_bytes)
                                : peer->slots.slot_offsets[static_cast<size_t>(slot) + 1];
        const void* blob = e.refs.expert_source->blob(l, x);
        std::vector<uint8_t> held(static_cast<size_t>(to - from));
        if (blob != nullptr &&
            cudaMemcpy(held.data(), peer->slots.slot_ptr(slot), held.size(), cudaMemcpyDeviceToHost) ==
                cudaSuccess &&
            std::memcmp(held.data(), blob, held.size()) == 0)
          ++out.peer_bytes_right;
      }
  return 0;
}

// One served start and two reads of the prompt from position 0 on its slot, each followed by a
// window of the prompt's last token: the first as the start left the stages, the second after
// `spoil` changed the first stage.
struct TwoReads {
  int code = -1;
  std::string err;
  Served first, second;
};

TwoReads serve_reads(q::Options o, const std::vector<int32_t>& prompt,
                     const std::function<void(q::serve::PromptStage&)>& spoil) {
  TwoReads both;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    auto* s = loaded.sessions.empty() ? nullptr : dynamic_cast<q::serve::QfnSession*>(loaded.sessions.front().get());
    if (s == nullptr) return 1;
    q::serve::QfnEngine& e = *s->engine;
    for (Served* out : {&both.first, &both.second}) {
      if (out == &both.second && !e.refs.prompt_stages.empty()) spoil(*e.refs.prompt_stages.front());
      if (read_and_keep(*s, prompt, *out) != 0) return 1;
    }
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  both.code = code;
  both.err = err;
  return both;
}

TEST_F(ServedSplit, AReadOverThePeerCardLeavesTheSessionOfAReadOnTheMainCard) {
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
  // Six tokens read in chunks of 2 ([0, 2) and [2, 4) over the stage, [4, 6) kept), then a
  // window of the seventh. The second read finds the stage's image away from where its card's
  // layout puts it: the stage cannot take the read, nothing is lent and CUDA0 reads it alone.
  const std::vector<int32_t> prompt = {7, 22, 41, 30, 5, 61, 12};
  const TwoReads r = serve_reads(served_options(tree_, pack), prompt,
                                 [](q::serve::PromptStage& st) { st.image_base += 256; });
  ASSERT_EQ(r.code, 0) << r.err;
  const Served& split = r.first;
  const Served& alone = r.second;
  EXPECT_EQ(split.stages, 1u);
  const std::string built = "trevik generate: prompt split: layers 2-3 on CUDA1 (0.00 GiB in page-locked RAM)\n";
  EXPECT_NE(r.err.find(built), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("trevik serve: prompt split: CUDA1 can take layers 2-3 of a long prompt (chunks up to 2 "
                       "tokens, links "),
            std::string::npos)
      << r.err;
  const std::string across = "trevik serve: prompt split: 6 tokens read across, layers 2-3 on CUDA1\n";
  const size_t at = r.err.find(across);
  EXPECT_NE(at, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("trevik serve: prompt split: 6 tokens in chunks of 2 (2 on CUDA1, layers 2-3), "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("prompt split: too few tier slots for the prompt; read on CUDA0\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(split.split_reads, 1);
  EXPECT_EQ(alone.split_reads, 0);
  // Both times the lent top of the peer cache is back with its experts' bytes.
  EXPECT_EQ(split.peer_held, 8);
  EXPECT_EQ(split.peer_bytes_right, 8);
  EXPECT_EQ(alone.peer_held, 8);
  EXPECT_EQ(alone.peer_bytes_right, 8);
  // The same chunks through the same kernels with the rows handed over in f32: the split read
  // leaves the one-card read's K, V and GDN bytes and the same next pick.
  ASSERT_FALSE(alone.k.empty());
  EXPECT_EQ(split.k, alone.k) << "K";
  EXPECT_EQ(split.v, alone.v) << "V";
  EXPECT_EQ(split.gdn, alone.gdn) << "the GDN states";
  EXPECT_EQ(split.pick, alone.pick);
  // Every token's picks counted once per layer: layers 2-3 of the stage's chunks on the stage,
  // the rest on the main card; the most tokens one reader counted is the main card's 6. A read
  // that does not split leaves no counts of a split behind.
  ASSERT_TRUE(split.counting);
  ASSERT_EQ(split.routes.size(), 16u);
  for (int32_t l = 0; l < 4; ++l) {
    int64_t sum = 0;
    for (int32_t x = 0; x < 4; ++x) sum += split.routes[static_cast<size_t>(l * 4 + x)];
    EXPECT_EQ(sum, 6 * 2) << "layer " << l;
  }
  EXPECT_EQ(split.route_max, 6);
  EXPECT_TRUE(alone.routes.empty());
  EXPECT_EQ(alone.route_max, 0);
}

// The image sits at the top of the arena, 256-aligned, over fewer than half the slots.
TEST_F(ServedSplit, TheImagesPlaceAndTheStagesLayers) {
  core::ExpertCache cache;
  std::string error;
  ASSERT_TRUE(cache.create(8, 1, 8, 4096, error)) << error;
  const uint64_t bottom = reinterpret_cast<uint64_t>(cache.base), top = bottom + 8 * 4096;
  struct Case {
    uint64_t bytes;
    uint64_t base;  // 0: refused
    int64_t first;
  };
  const Case cases[] = {
      {4096, top - 4096, 7},
      {4097, top - 4352, 6},          // rounded down to 256 reaches into slot 6
      {3 * 4096, top - 3 * 4096, 5},  // three of eight
      {3 * 4096 + 1, 0, -1},          // rounded down it covers four: half the slots
      {4 * 4096, 0, -1},
      {0, 0, -1},
      {9 * 4096, 0, -1},  // more than the arena
  };
  for (const Case& c : cases) {
    const q::serve::ImagePlace p = q::serve::stage_image_place(cache, c.bytes);
    EXPECT_EQ(p.base, c.base) << c.bytes;
    EXPECT_EQ(p.first_slot, c.first) << c.bytes;
  }
  EXPECT_EQ(q::serve::cache_slot_at(cache, bottom), 0);
  EXPECT_EQ(q::serve::cache_slot_at(cache, bottom + 4095), 0);
  EXPECT_EQ(q::serve::cache_slot_at(cache, bottom + 4096), 1);
  EXPECT_EQ(q::serve::cache_slot_at(cache, bottom - 1), -1);
}

// After the stages' state comes back, the streamed attention layers among the stage layers
// forget the blocks their card held (every block absent, every slot free); whole layers and
// layers outside the range keep their maps.
TEST(SplitStreamedKv, TheStageLayersForgetTheirBlocks) {
  q::StateGeometry g;
  g.layers = 8;
  g.attn_interval = 4;  // attention layers 3 and 7
  constexpr int64_t kBlocks = 6, kSlots = 3;
  struct Case {
    int64_t first, end;
    int32_t modes[2];
    bool reset[2];
  };
  const Case cases[] = {
      {4, 8, {q::kKvStreamed, q::kKvStreamed}, {false, true}},
      {3, 8, {q::kKvStreamed, q::kKvStreamed}, {true, true}},   // layer 3 is the range's first
      {2, 4, {q::kKvStreamed, q::kKvStreamed}, {true, false}},  // layer 7 past the range
      {2, 3, {q::kKvStreamed, q::kKvStreamed}, {false, false}},
      {2, 8, {q::kKvWhole, q::kKvStreamed}, {false, true}},     // a whole layer has no map to reset
  };
  for (const Case& c : cases) {
    q::NativeState st;
    st.qsa_first = 0;
    st.qsa_count = 2;
    st.qsa_layers.resize(2);
    std::vector<void*> owned;
    const auto device_words = [&](int64_t n) {
      void* d = nullptr;
      EXPECT_EQ(cudaMalloc(&d, static_cast<size_t>(n) * 4), cudaSuccess);
      EXPECT_EQ(cudaMemset(d, 0x11, static_cast<size_t>(n) * 4), cudaSuccess);
      owned.push_back(d);
      return static_cast<int32_t*>(d);
    };
    for (int i = 0; i < 2; ++i) {
      q::QsaLayerState& l = st.qsa_layers[static_cast<size_t>(i)];
      l.mode = c.modes[i];
      l.stream_map.n_blocks = kBlocks;
      l.stream_map.n_slots = kSlots;
      l.stream_map.block_slot = device_words(kBlocks);
      l.stream_map.slot_block = device_words(kSlots);
      l.stream_map.slot_epoch = device_words(kSlots);
      l.stream_map.slot_ref = device_words(kSlots);
      l.stream_map.state = reinterpret_cast<kernels::KvStreamState*>(device_words(16));
    }
    std::string error;
    EXPECT_TRUE(q::serve::reset_streamed_kv(st, g, c.first, c.end, nullptr, error)) << error;
    for (int i = 0; i < 2; ++i) {
      const kernels::KvStreamMap& m = st.qsa_layers[static_cast<size_t>(i)].stream_map;
      std::vector<int32_t> blocks(kBlocks), slots(kSlots);
      ASSERT_EQ(cudaMemcpy(blocks.data(), m.block_slot, kBlocks * 4, cudaMemcpyDeviceToHost), cudaSuccess);
      ASSERT_EQ(cudaMemcpy(slots.data(), m.slot_block, kSlots * 4, cudaMemcpyDeviceToHost), cudaSuccess);
      const int32_t want = c.reset[i] ? -1 : 0x11111111;
      EXPECT_EQ(blocks, std::vector<int32_t>(kBlocks, want)) << c.first << "-" << c.end << " layer " << i;
      EXPECT_EQ(slots, std::vector<int32_t>(kSlots, want)) << c.first << "-" << c.end << " layer " << i;
      st.qsa_layers[static_cast<size_t>(i)].stream_map = {};
    }
    for (void* d : owned) cudaFree(d);
  }
}

// The stages' page-locked RAM: their images and eight times each stage's hand-off rows and copy
// buffers; short of it beside the RAM guard's threshold, the split stays off with the figures.
TEST(PromptStageRam, NeedAndRefusal) {
  const uint64_t gib = uint64_t{1} << 30, mib = uint64_t{1} << 20;
  EXPECT_EQ(q::generate::stage_ram_need(gib, 1, 2, 4, 2048), gib + (2 * 4 * 2048 + 32 * mib) * 8);
  EXPECT_EQ(q::generate::stage_ram_need(0, 2, 4096, 4, 2560), 2 * (uint64_t{4096} * 4 * 2560 + 32 * mib) * 8);
  const uint64_t need = 3 * gib, kept = gib;
  EXPECT_EQ(q::generate::stage_ram_refusal(need + kept - 512 * mib, need, kept),
            "RAM: 3.5 GiB pinnable, it takes 3.0 GiB beside 1.0 GiB kept");
  EXPECT_EQ(q::generate::stage_ram_refusal(need + kept - 1, need, kept).substr(0, 5), "RAM: ");
  EXPECT_EQ(q::generate::stage_ram_refusal(need + kept, need, kept), "");
  EXPECT_EQ(q::generate::stage_ram_refusal(0, need, kept), "") << "an unknown figure refuses nothing";
}

}  // namespace
}  // namespace served_split_cases
}  // namespace trevik::test
