/*
 * Runs a start as nested calls: start_chain ties a stage list to the Context and enters its first
 * stage, and next_stage, called from inside a running stage, moves the Context's index on and
 * enters the following one.
 */
#include "models/qwen4exp/stages.h"

#include "models/qwen4exp/start_checks.h"

namespace trevik::models::qwen4exp::generate {

const StageList& default_stages() {
  static const StageList list{
      {{"setup", [](Context&) { return fail("the qwen4exp load stages are not linked into this program"); }}}};
  return list;
}

int start_chain(Context& c, const StageList& stages) {
  // Keeps just the address, so the list must outlive the run.
  c.stages = &stages;
  c.stage = 0;
  if (stages.stages.empty()) return fail("the qwen4exp start has no load stages");
  return stages.stages[0].run(c);
}

int next_stage(Context& c) {
  if (c.stages == nullptr || c.stage + 1 >= c.stages->stages.size())
    return fail("the qwen4exp load stages end after " +
                (c.stages != nullptr && c.stage < c.stages->stages.size() ? c.stages->stages[c.stage].name
                                                                          : std::string("nothing")) +
                ", before the model runs");
  ++c.stage;
  return c.stages->stages[c.stage].run(c);
}

}  // namespace trevik::models::qwen4exp::generate
