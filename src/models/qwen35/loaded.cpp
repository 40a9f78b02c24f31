/*
 * Reserves device memory for the weights, hands it out tensor by tensor and queues the file copies
 * that fill it. reserve_block sizes one allocation for the current device, and place_tensor then
 * takes pieces of it through block_alloc and records each read through queue_copy, so the
 * reservation must come first. The target is whichever CUDA device is current, so callers hold a
 * DeviceScope across these steps. Routed experts bypass the blocks and use one allocation of their
 * own. The card hooks answer from the config and request pointers that plan_load sets while it
 * runs.
 */
#include "models/qwen35/loaded.h"

#include <cuda_runtime.h>

#include <cstdlib>

#include "dense/split.h"
#include "kernels/moe/moe_bytes.h"
#include "pack/tensor_bytes.h"
#include "platform/gpu/device_scope.h"

namespace trevik::models::qwen35 {

namespace {

// Rounds up to a multiple of 256: 0 stays 0, 1 and 256 give 256, and 257 gives 512.
uint64_t round256(uint64_t v) {
  return (v + 255) / 256 * 256;
}

// Starting rfind at position 0 lets it match only there, so the rest of the string is not
// searched.
bool starts_with(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

}  // namespace

// The model goes first because it works on the memory released below. Each block is freed with its
// own card current, and errors raised on the way are cleared so they do not reach later CUDA
// checks.
Loaded::~Loaded() {
  model.reset();
  for (auto& [device, block] : weight_blocks) {
    if (!block.base) continue;
    core::DeviceScope scope(device);
    cudaFree(block.base);
  }
  cudaGetLastError();
  weight_blocks.clear();
  if (embedding_host) cudaFreeHost(embedding_host);
  if (experts_block) cudaFree(experts_block);
  cudaGetLastError();
}

// A layer split describes its parts through SplitHooks. Otherwise card 0 has the main text and
// higher cards are described as peers.
std::string Loaded::card_text(int32_t card) {
  if (card < 0) return {};
  if (split_at > 0) return SplitHooks::card_text(static_cast<size_t>(card));
  if (card == 0) return main_text();
  return PeerHooks::card_text(static_cast<uint64_t>(card));
}

// Keeps 512 MiB of the card back, so 8 GiB free gives 7.5 GiB. The comparison comes before the
// subtraction because the unsigned values would wrap on a smaller card. Outside a running plan the
// answer is 0.
int64_t Loaded::card_room(uint64_t card) {
  if (!request_seen || card >= request_seen->gpus.cards.size()) return 0;
  const uint64_t free = request_seen->gpus.cards[card].free_vram;
  constexpr uint64_t kKeep = 536870912ull;
  return free > kKeep ? static_cast<int64_t>(free - kKeep) : 0;
}

model::PeerNeed Loaded::peer_need() {
  model::PeerNeed need;
  const int32_t layers = config_seen ? config_seen->n_layer : 0;
  need.layers = layers;
  // Leaves 20 layers after the first ones: 36 layers give 16, and 20 or fewer give 0.
  need.first_layers = layers > 20 ? layers - 20 : 0;
  return need;
}

bool Loaded::peer_place(const model::PeerPlacement& plan, std::string& error) {
  (void)error;
  // Entry 1 belongs to the second card, the one place_prompt_layers uses. A shorter list leaves
  // peer_first_layer as it was.
  if (plan.prompt_first.size() > 1) peer_first_layer = plan.prompt_first[1];
  return true;
}

// atoi stops at the dot, so "blk.12.attn_q.weight" is layer 12. The output and drafter tensors
// belong to the part that starts at layer 0. Names matching no rule get no space in any block, so
// placing such a tensor could exhaust the block.
bool tensor_in_part(const std::string& name, const dense::ModelSettings& settings, int first, int end) {
  if (name.size() >= 4 && starts_with(name, "blk.")) {
    const int layer = std::atoi(name.c_str() + 4);
    return first <= layer && layer < end;
  }
  if (first != 0) return false;
  if (name.size() >= 6 && starts_with(name, "output")) return true;
  if (settings.drafter == 2 && name.size() >= 7 && starts_with(name, "dflash.")) return true;
  if (settings.drafter == 1 && name.size() >= 4 && starts_with(name, "mtp.")) return true;
  return false;
}

bool Loaded::reserve_block(const pack::GgufFile& gguf, const dense::ModelSettings& settings, int first,
                           int end, std::string& error) {
  uint64_t bytes = 0;
  // Each tensor is rounded here just as block_alloc rounds it. A sum of the plain sizes would
  // leave the last tensors without room.
  for (const pack::GgufTensor& t : gguf.tensors)
    if (tensor_in_part(t.name, settings, first, end)) bytes += round256(pack::tensor_bytes(t.type, t.dims));
  const int32_t d = dense::current_device();
  WeightBlock& block = weight_blocks[d];
  if (cudaMalloc(&block.base, bytes) != cudaSuccess) {
    cudaGetLastError();
    // The lookup above created the entry, so it is removed again and block_alloc finds no block
    // for this device.
    weight_blocks.erase(d);
    error = "qwen35: out of device memory for " + std::to_string(bytes >> 20) + " MiB of weights on CUDA" +
            std::to_string(d);
    return false;
  }
  block.capacity = bytes;
  block.used = 0;
  return true;
}

// Hands out consecutive pieces that are never returned singly. With 512 bytes used, a request for
// 300 gets base + 512 and moves used to 1024.
void* Loaded::block_alloc(uint64_t bytes, const std::string& name, std::string& error) {
  const int32_t d = dense::current_device();
  auto it = weight_blocks.find(d);
  const uint64_t rounded = round256(bytes);
  if (it == weight_blocks.end() || it->second.used + rounded > it->second.capacity) {
    error = "qwen35: " + name + " does not fit the weights' block on CUDA" + std::to_string(d);
    return nullptr;
  }
  void* p = static_cast<char*>(it->second.base) + it->second.used;
  it->second.used += rounded;
  ++block_allocs;
  return p;
}

void Loaded::queue_copy(const pack::GgufFile& gguf, const pack::TensorInfo& tensor, void* address) {
  core::CopyItem item;
  // File indexes belong to a plan, so the index must come from the same plan the item is added to.
  item.file = active_plan == &main_plan ? main_plan_file : side_plan_file;
  item.source_offset = gguf.range_offset + gguf.data_offset + tensor.offset;
  item.length = pack::tensor_bytes(tensor.type, tensor.shape);
  item.output_bytes = item.length;
  item.device_destination = reinterpret_cast<uint64_t>(address);
  item.destination_device = dense::current_device();
  active_plan->add_item(item);
}

void* Loaded::place_tensor(const pack::GgufFile& gguf, const pack::TensorInfo& tensor, std::string& error) {
  const uint64_t bytes = pack::tensor_bytes(tensor.type, tensor.shape);
  void* p = block_alloc(bytes, tensor.name, error);
  if (!p) return nullptr;
  queue_copy(gguf, tensor, p);
  // Counts the tensor's real size, without the padding that block_alloc adds.
  queued_bytes += bytes;
  return p;
}

void Loaded::queue_section_copy(const pack::PackSection& section, uint64_t offset) {
  core::CopyItem item;
  item.file = main_plan.file_index(section.path);
  item.source_offset = section.offset;
  item.length = section.size();
  item.output_bytes = item.length;
  item.device_destination = reinterpret_cast<uint64_t>(static_cast<char*>(experts_block) + offset);
  item.destination_device = dense::current_device();
  main_plan.add_item(item);
}

bool Loaded::place_experts(const std::string& path, const dense::Config& c, bool mtp, std::string& error) {
  pack::PackFile pack;
  if (!pack.open(path, error)) return false;
  const pack::PackSection experts = pack.section("experts");
  const pack::PackSection mtp_experts = pack.section("mtp/experts");
  // A section with an empty path counts as zero bytes, so missing experts fail the size comparison
  // below.
  const uint64_t experts_size = experts.path.empty() ? 0 : experts.size();
  const uint64_t mtp_size = mtp_experts.path.empty() ? 0 : mtp_experts.size();
  // Each expert's blob carries its 16-byte tail of tensor scales inside its stride, so the last
  // expert's tail lies inside the block.
  expert_layer_bytes = static_cast<uint64_t>(c.n_expert) *
                       static_cast<uint64_t>(kernels::moe_expert_stride(c.n_embd, c.n_ff_exp));
  const uint64_t all = expert_layer_bytes * static_cast<uint64_t>(c.n_layer);
  if (experts_size != all || (mtp && mtp_size != expert_layer_bytes)) {
    error = "qwen35moe: the pack's experts are " + std::to_string(experts_size) + " bytes (" +
            std::to_string(mtp_size) + " for the drafter's), the model needs " + std::to_string(all) + " (" +
            std::to_string(expert_layer_bytes) + ")";
    return false;
  }
  // The drafter's experts follow those of all layers, at offset all. With 40 layers they start at
  // 40 * expert_layer_bytes.
  const uint64_t total = all + (mtp ? expert_layer_bytes : 0);
  if (cudaMalloc(&experts_block, total) != cudaSuccess) {
    cudaGetLastError();
    experts_block = nullptr;
    error = "qwen35moe: out of device memory for " + std::to_string(total >> 20) + " MiB of experts";
    return false;
  }
  queue_section_copy(experts, 0);
  if (mtp) queue_section_copy(mtp_experts, all);
  queued_bytes += total;
  return true;
}

bool Loaded::place_prompt_layers(const pack::GgufFile& gguf, const dense::Config& c,
                                 const model::GpuCards& cards, std::string& error) {
  if (cards.cards.size() < 2) return true;
  const model::GpuCardEntry& peer = cards.cards[1];
  core::DeviceScope scope(peer.cuda);
  dense::ModelSettings plain;
  plain.sessions = 1;
  std::string why;
  if (!reserve_block(gguf, plain, peer_first_layer, c.n_layer, why)) {
    error = "gpu-mode peer: " + peer.label + " has no room for the prompt layers: " + why;
    return false;
  }
  // Counts only layer tensors at their real sizes, for the report in finish_load. The reserved
  // block can be larger because of rounding.
  uint64_t bytes = 0;
  for (const pack::GgufTensor& t : gguf.tensors)
    if (starts_with(t.name, "blk.") && std::atoi(t.name.c_str() + 4) >= peer_first_layer)
      bytes += pack::tensor_bytes(t.type, t.dims);
  prompt_split = {peer.cuda, peer_first_layer, c.n_layer, 0, bytes};
  return true;
}

}  // namespace trevik::models::qwen35
