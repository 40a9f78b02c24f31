// The waits of the tools' engine client. The values are the tools' own; tests
// shorten them.
#pragma once

#include <cstdint>

namespace trevik::tools::bench {

struct ClientWaits {
  int32_t plan_exit_ms = 20000;  // a --gpu-plan run's exit after its output ended
  int32_t quit_step_ms = 100;    // QUIT: the engine's exit is awaited in steps ...
  int32_t quit_steps = 600;      // ... this many of them (60 s)
  int32_t kill_wait_ms = 10000;  // after killing an engine that ignored QUIT
  int32_t reap_wait_ms = 10000;  // an engine that ended its output before READY
  int32_t poll_ms = 200;         // the log follower's polls
  double plain_every_s = 10.0;   // plain load-progress lines
};

// The process-wide waits.
ClientWaits& client_waits();

}  // namespace trevik::tools::bench
