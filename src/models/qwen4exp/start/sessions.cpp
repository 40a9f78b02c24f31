/*
 * Makes the KV sessions of the start and keeps them alive while the rest of the chain runs.
 * sessions() first brings up the cards of a layer split, then carves the main session, the stages'
 * sessions and the serve slots, and after them loads the drafters, the LM head and a logits
 * buffer. It publishes these through pointers in Context, calls next_stage, then clears the
 * pointers and frees what it made, so a later stage must not hold on to them. The small functions
 * before it settle the KV streaming window, whether slots are possible, and the KV load line.
 */
#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/serve/native_head.h"
#include "models/qwen4exp/start/drafters.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/start/split_stage.h"
#include "models/qwen4exp/start_checks.h"
#include "models/qwen4exp/state/native_state.h"
#include "pack/dense_index.h"
#include "pack/model_identity.h"
#include "platform/gpu/device_scope.h"
#include "ngram/ple_table.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp::generate {

namespace {

constexpr double kGib = 1073741824.0;

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

double free_gib() {
  size_t free = 0, total = 0;
  if (core::cuda_mem_get_info(free, total) != 0) {
    cudaGetLastError();
    return 0;
  }
  return static_cast<double>(free) / kGib;
}

// One slot's session on one card; an owned one frees its state and memory.
struct SlotSession {
  // False for the solo slot, which borrows the main session and its memory; the destructor then
  // leaves both alone.
  bool owned = false;
  int device = 0;
  void* memory = nullptr;
  NativeState* session = nullptr;
  uint64_t bytes = 0;

  SlotSession(bool owned_, int device_, void* memory_, NativeState* session_, uint64_t bytes_)
      : owned(owned_), device(device_), memory(memory_), session(session_), bytes(bytes_) {}
  SlotSession(const SlotSession&) = delete;
  SlotSession& operator=(const SlotSession&) = delete;
  ~SlotSession() {
    if (!owned) return;
    core::DeviceScope scope(device);
    // The session was carved inside `memory`, so its layers are released and the object deleted
    // before that block is freed.
    if (session != nullptr) session->release_layers();
    delete session;
    if (memory != nullptr) cudaFree(memory);
  }
};

}  // namespace

// Returns how many KV cells stay backed, or 0 for whole KV. The window is 4096 with slots and
// 32768 without, and it applies just to a serve start with experts, no split, no resident KV and
// no elastic VRAM. It must also be smaller than the context: without slots, 131072 tokens give
// 32768, while 32768 tokens give 0.
int64_t kv_window_cells(int32_t slots, bool serve, bool split, int64_t experts, bool kv_resident, bool vram_elastic,
                        int64_t max_context) {
  const int64_t w = slots < 1 ? 32768 : 4096;
  return serve && !split && experts != 0 && !kv_resident && !vram_elastic && w < max_context ? w : 0;
}

// An empty text means the slots can be made. The order of the tests matters: a nonzero count
// without --serve hears about --serve, while 0 slots falls through to the second reason, which
// sessions() does not log.
std::string slots_off_reason(int32_t slots, bool serve, bool same_card_split) {
  if (slots != 0 && !serve) return "it needs --serve";
  if (slots < 1) return "it needs 1 or more slots";
  if (same_card_split) return "it needs each stage of a layer split on its own GPU";
  return {};
}

// The last number printed is the larger of `now` and `full`, so a caller with no growth to report
// passes 0 and gets `now` in both places. An empty `kind` drops its blank too.
void kv_load_line(const std::string& card, uint64_t now, int64_t tokens, const std::string& kind, uint64_t full) {
  std::lock_guard<std::mutex> lock(log_mutex());
  platform::log_info("trevik load", "kv %s%s%s %llu %lld %llu", kind.c_str(), kind.empty() ? "" : " ", card.c_str(),
                     static_cast<unsigned long long>(now), static_cast<long long>(tokens),
                     static_cast<unsigned long long>(std::max(now, full)));
}

// The exits after the main session is carved release its layers by hand and, once they are loaded,
// the drafters and heads. A new exit has to do the same for what exists at its point; the stages,
// the slots and the main memory are freed by their destructors.
int sessions(Context& c) {
  Options& o = *c.options;
  const ModelGeometry& g = c.shape;
  const StateGeometry sg = state_geometry_from(g, vocab_rows());
  const bool split = c.split_layers;

  // The further cards of a layer split: their weights, their PCIe shares and their pairs.
  SplitStages stages;
  std::vector<core::ExpertPair> all_pairs;
  if (split) {
    const int code = split_stage_cards(c, stages, all_pairs);
    if (code != 0) return code;
  }
  // The main session covers [0, main_end): with 48 layers and split points {20, 34} that is layers
  // 0 to 19, and without a split all 48.
  const int64_t main_end = split && !c.split_points->empty() ? c.split_points->front() : g.layers;

  // The KV streaming window.
  const int64_t window = kv_window_cells(o.slots, o.serve, split, g.experts, o.kv_resident > 0, o.vram_elastic,
                                         o.max_context);
  // While the sessions and drafters are made, their KV pools are elastic with the window backed
  // (a window of 0 keeps the KV whole); later carves see whole KV again.
  struct CeilingGuard {
    // Runs on the early returns too, so a failed start does not leave the window set for later
    // carves.
    ~CeilingGuard() { set_elastic_step(0); }
  } ceiling_guard;
  set_elastic_step(window);

  // The main session on CUDA0.
  const uint64_t main_bytes = native_session_bytes(sg, o.max_context, c.top_k, 0, main_end);
  void* main_memory = nullptr;
  if (cudaMalloc(&main_memory, main_bytes) != cudaSuccess) {
    cudaGetLastError();
    return fail("session state allocation failed");
  }
  // Declared before own_main and so destroyed after it: the memory outlives the state carved in
  // it.
  std::unique_ptr<void, decltype(&cudaFree)> main_guard(main_memory, &cudaFree);
  NativeState own_main;
  NativeState& main = c.native_state != nullptr ? *static_cast<NativeState*>(c.native_state) : own_main;
  if (NativeState::carve(sg, o.max_context, c.top_k, main_memory, main, 0, main_end) == 0)
    return fail("session_init failed");
  main.reset(sg, nullptr, nullptr);
  // The reset is work for the card, so a failure to zero the state shows up at this wait, before
  // anything reads the session.
  if (cudaDeviceSynchronize() != cudaSuccess) {
    cudaGetLastError();
    main.release_layers();
    return fail("zeroing the session state failed");
  }
  // The per-layer embeddings: the binding the PLE stage made must be complete.
  if (c.tensors->find("blk.1.ple_key.weight") != nullptr) {
    main.ple_state_view = main.ple_state;
    if (!main.ple_bound()) {
      main.release_layers();
      return fail("the PLE run is not ready after construction");
    }
    platform::log_info(kGenerateTag, "PLE on, table %llu rows of %s",
                       static_cast<unsigned long long>(main.ple_table->rows()), main.ple_table->type_name().c_str());
  }
  if (split) {
    const int code = split_stage_sessions(c, stages);
    if (code != 0) {
      main.release_layers();
      return code;
    }
  }

  // The serve slots.
  std::vector<std::vector<std::unique_ptr<SlotSession>>> slots;  // per card: CUDA0, then the stages
  std::vector<int64_t> slot_tokens;
  bool solo_slot = false;
  int64_t extra_slot_bytes = 0;
  int32_t count = o.slots;
  if (const std::string why = slots_off_reason(count, o.serve, c.split_same_card); !why.empty()) {
    if (count != 0) platform::log_warning(kGenerateTag, "%d slots are off: %s", count, why.c_str());
    count = 0;
  } else {
    // Without a split, slot 0 is the main session itself. With one, a slot gets a session of its
    // own on every card.
    solo_slot = !split;
    struct Card {
      int32_t device;
      int64_t first, end;
      const NativeState* main;
    };
    std::vector<Card> cards{{0, 0, main_end, &main}};
    for (const std::unique_ptr<SplitStage>& st : stages)
      cards.push_back({st->device, st->first_layer, st->end_layer, &st->session});
    int32_t fewest = count;
    std::vector<std::vector<std::unique_ptr<SlotSession>>> per_card(cards.size());
    std::vector<uint64_t> card_bytes(cards.size(), 0);
    for (size_t k = 0; k < cards.size(); ++k) {
      const Card& card = cards[k];
      core::DeviceScope scope(card.device);
      int32_t fit = 0;
      // Stops at the first slot that does not fit, so a card holds slots 0 to fit - 1 without
      // gaps.
      for (int32_t i = 0; i < count; ++i) {
        // Takes no new memory. A start without a split has just this one card, so at least one
        // slot fits there.
        if (!split && k == 0 && i == 0) {
          per_card[k].push_back(std::make_unique<SlotSession>(false, 0, nullptr, &main, main_bytes));
          platform::log_info(kGenerateTag, "slots: slot 0 on CUDA%d is the solo session (%.2f GiB)", 0,
                             static_cast<double>(main_bytes) / kGib);
          card_bytes[k] += main_bytes;
          ++fit;
          continue;
        }
        const uint64_t bytes = native_slot_bytes(sg, o.max_context, card.first, card.end);
        void* memory = nullptr;
        auto* state = new NativeState;
        bool ok = cudaMalloc(&memory, bytes) == cudaSuccess;
        ok = ok && NativeState::carve_slot(sg, o.max_context, memory, *state, *card.main, card.first, card.end) != 0;
        // No SlotSession owns the state and the memory yet, so both are freed by hand.
        if (!ok) {
          cudaGetLastError();
          delete state;
          if (memory != nullptr) cudaFree(memory);
          platform::log_warning(kGenerateTag,
                                "%d slots: slot %d's session does not fit on CUDA%d (%.2f GiB, %.2f GiB free); %d "
                                "slot%s",
                                count, i, card.device, static_cast<double>(bytes) / kGib, free_gib(), fit,
                                fit == 1 ? "" : "s");
          break;
        }
        state->reset_keep(sg, nullptr);
        per_card[k].push_back(std::make_unique<SlotSession>(true, card.device, memory, state, bytes));
        platform::log_info(kGenerateTag, "slots: slot %d on CUDA%d holds %lld tokens (%.2f GiB)", i, card.device,
                           static_cast<long long>(o.max_context), static_cast<double>(bytes) / kGib);
        card_bytes[k] += bytes;
        ++fit;
      }
      cudaDeviceSynchronize();
      platform::log_info(kGenerateTag, "slots: %d slot sessions on CUDA%d (%.2f GiB in all); %.2f GiB free", fit,
                         card.device, static_cast<double>(card_bytes[k]) / kGib, free_gib());
      // A slot needs its share of the layers on every card, so the card with the fewest sets the
      // count: with 4 on CUDA0 and 2 on CUDA1, 2 slots stay.
      fewest = std::min(fewest, fit);
    }
    // Every card keeps the smallest count; the slots cut free their sessions.
    count = fewest;
    for (auto& list : per_card)
      if (list.size() > static_cast<size_t>(count)) list.resize(static_cast<size_t>(count));
    if (count >= 1) {
      uint64_t per_slot = 0, in_all = 0;
      for (size_t k = 0; k < per_card.size(); ++k)
        for (const std::unique_ptr<SlotSession>& slot : per_card[k]) {
          const SlotSession& s = *slot;
          kv_load_line("cuda" + std::to_string(s.device), s.bytes + s.session->kv_bytes_backed(), o.max_context,
                       "slot", s.bytes + std::max(s.session->kv_bytes_backed(), s.session->kv_bytes_at(o.max_context)));
          // Counts the blocks allocated beyond the main session on CUDA0. With 3 slots, no split,
          // a main session of 2 GiB and slots of 1.5 GiB, per_slot is 2 GiB, in_all 5 GiB and
          // extra_slot_bytes 3 GiB.
          if (k == 0 && s.owned) extra_slot_bytes += static_cast<int64_t>(s.bytes);
          if (k == 0) per_slot = std::max(per_slot, s.bytes);
          in_all += s.bytes;
        }
      slot_tokens.assign(static_cast<size_t>(count), o.max_context);
      platform::log_info(kGenerateTag,
                         "%d slots: %.2f GiB of KV cache and state per slot (%lld tokens), %.2f GiB in all; the slots "
                         "beyond the solo one take %.2f GiB of VRAM on CUDA0 that the expert cache would otherwise "
                         "hold",
                         count, static_cast<double>(per_slot) / kGib, static_cast<long long>(o.max_context),
                         static_cast<double>(in_all) / kGib, static_cast<double>(extra_slot_bytes) / kGib);
      for (auto& list : per_card) slots.push_back(std::move(list));
    } else {
      // Reached just with a split, since without one the main session already counts as a slot.
      platform::log_warning(kGenerateTag, "slots are off: no slot session fits (a smaller --max-context, or KV "
                            "streaming, --kv-resident, makes them smaller)");
      solo_slot = false;
    }
  }
  // From here the option holds the number of slots really made, 0 when they are off.
  o.slots = count;
  // With a solo slot the loop over the slots has already printed the main session, so it is not
  // printed twice.
  if (!solo_slot)
    kv_load_line("cuda0", main_bytes + main.kv_bytes_backed(), o.max_context, "",
                 main_bytes + main.kv_bytes_at(o.max_context));

  // The drafter: the MTP draft layer or the DFlash 2 drafter.
  set_elastic_step(window);
  StartDrafters drafters;
  // The drafters take the slots' token counts, so they are loaded once the number of slots is
  // final.
  if (load_drafters(c, main, slot_tokens, drafters) != 0) {
    main.release_layers();
    return 1;
  }
  set_elastic_step(0);

  // The LM head.
  const pack::DenseTensors& tensors = *c.tensors;
  const pack::DenseTensor* output = tensors.find("output.weight");
  if (output == nullptr) {
    drafters.release();
    main.release_layers();
    return fail("output.weight is missing");
  }
  const int64_t n_vocab = output->ne1;
  // A server of grammars needs the pack's tokenizer files; the serve runtime's grammar layer
  // builds the vocabulary from them, so a pack without them ends the start here, before the
  // expert cache is sized and filled.
  if (o.serve && o.grammar) {
    std::vector<uint8_t> bytes;
    std::string why;
    // The bytes are read to prove that both sections can be read and are then dropped; `why`
    // carries the reason of the failed one.
    if (!c.pack->read_section("tokenizer/vocab.json", bytes, why) ||
        !c.pack->read_section("tokenizer/token_type.json", bytes, why)) {
      drafters.release();
      main.release_layers();
      return fail("--grammar on: the pack has no tokenizer files: " + why);
    }
  }
  // With a split the final head lives on the last stage; CUDA0 holds one only for the MTP draft
  // layer, whose draft steps read the head on their own card.
  NativeHead head, mtp_head;
  // Three cases: no split loads `head`, a split with the MTP layer loads `mtp_head`, and a split
  // without it loads neither on CUDA0. The release at the end covers both heads in each case.
  const bool drafter_head = split && drafters.mtp != nullptr;
  if (!split || drafter_head) {
    NativeHead& loaded = split ? mtp_head : head;
    const auto head_start = std::chrono::steady_clock::now();
    std::string& error = *c.error;
    core::DeviceScope scope(0);
    if (!loaded.load(HeadFiles{o.model_files, c.pack->section("head_i8")}, c.pack->meta(), g.hidden, n_vocab,
                     *c.plan, error)) {
      drafters.release();
      main.release_layers();
      return fail(error + vram_free_text());
    }
    // The weights are queued in the plan at this point, so the planes wait for a step after the
    // load. That step runs outside this block and therefore sets the card itself. It refers to a
    // head in this function's frame, so it has to run before sessions() returns.
    c.post_steps->push_back([&loaded](std::string& why) {
      core::DeviceScope scope(0);
      return loaded.build_planes(why);
    });
    platform::log_info(kGenerateTag, "native head%s: %s, %llu bytes, in %.1f s", split ? " for the draft layer" : "",
                       loaded.w8a8 != nullptr ? "int8 rows" : pack::tensor_type_name(loaded.type),
                       static_cast<unsigned long long>(loaded.bytes),
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - head_start).count());
    c.draft_head_bytes = draft_head_bytes(drafters, loaded);
  }
  float* logits = nullptr;
  if (cudaMalloc(&logits, static_cast<size_t>(n_vocab) * sizeof(float)) != cudaSuccess) {
    cudaGetLastError();
    head.release();
    mtp_head.release();
    drafters.release();
    main.release_layers();
    return fail("the logits buffer failed" + vram_free_text());
  }

  std::vector<std::vector<void*>> slot_groups;
  for (const std::vector<std::unique_ptr<SlotSession>>& card : slots) {
    std::vector<void*>& group = slot_groups.emplace_back();
    for (const std::unique_ptr<SlotSession>& slot : card) group.push_back(slot->session);
  }
  std::vector<void*> slot_states = slot_groups.empty() ? std::vector<void*>{} : slot_groups.front();
  std::vector<int64_t> points = c.split_points != nullptr ? *c.split_points : std::vector<int64_t>{};
  // Kept so that the context gets back the state it came with and is not left pointing at
  // own_main.
  void* const given_state = c.native_state;
  c.native_state = &main;
  // Set with a split too, although `head` is then not loaded; head_stage names the stage that
  // holds the final head.
  c.head = &head;
  c.mtp_head = drafter_head ? &mtp_head : nullptr;
  c.logits = logits;
  c.n_vocab = n_vocab;
  c.slot_tokens = &slot_tokens;
  c.split_stages = &stages;
  c.head_stage = stages.empty() ? nullptr : stages.back().get();
  c.all_pairs = &all_pairs;
  c.kv_window_cells = window;
  c.extra_slot_bytes = extra_slot_bytes;
  c.solo_slot = solo_slot;
  // A null pointer, not an empty list, tells the later stages that there are no slots.
  c.slot_states = slot_states.empty() ? nullptr : &slot_states;
  c.slot_groups = slot_states.empty() ? nullptr : &slot_groups;
  c.stage_of_layer = [points](long long layer) { return stage_of_layer(points, layer); };
  // The main card's prompt buffers for a chunk, measured for the main session.
  c.prefill_chunk_bytes = [&c, &main](int64_t tokens) { return prefill_chunk_bytes(c.shape, main, tokens); };
  const int code = next_stage(c);
  c.prefill_chunk_bytes = nullptr;
  c.native_state = given_state;
  c.head = nullptr;
  c.mtp_head = nullptr;
  c.logits = nullptr;
  c.slot_tokens = nullptr;
  c.stage_of_layer = nullptr;
  c.slot_states = nullptr;
  c.slot_groups = nullptr;
  c.split_stages = nullptr;
  c.head_stage = nullptr;
  c.all_pairs = nullptr;
  cudaFree(logits);
  drafters.release();
  c.mtp = nullptr;
  c.dflash2 = nullptr;
  c.draft_head_bytes = 0;
  mtp_head.release();
  head.release();
  // The slots go before the main session's layers: the extra ones were carved against a card's
  // main session, and slot 0 may be that session.
  slots.clear();
  main.release_layers();
  return code;
}

}  // namespace trevik::models::qwen4exp::generate
