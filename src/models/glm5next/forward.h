// The glm5next forward of one session: created once for the session, it checks the pack's
// geometry and dense tensors against the kernels, packs the KDA conv taps and owns every buffer a
// window needs. A window (1 to 8 rows through the narrow products, 9 to 8192 prompt rows through
// the wide MMQ product) runs the token embedding (read from the pack file), four residual streams
// mixed around every sub-layer, KDA or sparse MLA attention, the dense MLP or the routed experts
// (narrow windows: card slots, the second card's share in peer mode, or the CPU pool for those in
// RAM; wide windows: the prompt MoE's grouped products) with the shared experts, and the head. It keeps
// the position the recurrent state stands at and, for drafted windows, the state after their
// first row.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "models/glm5next/prompt_moe.h"
#include "prefill/mmq/mmq.h"

namespace trevik::pack {
struct TensorInfo;
}

namespace trevik::models::glm5next {

class GlmSession;
struct GlmGeometry;

// The window buffer table: slot numbers and their allocation labels.
inline constexpr int32_t kWindowSlots = 59;
enum WindowSlot : int32_t {
  kStreamsA = 0, kStreamsB = 1, kCollapsed = 2, kNormed = 3, kHcAttn = 4, kHcFfn = 5, kHcWork = 6,
  kHeadWeights = 7, kHeadCollapse = 8, kKdaQkv = 9, kKdaGates = 10, kKdaGateB = 11, kKdaDecay = 12,
  kKdaOutGate = 13, kKdaBeta = 14, kKdaInputs = 15, kKdaRead = 16, kKdaNormed = 17, kKdaConvRows = 18,
  kKdaFronts = 19, kQueryLatent = 20, kNormedQueryLatent = 21, kNormedLatent = 22, kQuery = 23, kLatent = 24,
  kIndexKeys = 25, kIndexNormed = 26, kIndexGates = 27, kIndexQuery = 28, kIndexWeights = 29, kAbsorbed = 30,
  kAttention = 31, kHeadMajor = 32, kPerHeadRows = 33, kScratch = 34, kPoolKeys = 35, kPoolGates = 36,
  kMlaWork = 37, kAttnOut = 38, kFfnOut = 39, kDraftEmbed = 40, kDraftMerge = 41, kMlpGate = 42, kMlpUp = 43,
  kMlpAct = 44, kShGate = 45, kShUp = 46, kShAct = 47, kRouterLogits = 48, kRouterWeights = 49,
  kExpertIds = 50, kIndexScores = 51, kChosenPools = 52, kCells = 53, kChosenCounts = 54, kPositions = 55,
  kLengths = 56, kPoolMembers = 57, kTailCells = 58,
};
extern const char* const kWindowSlotLabels[kWindowSlots];

// The attended cells of one row at a cache of `capacity` positions: whole pools chosen by the
// indexer plus the row's own incomplete pool.
int64_t glm_attended_cells(const GlmGeometry& g, uint64_t capacity);
// Floats of each slot for a window of `rows` rows (slots that point into another hold 0).
std::vector<uint64_t> glm_window_slot_floats(const GlmGeometry& g, uint64_t capacity, int64_t rows,
                                             bool drafter_ready);
class GlmModel;
struct DenseTensor;

// The tensor name of a layer's weight ("blk.<i>.<name>", the plain name for i < 0).
std::string glm_tensor_name(int32_t layer, const std::string& name);
// The host path of the token embedding: n rows of `width` floats into `out`, each row read from
// the table in the file `fd` at its offset and turned into floats (fp32, Q8_0, Q4_K, Q5_K, Q6_K).
bool glm_embed_rows(int fd, const pack::TensorInfo* table, int32_t width, int32_t vocab, const int32_t* ids,
                    int32_t n, float* out, std::string& error);
// "%f" of a value.
std::string float_text(float value);

class GlmForward {
 public:
  // Builds the forward; a non-empty `error` means the pack cannot run and the caller drops it.
  GlmForward(GlmSession& session, std::string& error);
  ~GlmForward() { release(); }
  GlmForward(const GlmForward&) = delete;
  GlmForward& operator=(const GlmForward&) = delete;

  void release();

  // A window of n tokens at position p keeping `rows` rows of logits.
  bool run_window(const int32_t* ids, int32_t n, int64_t p, std::string& error, int32_t rows);
  // The session restored a checkpoint at p: the state stands there, nothing kept for a draft.
  void set_state_position(int64_t p);
  // Before a checkpoint at p: true when the recurrent state stands at p (or p = 0 before any
  // window).
  bool align_state(int64_t p, std::string& error);

  // n rows of E floats of the ids' embeddings, written to `destination` on the session's stream.
  bool embed(const int32_t* ids, int32_t n, float* destination, std::string& error);
  // A weight as fp32 rows on the card (a cached copy for block formats); null with the text.
  // `floats` > 0: the weight must hold at least that many values.
  const float* f32_tensor(int32_t layer, const std::string& name, std::string& error, int64_t floats = 0);
  // The window buffer table for `rows` rows (every earlier table freed first).
  bool size_window(int32_t rows, std::string& error);
  void release_window();
  // After a prompt: a table sized for more than 8 rows is freed once the stream is done with it.
  void trim();
  float* slot(WindowSlot s) const { return slots_[s]; }

  // out (n rows of N) = the n input rows (K wide) times the weight (ne0 = K, N rows); an
  // already-quantized input reuses the q8_1 rows of the last quantization.
  bool project(const DenseTensor* w, const float* input, float* out, int32_t n, int64_t N, int64_t K,
               std::string& error, bool quantized = false);
  // Per head j of h: out[r][j] (N wide) = in[r][j] (K wide) times head j's K -> N matrix; the
  // weight is [K, N, h] or [K, N x h].
  bool per_head_product(const DenseTensor* w, const float* input, float* out, int32_t n, int64_t K, int64_t N,
                        int64_t h, std::string& error);
  // The KDA layer of layer i (KDA ordinal j) over n input rows of E into "attention output";
  // windows of 2 to 8 rows keep the state after their first row in the snapshot.
  bool kda_layer(int32_t layer, int32_t ordinal, const float* input, int32_t n, std::string& error);
  // The window's positions p + r and cache lengths p + r + 1 on the device.
  bool set_window_positions(int64_t p, int32_t n, std::string& error);
  // The MLA layer of layer i (MLA ordinal j) over n rows from position p into "attention output".
  bool mla_layer(int32_t layer, int32_t ordinal, const float* input, int32_t n, int64_t p, std::string& error);
  bool mla_project(int32_t layer, const float* input, int32_t n, int64_t p, float* latent_cache, std::string& error);
  bool indexer_cells(int32_t layer, int32_t ordinal, int32_t n, int64_t p, int32_t& cells, std::string& error);
  bool mla_attend(int32_t layer, int32_t n, const float* latent_cache, const int32_t* cells, int32_t per_row,
                  std::string& error);
  int32_t last_cells = 0;

  // The FFN of layer i over n rows into "FFN output": the dense MLP, or the routed experts (from
  // their card slots, the second card or the CPU pool) with the shared experts.
  // `drafter`: the next-n block's experts, from the drafter's tier (its layer 0).
  bool ffn_layer(int32_t layer, const float* input, int32_t n, std::string& error, bool drafter = false);
  bool shared_experts(int32_t layer, const float* input, int32_t n, float limit, std::string& error);

  // Copies the snapshot's state and conv window back into the session's KDA caches.
  bool restore_snapshot(std::string& error);
  // The snapshot part of KDA ordinal j: its state, then its conv window.
  float* snapshot_state(int32_t j) const;
  float* snapshot_conv(int32_t j) const;
  float* snapshot = nullptr;
  float* row_logits = nullptr;
  uint64_t row_logits_bytes = 0;
  // Copies rows_kept x V floats of the row logits (after a window that kept several rows).
  bool copy_row_logits(float* host, std::string& error);

  // Copies V floats of the session's logits to the host.
  bool copy_logits(float* host, std::string& error);

  bool usable = false;
  int64_t state_end = -1;
  int64_t snapshot_position = -1;
  int32_t rows_kept = 1;
  int32_t rows_sized = 0;
  // Rows the wide-window product's buffers take (0 before a window of 9 rows or more).
  int32_t wide_rows() const { return wide_rows_; }
  // The routed experts of windows of 9 rows or more (null when the pack's experts cannot take
  // the grouped products; those windows then run the experts in groups of 8 rows).
  PromptMoe* prompt_moe() const { return prompt_moe_.get(); }
  uint64_t buffer_floats = 0;
  uint64_t fixed_bytes = 0;
  uint64_t copy_bytes = 0;
  int32_t widest_input = 0;
  bool drafter_ready = false;
  int32_t cells_capacity = 0;
  // With an expert tier: the mapped word a decode group's weighted sum waits on while the host
  // (CPU pool or second card) computes its experts, and the last count published there; a group
  // whose experts are all on the card queues no wait.
  uint32_t* join_word = nullptr;
  uint32_t* join_word_device = nullptr;
  uint32_t join_count = 0;

  // The next-n block over n rows at positions q .. q + n - 1: row r joins the hidden row r (of
  // position q + r - 1) with the embedding row r (of the token at q + r), attends `cells`
  // (`per_row` a row) of its own latent cache and leaves its hidden rows in "collapsed streams".
  bool drafter_block(const float* hidden, const float* embedded, int32_t n, int64_t q, const int32_t* cells,
                     int32_t per_row, std::string& error);
  // The kept row holding that position, -1 when none.
  int32_t saved_row(int64_t position) const;
  // After a window of n ids at p: the block's latents of the window's positions, then the last
  // two hidden rows with their attended cells kept for the next draft.
  bool keep_drafter_rows(const int32_t* ids, int32_t n, int64_t p, std::string& error);
  // The token at q is t: the block's guess for position q + 1 and its softmax probability.
  bool draft(int32_t t, int64_t q, int32_t& token, float& probability, std::string& error);
  float* drafter_hidden = nullptr;   // 2 rows of E
  int32_t* drafter_cells = nullptr;  // 2 rows of cells_capacity
  float* drafter_logits = nullptr;   // V
  std::vector<float> drafter_logits_host;
  std::vector<int32_t> drafter_lengths;
  int32_t saved_cells[2] = {0, 0};
  int32_t saved_rows = 0;
  int64_t saved_last_position = -1;
  float* kda_taps = nullptr;  // per KDA ordinal and q, k, v: K x H.dk taps, tap-major

 private:
  bool check(cudaError_t status, const std::string& label, std::string& error);
  bool check_geometry(std::string& error);
  bool check_dense(std::string& error);
  bool pack_taps(std::string& error);
  bool make_snapshot(std::string& error);
  bool make_drafter(std::string& error);
  void forget_drafter_rows() {
    saved_rows = 0;
    saved_last_position = -1;
    saved_cells[0] = saved_cells[1] = 0;
  }
  int32_t kda_layers() const;
  int64_t snapshot_block() const;
  const float* bring_up(const DenseTensor& t, std::string& error);
  bool product(const DenseTensor& w, const void* data, const float* input, float* out, int32_t n, int64_t N,
               int64_t K, std::string& error, bool quantized);
  // The MMQ product of a window of 9 rows or more: quantizes the rows itself.
  bool wide_product(const DenseTensor& w, const void* data, const float* input, float* out, int32_t n, int64_t N,
                    int64_t K, std::string& error);
  // The weight's data, or its copy with the MMQ row padding behind it (made once per source).
  const void* padded_weight(const DenseTensor& w, const void* data, int64_t K, std::string& error);
  bool size_wide(int32_t rows, std::string& error);
  void release_wide();

  GlmSession& session_;
  GlmModel& model_;
  const GlmGeometry& geometry_;
  std::vector<std::pair<const void*, float*>> f32_copies_;
  const void* big_source_ = nullptr;
  float* big_copy_ = nullptr;
  uint64_t big_capacity_ = 0;
  float* slots_[kWindowSlots] = {};
  std::vector<void*> owned_;
  void* proj_acts_ = nullptr;
  // The wide-window product: its context, q8_1 rows, row map and {0, n} bounds.
  prefill::mmq::ContextHolder mmq_;
  void* wide_acts_ = nullptr;
  int32_t* wide_row_map_ = nullptr;
  int32_t* wide_bounds_ = nullptr;
  int32_t wide_rows_ = 0;
  int32_t row_map_rows_ = 0;
  int32_t bounds_rows_ = 0;
  int32_t bounds_host_[2] = {0, 0};
  std::vector<uint64_t> mmq_prepared_;
  std::vector<std::pair<const void*, void*>> mmq_copies_;
  void* per_head_acts_ = nullptr;
  uint64_t per_head_acts_bytes_ = 0;
  int32_t per_head_width_ = 0;
  std::vector<int32_t> positions_host_, lengths_host_;
  void* expert_acts_ = nullptr;
  void* expert_scratch_ = nullptr;
  float* expert_rows_ = nullptr;
  int32_t* expert_plan_ = nullptr;
  std::unique_ptr<PromptMoe> prompt_moe_;
  bool moe_counted_ = false;  // buffer_floats holds the prompt experts' buffers
  bool swiglu(const float* gate, const float* up, float* out, int32_t n, int64_t width, float limit,
              std::string& error);
  int32_t pools_key_ = -1;
  int64_t tail_position_ = -1;
  int32_t tail_rows_ = -1;
};

}  // namespace trevik::models::glm5next
