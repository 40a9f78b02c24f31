// Shared set-up of the second-card expert tests: two emulated cards, a small pack of Q8_0
// experts (256 x 256) whose blocks have moderate scales, so that the expert products are
// ordinary numbers, and a file expert source over it.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/file_expert_source.h"
#include "core/peer_experts.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "kernels/experts/expert_kernels.h"
#include "kernels/experts/native_expert_layout.h"
#include "kernels/experts/q8_1_rows.h"
#include "pack/expert_layout.h"
#include "pack/pack_file.h"
#include "tests/support/temp_tree.h"
#include "tools/packgen/packgen.h"

// ASSERT_EQ returns from the enclosing function when it fails, so this fits only in functions that
// return void, and not in a constructor.
#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace trevik::core::peer_testing {

inline constexpr int64_t kWidth = 256;
// 256 * 256 weights make 2048 blocks of 32; at 34 bytes a block that is 69632 bytes a matrix and
// 208896 for the three.
inline constexpr uint64_t kBlob = 208896;  // Q8_0 gate, up and down at 256 x 256
inline constexpr int32_t kQ8_0 = 8;

// Writes a pack file and keeps the same bytes in memory, so that tests can compare what reached
// the card with what went in.
class PeerPack {
 public:
  // The seed fixes the content: the same arguments give the same bytes. Failures are recorded with
  // EXPECT because a constructor cannot use ASSERT; construction then goes on, so later errors in
  // a test may stem from here.
  PeerPack(int64_t layers, int64_t experts, uint32_t seed = 7) : layers_(layers), experts_(experts) {
    std::string text = "# experts v6 (n_expert " + std::to_string(experts) + ")\n";
    // One line a layer: layer, two types, offset and bytes per expert. With 4 experts, layer 1
    // starts at 4 * 208896 = 835584.
    for (int64_t l = 0; l < layers; ++l)
      text += std::to_string(l) + " 8 8 " + std::to_string(static_cast<uint64_t>(l * experts) * kBlob) + " " +
              std::to_string(kBlob) + "\n";
    bytes_.resize(static_cast<size_t>(layers * experts) * kBlob);
    std::mt19937 gen(seed);
    // A Q8_0 block is a 2-byte half-float scale and 32 signed bytes. An expert is 6144 whole
    // blocks, so the loop leaves no tail unfilled.
    for (size_t b = 0; b + 34 <= bytes_.size(); b += 34) {
      bytes_[b] = static_cast<uint8_t>(gen());
      // This is the high byte of the little-endian scale. The random low byte reaches only the
      // fraction, so scales stay between 2^-8 and about 1.25 * 2^-8; a random high byte could also
      // give infinity or NaN.
      bytes_[b + 1] = 0x1C;  // a scale of about 2^-8
      for (size_t i = 2; i < 34; ++i) bytes_[b + i] = static_cast<uint8_t>(gen());
    }
    tools::packgen::PackSpec spec;
    spec.sections.emplace_back("experts", bytes_);
    spec.sections.emplace_back("experts.layout", std::vector<uint8_t>(text.begin(), text.end()));
    path_ = tree_.path("model.trevik");
    std::string error;
    EXPECT_TRUE(tools::packgen::write_pack(spec, path_, error)) << error;
    EXPECT_TRUE(file_.open(path_, error)) << error;
    EXPECT_TRUE(pack::load_expert_layout(text, layers, experts, error, kWidth, kWidth, 0)) << error;
  }
  pack::PackSection section() const { return file_.section("experts"); }
  // Experts lie layer by layer: with 4 experts a layer, expert 2 of layer 1 is blob 6. Indices are
  // not checked, and the pointer is good while the pack lives.
  const uint8_t* blob(int64_t layer, int64_t expert) const {
    return bytes_.data() + static_cast<uint64_t>(layer * experts_ + expert) * kBlob;
  }
  int64_t layers() const { return layers_; }
  int64_t experts() const { return experts_; }

 private:
  // Declared first, so destroyed last: file_ goes before the tree that holds its file.
  test::TempTree tree_;
  int64_t layers_, experts_;
  std::vector<uint8_t> bytes_;
  std::string path_;
  pack::PackFile file_;
};

inline kernels::NativeExpertLayout q8_layout() {
  kernels::NativeExpertLayout l;
  kernels::native_expert_layout(l, kQ8_0, kQ8_0, kWidth, kWidth, 0.0f);
  return l;
}

// The current device, read without changing it.
inline int current_device() {
  int d = -1;
  cudaGetDevice(&d);
  return d;
}

// Two emulated cards; faults, copy rate and cards restored after each test.
class TwoCards : public ::testing::Test {
 protected:
  void SetUp() override {
    hostcuda::configure_cards("5090:1g,5090:1g");
    trevik::platform::reset_device_caches();
    cudaSetDevice(0);
  }
  void TearDown() override {
    hostcuda::set_copy_rate(0);
    cudaDeviceSynchronize();
    // Reading the last error also clears it, so an error provoked by one test does not show up in
    // the next.
    cudaGetLastError();
    hostcuda::clear_faults();
    hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
  }
};

// The bytes of a slot on the second card.
inline std::vector<uint8_t> slot_bytes(const PeerExperts& p, int32_t slot, uint64_t bytes = kBlob) {
  std::vector<uint8_t> out(bytes);
  int previous = current_device();
  cudaSetDevice(p.device);
  // An empty result stands for a failed copy.
  if (cudaMemcpy(out.data(), p.slots.slot_ptr(slot), bytes, cudaMemcpyDeviceToHost) != cudaSuccess)
    out.clear();
  cudaSetDevice(previous);
  return out;
}

inline bool holds(const PeerExperts& p, const PeerPack& pack, int64_t layer, int64_t expert) {
  const int32_t slot = p.slot_for(layer, expert);
  if (slot < 0) return false;
  const std::vector<uint8_t> got = slot_bytes(p, slot);
  // The size is compared first, so a failed, empty read gives false instead of a memcmp past its
  // end.
  return got.size() == kBlob && std::memcmp(got.data(), pack.blob(layer, expert), kBlob) == 0;
}

// The direct product of each listed entry on the second card: one group per entry, its input
// row entry / topk, its expert at the given device address. Rows in the order listed.
inline std::vector<float> direct(const std::vector<float>& activations, int64_t rows, int64_t topk,
                                 const std::vector<int32_t>& entries,
                                 const std::vector<uint64_t>& addresses) {
  const int previous = current_device();
  cudaSetDevice(1);
  const int64_t m = static_cast<int64_t>(entries.size());
  std::vector<int32_t> starts(static_cast<size_t>(m + 1)), out_rows(static_cast<size_t>(m)),
      in_rows(static_cast<size_t>(m));
  // Group i covers positions i to i + 1, which takes m + 1 bounds. For entries {0, 3, 5} with topk
  // 2 the starts are {0, 1, 2, 3}, the output rows {0, 1, 2} and the input rows {0, 1, 2}, as 3 /
  // 2 = 1 and 5 / 2 = 2.
  for (int64_t i = 0; i <= m; ++i) starts[static_cast<size_t>(i)] = static_cast<int32_t>(i);
  for (int64_t i = 0; i < m; ++i) {
    out_rows[static_cast<size_t>(i)] = static_cast<int32_t>(i);
    in_rows[static_cast<size_t>(i)] = static_cast<int32_t>(entries[static_cast<size_t>(i)] / topk);
  }
  const int32_t count = static_cast<int32_t>(m);
  float *x = nullptr, *y = nullptr;
  void *q8 = nullptr, *scratch = nullptr;
  uint64_t* addr = nullptr;
  int32_t *d_starts = nullptr, *d_count = nullptr, *d_out = nullptr, *d_in = nullptr;
  cudaMalloc(&x, activations.size() * 4);
  cudaMalloc(&y, static_cast<size_t>(m * kWidth) * 4);
  // A Q8_1 block takes 36 bytes for 32 values, so a row of 256 is 8 blocks, or 288 bytes.
  cudaMalloc(&q8, static_cast<size_t>(rows * kWidth / 32 * 36));
  cudaMalloc(&scratch, static_cast<size_t>(kernels::native_expert_grouped_bytes(m, kWidth)));
  cudaMalloc(&addr, static_cast<size_t>(m) * 8);
  cudaMalloc(&d_starts, starts.size() * 4);
  cudaMalloc(&d_count, 4);
  cudaMalloc(&d_out, out_rows.size() * 4);
  cudaMalloc(&d_in, in_rows.size() * 4);
  cudaMemcpy(x, activations.data(), activations.size() * 4, cudaMemcpyHostToDevice);
  cudaMemcpy(addr, addresses.data(), static_cast<size_t>(m) * 8, cudaMemcpyHostToDevice);
  cudaMemcpy(d_starts, starts.data(), starts.size() * 4, cudaMemcpyHostToDevice);
  cudaMemcpy(d_count, &count, 4, cudaMemcpyHostToDevice);
  cudaMemcpy(d_out, out_rows.data(), out_rows.size() * 4, cudaMemcpyHostToDevice);
  cudaMemcpy(d_in, in_rows.data(), in_rows.size() * 4, cudaMemcpyHostToDevice);
  // The experts take quantized input, so the float rows are converted first; entries of the same
  // row share one converted row through in_rows.
  kernels::quantize_q8_1_rows(x, rows, kWidth, static_cast<kernels::block_q8_1*>(q8), nullptr);
  kernels::native_expert_grouped(q8_layout(), addr, d_starts, d_count, d_out, d_in, m, m, q8, scratch, y,
                                 nullptr);
  std::vector<float> out(static_cast<size_t>(m * kWidth));
  cudaMemcpy(out.data(), y, out.size() * 4, cudaMemcpyDeviceToHost);
  for (void* p : {static_cast<void*>(x), static_cast<void*>(y), q8, scratch, static_cast<void*>(addr),
                  static_cast<void*>(d_starts), static_cast<void*>(d_count), static_cast<void*>(d_out),
                  static_cast<void*>(d_in)})
    cudaFree(p);
  cudaSetDevice(previous);
  return out;
}

}  // namespace trevik::core::peer_testing
