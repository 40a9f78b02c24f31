/*
 * Checks fnv1a64 against known 64-bit FNV-1a values and shows that passing one call's result as
 * the next call's start state hashes split input like the whole.
 */
#include "platform/fnv1a64.h"

#include <gtest/gtest.h>

#include <string>

namespace trevik::platform {
namespace {

TEST(Fnv1a64, PublishedVectorsAndContinuation) {
  auto hash = [](const std::string& s) { return fnv1a64(s.data(), s.size(), kFnv1a64OffsetBasis); };
  EXPECT_EQ(hash(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(hash("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(hash("foobar"), 0x85944171f73967e8ull);
  // Feeding in pieces continues the same state.
  EXPECT_EQ(fnv1a64("bar", 3, fnv1a64("foo", 3, kFnv1a64OffsetBasis)), hash("foobar"));
}

}  // namespace
}  // namespace trevik::platform
