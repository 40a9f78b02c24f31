// MXFP8 prompt experts: the checks of planning, activation quantizers and the grouped product; the
// kernels build in mxfp8_builds/.
#include "prefill/lowp/moe_mxfp8.h"

#include "prefill/lowp/fatal.h"
#include "prefill/lowp/mxfp8_builds/mxfp8_builds.h"

namespace trevik::prefill::mxfp8 {

namespace {

using lowp::fatal;

void check(cudaError_t launched, const char* step) { lowp::check_launch(launched, "prefill mxfp8", step); }

}  // namespace

void plan_blocks(const int32_t* row_offsets, int experts, int32_t* blk_off, cudaStream_t stream) {
  if (experts < 1 || experts > 1024) fatal("prefill mxfp8: plan_blocks n=%d", experts);
  int threads = 1;
  while (threads < experts) threads *= 2;
  check(build::plan(row_offsets, experts, blk_off, threads, stream), "plan_blocks");
}

void quantize_tokens(const float* source, int64_t rows, int64_t k, int64_t ld, uint8_t* destination,
                     cudaStream_t stream) {
  if (rows <= 0) return;
  if (k % 128 != 0 || k <= 0) fatal("prefill mxfp8: quantize_tokens cols %lld", static_cast<long long>(k));
  check(build::quantize(source, rows, k, ld, destination, stream), "quantize_tokens");
}

void quantize_f16(const __half* source, int64_t rows, int64_t k, int64_t ld, uint8_t* destination,
                  cudaStream_t stream) {
  if (rows <= 0) return;
  if (k % 128 != 0 || k <= 0) fatal("prefill mxfp8: quantize_f16 cols %lld", static_cast<long long>(k));
  check(build::quantize(reinterpret_cast<const unsigned short*>(source), rows, k, ld, destination, stream),
        "quantize_f16");
}

void run(const GemmDesc& d, cudaStream_t stream) {
  if (d.blocks <= 0 || d.experts <= 0) return;
  if (d.n % 128 != 0 || d.k % 128 != 0 || d.n <= 0 || d.k <= 0 || d.experts > 1024)
    fatal("prefill mxfp8: bad shape [%lld x %lld] n=%d", static_cast<long long>(d.n), static_cast<long long>(d.k),
          d.experts);
  if (!build::optin()) fatal("prefill mxfp8: shared-memory opt-in failed");
  check(build::gemm(d, stream), "run");
}

}  // namespace trevik::prefill::mxfp8
