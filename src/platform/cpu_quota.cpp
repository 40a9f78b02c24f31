/*
 * Finds the tightest CPU limit that applies to a control group. cgroup_cpu_quota picks the layout
 * from the membership text, and one walker then serves both layouts, with the folder reader passed
 * in as a function pointer. A missing file, a malformed one and an unlimited group each read as 0,
 * which the walk skips.
 */
#include "platform/cpu_quota.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "platform/cgroup_paths.h"

namespace trevik::platform {

namespace {

// The first signed 64-bit integer of a file.
bool read_i64(const std::string& path, int64_t& value) {
  std::string text;
  if (!read_text_file(path, text)) return false;
  std::istringstream in(text);
  long long v = 0;
  if (!(in >> v)) return false;
  value = v;
  return true;
}

std::string join(const std::string& dir, const char* name) {
  return dir + "/" + name;
}

using FolderQuota = double (*)(const std::string&);

// Limits of parent groups bind their children too, so the smallest positive figure wins: folders
// stating 4, 0 and 2 give 2.
double walk_quota(const std::string& base, const std::string& start, FolderQuota read) {
  double best = 0;
  std::string dir = start;
  while (path_within(base, dir)) {
    double q = read(dir);
    if (q > 0 && (best == 0 || best > q)) best = q;
    if (same_path(dir, base)) break;
    std::string up = parent_dir(dir);
    // The parent of the root folder is the root itself; without this stop, an empty base, which
    // contains any path, would loop forever.
    if (same_path(up, dir)) break;
    dir = up;
  }
  return best;
}

}  // namespace

double read_cfs_quota(const std::string& dir) {
  int64_t quota = 0, period = 0;
  if (!read_i64(join(dir, "cpu.cfs_quota_us"), quota)) return 0;
  if (!read_i64(join(dir, "cpu.cfs_period_us"), period)) return 0;
  // Version 1 writes a quota of -1 for no limit; 200000 over a period of 100000 gives 2 CPUs.
  if (quota < 1 || period < 1) return 0;
  return static_cast<double>(quota) / static_cast<double>(period);
}

double read_cpu_max(const std::string& dir) {
  std::string text;
  if (!read_text_file(join(dir, "cpu.max"), text)) return 0;
  std::istringstream in(text);
  std::string token;
  long long period = 0;
  // The first field is read as text because it may be the word "max"; "150000 100000" gives 1.5.
  if (!(in >> token >> period)) return 0;
  if (token == "max" || period <= 0) return 0;
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(token.c_str(), &end, 10);
  if (errno != 0 || end != token.c_str() + token.size() || value <= 0) return 0;
  return static_cast<double>(value) / static_cast<double>(period);
}

double cgroup_v1_quota(const std::string& base, const std::string& start) {
  return walk_quota(base, start, read_cfs_quota);
}

double cgroup_v2_quota(const std::string& base, const std::string& start) {
  return walk_quota(base, start, read_cpu_max);
}

double cgroup_cpu_quota(const std::string& membership, const std::string& root) {
  if (membership.empty() || root.empty()) return 0;
  std::string text;
  if (!read_text_file(membership, text)) return 0;
  CgroupMembership m = parse_cgroup_membership(text, "cpu");
  // A version 1 line for the controller takes precedence when the membership text names both
  // layouts.
  if (m.v1_path && !m.v1_path->empty()) {
    std::string base = join(root, "cpu");
    // is_plain_directory refuses symbolic links too, so where "cpu" is a link to the joint folder,
    // the joint folder's own name is used.
    if (!is_plain_directory(base)) base = join(root, "cpu,cpuacct");
    return cgroup_v1_quota(base, cgroup_dir(base, *m.v1_path));
  }
  if (m.v2_path) return cgroup_v2_quota(root, cgroup_dir(root, *m.v2_path));
  return 0;
}

double host_cpu_quota() {
  HostCgroupPaths p = host_cgroup_paths();
  return cgroup_cpu_quota(p.membership, p.root);
}

}  // namespace trevik::platform
