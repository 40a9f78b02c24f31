// The crash handler on Windows: the unhandled-exception filter's line for the system's codes, the
// terminate and abort lines and the backtrace, each from a child that crashes on purpose.
#include <windows.h>

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>

#include "platform/crash_handler.h"
#include "platform/progress_record.h"
#include "win_support.h"

namespace trevik::platform {
namespace {

using testing::run_helper;

// The pointer itself is volatile, so its value is loaded at run time and the compiler cannot treat
// the write as a known null access and drop it.
int* volatile g_null = nullptr;

// Kept out of line so that the exception leaves one real function and meets the noexcept boundary
// in another, which is where std::terminate is called.
[[gnu::noinline]] void thrower() {
  throw std::runtime_error("boom in noexcept");
}
[[gnu::noinline]] void throw_through_noexcept() noexcept {
  thrower();
}

// ---- helpers run in a child -------------------------------------------------------------

// Wine and Windows may show a dialog or start a debugger for an unhandled exception: not here.
void prepare_crash() {
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  // The stage, its number and the chunk recorded next are the values kContext expects in each
  // child's report.
  install_crash_handler();
  watchdog_stage("test stage", 7, 512);
}

// The DISABLED_ prefix keeps the crashing helpers out of a normal run; the tests below start them
// by name in a child process.
TEST(WindowsCrashHelper, DISABLED_Write) {
  prepare_crash();
  *g_null = 1;
}

TEST(WindowsCrashHelper, DISABLED_ThrowThroughNoexcept) {
  prepare_crash();
  throw_through_noexcept();
}

TEST(WindowsCrashHelper, DISABLED_Abort) {
  prepare_crash();
  std::abort();
}

// ---- the tests ------------------------------------------------------------------------------

const std::string kMemory = "(, [0-9]+ MiB RSS, [0-9]+ MiB RAM free)?";
// Matches one to 24 addresses on a single line. The memory part of kContext is optional, so a
// report without those figures passes too.
const std::string kBacktrace = "trevik crash: error: backtrace:( 0x[0-9A-F]+){1,24}\n";
const std::string kContext = " in test stage \\(7\\) chunk 512" + kMemory + "\n";

// Moves on by one character after each match, so overlapping matches would count as well.
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(WindowsCrash, AnAccessViolationNamesTheWriteAndItsAddress) {
  const testing::WinChildRun run = run_helper("WindowsCrashHelper.DISABLED_Write");
  ASSERT_TRUE(run.ended);
  // The process ends with the exception code itself. It is compared as unsigned because 0xC0000005
  // does not fit a positive 32-bit int.
  EXPECT_EQ(static_cast<uint32_t>(run.exit_code), 0xC0000005u);
  EXPECT_TRUE(std::regex_search(
      run.err, std::regex("trevik crash: error: EXCEPTION_ACCESS_VIOLATION \\(0xC0000005\\) at 0x[0-9A-F]+ "
                          "\\(write to 0x0\\)" +
                          kContext + kBacktrace)))
      << run.err;
  // The exception line and the backtrace line carry the prefix once each; a third would mean the
  // crash was reported twice.
  EXPECT_EQ(count_of(run.err, "trevik crash: error: "), 2) << run.err;
}

TEST(WindowsCrash, AnExceptionThroughNoexceptWritesTheTerminateLineOnly) {
  const testing::WinChildRun run = run_helper("WindowsCrashHelper.DISABLED_ThrowThroughNoexcept");
  ASSERT_TRUE(run.ended);
  EXPECT_NE(run.exit_code, 0);
  EXPECT_TRUE(std::regex_search(
      run.err, std::regex("trevik crash: error: unhandled exception \\(boom in noexcept\\)" + kContext + kBacktrace)))
      << run.err;
  // Termination may itself end in an abort, which must not add a second report after the terminate
  // line.
  EXPECT_EQ(run.err.find("SIGABRT"), std::string::npos) << run.err;
}

TEST(WindowsCrash, AnAbortIsReported) {
  const testing::WinChildRun run = run_helper("WindowsCrashHelper.DISABLED_Abort");
  ASSERT_TRUE(run.ended);
  EXPECT_NE(run.exit_code, 0);
  // No address is expected here: the signal name is followed directly by the stage context and the
  // backtrace.
  EXPECT_TRUE(std::regex_search(run.err, std::regex("trevik crash: error: SIGABRT" + kContext + kBacktrace)))
      << run.err;
}

// One call of append_exception and the line it must give. For an access fault, the first parameter
// is the kind of access and the second the address touched.
struct ExceptionCase {
  uint32_t code;
  uint64_t address;
  std::vector<uint64_t> parameters;
  const char* line;
};

TEST(WindowsCrash, ExceptionLinesNameTheCodeAndTheAccess) {
  // Kinds 0, 1 and 8 read as read, write and execute; an unknown kind such as 3 falls back to
  // "address". With a single parameter the access part is left out, and a stack overflow ignores
  // its parameters even when there are two. Codes without a known name are printed as plain
  // unhandled exceptions.
  const ExceptionCase cases[] = {
      {0x80000003u, 0x1234, {}, "trevik crash: error: unhandled exception (0x80000003) at 0x1234"},
      {5, 0, {}, "trevik crash: error: unhandled exception (0x00000005) at 0x0"},
      {0xC0000005u, 0xAB, {0, 0x10}, "trevik crash: error: EXCEPTION_ACCESS_VIOLATION (0xC0000005) at 0xAB (read from 0x10)"},
      {0xC0000005u, 0xAB, {8, 0x20}, "trevik crash: error: EXCEPTION_ACCESS_VIOLATION (0xC0000005) at 0xAB (execute at 0x20)"},
      {0xC0000006u, 0xAB, {3, 0x30}, "trevik crash: error: EXCEPTION_IN_PAGE_ERROR (0xC0000006) at 0xAB (address 0x30)"},
      {0xC0000005u, 0xAB, {1}, "trevik crash: error: EXCEPTION_ACCESS_VIOLATION (0xC0000005) at 0xAB"},
      {0xC00000FDu, 1, {1, 2}, "trevik crash: error: EXCEPTION_STACK_OVERFLOW (0xC00000FD) at 0x1"},
      {0xE06D7363u, 2, {}, "trevik crash: error: unhandled SEH exception (0xE06D7363) at 0x2"},
  };
  for (const ExceptionCase& c : cases) {
    CrashText text;
    // The count goes with the pointer because an empty vector's data() may be null and must not be
    // read.
    append_exception(text, c.code, c.address, static_cast<uint32_t>(c.parameters.size()), c.parameters.data());
    // The string is built from the stated length, so the check does not depend on a terminating
    // null.
    EXPECT_EQ(std::string(text.bytes, text.length), c.line);
  }
}

}  // namespace
}  // namespace trevik::platform
