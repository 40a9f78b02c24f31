#include "tests/support/inkling2/dspark_reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "tests/support/inkling2/head_rotation.h"

namespace trevik::test {
namespace {

constexpr int kDrW = 2304, kDrQ = 3072, kDrKv = 1024, kDrHd = 128;
using DrRow = std::vector<double>;

// The nearest FP16 value (ties to even).
double dr_half(double x) {
  if (x == 0 || std::isnan(x)) return x;
  const double a = std::fabs(x);
  if (a >= 65520.0) return std::copysign(INFINITY, x);
  int e;
  std::frexp(a, &e);
  const int q = std::max(e - 11, -24);
  return std::copysign(std::ldexp(std::nearbyint(std::ldexp(a, -q)), q), x);
}

// The nearest BF16 value of the float (ties to even).
double dr_bf16(double x) {
  const float f = static_cast<float>(x);
  uint32_t u;
  std::memcpy(&u, &f, 4);
  u = (u + 0x7fffu + ((u >> 16) & 1u)) & 0xffff0000u;
  float r;
  std::memcpy(&r, &u, 4);
  return r;
}

DrRow dr_rms(const DrRow& x, const std::vector<double>& w, double eps) {
  double ss = 0;
  for (double v : x) ss += v * v;
  const double inv = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + eps);
  DrRow y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * inv * w[i];
  return y;
}

// y_j = W x_j for W [rows][n] row-major (n a multiple of 4), for each of the rows xs (one pass
// over W for all of them). Four running sums a row, which the compiler keeps in vector lanes: in
// double their order moves nothing the checks can see.
std::vector<DrRow> dr_products(const DsparkRefProduct& w, const std::vector<DrRow>& xs, int64_t rows) {
  std::vector<DrRow> ys(xs.size(), DrRow(static_cast<size_t>(rows), 0.0));
  if (xs.empty()) return ys;
  const size_t n = xs[0].size();
  for (int64_t r = 0; r < rows; ++r) {
    const float* row = w.values.data() + static_cast<size_t>(r) * n;
    for (size_t j = 0; j < xs.size(); ++j) {
      const double* x = xs[j].data();
      double s[4] = {0, 0, 0, 0};
      for (size_t i = 0; i < n; i += 4)
        for (int k = 0; k < 4; ++k) s[k] += row[i + k] * x[i + k];
      ys[j][static_cast<size_t>(r)] = w.scale * ((s[0] + s[1]) + (s[2] + s[3]));
    }
  }
  return ys;
}

// 32-value activation blocks: d = amax / 127 (kept as FP16), codes rounded halves away from zero.
struct DrBlocks {
  std::vector<double> d;
  std::vector<int8_t> q;
};
DrBlocks dr_blocks(const DrRow& x) {
  DrBlocks b;
  const size_t n = x.size() / 32;
  b.d.resize(n);
  b.q.resize(x.size());
  for (size_t k = 0; k < n; ++k) {
    float amax = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(static_cast<float>(x[32 * k + i])));
    const float d = amax / 127.0f;
    b.d[k] = dr_half(d);
    for (int i = 0; i < 32; ++i) {
      const float v = d > 0 ? static_cast<float>(x[32 * k + i]) / d : 0.0f;
      b.q[32 * k + i] = static_cast<int8_t>(std::clamp(std::round(v), -127.0f, 127.0f));
    }
  }
  return b;
}

// Rows of 32-value blocks (codes and scales) against activation blocks.
DrRow dr_block_product(const std::vector<int8_t>& codes, const std::vector<double>& scales, const DrBlocks& x, int64_t rows) {
  const size_t n = x.q.size(), nb = n / 32;
  DrRow y(static_cast<size_t>(rows), 0.0);
  for (int64_t r = 0; r < rows; ++r) {
    double s = 0;
    for (size_t b = 0; b < nb; ++b) {
      int32_t dot = 0;
      const int8_t* c = codes.data() + static_cast<size_t>(r) * n + 32 * b;
      for (int i = 0; i < 32; ++i) dot += static_cast<int32_t>(c[i]) * x.q[32 * b + i];
      s += scales[static_cast<size_t>(r) * nb + b] * x.d[b] * dot;
    }
    y[static_cast<size_t>(r)] = s;
  }
  return y;
}

std::array<double, 16> dr_softmax_rows(const std::array<double, 16>& raw) {
  std::array<double, 16> out{};
  for (int r = 0; r < 4; ++r) {
    double m = raw[4 * r];
    for (int i = 1; i < 4; ++i) m = std::max(m, raw[4 * r + i]);
    double sum = 0;
    for (int i = 0; i < 4; ++i) sum += std::exp(raw[4 * r + i] - m);
    for (int i = 0; i < 4; ++i) out[4 * r + i] = std::exp(raw[4 * r + i] - m) / sum;
  }
  return out;
}

}  // namespace

namespace {

// The engine sums in float where this model sums in double: the values it rounds stand some
// 1e-7 of their row's largest value from these (observed at most 1.2e-7 on the attention
// outputs). A decision nearer than kNearNoise of that value to its midpoint may have gone the
// other way there. One whose step is below kNearStep of it is left out of the book: a value of a
// finer step lies within the noise of its midpoint more than a quarter of the time, and the book
// would fill with such. Coarser ones count even where their step is small: the drafter's output
// product carries one BF16 step of an attention output into the residual, and a step of 8e-6 to
// 1.6e-5 of its row's largest value (left out by a bound of 64 noises) moved a block row's
// residual enough to turn the decisions after it. The cells it moved at the next layer were also
// those of a near norm decision there, which leaves the residual as it was: taken in its place,
// that left every cell of the row apart two layers on.
constexpr double kNearNoise = 5e-7;
constexpr double kNearStep = 8 * kNearNoise;
// A residual row after the last layer within this of the engine's (of its largest value) is
// followed: the float sums of the last layer's products leave some 3e-7.
constexpr double kHiddenFollowed = 2e-6;

// The rounding stages a near decision belongs to, in a key with its layer, row and index.
enum Stage : int64_t { kAttnNorm = 0, kQuery = 1, kProb = 2, kAttnOut = 3, kPostNorm = 4, kSwiglu = 5 };
int64_t near_key(Stage s, int l, int r, int64_t i) { return (((s * 4 + l) * 8 + r) << 20) | i; }

double row_max(const DrRow& x) {
  double m = 0;
  for (double v : x) m = std::max(m, std::fabs(v));
  return m;
}

}  // namespace

double DsparkReference::round_at(double x, bool bf16, double row_max, int64_t key, std::vector<Near>* near) const {
  const double mine = bf16 ? dr_bf16(x) : dr_half(x);
  const double a = std::fabs(x);
  if (a == 0 || !std::isfinite(x) || row_max <= 0) return mine;
  // The two neighbours of |x| on the grid and the nearer one's other.
  int e;
  std::frexp(bf16 ? static_cast<double>(static_cast<float>(a)) : a, &e);
  const int q = bf16 ? e - 8 : std::max(e - 11, -24);
  const double step = std::ldexp(1.0, q);
  const double lo = std::floor(a / step) * step, hi = lo + step;
  const double other = std::copysign(std::fabs(mine) == lo ? hi : lo, x);
  const double margin = std::fabs(a - 0.5 * (lo + hi)) / row_max;
  if (near != nullptr && margin < kNearNoise && step >= kNearStep * row_max) near->push_back({key, margin});
  return turned_.count(key) != 0 ? other : mine;
}

// The FP16 cells of raw key and value rows (in c's vectors, replaced by their cells): each the
// value's rounding, or the engine's cell where that is the other rounding of a value within the
// noise of this one (taken); any other difference counts as apart.
void DsparkReference::take_cells(Cell& c, int layer, int64_t position, int64_t& apart, int64_t& taken) {
  const std::array<std::vector<double>, 2>* theirs = nullptr;
  if (seen_ != nullptr) {
    const auto it = seen_->cells[static_cast<size_t>(layer)].find(position);
    if (it != seen_->cells[static_cast<size_t>(layer)].end()) theirs = &it->second;
  }
  apart = 0;
  taken = 0;
  std::vector<double>* rows[2] = {&c.k, &c.v};
  for (int kv = 0; kv < 2; ++kv) {
    std::vector<double>& x = *rows[kv];
    const double m = row_max(x);
    for (size_t i = 0; i < x.size(); ++i) {
      const double mine = dr_half(x[i]);
      if (theirs == nullptr || (*theirs)[static_cast<size_t>(kv)].size() != x.size()) {
        x[i] = mine;
        continue;
      }
      const double e = (*theirs)[static_cast<size_t>(kv)][i];
      if (e != mine && std::fabs(x[i] - e) <= std::fabs(mine - e) / 2 + kNearNoise * m) {
        ++taken;
        x[i] = e;
      } else {
        if (e != mine) ++apart;
        x[i] = mine;
      }
    }
  }
}

void DsparkReference::commit(const std::array<std::vector<double>, 4>& features, int64_t position) {
  const std::array<double, 16> mix = dr_softmax_rows(w_.fuse_raw);
  for (int y = 0; y < 4; ++y) {
    DrRow m(kDrW, 0.0);
    for (int s = 0; s < 4; ++s)
      for (int i = 0; i < kDrW; ++i) m[i] += mix[4 * y + s] * features[static_cast<size_t>(s)][static_cast<size_t>(i)];
    if (y == 3) {
      last_ring_row_ = dr_rms(m, w_.markov_norm, w_.eps);
      continue;
    }
    const DsparkRefLayer& L = w_.layers[static_cast<size_t>(y)];
    const DrBlocks x = dr_blocks(dr_rms(m, L.feature_norm, w_.eps));
    Cell c;
    c.k = dr_block_product(L.k_ctx_codes, L.k_ctx_scales, x, kDrKv);
    c.v = dr_block_product(L.v_ctx_codes, L.v_ctx_scales, x, kDrKv);
    inkling2_heads::norm_rotate(c.k.data(), 8, L.k_ctx_norm.data(), w_.eps, w_.rope_base, position);
    int64_t apart = 0, taken = 0;
    take_cells(c, y, position, apart, taken);
    context_apart_ += apart;
    context_taken_ += taken;
    auto& list = context_[static_cast<size_t>(y)];
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.first == position; }),
               list.end());
    list.emplace_back(position, std::move(c));
  }
}

// The layer's norm and products of the rows `rows`: each row's query (kept for the attention) and
// its key and value cells.
void DsparkReference::front(int l, const std::vector<int>& rows) {
  const DsparkRefLayer& L = w_.layers[static_cast<size_t>(l)];
  std::vector<DrRow> xs;
  for (int r : rows) {
    RowWork& W = work_[static_cast<size_t>(l)][static_cast<size_t>(r)];
    W.near_front.clear();
    DrRow x = dr_rms(hidden_[static_cast<size_t>(l)][static_cast<size_t>(r)], L.attn_norm, w_.eps);
    const double m = row_max(x);
    for (int i = 0; i < kDrW; ++i) x[i] = round_at(x[i], true, m, near_key(kAttnNorm, l, r, i), &W.near_front);
    xs.push_back(std::move(x));
  }
  std::vector<DrRow> q = dr_products(L.q, xs, kDrQ), k = dr_products(L.k, xs, kDrKv), v = dr_products(L.v, xs, kDrKv);
  for (size_t j = 0; j < rows.size(); ++j) {
    const int r = rows[j];
    RowWork& W = work_[static_cast<size_t>(l)][static_cast<size_t>(r)];
    W.q = std::move(q[j]);
    inkling2_heads::norm_rotate(W.q.data(), 24, L.q_norm.data(), w_.eps, w_.rope_base, position_ + r);
    W.cell.k = std::move(k[j]);
    W.cell.v = std::move(v[j]);
    inkling2_heads::norm_rotate(W.cell.k.data(), 8, L.k_norm.data(), w_.eps, w_.rope_base, position_ + r);
    take_cells(W.cell, l, position_ + r, W.apart, W.taken);
  }
}

// Row r's attention over the context from the window's edge (or 0) and all 8 block rows. The
// attention multiplies half-precision tiles in base 2: the query enters as FP16 of
// q x log2(e) / sqrt(128), the running maximum is taken per chunk of 32 positions, and the
// probabilities are rounded to FP16 where they weight the values; their sum (the denominator)
// adds them unrounded.
void DsparkReference::attention(int l, int r) {
  const DsparkRefLayer& L = w_.layers[static_cast<size_t>(l)];
  RowWork& W = work_[static_cast<size_t>(l)][static_cast<size_t>(r)];
  W.near_back.clear();
  const int64_t p = position_;
  const int64_t start = L.windowed ? std::max<int64_t>(0, p - w_.window) : 0;
  std::vector<std::pair<int64_t, const Cell*>> seen;
  for (const auto& [pos, cell] : context_[static_cast<size_t>(l)])
    if (pos >= start && pos < p) seen.emplace_back(pos, &cell);
  for (int j = 0; j < 8; ++j) seen.emplace_back(p + j, &work_[static_cast<size_t>(l)][static_cast<size_t>(j)].cell);
  const float scale = 1.4426950f / std::sqrt(128.0f);
  W.out.assign(kDrQ, 0.0);
  DrRow scaled(kDrQ);
  for (int i = 0; i < kDrQ; ++i) scaled[i] = static_cast<float>(static_cast<float>(W.q[i]) * scale);
  const double qmax = row_max(scaled);
  for (int h = 0; h < 24; ++h) {
    const int kh = h / 3;
    double qh[kDrHd];
    for (int i = 0; i < kDrHd; ++i)
      qh[i] = round_at(scaled[h * kDrHd + i], false, qmax, near_key(kQuery, l, r, h * kDrHd + i), &W.near_back);
    std::map<int64_t, double> chunk_max;
    std::vector<double> t(seen.size());
    for (size_t j = 0; j < seen.size(); ++j) {
      double d = 0;
      for (int i = 0; i < kDrHd; ++i) d += qh[i] * seen[j].second->k[kh * kDrHd + i];
      t[j] = d;
      auto it = chunk_max.find(seen[j].first / 32);
      if (it == chunk_max.end())
        chunk_max[seen[j].first / 32] = d;
      else
        it->second = std::max(it->second, d);
    }
    double top = -INFINITY;
    for (const auto& [c, mx] : chunk_max) top = std::max(top, mx);
    double z = 0;
    double* out = W.out.data() + h * kDrHd;
    for (size_t j = 0; j < seen.size(); ++j) {
      const double mc = chunk_max[seen[j].first / 32];
      // A chunk's probabilities lie in (0, 1], its largest 1.
      const double pr = std::exp2(t[j] - mc);
      const double e = round_at(pr, false, 1.0, near_key(kProb, l, r, h * 4096 + static_cast<int64_t>(j)),
                                &W.near_back) *
                       std::exp2(mc - top);
      z += pr * std::exp2(mc - top);
      for (int i = 0; i < kDrHd; ++i) out[i] += e * seen[j].second->v[kh * kDrHd + i];
    }
    for (int i = 0; i < kDrHd; ++i) out[i] /= z;
  }
}

// The rows `rows` after their attention: the output product and the FFN added into each
// residual, the residual entering layer l + 1.
void DsparkReference::back(int l, const std::vector<int>& rows) {
  const DsparkRefLayer& L = w_.layers[static_cast<size_t>(l)];
  const size_t n = rows.size();
  // Rounds each row of `in` to BF16 with its decisions in the row's book.
  const auto rounded = [&](std::vector<DrRow>& in, Stage stage) {
    for (size_t j = 0; j < n; ++j) {
      RowWork& W = work_[static_cast<size_t>(l)][static_cast<size_t>(rows[j])];
      const double m = row_max(in[j]);
      for (size_t i = 0; i < in[j].size(); ++i)
        in[j][i] = round_at(in[j][i], true, m, near_key(stage, l, rows[j], static_cast<int64_t>(i)), &W.near_back);
    }
  };
  std::vector<DrRow> a(n), x(n), h(n);
  for (size_t j = 0; j < n; ++j) {
    a[j] = work_[static_cast<size_t>(l)][static_cast<size_t>(rows[j])].out;
    x[j] = hidden_[static_cast<size_t>(l)][static_cast<size_t>(rows[j])];
  }
  rounded(a, kAttnOut);
  const std::vector<DrRow> o = dr_products(L.o, a, kDrW);
  for (size_t j = 0; j < n; ++j) {
    for (int i = 0; i < kDrW; ++i) x[j][i] += o[j][i];
    h[j] = dr_rms(x[j], L.post_norm, w_.eps);
  }
  rounded(h, kPostNorm);
  const std::vector<DrRow> g = dr_products(L.gate, h, w_.ff), u = dr_products(L.up, h, w_.ff);
  for (size_t j = 0; j < n; ++j) {
    h[j].resize(static_cast<size_t>(w_.ff));
    for (size_t i = 0; i < h[j].size(); ++i) h[j][i] = g[j][i] / (1.0 + std::exp(-g[j][i])) * u[j][i];
  }
  rounded(h, kSwiglu);
  const std::vector<DrRow> d = dr_products(L.down, h, kDrW);
  for (size_t j = 0; j < n; ++j) {
    for (int i = 0; i < kDrW; ++i) x[j][i] += d[j][i];
    hidden_[static_cast<size_t>(l) + 1][static_cast<size_t>(rows[j])] = std::move(x[j]);
  }
}

double DsparkReference::distance(int l, int r) const {
  if (l < 2) return static_cast<double>(work_[static_cast<size_t>(l) + 1][static_cast<size_t>(r)].apart);
  if (seen_ == nullptr || seen_->hidden.size() != 8) return 0;
  const DrRow& mine = hidden_[3][static_cast<size_t>(r)];
  const std::vector<double>& theirs = seen_->hidden[static_cast<size_t>(r)];
  double worst = 0;
  for (int i = 0; i < kDrW; ++i) worst = std::max(worst, std::fabs(mine[i] - theirs[static_cast<size_t>(i)]));
  return worst / row_max(mine);
}

// Row r turned decision by decision until it follows the engine: with `at_front` its cells of
// layer l stand apart (the candidates are the near decisions of layer l's norm and of layer
// l - 1's attention and back), else its state after layer l does (layer l's attention and back).
// A turn is kept where the row comes nearer by 0.7: its cells apart or its residual's distance.
// The turn that explains a row brings its cells apart to 0 or near (1,854 to 0, 733 to 0); a wrong
// one moves a few cells either way (1,854 to 1,844), and kept it hides the right one after it.
void DsparkReference::search(int l, int r, bool at_front) {
  const size_t R = static_cast<size_t>(r);
  const int from = at_front ? l - 1 : l;  // the layer whose attention and back are read again
  const auto far = [&] { return at_front ? static_cast<double>(work_[static_cast<size_t>(l)][R].apart) : distance(l, r); };
  const auto followed = [&](double d) { return at_front ? d == 0 : d <= kHiddenFollowed; };
  double now = far();
  if (followed(now)) return;
  ++rows_reread_;
  std::vector<std::pair<Near, bool>> cands;  // the decision, and whether it is of layer l's norm
  if (at_front)
    for (const Near& n : work_[static_cast<size_t>(l)][R].near_front) cands.push_back({n, true});
  if (from >= 0)
    for (const Near& n : work_[static_cast<size_t>(from)][R].near_back) cands.push_back({n, false});
  std::sort(cands.begin(), cands.end(), [](const auto& a, const auto& b) { return a.first.margin < b.first.margin; });
  int trials = 0;
  for (const auto& [n, norm] : cands) {
    if (followed(now) || trials++ >= kMaxTrials) break;
    const RowWork front_was = work_[static_cast<size_t>(l)][R];
    const RowWork back_was = from >= 0 ? work_[static_cast<size_t>(from)][R] : RowWork();
    const DrRow hidden_was = hidden_[static_cast<size_t>(from) + 1][R];
    turned_.insert(n.key);
    if (!norm) {
      attention(from, r);
      back(from, {r});
    }
    if (at_front) front(l, {r});
    const double d = far();
    if (d < 0.7 * now) {
      now = d;
      continue;
    }
    turned_.erase(n.key);
    work_[static_cast<size_t>(l)][R] = front_was;
    if (from >= 0) work_[static_cast<size_t>(from)][R] = back_was;
    hidden_[static_cast<size_t>(from) + 1][R] = hidden_was;
  }
}

std::vector<std::vector<double>> DsparkReference::block(int32_t token, int64_t p) {
  token_ = token;
  position_ = p;
  turned_.clear();
  rows_reread_ = 0;
  for (auto& h : hidden_) h.assign(8, DrRow());
  for (auto& w : work_) w.assign(8, RowWork());
  DrRow e(kDrW);
  for (int i = 0; i < kDrW; ++i) e[i] = w_.embedding[static_cast<size_t>(token) * kDrW + i];
  hidden_[0][0] = dr_rms(e, w_.embedding_norm, w_.eps);
  for (int r = 1; r < 8; ++r) hidden_[0][static_cast<size_t>(r)] = w_.mask;
  const std::vector<int> all = {0, 1, 2, 3, 4, 5, 6, 7};
  for (int l = 0; l < 3; ++l) {
    front(l, all);
    if (seen_ != nullptr)
      for (int r = 0; r < 8; ++r) search(l, r, true);
    for (int r = 0; r < 8; ++r) attention(l, r);
    back(l, all);
  }
  if (seen_ != nullptr)
    for (int r = 0; r < 8; ++r) search(2, r, false);
  final_.assign(8, DrRow());
  for (int r = 0; r < 8; ++r) final_[static_cast<size_t>(r)] = dr_rms(hidden_[3][static_cast<size_t>(r)], w_.final_norm, w_.eps);
  return final_;
}

int64_t DsparkReference::cells_taken() const {
  int64_t n = context_taken_;
  for (const auto& layer : work_)
    for (const RowWork& W : layer) n += W.taken;
  return n;
}

int64_t DsparkReference::cells_apart() const {
  int64_t n = context_apart_;
  for (const auto& layer : work_)
    for (const RowWork& W : layer) n += W.apart;
  return n;
}

double DsparkReference::hidden_apart() const {
  double worst = 0;
  for (int r = 0; r < 8 && !hidden_[3].empty(); ++r) worst = std::max(worst, distance(2, r));
  return worst;
}

std::vector<double> DsparkReference::first_draft_logits() const {
  // The Markov step from a zero state: gates over [state, the token's Markov row], the hidden
  // part against the first drafted row, the context part against the newest fused feature.
  const DrRow& f = final_[1];
  DrRow in(512, 0.0);
  for (int i = 0; i < 256; ++i) in[256 + i] = w_.markov_rows[static_cast<size_t>(token_) * 256 + i];
  DrRow y(256);
  for (int u = 0; u < 256; ++u) {
    double pre[3];
    for (int g = 0; g < 3; ++g) {
      const double* row = w_.rnn.data() + static_cast<size_t>(g * 256 + u) * 5120;
      double s = 0;
      for (int i = 0; i < 512; ++i) s += row[i] * in[i];
      for (int i = 0; i < kDrW; ++i) s += row[512 + i] * f[i] + row[2816 + i] * last_ring_row_[i];
      pre[g] = s + w_.rnn_bias[static_cast<size_t>(g * 256 + u)];
    }
    y[u] = std::tanh(pre[2]);
  }
  DrRow h(kDrW);
  for (int o = 0; o < kDrW; ++o) {
    double s = 0;
    for (int i = 0; i < 256; ++i) s += w_.out_w[static_cast<size_t>(o) * 256 + i] * y[i];
    h[o] = f[o] + w_.out_bias[o] + s;
  }
  const DrRow logits = dr_block_product(w_.head_codes, w_.head_scales, dr_blocks(h), w_.vocab);
  DrRow out(logits.size());
  for (size_t i = 0; i < logits.size(); ++i)
    out[i] = w_.softcap > 0 ? w_.softcap * std::tanh(logits[i] / w_.softcap) : logits[i];
  return out;
}

}  // namespace trevik::test
