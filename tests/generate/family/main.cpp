// The engine with test families registered beside the built-in ones: the
// generate command's test family, and batching fake families for the
// self-checks (one that agrees with itself, one whose batched draw differs,
// and one that reads prompts in aligned chunks for the mixed-step check).
#include "../../support/fake_model.h"
#include "../../support/test_family.h"
#include "program/startup.h"

namespace {

void register_fake(const std::string& name, trevik::test::FakeConfig config, int32_t sessions) {
  config.name = name;
  trevik::test::FakeModel::Plan plan;
  plan.sessions = sessions;
  trevik::model::register_adapter(std::make_unique<trevik::test::FakeAdapter>(config, plan));
}

}  // namespace

int main(int argc, char** argv) {
  trevik::model::register_adapter(std::make_unique<trevik::test::TestFamily>());
  trevik::test::FakeConfig same;
  register_fake("fakebatch", same, 2);
  trevik::test::FakeConfig differs;
  differs.diverge_batched = true;
  register_fake("fakediverge", differs, 2);
  trevik::test::FakeConfig mixed;
  mixed.chunk_align = 4;
  register_fake("fakemixed", mixed, 3);
  // A context one id shorter than the mixed-step check's long prompt (2 x 4 + 2 + 3 ids).
  trevik::test::FakeConfig short_context = mixed;
  short_context.capacity = 12;
  register_fake("fakemixedshort", short_context, 3);
  // Exactly the context the refusal names for the self-check test's prompt of 32 ids and 16 new
  // tokens (the default): the 32 ids and the 256 positions the mixed-step check backs past them.
  trevik::test::FakeConfig exact_context = mixed;
  exact_context.capacity = 32 + 256;
  register_fake("fakemixedexact", exact_context, 3);
  trevik::test::FakeConfig one_short = mixed;
  one_short.capacity = 32 + 256 - 1;
  register_fake("fakemixedoneshort", one_short, 3);
  return trevik::program::program_main(argc, argv);
}
