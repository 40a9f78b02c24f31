// The gated-delta-net state commit: after verification, the first n rows of a window advance
// every GDN layer's recurrent state and roll its convolution history forward by n rows, from
// the rows the window saved (convolved and raw channels, log-decays, write strengths).
//
// The work of one layer is 4 x value heads state items (32 value columns of one head, all 128
// key rows) followed by ceil(channels / 128) convolution items; items are numbered layer by
// layer. Forms: static (a fixed grid), segments (one launch over a SegRow table), epoch (a side
// stream's dyn kernel and a finish kernel drain one queue) and lazy (idle time of a window).
//
// A form carries at most its limit of accepted rows (16 for the static form with window rows
// above 8, else 8); a larger accepted count stops the kernel (a trap the caller's check reports)
// rather than committing fewer rows than were accepted.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/gdn/dec_gdn.h"

namespace trevik::kernels {

struct GdnCommitLayers {
  float* state = nullptr;            // state block of the first layer
  const float* conv_rows = nullptr;  // that layer's convolved rows (window rows x channels)
  const float* raw_rows = nullptr;   // that layer's raw rows
  const float* g_rows = nullptr;     // window rows x value heads
  const float* beta_rows = nullptr;
  int64_t state_stride = 0;  // floats between layers' state blocks
  int64_t row_stride = 0;    // floats between layers' conv (raw) rows
  int64_t gate_stride = 0;   // floats between layers' g (beta) rows
  int32_t channels = 0;
  int32_t key_heads = 0;
  int32_t value_heads = 0;
  int32_t layers = 0;                    // <= 0 launches nothing
  const int32_t* accepted = nullptr;     // device word holding n
  int32_t state_in_place = 0;            // static form: only the histories are committed
  const int32_t* layer_skips = nullptr;  // epoch and lazy forms: nonzero = leave the layer alone
};

struct GdnCommitSeg {
  const SegRow* table = nullptr;
  int64_t state_offset = 0;  // floats from a sequence's state block to its first committed layer
  int64_t state_stride = 0;
  int64_t row_stride = 0;
  int64_t gate_stride = 0;
  const float* conv_rows = nullptr;
  const float* raw_rows = nullptr;
  const float* g_rows = nullptr;
  const float* beta_rows = nullptr;
  int32_t channels = 0;
  int32_t key_heads = 0;
  int32_t value_heads = 0;
  int32_t layers = 0;
  int32_t entries = 0;
  int32_t one_row_in_place = 0;  // one-row segments already hold their recurrent state
};

// The device control block of the epoch and lazy forms; allocate it in device memory and zero
// it. Every counter sits on a 128-byte line of its own.
struct alignas(128) CommitWord {
  uint32_t v;
  uint32_t more;  // the lazy line's second word: the prefetch sink
  uint32_t pad[30];
};
struct CommitHalf {
  CommitWord next, done, opened, started;
};
struct CommitCtl {
  CommitHalf half[2];
  CommitWord current;
  CommitWord finished;
  CommitWord lazy;  // .v the lazy next item, .more the prefetch sink
};

// Byte ranges the lazy form prefetches into L2 while routed experts are missing.
struct GdnLazyPf {
  uint64_t addr[12];
  uint64_t bytes[12];  // 0: absent; the prefetch runs only when the first range is present
  const int32_t* ids = nullptr;
  int32_t id_count = 0;
  int32_t id_limit = 0;
  const uint64_t* id_table = nullptr;
};

inline constexpr uint32_t kLazyIdle = 0x40000000u;

void gdn_commit_layers(const GdnCommitLayers& rec, cudaStream_t stream, int blocks, int window_rows);
void gdn_commit_layers_seg(const GdnCommitSeg& rec, cudaStream_t stream, int blocks);
void gdn_commit_begin(CommitCtl* ctl, const int32_t* epoch_source, volatile uint32_t* epoch_mirror,
                      cudaStream_t stream);
void gdn_commit_layers_dyn(const GdnCommitLayers& rec, CommitCtl* ctl, cudaStream_t stream, int blocks);
void gdn_commit_finish(const GdnCommitLayers& rec, CommitCtl* ctl, cudaStream_t stream, int blocks);
void gdn_commit_lazy(const GdnCommitLayers& rec, CommitCtl* ctl, int free_layers, const uint32_t* watch,
                     uint32_t watch_value, cudaStream_t stream, int blocks, const GdnLazyPf* prefetch);
// Arms the lazy counter (no work before the first begin); false when the copy failed.
bool gdn_commit_lazy_arm(CommitCtl* ctl);

}  // namespace trevik::kernels
