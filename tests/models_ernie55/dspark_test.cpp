// The ernie55 DSpark drafter on the builder's drafter pack: its load (bytes, slot clamps, pinned
// or pageable experts, refusals, the plan's lines, the second card of a split), the session
// rings' held ranges and stored rows, the draft step's and draft end's control rules, and the
// routed expert staging's groups, hits and promotions.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#include "ernie55_fixture.h"
#include "hostcuda/testing.h"
#include "kernels/cpu/activation_format.h"
#include "model/loaded_model.h"
#include "models/ernie55/adapter.h"
#include "models/ernie55/dspark_impl.h"
#include "models/ernie55/kernels/rope.h"
#include "models/ernie55/model.h"
#include "models/ernie55/session.h"
#include "platform/file.h"
#include "tests/support/device_vector.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/ernie55/dspark_model.h"

namespace trevik::test::dspark_cases {
namespace {

using models::ernie55::Dspark;
using models::ernie55::DsparkBlock;
using models::ernie55::ErnieModel;
using models::ernie55::StageCache;
namespace pg = tools::packgen;

constexpr uint64_t kBlob = 2 * 64 * 32 * 17 + 1024 * 2 * 17;  // one MXFP4 expert of latent 1,024, width 64
constexpr uint64_t kRing = 256 * 512 * 2;

model::LoadRequest drafter_request(const std::string& path, int experts = 3, int slots = 1) {
  model::LoadRequest r;
  r.files = {path};
  r.max_context = 8192;
  r.pool_workers = 2;
  r.spec = 4;
  r.draft_experts = experts;
  r.slots = slots;
  r.gpus.cards.push_back(core::GpuCardEntry{});
  return r;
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

std::vector<uint8_t> device_bytes(const void* p, uint64_t n) {
  std::vector<uint8_t> out(n);
  EXPECT_EQ(cudaMemcpy(out.data(), p, n, cudaMemcpyDeviceToHost), cudaSuccess);
  return out;
}

// The device bytes the drafter must report: tensors with the Q8_0 tails, the stage caches and
// the rings.
uint64_t expected_device_bytes(const Dspark& d, int slots, int sessions) {
  uint64_t total = 0;
  for (const auto& [name, t] : d.impl().tensors) total += t.bytes + (t.type == 8 ? 256 : 0);
  return total + static_cast<uint64_t>(slots) * kBlob + static_cast<uint64_t>(sessions) * kRing;
}

TEST(Ernie55Dspark, LoadBytesAndWeights) {
  testing_support::ScopedCards cards("5090");
  const std::string& path = Ernie55Packs::with_dspark();
  Loaded l = load(drafter_request(path, 3, 2));
  ASSERT_EQ(l.result.code, 0) << l.result.message << "\n" << l.log;
  ErnieModel* m = l.model();
  ASSERT_TRUE(m->dspark);
  Dspark& d = *m->dspark;
  const Dspark::Impl& im = d.impl();
  EXPECT_EQ(d.block_size(), 7);
  EXPECT_EQ(d.stage_count(), 1);
  EXPECT_EQ(d.device(), 0);
  EXPECT_EQ(d.feature_width(), 2048);
  EXPECT_EQ(d.target_index(3), 1);
  EXPECT_EQ(d.target_index(2), -1);
  EXPECT_EQ(d.host_bytes(), 512 * kBlob + 256u * 2048 * 2);
  EXPECT_EQ(d.device_bytes(), expected_device_bytes(d, 3, 2));
  EXPECT_NE(im.experts_pinned, nullptr);  // slots: pinned
  EXPECT_NE(im.promote_stream, nullptr);
  EXPECT_EQ(im.stages[0].slots, 3);
  // Both sessions hold an entry; no third one is left.
  EXPECT_EQ(im.next_session, 2);
  EXPECT_EQ(im.sessions.size(), 2u);
  EXPECT_EQ(m->tier_spec(0).held_host_bytes(), d.host_bytes());
  EXPECT_FALSE(m->tier_spec(1).held_host_bytes);
  EXPECT_NE(l.log.find("trevik ernie55: dspark drafter: 1 stages, block=7, gpu-cache=3/stage, "), std::string::npos)
      << l.log;
  EXPECT_NE(l.log.find("GiB RAM, windows <= 4 (--spec 0: off)"), std::string::npos) << l.log;
  // After the loader: every tensor equals the pack; the projections keep a zero tail.
  std::vector<uint8_t> file;
  const int fd = platform::file_open_read(path);
  for (const auto& [name, t] : m->cfg.dspark.tensors) {
    SCOPED_TRACE(name);
    file.resize(t.bytes);
    ASSERT_TRUE(platform::file_read_exact_at(fd, file.data(), t.bytes, t.offset));
    if (name == "markov_w1.weight") {
      EXPECT_EQ(std::memcmp(im.markov_w1.data(), file.data(), t.bytes), 0);
      continue;
    }
    const auto& dt = im.tensors.at(name);
    const std::vector<uint8_t> got = device_bytes(dt.data, dt.bytes + (dt.type == 8 ? 256 : 0));
    EXPECT_EQ(dt.type, static_cast<int32_t>(t.type));  // the random routers stay F32
    EXPECT_EQ(std::memcmp(got.data(), file.data(), t.bytes), 0);
    if (dt.type == 8) {
      EXPECT_EQ(std::vector<uint8_t>(got.begin() + t.bytes, got.end()), std::vector<uint8_t>(256, 0));
    }
    if (name == "conf_proj.weight") {
      EXPECT_EQ(std::memcmp(im.conf_tail.data(), file.data() + t.bytes - 1024, 1024), 0);
    }
  }
  platform::file_close(fd);
  // A third session finds no entry.
  std::string error;
  EXPECT_EQ(models::ernie55::make_session(*m, error), nullptr);
  EXPECT_EQ(error, "ernie55: more sessions than dspark windows");
  // Teardown of a drafter that never drafted prints no statistics line.
  testing::internal::CaptureStderr();
  l.sessions.sessions.clear();
  l.sessions.model.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("dspark stats"), std::string::npos);
}

// The drafter loaded again on a loaded model, with a plan of its own that is never run.
std::unique_ptr<Dspark> reload(ErnieModel& m, int slots, std::string& error, int sessions = 1) {
  core::LoadPlan plan;
  return Dspark::load(m, 0, plan, sessions, slots, error);
}

TEST(Ernie55Dspark, SlotClampsAndSecondCard) {
  testing_support::ScopedCards cards("5090,5090");
  {
    // The automatic choice: its line and the drafter's line name the same count.
    Loaded l = load(drafter_request(Ernie55Packs::with_dspark(), -1));
    ASSERT_EQ(l.result.code, 0) << l.result.message;
    ErnieModel& m = *l.model();
    const std::string tag = "trevik ernie55: dspark: auto gpu-cache ";
    const size_t at = l.log.find(tag);
    ASSERT_NE(at, std::string::npos) << l.log;
    const int chosen = std::atoi(l.log.c_str() + at + tag.size());
    EXPECT_EQ(m.dspark->impl().stages[0].slots, chosen);
    EXPECT_NE(l.log.find("gpu-cache=" + std::to_string(chosen) + "/stage"), std::string::npos) << l.log;
    std::string error;
    for (const auto& [asked, slots] : {std::pair{-5, 0}, std::pair{600, 512}}) {
      auto d = reload(m, asked, error, 0);
      ASSERT_TRUE(d) << error;
      EXPECT_EQ(d->impl().stages[0].slots, slots);
      EXPECT_EQ(d->impl().sessions.size(), 1u);  // at least one entry
      EXPECT_EQ(d->impl().promote_stream != nullptr, slots > 0);
      EXPECT_EQ(d->impl().experts_pinned != nullptr, slots > 0);
      EXPECT_EQ(d->device_bytes(), expected_device_bytes(*d, slots, 1));
    }
    // Host pinning declined: the experts go to pageable RAM with the warning, and the load goes on
    // with its cache and promote stream.
    hostcuda::inject_fault(hostcuda::FaultSite::host_alloc, 1);
    testing::internal::CaptureStderr();
    auto pageable = reload(m, 2, error);
    const std::string warned = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(pageable) << error;
    EXPECT_EQ(pageable->impl().experts_pinned, nullptr);
    EXPECT_EQ(pageable->impl().experts_pageable.size(), 512 * kBlob);
    EXPECT_EQ(pageable->impl().stages[0].slots, 2);
    EXPECT_NE(pageable->impl().promote_stream, nullptr);
    EXPECT_EQ(pageable->device_bytes(), expected_device_bytes(*pageable, 2, 1));
    EXPECT_NE(warned.find("dspark: 0.0 GiB of draft experts in pageable RAM (host pinning declined)"),
              std::string::npos)
        << warned;
    pageable.reset();
    // A block routes 4 experts a row whatever the main model uses: below 4 used experts the
    // expert-entry buffers keep the room of 4 (the card's memory a drafter takes, measured while
    // it is held, is the same for 2 and 4 used experts and grows for 8).
    const auto taken = [&](int32_t used) {
      const int32_t kept_used = m.cfg.n_expert_used;
      m.cfg.n_expert_used = used;
      size_t before = 0, after = 0, total = 0;
      EXPECT_EQ(cudaMemGetInfo(&before, &total), cudaSuccess);
      auto held = reload(m, 0, error, 1);
      EXPECT_TRUE(held) << error;
      EXPECT_EQ(cudaMemGetInfo(&after, &total), cudaSuccess);
      m.cfg.n_expert_used = kept_used;
      return before - after;
    };
    const size_t two = taken(2), four = taken(4), eight = taken(8);
    EXPECT_EQ(two, four);
    EXPECT_GT(eight, four);
    EXPECT_EQ(m.cfg.dspark_device_bytes(600) - m.cfg.dspark_device_bytes(0), 512 * kBlob);
    EXPECT_EQ(m.cfg.dspark_device_bytes(-1), m.cfg.dspark_device_bytes(0));
    m.cfg.dspark.block_size = 1;
    auto one = reload(m, 0, error);
    ASSERT_TRUE(one) << error;
    EXPECT_EQ(one->block_size(), 1);
    one.reset();
    // Block sizes outside 1..7 (the pack reader lets 8 through, this drafter refuses 0 too).
    for (int block : {0, 8}) {
      m.cfg.dspark.block_size = block;
      EXPECT_FALSE(reload(m, 1, error));
      EXPECT_EQ(error, "ernie55 dspark: unsupported block_size " + std::to_string(block));
    }
  }
  {
    // The cut lands at layer 2 (the first card keeps an expert layer): targets from layer 2 on.
    Ernie55Variant v;
    Ernie55PackSpec spec;
    spec.dspark = true;
    spec.dspark_targets = {3, 2};
    model::LoadRequest r = drafter_request(v.write(spec), 1);
    r.gpus.mode = core::kGpuModeSplit;
    core::GpuCardEntry second;
    second.cuda = 1;
    r.gpus.cards.push_back(second);
    r.gpus.diag_cut = 2;
    Loaded l = load(r);
    ASSERT_EQ(l.result.code, 0) << l.result.message << "\n" << l.log;
    ErnieModel& m = *l.model();
    ASSERT_TRUE(m.dspark);
    EXPECT_EQ(m.dspark->device(), 1);
    EXPECT_EQ(m.dspark->target_index(2), 1);
    EXPECT_NE(l.log.find("GiB GPU 1 + "), std::string::npos) << l.log;
    for (const auto& [name, t] : m.dspark->impl().tensors) {
      cudaPointerAttributes a{};
      ASSERT_EQ(cudaPointerGetAttributes(&a, t.data), cudaSuccess);
      EXPECT_EQ(a.device, 1) << name;
    }
    // Only card 0's tier counts the drafter's host memory.
    EXPECT_TRUE(m.tier_spec(0).held_host_bytes);
    EXPECT_FALSE(m.tier_spec(1).held_host_bytes);
  }
}

TEST(Ernie55Dspark, LoadRefusals) {
  testing_support::ScopedCards cards("5090");
  Loaded l = load(drafter_request(Ernie55Packs::with_dspark(), 0));
  ASSERT_EQ(l.result.code, 0) << l.result.message;
  ErnieModel& m = *l.model();
  const models::ernie55::ErnieDsparkMeta kept = m.cfg.dspark;
  using Meta = models::ernie55::ErnieDsparkMeta;
  const auto retype = [](Meta& d, const char* name, uint32_t type, std::vector<uint64_t> shape, uint64_t bytes) {
    auto& t = d.tensors.at(name);
    t.type = type;
    t.shape = std::move(shape);
    t.bytes = bytes;
  };
  struct Case {
    const char* what;
    std::function<void(Meta&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"markov_w1 in F32",
       [&](Meta& d) {
         retype(d, "markov_w1.weight", 0, {256, 2048}, 256 * 2048 * 4);
       },
       "ernie55 dspark: markov_w1.weight shape/type mismatch"},
      {"markov_w1 of another vocabulary",
       [&](Meta& d) {
         retype(d, "markov_w1.weight", 30, {256, 1024}, 256 * 1024 * 2);
       },
       "ernie55 dspark: markov_w1.weight shape/type mismatch"},
      {"conf_proj one float short", [&](Meta& d) { retype(d, "conf_proj.weight", 0, {1279}, 1279 * 4); },
       "ernie55 dspark: conf_proj.weight shape/type mismatch"},
      {"conf_proj in BF16", [&](Meta& d) { retype(d, "conf_proj.weight", 30, {1280}, 1280 * 2); },
       "ernie55 dspark: conf_proj.weight shape/type mismatch"},
      {"a projection in F16",
       [&](Meta& d) {
         retype(d, "blk.0.attn_kv.weight", 1, {1024, 512}, 1024 * 512 * 2);
       },
       "ernie55 dspark: blk.0.attn_kv.weight shape/type mismatch"},
      {"markov_w2 in BF16",
       [&](Meta& d) {
         retype(d, "markov_w2.weight", 30, {256, 2048}, 256 * 2048 * 2);
       },
       "ernie55 dspark: markov_w2.weight shape/type mismatch"},
      {"a projection of other outputs",
       [&](Meta& d) {
         retype(d, "blk.0.attn_kv.weight", 8, {1024, 256}, 1024 / 32 * 34 * 256);
       },
       "ernie55 dspark: blk.0.attn_kv.weight shape/type mismatch"},
      {"a feature projection of one target's width",
       [&](Meta& d) {
         retype(d, "feature_proj.weight", 8, {1024, 1024}, 1024 / 32 * 34 * 1024);
       },
       "ernie55 dspark: feature_proj.weight shape/type mismatch"},
      {"a projection shorter than its shape",
       [&](Meta& d) {
         retype(d, "blk.0.ffn_down_shexp.weight", 8, {64, 1024}, 64 / 32 * 34 * 1000);
       },
       "ernie55 dspark: blk.0.ffn_down_shexp.weight shape/type mismatch"},
      {"a router for other experts",
       [&](Meta& d) {
         retype(d, "blk.0.ffn_gate_inp.weight", 0, {1024, 512}, 1024 * 512 * 4);
       },
       "ernie55 dspark: blk.0.ffn_gate_inp.weight shape/type mismatch"},
      {"a router in F16",
       [&](Meta& d) {
         retype(d, "blk.0.ffn_gate_inp.weight", 1, {1024, 1024}, 1024 * 1024 * 2);
       },
       "ernie55 dspark: blk.0.ffn_gate_inp.weight shape/type mismatch"},
      {"a markov rank of 100", [](Meta& d) { d.markov_rank = 100; },
       "ernie55 dspark: markov_w2.weight shape/type mismatch"},
      {"an F32 router past the end of the pack",
       [](Meta& d) { d.tensors.at("blk.0.ffn_gate_inp.weight").offset = uint64_t{1} << 40; },
       "failed to read F32 tensor while verifying BF16 representation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.cfg.dspark = kept;
    c.change(m.cfg.dspark);
    std::string error;
    EXPECT_FALSE(reload(m, 2, error));
    EXPECT_EQ(error, c.message);
  }
  m.cfg.dspark = kept;
  // Experts the CPU pool cannot run (a latent width not of whole 32-value blocks): the pool's
  // own reason.
  {
    const int32_t latent = m.cfg.expert_latent_length;
    kernels::cpu::ActivationFormat layout;
    std::string why;
    ASSERT_FALSE(
        kernels::cpu::check_native_experts(39, 39, 1000, m.cfg.expert_ff_length, &layout, &why, 0.0f));
    m.cfg.expert_latent_length = 1000;
    std::string error;
    EXPECT_FALSE(reload(m, 2, error));
    EXPECT_EQ(error, "ernie55 dspark: " + why);
    m.cfg.expert_latent_length = latent;
  }
  // A refused allocation: no drafter, the label and the runtime's text, and every byte the
  // drafter had taken on the card given back. Device allocations: the cache arena first, then
  // the tensors in name order, the rings and the work buffers; host allocations: the pinned
  // experts first (declined, not a failure), then the host work buffers.
  struct Fault {
    hostcuda::FaultSite site;
    int nth;
    std::string message;
  };
  const std::string oom = cudaGetErrorString(cudaErrorMemoryAllocation);
  const std::string first_tensor = m.cfg.dspark.tensors.begin()->first == "markov_w1.weight"
                                       ? std::next(m.cfg.dspark.tensors.begin())->first
                                       : m.cfg.dspark.tensors.begin()->first;
  const Fault faults[] = {
      {hostcuda::FaultSite::device_alloc, 1, "ernie55 dspark: dspark gpu cache: " + oom},
      {hostcuda::FaultSite::device_alloc, 2, "ernie55 dspark: " + first_tensor + ": " + oom},
      {hostcuda::FaultSite::device_alloc, 60, ""},  // a work buffer: its own label
      {hostcuda::FaultSite::host_alloc, 2, ""},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(testing::Message() << "allocation " << f.nth);
    size_t before = 0, after = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&before, &total), cudaSuccess);
    hostcuda::inject_fault(f.site, f.nth);
    std::string error;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(reload(m, 2, error));
    testing::internal::GetCapturedStderr();
    hostcuda::clear_faults();
    ASSERT_EQ(cudaMemGetInfo(&after, &total), cudaSuccess);
    EXPECT_EQ(after, before);
    if (!f.message.empty()) {
      EXPECT_EQ(error, f.message);
    }
    EXPECT_EQ(error.rfind("ernie55 dspark: ", 0), 0u) << error;
    EXPECT_NE(error.find(": " + oom), std::string::npos) << error;
  }
  // Through the plan: a block size of 8 gets past the pack reader and is the plan's failure.
  Ernie55Variant v;
  Ernie55PackSpec spec;
  spec.dspark = true;
  spec.dspark_block = 8;
  Loaded eight = load(drafter_request(v.write(spec)));
  EXPECT_EQ(eight.result.code, 2);
  EXPECT_EQ(eight.result.message, "ernie55 dspark: unsupported block_size 8");
  // Without the section there is no drafter, whatever the request.
  Loaded plain = load(drafter_request(Ernie55Packs::plain()));
  ASSERT_EQ(plain.result.code, 0) << plain.result.message;
  EXPECT_FALSE(plain.model()->dspark);
  std::string error;
  EXPECT_FALSE(reload(*plain.model(), 1, error));
  EXPECT_EQ(error, "ernie55 dspark: pack has no dspark section");
}

// The statistics line's cache part for the drafter's counts: "gpu-cache hit=R% (hits/lookups)".
std::string stats_rate(const Dspark::Impl& im) {
  EXPECT_GT(im.cache_lookups, 0);
  char text[96];
  std::snprintf(text, sizeof text, "gpu-cache hit=%.1f%% (%lld/%lld)",
                100.0 * static_cast<double>(im.cache_hits) / static_cast<double>(im.cache_lookups),
                static_cast<long long>(im.cache_hits), static_cast<long long>(im.cache_lookups));
  return text;
}

TEST(Ernie55Dspark, TwoStagesReadAhead) {
  testing_support::ScopedCards cards("5090");
  Ernie55Variant v;
  Ernie55PackSpec spec;
  spec.dspark = true;
  spec.dspark_layers = 2;
  spec.dspark_block = 4;
  spec.random_cap = 16u << 20;
  // Stage 1's router holds values exact in BF16: it is stored as BF16 and predicts stage 1's
  // experts from stage 0's input.
  pg::TensorSpec router = ernie55_pack_detail::tensor("blk.1.ffn_gate_inp.weight", 0, {1024, 1024});
  router.bytes.assign(1024 * 1024 * 4, 0);
  for (size_t i = 0; i < router.bytes.size(); i += 4) {
    router.bytes[i + 2] = static_cast<uint8_t>(i / 4 * 13);
    router.bytes[i + 3] = static_cast<uint8_t>(0x3b | (i / 4 % 3 == 0 ? 0x80 : 0));
  }
  spec.dspark_tensors = {router};
  for (const auto& [name, values] : {std::pair<const char*, std::vector<float>>{"output_multimax_ranges",
                                                                                {-3.0f, 2.0f, -6.0f, 4.0f}},
                                     {"output_multimax_ts", {0.5f, -0.25f, 0.125f, -0.0625f}}}) {
    pg::TensorSpec t = ernie55_pack_detail::tensor(name, 0, {4});
    t.bytes.resize(16);
    std::memcpy(t.bytes.data(), values.data(), 16);
    spec.tensors.push_back(t);
  }
  model::LoadRequest r = drafter_request(v.write(spec), 0);
  r.pool_workers = 3;
  Loaded l = load(r);
  ASSERT_EQ(l.result.code, 0) << l.result.message;
  Dspark& d = *l.model()->dspark;
  Dspark::Impl& im = d.impl();
  EXPECT_EQ(d.stage_count(), 2);
  EXPECT_EQ(d.block_size(), 4);
  EXPECT_EQ(d.host_bytes(), 2 * 512 * kBlob + 256u * 2048 * 2);
  const auto& gate = im.tensors.at("blk.1.ffn_gate_inp.weight");
  EXPECT_EQ(gate.type, 30);
  EXPECT_EQ(gate.bytes, 1024u * 1024 * 2);
  EXPECT_EQ(im.tensors.at("blk.0.ffn_gate_inp.weight").type, 0);  // random: stays F32 (cuBLAS)
  const std::vector<uint8_t> got = device_bytes(gate.data, gate.bytes);
  for (size_t i = 0; i < 1024 * 1024; i += 4099) {
    ASSERT_EQ(got[2 * i], router.bytes[4 * i + 2]) << i;
    ASSERT_EQ(got[2 * i + 1], router.bytes[4 * i + 3]) << i;
  }
  // A block through both stages: stage 0 reads stage 1's predicted experts ahead (three workers).
  std::string error;
  ASSERT_TRUE(d.draft_begin(0, 11, 0, 9, nullptr, error)) << error;
  EXPECT_EQ(im.pending_rows, 4);
  EXPECT_EQ(im.hint_rows, 0);
  DsparkBlock b;
  ASSERT_TRUE(d.draft_end(b, {}, error)) << error;
  EXPECT_EQ(b.count, 4);
  EXPECT_EQ(im.cache_hits, 0);  // no slots: every group on the pool
  EXPECT_GT(im.cache_lookups, 0);
  // With one active worker nothing is read ahead: the prediction stays unused.
  ASSERT_TRUE(l.model()->tiers[0].tier && l.model()->tiers[0].tier->pool);
  EXPECT_EQ(l.model()->tiers[0].tier->pool->set_active_workers(1), 1);
  ASSERT_TRUE(d.draft_begin(0, 11, 0, 2, nullptr, error)) << error;
  EXPECT_EQ(im.hint_rows, 2);
  ASSERT_TRUE(d.draft_end(b, {}, error)) << error;
  EXPECT_EQ(b.count, 2);
  // No cache: the statistics line's hit rate is 0.0% over the pool's lookups.
  const std::string rate = stats_rate(im);
  EXPECT_EQ(rate.rfind("gpu-cache hit=0.0% (0/", 0), 0u) << rate;
  testing::internal::CaptureStderr();
  l.sessions.sessions.clear();
  l.sessions.model.reset();
  const std::string log = testing::internal::GetCapturedStderr();
  const size_t at = log.find("trevik ernie55: dspark stats: 2 blocks, ");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find(" ms/block, " + rate + "\n", at), std::string::npos) << log;
}

// The drafter pack with every weight random (not only its first 64 KiB).
const std::string& random_pack() {
  static Ernie55Variant v;
  static const std::string path = [] {
    Ernie55PackSpec spec;
    spec.dspark = true;
    spec.random_cap = 16u << 20;
    for (const auto& [name, values] : {std::pair<const char*, std::vector<float>>{"output_multimax_ranges",
                                                                                  {-3.0f, 2.0f, -6.0f, 4.0f}},
                                       {"output_multimax_ts", {0.5f, -0.25f, 0.125f, -0.0625f}}}) {
      pg::TensorSpec t = ernie55_pack_detail::tensor(name, 0, {4});
      t.bytes.resize(16);
      std::memcpy(t.bytes.data(), values.data(), 16);
      spec.tensors.push_back(t);
    }
    return v.write(spec, "random.trevik");
  }();
  return path;
}

std::vector<float> q8_0_rows(const models::ernie55::DsparkTensor& t, int n_in, int n_out) {
  const std::vector<uint8_t> b = device_bytes(t.data, t.bytes);
  std::vector<float> w(static_cast<size_t>(n_in) * n_out);
  for (size_t blk = 0; blk < w.size() / 32; ++blk) {
    uint16_t d = 0;
    std::memcpy(&d, &b[blk * 34], 2);
    for (int k = 0; k < 32; ++k)
      w[blk * 32 + k] = testing_support::half_value(d) * static_cast<float>(static_cast<int8_t>(b[blk * 34 + 2 + k]));
  }
  return w;
}

std::vector<float> floats_of(const models::ernie55::DsparkTensor& t) {
  const std::vector<uint8_t> b = device_bytes(t.data, t.bytes);
  std::vector<float> v(t.bytes / 4);
  std::memcpy(v.data(), b.data(), t.bytes);
  return v;
}

// out = W x (double sums), then the RMS norm with w.
std::vector<double> project_norm(const std::vector<float>& W, const std::vector<double>& x, int n_out,
                                 const std::vector<float>& w) {
  const size_t n_in = x.size();
  std::vector<double> y(static_cast<size_t>(n_out));
  double ss = 0;
  for (int o = 0; o < n_out; ++o) {
    double a = 0;
    for (size_t k = 0; k < n_in; ++k) a += static_cast<double>(W[o * n_in + k]) * x[k];
    y[static_cast<size_t>(o)] = a;
    ss += a * a;
  }
  const double r = 1.0 / std::sqrt(ss / n_out + 1e-6);
  for (int o = 0; o < n_out; ++o) y[static_cast<size_t>(o)] *= r * w[static_cast<size_t>(o)];
  return y;
}

// The rings of both entries: held ranges, stored rows, refusals.
void rings(Dspark& d, Dspark::Impl& im) {
  const int fw = 2048;
  std::vector<float> feat(static_cast<size_t>(300) * fw);
  std::mt19937 rng(93);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (float& x : feat) x = u(rng);
  testing_support::DeviceVector<float> df(feat);
  std::string error;
  const auto held = [&](int s) { return std::pair{im.sessions[s].lo, im.sessions[s].hi}; };
  // No rows: nothing, whatever the entry.
  EXPECT_TRUE(d.window_features(99, 5, 0, df.p, nullptr, error));
  EXPECT_FALSE(d.window_features(2, 0, 1, df.p, nullptr, error));
  EXPECT_EQ(error, "ernie55 dspark: invalid window");
  EXPECT_FALSE(d.window_features(-1, 0, 1, df.p, nullptr, error));
  ASSERT_TRUE(d.window_features(0, 0, 300, df.p, nullptr, error)) << error;
  EXPECT_EQ(held(0), (std::pair<int64_t, int64_t>{44, 300}));
  // Entry 1 takes position 299 alone and position 44 after a reset: each slot holds the row the
  // long hand-off stored there (chunks of 8 and positions taken from the start).
  ASSERT_TRUE(d.window_features(1, 299, 1, df.p + 299 * fw, nullptr, error)) << error;
  EXPECT_EQ(held(1), (std::pair<int64_t, int64_t>{299, 300}));
  cudaDeviceSynchronize();
  const uint64_t row = 512 * 2;
  const auto ring_row = [&](int s, int slot) {
    return device_bytes(static_cast<uint8_t*>(im.sessions[s].rings[0]) + slot * row, row);
  };
  EXPECT_EQ(ring_row(0, 43), ring_row(1, 43));
  d.reset_session(1);
  EXPECT_EQ(held(1), (std::pair<int64_t, int64_t>{0, 0}));
  ASSERT_TRUE(d.window_features(1, 44, 1, df.p + 44 * fw, nullptr, error)) << error;
  EXPECT_EQ(held(1), (std::pair<int64_t, int64_t>{44, 45}));
  cudaDeviceSynchronize();
  EXPECT_EQ(ring_row(0, 44), ring_row(1, 44));
  EXPECT_NE(ring_row(0, 43), ring_row(0, 44));
  // Position 299 against a CPU store in double precision. Tolerance: the activations go through
  // q8_1 twice (about 0.4% of a row's scale each) and the ring keeps fp16.
  {
    const auto Wf = q8_0_rows(im.tensors.at("feature_proj.weight"), fw, 1024);
    const auto Wkv = q8_0_rows(im.tensors.at("blk.0.attn_kv.weight"), 1024, 512);
    std::vector<double> x(feat.begin() + 299 * fw, feat.begin() + 300 * fw);
    const auto y = project_norm(Wf, x, 1024, floats_of(im.tensors.at("feature_norm.weight")));
    auto kv = project_norm(Wkv, y, 512, floats_of(im.tensors.at("blk.0.attn_kv_a_norm.weight")));
    const models::ernie55::RopeTable rope = models::ernie55::rope_table_plain(8000000.0f);
    for (int i = 0; i < 32; ++i) {
      const double a = kv[448 + 2 * i], b = kv[449 + 2 * i], ang = static_cast<double>(rope.theta[i]) * 299.0;
      kv[448 + 2 * i] = a * std::cos(ang) - b * std::sin(ang);
      kv[449 + 2 * i] = b * std::cos(ang) + a * std::sin(ang);
    }
    const std::vector<uint8_t> got = ring_row(0, 43);
    double worst = 0;
    for (int c = 0; c < 512; ++c) {
      uint16_t h = 0;
      std::memcpy(&h, &got[2 * c], 2);
      worst = std::max(worst, std::fabs(testing_support::half_value(h) - kv[c]) / (0.05 + 0.03 * std::fabs(kv[c])));
    }
    EXPECT_LT(worst, 1.0);
  }
  // Gaps restart the range; a start inside keeps lo; rewinds cut or empty it.
  struct Step {
    char op;  // 'f' hand-off, 'w' rewind, 'r' reset
    int64_t a;
    int32_t rows;
    int64_t lo, hi;
  };
  const Step steps[] = {{'r', 0, 0, 0, 0},      {'f', 10, 5, 10, 15},  {'f', 20, 2, 20, 22}, {'f', 22, 3, 20, 25},
                        {'f', 21, 1, 20, 22},   {'w', 21, 0, 20, 21},  {'w', 30, 0, 20, 21}, {'w', 20, 0, 20, 20},
                        {'w', 5, 0, 5, 5},      {'f', 5, 260, 9, 265}, {'r', 0, 0, 0, 0},    {'f', 0, 3, 0, 3}};
  for (const Step& st : steps) {
    SCOPED_TRACE(testing::Message() << st.op << " " << st.a);
    if (st.op == 'f') {
      ASSERT_TRUE(d.window_features(1, st.a, st.rows, df.p, nullptr, error)) << error;
    }
    if (st.op == 'w') d.rewind(1, st.a);
    if (st.op == 'r') d.reset_session(1);
    EXPECT_EQ(held(1), (std::pair<int64_t, int64_t>{st.lo, st.hi}));
  }
  d.rewind(7, 3);  // an entry outside: nothing
  d.reset_session(-1);
  EXPECT_EQ(held(0), (std::pair<int64_t, int64_t>{44, 300}));
  // A missing drafter tensor: false with its name, the range unchanged.
  auto node = im.tensors.extract("blk.0.attn_kv_a_norm.weight");
  EXPECT_FALSE(d.window_features(0, 300, 2, df.p, nullptr, error));
  EXPECT_EQ(error, "ernie55 dspark: missing tensor blk.0.attn_kv_a_norm.weight");
  EXPECT_EQ(held(0), (std::pair<int64_t, int64_t>{44, 300}));
  im.tensors.insert(std::move(node));
}

// The draft step's and draft end's rules; the statistics line at teardown.
void draft_control(Loaded& l, Dspark& d, Dspark::Impl& im) {
  std::string error;
  DsparkBlock b;
  EXPECT_FALSE(d.draft_end(b, {}, error));
  EXPECT_EQ(error, "ernie55 dspark: draft_end without a pending draft_begin");
  EXPECT_FALSE(d.draft_begin(2, 5, 0, 3, nullptr, error));
  EXPECT_EQ(error, "ernie55 dspark: invalid window");
  EXPECT_FALSE(d.draft_begin(0, 2048, 0, 3, nullptr, error));
  EXPECT_EQ(error, "ernie55 dspark: token id out of range");
  EXPECT_EQ(im.pending_rows, 0);
  // n = 20 drafts the whole block of 7; the same block twice gives the same tokens.
  ASSERT_TRUE(d.draft_begin(0, 5, 0, 20, nullptr, error)) << error;
  EXPECT_EQ(im.pending_rows, 7);
  ASSERT_TRUE(d.draft_end(b, {}, error)) << error;
  EXPECT_EQ(b.count, 7);
  for (int i = 0; i < 7; ++i) {
    EXPECT_GE(b.tokens[i], 0);
    EXPECT_LT(b.tokens[i], 2048);
    EXPECT_TRUE(b.conf[i] >= 0.0f && b.conf[i] <= 1.0f) << b.conf[i];
  }
  // The draft end against a CPU model over the block's base logits and hidden confidences: the
  // Markov rows of each previous token, the Q8_0 bias in the kernel's order (bit for bit), the
  // multimax transform and the argmax with its top-2 margin; the confidences in double.
  {
    std::vector<float> base(7 * 2048), hc(7 * 1024);
    cudaMemcpy(base.data(), im.d_base_logits, sizeof(float) * base.size(), cudaMemcpyDeviceToHost);
    cudaMemcpy(hc.data(), im.d_hcout, sizeof(float) * hc.size(), cudaMemcpyDeviceToHost);
    // The heads over the drafter's hidden rows: the hidden confidence bit for bit, the base
    // logits against double sums over the Q8_0 head (tolerance: one q8_1 rounding of the
    // normalised row, about 0.4% of a logit's scale, plus the sums' order).
    const std::vector<float> conf_w = floats_of(im.tensors.at("conf_proj.weight"));
    const std::vector<float> onorm = floats_of(im.tensors.at("output_norm.weight"));
    const auto* head = l.model()->tensor("output.weight");
    ASSERT_EQ(head->type, 8);
    models::ernie55::DsparkTensor head_t;
    head_t.data = head->data;
    head_t.bytes = static_cast<uint64_t>(head->bytes);
    const std::vector<float> W = q8_0_rows(head_t, 1024, 2048);
    for (int i = 0; i < 7; ++i) {
      const float want = testing_support::ernie55::conf_h(conf_w.data(), hc.data() + i * 1024, 1024);
      EXPECT_EQ(0, std::memcmp(&want, &im.h_conf_h[i], 4)) << i;
      if (i != 0 && i != 6) continue;  // the first and the last row's logits
      const std::vector<double> x(hc.begin() + i * 1024, hc.begin() + (i + 1) * 1024);
      std::vector<double> ref(2048);
      double ss = 0, scale = 0, worst = 0;
      for (double v : x) ss += v * v;
      const double r = 1.0 / std::sqrt(ss / 1024 + 1e-6);
      for (int v = 0; v < 2048; ++v) {
        double a = 0;
        for (int k = 0; k < 1024; ++k) a += static_cast<double>(W[v * 1024 + k]) * x[k] * r * onorm[k];
        ref[v] = a;
        scale = std::max(scale, std::fabs(a));
      }
      for (int v = 0; v < 2048; ++v) worst = std::max(worst, std::fabs(ref[v] - base[i * 2048 + v]));
      EXPECT_GT(scale, 0.0);
      EXPECT_LT(worst, 0.01 * scale) << i;
    }
    const auto& w2t = im.tensors.at("markov_w2.weight");
    const std::vector<uint8_t> w2 = device_bytes(w2t.data, w2t.bytes);
    const float ranges[4] = {-3.0f, 2.0f, -6.0f, 4.0f}, ts[4] = {0.5f, -0.25f, 0.125f, -0.0625f};
    int prev = 5;
    for (int i = 0; i < 7; ++i) {
      SCOPED_TRACE(i);
      std::vector<float> me(256);
      for (int k = 0; k < 256; ++k) me[k] = testing_support::bf16_value(im.markov_w1[prev * 256 + k]);
      double z = im.h_conf_h[i];
      for (int k = 0; k < 256; ++k) z += static_cast<double>(me[k]) * im.conf_tail[k];
      EXPECT_NEAR(b.conf[i], 1.0 / (1.0 + std::exp(-z)), 1e-5);
      std::vector<float> bias(2048), row(base.begin() + i * 2048, base.begin() + (i + 1) * 2048);
      for (int v = 0; v < 2048; ++v) bias[v] = testing_support::ernie55::q8_row_dot(w2.data(), v, 256, me.data());
      const std::vector<float> y = testing_support::ernie55::markov_values(row, bias, ranges, ts);
      const int want = testing_support::ernie55::argmax_of(y);
      float second = -INFINITY;
      for (int v = 0; v < 2048; ++v)
        if (v != want && y[v] > second) second = y[v];
      EXPECT_GT(y[want] - second, 0.0f);  // a strict winner
      EXPECT_EQ(b.tokens[i], want);
      prev = want;
    }
  }
  ASSERT_TRUE(d.draft_begin(0, 5, 0, 20, nullptr, error)) << error;
  DsparkBlock again;
  int seen = -1;
  ASSERT_TRUE(d.draft_end(again, [&](const float* conf, int i, int rows) {
    EXPECT_EQ(rows, 7);
    EXPECT_EQ(conf[i], b.conf[i]);
    seen = i;
    return i < 3;  // stop at row 3
  }, error)) << error;
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(again.count, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(again.tokens[i], b.tokens[i]) << i;
  EXPECT_EQ(again.conf[3], b.conf[3]);
  EXPECT_EQ(im.blocks, 2);
  // n = 0 drafts one row; a callback that stops at row 0 still counts the block.
  ASSERT_TRUE(d.draft_begin(1, 7, 40, 0, nullptr, error)) << error;
  EXPECT_EQ(im.pending_rows, 1);
  ASSERT_TRUE(d.draft_end(b, [](const float*, int, int) { return false; }, error));
  EXPECT_EQ(b.count, 0);
  EXPECT_EQ(im.blocks, 3);
  // A pending block of another session is finished before the next one starts.
  ASSERT_TRUE(d.draft_begin(0, 5, 0, 2, nullptr, error));
  ASSERT_TRUE(d.draft_begin(1, 9, 3, 4, nullptr, error));
  EXPECT_EQ(im.blocks, 4);
  EXPECT_EQ(im.pending_session, 1);
  // Resetting the pending block's session drops it.
  d.reset_session(1);
  EXPECT_FALSE(d.draft_end(b, {}, error));
  EXPECT_EQ(error, "ernie55 dspark: draft_end without a pending draft_begin");
  // A pending token outside the vocabulary fails at row 0.
  ASSERT_TRUE(d.draft_begin(0, 5, 0, 2, nullptr, error));
  im.pending_token = -1;
  EXPECT_FALSE(d.draft_end(b, {}, error));
  EXPECT_EQ(error, "ernie55 dspark: markov prev token out of range");
  EXPECT_EQ(b.count, 0);
  EXPECT_EQ(im.pending_rows, 0);
  EXPECT_EQ(im.blocks, 4);
  // The main model's head missing: the step fails with its text and leaves nothing pending. The
  // Markov weights or the main model's multimax tensors missing: the end fails with its text and
  // drops the block. None of them counts a block.
  {
    auto& tensors = l.model()->tensors;
    auto head = tensors.extract("output.weight");
    EXPECT_FALSE(d.draft_begin(0, 5, 0, 0, nullptr, error));
    EXPECT_EQ(error, "ernie55 dspark: main model missing output.weight");
    EXPECT_EQ(im.pending_rows, 0);
    tensors.insert(std::move(head));
    struct Missing {
      const char* name;
      bool drafter;
      const char* message;
    };
    for (const Missing& c :
         {Missing{"markov_w2.weight", true, "ernie55 dspark: missing tensor markov_w2.weight"},
          Missing{"output_multimax_ranges", false, "ernie55 dspark: main model missing multimax tensors"},
          Missing{"output_multimax_ts", false, "ernie55 dspark: main model missing multimax tensors"}}) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(d.draft_begin(0, 5, 0, 0, nullptr, error)) << error;
      if (c.drafter) {
        auto node = im.tensors.extract(c.name);
        EXPECT_FALSE(d.draft_end(b, {}, error));
        im.tensors.insert(std::move(node));
      } else {
        auto node = tensors.extract(c.name);
        EXPECT_FALSE(d.draft_end(b, {}, error));
        tensors.insert(std::move(node));
      }
      EXPECT_EQ(error, c.message);
      EXPECT_EQ(b.count, 0);
      EXPECT_FALSE(d.draft_end(b, {}, error));
      EXPECT_EQ(error, "ernie55 dspark: draft_end without a pending draft_begin");
    }
    EXPECT_EQ(im.blocks, 4);
  }
  // A BF16 output head: the base logits come from the separately normalised row. The head is
  // swapped for BF16 copies of its Q8_0 values. Tolerance: float sums over exact products.
  {
    auto& head = l.model()->tensors.at("output.weight");
    models::ernie55::DsparkTensor q8;
    q8.data = head.data;
    q8.bytes = static_cast<uint64_t>(head.bytes);
    const std::vector<float> W = q8_0_rows(q8, 1024, 2048);
    std::vector<uint16_t> w16(W.size());
    for (size_t i = 0; i < W.size(); ++i) w16[i] = testing_support::bf16_rn(W[i]);
    testing_support::DeviceVector<uint16_t> dw(w16);
    const auto kept_head = head;
    head.data = dw.p;
    head.type = 30;
    head.bytes = static_cast<int64_t>(w16.size() * 2);
    ASSERT_TRUE(d.draft_begin(0, 5, 0, 1, nullptr, error)) << error;
    ASSERT_TRUE(d.draft_end(b, {}, error)) << error;
    head = kept_head;
    std::vector<float> hc(1024), base(2048);
    cudaMemcpy(hc.data(), im.d_hcout, sizeof(float) * 1024, cudaMemcpyDeviceToHost);
    cudaMemcpy(base.data(), im.d_base_logits, sizeof(float) * 2048, cudaMemcpyDeviceToHost);
    const std::vector<float> onorm = floats_of(im.tensors.at("output_norm.weight"));
    double ss = 0, scale = 0, worst = 0;
    for (float v : hc) ss += static_cast<double>(v) * v;
    const double r = 1.0 / std::sqrt(ss / 1024 + 1e-6);
    for (int v = 0; v < 2048; ++v) {
      double a = 0;
      for (int k = 0; k < 1024; ++k)
        a += static_cast<double>(testing_support::bf16_value(w16[v * 1024 + k])) * hc[k] * r * onorm[k];
      scale = std::max(scale, std::fabs(a));
      worst = std::max(worst, std::fabs(a - base[v]));
    }
    EXPECT_GT(scale, 0.0);
    EXPECT_LT(worst, 1e-4 * scale);
  }
  // The statistics line at teardown: the blocks, and the cache's hit rate over its lookups.
  const std::string rate = stats_rate(im);
  testing::internal::CaptureStderr();
  l.sessions.sessions.clear();
  l.sessions.model.reset();
  const std::string log = testing::internal::GetCapturedStderr();
  const size_t at = log.find("trevik ernie55: dspark stats: 5 blocks, ");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find(" ms/block, " + rate, at), std::string::npos) << log;
}

// Random MXFP4 experts in the host copy: small scales, random values.
void random_experts(Dspark::Impl& im, int stage, int first, int count, uint32_t seed) {
  std::mt19937 rng(seed);
  uint8_t* base = static_cast<uint8_t*>(im.experts_pinned) + stage * im.d.stage_stride;
  for (int e = first; e < first + count; ++e) {
    uint8_t* blob = base + static_cast<uint64_t>(e) * im.d.blob_bytes;
    for (uint64_t b = 0; b < kBlob / 17; ++b) {
      blob[17 * b] = static_cast<uint8_t>(118 + rng() % 4);
      for (int k = 1; k < 17; ++k) blob[17 * b + k] = static_cast<uint8_t>(rng());
    }
  }
}

// Groups, hits and promotions of stage 0 on a cache of 3 slots that has not been used yet.
void staging(Dspark& d, Dspark::Impl& im) {
  ASSERT_EQ(im.cache_lookups, 0);
  ASSERT_NE(im.experts_pinned, nullptr);
  random_experts(im, 0, 5, 7, 94);
  const int L = 2, LAT = 1024;
  std::mt19937 rng(95);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int i = 0; i < L * LAT; ++i) im.h_x_lat[i] = u(rng);
  cudaMemcpy(im.d_x_lat, im.h_x_lat, sizeof(float) * L * LAT, cudaMemcpyHostToDevice);
  const int32_t ids[8] = {5, 6, 7, 8, 5, 9, 10, 11};
  std::string error;
  const auto run = [&](const int32_t* routed) {
    std::memcpy(im.h_exp_ids, routed, sizeof(int32_t) * 4 * L);
    cudaEventRecord(im.ids_ev, im.stream);
    cudaMemset(im.d_exp_out, 0, sizeof(float) * 4 * L * LAT);
    const bool ok = d.stage_experts(0, L, error);
    cudaDeviceSynchronize();
    std::vector<float> out(4 * L * LAT);
    cudaMemcpy(out.data(), im.d_exp_out, sizeof(float) * out.size(), cudaMemcpyDeviceToHost);
    return std::pair{ok, out};
  };
  const StageCache& c = im.stages[0];
  // First call: seven groups (expert 5 twice), all on the pool, nothing promoted.
  const auto [ok_a, cpu] = run(ids);
  ASSERT_TRUE(ok_a) << error;
  EXPECT_EQ(im.cache_lookups, 7);
  EXPECT_EQ(im.cache_hits, 0);
  EXPECT_EQ(c.expert_in, (std::vector<int32_t>{-1, -1, -1}));
  EXPECT_EQ(c.misses[5], 1);
  double scale = 0;
  for (float v : cpu) scale = std::max(scale, static_cast<double>(std::fabs(v)));
  ASSERT_GT(scale, 0.0);
  // Expert 5's rows of both tokens differ (different inputs).
  EXPECT_NE(std::vector<float>(cpu.begin(), cpu.begin() + LAT), std::vector<float>(cpu.begin() + 4 * LAT, cpu.begin() + 5 * LAT));
  // Second miss: the first two experts that missed twice are promoted, no more.
  ASSERT_TRUE(run(ids).first) << error;
  EXPECT_EQ(c.expert_in, (std::vector<int32_t>{5, 6, -1}));
  EXPECT_EQ(c.slot_of[5], 0);
  EXPECT_EQ(c.slot_of[7], -1);
  EXPECT_EQ(c.misses[7], 2);
  // Third call: 5 and 6 run on the card and agree with the pool; 7 fills the free slot and 8
  // replaces the least recently used (5, hit before 6 in this call).
  const auto [ok_c, mixed] = run(ids);
  ASSERT_TRUE(ok_c) << error;
  EXPECT_EQ(im.cache_hits, 2);
  EXPECT_EQ(im.cache_lookups, 21);
  EXPECT_EQ(c.expert_in, (std::vector<int32_t>{8, 6, 7}));
  EXPECT_EQ(c.slot_of[5], -1);
  // Tolerance: the card and the pool quantise the latent and hidden rows in their own formats.
  double worst = 0;
  for (size_t i = 0; i < cpu.size(); ++i) worst = std::max(worst, std::fabs(static_cast<double>(cpu[i]) - mixed[i]));
  EXPECT_LT(worst, 0.02 * scale) << "scale " << scale;
  // Pool-only pairs are the pool's rows exactly.
  for (int p : {2, 3, 5, 6, 7})
    EXPECT_EQ(std::vector<float>(cpu.begin() + p * LAT, cpu.begin() + (p + 1) * LAT),
              std::vector<float>(mixed.begin() + p * LAT, mixed.begin() + (p + 1) * LAT)) << p;
  // Ids outside the experts fail before anything is counted or launched.
  for (int32_t bad : {-1, 512}) {
    int32_t b[8] = {5, 6, 7, 8, 9, 10, 11, bad};
    const int64_t lookups = im.cache_lookups;
    const auto [ok, out] = run(b);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "ernie55 dspark: routed expert id out of range");
    EXPECT_EQ(im.cache_lookups, lookups);
    // Nothing ran: the cleared outputs stay cleared (6, 7 and 8 are on the card).
    EXPECT_EQ(out, std::vector<float>(out.size(), 0.0f));
  }
  // Without a CPU expert pool the stage fails before anything is counted.
  ErnieModel& model = *im.model;
  ASSERT_TRUE(model.tiers[0].tier);
  auto tier_pool = std::move(model.tiers[0].tier->pool);
  auto cpu_pool = std::move(model.cpu_pool);
  const int64_t lookups = im.cache_lookups;
  const auto [no_pool, untouched] = run(ids);
  EXPECT_FALSE(no_pool);
  EXPECT_EQ(error, "ernie55 dspark: CPU expert pool not ready");
  EXPECT_EQ(untouched, std::vector<float>(untouched.size(), 0.0f));
  EXPECT_EQ(im.cache_lookups, lookups);
  model.tiers[0].tier->pool = std::move(tier_pool);
  model.cpu_pool = std::move(cpu_pool);
  ASSERT_TRUE(run(ids).first) << error;
}

// One load of the random drafter for the staging, the rings and the draft rules (in that order:
// the staging needs an unused cache).
TEST(Ernie55Dspark, StagingRingsAndDrafts) {
  testing_support::ScopedCards cards("5090");
  Loaded l = load(drafter_request(random_pack(), 3, 2));
  ASSERT_EQ(l.result.code, 0) << l.result.message;
  Dspark& d = *l.model()->dspark;
  {
    SCOPED_TRACE("staging");
    staging(d, d.impl());
  }
  {
    SCOPED_TRACE("rings");
    rings(d, d.impl());
  }
  SCOPED_TRACE("drafts");
  draft_control(l, d, d.impl());
}

TEST(Ernie55Dspark, HintListOrder) {
  struct Case {
    std::vector<int32_t> ids;  // rows x 8
    std::vector<int32_t> want;
  };
  const auto row = [](std::vector<int32_t> r) { return r; };
  std::vector<int32_t> two = row({1, 2, 3, 4, 5, 6, 7, 8});
  const std::vector<int32_t> second = {9, 2, 10, 11, 12, 13, 14, 15};
  two.insert(two.end(), second.begin(), second.end());
  const Case cases[] = {
      {two, {1, 9, 2, 3, 10, 4}},                             // column first, 2 listed once, six at most
      {{-1, 512, 3, 3, 7, 700, 8, 9}, {3, 7, 8, 9}},          // ids outside the experts are skipped
      {{4, 4, 4, 4, 4, 4, 4, 4}, {4}},
  };
  for (const Case& c : cases) {
    int32_t out[6] = {};
    const int32_t n = models::ernie55::dspark_hint_list(c.ids.data(), static_cast<int32_t>(c.ids.size() / 8), 512, out);
    EXPECT_EQ(std::vector<int32_t>(out, out + n), c.want);
  }
}

}  // namespace
}  // namespace trevik::test::dspark_cases
