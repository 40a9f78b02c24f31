// The draft vocabulary: a listed subset of token ids that the DFlash 2 head scores instead of the
// whole vocabulary. The list comes from --draft-vocab (or a default file under the install root);
// its ids are laid out for the head's parts of 4096 rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/model_records.h"

namespace trevik::models::inkling2 {

// Chooses and reads the draft-vocabulary file for a pack of `n_vocab` tokens. Code 0 with `list`
// filled, or with `list` empty for the whole vocabulary; code 2 on a bad file (nothing listed).
model::Result load_draft_vocab(int32_t n_vocab, std::vector<int32_t>& list);

// Reads one file. An empty return means success; then a non-empty `reason` with an empty `list`
// says why the whole vocabulary is used. `named` is true when the user named the file.
std::string read_draft_vocab(const std::string& path, bool named, int32_t n_vocab, int32_t part_size,
                             int32_t minimum, std::vector<int32_t>& list, std::string& reason);

// Deals `ids` (file order) into parts of `part_size`: the next id goes to the next part in turn
// that still has room. With `part_size` ids or fewer the order is kept.
std::vector<int32_t> draft_vocab_layout(const std::vector<int32_t>& ids, int32_t part_size);

}  // namespace trevik::models::inkling2
