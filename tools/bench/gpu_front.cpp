/*
 * Turns the tools' card options into an environment setting and a list for the engine:
 * resolve_tool_gpus parses them, checks the choice against the cards found, exports it and has
 * child_gpu_list number it.
 */
#include "tools/bench/gpu_front.h"

#include <vector>

#include "platform/gpu/card_choice.h"
#include "platform/gpu/gpu_cards.h"
#include "platform/log.h"

namespace trevik::tools::bench {

// Zero cards give an empty text.
std::string child_gpu_list(size_t cards) {
  std::string text;
  for (size_t i = 0; i < cards; ++i) {
    if (i) text += ",";
    text += std::to_string(i);
  }
  return text;
}

bool resolve_tool_gpus(const std::string& gpu, const std::string& gpu_mode, const std::string& gpu_share,
                       const char* tag, std::string& gpu_list, std::string& error) {
  core::GpuFlag flag;
  if (!core::parse_gpu_flag(gpu, flag, error)) return false;
  int32_t mode = core::kGpuModeNone;
  if (!core::parse_gpu_mode(gpu_mode, mode, error)) return false;
  bool known = false;
  const std::vector<core::GpuCard> list = core::gpu_list(known);
  const core::GpuChoice choice = core::check_gpu_choice(flag, mode, gpu_share, list, known);
  if (!choice.error.empty()) {
    error = choice.error;
    return false;
  }
  for (const std::string& note : choice.notes) platform::log_info(tag, "%s", note.c_str());
  if (!choice.warning.empty()) platform::log_warning(tag, "%s", choice.warning.c_str());
  core::export_visible_devices(list, choice.cards);
  // The list counts positions among the chosen cards, not the machine's own numbers: two cards
  // give "0,1" whichever two they are.
  gpu_list = child_gpu_list(choice.cards.size());
  return true;
}

}  // namespace trevik::tools::bench
