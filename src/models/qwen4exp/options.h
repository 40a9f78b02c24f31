// The qwen4exp family's options: the common options and the family's own, the flags that set
// them and how they are settled once the command line is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/model_adapter.h"

namespace trevik::models::qwen4exp {

struct ControlVector {
  std::string path;
  float scale = 1.0f;
};

class Options : public model::CommonOptions {
 public:
  bool no_int8_out_proj = false;
  bool no_hc_down = false;
  int32_t batch_window_rows = 0;
  int64_t batch_row_bytes = 0;
  int64_t ple_row_cache = 1048576;
  int32_t ple_inflight = 256;
  double ple_delay_us = 0.0;
  std::string dump_residual;
  std::string dump_mixed;
  std::string dump_routing;
  bool no_capture = false;
  bool no_pool = false;
  bool stage_timing = false;
  bool graph_only = false;
  bool gpu_only_full = false;
  bool mmap_experts = false;
  std::string shared_arena;
  bool resident_cpu = false;
  bool resident_copy = false;
  int64_t ram_floor = 8589934592;  // 8 GiB
  bool resident_mode = false;
  bool resident_cpu_flag = false;
  int32_t peer_adapt_swaps = -1;  // -1: as --adapt-swaps
  bool peer_exclusive = false;
  std::string profile_save;
  double profile_save_every = 10.0;  // minutes
  bool gpu_stages = false;
  bool stats = false;
  bool vram_elastic = false;
  int64_t vram_segment_mib = 512;
  int64_t prefill_chunk = 0;
  bool prefill_auto = false;
  bool prefill_given = false;
  int64_t prefill_ceiling = 8192;
  bool prefill_exact_auto = false;
  int64_t prefill_until = 0;
  std::string dump_final_r;
  float relaxed_p = 0.0f;  // 0: off
  int64_t token_ids[3] = {248044, 248058, 248059};
  int32_t spec_corrupt = 0;
  std::string mtp_source;
  std::string dflash2_source;
  std::string drafter;
  int64_t mtp_window = 32768;
  double pcie_frac = -1.0;  // -1: probe
  int32_t adapt_every = 4;
  bool adapt_every_given = false;
  bool peer_exclusive_asked = false;
  float adapt_decay = 0.7f;
  bool adapt_decay_given = false;
  double prefill_cpu_share = 0.6;
  bool diag_fixed_experts = false;
  int32_t peer_card = -1;
  std::vector<int32_t> peer_cards;
  int32_t adapt_swaps = 96;
  int64_t short_read = 64;
  int32_t mtp_max_t = 0;
  std::vector<ControlVector> control_vectors;
  int32_t cvec_first = -1;
  int32_t cvec_last = -1;
  int32_t cvec_add = 1;     // 1 add, 0 project
  int32_t cvec_layer = -1;  // -1 per layer, else the one layer
  int64_t prompt_cache_every = 16384;
};

// True when the flag is the family's (also when its value was refused: then the exit code is 2).
bool parse_option_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& options,
                       int& exit_code);
model::ExitStatus finish_family_options(model::CommonOptions& options);

}  // namespace trevik::models::qwen4exp
