/*
 * Forwards the set-up calls to the linked MMQ and window GEMM kernels and holds the process-wide
 * pointer that decides who answers them. A null pointer stands for the built-in object, so
 * product_setup() returns a usable object before anything is installed. The installer keeps
 * ownership of its object and must keep it alive while it is installed.
 */
#include "dense/product_setup.h"

#include "dense/records.h"
#include "kernels/wgemm/window_gemm.h"
#include "prefill/mmq/mmq.h"

namespace trevik::dense {

namespace {

// The product kernels as linked: MMQ contexts, tiles, instance loading, the index fill and the
// window GEMM's plan.
class BuiltinSetup final : public ProductSetup {
 public:
  // The raw pointer leaves its holder here, so it must come back through free_context.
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
    // Waits for the stream, so true means the values are written, not merely queued.
    return cudaStreamSynchronize(stream) == cudaSuccess;
  }
  int64_t window_gemm_workspace(const WindowGemmShape& shape, int64_t& counters) override {
    namespace wg = kernels::wgemm;
    wg::WindowGemm g;
    g.kind = shape.kind;
    g.k = shape.k;
    g.count = shape.matrices;
    // Epilogue 3 selects kSwiglu and 1 selects kAddBf16; any other value falls back to kStore.
    g.mode = shape.epilogue == 3 ? wg::kSwiglu : shape.epilogue == 1 ? wg::kAddBf16 : wg::kStore;
    for (int32_t m = 0; m < 3; ++m) g.mats[m].rows = shape.rows[m];
    int64_t partials = 0;
    g.workspace(&partials, &counters);
    return partials;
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
