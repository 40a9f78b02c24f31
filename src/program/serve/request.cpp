// The request step chain and the prompt and context checks.
#include "program/serve/request.h"

#include <cstdio>
#include <string>

#include "platform/log.h"
#include "program/serve/ppl_gate.h"
#include "program/serve/session_runtime.h"

namespace trevik::program::serve {

namespace {

// Clears the runtime's current request on every way out.
class CurrentRequest {
 public:
  CurrentRequest(Runtime& rt, Request* request) : rt_(rt) { rt_.current_request = request; }
  // Runs when run() returns, after hand_back_solo, so the derived request is still current_request
  // while it gives the session back.
  ~CurrentRequest() {
    rt_.current_request = nullptr;
    rt_.current_slot = -1;
  }
  CurrentRequest(const CurrentRequest&) = delete;
  CurrentRequest& operator=(const CurrentRequest&) = delete;

 private:
  Runtime& rt_;
};

}  // namespace

std::string context_no_room_text(int64_t prompt, int64_t context) {
  // %lld takes long long, and int64_t is plain long on some platforms, so the values are converted
  // first.
  const long long p = prompt, c = context;
  return platform::format_string(
      "ERR context_no_room prompt=%lld context=%lld: prompt (%lld tokens) leaves no room to answer in the "
      "context "
      "(%lld)\n",
      p, c, p, c);
}

std::string context_overflow_text(int64_t prompt, int64_t max_new, int64_t context, int32_t slot) {
  const long long p = prompt, m = max_new, c = context;
  const std::string slot_field = slot >= 0 ? platform::format_string(" slot=%d", slot) : std::string();
  // Ends in an open parenthesis that the format closes after the size: slot 2 and context 4096
  // give "exceeds slot 2's context (4096)".
  const std::string whose =
      slot < 0 ? std::string("the context (") : platform::format_string("slot %d's context (", slot);
  return platform::format_string(
      "ERR context_overflow prompt=%lld max_new=%lld context=%lld%s: prompt (%lld tokens) + "
      "max_new (%lld) exceeds %s%lld)\n",
      p, m, c, slot_field.c_str(), p, m, whose.c_str(), c);
}

// Each step runs only while the one before it returned Flow::next. hand_back_solo stands outside
// the chain, so it runs even for a line that parse refused.
Flow Request::run() {
  CurrentRequest current(*runtime, this);
  Flow flow = parse();
  if (flow == Flow::next) flow = check_prompt();
  if (flow == Flow::next) flow = prepare();
  if (flow == Flow::next) flow = begin();
  if (flow == Flow::next) flow = decode();
  if (flow == Flow::next) flow = finish();
  hand_back_solo();
  if (flow == Flow::done) {
    runtime->batch_target = -1;
    std::fflush(stdout);
    return Flow::done;
  }
  if (flow == Flow::fatal) std::fflush(stdout);
  return flow;
}

Flow Request::check_prompt() {
  // Must come before prompt_len and max_new are used below, since a score= request rewrites both.
  const Flow media = read_prompt_media();
  if (media != Flow::next) return media;
  const int32_t target = runtime->batch_target;
  const int64_t context = target >= 0 ? runtime->max_context(target) : runtime->options.max_context;
  // A reference, so that clipping below changes the limit the request goes on with, not a copy.
  int64_t& limit = target >= 0 ? runtime->batch_max_new : max_new;
  const int64_t prompt = prompt_len;
  if (text_prompt && clip != 0) {
    // Eight positions stay free of prompt and reply. With context 4096 and prompt 4000 the room is
    // 88, so max_new=500 becomes 88; with prompt 4088 the room is 0 and the request is refused.
    const int64_t room = context - prompt - 8;
    if (room < 1) {
      platform::protocol_write(context_no_room_text(prompt, context));
      runtime->batch_target = -1;
      return Flow::done;
    }
    limit = std::min(limit, room);
  }
  // Subtracts instead of summing prompt and limit, so a max_new saturated at the 64-bit end cannot
  // overflow. The first two tests keep the last difference from going negative.
  if (context < 8 || prompt > context - 8 || limit > context - prompt - 8) {
    platform::protocol_write(context_overflow_text(prompt, limit, context, target));
    runtime->batch_target = -1;
    return Flow::done;
  }
  if (text_prompt) {
    platform::protocol_printf("PT %lld %lld\n", static_cast<long long>(prompt),
                              static_cast<long long>(limit));
  }
  // Walks ids rather than prompt_len, so tokens that score= moved out of the prompt are checked
  // too.
  for (const int64_t id : ids) {
    if (id < 0 || id >= runtime->vocab_size) {
      out_of_vocab = true;
      platform::protocol_printf("ERR a token id is outside the vocabulary\n");
      return Flow::done;
    }
  }
  return wait_kv_room();
}

SessionRequest::SessionRequest(SessionRuntime* runtime) : Request(runtime), session_runtime(runtime) {}

Flow SessionRequest::read_prompt_media() {
  // A new request: the media list is its own.
  runtime->kept.request_media.clear();
  runtime->kept.request_images.clear();
  gate = nullptr;
  // Off is -1 for both options, so ppl=0 and score=0 each start a run; score= wins when both are
  // given.
  if (ppl < 0 && score < 0) return is_geni ? read_geni_media(*this) : Flow::next;
  PplGate& g = ppl_gate(runtime->options.ppl_base, runtime->options.ppl_out);
  std::string reason;
  const bool began =
      score >= 0 ? g.begin_score(ids.data(), prompt_len, score, score_top, runtime->vocab_size, reason)
                 : g.begin_ppl(ppl, ids.data(), prompt_len, runtime->vocab_size, reason);
  if (is_geni) {
    platform::protocol_printf("ERR %s\n", "ppl: text only");
    return Flow::done;
  }
  if (!began) {
    platform::protocol_printf("ERR %s\n", reason.c_str());
    return Flow::done;
  }
  gate = &g;
  if (score >= 0) {
    // Tokens 0 to score stay prompt and the rest become the reply: 10 gate tokens with score=3
    // give prompt_len 4 and max_new 6.
    prompt_len = score + 1;
    max_new = static_cast<int64_t>(g.tokens.size()) - score - 1;
  }
  ppl_t = std::min(std::max(ppl_t, 1), largest_window_rows());
  return Flow::next;
}

}  // namespace trevik::program::serve
