// The screened Q8_0 head's kernel builds, one source per row width P (64 blocks: n_in 2048, 80
// blocks: n_in 2560), each with its builds for 1 to 8 columns N. The screen, rows and wide
// launchers launch as dependent launches on `stream`; the caller (q80_vhead.cu) checks the
// shapes, sizes the grids and reads the launch's error.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/heads/q80_vhead.h"

namespace trevik::kernels::q80p_builds {

// Threads per block of the screen, rows and wide kernels.
constexpr int kThreads = 256;
// Rows one block of the rows kernel can list for its exact pass.
constexpr int kListCap = 1024;

// Blocks per multiprocessor (at least 1) of the screen kernel of width P (its 8-column build) and
// of the rows kernel of P and N.
template <int P>
int screen_occupancy();
template <int P, int N>
int rows_occupancy();

// The screen pass (bounds, histogram, thresholds) over `grid` blocks.
template <int P, int N>
void launch_screen(dim3 grid, cudaStream_t stream, const uint8_t* rows, const uint8_t* x, float* logits, int n_out,
                   int screened, const int32_t* list_length, VScratch* scratch, uint32_t* publish,
                   const uint32_t* read);

// The exact pass over every row or, with a list-length word not at 0, over the rows the screen
// kept, `per_block` rows per block.
template <int P, int N>
void launch_rows(dim3 grid, cudaStream_t stream, const uint8_t* rows, const uint8_t* x, float* logits, int n_out,
                 int screened, int per_block, const int32_t* list_length, const VScratch* scratch);

// Loads the screen kernel of P and N (so that its first launch does not).
template <int P, int N>
void load_screen();

// The wide kernel (exact logits for many columns): its shared-memory opt-in, blocks per
// multiprocessor (after the opt-in) and launch.
template <int P>
cudaError_t wide_opt_in();
template <int P>
int wide_occupancy();
template <int P>
void launch_wide(dim3 grid, cudaStream_t stream, const uint8_t* rows, const uint8_t* x, float* logits, int n_out,
                 int ncols);

// Packs `n_out` Q8_0 rows into bit planes in place, or unpacks them.
template <int P>
void launch_pack(void* rows, int64_t n_out, cudaStream_t stream, bool pack);

// The instances of one row width: every launcher for P, and for 1 to 8 columns. The builds
// (q80_vhead_*.cu) and the left-out stubs instantiate this one list.
#define TREVIK_Q80P_INSTANCE_COLUMNS(P, N)                                                                             \
  template int rows_occupancy<P, N>();                                                                                 \
  template void launch_screen<P, N>(dim3, cudaStream_t, const uint8_t*, const uint8_t*, float*, int, int,              \
                                    const int32_t*, VScratch*, uint32_t*, const uint32_t*);                            \
  template void launch_rows<P, N>(dim3, cudaStream_t, const uint8_t*, const uint8_t*, float*, int, int, int,           \
                                  const int32_t*, const VScratch*);                                                    \
  template void load_screen<P, N>();
#define TREVIK_Q80P_INSTANCES(P)                                                                                       \
  template int screen_occupancy<P>();                                                                                  \
  template cudaError_t wide_opt_in<P>();                                                                               \
  template int wide_occupancy<P>();                                                                                    \
  template void launch_wide<P>(dim3, cudaStream_t, const uint8_t*, const uint8_t*, float*, int, int);                  \
  template void launch_pack<P>(void*, int64_t, cudaStream_t, bool);                                                    \
  TREVIK_Q80P_INSTANCE_COLUMNS(P, 1)                                                                                   \
  TREVIK_Q80P_INSTANCE_COLUMNS(P, 2)                                                                                   \
  TREVIK_Q80P_INSTANCE_COLUMNS(P, 3)                                                                                   \
  TREVIK_Q80P_INSTANCE_COLUMNS(P, 4)                                                                                   \
  TREVIK_Q80P_INSTANCE_COLUMNS(P, 5)                                                                                   \
  TREVIK_Q80P_INSTANCE_COLUMNS(P, 6)                                                                                   \
  TREVIK_Q80P_INSTANCE_COLUMNS(P, 7)                                                                                   \
  TREVIK_Q80P_INSTANCE_COLUMNS(P, 8)

}  // namespace trevik::kernels::q80p_builds
