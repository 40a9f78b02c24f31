#include "platform/disk_kind.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

namespace trevik::platform {

namespace {

// The first character of the attribute file: '0' or '1', else -1.
int read_flag(const std::filesystem::path& file) {
  std::ifstream in(file);
  char ch = 0;
  if (!(in >> ch)) return -1;
  return ch == '1' ? 1 : ch == '0' ? 0 : -1;
}

}  // namespace

int rotational_disk(const std::string& path, std::string& description, const std::string& sys_root) {
  description.clear();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path link = fs::path(sys_root) / "dev" / "block" /
                        (std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)));
  fs::path device = fs::canonical(link, ec);
  if (ec) return -1;
  // A partition has no queue of its own: its disk is the folder above it.
  for (int up = 0; up < 2 && !device.empty(); ++up, device = device.parent_path()) {
    const int flag = read_flag(device / "queue" / "rotational");
    if (flag >= 0) {
      description = device.filename().string();
      return flag;
    }
  }
  return -1;
}

}  // namespace trevik::platform
