#include "models/qwen4exp/serve/native_head.h"

#include <exception>
#include <limits>

#include "kernels/heads/kquant_heads.h"
#include "kernels/heads/q80_vhead.h"
#include "kernels/heads/w8a8_head.h"
#include "kernels/mmvq/native_mmvq.h"
#include "model/model_adapter.h"
#include "models/qwen4exp/tensor_index.h"

namespace trevik::models::qwen4exp {

namespace {

constexpr int64_t kMaxDim = std::numeric_limits<int32_t>::max();

int current_device() {
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) {
    cudaGetLastError();
    device = 0;
  }
  return device;
}

// An integer member of at least 0, or -1.
int64_t member_int(const pack::JsonValue& object, const char* name) {
  const pack::JsonValue* v = object.member(name);
  if (!v || !v->is_int() || v->negative) return -1;
  return v->magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? -1 : v->as_int();
}

const pack::JsonValue* head_i8_of(const pack::JsonValue& meta) {
  return meta.is_object() ? meta.member("head_i8") : nullptr;
}

void free_set(void*& p) {
  if (p) cudaFree(p);
  p = nullptr;
}

}  // namespace

bool NativeHead::vram_bytes(const HeadFiles& files, const pack::JsonValue& meta, uint64_t& bytes,
                            std::string& error) {
  if (const pack::JsonValue* h = head_i8_of(meta)) {
    const int64_t in = member_int(*h, "in"), out = member_int(*h, "out");
    if (in < 0 || out < 0) {
      error = "native head: meta.head_i8 has no shape";
      return false;
    }
    bytes = kernels::w8a8_plane_bytes(out, in);
    return true;
  }
  try {
    GgufShards shards(files.shards);
    const pack::GgufTensor* t = shards.find("output.weight");
    if (!t || !kernels::native_mmvq_supports(static_cast<int32_t>(t->type)) || t->dims.size() != 2 ||
        t->dims[0] > static_cast<uint64_t>(kMaxDim) || t->dims[1] > static_cast<uint64_t>(kMaxDim)) {
      error = "native head: expected a natively supported output.weight";
      return false;
    }
    const int32_t ne0 = static_cast<int32_t>(t->dims[0]), ne1 = static_cast<int32_t>(t->dims[1]);
    uint64_t b = kernels::native_weight_bytes(static_cast<int32_t>(t->type), ne0, ne1);
    if (t->type == 14 && kernels::q6k_vscore_supported(ne0, ne1, 1)) b += kernels::q6k_proxy_bytes(ne1);
    bytes = b;
    return true;
  } catch (const std::exception& e) {
    error = std::string("native head: ") + e.what();
    return false;
  }
}

bool NativeHead::load(const HeadFiles& files, const pack::JsonValue& meta, int64_t n_embd_in, int64_t n_vocab_in,
                      core::LoadPlan& plan, std::string& error) {
  if (loaded()) {
    error = "native head is already loaded";
    return false;
  }
  if (n_embd_in < 1 || n_embd_in > kMaxDim || n_vocab_in < 1 || n_vocab_in > kMaxDim || n_embd_in % 256 != 0) {
    error = "native head requires positive int32 dimensions and whole 256-value rows";
    return false;
  }
  const int device = current_device();
  if (const pack::JsonValue* h = head_i8_of(meta)) {
    const int64_t in = member_int(*h, "in"), out = member_int(*h, "out"), scales = member_int(*h, "scales_offset");
    const uint64_t section = files.head_i8.empty() ? 0 : files.head_i8.size();
    // Both the rows and the scales must lie inside the section (a short section would load
    // other sections' bytes, or read past the file).
    const uint64_t row_bytes = static_cast<uint64_t>(n_vocab_in) * static_cast<uint64_t>(n_embd_in);
    const uint64_t scale_bytes = static_cast<uint64_t>(n_vocab_in) * 4;
    const bool shape = in == n_embd_in && out == n_vocab_in && in % 128 == 0 && out % 128 == 0 && scales >= 0;
    const bool inside = shape && section > 0 && row_bytes <= section &&
                        static_cast<uint64_t>(scales) <= section && scale_bytes <= section - static_cast<uint64_t>(scales);
    if (!inside) {
      error = "native head: meta.head_i8 does not describe an int8 head of the canonical dimensions";
      return false;
    }
    const uint64_t plane = kernels::w8a8_plane_bytes(n_vocab_in, n_embd_in);
    void* w = nullptr;
    void* act = nullptr;
    const size_t act_bytes = kernels::native_q8_1_bytes(static_cast<int32_t>(n_embd_in), 1);
    if (cudaMalloc(&w, plane) != cudaSuccess || cudaMalloc(&act, act_bytes) != cudaSuccess) {
      cudaGetLastError();
      if (w) cudaFree(w);
      error = "native head: no room for the int8 head";
      return false;
    }
    const int32_t file = plan.file_index(files.head_i8.path);
    core::CopyItem rows;
    rows.file = file;
    rows.source_offset = files.head_i8.offset;
    rows.length = row_bytes;
    rows.output_bytes = row_bytes;
    rows.device_destination = reinterpret_cast<uint64_t>(w);
    rows.destination_device = device;
    plan.add_item(rows);
    core::CopyItem sc = rows;
    sc.source_offset = files.head_i8.offset + static_cast<uint64_t>(scales);
    sc.length = scale_bytes;
    sc.output_bytes = scale_bytes;
    sc.device_destination = reinterpret_cast<uint64_t>(w) + (row_bytes + 15) / 16 * 16;
    plan.add_item(sc);
    n_embd = static_cast<int32_t>(n_embd_in);
    n_vocab = static_cast<int32_t>(n_vocab_in);
    bytes = plane;
    act_q8 = act;
    w8a8 = w;
    return true;
  }
  try {
    GgufShards shards(files.shards);
    const std::string check = model::check_model(shards.shard(0));
    if (!check.empty()) {
      error = check;
      return false;
    }
    int64_t shard_index = 0;
    const pack::GgufTensor* t = shards.find("output.weight", &shard_index);
    if (!t || !kernels::native_mmvq_supports(static_cast<int32_t>(t->type)) || t->dims.size() != 2 ||
        t->dims[0] != static_cast<uint64_t>(n_embd_in) || t->dims[1] != static_cast<uint64_t>(n_vocab_in)) {
      error = "native head: expected a natively supported output.weight with the canonical head dimensions";
      return false;
    }
    const pack::GgufFile& shard = shards.shard(static_cast<size_t>(shard_index));
    const int32_t ty = static_cast<int32_t>(t->type);
    const uint64_t b = kernels::native_weight_bytes(ty, static_cast<int32_t>(n_embd_in), static_cast<int32_t>(n_vocab_in));
    const uint64_t data = shard.size > shard.data_offset ? shard.size - shard.data_offset : 0;
    if (t->offset > data || b > data - t->offset) {
      error = "native head: truncated output.weight payload";
      return false;
    }
    void* w = nullptr;
    void* act = nullptr;
    cudaError_t st = cudaMalloc(&w, b);
    if (st == cudaSuccess) st = cudaMalloc(&act, kernels::native_q8_1_bytes(static_cast<int32_t>(n_embd_in), 1));
    if (st != cudaSuccess) {
      cudaGetLastError();
      if (w) cudaFree(w);
      error = std::string("native head upload: ") + cudaGetErrorString(st);
      return false;
    }
    core::CopyItem item;
    item.file = plan.file_index(shard.path);
    item.source_offset = shard.range_offset + shard.data_offset + t->offset;
    item.length = b;
    item.output_bytes = b;
    item.device_destination = reinterpret_cast<uint64_t>(w);
    item.destination_device = device;
    plan.add_item(item);
    weights = w;
    act_q8 = act;
    bytes = b;
    n_embd = static_cast<int32_t>(n_embd_in);
    n_vocab = static_cast<int32_t>(n_vocab_in);
    type = t->type;
    if (ty == 14 && kernels::q6k_vscore_supported(n_embd, n_vocab, 1)) {
      void* p = nullptr;
      if (cudaMalloc(&p, kernels::q6k_proxy_bytes(n_vocab)) == cudaSuccess)
        proxy = p;
      else
        cudaGetLastError();
    }
    return true;
  } catch (const std::exception& e) {
    error = std::string("native head: ") + e.what();
    return false;
  }
}

bool NativeHead::build_planes(std::string& error) {
  if (!loaded()) return true;
  if (weights && type == 8 && kernels::q80p_supported(n_embd, 1)) {
    kernels::q80p_pack(weights, n_embd, n_vocab, nullptr);
    if (cudaDeviceSynchronize() != cudaSuccess) {
      cudaGetLastError();
      error = "native head: the bit planes failed";
      return false;
    }
    panels = 1;
  }
  if (proxy) {
    kernels::q6k_vproxy_pack(weights, n_vocab, proxy, nullptr);
    if (cudaDeviceSynchronize() != cudaSuccess) free_set(proxy);
  }
  cudaGetLastError();
  return true;
}

bool NativeHead::launch(const float* input, float* logits, cudaStream_t stream, std::string& error) {
  if (!loaded() || !act_q8 || !input || !logits || !stream) {
    error = "native head requires loaded weights, device buffers and an explicit stream";
    return false;
  }
  try {
    auto* x = static_cast<kernels::Q81Block*>(act_q8);
    if (w8a8) {
      kernels::w8a8_quantize(input, act_q8, n_embd, 1, stream);
      kernels::w8a8_head(w8a8, n_embd, n_vocab, act_q8, 1, logits, stream);
    } else if (type == 13) {
      kernels::native_q5_k_mmvq_f32(weights, input, x, logits, n_embd, n_vocab, 1, stream);
    } else {
      kernels::native_quantize_q8_1(input, x, n_embd, 1, stream);
      if (panels)
        kernels::q80p_mmvq(weights, act_q8, logits, n_embd, n_vocab, 1, stream);
      else
        kernels::native_mmvq(static_cast<int32_t>(type), weights, x, logits, n_embd, n_vocab, 1, stream);
    }
  } catch (const std::exception& e) {
    error = std::string("native head launch: ") + e.what();
    return false;
  }
  const cudaError_t st = cudaGetLastError();
  if (st != cudaSuccess) {
    error = std::string("native head launch: ") + cudaGetErrorString(st);
    return false;
  }
  return true;
}

void NativeHead::release() {
  free_set(w8a8);
  free_set(proxy);
  free_set(act_q8);
  free_set(weights);
  *this = NativeHead{};
}

}  // namespace trevik::models::qwen4exp
