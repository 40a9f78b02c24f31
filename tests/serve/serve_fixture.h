// Transcripts of `trevik --serve` with the serve test family: the fixture
// writes the family's pack, starts the engine over pipes and reads its lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../support/pipe_client.h"
#include "../support/serve_pack.h"
#include "../support/temp_tree.h"

namespace trevik::test {

// What collapse_served writes for a served request.
inline constexpr const char* kNotServed = "served";
// The reply to a generation request line that does not parse.
inline constexpr const char* kExpected =
    "ERR expected: GEN <max_new> <id,id,...>, GENI <max_new> <file> <id,id,...> or GENT <max_new> <nbytes> + "
    "text";

inline bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Writes each served request's lines (RESUME through DONE and a BADM right
// after) as the one line "served", for tests of what comes before serving.
// The lines of admitted batch slots, which come whenever their windows run,
// are left out.
inline std::vector<std::string> collapse_served(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  bool inside = false;
  bool after_done = false;
  for (const std::string& l : lines) {
    if (l.rfind("BT ", 0) == 0 || l.rfind("BP ", 0) == 0 || l.rfind("BDONE ", 0) == 0 ||
        l.rfind("INFO running=", 0) == 0)
      continue;
    if (after_done && l.rfind("BADM ", 0) == 0) continue;
    after_done = false;
    if (l.rfind("RESUME ", 0) == 0) {
      inside = true;
      out.push_back("served");
      continue;
    }
    if (inside) {
      if (l.rfind("DONE ", 0) == 0) {
        inside = false;
        after_done = true;
        continue;
      }
      // The reader thread's answers may come between a request's lines.
      static const char* const kWords[] = {"PP ", "PL ", "REUSED ", "T ", "P ", "YIELDED "};
      bool request_line = false;
      for (const char* word : kWords) request_line = request_line || l.rfind(word, 0) == 0;
      if (request_line) continue;
    }
    out.push_back(l);
  }
  return out;
}

// The lines that begin with `word` and a space.
inline std::vector<std::string> lines_of(const std::vector<std::string>& out, const std::string& word) {
  std::vector<std::string> kept;
  for (const std::string& l : out) {
    if (l.rfind(word + " ", 0) == 0) kept.push_back(l);
  }
  return kept;
}

// The fields of a line split at spaces.
inline std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    out.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

inline std::string id_list(const std::vector<int>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  return out;
}

inline std::vector<int> t_ids(const std::vector<std::string>& out) {
  std::vector<int> ids;
  for (const std::string& l : lines_of(out, "T")) ids.push_back(std::atoi(l.c_str() + 2));
  return ids;
}

inline std::vector<int> prompt_of(int n, int from = 1) {
  std::vector<int> ids;
  for (int i = 0; i < n; ++i) ids.push_back(from + (i * 7) % 200);
  return ids;
}

class ServeTranscript : public testing::Test {
 public:
  TempTree tree;
  std::string pack;
  PipeClient engine;

  void SetUp() override { write_pack({}); }

  void write_pack(const ServePackTables& tables) {
    pack = tree.path("serve.trevik");
    std::string error;
    ASSERT_TRUE(write_serve_pack(pack, tables, error)) << error;
  }

  // Starts the engine (the serve family's, or another family's binary) with
  // the usual test flags and the given ones.
  void start(const std::vector<std::string>& flags, const char* binary = TREVIK_SERVEFAM_BIN) {
    std::vector<std::string> args{binary, "--serve", "--model", pack, "--ram-reserve-mib", "0"};
    args.insert(args.end(), flags.begin(), flags.end());
    ASSERT_TRUE(engine.start(args, tree.path("engine.err")));
  }

  // Start-up lines through READY.
  std::vector<std::string> ready() { return engine.read_through("READY"); }

  // Waits (up to 30 s) until `text` is on the engine's stderr.
  bool err_shows(const std::string& text) {
    for (int i = 0; i < 6000 && engine.err().find(text) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return engine.err().find(text) != std::string::npos;
  }

  // For a family started with --fam-piece-gate `gate`: once a read holds in its first piece,
  // sends `lines` with a PROMPTI line behind them, reads through the reader's answer to that line
  // and opens the gate. The reader takes lines in order, so `lines` are queued before the piece
  // ends, however the engine's threads are scheduled. The lines before the answer come back;
  // `held` tells whether every step happened.
  std::vector<std::string> send_while_piece_held(const std::string& lines, const std::string& gate, bool& held) {
    std::vector<std::string> out;
    held = false;
    if (!err_shows("servefam: piece held at 0")) return out;
    engine.send(lines + "PROMPTI 7\n");
    std::string line;
    while (engine.read_line(line) && line != "PROMPT 1 1") out.push_back(line);
    if (line != "PROMPT 1 1") return out;
    std::FILE* f = std::fopen(gate.c_str(), "w");
    if (f == nullptr) return out;
    std::fclose(f);
    held = true;
    return out;
  }

  // Sends the lines, reads until `dones` requests have ended (a DONE or an
  // ERR line), closes the input and returns every line after READY.
  std::vector<std::string> converse(const std::string& input, int dones, int* code = nullptr) {
    engine.send(input);
    std::vector<std::string> lines;
    std::string line;
    int ended = 0;
    while (ended < dones && engine.read_line(line)) {
      lines.push_back(line);
      if (line.rfind("DONE ", 0) == 0 || line.rfind("ERR ", 0) == 0) ++ended;
    }
    engine.close_input();
    for (const std::string& rest : engine.read_all()) lines.push_back(rest);
    const int exit_code = engine.wait();
    if (code != nullptr) *code = exit_code;
    return lines;
  }

  // Starts a single-slot engine with the flags and answers the lines of `dones` requests.
  std::vector<std::string> run_single(const std::vector<std::string>& flags, const std::string& input,
                                      int dones = 1) {
    std::vector<std::string> f{"--fam-single"};
    f.insert(f.end(), flags.begin(), flags.end());
    start(f);
    const std::vector<std::string> head = ready();
    EXPECT_FALSE(head.empty() || head.back().rfind("READY", 0) != 0) << engine.err();
    return converse(input, dones);
  }

  // Sends the lines, closes the input and returns every line after READY with
  // the exit code; each served request's lines come as the one line "served".
  std::vector<std::string> talk(const std::string& input, int* code = nullptr) {
    engine.send(input);
    engine.close_input();
    std::vector<std::string> lines = engine.read_all();
    const int exit_code = engine.wait();
    if (code != nullptr) *code = exit_code;
    return collapse_served(lines);
  }

  // Starts, reads through READY, sends, and answers the transcript after READY.
  std::vector<std::string> session(const std::vector<std::string>& flags, const std::string& input,
                                   int* code = nullptr) {
    start(flags);
    const std::vector<std::string> head = ready();
    EXPECT_FALSE(head.empty() || head.back().rfind("READY", 0) != 0) << engine.err();
    return talk(input, code);
  }
};

}  // namespace trevik::test
