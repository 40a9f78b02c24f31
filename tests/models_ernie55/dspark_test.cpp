// The ernie55 DSpark drafter on the builder's drafter pack: its load (bytes, slot clamps, pinned
// or pageable experts, refusals, the plan's lines, the second card of a split), the session
// rings' held ranges and stored rows, the draft step's and draft end's control rules, and the
// routed expert staging's groups, hits and promotions.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cstring>
#include <functional>

#include "ernie55_fixture.h"
#include "model/loaded_model.h"
#include "models/ernie55/adapter.h"
#include "models/ernie55/dspark_impl.h"
#include "models/ernie55/model.h"
#include "models/ernie55/session.h"
#include "platform/file.h"
#include "tests/support/emulated_cards.h"

namespace trevik::test::dspark_cases {
namespace {

using models::ernie55::Dspark;
using models::ernie55::DsparkBlock;
using models::ernie55::ErnieModel;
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
    Loaded l = load(drafter_request(Ernie55Packs::with_dspark(), 0));
    ASSERT_EQ(l.result.code, 0) << l.result.message;
    ErnieModel& m = *l.model();
    EXPECT_EQ(m.dspark->impl().experts_pinned, nullptr);  // no slots: pageable, no promote stream
    EXPECT_EQ(m.dspark->impl().promote_stream, nullptr);
    std::string error;
    for (const auto& [asked, slots] : {std::pair{-5, 0}, std::pair{600, 512}}) {
      auto d = reload(m, asked, error, 0);
      ASSERT_TRUE(d) << error;
      EXPECT_EQ(d->impl().stages[0].slots, slots);
      EXPECT_EQ(d->impl().sessions.size(), 1u);  // at least one entry
      EXPECT_EQ(d->impl().promote_stream != nullptr, slots > 0);
      EXPECT_EQ(d->device_bytes(), expected_device_bytes(*d, slots, 1));
    }
    EXPECT_EQ(m.cfg.dspark_device_bytes(600) - m.cfg.dspark_device_bytes(0), 512 * kBlob);
    EXPECT_EQ(m.cfg.dspark_device_bytes(-1), m.cfg.dspark_device_bytes(0));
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
      {"markov_w1 in F32", [&](Meta& d) { retype(d, "markov_w1.weight", 0, {256, 2048}, 256 * 2048 * 4); },
       "ernie55 dspark: markov_w1.weight shape/type mismatch"},
      {"markov_w1 of another vocabulary",
       [&](Meta& d) { retype(d, "markov_w1.weight", 30, {256, 1024}, 256 * 1024 * 2); },
       "ernie55 dspark: markov_w1.weight shape/type mismatch"},
      {"conf_proj one float short", [&](Meta& d) { retype(d, "conf_proj.weight", 0, {1279}, 1279 * 4); },
       "ernie55 dspark: conf_proj.weight shape/type mismatch"},
      {"conf_proj in BF16", [&](Meta& d) { retype(d, "conf_proj.weight", 30, {1280}, 1280 * 2); },
       "ernie55 dspark: conf_proj.weight shape/type mismatch"},
      {"a projection in F16", [&](Meta& d) { retype(d, "blk.0.attn_kv.weight", 1, {1024, 512}, 1024 * 512 * 2); },
       "ernie55 dspark: blk.0.attn_kv.weight shape/type mismatch"},
      {"markov_w2 in BF16", [&](Meta& d) { retype(d, "markov_w2.weight", 30, {256, 2048}, 256 * 2048 * 2); },
       "ernie55 dspark: markov_w2.weight shape/type mismatch"},
      {"a router in F16",
       [&](Meta& d) { retype(d, "blk.0.ffn_gate_inp.weight", 1, {1024, 1024}, 1024 * 1024 * 2); },
       "ernie55 dspark: blk.0.ffn_gate_inp.weight shape/type mismatch"},
      {"a markov rank of 100", [](Meta& d) { d.markov_rank = 100; },
       "ernie55 dspark: markov_w2.weight shape/type mismatch"},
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

TEST(Ernie55Dspark, BlockOfOneAndBf16Router) {
  testing_support::ScopedCards cards("5090");
  Ernie55Variant v;
  Ernie55PackSpec spec;
  spec.dspark = true;
  spec.dspark_block = 1;
  // A router whose values are exact in BF16 is stored as BF16.
  pg::TensorSpec router = ernie55_pack_detail::tensor("blk.0.ffn_gate_inp.weight", 0, {1024, 1024});
  router.bytes.assign(1024 * 1024 * 4, 0);
  for (size_t i = 0; i < router.bytes.size(); i += 4) {
    router.bytes[i + 2] = static_cast<uint8_t>(i / 4 * 13);
    router.bytes[i + 3] = 0x3b;
  }
  spec.dspark_tensors = {router};
  Loaded l = load(drafter_request(v.write(spec)));
  ASSERT_EQ(l.result.code, 0) << l.result.message;
  const Dspark& d = *l.model()->dspark;
  EXPECT_EQ(d.block_size(), 1);
  const auto& r = d.impl().tensors.at("blk.0.ffn_gate_inp.weight");
  EXPECT_EQ(r.type, 30);
  EXPECT_EQ(r.bytes, 1024u * 1024 * 2);
  const std::vector<uint8_t> got = device_bytes(r.data, r.bytes);
  for (size_t i = 0; i < 1024 * 1024; i += 4099) {
    ASSERT_EQ(got[2 * i], router.bytes[4 * i + 2]) << i;
    ASSERT_EQ(got[2 * i + 1], router.bytes[4 * i + 3]) << i;
  }
}

}  // namespace
}  // namespace trevik::test::dspark_cases
