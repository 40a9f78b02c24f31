// The serve engine's side of the prompt path's buffers: the chunk the cards can lend, the loan
// plan, a read's buffers in memory of their own or in lent cache slots, and the give-back.
#include <cuda_runtime.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/expert_cache.h"
#include "core/expert_source.h"
#include "core/peer_experts.h"
#include "models/qwen4exp/prefill/chunk_sizes.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"
#include "platform/trace_settings.h"

namespace trevik::models::qwen4exp::serve {

namespace {

constexpr double kBufferGiB = 1024.0 * 1024.0 * 1024.0;

// "beside_loan" 1: a read never keeps its buffers in memory of its own (read once a process).
bool never_beside_loan() {
  static const bool never = platform::exp_setting("beside_loan", 0) == 1;
  return never;
}

// A reader's set-up that failed for want of device memory (its chunk's buffers or the Gemm's
// workspaces), which a smaller chunk may leave room for.
bool short_of_memory(const std::string& error) {
  return error.find("do not fit") != std::string::npos ||
         error.find("prefill: GEMM scratch does not fit") != std::string::npos;
}

void free_own_buffer(PromptCard& card) {
  if (card.own_buffer == nullptr) return;
  core::DeviceScope scope(card.device);
  cudaDeviceSynchronize();
  cudaFree(card.own_buffer);
  cudaGetLastError();
  card.own_buffer = nullptr;
  card.own_bytes = 0;
  if (card.laid_own) {
    card.laid_own = false;
    card.laid_chunk = 0;
    card.laid_ring = 0;
  }
}

}  // namespace

int64_t QfnEngine::chunk_fit(const PromptCard* card) const {
  std::vector<const PromptCard*> cards;
  if (card != nullptr) {
    cards.push_back(card);
  } else {
    for (const PromptCard& c : prompt_cards) cards.push_back(&c);
  }
  return serve::chunk_fit(cards, opts.prefill_auto, opts.prefill_chunk, loan_ceiling, loan_percent);
}

void QfnEngine::plan_loans(int64_t chunk) {
  // The chunk the loan is planned again from after a size change (a rewritten options chunk
  // would only ever shrink).
  if (kv_ceiling_chunk <= 0) kv_ceiling_chunk = chunk;
  for (PromptCard& c : prompt_cards) {
    if (c.cache == nullptr) continue;
    const int64_t first = cache_slots(*c.cache) - slots_for_chunk(c, chunk);
    c.lent_first = first >= 0 ? static_cast<int32_t>(first) : -1;
    c.lent_now = -1;
  }
}

void QfnEngine::plan_prompt_path(const std::function<int32_t(int64_t tokens)>& ring_slots) {
  lending = false;
  if (prompt_cards.empty() || prompt_cards.front().cache == nullptr) {
    if (opts.prefill_auto) opts.prefill_chunk = 1024;
    platform::log_info(kServeTag,
                       "the prompt path allocates its own buffers (too few cache slots to borrow)");
    return;
  }
  const int64_t asked = opts.prefill_chunk;
  const int64_t t = chunk_fit(nullptr);
  const int64_t d = prompt_cards.size() == 1 ? t : chunk_fit(&prompt_cards.front());
  const auto card_device = [](const PromptCard& c) { return c.device < 0 ? 0 : c.device; };
  if (t > 0 && t < d) {
    for (size_t i = 1; i < prompt_cards.size(); ++i) {
      const PromptCard& c = prompt_cards[i];
      if (card_can_lend(c, d, opts.prefill_auto, loan_percent)) continue;
      const std::string limit =
          opts.prefill_auto ? ", and lend at most " + std::to_string(loan_percent) + "%" : "";
      platform::log_warning(
          kServeTag,
          "prompt chunk %lld tokens, not %lld: CUDA%d (%s) has %lld expert-cache slots, and a "
          "%lld-token chunk borrows %lld of them (it must keep 128%s) - prompts read slower than on "
          "CUDA0 alone",
          static_cast<long long>(t), static_cast<long long>(d), card_device(c), c.name.c_str(),
          static_cast<long long>(c.cache != nullptr ? cache_slots(*c.cache) : 0), static_cast<long long>(d),
          static_cast<long long>(slots_for_chunk(c, d)), limit.c_str());
    }
  }
  for (PromptCard& c : prompt_cards) c.lent_first = c.lent_now = -1;
  if (t == 0) {
    if (opts.prefill_auto) {
      opts.prefill_chunk = 1024;
    } else if (prompt_cards.size() > 1) {
      platform::log_info(
          kServeTag,
          "no stage can lend the prompt path its %lld-token buffers, so each stage allocates its own:",
          static_cast<long long>(asked));
      for (const PromptCard& c : prompt_cards)
        platform::log_info(
            kServeTag, "  CUDA%d has %lld slots, and a %lld-token chunk needs the last %lld of them",
            card_device(c), static_cast<long long>(c.cache != nullptr ? cache_slots(*c.cache) : 0),
            static_cast<long long>(asked), static_cast<long long>(slots_for_chunk(c, asked)));
    }
  } else {
    if (opts.prefill_auto) {
      platform::log_info(kServeTag, "prompt chunk auto: %lld tokens, a %d-slot ring",
                         static_cast<long long>(t), ring_slots ? ring_slots(t) : 0);
    } else if (t != asked) {
      platform::log_info(kServeTag,
                         "prompt chunk %lld -> %lld tokens so its buffers fit in every expert cache",
                         static_cast<long long>(asked), static_cast<long long>(t));
    }
    opts.prefill_chunk = t;
    plan_loans(t);
    // With several cards, a card with 1.5 GiB beside its buffers keeps its own and lends nothing.
    for (size_t i = 0; i < prompt_cards.size() && prompt_cards.size() > 1; ++i) {
      PromptCard& c = prompt_cards[i];
      core::DeviceScope scope(c.device);
      size_t free = 0, total = 0;
      if (core::cuda_mem_get_info(free, total) != 0) {
        cudaGetLastError();
        continue;
      }
      const uint64_t need = c.chunk_bytes ? c.chunk_bytes(t) : 0;
      if (static_cast<uint64_t>(free) < need + (uint64_t{3} << 29)) continue;
      platform::log_info(
          kServeTag, "  CUDA%d keeps its own prompt buffers (%.2f GiB of %.2f GiB free): no loan",
          card_device(c), static_cast<double>(need) / kBufferGiB, static_cast<double>(free) / kBufferGiB);
      c.lent_first = c.lent_now = -1;
    }
  }
  const PromptCard& main = prompt_cards.front();
  for (const PromptCard& c : prompt_cards) lending = lending || c.lent_first >= 0;
  if (!lending) {
    platform::log_info(kServeTag,
                       "the prompt path allocates its own buffers (too few cache slots to borrow)");
    return;
  }
  if (main.lent_first >= 0) {
    const int64_t slots = cache_slots(*main.cache);
    platform::log_info(
        kServeTag, "the prompt path borrows %lld CUDA0 cache slots (%.2f GiB)",
        static_cast<long long>(slots - main.lent_first),
        static_cast<double>(lent_bytes(*main.cache, main.lent_first, main.cache->slot_bytes)) / kBufferGiB);
  }
  for (size_t i = 1; i < prompt_cards.size(); ++i) {
    const PromptCard& c = prompt_cards[i];
    if (c.lent_first < 0) continue;
    const int64_t slots = cache_slots(*c.cache);
    platform::log_info(
        kServeTag, "  CUDA%d prompt path borrows %lld of its %lld slots (%.2f GiB)", card_device(c),
        static_cast<long long>(slots - c.lent_first), static_cast<long long>(slots),
        static_cast<double>(lent_bytes(*c.cache, c.lent_first, c.cache->slot_bytes)) / kBufferGiB);
  }
}

int64_t smaller_prompt_chunk(int64_t chunk) {
  for (const int64_t c : {6144, 4096, 3072, 2048, 1536, 1024, 512})
    if (c < chunk) return c;
  return 0;
}

std::string QfnEngine::prompt_options_refusal() const {
  // Windows of at least two rows unless the start switched drafting off.
  if (!refs.drafting_off && opts.spec < 2) return kPromptOptionsRefusal;
  if (opts.prefill_chunk < 1) return kPromptOptionsRefusal;
  // The graphed hit path reads the residency record and fills the VRAM slots it lists.
  if (refs.hit_path_on &&
      (refs.residency_device == nullptr || refs.vram_slot_of == nullptr || refs.vram_slot_of->empty()))
    return kPromptOptionsRefusal;
  return {};
}

int64_t QfnEngine::read_chunk() const {
  int64_t chunk = opts.prefill_chunk;
  if (opts.prefill_auto && !lending && chunk > 1024) chunk = 1024;
  return chunk;
}

bool QfnEngine::vram_fits(int64_t chunk, uint64_t margin, int32_t& device, uint64_t& need, uint64_t& free) {
  device = 0;
  need = free = 0;
  if (refs.main_state == nullptr) return true;
  // Each card that keeps its buffers in memory of its own: the main card, then every stage card
  // without a loan.
  const auto fits = [&](int32_t card, const NativeState& state, bool lends) {
    if (lends) return true;
    core::DeviceScope scope(card);
    const uint64_t want = prefill_chunk_bytes(refs.shape, state, chunk);
    size_t have = 0, total = 0;
    if (core::cuda_mem_get_info(have, total) != 0) {
      cudaGetLastError();
      return true;  // nothing to tell: the set-up finds out
    }
    if (have >= want && have - want >= margin) return true;
    device = card < 0 ? 0 : card;
    need = want;
    free = have;
    return false;
  };
  if (!fits(-1, *refs.main_state, main_lends())) return false;
  if (!chain_readable(0)) return true;
  for (size_t i = 0; i < refs.split_stages.size(); ++i) {
    const StageRefs& st = refs.split_stages[i];
    const bool lends = i + 1 < prompt_cards.size() && prompt_cards[i + 1].lent_first >= 0;
    if (!fits(st.device, *st.state, lends)) return false;
  }
  return true;
}

bool QfnEngine::chain_readable(int32_t slot) {
  if (refs.split_stages.empty() || !refs.prompt_stages.empty() || refs.tensors == nullptr) return false;
  for (size_t i = 0; i < refs.split_stages.size(); ++i) {
    const StageRefs& st = refs.split_stages[i];
    if (st.prompt == nullptr || st.tensors == nullptr || stage_read_state(slot, i) == nullptr) return false;
  }
  return slot_state(slot) != nullptr;
}

NativeState* QfnEngine::stage_read_state(int32_t slot, size_t stage) {
  if (stage >= refs.split_stages.size()) return nullptr;
  // Without serve slots the stage's own state is the conversation's; a serve slot reads into its
  // own state on the stage's card, the slot's entry of that card's slot group (the main card's
  // group comes first). The groups are read here, not through the stage engines, since the
  // prompt path is laid out before those are set up.
  if (!slots_on()) return slot == 0 ? refs.split_stages[stage].state : nullptr;
  const size_t card = stage + 1;
  if (slot < 0 || card >= refs.slot_groups.size()) return nullptr;
  const std::vector<NativeState*>& group = refs.slot_groups[card];
  return static_cast<size_t>(slot) < group.size() ? group[static_cast<size_t>(slot)] : nullptr;
}

bool QfnEngine::lay_out_chain(int64_t chunk, NativeState* main_state, const std::vector<NativeState*>& states,
                              std::string& error) {
  const size_t n = refs.split_stages.size();
  if (n == 0 || states.size() != n || main_state == nullptr) {
    error = "prefill: the layer split's prompt readers have no states";
    return false;
  }
  // The buffers of card k (0 the main card): the lent slots it reads in, or none (its own).
  const auto buffers = [this](size_t k, void*& block, uint64_t& bytes) {
    block = nullptr;
    bytes = 0;
    if (k < prompt_cards.size()) card_buffers(prompt_cards[k], block, bytes);
  };
  stage_read_streams.resize(n, nullptr);
  stage_layouts.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const StageRefs& st = refs.split_stages[i];
    Prefill* next = i + 1 < n ? refs.split_stages[i + 1].prompt : nullptr;
    void* block = nullptr;
    uint64_t bytes = 0;
    buffers(i + 1, block, bytes);
    StageLayout& kept = stage_layouts[i];
    if (take_over_reader(kept, *st.prompt, block, bytes, chunk, states[i])) continue;
    core::DeviceScope on(st.device);
    Prefill& r = *st.prompt;
    kept = StageLayout{};
    r.reset();
    r.set_layer_range(st.first_layer, next != nullptr ? st.end_layer : -1, next);
    std::string why;
    if (stage_read_streams[i] == nullptr &&
        cudaStreamCreateWithFlags(&stage_read_streams[i], cudaStreamNonBlocking) != cudaSuccess) {
      cudaGetLastError();
      stage_read_streams[i] = nullptr;
      why = "cannot create the prompt reader's stream";
    }
    if (why.empty() && (!r.check_layer_range(refs.shape.layers, why) ||
                        !r.setup(st.tensors, &refs.shape, states[i], refs.expert_source, st.cache, chunk,
                                 stage_read_streams[i], why, block, bytes))) {
      if (why.empty()) why = "the prompt reader could not be set up";
    }
    if (!why.empty()) {
      error = "layer split, CUDA" + std::to_string(st.device) + " prompt path: " + why;
      return false;
    }
    kept.capacity = chunk;
    kept.laid_out(block, bytes, chunk, states[i]);
    ++reader_layouts;
  }
  if (reader.prefill == nullptr) reader.prefill = std::make_unique<Prefill>();
  if (reader.stream == nullptr && cudaStreamCreateWithFlags(&reader.stream, cudaStreamNonBlocking) != cudaSuccess) {
    cudaGetLastError();
    reader.stream = nullptr;
    error = "prefill: cannot create the prompt reader's stream";
    return false;
  }
  void* block = nullptr;
  uint64_t bytes = 0;
  buffers(0, block, bytes);
  if (take_over_reader(reader, *reader.prefill, block, bytes, chunk, main_state)) return true;
  release_reader();
  Prefill& main = *reader.prefill;
  main.reset();
  main.set_layer_range(0, refs.split_stages.front().first_layer, refs.split_stages.front().prompt);
  const bool ok = main.check_layer_range(refs.shape.layers, error) &&
                  main.setup(refs.tensors, &refs.shape, main_state, refs.expert_source, refs.cache, chunk,
                             reader.stream, error, block, bytes);
  if (!ok) {
    if (error.empty()) error = "prefill: the prompt reader could not be set up";
    return false;
  }
  reader.capacity = chunk;
  reader.laid_out(block, bytes, chunk, main_state);
  ++reader_layouts;
  return true;
}

bool QfnEngine::relay_stage(size_t stage, int64_t chunk, void* block, uint64_t bytes, std::string& error) {
  if (stage >= refs.split_stages.size() || stage >= stage_layouts.size()) return true;
  Prefill* r = refs.split_stages[stage].prompt;
  StageLayout& kept = stage_layouts[stage];
  if (r == nullptr || kept.capacity < 1 || !r->state().borrowed || kept.capacity < chunk || block == nullptr) {
    // Not set up in a block for a chunk this long: the read sets it up in the new buffers.
    release_stage_reader(stage);
    return true;
  }
  if (!r->relayout(chunk, block, bytes, error)) {
    release_stage_reader(stage);
    return false;
  }
  kept.laid_out(block, bytes, chunk, kept.session);
  ++reader_relayouts;
  return true;
}

void QfnEngine::release_stage_reader(size_t stage) {
  if (stage >= refs.split_stages.size()) return;
  const StageRefs& st = refs.split_stages[stage];
  core::DeviceScope on(st.device);
  if (st.prompt != nullptr) {
    st.prompt->rows_hook = nullptr;
    st.prompt->stop();
  }
  cudaGetLastError();
  if (stage < stage_layouts.size()) stage_layouts[stage] = StageLayout{};
}

void QfnEngine::clear_chain_hooks() {
  if (reader.prefill != nullptr) {
    Prefill& main = *reader.prefill;
    main.cancel_hook = nullptr;
    main.chunk_hook = nullptr;
    main.image_rows = nullptr;
    main.rows_hook = nullptr;
  }
  for (const StageRefs& st : refs.split_stages)
    if (st.prompt != nullptr) st.prompt->rows_hook = nullptr;
}

void QfnEngine::stop_chain() {
  clear_chain_hooks();
  release_reader();
  for (size_t i = 0; i < refs.split_stages.size(); ++i) {
    release_stage_reader(i);
    core::DeviceScope on(refs.split_stages[i].device);
    if (i < stage_read_streams.size() && stage_read_streams[i] != nullptr) {
      cudaStreamDestroy(stage_read_streams[i]);
      stage_read_streams[i] = nullptr;
    }
    cudaGetLastError();
  }
}

bool QfnEngine::chain_read(int32_t slot, const model::PrefillRequest& request, int64_t chunk, std::string& error) {
  std::vector<NativeState*> states;
  for (size_t i = 0; i < refs.split_stages.size(); ++i) states.push_back(stage_read_state(slot, i));
  // The readers write every card's cells: what was queued on any card lands first.
  bool ok = true;
  for (const StageRefs& st : refs.split_stages) {
    core::DeviceScope on(st.device);
    ok = ok && cudaDeviceSynchronize() == cudaSuccess;
  }
  ok = ok && cudaDeviceSynchronize() == cudaSuccess;
  if (!ok) error = std::string("prefill: the prompt read failed: ") + cudaGetErrorString(cudaGetLastError());
  ok = ok && lay_out_chain(chunk, slot_state(slot), states, error);
  if (ok) {
    Prefill& main = *reader.prefill;
    Prefill& last = *refs.split_stages.back().prompt;
    main.cancel_hook = [this] { return cancel_hook && cancel_hook(); };
    main.image_rows = embed_row_ptrs;
    main.chunk_hook = [&request](int64_t position, std::string&) {
      if (request.on_rows) request.on_rows(position - request.start);
      return true;
    };
    // The model's final rows come out of the last stage.
    if (read_rows)
      last.rows_hook = [this, &last](const float* rows, int64_t n, int64_t pos, std::string& why) {
        return read_rows(last, rows, n, pos, why);
      };
    const std::vector<int64_t> ids(request.ids, request.ids + request.count);
    ok = main.run(ids.data(), request.count, request.start, error);
    if (ok && cudaStreamSynchronize(reader.stream) != cudaSuccess) {
      error = std::string("prefill: the prompt read failed: ") + cudaGetErrorString(cudaGetLastError());
      ok = false;
    }
    for (size_t i = 0; ok && i < refs.split_stages.size(); ++i) {
      core::DeviceScope on(refs.split_stages[i].device);
      if (cudaStreamSynchronize(stage_read_streams[i]) != cudaSuccess || cudaDeviceSynchronize() != cudaSuccess) {
        error = "layer split, CUDA" + std::to_string(refs.split_stages[i].device) +
                " prompt path: the read failed: " + cudaGetErrorString(cudaGetLastError());
        ok = false;
      }
    }
  }
  // The readers stay laid out for the next read; a failed read stops them.
  if (ok) {
    clear_chain_hooks();
  } else {
    stop_chain();
  }
  if (!ok) {
    if (error.empty()) error = "prefill: the prompt read failed";
    // A failed read settles no prompt: every card's borrowed slots go back now.
    std::string back;
    if (!take_back(back)) platform::log_warning(kServeTag, "the prompt path's buffers: %s", back.c_str());
    return false;
  }
  ++chain_reads;
  return true;
}

int QfnEngine::setup_prefills(int64_t chunk, std::string& error) {
  if (refs.main_state == nullptr || chunk < 1) return 0;
  if (chain_readable(0)) {
    // Each stage's reader on its card, handing over to the next, then the main card's: laid out
    // once to know that they fit, then stopped until a read lays them out again.
    std::vector<NativeState*> states;
    for (const StageRefs& st : refs.split_stages) states.push_back(st.state);
    for (size_t i = 0; i < prompt_cards.size(); ++i) {
      PromptCard& c = prompt_cards[i];
      c.lent_now = c.lent_first;
    }
    const bool ok = lay_out_chain(chunk, refs.main_state, states, error);
    stop_chain();
    for (PromptCard& c : prompt_cards) c.lent_now = -1;
    if (ok) return 0;
    return short_of_memory(error) ? 2 : 1;
  }
  void* block = nullptr;
  uint64_t bytes = 0;
  if (main_lends()) {
    const PromptCard& main = prompt_cards.front();
    block = main.cache->slot_ptr(main.lent_first);
    bytes = static_cast<uint64_t>(lent_bytes(*main.cache, main.lent_first, main.cache->slot_bytes));
  }
  cudaStream_t stream = nullptr;
  if (cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking) != cudaSuccess) {
    cudaGetLastError();
    error = "prefill: cannot create the prompt reader's stream";
    return 1;
  }
  // Laying the engine's reader out takes its regions (carved from the lent slots, which it does
  // not write, or allocated) and makes its streams and events; stopping it gives them back and
  // keeps what it was set up for (the peer share is sized from it).
  release_reader();
  if (reader.prefill == nullptr) reader.prefill = std::make_unique<Prefill>();
  Prefill& laid = *reader.prefill;
  laid.reset();
  laid.set_layer_range(0, -1, nullptr);
  if (!slots_on() && opts.max_running <= 0 && !opts.no_pool && refs.pool != nullptr) {
    laid.set_expert_pool(refs.pool);
    laid.set_cpu_share(opts.prefill_cpu_share);
  }
  const bool ok =
      laid.check_layer_range(refs.shape.layers, error) &&
      laid.setup(refs.tensors, &refs.shape, refs.main_state, refs.expert_source, refs.cache, chunk, stream,
                 error, block, bytes);
  laid.stop();
  cudaStreamDestroy(stream);
  cudaGetLastError();
  if (ok) return 0;
  if (error.empty()) error = "prefill: the prompt reader could not be set up";
  return short_of_memory(error) ? 2 : 1;
}

int QfnEngine::prompt_path_setup() {
  // 1. The options the prompt path serves with.
  if (const std::string why = prompt_options_refusal(); !why.empty()) {
    platform::log_error(kServeTag, "%s", why.c_str());
    return 2;
  }
  if (refs.loan_chunk > 0) loan_ceiling = refs.loan_chunk;
  if (refs.loan_percent > 0) loan_percent = refs.loan_percent;
  prompt_cards.clear();
  lending = false;
  // 3. The loan needs the cache the profile placed and the device table the windows read (whose
  // entries a loan takes out); a split's stages are refused by the set-up after this step.
  const bool chain = chain_readable(0);
  const bool loan = refs.profile_in_use && refs.residency_device != nullptr && refs.cache != nullptr &&
                    refs.main_state != nullptr && refs.shape.experts > 0 && (!refs.split || chain);
  if (!loan) {
    if (opts.prefill_auto && refs.residency_device == nullptr) opts.prefill_chunk = 1024;
  } else {
    PromptCard main;
    main.cache = refs.cache;
    main.device = -1;
    main.first_layer = 0;
    main.layer_end = chain ? refs.split_stages.front().first_layer : refs.shape.layers;
    const ModelGeometry shape = refs.shape;
    const NativeState* state = refs.main_state;
    main.chunk_bytes = [shape, state](int64_t tokens) { return prefill_chunk_bytes(shape, *state, tokens); };
    main.relayout = [this](int64_t tokens, void* block, uint64_t bytes, std::string& why) {
      return relay_reader(tokens, block, bytes, why);
    };
    prompt_cards.push_back(std::move(main));
    // Each stage card lends from its own cache for its reader's buffers, over its own layers.
    for (size_t i = 0; chain && i < refs.split_stages.size(); ++i) {
      const StageRefs& st = refs.split_stages[i];
      PromptCard card;
      card.cache = st.cache;
      card.device = st.device;
      cudaDeviceProp props{};
      if (cudaGetDeviceProperties(&props, st.device) == cudaSuccess) card.name = props.name;
      cudaGetLastError();
      card.first_layer = st.first_layer;
      card.layer_end = st.end_layer;
      const NativeState* stage_state = st.state;
      card.chunk_bytes = [shape, stage_state](int64_t tokens) {
        return prefill_chunk_bytes(shape, *stage_state, tokens);
      };
      card.relayout = [this, i](int64_t tokens, void* block, uint64_t bytes, std::string& why) {
        return relay_stage(i, tokens, block, bytes, why);
      };
      prompt_cards.push_back(std::move(card));
    }
    plan_prompt_path([](int64_t tokens) { return prompt_ring_slots(tokens, false); });
  }
  // A split whose stages have no readers reads through windows.
  if (refs.main_state == nullptr || (refs.split && !chain)) return 0;
  const int64_t asked = read_chunk();
  int64_t chunk = asked;
  // 5. A card that keeps its buffers in memory of its own needs them free beside 512 MiB; a
  // smaller chunk is tried when it has not (the chunk stays when none fits).
  constexpr uint64_t kMargin = uint64_t{512} << 20;
  int32_t device = 0;
  uint64_t need = 0, free = 0;
  if (!vram_fits(chunk, kMargin, device, need, free)) {
    for (int64_t c = smaller_prompt_chunk(chunk); c > 0; c = smaller_prompt_chunk(c)) {
      int32_t d = 0;
      uint64_t n = 0, f = 0;
      if (!vram_fits(c, kMargin, d, n, f)) continue;
      platform::log_warning(kServeTag, "a %lld-token chunk's prompt buffers need %lld MiB on CUDA%d, %lld MiB free: "
                            "%lld-token chunks",
                            static_cast<long long>(chunk), static_cast<long long>(need >> 20), device,
                            static_cast<long long>(free >> 20), static_cast<long long>(c));
      chunk = c;
      break;
    }
  }
  // 6. The prompt reader laid out for the chunk, smaller chunks tried while its buffers do not fit.
  for (;;) {
    std::string error;
    const int code = setup_prefills(chunk, error);
    if (code == 0) break;
    const int64_t next = smaller_prompt_chunk(chunk);
    if (code != 2 || next == 0) {
      platform::log_error(kServeTag, "%s", error.c_str());
      if (error.find("fit") != std::string::npos)
        platform::log_error(kServeTag,
                            "the GPU has too little free VRAM for the prompt path: move images to the CPU (--vision "
                            "cpu) or off, close other programs using the GPU, use a shorter context, or read prompts "
                            "in smaller chunks (--prefill 512)");
      return 1;
    }
    platform::log_warning(kServeTag, "%s: trying a %lld-token chunk", error.c_str(), static_cast<long long>(next));
    cudaGetLastError();
    chunk = next;
    // The loans planned again for the smaller chunk.
    if (lending) {
      kv_ceiling_chunk = chunk;
      plan_loans(chunk);
    }
  }
  if (chunk != asked) opts.prefill_chunk = chunk;
  // 7. The second card's share of the prompt experts.
  peer_share_setup();
  // 8. The prompt split's chunk over the tier cards.
  split_setup();
  return 0;
}

void QfnEngine::peer_share_setup() {
  peer_share_tokens = 0;
  core::PeerExperts* peer = refs.second_card;
  if (peer == nullptr || peer->device < 0 || reader.prefill == nullptr) return;
  Prefill& laid = *reader.prefill;
  // With an exclusive peer tier the reader may also copy the peer's experts card to card.
  if (opts.peer_exclusive) laid.set_peer_tier(peer);
  std::string error;
  if (!laid.enable_peer_share(peer, error)) {
    platform::log_warning(kServeTag, "%s - the prompt path stays on the primary GPU", error.c_str());
    error.clear();
  }
  peer_share_tokens = laid.peer_share_tokens();
}

int64_t QfnEngine::loan_for_slots(int64_t slots, int64_t& chunk) const {
  chunk = kv_ceiling_chunk > 0 ? kv_ceiling_chunk : opts.prefill_chunk;
  if (prompt_cards.empty()) return std::max<int64_t>(slots, 0);
  const PromptCard& main = prompt_cards.front();
  const auto passes = [&](int64_t c) {
    return lend_test(slots, slots_for_chunk(main, c), opts.prefill_auto, loan_percent);
  };
  if (opts.prefill_auto && !passes(chunk)) {
    int64_t lo = 1, hi = chunk / 256, best = 0;
    while (lo <= hi) {
      const int64_t k = lo + (hi - lo) / 2;
      if (passes(256 * k)) {
        best = k;
        lo = k + 1;
      } else {
        hi = k - 1;
      }
    }
    chunk = best > 0 ? 256 * best : 256;
  } else {
    while (chunk > 256 && !passes(chunk)) chunk = chunk < 1024 ? 256 : chunk / 512 * 256;
  }
  return std::max<int64_t>(0, slots - slots_for_chunk(main, chunk));
}

void QfnEngine::replan_loan() {
  if (!main_lends() || prompt_cards.front().cache == nullptr) return;
  PromptCard& main = prompt_cards.front();
  int64_t chunk = 0;
  main.lent_first = static_cast<int32_t>(loan_for_slots(cache_slots(*main.cache), chunk));
  opts.prefill_chunk = chunk;
  main.lent_now = -1;
}

bool QfnEngine::prepare_buffers(int64_t tokens, int64_t chunk, int32_t ring_slots, std::string& error,
                                bool exact_chunk) {
  if (prompt_cards.empty()) return true;
  if (chunk <= 0) {
    error = "prefill: cannot lend buffers for an empty request segment";
    return false;
  }
  std::vector<int32_t> no_table;
  std::vector<int32_t>& table = refs.vram_slot_of != nullptr ? *refs.vram_slot_of : no_table;
  const int64_t experts = std::max<int64_t>(refs.shape.experts, 1);
  const auto blob_bytes = [this](int64_t layer) { return layer_blob_bytes(layer); };
  bool changed = false;
  for (PromptCard& card : prompt_cards) {
    if (card.lent_first < 0 || card.cache == nullptr) continue;
    core::DeviceScope scope(card.device);
    const uint64_t need = card.chunk_bytes ? card.chunk_bytes(chunk) : 0;
    const int64_t slots = cache_slots(*card.cache);
    const int64_t t = std::max<int64_t>(card.lent_first, slots - slots_for_chunk(card, chunk));
    const bool try_own = !never_beside_loan() && !refs.split && prompt_cards.size() == 1;
    size_t free = 0, total = 0;
    bool queried = false;
    if (try_own) {
      if (card.own_buffer != nullptr && card.own_bytes < need) {
        free_own_buffer(card);
        card.lent_now = -1;
      }
      if (card.own_buffer == nullptr) {
        if (core::cuda_mem_get_info(free, total) == 0) {
          queried = true;
        } else {
          cudaGetLastError();
        }
        if (queried && own_buffer_fits(free, opts.vram_reserve_mib, need)) {
          if (cudaMalloc(&card.own_buffer, need) == cudaSuccess) {
            card.own_bytes = need;
            platform::log_info(
                kBatchTag,
                "a read keeps its buffers in %.2f GiB of memory of its own and lends no cache slot",
                static_cast<double>(need) / kBufferGiB);
          } else {
            cudaGetLastError();
            card.own_buffer = nullptr;
          }
        }
      }
      if (card.own_buffer != nullptr) {
        // The slots the card lent go back before the buffers leave them.
        if (!card.lent.empty()) {
          if (!give_back({&card}, *refs.expert_source, blob_bytes, table, experts, error)) return false;
          changed = true;
        }
        std::string why;
        const bool laid = card.laid_own && card.laid_chunk == chunk && card.laid_ring == ring_slots;
        if (laid || !card.relayout || card.relayout(chunk, card.own_buffer, card.own_bytes, why)) {
          card.laid_own = true;
          card.laid_chunk = chunk;
          card.laid_ring = ring_slots;
          card.lent_now = -1;
          card.loan_chunk = 0;
          continue;
        }
        platform::log_warning(
            kBatchTag, "a read cannot lay its buffers out in memory of its own (%s): lending cache slots",
            why.c_str());
        free_own_buffer(card);
        card.lent_now = -1;
      }
      if (!queried && core::cuda_mem_get_info(free, total) != 0) {
        cudaGetLastError();
        free = 0;
      }
      const double headroom = static_cast<double>(own_buffer_headroom(opts.vram_reserve_mib)) / kBufferGiB;
      platform::log_info(
          kBatchTag,
          "a read lends cache slots for a part of %lld tokens (chunk %lld): its buffers need %.2f GiB, "
          "%.2f GiB is free and %.2f GiB of it stays free",
          static_cast<long long>(tokens), static_cast<long long>(chunk),
          static_cast<double>(need) / kBufferGiB, static_cast<double>(free) / kBufferGiB, headroom);
    }
    if (refs.expert_source == nullptr && !card.lent.empty()) {
      error = "the prompt path cannot give lent slots back without an expert source";
      return false;
    }
    // A loan that covers the chunk with the same ring stays as it is.
    if (card.loan_chunk > 0 && card.loan_chunk >= chunk && card.laid_ring == ring_slots &&
        ((!refs.split && !exact_chunk) || chunk == card.laid_chunk))
      continue;
    if (card.loan_chunk > 0) {
      changed = divide_loan(card, static_cast<int32_t>(t), table, experts) || changed;
      if (!card.lent.empty()) {
        if (!give_back({&card}, *refs.expert_source, blob_bytes, table, experts, error)) return false;
        changed = true;
      }
    }
    const bool laid =
        !card.laid_own && card.lent_now == t && card.laid_chunk == chunk && card.laid_ring == ring_slots;
    if (!laid) {
      const int64_t bytes = lent_bytes(*card.cache, t, card.cache->slot_bytes);
      std::string why;
      if (card.relayout &&
          !card.relayout(chunk, card.cache->slot_ptr(t), static_cast<uint64_t>(bytes), why)) {
        error = why;
        if (changed) {
          std::string ignored;
          publish_residency(ignored);
        }
        return false;
      }
      free_own_buffer(card);
      card.laid_own = false;
      card.laid_chunk = chunk;
      card.laid_ring = ring_slots;
      card.lent_now = static_cast<int32_t>(t);
    }
    changed = mark_loan(card, static_cast<int32_t>(t), table, experts) || changed;
    card.loan_chunk = chunk;
  }
  if (changed && !publish_residency(error)) return false;
  return true;
}

bool QfnEngine::take_back(std::string& error) {
  std::vector<PromptCard*> cards;
  bool lent = false;
  for (PromptCard& c : prompt_cards) {
    cards.push_back(&c);
    lent = lent || !c.lent.empty();
  }
  bool ok = true;
  if (lent) {
    if (refs.expert_source == nullptr) {
      error = "the prompt path cannot give lent slots back without an expert source";
      return false;
    }
    std::vector<int32_t> no_table;
    std::vector<int32_t>& table = refs.vram_slot_of != nullptr ? *refs.vram_slot_of : no_table;
    ok = give_back(
        cards, *refs.expert_source, [this](int64_t layer) { return layer_blob_bytes(layer); }, table,
        std::max<int64_t>(refs.shape.experts, 1), error);
    std::string published;
    if (!publish_residency(published) && ok) {
      error = published;
      ok = false;
    }
    // The reader's layout over the refilled slots stands (it keeps nothing in them from read
    // to read): a read that lends them again reads on it.
  }
  if (!keep_buffers) free_read_buffers();
  return ok;
}

int64_t QfnEngine::beside_loan_bytes(int64_t tokens, int64_t chunk) {
  if (tokens <= 0 || prompt_cards.size() != 1 || refs.split || never_beside_loan()) return 0;
  PromptCard& card = prompt_cards.front();
  if (card.lent_first < 0 || chunk < 1 || !card.chunk_bytes) return 0;
  const uint64_t need = card.chunk_bytes(chunk);
  if (need <= card.own_bytes) return 0;
  core::DeviceScope scope(card.device);
  size_t free = 0, total = 0;
  if (core::cuda_mem_get_info(free, total) != 0) {
    cudaGetLastError();
    return 0;
  }
  return beside_loan_shortfall(static_cast<uint64_t>(free) + card.own_bytes, opts.vram_reserve_mib, need);
}

void QfnEngine::free_read_buffers() {
  bool laid_in_freed = false;
  for (PromptCard& c : prompt_cards) {
    laid_in_freed = laid_in_freed || (c.own_buffer != nullptr && reader.block == c.own_buffer);
    free_own_buffer(c);
  }
  // A reader in memory of its own holds its chunk's regions: they go back with the buffers. One
  // in a block stays set up; its layout goes with the buffer it was in.
  for (size_t i = 0; i < stage_layouts.size(); ++i) {
    Prefill* r = i < refs.split_stages.size() ? refs.split_stages[i].prompt : nullptr;
    if (stage_layouts[i].capacity > 0 && (r == nullptr || !r->state().borrowed)) release_stage_reader(i);
  }
  if (!reader_in_block()) {
    release_reader();
  } else if (laid_in_freed) {
    reader.laid = false;
    reader.block = nullptr;
    reader.bytes = 0;
  }
}

bool QfnEngine::reader_in_block() const {
  return reader.prefill != nullptr && reader.capacity > 0 && reader.prefill->state().borrowed;
}

bool QfnEngine::relay_reader(int64_t chunk, void* block, uint64_t bytes, std::string& error) {
  if (!reader_in_block() || reader.capacity < chunk || block == nullptr) {
    // Not set up in a block for a chunk this long: the read sets it up in the new buffers.
    release_reader();
    return true;
  }
  if (!reader.prefill->relayout(chunk, block, bytes, error)) {
    // The reader has no layout left to read on.
    release_reader();
    return false;
  }
  reader.laid_out(block, bytes, chunk, reader.session);
  ++reader_relayouts;
  return true;
}

bool QfnEngine::take_over_reader(ReaderLayout& kept, Prefill& r, void* block, uint64_t bytes, int64_t chunk,
                                 NativeState* session) {
  if (!kept.laid || session == nullptr || kept.session == nullptr || kept.block != block || kept.bytes != bytes ||
      kept.tokens != chunk || kept.capacity < chunk)
    return false;
  // A session carved as the layout's reads on it as it stands (the expert ring keeps what it
  // holds); another, or the same one carved otherwise since, is laid out again in place, which
  // only a reader in a block can be.
  const bool other = kept.session != session;
  if (r.laid_out_for(*session)) {
    if (other) {
      r.bind_state(session);
      kept.session = session;
      ++reader_rebinds;
    }
    return true;
  }
  if (block == nullptr || !r.state().borrowed) return false;
  r.bind_state(session);
  std::string why;
  if (!r.relayout(chunk, block, bytes, why)) {
    kept.laid = false;
    return false;
  }
  kept.laid_out(block, bytes, chunk, session);
  ++(other ? reader_rebinds : reader_relayouts);
  return true;
}

void QfnEngine::release_reader() {
  if (reader.prefill != nullptr) reader.prefill->stop();
  reader.capacity = 0;
  reader.laid = false;
  reader.block = nullptr;
  reader.bytes = 0;
  reader.tokens = 0;
  reader.session = nullptr;
}

}  // namespace trevik::models::qwen4exp::serve
