// The device-resident state of one native qwen4exp conversation over a contiguous range of
// model layers: the GDN running states, one attention layer record per attention layer of the
// model (the carved ones set up), the one-token work blocks, the running residual rows, the PLE
// running state and binding, and the two most recent token ids. The state is carved inside one
// device range its owner allocates; addresses stay fixed from the carve to the release.
#pragma once

#include <cuda_runtime.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "models/qwen4exp/geometry.h"
#include "models/qwen4exp/state/kv_arena.h"
#include "models/qwen4exp/state/qsa_layer.h"
#include "models/qwen4exp/state/qsa_setup.h"
#include "models/qwen4exp/state/scratch_blocks.h"
#include "models/qwen4exp/state_geometry.h"
#include "ngram/ple_rows.h"

namespace trevik::ngram {
class PleTable;
}

namespace trevik::models::qwen4exp {

// The session geometry of the model's hyper-parameters (the router flag included); `vocab` the
// pack's vocabulary rows.
StateGeometry state_geometry_from(const ModelGeometry& m, int64_t vocab);

// Sets `error` to "conversation snapshot: " + text; answers false.
bool snapshot_error(std::string& error, const std::string& text);

// The layer arithmetic of a carve over [begin, end) (end below 0: every layer).
struct LayerCarve {
  int64_t begin = 0, end = 0;
  int64_t qsa_first = 0, qsa_count = 0;
  int64_t gdn_first = 0, gdn_count = 0;
};
LayerCarve layer_carve(const StateGeometry& g, int64_t begin, int64_t end);

struct NativeState {
  int64_t cells = 0;
  GdnScratch gdn_scratch;
  void* gdn_states = nullptr;
  std::vector<QsaLayerState> qsa_layers;
  void* qsa_base = nullptr;
  std::vector<KvArena*> arenas;
  KvArena* shared_arena = nullptr;  // owned
  QsaScratch qsa_scratch;
  void* qsa_scratch_base = nullptr;
  FfnScratch ffn_scratch;
  void* ffn_scratch_base = nullptr;
  HcScratch hc_scratch;
  void* hc_scratch_base = nullptr;
  float* residual = nullptr;
  int64_t routed_k = 10;
  int64_t layer_begin = 0, layer_end = 0;
  int64_t qsa_first = 0, qsa_count = 0;
  int64_t gdn_first = 0, gdn_count = 0;
  std::array<int32_t, 2> token_hist{-1, -1};
  int32_t hist_word = -1;
  float* ple_state = nullptr;
  ngram::PleTable* ple_table = nullptr;
  const void* ple_table_rows = nullptr;
  const void* ple_table_rows_end = nullptr;
  const void* ple_value = nullptr;
  const void* ple_norm_key = nullptr;
  const void* ple_norm_query = nullptr;
  const void* ple_norm_conv = nullptr;
  const void* ple_conv1d = nullptr;
  const void* ple_key = nullptr;
  int32_t ple_key_type = -1;
  int64_t ple_key_count = 0;
  const void* ple_table_vram = nullptr;
  int32_t* hist_word_ptr = nullptr;
  int32_t* token_hist_ptr = nullptr;
  float* ple_state_view = nullptr;
  float* ple_row = nullptr;
  const void* ple_source = nullptr;
  void* ple_work = nullptr;
  // The hash of the PLE row keys (the table's own parameters, read from the model by the PLE
  // set-up).
  ngram::PleHash ple_params{};
  int32_t vocab = 248044;

  NativeState() = default;
  NativeState(const NativeState&) = delete;
  NativeState& operator=(const NativeState&) = delete;

  // Each answers the bytes used from `base`, 0 on failure (already logged).
  static uint64_t carve(const StateGeometry& g, int64_t cells, int64_t routed_k, void* base,
                        NativeState& state, int64_t begin, int64_t end);
  static uint64_t carve_slot(const StateGeometry& g, int64_t cells, void* base, NativeState& state,
                             const NativeState& main, int64_t begin, int64_t end);
  static uint64_t carve_read(const StateGeometry& g, int64_t cells, int64_t routed_k, void* base,
                             NativeState& state, int64_t begin, int64_t end);
  // The running-state bytes a checkpoint of this state holds; 0 on any failure.
  uint64_t carve_bytes(const StateGeometry& g) const;
  // The per-layer embeddings are bound: the table is ready to serve rows, and the state views,
  // row, source, work area, history pointers, one form of the rows (RAM rows, the VRAM table or
  // the native key tensor) and the five PLE weights are all set.
  bool ple_bound() const;

  void release_layers();
  void reset(const StateGeometry& g, const float* fill_row, cudaStream_t stream);
  void reset_keep(const StateGeometry& g, cudaStream_t stream);
  void reset_layers(const StateGeometry& g, cudaStream_t stream);
  void invalidate();

  uint64_t kv_bytes_at(int64_t cells) const;
  uint64_t kv_bytes_grow(int64_t cells) const;
  uint64_t kv_bytes_backed() const;
  int64_t cells_backed() const;
  bool grow_kv(int64_t cells, std::string& error);
  bool shrink_kv(int64_t cells, std::string& error);

 private:
  void store_counts(const StateGeometry& g, int64_t cells, int64_t routed_k, int64_t begin, int64_t end);
  bool carve_layers(const StateGeometry& g, uint8_t* region, const QsaLayerState* first, bool rope_first);
  void clear_state(const StateGeometry& g, bool ring, cudaStream_t stream);
  std::vector<KvArena*> backing_arenas() const;
};

uint64_t native_session_bytes(const StateGeometry& g, int64_t cells, int64_t routed_k, int64_t begin,
                              int64_t end);
uint64_t native_slot_bytes(const StateGeometry& g, int64_t cells, int64_t begin, int64_t end);
uint64_t native_session_bytes_default(const StateGeometry& g, int64_t cells, int64_t begin, int64_t end);
uint64_t native_session_bytes_with(const StateGeometry& g, int64_t cells, int64_t routed_k, void* base,
                                   NativeState& state, int64_t begin, int64_t end);

// Copies layers [first, end) and cells [c0, c1) of `src` into `dst` through the copiers.
bool copy_session_state(NativeState& dst, const NativeState& src, const StateGeometry& g, int64_t first,
                        int64_t end, int64_t c0, int64_t c1, const StateCopier& copy, std::string& error,
                        const StridedCopier& strided = {});

// The decode loop's pinned staging and its event.
struct SessionLoopScratch {
  void* staging = nullptr;
  uint64_t bytes = 0;
  cudaEvent_t event = nullptr;
  bool init(uint64_t bytes, std::string& error);
  void release();
};

}  // namespace trevik::models::qwen4exp
