// The engine's option record: one object per process, filled from the command
// line by the engine entry, completed at start-up from the pack and read by every later
// stage (the GPU choice, the generic driver, the model families, the serve runtime).
//
// A family that needs options of its own derives from CommonOptions and
// creates its object through its adapter's make_options; the engine then holds
// it through a CommonOptions pointer, so the destructor is virtual.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/gpu/gpu_cards.h"

namespace trevik::model {

// RoPE scaling as the user asked for it; zeros mean "the model file's value".
struct RopeSettings {
  std::string type;  // empty: the model file's; "none", "linear" or "yarn"
  double scale = 0.0;
  double freq_base = 0.0;
  double freq_scale = 0.0;
  double orig_ctx = 0.0;          // trained context
  double yarn_ext_factor = -1.0;  // -1: automatic (1 for yarn)
  double yarn_attn_factor = 1.0;
  double yarn_beta_fast = 32.0;
  double yarn_beta_slow = 1.0;
};

// Routing tweaks; 0 is off, -1 "the flag alone" (k-1 and 0.5 respectively).
struct RouteSettings {
  int32_t tail_skip = 0;
  float prior = 0.0f;
};

// One lossy flag in force: its name and the warning text that explains it.
using LossyFlagText = std::pair<std::string, std::string>;

class CommonOptions {
 public:
  CommonOptions() = default;
  virtual ~CommonOptions() = default;
  CommonOptions(const CommonOptions&) = default;
  CommonOptions& operator=(const CommonOptions&) = default;

  std::string model;
  std::vector<int64_t> tokens;
  int64_t max_new = 16;
  int64_t max_context = 8192;
  int32_t stall_seconds = 60;
  bool greedy = true;
  uint64_t seed = 0;
  int32_t top_k = 20;
  float top_p = 0.95f;
  float temperature = 1.0f;
  std::vector<std::string> model_files;
  int32_t pool_workers = 0;      // 0: automatic
  int32_t pool_affinity = 0;     // 0 auto, 1 p-cores, 2 all (OptionAffinity)
  uint64_t resident_budget = 0;  // bytes
  int32_t expert_cache = 0;      // 0 not given, -1 "auto"
  int32_t peer_reserve_mib = 600;
  bool no_prompt_skip = false;
  std::string kv;  // empty: the model's default format
  RopeSettings rope;
  RouteSettings route;
  int64_t kv_resident = 0;
  std::string ple_io = "direct";
  int32_t diag_rows = 0;
  int32_t diag_gpu_cut = 0;
  std::string expert_profile;
  int32_t vram_reserve_mib = 700;
  bool vram_reserve_given = false;
  bool grammar = false;
  bool more_samplers = false;
  bool kv_pool = true;
  int32_t slots = 0;        // settled after parsing: the serve slot count
  int32_t max_running = 0;  // 0: not given
  bool resident_budget_given = false;
  bool pool_affinity_given = false;
  bool pool_workers_given = false;
  bool stop_eos = false;
  int64_t ram_reserve_mib = 2048;
  std::vector<int64_t> end_ids;
  std::string gpu;  // empty: GPU 0 alone
  std::string gpu_mode;
  std::string gpu_share;
  core::GpuCards cards;
  bool gpu_plan = false;
  std::string arch_name;
  std::string ppl_base;
  std::string ppl_out;
  std::string known_model;
  std::string quality_flags;
  std::string community_kv;
  int32_t quality_window = 1;
  int32_t plan_spec = 0;
  int32_t spec = 0;
  bool spec_given = false;
  int32_t suffix_draft = 3;
  bool reproducible = false;
  std::string spec_oracle;
  int32_t draft_experts = 32;
  int32_t diag_drafter_gpu = -1;
  bool diag_teacher = false;
  bool diag_tier_frozen = false;
  std::string diag_dump;
  int32_t diag_tier_ram = -1;
  int32_t diag_tier_vram = -1;
  bool diag_serial_prompt = false;
  std::string diag_logits;
  bool diag_batch_check = false;
  bool diag_gpu_check = false;
  bool diag_gpu_same = false;
  std::string diag_gpu_trace;
  std::string diag_gpu_ref;
  std::vector<std::string> images;
  std::vector<int64_t> image_at;
  bool image_pad_given = false;
  int64_t image_pad_id = -1;
  int64_t video_pad_id = -1;
  bool serve = false;
  bool needs_end_ids = true;
  bool vision = false;
  bool vision_in_process = false;
  int32_t prompt_cache = 6;
  int64_t checkpoint_pool_mib = 4096;
  int64_t conversation_cache_mib = 0;
  int32_t conversation_cache_slots = 4;
  int64_t conversation_cache_min_free_mib = 2560;
  int32_t conversation_cache_min_tokens = 0;
  std::string conversation_cache_dir;
  int64_t conversation_cache_disk_mib = 0;
  int32_t conversation_cache_eviction = 0;  // 0 "lru", 1 "value"
  int64_t prompt_cache_root = 2048;
  int64_t turn_token = -1;
  bool turn_token_given = false;
  int64_t assistant_token = -1;
  int64_t system_token = -1;
  int64_t tail_role_token = -1;
  std::vector<LossyFlagText> lossy_flags;
};

}  // namespace trevik::model
