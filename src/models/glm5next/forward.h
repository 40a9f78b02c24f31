// The glm5next forward of one session: created once for the session, it checks the pack's
// geometry and dense tensors against the kernels, packs the KDA conv taps, reads the token
// embedding rows from the pack file and brings small weights up as fp32 rows on the card. It
// keeps the position the recurrent state stands at so that checkpoints can be taken. The layer
// stack itself does not run yet: a window is refused with the session's "not built" text.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <string>
#include <vector>

namespace trevik::models::glm5next {

class GlmSession;
class GlmModel;
struct GlmGeometry;
struct DenseTensor;

// The tensor name of a layer's weight ("blk.<i>.<name>", the plain name for i < 0).
std::string glm_tensor_name(int32_t layer, const std::string& name);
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
  // Copies V floats of the session's logits to the host.
  bool copy_logits(float* host, std::string& error);

  bool usable = false;
  int64_t state_end = -1;
  int64_t snapshot_position = -1;
  int32_t rows_kept = 1;
  int32_t rows_sized = 0;
  uint64_t buffer_floats = 0;
  uint64_t fixed_bytes = 0;
  uint64_t copy_bytes = 0;
  int32_t widest_input = 0;
  bool drafter_ready = false;
  float* kda_taps = nullptr;  // per KDA ordinal and q, k, v: K x H.dk taps, tap-major

 private:
  bool check(cudaError_t status, const std::string& label, std::string& error);
  bool check_geometry(std::string& error);
  bool check_dense(std::string& error);
  bool pack_taps(std::string& error);
  const float* bring_up(const DenseTensor& t, std::string& error);

  GlmSession& session_;
  GlmModel& model_;
  const GlmGeometry& geometry_;
  std::vector<std::pair<const void*, float*>> f32_copies_;
  const void* big_source_ = nullptr;
  float* big_copy_ = nullptr;
  uint64_t big_capacity_ = 0;
};

}  // namespace trevik::models::glm5next
