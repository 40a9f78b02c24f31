// trevik-bench's results: rates, table rows and layout, the power label and
// the JSON detail.
#include "tools/bench/bench_results.h"
#include "tools/bench/hardware.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../support/temp_tree.h"

namespace trevik::tools::bench {
namespace {

// Builds request results by hand and checks the figures derived from them: rates, summary rows,
// the Markdown table, the heading and the JSON document. This function and prefill() make the two
// kinds of run, with round numbers so that expected figures can be worked out by hand. The table
// and JSON tests pass such runs through the same summary, so a changed rate formula shows up in
// several of them. No engine is started; only the power label test starts a program, a small
// script of its own.
BenchRun decode(const char* test, int rep, int64_t tokens, double ms, int64_t drafted, int64_t accepted) {
  BenchRun run;
  run.test = test;
  run.repetition = rep;
  run.result.ok = true;
  run.result.tokens = tokens;
  run.result.decode_ms = ms;
  run.result.drafted = drafted;
  run.result.accepted = accepted;
  run.result.finish = "length";
  return run;
}

// Four prompt tokens more than the depth are reported and four are marked as reused, so the engine
// computed exactly depth tokens. With 16384 tokens in 8192 ms the engine's rate is 2000 per
// second. The first-token time of -1 means none was measured.
BenchRun prefill(int64_t depth, double prompt_ms) {
  BenchRun run;
  run.test = "prefill";
  run.depth = depth;
  run.result.prompt_tokens = depth + 4;
  run.result.reused_tokens = 4;
  run.result.prompt_ms = prompt_ms;
  run.result.wall_s = 2;
  run.result.first_token_s = -1;
  return run;
}

TEST(BenchResults, Rates) {
  RequestResult r;
  r.tokens = 100;
  r.decode_ms = 2000;
  r.drafted = 60;
  r.accepted = 30;
  r.hits = 3;
  r.lookups = 4;
  r.prompt_tokens = 1000;
  r.reused_tokens = 200;
  r.prompt_ms = 400;
  r.wall_s = 4;
  r.first_token_s = 0.5;
  EXPECT_EQ(decode_rate(r), 50);
  // Only computed tokens count for the engine's rate: (1000 - 200) / 0.4 s = 2000. The wall rate
  // takes the whole prompt up to the first token: 1000 / 0.5 s = 2000.
  EXPECT_EQ(engine_prompt_rate(r), 2000);
  EXPECT_EQ(wall_prompt_rate(r), 2000);
  EXPECT_EQ(acceptance_pct(r), 50);
  // Each accepted draft token saves a pass, so 100 tokens with 30 accepted took 70 passes.
  EXPECT_DOUBLE_EQ(tokens_per_pass(r), 100.0 / 70);
  EXPECT_EQ(hit_pct(r), 75);
  BenchRun run;
  run.result = r;
  // Without window records the drafted tokens are divided by the estimated passes, 60 / 70. Once
  // 40 windows are known, they are the divisor: 60 / 40 = 1.5.
  EXPECT_DOUBLE_EQ(draft_length(run), 60.0 / 70);
  run.windows.has_windows = true;
  run.windows.windows = 40;
  EXPECT_DOUBLE_EQ(draft_length(run), 1.5);
  r.first_token_s = -1;
  // With no first-token time the whole wall time is used: 1000 / 4 s = 250.
  EXPECT_EQ(wall_prompt_rate(r), 250);
  r.decode_ms = 0;
  r.drafted = 0;
  r.lookups = 0;
  // The entire prompt is now reused, so nothing was computed. This and the other zero divisors
  // must give 0, not infinity or NaN.
  r.reused_tokens = 1000;
  EXPECT_EQ(decode_rate(r), 0);
  EXPECT_EQ(acceptance_pct(r), 0);
  EXPECT_EQ(hit_pct(r), 0);
  EXPECT_EQ(engine_prompt_rate(r), 0);
}

TEST(BenchResults, TableOneRepetition) {
  const std::vector<BenchRun> runs{decode("conv", 1, 100, 2000, 60, 30), decode("struct", 1, 50, 500, 0, 0),
                                   prefill(16384, 8192)};
  // Depth 4096 has no run and gets no row. The prefill row comes first although its run is last in
  // the list.
  const auto rows = table_rows(runs, {16384, 4096});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "pp16384");
  EXPECT_EQ(markdown_table(rows, 1),
            "| test      |  t/s | accept % | draft len |\n"
            "| --------- | ---: | -------: | --------: |\n"
            "| pp16384   | 2000 |        - |         - |\n"
            "| tg conv   |   50 |     50.0 |      0.86 |\n"
            "| tg struct |  100 |        - |         - |\n");
}

TEST(BenchResults, TableWithSpread) {
  // Rates of 148, 152 and 156 have the mean 152 and a sample deviation of 4: (16 + 0 + 16) / 2 =
  // 16, whose root is 4. Dividing by 3 instead would show 3.
  const std::vector<BenchRun> runs{decode("prose", 1, 148, 1000, 10, 5), decode("prose", 2, 152, 1000, 10, 5),
                                   decode("prose", 3, 156, 1000, 10, 5)};
  EXPECT_EQ(markdown_table(table_rows(runs, {}), 3),
            "| test     |     t/s | accept % | draft len |\n"
            "| -------- | ------: | -------: | --------: |\n"
            "| tg prose | 152 \xC2\xB1 4 |     50.0 |      0.07 |\n");
  // The plus-minus sign is two bytes in UTF-8 but one column wide. Padding by bytes, 8 here, would
  // shift the table's borders.
  EXPECT_EQ(display_width("152 \xC2\xB1 4"), 7u);
}

TEST(BenchResults, PowerLabel) {
  NvmlLibrary none;
  // A label given by the user comes before any measured value; a bare number gets its unit, other
  // text is kept as it is.
  EXPECT_EQ(power_label("450", none, "", {}), "450 W");
  EXPECT_EQ(power_label("450W", none, "", {}), "450W");
  GpuFacts facts;
  facts.power_limit_w = 575.4;
  EXPECT_EQ(power_label("", none, "", {facts}), "575 W");
  // nvidia-smi from PATH.
  test::TempTree tree;
  const std::string smi = tree.path("nvidia-smi");
  std::ofstream(smi) << "#!/bin/sh\n[ \"$2\" = 0000:01:00.0 ] && echo ' 300.00' || echo '[N/A]'\n";
  std::filesystem::permissions(smi, std::filesystem::perms::owner_all);
  const char* old = std::getenv("PATH");
  // The old value is copied because the setenv below may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  ::setenv("PATH", (tree.path() + ":" + saved).c_str(), 1);
  // The tool's answer for the first card comes before the 575.4 W in the facts.
  EXPECT_EQ(power_label("", none, "0000:01:00.0,0000:02:00.0", {facts}), "300 W");
  EXPECT_EQ(power_label("", none, "0000:02:00.0", {}), "unknown");
  ::setenv("PATH", saved.c_str(), 1);
}

// The heading names the power limit of a real card; the host flavour's card is an emulation, so
// its heading names none unless one is given, and says that no figure is a GPU figure.
TEST(BenchResults, ReportHeading) {
  EXPECT_EQ(report_heading("abc", "450 W", false, false), "trevik-bench  build abc  power limit 450 W\n\n");
  EXPECT_EQ(report_heading("abc", "unknown", true, false), "trevik-bench  build abc  power limit unknown  LOSSY\n\n");
  EXPECT_EQ(report_heading("abc", "", false, true), "trevik-bench  build abc  HOST FLAVOUR (no GPU)\n\n");
  EXPECT_EQ(report_heading("abc", "300 W", true, true),
            "trevik-bench  build abc  power limit 300 W  HOST FLAVOUR (no GPU)  LOSSY\n\n");
}

TEST(BenchResults, Json) {
  ResultInputs in;
  in.commit = "abc";
  in.power_label = "450 W";
  in.repetitions = 1;
  GpuFacts card;
  card.name = "RTX";
  in.start_facts = {card};
  in.model = "m.pack";
  in.engine_info = {{"spec", "5"}, {"continuous", "1"}};
  in.lossy = "kv,,q";
  BenchRun d = decode("conv", 1, 100, 2000, 60, 30);
  // Two windows, with t 3 and 20, give the mean 11.5. The second is counted under "16" in the
  // tables by t, and the verify times 4 and 2 average to 3. With windows known, the mean draft
  // length is 60 / 2 = 30, not 60 / 70.
  d.windows = window_stats({{3, 2, 0, 0, 4, 0}, {20, 0, 0, 0, 2, 0}});
  in.runs = {prefill(16, 8), d};
  in.depths = {16};
  JsonWriter w;
  w.begin_object();
  // The writer adds only members; the caller opens and closes the object. Engine info comes out
  // sorted by key, the empty piece of "kv,,q" is dropped, and values that were not read stay -1.
  write_results_json(w, in);
  w.end_object();
  EXPECT_EQ(
      w.text(),
      "{\"engine_version\":\"0.7.1\",\"commit\":\"abc\",\"build_type\":\"Release\",\"cuda_toolkit\":\"13.0."
      "88\","
      "\"power_limit\":\"450 W\",\"repetitions\":1,\"driver\":\"unknown\",\"cuda_driver\":\"unknown\","
      "\"gpus\":[{\"name\":\"RTX\",\"power_limit_w\":-1,\"power_max_w\":-1,\"sm_mhz\":-1,\"mem_mhz\":-1}],"
      "\"model\":\"m.pack\",\"engine_info\":{\"continuous\":\"1\",\"spec\":\"5\"},\"peer_tier\":\"\","
      "\"engine_args\":\"\",\"lossy\":[\"kv\",\"q\"],"
      "\"summary\":[{\"test\":\"pp16\",\"tok_s_mean\":2000,\"tok_s_stddev\":0},"
      "{\"test\":\"tg "
      "conv\",\"tok_s_mean\":50,\"tok_s_stddev\":0,\"accept_pct_mean\":50,\"draft_len_mean\":30}],"
      "\"results\":[{\"repetition\":1,\"test\":\"pp16\",\"depth_tokens\":16,\"prompt_tokens\":20,"
      "\"reused_tokens\":4,\"prompt_ms\":8,\"wall_s\":2,\"first_token_s\":-1,\"wall_tok_s\":10,"
      "\"engine_tok_s\":2000,\"sm_mhz_after\":-1,\"mem_mhz_after\":-1},"
      "{\"repetition\":1,\"test\":\"tg conv\",\"tok_s\":50,\"tokens\":100,\"decode_ms\":2000,\"drafted\":60,"
      "\"accepted\":30,\"acceptance_pct\":50,\"tokens_per_pass\":1.42857,\"mean_draft_len\":30,"
      "\"finish\":\"length\",\"hit_pct\":0,\"hits\":0,\"lookups\":0,\"windows\":2,\"mean_t\":11.5,"
      "\"tokens_per_window\":2,\"ms_per_window\":1000,\"passes_per_s\":1,\"mix_verify_ms\":3,"
      "\"verify_ms_by_t\":{\"3\":4,\"16\":2},\"window_share_by_t\":{\"3\":0.5,\"16\":0.5},"
      "\"sm_mhz_after\":-1,\"mem_mhz_after\":-1}]}");
  // The host flavour's document says so before its figures and names its cards as emulations.
  in.host = true;
  JsonWriter h;
  h.begin_object();
  write_results_json(h, in);
  h.end_object();
  // The searched text spans the neighbouring keys, so it fixes the note's place as well as its
  // wording.
  EXPECT_NE(h.text().find(std::string("\"cuda_toolkit\":\"13.0.88\",\"flavour\":\"") + kHostFlavourNote +
                          "\",\"power_limit\""),
            std::string::npos)
      << h.text().substr(0, 300);
  EXPECT_NE(h.text().find("\"gpus\":[{\"name\":\"RTX (emulated)\","), std::string::npos) << h.text().substr(0, 400);
}

}  // namespace
}  // namespace trevik::tools::bench
