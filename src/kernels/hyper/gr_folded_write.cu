#include <stdexcept>
#include <string>

#include "kernels/hyper/gr_folded_write.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {
namespace {

// One thread per stream value; the gate's expression is the reads' own (their folded write).
__global__ void folded_write(float* streams, const float* layer_out, const float* post_logits, int n, int hc,
                             int64_t count) {
  const int64_t e = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (e >= count) return;
  const int64_t per_row = static_cast<int64_t>(n) * hc;
  const int64_t t = e / per_row, s = (e % per_row) / n, j = e % n;
  const float gate = 2.0f / (1.0f + expf(-post_logits[t * hc + s] / static_cast<float>(hc)));
  streams[e] = fmaf(layer_out[t * n + j], gate, streams[e]);
}

}  // namespace

void gr_folded_write(float* streams, const float* layer_out, const float* post_logits, int n, int hc,
                     int rows, cudaStream_t stream) {
  if (n <= 0 || hc <= 0 || rows <= 0 || static_cast<int64_t>(n) * hc * rows > 2147483647)
    throw std::invalid_argument("gr_folded_write: widths, streams and rows must be positive and bounded");
  if (streams == nullptr || layer_out == nullptr || post_logits == nullptr)
    throw std::invalid_argument("gr_folded_write: a null buffer");
  const int64_t count = static_cast<int64_t>(n) * hc * rows;
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((count + 255) / 256));
  shape.block = dim3(256);
  shape.stream = stream;
  const cudaError_t e = launch(shape, folded_write, streams, layer_out, post_logits, n, hc, count);
  if (e != cudaSuccess) {
    (void)cudaGetLastError();
    throw std::runtime_error(std::string("gr_folded_write launch: ") + cudaGetErrorString(e));
  }
}

}  // namespace trevik::kernels
