// The tools' GPU choice: settled before any engine starts with the engine's
// own card-choice rules, put into this process's environment (which every
// engine child inherits), and handed to the engine as the cards 0 to n - 1.
#pragma once

#include <string>

namespace trevik::tools::bench {

// False with the refusal in `error` (nothing set in the environment); true
// with the engine's --gpu text in `gpu_list`.
bool resolve_tool_gpus(const std::string& gpu, const std::string& gpu_mode, const std::string& gpu_share,
                       const char* tag, std::string& gpu_list, std::string& error);

// "0", "0,1", "0,1,2" ...
std::string child_gpu_list(size_t cards);

}  // namespace trevik::tools::bench
