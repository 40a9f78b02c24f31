/*
 * Runs the experts of a step plan that have no GPU or peer copy as one batch of jobs on a CPU
 * pool. A call waits for the previous batch, converts the activations it needs into one aligned
 * buffer, fills the job list and starts the pool. It returns while the jobs may still run, so the
 * caller must call wait before using the output and keep the output and the expert data alive
 * until then. Routing records are first flattened into row lists and then take the same path as
 * rows given directly.
 */
#include "core/cpu_share.h"

#include <algorithm>
#include <new>

#include "platform/gpu/device_query.h"

namespace trevik::core {

namespace {

void close_pool_span(std::uint8_t kind, std::uint8_t sub_kind, std::int64_t start_ns) {
  span_close(TimedSpan{kind, sub_kind, start_ns});
}

}  // namespace

// The stride is computed over all layouts and the job list has its full size from the start, so
// one buffer and one list serve all layers without moving under a running batch.
CpuShare::CpuShare(std::string name, std::shared_ptr<kernels::cpu::ExpertPool> pool,
                   std::vector<kernels::cpu::ActivationFormat> layouts)
    : name_(std::move(name)), pool_(std::move(pool)), layouts_(std::move(layouts)), jobs_(max_jobs) {
  stride_ = kernels::cpu::pool_buffer_width_over(layouts_.data(), layouts_.size());
  rows_ = static_cast<std::uint8_t*>(::operator new (stride_* max_tokens, std::align_val_t{64}));
  kernels::cpu::expert_pool_span_sink_install(close_pool_span);
}

// Workers may still read rows_, so the batch must end before it is freed, with the same alignment
// it was allocated with.
CpuShare::~CpuShare() {
  wait();
  ::operator delete (rows_, std::align_val_t{64});
}

// May be called at any time: without an open batch it does not touch the pool, which may be null.
void CpuShare::wait() {
  if (open_) pool_->wait_batch();
  open_ = false;
}

bool CpuShare::check_layer(int layer, std::string* error) const {
  if (layer >= 0 && static_cast<std::size_t>(layer) < layouts_.size() && pool_ != nullptr) return true;
  if (error != nullptr) *error = name_ + ": no CPU layout for layer " + std::to_string(layer);
  return false;
}

bool CpuShare::qualifies(const StepPlan& plan, int i, int kind) const {
  return plan.vram_ptr[i] == nullptr && plan.peer_ptr[i] == nullptr && plan.skipped[i] == 0 &&
         plan.read[i] == kind;
}

// An empty batch is not handed to the pool, and open_ stays false so that wait has nothing to wait
// for.
void CpuShare::start(int layer) {
  if (job_count_ == 0) {
    open_ = false;
    return;
  }
  open_ = pool_->begin_batch(layouts_[static_cast<std::size_t>(layer)], jobs_.data(), job_count_);
}

// All jobs share the one converted row. Entry j writes at out + j * hidden, so entries that do not
// qualify leave gaps that this call does not fill.
bool CpuShare::cpu_experts_token(int layer, const float* activation, const StepPlan& plan, float* out,
                                 int kind, std::string* error) {
  if (!check_layer(layer, error)) return false;
  wait();
  const kernels::cpu::ActivationFormat& f = layouts_[static_cast<std::size_t>(layer)];
  const std::uint64_t hidden = static_cast<std::uint64_t>(f.n_in);
  const int n = std::min(plan.count, StepPlan::max_entries);
  job_count_ = 0;
  tokens_converted_ = 0;
  for (int j = 0; j < n; ++j) {
    if (!qualifies(plan, j, kind)) continue;
    CpuJob& job = jobs_[static_cast<std::size_t>(job_count_++)];
    job = CpuJob{};
    job.blob = reinterpret_cast<const void*>(plan.host_ptr[j]);
    job.rows = 1;
    job.in[0] = rows_;
    job.out[0] = out + static_cast<std::uint64_t>(j) * hidden;
  }
  if (job_count_ > 0) {
    f.convert(activation, rows_);
    tokens_converted_ = 1;
  }
  start(layer);
  return true;
}

bool CpuShare::cpu_experts_rows(int layer, const float* activations, const StepPlan& plan, const int* offsets,
                                const int* row_tokens, const int* row_outputs, float* out, int kind,
                                std::string* error) {
  if (!check_layer(layer, error)) return false;
  const int n = std::min(plan.count, StepPlan::max_entries);
  // The buffer holds 64 token rows and the tier 576 jobs: a share past
  // either is refused before anything is converted or started.
  int needed = 0;
  bool fits = true;
  for (int i = 0; i < n && fits; ++i) {
    if (!qualifies(plan, i, kind)) continue;
    for (int r = offsets[i]; r < offsets[i + 1]; ++r)
      fits = fits && row_tokens[r] >= 0 && row_tokens[r] < max_tokens;
    // Rounds up, and must match how the loop below splits rows into jobs. If max_rows were 4, an
    // entry with 9 rows would need (9 + 3) / 4 = 3 jobs.
    if (offsets[i + 1] > offsets[i])
      needed += (offsets[i + 1] - offsets[i] + CpuJob::max_rows - 1) / CpuJob::max_rows;
    fits = fits && needed <= max_jobs;
  }
  if (!fits) {
    if (error != nullptr) *error = name_ + ": a CPU share larger than 64 tokens or 576 jobs";
    return false;
  }
  // Placed after the refusals, so a refused call leaves a running batch alone, and before the
  // first write to rows_ or jobs_, which that batch may still read.
  wait();
  const kernels::cpu::ActivationFormat& f = layouts_[static_cast<std::size_t>(layer)];
  const std::uint64_t hidden = static_cast<std::uint64_t>(f.n_in);
  bool converted[max_tokens] = {};
  job_count_ = 0;
  tokens_converted_ = 0;
  for (int i = 0; i < n; ++i) {
    if (!qualifies(plan, i, kind)) continue;
    CpuJob* job = nullptr;
    for (int r = offsets[i]; r < offsets[i + 1]; ++r) {
      if (job == nullptr || job->rows == CpuJob::max_rows) {
        job = &jobs_[static_cast<std::size_t>(job_count_++)];
        *job = CpuJob{};
        job->blob = reinterpret_cast<const void*>(plan.host_ptr[i]);
      }
      const int t = row_tokens[r];
      std::uint8_t* slot = rows_ + static_cast<std::uint64_t>(t) * stride_;
      // The slot follows from the token number, so a token sent to several experts is converted
      // once and its slot is shared.
      if (!converted[t]) {
        f.convert(activations + static_cast<std::uint64_t>(t) * hidden, slot);
        converted[t] = true;
        ++tokens_converted_;
      }
      job->in[job->rows] = slot;
      job->out[job->rows] = out + static_cast<std::uint64_t>(row_outputs[r]) * hidden;
      ++job->rows;
    }
  }
  start(layer);
  return true;
}

bool CpuShare::cpu_experts_batch(int layer, const float* activations, const StepPlan& plan,
                                 const RoutingRecord* routes, float* out, int kind, std::string* error) {
  if (!check_layer(layer, error)) return false;
  const int n = std::min(plan.count, StepPlan::max_entries);
  std::vector<int> offsets(static_cast<std::size_t>(n) + 1, 0);
  std::vector<int> tokens, outputs;
  for (int i = 0; i < n; ++i) {
    const RoutingRecord& route = routes[i];
    if (route.count < 0 || route.count > RoutingRecord::max_tokens) {
      if (error != nullptr) *error = name_ + ": a routing record names more than 8 tokens";
      return false;
    }
    for (int k = 0; k < route.count; ++k) {
      tokens.push_back(route.token[k]);
      outputs.push_back(route.output_row[k]);
    }
    // Running sums mark where each entry's rows begin: counts of 2, 0 and 3 give offsets 0, 2, 2,
    // 5.
    offsets[static_cast<std::size_t>(i) + 1] = offsets[static_cast<std::size_t>(i)] + route.count;
  }
  // The local lists may go away while the batch runs, because jobs point into rows_, out and the
  // expert data, not into these lists.
  return cpu_experts_rows(layer, activations, plan, offsets.data(), tokens.data(), outputs.data(), out, kind,
                          error);
}

}  // namespace trevik::core
