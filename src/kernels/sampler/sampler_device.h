// Device pieces every sampler path shares: the counter-based draw, the adjusted logit, the
// penalty bitmap and the filter chain that turns a row's candidate list into a token.
#pragma once

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>

#include "kernels/sampler_params.h"

namespace trevik::kernels::sampler_detail {

constexpr int kMaxList = 64;    // candidates of the one-block and multi-block paths
constexpr int kPart = 4096;     // tokens of one part in the multi-block and wide paths
constexpr int kCounters = 256;  // arrival counters of a list scratch (rows of a multi-block call)

// Draw streams.
constexpr uint32_t kDrawStream = 0;
constexpr uint32_t kDraftStream = 2;
constexpr uint32_t kXtcStream = 3;

__host__ __device__ inline int list_k(const SamplerParams& p, int vocab) {
  return p.top_k > 0 && p.top_k < vocab ? p.top_k : vocab;
}

__host__ __device__ inline bool row_greedy(const SamplerParams& p) {
  return p.greedy || p.temperature <= 0.0f;
}

// The uniform of stream `s` for row `row`: a multiple of 2^-24 in [0, 1).
__device__ inline float uniform_draw(const SamplerParams& p, int row, uint32_t s) {
  const uint64_t ctr =
      p.counter + (p.row_counters ? static_cast<uint64_t>(static_cast<int64_t>(p.row_counters[row]))
                                  : static_cast<uint64_t>(static_cast<int64_t>(row)));
  uint32_t x0 = static_cast<uint32_t>(ctr), x1 = static_cast<uint32_t>(ctr >> 32);
  uint32_t x2 = static_cast<uint32_t>(p.seed), x3 = static_cast<uint32_t>(p.seed >> 32);
  for (uint32_t j = 0; j < 9; ++j) {
    const uint64_t a = 0x9E3779B9ull * x0, b = 0xBB67AE85ull * x2;
    const uint32_t h0 = static_cast<uint32_t>(a >> 32), l0 = static_cast<uint32_t>(a);
    const uint32_t h1 = static_cast<uint32_t>(b >> 32), l1 = static_cast<uint32_t>(b);
    x0 = h1 ^ x1 ^ j;
    x1 = l1;
    x2 = h0 ^ x3 ^ s;
    x3 = l0;
  }
  const uint32_t result = static_cast<uint32_t>((0xBB67AE85ull * x2) >> 32) ^ x1;
  return static_cast<float>(result >> 8) * 5.9604644775390625e-08f;  // 2^-24
}

// The penalty window of one row, with the bitmap of the tokens it holds.
struct Window {
  const int32_t* tokens = nullptr;  // null: no window
  int len = 0;
  const uint32_t* bits = nullptr;  // bit (t - base) of the tokens in [base, base + 32 * words)
  int base = 0;
};

// Length of a row's penalty window (0: unused).
__device__ inline int window_len(const SamplerParams& p, const int32_t* history, int hist_len) {
  if (!history) return 0;
  int w = p.penalty_last_n < hist_len ? p.penalty_last_n : hist_len;
  return w > 0 ? w : 0;
}

// Clears `words` words of `bits` and sets the bit of every window token in [base, base + span),
// with `threads` threads of id `tid`; the caller waits at a barrier after it.
__device__ inline void fill_bitmap(uint32_t* bits, int words, const int32_t* window, int len, int base,
                                   int span, int vocab, int tid, int threads) {
  for (int i = tid; i < words; i += threads) bits[i] = 0;
  __syncthreads();
  for (int i = tid; i < len; i += threads) {
    const uint32_t t = static_cast<uint32_t>(window[i]);
    if (t < static_cast<uint32_t>(vocab) && t >= static_cast<uint32_t>(base) &&
        t - static_cast<uint32_t>(base) < static_cast<uint32_t>(span)) {
      const uint32_t o = t - static_cast<uint32_t>(base);
      atomicOr(&bits[o >> 5], 1u << (o & 31));
    }
  }
}

// The adjusted logit of token t: the logit, plus its bias, penalised when the window holds it.
__device__ inline float adjusted_logit(const float* row, int t, const SamplerParams& p, const Window& w) {
  float l = row[t];
  if (p.logit_bias) l = __fadd_rn(l, p.logit_bias[t]);
  if (w.tokens && w.len > 0) {
    const int o = t - w.base;
    if ((w.bits[o >> 5] >> (o & 31)) & 1u) {
      int c = 0;
      for (int i = 0; i < w.len; ++i) c += w.tokens[i] == t;
      if (c > 0) {
        l = l > 0.0f ? __fdiv_rn(l, p.penalty_repeat) : __fmul_rn(l, p.penalty_repeat);
        l = __fsub_rn(l, __fmaf_rn(p.penalty_freq, static_cast<float>(c), p.penalty_present));
      }
    }
  }
  return l;
}

// (logit, id) order of the candidate lists: larger logit first, then smaller id.
__device__ inline bool before(float la, int ia, float lb, int ib) {
  return la > lb || (la == lb && ia < ib);
}

// The warp's best (logit, id) by `before`; every lane gets it.
__device__ inline void warp_best(float& l, int& id) {
  for (int o = 16; o > 0; o >>= 1) {
    const float ol = __shfl_xor_sync(0xffffffffu, l, o);
    const int oi = __shfl_xor_sync(0xffffffffu, id, o);
    if (before(ol, oi, l, id)) {
      l = ol;
      id = oi;
    }
  }
}

// The inputs of the drawn-draft check and the outputs of one row.
struct RowIo {
  int draw_row = 0;  // row index of the draws
  int out_row = 0;   // row of the outputs
  int32_t* out = nullptr;
  const int32_t* prob_tokens = nullptr;
  int prob_rows = 0;
  float* prob_out = nullptr;
};

__device__ inline RowIo row_io(int draw_row, int out_row, int32_t* out, const int32_t* prob_tokens,
                               int prob_rows, float* prob_out) {
  RowIo io;
  io.draw_row = draw_row;
  io.out_row = out_row;
  io.out = out;
  io.prob_tokens = prob_tokens;
  io.prob_rows = prob_rows;
  io.prob_out = prob_out;
  return io;
}

// Softmax of the first n entries into ex (probabilities), the difference in float32
// (`wide` false) or in float64 (`wide` true).
__device__ inline void chain_softmax(const float* l, double* ex, int n, bool wide) {
  if (n <= 0) return;
  float m = l[0];
  for (int i = 1; i < n; ++i)
    if (l[i] > m) m = l[i];
  double s = 0.0;
  for (int i = 0; i < n; ++i) {
    const double d = wide ? __dadd_rn(static_cast<double>(l[i]), -static_cast<double>(m))
                          : static_cast<double>(__fsub_rn(l[i], m));
    ex[i] = exp(d);
    s = __dadd_rn(s, ex[i]);
  }
  for (int i = 0; i < n; ++i) ex[i] = ex[i] / s;
}

// Entropy of the first n probabilities (float64, zero terms skipped), rounded to float32.
__device__ inline float chain_entropy(const double* ex, int n) {
  double h = 0.0;
  for (int i = 0; i < n; ++i)
    if (ex[i] > 0.0) h = __dadd_rn(h, -__dmul_rn(ex[i], log(ex[i])));
  return static_cast<float>(h);
}

__device__ inline double drafter_prob(const SamplerParams& p, int row, int id) {
  const int32_t* ids = p.draft_ids + static_cast<int64_t>(row) * p.draft_stride;
  const float* probs = p.draft_probs + static_cast<int64_t>(row) * p.draft_stride;
  for (int j = 0; j < p.draft_stride; ++j)
    if (ids[j] == id) return static_cast<double>(probs[j]);
  return 0.0;
}

// The filter chain, the draw, the drawn-draft check and the outputs of one row whose k-entry
// list (ids below vocab, unfilled entries id 0 and -infinity) is in ids/l; ex is scratch for
// 64 doubles and `order` for 64 ints. One thread runs it.
__device__ inline void run_chain(int32_t* ids, float* l, double* ex, int* order, int k,
                                 const SamplerParams& p, const RowIo& io) {
  int n = k;
  // Top-a.
  if (p.top_a > 0.0f && n >= 2) {
    chain_softmax(l, ex, n, false);
    const float p0 = static_cast<float>(ex[0]);
    const float a = __fmul_rn(__fmul_rn(p.top_a, p0), p0);
    for (int i = p.min_keep > 0 ? p.min_keep : 0; i < n; ++i)
      if (a > static_cast<float>(ex[i])) {
        n = i;
        break;
      }
  }
  // Tail-free.
  if (p.tfs > 0.0f && p.tfs < 1.0f && n >= 3) {
    chain_softmax(l, ex, n, false);
    double dsum = 0.0;
    for (int i = 0; i + 2 < n; ++i)
      dsum = __dadd_rn(dsum, fabs((ex[i] - ex[i + 1]) - (ex[i + 1] - ex[i + 2])));
    if (dsum > 0.000001) {
      double c = 0.0;
      for (int i = 0; i + 2 < n; ++i) {
        c = __dadd_rn(c, fabs((ex[i] - ex[i + 1]) - (ex[i + 1] - ex[i + 2])) / dsum);
        if (c > static_cast<double>(p.tfs) && i >= p.min_keep) {
          n = i;
          break;
        }
      }
    }
  }
  // Typical.
  if (p.typ > 0.0f && p.typ < 1.0f && n >= 2) {
    chain_softmax(l, ex, n, false);
    const float h = chain_entropy(ex, n);
    float score[kMaxList];
    for (int i = 0; i < n; ++i) {
      score[i] = fabsf(__fsub_rn(-logf(static_cast<float>(ex[i])), h));
      order[i] = i;
    }
    for (int i = 1; i < n; ++i) {
      const int v = order[i];
      int j = i;
      while (j > 0 && score[order[j - 1]] > score[v]) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = v;
    }
    int kept = n;
    float c = 0.0f;
    for (int j = 0; j < n; ++j) {
      c = __fadd_rn(c, static_cast<float>(ex[order[j]]));
      if (c > p.typ && !(p.min_keep != 0 && j < p.min_keep - 1)) {
        kept = j + 1;
        break;
      }
    }
    if (kept < n) {
      bool keep[kMaxList] = {};
      for (int j = 0; j < kept; ++j) keep[order[j]] = true;
      int w = 0;
      for (int i = 0; i < n; ++i)
        if (keep[i]) {
          ids[w] = ids[i];
          l[w] = l[i];
          ++w;
        }
      n = kept;
    }
  }
  // Top-p.
  if (p.top_p < 1.0f) {
    chain_softmax(l, ex, n, true);
    int cut = k;
    double c = 0.0;
    for (int i = 0; i < n; ++i) {
      c = __dadd_rn(c, ex[i]);
      if (c >= static_cast<double>(p.top_p)) {
        cut = i + 1;
        break;
      }
    }
    const int keep = cut < p.min_keep ? (p.min_keep < k ? p.min_keep : k) : cut;
    if (keep < n) n = keep;
  }
  // Min-p.
  if (p.min_p > 0.0f && n >= 1) {
    const float t = __fadd_rn(l[0], logf(p.min_p));
    for (int i = 0; i < n; ++i)
      if (l[i] < t) {
        n = i;
        break;
      }
  }
  if (n >= 2) {
    // Temperature, fixed or dynamic.
    float tau = p.temperature <= 0.0f ? 0.0f : __frcp_rn(p.temperature);
    if (p.dyna_lo != p.dyna_hi) {
      chain_softmax(l, ex, n, false);
      const float h = chain_entropy(ex, n);
      const float r = __fdiv_rn(h, logf(static_cast<float>(n)));
      const float f = r == 1.0f || p.dyna_exp == 0.0f ? 1.0f : powf(r, p.dyna_exp);
      float t = __fmaf_rn(__fsub_rn(p.dyna_hi, p.dyna_lo), f, p.dyna_lo);
      t = fmaxf(t, 9.99999997e-7f);
      tau = __frcp_rn(t);
    }
    if (tau != 1.0f)
      for (int i = 0; i < n; ++i) l[i] = __fmul_rn(l[i], tau);
    // Smoothing.
    if (p.sm_f > 0.0f) {
      const float m = l[0];
      const float a = __fmul_rn(__fmul_rn(__fsub_rn(3.0f, p.sm_c), 0.5f), p.sm_f);
      const float b = __fmul_rn(__fmul_rn(__fsub_rn(p.sm_c, 1.0f), 0.5f), p.sm_f);
      for (int i = 0; i < n; ++i) {
        const float d = __fsub_rn(l[i], m);
        const float cubic = __fmul_rn(d, __fmul_rn(d, __fmul_rn(d, b)));
        const float square = __fmul_rn(d, __fmul_rn(d, a));
        l[i] = __fadd_rn(m, __fsub_rn(cubic, square));
      }
    }
    // XTC.
    if (p.xtc_p > 0.0f && p.xtc_t <= 0.5f && uniform_draw(p, io.draw_row, kXtcStream) <= p.xtc_p) {
      chain_softmax(l, ex, n, false);
      int m = 0;
      while (m < n && static_cast<float>(ex[m]) >= p.xtc_t) ++m;
      const int r = m - 1 > 0 ? m - 1 : 0;
      if (r > 0 && n - r >= p.min_keep) {
        for (int i = r; i < n; ++i) {
          ids[i - r] = ids[i];
          l[i - r] = l[i];
        }
        n -= r;
      }
    }
  }
  // Candidate list.
  if (p.cand_out) {
    int32_t* c = p.cand_out + static_cast<int64_t>(io.out_row) * p.cand_width;
    for (int j = 0; j < p.cand_width; ++j) c[j] = j < n ? ids[j] : -1;
  }
  // Draw.
  chain_softmax(l, ex, n, true);
  const float u = uniform_draw(p, io.draw_row, kDrawStream);
  int pick = (n > 1 ? n : 1) - 1;
  {
    double c = 0.0;
    for (int i = 0; i < n; ++i) {
      c = __dadd_rn(c, ex[i]);
      if (c > static_cast<double>(u)) {
        pick = i;
        break;
      }
    }
  }
  int32_t token = ids[pick];
  // Drawn-draft check.
  if (io.out_row < p.draft_rows && n >= 1) {
    const int d = p.draft_tokens[io.out_row];
    double pd = 0.0;
    for (int i = 0; i < n; ++i)
      if (ids[i] == d) {
        pd = ex[i];
        break;
      }
    const double qd = drafter_prob(p, io.out_row, d);
    bool accepted = false;
    if (qd > 0.0) {
      const double v = static_cast<double>(uniform_draw(p, io.draw_row, kDraftStream));
      accepted = pd >= qd || __dmul_rn(qd, v) < pd;
    }
    if (accepted) {
      token = d;
    } else {
      double wsum = 0.0;
      for (int j = 0; j < n; ++j) {
        const double w = ex[j] - drafter_prob(p, io.out_row, ids[j]);
        if (w > 0.0) wsum = __dadd_rn(wsum, w);
      }
      if (wsum > 0.0) {
        const double t = __dmul_rn(wsum, static_cast<double>(u));
        double c = 0.0;
        int last = -1, chosen = -1;
        for (int j = 0; j < n; ++j) {
          const double w = ex[j] - drafter_prob(p, io.out_row, ids[j]);
          if (!(w > 0.0)) continue;
          last = j;
          c = __dadd_rn(c, w);
          if (c > t) {
            chosen = j;
            break;
          }
        }
        token = ids[chosen >= 0 ? chosen : last];
      }
    }
  }
  io.out[io.out_row] = token;
  if (io.prob_out && io.out_row < io.prob_rows) {
    const int want = io.prob_tokens[io.out_row];
    float prob = 0.0f;
    if (n == 0) {
      prob = want == ids[0] ? 1.0f : 0.0f;
    } else {
      for (int i = 0; i < n; ++i)
        if (ids[i] == want) {
          prob = static_cast<float>(ex[i]);
          break;
        }
    }
    io.prob_out[io.out_row] = prob;
  }
}

}  // namespace trevik::kernels::sampler_detail
