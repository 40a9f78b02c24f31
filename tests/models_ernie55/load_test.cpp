// The ernie55 load through the shared driver on emulated cards: the dense weights on their
// cards in the plan's forms with zero read-past tails, the context and its refusals, the layer
// split over two cards, the expert tiers of every card, and the teardown.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cstring>

#include "ernie55_fixture.h"
#include "model/loaded_model.h"
#include "models/ernie55/adapter.h"
#include "models/ernie55/model.h"
#include "pack/tensor_bytes.h"
#include "prefill/mmq/mmq.h"
#include "tests/support/emulated_cards.h"

namespace trevik::test {
namespace {

using models::ernie55::ErnieModel;
namespace pg = tools::packgen;

model::LoadRequest request_for(const std::string& path) {
  model::LoadRequest r;
  r.files = {path};
  r.max_context = 8192;
  r.pool_workers = 2;
  r.gpus.cards.push_back(core::GpuCardEntry{});
  return r;
}

core::GpuCards split_cards(int second_cuda, int cut = 0) {
  core::GpuCards c;
  c.mode = core::kGpuModeSplit;
  for (int cuda : {0, second_cuda}) {
    core::GpuCardEntry e;
    e.cuda = cuda;
    c.cards.push_back(e);
  }
  c.diag_cut = cut;
  return c;
}

size_t device_used(int device) {
  cudaSetDevice(device);
  size_t free = 0, total = 0;
  cudaMemGetInfo(&free, &total);
  cudaSetDevice(0);
  return total - free;
}

std::vector<uint8_t> device_bytes(const void* p, uint64_t n) {
  std::vector<uint8_t> out(n);
  EXPECT_EQ(cudaMemcpy(out.data(), p, n, cudaMemcpyDeviceToHost), cudaSuccess);
  return out;
}

struct Loaded {
  model::LoadedSessions sessions;
  model::Result result;
  std::string log;
  ErnieModel* model() { return dynamic_cast<ErnieModel*>(sessions.model.get()); }
};

Loaded load(const model::LoadRequest& r) {
  Loaded out;
  testing::internal::CaptureStderr();
  out.result = models::ernie55::Adapter().start_model(r, out.sessions);
  out.log = testing::internal::GetCapturedStderr();
  return out;
}

TEST(Ernie55Load, OneCard) {
  testing_support::ScopedCards cards("5090");
  const size_t before = device_used(0);
  const std::string& path = Ernie55Packs::plain();
  {
    Loaded l = load(request_for(path));
    ASSERT_EQ(l.result.code, 0) << l.result.message << "\n" << l.log;
    ErnieModel* m = l.model();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(l.sessions.sessions.size(), 1u);
    EXPECT_EQ(m->max_context(), 8192);
    EXPECT_EQ(m->info().layers, 4);
    EXPECT_NE(l.log.find("trevik ernie55: 16 dense tensors ("), std::string::npos) << l.log;
    EXPECT_NE(l.log.find("on GPU 0), ctx=8192, kv=fp8, 2 HCA + 2 MLA-DSA"), std::string::npos) << l.log;
    // Every placed tensor holds the pack's bytes in the plan's form; the head became Q8_0, the
    // router exact in BF16 became BF16 and the random router stayed F32.
    EXPECT_EQ(m->tensors.count("token_embd.weight"), 0u);
    const auto& head = m->tensors.at("output.weight");
    EXPECT_EQ(head.type, 8);
    EXPECT_EQ(head.bytes, 1024 * 2048 / 32 * 34);
    EXPECT_EQ(m->tensors.at("blk.1.ffn_gate_inp.weight").type, 30);
    EXPECT_EQ(m->tensors.at("blk.1.ffn_gate_inp.weight").bytes, 1024 * 1024 * 2);
    EXPECT_EQ(m->tensors.at("blk.2.ffn_gate_inp.weight").type, 0);
    std::vector<uint8_t> file(4 << 20);
    const int fd = platform::file_open_read(path);
    for (const auto& [name, t] : m->cfg.tensors) {
      if (name == "token_embd.weight") continue;
      SCOPED_TRACE(name);
      const auto& d = m->tensors.at(name);
      EXPECT_EQ(d.card, 0);
      ASSERT_TRUE(platform::file_read_exact_at(fd, file.data(), t.bytes, t.offset));
      const std::vector<uint8_t> got = device_bytes(d.data, static_cast<uint64_t>(d.bytes));
      if (static_cast<uint32_t>(d.type) == t.type) {
        EXPECT_EQ(std::memcmp(got.data(), file.data(), t.bytes), 0);
      } else if (d.type == 30) {
        for (uint64_t i = 0; i < t.bytes / 4; i += 997)
          ASSERT_EQ(std::memcmp(got.data() + 2 * i, file.data() + 4 * i + 2, 2), 0) << i;
      }
      // The read-past tail of an MMQ weight is zero.
      if (prefill::mmq::covers(d.type)) {
        const int64_t tail = prefill::mmq::row_pad_bytes(d.type, d.shape[0]);
        const std::vector<uint8_t> zeros(static_cast<size_t>(tail), 0);
        EXPECT_EQ(device_bytes(static_cast<const uint8_t*>(d.data) + d.bytes, static_cast<uint64_t>(tail)), zeros);
      }
    }
    platform::file_close(fd);
    // The token table stays mapped and gives rows of the pack.
    std::vector<float> row(1024);
    ASSERT_TRUE(m->embedding_row(2047, row.data()));
    EXPECT_FALSE(m->embedding_row(2048, row.data()));
    ASSERT_NE(m->tiers[0].tier, nullptr);
    EXPECT_EQ(m->tiers[1].tier, nullptr);
    EXPECT_NE(m->tiers[0].h_x, nullptr);
    EXPECT_EQ(l.sessions.sessions[0]->decode_window({}).message, "ernie55: decode_window n_tokens out of range");
  }
  // Teardown frees what the load took.
  EXPECT_EQ(device_used(0), before);
}

TEST(Ernie55Load, TwoCardsSplit) {
  testing_support::ScopedCards cards("5090,5090");
  const size_t before0 = device_used(0), before1 = device_used(1);
  {
    model::LoadRequest r = request_for(Ernie55Packs::plain());
    r.gpus = split_cards(1, 2);
    Loaded l = load(r);
    ASSERT_EQ(l.result.code, 0) << l.result.message << "\n" << l.log;
    ErnieModel* m = l.model();
    EXPECT_EQ(m->split_cut, 2);
    EXPECT_EQ(m->second_device, 1);
    EXPECT_NE(l.log.find("layer split: layers 0..1 on CUDA0, 2..3 with the head on CUDA1"), std::string::npos) << l.log;
    EXPECT_EQ(m->tensors.at("blk.1.attn_norm.weight").card, 0);
    EXPECT_EQ(m->tensors.at("blk.2.attn_norm.weight").card, 1);
    EXPECT_EQ(m->tensors.at("output.weight").card, 1);
    EXPECT_EQ(m->tensors.at("output_norm.weight").card, 1);
    ASSERT_NE(m->tiers[0].tier, nullptr);
    ASSERT_NE(m->tiers[1].tier, nullptr);
    EXPECT_EQ(m->tiers[0].tier->spec.layers, 1);
    EXPECT_EQ(m->tiers[1].tier->spec.layers, 2);
    EXPECT_EQ(m->tiers[0].tier->spec.pool, m->tiers[1].tier->spec.pool);
    EXPECT_EQ(m->peer_hooks(), nullptr);
    EXPECT_EQ(m->card_text(1).rfind("layers 2-3, with their experts and caches (", 0), 0u) << m->card_text(1);
  }
  EXPECT_EQ(device_used(0), before0);
  EXPECT_EQ(device_used(1), before1);
}

TEST(Ernie55Load, Refusals) {
  testing_support::ScopedCards cards("5090");
  Ernie55Variant v;
  struct Case {
    const char* what;
    std::function<void(Ernie55PackSpec&)> pack;
    std::function<void(model::LoadRequest&)> req;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"FP16 in capitals", nullptr, [](model::LoadRequest& r) { r.kv = "FP16"; },
       "ernie55: unsupported --kv 'FP16' (use fp8 or fp16)"},
      {"context too short", nullptr, [](model::LoadRequest& r) { r.max_context = 1000; },
       "ernie55: --max-context 1000 out of range [1024, 65536]"},
      {"a token table of three dimensions", [](Ernie55PackSpec& s) {
         s.tensors.push_back(ernie55_pack_detail::tensor("token_embd.weight", 30, {1024, 2048, 1}));
       }, nullptr, "ernie55: token_embd.weight is not BF16 [n_embd][vocab]"},
      {"a token table of another width", [](Ernie55PackSpec& s) {
         s.tensors.push_back(ernie55_pack_detail::tensor("token_embd.weight", 30, {512, 2048}));
       }, nullptr, "ernie55: token_embd.weight is not BF16 [n_embd][vocab]"},
      {"a token table short of the vocabulary", [](Ernie55PackSpec& s) {
         s.tensors.push_back(ernie55_pack_detail::tensor("token_embd.weight", 30, {1024, 2000}));
       }, nullptr, "ernie55: token_embd.weight holds 2000 rows, fewer than the 2048 tokens of the vocabulary"},
      {"bytes unlike the type and shape", [](Ernie55PackSpec& s) {
         pg::TensorSpec t = ernie55_pack_detail::tensor("blk.0.attn_norm.weight", 0, {1024});
         t.byte_size = 2048;
         s.tensors.push_back(t);
       }, nullptr, "ernie55: blk.0.attn_norm.weight: 2048 bytes where its type and shape make 4096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ernie55PackSpec spec;
    if (c.pack) c.pack(spec);
    model::LoadRequest r = request_for(c.pack ? v.write(spec) : Ernie55Packs::plain());
    if (c.req) c.req(r);
    Loaded l = load(r);
    EXPECT_EQ(l.result.code, 2);
    EXPECT_EQ(l.result.message, c.message);
  }
  EXPECT_EQ(load(request_for(v.path("none.trevik"))).result.message.rfind("ernie55: ", 0), 0u);
}

// The cards a load may meet: two without peer access, one card taken twice (the diagnostic
// same-card split), an integrated card; three sessions on one card.
TEST(Ernie55Load, CardKinds) {
  struct Case {
    const char* what;
    const char* cards;
    std::function<void(model::LoadRequest&)> req;
    int sessions;
    int second_cuda;  // -1: no split
  };
  const std::vector<Case> cases = {
      {"two cards without peer access", "5090,5090:nopeer", [](model::LoadRequest& r) { r.gpus = split_cards(1, 2); },
       1, 1},
      {"one card twice", "5090", [](model::LoadRequest& r) {
         r.gpus = split_cards(0, 2);
         r.gpus.diag_same = true;
       }, 1, 0},
      {"an integrated card", "5090:integrated", nullptr, 1, -1},
      {"three sessions", "5090", [](model::LoadRequest& r) { r.slots = 3; }, 3, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::ScopedCards cards(c.cards);
    model::LoadRequest r = request_for(Ernie55Packs::plain());
    if (c.req) c.req(r);
    Loaded l = load(r);
    ASSERT_EQ(l.result.code, 0) << l.result.message << "\n" << l.log;
    EXPECT_EQ(l.sessions.sessions.size(), static_cast<size_t>(c.sessions));
    ErnieModel* m = l.model();
    EXPECT_EQ(m->split_cut, c.second_cuda < 0 ? 0 : 2);
    EXPECT_EQ(m->second_device, c.second_cuda);
    EXPECT_NE(m->tiers[0].tier, nullptr);
    EXPECT_EQ(m->tiers[1].tier != nullptr, c.second_cuda >= 0);
    // Every session's cells go to and come back from its caches.
    for (auto& s : l.sessions.sessions) {
      std::vector<model::KvCells> cells;
      ASSERT_EQ(s->read_cells(cells, 16).code, 0);
      EXPECT_EQ(s->write_cells(cells, 16).code, 0);
    }
  }
}

// gpu-mode peer: one tier on the main card whose experts may also live on the second card; the
// model's peer hooks are the tier's and tell what each card holds.
TEST(Ernie55Load, PeerMode) {
  testing_support::ScopedCards cards("5090,5090");
  model::LoadRequest r = request_for(Ernie55Packs::plain());
  r.gpus = split_cards(1);
  r.gpus.mode = core::kGpuModePeer;
  Loaded l = load(r);
  ASSERT_EQ(l.result.code, 0) << l.result.message << "\n" << l.log;
  ErnieModel* m = l.model();
  EXPECT_EQ(m->split_cut, 0);
  ASSERT_NE(m->peer_hooks(), nullptr);
  EXPECT_EQ(m->tiers[1].tier, nullptr);
  EXPECT_EQ(m->card_text(-1), "");
  EXPECT_EQ(m->card_text(0).rfind("dense, KV, ", 0), 0u) << m->card_text(0);
  EXPECT_EQ(m->card_text(1), "1536 experts, layers 0-2");
}

// The spare memory of two distinct cards is spread over the MoE layers as expert-cache shares,
// capped by each layer's experts; one card taken twice or an explicit cut gets none.
TEST(Ernie55Split, ExpertCacheShares) {
  testing_support::ScopedCards cards("5090,5090");
  ErnieModel m;
  std::string error;
  ASSERT_TRUE(models::ernie55::read_pack(Ernie55Packs::plain(), m.cfg, error)) << error;
  model::LoadRequest r = request_for(Ernie55Packs::plain());
  m.planning_request = &r;
  const model::SplitSpec shared = m.split_spec(split_cards(1));
  const model::SplitSpec cut = m.split_spec(split_cards(1, 2));
  const model::SplitSpec same = m.split_spec(split_cards(0));
  ASSERT_EQ(shared.layer_bytes.size(), 4u);
  EXPECT_EQ(shared.layer_bytes[0], cut.layer_bytes[0]);
  for (int l = 1; l < 4; ++l) {
    EXPECT_EQ(shared.layer_bytes[l] - cut.layer_bytes[l], 512u * 104448) << l;
    EXPECT_EQ(same.layer_bytes[l], cut.layer_bytes[l]) << l;
  }
  // The fixed bytes: 1 GiB, and the head (output and its norm, not the token table) with 1 GiB.
  EXPECT_EQ(shared.card_fixed[0], 1073741824u);
  EXPECT_EQ(shared.card_fixed[1], 1073741824u + 1024 * 2048 / 32 * 34 + 1024 * 4);
  EXPECT_EQ(shared.card_free.size(), 2u);
  EXPECT_GT(shared.card_free[1], 0u);
}

// A card too small for the expert tier fails the load with the tier's words after one prefix,
// and gives back what the load took.
TEST(Ernie55Load, CardTooSmallForTheTier) {
  testing_support::ScopedCards cards("5090:400m");
  const size_t before = device_used(0);
  {
    Loaded l = load(request_for(Ernie55Packs::plain()));
    EXPECT_EQ(l.result.code, 2);
    EXPECT_EQ(l.result.message, "ernie55: not enough device memory for the expert tier");
  }
  EXPECT_EQ(device_used(0), before);
}

// The drafter's experts per stage from the spare memory of its card after the caches and 1 GiB.
TEST(Ernie55Load, AutoDrafterExperts) {
  for (auto [memory, want] : {std::pair{"5090:24g", 32}, {"5090:20g", 0}, {"5090:80g", 96}, {"5090:60g", 64}}) {
    SCOPED_TRACE(memory);
    testing_support::ScopedCards cards(memory);
    ErnieModel m;
    std::string error;
    ASSERT_TRUE(models::ernie55::read_pack(Ernie55Packs::plain(), m.cfg, error)) << error;
    testing::internal::CaptureStderr();
    EXPECT_EQ(models::ernie55::auto_drafter_experts(m, request_for(Ernie55Packs::plain())), want);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("trevik ernie55: dspark: auto gpu-cache " + std::to_string(want) + " experts/stage ("),
              std::string::npos)
        << log;
  }
}

}  // namespace
}  // namespace trevik::test
