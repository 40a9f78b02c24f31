#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "models/deepseek41/dspark_drafter.h"
#include "models/deepseek41/dspark_head.h"
#include "models/deepseek41/dspark_intake.h"
#include "models/deepseek41/dspark_stages.h"
#include "models/deepseek41/kernels/dspark_kernels.h"
#include "models/deepseek41/kernels/rope.h"
#include "models/deepseek41/model.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/window_sync.h"
#include "platform/log.h"

namespace trevik::models::deepseek41 {

namespace {

constexpr uint64_t kKvRowBytes = kDsparkKvLatent * 2;
constexpr uint64_t kStoreBytes = static_cast<uint64_t>(kDsparkRing) * kKvRowBytes;

constexpr int kDsparkSampleVocab = 262144;

std::string cuda_text(cudaError_t e) {
  return cudaGetErrorString(e);
}

}  // namespace

struct DsparkDrafter::State {
  std::unique_ptr<DsparkWeights> w;
  int card = 0;
  cudaStream_t stream = nullptr;
  cudaStream_t side_stream = nullptr;
  cudaEvent_t ev_staged = nullptr;
  cudaEvent_t ev_stage_begin = nullptr;
  void* staging_rows = nullptr;  // 3 stages x 8 rows x 512 fp16, row = position mod 8
  int* staging_positions = nullptr;
  DsparkStaging staging;
  DsparkWindows windows{1};
  int current_window = 0;
  void* window_backup = nullptr;  // windows x 3 x 136 x 512 fp16, with two windows or more
  DsparkIntakeScratch intake;
  float* features_dev = nullptr;  // 8 x feature floats
  int* positions_dev = nullptr;   // 8
  float* inv_freq = nullptr;      // 32
  float* pinned_features = nullptr;
  int* pinned_positions = nullptr;
  DsparkMatrix output;          // the target's output matrix on the drafter card
  std::vector<float> mask_row;  // 5120
  float* mask_rows = nullptr;   // 16 x 5120 on the device
  std::vector<void*> allocations;
  uint64_t device_bytes = 0;

  // Blocks.
  RowReader read_row;
  int vocab = 0;
  DsparkStageBuffers block;
  DsparkHeadBuffers head;
  DsparkDrawMeta* draw_dev = nullptr;
  float* pinned_anchor = nullptr;   // mapped
  int* pinned_meta = nullptr;       // 64 words, mapped
  int* pinned_ids = nullptr;        // 8
  float* pinned_conf = nullptr;     // 8
  DsparkDrawMeta* pinned_draw = nullptr;
  int* pinned_cand_ids = nullptr;   // 5 x 64
  float* pinned_cand_probs = nullptr;
  cudaEvent_t ev_start = nullptr, ev_stages = nullptr, ev_head = nullptr;
  bool block_started = false, block_sampled = false;
  int64_t block_position = -1;
  int32_t block_token = -1, block_drafts = kDsparkBlockRows;
  int64_t blocks = 0;
  double stages_ms = 0, head_ms = 0;
  // The block's graphs, each captured on its first use: the stages, and the head per (drafts,
  // greedy or sampled) at (drafts - 1) x 2 + sampled. Off, a block runs by plain launches.
  bool graphs = true;
  cudaGraphExec_t stages_graph = nullptr;
  std::array<cudaGraphExec_t, 2 * kDsparkBlockRows> head_graphs{};
  uint64_t graphs_captured = 0, graphs_replayed = 0;

  int feature_floats() const { return static_cast<int>(w->target_layers.size() * kDsparkWidth); }

  void* allocate(uint64_t bytes, const char* what, std::string& err) {
    void* p = nullptr;
    if (cudaMalloc(&p, bytes == 0 ? 1 : bytes) != cudaSuccess) {
      cudaGetLastError();
      err = what;
      return nullptr;
    }
    allocations.push_back(p);
    return p;
  }
  std::array<void*, kDsparkStages> stores() const {
    std::array<void*, kDsparkStages> d{};
    for (size_t s = 0; s < d.size(); ++s) d[s] = w->stages[s].window_store;
    return d;
  }
  void* backup(int window, int stage) const {
    return static_cast<uint8_t*>(window_backup) +
           (static_cast<uint64_t>(window) * kDsparkStages + static_cast<uint64_t>(stage)) * kStoreBytes;
  }

  ~State() {
    if (blocks > 0)
      platform::log_info("trevik deepseek41", "drafter: %lld blocks, %.2f ms each (stages %.2f, head %.2f)",
                         static_cast<long long>(blocks), (stages_ms + head_ms) / static_cast<double>(blocks),
                         stages_ms / static_cast<double>(blocks), head_ms / static_cast<double>(blocks));
    core::DeviceScope scope(card);
    if (side_stream != nullptr) cudaStreamSynchronize(side_stream);
    if (stream != nullptr) cudaStreamSynchronize(stream);
    if (stages_graph != nullptr) cudaGraphExecDestroy(stages_graph);
    for (cudaGraphExec_t g : head_graphs)
      if (g != nullptr) cudaGraphExecDestroy(g);
    for (void* p : allocations) cudaFree(p);
    for (void* p : {static_cast<void*>(pinned_features), static_cast<void*>(pinned_positions),
                    static_cast<void*>(pinned_anchor), static_cast<void*>(pinned_meta), static_cast<void*>(pinned_ids),
                    static_cast<void*>(pinned_conf), static_cast<void*>(pinned_draw),
                    static_cast<void*>(pinned_cand_ids), static_cast<void*>(pinned_cand_probs)})
      if (p != nullptr) cudaFreeHost(p);
    for (cudaEvent_t e : {ev_staged, ev_stage_begin, ev_start, ev_stages, ev_head})
      if (e != nullptr) cudaEventDestroy(e);
    for (cudaStream_t s : {stream, side_stream})
      if (s != nullptr) cudaStreamDestroy(s);
    w.reset();
  }
};

DsparkDrafter::DsparkDrafter(std::unique_ptr<State> state) : s_(std::move(state)) {}
DsparkDrafter::~DsparkDrafter() = default;

std::unique_ptr<DsparkDrafter> DsparkDrafter::from_weights(std::unique_ptr<DsparkWeights> weights, int card,
                                                           int windows, std::string& err) {
  err.clear();
  try {
    core::DeviceScope scope(card);
    auto s = std::make_unique<State>();
    s->w = std::move(weights);
    s->card = card;
    s->windows = DsparkWindows(windows);
    const int F = s->feature_floats();
    const char* scratch = "dspark: out of device memory (scratch)";
    s->staging_rows = s->allocate(kDsparkStages * kDsparkStagingRows * kKvRowBytes, scratch, err);
    s->staging_positions = static_cast<int*>(s->allocate(kDsparkStagingRows * sizeof(int), scratch, err));
    s->intake.q8 =
        static_cast<kernels::Q81Block*>(s->allocate(DsparkIntakeScratch::q8_bytes(F), scratch, err));
    s->intake.projected =
        static_cast<float*>(s->allocate(kDsparkIntakeRows * kDsparkWidth * 4, scratch, err));
    s->intake.normed = static_cast<float*>(s->allocate(kDsparkIntakeRows * kDsparkWidth * 4, scratch, err));
    s->intake.kv = static_cast<float*>(s->allocate(kDsparkIntakeRows * kDsparkKvLatent * 4, scratch, err));
    s->features_dev =
        static_cast<float*>(s->allocate(static_cast<uint64_t>(kDsparkIntakeRows) * F * 4, scratch, err));
    s->positions_dev = static_cast<int*>(s->allocate(kDsparkIntakeRows * sizeof(int), scratch, err));
    s->inv_freq = static_cast<float*>(s->allocate(32 * sizeof(float), scratch, err));
    if (!err.empty()) return nullptr;
    float freqs[32];
    rope_yarn_freqs(RopeYarnParams{}, freqs);
    if (cudaMemcpy(s->inv_freq, freqs, sizeof(freqs), cudaMemcpyHostToDevice) != cudaSuccess) {
      cudaGetLastError();
      err = "dspark: cannot upload the rotary table";
      return nullptr;
    }
    if (s->windows.count() >= 2) {
      const uint64_t bytes = static_cast<uint64_t>(s->windows.count()) * kDsparkStages * kStoreBytes;
      s->window_backup = s->allocate(bytes, "dspark: out of device memory (window stores)", err);
      if (s->window_backup == nullptr || cudaMemset(s->window_backup, 0, bytes) != cudaSuccess) {
        cudaGetLastError();
        err = "dspark: out of device memory (window stores)";
        return nullptr;
      }
    }
    if (cudaHostAlloc(reinterpret_cast<void**>(&s->pinned_features),
                      static_cast<size_t>(kDsparkIntakeRows) * F * 4, cudaHostAllocPortable) != cudaSuccess ||
        cudaHostAlloc(reinterpret_cast<void**>(&s->pinned_positions), kDsparkIntakeRows * sizeof(int),
                      cudaHostAllocPortable) != cudaSuccess) {
      cudaGetLastError();
      err = "dspark: cannot allocate pinned staging";
      return nullptr;
    }
    int least = 0, greatest = 0;
    cudaDeviceGetStreamPriorityRange(&least, &greatest);
    if (cudaStreamCreate(&s->stream) != cudaSuccess ||
        cudaStreamCreateWithPriority(&s->side_stream, cudaStreamNonBlocking, least) != cudaSuccess ||
        cudaEventCreateWithFlags(&s->ev_staged, cudaEventDisableTiming) != cudaSuccess ||
        cudaEventCreateWithFlags(&s->ev_stage_begin, cudaEventDisableTiming) != cudaSuccess ||
        cudaEventCreate(&s->ev_start) != cudaSuccess || cudaEventCreate(&s->ev_stages) != cudaSuccess ||
        cudaEventCreate(&s->ev_head) != cudaSuccess) {
      cudaGetLastError();
      err = "dspark: cannot create a stream";
      return nullptr;
    }
    return std::unique_ptr<DsparkDrafter>(new DsparkDrafter(std::move(s)));
  } catch (const std::exception& e) {
    err = std::string("dspark: ") + e.what();
    return nullptr;
  }
}

std::unique_ptr<DsparkDrafter> DsparkDrafter::create(DsModel& model, int card,
                                                     const std::string& ranking_path, int draft_experts,
                                                     int windows, std::string& err) {
  err.clear();
  if (model.loading_plan == nullptr) {
    err = "dspark: the drafter loads only while the model starts";
    return nullptr;
  }
  size_t free_before = 0, free_after = 0, total = 0;
  {
    core::DeviceScope scope(card);
    if (cudaMemGetInfo(&free_before, &total) != cudaSuccess) cudaGetLastError();
  }
  // The weights' reads join the model's plan only once the whole drafter stands: a drafter that
  // fails part way leaves no read into memory it gave back.
  core::LoadPlan reads;
  auto weights = std::make_unique<DsparkWeights>();
  const DsparkTarget target{model.pack.layers, model.pack.vocab};
  if (!plan_dspark_weights(model.pack.drafter_section, target, card, ranking_path, draft_experts, reads,
                           *weights, err))
    return nullptr;
  std::unique_ptr<DsparkDrafter> d = from_weights(std::move(weights), card, windows, err);
  if (d == nullptr || !d->take_model_rows(model, reads, err)) return nullptr;
  model.loading_plan->append(reads);
  {
    core::DeviceScope scope(card);
    if (cudaMemGetInfo(&free_after, &total) != cudaSuccess) cudaGetLastError();
  }
  d->s_->device_bytes = free_before > free_after ? free_before - free_after : 0;
  return d;
}

bool DsparkDrafter::take_model_rows(const DsModel& model, core::LoadPlan& reads, std::string& err) {
  State& s = *s_;
  core::DeviceScope scope(s.card);
  const DeviceTensor* out = tensor(model, "output.weight");
  if (out == nullptr) {
    err = "dspark: the main model has no output matrix";
    return false;
  }
  s.output = {out->ptr, static_cast<int32_t>(out->type), static_cast<uint64_t>(out->bytes)};
  if (out->device != s.card) {
    void* copy = s.allocate(s.output.bytes, "dspark: out of device memory (output matrix)", err);
    if (copy == nullptr) return false;
    core::CopyItem item;
    item.source = out->ptr;
    item.source_device = out->device;
    item.length = item.output_bytes = s.output.bytes;
    item.device_destination = reinterpret_cast<uint64_t>(copy);
    item.destination_device = s.card;
    reads.add_item(item);
    s.output.data = copy;
  }
  if (!read_embedding_row(model, s.w->mask_token, s.mask_row, err)) return false;
  // The block rows are the drafter's width: a narrower embedding row would be read past its end.
  if (s.mask_row.size() != static_cast<size_t>(kDsparkWidth)) {
    err = "dspark: the main model's embedding rows are not " + std::to_string(kDsparkWidth) + " wide";
    return false;
  }
  s.read_row = [&model](int32_t token, std::vector<float>& row, std::string& e) {
    return read_embedding_row(model, token, row, e);
  };
  s.vocab = model.pack.vocab;
  return upload_mask_rows(err) && block_buffers(err);
}

bool DsparkDrafter::set_model_rows(const DsparkMatrix& output, int vocab, const std::vector<float>& mask_row,
                                   RowReader rows, std::string& err) {
  State& s = *s_;
  core::DeviceScope scope(s.card);
  if (mask_row.size() != static_cast<size_t>(kDsparkWidth)) {
    err = "dspark: the main model's embedding rows are not " + std::to_string(kDsparkWidth) + " wide";
    return false;
  }
  s.output = output;
  s.vocab = vocab;
  s.mask_row = mask_row;
  s.read_row = std::move(rows);
  return upload_mask_rows(err) && block_buffers(err);
}

bool DsparkDrafter::upload_mask_rows(std::string& err) {
  State& s = *s_;
  std::vector<float> rows(16 * s.mask_row.size());
  for (size_t k = 0; k < 16; ++k)
    std::copy(s.mask_row.begin(), s.mask_row.end(), rows.begin() + k * s.mask_row.size());
  s.mask_rows = static_cast<float*>(s.allocate(rows.size() * 4, "dspark: cannot upload the mask rows", err));
  if (s.mask_rows == nullptr) return false;
  if (cudaMemcpy(s.mask_rows, rows.data(), rows.size() * 4, cudaMemcpyHostToDevice) != cudaSuccess) {
    cudaGetLastError();
    err = "dspark: cannot upload the mask rows";
    return false;
  }
  return true;
}

bool DsparkDrafter::block_buffers(std::string& err) {
  State& s = *s_;
  const char* scratch = "dspark: out of device memory (scratch)";
  err.clear();
  const uint64_t V = static_cast<uint64_t>(std::max(s.vocab, 1));
  const uint64_t R = kDsparkBlockRows;
  void* area = s.allocate(dspark_stage_buffer_bytes(), scratch, err);
  if (area == nullptr) return false;
  dspark_carve_stage_buffers(area, s.block);
  s.block.meta = static_cast<int*>(s.allocate(64 * sizeof(int), scratch, err));
  auto* h = &s.head;
  h->q8 = static_cast<kernels::Q81Block*>(s.allocate(kernels::native_q8_1_bytes(kDsparkWidth, kDsparkBlockRows),
                                                     scratch, err));
  h->logits = static_cast<float*>(s.allocate(R * V * 4, scratch, err));
  h->biased = static_cast<float*>(s.allocate(V * 4, scratch, err));
  h->markov = static_cast<float*>(s.allocate(kDsparkMarkovRank * 4, scratch, err));
  h->conf = static_cast<float*>(s.allocate(R * 4, scratch, err));
  h->argmax_ws = static_cast<ArgmaxWs*>(s.allocate(argmax_ws_bytes(), scratch, err));
  s.draw_dev = static_cast<DsparkDrawMeta*>(s.allocate(sizeof(DsparkDrawMeta), scratch, err));
  h->cand_ids = static_cast<int*>(s.allocate(R * kDsparkCandidates * 4, scratch, err));
  h->cand_probs = static_cast<float*>(s.allocate(R * kDsparkCandidates * 4, scratch, err));
  h->parts = static_cast<int2*>(s.allocate(64 * 64 * sizeof(int2), scratch, err));
  if (!err.empty()) return false;
  // The argmax workspace's counter starts at 0.
  if (cudaMemset(h->argmax_ws, 0, argmax_ws_bytes()) != cudaSuccess) {
    cudaGetLastError();
    err = scratch;
    return false;
  }
  const auto pinned = [&](auto*& p, size_t bytes, unsigned flags) {
    void* q = nullptr;
    if (cudaHostAlloc(&q, bytes, flags) != cudaSuccess) {
      cudaGetLastError();
      return false;
    }
    std::memset(q, 0, bytes);
    p = static_cast<std::remove_reference_t<decltype(p)>>(q);
    return true;
  };
  const unsigned mapped = cudaHostAllocPortable | cudaHostAllocMapped;
  float* anchor_dev = nullptr;
  int* meta_dev = nullptr;
  if (!pinned(s.pinned_anchor, kDsparkWidth * 4, mapped) || !pinned(s.pinned_meta, 256, mapped) ||
      !pinned(s.pinned_ids, 8 * 4, cudaHostAllocPortable) || !pinned(s.pinned_conf, 8 * 4, cudaHostAllocPortable) ||
      !pinned(s.pinned_draw, sizeof(DsparkDrawMeta), cudaHostAllocPortable) ||
      !pinned(s.pinned_cand_ids, R * kDsparkCandidates * 4, cudaHostAllocPortable) ||
      !pinned(s.pinned_cand_probs, R * kDsparkCandidates * 4, cudaHostAllocPortable) ||
      cudaHostGetDevicePointer(reinterpret_cast<void**>(&anchor_dev), s.pinned_anchor, 0) != cudaSuccess ||
      cudaHostGetDevicePointer(reinterpret_cast<void**>(&meta_dev), s.pinned_meta, 0) != cudaSuccess) {
    cudaGetLastError();
    err = "dspark: cannot allocate pinned staging";
    return false;
  }
  s.block.meta_host = meta_dev;
  s.block.anchor_row = anchor_dev;
  s.block.mask_rows = s.mask_rows;
  s.block.inv_freq = s.inv_freq;
  s.block.rope = plain_rope_table();
  h->normed = s.block.normed;
  h->hidden = s.block.hidden;
  h->meta = s.block.meta;
  h->draw = s.draw_dev;
  return true;
}

const DsparkMatrix& DsparkDrafter::output_matrix() const {
  return s_->output;
}
const std::vector<float>& DsparkDrafter::mask_row() const {
  return s_->mask_row;
}
const float* DsparkDrafter::mask_rows() const {
  return s_->mask_rows;
}

uint64_t DsparkDrafter::device_bytes() const {
  return s_->device_bytes;
}
const std::string& DsparkDrafter::settings_text() const {
  return s_->w->settings;
}
int DsparkDrafter::card() const {
  return s_->card;
}
int DsparkDrafter::claim_window() {
  return s_->windows.claim();
}
int DsparkDrafter::feature_floats() const {
  return s_->feature_floats();
}

int DsparkDrafter::target_index(int layer) const {
  const std::vector<int32_t>& t = s_->w->target_layers;
  const auto it = std::find(t.begin(), t.end(), layer);
  return it == t.end() ? -1 : static_cast<int>(it - t.begin());
}

bool DsparkDrafter::switch_window(int w, std::string& err) {
  State& s = *s_;
  if (w == s.current_window) return true;
  for (int st = 0; st < kDsparkStages; ++st) {
    void* store = s.w->stages[static_cast<size_t>(st)].window_store;
    if (cudaMemcpyAsync(s.backup(s.current_window, st), store, kStoreBytes, cudaMemcpyDeviceToDevice,
                        s.stream) != cudaSuccess ||
        cudaMemcpyAsync(store, s.backup(w, st), kStoreBytes, cudaMemcpyDeviceToDevice, s.stream) !=
            cudaSuccess) {
      err = cuda_text(cudaGetLastError());
      return false;
    }
  }
  s.current_window = w;
  return true;
}

bool DsparkDrafter::stage(int window, int64_t position, int rows, const float* features_dev,
                          cudaEvent_t features_ready, std::string& err) {
  State& s = *s_;
  int device = -1;
  if (cudaGetDevice(&device) != cudaSuccess || device != s.card || rows < 1 || rows > kDsparkStagingRows)
    return false;
  if (cudaEventRecord(s.ev_stage_begin, s.stream) != cudaSuccess ||
      cudaStreamWaitEvent(s.side_stream, s.ev_stage_begin, 0) != cudaSuccess ||
      (features_ready != nullptr && cudaStreamWaitEvent(s.side_stream, features_ready, 0) != cudaSuccess)) {
    cudaGetLastError();
    err = "dspark stage: cannot order the staging";
    return false;
  }
  try {
    dspark_fill_positions(s.staging_positions, position, rows, s.side_stream);
    std::array<void*, kDsparkStages> dst{};
    for (size_t st = 0; st < dst.size(); ++st)
      dst[st] = static_cast<uint8_t*>(s.staging_rows) + st * kDsparkStagingRows * kKvRowBytes;
    dspark_project_features(*s.w, s.intake, features_dev, s.staging_positions, rows, dst, kDsparkStagingRows,
                            s.inv_freq, s.side_stream);
  } catch (const std::exception& e) {
    err = std::string("dspark stage: ") + e.what();
    return false;
  }
  if (cudaEventRecord(s.ev_staged, s.side_stream) != cudaSuccess ||
      cudaStreamWaitEvent(s.stream, s.ev_staged, 0) != cudaSuccess) {
    cudaGetLastError();
    err = "dspark stage: cannot order its end";
    return false;
  }
  s.staging.stage(window, position, rows);
  return true;
}

void DsparkDrafter::wait_ready(cudaStream_t stream) {
  if (s_->staging.staged_once) cudaStreamWaitEvent(stream, s_->ev_staged, 0);
}

bool DsparkDrafter::commit(int window, int64_t position, int accepted, std::string& err) {
  State& s = *s_;
  core::DeviceScope scope(s.card);
  if (!s.staging.take(window, position, accepted)) return false;
  if (accepted < 1) return true;
  std::string why;
  if (!switch_window(window, why)) {
    err = "dspark commit: " + why;
    return false;
  }
  try {
    const std::array<void*, kDsparkStages> dst = s.stores();
    dspark_commit_rows(s.staging_rows, kDsparkStagingRows, dst[0], dst[1], dst[2], kDsparkRing, position,
                       accepted, s.stream);
  } catch (const std::exception& e) {
    err = std::string("dspark commit: ") + e.what();
    return false;
  }
  s.windows[window].cache(position, accepted);
  return true;
}

bool DsparkDrafter::take_features(int window, int64_t first_position, int rows, const float* host_features,
                                  std::string& err) {
  State& s = *s_;
  core::DeviceScope scope(s.card);
  const int F = s.feature_floats();
  for (int done = 0; done < rows; done += kDsparkIntakeRows) {
    const int n = std::min(rows - done, kDsparkIntakeRows);
    // The pinned rows may still be read by the previous group's upload.
    if (const cudaError_t e = core::window_sync::host_sync(s.stream); e != cudaSuccess) {
      cudaGetLastError();
      err = "dspark inject: " + cuda_text(e);
      return false;
    }
    std::memcpy(s.pinned_features, host_features + static_cast<int64_t>(done) * F,
                static_cast<size_t>(n) * F * 4);
    for (int r = 0; r < n; ++r) s.pinned_positions[r] = static_cast<int>(first_position + done + r);
    std::string why;
    if (!switch_window(window, why)) {
      err = "dspark inject: " + why;
      return false;
    }
    if (cudaMemcpyAsync(s.features_dev, s.pinned_features, static_cast<size_t>(n) * F * 4,
                        cudaMemcpyHostToDevice, s.stream) != cudaSuccess ||
        cudaMemcpyAsync(s.positions_dev, s.pinned_positions, static_cast<size_t>(n) * sizeof(int),
                        cudaMemcpyHostToDevice, s.stream) != cudaSuccess) {
      err = "dspark inject: " + cuda_text(cudaGetLastError());
      return false;
    }
    try {
      dspark_project_features(*s.w, s.intake, s.features_dev, s.positions_dev, n, s.stores(), kDsparkRing,
                              s.inv_freq, s.stream);
    } catch (const std::exception& e) {
      err = std::string("dspark inject: ") + e.what();
      return false;
    }
    s.windows[window].cache(first_position + done, n);
  }
  return true;
}

bool DsparkDrafter::draft_begin(int window, int token, int64_t position, int drafts, std::string& err,
                                const DsparkDrawMeta* meta) {
  State& s = *s_;
  core::DeviceScope scope(s.card);
  if (window < 0 || window >= s.windows.count()) {
    err = "dspark draft: window out of range";
    return false;
  }
  if (!s.read_row || s.block.meta == nullptr) {
    err = "dspark draft: the drafter has no rows of the main model";
    return false;
  }
  drafts = dspark_block_drafts(drafts);
  if (s.block_started) {
    s.block_started = false;
    if (const cudaError_t e = cudaStreamSynchronize(s.stream); e != cudaSuccess) {
      cudaGetLastError();
      err = "dspark draft: " + cuda_text(e);
      return false;
    }
  }
  std::vector<float> row;
  if (!s.read_row(token, row, err)) return false;
  if (row.size() != static_cast<size_t>(kDsparkWidth)) {
    err = "dspark draft: the anchor row is not " + std::to_string(kDsparkWidth) + " wide";
    return false;
  }
  // The device reads the anchor row and the description from mapped memory: no block that
  // reads them is queued any more (draft_end or the wait above saw the last one finish).
  std::memcpy(s.pinned_anchor, row.data(), row.size() * 4);
  const int64_t first = s.windows[window].context_start(position);
  dspark_block_description(position, first, drafts, token, s.pinned_meta);
  const bool sampled = meta != nullptr && meta->temperature > 0.0f;
  // The draw's part lists hold 262,144 logits: refused before the stages run for nothing.
  if (sampled && s.vocab > kDsparkSampleVocab) {
    err = "dspark draft: dspark_sample_row: vocab exceeds 262144";
    return false;
  }
  std::string why;
  if (!switch_window(window, why)) {
    err = "dspark draft: " + why;
    return false;
  }
  if (sampled) {
    *s.pinned_draw = *meta;
    if (cudaMemcpyAsync(s.draw_dev, s.pinned_draw, sizeof(DsparkDrawMeta), cudaMemcpyHostToDevice, s.stream) !=
        cudaSuccess) {
      cudaGetLastError();
      err = "dspark draft: cannot upload draw meta";
      return false;
    }
  }
  // The head and the copies of its drafts (and candidates) into the pinned rows.
  const auto head = [&s, drafts, sampled] {
    dspark_run_head(*s.w, s.output, s.vocab, drafts, sampled, s.head, s.stream);
    const size_t n = static_cast<size_t>(drafts);
    if (cudaMemcpyAsync(s.pinned_ids, s.block.meta + kDsparkMetaIds, n * 4, cudaMemcpyDeviceToHost, s.stream) !=
            cudaSuccess ||
        cudaMemcpyAsync(s.pinned_conf, s.head.conf, n * 4, cudaMemcpyDeviceToHost, s.stream) != cudaSuccess ||
        (sampled && (cudaMemcpyAsync(s.pinned_cand_ids, s.head.cand_ids, n * kDsparkCandidates * 4,
                                     cudaMemcpyDeviceToHost, s.stream) != cudaSuccess ||
                     cudaMemcpyAsync(s.pinned_cand_probs, s.head.cand_probs, n * kDsparkCandidates * 4,
                                     cudaMemcpyDeviceToHost, s.stream) != cudaSuccess)))
      throw std::runtime_error(cuda_text(cudaGetLastError()));
    if (const cudaError_t e = cudaGetLastError(); e != cudaSuccess) throw std::runtime_error(cuda_text(e));
  };
  const auto stages = [&s] { dspark_run_stages(*s.w, s.block, s.stream); };
  cudaGraphExec_t& head_slot = s.head_graphs[static_cast<size_t>((drafts - 1) * 2 + (sampled ? 1 : 0))];
  if (cudaEventRecord(s.ev_start, s.stream) != cudaSuccess || !run_graph(s.stages_graph, stages, err) ||
      cudaEventRecord(s.ev_stages, s.stream) != cudaSuccess || !run_graph(head_slot, head, err) ||
      cudaEventRecord(s.ev_head, s.stream) != cudaSuccess) {
    if (err.empty()) err = "dspark draft: " + cuda_text(cudaGetLastError());
    cudaGetLastError();
    return false;
  }
  s.block_started = true;
  s.block_sampled = sampled;
  s.block_position = position;
  s.block_token = token;
  s.block_drafts = drafts;
  return true;
}

bool DsparkDrafter::run_graph(cudaGraphExec_t& slot, const std::function<void()>& body, std::string& err) {
  State& s = *s_;
  err.clear();
  if (!s.graphs) {
    try {
      body();
    } catch (const std::exception& e) {
      err = std::string("dspark draft: ") + e.what();
      return false;
    }
    return true;
  }
  if (slot == nullptr) {
    if (cudaStreamBeginCapture(s.stream, cudaStreamCaptureModeRelaxed) != cudaSuccess) {
      cudaGetLastError();
      err = "dspark: cannot begin a graph capture";
      return false;
    }
    // A launch that fails inside the capture still ends it: the stream must not stay in capture.
    std::string failed;
    try {
      body();
    } catch (const std::exception& e) {
      failed = e.what();
    }
    cudaGraph_t graph = nullptr;
    const cudaError_t end = cudaStreamEndCapture(s.stream, &graph);
    if (!failed.empty() || end != cudaSuccess) {
      if (graph != nullptr) cudaGraphDestroy(graph);
      cudaGetLastError();
      err = !failed.empty() ? "dspark draft: " + failed : "dspark: graph capture: " + cuda_text(end);
      return false;
    }
    cudaGraphExec_t exec = nullptr;
    const cudaError_t made = cudaGraphInstantiate(&exec, graph, 0);
    cudaGraphDestroy(graph);
    if (made != cudaSuccess) {
      cudaGetLastError();
      err = "dspark: graph capture: " + cuda_text(made);
      return false;
    }
    slot = exec;
    ++s.graphs_captured;
  } else {
    ++s.graphs_replayed;
  }
  if (cudaGraphLaunch(slot, s.stream) != cudaSuccess) {
    cudaGetLastError();
    err = "dspark: graph launch failed";
    return false;
  }
  return true;
}

void DsparkDrafter::set_graphs(bool on) {
  s_->graphs = on;
}
uint64_t DsparkDrafter::graphs_captured() const {
  return s_->graphs_captured;
}
uint64_t DsparkDrafter::graphs_replayed() const {
  return s_->graphs_replayed;
}

bool DsparkDrafter::draft_end(DsparkDraft& out, std::string& err) {
  State& s = *s_;
  if (!s.block_started) {
    err = "dspark draft: no block was started";
    return false;
  }
  core::DeviceScope scope(s.card);
  s.block_started = false;
  if (const cudaError_t e = cudaStreamSynchronize(s.stream); e != cudaSuccess) {
    cudaGetLastError();
    err = "dspark draft: " + cuda_text(e);
    return false;
  }
  float stages = 0, total = 0;
  if (cudaEventElapsedTime(&stages, s.ev_start, s.ev_stages) != cudaSuccess ||
      cudaEventElapsedTime(&total, s.ev_start, s.ev_head) != cudaSuccess) {
    cudaGetLastError();
    stages = total = 0;
  }
  s.blocks += 1;
  s.stages_ms += stages;
  s.head_ms += total - stages;
  out = DsparkDraft{};
  out.drafts = s.block_drafts;
  out.sampled = s.block_sampled ? 1 : 0;
  out.position = s.block_position;
  out.token = s.block_token;
  for (int i = 0; i < s.block_drafts; ++i) {
    out.ids[i] = s.pinned_ids[i];
    out.conf[i] = s.pinned_conf[i];
  }
  if (s.block_sampled) {
    const size_t n = static_cast<size_t>(s.block_drafts) * kDsparkCandidates;
    std::memcpy(out.cand_ids, s.pinned_cand_ids, n * 4);
    std::memcpy(out.cand_probs, s.pinned_cand_probs, n * 4);
  }
  return true;
}

const DsparkWeights& DsparkDrafter::weights() const {
  return *s_->w;
}
const DsparkStageBuffers& DsparkDrafter::stage_buffers() const {
  return s_->block;
}
const DsparkHeadBuffers& DsparkDrafter::head_buffers() const {
  return s_->head;
}

int64_t DsparkDrafter::blocks() const {
  return s_->blocks;
}

void DsparkDrafter::truncate_session(int window, int64_t position) {
  s_->windows[window].truncate(position);
}
void DsparkDrafter::clear_session(int window) {
  s_->windows[window].clear();
}
const DsparkWindow& DsparkDrafter::window(int w) const {
  return s_->windows[w];
}
cudaStream_t DsparkDrafter::stream() const {
  return s_->stream;
}
const void* DsparkDrafter::window_store(int stage) const {
  return s_->w->stages[static_cast<size_t>(stage)].window_store;
}
int DsparkDrafter::current_window() const {
  return s_->current_window;
}

}  // namespace trevik::models::deepseek41
