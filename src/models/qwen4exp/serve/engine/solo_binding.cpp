// Binding a served slot to the solo graphs: the main slot's windows run on the main state, any
// other slot's on its solo copy, a working record that shares the main state's buffers and
// tables and holds the slot's own layer pools and history marks. The copy keeps a graph set of
// its own while fewer than four other states hold one and the card has room for it; otherwise it
// takes over the set of the state bound longest ago. The MTP drafter follows the binding: the
// solo drafts of a slot other than the main one read and write the slot's own K/V store.
#include <algorithm>
#include <memory>
#include <string>

#include "models/qwen4exp/serve/engine/engine.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp::serve {

namespace {

// The room a new graph set asks for when the KV is elastic.
constexpr int64_t kSoloGraphBytes = 48LL << 20;
// Without elastic KV: the free VRAM a new set needs above the reserve.
constexpr int64_t kSoloGraphSlackMib = 256;

// The MTP draft layer behind the engine's window drafter (null: another drafter, or none).
MtpDrafter* window_mtp(QfnEngine& e) {
  return e.refs.mtp != nullptr && dynamic_cast<MtpWindowDrafter*>(e.drafter) != nullptr ? e.refs.mtp : nullptr;
}

// The DFlash 2 drafter behind the engine's window drafter (null: another drafter, or none).
Dflash2WindowDrafter* window_dflash2(QfnEngine& e) {
  return e.refs.dflash2 != nullptr ? dynamic_cast<Dflash2WindowDrafter*>(e.drafter) : nullptr;
}

}  // namespace

bool QfnEngine::solo_home(int32_t slot) const {
  if (!slots_on()) return slot == 0;
  const size_t s = static_cast<size_t>(slot);
  return slot >= 0 && s < refs.slot_states.size() && refs.slot_states[s] == refs.main_state;
}

NativeState* QfnEngine::solo_copy(int32_t slot) {
  NativeState* own = slot_state(slot);
  if (own == nullptr) return nullptr;
  if (own == refs.main_state) return own;
  if (slot_runs.size() < refs.slot_states.size()) slot_runs.resize(refs.slot_states.size());
  SlotRun& run = slot_runs[static_cast<size_t>(slot)];
  if (run.copy == nullptr) run.copy = std::make_unique<NativeState>();
  return run.copy.get();
}

void QfnEngine::refresh_solo_copy(NativeState& copy, int32_t slot, bool marks) {
  const NativeState& main = *refs.main_state;
  const NativeState& own = *slot_state(slot);
  // The shared record: scratch blocks, the running residual, the per-layer embedding table and
  // weights, the layer counts.
  copy.gdn_scratch = main.gdn_scratch;
  copy.qsa_scratch = main.qsa_scratch;
  copy.qsa_scratch_base = main.qsa_scratch_base;
  copy.ffn_scratch = main.ffn_scratch;
  copy.ffn_scratch_base = main.ffn_scratch_base;
  copy.hc_scratch = main.hc_scratch;
  copy.hc_scratch_base = main.hc_scratch_base;
  copy.residual = main.residual;
  copy.routed_k = main.routed_k;
  copy.layer_begin = main.layer_begin;
  copy.layer_end = main.layer_end;
  copy.ple_table = main.ple_table;
  copy.ple_table_rows = main.ple_table_rows;
  copy.ple_table_rows_end = main.ple_table_rows_end;
  copy.ple_value = main.ple_value;
  copy.ple_norm_key = main.ple_norm_key;
  copy.ple_norm_query = main.ple_norm_query;
  copy.ple_norm_conv = main.ple_norm_conv;
  copy.ple_conv1d = main.ple_conv1d;
  copy.ple_key = main.ple_key;
  copy.ple_key_type = main.ple_key_type;
  copy.ple_key_count = main.ple_key_count;
  copy.ple_table_vram = main.ple_table_vram;
  copy.ple_row = main.ple_row;
  copy.ple_source = main.ple_source;
  copy.ple_work = main.ple_work;
  copy.ple_params = main.ple_params;
  copy.vocab = main.vocab;
  // The slot's own pools: its recurrent states, its attention layers and their KV backing, its
  // per-layer-embedding running state. The copy owns none of them.
  copy.cells = own.cells;
  copy.gdn_states = own.gdn_states;
  copy.qsa_layers = own.qsa_layers;
  copy.qsa_base = own.qsa_base;
  copy.arenas = own.arenas;
  copy.shared_arena = nullptr;
  copy.qsa_first = own.qsa_first;
  copy.qsa_count = own.qsa_count;
  copy.gdn_first = own.gdn_first;
  copy.gdn_count = own.gdn_count;
  copy.ple_state = own.ple_state;
  copy.ple_state_view = main.ple_state_view != nullptr ? own.ple_state : nullptr;
  if (marks) {
    copy.token_hist = own.token_hist;
    copy.hist_word = own.hist_word;
  }
  copy.hist_word_ptr = &copy.hist_word;
  copy.token_hist_ptr = copy.token_hist.data();
}

void QfnEngine::follow_slot_pools(int32_t slot) {
  if (solo_state == nullptr || solo_slot != slot || solo_state == refs.main_state) return;
  refresh_solo_copy(*solo_state, slot, false);
}

bool QfnEngine::bind_solo(int32_t slot) {
  // 1. Only on a one-card engine with slots; another slot than the main one only when the last
  // round ran it alone and no chunk is read beside decoding slots (or when every window is solo).
  // With a drafter, another slot than the main one needs a drafter context of its own: the MTP
  // layer's K/V store of the slot, or the slot's DFlash 2 rings (the ones its batch windows
  // commit into).
  if (!slots_on() || refs.split || stage_count > 1) return false;
  NativeState* target = solo_copy(slot);
  if (target == nullptr) return false;
  const bool home = target == refs.main_state;
  MtpDrafter* mtp = window_mtp(*this);
  Dflash2WindowDrafter* dflash2 = window_dflash2(*this);
  const bool own_context = (mtp != nullptr && slot < mtp->slots) ||
                           (dflash2 != nullptr && refs.dflash2->holds_session(slot));
  if (!home && drafter != nullptr && !own_context) return false;
  if (!home && !no_batch && (round_slots > 1 || reading_beside)) return false;
  // 2.
  if (solo_state != nullptr && solo_slot == slot) return true;
  std::string error;
  const auto fail = [&]() {
    if (!error.empty()) platform::log_warning(kServeTag, "slot %d's solo windows: %s", slot, error.c_str());
    return false;
  };
  // 3. The pending windows land, the old binding ends, the copy takes the slot's state as it is.
  // The drafter takes the last solo window's rows into the context they belong to before it
  // moves to another slot's.
  if (!commit_windows(error) || (!home && !flush_drafter(error)) || !unbind_solo(error)) return fail();
  if (!home) refresh_solo_copy(*target, slot, true);
  // 4-6. The copy's graphs: its own set, a new one while there is room, or the set of the state
  // bound longest ago.
  const bool has_set = verify.graph_sets.count(target) != 0 ||
                       (verify.state == target && (verify.zero_bank[1] != nullptr || verify.commit_graph != nullptr));
  if (!has_set && !opts.no_capture) {
    const int32_t held = verify.cached_sets();
    bool fresh = false;
    if (held < kSoloGraphSets) {
      if (elastic_on()) {
        std::string why;
        fresh = make_room(kSoloGraphBytes, why, "batch window graphs", nullptr);
      } else {
        core::DeviceScope scope(main_device);
        size_t free = 0, total = 0;
        if (core::cuda_mem_get_info(free, total) != 0) {
          cudaGetLastError();
          free = 0;
        }
        fresh = static_cast<int64_t>(free) >=
                (static_cast<int64_t>(opts.vram_reserve_mib) + kSoloGraphSlackMib) * 1048576;
      }
      if (!fresh && held == 0) return fail();
    }
    if (!verify.capture_windows(target, error, fresh)) return fail();
  }
  // 7. The verify engine, then the MTP drafter: the slot's K/V store and the copy's history.
  if (!verify.bind_session(target, error, false)) return fail();
  // The rows the slot's batch windows left in its store's buffer run first: the solo drafts read
  // the live K/V alone.
  if (mtp != nullptr && (!mtp->bind_solo(mtp_store(slot), target, error) ||
                         (!home && !mtp->flush_store(mtp_store(slot), error)))) {
    std::string back;
    if (!verify.bind_session(refs.main_state, back, false) && error.empty()) error = back;
    return fail();
  }
  // The DFlash 2 solo drafts read and commit the slot's own rings.
  if (dflash2 != nullptr) dflash2->set_session(slot);
  solo_state = target;
  solo_slot = slot;
  return true;
}

bool QfnEngine::unbind_solo(std::string& error) {
  if (!slots_on()) return verify.commit(error);
  if (solo_state == nullptr) return true;
  if (!verify.commit(error)) return false;
  MtpDrafter* mtp = window_mtp(*this);
  if (solo_state != refs.main_state) {
    // The slot's last solo window's rows go into its own drafter context while it is live.
    if (!flush_drafter(error)) return false;
    if (NativeState* own = slot_state(solo_slot); own != nullptr) {
      own->token_hist = solo_state->token_hist;
      own->hist_word = solo_state->hist_word;
    }
  }
  if (!verify.bind_session(refs.main_state, error, false)) return false;
  if (mtp != nullptr && !mtp->bind_solo(mtp->slots, refs.main_state, error)) return false;
  solo_state = nullptr;
  solo_slot = -1;
  return true;
}

model::Result QfnEngine::set_slot_bias(int32_t slot, const float* bias) {
  if (slot < 0) return {2, "qwen4exp: no slot " + std::to_string(slot)};
  if (slot_bias.size() <= static_cast<size_t>(slot)) slot_bias.resize(static_cast<size_t>(slot) + 1);
  std::vector<float>& mine = slot_bias[static_cast<size_t>(slot)];
  mine.clear();
  if (bias != nullptr) {
    mine.resize(static_cast<size_t>(std::max<int64_t>(verify.vocab_rows, 0)));
    if (cudaMemcpy(mine.data(), bias, mine.size() * sizeof(float), cudaMemcpyDefault) != cudaSuccess) {
      cudaGetLastError();
      mine.clear();
      return {2, "the logit bias could not be read"};
    }
    slot_bias_held = true;
  }
  bias_slot = -2;
  return {};
}

model::Result QfnEngine::set_bias(const float* bias) {
  std::vector<float> values;
  if (bias != nullptr) {
    values.resize(static_cast<size_t>(std::max<int64_t>(verify.vocab_rows, 0)));
    if (cudaMemcpy(values.data(), bias, values.size() * sizeof(float), cudaMemcpyDefault) != cudaSuccess) {
      cudaGetLastError();
      return {2, "the logit bias could not be read"};
    }
  }
  std::string error;
  if (!verify.logit_bias(values, error)) return {2, error};
  return {};
}

}  // namespace trevik::models::qwen4exp::serve
