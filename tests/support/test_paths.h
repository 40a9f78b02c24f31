// The paths a test program was built with (the programs it starts, its data folder), by the
// name of the macro that gives them (cmake/test_paths.cmake). Each test program links its own
// table, generated in its build folder; the test sources see only the macro's name, so that
// their objects are the same in every checkout and ccache reuses them in another clone.
#pragma once

namespace trevik::test_paths {

// The path given as the macro `name`; a name the program was not built with ends it with a
// message naming it.
const char* value(const char* name);

}  // namespace trevik::test_paths
