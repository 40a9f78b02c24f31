/*
 * Checks in which folders the library loaders look, in what order, and what they must leave alone.
 * Two builds of one small probe library answer "one" or "two" through trevik_probe_ident; tests
 * put them under the same file name in competing folders, and ident tells which copy was loaded.
 * PATH and the current folder belong to the whole process, so a test that changes them has to put
 * them back.
 */
#include "platform/dll.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file.h"
#include "test_support.h"

namespace trevik::platform {
namespace {

using testing::TempDir;

// Every load in this process uses a fresh file name, since a loaded library
// stays loaded.
std::string fresh_name() {
  // The counter separates names within a process; the process id separates parallel runs, which
  // share the executable's folder.
  static int n = 0;
  return "libtrevikprobe" + std::to_string(::getpid()) + "_" + std::to_string(++n) + ".so";
}

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves just this helper, and the
// calling test goes on; a failed copy throws.
void put(const char* source, const std::string& folder, const std::string& name) {
  ASSERT_TRUE(make_directories(folder));
  std::filesystem::copy_file(source, folder + "/" + name, std::filesystem::copy_options::overwrite_existing);
}

// Gives an empty string when the symbol is not found, so a bad handle shows up as a failed
// comparison and not as a call through null.
std::string ident(const DllHandle& h) {
  auto fn = reinterpret_cast<const char* (*)()>(h.symbol("trevik_probe_ident"));
  return fn ? fn() : "";
}

// Sets PATH for the scope of one test.
class ScopedPath {
 public:
  // The old value is copied into a string first, since setenv may invalidate the pointer that
  // getenv returned.
  explicit ScopedPath(const std::string& value)
      : had_(getenv("PATH") != nullptr), old_(had_ ? getenv("PATH") : "") {
    setenv("PATH", value.c_str(), 1);
  }
  // A PATH that was unset becomes unset again, which is not the same as empty.
  ~ScopedPath() {
    if (had_)
      setenv("PATH", old_.c_str(), 1);
    else
      unsetenv("PATH");
  }

 private:
  // Must stay declared before old_, whose initializer reads it.
  bool had_;
  std::string old_;
};

TEST(DllSearchFolders, OrderAndFiltering) {
  // The third case traced: the executable's folder /e comes first, the quotes come off "/quoted
  // dir", rel and ./x are dropped as relative, empty entries vanish, and /a stays.
  const struct {
    std::string extra;
    std::string exe;
    const char* path;
    std::vector<std::string> folders;
  } cases[] = {
      {"/opt/ffmpeg",
       "/opt/trevik/bin/trevik",
       "/usr/bin:/opt/x",
       {"/opt/ffmpeg", "/opt/trevik/bin", "/usr/bin", "/opt/x"}},
      {"ffmpeg", "/e/trevik", "", {"/e"}},  // relative extra folder ignored
      {"", "/e/trevik", "\"/quoted dir\":rel:./x::/a:", {"/e", "/quoted dir", "/a"}},
      {"", "/e/trevik", "\"\":\"/a", {"/e"}},  // a lone quote is no absolute folder
      {"", "", "/a:/a", {"/a", "/a"}},         // duplicates kept
      {"", "trevik", nullptr, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dll_search_folders(c.extra, c.exe, c.path), c.folders)
        << c.extra << " | " << (c.path ? c.path : "-");
}

TEST(LoadDll, ExtraFolderComesBeforePath) {
  TempDir dir;
  const std::string name = fresh_name();
  // The two copies differ in their answer alone, so "one" below can come just from the extra
  // folder.
  put(TREVIK_PROBE_ONE, dir.file("extra"), name);
  put(TREVIK_PROBE_TWO, dir.file("onpath"), name);
  ScopedPath path(dir.file("onpath"));
  const DllHandle h = load_dll_search(name, dir.file("extra") + "/");  // a trailing slash is not doubled
  ASSERT_TRUE(h);
  EXPECT_EQ(ident(h), "one");
  EXPECT_EQ(h.path(), dir.file("extra") + "/" + name);
  EXPECT_EQ(h.symbol("no_such_function"), nullptr);
}

TEST(LoadDll, QuotedPathEntryIsSearchedRelativeOnesAreNot) {
  TempDir dir;
  const std::string name = fresh_name();
  put(TREVIK_PROBE_TWO, dir.file("quoted"), name);
  put(TREVIK_PROBE_ONE, dir.file("cwd"), name);
  put(TREVIK_PROBE_ONE, dir.file("cwd/rel"), name);
  // Kept so that the test can go back; later tests would otherwise run in a folder that is about
  // to be removed.
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(change_directory(dir.file("cwd")), 0);
  {
    // The current folder and relative entries hold copies; only the quoted absolute entry counts.
    ScopedPath path(".:rel::\"" + dir.file("quoted") + "\":");
    const DllHandle h = load_dll(name);
    ASSERT_TRUE(h);
    // The copies in the current folder and in rel would answer "one".
    EXPECT_EQ(ident(h), "two");
    EXPECT_EQ(h.path(), dir.file("quoted") + "/" + name);
  }
  {
    const std::string other = fresh_name();
    put(TREVIK_PROBE_ONE, dir.file("cwd"), other);
    ScopedPath path(".:rel");
    EXPECT_FALSE(load_dll(other));                // never from the current folder
    EXPECT_FALSE(load_dll_search(other, "cwd"));  // a relative extra folder is ignored
  }
  ASSERT_EQ(change_directory(old_cwd), 0);
}

TEST(LoadDll, ExecutableFolderComesBeforePath) {
  TempDir dir;
  const std::string name = fresh_name();
  const std::string exe = executable_path();
  const std::string exe_dir = exe.substr(0, exe.rfind('/'));
  put(TREVIK_PROBE_TWO, dir.file("onpath"), name);
  put(TREVIK_PROBE_ONE, exe_dir, name);
  ScopedPath path(dir.file("onpath"));
  const DllHandle h = load_dll(name);
  // Removed before the assertions, so a failed one leaves nothing beside the test program. The
  // loaded library stays usable without its file name.
  std::filesystem::remove(exe_dir + "/" + name);
  ASSERT_TRUE(h);
  EXPECT_EQ(ident(h), "one");
}

TEST(LoadDll, MissingAndBrokenLibraries) {
  TempDir dir;
  const std::string name = fresh_name();
  ASSERT_TRUE(make_directories(dir.file("broken")));
  testing::write_whole_file(dir.file("broken/" + name), "not a library");
  put(TREVIK_PROBE_TWO, dir.file("good"), name);
  ScopedPath path(dir.file("broken") + ":" + dir.file("good"));
  // A copy that fails to load is skipped like a missing one.
  const DllHandle h = load_dll(name);
  ASSERT_TRUE(h);
  EXPECT_EQ(ident(h), "two");

  // Shadows nothing but PATH: the two objects are destroyed in reverse order, so the outer one
  // restores the original value last.
  ScopedPath none(dir.file("broken"));
  const DllHandle missing = load_dll(fresh_name());
  EXPECT_FALSE(missing);
  // An empty handle can still be asked: it gives a null symbol and an empty path.
  EXPECT_EQ(missing.symbol("trevik_probe_ident"), nullptr);
  EXPECT_EQ(missing.path(), "");
  EXPECT_FALSE(load_dll(""));
}

TEST(LoadDll, HandlesAreValuesAndNames) {
  TempDir dir;
  const std::string name = fresh_name();
  put(TREVIK_PROBE_ONE, dir.path(), name);
  DllHandle h = load_dll_search(name, dir.path());
  ASSERT_TRUE(h);
  DllHandle copy = h;
  h.clear();
  EXPECT_FALSE(h);
  EXPECT_EQ(ident(copy), "one");  // clearing never unloads
  EXPECT_EQ(versioned_dll_name("avformat", 61), "libavformat.so.61");
  EXPECT_EQ(versioned_dll_name("swscale", 8), "libswscale.so.8");
}

TEST(LoadNvml, NeverFromPathOrTheCurrentFolder) {
  TempDir dir;
  // The probe takes the real library's file name, so a search through PATH would find it.
  put(TREVIK_PROBE_ONE, dir.path(), "libnvidia-ml.so.1");
  ScopedPath path(dir.path());
  const DllHandle h = load_nvml();
  // A copy on PATH must never be taken; a real one from the system folders may.
  if (h) {
    // An empty handle passes too, so the test works with or without the real library installed.
    EXPECT_NE(h.path(), dir.path() + "/libnvidia-ml.so.1");
    EXPECT_EQ(h.symbol("trevik_probe_ident"), nullptr);
  }
}

}  // namespace
}  // namespace trevik::platform
