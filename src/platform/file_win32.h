// What the Windows forms of the platform services share about paths.
#pragma once

#if defined(_WIN32)
#include <string>

namespace trevik::platform {

// Paths of this many UTF-16 characters or more get the long-path prefix.
inline constexpr size_t kLongPathLength = 248;

// The path in UTF-16 as the system takes it: a path of 248 UTF-16 characters or more that is not
// already prefixed ("\\?\" or "\\.\") is made absolute and prefixed, "\\?\UNC\" for a share.
std::wstring wide_long_path(const std::string& path);
// The prefix step alone, over an absolute path.
std::wstring prefix_long_path(const std::wstring& absolute);

}  // namespace trevik::platform
#endif
