#include <algorithm>

#include "kernels/attention/gqa_decode.h"
#include "kernels/attention/gqa_window.h"

namespace trevik::kernels {

int64_t gqa_window_attn_scratch(int64_t n, int32_t rows, int32_t heads, int32_t hd) {
  const int64_t splits = std::max<int64_t>(1, std::min<int64_t>((n + 31) / 32 + 1, 64));
  return splits * (hd + 2) * heads * rows;
}

namespace {

bool heads_ok(int heads, int kv_heads, int hd) {
  return kv_heads >= 1 && heads % kv_heads == 0 && heads / kv_heads <= 16 && (hd == 128 || hd == 256);
}

int32_t first_block_of(int64_t min_pos, int64_t n_past, int64_t window) {
  return static_cast<int32_t>(std::max(min_pos, n_past - window + 1) / 32);
}

}  // namespace

void gqa_window_attn(const float* q, const void* k16, const void* v16, int heads, int kv_heads, int hd,
                     int64_t n_past, int n_new, int64_t kv_len, int64_t window, int64_t ring, float* scratch,
                     int64_t n, float* out, cudaStream_t stream, bool shared_window, const KvInt8* kv,
                     int64_t min_pos) {
  if (n_new < 1 || n_new > 128 || !heads_ok(heads, kv_heads, hd) || window < 1 || n_past < 0 || ring < 1 ||
      kv_len < n_past + n_new || min_pos < 0 || min_pos > n_past || (kv && kv->fp4))
    attn_fail("gqa_window_attn: invalid arguments");
  DecSegs segs = dec_segs_one(k16, v16, n_new, kv);
  DecSeg& d = segs.seg[0];
  d.n_past = n_past;
  d.kv_len = kv_len;
  d.window = window;
  d.ring = ring;
  d.min_pos = min_pos;
  d.causal = 0;
  d.first_block = first_block_of(min_pos, n_past, window);
  d.shared_window = shared_window ? 1 : 0;
  const int n_blocks = static_cast<int>((n + 31) / 32 + 1);
  if ((kv_len + 31) / 32 - d.first_block > n_blocks)
    attn_fail("gqa_window_attn: the window passes its scratch");
  gqa_decode_launch(hd, q, heads, kv_heads, segs, scratch, n_blocks, out, stream, nullptr, nullptr, false);
}

void gqa_window_attn_segs(const float* q, int heads, int kv_heads, int hd, const WindowAttnSeg* in, int count,
                          float* scratch, int64_t n, float* out, cudaStream_t stream, bool fewer_splits,
                          uint16_t* out_bf16) {
  if (count < 1 || count > 64 || !heads_ok(heads, kv_heads, hd))
    attn_fail("gqa_window_attn_segs: invalid arguments");
  const int n_blocks = static_cast<int>((n + 31) / 32 + 1);
  DecSegs segs;
  segs.n = count;
  for (int i = 0; i < count; ++i) {
    const WindowAttnSeg& w = in[i];
    if (w.rows < 1 || w.window < 1 || w.n_past < 0 || w.ring < 1 || w.kv_len < w.n_past + w.rows ||
        w.min_pos < 0 || w.min_pos > w.n_past || w.kv.fp4 || (w.kv.k == nullptr) != (in[0].kv.k == nullptr))
      attn_fail("gqa_window_attn_segs: invalid segment");
    segs.row_start[i + 1] = segs.row_start[i] + w.rows;
    segs.k16[i] = const_cast<void*>(w.k16);
    segs.v16[i] = const_cast<void*>(w.v16);
    segs.kv[i] = w.kv;
    DecSeg& d = segs.seg[i];
    d.n_past = w.n_past;
    d.kv_len = w.pos_dev ? w.rows : w.kv_len;
    d.window = w.window;
    d.ring = w.ring;
    d.min_pos = w.min_pos;
    d.causal = w.causal ? 1 : 0;
    d.shared_window = w.shared_window && !w.causal ? 1 : 0;
    d.pos_dev = w.pos_dev;
    if (w.pos_dev) {
      d.first_block = 0;
    } else {
      d.first_block = first_block_of(w.min_pos, w.n_past, w.window);
      if ((w.kv_len + 31) / 32 - d.first_block > n_blocks)
        attn_fail("gqa_window_attn_segs: the window passes its scratch");
    }
  }
  gqa_decode_launch(hd, q, heads, kv_heads, segs, scratch, n_blocks, out, stream, nullptr, out_bf16,
                    fewer_splits);
}

}  // namespace trevik::kernels
