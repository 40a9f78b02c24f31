// The draft-length tuner: learns what a decode window of each length costs,
// how often a drafter's token is accepted given its probability, and how
// often a continuation copied from the token history is accepted given the
// length of its match; answers how long the next window should be. Plain
// numbers only: no I/O, no locks, no allocation.
#pragma once

#include <cstdint>
#include <utility>

namespace trevik::model {

class DraftTuner {
 public:
  static constexpr int32_t kMaxLen = 32;

  DraftTuner(int32_t max_len, double margin, bool measured, double blend);

  double prob_accept_rate(float p) const;
  double length_accept_rate(int32_t match_len) const;
  double cost(int32_t n) const;
  double cost_ms(int32_t n) const;
  int32_t length_from_probs(const float* probs, int32_t count) const;
  // {switch to the history's continuation, window length}.
  std::pair<bool, int32_t> plan_length(int32_t current, int32_t available, int32_t match_len) const;
  std::pair<bool, int32_t> plan_from_probs(const float* probs, int32_t count, int32_t available,
                                           int32_t match_len) const;
  std::pair<bool, int32_t> switch_length(int32_t current, double gain_per_ms, int32_t available,
                                         int32_t match_len) const;
  bool keep_drafting(const float* probs, int32_t count, int32_t limit) const;

  void observe_cost(int32_t n, double ms);
  void observe_round(bool by_class, int32_t n, int32_t accepted, int32_t match_len, double ms);
  void observe_probs(const float* probs, int32_t count, int32_t accepted);
  void observe_accept(const float* probs, int32_t count, int32_t accepted, double ms);

  int32_t max_len() const { return max_len_; }
  double scale() const { return scale_; }
  double prior_cost(int32_t n) const { return prior_cost_[n]; }

  static int32_t match_class(int32_t match_len);
  static int32_t bucket(float p);

 private:
  bool fresh(int32_t n) const;
  double interpolated(int32_t n, bool fresh_only) const;
  // The best rate among lengths 1..end with the proposals' acceptance, and its length.
  std::pair<double, int32_t> best_rate(const float* probs, int32_t end) const;

  int32_t max_len_;
  double margin_;
  bool measured_;
  double prior_cost_[kMaxLen + 1] = {};
  double scale_ = 0.0;
  double est_cost_[kMaxLen + 1] = {};
  double est_weight_[kMaxLen + 1] = {};
  int32_t stamp_[kMaxLen + 1] = {};
  int32_t round_ = 0;
  double gain_[kMaxLen + 1] = {};
  double gain_samples_[kMaxLen + 1] = {};
  double class_accepted_[4] = {};
  double class_cuts_[4] = {};
  double bucket_hits_[9] = {};
  double bucket_tries_[9] = {};
};

}  // namespace trevik::model
