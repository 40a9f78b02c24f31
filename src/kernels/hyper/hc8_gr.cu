// The 8-bit hyper-connection read: the checks of a read and its record; the kernels (a down kernel
// on clusters of 4 blocks, an up kernel of one warp per column) build in gr_builds/.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "kernels/hyper/gr_builds/hc8_builds.h"
#include "kernels/hyper/hc8_gr.h"
#include "kernels/hyper/hc8_store.h"
#include "platform/log.h"

namespace trevik::kernels {
namespace {

using hc8_build::Hc8Gr;
using hc8_build::kMaxLr;
using hc8_build::kMaxTokens;
using hc8_build::launch_pair;

[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  platform::log_error("trevik", "%s", text);
  std::exit(1);
}

template <int... N>
void launch_group(int n, const Hc8Gr& a, int groups, cudaStream_t stream, std::integer_sequence<int, N...>) {
  ((n == N + 1 ? launch_pair<N + 1>(a, groups, stream) : void()), ...);
}

}  // namespace

bool hc8_gr_read(const FusedGrArgs* args, int tokens, int64_t n_embd, int64_t hc, cudaStream_t stream) {
  if (tokens <= 0 || args == nullptr) return false;
  const FusedGrArgs& first = args[0];
  Hc8Copy down, up, inject;
  if (!hc8_lookup(first.down, &down)) return false;
  const bool has_up = hc8_lookup(first.up, &up);
  const bool has_inject = first.inject == nullptr || hc8_lookup(first.inject, &inject);
  if (!has_up || !has_inject) {
    if (down.standalone || (has_up && up.standalone)) fail("hc8_gr_read: a read's matrices are not all 8-bit copies");
    return false;
  }
  const int64_t K = hc * n_embd;
  const bool with_inject = first.inject != nullptr;
  if (tokens > kMaxTokens || hc < 1 || hc > 4 || down.cols != K || up.rows != K || up.cols != down.rows ||
      down.rows > kMaxLr || (with_inject && (inject.rows != hc || inject.cols != K)) || n_embd % 32 != 0)
    fail("hc8_gr_read: unsupported geometry (%d tokens, n_embd %lld, hc %lld, lr %d)", tokens,
         static_cast<long long>(n_embd), static_cast<long long>(hc), down.rows);
  Hc8Gr a{};
  for (int i = 0; i < tokens; ++i) {
    const FusedGrArgs& r = args[i];
    const bool ok = r.streams_in && r.norm_weight && r.lr_buf && r.aux_buf && r.layer_in &&
                    (!with_inject || r.post_out) && r.fused_write == first.fused_write &&
                    (!r.fused_write || (r.streams_out && r.prev_out && r.prev_post)) && r.down == first.down &&
                    r.up == first.up && r.inject == first.inject && r.norm_weight == first.norm_weight;
    if (!ok) fail("hc8_gr_read: invalid arguments for token %d", i);
    a.streams_in[i] = r.streams_in;
    a.streams_out[i] = r.streams_out;
    a.prev_out[i] = r.prev_out;
    a.prev_post[i] = r.prev_post;
    a.lr_buf[i] = r.lr_buf;
    a.aux_buf[i] = r.aux_buf;
    a.post_out[i] = r.post_out;
    a.layer_in[i] = r.layer_in;
  }
  a.norm_weight = first.norm_weight;
  a.down_codes = down.codes;
  a.down_scales = down.scales;
  a.up_codes = up.codes;
  a.up_scales = up.scales;
  a.down_scale_stride = down.scale_stride;
  a.up_scale_stride = up.scale_stride;
  if (with_inject) {
    a.inject_codes = inject.codes;
    a.inject_scales = inject.scales;
    a.inject_scale_stride = inject.scale_stride;
  }
  a.tokens = tokens;
  a.n_embd = static_cast<int32_t>(n_embd);
  a.hc = static_cast<int32_t>(hc);
  a.lr = down.rows;
  a.inject_rows = with_inject ? static_cast<int32_t>(hc) : 0;
  a.fused_write = first.fused_write;
  a.eps = first.eps;
  const int groups = tokens / 8, rest = tokens % 8;
  if (groups > 0) {
    a.token_base = 0;
    launch_pair<8>(a, groups, stream);
  }
  if (rest > 0) {
    a.token_base = tokens - rest;
    launch_group(rest, a, 1, stream, std::make_integer_sequence<int, 7>{});
  }
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) fail("hc8_gr_read: %s", cudaGetErrorString(e));
  return true;
}

}  // namespace trevik::kernels
