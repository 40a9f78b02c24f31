// Control-group and small system files: the pieces shared by the CPU quota
// reader and the memory figures. Every function takes its paths from the
// caller, so tests run over fake trees in temporary folders.
#pragma once

#include <optional>
#include <string>

namespace trevik::platform {

// The files a process on this host reads its memory and quota facts from.
// Empty strings where the host has no such files.
struct HostCgroupPaths {
  std::string meminfo;     // the system's meminfo file
  std::string membership;  // the process's control-group list
  std::string root;        // where the control-group hierarchy is mounted
};
HostCgroupPaths host_cgroup_paths();
// Tests: every later host_cgroup_paths() answers `paths` (a fake meminfo and control-group
// tree) until the override is cleared.
void override_host_cgroup_paths(const HostCgroupPaths& paths);
void clear_host_cgroup_paths_override();

// Reads a small text file whole (sysfs, procfs and control-group files, whose
// reported size says nothing about their content). False when the file cannot
// be opened or read; `out` is cleared first.
bool read_text_file(const std::string& path, std::string& out);

// An existing folder that is itself neither a symbolic link nor a junction.
bool is_plain_directory(const std::string& path);

// True when `path` is `base` or lies below it, compared component by
// component on the lexically normal forms ("/a/bc" is not inside "/a/b").
bool path_within(const std::string& base, const std::string& path);

// The folder of a group, given the hierarchy's base folder and the group path
// from the membership file: base / path when that stays inside the base and
// is a plain existing folder, else the base itself.
std::string cgroup_dir(const std::string& base, const std::string& group_path);

// The parent folder of `path` in lexically normal form.
std::string parent_dir(const std::string& path);

// Two paths naming the same place, compared lexically.
bool same_path(const std::string& a, const std::string& b);

// What a membership file says about one controller. `v1_path` is the path of
// the last version 1 line whose controller list holds `controller` exactly
// (with its leading slash); `v2_path` the rest of the last "0::/" line after
// those four characters. Both absent when the file cannot be read.
struct CgroupMembership {
  std::optional<std::string> v1_path;
  std::optional<std::string> v2_path;
};
CgroupMembership parse_cgroup_membership(const std::string& text, const std::string& controller);
CgroupMembership read_cgroup_membership(const std::string& path, const std::string& controller);

}  // namespace trevik::platform
