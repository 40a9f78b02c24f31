// The serve engine's pictures: each slot's picture spans and the row block of the image
// position table they hold, the in-engine image encoder behind a small interface (tests put a
// double in its place), and the hand-back of the expert-cache slots the encoder borrowed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "models/qwen4exp/serve/engine/prompt_loan.h"
#include "models/qwen4exp/serve/image_positions.h"

namespace trevik::core {
class ExpertSource;
}
namespace trevik::vision {
struct GpuEncoder;
}

namespace trevik::models::qwen4exp::serve {

// The spans a conversation keeps at most.
inline constexpr size_t kMostSlotSpans = 256;

// One slot's pictures: its row block of the image position table (0: none of its own), the
// position base its windows and reads take (the block's first entry, or without a block the
// shift its grid spans give the text after them), and its spans in position order.
struct SlotImages {
  int32_t block = 0;
  int32_t base = 0;
  std::vector<ImageSpan> spans;
};

// The image encoder the engine lends cache slots to.
class PictureEncoder {
 public:
  virtual ~PictureEncoder() = default;
  // The device bytes a picture of up to `tokens` tokens borrows.
  virtual uint64_t region_bytes(int64_t tokens) = 0;
  // Stages the weights into the lent region for pictures of up to `tokens` tokens.
  virtual bool stage(void* region, uint64_t bytes, int64_t tokens, std::string& error) = 0;
  virtual void release_region() = 0;
  // Appends the embedding rows of one picture given as patch rows of a packed size.
  virtual bool encode(const std::vector<float>& patches, uint64_t packed_size, std::vector<float>& out) = 0;
  virtual std::string last_error() = 0;
};
// The GPU encoder the start loaded (null: none).
std::unique_ptr<PictureEncoder> gpu_picture_encoder(vision::GpuEncoder* encoder);

// The tokens the encoder is staged for, for a picture of that size: (height / 16) x (width / 16)
// / 4, at least 1.
int64_t picture_tokens(int32_t width, int32_t height);

// The encoder's lent slots back into the card's cache: each entry's host copy is queued into its
// slot, then the copies are waited for. An entry goes back into the residency table and the
// cache's map only once its copy landed; a missing host copy or a failed copy stops the walk and
// every entry whose copy did not land stays lent, for the next call. False with the text then.
bool refill_lent(PromptCard& card, core::ExpertSource& source, const std::function<int64_t(int64_t layer)>& blob_bytes,
                 std::vector<int32_t>& table, int64_t experts, std::string& error);

}  // namespace trevik::models::qwen4exp::serve
