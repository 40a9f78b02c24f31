// The gemma4 loaded model: the weights a plan places and the loader copies, the rotary tables,
// the drafter's weights, what the teardown frees, and the load's refusals with their texts.
#include <cmath>
#include <functional>

#include "models/gemma4/adapter.h"
#include "pack/weight_loader.h"
#include "tests/models_gemma4/gemma4_fixture.h"

namespace trevik::test {
namespace {

using models::gemma4::Gemma4Model;

class Gemma4Load : public Gemma4Test {};

// Runs a plan by hand; the result's text.
std::string plan_only(Gemma4Model& m, const model::LoadRequest& r) {
  // The plan dies on return and no loader runs, so no weights are copied. An empty text means the
  // plan was accepted; m keeps what planning itself set up, such as the drafter, the context and
  // the rotary tables.
  core::LoadPlan plan;
  model::SessionList sessions;
  testing::internal::CaptureStderr();
  const model::Result res = m.plan(r, plan, sessions);
  testing::internal::GetCapturedStderr();
  // Planning must add no sessions, whether it accepts or refuses.
  EXPECT_TRUE(sessions.empty());
  return res.message;
}

TEST_F(Gemma4Load, WeightsReachTheCardAsThePackHoldsThem) {
  Gemma4Shape shape;
  const std::string path = write(gemma4_pack_spec(shape), "g.trevik");
  // Measured outside the block below, so that the model, the plan and the loader are all gone when
  // the figure is compared at the end.
  const size_t before = card_free();
  {
    Gemma4Model m;
    model::LoadRequest r = gemma4_request(path, 2048);
    // Drafts of three bring in the drafter, whose weights are checked below along with the
    // model's.
    r.spec = 3;
    core::LoadPlan plan;
    model::SessionList sessions;
    testing::internal::CaptureStderr();
    // Planning comes first and sets the addresses in m; the bytes behind them are the pack's only
    // after load_weights has run on the same plan.
    const model::Result planned = m.plan(r, plan, sessions);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(planned.code, 0) << planned.message << log;
    pack::WeightLoaderPtr loader = pack::WeightLoader::create(2);
    std::string error;
    ASSERT_TRUE(loader->make_copy_streams({-1}, error)) << error;
    testing::internal::CaptureStdout();  // the loader's report
    const bool loaded = pack::load_weights(*loader, plan, error);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded) << error;

    // Finds the tensor in the pack's table, reads its range straight from the file and compares it
    // with the bytes read back from the card. A failed ASSERT leaves only this lambda, so the
    // tensors after it are still checked.
    const auto same = [&](const std::string& tensor, const void* card) {
      SCOPED_TRACE(tensor);
      const pack::TensorInfo* t = m.pack.find_tensor(tensor);
      ASSERT_NE(t, nullptr);
      ASSERT_NE(card, nullptr);
      const std::vector<uint8_t> want = file_bytes(path, t->offset, t->bytes);
      EXPECT_EQ(device_bytes(card, t->bytes), want);
      EXPECT_NE(std::count(want.begin(), want.end(), 0), static_cast<long>(want.size()));  // not a hole
    };
    same("output.weight", m.head.weight);
    same("output.scale", m.head.scale);
    same("output_norm.weight", m.output_norm);
    same("blk.0.attn_v.weight", m.layers[0].attn_v.weight);
    same("blk.2.ffn_gate_inp.weight", m.layers[2].router);
    same("blk.3.attn_q.scale", m.layers[3].attn_q.scale);
    same("blk.3.ffn_down.weight", m.layers[3].ffn_down.weight);
    same("blk.3.layer_scalar", m.layers[3].layer_scalar);
    same("blk.1.pre_ffw_norm_2.weight", m.layers[1].pre_ffw_norm_2);
    // Checked with an ASSERT because the lines after it dereference the drafter.
    ASSERT_NE(m.drafter, nullptr);
    same("assistant.head.scale", m.drafter->head.scale);
    same("assistant.blk.0.ffn_down.weight", m.drafter->layers[0].ffn_down.weight);
    EXPECT_EQ(m.drafter->layers[0].main_layer, 2);  // the last sliding layer
    EXPECT_EQ(m.drafter->layers[0].geometry.heads, 2);
    EXPECT_EQ(m.drafter->mlp_width, 256u);
    // The global layer keeps one tensor for keys and values.
    EXPECT_EQ(m.layers[3].attn_v.weight, nullptr);
    // 64 of the 256 pairs in a global head of 512 are rotated; the table check below relies on the
    // same split.
    EXPECT_EQ(m.layers[3].geometry.rope_pairs, 64);
    // A layer points at the tables of its kind and has no copy of its own, so the pointers
    // themselves must be equal.
    EXPECT_EQ(m.layers[0].rope.fine, m.rope_sliding.fine);
    EXPECT_EQ(m.layers[3].rope.coarse, m.rope_global.coarse);
    EXPECT_EQ(m.layers[2].expert_gate_type, 46);
    EXPECT_TRUE(m.any_mxfp8);
    EXPECT_FALSE(m.mlp_nvfp4);
    EXPECT_EQ(m.mlp_width, 512u);

    // The embedding: page-locked RAM mapped into the card.
    const pack::TensorInfo* embd = m.pack.find_tensor("token_embd.weight");
    ASSERT_NE(embd, nullptr);
    // The embedding is compared through its host pointer, without a copy from the card.
    EXPECT_EQ(std::memcmp(m.embedding_host, file_bytes(path, embd->offset, embd->bytes).data(), embd->bytes), 0);
    void* mapped = nullptr;
    // Asking the runtime again for the card's view of the host block must give the address the
    // model stored.
    ASSERT_EQ(cudaHostGetDevicePointer(&mapped, m.embedding_host, 0), cudaSuccess);
    EXPECT_EQ(m.embedding_dev, mapped);
    cudaPointerAttributes attr{};
    ASSERT_EQ(cudaPointerGetAttributes(&attr, m.embedding_host), cudaSuccess);
    // Ordinary pageable memory would normally be reported as unregistered here, so this tells a
    // page-locked block from a plain one.
    EXPECT_EQ(attr.type, cudaMemoryTypeHost);

    // Every FP8 projection's bytes, the two heads included: the head, three sliding layers
    // (q 512, k and v 256, output, the MLP's three of 512), the global one (q 1024, k 512, no v)
    // and the drafter (its projections, head and one layer).
    const uint64_t sliding_layer = 512 * 256 + 2 * 256 * 256 + 256 * 512 + 3 * 512 * 256;
    const uint64_t global_layer = 1024 * 256 + 512 * 256 + 256 * 1024 + 3 * 512 * 256;
    const uint64_t drafter = 128 * 512 + 256 * 128 + 512 * 128 + (2 * 512 * 128 + 3 * 256 * 128);
    // In numbers: 131,072 for the head, three times 786,432, then 1,048,576 and 393,216, together
    // 3,932,160 at one byte a weight. Scales, norms, the embedding and the experts are not part of
    // the sum.
    const uint64_t fp8 = 512 * 256 + 3 * sliding_layer + global_layer + drafter;
    EXPECT_EQ(m.weight_bytes, fp8);

    // The rotary tables against angles in double precision: sliding layers rotate all 128
    // pairs at base 10^4, global ones 64 of 256 pairs at base 10^6.
    for (bool sliding : {true, false}) {
      SCOPED_TRACE(sliding);
      // D is the head's width and also the floats in a table row, as each of the D / 2 pairs
      // stores a cosine and then a sine. P is how many of those pairs rotate.
      const int D = sliding ? 256 : 512, P = sliding ? 128 : 64;
      const double base = sliding ? 1e4 : 1e6;
      const auto& tab = sliding ? m.rope_sliding : m.rope_global;
      // A fine row is one position and a coarse row is 256 of them, so 2,048 positions need 8
      // coarse rows. Position 1,000 splits into coarse row 3 and fine row 232.
      const int64_t coarse_rows = 8;  // 2048 positions
      const std::vector<uint8_t> fine = device_bytes(tab.fine, 256 * D * 4);
      const std::vector<uint8_t> coarse = device_bytes(tab.coarse, coarse_rows * D * 4);
      const auto* f = reinterpret_cast<const float*>(fine.data());
      const auto* c = reinterpret_cast<const float*>(coarse.data());
      for (int row : {0, 1, 77, 255})
        for (int i : {0, 1, P - 1, P, D / 2 - 1}) {
          // In the sliding table P equals D / 2, so pair P would already lie in the next row. In
          // the global table pair 64 exists and is the first unrotated one.
          if (i >= D / 2) continue;
          // The exponent divides by the full width D even where only P pairs rotate. Pairs from P
          // on get a frequency of 0, which stores cosine 1 and sine 0 and leaves the values as
          // they are.
          const double freq = i < P ? std::pow(base, -2.0 * i / D) : 0.0;
          // The angle and the cosine are computed in double and rounded to float once. Equality is
          // asked for, so a table built in float arithmetic could fail here.
          EXPECT_EQ(f[row * D + 2 * i], static_cast<float>(std::cos(row * freq))) << row << " " << i;
          EXPECT_EQ(f[row * D + 2 * i + 1], static_cast<float>(std::sin(row * freq))) << row << " " << i;
        }
      // Row 7 is the last of the eight, so the end of the coarse table is covered.
      for (int row : {1, 7})
        for (int i : {0, 5, P - 1}) {
          const double freq = std::pow(base, -2.0 * i / D);
          EXPECT_EQ(c[row * D + 2 * i], static_cast<float>(std::cos(256.0 * row * freq)));
          EXPECT_EQ(c[row * D + 2 * i + 1], static_cast<float>(std::sin(256.0 * row * freq)));
        }
    }
  }
  EXPECT_EQ(card_free(), before);  // the teardown freed every block
}

TEST_F(Gemma4Load, TheDrafterLoadsOnlyForDraftsOfTwoOrMore) {
  Gemma4Shape shape;
  // Only planning is tested here, so the contents of the weights do not matter.
  shape.random_weights = false;
  const std::string path = write(gemma4_pack_spec(shape), "g.trevik");
  for (int spec : {0, 1, 2}) {
    Gemma4Model m;
    model::LoadRequest r = gemma4_request(path);
    r.spec = spec;
    EXPECT_EQ(plan_only(m, r), "");
    // Spec 0 and 1 must leave the pointer null; 2 is the first value that brings the drafter in.
    EXPECT_EQ(m.drafter != nullptr, spec >= 2) << spec;
    EXPECT_EQ(m.max_context(), 2048);
  }
  // No global layer: the global tables come from layer 0's geometry; 0 means 8192.
  shape.sliding = {true, true};
  // The list holds one type for each layer, so it shrinks to two entries together with the sliding
  // flags.
  shape.expert_types = {40, 40};
  Gemma4Model m;
  EXPECT_EQ(plan_only(m, gemma4_request(write(gemma4_pack_spec(shape), "s.trevik"), 0)), "");
  EXPECT_EQ(m.max_context(), 8192);
  // The size is 256 rows of 256 floats. Planning alone has filled the table, as no loader has run
  // here.
  const std::vector<uint8_t> row = device_bytes(m.rope_global.fine, 256 * 256 * 4);
  // Index 256 + 2 * 127 + 1 = 511 is the sine of pair 127 in row 1, the last float of that row.
  const auto* f = reinterpret_cast<const float*>(row.data());
  // Layer 0's head of 256 with all its pairs rotated, at the global base.
  EXPECT_EQ(f[256 + 2 * 127 + 1], static_cast<float>(std::sin(std::pow(1e6, -2.0 * 127 / 256))));
}

// One refusal. shape changes the description before the pack is built, edit changes the built pack
// before it is written, and request changes the load request last.
struct LoadCase {
  const char* what;
  std::function<void(Gemma4Shape&)> shape;
  std::function<void(pg::PackSpec&)> edit;
  std::function<void(model::LoadRequest&)> request;
  // The whole text is compared; an empty string asks only for a refusal that begins with "gemma4:
  // ".
  std::string error;
};

TEST_F(Gemma4Load, RefusalsNameWhatIsWrong) {
  const auto none = [](Gemma4Shape&) {};
  const auto keep = [](pg::PackSpec&) {};
  const auto as_is = [](model::LoadRequest&) {};
  // These helpers return a closure that runs later, so it captures by value; a reference to the
  // helper's parameters would dangle by then.
  const auto retype = [](const char* name, uint32_t type) {
    return [name, type](pg::PackSpec& p) { gemma4_tensor(p, name)->type = type; };
  };
  const auto reshape = [](const char* name, std::vector<uint64_t> shape) {
    return [name, shape](pg::PackSpec& p) { gemma4_tensor(p, name)->shape = shape; };
  };
  // The text is made from a default shape and not from the case's own, so it suits only cases that
  // leave the shape alone.
  const auto layout = [](const std::function<std::string(const Gemma4Shape&)>& text) {
    return [text](pg::PackSpec& p) { gemma4_set_section(p, "experts.layout", text(Gemma4Shape{})); };
  };
  // Writes one line for each of the four layers: layer, gate type, up type, offset and blob size.
  // Only bad_layer gets the given types and the size changed by delta. With (3, 40, 40, 1), layer
  // 3 claims blobs one byte too long and the other lines stay right.
  const auto lines = [](const Gemma4Shape& s, int bad_layer, int gate, int up, int64_t delta) {
    std::string t = "# experts v7\n";
    uint64_t at = 0;
    for (int l = 0; l < 4; ++l) {
      const int type = s.expert_types[static_cast<size_t>(l)];
      const uint64_t blob = gemma4_expert_blob(s, type);
      t += std::to_string(l) + " " + std::to_string(l == bad_layer ? gate : type) + " " +
           std::to_string(l == bad_layer ? up : type) + " " + std::to_string(at) + " " +
           std::to_string(blob + (l == bad_layer ? delta : 0)) + "\n";
      // The offset moves on by 32 blobs of the true size, so a wrong size in one layer does not
      // shift the layers after it and the refusal can only be about that layer.
      at += 32 * blob;
    }
    return t;
  };
  // Each case breaks one thing in an otherwise valid pack or request, so that the expected text
  // can come from one check. A new case should keep to that, or an earlier check may answer first.
  const std::vector<LoadCase> cases = {
      {"no path", none, keep, [](model::LoadRequest& r) { r.files.clear(); }, "gemma4: no model path"},
      {"not a pack", none, keep, [](model::LoadRequest& r) { r.files = {"/nonexistent/g.trevik"}; }, ""},
      {"embedding F16", none, retype("token_embd.weight", 1), as_is,
       "gemma4: token_embd.weight is not BF16 [n_embd][n_vocab]"},
      {"head scale of one value", none,
       [](pg::PackSpec& p) { gemma4_tensor(p, "output.scale")->shape = {1}; }, as_is,
       "gemma4: output.scale is not F32 of the expected size"},
      {"head BF16", none, retype("output.weight", 30), as_is, "gemma4: output.weight is not F8_E4M3 [512][256]"},
      {"a missing query", none, [](pg::PackSpec& p) { gemma4_drop_tensor(p, "blk.1.attn_q.weight"); }, as_is,
       "gemma4: blk.1.attn_q.weight is missing"},
      {"the global value is needed when keys are not values", [](Gemma4Shape& s) { s.k_eq_v = false; },
       [](pg::PackSpec& p) { gemma4_drop_tensor(p, "blk.3.attn_v.weight"); }, as_is,
       "gemma4: blk.3.attn_v.weight is missing"},
      {"output projection transposed", none, reshape("blk.0.attn_output.weight", {256, 512}), as_is,
       "gemma4: blk.0.attn_output.weight is not F8_E4M3 [256][512]"},
      {"a norm of the wrong width", none, reshape("blk.2.attn_k_norm.weight", {128}), as_is,
       "gemma4: blk.2.attn_k_norm.weight is not F32 of the expected size"},
      {"a missing layer scalar", none, [](pg::PackSpec& p) { gemma4_drop_tensor(p, "blk.3.layer_scalar"); }, as_is,
       "gemma4: blk.3.layer_scalar is missing"},
      {"router of the wrong size", none, reshape("blk.0.ffn_gate_inp.weight", {256, 16}), as_is,
       "gemma4: blk.0.ffn_gate_inp.weight is not F32 of the expected size"},
      {"MLP narrower than its width", none,
       [](pg::PackSpec& p) { gemma4_set_key(p, "gemma4.feed_forward_length", pg::kv_u32(600)); }, as_is,
       "gemma4: the MLP's padded width is not a multiple of 128 at least its width"},
      {"no ffn_down", none, [](pg::PackSpec& p) { gemma4_drop_tensor(p, "blk.0.ffn_down.weight"); }, as_is,
       "gemma4: blk.0.ffn_down.weight is missing"},
      {"NVFP4 MLP down of swapped shape", [](Gemma4Shape& s) { s.mlp_nvfp4 = true; },
       reshape("blk.1.ffn_down.weight", {256, 512}), as_is,
       "gemma4: blk.1.ffn_down.weight is not NVFP4_PLANES [256][512]"},
      {"NVFP4 MLP of 384", [](Gemma4Shape& s) { s.mlp_nvfp4 = true; s.ff = 384; }, keep, as_is,
       "gemma4: an NVFP4 MLP whose widths are not multiples of 256"},
      {"experts of two types", none, layout([&](const Gemma4Shape& s) { return lines(s, 1, 40, 46, 0); }), as_is,
       "gemma4: experts of a type other than NVFP4 or MXFP8 at layer 1"},
      {"NVFP4 experts 192 wide", [](Gemma4Shape& s) { s.expert_ff = 192; }, keep, as_is,
       "gemma4: NVFP4 experts of widths the prompt products do not take (hidden size 256, expert width 192, layer 0)"},
      {"Q4_K experts", none, layout([&](const Gemma4Shape& s) { return lines(s, 0, 12, 12, 0); }), as_is,
       "gemma4: experts of a type other than NVFP4 or MXFP8 at layer 0"},
      {"blobs a byte long", none, layout([&](const Gemma4Shape& s) { return lines(s, 3, 40, 40, 1); }), as_is,
       "gemma4: experts.layout: the blobs of layer 3 are not the size of their type"},
      {"drafter reads a kind the model lacks",
       [](Gemma4Shape& s) {
         // All model layers slide while the drafter's layer wants a global one. The request asks
         // for drafts of four because the drafter is not loaded below two.
         s.sliding = {true, true, true, true};
         s.a_sliding = {false};
       },
       keep, [](model::LoadRequest& r) { r.spec = 4; },
       "gemma4: the drafter reads a kind of layer the model does not have"},
      {"drafter head missing", none, [](pg::PackSpec& p) { gemma4_drop_tensor(p, "assistant.head.weight"); },
       [](model::LoadRequest& r) { r.spec = 2; }, "gemma4: assistant.head.weight is missing"},
      {"vision", none, keep, [](model::LoadRequest& r) { r.vision = true; },
       "gemma4: vision: --vision needs the pack's vision/mmproj section"},
      {"vision without a budget", [](Gemma4Shape& s) { s.image_tokens = 0; },
       [](pg::PackSpec& p) { gemma4_set_section(p, "vision/mmproj", "GGUF"); },
       [](model::LoadRequest& r) { r.vision = true; }, "gemma4: vision: the pack names no soft-token budget for a picture"},
      {"vision with a projector of another kind", none,
       [](pg::PackSpec& p) { gemma4_set_section(p, "vision/mmproj", "GGUF"); },
       [](model::LoadRequest& r) { r.vision = true; }, ""},
      {"context 1000", none, keep, [](model::LoadRequest& r) { r.max_context = 1000; },
       "gemma4: --max-context 1000 is outside 1,024 .. 0"},
      {"context past the pack's", [](Gemma4Shape& s) { s.context = 4096; }, keep,
       [](model::LoadRequest& r) { r.max_context = 8192; }, "gemma4: --max-context 8192 is outside 1,024 .. 4096"},
  };
  // The counter gives each case its own file, r0.trevik, r1.trevik and so on.
  int n = 0;
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    Gemma4Shape s;
    s.random_weights = false;
    c.shape(s);
    pg::PackSpec spec = gemma4_pack_spec(s);
    c.edit(spec);
    // The written path is already in the request when the case's own change runs, so a case can
    // clear or replace it.
    model::LoadRequest r = gemma4_request(write(spec, "r" + std::to_string(n++) + ".trevik"));
    c.request(r);
    // A refusal may come after planning has already allocated on the card. The model is destroyed
    // in the inner block, and the free memory must then be back to this figure.
    const size_t before = card_free();
    {
      Gemma4Model m;
      const std::string error = plan_only(m, r);
      // rfind with a start of 0 can match only at the front, so it serves as a test for the
      // prefix.
      if (c.error.empty())
        EXPECT_EQ(error.rfind("gemma4: ", 0), 0u) << error;
      else
        EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(card_free(), before);
  }
}

class Gemma4NarrowCard : public Gemma4Test {
 protected:
  // The optin=1k part limits shared memory to the 1,024 bytes the refusal names; the rest is the
  // card of the other tests.
  const char* cards() const override { return "sm120:8g:optin=1k"; }
};

TEST_F(Gemma4NarrowCard, AWidthWhoseLastStepDoesNotFitSharedMemory) {
  Gemma4Shape s;
  s.random_weights = false;
  Gemma4Model m;
  // A width of 256 needs 2,048 bytes, twice this card's limit. The refusal comes from planning, so
  // an unsuitable card is found before any weights are copied.
  EXPECT_EQ(plan_only(m, gemma4_request(write(gemma4_pack_spec(s), "g.trevik"))),
            "gemma4: a width of 256 needs 2048 bytes of shared memory a block at the end of a feed-forward block, "
            "the card allows 1024");
}

TEST_F(Gemma4Load, TheAdapterMakesAGemma4Model) {
  // The adapter returns the base type, so the cast is what shows that the right model was made.
  const std::unique_ptr<model::LoadedModel> m = models::gemma4::Adapter().make_model();
  ASSERT_NE(dynamic_cast<Gemma4Model*>(m.get()), nullptr);
  // No plan has run yet, and the model already answers 8192, the same figure a requested context
  // of 0 leads to.
  EXPECT_EQ(m->max_context(), 8192);
}

}  // namespace
}  // namespace trevik::test
