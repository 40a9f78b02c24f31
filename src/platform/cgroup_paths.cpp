/*
 * Reads small system files whole and finds the control-group folder a process belongs to.
 * Membership text is parsed into a version 1 path, a version 2 path or both, and cgroup_dir turns
 * such a path into a folder under a hierarchy base, with the base itself as the fallback. Path
 * comparisons are lexical, over one normal form without a trailing slash. The state shared between
 * calls is the path override, which a mutex guards.
 */
#include "platform/cgroup_paths.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/file.h"

namespace trevik::platform {

namespace fs = std::filesystem;

namespace {

std::mutex override_mutex;
std::optional<HostCgroupPaths> overridden;

}  // namespace

void override_host_cgroup_paths(const HostCgroupPaths& paths) {
  std::lock_guard<std::mutex> lock(override_mutex);
  overridden = paths;
}

void clear_host_cgroup_paths_override() {
  std::lock_guard<std::mutex> lock(override_mutex);
  overridden.reset();
}

HostCgroupPaths host_cgroup_paths() {
  {
    std::lock_guard<std::mutex> lock(override_mutex);
    // The copy is made while the lock is still held, so a concurrent override or clear cannot
    // change it halfway.
    if (overridden) return *overridden;
  }
#if defined(__linux__)
  return {"/proc/meminfo", "/proc/self/cgroup", "/sys/fs/cgroup"};
#else
  return {};
#endif
}

bool read_text_file(const std::string& path, std::string& out) {
  out.clear();
  if (path.empty()) return false;
  int fd = file_open_read(path);
  if (fd < 0) return false;
  char buffer[4096];
  bool ok = true;
  // A short read does not end the loop: the offset moves on by what arrived, and the next read
  // decides whether more follows.
  for (uint64_t offset = 0;;) {
    int64_t got = file_read_at(fd, buffer, sizeof(buffer), offset);
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    out.append(buffer, static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
  }
  file_close(fd);
  // An error midway drops the chunks already read, so a caller that gets false never holds partial
  // text.
  if (!ok) out.clear();
  return ok;
}

bool is_plain_directory(const std::string& path) {
  std::error_code ec;
  // symlink_status describes the link itself; status would follow it and report the type of its
  // target.
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec) return false;
  return st.type() == fs::file_type::directory;
}

namespace {

fs::path normal(const std::string& p) {
  fs::path n = fs::path(p).lexically_normal();
  // "a/b/" and "a/b" name the same folder; drop the empty last element.
  if (!n.empty() && !n.has_filename() && n != n.root_path()) n = n.parent_path();
  return n;
}

}  // namespace

bool path_within(const std::string& base, const std::string& path) {
  fs::path b = normal(base);
  fs::path p = normal(path);
  auto bi = b.begin();
  auto pi = p.begin();
  for (; bi != b.end(); ++bi, ++pi) {
    // Base "/a/b" with path "/a" fails here because the path runs out first.
    if (pi == p.end() || *bi != *pi) return false;
  }
  return true;
}

bool same_path(const std::string& a, const std::string& b) {
  return normal(a) == normal(b);
}

std::string parent_dir(const std::string& path) {
  return normal(path).parent_path().string();
}

std::string cgroup_dir(const std::string& base, const std::string& group_path) {
  std::string rest = group_path;
  // Joining an absolute path with the / operator would replace the base, so the leading slash has
  // to go.
  if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  if (rest.empty()) return base;
  std::string candidate = normal((fs::path(base) / rest).string()).string();
  // Base "/sys/fs/cgroup" with group "/../x" normalizes to "/sys/fs/x", which lies outside the
  // base and yields the base instead.
  if (path_within(base, candidate) && is_plain_directory(candidate)) return candidate;
  return base;
}

CgroupMembership parse_cgroup_membership(const std::string& text, const std::string& controller) {
  CgroupMembership m;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.size() >= 4 && line.compare(0, 4, "0::/") == 0) {
      // "0::/a/b" gives "a/b"; a bare "0::/" gives a path that is present but empty, which
      // cgroup_dir maps to the base.
      m.v2_path = line.substr(4);
      continue;
    }
    size_t c1 = line.find(':');
    if (c1 == std::string::npos) continue;
    size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    std::string list = line.substr(c1 + 1, c2 - c1 - 1);
    std::istringstream items(list);
    std::string item;
    bool match = false;
    while (std::getline(items, item, ',')) {
      // Whole items are compared, so "cpu" matches in "cpu,cpuacct" but not in "cpuset".
      if (item == controller) match = true;
    }
    if (match) m.v1_path = line.substr(c2 + 1);
  }
  return m;
}

CgroupMembership read_cgroup_membership(const std::string& path, const std::string& controller) {
  std::string text;
  if (!read_text_file(path, text)) return {};
  return parse_cgroup_membership(text, controller);
}

}  // namespace trevik::platform
