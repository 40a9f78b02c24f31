// The serve runtime as a family that starts itself reaches it. A family whose own start ends in
// serving (it builds its sessions outside the generic load driver) hands its model and sessions
// to the entry the program layer installs here, since the runtime sits above the families.
#pragma once

#include <functional>

#include "model/loaded_model.h"
#include "model/model_adapter.h"

namespace trevik::pack {
class PackFile;
}

namespace trevik::model {

// Serves the sessions until the end of the run; answers the process exit code.
using ServeEntry =
    std::function<int(CommonOptions& options, const pack::PackFile* pack, const ModelAdapter& adapter,
                      LoadedSessions& loaded)>;

// Installs the entry (empty: none).
void set_serve_entry(ServeEntry entry);
// The installed entry; empty when no serve runtime is linked in.
const ServeEntry& serve_entry();

}  // namespace trevik::model
