/*
 * Parses the two lossy routing flags and settles them once the model's experts per token are
 * known. A flag given alone is stored as -1, which finish_route_options replaces with a value for
 * the model before it adds a note for each option in force.
 */
#include "model/route_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/log.h"

namespace trevik::model {

namespace {

bool whole_integer(const std::string& text, long long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // Cleared first because strtoll reports overflow through errno and does not reset it on success.
  errno = 0;
  value = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && end && *end == '\0';
}

bool whole_number(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end && *end == '\0';
}

}  // namespace

bool parse_route_flag(const std::string& flag, ArgCursor& cursor, RouteOptions& options, int& exit_code) {
  if (flag == "--route-tail-skip") {
    options.route_tail_skip = -1;
    long long value = 0;
    // The value is optional: the next argument is taken only if it is a whole integer, so a
    // following flag stays for the caller.
    if (cursor.has_next() && whole_integer(cursor.next_text(), value)) {
      cursor.take();
      // 15 is only a first bound, as k is not known here; finish_route_options applies the real
      // one.
      if (value < 1 || value > 15) {
        platform::log_error("trevik", "--route-tail-skip: R must be 1..k-1 (k: the model's routed experts per token)");
        exit_code = 2;
      } else {
        options.route_tail_skip = static_cast<int32_t>(value);
      }
    }
    return true;
  }
  if (flag == "--route-prior") {
    options.route_prior = -1.0f;
    double value = 0;
    if (cursor.has_next() && whole_number(cursor.next_text(), value)) {
      cursor.take();
      // Phrased as a test for the valid range, so a NaN is refused too.
      if (value > 0 && value <= 16) {
        options.route_prior = static_cast<float>(value);
      } else {
        platform::log_error("trevik", "--route-prior: LAMBDA must be in (0, 16]");
        exit_code = 2;
      }
    }
    return true;
  }
  return false;
}

void finish_route_options(ExitStatus& out, RouteOptions& o, std::vector<LossyNote>& notes, int32_t k,
                          float default_lambda, const char* tag) {
  out = ExitStatus{};
  if (o.route_prior == -1.0f) o.route_prior = default_lambda;
  if (o.route_tail_skip != 0) {
    // Below 2 the range 1..k-1 is empty and no R could be valid.
    if (k < 2) {
      platform::log_error(tag, "--route-tail-skip needs the model's routed experts per token");
      out = {2, true};
      return;
    }
    // Given alone, R becomes its largest valid value: k = 8 gives 7.
    if (o.route_tail_skip == -1) o.route_tail_skip = k - 1;
    if (o.route_tail_skip >= k) {
      platform::log_error(tag, "--route-tail-skip: R must be 1..%d (the model routes %d experts per token)", k - 1, k);
      out = {2, true};
      return;
    }
  }
  char buf[128];
  if (o.route_prior > 0) {
    std::snprintf(buf, sizeof buf, "--route-prior %g changes expert routing", static_cast<double>(o.route_prior));
    notes.push_back({"--route-prior", buf});
  }
  if (o.route_tail_skip > 0) {
    std::snprintf(buf, sizeof buf, "--route-tail-skip %d drops low-ranked missed experts", o.route_tail_skip);
    notes.push_back({"--route-tail-skip", buf});
  }
}

}  // namespace trevik::model
