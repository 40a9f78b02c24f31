/*
 * Hands the arguments to probe_main and returns its exit code.
 */
#include "tools/bench/probe_run.h"

int main(int argc, char** argv) {
  return trevik::tools::bench::probe_main(argc, argv);
}
