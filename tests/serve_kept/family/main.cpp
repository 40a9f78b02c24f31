// The engine with the kept-conversation test family under the serve family's name.
#include "../../support/kept_family.h"
#include "program/startup.h"

int main(int argc, char** argv) {
  trevik::model::register_adapter(std::make_unique<trevik::test::KeptFamily>());
  return trevik::program::program_main(argc, argv);
}
