// One request line on its way through the step chain: parse the line, check
// the prompt against the context and the vocabulary, then (in later steps)
// prepare, begin, decode and finish. Built on the main thread's stack by the
// runtime's run_request and destroyed before the next line is taken.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernels/sampler_params.h"
#include "model/model_session.h"
#include "model/session_args.h"
#include "program/grammar/grammar_slot.h"
#include "program/serve/runtime.h"

namespace trevik::program::serve {

class SessionRuntime;
class PplGate;

// "ERR expected: ..." of a line that is no request form.
inline constexpr const char* kExpectedRequest =
    "expected: GEN <max_new> <id,id,...>, GENI <max_new> <file> <id,id,...> or GENT <max_new> <nbytes> + "
    "text";
// The penalty window the engine keeps, in tokens.
inline constexpr int32_t kPenaltyWindow = 4096;

// Reads "id:value,id:value,..." into a dense bias of `vocab_size` entries
// (-100 bans an id: negative infinity). False with the reason in `error`.
bool parse_logit_bias(const std::string& text, int64_t vocab_size, std::vector<float>& bias,
                      std::string& error);

// " %d %.6f" with a row's id and log-probability, then " %d:%.6f" per
// alternative (at most `alternatives`, up to 64); a non-finite value is -9999.
std::string logprob_text(const model::TokenLogprob* row, int32_t alternatives);
// "decode expert cache hit rate: ..." on stderr; nothing below one lookup.
void hit_rate_line(int64_t hits, int64_t lookups, int64_t gpu_reads);

// "ERR context_no_room ..." and "ERR context_overflow ..." (with the newline).
std::string context_no_room_text(int64_t prompt, int64_t context);
std::string context_overflow_text(int64_t prompt, int64_t max_new, int64_t context, int32_t slot);

class Request {
 public:
  explicit Request(Runtime* runtime) : runtime(runtime) {}
  virtual ~Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The step chain; maps its result for the main loop.
  Flow run();
  // Step 1: the request line.
  Flow parse();
  // Step 2: media, context, vocabulary and KV room.
  Flow check_prompt();
  // Steps 3 to 6: the state the request continues from, the prompt read,
  // the decode windows and the completion lines.
  virtual Flow prepare() = 0;
  virtual Flow begin() = 0;
  virtual Flow decode() = 0;
  virtual Flow finish() = 0;

  // ---- operations of the derived request ----
  // Reads the prompt's media (GENI embeddings files) and starts a scoring run.
  virtual Flow read_prompt_media() = 0;
  // KV-pool admission.
  virtual Flow wait_kv_room() { return Flow::next; }
  virtual bool ready_check() { return true; }
  // After the chain, on every way out: the solo session goes back to the runtime.
  virtual void hand_back_solo() {}
  virtual float default_relax() { return 0.0f; }

  Runtime* runtime;

  // ---- the parsed line ----
  bool is_geni = false;
  size_t cursor = 0;
  int64_t max_new = 0;
  float temperature = 0.0f;
  float top_p = 0.0f;
  int32_t top_k = 0;
  uint64_t seed = 0;
  bool seed_given = false;
  float min_p = 0.0f;
  float penalty_repeat = 0.0f;
  float penalty_freq = 0.0f;
  float penalty_present = 0.0f;
  int32_t penalty_last_n = 0;
  float tfs = 0.0f;
  float typ = 0.0f;
  float top_a = 0.0f;
  float xtc_p = 0.0f;
  float xtc_t = 0.0f;
  float dyna_lo = 0.0f;
  float dyna_hi = 0.0f;
  float dyna_exp = 0.0f;
  float sm_f = 0.0f;
  float sm_c = 0.0f;
  std::string logit_bias_text;
  bool logit_bias_given = false;
  int64_t gprompt = 0;
  int64_t reply = 0;
  std::string grammar_text;
  bool grammar_given = false;
  int32_t cvec = 0;
  float relax = 0.0f;
  int32_t ppl = 0;
  int32_t ppl_t = 0;
  int64_t score = 0;
  int32_t score_top = 0;
  int32_t clip = 0;
  int32_t logprobs = 0;
  std::vector<float> bias;
  std::string file;
  std::vector<int64_t> ids;
  std::string error_text;
  bool ids_ok = false;
  bool text_prompt = false;
  int64_t prompt_len = 0;
  std::unique_ptr<grammar::SlotGrammar> grammar;

  // ---- check state ----
  bool out_of_vocab = false;

  // ---- decode state the parse step resets ----
  bool stopped_early = false;
  int64_t emitted = 0;

  // ---- preparation and prompt read ----
  std::vector<int32_t> prompt32;
  int64_t start_time = 0;
  uint8_t kind = 1;
  int32_t slot = -1;
  bool on_batch_slot = false;
  int32_t run_slot = -1;
  int64_t reuse = 0;
  bool reuse_live = false;
  bool giveway_taken = false;
  bool giveway_fresh = false;
  int64_t giveway_resume = 0;
  int64_t read_from = 0;
  int64_t read_pos = 0;
  int64_t checkpoint_root = -1;
  int64_t checkpoint_media = -1;
  int64_t checkpoint_turn = -1;
  kernels::SamplerParams sampler;
  double prompt_ms = 0.0;
  double last_pl_ms = -1e9;
  bool read_stopped = false;
  int64_t yield_pos = -1;
  int32_t yield_slot = -1;
  int64_t decode_from = 0;
  int64_t tail_from = -1;
  bool own_session = false;

  // ---- decoding ----
  int64_t generated = 0;
  int64_t drafts_proposed = 0;
  int64_t drafts_accepted = 0;
  int64_t windows = 0;
  int64_t masked_resamples = 0;
  const char* finish_word = "length";
  int64_t decode_start = 0;
  bool grammar_ended = false;
  std::string stop_text;
  PplGate* gate = nullptr;  // the scoring run of a ppl= or score= request

 private:
  void set_defaults();
  bool read_options(const std::string& text);
  Flow sampling_checks();
  Flow read_id_list(const std::string& text);
  Flow setup_grammar();
};

// A request over the runtime's model sessions.
class SessionRequest : public Request {
 public:
  explicit SessionRequest(SessionRuntime* runtime);

  Flow read_prompt_media() override;
  Flow wait_kv_room() override;
  void hand_back_solo() override { leave_batch_slot(false); }
  Flow prepare() override;
  Flow begin() override;
  Flow decode() override;
  Flow finish() override;

  // ---- the prompt read ----
  Flow read_to(int64_t target);
  Flow short_read(int64_t target, int32_t rows);
  // Reads one chunk on a worker thread while batch windows run; a failed
  // batch window sets `window_failed`.
  model::Result read_beside(const model::PrefillRequest& chunk, bool& window_failed);
  Flow give_way(int64_t resume);
  bool give_way_at_chunk();
  Flow apply_settings();
  void progress_line(const char* word, int64_t position);

  // ---- the decode loop ----
  Flow decode_loop();
  // check_drafts: the rows' drafts came from the model's drafter, to be checked as it drew them.
  bool run_window(int32_t rows, bool check_drafts);
  bool exact_logits(int32_t row, std::vector<float>& out);
  std::array<int64_t, 6> tier_delta();

  // ---- batch slots (batch_admission.cpp) ----
  // A request on a batch slot above 0 runs on that slot's own session.
  void select_batch_slot();
  // Admits a BGEN request to its batch slot; whether it was admitted.
  bool admit_to_batch(const std::string& summary, double gen_ms, const std::array<int64_t, 6>& tiers,
                      bool errored);
  // Gives the slot its conversation back and the solo session back to the runtime.
  void leave_batch_slot(bool admitted);
  // Lets slots that have only just started get their first tokens; false when a window failed.
  bool run_young_slots();

  // ---- the room operations ----
  // Sizes the session's KV backing to the prompt and a window before the read.
  void trim_elastic_kv();
  // Marks the request's slot as the one being prepared and makes room under
  // the elastic ceiling for the prompt or the conversation taken from the
  // cache (`taken` tokens, 0 for none), whichever is longer.
  void charge_positions(int64_t taken);
  int32_t conversation_room(int32_t rows, int64_t at);
  int32_t rows_to_boundary() const;
  // The rows the next window may add: the session's window rows, or for a
  // request with images the largest window of the session.
  int32_t window_rows_needed();
  // The largest of 1, the window rows and the window rows for the slots.
  int32_t largest_window_rows();

  model::ModelSession& session();

  int32_t device_accepted = -1;
  SessionRuntime* session_runtime;
  std::string window_error;
  bool window_no_room = false;
  // The session refused the window as asked (an option this model does not serve): the request
  // ends with its ERR line and the engine goes on.
  bool window_refused = false;

  int64_t position = 0;
  int32_t current_token = 0;
  std::vector<int32_t> history;
  std::vector<int32_t> window_in;
  std::vector<int32_t> window_out;
  std::vector<int32_t> drafted;
  std::vector<float> draft_probs;
  int32_t draft_count = 0;
  std::vector<int32_t> suffix_drafted;
  bool suffix_extended = false;
  std::vector<float> used_probs;
  int32_t penalty_n = 0;
  std::vector<int32_t> penalty_rows;
  int64_t reply_tokens = 0;
  std::array<uint64_t, 4> tier_baseline{};

  // ---- the solo session's conversation while the request runs on a slot's own ----
  bool session_switched = false;
  bool solo_saved = false;
  std::vector<int32_t> saved_ids;
  std::vector<core::MediaMark> saved_media;
  bool saved_valid = false;
  uint8_t saved_kind = 0;
  std::vector<core::ConversationCheckpoint> saved_checkpoints;
};

}  // namespace trevik::program::serve
