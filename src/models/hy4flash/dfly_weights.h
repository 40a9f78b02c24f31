// The DFly2 block drafter's weights on the card of the output head: its figures read from the
// tensor shapes of the pack's "dfly" section, the checks of every tensor and of the drafter's
// fit to the target, one device buffer per tensor in its stored form (F32 norms, BF16 kv_b,
// Q8_0 and Q4_0 projections) filled by the load plan's conversions, and the head screen packed
// from the target's Q8_0 LM head.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/model_records.h"
#include "models/hy4flash/dfly_config.h"
#include "models/hy4flash/pack_reader.h"
#include "pack/load_plan.h"

namespace trevik::models::hy4flash {

enum class DflyForm : uint8_t { bf16, f32, q8_0, q4_0 };

struct DflyTensorSpec {
  std::string name;
  std::vector<uint64_t> shape;  // rows first
  DflyForm form = DflyForm::bf16;
};

// The device bytes of a tensor in its stored form.
uint64_t dfly_device_bytes(const DflyTensorSpec& spec);

// The figures from the tensor shapes (layers, mask token and selection width stay as read).
bool dfly_read_config(const std::map<std::string, Dfly2Tensor>& tensors, DflyConfig& config, std::string& error);
// Every tensor the drafter reads: 15 a layer, then 12 global ones.
std::vector<DflyTensorSpec> dfly_tensor_specs(const DflyConfig& config);

struct DflyLayerWeights {
  void *q_a = nullptr, *q_b = nullptr, *kv_a = nullptr, *linear_gate = nullptr, *o_proj = nullptr, *gate = nullptr,
       *up = nullptr, *down = nullptr, *kv_b = nullptr, *input_norm = nullptr, *q_a_norm = nullptr,
       *kv_a_norm = nullptr, *post_proj_norm = nullptr, *post_attn_norm = nullptr, *sink = nullptr;
};

class DflyWeights {
 public:
  DflyWeights() = default;
  ~DflyWeights();
  DflyWeights(const DflyWeights&) = delete;
  DflyWeights& operator=(const DflyWeights&) = delete;

  // Allocates every buffer on the current card; false with the message (what was allocated is
  // freed by the destructor).
  bool allocate(const DflyConfig& config, const std::vector<int32_t>& kv_layers,
                const std::vector<int32_t>& index_layers, std::string& error);
  // Packs the head screen from `lm_head` on `stream` and waits for it.
  bool pack_head_screen(cudaStream_t stream, std::string& error);
  void* buffer(const std::string& name) const;

  DflyConfig config;
  std::vector<int32_t> target_kv_layers;
  std::vector<int32_t> target_index_layers;
  std::vector<DflyLayerWeights> layer_weights;
  void *eh_proj = nullptr, *correction_gate = nullptr, *correction_up = nullptr, *correction_down = nullptr,
       *enorm = nullptr, *hnorm = nullptr, *fusion_gate = nullptr, *correction_hidden_norm = nullptr,
       *correction_embed_norm = nullptr, *final_norm = nullptr, *confidence_weight = nullptr,
       *confidence_bias = nullptr;
  const void* lm_head = nullptr;  // the target's Q8_0 head rows, not owned
  void* head_screen = nullptr;
  uint64_t head_screen_bytes = 0;
  std::map<std::string, void*> buffers;
  uint64_t total_bytes = 0;
  int32_t card = -1;
};

// Loads the drafter the pack describes onto `card`: buffers allocated and one copy item a
// tensor added to `plan` (reading file `file` of the plan). The slot stays empty without a
// drafter; a refusal leaves it empty with code 2.
model::Result load_dfly_drafter(const Hy4Pack& pack, core::LoadPlan& plan, int32_t file, int32_t card,
                                std::unique_ptr<DflyWeights>& out);
// The device bytes the drafter will take (0 without one), without allocating.
bool dfly_drafter_bytes(const Hy4Pack& pack, uint64_t& bytes, std::string& error);
// The target layers the drafter reads (both lists empty without a drafter).
bool dfly_target_layers(const Hy4Pack& pack, std::vector<int32_t>& kv_layers, std::vector<int32_t>& index_layers,
                        std::string& error);

}  // namespace trevik::models::hy4flash
