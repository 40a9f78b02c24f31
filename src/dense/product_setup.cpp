#include "dense/product_setup.h"

#include "dense/records.h"
#include "prefill/mmq/mmq.h"

namespace trevik::dense {

namespace {

// The product kernels as linked: MMQ contexts, tiles, instance loading and the index fill.
// No window GEMM splits its K range (this build refuses its types before a window runs).
class BuiltinSetup final : public ProductSetup {
 public:
  void* make_context() override { return prefill::mmq::make_context().release(); }
  void free_context(void* context) override {
    prefill::mmq::free_context(static_cast<prefill::mmq::MmqContext*>(context));
  }
  bool has_tile(int32_t type, int64_t rows) override {
    return rows > 0 && prefill::mmq::covers(type) && prefill::mmq::has_tile(type, rows);
  }
  void prepare_type(int32_t type, int64_t rows) override { prefill::mmq::prepare_type(type, rows); }
  bool iota(int32_t* out, int64_t n, cudaStream_t stream) override {
    if (n <= 0) return true;
    prefill::mmq::iota(out, n, stream);
    return cudaStreamSynchronize(stream) == cudaSuccess;
  }
  int64_t window_gemm_workspace(const WindowGemmShape& shape, int64_t& counters) override {
    (void)shape;
    counters = 0;
    return 0;
  }
};

BuiltinSetup& builtin() {
  static BuiltinSetup setup;
  return setup;
}

ProductSetup*& installed() {
  static ProductSetup* setup = nullptr;
  return setup;
}

}  // namespace

ProductSetup& product_setup() {
  ProductSetup* s = installed();
  return s ? *s : builtin();
}

ProductSetup* set_product_setup(ProductSetup* setup) {
  ProductSetup* previous = installed();
  installed() = setup;
  return previous ? previous : &builtin();
}

}  // namespace trevik::dense
