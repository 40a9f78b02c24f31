// The host side of the IQ matrix-vector product: instance choice, launch and the fatal checks.
#include "kernels/experts/native_expert_layout.h"
#include "kernels/experts/q8_1_rows.h"
#include "kernels/iqmv/iq_mmvq.h"
#include "kernels/iqmv/iq_mmvq_kernel.h"

namespace trevik::kernels {

bool iq_mmvq_type(int32_t type) {
  switch (type) {
    case 6:
    case 7:
    case 8:
    case 10:
    case 11:
    case 12:
    case 13:
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
    case 23:
    case 29:
    case 39:
    case 40:
    case 42:
    case 46:
      return true;
    default:
      return false;
  }
}

int32_t iq_mmvq(int32_t type, const void* weights, const block_q8_1* x, float* y, int32_t n_in, int32_t n_out,
                int32_t ncols, cudaStream_t stream) {
  if (!iq_mmvq_type(type)) experts_fatal("iq_mmvq: type %d is not supported", type);
  const uint64_t rb = static_cast<uint64_t>(native_row_bytes(type, n_in));
  const dim3 grid(static_cast<unsigned>((static_cast<int64_t>(n_out) + 3) / 4), 1, 1);
  const int tile = ncols <= 1 ? 1 : ncols == 2 ? 2 : ncols <= 4 ? 4 : ncols <= 6 ? 6 : 8;
  const auto* w = static_cast<const uint8_t*>(weights);
#define TREVIK_IQ_CASE(T)                                                   \
  case T:                                                                   \
    iq_mmvq_launch<T>(tile, grid, stream, w, rb, x, y, n_in, n_out, ncols); \
    break;
  switch (type) {
    TREVIK_IQ_CASE(6)
    TREVIK_IQ_CASE(7)
    TREVIK_IQ_CASE(8)
    TREVIK_IQ_CASE(10)
    TREVIK_IQ_CASE(11)
    TREVIK_IQ_CASE(12)
    TREVIK_IQ_CASE(13)
    TREVIK_IQ_CASE(16)
    TREVIK_IQ_CASE(17)
    TREVIK_IQ_CASE(18)
    TREVIK_IQ_CASE(19)
    TREVIK_IQ_CASE(20)
    TREVIK_IQ_CASE(21)
    TREVIK_IQ_CASE(22)
    TREVIK_IQ_CASE(23)
    TREVIK_IQ_CASE(29)
    TREVIK_IQ_CASE(39)
    TREVIK_IQ_CASE(40)
    TREVIK_IQ_CASE(42)
    TREVIK_IQ_CASE(46)
    default:
      break;
  }
#undef TREVIK_IQ_CASE
  exit_on_stage_error("iq_mmvq");
  return 0;
}

}  // namespace trevik::kernels
