/*
 * Lays out a draft block's description as five-word columns, leaving words 47 and up untouched.
 */
#include "models/deepseek41/dspark_windows.h"

namespace trevik::models::deepseek41 {

void dspark_block_description(int64_t position, int64_t first_cached, int32_t drafts, int32_t token,
                              int32_t* meta) {
  for (int32_t k = 0; k < kDsparkBlockRows; ++k) {
    meta[k] = static_cast<int32_t>(position + k);
    meta[5 + k] = static_cast<int32_t>(first_cached);
    meta[10 + k] = static_cast<int32_t>(position - first_cached);
    meta[15 + k] = kDsparkBlockRows;
    // Row k's entries start at word 20 + 5k, so the last row ends at word 44, just below the draft
    // count.
    for (int32_t j = 0; j < kDsparkBlockRows; ++j) meta[20 + k * kDsparkBlockRows + j] = j;
  }
  meta[kDsparkMetaDrafts] = dspark_block_drafts(drafts);
  meta[kDsparkMetaToken] = token;
}

}  // namespace trevik::models::deepseek41
