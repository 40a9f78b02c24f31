// The engine program `trevik`.
#include "program/startup.h"

int main(int argc, char** argv) {
  return trevik::program::program_main(argc, argv);
}
