// `trevik --serve` on the example qwen35 pack: slot 0 decodes on the solo session, so a plain
// request that arrives while slot 0's batch request runs must leave that session to it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/models_qwen35/qwen35_fixture.h"
#include "tests/support/pipe_client.h"
#include "tools/packgen/packgen.h"

namespace trevik::test {
namespace {

// The ids each request printed, in the order the requests ended their solo part: the T lines
// up to each DONE; the batch slot's BT lines apart.
struct Served {
  std::vector<std::vector<int64_t>> solo;
  std::vector<int64_t> slot0;
  std::vector<std::string> lines;
  int code = -1000;
};

class ServeSlotZero : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path root =
        std::filesystem::path(TREVIK_TEST_DATA_DIR).parent_path().parent_path().parent_path();
    std::ifstream in(root / "tools/packgen/examples/qwen35-tiny.txt");
    ASSERT_TRUE(in.good());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    pg::PackSpec spec;
    std::string error;
    ASSERT_TRUE(pg::parse_description(text, spec, error)) << error;
    pack = folder.write(spec);
  }

  // Sends the lines in one write, then QUIT once `dones` requests have ended.
  Served serve(const std::string& lines, int dones) {
    Served s;
    PipeClient engine;
    EXPECT_TRUE(engine.start({TREVIK_ENGINE_BIN, "--serve", "--model", pack, "--max-running", "2",
                              "--eos-ids", "0"},
                             folder.path("serve.err")));
    engine.read_through("READY", 180000);
    EXPECT_TRUE(engine.send(lines));
    std::vector<int64_t> current;
    int done = 0;
    bool slot_done = lines.rfind("BGEN", 0) != 0;
    std::string line;
    while ((done < dones || !slot_done) && engine.read_line(line, 180000)) {
      s.lines.push_back(line);
      if (line.rfind("T ", 0) == 0) current.push_back(std::stoll(line.substr(2)));
      if (line.rfind("BT 0 ", 0) == 0) s.slot0.push_back(std::stoll(line.substr(5)));
      if (line.rfind("BDONE 0 ", 0) == 0) slot_done = true;
      if (line.rfind("DONE ", 0) == 0) {
        s.solo.push_back(current);
        current.clear();
        ++done;
      }
    }
    engine.send("QUIT\n");
    engine.close_input();
    s.code = engine.wait(60000);
    return s;
  }

  PackFolder folder;
  std::string pack;
};

// BGEN for slot 0 and a plain GEN in one write: the GEN waits for slot 0's request, both print
// the ids each prints alone, and the engine serves the next request.
TEST_F(ServeSlotZero, APlainRequestWaitsForSlotZero) {
  const Served gen = serve("GEN 4 1,2,3\n", 1);
  const Served bgen = serve("BGEN 0 12 1,2,3\n", 1);
  ASSERT_EQ(gen.solo.size(), 1u);
  ASSERT_EQ(bgen.solo.size(), 1u);
  ASSERT_FALSE(gen.solo[0].empty());
  ASSERT_FALSE(bgen.slot0.empty());

  const Served both = serve("BGEN 0 12 1,2,3\nGEN 4 1,2,3\nGEN 2 4,5\n", 3);
  ASSERT_EQ(both.solo.size(), 3u);
  EXPECT_EQ(both.solo[0], bgen.solo[0]);
  EXPECT_EQ(both.slot0, bgen.slot0);
  EXPECT_EQ(both.solo[1], gen.solo[0]);
  EXPECT_EQ(both.solo[2].size(), 2u);
  for (const std::string& line : both.lines) EXPECT_NE(line.rfind("ERR", 0), 0u) << line;
  EXPECT_EQ(both.code, 0);
}

}  // namespace
}  // namespace trevik::test
