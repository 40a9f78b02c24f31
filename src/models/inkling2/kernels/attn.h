// The inkling2 decode attention: the records its kernels take by value, the per-card probe of
// the INT8 MMA plans, the split planner and the host launchers.
//
// Geometry: 24 query heads over 8 key/value heads of 128 (query heads 3g..3g+2 read head g),
// relative position bias of 16 coefficients over 1024 distances.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

namespace trevik::models::inkling2 {

inline constexpr int kQueryHeads = 24;
inline constexpr int kKvHeads = 8;
inline constexpr int kHeadDim = 128;
inline constexpr int kOutWidth = 3072;
inline constexpr int kBiasTerms = 16;
inline constexpr int kBiasSpan = 1024;
inline constexpr int kMaxEntries = 64;
// Bytes of one head record at one cache position, by format.
inline constexpr int kRecF16 = 256, kRecFp8 = 128, kRecInt8 = 144, kRecNvfp4 = 80;
// Bytes per (row, slot) of the attention scratch: 24 {max, sum} pairs and 24 x 128 sums.
inline constexpr uint64_t kScratchSlotBytes = 12480;

// The Q8_1 activation block: half scale, half sum of the 32 values, 32 codes.
struct Q81 {
  uint16_t d;
  uint16_t s;
  int8_t qs[32];
};
static_assert(sizeof(Q81) == 36);

// The rows of several sessions in one window.
struct AttnSegs {
  int32_t count = 0;               // segments (0: none)
  int32_t row_begin[65] = {};      // segment s covers rows row_begin[s] .. row_begin[s+1] - 1
  const int32_t* table = nullptr;  // device {count, row offsets}; read instead of the two above
  int32_t entries = 0;             // sessions of a batch window
  int32_t max_rows = 0;            // largest rows of one entry
  // Per entry: key array, value array, key ring, value ring, post-attention ring, the session's own.
  void* entry[kMaxEntries][6] = {};
};

struct AttnArgs {
  const float* q = nullptr;          // [row][24][128]
  const float* pos_coef = nullptr;   // [row][24][16]
  const float* sinks = nullptr;      // [row][24]
  const float* pos_table = nullptr;  // [16][1024]
  const int32_t* positions = nullptr;
  const void* k_cache = nullptr;
  const void* v_cache = nullptr;
  int64_t ring_len = 0;
  bool kv_fp8 = false;
  bool kv_int8 = false;
  bool kv_nvfp4 = false;
  int32_t window = 0;  // 0: full attention
  float scale = 0.08838834764831845f;
  const float* gate = nullptr;  // null: no gate
  int64_t gate_stride = 0;
  Q81* out_q8 = nullptr;  // 96 blocks per row (null: not written)
  AttnSegs segs;
  int64_t early_positions = 0;  // positions below this are final when the attention starts
};

struct AttnPrep {
  const float* rows_a = nullptr;
  const float* rows_b = nullptr;
  const float* rows_c = nullptr;
  int64_t stride_a = 6552;
  int64_t stride_b = 1056;
  int64_t stride_c = 1056;
  const int32_t* positions = nullptr;
  bool layer_switch = false;
  const float* w0 = nullptr;
  const float* w1 = nullptr;
  const float* w2 = nullptr;
  const float* w3 = nullptr;
  float f0 = 22.627417f, f1 = 8.0f, f2 = 1e-6f, f3 = 8192.0f, f4 = 0.1f;
  float* c0 = nullptr;
  float* c1 = nullptr;
  void* k_cache = nullptr;
  void* v_cache = nullptr;
  int64_t ring_len = 0;
  bool kv_fp8 = false;
  bool kv_int8 = false;
  bool kv_nvfp4 = false;
  float* q_out = nullptr;
  float* pos_coef_out = nullptr;
  float* sinks_out = nullptr;
  AttnSegs segs;
};

// The early_positions a session gives a window of `rows` rows whose key bound (the span of a
// full-attention layer) is `bound`: without segments or a batch table and for a bound above 1024,
// (bound / 2, or 32767 for one int8 row at a bound of 65536) - rows + 2; else 0.
int64_t attention_early_positions(int rows, int64_t bound, bool int8, bool batched);

// After a launch: throws "inkling2 <name>: <CUDA error>" when the launch failed.
void check_launch(const char* name);
// The current device index; "inkling2: device out of range" when it cannot be read or is >= 64.
int current_device();
// Bytes of the attention scratch for `rows` rows whose keys reach `span`.
uint64_t attention_scratch_bytes(int rows, int64_t span);

struct MmaPlan {
  uint64_t shared = 0;
  int32_t stages = 0;    // 0: direct loads
  int32_t resident = 0;  // blocks per multiprocessor; 0: no plan
  bool ping_pong = false;
};

struct AttnCardProbe {
  int32_t sms = 0;
  int32_t l2_bytes = 0;
  int32_t slices = 64;
  MmaPlan narrow_l2, narrow_streaming;
  MmaPlan one_slab_l2, one_slab_streaming;
  MmaPlan two_slab_l2, two_slab_streaming;
  MmaPlan singleton;
  MmaPlan one_slab_regs, one_slab_regs_pp, two_slab_regs, two_slab_regs_pp;
  MmaPlan one_slab_windows, two_slab_windows;
};

// Throws "inkling2 attention device probe: <CUDA error>" for a failed status.
void probe_check(cudaError_t status);
const AttnCardProbe& attention_probe(int device);
const AttnCardProbe& attention_probe_current();
void probe_window_plans(int device);
// The slice count of a card with `sms` multiprocessors whose plans reach the resident counts
// `resident` (3 is always among them).
int slice_count(int sms, const std::vector<int>& resident);

// The family probe's choice between an offered plan and a candidate, as pure rules.
enum class MmaFamily { narrow, one_slab, two_slab };
bool plan_beats(MmaFamily family, const MmaPlan& candidate, const MmaPlan& held, uint64_t budget);

struct Shape {
  int32_t units;
  double last;
};
double split_makespan(int j, Shape shape, int len, int T);
int choose_split(int S, int64_t a, int64_t b, int len, int T, int n_default, int slices);
int choose_split_cached(int S, int64_t a, int64_t b, int len, int T, int n_default, int slices);
// The default split of a launcher: S halved while even and (n / 2) x len >= T (x 2 when narrow).
int default_split(int S, int len, int T, bool narrow);

// The INT8 MMA launchers; `plan` only for the two windows launchers.
using MmaLauncher = void (*)(const AttnArgs&, int rows, int min_keys, int64_t span, int S, float* pairs,
                             float* partials, cudaStream_t, const AttnCardProbe&, const MmaPlan*);
void launch_singleton(const AttnArgs&, int, int, int64_t, int, float*, float*, cudaStream_t,
                      const AttnCardProbe&, const MmaPlan*);
void launch_narrow(const AttnArgs&, int, int, int64_t, int, float*, float*, cudaStream_t,
                   const AttnCardProbe&, const MmaPlan*);
void launch_one_slab_windows(const AttnArgs&, int, int, int64_t, int, float*, float*, cudaStream_t,
                             const AttnCardProbe&, const MmaPlan*);
void launch_one_slab(const AttnArgs&, int, int, int64_t, int, float*, float*, cudaStream_t,
                     const AttnCardProbe&, const MmaPlan*);
void launch_two_slab_windows(const AttnArgs&, int, int, int64_t, int, float*, float*, cudaStream_t,
                             const AttnCardProbe&, const MmaPlan*);
void launch_two_slab(const AttnArgs&, int, int, int64_t, int, float*, float*, cudaStream_t,
                     const AttnCardProbe&, const MmaPlan*);

// Which kernels `attention_decode` launches, decided on the host (for tests and traces).
enum class AttnPath {
  none,
  mma,
  split,
  singleton,
  one_slab_windows,
  two_slab_windows,
  narrow,
  one_slab,
  two_slab
};
struct AttnChoice {
  AttnPath path = AttnPath::none;
  bool shallow = false;  // the shallow split pass runs first
  int slots = 0;         // S
  int chunk_slots = 0;   // E of the combine (0 for int8)
  int tile = 0;          // attn_mma_kernel: query tile M
  int chunk = 0;         // attn_mma_kernel: KV tile
  int tiles = 0;
  int groups = 0;
};

// The multi-kernel attention: slot kernels then the combine. `out` (may be null) gets [row][3072].
bool attention_decode(const AttnArgs& args, int rows, int64_t span, float* scratch, float* out,
                      cudaStream_t stream, bool use_mma, int min_keys, bool shallow);
// The host choices of attention_decode for the current card (runs the probe for int8).
AttnChoice attention_decode_choice(const AttnArgs& args, int rows, int64_t span, cudaStream_t stream,
                                   bool use_mma, bool shallow);
// The attention of one layer of a decode window: the fused kernel for short int8 windows (at
// most 3 rows, keys within 1024 positions, Q8_1 output, no segments), else decode_prepare and
// attention_decode.
void attention_window(const AttnPrep& prep, AttnArgs& args, int rows, int64_t span, float* scratch,
                      cudaStream_t stream);
// Whether attention_window takes the fused kernel.
bool attention_window_fused(const AttnArgs& args, int rows, int64_t span);
// The fused two-row kernel's dynamic shared memory on the current card.
uint64_t fused_attention_smem();
// The decode window's prepare step: rows of one or several sessions (at most 320).
void decode_prepare(const AttnPrep& prep, int rows, cudaStream_t stream);
// The prompt path's prepare step for one sequence, then the ring stores.
void attn_prepare(const AttnPrep& prep, int rows, cudaStream_t stream);
// Stores the last 19 of `rows` source rows into a 19-row ring at slot position mod 19.
void ring_store(const float* src, int src_stride, int src_offset, int width, const int32_t* positions,
                int rows, float* ring, cudaStream_t stream);

}  // namespace trevik::models::inkling2
