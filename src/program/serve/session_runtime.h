// The serve runtime over a loaded model's sessions: session 0 is the solo
// session, session i serves batch slot i.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/loaded_model.h"
#include "model/model_adapter.h"
#include "program/serve/runtime.h"

namespace trevik::program::serve {

class SessionRuntime : public Runtime {
 public:
  SessionRuntime(CommonOptions& options, const pack::PackFile* pack, std::string& error,
                 model::LoadedModel* model, model::SessionList sessions);
  ~SessionRuntime() override;

  int startup() override;
  int announce_ready() override;
  void info_features() override;
  bool batch_window() override;
  void probe_command(const std::string& line) override;
  void vram_command(const std::string& line) override;
  void sleep_wake(bool sleep) override;
  void on_request_line(const std::string& line) override { (void)line; }
  Flow run_request() override;
  int64_t max_context(int32_t slot) override;
  bool batching_on() override;
  void encode_media(const std::string& line) override;
  bool idle_work(std::string& error_out) override;
  bool engine_flag() override;
  std::vector<CardRow> tier_lists() override;
  bool tier_counts(int64_t& entries, std::vector<uint8_t>& homes, std::vector<uint64_t>& lookups) override;

  // "quant=<name> gpus=<bus ids> ".
  std::string settings_prefix();

  int64_t printed_running = -1;
  int64_t preemptions = 0;
  int64_t printed_kv_ceiling = -1;
  model::LoadedModel* model;
  model::SessionList sessions;
  int32_t current_session = 0;
};

// Serves the loaded model on stdin and stdout until QUIT, the end of input
// or a fatal step; returns the exit code. Takes the sessions over (the list is
// left empty); the model stays the caller's. `input_fd` is the descriptor the
// reader thread reads (0 in the product).
int run_serve(CommonOptions& options, const pack::PackFile* pack, const model::ModelAdapter& adapter,
              model::LoadedSessions& loaded, int input_fd = 0);

}  // namespace trevik::program::serve
