// The decode attention's entry points: the checks, the split count and the choice of build (the
// kernels build in decode_builds/).
#include <algorithm>

#include "kernels/attention/decode_builds/decode_builds.h"
#include "kernels/attention/gqa_decode.h"
#include "kernels/attention/kv_views.h"

namespace trevik::kernels {
namespace {

using decode_build::launch_pair;

template <int HD, int NT>
void launch_by_format(const KvInt8& kv0, const float* q, int heads, int kv_heads, const DecSegs& segs,
                      int n_blocks, int S, float* scratch, float* out, cudaStream_t stream, const float* gate,
                      uint16_t* out_bf16) {
  const char* a = "gqa decode attention";
  const char* m = "gqa decode attention/merge";
  const int tiles = segs.tile_start[segs.n], rows = segs.row_start[segs.n];
  if (!kv0.k)
    launch_pair<HD, false, false, NT>(a, m, q, heads, kv_heads, segs, n_blocks, S, tiles, rows, scratch, out,
                                      stream, gate, out_bf16);
  else if (kv0.fp4)
    launch_pair<HD, true, true, NT>(a, m, q, heads, kv_heads, segs, n_blocks, S, tiles, rows, scratch, out,
                                    stream, gate, out_bf16);
  else
    launch_pair<HD, true, false, NT>(a, m, q, heads, kv_heads, segs, n_blocks, S, tiles, rows, scratch, out,
                                     stream, gate, out_bf16);
}

}  // namespace

DecSegs dec_segs_one(const void* k16, const void* v16, int rows, const KvInt8* kv) {
  DecSegs segs;
  segs.n = 1;
  segs.row_start[1] = rows;
  segs.k16[0] = const_cast<void*>(k16);
  segs.v16[0] = const_cast<void*>(v16);
  if (kv) segs.kv[0] = *kv;
  return segs;
}

int64_t gqa_decode_attn_scratch(int64_t rows, int32_t heads, int32_t splits) {
  return rows * heads * splits * 258;
}

void gqa_decode_launch(int head_width, const float* q, int heads, int kv_heads, DecSegs& segs, float* scratch,
                       int n_blocks, float* out, cudaStream_t stream, const float* gate, uint16_t* out_bf16,
                       bool fewer_splits) {
  const int want = fewer_splits ? std::max(1, n_blocks / 4) : n_blocks;
  const int S = std::max(1, std::min(64, want));
  const int group = heads / kv_heads;
  int nt = 1;
  if (head_width == 128) {
    int maxtiles = 0;
    for (int s = 0; s < segs.n; ++s)
      maxtiles = std::max(maxtiles, ((segs.row_start[s + 1] - segs.row_start[s]) * group + 15) / 16);
    if (maxtiles > 1 && (fewer_splits || n_blocks >= 4 * S)) nt = 2;
  }
  segs.tile_start[0] = 0;
  for (int s = 0; s < segs.n; ++s) {
    const int tiles = ((segs.row_start[s + 1] - segs.row_start[s]) * group + 15) / 16;
    segs.tile_start[s + 1] = segs.tile_start[s] + (tiles + nt - 1) / nt;
  }
  if (head_width == 256)
    launch_by_format<256, 1>(segs.kv[0], q, heads, kv_heads, segs, n_blocks, S, scratch, out, stream, gate,
                             out_bf16);
  else if (nt == 2)
    launch_by_format<128, 2>(segs.kv[0], q, heads, kv_heads, segs, n_blocks, S, scratch, out, stream, gate,
                             out_bf16);
  else
    launch_by_format<128, 1>(segs.kv[0], q, heads, kv_heads, segs, n_blocks, S, scratch, out, stream, gate,
                             out_bf16);
}

void gqa_decode_attn(const float* q, const void* k16, const void* v16, int heads, int kv_heads,
                     int64_t n_past, int n_new, float* scratch, int64_t ring, float* out, cudaStream_t stream,
                     const int32_t* pos_dev, const KvInt8* kv, const float* gate, uint16_t* out_bf16,
                     const KvFar* far, const uint32_t* tree_mask) {
  if (n_new < 1 || n_new > 128 || kv_heads < 1 || heads % kv_heads != 0 || heads / kv_heads > 16 ||
      n_past + n_new > ring)
    attn_fail("gqa_decode_attn: invalid arguments");
  DecSegs segs = dec_segs_one(k16, v16, n_new, kv);
  if (far) segs.far[0] = *far;
  DecSeg& d = segs.seg[0];
  d.n_past = n_past;
  d.ring = ring;
  d.pos_dev = pos_dev;
  d.tree_mask = tree_mask;
  const int n_blocks = static_cast<int>((ring + 31) / 32);
  gqa_decode_launch(256, q, heads, kv_heads, segs, scratch, n_blocks, out, stream, gate, out_bf16, false);
}

void gqa_decode_attn_segs_dev(const float* q, int heads, int kv_heads, int rows, int tiles,
                              const DevSegTable* table, const SlotKv* slots, int32_t slot_stride,
                              bool quantized, bool fp4, float* scratch, int64_t ring, float* out,
                              cudaStream_t stream, const float* gate, uint16_t* out_bf16) {
  if (rows < 1 || rows > 128 || tiles < 1 || !table || !slots || slot_stride < 1 || kv_heads < 1 ||
      heads % kv_heads != 0 || heads / kv_heads > 16 || ring < 1)
    attn_fail("gqa_decode_attn_segs_dev: invalid arguments");
  const DevDecSegs segs{table, slots, slot_stride, ring};
  const int n_blocks = static_cast<int>((ring + 31) / 32);
  const int S = std::max(1, std::min(64, n_blocks));
  const char* a = "gqa decode attention dev";
  const char* m = "gqa decode attention/merge dev";
  if (!quantized)
    launch_pair<256, false, false, 1>(a, m, q, heads, kv_heads, segs, n_blocks, S, tiles, rows, scratch, out,
                                      stream, gate, out_bf16);
  else if (fp4)
    launch_pair<256, true, true, 1>(a, m, q, heads, kv_heads, segs, n_blocks, S, tiles, rows, scratch, out,
                                    stream, gate, out_bf16);
  else
    launch_pair<256, true, false, 1>(a, m, q, heads, kv_heads, segs, n_blocks, S, tiles, rows, scratch, out,
                                     stream, gate, out_bf16);
}

}  // namespace trevik::kernels
