/*
 * Sizes the caches of an ernie55 model, works out what pack tensors take on a card, answers
 * lookups into the loaded weights and releases them at the end. The sizing functions are plain
 * arithmetic over the config, and auto_drafter_experts sets their sum against the free memory of
 * one card. ErnieModel owns the tensors, tiers and drafter, and its destructor frees them in a
 * fixed order under a DeviceScope for the card concerned. finish_load fills whichever tiers
 * already exist by then.
 */
#include "models/ernie55/model.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "kernels/cpu/expert_pool.h"
#include "pack/tensor_bytes.h"
#include "platform/file.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/gpu_shares.h"
#include "platform/log.h"

namespace trevik::models::ernie55 {

namespace {

constexpr const char* kTag = "trevik ernie55";
constexpr uint64_t kGiB = 1073741824ull;

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

int count_mla_layers(const std::vector<int32_t>& ratios) {
  return static_cast<int>(std::count_if(ratios.begin(), ratios.end(), [](int32_t r) { return r <= 0; }));
}

bool is_mla_layer(const ErnieConfig& cfg, int layer) {
  return layer >= 0 && static_cast<size_t>(layer) < cfg.compress_ratios.size() &&
         cfg.compress_ratios[static_cast<size_t>(layer)] < 1;
}

int first_ratio(const ErnieConfig& cfg) {
  if (cfg.compress_ratios.empty()) return 128;
  return std::max(cfg.compress_ratios[0], 1);
}

namespace {

// Bytes of one position in an MLA layer's cache. With fp16, an indexer key of 128, a rank of 512
// and 64 rotary dimensions give 2 x 128 + 2 x 576 = 1,408; without it the size is fixed and the
// dimensions are ignored.
int64_t mla_row_bytes(bool fp16, int indexer_key_length, int kv_lora_rank, int qk_rope) {
  return fp16 ? 2 * int64_t{indexer_key_length} + 2 * (int64_t{kv_lora_rank} + qk_rope) : 724;
}
int64_t hca_row_bytes(bool fp16, int key_length) { return fp16 ? 2 * int64_t{key_length} : 608; }
// A context of 100,000 counts 32,768 rows for a single session but 4,096 for each of two or more.
int64_t full_rows(int64_t context, int sessions) { return std::min<int64_t>(context, sessions >= 2 ? 4096 : 32768); }

}  // namespace

// A context out of range leaves context and kv_bytes at 0. A cache that is too large also sets
// error, but keeps both numbers, so callers must test error and not the sizes.
ContextCheck check_context(int64_t want, int64_t n_ctx_train, uint64_t free_per_session, int hca_layers,
                           int mla_layers, int ratio, int key_length, int mla_kv_lora_rank, int mla_qk_rope_dim,
                           int indexer_key_length, bool fp16, int sessions) {
  ContextCheck out;
  if (want < 1024 || want > n_ctx_train) {
    out.error = "--max-context " + std::to_string(want) + " out of range [1024, " + std::to_string(n_ctx_train) + "]";
    return out;
  }
  out.context = want;
  const int64_t r = std::max(ratio, 1);
  // HCA layers store one row per `ratio` positions plus two spare: 8,192 positions at ratio 128
  // make 66 rows.
  out.kv_bytes = mla_row_bytes(fp16, indexer_key_length, mla_kv_lora_rank, mla_qk_rope_dim) *
                     full_rows(want, sessions) * mla_layers +
                 hca_row_bytes(fp16, key_length) * (want / r + 2) * hca_layers;
  // Zero free bytes means unknown and skips the test. With 8 GiB free, a cache above 4 GiB is
  // refused.
  if (free_per_session != 0 && free_per_session / 2 < static_cast<uint64_t>(out.kv_bytes))
    out.error = "--max-context " + std::to_string(want) + " needs " + std::to_string(out.kv_bytes >> 20) +
                " MiB startup KV cache, more than half of " + std::to_string(free_per_session >> 20) +
                " MiB free VRAM";
  return out;
}

int64_t layer_kv_bytes(bool mla, const ErnieConfig& cfg, bool fp16, int64_t context, int sessions) {
  if (mla)
    return mla_row_bytes(fp16, cfg.indexer_key_length, cfg.mla_kv_lora_rank, cfg.mla_qk_rope_dim) *
           full_rows(context, sessions);
  const int64_t ratio = first_ratio(cfg);
  // Unlike check_context, this adds the sliding window (at least 256 rows) and a buffer of ratio x
  // key_length x 8 bytes, 524,288 for ratio 128 and key length 512.
  return hca_row_bytes(fp16, cfg.key_length) * (context / ratio + std::max(cfg.sliding_window, 256) + 2) +
         ratio * cfg.key_length * 8;
}

int auto_drafter_experts(const ErnieModel& model, const model::LoadRequest& request) {
  const int sessions = std::max(request.slots, 1);
  const int64_t context = request.max_context < 1 ? 8192 : request.max_context;
  const bool split = model.split_cut > 0;
  // When the model is split and diag_same is off, only the layers from the cut on are charged to
  // the card queried below.
  const int first = split && !model.gpus.diag_same ? model.split_cut : 0;
  uint64_t need = kGiB;
  for (int l = first; l < model.cfg.block_count; ++l)
    need += static_cast<uint64_t>(sessions) *
            static_cast<uint64_t>(layer_kv_bytes(is_mla_layer(model.cfg, l), model.cfg, model.kv_fp16, context, sessions));
  size_t free = 0, total = 0;
  {
    core::DeviceScope scope(split && model.second_device >= 0 ? model.second_device : model.main_device);
    // A failed query counts as no free memory, which ends in 0 experts.
    if (core::cuda_mem_get_info(free, total) != 0) free = 0;
  }
  // Compared before subtracting, because the unsigned difference would wrap to a huge spare. 50
  // GiB spare gives 64 experts, 19 GiB gives none.
  const uint64_t spare = free > need ? free - need : 0;
  const int experts = spare >= 72 * kGiB ? 96 : spare >= 48 * kGiB ? 64 : spare >= 20 * kGiB ? 32 : 0;
  platform::log_info(kTag, "dspark: auto gpu-cache %d experts/stage (%.1f GiB free after caches)", experts,
                     static_cast<double>(spare) / static_cast<double>(kGiB));
  return experts;
}

uint64_t tensor_card_bytes(const std::string& name, const PackTensor& t) {
  // One 34-byte block replaces 32 values, so a 1,024 x 1,000 output matrix takes 1,088,000 bytes.
  // The first dimension must divide by 32 to fill whole blocks.
  if (name == "output.weight" && t.type == 30 && t.shape.size() == 2 && t.shape[0] % 32 == 0)
    return t.shape[0] * t.shape[1] / 32 * 34;
  if (t.type == 0 && name.size() >= 20 && ends_with(name, "ffn_gate_inp.weight")) return t.bytes / 2;
  return t.bytes;
}

// Returns false for a failed read alone. An unusable descriptor or size returns true with
// bf16_exact false, so the caller has to look at both.
bool read_f_tensor(int fd, uint64_t offset, uint64_t bytes, bool& bf16_exact, std::string& error) {
  bf16_exact = false;
  if (fd < 0 || bytes == 0 || bytes % 4 != 0) return true;
  constexpr uint64_t kChunk = 262144;
  std::vector<uint8_t> buffer(kChunk);
  for (uint64_t done = 0; done < bytes;) {
    const uint64_t n = std::min(kChunk, bytes - done);
    if (!platform::file_read_exact_at(fd, buffer.data(), n, offset + done)) {
      error = "failed to read F32 tensor while verifying BF16 representation";
      return false;
    }
    for (uint64_t i = 0; i < n; i += 4) {
      uint32_t v = 0;
      std::memcpy(&v, buffer.data() + i, 4);
      // BF16 is the upper half of an F32, so a value is exact when its low 16 bits are zero: 1.5
      // (0x3FC00000) passes, 0.1 (0x3DCCCCCD) does not. The first inexact value ends the scan.
      if ((v & 0xFFFFu) != 0) return true;
    }
    done += n;
  }
  bf16_exact = true;
  return true;
}

const std::vector<float>& ernie55_layer_weights() {
  static const std::vector<float> weights = {
      1.282f, 1.164f, 1.174f, 1.096f, 1.296f, 1.169f, 1.105f, 1.098f, 1.078f, 0.953f, 1.201f, 0.98f,  0.942f, 0.807f,
      0.918f, 0.968f, 1.222f, 0.972f, 1.016f, 0.885f, 0.99f,  0.93f,  1.121f, 0.999f, 1.104f, 0.971f, 1.064f, 0.892f,
      1.095f, 0.888f, 0.88f,  0.815f, 0.845f, 0.795f, 0.851f, 0.749f, 0.909f, 0.754f, 0.934f, 0.78f,  0.985f, 1.321f};
  return weights;
}

// ---- the model ------------------------------------------------------------------

ErnieModel::~ErnieModel() {
  // The drafter first: its streams finish before the main weights it reads are freed.
  dspark.reset();
  for (auto& [name, t] : tensors) {
    core::DeviceScope scope(t.card);
    cudaFree(t.data);
  }
  tensors.clear();
  for (int c = 0; c < 2; ++c) {
    CardTier& entry = tiers[c];
    core::DeviceScope scope(c == 1 && second_device >= 0 ? second_device : main_device);
    // The hooks go before the tier they present, so they are never left without it.
    entry.hooks.reset();
    entry.tier.reset();
    if (entry.h_x != nullptr) cudaFreeHost(entry.h_x);
    if (entry.h_rows != nullptr) cudaFreeHost(entry.h_rows);
    entry.h_x = entry.h_rows = nullptr;
  }
  if (pack_fd >= 0) platform::file_close(pack_fd);
  pack_fd = -1;
  embd_map.reset();
}

model::Result ErnieModel::finish_load(const model::LoadRequest& /*request*/, model::SessionList& /*sessions*/) {
  for (int c = 0; c < 2; ++c) {
    if (!tiers[c].tier) continue;
    core::DeviceScope scope(c == 1 && second_device >= 0 ? second_device : main_device);
    std::string error;
    if (!tiers[c].tier->load_experts(error)) return {2, "ernie55: " + error};
  }
  return {};
}

// A layer split has no peer hooks; otherwise the result is still null while card 0 has no tier.
model::PeerHooks* ErnieModel::peer_hooks() {
  if (split_cut > 0) return nullptr;
  return tiers[0].hooks.get();
}

std::string ErnieModel::card_text(int32_t card) {
  if (card < 0) return {};
  // The qualifier is needed: the int32_t overload hides the base one, and an unqualified call
  // would convert back and recurse.
  if (split_cut > 0) return SplitHooks::card_text(static_cast<size_t>(card));
  if (!tiers[0].hooks) return {};
  return tiers[0].hooks->card_text(static_cast<uint64_t>(card));
}

const DeviceTensor* ErnieModel::tensor(const std::string& name) const {
  auto it = tensors.find(name);
  return it == tensors.end() ? nullptr : &it->second;
}

const DeviceTensor* ErnieModel::layer_tensor(int layer, const std::string& suffix) const {
  return tensor("blk." + std::to_string(layer) + "." + suffix);
}

bool ErnieModel::embedding_row(int token, float* out) const {
  if (token < 0 || token >= cfg.n_vocab || embd_rows == nullptr) return false;
  // Multiplied in 64 bits, since token 300,000 at width 8,192 already passes the int32 range.
  const uint16_t* row = embd_rows + static_cast<uint64_t>(token) * static_cast<uint64_t>(cfg.n_embd);
  for (int i = 0; i < cfg.n_embd; ++i) {
    const uint32_t bits = static_cast<uint32_t>(row[i]) << 16;
    std::memcpy(out + i, &bits, 4);
  }
  return true;
}

// The unit is the least common multiple of 16 and the block sizes, so places laid end to end start
// on a block boundary of either type. Blocks of 17 bytes give a unit of 272, and a largest stride
// of 1,000 becomes 1,088.
uint64_t ErnieModel::expert_blob_stride() const {
  uint64_t largest = 0, unit = 16;
  for (const ErnieExpertLayer& e : cfg.expert_layout) {
    if (!e.present) continue;
    largest = std::max(largest, e.stride);
    for (int32_t type : {e.gate_up_type, e.down_type}) {
      const uint64_t block = pack::type_block(static_cast<uint32_t>(type)).bytes;
      if (block != 0) unit = std::lcm(unit, block);
    }
  }
  return (largest + unit - 1) / unit * unit;
}

bool ErnieModel::wants_drafter(const model::LoadRequest& r) const { return cfg.dspark.present && r.spec > 1; }

std::unique_ptr<model::LoadedModel> make_model() { return std::make_unique<ErnieModel>(); }

}  // namespace trevik::models::ernie55
