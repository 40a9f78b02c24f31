// What a model family creates for the shared load path: it plans its weight
// copies, creates its sessions, finishes its start once the weights are in
// place and then answers questions about the loaded model. The load driver
// (ModelAdapter::start_model) runs these steps in order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/model_adapter.h"
#include "model/model_records.h"
#include "model/model_session.h"
#include "pack/load_plan.h"

namespace trevik::model {

class PeerHooks;
using core::LoadPlan;

using SessionList = std::vector<std::unique_ptr<ModelSession>>;

class LoadedModel {
 public:
  // Runs after every session is gone.
  virtual ~LoadedModel() = default;

  virtual const ModelFacts& info() const = 0;
  // The positions the model was sized for; 0 when it does not say.
  virtual int64_t max_context() const { return 0; }
  // Fills the plan with the weight copies and creates the sessions.
  virtual Result plan(const LoadRequest& request, LoadPlan& plan, SessionList& sessions) = 0;
  // Runs after the weights are in place.
  virtual Result finish_load(const LoadRequest& request, SessionList& sessions) = 0;
  // The object that places experts on second cards in gpu-mode peer; null otherwise.
  virtual PeerHooks* peer_hooks() { return nullptr; }
  // What the card holds: the peer hooks' text when there are peer hooks, else empty.
  virtual std::string card_text(int32_t card);
};

// The caller's bundle: the model and its sessions; the sessions go first.
struct LoadedSessions {
  std::unique_ptr<LoadedModel> model;
  SessionList sessions;

  LoadedSessions() = default;
  LoadedSessions(LoadedSessions&&) = default;
  LoadedSessions& operator=(LoadedSessions&& other) noexcept {
    clear();
    model = std::move(other.model);
    sessions = std::move(other.sessions);
    return *this;
  }
  ~LoadedSessions() { clear(); }
  void clear() {
    sessions.clear();
    model.reset();
  }
};

// The number of parallel readers the load driver gives its weight loader.
inline constexpr int32_t kLoadReaders = 8;

}  // namespace trevik::model
