// Stands in for the persistent expert kernels' builds (stream_builds/stream_kernels.cu) in a build
// that leaves them out.
#include "kernels/experts/stream_builds/stream_builds.h"
#include "kernels/left_out.h"

namespace trevik::kernels::stream_build {

const StreamInstance* instances() {
  left_out_instance("expert_stream");
}

}  // namespace trevik::kernels::stream_build
