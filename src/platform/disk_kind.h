// Whether a file lies on a rotational disk, from the block device's queue attributes.
#pragma once

#include <string>

namespace trevik::platform {

// 1 when the disk that holds `path` spins, 0 when it does not, -1 when it cannot be told (no such
// file, no block device behind it, or no attribute to read). `description` names the device
// ("sda") when known. `sys_root` is where the kernel's attribute tree is mounted.
int rotational_disk(const std::string& path, std::string& description, const std::string& sys_root = "/sys");

}  // namespace trevik::platform
