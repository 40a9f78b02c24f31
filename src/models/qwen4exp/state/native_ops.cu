#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "kernels/decode_moe/combine.h"
#include "kernels/decode_moe/native_router.h"
#include "kernels/dequant/native_bf16.h"
#include "kernels/elementwise.h"
#include "kernels/hyper/gr_entry.h"
#include "kernels/mmvq/native_mmvq.h"
#include "kernels/moe/moe.h"
#include "kernels/native/s_gemv.h"
#include "kernels/quantize/quantize.h"
#include "kernels/signal_kernels.h"
#include "models/qwen4exp/serve/layer_checks.h"
#include "models/qwen4exp/serve/native_embedding.h"
#include "models/qwen4exp/state/native_ops.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp {

namespace {

template <class T>
T* dev(uint64_t address) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

bool fail(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

kernels::native::SFormInfo info_of(const SFormContract& c) {
  kernels::native::SFormInfo info;
  info.code_bits = static_cast<int32_t>(c.code_bits);
  info.bias = c.bias;
  info.group_elems = c.group;
  info.value_table = static_cast<int32_t>(c.iq4nl);
  info.has_offset = c.has_offset != 0;
  info.act_contract = static_cast<int32_t>(c.act_contract);
  return info;
}

bool has_native_form(const pack::DenseTensor& t) {
  return t.alt_form != -1 && t.alt_address != 0;
}

}  // namespace

bool sform_contract(const pack::DenseTensor& t, const std::string& name, SFormContract& out,
                    std::string& error) {
  if (t.code_bits == 0) return fail(error, name + " is not a quantized tensor, so it has no S-form");
  out.code_bits = static_cast<uint32_t>(t.code_bits);
  out.bias = t.bias;
  out.group = t.group;
  out.iq4nl = t.nonlinear_codes ? 1 : 0;
  out.has_offset = t.has_offset ? 1 : 0;
  out.act_contract = static_cast<uint32_t>(t.activation_form);
  return true;
}

bool sform_planes(const pack::DenseTensor& t, const std::string& name, SFormPlanes& out, std::string& error) {
  if (t.code_bits != 2 && t.code_bits != 4 && t.code_bits != 8)
    return fail(error, name + ": code_bits " + std::to_string(t.code_bits) + " is not an S2/S4/S8 form");
  const uint64_t sum = t.code_plane_bytes + t.scale_plane_bytes + t.offset_plane_bytes;
  if (t.code_plane_bytes == 0 || t.scale_plane_bytes == 0 || sum != t.bytes) {
    char text[320];
    std::snprintf(
        text, sizeof text,
        "%s: the planes add up to %llu B but the tensor is %llu B (codes %llu, scales %llu, offsets %llu) - "
        "what the loader recorded is not the layout that was loaded",
        name.c_str(), static_cast<unsigned long long>(sum), static_cast<unsigned long long>(t.bytes),
        static_cast<unsigned long long>(t.code_plane_bytes),
        static_cast<unsigned long long>(t.scale_plane_bytes),
        static_cast<unsigned long long>(t.offset_plane_bytes));
    return fail(error, text);
  }
  if (t.has_offset != (t.offset_plane_bytes != 0))
    return fail(error, name + ": has_offset is " + (t.has_offset ? "1" : "0") + " but the offset plane is " +
                           std::to_string(t.offset_plane_bytes) + " B");
  out.codes = dev<const uint8_t>(t.address);
  out.scales = dev<const float>(t.address + t.code_plane_bytes);
  out.offsets = t.offset_plane_bytes != 0
                    ? dev<const float>(t.address + t.code_plane_bytes + t.scale_plane_bytes)
                    : nullptr;
  return true;
}

bool native_projection(const pack::DenseTensor& t, const SFormPlanes& planes, const SFormContract& contract,
                       const void* act_q8_0, const void* act_q8_k, float* out, int64_t n_in, int64_t n_out,
                       const std::string& name, cudaStream_t stream, std::string& error,
                       const float* input_f32, bool skip_quantize) {
  if (has_native_form(t)) {
    auto* scratch = dev<kernels::Q81Block>(t.alt_value);
    if (!input_f32 || !scratch || !stream || n_in != t.ne0 || n_out != t.ne1)
      return fail(error, name + ": native projection requires matching FP32 input and session scratch");
    try {
      if (!skip_quantize)
        kernels::native_quantize_q8_1(input_f32, scratch, static_cast<int32_t>(n_in), 1, stream);
      kernels::native_mmvq(t.alt_form, dev<const void>(t.alt_address), scratch, out,
                           static_cast<int32_t>(n_in), static_cast<int32_t>(n_out), 1, stream);
    } catch (const std::exception& e) {
      return fail(error, name + ": " + e.what());
    }
    return true;
  }
  const bool q8k = contract.code_bits != 2 && contract.act_contract == 1;
  const void* act = q8k ? act_q8_k : act_q8_0;
  if (!act) return fail(error, name + ": missing canonical quantized activation");
  if (contract.code_bits == 2) {
    if (contract.has_offset || planes.offsets)
      return fail(error, name + ": an S2 form must have no offset plane");
    if (contract.group != 64 || contract.bias != -1)
      return fail(error, name + ": an S2 form must be group 64 with bias -1, this one is group " +
                             std::to_string(contract.group) + " with bias " + std::to_string(contract.bias));
    kernels::native::s2_gemv_q8(act, planes.codes, planes.scales, out, n_in, n_out, 32, stream);
    return true;
  }
  const kernels::native::SFormInfo info = info_of(contract);
  if (q8k)
    kernels::native::s_gemv_q8k_split(act, planes.codes, planes.scales, planes.offsets, out, n_in, n_out,
                                      &info, stream);
  else
    kernels::native::s_gemv_q8_0_split(act, planes.codes, planes.scales, planes.offsets, out, n_in, n_out,
                                       &info, stream);
  return true;
}

bool lm_head(const pack::DenseTensors& dense, const StateGeometry& g, const HcScratch& hc,
             cudaStream_t stream, std::string& error) {
  const pack::DenseTensor* norm = dense.find("output_hc_norm.weight");
  const pack::DenseTensor* down = dense.find("output_hc_down.weight");
  const pack::DenseTensor* up = dense.find("output_hc_up.weight");
  if (!norm || !down || !up) return fail(error, "lm_head: an output_hc_* weight is missing");
  const auto half_or_fp8 = [](const pack::DenseTensor* t) { return t->form == 1 || t->second_address != 0; };
  if (norm->form != 2 || !half_or_fp8(down) || !half_or_fp8(up))
    return fail(error, "lm_head: the output_hc_* weights have the wrong engine forms");
  const kernels::GrGeometry geometry{g.hidden, g.hc_count, g.hc_rank};
  kernels::gr_read(hc.residual(), dev<const float>(norm->address), dev<const uint16_t>(down->address),
                   dev<const uint16_t>(up->address), nullptr, 1e-6f, &geometry, &hc.workspace, hc.input_row(),
                   static_cast<float*>(hc.buffers[3]), stream);
  return true;
}

bool head_projection(const pack::DenseTensors& dense, const StateGeometry& g, const HcScratch& hc,
                     float* logits, cudaStream_t stream, std::string& error) {
  const std::string name = "output.weight";
  const pack::DenseTensor* t = dense.find(name);
  if (!t) return fail(error, "output.weight is missing");
  SFormContract contract;
  SFormPlanes planes;
  if (!sform_contract(*t, name, contract, error) || !sform_planes(*t, name, planes, error)) return false;
  if (g.hidden % 256 != 0) return fail(error, "lm_head: n_embd is not a multiple of 256");
  // Only a Q8_K row is made here; a head that reads Q8_0 blocks would score it as Q8_0.
  if (!has_native_form(*t) && (contract.code_bits == 2 || contract.act_contract != 1))
    return fail(error,
                "lm_head: output.weight reads Q8_0 activations, which the fallback head does not make");
  if (!lm_head(dense, g, hc, stream, error)) return false;
  auto* q8k = static_cast<uint8_t*>(hc.buffers[6]);
  kernels::quantize_q8_K(hc.input_row(), q8k, g.hidden, stream);
  return native_projection(*t, planes, contract, q8k, q8k, logits, g.hidden, t->ne1, name, stream, error);
}

bool embed_row(const pack::DenseTensors& dense, const StateGeometry& g, int64_t token, float* out,
               cudaStream_t stream, std::string& error) {
  if (const NativeEmbedding* table = native_embedding()) {
    if (token < 0 || !out) return fail(error, "embed_row: invalid token or output");
    if (static_cast<uint64_t>(token) >= table->rows)
      return fail(error, "embed_row: token " + std::to_string(token) + " is outside 0.." +
                             std::to_string(static_cast<int64_t>(table->rows) - 1));
    table->row_f32(token, out, stream);
    return true;
  }
  const pack::DenseTensor* t = dense.find("token_embd.weight");
  if (!t) return fail(error, "token_embd.weight is missing");
  if (t->code_bits != 2 && t->code_bits != 4 && t->code_bits != 8)
    return fail(error, "embed_row: token_embd.weight is not an S2/S4/S8 tensor");
  if (t->nonlinear_codes) return fail(error, "embed_row: an IQ4NL embedding is not supported");
  const int64_t per_byte = 8 / t->code_bits;
  if (t->address == 0 || !out || t->ne0 <= 0 || t->ne1 <= 0 || t->ne0 != g.hidden || t->group <= 0 ||
      t->ne0 % t->group != 0 || t->ne0 % per_byte != 0)
    return fail(error, "embed_row: invalid embedding pointers, dimensions or group size");
  if (token < 0 || token >= t->ne1)
    return fail(error,
                "embed_row: token " + std::to_string(token) + " is outside 0.." + std::to_string(t->ne1 - 1));
  const uint64_t row_codes = static_cast<uint64_t>(t->ne0 / per_byte);
  const uint64_t groups = static_cast<uint64_t>(t->ne0 / t->group);
  const uint64_t rows = static_cast<uint64_t>(t->ne1);
  const uint64_t cb = t->code_plane_bytes, sb = t->scale_plane_bytes, ob = t->offset_plane_bytes;
  const bool planes_ok = cb <= t->bytes && sb <= t->bytes - cb && ob == t->bytes - cb - sb &&
                         cb == rows * row_codes && cb % 4 == 0 && sb % 4 == 0 && sb / 4 == rows * groups &&
                         t->has_offset == (ob != 0) && (ob == 0 || ob == sb);
  if (!planes_ok) return fail(error, "embed_row: embedding planes do not match the loaded tensor shape");
  const uint64_t tok = static_cast<uint64_t>(token);
  const uint8_t* codes = dev<const uint8_t>(t->address) + tok * row_codes;
  const float* scales = dev<const float>(t->address + cb) + tok * groups;
  const float* offsets = ob != 0 ? dev<const float>(t->address + cb + sb) + tok * groups : nullptr;
  kernels::embedding_gather(codes, scales, offsets, t->ne0, t->code_bits, t->bias, t->group, out, stream);
  return true;
}

bool moe_route(const pack::DenseTensors& dense, const StateGeometry& g, int64_t layer, int64_t k,
               const FfnScratch& ffn, const float* input, cudaStream_t stream, std::string& error,
               NativeBuffers* doorbell) {
  if (g.experts == 0) return true;
  const std::string name = block_tensor_name(layer, "ffn_gate_inp.weight");
  const pack::DenseTensor* w = dense.find(name);
  if (!w) return fail(error, name + " is missing");
  if (k < 1 || k > 64) return fail(error, "moe_route: k must be 1..64");
  kernels::bf16_gemv_fp32_mmvf(input, dev<const uint16_t>(w->address), ffn.logits(), g.hidden, g.experts,
                               stream);
  const auto experts = static_cast<int32_t>(g.experts);
  const auto picks = static_cast<int32_t>(k);
  if (kernels::native_router_built_for(experts, picks) && g.expert_weights_norm) {
    try {
      kernels::native_route(ffn.logits(), ffn.ids(), ffn.weights(), experts, picks, stream);
    } catch (const std::exception& e) {
      return fail(error, block_tensor_name(layer, "router") + ": " + e.what());
    }
  } else {
    kernels::router_top10(ffn.logits(), 1, experts, picks, ffn.ids(), ffn.weights(), stream,
                          g.expert_weights_norm != 0);
  }
  if (doorbell)
    kernels::doorbell_publish(input, ffn.ids(), ffn.weights(), static_cast<int32_t>(g.hidden), picks,
                              doorbell->x_f_dev, doorbell->ids_dev, doorbell->weights_dev, doorbell->seq_dev,
                              stream);
  return true;
}

bool moe_finish(const StateGeometry& g, int64_t layer, int64_t k, const FfnScratch& ffn,
                const float* expert_rows, float* out, cudaStream_t stream, std::string& error) {
  if (k < 1 || k > 64) return fail(error, "moe_finish: k must be 1..64");
  try {
    kernels::native_moe_combine(expert_rows, ffn.weights(), ffn.extra_row(), out, g.hidden, k, stream);
  } catch (const std::exception& e) {
    return fail(error, block_tensor_name(layer, "moe_combine") + ": " + e.what());
  }
  return true;
}

bool doorbell_init(uint64_t& pinned_total, uint64_t bytes, void** host, void** device, const char* name) {
  void* p = nullptr;
  if (cudaHostAlloc(&p, bytes, cudaHostAllocMapped) != cudaSuccess || !p) {
    (void)cudaGetLastError();
    platform::log_error("trevik", "doorbell_init: cudaHostAlloc(%s) failed", name);
    return false;
  }
  // Kept in the caller's block from here on, so its release frees it whatever follows.
  *host = p;
  void* d = nullptr;
  if (cudaHostGetDevicePointer(&d, p, 0) != cudaSuccess || !d) {
    (void)cudaGetLastError();
    platform::log_error("trevik", "doorbell_init: cudaHostGetDevicePointer(%s) failed", name);
    return false;
  }
  *device = d;
  std::memset(p, 0, bytes);
  pinned_total += bytes;
  return true;
}

uint64_t NativeBuffers::init(const StateGeometry& g, int64_t count, NativeBuffers& b) {
  b.width = g.hidden;
  b.count = count;
  uint64_t total = 0;
  const uint64_t width_bytes = static_cast<uint64_t>(b.width > 0 ? b.width : 0) * 4;
  const uint64_t count_bytes = static_cast<uint64_t>(count > 0 ? count : 0) * 4;
  const auto step = [&](uint64_t bytes, auto** host, auto** device, const char* name) {
    return doorbell_init(total, bytes, reinterpret_cast<void**>(host), reinterpret_cast<void**>(device),
                         name);
  };
  if (!step(width_bytes, &b.x_f, &b.x_f_dev, "x_f") || !step(count_bytes, &b.ids, &b.ids_dev, "ids") ||
      !step(count_bytes, &b.weights, &b.weights_dev, "weights") || !step(4, &b.seq, &b.seq_dev, "seq") ||
      !step(4, &b.flag, &b.flag_dev, "flag"))
    return 0;
  return total;
}

void NativeBuffers::release_pinned() {
  for (void* p : {static_cast<void*>(x_f), static_cast<void*>(ids), static_cast<void*>(weights),
                  static_cast<void*>(seq), static_cast<void*>(flag)})
    if (p) cudaFreeHost(p);
  *this = NativeBuffers{};
}

void NativeBuffers::clear_flags() {
  if (seq) *reinterpret_cast<volatile uint32_t*>(seq) = 0;
  if (flag) *reinterpret_cast<volatile uint32_t*>(flag) = 0;
}

const int32_t* identity_ring_table(int32_t stride, int32_t count) {
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) {
    (void)cudaGetLastError();
    return nullptr;
  }
  static std::mutex mutex;
  static std::map<std::tuple<int32_t, int32_t, int>, int32_t*> tables;
  std::lock_guard<std::mutex> lock(mutex);
  const auto key = std::make_tuple(stride, count, device);
  if (const auto it = tables.find(key); it != tables.end()) return it->second;
  const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  std::vector<int32_t> values(n);
  for (size_t i = 0; i < n; ++i)
    values[i] = static_cast<int32_t>(static_cast<uint32_t>(stride) * static_cast<uint32_t>(i));
  int32_t* table = nullptr;
  if (cudaMalloc(reinterpret_cast<void**>(&table), std::max<size_t>(4, n * 4)) != cudaSuccess || !table) {
    (void)cudaGetLastError();
    return nullptr;
  }
  // A table whose upload failed is freed, never handed out.
  if (n != 0 &&
      (cudaMemcpyAsync(table, values.data(), n * 4, cudaMemcpyHostToDevice, nullptr) != cudaSuccess ||
       cudaStreamSynchronize(nullptr) != cudaSuccess)) {
    (void)cudaGetLastError();
    cudaFree(table);
    return nullptr;
  }
  tables.emplace(key, table);
  return table;
}

}  // namespace trevik::models::qwen4exp
