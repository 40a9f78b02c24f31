#include "models/qwen4exp/serve/native_embedding.h"

#include <algorithm>
#include <exception>

#include "kernels/experts/native_expert_layout.h"
#include "kernels/iqmv/iq_dequant.h"
#include "model/model_adapter.h"
#include "models/qwen4exp/tensor_index.h"
#include "pack/tensor_bytes.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp {

namespace {

NativeEmbedding* g_native_embedding = nullptr;

int current_device() {
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) {
    cudaGetLastError();
    device = 0;
  }
  return device;
}

}  // namespace

NativeEmbedding* native_embedding() { return g_native_embedding; }
void set_native_embedding(NativeEmbedding* table) { g_native_embedding = table; }

bool NativeEmbedding::load(NativeEmbedding& out, const std::vector<std::string>& shard_paths, uint64_t n_embd,
                           uint64_t rows, core::LoadPlan& plan, std::string& error) {
  try {
    GgufShards shards(shard_paths);
    const std::string check = model::check_model(shards.shard(0));
    if (!check.empty()) {
      error = "native embedding: " + check;
      return false;
    }
    int64_t shard_index = 0;
    const pack::GgufTensor* t = shards.find("token_embd.weight", &shard_index);
    if (!t || t->dims.size() != 2 || t->dims[0] != n_embd || t->dims[1] != rows ||
        !kernels::iq_type_supported(static_cast<int32_t>(t->type)) || n_embd % 256 != 0) {
      error = "native embedding: token_embd.weight is absent, of another shape, or of a type without a GPU dequantizer";
      return false;
    }
    const pack::GgufFile& shard = shards.shard(static_cast<size_t>(shard_index));
    NativeEmbedding e;
    e.type = t->type;
    e.row_bytes = static_cast<uint64_t>(kernels::native_row_bytes(static_cast<int32_t>(t->type),
                                                                   static_cast<int64_t>(n_embd)));
    e.bytes = rows * e.row_bytes;
    const uint64_t payload = pack::tensor_bytes(t->type, t->dims);
    const uint64_t data = shard.size > shard.data_offset ? shard.size - shard.data_offset : 0;
    if (payload == 0 || t->offset > data || payload > data - t->offset || payload != e.bytes) {
      error = "native embedding: token_embd.weight's payload is truncated or not " + std::to_string(e.bytes) +
              " B (" + shard.path + ")";
      out.bytes = 0;
      return false;
    }
    core::CopyItem item;
    item.file = plan.file_index(shard.path);
    item.source_offset = shard.range_offset + shard.data_offset + t->offset;
    item.length = e.bytes;
    item.output_bytes = e.bytes;
    const int device = current_device();

    void* pinned = nullptr;
    if (cudaHostAlloc(&pinned, e.bytes, cudaHostAllocPortable | cudaHostAllocMapped) != cudaSuccess) {
      cudaGetLastError();
      void* dev = nullptr;
      if (cudaMalloc(&dev, e.bytes) != cudaSuccess) {
        cudaGetLastError();
        error = "native embedding: cannot pin " + std::to_string(e.bytes >> 20) + " MiB, nor place it in VRAM";
        return false;
      }
      item.device_destination = reinterpret_cast<uint64_t>(dev);
      item.destination_device = device;
      plan.add_item(item);
      platform::log_warning("trevik", "native embedding: cannot pin %llu MiB, kept in VRAM instead",
                            static_cast<unsigned long long>(e.bytes >> 20));
      e.table_dev = dev;
    } else {
      void* alias = nullptr;
      if (cudaHostGetDevicePointer(&alias, pinned, 0) != cudaSuccess || !alias) {
        cudaGetLastError();
        cudaFreeHost(pinned);
        error = "native embedding: no device alias for the mapped table";
        return false;
      }
      item.host_destination = pinned;
      plan.add_item(item);
      e.table = pinned;
      e.table_dev = alias;
      const int64_t head = static_cast<int64_t>(std::min<uint64_t>(rows, kEmbeddingHeadRows));
      void* near = nullptr;
      if (head > 0 && cudaMalloc(&near, static_cast<uint64_t>(head) * e.row_bytes) == cudaSuccess) {
        e.head_rows = near;
        e.head_count = head;
        e.head_device = static_cast<uint32_t>(device);
        // The copy reads the table, so it runs as a step, after every file read has landed.
        const uint64_t n = static_cast<uint64_t>(head) * e.row_bytes;
        plan.add_step([near, pinned, n, device](std::string& why) {
          int saved = 0;
          cudaGetDevice(&saved);
          cudaSetDevice(device);
          const cudaError_t st = cudaMemcpy(near, pinned, n, cudaMemcpyHostToDevice);
          cudaSetDevice(saved);
          if (st != cudaSuccess) {
            cudaGetLastError();
            why = std::string("native embedding: the VRAM rows could not be copied: ") + cudaGetErrorString(st);
            return false;
          }
          return true;
        });
      } else {
        cudaGetLastError();
      }
    }
    e.n_embd = n_embd;
    e.rows = rows;
    out = e;
    return true;
  } catch (const std::exception& ex) {
    error = std::string("native embedding: ") + ex.what();
    return false;
  }
}

void NativeEmbedding::embed_rows(const int32_t* ids, int64_t count, float* out, cudaStream_t stream) const {
  const bool near = head_rows && static_cast<uint32_t>(current_device()) == head_device;
  kernels::iq_embed_rows(static_cast<int32_t>(type), table_dev, static_cast<int64_t>(row_bytes),
                         static_cast<int64_t>(rows), ids, count, static_cast<int64_t>(n_embd), out, stream,
                         near ? head_rows : nullptr, near ? head_count : 0);
}

void NativeEmbedding::row_f32(int64_t token, float* out, cudaStream_t stream) const {
  if (token < 0 || static_cast<uint64_t>(token) >= rows) {
    cudaMemsetAsync(out, 0, n_embd * sizeof(float), stream);
    return;
  }
  const bool near = head_rows && token < head_count && static_cast<uint32_t>(current_device()) == head_device;
  const uint8_t* base = static_cast<const uint8_t*>(near ? head_rows : table_dev);
  kernels::iq_dequant_f32(static_cast<int32_t>(type), base + static_cast<uint64_t>(token) * row_bytes,
                          static_cast<int64_t>(n_embd), out, stream);
}

void NativeEmbedding::release() {
  if (head_rows) cudaFree(head_rows);
  if (table)
    cudaFreeHost(table);
  else if (table_dev)
    cudaFree(table_dev);
  *this = NativeEmbedding{};
}

}  // namespace trevik::models::qwen4exp
