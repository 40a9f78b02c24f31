#include <cmath>
#include <cstdarg>
#include <cstdlib>

#include "kernels/attention/attn_prepare.h"
#include "kernels/attention/kv_codec.h"
#include "kernels/attention/prepare_builds/prepare_builds.h"
#include "platform/log.h"

namespace trevik::kernels {

void attn_fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  platform::log_message(platform::kLogError, "trevik", format, args);
  va_end(args);
  std::exit(1);
}

void attn_abort(const char* format, ...) {
  va_list args;
  va_start(args, format);
  platform::log_message(platform::kLogError, "trevik", format, args);
  va_end(args);
  std::abort();
}

void attn_check_launch(const char* name) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) attn_fail("%s: %s", name, cudaGetErrorString(e));
}

RopeSpec rope_spec_fill(const RopeSpec& in) {
  RopeSpec r = in;
  const int n = in.n_rot;
  if (n <= 0) return r;
  const RopeScaling& sc = in.scaling;
  const bool on = sc.type != 0;
  const double s = sc.freq_scale > 0 ? sc.freq_scale : 1.0 / sc.factor;
  const bool ramped = sc.ext_factor != 0;  // NaN counts as non-zero
  double low = 0, high = 0;
  if (on) {
    low = std::floor(sc.corr_dim(n, sc.beta_fast));
    high = std::ceil(sc.corr_dim(n, sc.beta_slow));
  }
  const float low_f = static_cast<float>(std::max(0.0, low));
  const float high_f = static_cast<float>(std::min(static_cast<double>(n - 1), high));
  const float den = std::max(high_f - low_f, 0.001f);
  for (int j = 0; j < n / 2 && j < 128; ++j) {
    const double theta = std::pow(static_cast<double>(in.base), -2.0 * j / n);
    if (!on) {
      r.inv_freq[j] = static_cast<float>(theta);
      continue;
    }
    double ramp = 0;
    if (ramped) {
      const float y = (static_cast<float>(j) - low_f) / den;
      ramp = (1.0f - std::min(std::max(y, 0.0f), 1.0f)) * sc.ext_factor;
    }
    r.inv_freq[j] = static_cast<float>(theta * s * (1 - ramp) + ramp * theta);
  }
  if (on)
    r.mscale = static_cast<float>(ramped ? sc.attn_factor * (1 + 0.1 * std::log(1 / s)) : sc.attn_factor);
  return r;
}

bool dev_seg_table_fill(DevSegTable& table, int n, const int32_t* rows, const int32_t* base, int group,
                        const uint32_t* const* tree_masks) {
  if (n < 1 || n > 64 || group < 1) return false;
  table = DevSegTable{};
  table.n = n;
  for (int s = 0; s < n; ++s) {
    if (rows[s] < 0) return false;
    table.row_start[s + 1] = table.row_start[s] + rows[s];
    table.tile_start[s + 1] = table.tile_start[s] + (group * rows[s] + 15) / 16;
    table.base[s] = base[s];
    table.tree_mask[s] = tree_masks ? tree_masks[s] : nullptr;
  }
  return true;
}

namespace {

bool rot_ok(int n_rot, int w) {
  return n_rot > 0 && n_rot % 2 == 0 && n_rot <= w;
}

template <int W, class Tin, class Tout, class Segs>
void launch_prepare(const char* name, const Tin* q_in, const Tin* k_in, const Tin* v_in, const float* q_norm,
                    const float* k_norm, float eps, const RopeSpec& rope, const int32_t* positions,
                    int64_t n_tokens, int n_q, int n_kv, Tout* q_out, bool gate_interleaved, int64_t ring,
                    const Segs& segs, cudaStream_t stream) {
  prepare_build::launch<W, Tin, Tout, Segs>(q_in, k_in, v_in, q_norm, k_norm, eps, rope_spec_fill(rope),
                                            positions, n_tokens, n_q, n_kv, q_out, gate_interleaved, ring, segs,
                                            stream);
  attn_check_launch(name);
}

PrepDest make_dest(void* k_cache, void* v_cache, int64_t start, const int32_t* start_dev, const KvInt8* kv8,
                   const KvFar* far) {
  PrepDest d;
  d.k_cache = k_cache;
  d.v_cache = v_cache;
  d.start = start;
  d.start_dev = start_dev;
  if (kv8) d.kv8 = *kv8;
  if (far) d.far = *far;
  return d;
}

}  // namespace

void attn_qk_prepare(const float* q_in, const float* k_in, const float* v_in, const float* q_norm,
                     const float* k_norm, float eps, const RopeSpec& rope, const int32_t* positions,
                     int64_t n_tokens, int n_q, int n_kv, float* q_out, void* k_cache, void* v_cache,
                     int64_t start, cudaStream_t stream, int head_width, bool gate_interleaved, int64_t ring,
                     const int32_t* start_dev, const KvInt8* kv8, const KvFar* far) {
  if (n_tokens <= 0) return;
  if ((head_width != 128 && head_width != 256) || !rot_ok(rope.n_rot, head_width))
    attn_fail("attn_qk_prepare: a rotary width of %d in %d-wide heads", rope.n_rot, head_width);
  const NoPrepSegs segs{make_dest(k_cache, v_cache, start, start_dev, kv8, far)};
  if (head_width == 256)
    launch_prepare<256>("attn_qk_prepare", q_in, k_in, v_in, q_norm, k_norm, eps, rope, positions, n_tokens,
                        n_q, n_kv, q_out, gate_interleaved, ring, segs, stream);
  else
    launch_prepare<128>("attn_qk_prepare", q_in, k_in, v_in, q_norm, k_norm, eps, rope, positions, n_tokens,
                        n_q, n_kv, q_out, gate_interleaved, ring, segs, stream);
}

void attn_qk_prepare_bf16(const uint16_t* q_in, const uint16_t* k_in, const uint16_t* v_in,
                          const float* q_norm, const float* k_norm, float eps, const RopeSpec& rope,
                          const int32_t* positions, int64_t n_tokens, int n_q, int n_kv, uint16_t* q_out,
                          void* k_cache, void* v_cache, int64_t start, cudaStream_t stream, const KvInt8* kv8,
                          const KvFar* far) {
  if (n_tokens <= 0) return;
  if (!rot_ok(rope.n_rot, 256)) attn_fail("attn_qk_prepare_bf16: a rotary width of %d", rope.n_rot);
  const NoPrepSegs segs{make_dest(k_cache, v_cache, start, nullptr, kv8, far)};
  launch_prepare<256>("attn_qk_prepare_bf16", reinterpret_cast<const Bf16Bits*>(q_in),
                      reinterpret_cast<const Bf16Bits*>(k_in), reinterpret_cast<const Bf16Bits*>(v_in),
                      q_norm, k_norm, eps, rope, positions, n_tokens, n_q, n_kv,
                      reinterpret_cast<Bf16Bits*>(q_out), true, 0, segs, stream);
}

void attn_qk_prepare_segs(const float* q_in, const float* k_in, const float* v_in, const float* q_norm,
                          const float* k_norm, float eps, const RopeSpec& rope, const int32_t* positions,
                          int n_q, int n_kv, float* q_out, const PrepSegs& segs, cudaStream_t stream,
                          int head_width, bool gate_interleaved, int64_t ring) {
  const bool count_ok = segs.n_segs >= 1 && segs.n_segs <= 64;
  const int64_t total = count_ok ? segs.tok_start[segs.n_segs] : 0;
  if (!count_ok || total < 1 || (head_width != 128 && head_width != 256) || !rot_ok(rope.n_rot, head_width))
    attn_fail("attn_qk_prepare_segs: invalid arguments");
  if (head_width == 256)
    launch_prepare<256>("attn_qk_prepare_segs", q_in, k_in, v_in, q_norm, k_norm, eps, rope, positions, total,
                        n_q, n_kv, q_out, gate_interleaved, ring, segs, stream);
  else
    launch_prepare<128>("attn_qk_prepare_segs", q_in, k_in, v_in, q_norm, k_norm, eps, rope, positions, total,
                        n_q, n_kv, q_out, gate_interleaved, ring, segs, stream);
}

void attn_qk_prepare_segs_dev(const float* q_in, const float* k_in, const float* v_in, const float* q_norm,
                              const float* k_norm, float eps, const RopeSpec& rope, const int32_t* positions,
                              int64_t n_tokens, int n_q, int n_kv, float* q_out, const DevSegTable* table,
                              const SlotKv* kv, int32_t kv_stride, cudaStream_t stream, int64_t ring) {
  if (n_tokens < 1 || !table || !kv || kv_stride < 1 || !rot_ok(rope.n_rot, 256))
    attn_fail("attn_qk_prepare_segs_dev: invalid arguments");
  const DevPrepSegs segs{table, kv, kv_stride};
  launch_prepare<256>("attn_qk_prepare_segs_dev", q_in, k_in, v_in, q_norm, k_norm, eps, rope, positions,
                      n_tokens, n_q, n_kv, q_out, true, ring, segs, stream);
}

}  // namespace trevik::kernels
