// Stream waits and graph launches whose host time is booked as GPU waiting (see HostTotals in
// device_query.h). Apart from device_query.h because they return the runtime's error type.
#pragma once

#include <cuda_runtime.h>

namespace trevik::core::window_sync {

cudaError_t host_sync(cudaStream_t stream);
cudaError_t timed_graph_launch(cudaGraphExec_t exec, cudaStream_t stream);

}  // namespace trevik::core::window_sync
