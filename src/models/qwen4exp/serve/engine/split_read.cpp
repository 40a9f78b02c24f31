// A slot's batched prompt read over the prompt split's stages: the plan of the read, then per
// read the stages' top cache slots lent, their images copied in, their state and buffers laid
// out below, the read over the chain, and the slots given back refilled.
#include <cuda_runtime.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/expert_cache.h"
#include "core/peer_experts.h"
#include "models/qwen4exp/draft/mtp_drafter.h"
#include "models/qwen4exp/prefill/chunk_sizes.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/prompt_split.h"
#include "models/qwen4exp/split_rules.h"
#include "models/qwen4exp/state/native_state.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp::serve {

namespace {

// A stage's layout in its card's arena for the slot's session and chunks of `chunk` tokens: the
// image, the session state and the prompt buffers from the top down; when the buffers do not fit
// beside the rest, the image and the state alone, and the reader's buffers are memory of its own
// (`own_buffers`).
TierCardLayout stage_room_for(const PromptStage& st, const StateGeometry& g, const ModelGeometry& shape,
                              const NativeState& session, int64_t chunk, bool* own_buffers = nullptr) {
  const uint64_t state = native_session_bytes(g, session.cells, session.routed_k, st.first, st.end);
  const uint64_t buffers = prefill_chunk_bytes(shape, session, chunk);
  if (own_buffers != nullptr) *own_buffers = false;
  if (state == 0 || buffers == 0) return {};
  TierCardLayout layout = tier_card_layout(st.peer->slots, st.image_bytes, state, buffers);
  if (layout.room) return layout;
  layout = tier_card_layout(st.peer->slots, st.image_bytes, state, 0);
  if (layout.room && own_buffers != nullptr) *own_buffers = true;
  return layout;
}

}  // namespace

void QfnEngine::split_setup() {
  split_chunk = 0;
  NativeState* session = refs.main_state;
  if (refs.prompt_stages.empty()) return;
  if (session == nullptr) {
    refs.prompt_stages.clear();
    return;
  }
  const StateGeometry g = state_geometry_from(refs.shape, refs.n_vocab);
  const auto fits = [&](int64_t chunk) {
    for (const PromptStage* st : refs.prompt_stages)
      if (!stage_room_for(*st, g, refs.shape, *session, chunk).room) return false;
    return true;
  };
  const int64_t limit = opts.prefill_chunk;
  bool smaller = false;
  int64_t chunk = split_chunk_at_start(limit, limit, fits, smaller, split_chunk_floor());
  if (chunk > 0 && !fits(chunk)) chunk = 0;
  if (chunk <= 0) {
    for (const PromptStage* st : refs.prompt_stages)
      platform::log_warning(kServeTag, "prompt split: off (CUDA%d: too few tier slots)", st->device);
    refs.prompt_stages.clear();
    return;
  }
  if (smaller)
    platform::log_info(kServeTag, "prompt split: chunks of at most %lld tokens fit the tier cards' slots",
                       static_cast<long long>(chunk));
  split_chunk = chunk;
  for (const PromptStage* st : refs.prompt_stages) {
    core::DeviceScope on(st->device);
    size_t free = 0, total = 0;
    if (core::cuda_mem_get_info(free, total) != 0) {
      (void)cudaGetLastError();
      free = 0;
    }
    platform::log_info(kServeTag,
                       "prompt split: CUDA%d can take layers %lld-%lld of a long prompt (chunks up to %lld tokens, "
                       "links %.1f/%.1f GB/s); %zu MiB free on it (%zu before)",
                       st->device, static_cast<long long>(st->first), static_cast<long long>(st->end - 1),
                       static_cast<long long>(chunk), refs.pcie_rate, st->link_rate, free >> 20, free >> 20);
  }
  if (refs.prompt_stages.size() >= 2)
    platform::log_info(kServeTag, "prompt split: up to %d stages over CUDA0 and %zu tier cards",
                       static_cast<int>(refs.prompt_stages.size()) + 1, refs.prompt_stages.size());
}

SplitPlan QfnEngine::plan_split_read(int32_t slot, int64_t start, int64_t end, bool pictures) {
  NativeState* session = slot_state(slot);
  if (refs.prompt_stages.empty() || session == nullptr) return {};
  const StateGeometry g = state_geometry_from(refs.shape, refs.n_vocab);
  SplitSetting s;
  s.on = true;
  s.cards = static_cast<int32_t>(refs.prompt_stages.size()) + 1;
  s.layer_count = static_cast<int32_t>(refs.shape.layers);
  for (const PromptStage* st : refs.prompt_stages) s.starts.push_back(static_cast<int32_t>(st->first));
  // Stage i (1-based) is entry cards - 1 - i of the list.
  for (auto it = refs.prompt_stages.rbegin(); it != refs.prompt_stages.rend(); ++it)
    s.stage_devices.push_back((*it)->device);
  const int64_t limit = opts.prefill_chunk;
  s.configured_chunk = split_chunk;
  if (s.configured_chunk <= 0) return {};
  SplitRuleInputs in;
  in.limit = limit;
  in.exact_auto = opts.prefill_exact_auto;
  in.minimum = split_chunk_minimum();
  s.rule = [in](int64_t a, int64_t r) { return split_part(a, r, r, in); };
  s.room = [&](int32_t stage, int64_t, int64_t chunk, int32_t, int32_t) {
    const PromptStage& st = *refs.prompt_stages[static_cast<size_t>(stage - 1)];
    return stage_room_for(st, g, refs.shape, *session, chunk).room;
  };
  return plan_prompt_split(s, start, end, pictures ? "pictures are read on CUDA0" : "");
}

bool QfnEngine::read_across(int32_t slot, const model::PrefillRequest& request, const SplitPlan& plan,
                            bool& fallback, std::string& error) {
  fallback = true;
  NativeState* session = slot_state(slot);
  if (session == nullptr || refs.tensors == nullptr || plan.chunk <= 0 ||
      plan.starts.size() != refs.prompt_stages.size()) {
    error = "prompt split: nothing to read across the cards";
    return false;
  }
  const int64_t start = request.start, end = request.start + request.count;
  const StateGeometry g = state_geometry_from(refs.shape, refs.n_vocab);
  const size_t n = refs.prompt_stages.size();
  std::vector<std::vector<core::PeerExperts::Pair>> lent(n);
  // The stages' readers are kept from read to read, one per stage.
  if (split_readers.size() != n) {
    stop_split_readers();
    split_readers.clear();
    split_readers.resize(n);
  }
  bool ok = true;
  bool background = false;  // every stage's give-back was started beside the kept chunk
  // While the stages hold the second card's top slots its takes wait: queued, those into lent
  // slots go into the give-back's plan, the rest are placed once the slots are back.
  const bool deferred = peer_defer;
  const int64_t applied_before = peer_applied;
  peer_defer = true;
  // The stages' cards: lend their top slots, copy the image in, lay out the state and buffers.
  for (size_t i = 0; ok && i < n; ++i) {
    PromptStage& st = *refs.prompt_stages[i];
    core::DeviceScope on(st.device);
    bool own_buffers = false;
    const TierCardLayout layout = stage_room_for(st, g, refs.shape, *session, plan.chunk, &own_buffers);
    if (!layout.room || layout.weights != st.image_base) {
      error = "prompt split: too few tier slots for the prompt";
      ok = false;
      break;
    }
    const int64_t first = cache_slot_at(st.peer->slots, layout.buffers);
    if (first < 0 || !st.peer->lend(first, lent[i], error)) {
      if (error.empty()) error = "prompt split: too few tier slots for the prompt";
      ok = false;
      break;
    }
    if (st.peer == refs.second_card) {
      (void)reconcile_peer_moves(lent[i]);
      peer_loan = &lent[i];
    }
    // The reader takes the experts of its layers that the card holds below the loan from their
    // slots: the card's residency table, where the reader looks them up.
    set_stage_residency(*st.peer, st.first, st.end, first);
    SplitReader& kept = split_readers[i];
    if (kept.prefill == nullptr) {
      kept.prefill = std::make_unique<Prefill>();
      kept.state = std::make_unique<NativeState>();
    }
    kept.device = st.device;
    if (cudaMemcpy(reinterpret_cast<void*>(st.image_base), st.staging, st.image_bytes, cudaMemcpyHostToDevice) !=
            cudaSuccess ||
        (kept.stream == nullptr && cudaStreamCreateWithFlags(&kept.stream, cudaStreamNonBlocking) != cudaSuccess)) {
      (void)cudaGetLastError();
      error = "prompt split: CUDA" + std::to_string(st.device) + "'s weights could not be copied in";
      ok = false;
      break;
    }
    if (NativeState::carve(g, session->cells, session->routed_k, reinterpret_cast<void*>(layout.state), *kept.state,
                           st.first, st.end) == 0) {
      error = "prompt split: a stage's state does not fit its card";
      ok = false;
      break;
    }
    // The reader's buffers: the bytes from the first lent slot up to the state.
    void* block = own_buffers ? nullptr : st.peer->slots.slot_ptr(static_cast<int32_t>(first));
    const uint64_t bytes = block == nullptr ? 0 : layout.state - reinterpret_cast<uint64_t>(block);
    Prefill& stage_reader = *kept.prefill;
    // A reader set up in lent slots for at least this chunk over the same state is laid out in
    // this read's slots; any other is set up here.
    const bool stands = block != nullptr && kept.capacity >= plan.chunk && stage_reader.state().borrowed &&
                        kept.state_base == layout.state && kept.cells == session->cells &&
                        kept.routed_k == session->routed_k && kept.first == st.first && kept.end == st.end;
    std::string why;
    if (stands) {
      if (!stage_reader.relayout(plan.chunk, block, bytes, why)) {
        // The reader has no layout left: it is set up again by the next read.
        error = "prompt split: CUDA" + std::to_string(st.device) + ": " + why;
        stop_split_reader(i);
        ok = false;
        break;
      }
      ++kept.relayouts;
      ++reader_relayouts;
    } else {
      if (kept.capacity > 0) stage_reader.stop();
      kept.capacity = 0;
      stage_reader.set_layer_range(st.first, -1, nullptr);
      if (!stage_reader.check_layer_range(refs.shape.layers, why) ||
          !stage_reader.setup(&st.dense, &refs.shape, kept.state.get(), refs.expert_source, &st.peer->slots, plan.chunk,
                        kept.stream, why, block, bytes)) {
        error = "prompt split: CUDA" + std::to_string(st.device) + ": " + why;
        stop_split_reader(i);
        ok = false;
        break;
      }
      kept.capacity = plan.chunk;
      kept.state_base = layout.state;
      kept.cells = session->cells;
      kept.routed_k = session->routed_k;
      kept.first = st.first;
      kept.end = st.end;
      ++kept.layouts;
      ++reader_layouts;
    }
    // An expert of the stage's layers that RAM lacks is copied from its slot in the main card's
    // cache: through the table itself, whose loans and moves the reader then follows.
    stage_reader.set_stage_experts(refs.vram_slot_of, refs.cache, main_device);
  }
  // The main card's reader is the engine's kept one, in the buffers the loan lays out for the
  // split's chunk. For the read its experts stay on the cards (its layers hand their rows on) and
  // its cancel check is the engine's; its peer tier and share are its own.
  if (ok) ok = prepare_buffers(request.count, plan.chunk, prompt_ring_slots(plan.chunk, false), error, true);
  if (ok) ok = split_main_reader(session, plan.chunk, error);
  if (ok && cudaDeviceSynchronize() != cudaSuccess) {
    (void)cudaGetLastError();
    error = "prompt split: the main card's prompt reader";
    release_reader();
    ok = false;
  }
  Prefill* main = ok ? reader.prefill.get() : nullptr;
  kernels::cpu::ExpertPool* const pool = main != nullptr ? main->state().pool : nullptr;
  if (main != nullptr) {
    main->set_expert_pool(nullptr);
    main->cancel_hook = [this] { return cancel_hook && cancel_hook(); };
  }
  prompt_route_counts.clear();
  prompt_route_max = 0;
  const bool count_routes = counts_prompt_routes();
  if (ok && count_routes) main->reset_route_counts();
  if (ok) {
    SplitRead r;
    r.count_routes = count_routes;
    r.main = main;
    r.session = session;
    r.geometry = g;
    r.layer_count = refs.shape.layers;
    r.main_device = 0;
    r.progress = [&request](int64_t position) {
      if (request.on_rows) request.on_rows(position - request.start);
    };
    // The MTP drafter's rows: those of the stages' chunks kept from the first one a ring K/V
    // still holds at the prompt's end, run after the stages; the kept chunk's as it is read.
    if (read_rows && refs.mtp != nullptr && read_taps == nullptr) {
      const MtpDrafter& mtp = *refs.mtp;
      r.draft_from = mtp.ctx_limit >= 1 ? std::max<int64_t>(mtp.prompt_end - mtp.ctx_limit - 64, 0) : 0;
      r.row_floats = static_cast<int64_t>(mtp.row_floats());
      r.draft_pass = [this, main](const float* rows, int64_t count, int64_t position, std::string& e) {
        return read_rows(*main, rows, count, position, e);
      };
    }
    const auto copier = [](void* d, const void* s, uint64_t b) {
      return cudaMemcpy(d, s, static_cast<size_t>(b), cudaMemcpyDefault) == cudaSuccess;
    };
    for (size_t i = 0; i < n; ++i) {
      SplitStage st;
      st.reader = split_readers[i].prefill.get();
      st.state = split_readers[i].state.get();
      st.device = refs.prompt_stages[i]->device;
      st.first = refs.prompt_stages[i]->first;
      st.end = refs.prompt_stages[i]->end;
      st.stream = split_readers[i].stream;
      st.copy_in = copier;
      st.copy_back = copier;
      st.lent_slots = static_cast<int64_t>(lent[i].size());
      core::PeerExperts* peer = refs.prompt_stages[i]->peer;
      std::vector<core::PeerExperts::Pair>* pairs = &lent[i];
      if (!pairs->empty())
        st.give_back = [this, peer, pairs](std::string& e) {
          if (peer == refs.second_card) apply_peer_takes(*pairs);
          return peer->give_back(*pairs, e);
        };
      r.stages.push_back(std::move(st));
    }
    // The slot's ids by position (the reader takes those of [start, end)).
    std::vector<int64_t> ids(static_cast<size_t>(end), 0);
    for (int32_t k = 0; k < request.count; ++k) ids[static_cast<size_t>(start + k)] = request.ids[k];
    ok = read_split(r, ids.data(), start, end, plan, fallback, error);
    // The give-back started beside the kept chunk; the slots are finished below.
    if (r.giving_back.valid()) {
      background = r.giving_back.get();
      if (!background)
        platform::log_warning(kServeTag, "prompt split: giving the lent slots back in the background: %s",
                              r.give_back_error.c_str());
    }
    if (ok && (cudaStreamSynchronize(reader.stream) != cudaSuccess || cudaDeviceSynchronize() != cudaSuccess)) {
      error = std::string("prompt split: the read failed: ") + cudaGetErrorString(cudaGetLastError());
      fallback = false;
      ok = false;
    }
    if (ok) {
      ++split_reads;
      // The stages' counts, then the main card's of its own layers and the kept chunk.
      if (count_routes) {
        prompt_route_counts = std::move(r.route_counts);
        prompt_route_max = r.route_max;
        (void)main->take_route_counts(prompt_route_counts, prompt_route_max);
      }
    }
  }
  // Every way out: the main card's reader back to reading alone (every layer, no hooks, its CPU
  // pool) and stopped when a read it took part in failed; the stages' slots given back with their
  // experts. A
  // stage reader in lent slots keeps its layout over them after a good read (it holds nothing
  // there between reads; the next read lays it out again); after a failed one, and one in memory
  // of its own always, it is stopped.
  (void)cudaDeviceSynchronize();
  (void)cudaGetLastError();
  if (main != nullptr) {
    main->set_layer_range(0, -1, nullptr);
    main->cancel_hook = nullptr;
    main->chunk_hook = nullptr;
    main->rows_hook = nullptr;
    main->image_rows = nullptr;
    main->set_expert_pool(pool);
  }
  if (!ok && main != nullptr) release_reader();
  for (size_t i = 0; i < n; ++i) {
    PromptStage& st = *refs.prompt_stages[i];
    core::DeviceScope on(st.device);
    SplitReader& kept = split_readers[i];
    if (!ok || kept.prefill == nullptr || !kept.prefill->state().borrowed) stop_split_reader(i);
    clear_stage_residency(*st.peer);
    if (kept.state != nullptr) kept.state->release_layers();
    // A started give-back is finished; a failed read or give-back gives the slots back anew.
    std::string back;
    if (!lent[i].empty() && background && ok && !st.peer->give_back_done(lent[i], back)) {
      platform::log_warning(kServeTag, "prompt split: CUDA%d's lent slots: %s", st.device, back.c_str());
      back.clear();
    }
    if (!lent[i].empty() && st.peer == refs.second_card) apply_peer_takes(lent[i]);
    if (!lent[i].empty() && (!st.peer->give_back(lent[i], back) || !st.peer->give_back_done(lent[i], back))) {
      platform::log_warning(kServeTag, "prompt split: CUDA%d's lent slots: %s", st.device, back.c_str());
      if (ok) {
        error = "prompt split: CUDA" + std::to_string(st.device) + "'s lent slots: " + back;
        ok = false;
        fallback = false;
      }
    }
  }
  if (!ok) stop_split_readers();
  (void)cudaGetLastError();
  // The slots are back: the takes left over go in now.
  peer_loan = nullptr;
  peer_defer = deferred;
  if (!deferred) {
    std::string taken;
    if (!place_peer_takes(peer_applied - applied_before, taken))
      platform::log_warning(kServeTag, "prompt split: the second card's queued takes: %s", taken.c_str());
  }
  if (!ok) {
    std::string back;
    if (!take_back(back)) platform::log_warning(kServeTag, "the prompt path's buffers: %s", back.c_str());
  }
  return ok;
}

bool QfnEngine::split_main_reader(NativeState* session, int64_t chunk, std::string& error) {
  void* block = nullptr;
  uint64_t bytes = 0;
  if (!prompt_cards.empty()) card_buffers(prompt_cards.front(), block, bytes);
  if (reader.prefill == nullptr) reader.prefill = std::make_unique<Prefill>();
  if (reader.stream == nullptr && cudaStreamCreateWithFlags(&reader.stream, cudaStreamNonBlocking) != cudaSuccess) {
    (void)cudaGetLastError();
    reader.stream = nullptr;
    error = "prefill: cannot create the prompt reader's stream";
    return false;
  }
  if (take_over_reader(reader, *reader.prefill, block, bytes, chunk, session)) return true;
  // Set up in these buffers as an ordinary read sets it up: its peer side (tier, stage binding,
  // peer share) is the engine's and outlives the layout; its CPU pool is an ordinary read's.
  release_reader();
  ++reader_layouts;
  Prefill& main = *reader.prefill;
  main.reset_keeping_peer_side();
  kernels::cpu::ExpertPool* const pool = !opts.no_pool && !slots_on() ? refs.pool : nullptr;
  main.set_expert_pool(pool);
  if (pool != nullptr) main.set_cpu_share(opts.prefill_cpu_share);
  const bool ok = cudaDeviceSynchronize() == cudaSuccess && main.check_layer_range(refs.shape.layers, error) &&
                  main.setup(refs.tensors, &refs.shape, session, refs.expert_source, refs.cache, chunk, reader.stream,
                             error, block, bytes);
  if (!ok) {
    (void)cudaGetLastError();
    if (error.empty()) error = "prompt split: the main card's prompt reader";
    release_reader();
    return false;
  }
  reader.capacity = chunk;
  reader.laid_out(block, bytes, chunk, session);
  return true;
}

void QfnEngine::stop_split_reader(size_t stage) {
  if (stage >= split_readers.size()) return;
  SplitReader& kept = split_readers[stage];
  if (kept.device < 0) return;
  core::DeviceScope on(kept.device);
  if (kept.prefill != nullptr) {
    kept.prefill->rows_hook = nullptr;
    kept.prefill->cancel_hook = nullptr;
    kept.prefill->stop();
  }
  if (kept.stream != nullptr) cudaStreamDestroy(kept.stream);
  kept.stream = nullptr;
  kept.capacity = 0;
  kept.state_base = 0;
  (void)cudaGetLastError();
}

void QfnEngine::stop_split_readers() {
  for (size_t i = 0; i < split_readers.size(); ++i) stop_split_reader(i);
}

}  // namespace trevik::models::qwen4exp::serve
