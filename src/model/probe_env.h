// The environment of the PROBE measurements: what a model lends the probe (its CPU expert pool,
// a reader of expert bytes, the per-layer CPU layouts, the expert geometry) and, when it has a
// second card, the path through which the probe times that card's expert share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/expert_pool.h"

namespace trevik::model {

class ProbePeerPath;

// Built fresh for every PROBE line and filled by the model.
struct ProbeEnv {
  kernels::cpu::ExpertPool* pool = nullptr;  // not owned; null without a pool
  // The RAM copy of an expert's blob, or null when it has none.
  std::function<const void*(int64_t layer, int64_t expert)> blob;
  std::vector<kernels::cpu::ActivationFormat> layout;  // one row per layer
  int32_t peer_device = -1;
  std::shared_ptr<ProbePeerPath> peer_path;
  int64_t layers = 0;
  int64_t experts = 0;
  int top_k = 10;
};

// Timed round trips of expert work to a second card and back.
class ProbePeerPath {
 public:
  virtual ~ProbePeerPath() = default;
  virtual bool prepare(ProbeEnv& env, const kernels::cpu::ActivationFormat& row, std::string& reason) = 0;
  // The most entries one round may carry.
  virtual int max_entries() = 0;
  // Rounds one run times.
  virtual int rounds() = 0;
  // Thread blocks of the peer kernel that stay resident beside other work; 0 when unknown.
  virtual int co_resident_blocks() = 0;
  virtual void set_entries(int count) = 0;
  // One run of `rounds` timed round trips; `step` is called with each round's index before it.
  virtual bool run(const kernels::cpu::ActivationFormat& row, const std::function<void(int)>& step,
                   std::vector<double>& times_us, std::string& reason) = 0;
};

}  // namespace trevik::model
