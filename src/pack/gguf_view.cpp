/*
 * Translates the JSON meta of a pack into a VirtualGguf and registers it under the pack's path, so
 * that a GgufFile opened on that path copies the view instead of parsing a header. Metadata values
 * are converted recursively, and each tensor is checked against the section that holds it before
 * its offset is made absolute. Registration is the last step, so a failure leaves an earlier view
 * for the same path in place.
 */
#include "pack/gguf_view.h"

#include "pack/tensor_bytes.h"

namespace trevik::pack {

// JSON does not record a number's width, so integers become 64-bit types: negative ones INT64, the
// others UINT64. Null and other unmatched kinds become a UINT32 of 0.
GgufValue gguf_value_from_json(const JsonValue& value) {
  GgufValue g;
  switch (value.kind) {
    case JsonValue::Bool:
      g.type = gguf_type::BOOL;
      g.integer = value.boolean ? 1 : 0;
      break;
    case JsonValue::Int:
      if (value.negative) {
        g.type = gguf_type::INT64;
        g.integer = value.as_int();
        g.floating = static_cast<double>(g.integer);
      } else {
        g.type = gguf_type::UINT64;
        // Magnitudes above the int64_t maximum keep their bits but look negative, as in
        // read_gguf_value.
        g.integer = static_cast<int64_t>(value.magnitude);
      }
      break;
    case JsonValue::Double:
      g.type = gguf_type::FLOAT64;
      g.floating = value.number;
      break;
    case JsonValue::String:
      g.type = gguf_type::STRING;
      g.text = value.text;
      break;
    case JsonValue::Array:
      g.type = gguf_type::ARRAY;
      g.length = value.element_count;
      for (const JsonValue& e : value.elements) g.elements.push_back(gguf_value_from_json(e));
      // The first element decides for the whole array: [1, -2] is labelled UINT64 although its
      // second element has type INT64.
      g.element_type = g.elements.empty() ? gguf_type::UINT32 : g.elements.front().type;
      break;
    default:
      g.type = gguf_type::UINT32;
      g.integer = 0;
      break;
  }
  return g;
}

namespace {

// Accepts null, so an absent member and one of the wrong kind fail alike.
bool non_negative_int(const JsonValue* v) { return v != nullptr && v->is_int() && !v->negative; }

}  // namespace

bool register_virtual_gguf(const PackFile& pack, std::string& error) {
  const JsonValue& meta = pack.meta();
  const JsonValue* kv = meta.member("gguf_kv");
  const JsonValue* tensors = meta.member("tensors");
  if (kv == nullptr || tensors == nullptr || !kv->is_object() || !tensors->is_object()) {
    error = pack.path() + ": meta has no gguf_kv / tensors";
    return false;
  }
  // May be null, which is an error only once there is a tensor: an empty directory passes without
  // a gguf section.
  const PackSectionEntry* gguf_entry = pack.find_entry("gguf");
  auto view = std::make_shared<VirtualGguf>();
  for (const auto& [key, value] : kv->members) view->metadata.emplace(key, gguf_value_from_json(value));

  for (const auto& [name, info] : tensors->members) {
    const JsonValue* type_id = info.member("type_id");
    const JsonValue* shape = info.member("shape");
    const JsonValue* offset = info.member("offset");
    // The order matters, as each test guards the dereferences after it. The type id is limited to
    // 32 bits because it is narrowed below, and element_count must equal the stored elements so
    // that no dimension is lost.
    bool well_formed = gguf_entry != nullptr && non_negative_int(type_id) && type_id->magnitude <= 0xFFFFFFFFull &&
                       shape != nullptr && shape->is_array() && shape->element_count >= 1 &&
                       shape->element_count <= 4 && shape->element_count == shape->elements.size() &&
                       non_negative_int(offset);
    if (!well_formed) {
      error = pack.path() + ": meta.tensors['" + name + "'] is malformed (or there is no gguf section)";
      return false;
    }
    GgufTensor t;
    t.name = name;
    for (const JsonValue& d : shape->elements) {
      if (!non_negative_int(&d)) {
        error = pack.path() + ": meta.tensors['" + name + "'] has a non-integer or negative dimension";
        return false;
      }
      t.dims.push_back(d.magnitude);
    }
    // Offsets are relative to the gguf section unless the tensor names another one; a "section"
    // member that is not a string is ignored.
    const PackSectionEntry* section = gguf_entry;
    const JsonValue* section_name = info.member("section");
    if (section_name != nullptr && section_name->is_string()) {
      section = pack.find_entry(section_name->text);
      if (section == nullptr) {
        error = pack.path() + ": tensor " + name + " names a missing section " + section_name->text;
        return false;
      }
    }
    const std::string past_end = pack.path() + ": tensor " + name + " runs past the end of its section";
    uint64_t off = offset->magnitude;
    // Once this holds, section->size - off cannot wrap in the two checks below.
    if (off > section->size) {
      error = past_end;
      return false;
    }
    const JsonValue* bytes = info.member("bytes");
    // "bytes" is optional, but when present it must fit too.
    if (bytes != nullptr && (!non_negative_int(bytes) || bytes->magnitude > section->size - off)) {
      error = past_end;
      return false;
    }
    // The size the type and shape give must fit too, whatever "bytes" says.
    t.type = static_cast<uint32_t>(type_id->magnitude);
    uint64_t count = 0;
    if (!element_count(t.dims, count)) {
      error = pack.path() + ": meta.tensors['" + name + "'] has more elements than 64 bits count";
      return false;
    }
    // In a section of 1000 bytes, offset 900 leaves 100, so a tensor of 128 bytes is refused.
    if (tensor_bytes(t.type, t.dims) > section->size - off) {
      error = past_end;
      return false;
    }
    // A section at 4096 with a tensor offset of 64 gives 4160, counted from the start of the file.
    t.offset = section->offset + off;
    view->tensors.push_back(std::move(t));
  }
  register_virtual_gguf_path(pack.path(), std::move(view));
  return true;
}

}  // namespace trevik::pack
