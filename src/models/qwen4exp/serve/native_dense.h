// The dense (non-expert) projection matrices of a qwen4exp model on the card in the block layout
// of their GGUF shards, copied byte for byte, and the byte counts and name walks the start plans
// the card split and the generic loader's name set with.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "pack/dense_index.h"
#include "pack/load_plan.h"

namespace trevik::models::qwen4exp {

// An owned device address, freed when reset to another or destroyed.
class DeviceAllocation {
 public:
  DeviceAllocation() = default;
  explicit DeviceAllocation(void* p) : p_(p) {}
  DeviceAllocation(DeviceAllocation&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  DeviceAllocation& operator=(DeviceAllocation&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  DeviceAllocation(const DeviceAllocation&) = delete;
  DeviceAllocation& operator=(const DeviceAllocation&) = delete;
  ~DeviceAllocation() { reset(); }

  void reset(void* p = nullptr);
  void* release() {
    void* p = p_;
    p_ = nullptr;
    return p;
  }
  void* get() const { return p_; }

 private:
  void* p_ = nullptr;
};

// One matrix a load takes, kept until the load ends.
struct DenseLoadRecord {
  std::string name;
  uint32_t type = 0;
  uint64_t bytes = 0;
  uint64_t address = 0;
  DeviceAllocation own;  // set when the matrix lies outside the block
};

struct NativeDense {
  std::vector<uint64_t> matrices;
  std::vector<DeviceAllocation> allocations;
  void* scratch = nullptr;
  uint64_t bytes = 0;

  bool loaded() const { return scratch != nullptr || !matrices.empty(); }

  // Checks every shard, lays the matrices out in `block` (null: an own block, or one allocation
  // each when that fails), queues one copy per matrix into `plan` (null: runs its own plan before
  // it returns) and records each matrix's native form on its dense tensor entry. False with the
  // reason: nothing then stays allocated and no entry has changed.
  bool load(const std::vector<std::string>& shard_paths, pack::DenseTensors& dense, std::string& error,
            void* block = nullptr, uint64_t block_bytes = 0, core::LoadPlan* plan = nullptr);
  void release();
};

// The native bytes of every matrix a load would take under the current layer range and int8
// name set.
bool dense_matrix_bytes(const std::vector<std::string>& shard_paths, uint64_t& bytes, std::string& error);
// The native bytes per layer of every dense matrix outside the int8 name set (the layer range
// ignored); PLE names and layers outside [0, layers) count as the rest.
bool dense_layer_bytes(const std::vector<std::string>& shard_paths, int64_t layers, std::vector<uint64_t>& per_layer,
                       uint64_t& rest, std::string& error);
// Inserts the name of every dense matrix the native kernels can read.
bool collect_dense_names(const std::vector<std::string>& shard_paths, std::set<std::string>& names,
                         std::string& error);
// "blk." and one of the dense projection suffixes.
bool is_dense_matrix_name(const std::string& name);
// Removes "blk.1.ple_key.weight" from `names` when the dense index marks it as not read natively.
bool drop_unmarked_ple_key(const pack::PackSection& dense_index, std::set<std::string>& names, std::string& error);

// The process-wide layer range of the loads ((-1, -1): every layer) and the names served from
// their int8 copies instead.
void set_dense_layer_range(int32_t first, int32_t end);
void set_dense_i8_names(std::set<std::string> names);

// Values and bytes per block of the types a dense shard may hold; false for any other id.
bool gguf_block_geometry(uint32_t type, uint64_t& values, uint64_t& bytes);

}  // namespace trevik::models::qwen4exp
