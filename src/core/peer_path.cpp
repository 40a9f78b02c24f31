/*
 * Times how long a second card takes to compute a small window from experts already in its slots.
 * Preparation picks resident experts of layer 0 and fills one pinned input row with repeatable
 * normal values. A run then stages, flushes and collects that row once per round through the card,
 * so preparation must have succeeded first.
 */
#include "core/peer_path.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>

namespace trevik::core {

std::vector<float> probe_normal_values(size_t count) {
  std::vector<float> out(count, 0.0f);
  std::mt19937 gen(5);
  // The top 24 bits map to [-1, 1): 0 gives -1, 2^23 gives 0, and the largest value gives 1 -
  // 2^-23.
  auto uniform = [&] { return static_cast<double>(gen() >> 8) * 0x1p-24 * 2.0 - 1.0; };
  size_t filled = 0;
  while (filled < count) {
    const double u = uniform(), v = uniform();
    double s = u * u + v * v;
    // Rejecting zeros keeps s above 0 for the logarithm and the division. With u = 0.5 and v =
    // -0.5, s is 0.5, the factor about 1.665, and the outputs about -0.83, then 0.83.
    if (!(s < 1.0) || u == 0.0 || v == 0.0) continue;
    double log_s = 0;
    if (s <= 1e-4) {
      int exponent = 0;
      const double mantissa = std::frexp(s, &exponent);
      log_s = std::log(mantissa) + exponent * std::log(2.0);
    } else {
      log_s = std::log(s);
    }
    const double factor = std::sqrt(-2.0 * log_s / s);
    out[filled++] = static_cast<float>(v * factor);
    // An odd count drops the last pair's u value.
    if (filled < count) out[filled++] = static_cast<float>(u * factor);
  }
  return out;
}

PeerPath::~PeerPath() {
  if (input_ != nullptr) cudaFreeHost(input_);
}

bool PeerPath::prepare(ProbeEnv&, const kernels::cpu::ActivationFormat& row, std::string& reason) {
  kernels::native_expert_layout(layout_, row.gate_type, row.down_type, row.n_in, row.n_ff, row.activation.limit,
                                row.up_type);
  ids_.clear();
  for (int32_t e = 0; e < experts_ && ids_.size() < kMostIds; ++e) {
    const int32_t slot = card_->slot_for(0, e);
    if (slot >= 0 && card_->slots.slot_ptr(slot) != nullptr) ids_.push_back(e);
  }
  if (ids_.empty()) {
    reason = "no_experts_on_peer";
    return false;
  }
  if (input_ != nullptr) cudaFreeHost(input_);
  input_ = nullptr;
  width_ = row.n_in;
  const size_t bytes = static_cast<size_t>(std::max<int64_t>(width_, 0)) * sizeof(float);
  if (cudaHostAlloc(reinterpret_cast<void**>(&input_), bytes, cudaHostAllocPortable | cudaHostAllocMapped) !=
      cudaSuccess) {
    cudaGetLastError();
    input_ = nullptr;
    reason = "alloc_failed";
    return false;
  }
  std::memset(input_, 0, bytes);
  const std::vector<float> values = probe_normal_values(static_cast<size_t>(width_));
  std::memcpy(input_, values.data(), bytes);
  // An entry count chosen earlier survives a new preparation unless fewer experts are now
  // resident.
  id_count_ = std::min<int32_t>(id_count_, static_cast<int32_t>(ids_.size()));
  return true;
}

void PeerPath::set_entries(int count) {
  id_count_ = std::clamp<int32_t>(count, 1, std::max<int32_t>(static_cast<int32_t>(ids_.size()), 1));
}

bool PeerPath::run(const kernels::cpu::ActivationFormat&, const std::function<void(int)>& step,
                   std::vector<double>& times_us, std::string& reason) {
  if (input_ == nullptr || ids_.empty()) {
    reason = "no_experts_on_peer";
    return false;
  }
  const int32_t count = std::min<int32_t>(id_count_, static_cast<int32_t>(ids_.size()));
  // With top_k_ 8 and count 3, the window has 8 entries, and the last five keep id -1 and code 0.
  const int32_t window = std::max(top_k_, count);
  // The window's arrays span every entry; only the first `count` are the card's own experts.
  std::vector<int32_t> ids(static_cast<size_t>(window), -1), codes(static_cast<size_t>(window), 0);
  for (int32_t i = 0; i < count; ++i) {
    ids[static_cast<size_t>(i)] = ids_[static_cast<size_t>(i)];
    codes[static_cast<size_t>(i)] = 2;
  }
  for (int pass = 0; pass < kRounds; ++pass) {
    if (step) step(pass);
    if (!card_->stage_window(layout_, input_, 1, window, 3, reason)) return false;
    const auto staged = std::chrono::steady_clock::now();
    // Spins for 100 microseconds after staging, outside the timed span, which covers only flush
    // and collect.
    while (std::chrono::steady_clock::now() - staged < std::chrono::microseconds(100)) {
    }
    const auto start = std::chrono::steady_clock::now();
    if (!card_->flush_share(0, ids.data(), codes.data(), reason) || !card_->collect(nullptr, reason)) return false;
    // Times are appended, so a failure in a later pass leaves earlier ones in the caller's vector.
    times_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  return true;
}

}  // namespace trevik::core
