// A chunk layer's dense tensors by their short names and the dense products the layer step runs
// through the prompt path's `Gemm`: one f32 product of a dense tensor, and up to five products
// sharing one input (int8 copies over the bound activation plane, or the tensors' GGUF blocks as
// native products).
#pragma once

#include <cstdint>
#include <string>

#include "pack/dense_index.h"
#include "prefill/gemm/gemm.h"

namespace trevik::models::qwen4exp {

// The dense tensors of one layer: "blk." + layer + "." + short name.
struct LayerTensors {
  const pack::DenseTensors* dense = nullptr;
  int64_t layer = 0;

  std::string full_name(const std::string& short_name) const;
};

// The entry, or null (no error text).
const pack::DenseTensor* layer_tensor(const LayerTensors& t, const std::string& short_name);
// The entry, or null with the full name followed by " is missing" in `error`.
const pack::DenseTensor* need_layer_tensor(const LayerTensors& t, const std::string& short_name, std::string& error);

// The inject matrix of a hyper-connection read: BF16 (type 1) with data, 4 rows of `hc_width`
// columns, its data and its norm's 16-byte aligned; else "prefill: <inject> (with its norm) is
// not a resident, aligned BF16 tensor of the hc inject shape".
bool check_hc_inject(const pack::DenseTensor* norm, const pack::DenseTensor* inject, const std::string& inject_name,
                     int64_t hc_width, std::string& error);

// One product of a layer's `products` call.
struct LayerProduct {
  const char* short_name = nullptr;
  const pack::DenseTensor* entry = nullptr;
  void* out = nullptr;
  int64_t ld = 0;  // below 1: the entry's rows
};

// Output forms of `layer_products`.
inline constexpr int kProductF32 = 0;
inline constexpr int kProduct16 = 2;

// y (n rows of f32, row stride ld or the entry's rows) = x . W^T: with the entry's int8 copy
// (x f16, quantized into the bound plane), else with its BF16 data (x bf16); otherwise false
// with "prefill: <name> is not a resident BF16 tensor".
bool dense_product(prefill::Gemm& gemm, const pack::DenseTensor* entry, const uint16_t* x_f16, const uint16_t* x_bf16,
                   float* y, int64_t n, const std::string& name, std::string& error, int64_t ld = 0);

// Up to five products sharing one input. Without `native` each entry needs an int8 copy and
// they share one input width (one multi-output int8 product; a null x means the plane already
// holds the activations); with `native` each entry needs GGUF blocks and x its f16 rows. `form`:
// kProduct16 writes bf16 rows, kProductF32 f32 rows.
bool layer_products(prefill::Gemm& gemm, bool native, const LayerTensors& t, const uint16_t* x_f16, int64_t n,
                    const LayerProduct* list, int count, std::string& error, int form);

}  // namespace trevik::models::qwen4exp
