// The fixtures: token-id files made once with a model's own tokenizer, kept
// in a folder per architecture under the bench folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trevik::tools::bench {

// install root / data / bench when that is a folder, else the fallback.
std::string fixtures_root(const std::string& install_root, const std::string& fallback);
// The bench folder's subfolder named after the plan's "arch" when it is a
// folder, else the bench folder itself.
std::string model_fixtures_folder(const std::string& bench_folder, const std::string& plan);
// Appends one list per line that holds ids; false with a text on an
// unreadable file or a token that is not an integer.
bool read_token_lists(const std::string& path, std::vector<std::vector<int64_t>>& lists, std::string& error);
// Empty when the largest id fits the vocabulary (or no vocabulary was reported).
std::string fixtures_vocabulary_check(int64_t largest_id, int64_t vocabulary, const std::string& folder);

}  // namespace trevik::tools::bench
