/*
 * Picks the table that a row of device token ids is embedded from and runs the lookup on the
 * caller's stream. embedding_gather_form chooses the source, the process-wide native table first,
 * and sets exactly one of the two pointers on success. rows and gather rely on that choice and
 * repeat none of its checks.
 */
#include <cstdint>

#include "kernels/gdn/window_helpers.h"
#include "models/qwen4exp/serve/native_embedding.h"
#include "models/qwen4exp/state/native_ops.h"

namespace trevik::models::qwen4exp {

namespace {

template <class T>
T* on_card(uint64_t address) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

}  // namespace

int64_t EmbeddingGather::rows() const {
  if (table) return static_cast<int64_t>(table->rows);
  return dense ? dense->ne1 : 0;
}

void EmbeddingGather::gather(const int32_t* ids, int64_t n, int64_t width, float* out, cudaStream_t stream) const {
  if (table) {
    table->embed_rows(ids, n, out, stream);
    return;
  }
  const pack::DenseTensor& t = *dense;
  const uint64_t cb = t.code_plane_bytes, sb = t.scale_plane_bytes;
  // The planes lie back to back: codes, scales, then the optional offsets. At 4 bits and width
  // 2048 a row takes 2048 / 2 = 1024 code bytes.
  const float* offsets = t.offset_plane_bytes != 0 ? on_card<const float>(t.address + cb + sb) : nullptr;
  kernels::embedding_gather_dev(on_card<const uint8_t>(t.address), on_card<const float>(t.address + cb), offsets,
                                ids, static_cast<int>(n), width, t.code_bits, t.bias, t.group,
                                static_cast<uint64_t>(width / (8 / t.code_bits)),
                                static_cast<uint64_t>(width / t.group), out, stream);
}

bool embedding_gather_form(const pack::DenseTensors* dense, int64_t width, EmbeddingGather& out) {
  out = EmbeddingGather{};
  if (const NativeEmbedding* table = native_embedding()) {
    out.table = table;
    return true;
  }
  const pack::DenseTensor* t = dense != nullptr ? dense->find("token_embd.weight") : nullptr;
  if (t == nullptr || (t->code_bits != 2 && t->code_bits != 4 && t->code_bits != 8)) return false;
  const int64_t per_byte = 8 / t->code_bits;
  // Rows must end on a whole byte and a whole scale group, since gather's row strides are plain
  // divisions.
  if (t->address == 0 || t->host_address != 0 || t->ne0 != width || t->group <= 0 || t->ne0 % t->group != 0 ||
      t->ne0 % per_byte != 0 || t->nonlinear_codes)
    return false;
  out.dense = t;
  return true;
}

}  // namespace trevik::models::qwen4exp
