// Bytes moved from one card to another through four page-locked host buffers, so that the
// cards need not reach each other's memory and the two directions overlap.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <string>

namespace trevik::core {

class StagedCopy {
 public:
  StagedCopy() = default;
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;
  ~StagedCopy() { close(); }

  bool open(int card_a, int card_b, uint64_t buffer_bytes, std::string& error);
  bool copy(void* dst, const void* src, uint64_t bytes, std::string& error);
  bool copy_2d(void* dst, uint64_t dst_pitch, const void* src, uint64_t src_pitch, uint64_t width,
               uint64_t rows, std::string& error);
  bool copy_rows(void* dst, const void* src, uint64_t width, uint64_t rows, uint64_t src_pitch,
                 std::string& error);
  bool sync(std::string& error);
  void close();

  int card_a() const { return card_a_; }
  int card_b() const { return card_b_; }
  // The buffer the next chunk uses.
  int next() const { return next_; }

 private:
  bool fail(std::string& error);
  // A copy with a page-locked host buffer at one end: one direct copy.
  bool copy_ends(void* dst, uint64_t dpitch, const void* src, uint64_t spitch, uint64_t width, uint64_t rows,
                 std::string& error);
  // One chunk through buffer `next`: card A's copy into it, card B's copy out of it.
  bool chunk(void* dst, uint64_t dpitch, const void* src, uint64_t spitch, uint64_t width, uint64_t rows);

  static constexpr int kBuffers = 4;
  int card_a_ = -1;
  int card_b_ = -1;
  uint64_t buffer_bytes_ = 0;
  void* buffers_[kBuffers] = {};
  cudaEvent_t events_a_[kBuffers] = {};
  cudaEvent_t events_b_[kBuffers] = {};
  bool pending_[kBuffers] = {};
  cudaStream_t stream_a_ = nullptr;
  cudaStream_t stream_b_ = nullptr;
  int next_ = 0;
};

}  // namespace trevik::core
