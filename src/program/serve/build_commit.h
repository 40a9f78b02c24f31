// The commit this engine was built from: ten lowercase hexadecimal digits,
// fixed when the build is configured (zeros outside a git checkout).
#pragma once

#ifndef TREVIK_BUILD_COMMIT
#define TREVIK_BUILD_COMMIT "0000000000"
#endif

namespace trevik::program::serve {
inline constexpr const char* kBuildCommit = TREVIK_BUILD_COMMIT;
}  // namespace trevik::program::serve
