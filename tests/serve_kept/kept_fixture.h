// The serve runtime in-process over the kept-conversation family: requests
// are run one line at a time, the busy clock and the host's free RAM are the
// test's to set, and an engine restart is a new runtime on the same folders.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../support/fake_host.h"
#include "../support/kept_family.h"
#include "program/serve/request.h"
#include "program/serve/session_runtime.h"

namespace trevik::program::serve {

inline std::string id_list(const std::vector<int32_t>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out;
}

inline std::vector<int32_t> run_ids(int32_t first, int32_t count) {
  std::vector<int32_t> v;
  for (int32_t i = 0; i < count; ++i) v.push_back(first + i);
  return v;
}

// The prompt these tests send first: 40 tokens from 1.
inline const std::vector<int32_t> kFirst = run_ids(1, 40);

inline std::vector<int32_t> join(std::vector<int32_t> a, const std::vector<int32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The reply's "T" lines.
inline std::vector<std::string> stream(const std::string& out) {
  std::vector<std::string> t;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    if (line.rfind("T ", 0) == 0) t.push_back(line);
    at = end + 1;
  }
  return t;
}

inline long long field(const std::string& out, const std::string& word) {
  const size_t at = out.find(word + " ");
  if (at == std::string::npos) return -1;
  return std::atoll(out.c_str() + at + word.size() + 1);
}

inline bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

struct ScratchDir {
  std::string path;
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trevik-kept-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

class KeptRuntime : public testing::Test {
 public:
  // The host's RAM as start-up reads it (declared first: it outlives the runtime).
  test::FakeHost host{uint64_t{64} << 30};
  CommonOptions options;
  std::string error;
  test::ServeFamilyConfig config;
  std::unique_ptr<test::KeptModel> model;
  std::unique_ptr<SessionRuntime> runtime;
  std::string log;  // stderr of start-up
  Flow last_flow = Flow::next;  // of the last request line run

  void SetUp() override {
    options.slots = 0;
    options.end_ids = {259};
    options.max_context = 8192;
    options.prompt_cache = 6;
    options.checkpoint_pool_mib = 64;
    options.conversation_cache_min_free_mib = 0;
    options.image_pad_id = 250;
    options.vision = true;
    test::kept_config() = {};
  }

  // A runtime as start-up leaves it; the host shows plenty of free RAM and the disk
  // store's volume plenty of room, whatever the test machine has free.
  int make(int32_t sessions = 1) {
    runtime.reset();
    model = std::make_unique<test::KeptModel>(config);
    auto pool = std::make_shared<test::ServePool>();
    pool->capacity = 1 << 20;
    model::SessionList list;
    for (int32_t i = 0; i < sessions; ++i) list.push_back(std::make_unique<test::KeptSession>(config, pool));
    runtime = std::make_unique<SessionRuntime>(options, nullptr, error, model.get(), std::move(list));
    runtime->store.set_free_space_source([](const std::string&) { return uint64_t{1} << 40; });
    testing::internal::CaptureStderr();
    const int code = runtime->startup();
    log = testing::internal::GetCapturedStderr();
    runtime->kept.cache.hooks.free_ram = [] { return std::optional<uint64_t>(64ull << 30); };
    return code;
  }

  // Runs one request line; its stdout (and its stderr in `err` when asked).
  std::string request(const std::string& line, std::string* err = nullptr) {
    runtime->line = line;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    if (line.rfind("ENC", 0) == 0) {
      runtime->encode_media(line);
    } else {
      runtime->busy_begin();
      last_flow = runtime->run_request();
      runtime->busy_end();
    }
    const std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return testing::internal::GetCapturedStdout();
  }

  std::string gen(const std::vector<int32_t>& ids, int max_new = 6, std::string* err = nullptr) {
    return request("GEN " + std::to_string(max_new) + " temperature=0 " + id_list(ids), err);
  }

  // The stream of a prompt on a fresh runtime with the same options.
  std::vector<std::string> cold(const std::vector<int32_t>& ids, int max_new = 6) {
    std::unique_ptr<SessionRuntime> saved = std::move(runtime);
    std::unique_ptr<test::KeptModel> saved_model = std::move(model);
    const CommonOptions kept_options = options;
    options.conversation_cache_disk_mib = 0;
    EXPECT_EQ(make(), 0);
    const std::vector<std::string> s = stream(gen(ids, max_new));
    runtime.reset();
    options = kept_options;
    runtime = std::move(saved);
    model = std::move(saved_model);
    return s;
  }
};

}  // namespace trevik::program::serve
