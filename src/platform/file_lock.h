// Small services of the conversation store that the file layer does not offer:
// an exclusive lock on a folder and flushing a folder's entries to the drive.
#pragma once

#include <cstdint>
#include <string>

namespace trevik::platform {

// Takes an exclusive lock on the lock file `path` (created when missing) that
// lasts until `unlock_folder` or the end of the process. Returns a lock handle,
// or -1 when another holder has it or the file cannot be opened.
int lock_folder(const std::string& path);
void unlock_folder(int handle);

// Flushes a folder's entries (renames, creations) to the drive.
bool flush_folder(const std::string& path);

}  // namespace trevik::platform
