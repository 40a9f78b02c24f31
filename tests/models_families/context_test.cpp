// deepseek41's context check: the least and the largest context, and the caches against the
// card's free memory.
#include "models/deepseek41/context.h"

#include <gtest/gtest.h>

#include <limits>

#include "families_fixture.h"
#include "models/deepseek41/adapter.h"

namespace trevik::test {
namespace {

using models::deepseek41::cache_bytes;
using models::deepseek41::context_check;

// Pins the cache size formula first, then the limits built on it, then the same limits as the
// adapter reports them. The size test fixes bytes for given layer ratios by hand; the choice test
// takes its memory thresholds from cache_bytes itself, so a wrong formula shows up only in the
// size test. The last test goes through finish_options with packs on disk and sees just an exit
// code and stderr text.
TEST(Deepseek41Context, CacheBytes) {
  EXPECT_EQ(cache_bytes(0, {}, false), 72u);
  EXPECT_EQ(cache_bytes(8191, {}, false), 72u * 8192);
  // Ratio 0 layers keep no compressed rows; ratio 4 and 128 keep n / r + 1 rows.
  EXPECT_EQ(cache_bytes(1000, {0, 4, 128}, false), 72u * 1001 + 251u * 368 + 8u * 368);
  // With the last argument true a compressed row takes 1280 bytes instead of 368; the 72 bytes per
  // position stay the same.
  EXPECT_EQ(cache_bytes(1000, {4}, true), 72u * 1001 + 251u * 1280);
}

TEST(Deepseek41Context, Choices) {
  const uint64_t unlimited = std::numeric_limits<uint64_t>::max();
  const std::vector<int32_t> layers(40, 4);
  // 72 * 8193 + 40 * 2049 * 368 = 30,751,176 bytes. The free-memory cases sit right at its
  // multiples: at 4 * full a quarter equals the caches and nothing is said, 4 less makes the
  // quarter full - 1 and warns. Likewise 2 * full still only warns, and 2 less is refused.
  const uint64_t full = cache_bytes(8192, layers, false);  // about 28.6 MiB
  struct Case {
    int64_t request, maximum;
    uint64_t free;
    std::string error, warning;
  };
  // A maximum of 0 means none was given, and 8192 then applies; a given maximum can raise or lower
  // that limit.
  const Case cases[] = {
      {1023, 0, unlimited, "--max-context 1023 is below the least DeepSeek context, 1024", ""},
      {1024, 0, unlimited, "", ""},
      {8192, 0, unlimited, "", ""},
      {8193, 0, unlimited, "--max-context 8193 is past the model's maximum context of 8192 tokens", ""},
      {8193, 65536, unlimited, "", ""},
      {8192, 4096, unlimited, "--max-context 8192 is past the model's maximum context of 4096 tokens", ""},
      {8192, 0, 4 * full, "", ""},
      {8192, 0, 4 * full - 4, "",
       "--max-context 8192 can take up to " + std::to_string(full >> 20) +
           " MiB for the caches of a full context, a quarter or more of the free memory; a prompt that fills "
           "it leaves "
           "the expert tier smaller"},
      {8192, 0, 2 * full, "",
       "--max-context 8192 can take up to " + std::to_string(full >> 20) +
           " MiB for the caches of a full context, a quarter or more of the free memory; a "
           "prompt that fills it leaves the expert tier smaller"},
      {8192, 0, 2 * full - 2,
       "--max-context 8192 needs " + std::to_string(full >> 20) +
           " MiB of compressed caches, more than half of the " + std::to_string((2 * full - 2) >> 20) +
           " MiB free after the weights (a smaller --max-context makes them smaller)",
       ""},
  };
  for (const Case& c : cases) {
    const models::deepseek41::ContextChoice choice =
        context_check(c.request, c.maximum, c.free, layers, false);
    EXPECT_EQ(choice.error, c.error) << c.request << " " << c.free;
    EXPECT_EQ(choice.warning, c.warning) << c.request << " " << c.free;
    // A warning leaves the request as it is; an error gives context 0.
    EXPECT_EQ(choice.context, c.error.empty() ? c.request : 0) << c.request;
  }
}

// At option time the pack's maximum is known and the card's memory is not.
TEST(Deepseek41Context, OptionsMeetThePacksMaximum) {
  PackFolder folder;
  const std::string plain =
      folder.write({{"general.architecture", pg::kv_string("deepseek41")}}, "plain.trevik");
  const std::string longer = folder.write({{"general.architecture", pg::kv_string("deepseek41")},
                                           {"deepseek41.context_length", pg::kv_u32(65536)}},
                                          "long.trevik");
  struct Case {
    std::string model;
    int64_t context;
    std::string error;
  };
  // The 512 that is refused for the plain pack passes for the missing one, so the range check
  // depends on the pack opening.
  const Case cases[] = {
      {plain, 8192, ""},
      {plain, 9000, "--max-context 9000 is past the model's maximum context of 8192 tokens"},
      {plain, 512, "--max-context 512 is below the least DeepSeek context, 1024"},
      {longer, 65536, ""},
      {folder.path("missing.trevik"), 512, ""},  // a pack that does not open is the load's to report
  };
  for (const Case& c : cases) {
    model::CommonOptions o;
    o.model = c.model;
    o.max_context = c.context;
    // GoogleTest allows one stderr capture at a time, so each pass must collect its text before
    // the next begins.
    testing::internal::CaptureStderr();
    const model::ExitStatus status = models::deepseek41::Adapter().finish_options(o);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status.code, c.error.empty() ? 0 : 2) << c.context;
    if (!c.error.empty()) {
      // The trailing newline pins the end of the message, while other stderr output around it is
      // tolerated.
      EXPECT_NE(err.find("trevik deepseek41: error: " + c.error + "\n"), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace trevik::test
