// Stands in for the screened Q8_0 head's kernel builds (q80_vhead_builds/q80_vhead_*.cu) in a
// build that leaves them out.
#include "kernels/heads/q80_vhead_builds/q80_vhead_builds.h"
#include "kernels/left_out.h"

namespace trevik::kernels::q80p_builds {

template <int P>
int screen_occupancy() {
  left_out_instance("q80_vhead");
}

template <int P, int N>
int rows_occupancy() {
  left_out_instance("q80_vhead");
}

template <int P, int N>
void launch_screen(dim3, cudaStream_t, const uint8_t*, const uint8_t*, float*, int, int, const int32_t*, VScratch*,
                   uint32_t*, const uint32_t*) {
  left_out_instance("q80_vhead");
}

template <int P, int N>
void launch_rows(dim3, cudaStream_t, const uint8_t*, const uint8_t*, float*, int, int, int, const int32_t*,
                 const VScratch*) {
  left_out_instance("q80_vhead");
}

template <int P, int N>
void load_screen() {
  left_out_instance("q80_vhead");
}

template <int P>
cudaError_t wide_opt_in() {
  left_out_instance("q80_vhead");
}

template <int P>
int wide_occupancy() {
  left_out_instance("q80_vhead");
}

template <int P>
void launch_wide(dim3, cudaStream_t, const uint8_t*, const uint8_t*, float*, int, int) {
  left_out_instance("q80_vhead");
}

template <int P>
void launch_pack(void*, int64_t, cudaStream_t, bool) {
  left_out_instance("q80_vhead");
}

#define TREVIK_Q80P_LEFT_OUT_COLUMNS(P, N)                                                                       \
  template int rows_occupancy<P, N>();                                                                           \
  template void launch_screen<P, N>(dim3, cudaStream_t, const uint8_t*, const uint8_t*, float*, int, int,        \
                                    const int32_t*, VScratch*, uint32_t*, const uint32_t*);                      \
  template void launch_rows<P, N>(dim3, cudaStream_t, const uint8_t*, const uint8_t*, float*, int, int, int,     \
                                  const int32_t*, const VScratch*);                                              \
  template void load_screen<P, N>();
#define TREVIK_Q80P_LEFT_OUT_WIDTH(P)                                                                            \
  template int screen_occupancy<P>();                                                                            \
  template cudaError_t wide_opt_in<P>();                                                                         \
  template int wide_occupancy<P>();                                                                              \
  template void launch_wide<P>(dim3, cudaStream_t, const uint8_t*, const uint8_t*, float*, int, int);            \
  template void launch_pack<P>(void*, int64_t, cudaStream_t, bool);                                              \
  TREVIK_Q80P_LEFT_OUT_COLUMNS(P, 1)                                                                             \
  TREVIK_Q80P_LEFT_OUT_COLUMNS(P, 2)                                                                             \
  TREVIK_Q80P_LEFT_OUT_COLUMNS(P, 3)                                                                             \
  TREVIK_Q80P_LEFT_OUT_COLUMNS(P, 4)                                                                             \
  TREVIK_Q80P_LEFT_OUT_COLUMNS(P, 5)                                                                             \
  TREVIK_Q80P_LEFT_OUT_COLUMNS(P, 6)                                                                             \
  TREVIK_Q80P_LEFT_OUT_COLUMNS(P, 7)                                                                             \
  TREVIK_Q80P_LEFT_OUT_COLUMNS(P, 8)
TREVIK_Q80P_LEFT_OUT_WIDTH(64)
TREVIK_Q80P_LEFT_OUT_WIDTH(80)
#undef TREVIK_Q80P_LEFT_OUT_WIDTH
#undef TREVIK_Q80P_LEFT_OUT_COLUMNS

}  // namespace trevik::kernels::q80p_builds
