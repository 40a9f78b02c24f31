/*
 * Opens a GGUF projector file, or a section of a larger file, and exposes its hyper-parameters and
 * tensors. open() clears the old state, load() brings the bytes into memory by direct reads or by
 * mapping, and parse() walks header, metadata and tensor directory with a bounds-checked cursor.
 * Tensor entries point into the loaded bytes instead of copying them, so they last only until
 * close(). If any step fails, the bytes and the tensor table are released and the error text tells
 * why.
 */
#include "vision/input/projector_file.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/file.h"
#include "platform/host_memory.h"

namespace trevik::vision {

namespace pf = trevik::platform;

namespace {

// Direct reads need file offset, length and buffer address aligned to the block size, so all three
// are kept at multiples of this value.
constexpr uint64_t kDirectAlign = 4096;
constexpr uint64_t kDirectPiece = uint64_t{16} << 20;
constexpr uint64_t kMaxArrayKept = 4096;
constexpr int kMaxDepth = 8;

// Reading position over the loaded image; every value is little-endian.
struct ByteCursor {
  const uint8_t* at;
  const uint8_t* end;
  // Once false it stays false and further reads return zero or an empty string. Callers can
  // therefore do several reads in a row and check it once, before using the values.
  bool ok = true;

  uint64_t remaining() const { return ok ? static_cast<uint64_t>(end - at) : 0; }
  bool take(void* out, uint64_t n) {
    // Compares against the bytes left rather than computing at + n, which could overflow for a
    // huge n taken from the file.
    if (!ok || static_cast<uint64_t>(end - at) < n) {
      ok = false;
      return false;
    }
    std::memcpy(out, at, n);
    at += n;
    return true;
  }
  bool skip(uint64_t n) {
    if (!ok || static_cast<uint64_t>(end - at) < n) {
      ok = false;
      return false;
    }
    at += n;
    return true;
  }
  uint32_t read_u32() {
    uint32_t v = 0;
    return take(&v, 4) ? v : 0;
  }
  uint64_t read_u64() {
    uint64_t v = 0;
    return take(&v, 8) ? v : 0;
  }
  std::string read_string() {
    const uint64_t n = read_u64();
    // The length is checked before the string is built, so a corrupt length cannot cause a huge
    // allocation.
    if (!ok || static_cast<uint64_t>(end - at) < n) {
      ok = false;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(at), static_cast<size_t>(n));
    at += n;
    return s;
  }
};

// One kept metadata value.
struct MetaValue {
  // True only for a scalar that was read in full. Arrays fill `values` instead, and strings leave
  // both unset.
  bool number = false;
  double value = 0.0;
  std::vector<double> values;
};

using Metadata = std::map<std::string, MetaValue>;

// The size of a fixed-width GGUF value type; 0 stands for strings, arrays and unknown types, which
// the caller handles separately.
uint64_t element_bytes(uint32_t type) {
  switch (type) {
    case 0:
    case 1:
    case 7:
      return 1;
    case 2:
    case 3:
      return 2;
    case 4:
    case 5:
    case 6:
      return 4;
    case 10:
    case 11:
    case 12:
      return 8;
    default:
      return 0;
  }
}

// A scalar of type T widened to double.
template <class T>
MetaValue scalar(ByteCursor& c) {
  MetaValue v;
  T x{};
  if (c.take(&x, sizeof(T))) {
    v.number = true;
    // A double holds integers exactly only up to 2^53, so larger 64-bit values lose their low
    // digits.
    v.value = static_cast<double>(x);
  }
  return v;
}

// Consumes exactly one value, including kinds whose content is dropped, because the next key
// starts right behind it. The depth limit stops deeply nested arrays from exhausting the stack.
MetaValue read_meta_value(ByteCursor& c, uint32_t type, int depth) {
  MetaValue v;
  if (depth >= kMaxDepth) {
    c.ok = false;
    return v;
  }
  switch (type) {
    case 0:
    case 7:
      return scalar<uint8_t>(c);
    case 1:
      return scalar<int8_t>(c);
    case 2:
      return scalar<uint16_t>(c);
    case 3:
      return scalar<int16_t>(c);
    case 4:
      return scalar<uint32_t>(c);
    case 5:
      return scalar<int32_t>(c);
    case 6:
      return scalar<float>(c);
    case 10:
      return scalar<uint64_t>(c);
    case 11:
      return scalar<int64_t>(c);
    case 12:
      return scalar<double>(c);
    case 8:
      c.read_string();
      return v;
    case 9: {
      const uint32_t element = c.read_u32();
      const uint64_t count = c.read_u64();
      if (!c.ok) return v;
      const uint64_t fixed = element_bytes(element);
      if (fixed != 0) {
        // Dividing instead of multiplying keeps a huge count from wrapping around. Once this has
        // passed, count * fixed is known to fit in the bytes left.
        if (c.remaining() / fixed < count) {
          c.ok = false;
          return v;
        }
        // A long array is stepped over and comes back with no values, so to the lookups it looks
        // like an array of the wrong length.
        if (count > kMaxArrayKept) {
          c.skip(count * fixed);
          return v;
        }
      } else if (element == 8) {
        // Each string needs at least its 8-byte length, which caps the loop count by the data that
        // is left; for nested arrays the minimum is 12, a 4-byte type and an 8-byte count.
        if (c.remaining() / 8 < count) {
          c.ok = false;
          return v;
        }
      } else if (element == 9) {
        if (c.remaining() / 12 < count) {
          c.ok = false;
          return v;
        }
      } else {
        c.ok = false;
        return v;
      }
      for (uint64_t i = 0; i < count; ++i) {
        MetaValue e = read_meta_value(c, element, depth + 1);
        if (!c.ok) break;
        if (count <= kMaxArrayKept && e.number) v.values.push_back(e.value);
      }
      return v;
    }
    default:
      c.ok = false;
      return v;
  }
}

// The hyper-parameter lookups; only the first recorded message counts.
struct MetaReader {
  const Metadata& meta;
  std::string message;

  // A value that is absent, not a scalar or not finite yields the fallback. Only a required key
  // records a message for this.
  double number(const std::string& key, double fallback, bool required) {
    auto it = meta.find(key);
    if (it != meta.end() && it->second.number && std::isfinite(it->second.value)) return it->second.value;
    if (required && message.empty()) message = "missing or invalid metadata " + key;
    return fallback;
  }
  int32_t integer(const std::string& key, int32_t fallback, bool required) {
    const double v = number(key, static_cast<double>(fallback), required);
    // The range is checked first because casting an out-of-range double to int32_t is undefined.
    // Such a value records a message even for an optional key, so parse() fails; fractions are
    // cut, 2.7 becoming 2.
    if (!std::isfinite(v) || v < -2147483648.0 || v > 2147483647.0) {
      if (message.empty()) message = "out-of-range metadata " + key;
      return fallback;
    }
    return static_cast<int32_t>(v);
  }
};

}  // namespace

ProjectorFile::~ProjectorFile() {
  close();
}

void ProjectorFile::close() {
  // Only the direct-read buffer is freed by hand; mapped bytes belong to `mapping`. This has to
  // run before `mapped` is cleared, as the flag decides which of the two applies.
  if (data != nullptr && !mapped) pf::aligned_free_checked(const_cast<uint8_t*>(data));
  mapping.close();
  data = nullptr;
  mapped = false;
  // The entries hold addresses inside the released bytes, so they must go as well.
  tensors.clear();
}

void ProjectorFile::reset() {
  close();
  image_size = patch_size = embedding_length = feed_forward_length = block_count = head_count = 0;
  spatial_merge_size = projection_dim = image_min_pixels = 0;
  layer_norm_epsilon = rope_freq_base = 0.0f;
  for (int i = 0; i < 3; ++i) image_mean[i] = 0.0f, image_std[i] = 1.0f;
  projector.clear();
  size = 0;
}

// After a failure the hyper-parameters may hold part of what was read, so callers should use them
// only when this returns true.
bool ProjectorFile::open(const pack::PackSection& section, std::string& error, const char* expected) {
  reset();
  error.clear();
  if (!load(section, error) || !parse(section.path, expected == nullptr ? "" : expected, error)) {
    close();
    return false;
  }
  return true;
}

bool ProjectorFile::load(const pack::PackSection& section, std::string& error) {
  const std::string& path = section.path;
  uint64_t file_bytes = 0;
  if (!pf::file_size(path, file_bytes)) {
    error = "cannot open " + path;
    return false;
  }
  const uint64_t offset = section.offset;
  // A recorded size of 0 means that the section runs to the end of the file. With a file of 1000
  // bytes and offset 900 that gives 100 bytes, and a recorded size of 200 would be refused below.
  const uint64_t bytes = section.recorded_size != 0 ? section.recorded_size
                         : offset <= file_bytes     ? file_bytes - offset
                                                    : 0;
  if (bytes < 32 || offset > file_bytes || bytes > file_bytes - offset) {
    error = "cannot read " + path;
    return false;
  }
  size = bytes;

  // A direct read is tried only for an aligned offset. The size test keeps the rounding up from
  // overflowing.
  if (offset % kDirectAlign == 0 && size <= std::numeric_limits<uint64_t>::max() - kDirectAlign) {
    const int fd = pf::file_open_direct(path);
    if (fd >= 0) {
      const uint64_t rounded = (size + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
      auto* buffer = static_cast<uint8_t*>(pf::aligned_alloc_checked(rounded, kDirectAlign));
      uint64_t done = 0;
      if (buffer != nullptr) {
        while (done < size) {
          // Rounds what is left up to whole blocks: for 5000 bytes with 4096 done, 904 remain and
          // 4096 are requested. The buffer was rounded the same way and has room for it.
          const uint64_t left = (size - done + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
          const uint64_t want = left < kDirectPiece ? left : kDirectPiece;
          const int64_t got = pf::file_read_at(fd, buffer + done, want, offset + done);
          if (got <= 0) break;
          done += static_cast<uint64_t>(got);
        }
        // More than `size` bytes may have arrived, since whole blocks are read. If fewer came, the
        // buffer is dropped and the mapping below takes over.
        if (done >= size) {
          data = buffer;
          mapped = false;
        } else {
          pf::aligned_free_checked(buffer);
        }
      }
      pf::file_close(fd);
    }
  }
  // Reached with no data when the offset is unaligned, or when the direct open, the allocation or
  // a read failed.
  if (data == nullptr) {
    std::optional<pf::MappedFile> m = pf::map_file_range(path, nullptr, pf::FileRange{offset, size});
    if (!m) {
      error = "cannot map " + path;
      return false;
    }
    mapping = std::move(*m);
    data = mapping.data;
    mapped = true;
  }
  return true;
}

bool ProjectorFile::parse(const std::string& path, const char* expected, std::string& error) {
  ByteCursor c{data, data + size};
  if (c.read_u32() != 0x46554747u) {
    error = path + " is not a GGUF file";
    return false;
  }
  if (c.read_u32() != 3) {
    error = "unsupported GGUF version";
    return false;
  }
  const uint64_t tensor_count = c.read_u64();
  const uint64_t meta_count = c.read_u64();
  // Each metadata entry takes at least 12 bytes, an 8-byte key length and a 4-byte type, so an
  // impossible count is refused before the loop.
  if (!c.ok || c.remaining() / 12 < meta_count) {
    error = "truncated GGUF metadata";
    return false;
  }

  Metadata meta;
  std::string architecture, projector_type;
  for (uint64_t i = 0; i < meta_count; ++i) {
    std::string key = c.read_string();
    const uint32_t type = c.read_u32();
    // Top-level strings are read here because only these keys are of interest; other strings are
    // consumed and dropped. If a key occurs twice, the later one wins.
    if (c.ok && type == 8) {
      std::string text = c.read_string();
      if (key == "general.architecture")
        architecture = std::move(text);
      else if (key == "clip.projector_type" || key == "clip.vision.projector_type")
        projector_type = std::move(text);
    } else if (c.ok) {
      meta[key] = read_meta_value(c, type, 0);
    }
    if (!c.ok) {
      error = "truncated GGUF metadata";
      return false;
    }
  }

  if (architecture != "clip" || projector_type != expected) {
    error = std::string("not a ") + expected + " projector (architecture '" + architecture +
            "', projector '" + projector_type + "')";
    return false;
  }

  MetaReader r{meta, {}};
  image_size = r.integer("clip.vision.image_size", 0, true);
  patch_size = r.integer("clip.vision.patch_size", 0, true);
  embedding_length = r.integer("clip.vision.embedding_length", 0, true);
  feed_forward_length = r.integer("clip.vision.feed_forward_length", 0, true);
  block_count = r.integer("clip.vision.block_count", 0, true);
  head_count = r.integer("clip.vision.attention.head_count", 0, true);
  // The merge size comes from its own key, else from the projector's scale factor, else it is 2.
  int32_t scale_factor = 2;
  if (meta.count("clip.vision.projector.scale_factor") != 0)
    scale_factor = r.integer("clip.vision.projector.scale_factor", 2, false);
  spatial_merge_size = r.integer("clip.vision.spatial_merge_size", scale_factor, false);
  image_min_pixels = r.integer("clip.vision.image_min_pixels", 0, false);
  projection_dim = r.integer("clip.vision.projection_dim", 0, true);
  layer_norm_epsilon = static_cast<float>(r.number("clip.vision.attention.layer_norm_epsilon", 1e-6, false));
  rope_freq_base = static_cast<float>(r.number("clip.vision.rope.freq_base", 0.0, false));
  projector = expected;
  if (!r.message.empty()) {
    error = r.message;
    return false;
  }

  // Zero heads are ruled out before the remainder is taken, so there is no division by zero. The
  // floats are tested again because a finite double can overflow when narrowed to float.
  if (patch_size <= 0 || embedding_length <= 0 || feed_forward_length <= 0 || block_count <= 0 ||
      head_count <= 0 || spatial_merge_size <= 0 || projection_dim <= 0 ||
      embedding_length % head_count != 0 || image_size < 0 || image_min_pixels < 0 ||
      !std::isfinite(layer_norm_epsilon) || layer_norm_epsilon < 0.0f || !std::isfinite(rope_freq_base) ||
      rope_freq_base < 0.0f) {
    error = "invalid projector hyper-parameters";
    return false;
  }

  const char* const norm_keys[2] = {"clip.vision.image_mean", "clip.vision.image_std"};
  for (int k = 0; k < 2; ++k) {
    auto it = meta.find(norm_keys[k]);
    if (it == meta.end() || it->second.values.size() != 3) {
      error = std::string("missing metadata ") + norm_keys[k];
      return false;
    }
    float* out = k == 0 ? image_mean : image_std;
    for (int i = 0; i < 3; ++i) {
      const float f = static_cast<float>(it->second.values[i]);
      // Tested after narrowing, so a deviation too small for a float, which becomes 0, is refused
      // too.
      if (!std::isfinite(f) || (k == 1 && !(f > 0.0f))) {
        error = std::string("invalid metadata ") + norm_keys[k];
        return false;
      }
      out[i] = f;
    }
  }

  uint64_t alignment = 32;
  if (auto it = meta.find("general.alignment"); it != meta.end()) {
    const MetaValue& a = it->second;
    if (!a.number || !std::isfinite(a.value) || a.value < 1.0 || a.value > 16777216.0 ||
        a.value != std::floor(a.value)) {
      error = "invalid general.alignment";
      return false;
    }
    alignment = static_cast<uint64_t>(a.value);
    // A power of two shares no bit with the number below it: 64 & 63 is 0, whereas 48 & 47 is 32.
    if ((alignment & (alignment - 1)) != 0) {
      error = "general.alignment must be a power of two";
      return false;
    }
  }

  // An entry takes at least 24 bytes: name length 8, rank 4, type 4 and offset 8. This also bounds
  // the reserve() below by the size of the file.
  if (c.remaining() / 24 < tensor_count) {
    error = "truncated GGUF tensor directory";
    return false;
  }
  struct Entry {
    std::string name;
    std::vector<uint64_t> dims;
    uint32_t type;
    uint64_t offset;
  };
  std::vector<Entry> entries;
  entries.reserve(static_cast<size_t>(tensor_count));
  for (uint64_t i = 0; i < tensor_count; ++i) {
    Entry e;
    e.name = c.read_string();
    const uint32_t rank = c.read_u32();
    if (c.ok && rank > 4) {
      error = "bad tensor rank";
      return false;
    }
    for (uint32_t d = 0; d < rank && c.ok; ++d) {
      const uint64_t dim = c.read_u64();
      if (c.ok && (dim < 1 || dim > (uint64_t{1} << 63) - 1)) {
        error = "bad tensor dimension";
        return false;
      }
      e.dims.push_back(dim);
    }
    e.type = c.read_u32();
    e.offset = c.read_u64();
    if (!c.ok) {
      error = "truncated GGUF tensor directory";
      return false;
    }
    entries.push_back(std::move(e));
  }

  const uint64_t consumed = static_cast<uint64_t>(c.at - data);
  if (consumed > size || consumed > std::numeric_limits<uint64_t>::max() - (alignment - 1)) {
    error = "GGUF header exceeds file size";
    return false;
  }
  // Tensor data begins at the next multiple of the alignment after the directory: with 32, a
  // header of 1001 bytes puts it at 1024.
  const uint64_t data_start = (consumed + alignment - 1) / alignment * alignment;
  if (data_start > size) {
    error = "GGUF tensor data starts past the end of the file";
    return false;
  }
  const uint64_t available = size - data_start;

  for (Entry& e : entries) {
    // Only 32-bit and 16-bit float tensors are accepted; one tensor of another type fails the
    // whole file.
    const uint64_t esize = e.type == kTypeF32 ? 4 : (e.type == kTypeF16 || e.type == kTypeBF16) ? 2 : 0;
    if (esize == 0) {
      error = "tensor " + e.name + " has an unsupported type " + std::to_string(e.type);
      return false;
    }
    // A tensor of rank 0 has no dimensions and counts as one element.
    uint64_t count = 1;
    for (uint64_t d : e.dims) {
      if (d < 1 || count > std::numeric_limits<uint64_t>::max() / d) {
        error = "tensor " + e.name + " has invalid dimensions";
        return false;
      }
      count *= d;
    }
    // The order matters: the first test keeps count * esize from overflowing and the second keeps
    // the subtraction from wrapping. With 1000 bytes available, 60 two-byte values at offset 900
    // need 120 and are refused.
    if (count > available / esize || e.offset > available || count * esize > available - e.offset) {
      error = "tensor " + e.name + " runs past the end of the file";
      return false;
    }
    pack::TensorInfo info;
    info.name = e.name;
    info.type = e.type;
    info.shape = std::move(e.dims);
    // Holds the address in memory, not a position in the file. It is valid until close().
    info.offset = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data + data_start + e.offset));
    info.bytes = count * esize;
    tensors[e.name] = std::move(info);
  }
  return true;
}

const pack::TensorInfo* ProjectorFile::find(const std::string& name) const {
  auto it = tensors.find(name);
  return it == tensors.end() ? nullptr : &it->second;
}

// Looks up a tensor and checks its type and total element count, not its shape: 2x6 and 3x4 both
// pass for 12. The product cannot overflow, as parse() has already checked it.
const pack::TensorInfo* ProjectorFile::tensor(const std::string& name, uint32_t type, uint64_t count,
                                              std::string& error) const {
  const pack::TensorInfo* t = find(name);
  if (t == nullptr) {
    error = "the projector has no tensor " + name;
    return nullptr;
  }
  uint64_t n = 1;
  for (uint64_t d : t->shape) n *= d;
  if (t->type != type || n != count) {
    error = "tensor " + name + " has an unexpected type or size";
    return nullptr;
  }
  return t;
}

}  // namespace trevik::vision
