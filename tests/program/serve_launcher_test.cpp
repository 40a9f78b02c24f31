// `trevik serve` with fake interpreters: small scripts that write their
// working folder and argument vector to a file and end with a given code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/engine_run.h"
#include "../support/temp_tree.h"
#include "engine_program.h"

namespace trevik::test {
namespace {

namespace fs = std::filesystem;

// Changes the working folder of this process until the end of the scope.
class ScopedCwd {
 public:
  // old_ is initialised before the body changes the folder, so it holds the folder to return to.
  // The working folder belongs to the whole process, so paths built from current_path() differ
  // inside the scope.
  explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Each test gets its own tree and record file. The usual course is to write a fake interpreter,
// launch the engine with "serve", check the exit code, and then read back what the interpreter
// saw.
class ServeLauncher : public testing::Test {
 protected:
  TempTree tree;
  std::string record;

  void SetUp() override { record = tree.path("record.txt"); }

  // A fake interpreter at `rel`: records its folder and arguments, then ends with `code`.
  std::string fake_python(const std::string& rel, int code, const std::string& tag = "fake") {
    // The script writes one item per line: the tag, its working folder, its own path, then its
    // arguments. Index 0 is thus the tag, 1 the folder and 2 the interpreter. "-m",
    // "serve.server", "--engine-bin" and the engine path take 3 to 6, so the server's own
    // arguments start at 7, the offset used below. The single ">" replaces the record of an
    // earlier launch.
    tree.write(rel, "#!/bin/sh\n{ echo \"" + tag +
                        "\"; pwd; for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"" + record +
                        "\"\nexit " + std::to_string(code) + "\n");
    // The script needs the execute permission, because the launcher runs it as a program.
    fs::permissions(tree.path(rel), fs::perms::owner_all);
    return tree.path(rel);
  }

  // The engine under an install root of its own: root/bin/trevik (a hard link).
  std::string engine_under(const std::string& root_rel) {
    // The launcher finds its install root from its own path, so a second name for the same binary
    // is enough to move the root into the tree. A hard link needs the tree and the engine on one
    // file system; otherwise create_hard_link throws.
    tree.mkdir(root_rel + "/bin");
    const std::string exe = tree.path(root_rel + "/bin/trevik");
    fs::create_hard_link(kEngine, exe);
    return exe;
  }

  // Puts the program and "serve" in front of the arguments. The child starts in this process's
  // working folder, so relative paths in `args` are meant from there.
  RunResult launch(const std::string& exe, const std::vector<std::string>& args) {
    std::vector<std::string> argv{exe, "serve"};
    argv.insert(argv.end(), args.begin(), args.end());
    tree.mkdir("out");
    return run_program(argv, tree.path("out"));
  }

  // The record is not cleared between launches, so a launch that starts no interpreter would leave
  // the earlier lines. Check the exit code first.
  std::vector<std::string> recorded() { return lines_of(slurp(record)); }
};

// Goes up two levels, from ROOT/bin/trevik to ROOT.
std::string install_root_of(const std::string& exe) {
  return fs::path(exe).parent_path().parent_path().string();
}

// The first bare word becomes --model with an absolute path, while "second" passes through in its
// place. --python and its value are for the launcher and do not reach the server. The server's
// code 7 becomes the launcher's own.
TEST_F(ServeLauncher, ModelFormPassesAbsolutePathsAndTheServerCode) {
  const std::string py = fake_python("py/fake", 7);
  const std::string cwd = fs::current_path().string();
  const RunResult r = launch(kEngine, {"pack.trevik", "--python", py, "--port", "9", "second", "--gpu", "0"});
  EXPECT_EQ(r.code, 7) << r.err;
  const std::vector<std::string> want{
      "fake",    install_root_of(kEngine), py,       "-m", "serve.server", "--engine-bin", kEngine,
      "--model", cwd + "/pack.trevik",     "--port", "9",  "second",       "--gpu",        "0"};
  EXPECT_EQ(recorded(), want);
}

TEST_F(ServeLauncher, FlagsOnlyAndConfig) {
  const std::string py = fake_python("py/fake", 0);
  const std::string cwd = fs::current_path().string();
  RunResult r = launch(kEngine, {"--port", "9", "--python", py});
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::string> got = recorded();
  // Seven fixed lines plus "--port" and "9": with no model named, the launcher adds no --model.
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(got.begin() + 7, got.end()), (std::vector<std::string>{"--port", "9"}));

  // With --config given, the bare word "x" is not turned into a model but passed on as it is. Only
  // the config path is made absolute.
  r = launch(kEngine, {"--config", "conf/server.toml", "--python", "/nowhere/py", "--python", py, "x"});
  EXPECT_EQ(r.code, 0) << r.err;
  got = recorded();
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[2], py);  // the last --python wins
  EXPECT_EQ(std::vector<std::string>(got.begin() + 7, got.end()),
            (std::vector<std::string>{"--config", cwd + "/conf/server.toml", "x"}));

  r = launch(kEngine, {"--model", "../m.trevik", "--python", py});
  got = recorded();
  ASSERT_EQ(got.size(), 9u);
  // Index 8 is the value after --model. The ".." is resolved, so the path names the parent folder
  // directly.
  EXPECT_EQ(got[8], fs::path(cwd).parent_path().string() + "/m.trevik");
}

// The engine flags whose values name files or folders are seen from the folder the user started
// the launcher in, as --model's is: the server runs in the install root. Other values pass as
// they are, and a path flag with no value goes on unchanged for the engine to refuse.
TEST_F(ServeLauncher, EngineFlagsNamingFilesOrFoldersGetAbsolutePaths) {
  const std::string py = fake_python("py/fake", 0);
  const std::string cwd = fs::current_path().string();
  const RunResult r = launch(kEngine, {"pack.trevik", "--python", py, "--expert-profile", "p/x.prof", "--trace-dir",
                                       "traces", "--max-context", "256", "--draft-log", "/abs/log.txt", "--port",
                                       "9", "--ppl-out"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> got = recorded();
  ASSERT_GE(got.size(), 7u);
  // --max-context and --port keep their numbers, and /abs/log.txt is already absolute. --ppl-out
  // stands last without a value and must arrive alone, with nothing made up for it.
  const std::vector<std::string> want{"--model",       cwd + "/pack.trevik", "--expert-profile", cwd + "/p/x.prof",
                                      "--trace-dir",   cwd + "/traces",      "--max-context",    "256",
                                      "--draft-log",   "/abs/log.txt",       "--port",           "9",
                                      "--ppl-out"};
  EXPECT_EQ(std::vector<std::string>(got.begin() + 7, got.end()), want);
}

TEST_F(ServeLauncher, Refusals) {
  const std::string usage =
      "trevik: error: usage: trevik serve --config FILE | MODEL.trevik [--python PY] [server args...]\n";
  RunResult r = launch(kEngine, {});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, usage);
  // An interpreter alone names nothing to serve, so it gets the same usage error as an empty
  // command line.
  r = launch(kEngine, {"--python", "/usr/bin/python3"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, usage);
  // Each flag stands last, so there is no word left to take as its value. The earlier model does
  // not prevent the refusal.
  for (const char* flag : {"--python", "--model", "--config"}) {
    r = launch(kEngine, {"x.trevik", flag});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, std::string("trevik serve: error: ") + flag + " needs a value\n");
  }
  r = launch(kEngine, {"m.trevik", "--python", tree.path("missing-python")});
  // Code 1 marks an interpreter that could not be started, against code 2 for a wrong command
  // line.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "trevik serve: error: cannot run " + tree.path("missing-python") +
                       ": No such file or directory\n");
}

// The server runs in the install root, where "./py" would name another file. The launcher must
// therefore resolve it against the start folder first: the recorded folder is root, while the
// interpreter path is start/py.
TEST_F(ServeLauncher, RelativePythonIsTheStartFoldersFile) {
  fake_python("start/py", 3);
  const std::string exe = engine_under("root");
  ScopedCwd here(tree.path("start"));
  const RunResult r = launch(exe, {"m.trevik", "--python", "./py"});
  EXPECT_EQ(r.code, 3) << r.err;
  const std::vector<std::string> got = recorded();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[1], tree.path("root"));
  EXPECT_EQ(got[2], tree.path("start/py"));
}

TEST_F(ServeLauncher, VirtualEnvironmentOfTheInstallRoot) {
  const std::string exe = engine_under("root");
  const std::string venv = fake_python("root/.venv/bin/python", 4, "venv");
  // The only folder on PATH has no interpreter, so code 4 can only come from the .venv under the
  // install root.
  ScopedEnv path("PATH", tree.path("empty"));
  const RunResult r = launch(exe, {"m.trevik"});
  EXPECT_EQ(r.code, 4) << r.err;
  const std::vector<std::string> got = recorded();
  ASSERT_GE(got.size(), 7u);
  EXPECT_EQ(got[0], "venv");
  EXPECT_EQ(got[1], tree.path("root"));
  EXPECT_EQ(got[2], venv);
  // The server is told the linked path it was launched by, not kEngine, although both names lead
  // to the same binary.
  EXPECT_EQ(got[6], exe);
}

// Each fake has its own exit code, which tells which one ran: 9 would mean that the current folder
// was searched. Both "." and the relative entry "here" are skipped.
TEST_F(ServeLauncher, PathSearchSkipsTheCurrentFolder) {
  const std::string exe = engine_under("root");
  fake_python("here/python3", 9, "current-folder");
  fake_python("bin2/python", 6, "python");
  fake_python("bin1/python3", 5, "python3");
  ScopedCwd here(tree.path("here"));
  {
    // bin2 with python comes before bin1 with python3, yet python3 wins: the whole PATH is
    // searched for python3 before python is considered.
    ScopedEnv path("PATH", ".:here:" + tree.path("bin2") + ":" + tree.path("bin1"));
    const RunResult r = launch(exe, {"m.trevik"});
    EXPECT_EQ(r.code, 5) << r.err;  // python3 first, wherever python stands
    EXPECT_EQ(recorded().at(0), "python3");
  }
  {
    // No usable entry has python3 now, so the search falls back to python and gives code 6.
    ScopedEnv path("PATH", ".:" + tree.path("bin2"));
    const RunResult r = launch(exe, {"m.trevik"});
    EXPECT_EQ(r.code, 6) << r.err;
    EXPECT_EQ(recorded().at(0), "python");
  }
  {
    // Only relative entries are left, so nothing is found although python3 exists in the current
    // folder. The error names python3, the first name tried.
    ScopedEnv path("PATH", ".:here");
    const RunResult r = launch(exe, {"m.trevik"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "trevik serve: error: cannot run python3: No such file or directory\n");
  }
}

TEST_F(ServeLauncher, SignalledServerIsAFailure) {
  // The script ends itself with SIGTERM, so there is no exit code to pass on. The launcher reports
  // the failure and returns 1.
  tree.write("py/kill", "#!/bin/sh\nkill -TERM $$\n");
  fs::permissions(tree.path("py/kill"), fs::perms::owner_all);
  const RunResult r = launch(kEngine, {"m.trevik", "--python", tree.path("py/kill")});
  EXPECT_EQ(r.code, 1);
  // Only the start of the message is compared; the reason after the colon is left open.
  EXPECT_EQ(r.err.rfind("trevik serve: error: cannot run " + tree.path("py/kill") + ": ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace trevik::test
