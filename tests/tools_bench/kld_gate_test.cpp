// The KLD gate: the base file reader, the rows reducer, the gate flags and a
// whole gate against the scripted engine.
#include "tools/bench/kld_gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "fake_engine.h"

namespace trevik::tools::bench {
namespace {

// Builds the bytes of a base file: an 8-byte magic, three 4-byte numbers (context, vocabulary,
// chunk count), then the token ids. The number of ids is a parameter of its own, not n_ctx times
// n_chunk, so that a test can write a file whose header promises more than it holds.
std::string base_file(uint32_t n_ctx, int32_t n_chunk, size_t ids) {
  std::string out = "_logits_";
  const int32_t vocab = 1000;
  out.append(reinterpret_cast<const char*>(&n_ctx), 4);
  out.append(reinterpret_cast<const char*>(&vocab), 4);
  out.append(reinterpret_cast<const char*>(&n_chunk), 4);
  for (size_t i = 0; i < ids; ++i) {
    // Ids count up from 100, so an id tells its position: with a context of 8, chunk 1 starts at
    // 108.
    const int32_t id = static_cast<int32_t>(100 + i);
    out.append(reinterpret_cast<const char*>(&id), 4);
  }
  return out;
}

TEST(KldGate, ReadBase) {
  test::TempTree tree;
  const std::string p = tree.path("base.kld");
  uint32_t n_ctx;
  int32_t n_vocab, n_chunk;
  std::vector<std::vector<int64_t>> chunks;
  std::string error;
  // Ten chunks of 8 need exactly 80 ids. The text after them stands where a real base keeps its
  // logits, and the reader must stop before it.
  tree.write("base.kld", base_file(8, 10, 80) + "logit data");
  ASSERT_TRUE(read_kld_base(p, n_ctx, n_vocab, n_chunk, chunks, 20, error)) << error;
  EXPECT_EQ(n_ctx, 8u);
  EXPECT_EQ(n_vocab, 1000);
  EXPECT_EQ(n_chunk, 10);
  ASSERT_EQ(chunks.size(), 10u);
  EXPECT_EQ(chunks[1][0], 108);
  // The limit of 20 above was larger than the file and gave all ten chunks; 3 gives three. The
  // same vector is passed again, so its old content has to be replaced, not added to.
  ASSERT_TRUE(read_kld_base(p, n_ctx, n_vocab, n_chunk, chunks, 3, error));
  EXPECT_EQ(chunks.size(), 3u);
  // A context of 3 and a chunk count of 0 are refused with the header message although all 20
  // header bytes are there. The case of 15 ids is one short of the 16 that two chunks need.
  const struct {
    std::string bytes, message;
  } bad[] = {
      {"_logitz_" + base_file(8, 1, 8).substr(8), p + ": not a KL-divergence base"},
      {"_logits_", p + ": truncated header"},
      {base_file(3, 1, 3), p + ": truncated header"},
      {base_file(8, 0, 0), p + ": truncated header"},
      {base_file(8, 2, 15), p + ": truncated tokens"},
      // n_ctx of 2^32 - 1: refused before anything is sized.
      {base_file(0xFFFFFFFFu, 1, 4), p + ": truncated tokens"},
  };
  for (const auto& c : bad) {
    tree.write("base.kld", c.bytes);
    EXPECT_FALSE(read_kld_base(p, n_ctx, n_vocab, n_chunk, chunks, 20, error));
    EXPECT_EQ(error, c.message);
  }
}

// Of the five lines the one with nine fields is dropped, and the "x" in the last one counts as 0,
// leaving four rows. The chunk numbers 0, 1 and 7 make three chunks, so they are counted by
// distinct value, not by the highest.
TEST(KldGate, ReadRows) {
  test::TempTree tree;
  tree.write("rows.tsv",
             "0\t1\t5\t1.0\t0.5\t0.1\t1\t5\t5\t0.01\n"
             "0\t2\t5\t2.0\t1.5\t0.4\t0\t6\t5\t0.03\n"
             "1\t1\t5\t3.0\t2.5\t0.3\t1\t5\t5\t0.05\n"
             "1\t1\t5\t3.0\t2.5\t0.3\t1\t5\t5\n"  // nine fields: not counted
             "7\t2\t5\tx\t0.5\t0.2\t1\t5\t5\t0.01\n");
  KldGateResult r;
  read_gate_rows(tree.path("rows.tsv"), r);
  ASSERT_TRUE(r.ran);
  EXPECT_EQ(r.rows, 4);
  EXPECT_EQ(r.chunks, 3);
  // The mean m is 1.5 and the variance v is 3.5 - 2.25 = 1.25. The error of the mean is sqrt(v /
  // 3), with rows - 1 below the line, and multiplying by exp(m) carries it over to the perplexity.
  const double m = 6.0 / 4, v = 14.0 / 4 - m * m;
  EXPECT_NEAR(r.ppl, std::exp(m), 1e-12);
  EXPECT_NEAR(r.ppl_err, std::exp(m) * std::sqrt(v / 3), 1e-12);
  EXPECT_NEAR(r.base_ppl, std::exp(5.0 / 4), 1e-12);
  EXPECT_NEAR(r.ln_ratio, m - 5.0 / 4, 1e-12);
  EXPECT_NEAR(r.kld_mean, 0.25, 1e-12);
  EXPECT_EQ(r.kld_median, 0.3);  // index 1.5 rounds to 2
  // With four sorted values the p99 index is 0.99 * 3 = 2.97, which rounds to the last one, 0.4.
  EXPECT_EQ(r.kld_p99, 0.4);
  EXPECT_EQ(r.kld_max, 0.4);
  EXPECT_EQ(r.top1_pct, 75);
  EXPECT_NEAR(r.mean_abs_dlogp, 0.025, 1e-12);

  // One row would make the rows - 1 divisor zero, so the error has to come out as 0 instead of
  // NaN.
  tree.write("rows.tsv", "0\t1\t5\t1.0\t0.5\t0.25\t1\t5\t5\t0.01\n");
  KldGateResult one;
  read_gate_rows(tree.path("rows.tsv"), one);
  EXPECT_EQ(one.ppl_err, 0);
  EXPECT_EQ(one.kld_median, 0.25);
  EXPECT_EQ(one.kld_p99, 0.25);

  // NaN compares false with every number, so a plain sort or maximum could lose it. One NaN row
  // must turn the median, maximum and mean into NaN, so that a broken run can't pass for a good
  // figure.
  tree.write("rows.tsv", "0\t1\t5\t1\t1\tnan\t1\t5\t5\t0\n0\t1\t5\t1\t1\tinf\t1\t5\t5\t0\n");
  KldGateResult nan_rows;
  read_gate_rows(tree.path("rows.tsv"), nan_rows);
  EXPECT_TRUE(std::isnan(nan_rows.kld_median) && std::isnan(nan_rows.kld_max) &&
              std::isnan(nan_rows.kld_mean));
  tree.write("rows.tsv", "0\t1\t5\t1\t1\t0.5\t1\t5\t5\t0\n0\t1\t5\t1\t1\tinf\t1\t5\t5\t0\n");
  KldGateResult inf_rows;
  read_gate_rows(tree.path("rows.tsv"), inf_rows);
  EXPECT_TRUE(std::isinf(inf_rows.kld_max));

  // A file without one full row leaves ran false and names the file in the error.
  tree.write("rows.tsv", "1\t2\t3\n");
  KldGateResult none;
  read_gate_rows(tree.path("rows.tsv"), none);
  EXPECT_FALSE(none.ran);
  EXPECT_EQ(none.error, "no rows in " + tree.path("rows.tsv"));
}

// The gate's flags win over the caller's. A flag already present gets its new value in place, a
// new one goes to the end, a blank entry is skipped and a bare flag isn't repeated.
// --resident-experts is left out because --mmap-experts is there; the second case, without it,
// keeps the flag.
TEST(KldGate, GateFlags) {
  std::vector<std::string> args{"--spec", "7", "--mmap-experts", "--adapt-swaps", "1"};
  merge_gate_flags(args, {"--spec", "5", "", "--adapt-swaps", "0", "--peer-adapt-swaps", "0",
                          "--resident-experts", "--mmap-experts"});
  EXPECT_EQ(args, (std::vector<std::string>{"--spec", "5", "--mmap-experts", "--adapt-swaps", "0",
                                            "--peer-adapt-swaps", "0"}));
  std::vector<std::string> plain;
  merge_gate_flags(plain, {"--resident-experts"});
  EXPECT_EQ(plain, std::vector<std::string>{"--resident-experts"});
}

TEST(KldGate, Reports) {
  KldGateResult r;
  r.chunks_asked = 20;
  r.t = 2;
  r.error = "chunk 1: boom";
  // A failed gate prints its heading and the reason only, with no row of zeros that could be taken
  // for results.
  EXPECT_EQ(kld_markdown(r), "\nkld gate: 20 chunks asked, T=2\nkld gate failed: chunk 1: boom\n");
  JsonWriter w;
  w.begin_object();
  write_kld_json(w, r);
  w.end_object();
  // The JSON keeps its number fields at 0 after a failure, so a reader finds the same keys and has
  // to look at ran first.
  EXPECT_EQ(w.text(),
            "{\"kld\":{\"ran\":false,\"error\":\"chunk 1: boom\",\"chunks\":0,\"rows\":0,\"t\":2,\"ppl\":0,"
            "\"ppl_err\":0,\"base_ppl\":0,\"kld_mean\":0,\"kld_median\":0,\"kld_p99\":0,\"kld_max\":0,"
            "\"top1_pct\":0,\"prompt_ms_per_chunk\":0,\"decode_ms_per_chunk\":0,\"engine_args\":\"\"}}");
  // The error text from above is still set; once ran is true the report no longer prints it.
  r.ran = true;
  r.chunks = 2;
  r.rows = 6;
  r.ppl = 3.5;
  r.ppl_err = 0.25;
  r.base_ppl = 3.25;
  r.ln_ratio = 0.074;
  r.kld_mean = 0.01;
  r.kld_median = 0.005;
  r.kld_p99 = 0.1;
  r.kld_max = 0.2;
  r.top1_pct = 95;
  r.mean_abs_dlogp = 0.02;
  EXPECT_EQ(kld_markdown(r),
            "\nkld gate: 20 chunks asked, T=2\nchunks 2  rows 6\n"
            "PPL 3.5000 +/- 0.2500   base PPL 3.2500   ln(PPL/base) 0.07400\n"
            "KLD mean 0.01000  median 0.00500  p99 0.1000  max 0.2000\n"
            "same top-1 95.00%   mean |dlogp| of the base top-1 0.02000\n");
}

class KldGateRun : public test::FakeEngineTest {};

// Each chunk of 8 tokens goes out as its first five ids with a request for the other three. The
// expect lines hold the order: chunk 0 must be done before chunk 1 is sent. The fake engine writes
// one row per chunk.
TEST_F(KldGateRun, ChunksGoAsPplRequests) {
  tree.write("base.kld", base_file(8, 2, 16));
  script(
      "[serve]\n"
      "out INFO continuous=1 lossy=none\n"
      "out READY 100 stop\n"
      "expect GEN 3 ppl=0 ppl_t=2 100,101,102,103,104\n"
      "ppl-out 0\\t5\\t105\\t1.0\\t0.5\\t0.1\\t1\\t5\\t5\\t0.01\n"
      "out DONE 3 5 10 20 length 0 0\n"
      "expect GEN 3 ppl=1 ppl_t=2 108,109,110,111,112\n"
      "ppl-out 1\\t5\\t113\\t2.0\\t1.5\\t0.3\\t0\\t6\\t5\\t0.03\n"
      "out DONE 3 5 30 40 length 0 0\n");
  KldGateSettings s;
  s.base_path = tree.path("base.kld");
  s.t = 2;
  s.flags = {"--spec", "5"};
  s.engine = fake;
  s.engine_args = {"--model", "m.pack"};
  s.logs_folder = tree.path();
  // This leftover row has ten fields and a KLD of 9, so it would be counted if the gate didn't
  // clear the file first. The checks for two rows and a mean of 0.2 catch that.
  tree.write("rows.tsv", "stale\t1\t1\t1\t1\t9\t1\t1\t1\t1\n");
  std::map<std::string, std::string> info;
  const KldGateResult r = run_kld_gate(s, &info);
  ASSERT_TRUE(r.ran) << r.error;
  EXPECT_EQ(info["lossy"], "none");
  EXPECT_EQ(r.rows, 2);
  EXPECT_EQ(r.chunks, 2);
  EXPECT_NEAR(r.kld_mean, 0.2, 1e-12);
  EXPECT_EQ(r.top1_pct, 50);
  // The DONE lines give prompt times of 10 and 30 ms and decode times of 20 and 40 ms; the gate
  // reports the mean per chunk, 20 and 30.
  EXPECT_EQ(r.prompt_ms_per_chunk, 20);
  EXPECT_EQ(r.decode_ms_per_chunk, 30);
  // The order is the engine's own arguments, then the gate flags, then the two files of the run.
  EXPECT_EQ(r.engine_args,
            "--model m.pack --spec 5 --ppl-base " + s.base_path + " --ppl-out " + tree.path("rows.tsv"));
  const auto all = runs();
  ASSERT_FALSE(all.empty());
  // The engine is asked to leave with QUIT after the last chunk.
  EXPECT_EQ(all.back().requests.back(), "QUIT");
}

// The first ERR ends the gate, and the error starts with the index of the chunk, counted from 0.
TEST_F(KldGateRun, FailedChunkEndsTheGate) {
  tree.write("base.kld", base_file(8, 2, 16));
  script("[serve]\nout READY 100 stop\nexpect GEN\nout ERR no memory\n");
  KldGateSettings s;
  s.base_path = tree.path("base.kld");
  s.engine = fake;
  s.logs_folder = tree.path();
  const KldGateResult r = run_kld_gate(s);
  EXPECT_FALSE(r.ran);
  EXPECT_EQ(r.error.rfind("chunk 0: ", 0), 0u) << r.error;
}

}  // namespace
}  // namespace trevik::tools::bench
