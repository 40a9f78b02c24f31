// The chain of qwen4exp load stages. Each stage is a function of the one Context that answers
// the exit status and calls the next stage itself (through `next_stage`), so what it created
// stays alive in its frame until the run ends; a failing stage returns its code at once and
// the code travels back unchanged. The chain runs over a StageList: the family's own by
// default, a cut or extended one in tests, which read the Context a stage has filled.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "models/qwen4exp/context.h"

namespace trevik::models::qwen4exp::generate {

using StageFn = std::function<int(Context&)>;

struct Stage {
  std::string name;
  StageFn run;
};

struct StageList {
  std::vector<Stage> stages;
};

// The chain of a start whose load stages are not linked in: it ends at once. The program hands
// the adapter the family's chain (generate::family_stages, in the start library).
const StageList& default_stages();
// Runs the stage list's first stage.
int start_chain(Context& c, const StageList& stages);
// Runs the stage after the running one. Past the end of the list the start fails (1): a
// chain must end in a stage that runs the model.
int next_stage(Context& c);

}  // namespace trevik::models::qwen4exp::generate
