// Pictures in the serve engine: the slots' spans and their row blocks of the image position
// table, a picture's embedding rows read into a slot, and the image encoder that borrows the top
// slots of the main card's expert cache while it encodes.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/expert_cache.h"
#include "core/expert_source.h"
#include "core/file_expert_source.h"
#include "core/peer_experts.h"
#include "kernels/dense/rope.h"
#include "models/qwen4exp/geometry.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"
#include "vision/gpu_encoder.h"
#include "vision/input/picture.h"

namespace trevik::models::qwen4exp::serve {

namespace {

// Gives each slot's pictures their own position rows and puts their embedding rows into the slot's
// state, and produces those rows with an encoder that runs in borrowed expert-cache slots.
// encode_images decodes, resizes and encodes one picture; encode takes the loan through
// encoder_loan first, and the loan stays out afterwards until encoder_return refills the slots.
// prefill_embeddings then records the picture's span through set_image_rows, which writes the
// slot's block on the host and on each card, and reads the rows like a prompt. The slot's spans,
// block and base change only after the uploads succeed, and the base must be published whenever it
// changes.
class GpuPictureEncoder final : public PictureEncoder {
 public:
  explicit GpuPictureEncoder(vision::GpuEncoder* e) : e_(e) {}
  uint64_t region_bytes(int64_t tokens) override {
    // The count is capped at 2^30 before the cast, so a huge 64-bit value cannot wrap to a
    // negative int.
    return vision::gpu_encoder_region_bytes(e_, static_cast<int>(std::min<int64_t>(tokens, 1 << 30)));
  }
  bool stage(void* region, uint64_t bytes, int64_t tokens, std::string& error) override {
    return vision::gpu_encoder_stage(e_, region, bytes, static_cast<int>(std::min<int64_t>(tokens, 1 << 30)), error);
  }
  void release_region() override { vision::gpu_encoder_release_region(e_); }
  bool encode(const std::vector<float>& patches, uint64_t packed_size, std::vector<float>& out) override {
    return vision::gpu_encoder_encode(e_, patches, packed_size, out);
  }
  std::string last_error() override { return vision::gpu_encoder_last_error(e_); }

 private:
  // Borrowed: nothing in this wrapper frees it, so the encoder must outlive the wrapper.
  vision::GpuEncoder* e_;
};

// Gives the text only and leaves the thread's CUDA error state alone; callers clear that with
// cudaGetLastError.
std::string picture_cuda_text(cudaError_t e) { return cudaGetErrorString(e); }

}  // namespace

std::unique_ptr<PictureEncoder> gpu_picture_encoder(vision::GpuEncoder* encoder) {
  if (encoder == nullptr) return nullptr;
  return std::make_unique<GpuPictureEncoder>(encoder);
}

int64_t picture_tokens(int32_t width, int32_t height) {
  // Each side is divided before the product, so a remainder under 16 pixels is dropped. 640 x 480
  // gives 30 * 40 / 4 = 300; 16 x 16 gives 1 / 4 = 0, which the next line raises to 1.
  const int64_t t = static_cast<int64_t>(height / 16) * static_cast<int64_t>(width / 16) / 4;
  return std::max<int64_t>(t, 1);
}

// Works in two phases, queue then publish. With three entries where the second has no host copy,
// one copy is queued and awaited, the first entry returns to the table, and the other two stay in
// card.lent with the result false. Nothing lent, or no cache, counts as success.
bool refill_lent(PromptCard& card, core::ExpertSource& source, const std::function<int64_t(int64_t layer)>& blob_bytes,
                 std::vector<int32_t>& table, int64_t experts, std::string& error) {
  if (card.lent.empty() || card.cache == nullptr || experts < 1) return true;
  size_t queued = 0;
  std::string why;
  for (const LentEntry& e : card.lent) {
    // The index is flat, layer * experts + expert: with 64 experts, index 131 is expert 3 of layer
    // 2.
    const int64_t layer = e.index / experts, expert = e.index % experts;
    const void* host = source.blob(layer, expert);
    if (host == nullptr) {
      why = "expert " + std::to_string(expert) + " of layer " + std::to_string(layer) + " has no host copy";
      break;
    }
    if (!card.cache->fill_slot_queued(e.slot, host, why, blob_bytes ? blob_bytes(layer) : 0)) break;
    ++queued;
  }
  std::string waited;
  // Reached after an early break too, because the copies queued before it still have to be awaited
  // before their entries can be published.
  if (!card.cache->sync_queued(waited)) {
    // Which copies landed is not known: every entry stays lent.
    error = why.empty() ? waited : why;
    return false;
  }
  // The walk queues in list order and stops at the first failure, so the landed copies are exactly
  // the first `queued` entries; the erase below relies on that.
  for (size_t i = 0; i < queued; ++i) set_residency(table, card.cache, experts, card.lent[i].index, card.lent[i].slot);
  card.lent.erase(card.lent.begin(), card.lent.begin() + static_cast<std::ptrdiff_t>(queued));
  if (!card.lent.empty()) {
    error = why;
    return false;
  }
  return true;
}

bool QfnEngine::image_input() const {
  return refs.image_positions != nullptr && !refs.image_positions->empty();
}

// The entries of one block. prefill_embeddings stops pictures at max_context, so a block reaches
// 64 entries past the last position a picture can take.
int64_t QfnEngine::image_entries() const { return opts.max_context + 64; }

int32_t QfnEngine::image_blocks() const {
  if (!image_input()) return 0;
  // An entry is three int32 values. With max_context 4096 a block is 4160 entries or 12480 values,
  // so a table of 49920 values holds 4 blocks; a partial block at the end is not counted.
  const int64_t per_block = image_entries() * 3;
  return static_cast<int32_t>(static_cast<int64_t>(refs.image_positions->size()) / per_block);
}

// Grows the list on demand, which may move it: a reference from an earlier call is good only until
// a call that needs more slots. A negative slot lands on slot 0, so callers for whom that would be
// wrong test the sign first.
SlotImages& QfnEngine::images_of(int32_t slot) {
  const size_t want = static_cast<size_t>(std::max<int64_t>({total_slots(), static_cast<int64_t>(slot) + 1, 1}));
  if (slot_images.size() < want) slot_images.resize(want);
  return slot_images[static_cast<size_t>(std::max(slot, 0))];
}

// Two outcomes: with own_rows and at least one span the slot holds a block written for its spans;
// otherwise it gives its block up and keeps just a shift as its base. On false the slot's spans,
// block and base are unchanged.
bool QfnEngine::set_image_rows(int32_t slot, const std::vector<ImageSpan>& spans, bool own_rows, std::string& error) {
  if (slot < 0) {
    error = "qwen4exp: no slot " + std::to_string(slot);
    return false;
  }
  const int64_t entries = image_entries();
  if (const std::string why = image_spans_error(spans, entries); !why.empty()) {
    error = why;
    return false;
  }
  SlotImages& mine = images_of(slot);
  if (own_rows && !spans.empty()) {
    if (!image_input()) {
      error = "qwen4exp: started without image input";
      return false;
    }
    const int32_t blocks = image_blocks();
    // A slot that already has a valid block rewrites it in place, so adding a picture to a
    // conversation takes no further block.
    int32_t b = mine.block;
    if (b <= 0 || b >= blocks) {
      std::vector<char> used(static_cast<size_t>(std::max(blocks, 1)), 0);
      // Block 0 is never handed out: it is the part of the table that slots without a block share,
      // and 0 also means "none" in SlotImages. A table of 4 blocks therefore serves 3 slots with
      // pictures.
      used[0] = 1;
      for (const SlotImages& other : slot_images)
        if (other.block > 0 && other.block < blocks) used[static_cast<size_t>(other.block)] = 1;
      b = 0;
      for (int32_t i = 1; i < blocks && b == 0; ++i)
        if (!used[static_cast<size_t>(i)]) b = i;
      if (b == 0) {
        error = "no free rows of the image position table: " + std::to_string(std::max(blocks - 1, 0)) +
                " slots read pictures";
        return false;
      }
    }
    // The base is stored as an int32 entry index, so the product is checked in 64 bits before the
    // narrowing below.
    if (entries * b > std::numeric_limits<int32_t>::max()) {
      error = "image positions: a span outside the table";
      return false;
    }
    const std::vector<std::array<int32_t, 3>> block = image_block(spans, entries);
    std::vector<int32_t>& host = *refs.image_positions;
    // Offsets into the table count int32 values, not entries: block 2 of 4160 entries starts at
    // entry 8320, value 24960.
    const size_t at = static_cast<size_t>(entries * b * 3), count = static_cast<size_t>(entries * 3);
    // The old content is kept so that a failed wait or upload can put the host table back, and the
    // cards with it.
    const std::vector<int32_t> before(host.begin() + static_cast<std::ptrdiff_t>(at),
                                      host.begin() + static_cast<std::ptrdiff_t>(at + count));
    for (size_t j = 0; j < block.size(); ++j)
      for (size_t k = 0; k < 3; ++k) host[at + j * 3 + k] = block[j][k];
    // No window on any card may still read the block while it is written.
    std::vector<int32_t> cards{main_device};
    for (const StageRefs& st : refs.split_stages) cards.push_back(st.device);
    for (const int32_t card : cards) {
      core::DeviceScope scope(card);
      if (const cudaError_t e = cudaDeviceSynchronize(); e != cudaSuccess) {
        cudaGetLastError();
        std::copy(before.begin(), before.end(), host.begin() + static_cast<std::ptrdiff_t>(at));
        error = "image positions: " + picture_cuda_text(e);
        return false;
      }
    }
    if (!upload_image_block(host.data() + at, at, count)) {
      // The block as it was on every card, so no card reads rows another does not.
      upload_image_block(before.data(), at, count);
      std::copy(before.begin(), before.end(), host.begin() + static_cast<std::ptrdiff_t>(at));
      error = "the image position upload failed";
      return false;
    }
    // Recorded only now that every card has the rows; an earlier return leaves the slot on its
    // former base.
    mine.spans = spans;
    mine.block = b;
    mine.base = static_cast<int32_t>(entries * b);
    publish_position_base(slot);
    return true;
  }
  const int64_t shift = image_position_shift(spans);
  if (shift < std::numeric_limits<int32_t>::min() || shift > std::numeric_limits<int32_t>::max()) {
    error = "image positions: a span outside the table";
    return false;
  }
  mine.spans = spans;
  // Block 0 frees the slot's former block for others, since the search above looks only at the
  // `block` fields.
  mine.block = 0;
  mine.base = static_cast<int32_t>(shift);
  publish_position_base(slot);
  return true;
}

// Goes on to the remaining cards after a failure instead of stopping, so the rollback call tries
// each card as well. `at` and `count` are in int32 values.
bool QfnEngine::upload_image_block(const int32_t* from, size_t at, size_t count) {
  bool ok = true;
  {
    core::DeviceScope scope(main_device);
    if (refs.image_positions_dev == nullptr ||
        cudaMemcpy(static_cast<int32_t*>(refs.image_positions_dev) + at, from, count * sizeof(int32_t),
                   cudaMemcpyHostToDevice) != cudaSuccess) {
      cudaGetLastError();
      ok = false;
    }
  }
  // Each further card of a layer split reads the table from its own memory.
  for (const StageRefs& st : refs.split_stages) {
    core::DeviceScope scope(st.device);
    if (st.image_positions == nullptr ||
        cudaMemcpy(st.image_positions + at, from, count * sizeof(int32_t), cudaMemcpyHostToDevice) != cudaSuccess) {
      cudaGetLastError();
      ok = false;
    }
  }
  return ok;
}

// The main verify state and, when there is one, the MTP side keep their own copy of the base, so
// both are told here. Without image input the base is 0.
void QfnEngine::publish_position_base(int32_t slot) {
  if (slot < 0) return;
  const int32_t base = image_input() ? images_of(slot).base : 0;
  verify.set_slot_position_base(slot, base);
  if (refs.mtp != nullptr) refs.mtp->set_position_base(mtp_store(slot), base);
}

// Points the kernels on each card at the slot's first entry, three values per entry: base 8320
// moves the pointer by 24960. A null table stays null, as an offset added to it would look like a
// valid pointer. reset_image_positions undoes this by binding the table's start again.
void QfnEngine::bind_image_positions(int32_t slot) {
  core::DeviceScope scope(main_device);
  const int64_t base = image_input() && slot >= 0 ? images_of(slot).base : 0;
  auto* table = static_cast<const int32_t*>(refs.image_positions_dev);
  kernels::set_image_positions(table != nullptr ? table + base * 3 : nullptr);
  for (const StageRefs& st : refs.split_stages) {
    core::DeviceScope on(st.device);
    kernels::set_image_positions(st.image_positions != nullptr ? st.image_positions + base * 3 : nullptr);
  }
}

void QfnEngine::reset_image_positions() {
  core::DeviceScope scope(main_device);
  kernels::set_image_positions(static_cast<const int32_t*>(refs.image_positions_dev));
  for (const StageRefs& st : refs.split_stages) {
    core::DeviceScope on(st.device);
    kernels::set_image_positions(st.image_positions);
  }
}

std::vector<ImageSpan> QfnEngine::spans_before(int32_t slot, int64_t position) {
  std::vector<ImageSpan> out;
  if (slot < 0) return out;
  for (const ImageSpan& s : images_of(slot).spans) {
    // Stopping at the first late span relies on the spans being in position order. Only a span's
    // start is tested, so one that begins before the position and runs past it is included.
    if (s.first >= position || out.size() >= kMostSlotSpans) break;
    out.push_back(s);
  }
  return out;
}

// Places n rows at positions start to start + n - 1. The span and its position rows are set before
// the read, which needs them, and are rolled back if the read fails. `rows` must stay valid for
// the whole call, because only pointers into it are handed on.
model::Result QfnEngine::prefill_embeddings(int32_t slot, const float* rows, int32_t n, int64_t start,
                                            model::ImageGrid grid) {
  // 1.
  if (!image_input()) return {model::Result::kRefused, "qwen4exp: started without --vision"};
  if (n <= 0) return {};
  if (start < 0 || start + n > opts.max_context)
    return {model::Result::kFailed, "qwen4exp: the picture passes the context"};
  if (rows == nullptr) return {model::Result::kFailed, "qwen4exp: a picture without its rows"};
  // Picture rows always take the prompt reader; over a layer split only the stage chain's
  // readers hold every layer, each reading into the slot's state on its card. A split whose
  // stages have no reader for the slot would read layers its card has no weights for: refused
  // before the slot changes.
  if (refs.split && !chain_readable(slot))
    return {model::Result::kRefused, "qwen4exp: pictures are not read over this layer split: its stages have no "
                                     "prompt reader for slot " + std::to_string(slot)};
  std::string error;
  // 2.
  if (start == 0 && !zero_slot(slot, error)) return {model::Result::kFailed, error};
  // 3. The spans before the picture stay; those at or after it go.
  SlotImages& mine = images_of(slot);
  // Copied before anything changes, as both the base of the new list and the state to return to on
  // failure.
  std::vector<ImageSpan> kept;
  for (const ImageSpan& s : mine.spans)
    if (s.first < start) kept.push_back(s);
  const bool had_block = mine.block > 0;
  if (kept.size() >= kMostSlotSpans)
    return {model::Result::kNoFit, "the conversation holds " + std::to_string(kMostSlotSpans) + " pictures already"};
  // 4.
  std::vector<ImageSpan> spans = kept;
  spans.push_back({static_cast<int32_t>(start), n, grid.cols, grid.rows});
  if (!set_image_rows(slot, spans, true, error)) return {model::Result::kNoFit, error};
  // 5.
  const size_t width = static_cast<size_t>(refs.shape.hidden);
  if (embeds.size() < static_cast<size_t>(start + n)) embeds.resize(static_cast<size_t>(start + n), nullptr);
  // One pointer per position, each a row of `width` floats. With start 100 and width 2048,
  // position 102 points at rows + 4096.
  for (int32_t i = 0; i < n; ++i) embeds[static_cast<size_t>(start + i)] = rows + static_cast<size_t>(i) * width;
  // 6.
  const std::vector<int32_t> ids(static_cast<size_t>(start + n + 1), static_cast<int32_t>(opts.image_pad_id));
  model::PrefillRequest request;
  request.ids = ids.data() + start;
  request.count = n;
  request.start = start;
  request.remaining = n + 1;
  request.last_row = n;
  request.more = true;
  // 7.
  embed_rows_reading = true;
  embed_row_ptrs = &embeds;
  const bool ok = slot_read(slot, request, error, nullptr);
  // Cleared before the result is looked at, so a failed read cannot leave later text reads taking
  // picture rows.
  embed_rows_reading = false;
  embed_row_ptrs = nullptr;
  // The rows are the caller's: no later read takes them.
  for (int32_t i = 0; i < n; ++i) embeds[static_cast<size_t>(start + i)] = nullptr;
  if (ok) return {};
  // 8. The slot's spans as they were.
  std::string undo;
  // If the slot had no block before, passing false releases the one just taken; if it had one,
  // that block is rewritten for the kept spans. Spans at or after start are not in `kept` and stay
  // dropped.
  if (!set_image_rows(slot, kept, had_block, undo)) error += "; restoring image state failed: " + undo;
  return {model::Result::kFailed, error};
}

// Borrows one contiguous run of slots at the top of the cache and stages the encoder in it. On
// success the loan stays out, so later pictures of the same size or smaller reuse it.
bool QfnEngine::encoder_loan(int64_t tokens, std::string& error) {
  if (!opts.vision) {
    error = "this engine was started without --vision";
    return false;
  }
  if (!encoder && refs.image_encoder != nullptr) encoder = gpu_picture_encoder(refs.image_encoder);
  if (prompt_cards.size() != 1 || prompt_cards.front().lent_first < 0 || refs.split ||
      prompt_cards.front().cache == nullptr || refs.vram_slot_of == nullptr || !encoder) {
    error = "the in-engine image encoder needs one GPU's expert cache with a prompt lend region";
    return false;
  }
  // A loan staged for 300 tokens also serves a picture of 200; one of 400 has to hand it back and
  // borrow a larger region.
  if (encoder_tokens >= tokens) return true;
  if (encoder_tokens > 0) encoder_return();
  // The loan overwrites slots that running work may be reading, so the pending window, the peers'
  // swaps and the main card's queue are finished before any slot is marked.
  if (!commit_windows(error)) return false;
  for (core::PeerExperts* p : peer_cards()) p->finish_swaps(true);
  {
    core::DeviceScope scope(main_device);
    if (const cudaError_t e = cudaDeviceSynchronize(); e != cudaSuccess) {
      cudaGetLastError();
      error = "device: " + picture_cuda_text(e);
      return false;
    }
  }
  PromptCard& card = prompt_cards.front();
  // Also catches an encoder_return just above whose refill failed: those entries are still in the
  // list, and a new loan must not be mixed with them.
  if (!card.lent.empty()) {
    error = "a prompt's loan is still out";
    return false;
  }
  core::ExpertCache& cache = *card.cache;
  std::vector<int32_t>& table = *refs.vram_slot_of;
  const int64_t experts = std::max<int64_t>(refs.shape.experts, 1);
  // 1.
  const uint64_t bytes = encoder->region_bytes(tokens);
  const int64_t e = cache.top_slots_for_bytes(static_cast<int64_t>(std::min<uint64_t>(bytes, std::numeric_limits<int64_t>::max())));
  // 2. Slots whose experts have no RAM copy to be read from meanwhile are not lent below the
  // highest of them.
  const int64_t slots = cache_slots(cache);
  int64_t f = 0;
  // Without a file source that has its complement, no cached expert counts as having a RAM copy,
  // and f ends one past the highest occupied slot.
  const core::FileExpertSource* fs = file_source != nullptr && file_source->complement_exists ? file_source : nullptr;
  for (size_t i = 0; i < table.size(); ++i) {
    const int32_t slot = table[i];
    if (slot < 0 || slot >= slots) continue;
    const int64_t layer = static_cast<int64_t>(i) / experts, expert = static_cast<int64_t>(i) % experts;
    if (fs != nullptr && fs->is_resident(layer, expert)) continue;
    f = std::max<int64_t>(f, slot + 1);
  }
  // The prompt's lend region counts even where f lies above its start; below it, slots count only
  // down to f. With 1000 slots and lent_first 900, f = 700 makes 300 lendable and f = 950 makes
  // 100.
  const int64_t lendable = slots - std::min<int64_t>(card.lent_first, f);
  // 3.
  if (e < 1 || lendable < e) {
    error = "the image needs " + std::to_string(e) + " expert-cache slots and " + std::to_string(lendable) +
            " can be lent";
    return false;
  }
  // 4.
  const int64_t l = slots - e;
  // The table must stop naming these slots before the encoder writes over them, so the loan is
  // marked and published ahead of stage().
  if (mark_loan(card, static_cast<int32_t>(l), table, experts) && !publish_residency(error)) {
    encoder_return();
    return false;
  }
  // 5.
  core::DeviceScope scope(card.device >= 0 ? card.device : main_device);
  std::string why;
  if (!encoder->stage(cache.slot_ptr(l), static_cast<uint64_t>(lent_bytes(cache, l, cache.slot_bytes)), tokens, why)) {
    error = !why.empty() ? why : encoder->last_error();
    if (error.empty()) error = "the encoder could not be placed";
    // encoder_tokens is still 0 here, so this refills the slots without asking the encoder to
    // release a region.
    encoder_return();
    return false;
  }
  encoder_tokens = tokens;
  return true;
}

// Leaves the loan out on success and on failure alike; giving the slots back is a separate
// encoder_return.
bool QfnEngine::encode(const std::vector<float>& patches, int32_t width, int32_t height, std::vector<float>& out,
                       std::string& error) {
  if (!encoder_loan(picture_tokens(width, height), error)) return false;
  core::DeviceScope scope(main_device);
  if (!encoder->encode(patches, vision::pack_size(width, height), out)) {
    error = "the vision encoder failed: " + encoder->last_error();
    return false;
  }
  return true;
}

// Can be called with no loan out, when it changes nothing on the card. After a failed refill the
// remaining entries stay lent, and a later call takes up just those.
void QfnEngine::encoder_return() {
  if (prompt_cards.empty()) return;
  // The encoder lets go of the region before the refill writes experts over its weights.
  if (encoder_tokens > 0 && encoder) encoder->release_region();
  encoder_tokens = 0;
  PromptCard& card = prompt_cards.front();
  if (card.lent.empty()) return;
  if (refs.expert_source == nullptr || refs.vram_slot_of == nullptr) {
    platform::log_error(kServeTag, "image encoder: refilling the expert cache failed: %s", "no expert source");
    return;
  }
  core::DeviceScope scope(card.device >= 0 ? card.device : main_device);
  std::string why;
  const bool refilled =
      refill_lent(card, *refs.expert_source, [this](int64_t layer) { return layer_blob_bytes(layer); },
                  *refs.vram_slot_of, std::max<int64_t>(refs.shape.experts, 1), why);
  std::string published;
  if (!refilled) {
    platform::log_error(kServeTag, "image encoder: refilling the expert cache failed: %s", why.c_str());
    // The entries whose copies landed are back in the table: the windows see them.
    if (!publish_residency(published)) platform::log_warning(kServeTag, "%s", published.c_str());
    return;
  }
  // The loan's bookkeeping is reset only once every slot is refilled; the failure path above
  // returns with it intact.
  card.lent_now = -1;
  card.loan_chunk = 0;
  if (!card.laid_own) card.laid_chunk = card.laid_ring = 0;
  if (!publish_residency(published)) platform::log_warning(kServeTag, "%s", published.c_str());
}

// Turns one encoded picture file into embedding rows: load, resize to the target size, cut into
// patch rows, encode. Rows are appended, so a caller can gather several pictures in one vector,
// while `rows` and `grid` describe this picture alone. The vector is touched only after every
// check has passed.
model::Result QfnEngine::encode_images(const model::ImageBatch& images) {
  if (!opts.vision) return {model::Result::kRefused, "qwen4exp: started without --vision"};
  if (images.embeddings == nullptr)
    return {model::Result::kFailed, "qwen4exp: an image request without an embeddings vector"};
  std::string why;
  vision::RgbImage picture;
  if (!vision::load_image(images.bytes, images.size, picture, why, vision::kPictureMaxPixels))
    return {model::Result::kFailed, why};
  vision::PatchConfig config;
  config.patch_size = 16;
  config.merge_size = 2;
  config.min_tokens = 64;
  // These bounds are in merged tokens of 32 x 32 pixels, a 16-pixel patch merged 2 by 2.
  config.max_tokens = native_geometry() == 2 ? 16384 : 4096;
  const vision::PackedSize size = vision::image_target_size(picture.width, picture.height, config);
  if (size == 0) return {model::Result::kFailed, "qwen4exp: a picture without pixels"};
  std::vector<float> planar, patches;
  vision::image_to_planar(vision::resize_image_packed(picture, size), planar);
  picture.rgb = {};
  vision::image_to_patch_rows(planar.data(), size, config, patches);
  planar = {};
  const int32_t width = vision::packed_width(size), height = vision::packed_height(size);
  std::vector<float> rows;
  if (!encode(patches, width, height, rows, why)) return {model::Result::kFailed, why};
  const size_t n_embd = static_cast<size_t>(std::max<int64_t>(refs.shape.hidden, 1));
  // A remainder would shift every later row in the caller's vector, so the batch is refused whole.
  // The width is at least 1, which keeps the modulo defined.
  if (rows.empty() || rows.size() % n_embd != 0)
    return {model::Result::kFailed, "qwen4exp: the encoder's rows are not the model's width"};
  images.embeddings->insert(images.embeddings->end(), rows.begin(), rows.end());
  if (images.rows != nullptr) *images.rows = static_cast<int32_t>(rows.size() / n_embd);
  // One cell per merged token: 640 x 480 gives 20 columns and 15 rows, 300 cells, the same count
  // picture_tokens stages for.
  if (images.grid != nullptr) *images.grid = model::ImageGrid{width / 32, height / 32};
  return {};
}

}  // namespace trevik::models::qwen4exp::serve
