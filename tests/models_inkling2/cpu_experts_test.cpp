// The inkling2 CPU experts' set-up and abort on a model record filled by hand (no pack, no load):
// the geometries and expert types they refuse with their texts, a model without RAM experts that
// makes none, a set-up whose mapped buffers cannot be made, and the abort after a window that left
// a fork unjoined (the error line and the GPU-work-in-flight flag; the clean abort is in
// spill_test).
#include <gtest/gtest.h>

#include <hostcuda/testing.h>

#include <memory>
#include <string>

#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/cpu_features.h"
#include "models/inkling2/cpu_experts.h"
#include "models/inkling2/model.h"
#include "platform/fatal.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/inkling2/inkling2_pack.h"

// A named namespace: this file shares a compile batch with the other tests of the folder.
namespace trevik::models::inkling2::cpu_experts_setup {

// A model record of `layers` layers of Q8_0 experts (the test pack's) with RAM experts.
std::unique_ptr<InklingModel> model_of(int32_t layers) {
  auto m = std::make_unique<InklingModel>();
  InklingGeometry& g = m->pack.geometry;
  g.width = 2304;
  g.block_count = layers;
  g.expert_count = 32;
  g.expert_used = 2;
  g.expert_ff = 128;
  g.gate_softcap = 20.0f;
  g.up_softcap = 20.0f;
  const uint64_t blob = test::inkling2_blob_bytes(test::Inkling2PackSpec{});
  for (int32_t l = 0; l < layers; ++l) g.expert_layout.push_back(ExpertLayoutRow{8, 8, blob * 32 * l, blob});
  m->ram_expert_count = 3;
  m->request.pool_workers = 1;
  return m;
}

TEST(Inkling2CpuExpertsSetUp, RefusalsInTheirWords) {
  testing_support::ScopedCards cards("5090");
  const char* geometry = "the CPU experts do not fit this geometry";
  std::string f32_why;
  {
    kernels::cpu::ActivationFormat f{};
    EXPECT_FALSE(kernels::cpu::check_native_experts(0, 8, 2304, 128, &f, &f32_why, 0.0f));
    ASSERT_FALSE(f32_why.empty());
  }
  struct Case {
    const char* name;
    void (*change)(InklingModel&);
    std::string error;
  } const cases[] = {
      {"width 2048", [](InklingModel& m) { m.pack.geometry.width = 2048; }, geometry},
      {"65 layers",
       [](InklingModel& m) {
         m.pack.geometry.block_count = 65;
         m.pack.geometry.expert_layout.resize(65, m.pack.geometry.expert_layout[0]);
       },
       geometry},
      {"9 experts a row", [](InklingModel& m) { m.pack.geometry.expert_used = 9; }, geometry},
      {"F32 gate and up rows", [](InklingModel& m) { m.pack.geometry.expert_layout[1].gate_up_type = 0; }, f32_why},
      {"a blob one byte short", [](InklingModel& m) { m.pack.geometry.expert_layout[1].blob_bytes -= 1; },
       "an expert's CPU form is larger than its blob"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<InklingModel> m = model_of(2);
    c.change(*m);
    std::string error;
    EXPECT_EQ(CpuExperts::make(*m, error), nullptr) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  // The most the geometry allows: 64 layers, 8 experts a row.
  {
    std::unique_ptr<InklingModel> m = model_of(64);
    m->pack.geometry.expert_used = 8;
    std::string error;
    testing::internal::CaptureStderr();
    std::unique_ptr<CpuExperts> c = CpuExperts::make(*m, error);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(c, nullptr) << error;
    EXPECT_NE(log.find("experts in RAM run on the CPU: 1 pool workers\n"), std::string::npos) << log;
  }
  // Q2_0 gate and up rows have no softcapped rows on an AVX2 processor.
  if (kernels::cpu::cpu_has_avx2()) {
    kernels::cpu::ActivationFormat f{};
    std::string why;
    if (kernels::cpu::check_native_experts(42, 8, 2304, 128, &f, &why, 0.0f)) {
      std::unique_ptr<InklingModel> m = model_of(2);
      m->pack.geometry.expert_layout[1].gate_up_type = 42;
      m->pack.geometry.expert_layout[1].blob_bytes = f.blob_bytes;
      std::string error;
      EXPECT_EQ(CpuExperts::make(*m, error), nullptr);
      EXPECT_EQ(error, "layer 1: Q2_0 gate/up experts have no softcapped CPU rows");
    }
  }
  // No RAM experts: none made, and no error.
  {
    std::unique_ptr<InklingModel> m = model_of(2);
    m->ram_expert_count = 0;
    std::string error = "stale";
    EXPECT_EQ(CpuExperts::make(*m, error), nullptr);
    EXPECT_EQ(error, "");
  }
  // A mapped buffer that cannot be made.
  for (int nth : {1, 3}) {
    std::unique_ptr<InklingModel> m = model_of(2);
    hostcuda::inject_fault(hostcuda::FaultSite::host_alloc, nth);
    std::string error;
    EXPECT_EQ(CpuExperts::make(*m, error), nullptr) << nth;
    hostcuda::clear_faults();
    EXPECT_EQ(error, "cannot set up the CPU experts' buffers") << nth;
  }
}

// A window that closed without joining its fork: the abort cannot vouch for the GPU, so it says
// why and raises the GPU-work-in-flight flag. In a process of its own (the flag stays up).
void unjoined_abort() {
  testing_support::ScopedCards cards("5090");
  std::unique_ptr<InklingModel> m = model_of(2);
  std::string error;
  testing::internal::CaptureStderr();
  std::unique_ptr<CpuExperts> c = CpuExperts::make(*m, error);
  testing::internal::GetCapturedStderr();
  if (c == nullptr) std::_Exit(3);
  if (!c->begin_call()) std::_Exit(4);
  if (c->end_call(0, false) != true) std::_Exit(5);  // a stopped doorbell would answer false
  c->abort();
  if (platform::gpu_busy() == 0) std::_Exit(6);
  if (c->begin_call() || !c->stopped()) std::_Exit(7);
  std::fflush(stderr);
  std::_Exit(0);
}

TEST(Inkling2CpuExpertsSetUp, AbortAfterAnUnjoinedFork) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(unjoined_abort(), testing::ExitedWithCode(0),
              "the CPU experts' doorbell was aborted: GPU completion unconfirmed after [0-9]+ ms \\(a call left a "
              "fork of its windows unjoined\\)");
}

}  // namespace trevik::models::inkling2::cpu_experts_setup
