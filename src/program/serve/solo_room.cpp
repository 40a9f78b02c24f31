// The solo forms of the KV-pool room operations: admission of a request,
// room before a decode window, rows to the session's next boundary. No
// conversation is parked or preempted here: a solo session backs its
// positions from the pool or the request is refused. The batch slots replace
// these with the forms that wait, park and preempt.
#include <algorithm>
#include <string>

#include "platform/log.h"
#include "program/serve/request.h"
#include "program/serve/session_runtime.h"

namespace trevik::program::serve {

model::ModelSession& SessionRequest::session() {
  return *session_runtime->sessions[static_cast<size_t>(session_runtime->current_session)];
}

int32_t SessionRequest::window_rows_needed() {
  return std::max(session().window_rows(), 1);
}

Flow SessionRequest::wait_kv_room() {
  const int64_t needed = std::min(runtime->options.max_context, prompt_len + window_rows_needed());
  const model::Result backed = session().back_positions(needed);
  if (backed.ok()) return Flow::next;
  if (backed.code == model::Result::kNoFit) {
    platform::protocol_printf("ERR the KV pool has no room for this prompt (%s)\n", backed.message.c_str());
    return Flow::done;
  }
  platform::protocol_printf("ERR %s\n", backed.message.c_str());
  return Flow::fatal;
}

int32_t SessionRequest::conversation_room(int32_t rows, int64_t at) {
  const int64_t needed = std::min(runtime->options.max_context, at + rows);
  const model::Result backed = session().back_positions(needed);
  if (backed.ok()) return 0;
  if (backed.code == model::Result::kNoFit) {
    stop_text = "the KV pool has no room for this conversation to reach " + std::to_string(needed) +
                " positions (" + backed.message + ")";
    return 1;
  }
  runtime->error = backed.message;
  return 2;
}

int32_t SessionRequest::rows_to_boundary() const {
  const int64_t left = runtime->options.max_context - position;
  const int32_t boundary =
      session_runtime->sessions[static_cast<size_t>(session_runtime->current_session)]->tokens_to_boundary(
          position);
  if (boundary > 0 && boundary < left) return boundary;
  return static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX));
}

}  // namespace trevik::program::serve
