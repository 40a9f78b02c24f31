#include "models/qwen4exp/serve/native_dense.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <limits>

#include "kernels/mmvq/native_mmvq.h"
#include "model/model_adapter.h"
#include "pack/gguf.h"
#include "pack/tensor_bytes.h"
#include "pack/weight_loader.h"

namespace trevik::models::qwen4exp {

namespace {

constexpr uint64_t kBlockSpare = 262144;  // room for the 256-byte steps between matrices
constexpr const char* kPleKey = "blk.1.ple_key.weight";
constexpr int64_t kMaxDim = std::numeric_limits<int32_t>::max();

int32_t g_range_first = -1;
int32_t g_range_end = -1;
std::set<std::string> g_i8_names;

const char* const kSuffixes[] = {".attn_qkv.weight",       ".attn_gate.weight",     ".ssm_out.weight",
                                 ".attn_q.weight",         ".attn_k.weight",        ".attn_v.weight",
                                 ".attn_output.weight",    ".ffn_gate_shexp.weight", ".ffn_up_shexp.weight",
                                 ".ffn_down_shexp.weight", ".ffn_gate.weight",      ".ffn_up.weight",
                                 ".ffn_down.weight"};

bool ends_with(const std::string& s, const char* suffix) {
  const size_t n = std::char_traits<char>::length(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool in_class(const pack::GgufTensor& t) {
  if (t.name == kPleKey) return t.type == 8 || t.type == 18 || t.type == 23 || t.type == 42;
  return is_dense_matrix_name(t.name);
}

// The layer number after "blk." (strtol: 0 without a digit).
int64_t layer_of(const std::string& name) { return std::strtol(name.c_str() + 4, nullptr, 10); }

bool in_range(const std::string& name) {
  if (g_range_first < 0 || name.rfind("blk.", 0) != 0) return true;
  const int64_t n = layer_of(name);
  return g_range_first <= n && n < g_range_end;
}

bool contains_ple(const std::string& name) { return name.find("ple") != std::string::npos; }

// Selection steps 1 to 3.
bool selected(const pack::GgufTensor& t) {
  return in_class(t) && g_i8_names.count(t.name) == 0 && (in_range(t.name) || contains_ple(t.name));
}

bool two_int32_dims(const pack::GgufTensor& t) {
  return t.dims.size() == 2 && t.dims[0] >= 1 && t.dims[0] <= static_cast<uint64_t>(kMaxDim) && t.dims[1] >= 1 &&
         t.dims[1] <= static_cast<uint64_t>(kMaxDim);
}

uint64_t native_bytes(const pack::GgufTensor& t) {
  return kernels::native_weight_bytes(static_cast<int32_t>(t.type), static_cast<int32_t>(t.dims[0]),
                                      static_cast<int32_t>(t.dims[1]));
}

// Opens every shard in turn and shows `visit` each tensor in directory order; an exception is
// "native dense: " and its text.
template <class Visit>
bool walk(const std::vector<std::string>& paths, std::string& error, Visit visit) {
  try {
    for (const std::string& path : paths) {
      pack::GgufFile file(path);
      for (const pack::GgufTensor& t : file.tensors) visit(t);
    }
  } catch (const std::exception& e) {
    error = std::string("native dense: ") + e.what();
    return false;
  }
  return true;
}

const pack::GgufValue* key(const pack::GgufFile& f, const char* name) { return f.find(name); }

// The checks of one shard's whole tensor directory, before any tensor is taken.
bool check_directory(const pack::GgufFile& f, std::string& error) {
  std::vector<uint64_t> offsets;
  offsets.reserve(f.tensors.size());
  for (const pack::GgufTensor& t : f.tensors) offsets.push_back(t.offset);
  std::sort(offsets.begin(), offsets.end());
  if (std::adjacent_find(offsets.begin(), offsets.end()) != offsets.end()) {
    error = "native dense: tensor payload offsets overlap";
    return false;
  }
  const uint64_t data = f.size > f.data_offset ? f.size - f.data_offset : 0;
  for (const pack::GgufTensor& t : f.tensors) {
    uint64_t values = 0, block = 0;
    if (t.dims.empty() || !gguf_block_geometry(t.type, values, block) || t.dims[0] % values != 0) {
      error = "native dense: invalid block geometry " + t.name;
      return false;
    }
    uint64_t count = 1;
    for (uint64_t d : t.dims) {
      if (d == 0 || count > UINT64_MAX / d) {
        error = "native dense: invalid tensor extent " + t.name;
        return false;
      }
      count *= d;
    }
    const uint64_t blocks = count / values;
    if (blocks > UINT64_MAX / block) {
      error = "native dense: tensor byte count overflow " + t.name;
      return false;
    }
    const uint64_t bytes = blocks * block;
    if (t.offset > data || bytes > data - t.offset) {
      error = "native dense: truncated payload " + t.name;
      return false;
    }
    auto next = std::upper_bound(offsets.begin(), offsets.end(), t.offset);
    if (next != offsets.end() && *next - t.offset < bytes) {
      error = "native dense: overlapping payload " + t.name;
      return false;
    }
  }
  return true;
}

}  // namespace

void DeviceAllocation::reset(void* p) {
  if (p_ && p_ != p) cudaFree(p_);
  p_ = p;
}

bool gguf_block_geometry(uint32_t type, uint64_t& values, uint64_t& bytes) {
  switch (type) {
    case 0: case 1: case 30: case 2: case 20: case 3: case 6: case 7: case 8: case 9: case 10: case 11:
    case 21: case 12: case 13: case 14: case 15: case 16: case 17: case 18: case 19: case 22: case 23:
    case 24: case 44: case 29: case 39: case 40: case 45: case 42: case 46:
      break;
    default:
      if (type < 181 || type > 188) return false;
  }
  const pack::TypeBlock b = pack::type_block(type);
  if (b.values == 0 || b.bytes == 0) return false;
  values = b.values;
  bytes = b.bytes;
  return true;
}

bool is_dense_matrix_name(const std::string& name) {
  if (name.rfind("blk.", 0) != 0) return false;
  for (const char* s : kSuffixes)
    if (ends_with(name, s)) return true;
  return false;
}

void set_dense_layer_range(int32_t first, int32_t end) {
  g_range_first = first;
  g_range_end = end;
}

void set_dense_i8_names(std::set<std::string> names) {
  std::set<std::string>().swap(g_i8_names);
  g_i8_names = std::move(names);
}

bool dense_matrix_bytes(const std::vector<std::string>& shard_paths, uint64_t& bytes, std::string& error) {
  uint64_t sum = 0;
  const bool ok = walk(shard_paths, error, [&](const pack::GgufTensor& t) {
    if (!selected(t) || !kernels::native_mmvq_supports(static_cast<int32_t>(t.type)) || !two_int32_dims(t)) return;
    sum += native_bytes(t);
  });
  if (ok) bytes = sum;
  return ok;
}

bool dense_layer_bytes(const std::vector<std::string>& shard_paths, int64_t layers, std::vector<uint64_t>& per_layer,
                       uint64_t& rest, std::string& error) {
  per_layer.assign(static_cast<size_t>(std::max<int64_t>(layers, 0)), 0);
  rest = 0;
  return walk(shard_paths, error, [&](const pack::GgufTensor& t) {
    if (!in_class(t) || g_i8_names.count(t.name) || !kernels::native_mmvq_supports(static_cast<int32_t>(t.type)) ||
        !two_int32_dims(t))
      return;
    const uint64_t b = native_bytes(t);
    const int64_t n = layer_of(t.name);
    if (contains_ple(t.name) || n < 0 || n >= layers)
      rest += b;
    else
      per_layer[static_cast<size_t>(n)] += b;
  });
}

bool collect_dense_names(const std::vector<std::string>& shard_paths, std::set<std::string>& names,
                         std::string& error) {
  return walk(shard_paths, error, [&](const pack::GgufTensor& t) {
    if (in_class(t) && kernels::native_mmvq_supports(static_cast<int32_t>(t.type)) && t.dims.size() == 2)
      names.insert(t.name);
  });
}

bool drop_unmarked_ple_key(const pack::PackSection& dense_index, std::set<std::string>& names, std::string& error) {
  if (names.count(kPleKey) == 0) return true;
  int32_t native_flag = 0;
  if (!pack::DenseIndex::find_row(dense_index, kPleKey, native_flag, error)) return false;
  if (native_flag == 0) names.erase(kPleKey);
  return true;
}

bool NativeDense::load(const std::vector<std::string>& shard_paths, pack::DenseTensors& dense, std::string& error,
                       void* block, uint64_t block_bytes, core::LoadPlan* plan) {
  if (loaded()) {
    error = "native dense: already loaded";
    return false;
  }
  if (shard_paths.empty()) {
    error = "native dense: at least one GGUF shard is required";
    return false;
  }
  try {
    uint64_t total = 0;
    if (!dense_matrix_bytes(shard_paths, total, error)) return false;
    const uint64_t usable = total + kBlockSpare;
    int device = 0;
    if (cudaGetDevice(&device) != cudaSuccess) {
      cudaGetLastError();
      device = 0;
    }
    DeviceAllocation own_block;
    uint8_t* base = static_cast<uint8_t*>(block);
    const bool given = block != nullptr;
    if (given && block_bytes < usable) {
      error = "native dense: the block given for the matrices is too small";
      return false;
    }
    if (!given && total > 0) {
      void* p = nullptr;
      if (cudaMalloc(&p, usable) == cudaSuccess) {
        own_block.reset(p);
        base = static_cast<uint8_t*>(p);
      } else {
        cudaGetLastError();
      }
    }

    core::LoadPlan own_plan;
    core::LoadPlan& into = plan ? *plan : own_plan;
    std::vector<DenseLoadRecord> records;
    std::set<std::string> taken;
    std::set<int64_t> split_numbers;
    bool validated = false;
    int64_t ref_count = -1, ref_tensors = -1;
    uint64_t used = 0, widest = 0, sum = 0;

    for (const std::string& path : shard_paths) {
      pack::GgufFile f(path);
      const pack::GgufValue* count = key(f, "split.count");
      const pack::GgufValue* no = key(f, "split.no");
      const pack::GgufValue* tensors = key(f, "split.tensors.count");
      if (key(f, "general.architecture")) {
        const std::string check = model::check_model(f);
        if (!check.empty()) {
          error = check;
          return false;
        }
        validated = true;
        if (count && count->integer > 1 && no && no->integer == 0 && tensors) {
          ref_count = count->integer;
          ref_tensors = tensors->integer;
        }
      } else if (!validated || ref_count < 0 || !count || count->integer != ref_count || !no || no->integer <= 0 ||
                 no->integer >= ref_count || !tensors || tensors->integer != ref_tensors) {
        error = "native dense: additional shard must match the architecture-validated first shard's split metadata";
        return false;
      }
      if (no && !split_numbers.insert(no->integer).second) {
        error = "native dense: duplicate split shard number";
        return false;
      }
      if (!check_directory(f, error)) return false;

      const uint64_t file_base = f.range_offset + f.data_offset;
      for (const pack::GgufTensor& t : f.tensors) {
        if (!selected(t)) continue;
        if (!taken.insert(t.name).second) {
          error = "native dense: duplicate tensor " + t.name;
          return false;
        }
        auto entry = dense.entries.find(t.name);
        if (entry == dense.entries.end()) {
          error = "native dense: tensor absent from canonical table: " + t.name;
          return false;
        }
        const pack::DenseTensor& e = entry->second;
        if (e.alt_form != -1) {
          error = "native dense: override already attached";
          return false;
        }
        if (!kernels::native_mmvq_supports(static_cast<int32_t>(t.type))) continue;
        // The dense index's native flag (its tenth column) marks a PLE key the engine reads natively.
        if (t.name == kPleKey && e.code_bits == 0) continue;
        if (e.code_bits == 0 || t.dims.size() != 2 || e.ne0 < 1 || e.ne0 > kMaxDim || e.ne1 < 1 || e.ne1 > kMaxDim ||
            static_cast<uint64_t>(e.ne0) != t.dims[0] || static_cast<uint64_t>(e.ne1) != t.dims[1]) {
          error = "native dense: incompatible matrix " + t.name;
          return false;
        }
        const uint64_t n = native_bytes(t);
        DenseLoadRecord r;
        r.name = t.name;
        r.type = t.type;
        r.bytes = n;
        if (base && used <= usable && n <= usable - used) {
          r.address = reinterpret_cast<uint64_t>(base + used);
          used += (n + 255) & ~uint64_t{255};
        } else if (given) {
          error = "native dense: the matrices outgrow the block given for them";
          return false;
        } else {
          void* p = nullptr;
          if (cudaMalloc(&p, n) != cudaSuccess) {
            cudaGetLastError();
            error = "native dense upload " + t.name + ": no device memory";
            return false;
          }
          r.own.reset(p);
          r.address = reinterpret_cast<uint64_t>(p);
        }
        core::CopyItem item;
        item.file = into.file_index(path);
        item.source_offset = file_base + t.offset;
        item.length = n;
        item.device_destination = r.address;
        item.destination_device = device;
        item.conversion = static_cast<uint8_t>(core::LoadConversion::copy);
        item.output_bytes = n;
        into.add_item(item);
        widest = std::max<uint64_t>(widest, t.dims[0]);
        sum += n;
        records.push_back(std::move(r));
      }
    }
    if (records.empty()) {
      if (!g_i8_names.empty()) return true;
      error = "native dense: no supported GDN/QSA matrices in supplied shards";
      return false;
    }
    if (!plan) {
      pack::WeightLoaderPtr loader = pack::WeightLoader::create(8);
      std::string why;
      if (!loader->execute(own_plan, why)) {
        error = "native dense upload: " + why;
        return false;
      }
      if (cudaDeviceSynchronize() != cudaSuccess) {
        error = std::string("native dense upload: ") + cudaGetErrorString(cudaGetLastError());
        return false;
      }
    }
    void* scratch_p = nullptr;
    const cudaError_t st = cudaMalloc(&scratch_p, 36 * (widest / 32));
    if (st != cudaSuccess) {
      cudaGetLastError();
      error = std::string("native dense scratch: ") + cudaGetErrorString(st);
      return false;
    }
    for (DenseLoadRecord& r : records) {
      dense.set_alt_form(r.name, r.address, static_cast<int32_t>(r.type), reinterpret_cast<uint64_t>(scratch_p));
      matrices.push_back(r.address);
      if (r.own.get()) allocations.push_back(std::move(r.own));
    }
    if (own_block.get()) allocations.push_back(std::move(own_block));
    scratch = scratch_p;
    bytes = sum;
    return true;
  } catch (const std::exception& e) {
    error = std::string("native dense: ") + e.what();
    return false;
  }
}

void NativeDense::release() {
  if (scratch) cudaFree(scratch);
  scratch = nullptr;
  std::vector<DeviceAllocation>().swap(allocations);
  std::vector<uint64_t>().swap(matrices);
  bytes = 0;
}

}  // namespace trevik::models::qwen4exp
