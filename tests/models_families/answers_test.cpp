// Each family's registry answers: names, limits, serve defaults, tokenizer and chat markup.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "families_fixture.h"
#include "models/deepseek41/adapter.h"
#include "models/ernie55/adapter.h"
#include "models/gemma4/adapter.h"
#include "models/glm5next/adapter.h"
#include "models/hy4flash/adapter.h"
#include "models/inkling2/adapter.h"
#include "models/qwen35/adapter.h"
#include "models/qwen4exp/adapter.h"
#include "models/qwen4exp/options.h"
#include "program/grammar/grammar_matcher.h"
#include "program/grammar/grammar_request.h"
#include "program/grammar/markup.h"

namespace trevik::test {
namespace {

using model::CommonOptions;
using model::ModelAdapter;

// Holds the expected values of one family per row; a single test builds the adapter of each row
// and compares its answers with the row. The tests after it cover what a fixed row cannot: answers
// that change with the options, the pack's vocabulary, the shape name or the drafter files in a
// pack. The last two tests go a step further, turn a markup record into a tool grammar and try
// whole calls on it. That step installs the markup outside the test's own objects, so ToolGrammar
// puts a default record back when it ends.
struct Answers {
  // A factory rather than an adapter, so a test can build its own instance while the table stays
  // const. It also lets the two qwen35 families, which come from free functions, stand beside
  // those built through maker().
  std::function<std::unique_ptr<ModelAdapter>()> make;
  const char* name;
  // Compared as a pair with vocab_source(). The first part is the same key in all rows; the second
  // differs by family, except that qwen35 and qwen35moe share one.
  std::pair<std::string, std::string> vocab;
  // The test compares peer, split, tensor and peer_ada one at a time, so a failure names the limit
  // that is off.
  model::GpuModeLimits modes;
  int32_t max_slots;
  int32_t default_slots;  // with the default options
  bool eager;             // with the default options
  int32_t quality_window;
  const char* quality_flags;
  // The first entry must be what pretokenizer() returns. The test calls front() on this list,
  // which is undefined for an empty vector, so a row needs at least one name.
  std::vector<std::string> pretokenizers;
  // An empty list is an expectation too: the adapter must then name no tensors.
  std::vector<std::string> ple;
  // Whole vectors are compared, so the order counts as well as the texts.
  std::vector<std::string> stops;
  std::string turn_open;
  std::string think_open;
  std::string call_open;
  // This can differ from call_open. The qwen rows run on to the function tag, deepseek41 leaves
  // off the newline, and inkling2 has an empty word because it sets trigger_pattern, which
  // MarkupRecordsInFull checks.
  std::string trigger;
};

// Wraps a default-constructible adapter class in the one function type the tables store. The
// unique_ptr to A converts to one to ModelAdapter on return, so A must derive from it.
template <class A>
std::function<std::unique_ptr<ModelAdapter>()> maker() {
  return [] { return std::make_unique<A>(); };
}

// Kept as a string of its own because a hex escape takes in every hex digit after it. Written in
// one literal, the last escape followed by DSML or by "end" would swallow the D or the e; joining
// with + keeps the bytes apart.
const std::string kBar = "\xEF\xBD\x9C";  // U+FF5C

// The table is built on the first call and shared by reference afterwards.
const std::vector<Answers>& answers() {
  // Rows are filled by position in the field order of Answers. A field added in the middle needs a
  // value at the same place in every row, and one left off at the end is silently
  // value-initialized, so it would expect zero or an empty text.
  static const std::vector<Answers> table{
      {maker<models::qwen4exp::Adapter>(),
       "qwen4exp",
       {"tokenizer.ggml.tokens", "qwen"},
       {4, 8, 0, true},
       64,
       64,
       false,
       0,
       "--spec 5 --adapt-swaps 0 --peer-adapt-swaps 0 --resident-experts",
       {"qwen35", "qwen4"},
       {"per_layer_token_embd.weight"},
       {"<|endoftext|>", "<|im_end|>"},
       "<|im_start|>",
       "<think>",
       "<tool_call>\n",
       "<tool_call>\n<function="},
      {maker<models::deepseek41::Adapter>(),
       "deepseek41",
       {"tokenizer.ggml.tokens", "deepseek"},
       {5, 2, 0, true},
       64,
       64,
       false,
       1,
       "",
       {"joyai-llm"},
       {"per_layer_token_embd.weight"},
       {"<" + kBar + "end\xE2\x96\x81of\xE2\x96\x81sentence" + kBar + ">"},
       "<" + kBar + "User" + kBar + ">",
       "<think>",
       "<" + kBar + "DSML" + kBar + " calls>\n",
       "<" + kBar + "DSML" + kBar + " calls>"},
      {[] { return models::qwen35::make_qwen35_adapter(); },
       "qwen35",
       {"tokenizer.ggml.tokens", "qwen35"},
       {2, 8, 0, false},
       64,
       64,
       true,
       0,
       "",
       {"qwen35"},
       {},
       {"<|endoftext|>", "<|im_end|>"},
       "<|im_start|>",
       "<think>",
       "<tool_call>\n",
       "<tool_call>\n<function="},
      {[] { return models::qwen35::make_qwen35moe_adapter(); },
       "qwen35moe",
       {"tokenizer.ggml.tokens", "qwen35"},
       {2, 8, 0, false},
       64,
       64,
       true,
       0,
       "",
       {"qwen35"},
       {},
       {"<|endoftext|>", "<|im_end|>"},
       "<|im_start|>",
       "<think>",
       "<tool_call>\n",
       "<tool_call>\n<function="},
      {maker<models::hy4flash::Adapter>(),
       "hy4flash",
       {"tokenizer.ggml.tokens", "hy_v4"},
       {4, 2, 0, true},
       64,
       64,
       false,
       1,
       "",
       {"hy_v4"},
       {"per_layer_token_embd.weight"},
       {"<" + kBar + "hy_end:*" + kBar + ">"},
       "<" + kBar + "hy_start:*" + kBar + ">",
       "<think:opensource>",
       "<tool_calls:opensource>",
       "<tool_calls:opensource>"},
      {maker<models::inkling2::Adapter>(),
       "inkling2",
       {"tokenizer.ggml.tokens", "inkling2"},
       {2, 2, 0, false},
       64,
       64,
       true,
       1,
       "",
       {"inkling2"},
       {},
       {"<|content_model_end_sampling|>"},
       "<|message_user|>",
       "<|content_thinking|>",
       "<|message_model|>",
       ""},
      {maker<models::ernie55::Adapter>(),
       "ernie55",
       {"tokenizer.ggml.tokens", "ernie55"},
       {4, 2, 0, false},
       64,
       64,
       false,
       1,
       "",
       {"ernie55"},
       {},
       {"<|ernie:im_end|>", "<|ERNIE_MASK|>"},
       "<|ernie:im_start|>",
       "<ernie:think>",
       "<ernie:tool_call>\n",
       "<ernie:tool_call>"},
      {maker<models::gemma4::Adapter>(),
       "gemma4",
       {"tokenizer.ggml.tokens", "gemma4"},
       {0, 0, 0, false},
       64,
       1,
       true,
       1,
       "",
       {"gemma4"},
       {},
       {"<turn|>", "<eos>", "<|tool_response>"},
       "<|turn>",
       "<|channel>",
       "<|tool_call>",
       "<|tool_call>"},
      {maker<models::glm5next::Adapter>(),
       "glm5next",
       {"tokenizer.ggml.tokens", "glm5next"},
       {2, 0, 0, true},
       1,
       0,
       true,
       1,
       "",
       {"glm4"},
       {},
       {"<|endoftext|>", "<|user|>", "<|observation|>"},
       "<|assistant|>",
       "<think>",
       "<tool_call>",
       "<tool_call>"},
  };
  return table;
}

// Runs the whole table. Values that depend on options are asked with the adapter's untouched
// defaults; later tests change the options.
TEST(FamilyAnswers, EachFamilyAnswersItsOwn) {
  for (const Answers& a : answers()) {
    // The checks below share their line numbers across all rows, so the trace is what tells which
    // family failed.
    SCOPED_TRACE(a.name);
    const std::unique_ptr<ModelAdapter> adapter = a.make();
    // Compares the characters; EXPECT_EQ on two C strings would compare the pointers.
    EXPECT_STREQ(adapter->name(), a.name);
    EXPECT_EQ(adapter->vocab_source(), a.vocab);
    const model::GpuModeLimits modes = adapter->gpu_modes();
    EXPECT_EQ(modes.peer, a.modes.peer);
    EXPECT_EQ(modes.split, a.modes.split);
    EXPECT_EQ(modes.tensor, a.modes.tensor);
    EXPECT_EQ(modes.peer_ada, a.modes.peer_ada);
    EXPECT_EQ(adapter->max_slots(), a.max_slots);
    // The options come from the adapter because a family may return a type of its own: a later
    // case casts those of qwen4exp to models::qwen4exp::Options to set a field.
    const std::unique_ptr<CommonOptions> options = adapter->make_options();
    EXPECT_EQ(adapter->default_slots(*options), a.default_slots);
    EXPECT_EQ(adapter->eager_modules(*options), a.eager);
    EXPECT_EQ(adapter->quality_window(), a.quality_window);
    EXPECT_STREQ(adapter->quality_flags(), a.quality_flags);
    EXPECT_EQ(adapter->pretokenizers(), a.pretokenizers);
    // Ties the single answer to the list, so the preferred pretokenizer must stay in front when
    // names are added.
    EXPECT_EQ(adapter->pretokenizer(), a.pretokenizers.front());
    EXPECT_EQ(adapter->ple_tensors(), a.ple);
    const model::ChatTemplate chat = adapter->special_tokens();
    EXPECT_EQ(chat.stops, a.stops);
    EXPECT_EQ(chat.turn_open, a.turn_open);
    EXPECT_EQ(adapter->reasoning_syntax().think_open, a.think_open);
    // An arbitrary template text must give the same tags as the call without a template, here and
    // for the tool syntax below.
    EXPECT_EQ(adapter->reasoning_syntax_for("any template").think_open, a.think_open);
    const model::ToolCallSyntax tools = adapter->tool_syntax();
    EXPECT_EQ(tools.call_open, a.call_open);
    EXPECT_EQ(tools.trigger_word, a.trigger);
    EXPECT_EQ(adapter->tool_syntax_for("any template").call_open, a.call_open);
    // A vocabulary without tagged tokens changes nothing.
    EXPECT_EQ(adapter->tool_syntax_for("any template", "{\"a\": 1}").call_open, a.call_open);
    // An empty vocabulary is no error either. For hy4flash it leads to the opensource suffix,
    // which is why its row holds that suffix.
    EXPECT_EQ(adapter->reasoning_syntax_for("any template", "").think_open, a.think_open);
  }
}

// hy4flash takes its tags' suffix from the pack's vocabulary.
TEST(FamilyAnswers, Hy4flashMarkupFollowsTheVocabulary) {
  // Checks through the adapter that one suffix reaches the opening, closing and joined tags alike.
  // The rules for picking it are checked on markup_variant further down.
  const std::unique_ptr<ModelAdapter> adapter = std::make_unique<models::hy4flash::Adapter>();
  // Two suffixes compete here: the think token carries a and the tool_calls token carries v2. The
  // latter wins although it comes second, so even the closing think tag must end in v2.
  const std::string v2 = R"({"<think:a>": 3, "<tool_calls:v2>": 4})";
  EXPECT_EQ(adapter->tool_syntax_for("t", v2).call_open, "<tool_calls:v2>");
  // One text closes the key and opens the value, so the suffix has to appear in it twice.
  EXPECT_EQ(adapter->tool_syntax_for("t", v2).param_name_close_text, "</arg_key:v2><arg_value:v2>");
  EXPECT_EQ(adapter->reasoning_syntax_for("t", v2).think_close, "</think:v2>");
  // Without a tool_calls token the think token's suffix decides, ahead of the one on the hy_end
  // token: a is expected, not b.
  const std::string think = "{\"<think:a>\": 3, \"<\xEF\xBD\x9Chy_end:b\xEF\xBD\x9C>\": 4}";
  EXPECT_EQ(adapter->reasoning_syntax_for("t", think).think_open, "<think:a>");
  EXPECT_EQ(adapter->tool_syntax_for("t", "").call_open, "<tool_calls:opensource>");
  // Text that does not parse as JSON gives the default suffix instead of an error.
  EXPECT_EQ(adapter->tool_syntax_for("t", "not json").trigger_word, "<tool_calls:opensource>");
}

// The serve defaults that follow the options.
TEST(FamilyAnswers, SlotsAndModuleLoadingFollowTheOptions) {
  // One change to a family's default options and the two answers expected after it.
  struct Case {
    const char* what;
    std::function<std::unique_ptr<ModelAdapter>()> make;
    // Takes the common type; a case that needs a family's own field casts down inside. The cast is
    // to a reference, so a wrong type throws std::bad_cast.
    std::function<void(CommonOptions&)> change;
    int32_t slots;
    bool eager;
  };
  // Several cases sit on an edge. A context of 4096 gives qwen4exp one slot and 4097 gives it 64.
  // A blank gpu mode leaves inkling2 at its defaults of 64 and eager, while "split" turns eager
  // loading off. Blanks around "split" do not hide it: qwen4exp drops from 64 slots to 1. Serving
  // lifts gemma4 from 1 slot to 64 but leaves glm5next at 0.
  const Case cases[] = {
      {"inkling2 without the KV pool", maker<models::inkling2::Adapter>(),
       [](CommonOptions& o) { o.kv_pool = false; }, 1, true},
      {"inkling2 with a blank gpu mode", maker<models::inkling2::Adapter>(),
       [](CommonOptions& o) { o.gpu_mode = " \t"; }, 64, true},
      {"inkling2 in split mode", maker<models::inkling2::Adapter>(),
       [](CommonOptions& o) { o.gpu_mode = "split"; }, 64, false},
      {"gemma4 serving", maker<models::gemma4::Adapter>(), [](CommonOptions& o) { o.serve = true; }, 64,
       true},
      {"qwen4exp split with blanks", maker<models::qwen4exp::Adapter>(),
       [](CommonOptions& o) { o.gpu_mode = " split\t"; }, 1, false},
      {"qwen4exp with resident KV cells", maker<models::qwen4exp::Adapter>(),
       [](CommonOptions& o) { o.kv_resident = 100; }, 1, false},
      {"qwen4exp with elastic VRAM", maker<models::qwen4exp::Adapter>(),
       [](CommonOptions& o) { dynamic_cast<models::qwen4exp::Options&>(o).vram_elastic = true; }, 1, false},
      {"qwen4exp at a 4096 context", maker<models::qwen4exp::Adapter>(),
       [](CommonOptions& o) { o.max_context = 4096; }, 1, false},
      {"qwen4exp at a 4097 context", maker<models::qwen4exp::Adapter>(),
       [](CommonOptions& o) { o.max_context = 4097; }, 64, false},
      {"ernie55 serving", maker<models::ernie55::Adapter>(), [](CommonOptions& o) { o.serve = true; }, 64,
       false},
      {"glm5next serving", maker<models::glm5next::Adapter>(), [](CommonOptions& o) { o.serve = true; }, 0,
       true},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<ModelAdapter> adapter = c.make();
    // Each case starts from new defaults, so a change cannot carry over into the next case.
    std::unique_ptr<CommonOptions> options = adapter->make_options();
    c.change(*options);
    EXPECT_EQ(adapter->default_slots(*options), c.slots) << c.what;
    EXPECT_EQ(adapter->eager_modules(*options), c.eager) << c.what;
  }
}

// A shape name the family knows gives its profile file names, and an unknown one gives an empty
// list rather than an error.
TEST(FamilyAnswers, ProfilesOnlyForTheFamilysKnownShape) {
  // One shape can have several profiles. Their order is part of the answer, since the vectors are
  // compared whole.
  EXPECT_EQ(models::deepseek41::Adapter().profile_files("deepseek41-40x384"),
            (std::vector<std::string>{"deepseek41-40x384.prof", "deepseek41-40x384-dspark.prof"}));
  EXPECT_EQ(models::deepseek41::Adapter().profile_files("deepseek41-61x384"), std::vector<std::string>{});
  EXPECT_EQ(models::hy4flash::Adapter().profile_files("hy4flash-42x512"),
            std::vector<std::string>{"hy4flash-42x512.prof"});
  EXPECT_EQ(models::ernie55::Adapter().profile_files("ernie55-43x512"),
            std::vector<std::string>{"ernie55-43x512.prof"});
  // This name is the known one with its last digit cut off, so a match on a prefix would wrongly
  // find the profile. The whole name has to match.
  EXPECT_EQ(models::ernie55::Adapter().profile_files("ernie55-43x51"), std::vector<std::string>{});
  EXPECT_EQ(models::gemma4::Adapter().profile_files("gemma4-30x128"),
            std::vector<std::string>{"gemma4-30x128.prof"});
  EXPECT_EQ(models::gemma4::Adapter().profile_files("gemma4-30x64"), std::vector<std::string>{});
  // For this family, as for qwen4exp below, the list is empty for the shape asked.
  EXPECT_EQ(models::glm5next::Adapter().profile_files("glm5next-48x256"), std::vector<std::string>{});
  EXPECT_EQ(models::qwen4exp::Adapter().profile_files("qwen4exp-40x256"), std::vector<std::string>{});
}

// The drafted tokens a window of the base rule, and qwen4exp's rule on its pack's drafter.
TEST(FamilyAnswers, DraftLength) {
  // The packs differ only in their extra entries, so a difference in the drafted length can come
  // only from those or from the options.
  PackFolder folder;
  const std::string none = folder.write({{"general.architecture", pg::kv_string("qwen4exp")}}, "none.trevik");
  // Has the dense and expert entries but no mtp/dense.index, and so must count as a pack without a
  // drafter.
  const std::string mtp_two = folder.write({{"general.architecture", pg::kv_string("qwen4exp")}},
                                           "two.trevik", {{"mtp/dense", "x"}, {"mtp/experts", "x"}});
  const std::string mtp = folder.write({{"general.architecture", pg::kv_string("qwen4exp")}}, "mtp.trevik",
                                       {{"mtp/dense", "x"}, {"mtp/dense.index", "x"}, {"mtp/experts", "x"}});
  // The dflash2 entry is enough by itself; it needs none of the mtp entries.
  const std::string dflash =
      folder.write({{"general.architecture", pg::kv_string("qwen4exp")}}, "df.trevik", {{"dflash2", "x"}});
  struct Case {
    std::string model;
    // Tells a length the user gave from the default. On the mtp pack, not given with spec 0 yields
    // 8 from the drafter, while given with spec 1 yields 0.
    bool given;
    int32_t spec;
    int32_t want;
  };
  // With nothing given, a full mtp set or dflash2 yields 8; an empty path, a missing file, a pack
  // without a drafter or one with an incomplete mtp set yields 0. A given length replaces the
  // pack's: 5 stays 5, and 1 becomes 0.
  const Case cases[] = {
      {"", false, 0, 0},  {none, false, 0, 0},   {mtp_two, false, 0, 0},
      {mtp, false, 0, 8}, {dflash, false, 0, 8}, {folder.path("missing.trevik"), false, 0, 0},
      {mtp, true, 1, 0},  {mtp, true, 5, 5},     {none, true, 0, 0}};
  models::qwen4exp::Adapter adapter;
  for (const Case& c : cases) {
    // Built anew for each case, so no field is left over from the one before.
    models::qwen4exp::Options o;
    o.model = c.model;
    o.spec_given = c.given;
    o.spec = c.spec;
    EXPECT_EQ(adapter.spec_length(o), c.want) << c.model << " " << c.spec;
  }
  model::CommonOptions o;
  // The base rule passes a length through but turns 1 into 0. Only the first element names
  // std::pair; the list's type is deduced from it and the braces after it convert, so it has to
  // keep the name.
  for (auto [spec, want] : {std::pair{1, 0}, {2, 2}, {5, 5}}) {
    o.spec = spec;
    EXPECT_EQ(models::ernie55::Adapter().spec_length(o), want);
  }
}

// Pins the markup fields the table leaves out. A changed character here would change the text that
// calls are written in and recognized by.
TEST(FamilyAnswers, MarkupRecordsInFull) {
  const model::ToolCallSyntax ink = models::inkling2::Adapter().tool_syntax();
  EXPECT_EQ(ink.call_close, "<|end_message|>");
  // This opens a JSON object that function_close ends with a single brace, so the two must change
  // together. The name placeholder stays in the record as literal text.
  EXPECT_EQ(ink.name_close, "<|content_invoke_tool_json|>{\"name\":{name},\"args\":");
  EXPECT_EQ(ink.function_close, "}");
  // A pattern is needed because the call opener is also this family's message_start. A call has
  // some character other than an opening angle bracket right after it, while the thinking and
  // answer tags start with that bracket and so do not match.
  EXPECT_EQ(ink.trigger_pattern, "<\\|message_model\\|>[^<]");
  // The flags are joined in one check, so a failure here does not tell which of them is wrong.
  EXPECT_TRUE(ink.json_arguments && ink.sorted_parameters && !ink.calls_in_one_block);
  const model::ReasoningTags tags = models::inkling2::Adapter().reasoning_syntax();
  EXPECT_EQ(tags.think_close, "<|end_message|>");
  EXPECT_EQ(tags.message_start, "<|message_model|>");
  EXPECT_EQ(tags.answer_start, "<|content_text|>");

  const model::ToolCallSyntax gemma = models::gemma4::Adapter().tool_syntax();
  // The two lists pair up by position. Text and JSON arguments part ways after the name: a text
  // value gets a quote token on both sides, a JSON value only the colon. Empty entries are meant,
  // as nothing is written in those places.
  EXPECT_EQ(
      (std::vector<std::string>{gemma.name_open, gemma.name_close, gemma.function_close, gemma.param_open,
                                gemma.param_name_close_text, gemma.param_name_close_json, gemma.param_close,
                                gemma.param_close_text, gemma.param_separator, gemma.text_end}),
      (std::vector<std::string>{"call:", "{", "}", "", ":<|\"|>", ":", "", "<|\"|>", ",", "<|\"|>"}));
  EXPECT_TRUE(gemma.sorted_parameters && !gemma.json_arguments && !gemma.calls_in_one_block);

  const model::ToolCallSyntax glm = models::glm5next::Adapter().tool_syntax();
  // The key's opener is in param_open and not in the separator, which is empty, so each argument
  // brings its own. The grammar test for glm5next relies on this split.
  EXPECT_EQ((std::vector<std::string>{glm.call_close, glm.name_open, glm.name_close, glm.param_open,
                                      glm.param_name_close_text, glm.param_close, glm.param_separator,
                                      glm.text_end}),
            (std::vector<std::string>{"</tool_call>", "", "", "<arg_key>", "</arg_key><arg_value>",
                                      "</arg_value>", "", "</arg_value>"}));

  const model::ToolCallSyntax ernie = models::ernie55::Adapter().tool_syntax();
  EXPECT_EQ(ernie.name_open, "<invoke name=\"");
  EXPECT_EQ(ernie.param_close, "</parameter>");
  EXPECT_TRUE(ernie.calls_in_one_block && ernie.sorted_parameters && !ernie.json_arguments);

  const std::string tag = kBar + "DSML" + kBar;
  const model::ToolCallSyntax ds = models::deepseek41::Adapter().tool_syntax();
  // The string attribute is the only difference between this text and the next, and it marks
  // whether the value is raw text or JSON.
  EXPECT_EQ(ds.param_name_close_text, "\" string=\"true\">");
  EXPECT_EQ(ds.param_name_close_json, "\" string=\"false\">");
  EXPECT_EQ(ds.param_close, "</" + tag + " parameter>\n");
  // The same closer as param_close but without its newline, so the end of a text is found by the
  // tag alone.
  EXPECT_EQ(ds.text_end, "</" + tag + " parameter>");
  // Two bars of three bytes and the four letters make 10. Another size would mean that an escape
  // had taken in a letter.
  EXPECT_EQ(std::string(tag).size(), 10u);

  const model::ToolCallSyntax qwen = models::qwen4exp::Adapter().tool_syntax();
  EXPECT_EQ(qwen.param_name_close_json, ">\n");
  // The newlines on both sides belong to the closer, so they are not part of the argument's value.
  EXPECT_EQ(qwen.param_close, "\n</parameter>\n");
  EXPECT_EQ(qwen.text_end, "</parameter>");

  const model::ChatTemplate ernie_chat = models::ernie55::Adapter().special_tokens();
  EXPECT_EQ(ernie_chat.assistant, "assistant");
  // An empty text is this family's answer for the image token; deepseek41 below names one.
  EXPECT_EQ(ernie_chat.image_pad, "");
  EXPECT_EQ(models::gemma4::Adapter().special_tokens().assistant, "model");
  EXPECT_EQ(models::deepseek41::Adapter().special_tokens().image_pad,
            "<" + kBar + "deepseek_image" + kBar + ">");
}

// hy4flash's tags carry the suffix its vocabulary names.
TEST(FamilyAnswers, Hy4flashVariantSuffix) {
  using models::hy4flash::markup_variant;
  // The hy_end token with suffix b, spliced into the raw strings below because they do not process
  // escapes.
  const std::string end = "<" + kBar + "hy_end:b" + kBar + ">";
  struct Case {
    std::string vocab;
    std::string want;
  };
  // The order of rank is tool_calls, then think, then hy_end, wherever they stand in the object.
  // An empty suffix, an array or an empty text gives the default, and so does an object with a
  // negative id, even when a usable tag follows. The sixth case shows that blanks are allowed and
  // that a JSON escape in a key is decoded before the tag is looked for.
  const Case cases[] = {
      {R"({"<think:other>": 1, "<tool_calls:v2>": 2})", ":v2"},
      {R"({"<think:a>": 1, ")" + end + R"(": 2})", ":a"},
      {R"({")" + end + R"(": 2})", ":b"},
      {R"({"<tool_calls:>": 1, "<think:>": 2})", ":opensource"},
      {R"({"a": -1, "<tool_calls:v3>": 2})", ":opensource"},
      {R"( {"\u003ctool_calls:v4>" : 7})", ":v4"},
      {"[]", ":opensource"},
      {"", ":opensource"},
  };
  for (const Case& c : cases) EXPECT_EQ(markup_variant(c.vocab), c.want) << c.vocab;
  // The suffix goes in with its colon, the form in which markup_variant returns it.
  const model::ToolCallSyntax s = models::hy4flash::tool_syntax_with(":v2");
  EXPECT_EQ(s.param_name_close_text, "</arg_key:v2><arg_value:v2>");
  EXPECT_EQ(s.text_end, "</arg_value:v2>");
  EXPECT_TRUE(s.calls_in_one_block);
  EXPECT_EQ(models::hy4flash::reasoning_tags_with(":v2").think_close, "</think:v2>");
}

// The tool grammar of a markup over a tools list, installed for the test's length.
struct ToolGrammar {
  // Shared by both steps of the constructor; the tests print it when ok is false.
  std::string error;
  // Filled by the parse. accepts() reads its grammar, so it is of use only when ok is true.
  program::grammar::GrammarSpec spec;
  bool ok = false;
  // The markup has to be installed before the parse, because the request carries the tools list
  // but not the tags. If the install fails, the parse is skipped and error keeps the first reason.
  ToolGrammar(const model::ToolCallSyntax& markup, const std::string& tools) {
    ok = program::grammar::set_tool_call_syntax(markup, error) &&
         program::grammar::parse_grammar_request("{\"kind\":\"tools\",\"tools\":" + tools + "}", spec, error);
  }
  // Installs a default-constructed record so that this markup does not reach later tests. Only one
  // of these objects should live at a time, since a second would replace the markup of the first.
  // The error text is dropped, as a destructor has no one to report it to.
  ~ToolGrammar() {
    std::string ignored;
    program::grammar::set_tool_call_syntax(model::ToolCallSyntax{}, ignored);
  }
  // Starts a new state for every text, so calls do not affect each other. Taking all the bytes is
  // not enough: can_end() also refuses a text that stops in the middle of a call.
  bool accepts(const std::string& text) const {
    program::grammar::GrammarState st(spec.grammar, program::grammar::GrammarTriggers{});
    return st.accept_bytes(text, -1) && st.can_end();
  }
};

// The glm5next markup in the tool grammar: calls of no, one and two arguments, each argument a
// key and a value of its own.
TEST(FamilyMarkup, Glm5nextToolCallsOfZeroOneAndTwoArguments) {
  // The tool ping has no properties, and find has a required string a and an optional integer b,
  // which together allow calls of zero, one and two arguments.
  const std::string tools =
      "[{\"type\":\"function\",\"function\":{\"name\":\"ping\",\"parameters\":{\"type\":\"object\","
      "\"properties\":{}}}},{\"type\":\"function\",\"function\":{\"name\":\"find\",\"parameters\":{"
      "\"type\":\"object\",\"properties\":{\"a\":{\"type\":\"string\"},\"b\":{\"type\":\"integer\"}},"
      "\"required\":[\"a\"]}}}]";
  ToolGrammar grammar(models::glm5next::Adapter().tool_syntax(), tools);
  // Stops the test here, because accepts() needs a parsed grammar.
  ASSERT_TRUE(grammar.ok) << grammar.error;
  const auto accepts = [&](const std::string& text) { return grammar.accepts(text); };
  // Both name_open and name_close are empty for this family, so the name stands directly between
  // the call's tags.
  EXPECT_TRUE(accepts("<tool_call>ping</tool_call>"));
  EXPECT_TRUE(accepts("<tool_call>find<arg_key>a</arg_key><arg_value>x</arg_value></tool_call>"));
  EXPECT_TRUE(accepts("<tool_call>find<arg_key>a</arg_key><arg_value>x</arg_value><arg_key>b</arg_key>"
                      "<arg_value>3</arg_value></tool_call>"));
  // The old closer's forms: a key opener after the name of a call without arguments, a second
  // key without its opener.
  EXPECT_FALSE(accepts("<tool_call>ping<arg_key></tool_call>"));
  // Differs from the accepted call above only in the missing opener before the second key.
  EXPECT_FALSE(accepts("<tool_call>find<arg_key>a</arg_key><arg_value>x</arg_value>b</arg_key>"
                       "<arg_value>3</arg_value></tool_call>"));
}

// The shared tagged markup (qwen35, qwen35moe, qwen4exp): a string argument as raw text up to
// the end text, an integer as JSON, both on their own lines; the call's opener is the trigger.
TEST(FamilyMarkup, TheTaggedMarkupTakesTextAndJsonArguments) {
  const model::ToolCallSyntax tagged = models::qwen35::make_qwen35_adapter()->tool_syntax();
  EXPECT_EQ((std::vector<std::string>{tagged.param_name_close_text, tagged.param_name_close_json, tagged.param_close,
                                      tagged.text_end, tagged.trigger_word}),
            (std::vector<std::string>{">\n", ">\n", "\n</parameter>\n", "</parameter>", "<tool_call>\n<function="}));
  // The same tags come from a different adapter, so the grammar built from the first one below
  // covers this markup as well.
  const model::ToolCallSyntax q4 = models::qwen4exp::Adapter().tool_syntax();
  EXPECT_EQ((std::vector<std::string>{q4.param_name_close_json, q4.param_close, q4.text_end, q4.trigger_word}),
            (std::vector<std::string>{">\n", "\n</parameter>\n", "</parameter>", "<tool_call>\n<function="}));
  const std::string tools =
      "[{\"type\":\"function\",\"function\":{\"name\":\"find\",\"parameters\":{\"type\":\"object\","
      "\"properties\":{\"a\":{\"type\":\"string\"},\"b\":{\"type\":\"integer\"}},\"required\":[\"a\"]}}}]";
  ToolGrammar grammar(tagged, tools);
  ASSERT_TRUE(grammar.ok) << grammar.error;
  const auto accepts = [&](const std::string& text) { return grammar.accepts(text); };
  // The line breaks around Paris belong to the tags: one ends param_name_close_text and the other
  // begins param_close.
  EXPECT_TRUE(accepts("<tool_call>\n<function=find>\n<parameter=a>\nParis\n</parameter>\n</function>\n</tool_call>"));
  // The second argument is an integer, so its value is read as JSON, though its tags look the same
  // as those of a text.
  EXPECT_TRUE(accepts("<tool_call>\n<function=find>\n<parameter=a>\nx\n</parameter>\n<parameter=b>\n3\n"
                      "</parameter>\n</function>\n</tool_call>"));
  // A text argument cannot hold the end text.
  EXPECT_FALSE(accepts("<tool_call>\n<function=find>\n<parameter=a>\nx</parameter>y\n</parameter>\n</function>\n"
                       "</tool_call>"));
}

}  // namespace
}  // namespace trevik::test
