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

#include <algorithm>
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

// The copy's writer and reader stream the bytes (a full-weight description holds some 200 MB,
// which a process does not hold twice), and one walk over the members a copy keeps (`members`)
// serves both, so that what is written is what is read back.
struct Out {
  std::ostream& to;
  void raw(const void* p, size_t n) {
    to.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
  }
  template <typename T>
  void num(T& v) {
    static_assert(std::is_arithmetic_v<T>);
    raw(&v, sizeof v);
  }
  void flag(bool& v) {
    uint8_t b = v ? 1 : 0;
    num(b);
  }
  // The count of a list (its items follow, each walked by the caller).
  template <typename T>
  void items(std::vector<T>& v, size_t) {
    uint64_t n = v.size();
    num(n);
  }
  void str(std::string& v) {
    uint64_t n = v.size();
    num(n);
    raw(v.data(), v.size());
  }
  template <typename T>
  void vec(std::vector<T>& v) {
    static_assert(std::is_arithmetic_v<T>);
    uint64_t n = v.size();
    num(n);
    raw(v.data(), v.size() * sizeof(T));
  }
  void check(bool) {}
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
  void num(T& v) {
    static_assert(std::is_arithmetic_v<T>);
    raw(&v, sizeof v);
  }
  void flag(bool& v) {
    uint8_t b = 0;
    num(b);
    check(b <= 1);
    v = b == 1;
  }
  // A count of items of at least `each` bytes that the rest can hold.
  uint64_t count(size_t each) {
    uint64_t n = 0;
    num(n);
    check(n <= left / std::max<size_t>(each, 1));
    return ok ? n : 0;
  }
  template <typename T>
  void items(std::vector<T>& v, size_t each) {
    v.resize(count(each));
  }
  void str(std::string& v) {
    v.resize(count(1));
    raw(v.data(), v.size());
  }
  template <typename T>
  void vec(std::vector<T>& v) {
    static_assert(std::is_arithmetic_v<T>);
    v.resize(count(sizeof(T)));
    raw(v.data(), v.size() * sizeof(T));
  }
  void check(bool holds) { ok = ok && holds; }
};

template <typename IO>
void value(IO& io, pack::GgufValue& v, int depth) {
  io.num(v.type);
  io.num(v.integer);
  io.num(v.floating);
  io.str(v.text);
  io.num(v.element_type);
  io.num(v.length);
  io.items(v.elements, 8);
  io.check(depth < 4 || v.elements.empty());  // an array of arrays at most
  for (pack::GgufValue& e : v.elements) value(io, e, depth + 1);
}

template <typename IO>
void mark(IO& io) {
  uint64_t m = kLayout;
  io.num(m);
  io.check(m == kLayout);
}

// Every member of the description but the writer's faults and the GGUF sections (`copyable`).
template <typename IO>
void members(IO& io, pg::PackSpec& s) {
  mark(io);
  io.num(s.seed);
  io.items(s.gguf_kv, 8);
  for (auto& [k, v] : s.gguf_kv) {
    io.str(k);
    value(io, v, 0);
  }
  io.items(s.tensors, 8);
  for (pg::TensorSpec& t : s.tensors) {
    io.str(t.name);
    io.num(t.type);
    io.vec(t.shape);
    io.str(t.section);
    auto fill = static_cast<int32_t>(t.fill);
    io.num(fill);
    io.check(fill >= 0 && fill <= static_cast<int32_t>(pg::Fill::ends));
    t.fill = static_cast<pg::Fill>(fill);
    io.vec(t.bytes);
    io.vec(t.end_bytes);
    io.num(t.byte_size);
  }
  io.items(s.dense, 8);
  for (pg::DenseSpec& d : s.dense) {
    io.str(d.name);
    io.num(d.type);
    io.num(d.ne0);
    io.num(d.ne1);
    for (int32_t* v : {&d.form, &d.code_bits, &d.bias, &d.group, &d.nonlinear_codes, &d.has_offset})
      io.num(*v);
    for (uint64_t* v : {&d.code_plane_bytes, &d.scale_plane_bytes, &d.offset_plane_bytes}) io.num(*v);
    io.num(d.fp16_scales);
    io.num(d.activation_form);
    io.vec(d.bytes);
    io.flag(d.hole);
  }
  io.num(s.dense_align);
  bool experts = s.experts.has_value();
  io.flag(experts);
  if (experts) {
    if (!s.experts) s.experts.emplace();
    pg::ExpertsSpec& e = *s.experts;
    for (int64_t* v : {&e.layers, &e.first_layer, &e.experts, &e.hidden, &e.feed_forward}) io.num(*v);
    for (int32_t* v : {&e.gate_type, &e.down_type, &e.up_type, &e.version}) io.num(*v);
    io.flag(e.state_count);
    io.num(e.random_bytes_per_blob);
    io.num(e.align);
    io.vec(e.bytes);
    io.vec(e.hole_blobs);
  }
  io.items(s.hc8, 8);
  for (pg::Hc8Spec& h : s.hc8) {
    io.str(h.name);
    for (uint32_t* v : {&h.rows, &h.cols, &h.groups}) io.num(*v);
  }
  io.items(s.hc_fp8, 8);
  for (pg::HcFp8Spec& h : s.hc_fp8) {
    io.str(h.name);
    io.num(h.rows);
    io.num(h.cols);
    io.vec(h.codes);
    io.vec(h.scales);
  }
  io.items(s.sections, 8);
  for (auto& [name, data] : s.sections) {
    io.str(name);
    io.vec(data);
  }
  io.items(s.meta_members, 8);
  for (auto& [name, text] : s.meta_members) {
    io.str(name);
    io.str(text);
  }
  io.items(s.unlisted_sections, 8);
  for (std::string& name : s.unlisted_sections) io.str(name);
  io.num(s.random_cap);
  mark(io);
}

// Whether the copy can hold everything the description names.
inline bool copyable(const pg::PackSpec& s) {
  const pg::PackFaults& f = s.faults;
  return s.gguf_sections.empty() && !f.magic && !f.version && !f.section_count && !f.recorded_size_delta &&
         !f.truncate_to && f.section_offset.empty() && f.section_size.empty() && !f.meta_text;
}

inline void serialize(const pg::PackSpec& s, std::ostream& to) {
  Out o{to};
  members(o, const_cast<pg::PackSpec&>(s));  // the writer only reads the members
}

// The description a copy of `bytes` bytes holds; false when it is not a whole copy of this layout.
inline bool deserialize(std::istream& from, uint64_t bytes, pg::PackSpec& s) {
  In i{from, bytes};
  members(i, s);
  return i.ok && i.left == 0;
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
