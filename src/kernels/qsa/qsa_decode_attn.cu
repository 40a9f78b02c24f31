// The sparse decode attention's host side: the checks of a call, the group size and the choice of
// the kernel build (attn_builds/) for the KV format and the path.
#include "kernels/qsa/qsa_decode_attn.h"

#include "kernels/attention/kv_views.h"
#include "kernels/qsa/attn_builds/attn_builds.h"

namespace trevik::kernels {

namespace {

using namespace qsa_attn;

int group_size() {
  return qsa_attn_moe_copy() ? 8 : 12;
}

// The checks every launcher of the family makes.
bool call_ok(const QsaShapes& s, int64_t sel_cap, const float* partials, const int32_t* positions,
             const QsaStep* steps, int64_t rows) {
  return s.head_dim == 256 && s.n_head == group_size() * s.n_head_kv && sel_cap > 0 && partials &&
         positions && steps && rows <= 65535;
}

void check_device(const char* op) {
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) cudaGetLastError();
  if (device >= 64) {
    attn_abort("%s: device %d out of range", op, device);
  }
}

}  // namespace

int64_t qsa_attn_partials_size(int64_t sel_cap, const QsaShapes& shapes) {
  const int64_t a = (sel_cap + 63) / 64, b = 2 * ((sel_cap + 127) / 128);
  return (a > b ? a : b) * shapes.n_head * 258 + 64;
}

void qsa_decode_attn_batch(const float* q, const QsaAttnPools* pools, const int32_t* positions,
                           const QsaStep* steps, int64_t sel_cap, const QsaShapes* shapes, float* partials,
                           float* out, int64_t rows, cudaStream_t stream) {
  if (rows <= 0) return;
  const int g = group_size();
  if (!call_ok(*shapes, sel_cap, partials, positions, steps, rows) || !pools->block_table)
    attn_fail("qsa_decode_attn_batch: unsupported geometry or missing buffers");
  const int fmt = pools->k8v5_k ? 7 : pools->k4 ? (pools->fp4 ? 4 : 2) : pools->k8 ? (pools->v4 ? 3 : 1) : 0;
  const AttnCall c{q,
                   *pools,
                   QsaSegTable{},
                   positions,
                   steps,
                   sel_cap,
                   shapes,
                   partials,
                   rows,
                   stream,
                   {out, nullptr, nullptr, nullptr},
                   nullptr,
                   false,
                   "qsa_decode_attn_batch"};
  if (g == 8)
    batch<8>(fmt, c);
  else
    batch<12>(fmt, c);
}

void qsa_decode_attn_seg_k8v5(const float* q, const QsaSegTable* table, const int32_t* positions,
                              const QsaStep* steps, int64_t sel_cap, const QsaShapes* shapes, float* partials,
                              float* out, int64_t rows, cudaStream_t stream) {
  if (rows <= 0) return;
  const int g = group_size();
  if (!call_ok(*shapes, sel_cap, partials, positions, steps, rows) || table->n_rows < rows)
    attn_fail("qsa_decode_attn_seg_k8v5: unsupported geometry or missing buffers");
  const AttnCall c{q,
                   QsaAttnPools{},
                   *table,
                   positions,
                   steps,
                   sel_cap,
                   shapes,
                   partials,
                   rows,
                   stream,
                   {out, nullptr, nullptr, nullptr},
                   nullptr,
                   false,
                   "qsa_decode_attn_seg_k8v5"};
  if (g == 8)
    seg_k8v5<8>(c);
  else
    seg_k8v5<12>(c);
}

bool qsa_dec_attn_supported(const QsaAttnPools* pools, const QsaShapes* shapes) {
  return shapes->head_dim == 256 && shapes->n_head == shapes->n_head_kv * group_size() &&
         pools->format() >= 0 && pools->block_table;
}

namespace {

MergeOut merge_out(float* out, const float* gate, float* gated, void* gated_q8) {
  const bool both = gate && gated;
  return {out, both ? gate : nullptr, both ? gated : nullptr,
          both ? static_cast<uint8_t*>(gated_q8) : nullptr};
}

}  // namespace

void qsa_dec_attn(const float* q, const QsaAttnPools* pools, const int32_t* positions, const QsaStep* steps,
                  int64_t sel_cap, const QsaShapes* shapes, float* partials, float* out, int64_t rows,
                  cudaStream_t stream, const float* gate, float* gated, void* gated_q8, cudaEvent_t event) {
  if (rows <= 0) return;
  const int g = group_size();
  const int fmt = pools->format();
  if (!call_ok(*shapes, sel_cap, partials, positions, steps, rows) || fmt < 0 || !pools->block_table)
    attn_fail("qsa_dec_attn: unsupported geometry, pools or buffers");
  const bool long_path = fmt == 1 && rows == 1 && sel_cap >= 8192;
  check_device(long_path ? "draft_attn" : "qsa_dec_attn");
  const AttnCall c{q,
                   *pools,
                   QsaSegTable{},
                   positions,
                   steps,
                   sel_cap,
                   shapes,
                   partials,
                   rows,
                   stream,
                   merge_out(out, gate, gated, gated_q8),
                   event,
                   true,
                   "qsa_dec_attn"};
  if (long_path) return g == 8 ? long_row<8>(c) : long_row<12>(c);
  if (fmt == 1 && g == 8) return verify<false>(c);
  const int code = fmt == 6 ? 4 : fmt == 5 ? 2 : fmt;
  if (g == 8)
    batch<8>(code, c);
  else
    batch<12>(code, c);
}

void qsa_dec_attn_seg(const float* q, const QsaSegTable* table, bool eight_bit, const int32_t* positions,
                      const QsaStep* steps, int64_t sel_cap, const QsaShapes* shapes, float* partials,
                      float* out, int64_t rows, cudaStream_t stream, const float* gate, float* gated,
                      void* gated_q8) {
  if (rows <= 0) return;
  const int g = group_size();
  if (!call_ok(*shapes, sel_cap, partials, positions, steps, rows) || table->n_rows < rows)
    attn_fail("qsa_dec_attn_seg: unsupported geometry, table or buffers");
  check_device("qsa_dec_attn");
  const AttnCall c{q,
                   QsaAttnPools{},
                   *table,
                   positions,
                   steps,
                   sel_cap,
                   shapes,
                   partials,
                   rows,
                   stream,
                   merge_out(out, gate, gated, gated_q8),
                   nullptr,
                   true,
                   "qsa_dec_attn_seg"};
  if (eight_bit) {
    if (g == 8) return verify<true>(c);
    return seg_int8_g12(c);
  }
  if (g == 8)
    seg_f32<8>(c);
  else
    seg_f32<12>(c);
}

}  // namespace trevik::kernels
