// What a model hands the PROBE measurements: its CPU expert pool, where each
// expert's blob lives in RAM, the expert layout and the second card's path.
// The serve runtime builds one for every PROBE line and asks the model to
// fill it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernels/cpu/activation_format.h"

namespace trevik::kernels::cpu {
class ExpertPool;
}

namespace trevik::core {

struct ProbeEnv;

// The round trip of expert entries to the second card and back.
class ProbePeerPath {
 public:
  virtual ~ProbePeerPath() = default;
  virtual bool prepare(ProbeEnv& env, const kernels::cpu::ActivationFormat& row, std::string& reason) = 0;
  // The most entries one round may carry.
  virtual int max_entries() = 0;
  // Rounds one run times.
  virtual int rounds() = 0;
  // Thread blocks of the peer kernel that stay resident beside other work (0 unknown).
  virtual int co_resident_blocks() = 0;
  virtual void set_entries(int count) = 0;
  // One pass of `rounds` timed round trips; `step` is called with each round's
  // index before that round.
  virtual bool run(const kernels::cpu::ActivationFormat& row, const std::function<void(int)>& step,
                   std::vector<double>& times_us, std::string& reason) = 0;
};

struct ProbeEnv {
  kernels::cpu::ExpertPool* pool = nullptr;  // not owned; null: none
  // The RAM address of an expert's blob, or null when it has no RAM copy.
  std::function<const void*(int64_t layer, int64_t expert)> blob;
  std::vector<kernels::cpu::ActivationFormat> layout;  // one row per routed layer
  int peer_device = -1;
  std::shared_ptr<ProbePeerPath> peer_path;
  int64_t layers = 0;
  int64_t experts = 0;
  int top_k = 10;
};

}  // namespace trevik::core
