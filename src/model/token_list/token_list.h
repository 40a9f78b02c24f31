// Token id lists: the one syntax for prompts and id lists on the command line
// (--tokens, --eos-ids), in token files (--tokens-file), in the speculative
// oracle file (--spec-oracle) and in serve requests.
//
// Text form: decimal integers in [0, 2147483647] separated by commas, blanks,
// tabs or line ends in any mix (empty items vanish); each integer is an
// optional "-" and decimal digits with nothing else in the word.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gpu/card_choice.h"

namespace trevik::model {

using ExitStatus = core::ExitStatus;

inline constexpr const char* kTokenIdError = "invalid token id: expected an integer in [0, 2147483647]";
inline constexpr const char* kTokenListEmpty = "token list was empty";

// Empties `ids` and fills it with the list's ids in order. On failure `ids` is
// empty again and `error` holds one of the two texts above.
bool parse_token_list(const std::string& text, std::vector<int64_t>& ids, std::string& error);

// Reads a whole token file into `ids`. Not done on success; done with 2 after
// its error line ("cannot open token file", "cannot read token file",
// "malformed token file: ...", tag "trevik").
ExitStatus read_token_file(const std::string& path, std::vector<int64_t>& ids);

// Reads the --spec-oracle file into `ids`. An empty path is not done and leaves
// `ids` alone; an unreadable file or a bad list is done with 2 after
// "cannot read --spec-oracle PATH" (tag "trevik generate").
ExitStatus read_spec_oracle(const std::string& path, std::vector<int64_t>& ids);

}  // namespace trevik::model
