// Kernels through which host threads and captured graphs signal each other over words in
// host-mapped memory, and copies of host-written rows and ids back into device buffers.
// Launchers never synchronise, so they may be called while their stream is being captured.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels {

// Up to six (destination, mapped source, count) segments copied by one launch.
struct MappedSegs {
  int32_t* dst[6];
  const volatile int32_t* src[6];
  int32_t n[6];
  int32_t count;
};

// Writes `value` into the flag after every earlier write of the stream is visible.
void signal_flag(unsigned* flag, unsigned value, cudaStream_t stream);
// Holds the stream until the flag is at least `value` (unsigned compare).
void wait_flag_ge(const unsigned* flag, unsigned value, cudaStream_t stream);
// Holds the stream until the word equals `value`.
void wait_word(const unsigned* word, unsigned value, cudaStream_t stream);

// Copies values, ids (and weights when the destination is given) to mapped memory, then
// advances the sequence word by exactly 1.
void doorbell_publish(const float* values, const int32_t* ids, const float* weights, int32_t n_values,
                      int32_t n_ids, float* values_dst, int32_t* ids_dst, float* weights_dst,
                      unsigned* sequence, cudaStream_t stream);
// Copies the ids, and the values only when some id is not resident (no slot in the map), then
// advances the sequence word by 1.
void doorbell_publish_res(const float* values, const int32_t* ids, const int32_t* slot_map,
                          int32_t map_length, int32_t n_values, int32_t n_ids, float* values_dst,
                          int32_t* ids_dst, unsigned* sequence, cudaStream_t stream);

void copy_from_mapped(float* dst, const float* src, int64_t n, cudaStream_t stream);
void copy_i32_from_mapped(int32_t* dst, const int32_t* src, int64_t n, cudaStream_t stream);
void copy_i32x3_from_mapped(int32_t* dst0, const int32_t* src0, int64_t n0, int32_t* dst1,
                            const int32_t* src1, int64_t n1, int32_t* dst2, const int32_t* src2, int64_t n2,
                            cudaStream_t stream);
// Throws std::invalid_argument unless 1 to 6 segments are in use.
void copy_i32_segs_from_mapped(const MappedSegs& segs, cudaStream_t stream);
// Row r of dst becomes zeros when r is among the first *zero_count entries of zero_list, else
// a copy of source row r.
void copy_rows_from_mapped(float* dst, const float* src, int64_t rows, int64_t width,
                           const int32_t* zero_list, const int32_t* zero_count, cudaStream_t stream);

// Ends the process after a failed launch: "name launch: error" (exit code 1).
void exit_on_launch_error(const char* name);
// Ends the process with an argument error text (exit code 1).
[[noreturn]] void exit_on_bad_arguments(const char* text);

}  // namespace trevik::kernels
