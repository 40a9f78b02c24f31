// The native LM head: each weight form's logits against a double reference of the CPU block
// decoder's rows, the derived forms, the W8A8 head's section checks, and the refusals.
#include "models/qwen4exp/serve/native_head.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "qwen4exp_fixture.h"
#include "../support/qwen4exp_shards.h"
#include "../support/temp_tree.h"
#include "hostcuda/testing.h"
#include "kernels/cpu/block_format.h"
#include "models/qwen4exp/adapter.h"
#include "pack/gguf.h"
#include "pack/weight_loader.h"

namespace trevik::test {
namespace {

namespace q4 = models::qwen4exp;
using q4::HeadFiles;
using q4::NativeHead;

// A fixed seed gives the same inputs on each run, so a logit near its tolerance does not pass one
// time and fail the next.
std::vector<float> random_input(int64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(static_cast<size_t>(n));
  for (float& v : x) v = u(rng);
  return x;
}

// Logits of the head for the input rows, one launch each.
std::vector<std::vector<float>> head_logits(NativeHead& h, const std::vector<std::vector<float>>& inputs) {
  // Reuses one input and one output buffer for the launches. Each result is copied out before the
  // next input overwrites the buffer.
  float* x = nullptr;
  float* y = nullptr;
  cudaStream_t stream = nullptr;
  // The head refuses a null stream, so one is created even for these single launches.
  EXPECT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&x, h.n_embd * 4), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&y, static_cast<size_t>(h.n_vocab) * 4), cudaSuccess);
  std::vector<std::vector<float>> out;
  for (const auto& in : inputs) {
    cudaMemcpy(x, in.data(), in.size() * 4, cudaMemcpyHostToDevice);
    std::string error;
    EXPECT_TRUE(h.launch(x, y, stream, error)) << error;
    // The launch only queues work on the stream; without this wait the copy below could read
    // logits that are not finished.
    cudaStreamSynchronize(stream);
    std::vector<float> l(static_cast<size_t>(h.n_vocab));
    cudaMemcpy(l.data(), y, l.size() * 4, cudaMemcpyDeviceToHost);
    out.push_back(std::move(l));
  }
  cudaFree(x);
  cudaFree(y);
  cudaStreamDestroy(stream);
  return out;
}

// The reference logit of each row in double and its tolerance. The kernels quantize the input
// once: q8_1 blocks of 32 with d = amax / 127 kept as fp16 (error per value at most d / 2 plus
// 127 d 2^-11 for the fp16 d, under 0.57 d), or one int8 scale per row for W8A8 (under 0.51 s);
// the weights are exact, the integer sums exact, and the float combination adds a relative
// 1e-5 of the absolute sum.
struct Reference {
  // Both vectors are indexed by output row.
  std::vector<double> logit, tolerance;
};

// Computes each row's dot product in double and, beside it, how far the quantized input may move
// it. n_in must be a multiple of 32, because the inner loop reads whole blocks.
Reference reference_of(const std::vector<float>& w, int64_t n_in, int64_t rows, const std::vector<float>& x,
                       bool per_row_scale) {
  Reference r;
  double s = 0;
  for (float v : x) s = std::max(s, static_cast<double>(std::fabs(v)));
  // One step for the whole input, used by the per-row scale: a block of small values then has the
  // same error per value as the block with the largest.
  s /= 127;
  for (int64_t row = 0; row < rows; ++row) {
    double dot = 0, bound = 0, abs = 0;
    for (int64_t b = 0; b < n_in; b += 32) {
      double amax = 0, wsum = 0;
      for (int64_t i = b; i < b + 32; ++i) {
        const double wi = w[static_cast<size_t>(row * n_in + i)];
        dot += wi * x[static_cast<size_t>(i)];
        abs += std::fabs(wi * x[static_cast<size_t>(i)]);
        amax = std::max(amax, static_cast<double>(std::fabs(x[static_cast<size_t>(i)])));
        wsum += std::fabs(wi);
      }
      // The error per input value is weighted by the block's absolute weight sum. With amax = 1
      // and a weight sum of 2, a q8_1 block adds 2 * 0.57 / 127, about 0.009.
      bound += wsum * (per_row_scale ? 0.51 * s : 0.57 * amax / 127);
    }
    r.logit.push_back(dot);
    // The constant keeps the tolerance above zero when a row or the input is all zeros.
    r.tolerance.push_back(bound + 1e-5 * abs + 1e-6);
  }
  return r;
}

// Checks every logit within its tolerance and the argmax where the top two are further apart
// than their tolerances; answers how many inputs had such a gap.
int check_logits(const std::vector<float>& got, const Reference& ref, const char* what) {
  // Starts from rows 0 and 1, so at least two logits are needed.
  size_t best = 0, second = 1;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], ref.logit[i], ref.tolerance[i]) << what << " row " << i;
    // A new best hands its old place to second. For logits 3, 5, 4 the pair goes from (0, 1) to
    // best 1, second 0, and then row 2 replaces second, leaving a gap of 1.
    if (ref.logit[i] > ref.logit[best]) {
      second = best;
      best = i;
    } else if (i != best && (second == best || ref.logit[i] > ref.logit[second])) {
      second = i;
    }
  }
  // Closer than both tolerances together, the two rows may swap places without any error, so the
  // argmax is not judged and the input does not count as decided.
  if (ref.logit[best] - ref.logit[second] <= ref.tolerance[best] + ref.tolerance[second]) return 0;
  size_t got_best = 0;
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] > got[got_best]) got_best = i;
  EXPECT_EQ(got_best, best) << what;
  return 1;
}

class NativeHeadTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!model::find_adapter("qwen4exp")) model::register_adapter(std::make_unique<q4::Adapter>());
  }
  void TearDown() override { hostcuda::clear_faults(); }
  // The loads only plan their copies. This executes them and waits, and must come before
  // build_planes and any launch.
  static bool run(const core::LoadPlan& plan) {
    std::string error;
    const bool ok = pack::WeightLoader::create(2)->execute(plan, error);
    EXPECT_TRUE(ok) << error;
    return ok && cudaDeviceSynchronize() == cudaSuccess;
  }
  // Each call with its own sub writes to a separate directory, so the heads of different cases do
  // not overwrite one another.
  HeadFiles gguf_head(uint32_t type, int64_t n_in, int64_t rows, const std::string& sub = "head") {
    Qwen4expShard s;
    // The row length comes first in the shape, then the number of rows, which is the vocabulary.
    s.tensors = {{"output.weight", type, {static_cast<uint64_t>(n_in), static_cast<uint64_t>(rows)}}};
    HeadFiles f;
    std::filesystem::create_directories(dir_.path(sub));
    f.shards = write_qwen4exp_shards(dir_.path(sub), {s});
    return f;
  }
  // The decoded rows of the shard's head.
  static std::vector<float> decoded(const HeadFiles& f, int64_t n_in, int64_t rows) {
    pack::GgufFile g(f.shards[0]);
    const pack::GgufTensor* t = g.find_tensor("output.weight");
    const auto* fmt = kernels::cpu::block_format(static_cast<kernels::cpu::ggml_type>(t->type));
    std::vector<float> w(static_cast<size_t>(n_in * rows));
    // Rows follow each other without padding, so the whole table is decoded in one call and row r
    // starts at r * n_in.
    fmt->to_float(g.tensor_data(*t), w.data(), n_in * rows);
    return w;
  }
  TempTree dir_;
};

TEST_F(NativeHeadTest, GgufHeadsMatchTheReference) {
  const struct {
    const char* what;
    uint32_t type;
    int64_t n_in;
    bool panels, proxy;
  } cases[] = {
      {"Q8_0 panels", 8, 2048, true, false},     {"Q8_0 rows", 8, 1024, false, false},
      {"Q6_K proxy", 14, 2560, false, true},     {"Q6_K without proxy", 14, 2048, false, false},
      {"Q5_K", 13, 2048, false, false},          {"Q4_K", 12, 2048, false, false},
  };
  // A multiple of 16, since the proxy size below is counted in groups of 16 rows.
  const int64_t rows = 256;
  int decided = 0;
  for (const auto& c : cases) {
    // The position in the array gives the directory its name, head-0 to head-5.
    const HeadFiles files = gguf_head(c.type, c.n_in, rows, std::string("head-") + std::to_string(&c - cases));
    uint64_t vram = 0;
    std::string error;
    ASSERT_TRUE(NativeHead::vram_bytes(files, json_of("{}"), vram, error)) << error;
    // Computed from the CPU block table, not from the head: Q8_0 at width 2048 gives 2176 * 256 =
    // 557056 bytes.
    const uint64_t rows_bytes = kernels::cpu::block_row_bytes(static_cast<kernels::cpu::ggml_type>(c.type), c.n_in) * rows;
    // The proxy adds 256 / 16 * 12800 = 204800 bytes to the estimate. h.bytes, checked further
    // down, counts the weight rows alone.
    EXPECT_EQ(vram, rows_bytes + (c.proxy ? rows / 16 * 12800 : 0)) << c.what;
    NativeHead h;
    core::LoadPlan plan;
    ASSERT_TRUE(h.load(files, json_of("{}"), c.n_in, rows, plan, error)) << c.what << ": " << error;
    EXPECT_EQ(h.bytes, rows_bytes) << c.what;
    EXPECT_EQ(h.proxy != nullptr, c.proxy) << c.what;
    ASSERT_TRUE(run(plan));
    // The derived forms are built from rows already on the device, so the plan has to have run.
    // Whether Q8_0 uses panels shows only after this call.
    ASSERT_TRUE(h.build_planes(error)) << error;
    EXPECT_EQ(h.panels, c.panels ? 1 : 0) << c.what;
    // The proxy exists from the load on and must still be there after the build.
    EXPECT_EQ(h.proxy != nullptr, c.proxy) << c.what;
    const std::vector<float> w = decoded(files, c.n_in, rows);
    std::vector<std::vector<float>> inputs;
    // The three inputs are the same for cases of equal width, so their results can be compared
    // across weight types.
    for (uint32_t seed = 1; seed <= 3; ++seed) inputs.push_back(random_input(c.n_in, seed));
    const auto got = head_logits(h, inputs);
    for (size_t i = 0; i < inputs.size(); ++i)
      decided += check_logits(got[i], reference_of(w, c.n_in, rows, inputs[i], false), c.what);
    h.release();
    EXPECT_FALSE(h.loaded());
  }
  EXPECT_GT(decided, 0);  // some argmax was decided by a gap beyond the tolerance
}

// A "head_i8" section in a file of its own: the rows, then the scales at `scales_offset`.
struct Int8Head {
  // Codes lie row after row, with one scale per output row; a weight is its code times the scale
  // of its row.
  std::vector<int8_t> codes;
  std::vector<float> scales;
};

// Writes the rows and scales behind `lead` bytes and describes them in `section`. The recorded
// size is given separately, so a test can claim a section shorter than the bytes in the file.
Int8Head write_int8_head(const std::string& path, int64_t in, int64_t out, uint64_t scales_offset,
                         uint64_t lead, pack::PackSection& section, uint64_t section_size) {
  Int8Head h;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> c(-127, 127);
  std::uniform_real_distribution<float> s(0.001f, 0.01f);
  h.codes.resize(static_cast<size_t>(in * out));
  for (int8_t& v : h.codes) v = static_cast<int8_t>(c(rng));
  h.scales.resize(static_cast<size_t>(out));
  for (float& v : h.scales) v = s(rng);
  // The filler is nonzero, so reading at a wrong offset gives wrong values and not harmless zeros.
  // The 4096 bytes at the end keep a read slightly past the section inside the file.
  std::vector<uint8_t> bytes(lead + std::max<uint64_t>(section_size, scales_offset + 4 * out) + 4096, 0x5a);
  std::memcpy(bytes.data() + lead, h.codes.data(), h.codes.size());
  if (scales_offset + 4 * out <= bytes.size() - lead)
    std::memcpy(bytes.data() + lead + scales_offset, h.scales.data(), 4 * out);
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before it is read.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  section.path = path;
  section.offset = lead;
  section.recorded_size = section_size;
  return h;
}

std::string head_i8_meta(int64_t in, int64_t out, int64_t scales_offset) {
  return "{\"head_i8\":{\"in\":" + std::to_string(in) + ",\"out\":" + std::to_string(out) +
         ",\"scales_offset\":" + std::to_string(scales_offset) + "}}";
}

TEST_F(NativeHeadTest, W8a8HeadMatchesTheReference) {
  // The scales start 100 bytes after the rows, at 524388, so code that assumes they follow
  // directly would read filler.
  const int64_t in = 2048, out = 256, scales = in * out + 100;
  HeadFiles files;
  // The section begins 4096 bytes into its file, which checks that its offset is added to both
  // ranges.
  const Int8Head ih = write_int8_head(dir_.path("head.bin"), in, out, scales, 4096, files.head_i8, scales + 4 * out);
  const pack::JsonValue meta = json_of(head_i8_meta(in, out, scales));
  uint64_t vram = 0;
  std::string error;
  ASSERT_TRUE(NativeHead::vram_bytes(files, meta, vram, error)) << error;
  // The gap is not loaded: 524288 bytes of codes and 256 * 4 of scales make 525312.
  EXPECT_EQ(vram, static_cast<uint64_t>(in * out + out * 4));
  NativeHead h;
  core::LoadPlan plan;
  ASSERT_TRUE(h.load(files, meta, in, out, plan, error)) << error;
  // An int8 head uses its own pointer, and the one for GGUF rows stays null.
  EXPECT_EQ(h.weights, nullptr);
  ASSERT_NE(h.w8a8, nullptr);
  ASSERT_TRUE(run(plan));
  ASSERT_TRUE(h.build_planes(error)) << error;
  std::vector<float> w(static_cast<size_t>(in * out));
  for (int64_t r = 0; r < out; ++r)
    for (int64_t i = 0; i < in; ++i)
      w[static_cast<size_t>(r * in + i)] = static_cast<float>(ih.codes[static_cast<size_t>(r * in + i)]) * ih.scales[static_cast<size_t>(r)];
  // The scales landed where the head reads them.
  std::vector<float> landed(static_cast<size_t>(out));
  // On the device the scales directly follow the codes, unlike in the file.
  cudaMemcpy(landed.data(), static_cast<uint8_t*>(h.w8a8) + in * out, out * 4, cudaMemcpyDeviceToHost);
  EXPECT_EQ(landed, ih.scales);
  int decided = 0;
  std::vector<std::vector<float>> inputs;
  for (uint32_t seed = 4; seed <= 6; ++seed) inputs.push_back(random_input(in, seed));
  // An input leaning towards row 77: a winner well beyond the tolerance.
  std::vector<float> lean = random_input(in, 8);
  // A code of 127 adds 0.5, and the random part is halved, so values stay within -1 to 1. The
  // codes of row 77 multiply themselves in the dot product, which lifts that row above the rest.
  for (int64_t i = 0; i < in; ++i) lean[static_cast<size_t>(i)] = 0.5f * lean[static_cast<size_t>(i)] + ih.codes[static_cast<size_t>(77 * in + i)] / 254.0f;
  inputs.push_back(lean);
  const auto got = head_logits(h, inputs);
  // The last argument selects the single input scale, whose error bound differs from the per-block
  // one used for GGUF heads.
  for (size_t i = 0; i < inputs.size(); ++i) decided += check_logits(got[i], reference_of(w, in, out, inputs[i], true), "W8A8");
  EXPECT_GT(decided, 0);
  h.release();
}

TEST_F(NativeHeadTest, Int8SectionRangesAreCheckedBeforeAnyAllocation) {
  const int64_t in = 2048, out = 128;
  const uint64_t rows = in * out;
  const char* text = "native head: meta.head_i8 does not describe an int8 head of the canonical dimensions";
  // Each case breaks one condition. The two sizes ending in - 1 miss by a single byte, and
  // INT64_MAX - 8 plus 512 bytes of scales would overflow a signed sum, so the range check must
  // not wrap round.
  const struct {
    const char* what;
    std::string meta;
    uint64_t section_size;
  } cases[] = {
      {"out not whole 128 rows", head_i8_meta(in, 100, rows), rows + 4 * 100},
      {"out other than the vocabulary", head_i8_meta(in, 256, rows), rows + 4 * 128},
      {"no scales_offset", "{\"head_i8\":{\"in\":2048,\"out\":128}}", rows + 512},
      {"rows past the section", head_i8_meta(in, out, 0), rows - 1},
      {"scales past the section", head_i8_meta(in, out, rows), rows + 4 * out - 1},
      {"scales far past the section", head_i8_meta(in, out, rows * 4), rows + 4 * out},
      {"scales offset near 2^63", head_i8_meta(in, out, INT64_MAX - 8), rows + 4 * out},
  };
  for (const auto& c : cases) {
    HeadFiles files;
    TempTree here;
    // The bytes in the file are the same good head each time; only the metadata and the recorded
    // section size vary.
    write_int8_head(here.path("head.bin"), in, out, rows, 0, files.head_i8, c.section_size);
    NativeHead h;
    core::LoadPlan plan;
    std::string error;
    size_t free_before = 0, free_after = 0, total = 0;
    cudaMemGetInfo(&free_before, &total);
    EXPECT_FALSE(h.load(files, json_of(c.meta), in, out, plan, error)) << c.what;
    EXPECT_EQ(error, text) << c.what;
    cudaMemGetInfo(&free_after, &total);
    // The check has to come before the device allocation, and the empty plan shows that no copy
    // was queued either.
    EXPECT_EQ(free_after, free_before) << c.what;
    EXPECT_TRUE(plan.items().empty()) << c.what;
    EXPECT_FALSE(h.loaded()) << c.what;
  }
  // No section at all.
  HeadFiles none;
  NativeHead h;
  core::LoadPlan plan;
  std::string error;
  // The metadata is right here, but the default section has no bytes behind it, so the range check
  // refuses it with the same text.
  EXPECT_FALSE(h.load(none, json_of(head_i8_meta(in, out, rows)), in, out, plan, error));
  EXPECT_EQ(error, text);
  uint64_t bytes = 0;
  // Measuring takes its shape from the metadata alone, so a missing "out" gets a text of its own.
  EXPECT_FALSE(NativeHead::vram_bytes(none, json_of("{\"head_i8\":{\"in\":2048}}"), bytes, error));
  EXPECT_EQ(error, "native head: meta.head_i8 has no shape");
}

TEST_F(NativeHeadTest, Refusals) {
  std::string error;
  core::LoadPlan plan;
  NativeHead h;
  const pack::JsonValue none = json_of("{}");
  // Even a W8A8 head needs whole 256-value rows.
  EXPECT_FALSE(h.load({}, json_of(head_i8_meta(2688, 128, 2688 * 128)), 2688, 128, plan, error));
  // 2688 is 10.5 groups of 256. No files are given, so the dimensions are evidently checked before
  // anything is opened.
  EXPECT_EQ(error, "native head requires positive int32 dimensions and whole 256-value rows");
  EXPECT_FALSE(h.load({}, none, 2048, 0, plan, error));
  EXPECT_EQ(error, "native head requires positive int32 dimensions and whole 256-value rows");
  const char* canonical = "native head: expected a natively supported output.weight with the canonical head dimensions";
  const HeadFiles q8 = gguf_head(8, 2048, 64);
  // The shard holds 64 rows and the caller asks for 65: a mismatch in either direction is refused,
  // not cut to fit.
  EXPECT_FALSE(h.load(q8, none, 2048, 65, plan, error));
  EXPECT_EQ(error, canonical);
  {
    TempTree other;
    Qwen4expShard s;
    s.tensors = {{"output.weight", 0, {256, 8}}};  // F32
    HeadFiles f;
    f.shards = write_qwen4exp_shards(other.path(), {s});
    EXPECT_FALSE(h.load(f, none, 256, 8, plan, error));
    EXPECT_EQ(error, canonical);
    uint64_t bytes = 0;
    // The measuring call knows no canonical dimensions, so its text speaks of the type only.
    EXPECT_FALSE(NativeHead::vram_bytes(f, none, bytes, error));
    EXPECT_EQ(error, "native head: expected a natively supported output.weight");
  }
  EXPECT_TRUE(plan.items().empty());
  // The same object loads after all the refusals above, so none of them left it half set.
  ASSERT_TRUE(h.load(q8, none, 2048, 64, plan, error)) << error;
  EXPECT_FALSE(h.load(q8, none, 2048, 64, plan, error));
  EXPECT_EQ(error, "native head is already loaded");
  float* y = nullptr;
  cudaMalloc(&y, 64 * 4);
  // The weights count as loaded and both buffers are non-null, which leaves the null stream as the
  // reason for the refusal.
  EXPECT_FALSE(h.launch(y, y, nullptr, error));
  EXPECT_EQ(error, "native head requires loaded weights, device buffers and an explicit stream");
  cudaFree(y);
  h.release();
  // An unloaded head builds nothing and succeeds.
  EXPECT_TRUE(h.build_planes(error));
}

}  // namespace
}  // namespace trevik::test
