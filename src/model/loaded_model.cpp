#include "model/loaded_model.h"

#include <exception>

#include "model/split_hooks.h"
#include "pack/load_ledger.h"
#include "pack/weight_loader.h"
#include "platform/fatal.h"
#include "platform/log.h"

namespace trevik::model {

std::string LoadedModel::card_text(int32_t card) {
  PeerHooks* hooks = peer_hooks();
  if (!hooks || card < 0) return {};
  return hooks->card_text(static_cast<uint64_t>(card));
}

namespace {

// Runs the GPU-busy exit check before the driver's own objects are destroyed,
// on every way out and while an exception unwinds.
struct BusyExitGuard {
  ~BusyExitGuard() { platform::gpu_busy_exit_check(); }
};

}  // namespace

Result ModelAdapter::start_model(const LoadRequest& request, LoadedSessions& out) const {
  const std::string tag = name();
  std::unique_ptr<LoadedModel> model = make_model();
  if (!model) return Result::refused(tag + ": this model runs its own start");

  // Declared in this order so that the sessions go before the model, and the
  // busy check runs before any of them is destroyed.
  pack::WeightLoaderPtr loader;
  LoadPlan plan;
  SessionList sessions;
  struct Cleanup {
    std::unique_ptr<LoadedModel>& model;
    SessionList& sessions;
    ~Cleanup() {
      sessions.clear();
      model.reset();
    }
  } cleanup{model, sessions};

  loader = pack::WeightLoader::create(kLoadReaders);
  std::string error;
  if (!loader->make_copy_streams({-1}, error)) return Result::failed(tag + ": " + error);

  BusyExitGuard busy_guard;
  platform::log_info("trevik load", "planning");
  Result r = model->plan(request, plan, sessions);
  if (r.code != 0) return r;
  if (!pack::load_weights(*loader, plan, error)) return Result::failed(tag + ": reading the model failed: " + error);
  r = model->finish_load(request, sessions);
  if (r.code != 0) return r;
  const size_t most = static_cast<size_t>(request.slots < 1 ? 1 : request.slots);
  if (sessions.empty() || sessions.size() > most)
    return Result::failed(tag + ": the start made " + std::to_string(sessions.size()) + " sessions");
  pack::load_ledger().finish();
  out.clear();
  out.model = std::move(model);
  out.sessions = std::move(sessions);
  return {};
}

}  // namespace trevik::model
