// Pack descriptions kept for the next process of the same build, as pack_copy keeps written
// packs. A test that holds an engine's output to a CPU reference reads the reference's weights
// from the pack's description, and seeding and quantizing a full-weight description's values
// costs a process more than a second of CPU; CTest runs every test in a process of its own, so
// such a test reads the description a process before it described instead.
//
// The copies lie beside the binary in "pack_copies/" under the build's name (its size and
// modification time, pack_copy_build): a rebuilt binary, whose descriptions may have changed,
// never reads another build's copy, and its first copy of a name removes the others. A copy is
// written apart and renamed into place, so a process reads whole copies only; one that cannot be
// read back (short, or of another layout) is described again. Only what a description names is
// kept: a description with GGUF sections or writer faults is not copied (described every time).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/support/pack_copy.h"
#include "tools/packgen/packgen.h"

namespace trevik::test {
namespace description_copy_detail {

namespace pg = tools::packgen;

// The layout's own mark: a copy of another layout is never read as this one.
constexpr uint64_t kLayout = 0x31637365446b6350ull;

// The copy's writer and reader stream the bytes: a full-weight description holds some 200 MB,
// which a process does not hold twice.
struct Out {
  std::ostream& to;
  void raw(const void* p, size_t n) {
    to.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
  }
  template <typename T>
  void num(T v) {
    static_assert(std::is_arithmetic_v<T>);
    raw(&v, sizeof v);
  }
  void str(const std::string& s) {
    num<uint64_t>(s.size());
    raw(s.data(), s.size());
  }
  template <typename T>
  void vec(const std::vector<T>& v) {
    static_assert(std::is_arithmetic_v<T>);
    num<uint64_t>(v.size());
    raw(v.data(), v.size() * sizeof(T));
  }
};

struct In {
  std::istream& from;
  uint64_t left = 0;  // the bytes the copy holds past what was read
  bool ok = true;
  void raw(void* to, size_t n) {
    if (!ok || n > left || !from.read(static_cast<char*>(to), static_cast<std::streamsize>(n))) {
      ok = false;
      return;
    }
    left -= n;
  }
  template <typename T>
  T num() {
    T v{};
    raw(&v, sizeof v);
    return v;
  }
  // A count of items of at least `each` bytes that the rest can hold.
  uint64_t count(size_t each) {
    const uint64_t n = num<uint64_t>();
    if (ok && each > 0 && n > left / each) ok = false;
    return ok ? n : 0;
  }
  std::string str() {
    std::string s(count(1), '\0');
    raw(s.data(), s.size());
    return s;
  }
  template <typename T>
  std::vector<T> vec() {
    std::vector<T> v(count(sizeof(T)));
    raw(v.data(), v.size() * sizeof(T));
    return v;
  }
};

inline void put(Out& o, const pack::GgufValue& v) {
  o.num(v.type);
  o.num(v.integer);
  o.num(v.floating);
  o.str(v.text);
  o.num(v.element_type);
  o.num(v.length);
  o.num<uint64_t>(v.elements.size());
  for (const pack::GgufValue& e : v.elements) put(o, e);
}

inline void get(In& i, pack::GgufValue& v, int depth = 0) {
  v.type = i.num<uint32_t>();
  v.integer = i.num<int64_t>();
  v.floating = i.num<double>();
  v.text = i.str();
  v.element_type = i.num<uint32_t>();
  v.length = i.num<uint64_t>();
  const uint64_t n = i.count(8);
  if (depth > 4 && n > 0) i.ok = false;
  v.elements.resize(n);
  for (pack::GgufValue& e : v.elements) get(i, e, depth + 1);
}

// Whether the copy can hold everything the description names.
inline bool copyable(const pg::PackSpec& s) {
  const pg::PackFaults& f = s.faults;
  return s.gguf_sections.empty() && !f.magic && !f.version && !f.section_count && !f.recorded_size_delta &&
         !f.truncate_to && f.section_offset.empty() && f.section_size.empty() && !f.meta_text;
}

inline void serialize(const pg::PackSpec& s, std::ostream& to) {
  Out o{to};
  o.num(kLayout);
  o.num(s.seed);
  o.num<uint64_t>(s.gguf_kv.size());
  for (const auto& [k, v] : s.gguf_kv) {
    o.str(k);
    put(o, v);
  }
  o.num<uint64_t>(s.tensors.size());
  for (const pg::TensorSpec& t : s.tensors) {
    o.str(t.name);
    o.num(t.type);
    o.vec(t.shape);
    o.str(t.section);
    o.num(static_cast<int32_t>(t.fill));
    o.vec(t.bytes);
    o.vec(t.end_bytes);
    o.num(t.byte_size);
  }
  o.num<uint64_t>(s.dense.size());
  for (const pg::DenseSpec& d : s.dense) {
    o.str(d.name);
    o.num(d.type);
    o.num(d.ne0);
    o.num(d.ne1);
    for (const int32_t v : {d.form, d.code_bits, d.bias, d.group, d.nonlinear_codes, d.has_offset}) o.num(v);
    for (const uint64_t v : {d.code_plane_bytes, d.scale_plane_bytes, d.offset_plane_bytes}) o.num(v);
    o.num(d.fp16_scales);
    o.num(d.activation_form);
    o.vec(d.bytes);
    o.num<uint8_t>(d.hole ? 1 : 0);
  }
  o.num(s.dense_align);
  o.num<uint8_t>(s.experts ? 1 : 0);
  if (s.experts) {
    const pg::ExpertsSpec& e = *s.experts;
    for (const int64_t v : {e.layers, e.first_layer, e.experts, e.hidden, e.feed_forward}) o.num(v);
    for (const int32_t v : {e.gate_type, e.down_type, e.up_type, e.version}) o.num(v);
    o.num<uint8_t>(e.state_count ? 1 : 0);
    o.num(e.random_bytes_per_blob);
    o.num(e.align);
    o.vec(e.bytes);
  }
  o.num<uint64_t>(s.hc8.size());
  for (const pg::Hc8Spec& h : s.hc8) {
    o.str(h.name);
    for (const uint32_t v : {h.rows, h.cols, h.groups}) o.num(v);
  }
  o.num<uint64_t>(s.hc_fp8.size());
  for (const pg::HcFp8Spec& h : s.hc_fp8) {
    o.str(h.name);
    o.num(h.rows);
    o.num(h.cols);
    o.vec(h.codes);
    o.vec(h.scales);
  }
  o.num<uint64_t>(s.sections.size());
  for (const auto& [name, bytes] : s.sections) {
    o.str(name);
    o.vec(bytes);
  }
  o.num<uint64_t>(s.meta_members.size());
  for (const auto& [name, text] : s.meta_members) {
    o.str(name);
    o.str(text);
  }
  o.num<uint64_t>(s.unlisted_sections.size());
  for (const std::string& name : s.unlisted_sections) o.str(name);
  o.num(s.random_cap);
  o.num(kLayout);
}

// The description a copy of `bytes` bytes holds; false when it is not a whole copy of this layout.
inline bool deserialize(std::istream& from, uint64_t bytes, pg::PackSpec& s) {
  In i{from, bytes};
  if (i.num<uint64_t>() != kLayout) return false;
  s.seed = i.num<uint64_t>();
  s.gguf_kv.resize(i.count(8));
  for (auto& [k, v] : s.gguf_kv) {
    k = i.str();
    get(i, v);
  }
  s.tensors.resize(i.count(8));
  for (pg::TensorSpec& t : s.tensors) {
    t.name = i.str();
    t.type = i.num<uint32_t>();
    t.shape = i.vec<uint64_t>();
    t.section = i.str();
    const int32_t fill = i.num<int32_t>();
    if (fill < 0 || fill > static_cast<int32_t>(pg::Fill::ends)) i.ok = false;
    t.fill = static_cast<pg::Fill>(fill);
    t.bytes = i.vec<uint8_t>();
    t.end_bytes = i.vec<uint8_t>();
    t.byte_size = i.num<uint64_t>();
  }
  s.dense.resize(i.count(8));
  for (pg::DenseSpec& d : s.dense) {
    d.name = i.str();
    d.type = i.num<uint32_t>();
    d.ne0 = i.num<int64_t>();
    d.ne1 = i.num<int64_t>();
    for (int32_t* v : {&d.form, &d.code_bits, &d.bias, &d.group, &d.nonlinear_codes, &d.has_offset})
      *v = i.num<int32_t>();
    for (uint64_t* v : {&d.code_plane_bytes, &d.scale_plane_bytes, &d.offset_plane_bytes})
      *v = i.num<uint64_t>();
    d.fp16_scales = i.num<int32_t>();
    d.activation_form = i.num<int32_t>();
    d.bytes = i.vec<uint8_t>();
    d.hole = i.num<uint8_t>() != 0;
  }
  s.dense_align = i.num<int32_t>();
  if (i.num<uint8_t>() != 0) {
    pg::ExpertsSpec e;
    for (int64_t* v : {&e.layers, &e.first_layer, &e.experts, &e.hidden, &e.feed_forward})
      *v = i.num<int64_t>();
    for (int32_t* v : {&e.gate_type, &e.down_type, &e.up_type, &e.version}) *v = i.num<int32_t>();
    e.state_count = i.num<uint8_t>() != 0;
    e.random_bytes_per_blob = i.num<uint64_t>();
    e.align = i.num<uint64_t>();
    e.bytes = i.vec<uint8_t>();
    s.experts = std::move(e);
  }
  s.hc8.resize(i.count(8));
  for (pg::Hc8Spec& h : s.hc8) {
    h.name = i.str();
    for (uint32_t* v : {&h.rows, &h.cols, &h.groups}) *v = i.num<uint32_t>();
  }
  s.hc_fp8.resize(i.count(8));
  for (pg::HcFp8Spec& h : s.hc_fp8) {
    h.name = i.str();
    h.rows = i.num<uint32_t>();
    h.cols = i.num<uint32_t>();
    h.codes = i.vec<uint8_t>();
    h.scales = i.vec<uint16_t>();
  }
  s.sections.resize(i.count(8));
  for (auto& [name, data] : s.sections) {
    name = i.str();
    data = i.vec<uint8_t>();
  }
  s.meta_members.resize(i.count(8));
  for (auto& [name, text] : s.meta_members) {
    name = i.str();
    text = i.str();
  }
  s.unlisted_sections.resize(i.count(8));
  for (std::string& name : s.unlisted_sections) name = i.str();
  s.random_cap = i.num<uint64_t>();
  return i.num<uint64_t>() == kLayout && i.ok && i.left == 0;
}

}  // namespace description_copy_detail

// The description `name` stands for (one name, one description, as with pack_copy): read from the
// copy this build kept, else from `describe()`, which is then kept for the next process.
inline tools::packgen::PackSpec description_copy(const std::string& name,
                                                 const std::function<tools::packgen::PackSpec()>& describe) {
  namespace fs = std::filesystem;
  namespace d = description_copy_detail;
  const PackCopyBuild build = pack_copy_build();
  if (build.dir.empty()) return describe();
  const std::string prefix = name + ".";
  const fs::path kept = build.dir / (prefix + build.stamp + ".description");
  std::error_code ec;
  if (const uintmax_t bytes = fs::file_size(kept, ec); !ec) {
    std::ifstream in(kept, std::ios::binary);
    tools::packgen::PackSpec s;
    if (in && d::deserialize(in, bytes, s)) return s;
  }
  tools::packgen::PackSpec s = describe();
  if (!d::copyable(s)) return s;
  // Kept for the next process: written apart, then renamed into place. A copy that cannot be kept
  // only costs the next process its own description.
  fs::create_directories(build.dir, ec);
  const fs::path part = build.dir / (prefix + build.stamp + "." +
                                     std::to_string(static_cast<long long>(getpid())) + ".description.part");
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    d::serialize(s, out);
    if (!out.flush()) {
      out.close();
      fs::remove(part, ec);
      return s;
    }
  }
  fs::rename(part, kept, ec);
  if (ec) {
    fs::remove(part, ec);
    return s;
  }
  pack_copy_drop_other_builds(build, prefix);
  return s;
}

}  // namespace trevik::test
