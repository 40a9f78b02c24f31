// The fused GR reads of the three built-in geometries: one token (`fused_gr_read`, the reference
// of the per-card check) and windows of any size in groups of 8 (`fused_gr_read_multi`, in the
// plain, split and staged variants, which give identical bits). Each geometry has its own copy
// in its namespace; `fused_gr_read_multi` in trevik::kernels picks the copy by the native
// geometry index. Invalid records and failed launches end the process with exit code 1.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <string>

#include "kernels/hyper/fused_gr_args.h"

namespace trevik::kernels {

// A group's single by-value kernel argument.
struct GrMulti {
  FusedGrArgs args[8];
  float* scratch;  // token t's normed streams at scratch + t H E
  int32_t tokens;
};

// Variants of the multi-token read.
enum GrVariant : int { kGrPlain = 1, kGrSplit = 2, kGrStaged = 3 };

// What one card's check of the variants found: text[0] why it did not run, text[1] how the plain
// read differs from the single-token read, text[2] and text[3] how split and staged differ.
struct GrCheckResult {
  bool ran = false;
  bool plain_equals_single = false;
  bool split_ok = false;
  bool staged_ok = false;
  std::string text[4];
};

#define TREVIK_FUSED_GR_COPY(NS)                                                                          \
  namespace NS {                                                                                          \
  void fused_gr_read(const FusedGrArgs* args, cudaStream_t stream);                                       \
  void fused_gr_read_multi(const FusedGrArgs* args, int tokens, float* scratch, cudaStream_t stream,      \
                           uint64_t* stamps, int stamp_slot);                                             \
  void gr_multi_launch(const GrMulti* multi, int variant, cudaStream_t stream, uint64_t* stamps,          \
                       int stamp_slot);                                                                   \
  int gr_multi_optin();                                                                                   \
  int gr_read_variant();                                                                                  \
  /* Records the card's variant (atomic exchange); false for a device above 63. */                        \
  bool gr_set_variant(int device, int variant);                                                           \
  const char* gr_variant_name(int variant);                                                               \
  /* The recorded variant of a device (0: none; 0 above 63). */                                          \
  int gr_variant_recorded(int device);                                                                    \
  /* Runs the check on the current device; returns whether it ran. */                                     \
  bool gr_variant_check(GrCheckResult* result);                                                           \
  }
TREVIK_FUSED_GR_COPY(q4_flash)
TREVIK_FUSED_GR_COPY(q4_moe)
TREVIK_FUSED_GR_COPY(q4_a3b)
#undef TREVIK_FUSED_GR_COPY

// The multi-token read of the current geometry copy (the a3b copy hands reads whose down matrix
// has an FP8 form to the FP8 read, token by token).
void fused_gr_read_multi(const FusedGrArgs* args, int tokens, float* scratch, cudaStream_t stream,
                         uint64_t* stamps = nullptr, int stamp_slot = 0);
// The current card's variant for the current geometry.
int gr_read_variant();
// Whether (n_embd, hc, hc_lr) is the shape the current geometry's copy serves.
bool gr_fused_geometry_ok(int64_t n_embd, int64_t hc, int64_t hc_lr);

// Once per card and geometry, before its first window: checks on the card that the split and
// staged variants give the plain variant's bits and that the plain variant gives the single-token
// read's, records the fastest variant that passed, and logs what it found.
void hc_read_select();

// Test support: the check runs 1 .. max_tokens tokens (8 unless set, or on the stand-in unless
// TREVIK_HOST_GR_CHECK_TOKENS says less at the process's start); and flips word `word` of the
// updated streams of result area `area` (0 plain, 1 split, 2 staged, 3 single) once, after the
// first fused-write launch of the check that writes them.
void gr_check_tokens_for_test(int max_tokens);
int gr_check_tokens();
void gr_check_flip_for_test(int area, int64_t word);
bool gr_check_take_flip(int* area, int64_t* word);

}  // namespace trevik::kernels
