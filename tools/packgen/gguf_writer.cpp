/*
 * Serializes a GgufSpec to GGUF, either into memory or through a SparseFile, and renders metadata
 * values as JSON. Both outputs share one path: place_tensors fixes the offsets, gguf_head builds
 * the header and directory from them, and tensor_contents supplies the data of each tensor that
 * isn't left as zeros. SparseFile collects positioned writes in a temporary file, remembers a
 * failed one, and gives the file its final name in close. The caller therefore has to open it
 * first, set a cut before writing, and take the result from close.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/file.h"
#include "tools/packgen/packgen.h"
#include "tools/packgen/packgen_internal.h"

namespace trevik::tools::packgen {

namespace gt = pack::gguf_type;

GgufValue kv_string(const std::string& s) {
  GgufValue v;
  v.type = gt::STRING;
  v.text = s;
  return v;
}
GgufValue kv_u64(uint64_t x) {
  GgufValue v;
  v.type = gt::UINT64;
  // The one integer field is signed, so values from 2^63 up are held as negatives; the writers
  // cast them back, and 2^64 - 1 survives as -1.
  v.integer = static_cast<int64_t>(x);
  return v;
}
GgufValue kv_i64(int64_t x) {
  GgufValue v;
  v.type = gt::INT64;
  v.integer = x;
  v.floating = static_cast<double>(x);
  return v;
}
GgufValue kv_f64(double x) {
  GgufValue v;
  v.type = gt::FLOAT64;
  v.floating = x;
  return v;
}
GgufValue kv_bool(bool x) {
  GgufValue v;
  v.type = gt::BOOL;
  v.integer = x ? 1 : 0;
  return v;
}
GgufValue kv_u32(uint32_t x) {
  GgufValue v;
  v.type = gt::UINT32;
  v.integer = x;
  return v;
}
GgufValue kv_i32(int32_t x) {
  GgufValue v;
  v.type = gt::INT32;
  v.integer = x;
  return v;
}
GgufValue kv_f32(float x) {
  GgufValue v;
  v.type = gt::FLOAT32;
  v.floating = x;
  return v;
}
// The binary form writes each element as element_type, while json_of_value goes by the element's
// own type. Both must agree for the two outputs to show the same values.
GgufValue kv_array(uint32_t element_type, std::vector<GgufValue> elements) {
  GgufValue v;
  v.type = gt::ARRAY;
  v.element_type = element_type;
  v.length = elements.size();
  v.elements = std::move(elements);
  return v;
}

namespace {

// Shifting out the low byte first gives little-endian output whatever the host's byte order is.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The length goes first as 64 bits and no terminator follows, so a string may contain zero bytes.
void put_string(std::vector<uint8_t>& out, const std::string& s) {
  put_u64(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

void put_value(std::vector<uint8_t>& out, uint32_t type, const GgufValue& v) {
  switch (type) {
    case gt::UINT8:
    case gt::INT8:
    case gt::BOOL:
      out.push_back(static_cast<uint8_t>(v.integer));
      break;
    case gt::UINT16:
    case gt::INT16:
      out.push_back(static_cast<uint8_t>(v.integer));
      out.push_back(static_cast<uint8_t>(v.integer >> 8));
      break;
    case gt::UINT32:
    case gt::INT32:
      put_u32(out, static_cast<uint32_t>(v.integer));
      break;
    case gt::FLOAT32: {
      float f = static_cast<float>(v.floating);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      put_u32(out, bits);
      break;
    }
    case gt::STRING:
      put_string(out, v.text);
      break;
    case gt::ARRAY:
      put_u32(out, v.element_type);
      put_u64(out, v.elements.size());
      // An array's elements carry no type code of their own; the single one written before the
      // count holds for all of them. Nested arrays recurse and write theirs in turn.
      for (const GgufValue& e : v.elements) put_value(out, v.element_type, e);
      break;
    case gt::UINT64:
    case gt::INT64:
      put_u64(out, static_cast<uint64_t>(v.integer));
      break;
    case gt::FLOAT64: {
      uint64_t bits;
      std::memcpy(&bits, &v.floating, 8);
      put_u64(out, bits);
      break;
    }
    default:
      break;
  }
}

// Points into the spec's tensor list, so that list must stay alive and unchanged while a Placed is
// in use. The offset counts from the start of the data area, not of the file.
struct Placed {
  const TensorSpec* tensor;
  uint64_t offset;
  uint64_t bytes;
};

// Lays tensors out in name order, whatever their order in the spec. The alignment is a divisor and
// must not be 0. With alignment 32, sizes of 10 and 5 get offsets 0 and 32 and a total of 37, as
// nothing is padded after the last tensor.
std::vector<Placed> place_tensors(const std::vector<TensorSpec>& tensors, uint64_t alignment, uint64_t& total) {
  std::vector<const TensorSpec*> order;
  for (const TensorSpec& t : tensors) order.push_back(&t);
  std::sort(order.begin(), order.end(), [](const TensorSpec* a, const TensorSpec* b) { return a->name < b->name; });
  std::vector<Placed> placed;
  uint64_t at = 0;
  for (const TensorSpec* t : order) {
    at = (at + alignment - 1) / alignment * alignment;
    uint64_t bytes = tensor_spec_bytes(*t);
    placed.push_back({t, at, bytes});
    at += bytes;
  }
  total = at;
  return placed;
}

// The header, metadata and directory, padded to the alignment.
std::vector<uint8_t> gguf_head(const GgufSpec& spec, const std::vector<Placed>& placed) {
  std::vector<uint8_t> out;
  const std::string magic = spec.faults.magic.value_or("GGUF");
  out.insert(out.end(), magic.begin(), magic.end());
  put_u32(out, spec.faults.version.value_or(3));
  // An overridden count changes only this number; the entries below are still written in full.
  put_u64(out, spec.faults.tensor_count.value_or(placed.size()));
  put_u64(out, spec.faults.kv_count.value_or(spec.kv.size()));
  for (const auto& [key, value] : spec.kv) {
    put_string(out, key);
    put_u32(out, value.type);
    put_value(out, value.type, value);
  }
  for (const Placed& p : placed) {
    put_string(out, p.tensor->name);
    put_u32(out, static_cast<uint32_t>(p.tensor->shape.size()));
    for (uint64_t d : p.tensor->shape) put_u64(out, d);
    put_u32(out, p.tensor->type);
    put_u64(out, p.offset);
  }
  // The data area starts right where the head ends, so the padding must match the alignment used
  // for the offsets: with 32, a head of 100 bytes grows to 128.
  const uint64_t a = spec.alignment == 0 ? 1 : spec.alignment;
  out.resize((out.size() + a - 1) / a * a, 0);
  return out;
}

// Leaves in buffer the bytes to write at the tensor's start, which may be fewer than the tensor's
// size. With a random_cap of 4096, a tensor of 1 MiB gets 4096 generated bytes and the rest stays
// zero; a cap of 0 means no limit.
void tensor_contents(const TensorSpec& t, uint64_t seed, uint64_t random_cap, std::vector<uint8_t>& buffer,
                     uint64_t bytes) {
  if (t.fill == Fill::ends) {
    // Only the first bytes: the caller writes the last ones at the tensor's end.
    buffer = t.bytes;
    return;
  }
  if (!t.bytes.empty()) {
    buffer = t.bytes;
    return;
  }
  uint64_t n = random_cap != 0 && random_cap < bytes ? random_cap : bytes;
  buffer.assign(static_cast<size_t>(n), 0);
  fill_tensor(t.type, tensor_seed(seed, t.name), buffer.data(), n);
}

}  // namespace

std::vector<uint8_t> gguf_bytes(const GgufSpec& spec) {
  uint64_t total = 0;
  const uint64_t a = spec.alignment == 0 ? 1 : spec.alignment;
  std::vector<Placed> placed = place_tensors(spec.tensors, a, total);
  std::vector<uint8_t> out = gguf_head(spec, placed);
  const size_t data_start = out.size();
  // Zero-filling here is what lets the loop skip Fill::zero tensors and copy short buffers.
  out.resize(data_start + static_cast<size_t>(total), 0);
  std::vector<uint8_t> buffer;
  for (const Placed& p : placed) {
    if (p.tensor->fill == Fill::zero && p.tensor->bytes.empty()) continue;
    tensor_contents(*p.tensor, spec.seed, spec.random_cap, buffer, p.bytes);
    if (!buffer.empty()) std::memcpy(out.data() + data_start + p.offset, buffer.data(), buffer.size());
    std::string unfit;
    // ends_fit has to pass before the subtraction below, which would otherwise wrap when the last
    // bytes are longer than the tensor.
    if (p.tensor->fill == Fill::ends && !p.tensor->end_bytes.empty() && ends_fit(*p.tensor, unfit))
      std::memcpy(out.data() + data_start + p.offset + p.bytes - p.tensor->end_bytes.size(),
                  p.tensor->end_bytes.data(), p.tensor->end_bytes.size());
  }
  if (spec.faults.truncate_to && *spec.faults.truncate_to < out.size()) out.resize(*spec.faults.truncate_to);
  return out;
}

// Writes the GGUF image at base and returns its full length, including stretches that were never
// written. Results of the single writes are not looked at here, because SparseFile keeps a failure
// until close. The spec's truncate_to plays no part either; write_gguf applies it through cut_at.
uint64_t write_gguf_at(const GgufSpec& spec, SparseFile& file, uint64_t base) {
  uint64_t total = 0;
  const uint64_t a = spec.alignment == 0 ? 1 : spec.alignment;
  std::vector<Placed> placed = place_tensors(spec.tensors, a, total);
  std::vector<uint8_t> head = gguf_head(spec, placed);
  file.write(base, head.data(), head.size());
  std::vector<uint8_t> buffer;
  for (const Placed& p : placed) {
    if (p.tensor->fill == Fill::zero && p.tensor->bytes.empty()) continue;
    tensor_contents(*p.tensor, spec.seed, spec.random_cap, buffer, p.bytes);
    file.write(base + head.size() + p.offset, buffer.data(), buffer.size());
    std::string unfit;
    if (p.tensor->fill == Fill::ends && ends_fit(*p.tensor, unfit))
      file.write(base + head.size() + p.offset + p.bytes - p.tensor->end_bytes.size(), p.tensor->end_bytes.data(),
                 p.tensor->end_bytes.size());
  }
  return head.size() + total;
}

// Builds the real head to measure it, so the size agrees with what write_gguf_at later returns for
// the same spec.
uint64_t gguf_file_bytes(const GgufSpec& spec) {
  uint64_t total = 0;
  const uint64_t a = spec.alignment == 0 ? 1 : spec.alignment;
  std::vector<Placed> placed = place_tensors(spec.tensors, a, total);
  return gguf_head(spec, placed).size() + total;
}

bool write_gguf(const GgufSpec& spec, const std::string& path, std::string& error) {
  // Checked before the file is created, so an unfit spec leaves nothing on disk.
  for (const TensorSpec& t : spec.tensors)
    if (!ends_fit(t, error)) return false;
  SparseFile file;
  if (!file.open(path, error)) return false;
  if (spec.faults.truncate_to) file.cut_at(*spec.faults.truncate_to);
  const uint64_t size = write_gguf_at(spec, file, 0);
  return file.close(size, error);
}

// Takes every tensor whatever its pack section, and leaves alignment and faults at their defaults.
// Since the GGUF writer sorts by name, offsets here can differ from those in the pack.
GgufSpec gguf_of_pack(const PackSpec& spec) {
  GgufSpec g;
  g.seed = spec.seed;
  g.kv = spec.gguf_kv;
  g.tensors = spec.tensors;
  g.random_cap = spec.random_cap;
  return g;
}

bool SparseFile::open(const std::string& path, std::string& error) {
  path_ = path;
  temp_ = path + ".tmp";
  fd_ = platform::file_create(temp_);
  if (fd_ < 0) {
    error = "packgen: cannot create " + temp_;
    return false;
  }
  return true;
}

bool SparseFile::write(uint64_t offset, const void* data, uint64_t length) {
  // Bytes past the cut are dropped yet count as success: with a cut at 100, 64 bytes at offset 80
  // shrink to 20.
  if (has_cut_) {
    if (offset >= cut_) return true;
    if (length > cut_ - offset) length = cut_ - offset;
  }
  if (length == 0) return true;
  if (!platform::file_write_all_at(fd_, data, length, offset)) ok_ = false;
  written_end_ = std::max(written_end_, offset + length);
  return ok_;
}

// The size is the intended length, which may lie beyond the last write. For a size of 4096 with
// data up to 1000, a single zero byte goes to offset 4095.
bool SparseFile::close(uint64_t size, std::string& error) {
  if (has_cut_ && cut_ < size) size = cut_;
  if (size > written_end_) {
    // The file ends in a hole: one zero byte at the end gives it its length.
    const uint8_t zero = 0;
    if (!platform::file_write_all_at(fd_, &zero, 1, size - 1)) ok_ = false;
  }
  platform::file_close(fd_);
  fd_ = -1;
  if (!ok_) {
    error = "packgen: cannot write " + temp_;
    platform::file_remove(temp_);
    return false;
  }
  // The final path appears only after every write has succeeded, so readers don't meet a
  // half-written file under that name.
  if (!platform::file_rename(temp_, path_)) {
    error = "packgen: cannot move " + temp_ + " to " + path_;
    return false;
  }
  return true;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and take
  // the control character branch. Such bytes pass through unchanged, which keeps UTF-8 text
  // intact.
  for (unsigned char c : s) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string json_of_value(const GgufValue& v) {
  switch (v.type) {
    case gt::BOOL:
      return v.integer ? "true" : "false";
    case gt::STRING:
      return json_string(v.text);
    case gt::FLOAT32:
    case gt::FLOAT64: {
      // JSON has no notation for infinity or NaN.
      if (!std::isfinite(v.floating)) return "0.0";
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, v.floating);
      std::string s(buf, r.ptr);
      // Whole numbers get a fraction so that they still read as floats: 3 becomes 3.0, while 1e+30
      // stays as it is.
      if (s.find_first_of(".eE") == std::string::npos) s += ".0";
      return s;
    }
    case gt::ARRAY: {
      std::string s = "[";
      for (size_t i = 0; i < v.elements.size(); ++i) {
        if (i) s += ",";
        s += json_of_value(v.elements[i]);
      }
      return s + "]";
    }
    case gt::UINT64:
      return std::to_string(static_cast<uint64_t>(v.integer));
    default:
      return std::to_string(v.integer);
  }
}

}  // namespace trevik::tools::packgen
