// Greedy BGEN requests to the slots of a running `trevik --serve`, sent at once, and the ids each
// slot prints. Family-neutral: any pack whose server batches its slots.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/pipe_client.h"

namespace trevik::test {

inline std::string ids_text(const std::vector<int32_t>& ids) {
  std::string t;
  for (int32_t v : ids) t += (t.empty() ? "" : ",") + std::to_string(v);
  return t;
}

// Sends "BGEN k max_new temperature=0 ids" for every prompt k at once: a slot's first id comes
// from its prompt's read ("T id" before the slot's "BADM slot 1 ..."), the others from batch
// windows ("BT slot id ..."). Reads until every slot's "BDONE" (an "ERR" line fails and ends).
// `words` go into each request before the ids (such as "logprobs=1"); with `logprobs` each
// slot's log-probability lines are kept in draw order, the words after "P" or "BP slot".
inline std::vector<std::vector<int32_t>> bgen_ids(PipeClient& engine, const std::vector<std::vector<int32_t>>& prompts,
                                                  const std::vector<int>& max_new, int wait_ms = kPipeWaitMs,
                                                  const std::string& words = "",
                                                  std::vector<std::vector<std::string>>* logprobs = nullptr) {
  std::vector<std::vector<int32_t>> ids(prompts.size());
  if (logprobs != nullptr) logprobs->assign(prompts.size(), {});
  for (size_t k = 0; k < prompts.size(); ++k)
    engine.send("BGEN " + std::to_string(k) + " " + std::to_string(max_new.at(k)) + " temperature=0 " +
                (words.empty() ? "" : words + " ") + ids_text(prompts[k]) + "\n");
  std::vector<int32_t> first;
  std::vector<std::string> first_p;
  size_t done = 0;
  std::string line;
  while (done < prompts.size() && engine.read_line(line, wait_ms)) {
    EXPECT_NE(line.rfind("ERR ", 0), 0u) << line << engine.err();
    if (line.rfind("ERR ", 0) == 0) break;
    std::istringstream in(line);
    std::string word;
    int slot = -1;
    in >> word;
    if (word == "T") first.push_back(std::stoi(line.substr(2)));
    if (word == "P") first_p.push_back(line.substr(2));
    if (word == "BADM" && in >> slot) {
      ids.at(size_t(slot)) = first;
      first.clear();
      if (logprobs != nullptr) logprobs->at(size_t(slot)) = first_p;
      first_p.clear();
    }
    if (word == "BP" && logprobs != nullptr && in >> slot) {
      std::string rest;
      std::getline(in, rest);
      logprobs->at(size_t(slot)).push_back(rest.empty() ? rest : rest.substr(1));
    }
    if (word == "BT" && in >> slot)
      for (int id; in >> id;) ids.at(size_t(slot)).push_back(id);
    if (word == "BDONE") ++done;
  }
  return ids;
}

}  // namespace trevik::test
