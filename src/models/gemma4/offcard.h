// The experts of a gemma4 model that have no slot on the card, during decode windows: a table of
// every expert's card address uploaded before each step, a mapped doorbell the window's MoE
// layers ring with the rows of the tokens that picked such experts, and a watcher thread that
// computes them on the CPU expert pool and acknowledges. The picks of every layer go to a
// choice log that the tier learns from at the start of the next step.
#pragma once

#include <cuda_runtime.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/expert_tier.h"
#include "kernels/cpu/step_plan.h"
#include "models/gemma4/glue.h"

namespace trevik::models::gemma4 {

class Gemma4Model;

class OffCardExperts {
 public:
  // The watcher spins this long after a step start or a served ring before it sleeps in waits
  // of at most 1 ms.
  static inline std::atomic<int64_t> spin_ns{20'000'000};

  // The hand-off of the model's geometry over `tier`; `host_rows` is the mapped output rows
  // (128 x width floats). Null with the reason in `error`.
  static std::unique_ptr<OffCardExperts> create(const Gemma4Model& model, core::ExpertTier& tier, void* host_rows,
                                                std::string& error);
  ~OffCardExperts();
  OffCardExperts(const OffCardExperts&) = delete;
  OffCardExperts& operator=(const OffCardExperts&) = delete;

  bool prepare_step(cudaStream_t stream, std::string& error);
  bool refresh(cudaStream_t stream, std::string& error);
  bool refresh_for_prompt(cudaStream_t stream, std::string& error);
  void ring(int32_t layer, int32_t tokens, const float* x, const float* w, const int32_t* ids, cudaStream_t stream);
  void merge(int32_t layer, int32_t tokens, const int32_t* ids, float* out_rows, cudaStream_t stream);
  void wait_layers();
  void read_back_log(int32_t tokens, cudaStream_t stream);
  bool take_error(std::string& error);
  bool active() const { return active_; }
  const uint64_t* layer_table(int32_t layer) const { return device_table_ + static_cast<size_t>(layer) * experts_; }

  // What the tests look at: the bell, the sequence word, the pool jobs of the last served ring.
  MoeBell* bell() const { return bell_; }
  uint32_t* sequence_word() const { return seq_; }
  int32_t last_jobs() const { return last_jobs_.load(); }
  uint64_t scratch_stride() const { return stride_; }
  // Records the first error of the hand-off and raises the bell's stop word.
  void record_error(const std::string& text);

 private:
  OffCardExperts() = default;
  bool write_tables(cudaStream_t stream, std::string& error);
  void watch();
  void serve(int32_t layer, int32_t tokens);
  void free_all();

  core::ExpertTier* tier_ = nullptr;
  int32_t layers_ = 0, experts_ = 0, picks_ = 0, width_ = 0;
  bool active_ = false;
  uint64_t* device_table_ = nullptr;
  uint64_t* host_table_ = nullptr;
  std::vector<uint8_t> on_card_;
  std::vector<const void*> host_weights_;
  bool tables_written_ = false;
  int32_t* device_log_ = nullptr;
  int32_t* host_log_ = nullptr;
  int32_t pending_tokens_ = 0;
  std::vector<cudaEvent_t> events_;
  MoeBell* bell_ = nullptr;
  MoeBell* bell_dev_ = nullptr;
  uint32_t* seq_ = nullptr;
  float* in_rows_ = nullptr;
  float* in_rows_dev_ = nullptr;
  int32_t* choices_ = nullptr;
  int32_t* choices_dev_ = nullptr;
  float* out_rows_ = nullptr;
  float* out_rows_dev_ = nullptr;
  uint8_t* scratch_ = nullptr;
  uint64_t stride_ = 6144;
  std::vector<kernels::cpu::CpuJob> jobs_;
  std::vector<int32_t> job_of_;
  std::atomic<int32_t> last_jobs_{0};
  std::thread watcher_;
  std::atomic<bool> stop_{false}, sleeping_{false};
  std::atomic<uint32_t> generation_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::mutex error_mutex_;
  std::string error_;
};

}  // namespace trevik::models::gemma4
