/*
 * Connects the qwen4exp family to the generic start. The pack check and the facts both rest on
 * read_geometry, while the option methods create and fill the family's own Options. The run casts
 * back to that type and hands over to run_engine, with the stage list if the adapter was given
 * one. Draft length and slot count are defaults worked out from the pack and the options.
 */
#include "models/qwen4exp/adapter.h"

#include "model/loaded_model.h"
#include "models/qwen4exp/geometry.h"
#include "models/qwen4exp/options.h"
#include "models/qwen4exp/run_engine.h"
#include "models/qwen4exp/start_checks.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp {

namespace {

constexpr int32_t kDraftLength = 8;  // drafted tokens a window when the pack has a drafter

}  // namespace

// An empty string accepts the pack. The keys are tested first so that a missing one is named;
// read_geometry then has the last word.
std::string Adapter::check(const model::GgufFile& gguf) const {
  std::string error = model::family::check_pack(gguf, {"qwen4exp"}, "'qwen4exp'", "", {});
  if (!error.empty()) return error;
  for (const char* key : {"qwen4exp.block_count", "qwen4exp.embedding_length",
                          "qwen4exp.attention.head_count", "qwen4exp.attention.head_count_kv"})
    if (gguf.find(key) == nullptr) return std::string("missing ") + key;
  ModelGeometry geometry;
  return read_geometry(gguf, geometry);
}

std::unique_ptr<model::LoadedModel> Adapter::make_model() const {
  return nullptr;
}

// The message of read_geometry is not passed on, so the facts mean something only for a pack that
// check accepts.
model::ModelFacts Adapter::model_info(const model::GgufFile& gguf) const {
  ModelGeometry g;
  read_geometry(gguf, g);
  model::ModelFacts facts;
  facts.arch = "qwen4exp";
  facts.layers = g.layers;
  facts.hidden = g.hidden;
  facts.vocab = kVocabRows;
  facts.experts = g.experts;
  facts.experts_per_token = g.experts == 0 ? 0 : g.experts_used;
  return facts;
}

model::ExitStatus Adapter::run(model::CommonOptions& options, std::vector<core::GpuCard>& cards) const {
  auto* own = dynamic_cast<Options*>(&options);
  if (own == nullptr) return {fail("qwen4exp: the options are not the family's own"), true};
  return {stages_ != nullptr ? run_engine(*own, cards, *stages_) : run_engine(*own, cards), true};
}

int32_t Adapter::spec_length(const model::CommonOptions& o) const {
  // A given value wins without a look at the pack: 1 becomes 0, 5 stays 5.
  if (o.spec_given) return o.spec < 2 ? 0 : o.spec;
  const model::family::PackLook pack = model::family::look_at_pack(o.model, false);
  const bool dflash2 = model::family::has_section(pack, "dflash2");
  // The MTP drafter counts only with all three sections present; dflash2 is enough alone.
  const bool mtp = model::family::has_section(pack, "mtp/dense") &&
                   model::family::has_section(pack, "mtp/dense.index") &&
                   model::family::has_section(pack, "mtp/experts");
  return dflash2 || mtp ? kDraftLength : 0;
}

int32_t Adapter::default_slots(const model::CommonOptions& o) const {
  const auto* own = dynamic_cast<const Options*>(&o);
  // Any one of these conditions means a single slot. A context of 4096 gives 1 and 4097 gives 64,
  // if nothing else applies.
  if (model::family::trim_blanks(o.gpu_mode) == "split" || o.kv_resident != 0 || (own && own->vram_elastic) ||
      o.max_context <= 4096)
    return 1;
  return 64;
}

std::unique_ptr<model::CommonOptions> Adapter::make_options() const {
  return std::make_unique<Options>();
}

bool Adapter::parse_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& options,
                         int& exit_code) const {
  return parse_option_flag(flag, cursor, options, exit_code);
}

model::ExitStatus Adapter::finish_options(model::CommonOptions& options) const {
  return finish_family_options(options);
}

}  // namespace trevik::models::qwen4exp
