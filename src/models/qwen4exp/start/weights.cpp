#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "kernels/dense/cvec.h"
#include "kernels/dense/rope.h"
#include "kernels/hyper/hc8_store.h"
#include "models/qwen4exp/control_vectors.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/serve/hc_copies.h"
#include "models/qwen4exp/serve/layer_checks.h"
#include "models/qwen4exp/serve/native_dense.h"
#include "models/qwen4exp/serve/native_head.h"
#include "models/qwen4exp/start/dense_i8.h"
#include "models/qwen4exp/start/drafters.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/start_checks.h"
#include "models/qwen4exp/state/native_state.h"
#include "models/qwen4exp/tensor_index.h"
#include "models/qwen4exp/verify/verify_engine.h"
#include "pack/dense_index.h"
#include "pack/expert_layout.h"
#include "pack/hc_tables.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"
#include "platform/memory_figures.h"

namespace trevik::models::qwen4exp::generate {

namespace {

constexpr double kGib = 1073741824.0;
constexpr double kMibF = 1048576.0;
constexpr uint64_t kScratchBytes = 8192 / 32 * 36;  // one q8_1 column of 8192 values

uint64_t align256(uint64_t v) {
  return (v + 255) / 256 * 256;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Device memory freed when the chain returns.
struct DeviceBlocks {
  std::vector<void*> blocks;
  ~DeviceBlocks() {
    for (void* p : blocks) cudaFree(p);
  }
  cudaError_t last = cudaSuccess;  // the failed allocation's error
  void* take(uint64_t bytes) {
    void* p = nullptr;
    if (const cudaError_t e = cudaMalloc(&p, bytes); e != cudaSuccess) {
      cudaGetLastError();
      last = e;
      return nullptr;
    }
    blocks.push_back(p);
    return p;
  }
};

}  // namespace

std::string pinnable_ram_refusal(uint64_t expert_bytes, bool known, uint64_t pinnable) {
  if (!known || pinnable >= expert_bytes) return {};
  return platform::format_string(
      "the experts need %.1f GiB of RAM, %.1f GiB can be pinned; use --resident-experts or --mmap-experts",
      static_cast<double>(expert_bytes) / kGib, static_cast<double>(pinnable) / kGib);
}

std::vector<int32_t> image_position_table(int64_t max_context, int32_t max_running) {
  const int64_t positions = max_context + 64;
  const int64_t rows = std::min(std::max(max_running, 1), 8) + 1;
  std::vector<int32_t> table(static_cast<size_t>(positions * rows * 3));
  for (int64_t j = 0; j < positions * rows; ++j)
    for (int k = 0; k < 3; ++k) table[static_cast<size_t>(j * 3 + k)] = static_cast<int32_t>(j % positions);
  return table;
}

uint64_t weight_byte_total(const WeightSizes& s) {
  return s.dense + s.drafter + s.int8 + s.hc + s.head * (s.head_twice ? 2 : 1) + s.native;
}

int weights(Context& c) {
  Options& o = *c.options;
  const ModelGeometry& g = c.shape;
  const std::string& path = o.model_files.front();
  std::string& error = *c.error;
  const pack::ExpertLayout& layout = pack::expert_layout();

  // 1-2. The experts, and whether pinnable RAM holds them.
  uint64_t expert_bytes = 0;
  for (int64_t l = 0; l < g.layers && l < static_cast<int64_t>(layout.blob_bytes.size()); ++l)
    expert_bytes += layout.blob_bytes[static_cast<size_t>(l)] * static_cast<uint64_t>(g.experts);
  if (!o.mmap_experts && o.shared_arena.empty()) {
    bool known = false;
    const uint64_t pinnable = platform::ram_free_for(&known, true);
    if (const std::string refusal = pinnable_ram_refusal(expert_bytes, known, pinnable); !refusal.empty())
      return fail(refusal);
  }

  // 3. Every tensor of the dense index.
  std::set<std::string> all_names;
  read_name_column(c.dense_index->index, [&](const std::string& n) { all_names.insert(n); });
  const int64_t k = c.split_layers && !c.split_points->empty() ? c.split_points->front() : g.layers;

  // 4. The model's byte totals.
  const bool hc_table = pack::HcFp8Table::present();
  WeightSizes sizes;
  sizes.dense = c.dense_bytes;
  for (const Int8TensorMap::Entry& e : c.int8_tensors->entries())
    if (e.layer < 0 || e.layer < k) sizes.int8 += dense_i8_entry_bytes(e.in, e.out);
  {
    std::string why;
    std::vector<uint64_t> per_layer;
    uint64_t rest = 0;
    bool sized = dense_layer_bytes(o.model_files, g.layers, per_layer, rest, why);
    for (uint64_t b : per_layer) sizes.native += b;
    HeadFiles files{o.model_files, c.pack->section("head_i8")};
    sized = sized && NativeHead::vram_bytes(files, c.pack->meta(), sizes.head, why);
    // The drafter's weights and scratch; the draft layer's bytes not computed leave the size
    // not computed.
    {
      bool drafter_sized = true;
      std::string reason;
      if (!drafter_weight_bytes(c, sizes.drafter, drafter_sized, reason)) {
        platform::log_error(kGenerateTag, "%s", reason.c_str());
        return 1;
      }
      if (sized && !drafter_sized) {
        sized = false;
        why = reason;
      }
    }
    if (sized) {
      const StateGeometry sg = state_geometry_from(g, vocab_rows());
      if (!hc_table) {
        for (const HcMatrix& m : hc_matrix_list(sg))
          if (all_names.count(m.name) != 0)
            sizes.hc += static_cast<uint64_t>(m.rows) * static_cast<uint64_t>(m.cols) * 9 / 8;
      } else {
        for (const auto& [name, entry] : pack::HcFp8Table::entries()) {
          if (name.rfind("mtp.", 0) == 0) continue;
          const int64_t layer = tensor_layer(name);
          if (layer >= k) continue;
          sizes.hc += align256(2 * static_cast<uint64_t>(entry.rows)) +
                      align256(static_cast<uint64_t>(entry.rows) * entry.cols);
        }
      }
      sizes.head_twice = c.split_layers && !o.mtp_source.empty() && o.spec >= 2;
      c.weight_bytes = weight_byte_total(sizes);
      c.model_bytes = c.weight_bytes + expert_bytes;
    } else {
      platform::log_warning(kGenerateTag, "the model's size not computed: %s", why.c_str());
    }
  }
  c.expert_bytes = expert_bytes;

  // 5. The dense arena, before anything else takes VRAM. The hyper-connection copies made from
  // here on (this stage's and the later stages') are the model's: they are released with the
  // arena on every way out, so that a later model in the process makes copies of its own.
  struct ModelCopies {
    ~ModelCopies() { release_hc_copies(); }
  } copies;
  DeviceBlocks blocks;
  void* arena = c.dense_bytes > 0 ? blocks.take(c.dense_bytes) : nullptr;
  if (c.dense_bytes > 0 && arena == nullptr) {
    const cudaError_t e = blocks.last;
    size_t free = 0, total = 0;
    core::cuda_mem_get_info(free, total);
    platform::log_error(kGenerateTag,
                        "cudaMalloc(%llu) for the weight arena failed (%s): %llu MiB of %llu MiB VRAM free on this "
                        "GPU. The arena is allocated first, before the KV and expert caches: another program (or an "
                        "engine that is still exiting) holds the rest - nvidia-smi / rocm-smi lists them",
                        static_cast<unsigned long long>(c.dense_bytes), cudaGetErrorString(e),
                        static_cast<unsigned long long>(free >> 20), static_cast<unsigned long long>(total >> 20));
    return 1;
  }

  // 6. The dense index laid out into it.
  const auto laid_start = std::chrono::steady_clock::now();
  pack::DenseTensors tensors;
  std::set<std::string>& skip = *c.skip_tensors;
  if (!pack::DenseIndex::load(tensors, *c.dense_index, reinterpret_cast<uintptr_t>(arena), c.dense_bytes, error,
                              skip.empty() ? nullptr : &skip, true, c.plan))
    return fail(error);

  // 7. FP8 hyper-connection copies of the main card's layers.
  if (hc_table && !hc_fp8(tensors, 0, k, nullptr, *c.plan, error)) return fail(error);

  // 8. The layer kinds against the geometry.
  if (!check_layer_tensors(tensors, state_geometry_from(g, vocab_rows()), error)) return fail(path + ": " + error);

  // 9.
  platform::log_info(kGenerateTag, "%llu MiB of weights from %s laid out in %.1f s (%zu tensors skipped: served from "
                     "the source tensors)",
                     static_cast<unsigned long long>(c.dense_bytes >> 20), path.c_str(), seconds_since(laid_start),
                     skip.size());

  // 10. The hyper-connection matrices this card holds only as 8-bit copies: each gets a copy of
  // its own from the hc8 table, attached to its tensor entry so the fused reads find it; the BF16
  // inject matrices get theirs keyed by their arena rows. (The cache-size stage makes the copies
  // of the other matrices and finds these already made.)
  if (c.hc_skip != nullptr && !c.hc_skip->empty()) {
    const auto shape_of = [](const pack::DenseTensor& t, int32_t& rows, int32_t& cols) {
      rows = t.ne1 > 0 && t.ne1 <= INT32_MAX ? static_cast<int32_t>(t.ne1) : 0;
      cols = t.ne0 > 0 && t.ne0 <= INT32_MAX ? static_cast<int32_t>(t.ne0) : 0;
    };
    for (const std::string& name : *c.hc_skip) {
      const pack::DenseTensor* t = tensors.find(name);
      const void* key = nullptr;
      if (t != nullptr) {
        int32_t rows = 0, cols = 0;
        shape_of(*t, rows, cols);
        key = Hc8Source::copy_to_device(name, nullptr, rows, cols, *c.plan);
      }
      if (key == nullptr || !tensors.attach_i8(name, reinterpret_cast<uint64_t>(key)))
        return fail("hc8: no 8-bit copy of " + name);
    }
    const std::string inject = "_inject.weight";
    for (const auto& [name, t] : tensors.entries) {
      if (t.address == 0 || name.find(".hc_") == std::string::npos || name.size() < inject.size() ||
          name.compare(name.size() - inject.size(), inject.size(), inject) != 0)
        continue;
      int32_t rows = 0, cols = 0;
      shape_of(t, rows, cols);
      if (Hc8Source::copy_to_device(name, reinterpret_cast<const void*>(t.address), rows, cols, *c.plan) == nullptr)
        return fail("hc8: no 8-bit copy of " + name);
    }
    platform::log_info("trevik hc8", "%zu hyper-connection matrices held only as 8-bit copies (%.0f MiB of copies) "
                       "in %.1f s",
                       c.hc_skip->size(), static_cast<double>(kernels::hc8_total_bytes()) / kMibF,
                       seconds_since(laid_start));
  }

  // 11. The native projection matrices.
  const auto native_start = std::chrono::steady_clock::now();
  NativeDense native;
  if (!native.load(o.model_files, tensors, error, nullptr, 0, c.plan)) {
    platform::log_error(kGenerateTag, "native dense projections: %s", error.c_str());
    return 1;
  }
  platform::log_info(kGenerateTag, "%zu native projection matrices, %.2f MiB of weights, in %.1f s",
                     native.matrices.size(), static_cast<double>(native.bytes) / kMibF,
                     seconds_since(native_start));

  // 12. The int8 projections.
  void* int8_block = nullptr;
  void* scratch = nullptr;
  if (!c.int8_tensors->entries().empty()) {
    const uint64_t v = dense_i8_block_bytes(*c.int8_tensors, 0, k, true);
    if (v > 0 && (int8_block = blocks.take(v)) == nullptr) {
      platform::log_error(kGenerateTag, "dense_i8: no room for %.0f MiB of int8 projections",
                          static_cast<double>(v) / kMibF);
      return 1;
    }
    if ((scratch = blocks.take(kScratchBytes)) == nullptr) {
      platform::log_error(kGenerateTag, "dense_i8: no room for the activation scratch");
      return 1;
    }
    int device = 0;
    cudaGetDevice(&device);
    if (!load_dense_i8(*c.int8_tensors, *c.pack, tensors, reinterpret_cast<uintptr_t>(int8_block), 0, k, true, device,
                       reinterpret_cast<uintptr_t>(scratch), *c.plan, error)) {
      platform::log_error(kGenerateTag, "%s", error.c_str());
      return 1;
    }
    platform::log_info(kGenerateTag, "dense_i8: %.0f MiB of int8 projections", static_cast<double>(v) / kMibF);
  }

  // 13.
  set_fused_hc_read(!o.gpu_stages && !o.stage_timing);
  // The decode windows commit lazily: the host never blocks on a commit until the session's
  // state is read back, and a window of the device-planned tail commits the GDN layers after
  // the first beside its own layers.
  set_lazy_commit(true);

  // 14. The image position table.
  std::vector<int32_t> positions;
  void* positions_dev = nullptr;
  if (o.vision || o.vision_in_process) {
    positions = image_position_table(o.max_context, o.max_running);
    const uint64_t bytes = positions.size() * sizeof(int32_t);
    positions_dev = blocks.take(bytes);
    if (positions_dev == nullptr ||
        cudaMemcpy(positions_dev, positions.data(), bytes, cudaMemcpyHostToDevice) != cudaSuccess) {
      cudaGetLastError();
      platform::log_error(kGenerateTag, "cannot allocate the image position table");
      return 1;
    }
    kernels::set_image_positions(static_cast<const int32_t*>(positions_dev));
  }

  // 15. Control vectors.
  std::string cvec_state = "0";
  // A start without control vectors steers nothing, whatever an earlier start in this process
  // installed.
  if (o.control_vectors.empty()) kernels::cvec_clear();
  if (!o.control_vectors.empty() && !control_vectors(o, g, cvec_state, error)) {
    platform::log_error(kGenerateTag, "control vector: %s", error.c_str());
    return 2;
  }

  // 16. The context holds the prompt and the reply.
  if (o.max_context < static_cast<int64_t>(o.tokens.size()) + o.max_new) {
    platform::log_error(kGenerateTag, "--max-context %lld cannot hold %zu prompt + %lld new tokens",
                        static_cast<long long>(o.max_context), o.tokens.size(), static_cast<long long>(o.max_new));
    return 2;
  }

  // 17. The main session's record (the sessions stage carves it); the main stream and the decode
  // windows' doorbells are made with the sessions.
  NativeState native_state;

  c.tensors = &tensors;
  c.weight_arena = arena;
  c.int8_block = int8_block;
  c.int8_scratch = scratch;
  c.image_positions = &positions;
  c.image_positions_dev = positions_dev;
  c.cvec_state = &cvec_state;
  c.native_state = &native_state;
  const int code = next_stage(c);
  c.native_state = nullptr;
  if (positions_dev != nullptr) kernels::set_image_positions(nullptr);
  native.release();
  c.tensors = nullptr;
  c.weight_arena = c.int8_block = c.int8_scratch = c.image_positions_dev = nullptr;
  c.image_positions = nullptr;
  c.cvec_state = nullptr;
  return code;
}

}  // namespace trevik::models::qwen4exp::generate
