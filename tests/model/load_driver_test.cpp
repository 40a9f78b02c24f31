/*
 * Packs written to a temporary tree are loaded through start_model with a fake model family, so
 * the shared load steps are tested without a real model. The success test takes the long route:
 * open the pack, register its GGUF view, find the adapter in the registry, start it, then compare
 * the loaded bytes with the file. The failure tests call an adapter directly and leave the
 * registry out, so the result comes from start_model alone. The registry is shared between tests,
 * which is why the fixture clears it around each one.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "model/loaded_model.h"
#include "pack/gguf.h"
#include "pack/gguf_view.h"
#include "pack/load_ledger.h"
#include "pack/pack_file.h"
#include "tests/support/fake_model.h"
#include "tests/support/temp_tree.h"
#include "tools/packgen/packgen.h"

namespace trevik::model {
namespace {

namespace pg = tools::packgen;
using test::FakeAdapter;
using test::FakeConfig;
using test::FakeModel;

// A packgen pack of the fake family with one random tensor.
struct FakePack {
  test::TempTree tree;
  std::string path;
  pg::WriteResult written;
  uint64_t offset = 0;
  uint64_t length = 0;

  // ASSERT macros return from the enclosing function and cannot be used in a constructor, so a
  // failed write is recorded with EXPECT and leaves offset and length at 0. A test that depends on
  // the section has to check length itself.
  FakePack() {
    pg::PackSpec spec;
    spec.seed = 7;
    spec.gguf_kv.emplace_back("general.architecture", pg::kv_string("fakefam"));
    pg::TensorSpec t;
    t.name = "blk.0.weight";
    t.type = 0;  // f32
    t.shape = {256, 16};
    spec.tensors.push_back(t);
    path = tree.path("fake.trevik");
    std::string error;
    EXPECT_TRUE(pg::write_pack(spec, path, error, &written)) << error;
    // The section's place comes from what the writer reports, so the test holds no assumption
    // about the layout of the pack.
    for (const pg::WrittenSection& s : written.sections)
      if (s.name == "gguf") {
        offset = s.offset;
        length = s.size;
      }
  }

  // Reads the file with a plain stream, independently of the pack code, to give an expected value
  // for what the loader read. from + n must not exceed the file size, because the iterators are
  // not range checked.
  std::vector<uint8_t> file_bytes(uint64_t from, uint64_t n) const {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::vector<uint8_t>(all.begin() + static_cast<long>(from), all.begin() + static_cast<long>(from + n));
  }
};

class LoadDriver : public ::testing::Test {
 protected:
  void SetUp() override { adapter_registry().clear(); }
  void TearDown() override { adapter_registry().clear(); }
};

TEST_F(LoadDriver, AFakeFamilyLoadsFromAPack) {
  FakePack pack;
  ASSERT_GT(pack.length, 0u);
  FakeConfig config;
  config.name = "fakefam";
  FakeModel::Plan plan;
  plan.offset = pack.offset;
  plan.length = pack.length;
  // Matches request.slots below; a start that makes more sessions than slots is refused.
  plan.sessions = 2;
  auto owned = std::make_unique<FakeAdapter>(config, plan);
  register_adapter(std::move(owned));

  // The pack names its family; the registry finds the adapter from the pack's GGUF view.
  pack::PackFile file;
  std::string error;
  ASSERT_TRUE(file.open(pack.path, error)) << error;
  ASSERT_TRUE(file.load_meta(error)) << error;
  // Has to come before the GgufFile is opened: that object gets only the path, and the
  // registration is what ties the path to the pack's GGUF view.
  ASSERT_TRUE(pack::register_virtual_gguf(file, error)) << error;
  pack::GgufFile gguf(pack.path);
  gguf.open();
  ModelAdapter* adapter = adapter_for(gguf, error);
  ASSERT_NE(adapter, nullptr) << error;
  EXPECT_EQ(check_model(gguf), "");

  LoadRequest request;
  request.files = {pack.path};
  request.slots = 2;
  LoadedSessions out;
  Result r = adapter->start_model(request, out);
  ASSERT_EQ(r.code, 0) << r.message;
  ASSERT_NE(out.model, nullptr);
  EXPECT_EQ(out.sessions.size(), 2u);
  // The cast relies on the adapter found above being the FakeAdapter registered by this test.
  auto* model = static_cast<FakeModel*>(out.model.get());
  EXPECT_EQ(model->loaded(), pack.file_bytes(pack.offset, pack.length));
  EXPECT_EQ(out.model->info().arch, "fakefam");
  EXPECT_EQ(out.model->card_text(0), "");
  const auto figures = pack::load_ledger().figures();
  // After a finished start the ledger must be idle, with the work done equal to the work
  // announced.
  EXPECT_FALSE(figures.active);
  EXPECT_EQ(figures.done, figures.total);
  pack::unregister_virtual_gguf_path(pack.path);
}

TEST_F(LoadDriver, Failures) {
  FakePack pack;
  struct Case {
    const char* what;
    bool starts_itself;
    int32_t sessions;
    int32_t slots;
    bool fail_plan;
    bool fail_finish;
    uint64_t offset;  // ~0: past the end of the file
    int32_t code;
    std::string message;
  };
  // Code 1 marks a model that runs its own start, code 2 a failed start. With slots 0 the limit is
  // one session: one is accepted and two are refused.
  const Case cases[] = {
      {"own start", true, 1, 1, false, false, 0, 1, "fakefam: this model runs its own start"},
      {"too many sessions", false, 3, 2, false, false, 0, 2, "fakefam: the start made 3 sessions"},
      {"no session", false, 0, 1, false, false, 0, 2, "fakefam: the start made 0 sessions"},
      {"slots 0 takes one", false, 1, 0, false, false, 0, 0, ""},
      {"slots 0 refuses two", false, 2, 0, false, false, 0, 2, "fakefam: the start made 2 sessions"},
      {"plan fails", false, 1, 1, true, false, 0, 2, "fakefam: the plan failed"},
      {"finish fails", false, 1, 1, false, true, 0, 2, "fakefam: the finish failed"},
  };
  for (const Case& c : cases) {
    FakeConfig config;
    config.name = "fakefam";
    FakeModel::Plan plan;
    plan.offset = c.offset;
    // The row that succeeds shows that 4096 bytes from offset 0 can be read, so the other rows
    // fail for their own reason and not on the read.
    plan.length = 4096;
    plan.sessions = c.sessions;
    plan.fail_plan = c.fail_plan;
    plan.fail_finish = c.fail_finish;
    FakeAdapter adapter(config, plan, c.starts_itself);
    LoadRequest request;
    request.files = {pack.path};
    request.slots = c.slots;
    LoadedSessions out;
    Result r = adapter.start_model(request, out);
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.message;
    EXPECT_EQ(r.message, c.message) << c.what;
    // The model must be set on success and stay null on failure, so a caller never receives a
    // half-started one.
    EXPECT_EQ(out.model != nullptr, c.code == 0) << c.what;
  }
}

TEST_F(LoadDriver, AnUnreadableFileFailsTheRead) {
  FakeConfig config;
  config.name = "fakefam";
  FakeModel::Plan plan;
  plan.length = 4096;
  FakeAdapter adapter(config, plan);
  LoadRequest request;
  request.files = {"/nonexistent/model.trevik"};
  LoadedSessions out;
  Result r = adapter.start_model(request, out);
  EXPECT_EQ(r.code, 2);
  // rfind with position 0 matches only at the start of the string. The rest of the message is left
  // open and is printed if the prefix is wrong.
  EXPECT_EQ(r.message.rfind("fakefam: reading the model failed: ", 0), 0u) << r.message;
  EXPECT_EQ(out.model, nullptr);
}

}  // namespace
}  // namespace trevik::model
