// The ernie55 DSpark drafter: a small mixture-of-experts block drafter whose weights travel in
// the model pack. It keeps its dense weights on its card (the second card of a layer split,
// else the main card), its routed experts in host memory with a small per-stage VRAM cache, one
// key/value ring per stage and session entry, and drafts blocks of up to 7 rows: draft_begin runs
// the stages and the heads, draft_end picks the tokens row by row with the Markov head.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pack/load_plan.h"
#include "platform/gpu/device_handles.h"

namespace trevik::models::ernie55 {

class ErnieModel;

// One drafter weight on the card.
struct DsparkTensor {
  void* data = nullptr;
  int32_t type = 0;
  uint64_t bytes = 0;  // without the read-past tail
  std::vector<int64_t> shape;
};

// The tokens of one drafted block and the confidence of every row looked at.
struct DsparkBlock {
  int32_t count = 0;
  int32_t tokens[7] = {};
  float conf[7] = {};
};

// Sees (conf, row i, block rows) before row i's token is chosen; false stops the block there.
using DsparkRowCallback = std::function<bool(const float* conf, int row, int rows)>;

// One stage's VRAM expert cache (least recently used replacement).
struct StageCache {
  void* arena = nullptr;
  int32_t slots = 0;
  uint64_t blob_bytes = 0;
  std::vector<int32_t> slot_of;    // per expert, -1 when not cached
  std::vector<int32_t> expert_in;  // per slot, -1 when free
  std::vector<uint64_t> stamp;     // per slot
  std::vector<int32_t> misses;     // per expert
  uint64_t clock = 0;

  void init(int32_t slot_count, int32_t n_expert, uint64_t blob);
};

// One session entry: a ring of 256 positions x key_length fp16 values per stage, holding the
// positions [lo, hi); lo = hi = 0 is empty.
struct DsparkSession {
  std::vector<void*> rings;
  int64_t lo = 0;
  int64_t hi = 0;
};

class Dspark {
 public:
  struct Impl;
  static constexpr int kRingSlots = 256;

  explicit Dspark(std::unique_ptr<Impl> impl);
  ~Dspark();
  Dspark(const Dspark&) = delete;
  Dspark& operator=(const Dspark&) = delete;

  // Builds the drafter on its card and adds the loads of its weights to `plan` (file index
  // `file`); null with `error` set.
  static std::unique_ptr<Dspark> load(ErnieModel& model, int32_t file, core::LoadPlan& plan, int32_t session_slots,
                                      int32_t cache_slots, std::string& error);

  int32_t block_size() const;
  int32_t stage_count() const;
  int32_t device() const;
  uint64_t device_bytes() const;
  uint64_t host_bytes() const;
  // Floats of one token's features: target layers x n_embd.
  int64_t feature_width() const;
  // Position of `layer` in the target list, -1 when absent.
  int32_t target_index(int32_t layer) const;
  // The next unclaimed session entry, -1 when every one is claimed.
  int32_t claim_session();

  const DsparkTensor* tensor(const std::string& name, std::string& error) const;
  const DsparkTensor* layer_tensor(int32_t stage, const std::string& name, std::string& error) const;

  // rows x n_in floats quantised to q8_1, times the Q8_0 weight, into rows x n_out floats.
  void project(const DsparkTensor& weight, const float* input, float* output, int32_t n_in, int32_t n_out,
               int32_t rows, cudaStream_t stream);

  // Projects `rows` feature rows (positions start ..) into every stage's ring of the entry.
  bool window_features(int32_t session, int64_t start, int32_t rows, const float* features, cudaStream_t stream,
                       std::string& error);
  void rewind(int32_t session, int64_t p);
  void reset_session(int32_t session);

  // Runs the stages and heads of one block (token at `position`, n rows clamped to the block size).
  bool draft_begin(int32_t session, int32_t token, int64_t position, int32_t n, cudaStream_t stream,
                   std::string& error);
  // Picks the pending block's tokens.
  bool draft_end(DsparkBlock& result, const DsparkRowCallback& row_callback, std::string& error);
  // Runs the routed experts of one stage for the block's L rows into d_exp_out.
  bool stage_experts(int32_t stage, int32_t rows, std::string& error);

  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace trevik::models::ernie55
