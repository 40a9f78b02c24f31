// The CPU side of an inkling2 model's RAM experts: one worker thread per model polls a
// doorbell block in mapped host memory that the window's kernels write, converts the published
// rows while the GPU routes, runs the routed RAM experts on the expert pool and reports each
// layer done, so a captured window hands rows to the CPU and takes the results back without a
// host call in the middle.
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

#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/expert_pool.h"
#include "kernels/cpu/step_plan.h"
#include "kernels/experts/native_expert_layout.h"
#include "models/inkling2/kernels/route.h"

namespace trevik::models::inkling2 {

class InklingModel;

class CpuExperts {
 public:
  static constexpr int kRows = 320;
  static constexpr int kWidth = 2304;

  // Null with an empty error when the model keeps no expert in RAM; null with the reason when
  // the CPU cannot serve it.
  static std::unique_ptr<CpuExperts> make(const InklingModel& m, std::string& error);
  ~CpuExperts();
  CpuExperts(const CpuExperts&) = delete;
  CpuExperts& operator=(const CpuExperts&) = delete;

  // The three steps of a layer on the window's stream: publish the input rows, ring the job
  // when some pair's expert is off the card, and copy the CPU's outputs into the pair rows.
  void fork(int32_t layer, int32_t rows, const float* input, cudaStream_t stream);
  void join(int32_t layer, int32_t rows, const int32_t* ids, cudaStream_t stream);
  void merge(int32_t layer, int32_t rows, const int32_t* ids, float* pair_rows, uint32_t* lookup_counts,
             cudaStream_t stream);
  void wake();
  bool stopped();
  bool begin_call();
  // The window's closing sync status and whether it closed cleanly; false once stopped.
  bool end_call(int32_t status, bool clean);
  // Stops the doorbell for good and waits (up to 5 s) for the windows in flight.
  void abort();

  // Read by tests.
  const CpuBell* bell() const { return bell_host_; }
  bool sleeping() const { return sleeping_.load() != 0; }
  int32_t pool_workers() const { return pool_ ? pool_->workers() : 0; }
  uint64_t rows_converted() const { return rows_converted_.load(); }

 private:
  CpuExperts() = default;
  void poll();
  void convert_rows(int32_t layer, int32_t rows);
  void layer_job(int32_t layer, int32_t rows, bool converted);
  void release();

  const InklingModel* model_ = nullptr;
  int32_t experts_ = 0;
  int32_t top_k_ = 0;
  std::unique_ptr<kernels::cpu::ExpertPool> pool_;
  std::vector<kernels::cpu::ActivationFormat> formats_;
  std::vector<kernels::NativeExpertLayout> layouts_;
  cudaStream_t stream_ = nullptr;
  cudaEvent_t fork_event_ = nullptr, join_event_ = nullptr;
  CpuBell* bell_host_ = nullptr;
  CpuBell* bell_dev_ = nullptr;
  uint32_t* counters_ = nullptr;
  float* rows_host_ = nullptr;
  float* rows_dev_ = nullptr;
  int32_t* ids_host_ = nullptr;
  int32_t* ids_dev_ = nullptr;
  float* out_host_ = nullptr;
  float* out_dev_ = nullptr;
  std::vector<std::vector<uint8_t>> converted_;
  std::vector<kernels::cpu::CpuJob> jobs_;
  std::vector<int32_t> job_of_expert_;
  // Per (row, choice) pair of the current layer: 2 when the second card computes it, else 0.
  std::vector<int32_t> pair_classes_;
  std::thread worker_;
  std::atomic<uint8_t> stop_{0};
  std::atomic<uint8_t> sleeping_{0};
  std::atomic<int32_t> wake_generation_{0};
  std::atomic<uint64_t> rows_converted_{0};
  std::mutex worker_lock_;
  std::condition_variable worker_cond_;
  std::mutex call_lock_;
  std::condition_variable call_cond_;
  bool call_stopped_ = false;
  bool aborting_ = false;
  int32_t calls_ = 0;
  int32_t closing_status_ = 0;
  bool unjoined_ = false;
};

}  // namespace trevik::models::inkling2
