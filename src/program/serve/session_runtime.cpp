// The serve runtime over a loaded model's sessions: start-up against the
// slots, the features and settings lines, READY, and run_serve.
#include "program/serve/session_runtime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/conv_file.h"
#include "core/conv_format.h"
#include "core/conversation_store.h"
#include "pack/model_identity.h"
#include "pack/pack_file.h"
#include "platform/fatal.h"
#include "platform/gpu/device_query.h"
#include "platform/log.h"
#include "program/grammar/vocab.h"
#include "program/serve/request.h"

namespace trevik::program::serve {

namespace {

// The pre-tokenizers this engine has split functions for, by the name a
// pack's tokenizer.json carries.
bool known_pretokenizer(const std::string& name, grammar::PreTokenizer& out) {
  static const grammar::PreTokenizer kKnown[] = {
      {"qwen35", grammar::pretokenize_qwen35, false, false},
      {"qwen4", grammar::pretokenize_qwen35, true, false},
      {"glm4", grammar::pretokenize_glm4, false, false},
      {"hy_v4", grammar::pretokenize_hy_v4, false, false},
      {"joyai-llm", grammar::pretokenize_hy_v4, false, false},  // the same rules
      {"whole", grammar::pretokenize_whole, false, false},
      {"inkling2", grammar::pretokenize_inkling2, true, false},
      {"ernie55", grammar::pretokenize_ernie55, false, false},
      // A SentencePiece vocabulary: the whole text is one piece, spelt by characters with the
      // byte tokens "<0xNN>" for the rest.
      {"gemma4", grammar::pretokenize_whole, false, true},
  };
  // The name has to match exactly. out is written only on a hit, so run_serve can test several
  // names with one variable and keep its own default when a name is unknown.
  for (const grammar::PreTokenizer& p : kKnown) {
    if (name == p.name) {
      out = p;
      return true;
    }
  }
  return false;
}

// The model's description as the conversation store's identity takes it.
std::string facts_text(const model::ModelFacts& f) {
  // This text goes into the hash that becomes the store's key. Changing its wording, order or
  // number format gives the same model a different key, just as a changed layer count would.
  return platform::format_string("%s vocab %lld layers %lld hidden %lld experts %lld/%lld", f.arch.c_str(),
                                 static_cast<long long>(f.vocab), static_cast<long long>(f.layers),
                                 static_cast<long long>(f.hidden), static_cast<long long>(f.experts),
                                 static_cast<long long>(f.experts_per_token));
}

// The comparisons are exact on purpose: a value that differs from its default even in the last bit
// counts as a rope change and adds the rope text to the store's identity. With all defaults the
// identity carries no rope part.
bool rope_defaults(const RopeSettings& r) {
  return r.type.empty() && r.freq_base == 0.0 && r.scale == 0.0 && r.freq_scale == 0.0 && r.orig_ctx == 0.0 &&
         r.yarn_ext_factor == -1.0 && r.yarn_attn_factor == 1.0 && r.yarn_beta_fast == 32.0 &&
         r.yarn_beta_slow == 1.0;
}

}  // namespace

// The base class is initialised from model->info(), so the model pointer must be valid on entry.
// The runtime keeps that pointer without owning the model, while the sessions are moved in and end
// with the runtime.
SessionRuntime::SessionRuntime(CommonOptions& options, const pack::PackFile* pack, std::string& error,
                               model::LoadedModel* model, model::SessionList sessions)
    : Runtime(options, pack, error, model->info().vocab, options.end_ids),
      model(model),
      sessions(std::move(sessions)) {}

SessionRuntime::~SessionRuntime() {
  // The reader thread goes first: it may hold a prompt while the sessions go;
  // the batch worker may run a second stage on them.
  reader_stop.store(true);
  // Start-up can fail before a reader exists, and joining a thread that was never started throws,
  // which would end the process from inside a destructor. The log files are closed further down,
  // once both threads have stopped.
  if (reader.joinable()) reader.join();
  stop_batch_worker();
  if (draft_log != nullptr) std::fclose(draft_log);
  if (batch.draft_log != nullptr) std::fclose(batch.draft_log);
}

// Returns 0 on success, 1 for a wrong session count or a failed checkpoint pool, and 2 for a
// grammar vocabulary that cannot be loaded. Trouble with the conversation cache on disk is logged
// as a warning and start-up goes on without it.
int SessionRuntime::startup() {
  // Zero slots still need one session for solo requests. With 4 slots 4 sessions are enough, not
  // 5, because session 0 serves both the solo conversation and slot 0.
  const int32_t wanted = std::max(options.slots, 1);
  if (sessions.size() != static_cast<size_t>(wanted)) {
    platform::log_error(kServeTag, "the model has %zu sessions for %d slots", sessions.size(), wanted);
    return 1;
  }
  if (options.slots > 0) {
    slots.resize(static_cast<size_t>(options.slots));
    // The usage table may grow here but never shrinks, so entries that already exist keep their
    // figures.
    slot_usage.resize(std::max(slot_usage.size(), slots.size()));
  }
  if (options.conversation_cache_disk_mib >= 1) {
    // The clock starts before the model file is hashed, so the logged indexing time includes that
    // hash as well as the opening of the store.
    const auto t0 = std::chrono::steady_clock::now();
    std::string identity = "trevik conversation state " + facts_text(model->info()) + " vision_in_engine " +
                           (options.vision_in_process ? "1" : "0");
    if (!rope_defaults(options.rope)) {
      const RopeSettings& r = options.rope;
      // Eight numbers of nine significant digits take at most 17 characters each with the space,
      // sign and exponent, 136 in all, so 256 bytes hold them without truncation.
      char numbers[256];
      std::snprintf(numbers, sizeof numbers, " %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g", r.freq_base, r.scale,
                    r.freq_scale, r.orig_ctx, r.yarn_ext_factor, r.yarn_attn_factor, r.yarn_beta_fast,
                    r.yarn_beta_slow);
      identity += " rope " + r.type + numbers;
    }
    // The hash of the identity text is fed into the hash of the model file, so the key depends on
    // both: another file, another rope setting or a moved vision engine leads to another key.
    const uint64_t key =
        core::file_sample_hash(options.model, core::xxh64(identity.data(), identity.size(), 1));
    // The stride is set before the store is opened, and the lower bound keeps it at 1 or more for
    // a session that reports no units.
    store.set_part_stride(std::max(1, sessions[static_cast<size_t>(current_session)]->unit_count()));
    if (options.prompt_cache > 0 && options.conversation_cache_dir.empty()) {
      platform::log_warning(kServeTag, "conversation cache on disk off: --conversation-cache-disk-mib needs "
                                       "--conversation-cache-dir DIR");
    } else if (options.prompt_cache > 0) {
      std::string reason;
      // The cast comes before the shift so that the MiB count is turned into bytes in 64 bits:
      // 4096 MiB becomes 4294967296, which 32 bits could not hold.
      const uint64_t budget = static_cast<uint64_t>(options.conversation_cache_disk_mib) << 20;
      if (store.open(options.conversation_cache_dir, key, budget, reason)) {
        store_open = true;
        const core::StoreStats s = store.stats();
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        platform::log_info(
            kServeTag,
            "conversation cache on disk: %s, %zu conversations of this model (%.2f GiB), budget "
            "%lld MiB, indexed in %.0f ms",
            options.conversation_cache_dir.c_str(), static_cast<size_t>(s.conversations),
            static_cast<double>(s.bytes_on_disk) / 1073741824.0,
            static_cast<long long>(options.conversation_cache_disk_mib), ms);
      } else {
        platform::log_warning(kServeTag, "conversation cache on disk off: %s", reason.c_str());
      }
    } else {
      platform::log_warning(kServeTag, "conversation cache on disk off: --prompt-cache 0");
    }
  }
  if (options.grammar) {
    std::vector<uint8_t> vocab, types;
    std::string reason;
    grammar::VocabLoad loaded;
    // The short-circuit keeps a null pack from being dereferenced, and load_vocab below runs only
    // when both sections were read. The result moves into grammar_vocab after a successful load,
    // so a failure leaves no half-filled vocabulary there.
    const bool read = pack != nullptr && pack->read_section("tokenizer/vocab.json", vocab, reason) &&
                      pack->read_section("tokenizer/token_type.json", types, reason);
    std::vector<int32_t> ends;
    for (const int64_t id : end_ids) ends.push_back(static_cast<int32_t>(id));
    if (!read || !grammar::load_vocab({reinterpret_cast<const char*>(vocab.data()), vocab.size()},
                                      {reinterpret_cast<const char*>(types.data()), types.size()},
                                      static_cast<uint64_t>(vocab_size), ends, loaded, reason)) {
      platform::log_error(kServeTag, "--grammar on: %s", reason.c_str());
      return 2;
    }
    grammar_vocab = std::move(loaded);
  }
  kept_startup(*this);
  if (!checkpoint_pool_start(*this)) return 1;
  model::ModelSession& main = *sessions.front();
  // The tuner belongs to the runtime, not to a request, so what it learns from one reply carries
  // over to the next. The token history below exists only when asked for and when the session
  // drafts; decode_loop takes a null pointer as no history.
  solo_tuner = std::make_unique<DraftTuner>(main.window_rows(), 0.03, !options.reproducible, main.tier_fill(0, 0, 0));
  if (options.suffix_draft > 0 && main.drafting()) {
    token_history = std::make_unique<TokenHistory>(options.suffix_draft, 64,
                                                   static_cast<uint64_t>(options.max_context) + 4096);
  }
  return 0;
}

void SessionRuntime::info_features() {
  std::string features;
  if (options.slots >= 1) {
    model::ModelSession& first = *sessions.front();
    features = platform::format_string(" batch_slots=%d slot_cache=%d slot0_solo=1 solo_any_slot=1",
                                       options.slots, options.prompt_cache > 0 ? 1 : 0);
    if (!first.pool_line().empty()) features += " continuous=1";
    if (first.engine_flag()) features += " slot_bias=1";
  }
  platform::protocol_printf("INFO logit_bias=%lld context=%lld spec=%d mtp_max=0 lookup=0%s engine=0.7.1\n",
                            static_cast<long long>(vocab_size), static_cast<long long>(options.max_context),
                            options.spec, features.c_str());
}

std::string SessionRuntime::settings_prefix() {
  std::string quant = "Unknown";
  if (pack != nullptr) quant = pack::read_model_facts(*pack).quant;
  std::string gpus;
  for (const core::GpuCardEntry& card : options.cards.cards) {
    std::string label;
    // A card whose label cannot be found is left out, so the list can be shorter than the
    // configured cards. The comma is added before each label but the first, which keeps a skipped
    // card from leaving an empty place.
    if (!core::device_label(card.cuda, label)) continue;
    if (!gpus.empty()) gpus += ',';
    gpus += label;
  }
  // The closing space is part of the contract: announce_ready appends the session's own settings
  // line directly after it.
  return "quant=" + quant + " gpus=" + gpus + " ";
}

// Every session has to settle before READY is printed; on the first failure the function returns 1
// and a client sees no READY. The INFO line goes out first, and the flush pushes both lines
// through a buffered pipe.
int SessionRuntime::announce_ready() {
  for (const auto& session : sessions) {
    const model::Result settled = session->settle();
    if (!settled.ok()) {
      platform::log_error(kServeTag, "%s", settled.message.c_str());
      return 1;
    }
  }
  start_ram_guard();
  model::ModelSession& first = *sessions.front();
  std::string settings = settings_prefix() + first.settings_line();
  if (first.read_beside_ok()) settings += " prefill_yield_media=1";
  platform::protocol_printf("INFO %s\n", settings.c_str());
  platform::protocol_printf("READY %lld stop\n", static_cast<long long>(options.max_context));
  std::fflush(stdout);
  return 0;
}

void SessionRuntime::encode_media(const std::string& text) {
  encode_pictures(*this, text);
}

bool SessionRuntime::idle_work(std::string& error_out) {
  // An error from an earlier call must not be taken for a new one. The spill below is limited to
  // one conversation a call, so control returns to the caller between two of them.
  error_out.clear();
  // A spill that wrote something comes back for the next one first.
  if (spill_conversations(false, 1) > 0) return true;
  return kept_idle_work(*this, error_out);
}

int64_t SessionRuntime::spill_conversations(bool all, int64_t limit) {
  // The qualified name picks the free function; without it, lookup would stop at this member.
  return serve::spill_conversations(*this, all, limit);
}

Flow SessionRuntime::run_request() {
  // The request lives on the stack, so its own state ends here; what must outlast it, such as the
  // tuner and the usage figures, is kept in the runtime.
  SessionRequest request(this);
  return request.run();
}

int64_t SessionRuntime::max_context(int32_t slot) {
  (void)slot;
  return options.max_context;
}

bool SessionRuntime::batching_on() {
  return options.slots > 0;
}

bool SessionRuntime::engine_flag() {
  return sessions.front()->engine_flag();
}

int run_serve(CommonOptions& options, const pack::PackFile* pack, const model::ModelAdapter& adapter,
              model::LoadedSessions& loaded, int input_fd) {
  std::string error;
  auto runtime =
      std::make_unique<SessionRuntime>(options, pack, error, loaded.model.get(), std::move(loaded.sessions));
  // A moved-from container is valid but its content is not specified, so the clear makes sure the
  // caller's list is really empty.
  loaded.sessions.clear();
  runtime->input_fd = input_fd;
  grammar::PreTokenizer choice;
  const char* default_name = adapter.pretokenizer();
  // A name that is not in the table stays here with a null split function, and a known one
  // replaces the whole entry. The list built below skips unknown names and keeps the adapter's
  // order.
  runtime->pretokenizer = {default_name != nullptr ? default_name : "", nullptr, false, false};
  if (known_pretokenizer(runtime->pretokenizer.name, choice)) runtime->pretokenizer = choice;
  for (const std::string& name : adapter.pretokenizers()) {
    if (known_pretokenizer(name, choice)) runtime->pretokenizers.push_back(choice);
  }
  const int code = runtime->run();
  // Work still running on the GPU may use memory that the destructors would release, so the
  // process ends without them. std::_Exit runs no destructors or exit handlers, hence the explicit
  // flush, and the exit code is 1 whatever run() returned.
  if (platform::gpu_busy() != 0) {
    platform::log_error("trevik", "the GPU did not finish its work: ending without the CUDA teardown");
    platform::fatal_hook_fire("error");
    std::fflush(stdout);
    std::_Exit(1);
  }
  // The threads and sessions are taken down here, while the caller's model they work on still
  // exists.
  runtime.reset();
  return code;
}

}  // namespace trevik::program::serve
