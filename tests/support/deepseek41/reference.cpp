/*
 * Recomputes one token's attention, index selection, hyper-connection mixing and expert routing
 * with scalar loops, mostly in double, so that a kernel's output can be held against it.
 * AttentionRef carries state from token to token: append takes an input, stores its window row
 * and, when a group completes in CompressRef, a compressed row and key; attend then answers for
 * the token appended last, so append must come first. Both draw on the shared norm, rotation and
 * block-grid products here. Where a rounding is nearly a tie, an optional TieBook records it and
 * can turn it to the other side. The check functions return an empty string for a match, and
 * otherwise name the first value that is off.
 */
#include "tests/support/deepseek41/reference.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kernels/cpu/scalar_numbers.h"

namespace trevik::testing_support::deepseek41 {

namespace ds = models::deepseek41;

// The 16 bits become the upper half of a float and the lower half is zero, so the conversion is
// exact.
float bf16_float(uint16_t b) {
  const uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Rounds to nearest, ties to even, by a carry out of the low half. The lowest kept bit is added to
// 0x7fff, so an exact half carries only when that bit is 1: 0x3f808000 gives 0x3f80, while
// 0x3f818000 gives 0x3f82.
uint16_t bf16_bits(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  return static_cast<uint16_t>((x + 0x7fffu + ((x >> 16) & 1u)) >> 16);
}

// `w` holds m rows of k weights and `x` n rows of k inputs; the result is n rows of m sums, each
// added up in double in index order. With `round_x` the inputs pass through bf16 first, so both
// operands have that precision.
Vec bf16_product(const std::vector<uint16_t>& w, const std::vector<float>& x, int n, int k, int m, bool round_x) {
  Vec y(static_cast<size_t>(n) * m);
  for (int t = 0; t < n; ++t)
    for (int j = 0; j < m; ++j) {
      double s = 0;
      for (int i = 0; i < k; ++i) {
        const float xv = x[static_cast<size_t>(t) * k + i];
        s += double(bf16_float(w[static_cast<size_t>(j) * k + i])) * (round_x ? bf16_float(bf16_bits(xv)) : xv);
      }
      y[static_cast<size_t>(t) * m + j] = s;
    }
  return y;
}

// `eps` is added to the mean square before the root, so a row of zeros gives zeros and not a
// division by zero as long as eps is positive. The weights apply after the scaling, one for each
// element.
Vec rms_norm(const double* v, int n, const float* w, double eps) {
  double ss = 0;
  for (int i = 0; i < n; ++i) ss += v[i] * v[i];
  const double r = 1 / std::sqrt(eps + ss / n);
  Vec y(n);
  for (int i = 0; i < n; ++i) y[i] = v[i] * r * w[i];
  return y;
}

// Turns only the last 64 values of the row, as 32 neighbouring pairs; a row of 512 keeps values 0
// to 447 as they are. `mscale` multiplies the turned pairs in both directions, so a turn followed
// by its inverse leaves them scaled by mscale squared, and even position 0 scales them.
void rope_turn(double* row, int width, const float* inv_freq, int32_t pos, double mscale, bool inverse) {
  for (int i = 0; i < 32; ++i) {
    // The angle is a float product and is widened only afterwards. Taken in double it would differ
    // at large positions, where the float rounding of the product is no longer small.
    const float angle = inv_freq[i] * static_cast<float>(pos);
    const double c = mscale * std::cos(double(angle));
    const double s = (inverse ? -1 : 1) * mscale * std::sin(double(angle));
    double* p = row + width - 64 + 2 * i;
    const double a = p[0], b = p[1];
    p[0] = a * c - b * s;
    p[1] = a * s + b * c;
  }
}

// The norm comes before the turn because its weights differ from element to element, so the two
// steps do not commute.
Vec window_row(const float* kv, const float* norm_w, double eps, const float* rope, int32_t pos) {
  Vec v(kv, kv + ds::kLatent);
  Vec y = rms_norm(v.data(), ds::kLatent, norm_w, eps);
  rope_turn(y.data(), ds::kLatent, rope, pos);
  return y;
}

namespace {

// A float rounded to f16 and read back, as the tensor cores' f16 operands and sums hold it.
float on_f16(float v) { return static_cast<float>(f16_round(v)); }

// The float exponential 2^x of the approximate form: double, rounded to float, flushed below
// the smallest normal.
float exp2_float(float x) {
  const float r = static_cast<float>(std::exp2(static_cast<double>(x)));
  return std::fabs(r) < std::numeric_limits<float>::min() ? 0.0f : r;
}

}  // namespace

// A softmax over tiles of 32 rows that never holds all the scores at once. Each head keeps a
// running maximum `m`, a denominator `l` and a value sum `acc`, both relative to `m`; when a tile
// raises the maximum, the two are scaled down to match. The f16 roundings sit at fixed places in
// the sums, so the order of the loops and the split into tiles are part of the result. A null
// pointer in a tile is an empty slot.
std::vector<Vec> tc_attention(const float* q, int heads, float scale,
                              const std::vector<std::array<const double*, 32>>& tiles, const float* sinks,
                              const float* inv_freq, int32_t pos, double mscale) {
  constexpr int n = ds::kLatent;
  constexpr float log2e = 1.4426950408889634f;
  std::vector<float> qh(static_cast<size_t>(heads) * n);
  // The scale goes into the queries before they are rounded to f16, so the scores below need no
  // scaling of their own.
  for (size_t i = 0; i < qh.size(); ++i) qh[i] = on_f16(q[i] * scale);
  // The sink is the first score: the maximum starts at it and the denominator at 1, which is
  // exp(sink - sink). Nothing is added to `acc`, so the sink takes up weight but contributes a
  // zero value.
  std::vector<float> m(sinks, sinks + heads), l(static_cast<size_t>(heads), 1.0f);
  std::vector<float> acc(static_cast<size_t>(heads) * n, 0.0f), rows(32 * static_cast<size_t>(n));
  for (const auto& tile : tiles) {
    bool any = false;
    for (const double* r : tile) any = any || r != nullptr;
    if (!any) continue;
    for (size_t k = 0; k < 32; ++k)
      for (int i = 0; i < n; ++i)
        rows[k * n + static_cast<size_t>(i)] = tile[k] ? on_f16(static_cast<float>(tile[k][i])) : 0.0f;
    for (int h = 0; h < heads; ++h) {
      const float* qr = qh.data() + static_cast<size_t>(h) * n;
      std::array<float, 32> score{};
      float tmax = -std::numeric_limits<float>::infinity();
      for (size_t k = 0; k < 32; ++k) {
        const float* row = rows.data() + k * n;
        // The 512 products are summed as two halves of 8 chains. Each chain covers 32 values and
        // is rounded to f16 after each 16; the chains and the halves are then added in float. Half
        // 1, pair 2, step 1 starts at 256 + 64 + 16 = 336.
        float half_sums[2] = {0.0f, 0.0f};
        for (int half = 0; half < 2; ++half)
          for (int pair = 0; pair < 8; ++pair) {
            float c = 0.0f;
            for (int step = 0; step < 2; ++step) {
              const int at = 256 * half + 32 * pair + 16 * step;
              for (int i = at; i < at + 16; ++i) c += qr[i] * row[i];
              c = on_f16(c);
            }
            half_sums[half] += c;
          }
        score[k] = half_sums[0] + half_sums[1];
        // An empty slot has a row of zeros and so scores 0, which could exceed every real score.
        // Only filled slots may raise the maximum.
        if (tile[k]) tmax = std::max(tmax, score[k]);
      }
      float& mh = m[static_cast<size_t>(h)];
      const float m_new = std::max(mh, tmax);
      // The factor that moves the earlier sums from the old maximum to the new one. It is 1 when
      // the maximum stands; when it rises by 1, the earlier sums shrink by e.
      const float alpha = exp2_float((mh - m_new) * log2e);
      std::array<float, 32> p{};
      float psum = 0.0f;
      for (size_t k = 0; k < 32; ++k) {
        const float e = tile[k] ? exp2_float((score[k] - m_new) * log2e) : 0.0f;
        // The weights that multiply the rows are rounded to f16, but the denominator adds the
        // unrounded ones. Using one of the two for both would change the low bits.
        p[k] = on_f16(e);
        psum += e;
      }
      l[static_cast<size_t>(h)] = l[static_cast<size_t>(h)] * alpha + psum;
      mh = m_new;
      float* a = acc.data() + static_cast<size_t>(h) * n;
      for (int i = 0; i < n; ++i) {
        // The 32 rows are added in two runs of 16, with the running sum rounded to f16 after each
        // run.
        float c = 0.0f;
        for (size_t k0 = 0; k0 < 32; k0 += 16) {
          for (size_t k = k0; k < k0 + 16; ++k) c += p[k] * rows[k * n + static_cast<size_t>(i)];
          c = on_f16(c);
        }
        a[i] = a[i] * alpha + c;
      }
    }
  }
  std::vector<Vec> out(static_cast<size_t>(heads), Vec(n));
  for (int h = 0; h < heads; ++h) {
    // The denominator cannot fall to zero: it starts at 1, and whenever a tile raises the maximum,
    // the slot that holds the new maximum adds 1 itself.
    const float inv = 1.0f / l[static_cast<size_t>(h)];
    Vec& o = out[static_cast<size_t>(h)];
    for (int i = 0; i < n; ++i) o[static_cast<size_t>(i)] = acc[static_cast<size_t>(h) * n + static_cast<size_t>(i)] * inv;
    rope_turn(o.data(), n, inv_freq, pos, mscale, true);
  }
  return out;
}

// Takes position p's projection `a` and gate `g` and returns true when p closes a group of `ratio`
// positions; only then is `row` written. With ratio 2, position 4 is stored and returns false, and
// position 5 returns true with a row made from both. `g` may be null only at ratio 1, where no
// gate is read.
bool CompressRef::step(int32_t p, const double* a, const double* g, Vec& row) {
  const int slot = p % ratio;
  const bool done = slot == ratio - 1;
  Vec c(ds::kLatent);
  if (done) {
    for (int i = 0; i < ds::kLatent; ++i) {
      if (ratio == 1) {
        c[i] = a[i];
      } else {
        // The weights are a softmax of two gates, taken for each element by itself: slot 0's
        // stored one and the incoming one. Subtracting the larger makes one exponential 1, so
        // neither can overflow and the sum is at least 1.
        const double g0 = state_b[i], g1 = g[i], mx = std::max(g0, g1);
        const double e0 = std::exp(g0 - mx), e1 = std::exp(g1 - mx);
        c[i] = (e0 * state_a[i] + e1 * a[i]) / (e0 + e1);
      }
    }
  }
  // Later positions overwrite the slots in turn, so the state holds `ratio` rows however long the
  // sequence grows.
  for (int i = 0; i < ds::kLatent; ++i) {
    state_a[slot * ds::kLatent + i] = a[i];
    if (g) state_b[slot * ds::kLatent + i] = g[i];
  }
  if (!done) return false;
  row = rms_norm(c.data(), ds::kLatent, norm.data(), eps);
  // The row is turned by the first position of its group: at ratio 2, p = 5 gives (5 / 2) * 2 = 4.
  rope_turn(row.data(), ds::kLatent, rope.data(), (p / ratio) * ratio);
  return true;
}

// Projects a compressed row to kIndexDim values, then norms and turns it. The turn reaches the
// last 64 of them. `rot_pos` should be the position the row itself was turned by, as append passes
// it.
Vec index_key(const Vec& row, const std::vector<uint16_t>& w, const std::vector<float>& knorm, double eps,
              const float* rope, int32_t rot_pos) {
  Vec key(ds::kIndexDim);
  for (int j = 0; j < ds::kIndexDim; ++j) {
    double s = 0;
    for (int i = 0; i < ds::kLatent; ++i) s += double(bf16_float(w[static_cast<size_t>(j) * ds::kLatent + i])) * row[i];
    key[j] = s;
  }
  Vec y = rms_norm(key.data(), ds::kIndexDim, knorm.data(), eps);
  rope_turn(y.data(), ds::kIndexDim, rope, rot_pos);
  return y;
}

// Picks the k largest eligible values and returns their indices in increasing order, not by value.
// The first sort is stable, so the lower index wins among equals: {3, 5, 5, 1} with k = 1 gives 1,
// and with k = 2 gives 1 and 2. With fewer than k eligible it returns them all.
std::vector<int32_t> top_k(const std::vector<float>& values, const std::vector<bool>& eligible, int k) {
  std::vector<int32_t> idx;
  for (size_t i = 0; i < values.size(); ++i)
    if (eligible[i]) idx.push_back(static_cast<int32_t>(i));
  std::stable_sort(idx.begin(), idx.end(), [&](int32_t a, int32_t b) { return values[a] > values[b]; });
  if (static_cast<int>(idx.size()) > k) idx.resize(k);
  std::sort(idx.begin(), idx.end());
  return idx;
}

// Scores one key against 32 query heads of 128 values. A head whose dot product is negative counts
// as 0, so it neither lowers the score nor turns it around through a negative weight.
double index_score(const float* q, const float* w, const double* key, double scale) {
  double s = 0;
  for (int h = 0; h < 32; ++h) {
    double dot = 0;
    for (int i = 0; i < 128; ++i) dot += double(q[h * 128 + i]) * key[i];
    s += w[h] * std::max(0.0, dot);
  }
  return s * scale;
}

// Returns the compressed rows a position may read, at most 512, in increasing order. `blocks`
// passes between levels: level 1 fills it with the best blocks of 8 rows, and level 2 scores only
// the rows inside those blocks, so a level 1 call has to come first. `keys` must hold at least
// `visible` entries when there are more than 512.
std::vector<int32_t> IndexerRef::select(const float* x, const Vec& latent, int32_t pos, int32_t visible,
                                        const std::vector<Vec>& keys, std::vector<int32_t>& blocks) const {
  constexpr int kTop = 512, kBlock = 8, kMaxBlocks = 2048;
  // Rounded up, so a partial last block counts: 1001 visible rows make 126 blocks, the last
  // holding row 1000 alone.
  const int32_t nblocks = (visible + kBlock - 1) / kBlock;
  // With 512 rows or fewer there is nothing to choose and no score is computed. Level 1 still
  // lists every block, so that a later level 2 call finds a valid list.
  if (visible <= kTop) {
    if (level == 1) {
      blocks.resize(static_cast<size_t>(nblocks));
      for (int32_t b = 0; b < nblocks; ++b) blocks[static_cast<size_t>(b)] = b;
    }
    std::vector<int32_t> all(static_cast<size_t>(visible));
    for (int32_t r = 0; r < visible; ++r) all[static_cast<size_t>(r)] = r;
    return all;
  }
  const std::vector<float> lat(latent.begin(), latent.end());
  // The queries come from the latent and are turned by the position, as the keys were by theirs;
  // the weights of the heads come from the layer's input of 5120 values.
  Vec q = bf16_product(q_b, lat, 1, 1280, 32 * ds::kIndexDim);
  for (int h = 0; h < 32; ++h) rope_turn(q.data() + h * ds::kIndexDim, ds::kIndexDim, rope.data(), pos);
  const Vec w = bf16_product(proj, std::vector<float>(x, x + 5120), 1, 5120, 32);
  // Outside level 2 each row is a candidate. In level 2 none is until a block names it, and the
  // inner loop stops at `visible` because the last block may reach past the end.
  std::vector<bool> eligible(static_cast<size_t>(visible), level != 2);
  if (level == 2)
    for (int32_t b : blocks)
      for (int32_t r = b * kBlock; r < (b + 1) * kBlock && r < visible; ++r) eligible[static_cast<size_t>(r)] = true;
  // Rows that are not scored stay at minus infinity, so they cannot win a block's maximum.
  Vec score(static_cast<size_t>(visible), -INFINITY);
  for (int32_t r = 0; r < visible; ++r) {
    if (!eligible[static_cast<size_t>(r)]) continue;
    const Vec& key = keys[static_cast<size_t>(r)];
    double s = 0;
    for (int h = 0; h < 32; ++h) {
      double dot = 0;
      for (int i = 0; i < ds::kIndexDim; ++i) dot += q[static_cast<size_t>(h * ds::kIndexDim + i)] * key[static_cast<size_t>(i)];
      s += w[static_cast<size_t>(h)] * std::max(0.0, dot);
    }
    score[static_cast<size_t>(r)] = s / 64;
  }
  // The k best of the eligible items, the lower index first among equals; kept in increasing order.
  const auto best = [](const Vec& v, const std::vector<bool>& in, int k) {
    std::vector<int32_t> idx;
    for (size_t i = 0; i < v.size(); ++i)
      if (in[i]) idx.push_back(static_cast<int32_t>(i));
    std::stable_sort(idx.begin(), idx.end(),
                     [&](int32_t a, int32_t b) { return v[static_cast<size_t>(a)] > v[static_cast<size_t>(b)]; });
    if (static_cast<int>(idx.size()) > k) idx.resize(static_cast<size_t>(k));
    std::sort(idx.begin(), idx.end());
    return idx;
  };
  if (level == 1) {
    // A block is worth its best row. 2048 blocks of 8 cover 16384 rows, so blocks are dropped only
    // when more rows than that are visible.
    Vec block_max(static_cast<size_t>(nblocks), -INFINITY);
    for (int32_t r = 0; r < visible; ++r) {
      double& m = block_max[static_cast<size_t>(r / kBlock)];
      m = std::max(m, score[static_cast<size_t>(r)]);
    }
    blocks = best(block_max, std::vector<bool>(static_cast<size_t>(nblocks), true), kMaxBlocks);
  }
  return best(score, eligible, kTop);
}

namespace {

// Whether `got` is (within slack) as near to x as the nearest of the format's `codes` values.
bool nearest(double x, double got, const std::vector<double>& codes, double slack) {
  double best = 1e300;
  for (double c : codes) best = std::min(best, std::fabs(c - x));
  return std::fabs(got - x) <= best + slack;
}

// The finite values of the format, built on the first call. The bytes 0x7f and 0xff are its NaNs
// and are left out, since a NaN has no distance to anything.
const std::vector<double>& e4m3_codes() {
  static const std::vector<double> v = [] {
    std::vector<double> r;
    for (int b = 0; b < 256; ++b)
      if ((b & 0x7f) != 0x7f) r.push_back(ds::e4m3_decode(static_cast<uint8_t>(b)));
    return r;
  }();
  return v;
}

const std::vector<double>& e2m1_codes() {
  static const std::vector<double> v = [] {
    std::vector<double> r;
    for (int b = 0; b < 16; ++b) r.push_back(ds::e2m1_decode(b));
    return r;
  }();
  return v;
}

std::string fault(const char* what, int i, double want, double got) {
  return std::string(what) + " " + std::to_string(i) + ": want " + std::to_string(want) + ", got " +
         std::to_string(got);
}

}  // namespace

// Checks 16 groups of 32 values, first the group's scale byte and then each value. The values are
// judged against the scale the row really holds, so a scale that may fall on either side of a
// power of two is accepted with the codes that belong to it.
std::string check_fp8_row(const ds::RowFp8& row, const double* ref, double slack) {
  for (int gi = 0; gi < 16; ++gi) {
    double amax = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(ref[32 * gi + i]));
    // The scale: the smallest power of two with amax / scale <= 448, at either end of amax's slack.
    auto byte_for = [](double a) {
      if (a <= 0) return 127;
      // With a = 1, log2(1 / 448) is about -8.8, which rounds up to -8 and gives byte 119. The
      // scale 2^-8 brings the value to 256; the next smaller one would bring it to 512, past 448.
      const int e = static_cast<int>(std::ceil(std::log2(a / 448.0))) + 127;
      return std::clamp(e, 1, 253);
    };
    // The two ends differ only near a limit: for a largest value of exactly 448 and no slack, the
    // low end gives byte 127 and the high end 128, and either is accepted.
    const int lo = byte_for(amax * (1 - 1e-5) - slack), hi = byte_for(amax * (1 + 1e-5) + slack);
    const int got = row.scale[gi];
    if (got < lo || got > hi) return fault("scale", gi, lo, got);
    const double s = ds::e8m0_decode(row.scale[gi]);
    for (int i = 32 * gi; i < 32 * gi + 32; ++i)
      if (!nearest(ref[i] / s, ds::e4m3_decode(row.v[i]), e4m3_codes(), slack / s))
        return fault("value", i, ref[i], ds::fp8_row_value(row, i));
  }
  return {};
}

// The scale of each 16 values is itself an E4M3 code, the one nearest to largest / 6, since 6 is
// the largest E2M1 magnitude. A largest value of 3 gives the scale 0.5, and -1.5 is then held as
// -3. Two values share a byte, the even index in the low half.
std::string check_fp4_values(const uint8_t* values, const uint8_t* scales, int count, const double* ref,
                             double slack) {
  for (int gi = 0; gi < count / 16; ++gi) {
    double amax = 0;
    for (int i = 0; i < 16; ++i) amax = std::max(amax, std::fabs(ref[16 * gi + i]));
    const double s = ds::e4m3_decode(scales[gi]);
    if (!nearest(std::min(amax / 6, 448.0), s, e4m3_codes(), slack / 6 + 1e-5 * amax))
      return fault("scale", gi, amax / 6, s);
    for (int i = 16 * gi; i < 16 * gi + 16; ++i) {
      const uint32_t byte = values[i >> 1];
      const double got = ds::e2m1_decode((i & 1) ? byte >> 4 : byte & 15);
      // A scale of 0 cannot divide the reference, so such a group is only asked to hold zeros.
      if (s == 0 ? got != 0 : !nearest(ref[i] / s, got, e2m1_codes(), slack / s))
        return fault("value", i, ref[i], got * s);
    }
  }
  return {};
}

// The bound 2^-11 of the reference covers half an f16 step for normal values: at 1 the step is
// 2^-10 and the bound 2^-11. Below 2^-14 the step stops shrinking, so there `slack` has to cover
// the rounding.
std::string check_f16_values(const uint16_t* values, int count, const double* ref, double slack) {
  for (int i = 0; i < count; ++i) {
    const double got = ds::f16_decode(values[i]);
    if (std::fabs(got - ref[i]) > std::ldexp(std::fabs(ref[i]), -11) + slack) return fault("value", i, ref[i], got);
  }
  return {};
}

namespace {

// A decoder apart from the one the checks use. Exponent 0 marks the subnormals, multiples of 2^-9;
// otherwise the leading bit is added as 8. Byte 0x38 has exponent 7 and gives 8 * 2^-3 = 1, and
// byte 0x7e gives 14 * 2^5 = 448.
double e4m3_value(uint8_t b) {
  const int e = (b >> 3) & 15, m = b & 7;
  const double mag = e == 0 ? std::ldexp(m, -9) : std::ldexp(8 + m, e - 10);
  return (b & 0x80) ? -mag : mag;
}

// The low three bits pick the magnitude and bit 3 is the sign.
double e2m1_value(uint32_t n) {
  static const double mags[8] = {0, 0.5, 1, 1.5, 2, 3, 4, 6};
  return (n & 8) ? -mags[n & 7] : mags[n & 7];
}

}  // namespace

// One scale byte serves 32 values as 2^(byte - 127). A byte of 0 makes its group zeros rather than
// values scaled by 2^-127.
Vec decode_fp8_row(const ds::RowFp8& row) {
  Vec v(ds::kLatent);
  for (int i = 0; i < ds::kLatent; ++i) v[i] = row.scale[i / 32] == 0 ? 0.0 : e4m3_value(row.v[i]) * std::ldexp(1.0, row.scale[i / 32] - 127);
  return v;
}

// The scales are E4M3 bytes, one for 16 values, and the even index lies in the low half of a byte.
Vec decode_fp4_row(const ds::RowFp4& row) {
  Vec v(ds::kLatent);
  for (int i = 0; i < ds::kLatent; ++i) {
    const uint32_t byte = row.v[i / 2];
    v[i] = e2m1_value((i & 1) ? byte >> 4 : byte & 15) * e4m3_value(row.scale[i / 16]);
  }
  return v;
}

namespace {

// The nearest of the (byte, value) codes to x; on a tie the even byte.
double nearest_code(double x, const std::vector<std::pair<int, double>>& codes) {
  double best = 0, gap = 1e300;
  int byte = -1;
  for (const auto& [b, v] : codes) {
    const double d = std::fabs(v - x);
    // Neighbouring codes of one sign have consecutive bytes, so exactly one of the two is even. In
    // E2M1, 2.5 lies between 2 (code 4) and 3 (code 5) and goes to 2, while 3.5 goes to 4 (code
    // 6).
    if (d < gap || (d == gap && (b & 1) == 0 && (byte & 1) == 1)) {
      gap = d;
      best = v;
      byte = b;
    }
  }
  return best;
}

// Keeps each byte beside its value because nearest_code settles ties by the byte. The two NaN
// bytes are left out here as well.
const std::vector<std::pair<int, double>>& e4m3_table() {
  static const std::vector<std::pair<int, double>> t = [] {
    std::vector<std::pair<int, double>> r;
    for (int b = 0; b < 256; ++b)
      if ((b & 0x7f) != 0x7f) r.emplace_back(b, e4m3_value(static_cast<uint8_t>(b)));
    return r;
  }();
  return t;
}

const std::vector<std::pair<int, double>>& e2m1_table() {
  static const std::vector<std::pair<int, double>> t = [] {
    std::vector<std::pair<int, double>> r;
    for (int b = 0; b < 16; ++b) r.emplace_back(b, e2m1_value(static_cast<uint32_t>(b)));
    return r;
  }();
  return t;
}

}  // namespace

// Rounds a row to what an FP8 row can hold and returns the values read back, with the scale rule
// of check_fp8_row. A group whose largest is 1000 gets the scale 4; 1000 / 4 = 250 goes to the
// code 256 and comes back as 1024. Values after the last full 32 come out as 0.
Vec fp8_cache_round(const Vec& row) {
  Vec out(row.size());
  for (size_t g = 0; g + 32 <= row.size(); g += 32) {
    double amax = 0;
    for (size_t i = g; i < g + 32; ++i) amax = std::max(amax, std::fabs(row[i]));
    const int e = amax <= 0 ? 127 : std::clamp(static_cast<int>(std::ceil(std::log2(amax / 448.0))) + 127, 1, 253);
    const double s = std::ldexp(1.0, e - 127);
    for (size_t i = g; i < g + 32; ++i) out[i] = nearest_code(std::clamp(row[i] / s, -448.0, 448.0), e4m3_table()) * s;
  }
  return out;
}

Vec fp4_cache_round(const Vec& row) {
  Vec out(row.size());
  for (size_t g = 0; g + 16 <= row.size(); g += 16) {
    double amax = 0;
    for (size_t i = g; i < g + 16; ++i) amax = std::max(amax, std::fabs(row[i]));
    // The scale is rounded too and may end below largest / 6, which is why the values are clamped
    // to 6 afterwards. A largest of 10 asks for 1.667 and gets 1.625; 10 / 1.625 = 6.15 is held at
    // 6 and comes back as 9.75.
    const double s = nearest_code(std::min(amax / 6, 448.0), e4m3_table());
    for (size_t i = g; i < g + 16; ++i)
      out[i] = s == 0 ? 0.0 : nearest_code(std::clamp(row[i] / s, -6.0, 6.0), e2m1_table()) * s;
  }
  return out;
}

// Decides one near tie: true means the caller should take the other neighbour. Margins beyond
// `window` are not recorded, and neither is a NaN, since the test is written as a negated
// comparison.
bool TieBook::take(double margin, int64_t element, double window) {
  if (!(margin <= window)) return false;
  // The name of the decision: the position from bit 36 up, 20 bits of row number, 16 bits of
  // element. Elements must stay below 65536 to keep their names distinct. An attention output has
  // codes 0 to 32767 and block scales from 32768 on, which fits.
  const int64_t index = (position << 36) | ((rows & 0xfffff) << 16) | (element & 0xffff);
  // `met` holds the near ties of a single position and starts afresh when the position changes,
  // while `counted` runs on.
  if (!met.empty() && met.back().position != position) met.clear();
  // The margin is brought to units of the common window, so ties taken with different windows can
  // be compared.
  met.push_back({index, margin / window * kWindow, position});
  ++counted;
  return flipped(index);
}

// The list stays sorted and free of duplicates, which the binary search in flipped depends on.
void TieBook::flip(int64_t index) {
  if (flipped(index)) return;
  flips.insert(std::upper_bound(flips.begin(), flips.end(), index), index);
}

bool TieBook::flipped(int64_t index) const { return std::binary_search(flips.begin(), flips.end(), index); }

// Rounds like the plain form but lets `ties` choose the other neighbour near a midpoint. Exact
// values, zeros and values at the end of the range have no choice to make and are not recorded.
double f16_round(double v, TieBook* ties, int64_t element, double size) {
  const double r = f16_round(v);
  if (ties == nullptr || r == v || std::fabs(v) >= 65504 || v == 0) return r;
  int e = 0;
  std::frexp(v, &e);
  const double step = std::ldexp(1.0, std::max(e - 11, -24));
  // The neighbour on v's other side of its midpoint.
  const double other = r + (v > r ? step : -step);
  // How far v lies from the midpoint, relative to |v| or to `size` if that is larger. Callers pass
  // the row's largest value as `size`, because errors in a row follow its largest value and not
  // each small one. For v = 1 + 2^-11 the step is 2^-10, the margin is 0 and the neighbours are 1
  // and 1 + 2^-10.
  const double margin = std::fabs(std::fabs(v - r) - step / 2) / std::max(std::fabs(v), size);
  return ties->take(margin, element) ? other : r;
}

// Values beyond the largest finite f16 are held at 65504 instead of becoming infinite.
double f16_round(double v) {
  if (v > 65504) return 65504;
  if (v < -65504) return -65504;
  if (v == 0) return 0;
  int e = 0;
  std::frexp(v, &e);  // |v| in [2^(e-1), 2^e)
  // An f16 has 11 significant bits, so the step is 2^(e-11), but never below 2^-24, the spacing of
  // the subnormals. For v = 2049, e is 12 and the step 2; 1024.5 goes to the even 1024 and gives
  // 2048.
  const double step = std::ldexp(1.0, std::max(e - 11, -24));
  const double q = v / step;
  double r = std::nearbyint(q);  // ties to even under the default rounding mode
  return r * step;
}

namespace {

// A row on a block grid of 32 values: `scale` gives a block's scale d from its float largest
// (and the step its codes' margins are taken in), and the rule that turns a value into its code
// before rounding (half away from zero).
template <class Scale>
Q81Row block_grid_row(const Vec& x, TieBook* ties, const Scale& scale) {
  Q81Row y;
  // Only whole blocks of 32 are kept; a shorter tail gets neither codes nor a scale.
  y.q.assign(x.size() / 32 * 32, 0);
  y.d.assign(x.size() / 32, 0.0);
  // A float row's values lie a few roundings of the row's largest from the double ones: the
  // margins are over that.
  double largest = 0;
  if (ties != nullptr) {
    ties->row();
    largest = largest_of(x);
  }
  for (size_t b = 0; b + 32 <= x.size(); b += 32) {
    float amax = 0;
    for (size_t i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(static_cast<float>(x[b + i])));
    // A block of zeros keeps its zero codes and scale. `scale` is not called for it, since both
    // grids would divide by the largest value or by a quotient of it.
    if (amax == 0) continue;
    double d = 0, step = 0;  // the block's scale as the grid keeps it, and as its codes see it
    const auto code = scale(amax, static_cast<int64_t>(b / 32), d, step);
    y.d[b / 32] = d;
    for (size_t i = 0; i < 32; ++i) {
      // r is the exact value over the step, t the one the rounding sees.
      double r = 0;
      const double t = code(x[b + i], r);
      double q = std::clamp(std::trunc(t + (t < 0 ? -0.5 : 0.5)), -127.0, 127.0);
      // A code within the window of a half step (over the block's 127 steps) may be the next one.
      const double f = std::fabs(r);
      // The other choice lies on the far side of t: 2.49 rounds to 2 and may become 3, 2.51 rounds
      // to 3 and may become 2.
      if (ties != nullptr && f < 127 && ties->take(std::fabs(f - std::floor(f) - 0.5) * step / largest, static_cast<int64_t>(b + i)))
        q = std::clamp(t > q ? q + 1 : q - 1, -127.0, 127.0);
      y.q[b + i] = static_cast<int8_t>(q);
    }
  }
  return y;
}

}  // namespace

// The codes are taken against the float step, but the scale that is kept is that step rounded to
// f16. Values read back therefore carry the error of both roundings.
Q81Row q8_1_row(const Vec& x, TieBook* ties) {
  return block_grid_row(x, ties, [ties](float amax, int64_t block, double& d, double& margin_step) {
    const float step = amax / 127.0f;
    margin_step = step;
    // (A block's scale is named after the row's codes: element 32768 on.)
    d = f16_round(step, ties, 32768 + block, 0.0);
    return [step](double v, double& r) {
      r = static_cast<float>(v) / step;
      return r;
    };
  });
}

// The codes come from a multiplication by 127 / largest, and the kept scale is the float
// reciprocal of that factor, with no rounding to f16. The margins use the double product and the
// codes the float one, so a tie shows how far the exact value is from the midpoint.
Q81Row mmq_q8_1_row(const Vec& x, TieBook* ties) {
  return block_grid_row(x, ties, [](float amax, int64_t, double& d, double& margin_step) {
    const float inv = 127.0f / amax;
    d = 1.0f / inv;
    margin_step = d;
    return [inv](double v, double& r) {
      r = v * inv;
      return static_cast<double>(static_cast<float>(v) * inv);
    };
  });
}

Vec q8_1_values(const Q81Row& r) {
  Vec y(r.q.size());
  for (size_t i = 0; i < r.q.size(); ++i) y[i] = r.q[i] * r.d[i / 32];
  return y;
}

Vec q8_1_round(const Vec& x) { return q8_1_values(q8_1_row(x)); }

namespace {

double half_value(const uint8_t* p) {
  const uint16_t h = static_cast<uint16_t>(p[0] | (p[1] << 8));
  return ds::f16_decode(h);
}

// A Q8_0 block is 34 bytes, a two-byte f16 scale and 32 signed codes, so a row of 5120 weights
// takes 160 * 34 = 5440 bytes. `k` must be a multiple of 32.
Vec q8_0_product(const std::vector<uint8_t>& w, const Vec& x, int k, int m) {
  Vec y(static_cast<size_t>(m));
  const size_t row = static_cast<size_t>(k) / 32 * 34;
  for (int j = 0; j < m; ++j) y[static_cast<size_t>(j)] = q8_0_dot(w.data() + row * static_cast<size_t>(j), x.data(), k);
  return y;
}

// The same product with an input already on a block grid, where each block's sum is an exact
// integer and only the scaling rounds.
Vec q8_0_product(const std::vector<uint8_t>& w, const Q81Row& x, int k, int m) {
  Vec y(static_cast<size_t>(m));
  const size_t row = static_cast<size_t>(k) / 32 * 34;
  for (int j = 0; j < m; ++j) y[static_cast<size_t>(j)] = q8_0_dot(w.data() + row * static_cast<size_t>(j), x, 0, k);
  return y;
}

}  // namespace

// Block after block: each block's sum in order, then its scaled sum added to the row's. Four
// blocks' sums run side by side (their products first), which leaves every add where it was and
// so every bit, and only hides the adds' latency.
double q8_0_dot(const uint8_t* row, const double* x, int k) {
  const int blocks = k / 32;
  double s = 0;
  int b = 0;
  for (; b + 4 <= blocks; b += 4) {
    const uint8_t* blk = row + 34 * b;
    const double* xb = x + 32 * b;
    double q[4][32];
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 32; ++i) q[j][i] = static_cast<int8_t>(blk[34 * j + 2 + i]) * xb[32 * j + i];
    double p0 = 0, p1 = 0, p2 = 0, p3 = 0;
    for (int i = 0; i < 32; ++i) {
      p0 += q[0][i];
      p1 += q[1][i];
      p2 += q[2][i];
      p3 += q[3][i];
    }
    s += half_value(blk) * p0;
    s += half_value(blk + 34) * p1;
    s += half_value(blk + 68) * p2;
    s += half_value(blk + 102) * p3;
  }
  // The up to three blocks left over when the count is not a multiple of four, added in the same
  // order as above.
  for (; b < blocks; ++b) {
    const uint8_t* blk = row + 34 * b;
    double part = 0;
    for (int i = 0; i < 32; ++i) part += static_cast<int8_t>(blk[2 + i]) * x[32 * b + i];
    s += half_value(blk) * part;
  }
  return s;
}

// `at` is the first value to read and must be a multiple of 32, because the scales are found at at
// / 32: 12288 starts at scale 384.
double q8_0_dot(const uint8_t* row, const Q81Row& x, size_t at, int k) {
  return q8_0_q8_dot(row, x.q.data() + at, x.d.data() + at / 32, k);
}

#if defined(__SSE2__)
namespace {

// The 32 products of a Q8_0 block's codes and a q8_1 block's codes, summed: both sign-extended
// to 16-bit lanes, multiplied and added in pairs. Exact: at most 32 x 128 x 128 = 2^19.
inline int32_t q8_block_dot(const int8_t* w, const int8_t* q) {
  // The loads are the unaligned kind because a block's codes start two bytes into its 34.
  const __m128i w0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
  const __m128i w1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 16));
  const __m128i q0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  const __m128i q1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
  // Pairing a byte with itself puts it in the upper half of a 16-bit lane, and the arithmetic
  // shift brings it down with its sign. SSE2 has no instruction that widens signed bytes directly.
  const auto lo = [](__m128i v) { return _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8); };
  const auto hi = [](__m128i v) { return _mm_srai_epi16(_mm_unpackhi_epi8(v, v), 8); };
  __m128i sum = _mm_add_epi32(_mm_madd_epi16(lo(w0), lo(q0)), _mm_madd_epi16(hi(w0), hi(q0)));
  sum = _mm_add_epi32(sum, _mm_add_epi32(_mm_madd_epi16(lo(w1), lo(q1)), _mm_madd_epi16(hi(w1), hi(q1))));
  // Folds the four 32-bit sums into one: first the two halves are added, then the two neighbours.
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(sum);
}

}  // namespace
#endif

// Each block's dot product is a whole number, the same from either branch below, so the only
// roundings are in the scaling and in adding the blocks in order.
double q8_0_q8_dot(const uint8_t* row, const int8_t* q, const double* d, int k) {
  double acc = 0;
  for (int b = 0; b < k / 32; ++b, row += 34, q += 32) {
    uint16_t h;
    std::memcpy(&h, row, 2);
    const auto* w = reinterpret_cast<const int8_t*>(row + 2);
#if defined(__SSE2__)
    const int32_t dot = q8_block_dot(w, q);
#else
    int32_t dot = 0;
    for (int i = 0; i < 32; ++i) dot += w[i] * q[i];
#endif
    acc += kernels::cpu::half_to_float(h) * d[b] * dot;
  }
  return acc;
}

// A block is 17 bytes, a scale byte and 16 bytes of codes. The low halves hold values 0 to 15 and
// the high halves 16 to 31, unlike the rows of decode_fp4_row, where neighbours share a byte.
double mxfp4_q8_dot(const uint8_t* row, const int8_t* q, const double* d, int k) {
  // Twice the E2M1 values, so the dot product stays an integer; the scales below are halved to
  // make up for it. Code 7 under scale byte 127 gives 12 * 2^-1 = 6.
  static const int kValues[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};
  // 2^(e - 128) for each scale byte e.
  static const std::array<double, 256> kScales = [] {
    std::array<double, 256> s{};
    for (int e = 0; e < 256; ++e) s[static_cast<size_t>(e)] = std::ldexp(1.0, e - 128);
    return s;
  }();
  double acc = 0;
  for (int b = 0; b < k / 32; ++b, row += 17, q += 32) {
    int32_t dot = 0;
    for (int j = 0; j < 16; ++j) {
      dot += kValues[row[1 + j] & 15] * q[j];
      dot += kValues[row[1 + j] >> 4] * q[j + 16];
    }
    acc += kScales[row[0]] * d[b] * dot;
  }
  return acc;
}

double largest_of(const Vec& v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

// Adds the token at the next position, which is the number of window rows so far. It keeps the
// input and its grid form for attend. The grid row, the window row, the key and the compressed row
// are rounded in this order, which is also the order in which their near ties reach `ties`.
void AttentionRef::append(const float* xf) {
  constexpr int W = 5120, D = 512;
  const int32_t pos = static_cast<int32_t>(window.size());
  xf_.assign(xf, xf + W);
  x_ = batched ? mmq_q8_1_row(Vec(xf, xf + W), ties) : q8_1_row(Vec(xf, xf + W), ties);
  const Q81Row& x = x_;

  // The window row: RMS norm of the KV projection, turned by the position, kept as f16.
  const Vec kv_row = q8_0_product(kv, x, W, D);
  Vec wrow = rms_norm(kv_row.data(), D, kv_norm.data(), eps);
  rope_turn(wrow.data(), D, rope.data(), pos);
  // The row before rounding is copied only when a callback will receive it next to the rounded
  // one.
  const Vec kv_unrounded = f16_rows && !fp8_rows && on_stage ? wrow : Vec();
  // fp8_rows takes precedence over f16_rows. The callback then sees the exact row first and the
  // rounded one under its own name below.
  if (fp8_rows) {
    if (on_stage) on_stage("kv_exact", wrow, nullptr);
    wrow = fp8_cache_round(wrow);
  } else if (f16_rows) {
    if (ties) ties->row();
    const double size = largest_of(wrow);
    for (int i = 0; i < D; ++i) wrow[i] = f16_round(wrow[i], ties, i, size);
  }
  if (on_stage) on_stage("kv_row", wrow, kv_unrounded.empty() ? nullptr : &kv_unrounded);
  // Stored only after the callback, so a row the callback has changed is the one this and later
  // positions read.
  window.push_back(wrow);

  if (compressed) {
    std::vector<float> xs(xf, xf + W);
    // The compressed path reads the raw input and not its block grid; the batched form only rounds
    // it to bf16.
    const Vec a = bf16_product(c_kv, xs, 1, W, D, batched);
    // Without gate weights the gates are zero, which makes the two weights in CompressRef equal
    // and the result a plain mean.
    const Vec g = c_gate.empty() ? Vec(D, 0.0) : bf16_product(c_gate, xs, 1, W, D, batched);
    Vec row;
    if (compress.step(pos, a.data(), g.data(), row)) {
      if (!key_w.empty()) {
        // The key is made from the row before that row is rounded for storage, so the rounding of
        // the stored row does not reach the index.
        Vec key = index_key(row, key_w, key_norm, compress.eps, compress.rope.data(), (pos / compress.ratio) * compress.ratio);
        if (ties) ties->row();
        const double size = largest_of(key);
        for (size_t i = 0; i < key.size(); ++i) key[i] = f16_round(key[i], ties, static_cast<int64_t>(i), size);
        keys.push_back(std::move(key));
      }
      const Vec cmp_unrounded = f16_rows && !fp8_rows && on_stage ? row : Vec();
      if (fp8_rows) {
        if (on_stage) on_stage("cmp_exact", row, nullptr);
        // Compressed rows use the coarser 4-bit form where window rows use FP8.
        row = fp4_cache_round(row);
      } else if (f16_rows) {
        if (ties) ties->row();
        const double size = largest_of(row);
        for (size_t i = 0; i < row.size(); ++i) row[i] = f16_round(row[i], ties, static_cast<int64_t>(i), size);
      }
      if (on_stage) on_stage("cmp_row", row, cmp_unrounded.empty() ? nullptr : &cmp_unrounded);
      rows.push_back(row);
    }
  }
}

// Gives the attention output of the token appended last; at least one append must have come
// before. The batched form takes its own path, with other grids and roundings.
Vec AttentionRef::attend() {
  constexpr int W = 5120, H = 64, D = 512;
  const int32_t pos = static_cast<int32_t>(window.size()) - 1;
  const Q81Row& x = x_;
  if (batched) return attend_batched();

  // The query heads: the latent's RMS norm on its q8_1 grid, 64 heads turned by the position.
  const Vec latent = rms_norm(q8_0_product(q_a, x, W, 1280).data(), 1280, q_a_norm.data(), eps);
  // The callback gets the raw input and the latent before its rounding, the two inputs
  // IndexerRef::select takes, and runs before `selection` is read below.
  if (on_latent) on_latent(xf_.data(), latent);
  // The latent's grid row gives the product unless the stage put another row in its place.
  const Q81Row lat8 = q8_1_row(latent, ties);
  const Vec grid = q8_1_values(lat8);
  Vec lat = grid;
  if (on_stage) on_stage("lat", lat, &latent);
  Vec q = lat == grid ? q8_0_product(q_b, lat8, 1280, H * D) : q8_0_product(q_b, lat, 1280, H * D);
  for (int h = 0; h < H; ++h) rope_turn(q.data() + h * D, D, rope.data(), pos, mscale);
  if (on_stage) on_stage("q", q, nullptr);

  // Each head over the last 128 window rows and the compressed rows it reads, with its sink.
  std::vector<const Vec*> seen;
  // The token itself is included, so position 200 reads rows 73 to 200, and a position below 127
  // reads all there are.
  for (int32_t p = std::max(0, pos - 127); p <= pos; ++p) seen.push_back(&window[static_cast<size_t>(p)]);
  // `group_rows`, when set, stands in for this object's own compressed rows, and the indices in
  // `selection` then refer to it.
  const std::vector<Vec>& cmp = group_rows ? *group_rows : rows;
  if (selection) {
    for (int32_t r : *selection) seen.push_back(&cmp[static_cast<size_t>(r)]);
  } else {
    for (const Vec& r : cmp) seen.push_back(&r);
  }
  Vec attn(static_cast<size_t>(H) * D, 0.0);
  const double scale = 1 / std::sqrt(512.0);
  for (int h = 0; h < H; ++h) {
    const double* qh = q.data() + h * D;
    std::vector<double> s(seen.size());
    // The sink takes part in the maximum and the denominator but has no value row. With a sink of
    // 0 and one row scoring 0, the denominator is 2 and the output is half that row.
    double mx = sinks[static_cast<size_t>(h)];
    for (size_t j = 0; j < seen.size(); ++j) {
      double dot = 0;
      for (int i = 0; i < D; ++i) dot += qh[i] * (*seen[j])[static_cast<size_t>(i)];
      s[j] = scale * dot;
      mx = std::max(mx, s[j]);
    }
    double den = std::exp(sinks[static_cast<size_t>(h)] - mx);
    double* o = attn.data() + h * D;
    for (size_t j = 0; j < seen.size(); ++j) {
      const double e = std::exp(s[j] - mx);
      den += e;
      for (int i = 0; i < D; ++i) o[i] += e * (*seen[j])[static_cast<size_t>(i)];
    }
    for (int i = 0; i < D; ++i) o[i] /= den;
    // The rows were turned by their own positions; the inverse turn brings the sum back to the
    // frame of the token.
    rope_turn(o, D, rope.data(), pos, mscale, true);
  }

  if (on_stage) on_stage("attn", attn, nullptr);
  return grouped_output(attn, false);
}

Vec AttentionRef::grouped_output(const Vec& attn, bool mmq) {
  // Group g's 4096 values through its 1024 rows, then the 8192-value row; the batched form reads
  // both inputs on the MMQ grid.
  const auto grid = [&](const Vec& v) { return mmq ? mmq_q8_1_row(v, ties) : q8_1_row(v, ties); };
  const Q81Row a8 = grid(attn);
  Vec mid(8192);
  const size_t row_bytes = 4096 / 32 * 34;
  // The 64 heads of 512 values form 8 groups of 4096. Row g * 1024 + i of `o_a` sees only group g,
  // so its weights are 4096 long and its input starts at g * 4096.
  for (int g = 0; g < 8; ++g)
    for (int i = 0; i < 1024; ++i)
      mid[static_cast<size_t>(g * 1024 + i)] =
          q8_0_dot(o_a.data() + row_bytes * static_cast<size_t>(g * 1024 + i), a8, static_cast<size_t>(g) * 4096, 4096);
  if (on_stage) on_stage(mmq ? "tc_mid" : "mid", mid, nullptr);
  return q8_0_product(o_b, grid(mid), 8192, 5120);
}

// The same attention in the order of the batched kernels: the products read the MMQ grid, and the
// softmax is the tiled float one of tc_attention. The latent reaches the callbacks before it is
// put on a grid.
Vec AttentionRef::attend_batched() {
  constexpr int W = 5120, H = 64, D = 512;
  constexpr float kScale = 0.044194173f;  // the kernel's float of 1 / sqrt(512)
  const int32_t pos = static_cast<int32_t>(window.size()) - 1;
  Vec latent = rms_norm(q8_0_product(q_a, x_, W, 1280).data(), 1280, q_a_norm.data(), eps);
  if (on_latent) on_latent(xf_.data(), latent);
  if (on_stage) on_stage("tc_lat", latent, nullptr);
  Vec q = q8_0_product(q_b, mmq_q8_1_row(latent, ties), 1280, H * D);
  for (int h = 0; h < H; ++h) rope_turn(q.data() + h * D, D, rope.data(), pos, mscale);
  if (on_stage) on_stage("tc_q", q, nullptr);
  // (tc_attention rounds the queries times the scale to f16: a follow's "tc_q" takes the
  // engine's side of their near ties.)
  const std::vector<float> qf(q.begin(), q.end());
  // The window's rows, then the compressed rows read, in tiles of 32.
  std::vector<std::array<const double*, 32>> tiles;
  const auto put = [&](const std::vector<const double*>& read) {
    for (size_t k = 0; k < read.size(); ++k) {
      // A new tile starts out as 32 null pointers, so the slots that are not filled count as
      // empty.
      if (k % 32 == 0) tiles.emplace_back();
      tiles.back()[k % 32] = read[k];
    }
  };
  std::vector<const double*> seen;
  for (int32_t p = std::max(0, pos - 127); p <= pos; ++p) seen.push_back(window[static_cast<size_t>(p)].data());
  put(seen);
  const std::vector<Vec>& cmp = group_rows ? *group_rows : rows;
  seen.clear();
  if (selection) {
    for (int32_t r : *selection) seen.push_back(cmp[static_cast<size_t>(r)].data());
  } else {
    for (const Vec& r : cmp) seen.push_back(r.data());
  }
  // Counting starts again at 0, so compressed rows never share a tile with window rows: 40 window
  // rows fill one tile and 8 slots of a second, and the first compressed row opens a third. The
  // tile borders decide where tc_attention rounds.
  put(seen);
  const std::vector<Vec> heads = tc_attention(qf.data(), H, kScale, tiles, sinks.data(), rope.data(), pos, mscale);
  Vec attn;
  for (const Vec& h : heads) attn.insert(attn.end(), h.begin(), h.end());
  if (on_stage) on_stage("tc_attn", attn, nullptr);
  return grouped_output(attn, true);
}

// Turns the four streams of n values in `x` into 24 coefficients: 4 to mix the streams into one
// input, 4 to spread the output over them, and a 4 x 4 matrix that carries the streams over. The
// logits are taken from the streams scaled to unit RMS.
Vec hc_coefficients(const float* x, int n, const float* matrix, const float* scales, const float* bias,
                    double norm_eps, double eps, int iterations) {
  const int K = 4 * n;
  double ss = 0;
  for (int i = 0; i < K; ++i) ss += static_cast<double>(x[i]) * x[i];
  // The norm factor is applied to each finished dot product, which saves a scaled copy of the
  // input.
  const double r = 1.0 / std::sqrt(norm_eps + ss / K);
  double logit[24];
  for (int j = 0; j < 24; ++j) {
    double d = 0;
    for (int i = 0; i < K; ++i) d += static_cast<double>(matrix[static_cast<size_t>(j) * K + i]) * x[i];
    logit[j] = r * d;
  }
  const auto sigmoid = [](double z) { return 1.0 / (1.0 + std::exp(-z)); };
  Vec c(24);
  for (int s = 0; s < 4; ++s) {
    c[static_cast<size_t>(s)] = sigmoid(scales[0] * logit[s] + bias[s]) + eps;
    // Twice a sigmoid lies between 0 and 2, so a logit of 0 passes the output on with the
    // coefficient 1.
    c[static_cast<size_t>(4 + s)] = 2.0 * sigmoid(scales[1] * logit[4 + s] + bias[4 + s]);
  }
  double m[4][4];
  for (int a = 0; a < 4; ++a) {
    double v[4], mx = -1e300, sum = 0;
    // A softmax along each matrix row. Subtracting the row's largest logit first keeps the
    // exponentials at 1 or below.
    for (int b = 0; b < 4; ++b) mx = std::max(mx, v[b] = scales[2] * logit[8 + 4 * a + b] + bias[8 + 4 * a + b]);
    for (int b = 0; b < 4; ++b) sum += v[b] = std::exp(v[b] - mx);
    for (int b = 0; b < 4; ++b) m[a][b] = v[b] / sum + eps;
  }
  // Alternates between scaling the rows and the columns to sum to about 1. The first round skips
  // the rows, since the softmax has just done that, and each round ends with the columns. With 0
  // iterations the softmax stays as it is.
  for (int k = 0; k < iterations; ++k) {
    if (k > 0)
      for (int a = 0; a < 4; ++a) {
        const double rs = m[a][0] + m[a][1] + m[a][2] + m[a][3];
        for (int b = 0; b < 4; ++b) m[a][b] /= eps + rs;
      }
    for (int b = 0; b < 4; ++b) {
      const double cs = m[0][b] + m[1][b] + m[2][b] + m[3][b];
      for (int a = 0; a < 4; ++a) m[a][b] /= eps + cs;
    }
  }
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) c[static_cast<size_t>(8 + 4 * a + b)] = m[a][b];
  return c;
}

// `c` is the vector from hc_coefficients; its first four entries weigh the streams.
Vec hc_pre_mix(const float* x, int n, const double* c) {
  Vec h(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j)
    h[static_cast<size_t>(j)] = c[0] * x[j] + c[1] * x[n + j] + c[2] * x[2 * n + j] + c[3] * x[3 * n + j];
  return h;
}

// Stream s becomes the output times c[4 + s] plus the old streams weighted by column s of the
// matrix. That column was normalized last, so the old streams come in as nearly an average.
Vec hc_post_mix(const float* y, const float* x, int n, const double* c) {
  Vec out(static_cast<size_t>(4 * n));
  for (int s = 0; s < 4; ++s)
    for (int j = 0; j < n; ++j) {
      double v = y[j] * c[4 + s];
      for (int r = 0; r < 4; ++r) v += static_cast<double>(x[r * n + j]) * c[8 + 4 * r + s];
      out[static_cast<size_t>(s * n + j)] = v;
    }
  return out;
}

// Chooses k experts for one input row and gives them weights that sum to `scale`. `ids` runs from
// the best selection value down, and `k` must lie between 1 and `experts`. `gap` is the distance
// between the last expert taken and the first left out, before any swap, and 1e300 when none is
// left out.
void route_row(const float* x, int n, const float* w, const float* bias, int experts, int k, double scale,
               std::vector<int32_t>& ids, Vec& weights, Vec& logits, double& gap, TieBook* ties) {
  logits.assign(static_cast<size_t>(experts), 0.0);
  Vec score(static_cast<size_t>(experts)), sel(static_cast<size_t>(experts));
  std::vector<int32_t> order(static_cast<size_t>(experts));
  for (int e = 0; e < experts; ++e) {
    double d = 0;
    for (int i = 0; i < n; ++i) d += static_cast<double>(w[static_cast<size_t>(e) * n + i]) * x[i];
    logits[static_cast<size_t>(e)] = d;
    // The root of the softplus of the logit, which is not negative: a logit of 0 gives sqrt(0.693)
    // = 0.833.
    score[static_cast<size_t>(e)] = std::sqrt(std::log1p(std::exp(d)));
    // The bias affects only which experts are chosen; the weights below use the score without it.
    sel[static_cast<size_t>(e)] = score[static_cast<size_t>(e)] + (bias ? bias[e] : 0.0);
    order[static_cast<size_t>(e)] = e;
  }
  // The sort is stable, so experts with equal values stay in order of their number.
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return sel[static_cast<size_t>(a)] > sel[static_cast<size_t>(b)];
  });
  gap = k < experts ? sel[static_cast<size_t>(order[static_cast<size_t>(k - 1)])] -
                          sel[static_cast<size_t>(order[static_cast<size_t>(k)])]
                    : 1e300;
  if (ties != nullptr) ties->row();
  // When the gap is within the route window of the last value taken, the book may exchange the two
  // experts at the border. The others are unaffected.
  if (ties != nullptr && k < experts &&
      ties->take(gap / std::fabs(sel[static_cast<size_t>(order[static_cast<size_t>(k - 1)])]), 0, TieBook::kRouteWindow))
    std::swap(order[static_cast<size_t>(k - 1)], order[static_cast<size_t>(k)]);
  ids.assign(order.begin(), order.begin() + k);
  // The sum runs over the chosen experts only, after a possible swap. Scores of 0.8 and 0.2 with a
  // scale of 2.5 give weights of 2 and 0.5.
  double sum = 0;
  for (int32_t e : ids) sum += score[static_cast<size_t>(e)];
  weights.clear();
  for (int32_t e : ids) weights.push_back(scale * score[static_cast<size_t>(e)] / sum);
}

}  // namespace trevik::testing_support::deepseek41
