// A plain CPU model of the sampler: the candidate list by a full sort, the filter chain with the
// same float and double steps, the draw and the drafted-token check, and the wide path with its
// chunked prefix sums, so tests compare tokens exactly.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "kernels/sampler_params.h"

namespace sampler_model {

using trevik::kernels::SamplerParams;
// Marks a removed token. The test `a > kNegInf` is false for NaN as well, so one comparison drops
// both.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// A pure function of seed, counter, row and s, so skipping one draw never shifts another. In
// sample_row, s = 0 picks the token, 2 accepts a draft and 3 gates the xtc step.
inline float draw(const SamplerParams& p, const std::vector<int32_t>* row_counters, int row, uint32_t s) {
  uint64_t ctr =
      p.counter + static_cast<uint64_t>(static_cast<int64_t>(row_counters ? (*row_counters)[row] : row));
  uint32_t x[4] = {static_cast<uint32_t>(ctr), static_cast<uint32_t>(ctr >> 32),
                   static_cast<uint32_t>(p.seed), static_cast<uint32_t>(p.seed >> 32)};
  for (uint32_t j = 0; j < 9; ++j) {
    uint64_t a = 0x9E3779B9ull * x[0], b = 0xBB67AE85ull * x[2];
    uint32_t n0 = static_cast<uint32_t>(b >> 32) ^ x[1] ^ j, n1 = static_cast<uint32_t>(b);
    uint32_t n2 = static_cast<uint32_t>(a >> 32) ^ x[3] ^ s, n3 = static_cast<uint32_t>(a);
    x[0] = n0, x[1] = n1, x[2] = n2, x[3] = n3;
  }
  uint32_t result = static_cast<uint32_t>((0xBB67AE85ull * x[2]) >> 32) ^ x[1];
  // The top 24 bits fit a float exactly, so the result lies in [0, 1) and never reaches 1.
  return std::ldexp(static_cast<float>(result >> 8), -24);
}

struct Row {
  std::vector<float> logits;     // one row
  std::vector<int32_t> history;  // the row's whole history
  const std::vector<float>* bias = nullptr;
};

inline std::vector<float> adjusted(const Row& r, const SamplerParams& p) {
  const int vocab = static_cast<int>(r.logits.size());
  // Only the last penalty_last_n history tokens count, capped at the history's length; zero or
  // less turns all penalties off.
  int w = std::max(std::min<int>(p.penalty_last_n, static_cast<int>(r.history.size())), 0);
  if (p.penalty_last_n <= 0) w = 0;
  std::vector<float> out(vocab);
  for (int t = 0; t < vocab; ++t) {
    float l = r.logits[t];
    if (r.bias) l = l + (*r.bias)[t];
    int c = 0;
    for (int i = static_cast<int>(r.history.size()) - w; i < static_cast<int>(r.history.size()); ++i)
      c += r.history[i] == t;
    if (c > 0) {
      // Dividing positive logits and multiplying the others makes a factor above 1 lower both:
      // with 2, 4 becomes 2 and -4 becomes -8.
      l = l > 0 ? l / p.penalty_repeat : l * p.penalty_repeat;
      // The fused step rounds count * freq + present once. A count of 3 with freq 0.5 and present
      // 0.25 subtracts 1.75.
      l = l - std::fma(p.penalty_freq, static_cast<float>(c), p.penalty_present);
    }
    out[t] = l;
  }
  return out;
}

inline int list_k(const SamplerParams& p, int vocab) {
  return p.top_k > 0 && p.top_k < vocab ? p.top_k : vocab;
}

// Ids of the adjusted logits in list order (finite-or-+inf entries only).
inline std::vector<int> sorted_ids(const std::vector<float>& a) {
  std::vector<int> ids;
  for (int t = 0; t < static_cast<int>(a.size()); ++t)
    if (a[t] > kNegInf) ids.push_back(t);
  // Stability puts the lower id first among equal logits. NaN entries are already gone, as they
  // would break the comparison's ordering.
  std::stable_sort(ids.begin(), ids.end(), [&](int x, int y) { return a[x] > a[y]; });
  return ids;
}

inline std::vector<double> softmax(const std::vector<float>& l, int n, bool wide) {
  std::vector<double> p(n);
  if (n == 0) return p;
  float m = l[0];
  for (int i = 1; i < n; ++i) m = std::max(m, l[i]);
  double s = 0;
  for (int i = 0; i < n; ++i) {
    // The wide form subtracts in double; the other rounds the difference to float first, which can
    // change the last bits of every probability.
    double d = wide ? static_cast<double>(l[i]) - static_cast<double>(m) : static_cast<double>(l[i] - m);
    p[i] = std::exp(d);
    s += p[i];
  }
  for (double& v : p) v /= s;
  return p;
}

inline float entropy(const std::vector<double>& p) {
  double h = 0;
  // Zero probabilities are skipped because 0 * log(0) would be NaN.
  for (double v : p)
    if (v > 0) h += -(v * std::log(v));
  return static_cast<float>(h);
}

struct Drafts {
  int rows = 0;
  std::vector<int32_t> tokens, ids;
  std::vector<float> probs;
  int stride = 0;
  // An id missing from the row's list has draft probability 0, which sample_row treats as a
  // rejection.
  double q(int row, int id) const {
    for (int j = 0; j < stride; ++j)
      if (ids[row * stride + j] == id) return probs[row * stride + j];
    return 0;
  }
};

struct Result {
  int token = 0;
  float prob = 0;              // of the asked token
  std::vector<int32_t> cands;  // final list ids
};

// The one-block / multi-block result of one row.
inline Result sample_row(const Row& r, const SamplerParams& p, int row, const Drafts* drafts, int prob_token,
                         const std::vector<int32_t>* row_counters = nullptr) {
  // Each filter shortens the live prefix n of ids and l, and the next one renormalizes over what
  // is left. The list must stay in descending order, because later steps read l[0] as the maximum
  // and stop at the first failing entry.
  const int vocab = static_cast<int>(r.logits.size());
  Result res;
  std::vector<float> a = adjusted(r, p);
  if (p.greedy || p.temperature <= 0) {
    // The strict comparison keeps the lowest id on a tie. This path returns with prob still 0.
    int best = -1;
    for (int t = 0; t < vocab; ++t)
      if (a[t] > kNegInf && (best < 0 || a[t] > a[best])) best = t;
    res.token = best < 0 ? 0 : best;
    return res;
  }
  const int k = list_k(p, vocab);
  std::vector<int> order = sorted_ids(a);
  // The list always has k entries; missing candidates are padded with id 0 at minus infinity,
  // which get probability 0.
  std::vector<int32_t> ids(k, 0);
  std::vector<float> l(k, kNegInf);
  for (int i = 0; i < k && i < static_cast<int>(order.size()); ++i) ids[i] = order[i], l[i] = a[order[i]];
  int n = k;
  if (p.top_a > 0 && n >= 2) {
    auto pr = softmax(l, n, false);
    float p0 = static_cast<float>(pr[0]);
    // The limit scales with the square of the top probability: top_a 0.2 and p0 0.5 cut entries
    // below 0.05.
    float lim = (p.top_a * p0) * p0;
    for (int i = std::max(p.min_keep, 0); i < n; ++i)
      if (lim > static_cast<float>(pr[i])) {
        n = i;
        break;
      }
  }
  if (p.tfs > 0 && p.tfs < 1 && n >= 3) {
    auto pr = softmax(l, n, false);
    std::vector<double> d(n - 2);
    double sum = 0;
    // Absolute second differences of the sorted probabilities: 0.5, 0.3, 0.2 gives |0.2 - 0.1| =
    // 0.1.
    for (int i = 0; i + 2 < n; ++i) sum += d[i] = std::fabs((pr[i] - pr[i + 1]) - (pr[i + 1] - pr[i + 2]));
    if (sum > 0.000001) {
      double c = 0;
      for (int i = 0; i + 2 < n; ++i) {
        c += d[i] / sum;
        if (c > static_cast<double>(p.tfs) && i >= p.min_keep) {
          // With min_keep 0 this can leave n = 0; the pick below then falls back to ids[0].
          n = i;
          break;
        }
      }
    }
  }
  if (p.typ > 0 && p.typ < 1 && n >= 2) {
    auto pr = softmax(l, n, false);
    float h = entropy(pr);
    std::vector<float> score(n);
    // Scores how far an entry's surprise lies from the entropy; the entries nearest to it are kept
    // first.
    for (int i = 0; i < n; ++i) score[i] = std::fabs(-std::log(static_cast<float>(pr[i])) - h);
    std::vector<int> pos(n);
    std::iota(pos.begin(), pos.end(), 0);
    std::stable_sort(pos.begin(), pos.end(), [&](int x, int y) { return score[x] < score[y]; });
    int kept = n;
    float c = 0;
    for (int j = 0; j < n; ++j) {
      c += static_cast<float>(pr[pos[j]]);
      // With min_keep 3 the loop cannot stop at j = 0 or 1, so at least three entries survive if
      // there are that many.
      if (c > p.typ && !(p.min_keep != 0 && j < p.min_keep - 1)) {
        kept = j + 1;
        break;
      }
    }
    // Flags rather than score order rebuild the list, so the survivors stay sorted by logit.
    std::vector<bool> keep(n, false);
    for (int j = 0; j < kept; ++j) keep[pos[j]] = true;
    std::vector<int32_t> ni;
    std::vector<float> nl;
    for (int i = 0; i < n; ++i)
      if (keep[i]) ni.push_back(ids[i]), nl.push_back(l[i]);
    for (int i = 0; i < kept; ++i) ids[i] = ni[i], l[i] = nl[i];
    n = kept;
  }
  if (p.top_p < 1) {
    auto pr = softmax(l, n, true);
    int cut = k;
    double c = 0;
    for (int i = 0; i < n; ++i) {
      c += pr[i];
      // The entry that crosses top_p is kept: 0.5, 0.3, 0.2 with top_p 0.7 gives cut = 2.
      if (c >= static_cast<double>(p.top_p)) {
        cut = i + 1;
        break;
      }
    }
    int keep = cut < p.min_keep ? std::min(p.min_keep, k) : cut;
    n = std::min(keep, n);
  }
  if (p.min_p > 0 && n >= 1) {
    // Comparing p[i] / p[0] with min_p in log space needs no softmax; min_p 0.1 keeps logits
    // within about 2.3 of the top.
    float t = l[0] + std::log(p.min_p);
    for (int i = 0; i < n; ++i)
      if (l[i] < t) {
        n = i;
        break;
      }
  }
  if (n >= 2) {
    float tau = p.temperature <= 0 ? 0.0f : 1.0f / p.temperature;
    if (p.dyna_lo != p.dyna_hi) {
      auto pr = softmax(l, n, false);
      float h = entropy(pr);
      // Entropy over its maximum log(n) maps to the range from dyna_lo to dyna_hi: lo 0.5, hi 1.5,
      // exponent 1 and ratio 0.5 give temperature 1.
      float rr = h / std::log(static_cast<float>(n));
      float f = (rr == 1.0f || p.dyna_exp == 0.0f) ? 1.0f : std::pow(rr, p.dyna_exp);
      float t = std::fma(p.dyna_hi - p.dyna_lo, f, p.dyna_lo);
      t = std::max(t, 9.99999997e-7f);
      tau = 1.0f / t;
    }
    if (tau != 1.0f)
      for (int i = 0; i < n; ++i) l[i] = l[i] * tau;
    if (p.sm_f > 0) {
      float m = l[0];
      float qa = ((3.0f - p.sm_c) * 0.5f) * p.sm_f, qb = ((p.sm_c - 1.0f) * 0.5f) * p.sm_f;
      for (int i = 0; i < n; ++i) {
        // The volatile steps force each float to be rounded on its own, so the compiler cannot
        // fuse the products into the subtraction.
        volatile float d = l[i] - m;
        volatile float cubic = d * (d * (d * qb));
        volatile float square = d * (d * qa);
        l[i] = m + (cubic - square);
      }
    }
    // Above 0.5 at most one entry can reach the threshold, and the last one that does is never
    // removed.
    if (p.xtc_p > 0 && p.xtc_t <= 0.5f && draw(p, row_counters, row, 3) <= p.xtc_p) {
      auto pr = softmax(l, n, false);
      int m = 0;
      while (m < n && static_cast<float>(pr[m]) >= p.xtc_t) ++m;
      // Removes all qualifying entries but the least probable: 0.4, 0.3, 0.2 with threshold 0.25
      // drops only the first.
      int rm = std::max(m - 1, 0);
      if (rm > 0 && n - rm >= p.min_keep) {
        ids.erase(ids.begin(), ids.begin() + rm);
        l.erase(l.begin(), l.begin() + rm);
        n -= rm;
      }
    }
  }
  res.cands.assign(ids.begin(), ids.begin() + n);
  auto pr = softmax(l, n, true);
  const double u = draw(p, row_counters, row, 0);
  // The default is the last entry, for when rounding leaves the cumulative sum at or below u; for
  // n = 0 it is index 0.
  int pick = std::max(n, 1) - 1;
  double c = 0;
  for (int i = 0; i < n; ++i) {
    c += pr[i];
    if (c > u) {
      pick = i;
      break;
    }
  }
  res.token = ids[pick];
  if (drafts && row < drafts->rows && n >= 1) {
    int d = drafts->tokens[row];
    double pd = 0;
    for (int i = 0; i < n; ++i)
      if (ids[i] == d) {
        pd = pr[i];
        break;
      }
    double qd = drafts->q(row, d);
    // Accepts with probability min(1, pd / qd); a draft token without draft probability is always
    // rejected.
    bool ok = qd > 0 && (pd >= qd || qd * static_cast<double>(draw(p, row_counters, row, 2)) < pd);
    if (ok) {
      res.token = d;
    } else {
      std::vector<double> w(n);
      double total = 0;
      // After a rejection the token comes from the positive part of p - q, reusing u scaled by the
      // total. If nothing is positive, the ordinary pick stands.
      for (int j = 0; j < n; ++j) total += w[j] = std::max(pr[j] - drafts->q(row, ids[j]), 0.0);
      if (total > 0) {
        double t = total * u, acc = 0;
        int chosen = -1, last = -1;
        for (int j = 0; j < n; ++j) {
          if (!(w[j] > 0)) continue;
          last = j;
          acc += w[j];
          if (acc > t) {
            chosen = j;
            break;
          }
        }
        res.token = ids[chosen >= 0 ? chosen : last];
      }
    }
  }
  if (n == 0) {
    res.prob = prob_token == ids[0] ? 1.0f : 0.0f;
  } else {
    for (int i = 0; i < n; ++i)
      if (ids[i] == prob_token) {
        res.prob = static_cast<float>(pr[i]);
        break;
      }
  }
  return res;
}

// Prefix sums of 1024 chunk sums in the order of the device's shuffle scan.
inline void chunk_scan(const std::vector<double>& sums, std::vector<double>& offsets, double& total) {
  std::vector<double> v = sums;
  std::vector<double> wt(32);
  for (int w = 0; w < 32; ++w) {
    // Lanes go downward so that each adds its neighbour's value from before this step, as parallel
    // lanes would. Four ones become 1, 2, 2, 2 and then 1, 2, 3, 4. The grouping of the additions
    // decides the rounding.
    for (int o = 1; o < 32; o <<= 1)
      for (int lane = 31; lane >= o; --lane) v[w * 32 + lane] += v[w * 32 + lane - o];
    wt[w] = v[w * 32 + 31];
  }
  for (int o = 1; o < 32; o <<= 1)
    for (int lane = 31; lane >= o; --lane) wt[lane] += wt[lane - o];
  offsets.assign(1024, 0);
  for (int j = 0; j < 1024; ++j) {
    int lane = j % 32, w = j / 32;
    // Offsets exclude chunk j itself: j = 33 adds v[32] and the total of the first 32 chunks.
    offsets[j] = (lane > 0 ? v[j - 1] : 0.0) + (w > 0 ? wt[w - 1] : 0.0);
  }
  total = wt[31];
}

// The wide path's token and probability of one row.
inline Result sample_wide(const Row& r, const SamplerParams& p, int row, int prob_token) {
  // Only top_k, top_p, min_p, min_keep and temperature act here, after the penalties; both cuts
  // use logits before temperature.
  const int vocab = static_cast<int>(r.logits.size());
  Result res;
  std::vector<float> a = adjusted(r, p);
  for (float& v : a)
    if (!(v > kNegInf)) v = kNegInf;
  std::vector<int> order(vocab);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return a[x] > a[y]; });
  const int k = list_k(p, vocab);
  const float m = a[order[0]];
  auto sums_of = [&](const std::vector<double>& e, int n, std::vector<double>& offs, double& total) {
    // The chunk size is rounded up: n = 2500 gives 3, so chunk 833 holds one entry and the later
    // ones are empty.
    int c = (n + 1023) / 1024;
    std::vector<double> sums(1024, 0.0);
    for (int q = 0; q < 1024; ++q)
      for (int i = q * c; i < std::min(n, (q + 1) * c); ++i) sums[q] += e[i];
    chunk_scan(sums, offs, total);
    return c;
  };
  int cut_top_p = k, cut_min_p = k;
  std::vector<double> e(vocab, 0.0), offs;
  double total = 0;
  if (p.top_p < 1) {
    for (int i = 0; i < k; ++i) e[i] = std::exp(static_cast<double>(a[order[i]]) - static_cast<double>(m));
    int c = sums_of(e, k, offs, total);
    double target = total * static_cast<double>(p.top_p);
    for (int j = 0; j < 1024 && cut_top_p == k; ++j) {
      // Each chunk restarts from its scanned offset instead of carrying s over, so rounding
      // follows the chunked sums.
      double s = offs[j];
      for (int i = j * c; i < std::min(k, (j + 1) * c); ++i) {
        s += e[i];
        if (s >= target) {
          cut_top_p = i;
          break;
        }
      }
    }
  }
  if (p.min_p > 0) {
    float th = m + std::log(p.min_p);
    for (int i = 0; i < k; ++i)
      if (a[order[i]] < th) {
        cut_min_p = i;
        break;
      }
  }
  // cut_top_p is the index of the crossing entry, hence the + 1.
  int keep = cut_top_p < k ? cut_top_p + 1 : k;
  if (keep < p.min_keep) keep = std::min(p.min_keep, k);
  // min_p is applied after min_keep and can go below it: keep 5 with cut_min_p 2 leaves 2.
  const int n = std::min(keep, cut_min_p);
  const float tau = p.temperature <= 0 ? 0.0f : 1.0f / p.temperature;
  // Clears the weights of the top_p pass, so entries past n are zero.
  std::fill(e.begin(), e.end(), 0.0);
  for (int i = 0; i < n; ++i)
    e[i] = std::exp(static_cast<double>(tau * a[order[i]]) - static_cast<double>(tau * m));
  int c = sums_of(e, n, offs, total);
  double target = total * static_cast<double>(draw(p, nullptr, row, 0));
  int pick = 2147483647;
  for (int j = 0; j < 1024 && pick == 2147483647; ++j) {
    double s = offs[j];
    for (int i = j * c; i < std::min(n, (j + 1) * c); ++i) {
      s += e[i];
      if (s > target) {
        pick = i;
        break;
      }
    }
  }
  // With every token removed, the result stays token 0 with probability 0.
  if (!(m > kNegInf)) return res;
  int i = pick < n ? pick : std::max(n, 1) - 1;
  res.token = a[order[i]] > kNegInf ? order[i] : 0;
  for (int j = 0; j < n; ++j)
    if (order[j] == prob_token) res.prob = static_cast<float>(e[j] / total);
  return res;
}

}  // namespace sampler_model
