// No value a request line carries ends a served engine, in any family: each family's smallest
// test pack served once, every sampling option at its bounds and beyond (with and without a
// temperature), malformed logit biases and grammars, log-probabilities, penalties and batch
// requests, each answered with DONE or an ERR line; a good request afterwards gives the ids it
// gave before the table. Rows cost a window each on the stand-in (up to seconds on the larger
// families), so the options an engine takes at a value share one served line, and the packs of
// the costlier families are cut to the fewest layers (and loop visits) a window of theirs runs.
// Last the same packs' generate runs with prompt ids at the token table's edge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "../support/deepseek41/pack/ds41_pack.h"
#include "../support/engine_run.h"
#include "../support/ernie55/ernie55_pack.h"
#include "../support/gemma4/gemma4_pack.h"
#include "../support/inkling2/inkling2_pack.h"
#include "../support/pipe_client.h"
#include "../support/qwen4exp_pack.h"
#include "families_fixture.h"

namespace trevik::test {
namespace {

struct Served {
  const char* name;
  // Writes the family's pack into the folder; returns its path (empty on failure).
  std::function<std::string(PackFolder&)> write;
  std::vector<std::string> flags;
  // The stand-in's settings the family's tests start the engine with (emulated cards, rows).
  std::vector<std::pair<const char*, const char*>> env;
  bool batches = true;  // the engine serves batch slots (BGEN rows)
  int64_t vocab = 512;  // the rows of the pack's token table
};

pg::PackSpec example_spec(const std::string& example);

// The tokenizer tables of the qwen35 example (a byte-level vocabulary of 512 tokens) for the
// grammar rows, in a pack that carries none of its own.
void add_tokenizer_tables(pg::PackSpec& spec) {
  static const pg::PackSpec tables = example_spec("qwen35-tiny");
  for (const auto& table : tables.sections) {
    if (table.first.rfind("tokenizer/", 0) != 0) continue;
    bool present = false;
    for (const auto& section : spec.sections) present = present || section.first == table.first;
    if (!present) spec.sections.push_back(table);
  }
}

std::string spec_pack(PackFolder& folder, pg::PackSpec spec, const std::string& name) {
  add_tokenizer_tables(spec);
  const std::string path = folder.path(name);
  std::string error;
  if (!pg::write_pack(spec, path, error)) {
    ADD_FAILURE() << name << ": " << error;
    return "";
  }
  return path;
}

// One of the packgen examples the demo and the family tests start from.
pg::PackSpec example_spec(const std::string& example) {
  const std::filesystem::path root =
      std::filesystem::path(TREVIK_TEST_DATA_DIR).parent_path().parent_path().parent_path();
  std::ifstream in(root / "tools/packgen/examples" / (example + ".txt"));
  EXPECT_TRUE(in.good()) << example;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  pg::PackSpec spec;
  std::string error;
  EXPECT_TRUE(pg::parse_description(text, spec, error)) << example << ": " << error;
  return spec;
}

std::string example_pack(PackFolder& folder, const std::string& example) {
  return spec_pack(folder, example_spec(example), example + ".trevik");
}

// The qwen35-moe example cut to its attention layer (layer 1, here layer 0) with that layer's
// routed and shared experts at the expert tiles' width: the family's MoE window, its KV rows and
// its head at under a third of the two layers' cost (the GDN layer's projections are most of a
// window; no request value reaches the GDN state other than through the prompt it reads).
std::string qwen35moe_attention_pack(PackFolder& folder) {
  pg::PackSpec spec = example_spec("qwen35-moe");
  std::vector<pg::TensorSpec> kept;
  for (pg::TensorSpec& t : spec.tensors) {
    if (t.name.rfind("blk.0.", 0) == 0) continue;
    if (t.name.rfind("blk.1.", 0) == 0) t.name = "blk.0." + t.name.substr(6);
    kept.push_back(std::move(t));
  }
  spec.tensors = std::move(kept);
  for (auto& [key, value] : spec.gguf_kv) {
    if (key == "qwen35moe.block_count" || key == "qwen35moe.full_attention_interval") value = pg::kv_u32(1);
  }
  EXPECT_TRUE(spec.experts.has_value());
  if (spec.experts) spec.experts->layers = 1;
  return spec_pack(folder, std::move(spec), "qwen35-moe-attention.trevik");
}

const std::vector<Served>& families() {
  static const std::vector<Served> table{
      {"qwen35", [](PackFolder& f) { return example_pack(f, "qwen35-tiny"); },
       {"--max-running", "2", "--eos-ids", "0"}, {}},
      {"qwen35moe", [](PackFolder& f) { return qwen35moe_attention_pack(f); },
       {"--max-running", "2", "--eos-ids", "0"}, {}},
      // The full-weight pack of the family's serve tests at 512 ids, beside the qwen35 example's
      // tokenizer tables of as many (the last, its end token, ends a reply): the grammar rows
      // reach the family's grammar, the ones it refuses at no window's cost.
      {"qwen4exp",
       [](PackFolder& f) {
         static const pg::PackSpec described = [] {
           Qwen4expPackSpec q = qwen4exp_full_spec();
           q.vocab_rows = 512;
           return qwen4exp_pack_spec(q);
         }();
         return spec_pack(f, described, "qwen4exp.trevik");
       },
       {"--spec", "2", "--suffix-draft", "0", "--max-running", "2", "--eos-ids", "511"},
       {{"TREVIK_HOST_VOCAB_ROWS", "512"}, {"TREVIK_HOST_GR_CHECK_TOKENS", "2"}}},
      {"glm5next", [](PackFolder& f) { return example_pack(f, "glm5next-tiny"); },
       {"--max-context", "256", "--pool-workers", "2", "--eos-ids", "511"},
       {},
       false},
      {"hy4flash", [](PackFolder& f) { return example_pack(f, "hy4flash-tiny"); },
       {"--max-running", "1", "--eos-ids", "511", "--max-context", "1024", "--pool-workers", "1"}, {}},
      // One layer, two routed experts a token, its Engram table one head an n-gram order: a
      // window runs the family's whole decode path (attention, experts, Engram, head) at under
      // half the three layers' cost.
      {"deepseek41",
       [](PackFolder& f) {
         Ds41PackSpec spec;
         spec.weights = true;
         spec.expert_ffn = 64;
         spec.experts_used = 2;
         spec.layers = 1;
         spec.compress_ratios = {0};
         spec.engram_layers = {0};
         spec.heads_per_ngram = 1;
         return spec_pack(f, ds41_pack_spec(spec), "ds41.trevik");
       },
       {"--kv", "fp16", "--eos-ids", "0", "--max-running", "1", "--pool-workers", "1"},
       {{"TREVIK_HOST_GPUS", "5090:sm2:8g"}}},
      // The loop run once: prelude, loop and coda in four visits a window, not six. Seeded
      // weights, so that the good request's ids follow its prompt and what the rows leave behind.
      {"inkling2",
       [](PackFolder& f) {
         Inkling2PackSpec spec;
         spec.loop_count = 1;
         spec.random_tensors = true;
         pg::PackSpec pack = inkling2_pack_spec(spec);
         condition_random_weights(pack);
         condition_attention(pack);
         return spec_pack(f, std::move(pack), "inkling2.trevik");
       },
       {"--max-context", "1024", "--eos-ids", "511", "--pool-workers", "1", "--max-running", "1"}, {}},
      {"ernie55",
       [](PackFolder& f) {
         Ernie55PackSpec s;
         s.forward = true;
         s.random_cap = 0;
         // One expert layer with a compress ratio: the compressed attention, the routed experts
         // and the head, at two thirds of a window with a dense layer before it.
         s.layers = 1;
         s.first_dense = 0;
         s.ratios = {4};
         return spec_pack(f, ernie55_pack_spec(s), "ernie55.trevik");
       },
       {"--max-context", "1024", "--eos-ids", "0", "--spec", "0", "--max-running", "1", "--pool-workers", "1"},
       {},
       true,
       2048},
      {"gemma4",
       [](PackFolder& f) {
         return spec_pack(f, gemma4_pack_spec(Gemma4Shape{}), "gemma4.trevik");
       },
       {"--eos-ids", "0", "--max-running", "1"}, {}},
  };
  return table;
}

const char* const kKeys[] = {"temperature", "top_p", "top_k", "seed", "min_p", "penalty_last_n", "penalty_repeat",
                             "penalty_freq", "penalty_present", "tfs", "typ", "top_a", "xtc_p", "xtc_t",
                             "dyna_lo", "dyna_hi", "dyna_exp", "sm_f", "sm_c", "relax", "logprobs"};
// 0, negative, huge, not a number, infinite, 2^31 and empty.
const char* const kValues[] = {"0", "-1", "1e30", "nan", "inf", "2147483648", ""};
const char* const kSampled = "temperature=0.8 seed=5 ";

// Lines beyond single options: biases, grammars, penalties together, log-probabilities with
// sampling, scoring, the request line's own fields, and batch requests.
std::vector<std::string> other_rows(bool batches) {
  std::vector<std::string> rows = {
      // No max_new: the ids in its place ("1" read as it, the rest a one-id prompt).
      "GEN  1,2",
      "GEN 1 1,2,2147483647",
      "GEN 1 logit_bias=1:5 5",
      "GEN 1 logit_bias=1:-100,2:100 temperature=0.8 5",
      "GEN 1 logit_bias=99999999:1 5",
      "GEN 1 grammar={\"kind\":\"gbnf\",\"bnf\":\"root::=[z-a]\"} 5",
      "GEN 1 grammar={\"kind\":\"gbnf\",\"bnf\":\"root::=\\\"a\\\"\"} 5",
      "GEN 1 grammar={\"kind\":\"gbnf\",\"bnf\":\"root::=\"} 5",
      "GEN 1 grammar=root::=a 5",
      "GEN 1 grammar={\"kind\":\"gbnf\",\"bnf\":\"root::=<[99999]>\"} 5",
      "GEN 1 logit_bias=97:-100 grammar={\"kind\":\"gbnf\",\"bnf\":\"root::=\\\"a\\\"\"} 5",
      "GEN 1 temperature=0.8 seed=3 penalty_last_n=16 penalty_repeat=1.3 penalty_freq=0.5 penalty_present=0.5 5",
      "GEN 1 penalty_last_n=4096 penalty_repeat=1e30 penalty_freq=-1e30 5",
      "GEN 1 temperature=0.8 top_k=64 logprobs=64 5",
      "GEN 1 temperature=0.8 top_k=-1 top_p=1e-30 min_p=1 logprobs=20 penalty_last_n=2 5",
      "GEN 1 temperature=0.8 top_k=8 tfs=0.5 typ=0.5 top_a=0.5 xtc_p=0.5 xtc_t=0.5 5",
      "GEN 1 temperature=0.8 top_k=64 dyna_lo=0 dyna_hi=1e30 dyna_exp=1e30 5",
      "GEN 1 temperature=0.8 top_k=1 sm_f=1e30 sm_c=-1e30 5",
      "GEN 1 temperature=0.8 top_k=2147483647 seed=18446744073709551615 5",
      "GEN 1 ppl=1 1,2,3,4,5",
      "GEN 1 score=1 score_top=100000 1,2,3,4,5",
      "GEN 99999999999 5",
      "GEN -5 5",
      "GENI 1 missing.sve 5",
  };
  if (batches) {
    rows.insert(rows.end(), {"BGEN 0 2 temperature=0.8 seed=9 penalty_last_n=8 penalty_repeat=1.5 5",
                             "BGEN 0 2 logprobs=5 temperature=0.5 top_k=3 5",
                             "BGEN 0 2 logprobs=64 penalty_last_n=4096 5",
                             "BGEN 0 2 logit_bias=1:5 5"});
  }
  return rows;
}

void PrintTo(const Served& family, std::ostream* os) { *os << family.name; }

class RequestValues : public ::testing::TestWithParam<Served> {};

// The reply to one line: its ids and its last line (DONE, BDONE or ERR; empty when the output
// ended or nothing came in time).
struct Reply {
  std::vector<int32_t> ids;
  std::string end;
};

Reply ask(PipeClient& engine, const std::string& line) {
  Reply r;
  if (!engine.send(line + "\n")) return r;
  const bool batch = line.rfind("BGEN", 0) == 0;
  std::string got;
  while (engine.read_line(got)) {
    if (got.rfind("T ", 0) == 0) r.ids.push_back(std::atoi(got.c_str() + 2));
    if (got.rfind("ERR ", 0) == 0 || got.rfind("BDONE ", 0) == 0 || (!batch && got.rfind("DONE ", 0) == 0)) {
      r.end = got;
      break;
    }
  }
  return r;
}

TEST_P(RequestValues, EveryLineIsAnsweredAndTheEngineServesOn) {
  const Served& family = GetParam();
  PackFolder folder;
  // Grammars and the further samplers on, so that their rows reach the windows.
  // The RAM guard off: a loaded machine's free RAM must not stop a row.
  std::vector<std::string> args{TREVIK_ENGINE_BIN, "--serve", "--model", "", "--more-samplers", "on",
                                "--grammar", "on", "--ram-reserve-mib", "0"};
  args.insert(args.end(), family.flags.begin(), family.flags.end());
  args[3] = family.write(folder);
  ASSERT_FALSE(args[3].empty());
  for (const auto& [name, value] : family.env) setenv(name, value, 1);
  PipeClient engine;
  const bool started = engine.start(args, folder.path("serve.err"));
  for (const auto& [name, value] : family.env) unsetenv(name);
  ASSERT_TRUE(started);
  const std::vector<std::string> head = engine.read_through("READY", 180000);
  ASSERT_FALSE(head.empty()) << engine.err();
  ASSERT_EQ(head.back().rfind("READY ", 0), 0u) << engine.err();

  // Greedy: a seeded draw is not the same from one request to the next on every family. Two ids
  // over a two-id prompt (a family that keeps its conversation resumes on the last row's "5"):
  // the window that reads the prompt picks the first, one decode window the second, so a state a
  // row leaves behind (a token, a cache row, a sampler's setting) changes its ids.
  const std::string good = "GEN 2 5,6";
  const Reply before = ask(engine, good);
  ASSERT_EQ(before.end.rfind("DONE ", 0), 0u) << before.end << engine.err();
  ASSERT_EQ(before.ids.size(), 2u) << before.end;

  // Every sampling option at each value, alone and beside a temperature and a seed. A line
  // without ids shows how the engine reads the option (refused with its range, or taken and then
  // refused for its missing ids) at no window's cost; the options taken at a value then go
  // together, with a prompt, into one line that reaches the windows.
  std::vector<std::string> rows;
  for (const char* value : kValues) {
    for (const char* with : {"", kSampled}) {
      std::string taken;
      for (const char* key : kKeys) {
        const std::string option = std::string(key) + "=" + value;
        const Reply r = ask(engine, std::string("GEN 1 ") + with + option);
        ASSERT_EQ(r.end.rfind("ERR ", 0), 0u) << family.name << ": " << option << ": " << r.end << engine.err();
        if (r.end.rfind("ERR bad request: ", 0) == 0) {
          taken += option + " ";
        } else {
          EXPECT_EQ(r.end.rfind("ERR sampling ", 0), 0u) << family.name << ": " << option << ": " << r.end;
        }
      }
      // The temperature and seed go last: a later key wins, so a taken temperature of 0 or of
      // nothing would otherwise turn the line greedy and the other options would never reach a
      // sampled draw.
      rows.push_back(std::string("GEN 1 ") + taken + with + "5");
    }
  }
  const size_t option_lines = rows.size();
  const std::vector<std::string> others = other_rows(family.batches);
  rows.insert(rows.end(), others.begin(), others.end());
  // The answers every family gives alike: grammars that admit no first token are refused with
  // the reason, a grammar that admits one serves.
  const std::vector<std::pair<std::string, std::string>> alike = {
      {"GEN 1 grammar={\"kind\":\"gbnf\",\"bnf\":\"root::=[z-a]\"} 5", "ERR grammar: no token is allowed here ("},
      {"GEN 1 grammar={\"kind\":\"gbnf\",\"bnf\":\"root::=<[99999]>\"} 5", "ERR grammar: no token is allowed here ("},
      {"GEN 1 grammar={\"kind\":\"gbnf\",\"bnf\":\"root::=\\\"a\\\"\"} 5", "DONE "},
  };
  for (size_t k = 0; k < rows.size(); ++k) {
    const std::string& row = rows[k];
    const Reply r = ask(engine, row);
    ASSERT_FALSE(r.end.empty()) << family.name << ": no answer to \"" << row << "\"\n" << engine.err();
    // The options taken one by one are taken together and reach the windows.
    if (k < option_lines) {
      EXPECT_EQ(r.end.rfind("ERR sampling ", 0), std::string::npos) << family.name << ": " << r.end;
    }
    for (const auto& [line, answer] : alike) {
      if (row == line) {
        EXPECT_EQ(r.end.rfind(answer, 0), 0u) << family.name << ": " << r.end;
      }
    }
    // A request the engine cannot serve is refused with its reason, not ended as an error.
    EXPECT_EQ(r.end.find(" error "), std::string::npos) << family.name << ": \"" << row << "\": " << r.end;
  }
  const Reply after = ask(engine, good);
  EXPECT_EQ(after.end.rfind("DONE ", 0), 0u) << after.end << engine.err();
  EXPECT_EQ(after.ids, before.ids) << family.name;
  engine.send("QUIT\n");
  engine.close_input();
  EXPECT_EQ(engine.wait(), 0) << engine.err();
}

// The family's flags for a generate run: its served flags but for the server's slots.
std::vector<std::string> generate_flags(const Served& family) {
  std::vector<std::string> flags;
  for (size_t i = 0; i < family.flags.size(); ++i) {
    if (family.flags[i] == "--max-running") {
      ++i;
      continue;
    }
    flags.push_back(family.flags[i]);
  }
  return flags;
}

// A generate run's prompt ids index the same token table: the first id past it is refused by
// name before any window reads it (a family that read the row would read beyond its table, or
// decode from another row), and the last id in it is read. qwen4exp's own start refuses the ids
// before its load (the family's engine tests).
TEST_P(RequestValues, GenerateRefusesPromptIdsOutsideTheVocabulary) {
  const Served& family = GetParam();
  if (std::string(family.name) == "qwen4exp") GTEST_SKIP() << "the family's own start";
  PackFolder folder;
  const std::string pack = family.write(folder);
  ASSERT_FALSE(pack.empty());
  const std::vector<std::string> flags = generate_flags(family);
  TempTree outputs;
  for (const auto& [name, value] : family.env) setenv(name, value, 1);
  auto generate = [&](int64_t id) {
    std::vector<std::string> args{TREVIK_ENGINE_BIN, "generate", "--model", pack, "--ram-reserve-mib", "0",
                                  "--max-new", "1", "--tokens", "5," + std::to_string(id)};
    args.insert(args.end(), flags.begin(), flags.end());
    return run_program(args, outputs.path());
  };
  const std::string last = std::to_string(family.vocab - 1);
  for (const int64_t id : {family.vocab, int64_t{2147483647}}) {
    const RunResult refused = generate(id);
    EXPECT_EQ(refused.code, 2) << family.name << ": " << id << ": " << refused.err;
    EXPECT_EQ(refused.out.find("T "), std::string::npos) << family.name << ": " << refused.out;
    EXPECT_NE(refused.err.find("trevik generate: error: --tokens: id " + std::to_string(id) +
                               " is outside the vocabulary (0.." + last + ")\n"),
              std::string::npos)
        << family.name << ": " << refused.err;
  }
  const RunResult read = generate(family.vocab - 1);
  for (const auto& [name, value] : family.env) unsetenv(name);
  EXPECT_EQ(read.code, 0) << family.name << ": " << read.err;
  EXPECT_NE(read.out.find("T "), std::string::npos) << family.name << ": " << read.out << read.err;
}

// An expert profile named on the command line that is not there (or holds nothing) is refused by
// name before the load, in every family: also where the start would not have read it (a dense
// model, experts that all fit). qwen4exp's own start makes the same check.
TEST_P(RequestValues, AnExpertProfileThatIsNotThereIsRefused) {
  const Served& family = GetParam();
  PackFolder folder;
  const std::string pack = family.write(folder);
  ASSERT_FALSE(pack.empty());
  const std::string empty = folder.path("empty.prof");
  std::ofstream(empty).close();
  // qwen4exp's start reads its prompt in chunks.
  std::vector<std::string> flags = generate_flags(family);
  if (std::string(family.name) == "qwen4exp") flags.insert(flags.end(), {"--prefill", "16"});
  TempTree outputs;
  for (const auto& [name, value] : family.env) setenv(name, value, 1);
  for (const std::string& profile : {folder.path("missing.prof"), empty, folder.path("")}) {
    std::vector<std::string> args{TREVIK_ENGINE_BIN, "generate", "--model", pack, "--tokens", "5,6",
                                  "--max-new", "1", "--expert-profile", profile};
    args.insert(args.end(), flags.begin(), flags.end());
    const RunResult r = run_program(args, outputs.path());
    EXPECT_EQ(r.code, 1) << family.name << ": " << profile << ": " << r.err;
    EXPECT_EQ(r.out.find("T "), std::string::npos) << family.name << ": " << r.out;
    EXPECT_NE(r.err.find("trevik: error: --expert-profile " + profile + ": no such file, or it is empty\n"),
              std::string::npos)
        << family.name << ": " << r.err;
    EXPECT_EQ(r.err.find("trevik load: "), std::string::npos) << family.name << ": " << r.err;
  }
  for (const auto& [name, value] : family.env) unsetenv(name);
}

INSTANTIATE_TEST_SUITE_P(Families, RequestValues, ::testing::ValuesIn(families()),
                         [](const ::testing::TestParamInfo<Served>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trevik::test
