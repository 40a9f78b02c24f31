/*
 * Picks the window length with the most expected tokens per millisecond. The observe methods feed
 * running estimates of cost and acceptance after a window; the planning methods only read them.
 * Costs are kept relative to scale_, the milliseconds of one cost unit. A window of n tokens holds
 * n - 1 proposals plus one token counted as certain, so expected gains start at 1.
 */
#include "model/draft_tuner.h"

#include <algorithm>

namespace trevik::model {

namespace {

constexpr double kTable[17] = {0.0,  1.0, 1.35, 1.7, 2.05, 2.45, 2.85, 3.25, 3.6,
                               3.95, 4.3, 4.65, 5.0, 5.35, 5.7,  6.05, 6.4};
constexpr double kClassPrior[4] = {0.75, 0.88, 0.93, 0.96};
constexpr float kThresholds[8] = {0.3f, 0.5f, 0.7f, 0.8f, 0.9f, 0.95f, 0.98f, 0.995f};
// Upper edge of each bucket, from which keep_drafting takes its optimistic bound.
constexpr double kBucketProb[9] = {0.3, 0.5, 0.7, 0.8, 0.9, 0.95, 0.98, 0.995, 1.0};
// Counted in observe_cost calls over all lengths, so a length goes stale while others are
// measured.
constexpr int32_t kFreshRounds = 64;

int32_t clamp_len(int32_t n) {
  return std::clamp(n, 1, DraftTuner::kMaxLen);
}

}  // namespace

DraftTuner::DraftTuner(int32_t max_len, double margin, bool measured, double blend)
    : max_len_(std::clamp(max_len, 1, kMaxLen)), margin_(margin), measured_(measured) {
  const double c = std::clamp(2.5 * blend, 0.0, 1.0);
  prior_cost_[0] = 0.0;
  prior_cost_[1] = 1.0;
  for (int32_t n = 2; n <= kMaxLen; ++n) {
    const double table = n <= 16 ? kTable[n] : 0.0;
    prior_cost_[n] = (1.0 + 0.14 * (n - 1)) * (1.0 - c) + c * table;
  }
}

int32_t DraftTuner::match_class(int32_t match_len) {
  if (match_len <= 5) return 0;
  if (match_len <= 11) return 1;
  if (match_len <= 23) return 2;
  return 3;
}

// Counts the thresholds at or below p: 0.85 passes 0.3, 0.5, 0.7 and 0.8 and lands in bucket 4.
int32_t DraftTuner::bucket(float p) {
  int32_t b = 0;
  for (const float t : kThresholds) {
    if (t <= p) ++b;
  }
  return b;
}

// The drafter's own p weighs as ten tries, which steadies early rounds: p = 0.8 with 5 hits in 10
// tries gives (8 + 5) / 20 = 0.65.
double DraftTuner::prob_accept_rate(float p) const {
  const int32_t b = bucket(p);
  return (static_cast<double>(std::clamp(p, 0.0f, 1.0f)) * 10.0 + bucket_hits_[b]) /
         (bucket_tries_[b] + 10.0);
}

double DraftTuner::length_accept_rate(int32_t match_len) const {
  const int32_t o = match_class(match_len);
  return (kClassPrior[o] * 4.0 + class_accepted_[o]) / (class_accepted_[o] + class_cuts_[o] + 4.0);
}

bool DraftTuner::fresh(int32_t n) const {
  return est_weight_[n] > 0.0 && round_ - stamp_[n] <= kFreshRounds;
}

// Finds the nearest usable lengths, c and then a below n, b above. Costs of 1.2 at length 2 and
// 2.0 at length 6 put length 4 at 1.6. A single neighbour is scaled by the prior's shape. Zero
// means no neighbour, and cost then tries its next source.
double DraftTuner::interpolated(int32_t n, bool fresh_only) const {
  auto usable = [&](int32_t m) { return m != n && (fresh_only ? fresh(m) : est_weight_[m] > 0.0); };
  int32_t c = 0, a = 0, b = 0;
  for (int32_t m = n - 1; m >= 1; --m) {
    if (!usable(m)) continue;
    if (c == 0) {
      c = m;
    } else {
      a = m;
      break;
    }
  }
  for (int32_t m = n + 1; m <= kMaxLen; ++m) {
    if (usable(m)) {
      b = m;
      break;
    }
  }
  if (c == 0) return b != 0 ? prior_cost_[n] * est_cost_[b] / prior_cost_[b] : 0.0;
  if (b != 0) return est_cost_[c] + (est_cost_[b] - est_cost_[c]) * (n - c) / (b - c);
  if (a == 0) return est_cost_[c] * prior_cost_[n] / prior_cost_[c];
  const double slope = (est_cost_[c] - est_cost_[a]) / (c - a);
  // Flooring the slope at zero keeps a noisy fall from making longer windows look cheaper than c.
  return est_cost_[c] + std::max(slope, 0.0) * (n - c);
}

double DraftTuner::cost(int32_t n) const {
  n = clamp_len(n);
  if (fresh(n)) return est_cost_[n];
  for (const bool fresh_only : {true, false}) {
    const double estimate = interpolated(n, fresh_only);
    if (estimate > 0.0) return estimate;
  }
  return prior_cost_[n];
}

double DraftTuner::cost_ms(int32_t n) const {
  return cost(clamp_len(n)) * (scale_ > 0.0 ? scale_ : 1.0);
}

// Needs end - 1 entries in probs. A token counts only if all before it were accepted, hence the
// running product: two rates of 0.9 give 1 + 0.9 + 0.81 = 2.71 expected tokens. Ties keep the
// shorter length.
std::pair<double, int32_t> DraftTuner::best_rate(const float* probs, int32_t end) const {
  const double d = scale_ > 0.0 ? scale_ : 1.0;
  double best = 1.0 / (cost(1) * d);
  int32_t length = 1;
  double expected = 1.0;
  double product = 1.0;
  for (int32_t k = 2; k <= end; ++k) {
    product *= prob_accept_rate(probs[k - 2]);
    expected += product;
    const double rate = expected / (cost(k) * d);
    if (rate > best) {
      best = rate;
      length = k;
    }
  }
  return {best, length};
}

int32_t DraftTuner::length_from_probs(const float* probs, int32_t count) const {
  const int32_t l = std::min(max_len_, count + 1);
  if (l < 2) return 1;
  int32_t r = best_rate(probs, l).second;
  // Tries one token more when that length is stale or has a weight under 6, so that its cost gets
  // measured, but only while the proposals are likely to hold.
  if (r < l && (est_weight_[r + 1] < 6.0 || round_ - stamp_[r + 1] > kFreshRounds)) {
    double product = 1.0;
    for (int32_t j = 0; j < r; ++j) product *= prob_accept_rate(probs[j]);
    if (product >= 0.85) r += 1;
  }
  return r;
}

std::pair<bool, int32_t> DraftTuner::switch_length(int32_t current, double gain_per_ms, int32_t available,
                                                   int32_t match_len) const {
  std::pair<bool, int32_t> answer{false, current};
  const double h = length_accept_rate(match_len);
  const int32_t m = std::min(max_len_ - 1, available);
  const double d = scale_ > 0.0 ? scale_ : 1.0;
  double best = 0.0;
  int32_t best_len = 0;
  double gain = 1.0, power = 1.0;
  for (int32_t i = 1; i <= m; ++i) {
    power *= h;
    gain += power;
    const double rate = gain / (cost(i + 1) * d);
    if (rate > best) {
      best = rate;
      best_len = i + 1;
    }
  }
  // The history must win by more than the margin, so near ties do not cause a switch.
  if (m >= 1 && best > (1.0 + margin_) * gain_per_ms) return {true, best_len};
  if (current < m + 1 && (est_weight_[m + 1] < 6.0 || round_ - stamp_[m + 1] > kFreshRounds) && h >= 0.85)
    return {true, m + 1};
  return answer;
}

std::pair<bool, int32_t> DraftTuner::plan_length(int32_t current, int32_t available,
                                                 int32_t match_len) const {
  current = std::clamp(current, 1, max_len_);
  if (available <= 0) return {false, current};
  const double x = gain_samples_[current] > 0.0 ? gain_[current] : 1.0 + 0.7 * (current - 1);
  return switch_length(current, x / cost_ms(current), available, match_len);
}

std::pair<bool, int32_t> DraftTuner::plan_from_probs(const float* probs, int32_t count, int32_t available,
                                                     int32_t match_len) const {
  const int32_t l = length_from_probs(probs, count);
  if (available <= 0) return {false, l};
  double expected = 1.0, product = 1.0;
  for (int32_t j = 1; j <= l - 1; ++j) {
    product *= prob_accept_rate(probs[j - 1]);
    expected += product;
  }
  return switch_length(l, expected / cost_ms(l), available, match_len);
}

// Needs count + 1 entries in probs. Later proposals, whose probabilities are still unknown, are
// assumed to do as well as the best bucket; if no longer window beats the current best rate even
// so, drafting on is worth it only to measure the next length.
bool DraftTuner::keep_drafting(const float* probs, int32_t count, int32_t limit) const {
  if (count < 0) return false;
  const int32_t end = std::min(max_len_, limit + 1);
  if (end < count + 2) return false;
  const double d = scale_ > 0.0 ? scale_ : 1.0;
  const auto [h, b] = best_rate(probs, count + 1);
  const double k = prob_accept_rate(probs[count]);
  double top = 0.0;
  for (int32_t i = 0; i < 9; ++i)
    top = std::max(top, (10.0 * kBucketProb[i] + bucket_hits_[i]) / (bucket_tries_[i] + 10.0));
  double p = 1.0, s = 1.0;
  for (int32_t j = 0; j < count; ++j) {
    p *= prob_accept_rate(probs[j]);
    s += p;
  }
  double addition = p * k;
  double total = s;
  for (int32_t i = count + 2; i <= end; ++i) {
    total += addition;
    if (total / (cost(i) * d) > h) return true;
    addition *= top;
  }
  return b == count + 1 && (est_weight_[count + 2] < 6.0 || round_ - stamp_[count + 2] > kFreshRounds) &&
         k * p >= 0.85;
}

void DraftTuner::observe_cost(int32_t n, double ms) {
  n = clamp_len(n);
  ++round_;
  // Without measuring, the prior replaces the clock, so timing cannot change the plans.
  if (!measured_) ms = prior_cost_[n];
  if (ms <= 0.0) return;
  if (scale_ <= 0.0) scale_ = ms / prior_cost_[n];
  // Seed from cost(n) before raising the weight, or an unmeasured length could look fresh and
  // return its zero estimate. A weight of 3 leaves the first sample a quarter share.
  if (est_weight_[n] <= 0.0 || round_ - stamp_[n] > kFreshRounds) {
    est_cost_[n] = cost(n);
    est_weight_[n] = 3.0;
  }
  scale_ += 0.2 * (ms / est_cost_[n] - scale_);
  est_weight_[n] += 1.0;
  const double rate = std::max(1.0 / est_weight_[n], 0.1);
  est_cost_[n] = rate * (ms / scale_) + (1.0 - rate) * est_cost_[n];
  stamp_[n] = round_;
}

void DraftTuner::observe_round(bool by_class, int32_t n, int32_t accepted, int32_t match_len, double ms) {
  observe_cost(n, ms);
  n = clamp_len(n);
  if (by_class) {
    const int32_t o = match_class(match_len);
    class_accepted_[o] = 0.97 * class_accepted_[o] + accepted;
    // With n = 5, 2 accepted proposals add a cut, while all 4 accepted add none.
    class_cuts_[o] = 0.97 * class_cuts_[o] + (accepted < n - 1 ? 1.0 : 0.0);
  } else {
    const double g = accepted + 1.0;
    gain_[n] = gain_samples_[n] > 0.0 ? 0.95 * gain_[n] + 0.05 * g : g;
    gain_samples_[n] += 1.0;
  }
}

void DraftTuner::observe_probs(const float* probs, int32_t count, int32_t accepted) {
  // Proposals after the first rejection are no evidence, so they are skipped. Here count is the
  // window length: with 5 and 2 accepted, indexes 0 and 1 are hits, 2 is a miss and 3 is ignored.
  for (int32_t i = 0; i < accepted + 1 && i < count - 1; ++i) {
    const int32_t b = bucket(probs[i]);
    bucket_hits_[b] = 0.98 * bucket_hits_[b] + (i < accepted ? 1.0 : 0.0);
    bucket_tries_[b] = 0.98 * bucket_tries_[b] + 1.0;
  }
}

void DraftTuner::observe_accept(const float* probs, int32_t count, int32_t accepted, double ms) {
  observe_probs(probs, count, accepted);
  observe_round(false, count, accepted, 0, ms);
}

}  // namespace trevik::model
