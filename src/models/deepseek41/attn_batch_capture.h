// What a test reads of the batched attention: per piece of a chunk, the rows its products and
// its attention made, copied to the host once the piece's stream gets there.
#pragma once

#include <cstdint>
#include <vector>

namespace trevik::models::deepseek41 {

// One piece of `rows` rows at positions start.. of a layer's attention: its input rows (rows x
// 5120), the normed query latent (rows x 1280), the turned query heads (rows x 32,768), the
// attention rows (rows x 32,768), the grouped projection's rows (rows x 8192), the output rows
// (rows x 5120), the indexer's selections (rows x 512; empty on a layer that reads no compressed
// rows), the compressed rows of the layer's group that the piece's last row sees (in the cache
// form; empty on a layer that reads none) and the window stage as the attention read it (1152
// rows of the cache form, position p in row p mod 1152).
struct AttnBatchCapture {
  int32_t layer = 0;
  int64_t start = 0;
  int32_t rows = 0;
  std::vector<float> x, latent, q, attn, grouped, out;
  std::vector<int32_t> sel;
  std::vector<uint8_t> cmp, stage;
};

// With a store, every piece a batched attention attends appends a capture, waiting for its
// stream; null (the default) captures nothing and waits for nothing.
void attn_batch_capture(std::vector<AttnBatchCapture>* store);

}  // namespace trevik::models::deepseek41
