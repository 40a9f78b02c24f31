// Stands in for the MMQ tile instances (the inst_*.cu files) in a build that leaves them out.
#include "kernels/left_out.h"
#include "prefill/mmq/mmq_instances.h"

namespace trevik::prefill::mmq {

template <int type>
void mul_mat_q_entry(MmqContext&, const MmqArgs&, cudaStream_t) {
  kernels::left_out_instance("mmq");
}

template <int type>
void mul_mat_q_prepare(int64_t) {
  kernels::left_out_instance("mmq");
}

#define TREVIK_MMQ_LEFT_OUT(TYPE) TREVIK_MMQ_TYPE_INSTANCES(, TYPE)
TREVIK_MMQ_TYPES(TREVIK_MMQ_LEFT_OUT)
#undef TREVIK_MMQ_LEFT_OUT

}  // namespace trevik::prefill::mmq
