// GGUF shard files of a small qwen4exp model for the native weight loaders' tests: the first
// shard carries the family's keys (those of the pack builder), every shard its split keys when
// the set has more than one, and each holds the tensors it is given (seeded random bytes).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qwen4exp_pack.h"
#include "tools/packgen/packgen.h"

namespace trevik::test {

struct ShardTensor {
  std::string name;
  uint32_t type = 8;
  std::vector<uint64_t> shape;
};

struct Qwen4expShard {
  std::vector<ShardTensor> tensors;
  // Keys added or replaced on this shard; names listed in `drop` are left out.
  Qwen4expPackSpec::Keys keys;
  std::vector<std::string> drop;
  bool family_keys = true;  // only the first shard by default (set by write_qwen4exp_shards)
  tools::packgen::GgufFaults faults;
};

// Writes shard i of the set to dir/shard-i.gguf; the paths in order.
inline std::vector<std::string> write_qwen4exp_shards(const std::string& dir, std::vector<Qwen4expShard> shards,
                                                      const Qwen4expPackSpec& q = {}) {
  namespace pg = tools::packgen;
  std::vector<std::string> paths;
  size_t total = 0;
  for (const auto& s : shards) total += s.tensors.size();
  for (size_t i = 0; i < shards.size(); ++i) {
    pg::GgufSpec spec;
    spec.seed = 11 + i;
    if (i == 0 && shards[i].family_keys) spec.kv = qwen4exp_pack_spec(q).gguf_kv;
    if (shards.size() > 1) {
      spec.kv.emplace_back("split.no", pg::kv_u32(static_cast<uint32_t>(i)));
      spec.kv.emplace_back("split.count", pg::kv_u32(static_cast<uint32_t>(shards.size())));
      spec.kv.emplace_back("split.tensors.count", pg::kv_i32(static_cast<int32_t>(total)));
    }
    for (const auto& [name, value] : shards[i].keys) qwen4exp_pack_detail::put_key(spec.kv, name, value);
    for (const std::string& name : shards[i].drop)
      for (auto it = spec.kv.begin(); it != spec.kv.end(); ++it)
        if (it->first == name) {
          spec.kv.erase(it);
          break;
        }
    for (const ShardTensor& t : shards[i].tensors) {
      pg::TensorSpec ts;
      ts.name = t.name;
      ts.type = t.type;
      ts.shape = t.shape;
      spec.tensors.push_back(ts);
    }
    spec.faults = shards[i].faults;
    const std::string path = dir + "/shard-" + std::to_string(i) + ".gguf";
    std::string error;
    EXPECT_TRUE(pg::write_gguf(spec, path, error)) << error;
    paths.push_back(path);
  }
  return paths;
}

}  // namespace trevik::test
