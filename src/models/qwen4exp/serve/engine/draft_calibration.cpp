/*
 * Turns window outcomes and window times into a block that prices drafting. record_window and
 * time_window feed decayed statistics, build reads them without changing them, and drafting_pays
 * weighs the finished block.
 */
#include "models/qwen4exp/serve/engine/draft_calibration.h"

#include <algorithm>
#include <cmath>

namespace trevik::models::qwen4exp::serve {

namespace {

float clamp_rate(float x) {
  // The bounds keep rate_logit finite, which it would not be at 0 or 1.
  return std::min(std::max(x, 0.02f), 0.98f);
}
float rate_logit(float x) {
  return std::log(x / (1.0f - x));
}

}  // namespace

void DraftCalibration::record_window(int32_t d, int32_t a) {
  float f = 0.95f;
  if (d >= 1) {
    f = 0.92f;
    // Offered drafts clear the recent probability, so build applies no shift until it is set
    // again.
    recent = -1.0f;
  }
  for (size_t k = 0; k < offered.size(); ++k) {
    offered[k] *= f;
    accepted[k] *= f;
  }
  // Positions after the first rejected draft were not tested.
  const int32_t tested = std::min({d, a + 1, 16});
  // With d = 4 and a = 2, positions 0 to 2 count as offered and 0 and 1 as accepted; position 3
  // stays untouched.
  for (int32_t k = 0; k < tested; ++k) {
    offered[static_cast<size_t>(k)] += 1.0f;
    if (k < a) accepted[static_cast<size_t>(k)] += 1.0f;
  }
}

bool DraftCalibration::time_window(int32_t i, double g) {
  // The negated comparisons reject a NaN as well.
  if (i < 0 || i > 17 || !(g > 0.0) || !(g < 50.0)) return false;
  const size_t at = static_cast<size_t>(i);
  if (warmup[at] < 2) {
    warmup[at] += 1;
    return false;
  }
  for (double& c : counts) c *= 0.995;
  // An index whose count has decayed below 0.5 starts over from the new sample.
  times[at] = counts[at] < 0.5 ? g : 0.9 * times[at] + 0.1 * g;
  counts[at] += 1.0;
  return true;
}

void DraftCalibration::build(CalibrationBlock& b) const {
  b.flag = 1.0f;
  // The cost line through the weighted samples of lengths 1..17.
  double W = 0, sj = 0, st = 0, sjj = 0, sjt = 0;
  for (int j = 1; j <= 17; ++j) {
    const double c = counts[static_cast<size_t>(j)];
    if (!(c >= 0.5)) continue;
    const double w = std::min(c, 16.0), t = times[static_cast<size_t>(j)];
    W += w;
    sj += w * j;
    st += w * t;
    sjj += w * j * j;
    sjt += w * j * t;
  }
  for (int i = 1; i <= 17; ++i) {
    double cost = 1.0 + 0.17 * (i - 1);
    if (W > 0) {
      const double mj = sj / W, mt = st / W, var = sjj / W - mj * mj, cov = sjt / W - mj * mt;
      // Lengths that hardly vary give no slope of their own, so the default 17% per row is scaled
      // to pass through the measured mean.
      const double slope = var > 0.05 ? cov / var : mt * 0.17 / (1.0 + 0.17 * (mj - 1.0));
      cost = std::max(mt + std::max(slope, 0.02 * mt) * (i - mj), 0.05 * mt);
    }
    b.cost[static_cast<size_t>(i - 1)] = static_cast<float>(cost);
  }
  b.base = counts[0] >= 0.5 ? static_cast<float>(times[0]) : b.cost[0];
  // Rates: the first position's own prior, the later ones' prior from it.
  const float r0 = (accepted[0] + 2.4f) / (offered[0] + 3.4f);
  // Without history r0 is 2.4 / 3.4, about 0.71, and the later positions start there too.
  const float prior = std::min(3.4f * r0, 2.4f);
  b.rate[0] = r0;
  for (size_t k = 1; k < b.rate.size(); ++k) b.rate[k] = (prior + accepted[k]) / (offered[k] + 3.4f);
  float e = recent_on && recent >= 0.0f ? 0.5f * (rate_logit(clamp_rate(recent)) - rate_logit(clamp_rate(r0)))
                                        : 0.0f;
  for (float& r : b.rate) {
    if (e != 0.0f) {
      r = 1.0f / (1.0f + std::exp(-(rate_logit(clamp_rate(r)) + e)));
      // The shift fades with each later position.
      e *= 0.85f;
    }
    r = clamp_rate(r);
  }
}

bool drafting_pays(const CalibrationBlock& b, int32_t longest) {
  if (!(b.base > 0.0f)) return true;
  const float bar = 1.0f / b.base;
  float h = 1.0f, l = 1.0f;
  for (int32_t i = 2; i <= longest && i <= 17; ++i) {
    const float cost = b.cost[static_cast<size_t>(i - 1)];
    l *= b.rate[static_cast<size_t>(i - 2)];
    h += l;  // the expected tokens of a window of i rows
    // With base 1, cost 1.17 and rate 0.7, two rows give 1.7 / 1.17 = 1.45, which beats 1.
    if (!(cost > 0.0f) || h / cost > bar) return true;
  }
  return false;
}

}  // namespace trevik::models::qwen4exp::serve
