// PROBE lines: the rates measurement, settings (the CPU pool's worker count or
// the model's own) and the model's adaptive placement.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "kernels/cpu/expert_pool.h"
#include "platform/log.h"
#include "program/serve/probe_rates.h"
#include "program/serve/session_runtime.h"

namespace trevik::program::serve {

void SessionRuntime::probe_command(const std::string& text) {
  error.clear();
  model::ModelSession& session = *sessions[static_cast<size_t>(current_session)];
  core::ProbeEnv env;
  const model::Result filled = session.probe_env(env);
  if (filled.code != 0) {
    error = "PROBE: " + filled.message;
    return;
  }
  if (text.size() > 9 && text.compare(0, 10, "PROBE set ") == 0) {
    std::istringstream settings(text.substr(10));
    std::string setting;
    while (settings >> setting) {
      if (setting.compare(0, 8, "workers=") == 0) {
        char* end = nullptr;
        const long n = std::strtol(setting.c_str() + 8, &end, 10);
        if (end != setting.c_str() + 8 && *end == 0 && n > 0) {
          // Without a pool there is no worker count to set.
          if (env.pool == nullptr) {
            error = "PROBE: no CPU pool";
          } else {
            env.pool->set_active_workers(static_cast<int>(n));
          }
          continue;
        }
      }
      const model::Result r = session.probe_command("PROBE set " + setting);
      if (r.code != 0) error = r.message;
    }
    // A model without a pool has no workers.
    if (error.empty())
      platform::protocol_printf("PROBE end workers=%d\n", env.pool != nullptr ? env.pool->active_workers() : 0);
    return;
  }
  if (text == "PROBE rates") {
    probe_rates(env, stdout, error);
    return;
  }
  const model::Result r = session.probe_command(text);
  if (r.code != 0) {
    error = r.message;
    return;
  }
  if (text == "PROBE adapt" || text.compare(0, 12, "PROBE adapt ") == 0) {
    // The experts moved: kept conversations would restore with stale state.
    wait_checkpoint_copies(*this);
    kept.cache.tier.take_all();
    live_ids.clear();
    live_media.clear();
    live_valid = false;
    live_checkpoints.clear();
    for (SlotState& slot : slots) {
      if (slot.running) continue;
      slot.keeps_conversation = false;
      slot.checkpoints.clear();
    }
  }
}

}  // namespace trevik::program::serve
