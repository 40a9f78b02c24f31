/*
 * Reads the header of a GGUF file into a metadata map and a tensor directory, while tensor bytes
 * stay in the mapping or the caller's memory. Opening a path maps the file and then takes one of
 * three ways: parse a byte range, copy a view registered under that path, or parse the whole file.
 * Parsing drives one cursor through magic, version, counts, metadata and tensor directory in that
 * order, because each item's position depends on the size of those before it. A view must be
 * registered before the file is opened, since the registry is consulted once during opening.
 */
#include "pack/gguf.h"

#include <cstring>
#include <stdexcept>
#include <unordered_set>

#include "pack/tensor_bytes.h"

namespace trevik::pack {

namespace {

// Bounds the work done for one array, and keeps width times count small: 16777216 elements of 8
// bytes are 134217728 bytes.
constexpr uint64_t kMaxArrayLength = 16777216;
// A top-level value has depth 0, so an array of arrays of scalars reaches depth 2 and is accepted.
// One more level puts its elements at depth 3, which fails.
constexpr int kMaxDepth = 2;

std::map<std::string, std::shared_ptr<VirtualGguf>>& virtual_gguf_registry() {
  static auto* registry = new std::map<std::string, std::shared_ptr<VirtualGguf>>();
  return *registry;
}

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

}  // namespace

// The key is the exact string, without normalisation, so "a.gguf" and "./a.gguf" are different
// entries.
void register_virtual_gguf_path(const std::string& path, std::shared_ptr<VirtualGguf> view) {
  virtual_gguf_registry()[path] = std::move(view);
}

// Returns a shared owner, so a view in use survives being replaced or unregistered.
std::shared_ptr<VirtualGguf> find_virtual_gguf(const std::string& path) {
  auto& registry = virtual_gguf_registry();
  auto it = registry.find(path);
  return it == registry.end() ? nullptr : it->second;
}

void unregister_virtual_gguf_path(const std::string& path) { virtual_gguf_registry().erase(path); }

void GgufCursor::need(uint64_t count) const {
  // Subtracting avoids the overflow that pos_ + count could have with a length taken from the
  // file. It cannot wrap, because pos_ advances only after this check and so stays within size_.
  if (size_ - pos_ < count) fail("GGUF: unexpected end of file in header");
}

uint8_t GgufCursor::read_u8() {
  need(1);
  return data_[pos_++];
}

uint16_t GgufCursor::read_u16() {
  need(2);
  uint16_t v = static_cast<uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
  pos_ += 2;
  return v;
}

uint32_t GgufCursor::read_u32() {
  need(4);
  uint32_t v = 0;
  // Starts at the highest byte, which makes the result independent of the host's byte order: bytes
  // 01 02 00 00 give 513.
  for (int i = 3; i >= 0; --i) v = (v << 8) | data_[pos_ + static_cast<uint64_t>(i)];
  pos_ += 4;
  return v;
}

uint64_t GgufCursor::read_u64() {
  need(8);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | data_[pos_ + static_cast<uint64_t>(i)];
  pos_ += 8;
  return v;
}

std::string GgufCursor::read_string() {
  uint64_t length = read_u64();
  // The length comes from the file, so it is checked against the remaining bytes before a string
  // of that size is allocated.
  need(length);
  std::string s(reinterpret_cast<const char*>(data_ + pos_), static_cast<size_t>(length));
  pos_ += length;
  return s;
}

void GgufCursor::skip(uint64_t count) {
  need(count);
  pos_ += count;
}

namespace {

// Zero means there is no fixed width: a string, an array or an unknown type.
uint64_t scalar_width(uint32_t type) {
  switch (type) {
    case gguf_type::UINT8:
    case gguf_type::INT8:
    case gguf_type::BOOL:
      return 1;
    case gguf_type::UINT16:
    case gguf_type::INT16:
      return 2;
    case gguf_type::UINT32:
    case gguf_type::INT32:
    case gguf_type::FLOAT32:
      return 4;
    case gguf_type::UINT64:
    case gguf_type::INT64:
    case gguf_type::FLOAT64:
      return 8;
    default:
      return 0;
  }
}

}  // namespace

// Advances past a value without storing it, with the same depth and array limits as
// read_gguf_value, which uses it for array elements beyond those it keeps.
void GgufCursor::skip_value(uint32_t type, int depth) {
  if (depth > kMaxDepth) fail("GGUF: array nesting too deep");
  if (type > gguf_type::FLOAT64) fail("GGUF: unknown metadata value type");
  if (type == gguf_type::STRING) {
    uint64_t length = read_u64();
    skip(length);
    return;
  }
  if (type == gguf_type::ARRAY) {
    uint32_t element_type = read_u32();
    uint64_t count = read_u64();
    if (count > kMaxArrayLength) fail("GGUF: implausible array length");
    uint64_t width = scalar_width(element_type);
    // The depth test sends scalars that are nested too deeply to the loop below, where the
    // recursive call rejects them. Unknown element types have width 0 and end up there as well.
    if (width != 0 && count != 0 && depth + 1 <= kMaxDepth) {
      // Scalars are skipped in one step; the count is bounded, so no overflow.
      skip(width * count);
      return;
    }
    for (uint64_t i = 0; i < count; ++i) skip_value(element_type, depth + 1);
    return;
  }
  // Strings, arrays and unknown types were handled above, so the width is not 0 here.
  skip(scalar_width(type));
}

// Consumes exactly the bytes of one value, because the next key starts right after it. Integers
// and booleans land in integer, both float types in floating.
GgufValue read_gguf_value(GgufCursor& cursor, uint32_t type, int depth) {
  if (depth > kMaxDepth) fail("GGUF: array nesting too deep");
  GgufValue v;
  v.type = type;
  switch (type) {
    case gguf_type::UINT8: v.integer = cursor.read_u8(); break;
    // The signed cast comes before widening, so byte 0xFF becomes -1 and not 255.
    case gguf_type::INT8: v.integer = static_cast<int8_t>(cursor.read_u8()); break;
    case gguf_type::UINT16: v.integer = cursor.read_u16(); break;
    case gguf_type::INT16: v.integer = static_cast<int16_t>(cursor.read_u16()); break;
    case gguf_type::UINT32: v.integer = cursor.read_u32(); break;
    case gguf_type::INT32: v.integer = static_cast<int32_t>(cursor.read_u32()); break;
    case gguf_type::FLOAT32: {
      uint32_t bits = cursor.read_u32();
      float f;
      std::memcpy(&f, &bits, 4);
      v.floating = f;
      break;
    }
    case gguf_type::BOOL: v.integer = cursor.read_u8() != 0 ? 1 : 0; break;
    case gguf_type::STRING: v.text = cursor.read_string(); break;
    case gguf_type::ARRAY: {
      v.element_type = cursor.read_u32();
      v.length = cursor.read_u64();
      if (v.length > kMaxArrayLength) fail("GGUF: implausible array length");
      uint64_t stored = v.length < GgufValue::kMaxStoredElements ? v.length : GgufValue::kMaxStoredElements;
      v.elements.reserve(static_cast<size_t>(stored));
      for (uint64_t i = 0; i < stored; ++i) v.elements.push_back(read_gguf_value(cursor, v.element_type, depth + 1));
      // The elements that are not kept must still be walked to reach the next key. An array of
      // 1000 strings stores 64 and skips 936, while length stays 1000.
      for (uint64_t i = stored; i < v.length; ++i) cursor.skip_value(v.element_type, depth + 1);
      break;
    }
    // Values above the int64_t maximum appear negative in integer; type tells them apart, and a
    // cast back to uint64_t restores them.
    case gguf_type::UINT64: v.integer = static_cast<int64_t>(cursor.read_u64()); break;
    case gguf_type::INT64: v.integer = static_cast<int64_t>(cursor.read_u64()); break;
    case gguf_type::FLOAT64: {
      uint64_t bits = cursor.read_u64();
      std::memcpy(&v.floating, &bits, 8);
      break;
    }
    default:
      fail("GGUF: unknown metadata value type");
  }
  return v;
}

GgufFile::GgufFile(const std::string& p) : path(p) {
  try {
    open();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the mapping is
    // released here.
    close();
    throw;
  }
}

GgufFile::GgufFile(const std::string& p, uint64_t offset, uint64_t length)
    : path(p), range_offset(offset), range_length(length) {
  try {
    open();
  } catch (...) {
    close();
    throw;
  }
}

GgufFile::~GgufFile() { close(); }

// No mapping is made and the registry is not consulted; the object merely points at the caller's
// bytes. If parsing throws, the unique_ptr frees the object.
std::unique_ptr<GgufFile> GgufFile::from_memory(const uint8_t* bytes, uint64_t length, const std::string& name) {
  std::unique_ptr<GgufFile> file(new GgufFile());
  file->path = name;
  file->data = bytes;
  file->size = length;
  file->parse();
  return file;
}

void GgufFile::open() {
  std::string error;
  mapping = platform::map_file_range(path, &error, platform::FileRange{0, 0});
  if (!mapping) fail(error);
  const uint8_t* base = static_cast<const uint8_t*>(mapping->data);
  uint64_t mapped = mapping->size;
  // A length of 0 means no range, so the whole file is used. A range also takes precedence over a
  // registered view.
  if (range_length != 0) {
    // The offset is compared first so that the subtraction cannot wrap. With 100 bytes mapped,
    // offset 60 leaves 40, and a length of 50 fails.
    if (mapped < range_offset || mapped - range_offset < range_length) fail("GGUF: range past the end of " + path);
    data = base + range_offset;
    size = range_length;
    parse();
    return;
  }
  data = base;
  size = mapped;
  // The view is copied, so later registry changes do not reach this object. Its tensor offsets
  // count from the start of the file, hence a data_offset of 0, with which tensor_data works
  // unchanged.
  if (std::shared_ptr<VirtualGguf> v = find_virtual_gguf(path)) {
    metadata = v->metadata;
    tensors = v->tensors;
    version = 3;
    data_offset = 0;
    alignment = 1;
    view = true;
    return;
  }
  parse();
}

// Pointers obtained from tensor_data into the mapping are invalid afterwards; metadata and tensors
// remain readable.
void GgufFile::close() {
  mapping.reset();
  data = nullptr;
}

const GgufValue* GgufFile::find(const std::string& key) const {
  auto it = metadata.find(key);
  return it == metadata.end() ? nullptr : &it->second;
}

const GgufTensor* GgufFile::find_tensor(const std::string& name) const {
  for (const GgufTensor& t : tensors)
    if (t.name == name) return &t;
  return nullptr;
}

void GgufFile::parse() {
  if (size < 4) fail("GGUF: unexpected end of file in header");
  // Compared before the 8-byte length check, so a short file of another kind is reported as bad
  // magic.
  if (std::memcmp(data, "GGUF", 4) != 0) fail("not a GGUF file (bad magic)");
  if (size < 8) fail("GGUF: unexpected end of file in header");
  GgufCursor cursor(data, size);
  cursor.skip(4);
  version = cursor.read_u32();
  if (version != 3) fail("GGUF v" + std::to_string(version) + ", this reader handles v3");
  uint64_t tensor_count = cursor.read_u64();
  uint64_t kv_count = cursor.read_u64();
  // The smallest entry takes 13 bytes: 8 for the length of an empty key, 4 for the type and 1 for
  // the value. Dividing avoids the overflow a multiplication could have.
  if (cursor.remaining() / 13 < kv_count) fail("GGUF: unexpected end of file in metadata");
  for (uint64_t i = 0; i < kv_count; ++i) {
    std::string key = cursor.read_string();
    uint32_t type = cursor.read_u32();
    GgufValue value = read_gguf_value(cursor, type, 0);
    metadata.emplace(std::move(key), std::move(value));  // the first occurrence wins
  }
  // The smallest tensor record takes 32 bytes: 8 for the name length, 4 for n_dims, 8 for one
  // dimension, 4 for the type and 8 for the offset. This also bounds the reserve below by the
  // file's size.
  if (cursor.remaining() / 32 < tensor_count) fail("GGUF: unexpected end of file in tensor directory");
  std::unordered_set<std::string> names;
  tensors.reserve(static_cast<size_t>(tensor_count));
  for (uint64_t i = 0; i < tensor_count; ++i) {
    GgufTensor t;
    t.name = cursor.read_string();
    if (!names.insert(t.name).second) fail("GGUF: duplicate tensor name '" + t.name + "' in " + path);
    uint32_t n_dims = cursor.read_u32();
    if (n_dims < 1 || n_dims > 4) fail("GGUF: bad n_dims for " + t.name);
    for (uint32_t d = 0; d < n_dims; ++d) t.dims.push_back(cursor.read_u64());
    t.type = cursor.read_u32();
    t.offset = cursor.read_u64();
    tensors.push_back(std::move(t));
  }

  alignment = 32;
  if (const GgufValue* a = find("general.alignment")) {
    bool is_signed = a->type == gguf_type::INT8 || a->type == gguf_type::INT16 || a->type == gguf_type::INT32 ||
                     a->type == gguf_type::INT64;
    // A uint64 value may look negative in integer, so the sign is tested for signed types alone.
    // An unsigned 0 or a non-integer type keeps the default of 32.
    if (is_signed && a->integer <= 0) fail("GGUF: invalid general.alignment");
    if (a->integer != 0 && a->type != gguf_type::FLOAT32 && a->type != gguf_type::FLOAT64 &&
        a->type != gguf_type::STRING && a->type != gguf_type::ARRAY)
      alignment = static_cast<uint64_t>(a->integer);
  }
  uint64_t position = cursor.position();
  // At position 100 with alignment 32 this gives 28, so the data starts at 128. The outer modulo
  // turns a full 32 into 0 when the position is already aligned.
  uint64_t padding = (alignment - position % alignment) % alignment;
  if (size - position < padding) fail("GGUF: data section starts past EOF");
  data_offset = position + padding;

  // Every tensor whose size the type and shape give must lie inside the data.
  uint64_t data_bytes = size - data_offset;
  for (const GgufTensor& t : tensors) {
    uint64_t count = 0;
    // The count itself is not used; the call rejects shapes whose product overflows before
    // tensor_bytes sees them.
    if (!element_count(t.dims, count)) fail("GGUF: tensor '" + t.name + "' has more elements than 64 bits count");
    uint64_t bytes = tensor_bytes(t.type, t.dims);
    // The offset test comes first so that the subtraction cannot wrap.
    if (t.offset > data_bytes || bytes > data_bytes - t.offset)
      fail("GGUF: tensor '" + t.name + "' runs past the end of the data in " + path);
  }
}

}  // namespace trevik::pack
