// Drivers of the AVX-512 IQ entries: plain rows, SwiGLU rows, gate/up rows
// and the second plain-row form. Included after isa_iq_rows.inc.h inside the
// build's namespace; the public forms below are defined in that namespace.

namespace {

template <int F>
bool run_type(int type, int k, const std::uint8_t* row, int nb, const void* const* a, float* out) {
  switch (type) {
    case 16:
      run_tile<Iq2xxs, F, 8>(k, row, nb, a, out);
      return true;
    case 17:
      run_tile<Iq2xs, F, 8>(k, row, nb, a, out);
      return true;
    case 18:
      run_tile<Iq3xxs0, F, 8>(k, row, nb, a, out);
      return true;
    case 21:
      run_tile<Iq3s0, F, 8>(k, row, nb, a, out);
      return true;
    case 22:
      run_tile<Iq2s0, F, 8>(k, row, nb, a, out);
      return true;
    case 19:
      if constexpr (F == job_family) {
        run_iq1<8>(false, k, row, nb, a, out);
        return true;
      }
      return false;
    case 29:
      if constexpr (F == job_family) {
        run_iq1<8>(true, k, row, nb, a, out);
        return true;
      }
      return false;
    default:
      return false;
  }
}

float swiglu_cell(float g, float u, float gate_scale, float up_scale, bool use_scales, float limit) {
  if (use_scales) {
    g = gate_scale * g;
    u = up_scale * u;
  }
  if (limit > 0.0f) {
    g = std::fmin(g, limit);
    u = std::fmax(std::fmin(u, limit), -limit);
  }
  return silu_mul(g, u);
}

}  // namespace

void iq_rows(int kind, int type, const void* weights, std::uint64_t row_stride, int n_in,
             const void* const* act, int n_tokens, float* const* outputs, int row_begin, int row_end) {
  if (n_tokens <= 0 || row_begin >= row_end) return;
  if (kind == 1 && !(type == 16 || type == 17 || type == 18 || type == 21 || type == 22)) return;
  const int nb = n_in / 256;
  const int P = kind == 1 ? 4 : (type == 29 ? 6 : 8);
  const auto* base = static_cast<const std::uint8_t*>(weights);
  for (int s = 0; s < n_tokens; s += P) {
    const int k = iq512_pass(P, n_tokens - s);
    const void* a[8];
    for (int t = 0; t < k; ++t) a[t] = act[s + t];
    for (int i = row_begin; i < row_end; ++i) {
      float res[8];
      const std::uint8_t* row = base + static_cast<std::uint64_t>(i) * row_stride;
      const bool ran = kind == 1 ? run_type<second_family>(type, k, row, nb, a, res)
                                 : run_type<job_family>(type, k, row, nb, a, res);
      if (!ran) return;
      for (int t = 0; t < k; ++t) outputs[s + t][i] = res[t];
    }
  }
}

void iq_gu_rows(bool swiglu, int type, const void* weights, std::uint64_t row_stride, std::uint64_t up_offset,
                int n_in, float gate_scale, float up_scale, bool use_scales, float limit,
                const void* const* act, int n_tokens, float* const* outputs, int row_begin, int row_end) {
  if (n_tokens <= 0 || row_begin >= row_end) return;
  if (!swiglu && !(type == 16 || type == 17 || type == 18 || type == 21 || type == 22)) return;
  const int nb = n_in / 256;
  const int P = swiglu && type == 29 ? 6 : 8;
  const auto* base = static_cast<const std::uint8_t*>(weights);
  for (int s = 0; s < n_tokens; s += P) {
    const int k = iq512_pass(P, n_tokens - s);
    const void* a[8];
    for (int t = 0; t < k; ++t) a[t] = act[s + t];
    for (int i = row_begin; i < row_end; ++i) {
      const std::uint8_t* gate = base + static_cast<std::uint64_t>(i) * row_stride;
      float g[8], u[8];
      if (swiglu) {
        if (!run_type<job_family>(type, k, gate, nb, a, g)) return;
        run_type<job_family>(type, k, gate + up_offset, nb, a, u);
        for (int t = 0; t < k; ++t)
          outputs[s + t][i] = swiglu_cell(g[t], u[t], gate_scale, up_scale, use_scales, limit);
      } else {
        run_type<second_family>(type, k, gate, nb, a, g);
        run_type<second_family>(type, k, gate + up_offset, nb, a, u);
        for (int t = 0; t < k; ++t) outputs[s + t][i] = silu_mul(g[t], u[t]);
      }
    }
  }
}
