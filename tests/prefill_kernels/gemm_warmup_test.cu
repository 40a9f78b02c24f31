// A card's preparation for the prompt path (Gemm::create_handle) warms cuBLAS up with the prompt
// path's product shapes at the widths the card's free memory allows, in one block it frees again.
// Followed through the stand-in's record of cuBLAS calls with the products skipped (run, they
// would take minutes). Host flavour only.
#include <gtest/gtest.h>

#if TREVIK_FLAVOUR_HOST

#include <cublas_v2.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "../support/emulated_cards.h"
#include "hostcuda/testing.h"
#include "kernels/qsa/qsa_records.h"
#include "prefill/gemm/gemm.h"

namespace gemm_warmup_test {

namespace hc = trevik::hostcuda;
using trevik::prefill::Gemm;

constexpr int64_t kMib = int64_t{1} << 20;

// The warm-up switch set (or unset) for a scope, put back afterwards.
class WarmupSetting {
 public:
  explicit WarmupSetting(const char* value) {
    if (const char* v = std::getenv(kName)) old_ = v;
    if (value) {
      ::setenv(kName, value, 1);
    } else {
      ::unsetenv(kName);
    }
  }
  ~WarmupSetting() {
    if (old_) {
      ::setenv(kName, old_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "TREVIK_CUBLAS_WARMUP";
  std::optional<std::string> old_;
};

// The native geometry copy for a scope (0 flash, W 2560; 1 moe, W 2048).
class GeometryScope {
 public:
  explicit GeometryScope(int32_t copy) : old_(trevik::kernels::native_geometry()) {
    trevik::kernels::set_native_geometry(copy);
  }
  ~GeometryScope() { trevik::kernels::set_native_geometry(old_); }

 private:
  int32_t old_;
};

struct Prepared {
  bool ok = false;
  std::string error, log;
  std::vector<hc::BlasCall> calls;
  size_t free_before = 0, free_after = 0;
};

// Prepares device 0 of the configured cards with cuBLAS calls recorded and products skipped; then
// a Gemm takes the card's handle over, so that the next preparation starts afresh.
Prepared prepare() {
  Prepared p;
  size_t total = 0;
  EXPECT_EQ(cudaSuccess, cudaSetDevice(0));
  EXPECT_EQ(cudaSuccess, cudaMemGetInfo(&p.free_before, &total));
  hc::record_blas_calls(true, true);
  testing::internal::CaptureStderr();
  p.ok = Gemm::create_handle(p.error);
  p.log = testing::internal::GetCapturedStderr();
  p.calls = hc::blas_calls();
  hc::record_blas_calls(false);
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
  EXPECT_EQ(cudaSuccess, cudaMemGetInfo(&p.free_after, &total));
  Gemm taker;
  std::string error;
  EXPECT_TRUE(taker.init(nullptr, nullptr, 0, nullptr, 0, error)) << error;
  return p;
}

// One expected product: type, m, n, k.
struct Shape {
  int type;
  int m, n, k;
};

// The f16 product first, then for each width the 4W- and W-row bf16 products over k = W.
std::vector<Shape> shapes(int w, const std::vector<int>& widths) {
  std::vector<Shape> out = {{CUDA_R_16F, 8192, 256, 2048}};
  for (const int u : widths) {
    out.push_back({CUDA_R_16BF, 4 * w, u, w});
    out.push_back({CUDA_R_16BF, w, u, w});
  }
  return out;
}

// The calls of a full warm-up: the workspace set, the products in order on the block's areas
// (C, then B, then A, then the 32 MiB workspace), the workspace reset.
void expect_warmup(const Prepared& p, int w, const std::vector<int>& widths, const std::string& where) {
  const std::vector<Shape> want = shapes(w, widths);
  ASSERT_EQ(want.size() + 2, p.calls.size()) << where;
  const hc::BlasCall& set = p.calls.front();
  const hc::BlasCall& reset = p.calls.back();
  EXPECT_EQ("cublasSetWorkspace", set.name) << where;
  EXPECT_EQ(size_t(32) << 20, set.workspace_bytes) << where;
  EXPECT_NE(nullptr, set.workspace) << where;
  EXPECT_EQ("cublasSetWorkspace", reset.name) << where;
  EXPECT_EQ(nullptr, reset.workspace) << where;
  EXPECT_EQ(0u, reset.workspace_bytes) << where;
  EXPECT_EQ(set.handle, reset.handle) << where;
  const int64_t last = widths.back();
  const int64_t c_bytes = std::max<int64_t>(4 * w, 8192) * last * 4;
  const int64_t b_bytes = std::max<int64_t>(w, 2048) * last * 2;
  const int64_t a_bytes = 2 * std::max<int64_t>(int64_t{4} * w * w, 16 * kMib);
  const auto* ws = static_cast<const char*>(set.workspace);
  for (size_t i = 0; i < want.size(); ++i) {
    const hc::BlasCall& c = p.calls[i + 1];
    const std::string at = where + ", product " + std::to_string(i);
    EXPECT_EQ("cublasGemmEx", c.name) << at;
    EXPECT_EQ(set.handle, c.handle) << at;
    EXPECT_EQ(want[i].type, c.a_type) << at;
    EXPECT_EQ(want[i].type, c.b_type) << at;
    EXPECT_EQ(want[i].m, c.m) << at;
    EXPECT_EQ(want[i].n, c.n) << at;
    EXPECT_EQ(want[i].k, c.k) << at;
    EXPECT_EQ(CUBLAS_OP_T, c.transa) << at;
    EXPECT_EQ(CUBLAS_OP_N, c.transb) << at;
    EXPECT_EQ(want[i].k, c.lda) << at;
    EXPECT_EQ(want[i].k, c.ldb) << at;
    EXPECT_EQ(want[i].m, c.ldc) << at;
    EXPECT_EQ(CUDA_R_32F, c.c_type) << at;
    EXPECT_EQ(CUBLAS_COMPUTE_32F, c.compute) << at;
    EXPECT_EQ(CUBLAS_GEMM_DEFAULT, c.algo) << at;
    EXPECT_EQ(1.0f, c.alpha) << at;
    EXPECT_EQ(0.0f, c.beta) << at;
    EXPECT_EQ(static_cast<const void*>(ws - a_bytes), c.a) << at;
    EXPECT_EQ(static_cast<const void*>(ws - a_bytes - b_bytes), c.b) << at;
    EXPECT_EQ(static_cast<const void*>(ws - a_bytes - b_bytes - c_bytes), c.c) << at;
  }
}

// The widths against the free memory, at the edges of the two bounds: with W = 2560 a width of
// 16384 needs more than 4962 MiB free and one of 32768 more than 5682 MiB; with W = 2048, 4800 and
// 5376 MiB (both are (A + D x width) x 2 bytes + 4 GiB + 96 MiB, whole MiB at these widths).
TEST(GemmWarmup, WidthsFollowTheFreeMemory) {
  WarmupSetting on(nullptr);  // the default: the warm-up runs
  struct Case {
    int32_t geometry;
    int w;
    const char* card;
    std::vector<int> widths;
  };
  const Case cases[] = {
      {0, 2560, "5090:4g", {4096}},
      {0, 2560, "5090:4962m", {4096}},
      {0, 2560, "5090:4963m", {4096, 16384}},
      {0, 2560, "5090:5682m", {4096, 16384}},
      {0, 2560, "5090:5683m", {4096, 16384, 32768}},
      {1, 2048, "5090:4800m", {4096}},
      {1, 2048, "5090:4801m", {4096, 16384}},
      {1, 2048, "5090:5377m", {4096, 16384, 32768}},
  };
  for (const Case& c : cases) {
    GeometryScope geometry(c.geometry);
    trevik::testing_support::ScopedCards cards(c.card);
    const std::string where = std::string(c.card) + " W " + std::to_string(c.w);
    const Prepared p = prepare();
    EXPECT_TRUE(p.ok) << where << ": " << p.error;
    EXPECT_EQ("", p.log) << where;
    EXPECT_EQ(p.free_before, p.free_after) << where << ": the block is freed";
    expect_warmup(p, c.w, c.widths, where);
  }
}

// Failed products and workspace calls are logged and the warm-up goes on; a block that cannot be
// allocated leaves the warm-up out; the switch leaves it out too. The preparation succeeds.
TEST(GemmWarmup, FailuresAreSwallowedAndTheSwitchLeavesItOut) {
  GeometryScope geometry(0);
  trevik::testing_support::ScopedCards cards("5090:4g");
  const std::vector<int> only = {4096};
  struct Fault {
    const char* name;
    int nth, status;
    const char* line;
  };
  const Fault faults[] = {
      {"cublasGemmEx", 1, 13, "prefill gemm: cublasGemmEx f16 warm-up: cuBLAS status 13 (continuing)"},
      {"cublasGemmEx", 3, 14, "prefill gemm: cublasGemmEx bf16 warm-up: cuBLAS status 14 (continuing)"},
      {"cublasSetWorkspace", 1, 7, "prefill gemm: cublasSetWorkspace: cuBLAS status 7 (continuing)"},
      {"cublasSetWorkspace", 2, 8, "prefill gemm: cublasSetWorkspace: cuBLAS status 8 (continuing)"},
  };
  {
    WarmupSetting on("1");
    for (const Fault& f : faults) {
      const std::string where = std::string(f.name) + " #" + std::to_string(f.nth);
      hc::fail_blas_call(f.name, f.nth, f.status);
      const Prepared p = prepare();
      EXPECT_TRUE(p.ok) << where << ": " << p.error;
      EXPECT_EQ("", p.error) << where;
      const size_t at = p.log.find(f.line);
      EXPECT_NE(std::string::npos, at) << where << ": " << p.log;
      EXPECT_EQ(std::string::npos, p.log.find("cuBLAS status", p.log.find('\n') + 1))
          << where << ": one line";
      EXPECT_EQ(p.free_before, p.free_after) << where;
      expect_warmup(p, 2560, only, where);
      int seen = 0;
      for (const hc::BlasCall& c : p.calls) {
        if (c.name == f.name && ++seen == f.nth) {
          EXPECT_EQ(f.status, c.status) << where;
        }
      }
      EXPECT_GE(seen, f.nth) << where;
    }
    // The block cannot be had: no workspace, no product, no line, no error left behind.
    hc::inject_fault(hc::FaultSite::device_alloc, 1);
    const Prepared p = prepare();
    hc::clear_faults();
    EXPECT_TRUE(p.ok) << p.error;
    EXPECT_EQ("", p.log);
    EXPECT_TRUE(p.calls.empty()) << p.calls.size() << " calls";
    EXPECT_EQ(p.free_before, p.free_after);
  }
  {
    WarmupSetting off("0");
    const Prepared p = prepare();
    EXPECT_TRUE(p.ok) << p.error;
    EXPECT_TRUE(p.calls.empty()) << "TREVIK_CUBLAS_WARMUP=0: " << p.calls.size() << " calls";
    EXPECT_EQ(p.free_before, p.free_after);
  }
  // Any other value keeps it.
  WarmupSetting other("yes");
  expect_warmup(prepare(), 2560, only, "TREVIK_CUBLAS_WARMUP=yes");
}

}  // namespace gemm_warmup_test

#endif  // TREVIK_FLAVOUR_HOST
