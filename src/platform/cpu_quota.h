// The CPU quota of the process's control group, in CPUs (quota time divided
// by period time), from the version 1 or version 2 layout. 0 means no quota.
#pragma once

#include <string>

namespace trevik::platform {

// `membership` is the process's control-group list, `root` the folder where
// the hierarchy is mounted. Either empty: 0 without touching the file system.
double cgroup_cpu_quota(const std::string& membership, const std::string& root);

// The quota of this process on this host (0 where the host has no control groups).
double host_cpu_quota();

// The tightest quota from `start` up to `base` (both folders); 0 for none.
double cgroup_v1_quota(const std::string& base, const std::string& start);
double cgroup_v2_quota(const std::string& base, const std::string& start);

// The quota one folder's limit files state: "cpu.cfs_quota_us" and
// "cpu.cfs_period_us" (version 1) or "cpu.max" (version 2); 0 for none.
double read_cfs_quota(const std::string& dir);
double read_cpu_max(const std::string& dir);

}  // namespace trevik::platform
