// Shared helpers of the conversation store tests: a scratch folder,
// conversations with deterministic K/V and state bytes, and comparisons.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/conversation_store.h"

namespace trevik::core::testing {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kIdentity = 0x00c0ffee12345678ull;
inline constexpr std::int64_t kStride = 64;
inline constexpr std::uint64_t kRates[5] = {4, 4, 2, 0, 8};
inline constexpr std::uint64_t kPlenty = 1ull << 50;  // a volume with room to spare

struct TempDir {
  std::string path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "trevik-convstore-XXXXXX").string();
    char* p = ::mkdtemp(pattern.data());
    EXPECT_NE(p, nullptr);
    path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.insert(e.path().filename().string());
    out.erase(kStoreLockName);
    return out;
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

inline std::uint8_t kv_byte(std::size_t layer, int part, std::uint64_t offset) {
  const std::uint64_t x = offset * 0x9E3779B97F4A7C15ull + layer * 1315423911ull + static_cast<std::uint64_t>(part) * 2654435761ull;
  return static_cast<std::uint8_t>((x >> 29) ^ (x >> 47));
}

inline StateBytes state_bytes(std::int64_t position, int part, std::size_t bytes, std::uint8_t salt = 0) {
  StateBytes s(bytes);
  for (std::size_t i = 0; i < bytes; ++i) s[i] = static_cast<std::uint8_t>(position * 7 + part * 31 + i * 3 + salt);
  return s;
}

inline std::vector<std::uint32_t> token_run(std::int64_t n, std::uint32_t base = 1000) {
  std::vector<std::uint32_t> t(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) t[static_cast<std::size_t>(i)] = base + static_cast<std::uint32_t>(i % 50000);
  return t;
}

struct CheckpointAt {
  std::int64_t length;
  std::uint8_t kind;
};

// K/V cells for `n` positions: cells rounded up to 256, one compressed row per
// stride of positions, bytes a function of layer, part and offset only, so
// that conversations with a common prefix hold equal bytes there.
inline KvCells make_layer(std::size_t layer, std::int64_t n) {
  KvCells k;
  k.layer = static_cast<std::int32_t>(layer) - 1;
  k.granularity = 256;
  k.cells = static_cast<std::uint64_t>((n + 255) / 256 * 256);
  k.compressed_rows = static_cast<std::uint64_t>(n / kStride + 1);
  k.word3 = 0x1111 + layer;
  k.word4 = 0x2222 + layer;
  k.word7 = 0x7777 + layer;
  for (int j = 0; j < 5; ++j) {
    const std::uint64_t bytes = kRates[j] * (j < 4 ? k.cells : k.compressed_rows);
    k.parts[j].resize(bytes);
    std::vector<std::uint8_t> v(bytes);
    for (std::uint64_t x = 0; x < bytes; ++x) v[x] = kv_byte(layer, j, x);
    k.parts[j].write(0, v.data(), bytes);
  }
  return k;
}

inline SavedConversation make_conversation(const std::vector<std::uint32_t>& tokens,
                                           const std::vector<CheckpointAt>& checkpoints,
                                           const std::vector<MediaMark>& marks = {}, std::size_t layers = 2,
                                           std::uint8_t salt = 0) {
  SavedConversation c;
  const std::int64_t n = static_cast<std::int64_t>(tokens.size());
  for (std::size_t i = 0; i < SavedConversation::kHeadBytes; ++i) c.head[i] = static_cast<std::uint8_t>(i + 1);
  c.main.tokens = tokens;
  c.main.marks = marks;
  c.main.parts[0] = state_bytes(n, 0, 300, salt);
  c.main.parts[2] = state_bytes(n, 2, 20, salt);
  for (const CheckpointAt& s : checkpoints) {
    ConversationCheckpoint cp;
    cp.kind = s.kind;
    cp.tokens.assign(tokens.begin(), tokens.begin() + s.length);
    cp.marks = marks_before(marks, s.length);
    cp.parts[0] = state_bytes(s.length, 0, 200 + static_cast<std::size_t>(s.length % 97), salt);
    cp.parts[4] = state_bytes(s.length, 4, 17, salt);
    cp.use_stamp = 5;
    c.checkpoints.push_back(std::move(cp));
  }
  for (std::size_t i = 0; i < layers; ++i) c.kv.push_back(make_layer(i, n));
  return c;
}

inline std::vector<std::uint8_t> buffer_bytes(const ConversationBuffer& b) {
  std::vector<std::uint8_t> v(b.size());
  b.read(v.data(), 0, v.size());
  return v;
}

inline void expect_same_checkpoint(const ConversationCheckpoint& a, const ConversationCheckpoint& b, const std::string& what) {
  EXPECT_EQ(a.kind, b.kind) << what;
  EXPECT_EQ(a.tokens, b.tokens) << what;
  EXPECT_EQ(a.marks, b.marks) << what;
  for (int j = 0; j < 5; ++j) EXPECT_EQ(a.parts[j], b.parts[j]) << what << " part " << j;
  EXPECT_EQ(a.use_stamp, b.use_stamp) << what;
}

inline void expect_same(const SavedConversation& a, const SavedConversation& b) {
  EXPECT_EQ(a.head, b.head);
  EXPECT_EQ(a.kind_flag, b.kind_flag);
  expect_same_checkpoint(a.main, b.main, "main");
  ASSERT_EQ(a.checkpoints.size(), b.checkpoints.size());
  for (std::size_t i = 0; i < a.checkpoints.size(); ++i) {
    expect_same_checkpoint(a.checkpoints[i], b.checkpoints[i], "checkpoint " + std::to_string(i));
  }
  ASSERT_EQ(a.kv.size(), b.kv.size());
  for (std::size_t i = 0; i < a.kv.size(); ++i) {
    const KvCells& x = a.kv[i];
    const KvCells& y = b.kv[i];
    EXPECT_EQ(x.layer, y.layer);
    EXPECT_EQ(x.cells, y.cells);
    EXPECT_EQ(x.word3, y.word3);
    EXPECT_EQ(x.word4, y.word4);
    EXPECT_EQ(x.granularity, y.granularity);
    EXPECT_EQ(x.compressed_rows, y.compressed_rows);
    EXPECT_EQ(x.word7, y.word7);
    for (int j = 0; j < 5; ++j) EXPECT_TRUE(buffer_bytes(x.parts[j]) == buffer_bytes(y.parts[j])) << "layer " << i << " part " << j;
  }
}

// What a load of `length` positions must give, computed from the source
// without the store's code.
inline SavedConversation expected_load(const SavedConversation& src, std::int64_t length) {
  SavedConversation r;
  r.head = src.head;
  r.kind_flag = src.kind_flag;
  r.main.tokens.assign(src.main.tokens.begin(), src.main.tokens.begin() + length);
  r.main.marks = marks_before(src.main.marks, length);
  std::int64_t exact = -1, earlier = -1;
  for (std::size_t i = 0; i < src.checkpoints.size(); ++i) {
    const auto l = static_cast<std::int64_t>(src.checkpoints[i].tokens.size());
    if (l == length) exact = static_cast<std::int64_t>(i);
    if (l < length && (earlier < 0 || l < static_cast<std::int64_t>(src.checkpoints[earlier].tokens.size()))) {
      earlier = static_cast<std::int64_t>(i);
    }
  }
  r.main.parts = exact >= 0 ? src.checkpoints[exact].parts : src.main.parts;
  if (earlier >= 0) {
    r.checkpoints.emplace_back();
    r.checkpoints.back().copy_from(src.checkpoints[earlier]);
    r.checkpoints.back().use_stamp = 0;
  }
  if (exact >= 0) {
    ConversationCheckpoint c;
    c.tokens = r.main.tokens;
    c.marks = r.main.marks;
    c.kind = src.checkpoints[exact].kind;
    c.parts = src.checkpoints[exact].parts;
    r.checkpoints.push_back(std::move(c));
  }
  for (std::size_t i = 0; i < src.kv.size(); ++i) {
    const KvCells& s = src.kv[i];
    KvCells k;
    k.layer = s.layer;
    k.word3 = s.word3;
    k.word4 = s.word4;
    k.word7 = s.word7;
    k.granularity = s.granularity;
    k.cells = static_cast<std::uint64_t>((length + 255) / 256 * 256);
    k.compressed_rows = static_cast<std::uint64_t>(length / kStride + 1);
    for (int j = 0; j < 5; ++j) {
      const std::uint64_t bytes = kRates[j] * (j < 4 ? k.cells : k.compressed_rows);
      k.parts[j].resize(bytes);
      std::vector<std::uint8_t> v(bytes);
      for (std::uint64_t x = 0; x < bytes; ++x) v[x] = kv_byte(i, j, x);
      k.parts[j].write(0, v.data(), bytes);
    }
    r.kv.push_back(std::move(k));
  }
  return r;
}

// A free-space figure that tests set, and that can hold the writer at its
// disk check until released.
struct FreeSpace {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t bytes = kPlenty;
  bool held = false;
  int waiting = 0;

  std::function<std::uint64_t(const std::string&)> source() {
    return [this](const std::string&) {
      std::unique_lock<std::mutex> lock(m);
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [this] { return !held; });
      --waiting;
      return bytes;
    };
  }
  void hold() {
    std::lock_guard<std::mutex> lock(m);
    held = true;
  }
  void wait_for_writer() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [this] { return waiting > 0; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(m);
    held = false;
    cv.notify_all();
  }
  void set(std::uint64_t b) {
    std::lock_guard<std::mutex> lock(m);
    bytes = b;
  }
};

inline bool open_store(ConversationStore& store, const std::string& dir, FreeSpace& space,
                       std::uint64_t budget = 1ull << 40, std::uint64_t identity = kIdentity) {
  store.set_part_stride(kStride);
  store.set_free_space_source(space.source());
  std::string error;
  const bool ok = store.open(dir, identity, budget, error);
  EXPECT_TRUE(ok) << error;
  return ok;
}

inline std::vector<std::uint32_t> request_of(const std::vector<std::uint32_t>& tokens, std::int64_t length,
                                             std::uint32_t next = 7) {
  std::vector<std::uint32_t> r(tokens.begin(), tokens.begin() + length);
  r.push_back(next);
  return r;
}

inline std::vector<std::string> names_with(const std::set<std::string>& names, char letter) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (n.size() == 38 && n[17] == letter) out.push_back(n);
  }
  return out;
}

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace trevik::core::testing
