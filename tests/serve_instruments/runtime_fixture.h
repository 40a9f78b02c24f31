// An in-process serve runtime over scripted sessions: the tests queue lines,
// run command steps and read what went to stdout.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/ram_guard.h"
#include "kernels/cpu/expert_pool.h"
#include "model/loaded_model.h"
#include "model/model_adapter.h"
#include "model/model_session.h"
#include "program/serve/session_runtime.h"

namespace trevik::program::serve::testing {

// What the scripted sessions answer and what they were asked.
struct Script {
  int32_t vram_code = 1;
  std::string vram_message = "this model cannot give VRAM back";
  int64_t slots_out = -100;  // written to the slot count unless -100
  std::vector<int64_t> reserves;
  std::vector<int> sleeps;  // 1 sleep, 0 wake
  std::vector<model::CardUsage> cards;
  int64_t kv_bytes = -1;
  bool has_map = false;
  int64_t map_entries = 0;
  std::vector<uint8_t> homes;
  std::vector<uint64_t> lookups;
  // PROBE: whether the model fills a probe environment, its pool, and the
  // lines it was handed with the answer to each.
  bool probes = false;
  kernels::cpu::ExpertPool* pool = nullptr;
  std::vector<std::string> probe_lines;
  std::string probe_refusal;  // lines containing "bad" are refused with it
};

class ScriptedSession : public model::ModelSession {
 public:
  explicit ScriptedSession(Script& script) : script_(script) {}
  model::Result decode_window(const model::DecodeRequest&) override { return {}; }
  model::Result prefill_chunk(const model::PrefillRequest&) override { return {}; }
  model::Result resize_vram(int64_t reserve_mib, int64_t* expert_slots) override {
    script_.reserves.push_back(reserve_mib);
    return answer(expert_slots);
  }
  model::Result release_vram(bool sleep, int64_t* expert_slots) override {
    script_.sleeps.push_back(sleep ? 1 : 0);
    return answer(expert_slots);
  }
  std::vector<model::CardUsage> tier_lists() override { return script_.cards; }
  model::Result probe_env(model::ProbeEnv& env) override {
    if (!script_.probes) return model::ModelSession::probe_env(env);
    env.pool = script_.pool;
    return {};
  }
  model::Result probe_command(const std::string& line) override {
    script_.probe_lines.push_back(line);
    if (line.find("bad") == std::string::npos) return {};
    model::Result r;
    r.code = 1;
    r.message = script_.probe_refusal;
    return r;
  }
  int64_t kv_backed_bytes() override { return script_.kv_bytes; }
  bool tier_counts(int64_t& entries, std::vector<uint8_t>& homes, std::vector<uint64_t>& lookups) override {
    if (!script_.has_map) return false;
    entries = script_.map_entries;
    homes = script_.homes;
    lookups = script_.lookups;
    return true;
  }

 private:
  model::Result answer(int64_t* expert_slots) {
    if (script_.slots_out != -100) *expert_slots = script_.slots_out;
    if (script_.vram_code == 0) return {};
    model::Result r;
    r.code = script_.vram_code;
    r.message = script_.vram_message;
    return r;
  }
  Script& script_;
};

class ScriptedModel : public model::LoadedModel {
 public:
  ScriptedModel() { facts_.vocab = 64; }
  const model::ModelFacts& info() const override { return facts_; }
  model::Result plan(const model::LoadRequest&, model::LoadPlan&, model::SessionList&) override { return {}; }
  model::Result finish_load(const model::LoadRequest&, model::SessionList&) override { return {}; }

 private:
  model::ModelFacts facts_;
};

// Everything written to stdout between construction and text().
class StdoutCapture {
 public:
  StdoutCapture() {
    char name[] = "/tmp/trevik-instruments-XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    std::fflush(stdout);
    saved_ = dup(1);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutCapture() {
    restore();
    std::remove(path_.c_str());
  }
  std::string text() {
    restore();
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

// Whether the RAM guard is held, leaving it as it was.
inline bool guard_held() {
  const bool was = core::ram_guard_hold(true);
  if (!was) core::ram_guard_hold(false);
  return was;
}

class RuntimeTest : public ::testing::Test {
 public:
  Script script;
  model::CommonOptions options;
  std::string error;
  ScriptedModel model;
  std::unique_ptr<SessionRuntime> runtime;

  void SetUp() override {
    core::ram_guard_hold(false);
    model::SessionList sessions;
    sessions.push_back(std::make_unique<ScriptedSession>(script));
    runtime = std::make_unique<SessionRuntime>(options, nullptr, error, &model, std::move(sessions));
  }
  void TearDown() override { core::ram_guard_hold(false); }

  // Dispatches each line with one command step; returns stdout.
  std::string run(const std::vector<std::string>& lines) {
    StdoutCapture capture;
    for (const std::string& l : lines) {
      runtime->queue_line(l);
      EXPECT_EQ(Flow::done, runtime->command_step()) << l;
    }
    return capture.text();
  }
};

}  // namespace trevik::program::serve::testing
