/*
 * Turns a fatal signal, an unhandled Windows exception or a call to terminate into one line of
 * failure text and one line of return addresses on standard error. A handler first claims
 * g_crash_reported, then fills a CrashText on its own stack, adds the progress context, writes it,
 * writes the backtrace and sets g_report_done. The abort that ends crash_on_terminate comes back
 * through the SIGABRT handler, which finds the flag claimed and reports nothing more.
 * install_crash_handler hooks all this up; other threads call install_crash_alt_stack themselves
 * to have room for reporting a stack overflow.
 */
#include "platform/crash_handler.h"

#if defined(_WIN32)
#include <windows.h>
#include <signal.h>

#include <algorithm>
#include <csignal>
#else
#include <execinfo.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <exception>

#include "platform/process.h"
#include "platform/progress_record.h"

namespace trevik::platform {

namespace {

// Claimed with exchange, so of several threads crashing together exactly one sees 0 and reports.
// It is never cleared.
std::atomic<unsigned char> g_crash_reported{0};
// Set once the first report is out, so that a second crashing thread can let
// it finish before the process ends.
std::atomic<unsigned char> g_report_done{0};

#if !defined(_WIN32)
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kAltStackBytes = 64 * 1024;

// Returns string literals, so a handler can call it without allocating.
const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// Ends the process with the signal's default action.
[[noreturn]] void end_with_default(int sig) {
  // The order matters. The default action must be in place before raise, or the handler would be
  // entered again; and the signal is blocked while its own handler runs, so without the unblocking
  // raise would only leave it pending.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached
}

// A thread that crashes while another one reports waits for that report (up
// to two seconds) before the process ends.
void wait_for_first_report() {
  // 200 waits of 10 ms make the two seconds. The limit is needed because the first reporter may be
  // this same thread, crashing with a different signal inside its own report, and then
  // g_report_done would never be set.
  for (int i = 0; i < 200 && g_report_done.load() == 0; ++i) {
    struct timespec ten_ms = {0, 10 * 1000 * 1000};
    ::nanosleep(&ten_ms, nullptr);
  }
}

void crash_on_signal(int sig, siginfo_t* info, void* context) {
  if (g_crash_reported.exchange(1) != 0) {
    wait_for_first_report();
    end_with_default(sig);
  }
  CrashText text;
  text.append_text("trevik crash: error: ");
  text.append_text(signal_name(sig));
  // An abort is a deliberate call, so its line carries no code or address, only the context.
  if (sig != SIGABRT) {
    // Stays 0, printed as 0x0, where the program counter is not read from the context.
    uint64_t pc = 0;
#if defined(__x86_64__)
    if (context != nullptr)
      pc = static_cast<uint64_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#endif
    const int code = info != nullptr ? info->si_code : 0;
    text.append_text(" (code ");
    if (code < 0) text.append_char('-');
    // Widened before the negation, because the lowest int has no positive counterpart in int. A
    // code of -6 prints as "-6".
    text.append_uint(static_cast<uint64_t>(code < 0 ? -static_cast<int64_t>(code) : code));
    text.append_text(") at ");
    text.append_hex(pc, 1);
    if ((sig == SIGSEGV || sig == SIGBUS) && info != nullptr) {
      const char* kind = " (address ";
#if defined(__x86_64__)
      if (context != nullptr) {
        const auto err = static_cast<uint64_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR]);
        // On x86-64 this is the page-fault error code: bit 16 marks an instruction fetch and bit 2
        // a write. A value of 6 therefore reads "write to", 20 "execute at" and 4 "read from".
        kind = (err & 16) ? " (execute at " : (err & 2) ? " (write to " : " (read from ";
      }
#endif
      text.append_text(kind);
      text.append_hex(reinterpret_cast<uint64_t>(info->si_addr), 1);
      text.append_char(')');
    }
  }
  text.append_context(true);
  text.append_char('\n');
  // Goes out before the backtrace is taken, so the failure line survives if walking a damaged
  // stack crashes again.
  text.write();
  crash_backtrace();
  g_report_done.store(1);
  end_with_default(sig);
}

#endif  // !_WIN32

[[noreturn]] void crash_on_terminate() {
  // On POSIX this abort lands in crash_on_signal, which waits for the report already under way.
  if (g_crash_reported.exchange(1) != 0) std::abort();
  CrashText text;
  text.append_text("trevik crash: error: unhandled exception (");
  if (std::exception_ptr current = std::current_exception()) {
    try {
      // Rethrowing is the way to look inside an exception_ptr. Exceptions not derived from
      // std::exception end in the second catch, and a terminate with no active exception takes the
      // else branch.
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      text.append_text(e.what());
    } catch (...) {
      text.append_text("unknown exception");
    }
  } else {
    text.append_text("unknown exception");
  }
  text.append_char(')');
  text.append_context(true);
  text.append_char('\n');
  text.write();
  crash_backtrace();
  // Must come before abort: on POSIX the SIGABRT handler would otherwise wait its full two seconds
  // for this very report.
  g_report_done.store(1);
  std::abort();
}

}  // namespace

void CrashText::append_char(char c) {
  // The other appends all end here, so this one test enforces the limit. Length stops at 511 and
  // the last byte stays unused.
  if (length + 1 < sizeof bytes) bytes[length++] = c;
}

void CrashText::append_text(const char* text) {
  if (text == nullptr) return;
  for (; *text != 0; ++text) append_char(*text);
}

void CrashText::append_uint(uint64_t value) {
  // The largest 64-bit value has 20 decimal digits. Digits come out lowest first and are appended
  // backwards: 305 is stored as 5, 0, 3. The do loop makes 0 print as "0".
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) append_char(digits[--n]);
}

void CrashText::append_hex(uint64_t value, int min_digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  // 64 bits make at most 16 hexadecimal digits. Zeros pad the front only when there are fewer than
  // min_digits: 0x1F with 4 gives "0x001F".
  char digits[16];
  int n = 0;
  do {
    digits[n++] = kDigits[value & 15];
    value >>= 4;
  } while (value != 0);
  append_text("0x");
  for (int i = n; i < min_digits && i < 64; ++i) append_char('0');
  while (n > 0) append_char(digits[--n]);
}

void CrashText::append_context(bool with_memory) {
  // The fields are loaded one by one with relaxed order, so while other threads advance the
  // record, name, stage and chunk may come from slightly different moments.
  const ProgressRecord& p = progress_record();
  const char* name = p.stage_name.load(std::memory_order_relaxed);
  const int64_t stage = p.stage.load(std::memory_order_relaxed);
  const int64_t chunk = p.chunk.load(std::memory_order_relaxed);
  append_text(" in ");
  append_text(name != nullptr ? name : "unknown");
  if (stage >= 0) {
    append_text(" (");
    append_uint(static_cast<uint64_t>(stage));
    append_char(')');
  }
  if (chunk >= 0) {
    append_text(" chunk ");
    append_uint(static_cast<uint64_t>(chunk));
  }
  if (with_memory) {
    const ProcessMemory m = process_memory();
    // Both figures at zero count as unknown, and the memory part is then left out.
    if (m.resident_mib != 0 || m.available_mib != 0) {
      append_text(", ");
      append_uint(m.resident_mib);
      append_text(" MiB RSS, ");
      append_uint(m.available_mib);
      append_text(" MiB RAM free");
    }
  }
}

#if !defined(_WIN32)

void CrashText::write() const {
  // The negation uses the result, since GCC still warns about an ignored write after a plain void
  // cast. A short or failed write is not retried.
  if (length > 0) (void)!::write(2, bytes, static_cast<size_t>(length));
}

void crash_backtrace() {
  // 24 frames fit in one CrashText: 31 characters of heading, at most 19 per address (a space,
  // "0x" and 16 digits) and the newline make 488, below the limit of 511. Raising the frame count
  // needs this sum done again.
  void* frames[24];
  const int n = ::backtrace(frames, 24);
  if (n <= 0) return;
  CrashText text;
  text.append_text("trevik crash: error: backtrace:");
  for (int i = 0; i < n; ++i) {
    text.append_char(' ');
    text.append_hex(reinterpret_cast<uint64_t>(frames[i]), 1);
  }
  text.append_char('\n');
  text.write();
}

void install_crash_alt_stack() {
  // One stack per thread, kept for the thread's life (a thread that ends
  // leaves its few pages behind; crash stacks are few).
  stack_t current;
  // A thread that already has an alternate stack keeps it, so repeated calls do not allocate
  // again.
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  const size_t bytes = kAltStackBytes + static_cast<size_t>(SIGSTKSZ);
  void* memory = std::malloc(bytes);
  if (memory == nullptr) return;
  stack_t alt = {};
  alt.ss_sp = memory;
  alt.ss_size = bytes;
  alt.ss_flags = 0;
  // Once registered, the memory belongs to the thread's signal handling and must not be freed;
  // only a refused registration gives it back.
  if (::sigaltstack(&alt, nullptr) != 0) std::free(memory);
}

void install_crash_handler() {
  // The first backtrace loads the unwinder, which allocates: do it now, not in a handler.
  void* warm[2];
  ::backtrace(warm, 2);
  install_crash_alt_stack();
  std::set_terminate(crash_on_terminate);
  for (int sig : kCrashSignals) {
    struct sigaction action = {};
    action.sa_sigaction = crash_on_signal;
    // SA_ONSTACK moves the handler to the alternate stack; after a stack overflow the normal one
    // has no room for its frame. SA_SIGINFO supplies the siginfo and context arguments.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // With an empty mask only the signal being handled is blocked, so a different crash signal
    // during the report still reaches crash_on_signal and its waiting branch.
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
  }
}

#else  // _WIN32

namespace {

const char* exception_name(uint32_t code) {
  switch (code) {
    case 0xC0000005u:
      return "EXCEPTION_ACCESS_VIOLATION";
    case 0xC0000006u:
      return "EXCEPTION_IN_PAGE_ERROR";
    case 0xC00000FDu:
      return "EXCEPTION_STACK_OVERFLOW";
    case 0xC000001Du:
      return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case 0xC0000094u:
      return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case 0xC0000374u:
      return "STATUS_HEAP_CORRUPTION";
    case 0xC0000409u:
      return "STATUS_STACK_BUFFER_OVERRUN";
    case 0xE06D7363u:  // a thrown C++ exception no frame caught
      return "unhandled SEH exception";
    default:
      return "unhandled exception";
  }
}

LONG WINAPI crash_on_seh(EXCEPTION_POINTERS* pointers) {
  if (g_crash_reported.exchange(1) != 0 || pointers == nullptr || pointers->ExceptionRecord == nullptr)
    return EXCEPTION_CONTINUE_SEARCH;
  const EXCEPTION_RECORD* r = pointers->ExceptionRecord;
  // The system's values are pointer-sized; widening them to 64 bits gives append_exception one
  // form on every target. The count is capped at the array's size.
  uint64_t parameters[EXCEPTION_MAXIMUM_PARAMETERS];
  const uint32_t count = std::min<uint32_t>(r->NumberParameters, EXCEPTION_MAXIMUM_PARAMETERS);
  for (uint32_t i = 0; i < count; ++i) parameters[i] = static_cast<uint64_t>(r->ExceptionInformation[i]);
  CrashText text;
  append_exception(text, static_cast<uint32_t>(r->ExceptionCode), reinterpret_cast<uint64_t>(r->ExceptionAddress),
                   count, parameters);
  text.append_context(true);
  text.append_char('\n');
  text.write();
  crash_backtrace();
  g_report_done.store(1);
  // Passes the exception on to the system's default handling, which ends the process.
  return EXCEPTION_CONTINUE_SEARCH;
}

void crash_on_sigabrt(int) {
  // Returning lets the abort that raised the signal carry on and end the process; this is the path
  // after crash_on_terminate has reported.
  if (g_crash_reported.exchange(1) != 0) return;
  CrashText text;
  text.append_text("trevik crash: error: SIGABRT");
  text.append_context(true);
  text.append_char('\n');
  text.write();
  crash_backtrace();
  g_report_done.store(1);
}

}  // namespace

void append_exception(CrashText& text, uint32_t code, uint64_t address, uint32_t parameter_count,
                      const uint64_t* parameters) {
  text.append_text("trevik crash: error: ");
  text.append_text(exception_name(code));
  text.append_text(" (");
  text.append_hex(code, 8);
  text.append_text(") at ");
  text.append_hex(address, 1);
  // The parameters are read only for these two codes and only when both are there. The first tells
  // the access (0 read, 1 write, 8 execute) and the second the address: with 0xC0000005 and
  // parameters 1 and 0 the text ends in " (write to 0x0)".
  if ((code == 0xC0000005u || code == 0xC0000006u) && parameter_count >= 2) {
    const uint64_t kind = parameters[0];
    text.append_text(kind == 0 ? " (read from " : kind == 1 ? " (write to " : kind == 8 ? " (execute at " : " (address ");
    text.append_hex(parameters[1], 1);
    text.append_char(')');
  }
}

void CrashText::write() const {
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  // A process without a console may have no standard error handle; the text is then dropped.
  if (err == nullptr || err == INVALID_HANDLE_VALUE || length == 0) return;
  DWORD written = 0;
  ::WriteFile(err, bytes, static_cast<DWORD>(length), &written, nullptr);
}

void crash_backtrace() {
  void* frames[24];
  const USHORT n = ::RtlCaptureStackBackTrace(0, 24, frames, nullptr);
  if (n == 0) return;
  CrashText text;
  text.append_text("trevik crash: error: backtrace:");
  for (USHORT i = 0; i < n; ++i) {
    text.append_char(' ');
    text.append_hex(reinterpret_cast<uint64_t>(frames[i]), 1);
  }
  text.append_char('\n');
  text.write();
}

// The guarantee covers the calling thread alone, so each further thread has to call this for
// itself.
void install_crash_alt_stack() {
  // Room kept at the end of the thread's stack, so that the filter still runs after an overflow.
  ULONG guarantee = 64 * 1024;
  ::SetThreadStackGuarantee(&guarantee);
}

// The filter, the terminate handler and the SIGABRT handler catch different ways of dying, and
// g_crash_reported keeps a death that passes through two of them to one report.
void install_crash_handler() {
  install_crash_alt_stack();
  std::set_terminate(crash_on_terminate);
  ::SetUnhandledExceptionFilter(crash_on_seh);
  std::signal(SIGABRT, crash_on_sigabrt);
}

#endif  // _WIN32

}  // namespace trevik::platform
