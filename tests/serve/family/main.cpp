// The engine with the serve test family registered beside the built-in ones.
#include "../../support/serve_family.h"
#include "program/startup.h"

int main(int argc, char** argv) {
  trevik::model::register_adapter(std::make_unique<trevik::test::ServeFamily>());
  return trevik::program::program_main(argc, argv);
}
