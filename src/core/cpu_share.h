// The CPU share of a step: the misses of a layer's expert plan that stay in
// host memory become jobs for the CPU expert pool. The tokens' activations
// are converted once into a 64-row buffer in the layer's gate/up format and
// the pool's batch starts in the background; the caller finishes it (wait)
// before the outputs are read. The expert tier keeps one of these records and
// exposes its three forms.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/expert_pool.h"
#include "kernels/cpu/step_plan.h"

namespace trevik::core {

using kernels::cpu::CpuJob;
using kernels::cpu::RoutingRecord;
using kernels::cpu::StepPlan;

class CpuShare {
 public:
  static constexpr int max_tokens = 64;
  static constexpr int max_jobs = 576;

  // `name` begins the refusal texts; one layout per layer of the tier.
  CpuShare(std::string name, std::shared_ptr<kernels::cpu::ExpertPool> pool,
           std::vector<kernels::cpu::ActivationFormat> layouts);
  ~CpuShare();
  CpuShare(const CpuShare&) = delete;
  CpuShare& operator=(const CpuShare&) = delete;

  // Each form computes the plan entries that qualify: no VRAM address, no
  // second-card address, not skipped, and a read flag equal to `kind` (0: the
  // misses served from RAM or the mapped file, 1: those read into RAM during
  // this step, after their reads were waited for). A started batch sets the
  // open mark; no qualifying entry clears it. A batch still open from an
  // earlier call is finished first. False with a text when refused; nothing
  // is started then.

  // One token: entry j writes out + j x hidden width.
  bool cpu_experts_token(int layer, const float* activation, const StepPlan& plan, float* out, int kind,
                         std::string* error);
  // Several tokens: entry i owns rows offsets[i] to offsets[i + 1]; row r
  // reads token row_tokens[r] (0 to 63; token t's activation at
  // activations + t x hidden width) and writes out + row_outputs[r] x hidden
  // width. Refused when a row names a token outside 0..63 or the share needs
  // more than 576 jobs.
  bool cpu_experts_rows(int layer, const float* activations, const StepPlan& plan, const int* offsets,
                        const int* row_tokens, const int* row_outputs, float* out, int kind,
                        std::string* error);
  // The routing-record form: one record per plan entry.
  bool cpu_experts_batch(int layer, const float* activations, const StepPlan& plan,
                         const RoutingRecord* routes, float* out, int kind, std::string* error);

  // Finishes the open batch, if any, and clears the mark.
  void wait();
  bool batch_open() const { return open_; }

  // What the last call handed to the pool (for reports and tests).
  int job_count() const { return job_count_; }
  const CpuJob* jobs() const { return jobs_.data(); }
  int tokens_converted() const { return tokens_converted_; }
  std::uint64_t row_stride() const { return stride_; }

 private:
  bool check_layer(int layer, std::string* error) const;
  bool qualifies(const StepPlan& plan, int i, int kind) const;
  void start(int layer);

  std::string name_;
  std::shared_ptr<kernels::cpu::ExpertPool> pool_;
  std::vector<kernels::cpu::ActivationFormat> layouts_;
  std::vector<CpuJob> jobs_;
  std::uint8_t* rows_ = nullptr;  // max_tokens rows of stride_ bytes
  std::uint64_t stride_ = 0;
  int job_count_ = 0;
  int tokens_converted_ = 0;
  bool open_ = false;
};

}  // namespace trevik::core
