// The choice of cards at start-up: parsing --gpu, --gpu-mode and --gpu-share, checking the
// choice against the GPU list and the architecture's limits, then printing the GPU plan or
// applying the choice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gpu/gpu_cards.h"

namespace trevik::core {

// Whether start-up ends here, and with which exit code.
struct ExitStatus {
  int32_t code = 0;
  bool done = false;
};

// The most cards each mode may use for an architecture (0: the mode is not run), and whether
// peer mode accepts compute capability 8.9 cards.
struct GpuModeLimits {
  int32_t peer = 0;
  int32_t split = 0;
  int32_t tensor = 0;
  bool peer_ada = false;
};

// A lossy flag the options hold: its name and what it gives up.
struct LossyFlag {
  std::string name;
  std::string description;
};

// The option fields the card choice reads and the record it writes.
struct GpuChoiceOptions {
  std::string gpu;        // --gpu text, empty when not given
  std::string gpu_mode;   // --gpu-mode text
  std::string gpu_share;  // --gpu-share text
  bool gpu_plan = false;
  int32_t diag_gpu_cut = 0;
  bool diag_gpu_same = false;
  int32_t vram_reserve_mib = 700;
  int64_t max_context = 8192;
  // Plan inputs, filled from the model's adapter and identity (empty without a model).
  std::string arch;
  std::string model_name;
  std::string community_kv;
  std::string quality_flags;
  int32_t quality_window = 1;
  int32_t spec_length = 0;
  std::vector<LossyFlag> lossy;
  // Written by the choice.
  GpuCards gpus;
};

// The parsed --gpu.
struct GpuFlag {
  int32_t kind = 0;            // 0 not given, 1 a list, 2 "all"
  std::vector<int32_t> cards;  // first is the main card
  std::string text;            // canonical text for messages
};

// The result of the checks.
struct GpuChoice {
  std::vector<int32_t> cards;
  int32_t mode = kGpuModeNone;
  std::vector<double> shares;
  std::vector<std::string> notes;
  std::string warning;
  std::string error;

  GpuChoice fail(const std::string& text);
};

// True in a build whose peer mode takes compute capability 8.9 cards.
#if defined(TREVIK_PEER_SM89)
inline constexpr bool kPeerSm89Build = true;
#else
inline constexpr bool kPeerSm89Build = false;
#endif

bool parse_gpu_flag(const std::string& value, GpuFlag& flag, std::string& error);
bool parse_gpu_mode(const std::string& value, int32_t& mode, std::string& error);
bool parse_gpu_shares(const std::string& value, size_t cards, std::vector<double>& shares);
GpuChoice check_gpu_choice(const GpuFlag& flag, int32_t mode, const std::string& share_text,
                           const std::vector<GpuCard>& list, bool visible_known,
                           bool peer_sm89 = kPeerSm89Build);
std::string check_gpu_mode(const GpuChoice& choice, const std::string& model_name,
                           const GpuModeLimits& limits, const std::vector<GpuCard>& list);

// The whole choice. `limits` is null when no model was named. With `done` set the start ends
// with `code`; otherwise the options' cards and `chosen` are filled and the cards prepared.
void choose_gpus(ExitStatus& status, GpuChoiceOptions& options, std::vector<GpuCard>& chosen,
                 const GpuModeLimits* limits);

}  // namespace trevik::core
