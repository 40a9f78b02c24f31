#include "dense/product_setup.h"

#include <vector>

#include "dense/records.h"

namespace trevik::dense {

namespace {

// Answers while no product kernels are linked: the dense runtime's only MMQ type (Q8_0) has
// tiles, nothing needs loading, no window GEMM splits its K range, and the index fill is a
// plain copy.
class BuiltinSetup final : public ProductSetup {
 public:
  void* make_context() override {
    int device = 0;
    if (cudaGetDevice(&device) != cudaSuccess) device = 0;
    return new int(device);
  }
  void free_context(void* context) override { delete static_cast<int*>(context); }
  bool has_tile(int32_t type, int64_t rows) override { return type == kTypeQ8_0 && rows > 0; }
  void prepare_type(int32_t type, int64_t rows) override {
    (void)type;
    (void)rows;
  }
  bool iota(int32_t* out, int64_t n, cudaStream_t stream) override {
    if (n <= 0) return true;
    std::vector<int32_t> values(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) values[static_cast<size_t>(i)] = static_cast<int32_t>(i);
    if (cudaMemcpyAsync(out, values.data(), values.size() * sizeof(int32_t), cudaMemcpyHostToDevice,
                        stream) != cudaSuccess)
      return false;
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
