/*
 * Builds a single name-to-tensor directory over the files of a model and a list of the matrices
 * that also exist as int8 rows, with their byte cost per layer. The directory is complete once
 * constructed: files are opened in the given order, checked as a set, then merged by name, and any
 * inconsistency throws. The int8 list is instead filled by a call that reports failure through a
 * bool and a text, and the byte count then works from the listed entries.
 */
#include "models/qwen4exp/tensor_index.h"

#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace trevik::models::qwen4exp {

namespace {

// Rounds a non-negative size up to a multiple of 256 by masking the low eight bits: 0 stays 0, 1
// gives 256, 257 gives 512.
int64_t ceil256(int64_t x) {
  return (x + 255) & ~int64_t{255};
}

// N of "blk.N." with at least one digit; -1 for any other name.
int32_t int8_layer(const std::string& name) {
  // "blk.12.x" gives 12, while "blk.7" (no closing dot) and "blk..x" (no digit) give -1. The digit
  // loop stops once n exceeds INT32_MAX, so the 64-bit value cannot overflow however long the
  // number is.
  if (name.rfind("blk.", 0) != 0) return -1;
  size_t i = 4;
  int64_t n = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9' && n <= INT32_MAX)
    n = n * 10 + (name[i++] - '0');
  if (i == 4 || i >= name.size() || name[i] != '.' || n > INT32_MAX) return -1;
  return static_cast<int32_t>(n);
}

const pack::GgufValue* key(const pack::GgufFile& f, const char* name) {
  return f.find(name);
}

}  // namespace

// Looser than int8_layer: no closing dot is needed, and "blk.x" counts as layer 0.
int64_t tensor_layer(const std::string& name) {
  if (name.size() < 4 || name.compare(0, 4, "blk.") != 0) return -1;
  return std::strtol(name.c_str() + 4, nullptr, 10);
}

GgufShards::GgufShards(const std::vector<std::string>& paths) {
  if (paths.empty()) throw std::runtime_error("GGUF: a model needs at least one shard");
  for (const std::string& path : paths) {
    auto file = std::make_unique<pack::GgufFile>(path);
    // Each file sits behind its own pointer, so its address stays fixed while the vector grows.
    shards_.push_back(std::move(file));
  }
  // Runs before the merge, so a wrong or misordered shard set is reported as such and not as a
  // duplicate tensor.
  check_set();
  for (size_t i = 0; i < shards_.size(); ++i) {
    for (const pack::GgufTensor& t : shards_[i]->tensors) {
      // The entry points into the shard's own tensor list, so it is valid as long as this object
      // lives. emplace keeps the first entry for a name, which lets the error quote the earlier
      // shard's path.
      auto [at, added] = tensors_.emplace(t.name, Entry{static_cast<int64_t>(i), &t});
      if (!added)
        throw std::runtime_error("GGUF: tensor " + t.name + " is in two shards (" +
                                 shards_[static_cast<size_t>(at->second.shard)]->path + " and " +
                                 shards_[i]->path + ")");
    }
  }
}

void GgufShards::check_set() const {
  // A pack's GGUF view is one whole model; its keys are not a shard set's.
  for (const auto& s : shards_)
    if (s->view) return;
  const size_t n = shards_.size();
  if (n == 1) {
    // A lone file may lack split.count or declare 1; a larger count means the other shards were
    // not given.
    const pack::GgufValue* count = key(*shards_[0], "split.count");
    if (count != nullptr && count->integer > 1)
      throw std::runtime_error("GGUF: " + shards_[0]->path + " is shard 1 of " +
                               std::to_string(count->integer) + ", but it was opened as a whole model");
    return;
  }
  if (key(*shards_[0], "general.architecture") == nullptr)
    throw std::runtime_error(
        "GGUF: " + shards_[0]->path +
        " has no general.architecture; the first shard of a split model carries the metadata");
  // Optional: when the first shard gives no total, neither the per-shard comparison nor the final
  // sum check applies.
  const pack::GgufValue* total = key(*shards_[0], "split.tensors.count");
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const pack::GgufFile& f = *shards_[i];
    const pack::GgufValue* count = key(f, "split.count");
    const pack::GgufValue* no = key(f, "split.no");
    const pack::GgufValue* tensors = key(f, "split.tensors.count");
    // split.no counts from 0 and must equal the position in the path list, so the order of paths
    // matters. With three paths the second must declare split.count 3 and split.no 1; the message
    // calls it shard 2 of 3.
    const bool ok = count != nullptr && count->integer == static_cast<int64_t>(n) && no != nullptr &&
                    no->integer == static_cast<int64_t>(i) &&
                    (total == nullptr || (tensors != nullptr && tensors->integer == total->integer));
    if (!ok)
      throw std::runtime_error("GGUF: " + f.path + " does not declare itself shard " + std::to_string(i + 1) +
                               " of " + std::to_string(n) +
                               " of this model (split.count / split.no / split.tensors.count)");
    sum += static_cast<int64_t>(f.tensors.size());
  }
  // Catches a shard whose headers agree but whose tensor list does not add up to the declared
  // total.
  if (total != nullptr && sum != total->integer)
    throw std::runtime_error("GGUF: the " + std::to_string(n) + " shards hold " + std::to_string(sum) +
                             " tensors, but split.tensors.count is " + std::to_string(total->integer));
}

const pack::GgufTensor* GgufShards::find(const std::string& name, int64_t* shard) const {
  const auto it = tensors_.find(name);
  if (it == tensors_.end()) return nullptr;
  // Written only on a hit; after a miss the caller's value is unchanged.
  if (shard != nullptr) *shard = it->second.shard;
  return it->second.tensor;
}

bool Int8TensorMap::build(const pack::JsonValue* dense_i8, const std::set<std::string>& dense_names,
                          std::string& error) {
  // Emptied before the null check, so rebuilding without a description leaves an empty map and not
  // the previous one.
  entries_.clear();
  section_.clear();
  if (dense_i8 == nullptr) return true;
  const pack::JsonValue* section = dense_i8->member("section");
  const pack::JsonValue* tensors = dense_i8->member("tensors");
  if (section == nullptr || !section->is_string() || tensors == nullptr || !tensors->is_object()) {
    error = "dense_i8: the index names no section or tensors";
    return false;
  }
  section_ = section->text;
  for (const auto& [name, value] : tensors->members) {
    // Skipped before its fields are looked at, so an incomplete record for a name outside the
    // dense index does not fail the build.
    if (dense_names.count(name) == 0) continue;
    const pack::JsonValue* offset = value.member("offset");
    const pack::JsonValue* scales = value.member("scales_offset");
    const pack::JsonValue* in = value.member("in");
    const pack::JsonValue* out = value.member("out");
    const auto whole = [](const pack::JsonValue* v) { return v != nullptr && v->is_int(); };
    if (!whole(offset) || !whole(scales) || !whole(in) || !whole(out)) {
      error = "dense_i8: " + name + " lacks its offset, scales_offset, in or out";
      return false;
    }
    entries_.push_back(
        {name, int8_layer(name), offset->as_int(), scales->as_int(), in->as_int(), out->as_int()});
  }
  return true;
}

// Sums each entry's float32 scales and int8 rows, rounded separately. With in 100 and out 10 the
// scales take 40 bytes, rounded to 256, and the rows 1000, rounded to 1024: 1280 in total.
LayerBytes Int8TensorMap::layer_bytes(int64_t layers) const {
  LayerBytes out;
  // A negative count is treated as 0, and then every entry lands in `outside`.
  out.layers.assign(static_cast<size_t>(layers > 0 ? layers : 0), 0);
  for (const Entry& e : entries_) {
    const int64_t bytes = ceil256(4 * e.out) + ceil256(e.out * e.in);
    // Layer -1, for names without a block number, and layers at or past the count both go to
    // `outside`, so no bytes are lost from the total.
    if (e.layer >= 0 && e.layer < layers)
      out.layers[static_cast<size_t>(e.layer)] += bytes;
    else
      out.outside += bytes;
  }
  return out;
}

}  // namespace trevik::models::qwen4exp
