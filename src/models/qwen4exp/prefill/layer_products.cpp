// A chunk layer's tensor lookups and dense products.
#include "models/qwen4exp/prefill/layer_products.h"

#include "kernels/gemm8/i8_gemm.h"

namespace trevik::models::qwen4exp {

namespace {

bool tensor_aligned16(uint64_t address) { return address % 16 == 0; }

}  // namespace

// Layer 3 with short name "x.weight" gives "blk.3.x.weight", the key the dense table is searched
// by and the name the error texts show.
std::string LayerTensors::full_name(const std::string& short_name) const {
  return "blk." + std::to_string(layer) + "." + short_name;
}

// Null means either that the layer has no dense table or that the table lacks the name;
// `need_layer_tensor` turns both into the same error.
const pack::DenseTensor* layer_tensor(const LayerTensors& t, const std::string& short_name) {
  return t.dense ? t.dense->find(t.full_name(short_name)) : nullptr;
}

const pack::DenseTensor* need_layer_tensor(const LayerTensors& t, const std::string& short_name, std::string& error) {
  const pack::DenseTensor* e = layer_tensor(t, short_name);
  if (!e) error = t.full_name(short_name) + " is missing";
  return e;
}

bool check_hc_inject(const pack::DenseTensor* norm, const pack::DenseTensor* inject, const std::string& inject_name,
                     int64_t hc_width, std::string& error) {
  // The null tests come first because the later terms dereference both pointers. An address of 0
  // counts as not resident and needs its own test, since 0 would pass the 16-byte alignment check.
  const bool ok = norm && inject && inject->form == 1 && inject->address != 0 && inject->ne0 == hc_width &&
                  inject->ne1 == 4 && tensor_aligned16(inject->address) && norm->address != 0 && tensor_aligned16(norm->address);
  if (!ok)
    error = "prefill: " + inject_name + " (with its norm) is not a resident, aligned BF16 tensor of the hc inject shape";
  return ok;
}

bool dense_product(prefill::Gemm& gemm, const pack::DenseTensor* e, const uint16_t* x_f16, const uint16_t* x_bf16,
                   float* y, int64_t n, const std::string& name, std::string& error, int64_t ld) {
  // The int8 copy wins when both it and the FP16 rows are there; if either is absent, control
  // falls through to the BF16 weights, which need `x_bf16` instead. A null `e` fails both tests
  // and ends in the error below.
  if (e && e->i8_address != 0 && x_f16) {
    gemm.i8_product(x_f16, 1, reinterpret_cast<const int8_t*>(e->i8_address), nullptr, y, n, e->ne1, e->ne0, ld,
                    0.0f);
    return true;
  }
  if (e && e->form == 1 && e->address != 0 && e->ne1 >= 1 && x_bf16) {
    gemm.bf16_weights(x_bf16, reinterpret_cast<const uint16_t*>(e->address), y, n, e->ne1, e->ne0, ld);
    return true;
  }
  error = "prefill: " + name + " is not a resident BF16 tensor";
  return false;
}

bool layer_products(prefill::Gemm& gemm, bool native, const LayerTensors& t, const uint16_t* x_f16, int64_t n,
                    const LayerProduct* list, int count, std::string& error, int form) {
  if (count < 1) return true;
  // Without `native`, the whole list goes out as a single int8 product; with it, each tensor gets
  // a product of its own.
  if (!native) {
    prefill::I8Weight segs[5];
    for (int i = 0; i < count; ++i) {
      const pack::DenseTensor* e = list[i].entry;
      const std::string name = t.full_name(list[i].short_name);
      if (!e || e->i8_address == 0) {
        error = "prefill: " + name + " has no int8 copy (the pack's dense_i8 section)";
        return false;
      }
      // The bound is tested before `segs[i]` is written, so a sixth entry fails here. Equal `ne0`
      // is required because the one call below passes the first entry's `ne0` for all segments.
      if (i >= 5 || e->ne0 != list[0].entry->ne0) {
        error = "prefill: " + name + " does not fit one product with the others";
        return false;
      }
      // The cast only fits the field's type: with `kProduct16` the call below asks for BF16
      // output, so `out` must point to 16-bit rows then.
      segs[i] = prefill::I8Weight{reinterpret_cast<const int8_t*>(e->i8_address), nullptr, e->ne1,
                                  static_cast<float*>(list[i].out), list[i].ld};
    }
    gemm.i8_products(x_f16, 1, n, list[0].entry->ne0, segs, count,
                     form == kProduct16 ? prefill::i8::kOutBf16 : prefill::i8::kOutF32);
    return true;
  }
  // All entries are checked before the first product starts, so a bad last entry leaves no output
  // partly written.
  for (int i = 0; i < count; ++i) {
    const pack::DenseTensor* e = list[i].entry;
    const std::string name = t.full_name(list[i].short_name);
    if (!e || e->alt_form < 0 || e->alt_address == 0) {
      error = "prefill: " + name + " has no GGUF blocks (the pack has no dense_i8 section)";
      return false;
    }
    if (!x_f16) {
      error = "prefill: " + name + ": a native product needs its FP16 rows";
      return false;
    }
  }
  for (int i = 0; i < count; ++i) {
    const pack::DenseTensor& e = *list[i].entry;
    const void* w = reinterpret_cast<const void*>(e.alt_address);
    if (form == kProduct16)
      gemm.native_bf16(x_f16, e.alt_form, w, static_cast<uint16_t*>(list[i].out), n, e.ne1, e.ne0, list[i].ld);
    else
      gemm.dequant_f16(x_f16, e.alt_form, w, static_cast<float*>(list[i].out), n, e.ne1, e.ne0, list[i].ld, 0.0f);
  }
  return true;
}

}  // namespace trevik::models::qwen4exp
