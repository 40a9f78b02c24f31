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

TREVIK_Q80P_INSTANCES(64)
TREVIK_Q80P_INSTANCES(80)

}  // namespace trevik::kernels::q80p_builds
