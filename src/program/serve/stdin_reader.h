// The stdin reader's pending bytes and its text-request reader, open to tests.
#pragma once

#include <cstddef>
#include <string>

namespace trevik::program::serve {

class Runtime;

// Bytes read and not yet taken; `head` is the first byte not taken.
struct PendingBytes {
  std::string bytes;
  size_t head = 0;

  size_t available() const { return bytes.size() - head; }
  // Waits for the runtime's input in 100 ms steps and appends up to 4096
  // bytes: 1 read, 0 end of input or a read error, -1 asked to stop.
  int read_more(Runtime& rt);
  // Drops taken bytes when that is worth a move.
  void compact();
};

// Reads one text request's payload after its header line and makes the
// rewritten line (or an "ERR_GENT " line) in `out`; answers PROMPT itself.
// False when the input must end: it ended or was stopped before the payload
// was complete, or the header gives no byte count to skip the payload by.
bool read_text_request(PendingBytes& in, Runtime& rt, const std::string& header, std::string& out);

// The reader thread's body.
void stdin_reader(Runtime* runtime);

}  // namespace trevik::program::serve
